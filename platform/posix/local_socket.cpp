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
#include <optional>
#include <string>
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
    const std::string why =
        err == EAGAIN || err == EWOULDBLOCK ? "the server did not read in time" : reason(err);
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

// The effective user id of the process at the other end of the connected socket `fd`: for a
// client, the server's as of its listen(). False (errno set) when the system cannot tell.
bool peerUid(int fd, uid_t* uid) {
#if defined(__linux__)
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  *uid = cred.uid;
  return true;
#else
  // macOS and the BSDs: the same credentials through their own call.
  gid_t gid = 0;
  return getpeereid(fd, uid, &gid) == 0;
#endif
}

// Who is at the path: nobody (a socket file that one left behind), or a live server and, when
// the kernel tells, the user it runs as.
struct Occupant {
  bool live = true;
  std::optional<uid_t> uid;
};

// Tells a live server from a socket file left behind, by connecting to `addr`.
Occupant probe(const sockaddr_un& addr) {
  Occupant occupant;
  const int fd = newSocket();
  if (fd < 0) return occupant;  // cannot tell: do not remove anything
  FdCloser closer(fd);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    uid_t uid = 0;
    if (peerUid(fd, &uid)) occupant.uid = uid;
    return occupant;
  }
  // ECONNREFUSED: a socket file with nobody behind it. Anything else (a full queue: EAGAIN,
  // EINPROGRESS) means someone is there or we cannot tell.
  occupant.live = errno != ECONNREFUSED;
  return occupant;
}

// Refuses a server that neither this process's user nor root runs: a local user who got to a
// shared path first would otherwise be handed every event, secret data and all.
void checkServerUser(int fd, const std::string& path) {
  uid_t server = 0;
  if (!peerUid(fd, &server)) {
    const int err = errno;
    throw LocalSocketError(LocalSocketError::Kind::UntrustedServer, err,
                           "localSocketSend: cannot tell which user runs the server at " + path +
                               ": " + reason(err) + "; nothing was sent");
  }
  const uid_t self = geteuid();
  if (server == self || server == 0) return;
  throw LocalSocketError(LocalSocketError::Kind::UntrustedServer, EPERM,
                         "localSocketSend: the server at " + path + " is run by uid " +
                             std::to_string(server) + ", neither this user (uid " +
                             std::to_string(self) + ") nor root; nothing was sent");
}

}  // namespace

std::size_t maxLocalSocketPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

void localSocketSend(const std::string& path, std::string_view bytes, milliseconds wait) {
  sockaddr_un addr;
  makeAddress("localSocketSend: ", path, &addr);
  const int fd = connectWithin(path, addr, wait);
  FdCloser closer(fd);
  checkServerUser(fd, path);
  setSendTimeout(fd, wait);
  writeAll(fd, path, bytes);
}

namespace {

void closeIfOpen(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

namespace {

[[noreturn]] void listenFailed(const std::string& what, const std::string& path, int err) {
  throw LocalSocketError(LocalSocketError::Kind::ListenFailed, err,
                         "LocalStreamServer: " + what + " " + path + ": " + reason(err));
}

// The words for a live server found at the path: the user it runs as, when that is not ours, so
// that whoever reads the log knows whom to ask.
std::string occupiedBy(const Occupant& occupant, uid_t fileOwner) {
  const uid_t uid = occupant.uid.value_or(fileOwner);
  if (uid == geteuid()) return "another server is listening at";
  return "another server, run by uid " + std::to_string(uid) + " (another user), is listening at";
}

// Binds `fd` at the path. A socket file left behind by a server that has gone is replaced; a live
// server or a file that is not a socket stays untouched and is reported.
void bindOrTakeOver(int fd, const std::string& path, const sockaddr_un& addr) {
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return;
  const int err = errno;
  if (err != EADDRINUSE) listenFailed("cannot bind", path, err);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    listenFailed("something that is not a socket is in the way at", path, err);
  const Occupant occupant = probe(addr);
  if (occupant.live) listenFailed(occupiedBy(occupant, st.st_uid), path, err);
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    listenFailed("cannot remove the stale socket", path, errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    listenFailed("cannot bind", path, errno);
}

// The permission bits, before bind where the system takes them from the socket.
void setModeBeforeBind([[maybe_unused]] int fd, [[maybe_unused]] const std::string& path,
                       [[maybe_unused]] mode_t bits) {
#if defined(__linux__)
  // Linux gives the socket file the mode of the socket itself (less the umask) when bind makes
  // it: set there, the bits are in place from the file's first moment and no chmod by path can
  // be led elsewhere by whatever the path names after the bind.
  if (fchmod(fd, bits) != 0)
    listenFailed("cannot set the permissions of the socket for", path, errno);
#endif
}

// The permission bits, after bind where the system makes the file with 0777 less the umask.
void setModeAfterBind([[maybe_unused]] const std::string& path, [[maybe_unused]] mode_t bits) {
#if !defined(__linux__)
  // macOS and the BSDs set no mode through the socket. Nobody can connect before listen(), so the
  // bits are set by path now, without following a symlink that may have taken the socket's
  // place. (A umask would do it without a path, but it is the process's: a command started
  // meanwhile would inherit it.)
  if (fchmodat(AT_FDCWD, path.c_str(), bits, AT_SYMLINK_NOFOLLOW) != 0)
    listenFailed("cannot set the permissions of", path, errno);
#endif
}

// The status of the socket file just bound at the path. The path must still name it: a symlink
// or another file put in its place would have clients connect to something else. Nothing is
// removed then: it is not ours.
struct stat boundSocketFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
    listenFailed("the socket file was replaced before listening at", path, EEXIST);
  return st;
}

}  // namespace

LocalStreamServer::LocalStreamServer(const std::string& path, unsigned mode) : path_(path) {
  sockaddr_un addr;
  makeAddress("LocalStreamServer: ", path, &addr);
  try {
    if (wakeupOpen(&wake_) != 0) listenFailed("cannot make a wake-up pipe for", path, errno);
    // From the look at the path to listen(): a second server starting beside this one must
    // either find it listening or find the path as it was, never remove a socket just made here.
    const DirectoryLock guard(path);
    lockProblem_ = guard.problem();
    fd_ = newSocket();
    if (fd_ < 0) listenFailed("cannot make a socket for", path, errno);
    // Non-blocking, so that a client that gives up between poll and accept cannot leave accept
    // waiting for the next one.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    const mode_t bits = static_cast<mode_t>(mode & 07777);
    setModeBeforeBind(fd_, path, bits);
    bindOrTakeOver(fd_, path, addr);
    setModeAfterBind(path, bits);
    const struct stat st = boundSocketFile(path);
    device_ = static_cast<unsigned long long>(st.st_dev);
    inode_ = static_cast<unsigned long long>(st.st_ino);
    if (listen(fd_, SOMAXCONN) != 0) {
      const int err = errno;
      unlink(path.c_str());
      listenFailed("cannot listen at", path, err);
    }
  } catch (...) {
    closeIfOpen(&fd_);
    wakeupClose(&wake_);
    throw;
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
