// The filter that keeps a captured node signal ("/sync", "/charge-nudge") from being accepted
// twice.
//
// The node signs only the minute stamp of these requests, so a body captured on the way (or a
// sealed request replayed with its hello from another address, which rebuilds the same session
// keys) would be accepted again for as long as its stamp is: up to two minutes, long enough to
// roll `paidUntil` or the tariff back to an older value. So the digest of every accepted body is
// remembered until its stamp expires, and the same body is refused while it is remembered. A
// retransmission from the same address never gets here: the endpoint's reply cache answers it.
//
// At most kCapacity bodies are remembered. Only the pinned node can make a body that is
// accepted, so a full table means the node itself floods; then further signals are refused
// (Verdict::Full) rather than forgetting a body that could then be replayed.
//
// Thread safety: every operation may be called from any thread (the receive thread and the
// relay's); the table is guarded by the guard's own mutex, a leaf that is never held while
// another lock is taken. Of two copies of one body that arrive together exactly one is accepted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/thread_safety.h"

namespace application {

class NodeSignalReplayGuard {
 public:
  static constexpr std::size_t kCapacity = 1024;

  using Digest = std::array<uint8_t, 32>;

  enum class Verdict {
    Accepted,  // recorded until its stamp expires
    Replayed,  // the same body is remembered: refuse it
    Full,      // kCapacity live bodies are remembered: refuse it, remember nothing
  };

  NodeSignalReplayGuard() = default;
  NodeSignalReplayGuard(const NodeSignalReplayGuard&) = delete;
  NodeSignalReplayGuard& operator=(const NodeSignalReplayGuard&) = delete;

  // The process-wide guard, created empty on first use.
  static NodeSignalReplayGuard& instance();

  // SHA-256 of the resource path, a NUL byte and the exact body bytes.
  static Digest digestOf(std::string_view resource, std::string_view body);

  // Records `digest` as accepted until `validUntil` (Unix seconds; it is forgotten from that
  // second on), unless it is remembered already or the table is full of live bodies.
  Verdict checkAndRecord(const Digest& digest, int64_t validUntil, int64_t now) EXCLUDES(mutex_);

  // Forgets a body that was recorded but then not accepted after all (the state moved on while
  // it was checked), so that the node may send it again.
  void forget(const Digest& digest) EXCLUDES(mutex_);

  // Bodies remembered now (expired ones go at the next checkAndRecord).
  std::size_t size() const EXCLUDES(mutex_);

 private:
  void dropExpired(int64_t now) REQUIRES(mutex_);

  mutable threading::Mutex mutex_;
  // Digest bytes -> the first second at which the body's stamp is no longer accepted.
  std::unordered_map<std::string, int64_t> validUntil_ GUARDED_BY(mutex_);
};

}  // namespace application
