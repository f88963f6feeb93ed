#include "platform/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace platform {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int lockFile(int fd, int how) {
  int rc;
  do {
    rc = flock(fd, how);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The names in `dirFd`'s directory that `isOurs` accepts. Read in full before anything is removed:
// removing entries while readdir walks the directory may make it skip others.
std::vector<std::string> ourNames(int dirFd, const std::string& dir,
                                  const std::function<bool(const std::string&)>& isOurs) {
  const int listFd = dup(dirFd);
  DIR* d = listFd < 0 ? nullptr : fdopendir(listFd);
  if (d == nullptr) {
    const int saved = errno;
    if (listFd >= 0) close(listFd);
    throw std::runtime_error("platform::sweepTemporaries: cannot read " + dir + ": " +
                             std::strerror(saved));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (isOurs(name)) names.push_back(std::move(name));
    errno = 0;
  }
  const int saved = errno;
  closedir(d);
  if (saved != 0) {
    throw std::runtime_error("platform::sweepTemporaries: cannot read " + dir + ": " +
                             std::strerror(saved));
  }
  return names;
}

// Removes one entry of the directory when it is a regular file that nobody holds.
bool removeIfUnheld(int dirFd, const std::string& name) {
  struct stat named;
  if (fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
    return false;
  // O_NONBLOCK: should a FIFO take the name meanwhile, opening it must not wait for a writer.
  const int fd =
      openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat opened, still;
  // Unlocked: nobody is writing it. The name must still be the file we locked: only a writer that
  // holds the lock renames its temporary file away.
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && sameFile(opened, named) &&
      lockFile(fd, LOCK_EX | LOCK_NB) == 0 &&
      fstatat(dirFd, name.c_str(), &still, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(still, opened)) {
    removed = unlinkat(dirFd, name.c_str(), 0) == 0;
  }
  close(fd);  // releases the lock
  return removed;
}

}  // namespace

bool claimTemporary(int fd, const std::string& path) {
  if (lockFile(fd, LOCK_EX) != 0) return true;
  struct stat opened, named;
  if (fstat(fd, &opened) != 0) return true;
  return lstat(path.c_str(), &named) == 0 && sameFile(opened, named);
}

int sweepTemporaries(const std::string& dir,
                     const std::function<bool(const std::string&)>& isOurs) {
  int dirFd;
  do {
    dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dirFd < 0 && errno == EINTR);
  if (dirFd < 0) {
    throw std::runtime_error("platform::sweepTemporaries: cannot read " + dir + ": " +
                             std::strerror(errno));
  }
  int removed = 0;
  try {
    for (const std::string& name : ourNames(dirFd, dir, isOurs)) {
      if (removeIfUnheld(dirFd, name)) ++removed;
    }
  } catch (...) {
    close(dirFd);
    throw;
  }
  close(dirFd);
  return removed;
}

}  // namespace platform
