// A UDP relay for tests and benchmarks that loses, duplicates and reorders datagrams on purpose.
//
// The relay binds one socket on 127.0.0.1 (port chosen by the system) and stands between one
// client and one target: every datagram from the target goes back to the client that spoke last,
// every datagram from anybody else goes to the target (and makes its sender the client). The
// target therefore sees every client datagram as coming from the relay's address.
//
// On the way, each datagram is, independently and with the configured probabilities, dropped,
// sent twice, or held back and sent after the next datagram in the same direction (reordering;
// a held datagram leaves after at most `holdMs` even when nothing follows). The random choices
// come from a generator seeded with `seed`, so a run is repeatable as far as the order in which
// the datagrams reach the relay is.
//
// A tamper hook may inspect every datagram before the random choices, change it, or drop it.
//
// The relay runs one thread of its own from construction to destruction, asleep until a datagram
// comes, a held one is due or the relay is destroyed. The counters may be read from any thread at
// any time; waitUntilRelayed tells when they are final for a given number of datagrams.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

struct LossRelayConfig {
  uint64_t seed = 1;
  double dropRate = 0.0;       // probability that a datagram is lost
  double duplicateRate = 0.0;  // probability that a datagram is sent twice
  double reorderRate = 0.0;    // probability that a datagram is held back behind the next one
  int holdMs = 20;             // longest time a held datagram waits for a successor
};

enum class RelayDirection { kToTarget, kToClient };

// Sees each datagram before it is relayed; may change the bytes. Answering false drops it.
// Runs on the relay's thread.
using RelayTamper = std::function<bool(RelayDirection, std::vector<uint8_t>&)>;

class LossRelay {
 public:
  // Binds the relay socket and starts its thread; throws std::runtime_error("LossRelay: ...")
  // when the socket cannot be made.
  LossRelay(const sockaddr_storage& target, LossRelayConfig config);
  // Stops the thread and closes the socket; datagrams still held are discarded.
  ~LossRelay();
  LossRelay(const LossRelay&) = delete;
  LossRelay& operator=(const LossRelay&) = delete;

  // The address clients send to (127.0.0.1 and the relay's port).
  const sockaddr_storage& address() const { return address_; }
  uint16_t port() const;

  // Replaces the tamper hook (an empty function removes it).
  void setTamper(RelayTamper tamper);
  // Changes the loss figures from now on (the generator keeps its state).
  void setRates(double dropRate, double duplicateRate, double reorderRate);

  struct Counters {
    uint64_t received = 0;   // datagrams that reached the relay
    uint64_t forwarded = 0;  // datagrams sent on (a duplicate counts twice)
    uint64_t dropped = 0;    // lost on purpose (by rate or by the tamper hook)
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
  };
  Counters counters() const;

  // Waits until at least `received` datagrams have reached the relay and each has been dealt
  // with (sent on, held back or dropped), and no datagram is held back any more. False when that
  // has not happened within timeoutMs.
  bool waitUntilRelayed(uint64_t received, int timeoutMs);

 private:
  struct Held {
    std::vector<uint8_t> bytes;
    int64_t sinceMs = 0;
    bool present = false;
  };

  void run();
  void relay(RelayDirection dir, std::vector<uint8_t> bytes);
  void sendOut(RelayDirection dir, const std::vector<uint8_t>& bytes);
  void flushHeld(bool onlyExpired);
  // Milliseconds until the first held datagram is due; -1 when none is held.
  int msUntilHeldDue();
  // Publishes progress to waitUntilRelayed.
  void noteProgress(uint64_t handled);

  int fd_ = -1;
  int wakeFds_[2] = {-1, -1};  // a pipe: the destructor writes a byte to end the thread's sleep
  sockaddr_storage address_{};
  sockaddr_storage target_{};
  sockaddr_storage client_{};
  bool haveClient_ = false;

  mutable std::mutex mutex_;  // guards config_, tamper_ and rng_ against setRates/setTamper
  LossRelayConfig config_;
  RelayTamper tamper_;
  uint64_t rng_;
  Held held_[2];  // per direction; touched only by the relay thread

  std::atomic<uint64_t> received_{0}, forwarded_{0}, dropped_{0}, duplicated_{0}, reordered_{0};
  std::atomic<bool> stop_{false};

  std::mutex progressMutex_;
  std::condition_variable progressChanged_;
  uint64_t handled_ = 0;  // datagrams dealt with; guarded by progressMutex_
  bool anyHeld_ = false;  // guarded by progressMutex_
  std::thread thread_;
};

}  // namespace testsupport
