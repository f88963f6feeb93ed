#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/exclusive_file.h"
#include "platform/wakeup.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string reason(int errnum) { return std::strerror(errnum); }

// Fills *addr for `path`, or throws BadPath naming `who`.
void makeAddress(const char* who, const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty())
    throw LocalSocketError(LocalSocketError::Kind::BadPath, 0,
                           std::string(who) + "empty socket path");
  if (path.size() > maxLocalSocketPathLength())
    throw LocalSocketError(LocalSocketError::Kind::BadPath, 0,
                           std::string(who) + "socket path too long (" +
                               std::to_string(path.size()) + " bytes, at most " +
                               std::to_string(maxLocalSocketPathLength()) + "): " + path);
  if (path.find('\0') != std::string::npos)
    throw LocalSocketError(LocalSocketError::Kind::BadPath, 0,
                           std::string(who) + "socket path holds a NUL byte");
  std::memcpy(addr->sun_path, path.data(), path.size());
}

// A new stream socket, close-on-exec, that never raises SIGPIPE. -1 with errno on failure.
int newSocket() {
#ifdef SOCK_CLOEXEC
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
#ifdef SO_NOSIGPIPE
  // macOS has no MSG_NOSIGNAL; the socket option does the same for every write.
  if (fd >= 0) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
#endif
  return fd;
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

void setSendTimeout(int fd, milliseconds limit) {
  // A zero timeval would mean "no time-out at all".
  const auto ms = std::max<long long>(limit.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

milliseconds remaining(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// Connects to `addr`; the descriptor, or throws NotAvailable / ConnectFailed.
int connectWithin(const std::string& path, const sockaddr_un& addr, milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const int fd = newSocket();
    if (fd < 0)
      throw LocalSocketError(LocalSocketError::Kind::ConnectFailed, errno,
                             "localSocketSend: socket failed: " + reason(errno));
    // On Linux a blocking connect to a server whose queue is full sleeps for up to the send
    // time-out; bound that sleep by what is left of the wait.
    setSendTimeout(fd, remaining(deadline));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    close(fd);
    // No socket file yet, nobody listening on it, or the queue full: the server may still come
    // or get to us. An interrupted connect goes on in the background; start over cleanly.
    const bool transient = err == ENOENT || err == ECONNREFUSED || err == EAGAIN ||
                           err == EWOULDBLOCK || err == ETIMEDOUT || err == EINTR;
    if (!transient)
      throw LocalSocketError(LocalSocketError::Kind::ConnectFailed, err,
                             "localSocketSend: cannot connect to " + path + ": " + reason(err));
    if (Clock::now() >= deadline)
      throw LocalSocketError(LocalSocketError::Kind::NotAvailable, err,
                             "localSocketSend: no server at " + path + " within " +
                                 std::to_string(wait.count()) + " ms: " + reason(err));
    std::this_thread::sleep_for(std::min(remaining(deadline) + milliseconds(1), milliseconds(50)));
  }
}

void writeAll(int fd, const std::string& path, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, kSendFlags);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A send that returns 0 for a non-empty buffer makes no progress: an error, not a retry.
    const int err = n == 0 ? EIO : errno;
    const std::string why = err == EAGAIN || err == EWOULDBLOCK
                                ? "the server did not read in time"
                                : reason(err);
    throw LocalSocketError(LocalSocketError::Kind::WriteFailed, err,
                           "localSocketSend: write to " + path + " failed: " + why);
  }
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// True when a server accepts connections at `addr` right now (used to tell a live server from a
// socket file that one left behind).
bool someoneListens(const sockaddr_un& addr) {
  const int fd = newSocket();
  if (fd < 0) return true;  // cannot tell: do not remove anything
  FdCloser closer(fd);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // ECONNREFUSED: a socket file with nobody behind it. Anything else (a full queue: EAGAIN,
  // EINPROGRESS) means someone is there or we cannot tell.
  return errno != ECONNREFUSED;
}

}  // namespace

std::size_t maxLocalSocketPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

void localSocketSend(const std::string& path, std::string_view bytes, milliseconds wait) {
  sockaddr_un addr;
  makeAddress("localSocketSend: ", path, &addr);
  const int fd = connectWithin(path, addr, wait);
  FdCloser closer(fd);
  setSendTimeout(fd, wait);
  writeAll(fd, path, bytes);
}

namespace {

void closeIfOpen(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

LocalStreamServer::LocalStreamServer(const std::string& path, unsigned mode) : path_(path) {
  sockaddr_un addr;
  makeAddress("LocalStreamServer: ", path, &addr);
  const auto fail = [&](const std::string& what, int err) {
    closeIfOpen(&fd_);
    wakeupClose(&wake_);
    throw LocalSocketError(LocalSocketError::Kind::ListenFailed, err,
                           "LocalStreamServer: " + what + " " + path + ": " + reason(err));
  };
  if (wakeupOpen(&wake_) != 0) fail("cannot make a wake-up pipe for", errno);
  // From the look at the path to listen(): a second server starting beside this one must either
  // find it listening or find the path as it was, never remove a socket just made here.
  const DirectoryLock guard(path);
  fd_ = newSocket();
  if (fd_ < 0) fail("cannot make a socket for", errno);
  // Non-blocking, so that a client that gives up between poll and accept cannot leave accept
  // waiting for the next one.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);

  if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    if (err != EADDRINUSE) fail("cannot bind", err);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      fail("something that is not a socket is in the way at", err);
    if (someoneListens(addr)) fail("another server is listening at", err);
    // A socket file left behind by a server that has gone: take its place.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove the stale socket", errno);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      fail("cannot bind", errno);
  }
  // Nobody can connect before listen(), so the permission bits are in place before the first
  // client arrives.
  struct stat st;
  if (chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0 || lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    unlink(path.c_str());
    fail("cannot set the permissions of", err);
  }
  device_ = static_cast<unsigned long long>(st.st_dev);
  inode_ = static_cast<unsigned long long>(st.st_ino);
  if (listen(fd_, SOMAXCONN) != 0) {
    const int err = errno;
    unlink(path.c_str());
    fail("cannot listen at", err);
  }
}

LocalStreamServer::~LocalStreamServer() {
  wakeupClose(&wake_);
  if (fd_ < 0) return;
  close(fd_);
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      static_cast<unsigned long long>(st.st_dev) == device_ &&
      static_cast<unsigned long long>(st.st_ino) == inode_)
    unlink(path_.c_str());
}

namespace {

int acceptOne(int listener) {
#if defined(__linux__)
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = accept(listener, nullptr, nullptr);
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // BSD sockets inherit O_NONBLOCK from the listener; reads below poll first anyway.
  }
  return fd;
#endif
}

std::string readLine(int fd, std::size_t maxBytes, milliseconds readTime) {
  std::string line;
  const auto deadline = Clock::now() + readTime;
  char buf[4096];
  while (line.size() < maxBytes) {
    const auto left = remaining(deadline);
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Never read past what the line may still take, so bytes after it stay unread.
    const size_t want = std::min(sizeof buf, maxBytes - line.size());
    const ssize_t n = recv(fd, buf, want, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    const void* nl = std::memchr(buf, '\n', static_cast<size_t>(n));
    if (nl != nullptr) {
      line.append(buf, static_cast<const char*>(nl) - buf);
      break;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

}  // namespace

void LocalStreamServer::interrupt() { wakeupSignal(wake_); }

std::optional<std::string> LocalStreamServer::receiveLine(milliseconds wait, std::size_t maxBytes,
                                                          milliseconds readTime) {
  const int ready = waitReadableOrWoken(
      fd_, wake_, static_cast<int>(std::clamp<long long>(wait.count(), 0, 1 << 30)));
  if (ready == 0) return std::nullopt;
  if (ready > 0 && (ready & kWaitWoken) != 0) {
    wakeupDrain(wake_);
    return std::nullopt;
  }
  if (ready < 0)
    throw LocalSocketError(LocalSocketError::Kind::AcceptFailed, errno,
                           "LocalStreamServer: poll failed at " + path_ + ": " + reason(errno));
  const int conn = acceptOne(fd_);
  if (conn < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return std::nullopt;
    // The client's own failure: this connection is gone, the next one may be fine.
    if (err == ECONNABORTED || err == EPROTO || err == EPERM) return std::string();
    throw LocalSocketError(LocalSocketError::Kind::AcceptFailed, err,
                           "LocalStreamServer: accept failed at " + path_ + ": " + reason(err));
  }
  FdCloser closer(conn);
  return readLine(conn, maxBytes, readTime);
}

}  // namespace platform
