#include "platform/exclusive_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/thread_safety.h"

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

threading::Mutex heldLocksMutex;
struct HeldLock {
  FileIdentity id;
  bool service;  // a ServiceLock's, else a DirectoryLock's
};
// Every lock file a lock object of this process holds now, once per holder.
std::vector<HeldLock>& heldLocks() REQUIRES(heldLocksMutex) {
  static auto* const held = new std::vector<HeldLock>();
  return *held;
}

FileIdentity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The identity of the open file `fd`; a zero identity when it cannot be examined.
FileIdentity openIdentity(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? identityOf(st) : FileIdentity{};
}

void noteHeld(const FileIdentity& id, bool service) {
  threading::MutexLock lock(heldLocksMutex);
  heldLocks().push_back({id, service});
}

void noteReleased(const FileIdentity& id, bool service) {
  threading::MutexLock lock(heldLocksMutex);
  auto& held = heldLocks();
  const auto it = std::find_if(held.begin(), held.end(), [&](const HeldLock& h) {
    return h.id == id && h.service == service;
  });
  if (it != held.end()) held.erase(it);
}

bool isHeld(const FileIdentity& id, bool serviceOnly) {
  threading::MutexLock lock(heldLocksMutex);
  const auto& held = heldLocks();
  return std::any_of(held.begin(), held.end(),
                     [&](const HeldLock& h) { return h.id == id && (h.service || !serviceOnly); });
}

}  // namespace

bool isHeldLockFile(const FileIdentity& id) { return isHeld(id, false); }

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
int openLockFile(const std::string& lockPath, int access, bool* fresh) {
  const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A name removed between the two opens is made again; a name that keeps coming and going is
  // someone else's game, and the last failure is reported.
  for (int round = 0; round < 3; ++round) {
    int fd = open(lockPath.c_str(), flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    *fresh = fd >= 0;
    if (fd >= 0 || (errno != EEXIST && errno != EINTR)) return fd;
    do {
      fd = open(lockPath.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return -1;
}

// Opens the lock file and checks it is one to use: the descriptor, or -1 with `why` set.
int openUsableLockFile(const std::string& lockPath, int access, std::string* why,
                       bool* fresh = nullptr) {
  bool made = false;
  const int fd = openLockFile(lockPath, access, &made);
  if (fresh != nullptr) *fresh = made;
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
  // A held lock file at this name (a hard link of the service's) is not even opened: closing it
  // again would cost the service lock its pid (ServiceLock).
  struct stat st;
  if (lstat(lockPath.c_str(), &st) == 0 && isHeld(identityOf(st), true)) {
    problem_ = "platform::DirectoryLock: " + lockPath + ": a lock file this process holds";
    return;
  }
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
  id_ = openIdentity(fd);
  noteHeld(id_, false);
}

DirectoryLock::~DirectoryLock() {
  // Closing the descriptor releases the lock.
  if (fd_ < 0) return;
  noteReleased(id_, false);
  close(fd_);
}

namespace {

// The lock file's bytes that the service lock takes (nothing is ever written there): the
// exclusion, and the process record lock that only tells a refused process the holder's pid.
constexpr off_t kExclusionByte = 0;
constexpr off_t kPidByte = 1;

struct flock byteWriteLock(off_t at) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  return lock;
}

// An fcntl lock call, retried on EINTR: 0, or the errno.
int lockCall(int fd, int command, struct flock* lock) {
  while (fcntl(fd, command, lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// flock without waiting: 0, EAGAIN when held elsewhere, or the errno.
int flockNow(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return EAGAIN;
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether the exclusion is an open-file-description record lock here (with a pid byte beside it),
// or flock.
#if defined(F_OFD_SETLK)
std::atomic<bool> useOfdLocks{true};
#else
std::atomic<bool> useOfdLocks{false};
#endif

// Takes the exclusion without waiting: 0, EAGAIN when another holds it, or the errno.
int takeExclusion(int fd) {
#if defined(F_OFD_SETLK)
  if (useOfdLocks) {
    struct flock lock = byteWriteLock(kExclusionByte);
    const int rc = lockCall(fd, F_OFD_SETLK, &lock);
    // A kernel older than these locks (Linux before 3.15): flock is bound to the open file
    // description too.
    if (rc != EINVAL) return rc == EACCES ? EAGAIN : rc;
    useOfdLocks = false;
  }
#endif
  return flockNow(fd);
}

// Whether the exclusion is free now (its holder ended between the refusal and this question).
bool exclusionFree(int fd) {
#if defined(F_OFD_SETLK)
  if (useOfdLocks) {
    struct flock lock = byteWriteLock(kExclusionByte);
    return lockCall(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
  }
#endif
  (void)fd;
  return false;
}

// The pid that holds the pid byte, or 0.
long pidByteHolder(int fd) {
  if (!useOfdLocks) return 0;
  struct flock lock = byteWriteLock(kPidByte);
  if (lockCall(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK || lock.l_pid <= 0) return 0;
  return static_cast<long>(lock.l_pid);
}

// The pids that hold a flock on the file `st` describes, as /proc/locks lists them (Linux; in this
// process's pid namespace, 0 for one outside it). False where the system does not tell.
bool directoryLockHolders(const struct stat& st, std::vector<long>* pids) {
#if defined(__linux__)
  std::ifstream locks("/proc/locks");
  if (!locks) return false;
  char where[64];
  std::snprintf(where, sizeof where, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream words(line);
    std::string number, kind, mode, access, pid, file;
    words >> number >> kind >> mode >> access >> pid >> file;
    if (kind == "FLOCK" && file == where) pids->push_back(std::atol(pid.c_str()));
  }
  return true;
#else
  (void)st;
  (void)pids;
  return false;
#endif
}

// Whether `pid` is a process of this process's user (by the owner of its /proc entry, where there
// is one).
bool processOfThisUser(long pid) {
  if (pid <= 0) return false;
  struct stat st;
  const std::string entry = "/proc/" + std::to_string(pid);
  return stat(entry.c_str(), &st) == 0 && st.st_uid == geteuid();
}

}  // namespace

ServiceLock::ServiceLock(const std::string& path)
    : lockPath_(parentDirectory(path) + "/" + kLockFileName) {
  // A name removed or replaced between the open and the lock, or a holder that ended between the
  // refusal and the question: ask again. A name that keeps changing is someone else's game.
  for (int round = 0; round < 3; ++round) {
    if (tryOnce()) return;
  }
  refuse(State::Busy, "held by another process");
}

void ServiceLock::refuse(State state, std::string why) {
  state_ = state;
  problem_ = std::move(why);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool ServiceLock::tryOnce() {
  bool fresh = false;
  // Write access: a write lock needs it. Nothing is ever written.
  fd_ = openUsableLockFile(lockPath_, O_RDWR, &problem_, &fresh);
  if (fd_ < 0) {
    state_ = State::Unusable;
    return true;
  }
  if (const int rc = takeExclusion(fd_); rc != 0) {
    if (rc != EAGAIN) {
      refuse(State::Unusable, std::string("cannot lock: ") + std::strerror(rc));
      return true;
    }
    if (exclusionFree(fd_)) {
      refuse(State::Busy, "");
      return false;
    }
    holderPid_ = pidByteHolder(fd_);
    refuse(State::Busy, holderPid_ > 0 ? "held by pid " + std::to_string(holderPid_)
                                       : std::string("held by another process"));
    return true;
  }
  struct stat held, named;
  if (fstat(fd_, &held) != 0 || lstat(lockPath_.c_str(), &named) != 0 ||
      !(identityOf(held) == identityOf(named))) {
    refuse(State::Busy, "");
    return false;
  }
  if (useOfdLocks) {
    // Only the pid for a refused process; a failure costs nothing else.
    struct flock pid = byteWriteLock(kPidByte);
    (void)lockCall(fd_, F_SETLK, &pid);
  }
  lockDirectory(fresh);
  return true;
}

void ServiceLock::lockDirectory(bool fresh) {
  const std::string dir = parentDirectory(lockPath_);
  int dirFd;
  do {
    dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  } while (dirFd < 0 && errno == EINTR);
  const int rc = dirFd < 0 ? errno : flockNow(dirFd);
  if (rc == 0) {
    dirFd_ = dirFd;
  } else if (rc == EAGAIN) {
    struct stat dirSt;
    const bool examined = fstat(dirFd, &dirSt) == 0;
    close(dirFd);
    std::vector<long> holders;
    long agent = 0;
    const bool told = examined && directoryLockHolders(dirSt, &holders);
    for (const long pid : holders) {
      if (processOfThisUser(pid)) agent = pid;
    }
    if (!told || agent > 0) {
      // Made here a moment ago and still locked by this process: gone before anyone else can
      // take it (platform/exclusive_file.h).
      struct stat named;
      if (fresh && lstat(lockPath_.c_str(), &named) == 0 && identityOf(named) == openIdentity(fd_))
        unlink(lockPath_.c_str());
      heldByDirectory_ = true;
      holderPid_ = agent;
      refuse(State::Busy,
             "the directory is locked by " +
                 (agent > 0 ? "pid " + std::to_string(agent) : std::string("another process")));
      return;
    }
    warning_ = "the directory is locked by another user's process";
  } else {
    if (dirFd >= 0) close(dirFd);
    warning_ = std::string("cannot lock the directory: ") + std::strerror(rc);
  }
  state_ = State::Held;
  id_ = openIdentity(fd_);
  noteHeld(id_, true);
}

ServiceLock::~ServiceLock() {
  if (fd_ >= 0) {
    if (state_ == State::Held) noteReleased(id_, true);
    close(fd_);
  }
  if (dirFd_ >= 0) close(dirFd_);
}

}  // namespace platform
