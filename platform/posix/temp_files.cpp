#include "platform/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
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

// Names taken by other files are skipped; this many in a row means the directory is full of them.
constexpr int kNameAttempts = 100;

// Six letters and digits, as mkstemp would put in place of "XXXXXX". Drawn from a generator per
// thread, seeded afresh in a forked child so that it does not repeat its parent's names.
std::string randomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator;
  thread_local pid_t seededFor = 0;
  if (seededFor != getpid()) {
    seededFor = getpid();
    unsigned entropy[2] = {0, 0};
    try {
      std::random_device device;
      entropy[0] = device();
      entropy[1] = device();
    } catch (const std::exception&) {
      // No source of randomness: the names only need to differ, which the time and the pid do.
      entropy[0] =
          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    std::seed_seq seed{entropy[0], entropy[1], static_cast<unsigned>(seededFor)};
    generator.seed(seed);
  }
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kChars) - 2);
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kChars[pick(generator)];
  return suffix;
}

enum class Claim { Held, Gone, Other };

// See claimTemporary. Gone: nothing is at `path` any more, which only a remover (a sweep) does.
// Other: `path` names another file, or cannot be examined.
Claim claim(int fd, const std::string& path) {
  if (lockFile(fd, LOCK_EX) != 0) return Claim::Held;
  struct stat opened, named;
  if (fstat(fd, &opened) != 0) return Claim::Held;
  if (lstat(path.c_str(), &named) != 0) return errno == ENOENT ? Claim::Gone : Claim::Other;
  return sameFile(opened, named) ? Claim::Held : Claim::Other;
}

#ifdef O_TMPFILE
// Whether the failure of an O_TMPFILE open means that this kernel or file system has no unnamed
// files (rather than a fault of the directory, which a named file would meet as well).
bool noUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Set once unnamed files turned out impossible to name in this process (no /proc and no privilege
// for AT_EMPTY_PATH): neither changes while it runs, so later files skip the unnamed way instead
// of paying two failed links each.
std::atomic<bool> unnamedCannotBeLinked{false};

// Gives the unnamed file `fd` a name in `dir`. Through /proc, which needs no privilege; else by
// the descriptor itself (AT_EMPTY_PATH), which some kernels allow only to privileged processes.
// False with errno set when neither can.
bool linkUnnamed(int fd, const std::string& dir, const std::string& prefix, std::string* path) {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    *path = dir + "/" + prefix + randomSuffix();
    if (linkat(AT_FDCWD, self, AT_FDCWD, path->c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) continue;
    const int byProc = errno;
    if (linkat(fd, "", AT_FDCWD, path->c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) continue;
    if ((byProc == ENOENT || byProc == EPERM) && (errno == ENOENT || errno == EPERM))
      unnamedCannotBeLinked.store(true, std::memory_order_relaxed);
    return false;
  }
  return false;
}
#endif

// The Named way: created under its name, then claimed; made anew while sweeps take it.
int createNamed(const std::string& dir, const std::string& prefix, std::string* path) {
  for (;;) {
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
      *path = dir + "/" + prefix + randomSuffix();
      do {
        fd = open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;  // EEXIST
    switch (claim(fd, *path)) {
      case Claim::Held:
        return fd;
      case Claim::Gone:
        close(fd);
        continue;
      case Claim::Other:
        close(fd);
        errno = ESTALE;
        return -1;
    }
  }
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

int createTemporary(const std::string& dir, const std::string& prefix, std::string* path,
                    TemporaryCreation how) {
#ifdef O_TMPFILE
  if (how == TemporaryCreation::Best && !unnamedCannotBeLinked.load(std::memory_order_relaxed)) {
    int fd;
    do {
      fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && !noUnnamedFiles(errno)) return -1;
    if (fd >= 0) {
      // Nobody else can reach a file without a name, so the lock is free; a file system that
      // refuses it leaves the file as unsweepable as a named one there.
      lockFile(fd, LOCK_EX);
      if (linkUnnamed(fd, dir, prefix, path)) return fd;
      // A named file meets, and reports, whatever kept this one from its name.
      close(fd);
    }
  }
#else
  (void)how;
#endif
  return createNamed(dir, prefix, path);
}

void discardTemporary(int fd, const std::string& path) {
  unlink(path.c_str());
  close(fd);
}

bool claimTemporary(int fd, const std::string& path) { return claim(fd, path) == Claim::Held; }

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
