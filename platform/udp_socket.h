// UDP sockets of the operating system (BSD sockets).
//
// The CoAP endpoint owns no socket: its callers open, bind and close them with these functions
// and hand the descriptor to the endpoint, which receives and sends one datagram at a time
// through udpReceive and udpSendTo.
//
// Every socket made here is close-on-exec, so a child process started by the agent (a shell
// command) never inherits it. No function here sets SO_REUSEADDR: a server port that another
// process holds must make the bind fail rather than share the port.
//
// Addresses are kept in sockaddr_storage (128 bytes): AF_INET laid out as sockaddr_in, AF_INET6
// as sockaddr_in6. Functions report failure as -1 with errno set, like the system calls they wrap,
// and retry a call interrupted by a signal (EINTR). None of them takes a lock; a socket may be
// used from several threads as the system allows (the CoAP layer serialises its own use).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// The length of the socket address that `addr` holds: sizeof(sockaddr_in) for AF_INET,
// sizeof(sockaddr_in6) for AF_INET6, 0 for any other family.
socklen_t udpAddressLength(const sockaddr_storage& addr);

// A new unbound UDP socket of `family` (AF_INET or AF_INET6), close-on-exec. Returns the
// descriptor, or -1 with errno.
int udpOpen(int family);

// Closes the socket (-1 is ignored). A close interrupted by a signal is not retried: the
// descriptor is released either way.
void udpClose(int fd);

// For an AF_INET6 socket, before it is bound: dualStack true lets it take IPv4 peers too (they
// appear as IPv4-mapped addresses ::ffff:a.b.c.d), false restricts it to IPv6. -1 with errno
// (for example on an AF_INET socket).
int udpSetDualStack(int fd, bool dualStack);

// Binds the socket to `addr` (its length taken from the family). -1 with errno (EADDRINUSE when
// the port is taken).
int udpBind(int fd, const sockaddr_storage& addr);

// Binds the socket to the wildcard address of `family` and `port` (0: a port chosen by the
// system).
int udpBindWildcard(int fd, int family, uint16_t port);

// The address the socket is bound to (after udpBind with port 0, the port the system chose).
int udpLocalAddress(int fd, sockaddr_storage* out);

// The receive time-out of a blocking socket: a receive that waits longer fails with EAGAIN
// (or EWOULDBLOCK). 0 waits for ever.
int udpSetReceiveTimeout(int fd, int milliseconds);

// Switches the socket between blocking (the default) and non-blocking mode.
int udpSetNonBlocking(int fd, bool nonBlocking);

// A client socket: a new socket of `family` bound to the wildcard address with a port chosen by
// the system. For AF_INET6 the socket is dual-stack when the system allows it, so it can also
// reach IPv4 peers. Returns the descriptor, or -1 with errno (nothing is left open).
int udpOpenClient(int family);

// A server socket on `port` (0: any free port): an IPv6 wildcard socket that also takes IPv4
// peers when the system has IPv6, else an IPv4 wildcard socket. No SO_REUSEADDR, so a port in use
// fails with EADDRINUSE. Returns the descriptor, or -1 with errno (nothing is left open).
int udpOpenServer(uint16_t port);

// Waits until the socket has a datagram to read. timeoutMs < 0 waits for ever. Returns 1 when
// readable (or when the socket has an error to report, which the next receive returns), 0 on
// time-out, -1 with errno. Meant to be called without any lock held; the datagram is then taken
// with a receive that does not wait.
int udpWaitReadable(int fd, int timeoutMs);

// How udpReceive waits.
enum class UdpWait {
  kSocketMode,  // as the socket is set up: blocking up to its receive time-out, or not at all
  kNoWait,      // never waits, whatever the socket's mode: EAGAIN when nothing is ready
};

// What udpReceive took.
struct UdpReceived {
  size_t length;   // bytes stored in the buffer (at most the buffer's capacity)
  bool truncated;  // the datagram was longer than the buffer: its tail is lost
};

// Reads one datagram into buffer[0..capacity) and its sender's address into *from (cleared
// first). A datagram longer than the capacity is reported as truncated (the system's MSG_TRUNC)
// instead of being passed off as a whole one. Returns 0, or -1 with errno (EAGAIN or EWOULDBLOCK
// when nothing came within the time-out or, with kNoWait, nothing was ready).
int udpReceive(int fd, uint8_t* buffer, size_t capacity, sockaddr_storage* from, UdpWait wait,
               UdpReceived* out);

// Sends one datagram to `to`. When the socket is IPv6 and `to` is an IPv4 address, the datagram
// goes to the IPv4-mapped form of that address (a dual-stack socket reaches IPv4 peers only that
// way). Returns 0 when the whole datagram was handed to the system, or -1 with errno (EMSGSIZE
// for a short send).
int udpSendTo(int fd, const uint8_t* data, size_t length, const sockaddr_storage& to);

}  // namespace platform
