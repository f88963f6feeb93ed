#include "platform/exclusive_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {
namespace {

[[noreturn]] void fail(const std::string& from, const std::string& to, int errnum) {
  throw std::runtime_error("platform::renameNoReplace: " + from + " -> " + to + ": " +
                           std::strerror(errnum));
}

// -1: the file system has no such call; 0: renamed; EEXIST or another errno otherwise.
int kernelNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__)
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return (errno == EINVAL || errno == ENOSYS) ? -1 : errno;
#elif defined(__APPLE__)
  if (renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  return (errno == ENOTSUP || errno == EINVAL) ? -1 : errno;
#else
  (void)from;
  (void)to;
  return -1;
#endif
}

}  // namespace

bool renameNoReplace(const std::string& from, const std::string& to) {
  const int rc = kernelNoReplace(from, to);
  if (rc == 0) return true;
  if (rc == EEXIST) return false;
  if (rc > 0) fail(from, to, rc);

  if (link(from.c_str(), to.c_str()) == 0) {
    // Both names now hold the file; dropping the old one cannot lose it.
    unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS && errno != EOPNOTSUPP)
    fail(from, to, errno);

  // No hard links here (FAT, some network shares).
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return false;
  if (errno != ENOENT) fail(from, to, errno);
  if (rename(from.c_str(), to.c_str()) != 0) fail(from, to, errno);
  return true;
}

std::string parentDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool fileIdentity(const std::string& path, FileIdentity* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  id->device = static_cast<std::uint64_t>(st.st_dev);
  id->inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

namespace {

// Why the open lock file `fd` must not be used, or "" when it is ours to lock. Nothing is changed
// on a file found at the name: it may be a hard link to a file of anyone's (a lock directory that
// other users can write to, a system that lets them link to files they do not own), and a chmod
// there would change that file. So it is used only as this process would have made it: a regular
// file of this user, with one name, open to nobody else.
std::string unusableLockFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::string("cannot examine it: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid()) {
    return "owned by uid " + std::to_string(st.st_uid) + ", not this user (uid " +
           std::to_string(geteuid()) + ")";
  }
  if (st.st_nlink != 1)
    return "has " + std::to_string(st.st_nlink) + " names (hard links), not one";
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("open to other users (mode ") + mode + ")";
  }
  return "";
}

// Opens the lock file at `lockPath` with `access` (O_RDONLY, O_RDWR), making it when there is
// none: -1 with errno set otherwise. O_NOFOLLOW: a symbolic link at the name is refused, not
// followed to a file someone else chose. O_NONBLOCK: a FIFO at the name must not hold the open.
int openLockFile(const std::string& lockPath, int access) {
  const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A name removed between the two opens is made again; a name that keeps coming and going is
  // someone else's game, and the last failure is reported.
  for (int round = 0; round < 3; ++round) {
    int fd = open(lockPath.c_str(), flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (fd >= 0 || (errno != EEXIST && errno != EINTR)) return fd;
    do {
      fd = open(lockPath.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return -1;
}

// Opens the lock file and checks it is one to use: the descriptor, or -1 with `why` set.
int openUsableLockFile(const std::string& lockPath, int access, std::string* why) {
  const int fd = openLockFile(lockPath, access);
  if (fd < 0) {
    *why = errno == ELOOP ? "a symbolic link" : std::string("cannot open: ") + std::strerror(errno);
    return -1;
  }
  // Checked on a file made here too: someone may have linked to it already.
  if (std::string problem = unusableLockFile(fd); !problem.empty()) {
    close(fd);
    *why = std::move(problem);
    return -1;
  }
  return fd;
}

}  // namespace

DirectoryLock::DirectoryLock(const std::string& path) {
  const std::string lockPath = parentDirectory(path) + "/" + kLockFileName;
  std::string why;
  const int fd = openUsableLockFile(lockPath, O_RDONLY, &why);
  if (fd < 0) {
    problem_ = "platform::DirectoryLock: " + lockPath + ": " + why;
    return;
  }
  int rc;
  while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    close(fd);
    problem_ = "platform::DirectoryLock: " + lockPath + ": cannot lock: " + std::strerror(err);
    return;
  }
  fd_ = fd;
}

DirectoryLock::~DirectoryLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) close(fd_);
}

namespace {

// Whole-file write lock, as F_SETLK and F_GETLK take it.
struct flock wholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

ServiceLock::ServiceLock(const std::string& path)
    : lockPath_(parentDirectory(path) + "/" + kLockFileName) {
  // Write access: a write lock needs it. Nothing is ever written.
  const int fd = openUsableLockFile(lockPath_, O_RDWR, &problem_);
  if (fd < 0) return;
  // A holder that ends between the refusal and the question leaves the lock free: ask again.
  for (int round = 0; round < 3; ++round) {
    struct flock lock = wholeFileWriteLock();
    int rc;
    while ((rc = fcntl(fd, F_SETLK, &lock)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
      fd_ = fd;
      state_ = State::Held;
      return;
    }
    if (errno != EACCES && errno != EAGAIN) {
      problem_ = std::string("cannot lock: ") + std::strerror(errno);
      close(fd);
      return;
    }
    struct flock holder = wholeFileWriteLock();
    if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type == F_UNLCK) continue;
    state_ = State::Busy;
    holderPid_ = holder.l_type != F_UNLCK && holder.l_pid > 0 ? static_cast<long>(holder.l_pid) : 0;
    problem_ = holderPid_ > 0 ? "held by pid " + std::to_string(holderPid_)
                              : std::string("held by another process");
    close(fd);
    return;
  }
  state_ = State::Busy;
  problem_ = "held by another process";
  close(fd);
}

ServiceLock::~ServiceLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace platform
