#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/thread_safety.h"

extern char** environ;

namespace platform {
namespace {

std::string reason(const char* call, int errnum) {
  return std::string("platform::runCaptured: ") + call + ": " + std::strerror(errnum);
}

void closeQuietly(int fd) {
  if (fd >= 0) close(fd);
}

// Both ends close-on-exec from the start: a spawn on another thread must never pick up this
// process's pipe (it would keep our read loop waiting for its end-of-file).
int makePipe(int fds[2]) {
#if defined(__linux__)
  return pipe2(fds, O_CLOEXEC);
#else
  if (pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

// When the agent runs with standard output or error closed, pipe() may hand out descriptor 1
// or 2. dup2 onto the same number would keep close-on-exec set and the child would lose that
// stream, so the ends are moved above 2 first.
int liftAboveStdio(int fd) {
  if (fd > 2) return fd;
  const int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  close(fd);
  errno = saved;
  return lifted;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or an error number.
  int prepare(int writeEnd) {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
    int rc = posix_spawn_file_actions_adddup2(&actions_, writeEnd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, writeEnd, 2);
#if defined(__APPLE__)
    // Everything not named here is closed in the child; standard input is kept as it is.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    if (rc == 0) rc = posix_spawn_file_actions_addinherit_np(&actions_, 0);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Close-on-exec is the rule for every descriptor the agent opens, but a library or a
    // descriptor opened on another thread between socket() and fcntl() could break it: closing
    // everything above 2 in the child makes the guarantee independent of that.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    if (rc != 0) return rc;

    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    rc = posix_spawnattr_setsigmask(&attr_, &none);
    // Group 0: the child leads a new group whose id is its pid.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The process groups of the children that runCaptured waits for. A child is added in the same
// critical section that spawns it, so terminateChildren never misses one that is starting, and
// removed once it has been reaped.
class ChildGroups {
 public:
  static ChildGroups& instance() {
    static ChildGroups* const groups = new ChildGroups();  // used by threads until _exit
    return *groups;
  }

  // Runs spawn() (which returns 0 and sets *pid, or an error number) under the lock and records
  // the child; ECANCELED without calling it once the process is stopping.
  template <typename Spawn>
  int spawnAndAdd(pid_t* pid, Spawn spawn) {
    threading::MutexLock lock(mutex_);
    if (stopping_) return ECANCELED;
    const int rc = spawn();
    if (rc == 0) groups_.push_back(*pid);
    return rc;
  }

  void remove(pid_t pid) {
    threading::MutexLock lock(mutex_);
    groups_.erase(std::remove(groups_.begin(), groups_.end(), pid), groups_.end());
  }

  // Marks the process as stopping and sends `signal` to every recorded group; returns them.
  std::vector<pid_t> stopAndSignal(int signal) {
    threading::MutexLock lock(mutex_);
    stopping_ = true;
    for (const pid_t group : groups_) (void)kill(-group, signal);
    return groups_;
  }

  bool recorded(pid_t group) const {
    threading::MutexLock lock(mutex_);
    return std::find(groups_.begin(), groups_.end(), group) != groups_.end();
  }

  std::size_t size() const {
    threading::MutexLock lock(mutex_);
    return groups_.size();
  }

 private:
  mutable threading::Mutex mutex_;
  std::vector<pid_t> groups_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// A group is alive while its leader has not been reaped (a zombie leader still answers kill) or
// any member is left (a background job of the command).
bool groupAlive(pid_t group) {
  if (ChildGroups::instance().recorded(group)) return true;
  return kill(-group, 0) == 0 || errno == EPERM;
}

// Reads until end-of-file or an error. Keeps at most `cap` bytes; the rest is read and dropped
// so that the child never stalls on a full pipe.
void readAll(int fd, std::size_t cap, CapturedOutput& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const auto got = static_cast<std::size_t>(n);
    const std::size_t room = cap - out.output.size();
    if (got > room) {
      out.output.append(buf, room);
      out.truncated = true;
    } else {
      out.output.append(buf, got);
    }
  }
}

}  // namespace

CapturedOutput runCaptured(const std::vector<std::string>& argv, std::size_t maxOutput) {
  if (argv.empty()) throw std::invalid_argument("platform::runCaptured: empty argument vector");
  for (const auto& arg : argv) {
    // A C argument vector would silently cut the text at the NUL and run something else.
    if (arg.find('\0') != std::string::npos)
      throw ProcessError(ProcessError::Stage::Spawn, EINVAL,
                         "platform::runCaptured: argument holds a NUL byte");
  }

  int fds[2];
  if (makePipe(fds) != 0) {
    const int e = errno;
    throw ProcessError(ProcessError::Stage::Pipe, e, reason("pipe", e));
  }
  int readEnd = liftAboveStdio(fds[0]);
  int writeEnd = readEnd < 0 ? -1 : liftAboveStdio(fds[1]);
  if (readEnd < 0 || writeEnd < 0) {
    const int e = errno;
    closeQuietly(readEnd);
    if (readEnd < 0) close(fds[1]);
    throw ProcessError(ProcessError::Stage::Pipe, e, reason("fcntl", e));
  }

  std::vector<std::string> store(argv);
  std::vector<char*> args;
  args.reserve(store.size() + 1);
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  {
    SpawnSetup setup;
    rc = setup.prepare(writeEnd);
    if (rc == 0) {
      rc = ChildGroups::instance().spawnAndAdd(&pid, [&] {
        return posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
      });
    }
  }
  // The parent's copy of the write end goes at once: end-of-file on the read end must mean that
  // the child (and whatever it left running) is done writing.
  close(writeEnd);
  if (rc != 0) {
    close(readEnd);
    throw ProcessError(ProcessError::Stage::Spawn, rc, reason(args[0], rc));
  }

  CapturedOutput out;
  readAll(readEnd, maxOutput, out);
  close(readEnd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildGroups::instance().remove(pid);
  out.waitStatus = status;
  return out;
}

void terminateChildren(std::chrono::milliseconds grace) {
  std::vector<pid_t> groups = ChildGroups::instance().stopAndSignal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Only at stop, for at most `grace`: a short poll is simpler than watching every group.
  while (!groups.empty()) {
    groups.erase(
        std::remove_if(groups.begin(), groups.end(), [](pid_t g) { return !groupAlive(g); }),
        groups.end());
    if (groups.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const pid_t group : groups) (void)kill(-group, SIGKILL);
}

std::size_t runningChildren() { return ChildGroups::instance().size(); }

}  // namespace platform
