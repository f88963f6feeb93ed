/*
 * Wakes a thread blocked in poll from another thread. wakeupSignal writes a byte to a pipe,
 * waitReadableOrWoken polls the pipe's read end beside an optional descriptor, and wakeupDrain
 * empties the pipe afterwards. wakeupClose sets both ends to -1, after which signal and drain
 * return at once.
 */
#include "platform/wakeup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// O_CLOEXEC and O_NONBLOCK set one end at a time: pipe2 is not on macOS.
bool configure(int fd) {
  const int fdFlags = ::fcntl(fd, F_GETFD);
  const int flFlags = ::fcntl(fd, F_GETFL);
  return fdFlags >= 0 && flFlags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) == 0;
}

}  // namespace

int wakeupOpen(Wakeup* wakeup) {
  if (wakeup == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  // Non-blocking ends keep a signal on a full pipe, and a drain of an empty one, from blocking.
  if (!configure(fds[0]) || !configure(fds[1])) {
    const int saved = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = saved;
    return -1;
  }
  wakeup->readFd = fds[0];
  wakeup->writeFd = fds[1];
  return 0;
}

void wakeupClose(Wakeup* wakeup) {
  if (wakeup == nullptr) return;
  if (wakeup->readFd >= 0) ::close(wakeup->readFd);
  if (wakeup->writeFd >= 0) ::close(wakeup->writeFd);
  wakeup->readFd = wakeup->writeFd = -1;
}

void wakeupSignal(const Wakeup& wakeup) {
  if (wakeup.writeFd < 0) return;
  const char byte = 1;
  // EAGAIN: the pipe is full, so the reader is signalled already.
  while (::write(wakeup.writeFd, &byte, 1) < 0 && errno == EINTR) {
  }
}

void wakeupDrain(const Wakeup& wakeup) {
  if (wakeup.readFd < 0) return;
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(wakeup.readFd, bytes, sizeof bytes);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;  // empty (EAGAIN) or closed
  }
}

int waitReadableOrWoken(int fd, const Wakeup& wakeup, int timeoutMs) {
  pollfd p[2]{};
  p[0].fd = wakeup.readFd;
  p[0].events = POLLIN;
  p[1].fd = fd;  // poll ignores a negative descriptor
  p[1].events = POLLIN;
  const int rc = ::poll(p, fd >= 0 ? 2 : 1, timeoutMs < 0 ? -1 : timeoutMs);
  // An interrupted poll is reported as 0, the same as a time-out.
  if (rc < 0) return errno == EINTR ? 0 : -1;
  if ((p[0].revents | p[1].revents) & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  int seen = 0;
  // Any event sets the bit, POLLHUP or POLLERR included, so a socket error also returns
  // kWaitReadable.
  if (p[0].revents != 0) seen |= kWaitWoken;
  if (p[1].revents != 0) seen |= kWaitReadable;
  return seen;
}

}  // namespace platform
