/*
 * Relays UDP datagrams on loopback between one target and the last other peer that wrote, so that
 * tests can simulate loss. A background thread polls the socket and a wake pipe. For each datagram
 * it applies an optional tamper callback, then seeded drop, duplicate and reorder draws. A
 * reordered datagram is held, one per direction, until a later datagram in that direction is sent
 * or its hold time runs out. Counters and a progress condition let a test wait until a given
 * number of datagrams has been handled with nothing held. The destructor sets the stop flag and
 * writes to the pipe before closing the descriptors.
 */
#include "support/loss_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/loopback_address.h"

namespace testsupport {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

socklen_t lengthOf(const sockaddr_storage& a) {
  // Any family but AF_INET6 gets the IPv4 length.
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  // Only the port and the 16 address bytes are compared, so flow info and scope id are ignored.
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
}

// splitmix64: small, seedable and the same on every platform, unlike
// std::uniform_real_distribution.
double nextUnit(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  // The top 53 bits over 2^53 give a value in [0, 1), so a rate of 0 never triggers and a rate of
  // 1 always does.
  return static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);
}

}  // namespace

LossRelay::LossRelay(const sockaddr_storage& target, LossRelayConfig config)
    : target_(target), config_(config), rng_(config.seed) {
  // The socket takes the target's family, so an IPv6 target is relayed over ::1 and any other
  // target over 127.0.0.1.
  fd_ = ::socket(target.ss_family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("LossRelay: socket: ") + std::strerror(errno));
  sockaddr_storage local = loopback(target.ss_family == AF_INET6 ? AF_INET6 : AF_INET, 0);
  socklen_t len = lengthOf(local);
  // Non-blocking mode lets run() keep reading until recvfrom fails, which empties the queue after
  // each poll.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len) != 0 ||
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("LossRelay: bind: ") + std::strerror(err));
  }
  // Bursts of a whole window of blocks must not overflow the default buffers of a loopback socket.
  const int buffer = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // The pipe's read end is polled beside the socket so that the destructor can end a poll that has
  // no time-out.
  if (::pipe(wakeFds_) != 0) {
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("LossRelay: pipe: ") + std::strerror(err));
  }
  thread_ = std::thread([this] { run(); });
}

LossRelay::~LossRelay() {
  stop_ = true;
  const char wake = 1;
  // Retries only on EINTR; stop_ is set first so that the woken loop sees it and exits.
  while (::write(wakeFds_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  ::close(fd_);
}

uint16_t LossRelay::port() const {
  return ntohs(address_.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address_).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address_).sin_port);
}

void LossRelay::setTamper(RelayTamper tamper) {
  std::lock_guard<std::mutex> lock(mutex_);
  tamper_ = std::move(tamper);
}

// The new rates apply from the next datagram, because relay() reads them under the same lock.
void LossRelay::setRates(double dropRate, double duplicateRate, double reorderRate) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.dropRate = dropRate;
  config_.duplicateRate = duplicateRate;
  config_.reorderRate = reorderRate;
}

LossRelay::Counters LossRelay::counters() const {
  Counters c;
  c.received = received_;
  c.forwarded = forwarded_;
  c.dropped = dropped_;
  c.duplicated = duplicated_;
  c.reordered = reordered_;
  return c;
}

// Returns false if the time-out passes before `received` datagrams are handled with nothing held;
// both values come from the last noteProgress.
bool LossRelay::waitUntilRelayed(uint64_t received, int timeoutMs) {
  std::unique_lock<std::mutex> lock(progressMutex_);
  return progressChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return handled_ >= received && !anyHeld_; });
}

void LossRelay::noteProgress(uint64_t handled) {
  {
    std::lock_guard<std::mutex> lock(progressMutex_);
    handled_ = handled;
    // anyHeld_ is copied under progressMutex_ so that the waiter's predicate never reads held_,
    // which only the relay thread touches.
    anyHeld_ = held_[0].present || held_[1].present;
  }
  progressChanged_.notify_all();
}

int LossRelay::msUntilHeldDue() {
  int holdMs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holdMs = config_.holdMs;
  }
  const int64_t now = nowMs();
  int64_t wait = -1;
  for (const Held& held : held_) {
    if (!held.present) continue;
    // Example: a datagram held at 1000 ms with holdMs 30 gives a 10 ms wait at 1020 ms, and 0 once
    // it is overdue.
    const int64_t left = std::max<int64_t>(0, held.sinceMs + holdMs - now);
    if (wait < 0 || left < wait) wait = left;
  }
  // -1 when nothing is held, which makes poll wait without limit.
  return static_cast<int>(wait);
}

void LossRelay::run() {
  std::vector<uint8_t> buffer(65536);
  uint64_t handled = 0;
  while (!stop_) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    const int ready = ::poll(p, 2, msUntilHeldDue());
    if (ready > 0 && (p[0].revents & POLLIN) != 0) {
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        // Ends the batch when the queue is empty or on any other receive error.
        if (n < 0) break;
        // Anything not from the target is taken as the client and replaces any earlier one.
        const bool fromTarget = sameAddress(from, target_);
        if (!fromTarget) {
          client_ = from;
          haveClient_ = true;
        }
        relay(fromTarget ? RelayDirection::kToClient : RelayDirection::kToTarget,
              std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
        ++handled;
      }
    }
    // Expired held datagrams go out after every wake, whether it came from data, the time-out or
    // the stop pipe.
    flushHeld(true);
    noteProgress(handled);
  }
}

void LossRelay::relay(RelayDirection dir, std::vector<uint8_t> bytes) {
  // received_ counts every datagram, dropped ones included.
  ++received_;
  bool drop = false, duplicate = false, reorder = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The tamper may edit `bytes` in place; returning false drops the datagram.
    if (tamper_ && !tamper_(dir, bytes)) drop = true;
    // Three draws for every datagram, whatever the outcome, so that one rate does not shift the
    // pattern of another.
    const double d = nextUnit(rng_), u = nextUnit(rng_), r = nextUnit(rng_);
    drop = drop || d < config_.dropRate;
    duplicate = u < config_.duplicateRate;
    reorder = r < config_.reorderRate;
  }
  if (drop) {
    ++dropped_;
    return;
  }
  Held& held = held_[static_cast<int>(dir)];
  // Only one datagram per direction is held; a reorder draw while one is already held is ignored
  // and the datagram passes normally.
  if (reorder && !held.present) {
    held.bytes = std::move(bytes);
    held.sinceMs = nowMs();
    held.present = true;
    ++reordered_;
    return;
  }
  // Sending the new datagram before the held one is what swaps their order.
  sendOut(dir, bytes);
  if (duplicate) {
    sendOut(dir, bytes);
    ++duplicated_;
  }
  if (held.present) {
    sendOut(dir, held.bytes);
    held.present = false;
  }
}

void LossRelay::sendOut(RelayDirection dir, const std::vector<uint8_t>& bytes) {
  const sockaddr_storage* to = &target_;
  if (dir == RelayDirection::kToClient) {
    // Datagrams to the client are discarded until some peer other than the target has written.
    if (!haveClient_) return;
    to = &client_;
  }
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(to),
               lengthOf(*to)) >= 0) {
    // forwarded_ counts only successful sends, duplicates and released datagrams included.
    ++forwarded_;
  }
}

void LossRelay::flushHeld(bool onlyExpired) {
  const int64_t now = nowMs();
  int holdMs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holdMs = config_.holdMs;
  }
  for (int d = 0; d < 2; ++d) {
    Held& held = held_[d];
    // With onlyExpired, a datagram held for less than holdMs stays; false releases everything
    // held.
    if (!held.present || (onlyExpired && now - held.sinceMs < holdMs)) continue;
    sendOut(static_cast<RelayDirection>(d), held.bytes);
    held.present = false;
  }
}

}  // namespace testsupport
