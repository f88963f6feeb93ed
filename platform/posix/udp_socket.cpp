#include "platform/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Closes fd without disturbing the errno of the failure that made us give it up.
void closeKeepingErrno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// The IPv4-mapped IPv6 form (::ffff:a.b.c.d) of an AF_INET address, same port.
sockaddr_storage mappedFromIPv4(const sockaddr_storage& v4) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(&v4);
  sockaddr_storage out{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = in->sin_port;
  in6->sin6_addr.s6_addr[10] = 0xff;
  in6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&in6->sin6_addr.s6_addr[12], &in->sin_addr, 4);
  return out;
}

int sendOnce(int fd, const uint8_t* data, size_t length, const sockaddr_storage& to) {
  const socklen_t toLength = udpAddressLength(to);
  if (toLength == 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  ssize_t sent;
  do {
    sent = ::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), toLength);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return -1;
  if (static_cast<size_t>(sent) != length) {
    errno = EMSGSIZE;
    return -1;
  }
  return 0;
}

}  // namespace

socklen_t udpAddressLength(const sockaddr_storage& addr) {
  switch (addr.ss_family) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

int udpOpen(int family) {
  if (family != AF_INET && family != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
#ifdef SOCK_CLOEXEC
  return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#else
  // No atomic close-on-exec at creation (macOS): a fork between the two calls on another thread
  // could still inherit the socket, which the agent accepts there.
  const int fd = ::socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    closeKeepingErrno(fd);
    return -1;
  }
  return fd;
#endif
}

void udpClose(int fd) {
  if (fd >= 0) ::close(fd);
}

int udpSetDualStack(int fd, bool dualStack) {
  const int v6only = dualStack ? 0 : 1;
  return ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
}

int udpBind(int fd, const sockaddr_storage& addr) {
  const socklen_t length = udpAddressLength(addr);
  if (length == 0) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length);
}

int udpBindWildcard(int fd, int family, uint16_t port) {
  sockaddr_storage addr{};
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
  } else if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(port);
  } else {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return udpBind(fd, addr);
}

int udpLocalAddress(int fd, sockaddr_storage* out) {
  if (out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::memset(out, 0, sizeof *out);
  socklen_t length = sizeof *out;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(out), &length);
}

int udpSetReceiveTimeout(int fd, int milliseconds) {
  if (milliseconds < 0) {
    errno = EINVAL;
    return -1;
  }
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int udpSetNonBlocking(int fd, bool nonBlocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted == flags) return 0;
  return ::fcntl(fd, F_SETFL, wanted);
}

int udpOpenClient(int family) {
  const int fd = udpOpen(family);
  if (fd < 0) return -1;
  // A system without dual-stack support still gives a working IPv6-only client.
  if (family == AF_INET6) (void)udpSetDualStack(fd, true);
  if (udpBindWildcard(fd, family, 0) < 0) {
    closeKeepingErrno(fd);
    return -1;
  }
  return fd;
}

int udpOpenServer(uint16_t port) {
  int fd = udpOpen(AF_INET6);
  if (fd >= 0 && udpSetDualStack(fd, true) == 0 && udpBindWildcard(fd, AF_INET6, port) == 0) {
    return fd;
  }
  if (fd >= 0) closeKeepingErrno(fd);
  // Only a system without IPv6 gets the IPv4 try: a port taken stays taken for IPv4 too.
  if (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT && errno != EADDRNOTAVAIL) return -1;
  fd = udpOpen(AF_INET);
  if (fd < 0) return -1;
  if (udpBindWildcard(fd, AF_INET, port) < 0) {
    closeKeepingErrno(fd);
    return -1;
  }
  return fd;
}

int udpWaitReadable(int fd, int timeoutMs) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  for (;;) {
    const int rc = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc < 0 && errno == EINTR) continue;  // the caller's time-out restarts; fine for a wait
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    return 1;
  }
}

int udpReceive(int fd, uint8_t* buffer, size_t capacity, sockaddr_storage* from, UdpWait wait,
               UdpReceived* out) {
  if (buffer == nullptr || from == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::memset(from, 0, sizeof *from);
  *out = UdpReceived{0, false};

  iovec iov{};
  iov.iov_base = buffer;
  iov.iov_len = capacity;
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = sizeof *from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The kernel flags a datagram cut to the buffer with MSG_TRUNC in msg_flags; on Linux passing
  // MSG_TRUNC in the call also makes the result the datagram's real length.
  int flags = MSG_TRUNC;
  if (wait == UdpWait::kNoWait) flags |= MSG_DONTWAIT;

  ssize_t got;
  do {
    got = ::recvmsg(fd, &msg, flags);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  const bool truncated = (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(got) > capacity;
  out->length = static_cast<size_t>(got) > capacity ? capacity : static_cast<size_t>(got);
  out->truncated = truncated;
  return 0;
}

int udpSendTo(int fd, const uint8_t* data, size_t length, const sockaddr_storage& to) {
  if (data == nullptr && length != 0) {
    errno = EINVAL;
    return -1;
  }
  if (sendOnce(fd, data, length, to) == 0) return 0;
  // An IPv6 socket refuses a plain IPv4 destination on some systems (macOS); Linux takes it.
  if (to.ss_family == AF_INET && (errno == EAFNOSUPPORT || errno == EINVAL)) {
    const int saved = errno;
    if (sendOnce(fd, data, length, mappedFromIPv4(to)) == 0) return 0;
    errno = saved;
  }
  return -1;
}

}  // namespace platform
