#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/exclusive_file.h"

namespace platform {

bool isRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

WholeFileRead readWholeFile(const std::string& path, std::string* content) {
  content->clear();
  // Not even opened when it names a held lock file now: a descriptor of it closed again would
  // release the process's record lock on it (the service lock keeps only its holder's pid there).
  if (FileIdentity named; fileIdentity(path, &named) && isHeldLockFile(named))
    return {ReadFault::LockFile, 0};
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {ReadFault::Open, errno};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int saved = errno;
    close(fd);
    return {ReadFault::Read, saved};
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return {ReadFault::NotRegular, 0};
  }
  if (isHeldLockFile(
          {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)})) {
    close(fd);
    return {ReadFault::LockFile, 0};
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      content->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int saved = errno;
      close(fd);
      return {ReadFault::Read, saved};
    }
  }
  close(fd);
  return {};
}

int writeAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? errno : -1;
    }
  }
  return 0;
}

int setFileMode(int fd, int mode) { return fchmod(fd, static_cast<mode_t>(mode & 07777)); }

int renameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

void closeFile(int fd) { close(fd); }

int syncFile(int fd) {
#ifdef F_FULLFSYNC
  // macOS: fsync only hands the data to the drive, which may keep it in its cache; F_FULLFSYNC
  // asks the drive to write it out. Not every file system supports it, so fall back to fsync.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int syncDirectory(const std::string& dir) {
  int fd;
  do {
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int rc = syncFile(fd);
  const int saved = errno;
  close(fd);
  // Some file systems do not support syncing a directory; the rename is then as durable as that
  // file system makes it.
  if (rc != 0 && (saved == EINVAL || saved == ENOTSUP)) return 0;
  errno = saved;
  return rc;
}

#ifdef CORVANE_FAULT_HOOKS

namespace {

// A hook's setting, "<end of a file name>:<n>": the n-th durable write of a file whose path ends
// so is the one the hook acts on.
struct NamedWrite {
  std::string ending;
  uint64_t at = 0;  // 0: none
};

NamedWrite namedWriteFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return {};
  const std::string setting(text);
  const size_t colon = setting.rfind(':');
  if (colon == std::string::npos || colon == 0) return {};
  uint64_t n = 0;
  for (size_t i = colon + 1; i < setting.size(); ++i) {
    if (setting[i] < '0' || setting[i] > '9' || n > 1000000) return {};
    n = n * 10 + static_cast<uint64_t>(setting[i] - '0');
  }
  return {setting.substr(0, colon), n};
}

// Whether `path` is the write `hook` names, counting the writes of its file in `seen`.
bool isNamedWrite(const NamedWrite& hook, std::atomic<uint64_t>& seen, const std::string& path) {
  if (hook.at == 0 || path.size() < hook.ending.size() ||
      path.compare(path.size() - hook.ending.size(), hook.ending.size(), hook.ending) != 0) {
    return false;
  }
  return seen.fetch_add(1) + 1 == hook.at;
}

}  // namespace

void afterDurableWrite(const std::string& path) {
  static const NamedWrite cut = namedWriteFromEnvironment("CORVANE_POWER_CUT_AFTER");
  static std::atomic<uint64_t> seen{0};
  if (isNamedWrite(cut, seen, path)) ::kill(::getpid(), SIGKILL);
}

void stallDurableWrite(const std::string& path) {
  static const NamedWrite stall = namedWriteFromEnvironment("CORVANE_STALL_WRITE");
  static std::atomic<uint64_t> seen{0};
  if (!isNamedWrite(stall, seen, path)) return;
  const std::string line = "platform: the write of " + path + " stalls (CORVANE_STALL_WRITE)\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  for (;;) ::pause();
}

#else

// Built without the fault hooks (CORVANE_FAULT_HOOKS): the environment is not even read.
void afterDurableWrite(const std::string&) {}
void stallDurableWrite(const std::string&) {}

#endif

}  // namespace platform
