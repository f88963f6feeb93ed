/*
 * Keeps a mutex-guarded map from the SHA-256 digest of each accepted node-signal body to the
 * second its stamp expires, so the same body is refused until then. checkAndRecord first drops
 * expired entries, then reports a duplicate, then refuses when full, and only then records. forget
 * removes an entry whose acceptance was undone. One process-wide instance is shared.
 */
#include "agent/guards/node_signal_replay_guard.h"

#include <sodium.h>

namespace application {

namespace {

// The 32 raw digest bytes become the map key; std::string holds any NUL bytes among them.
std::string keyOf(const NodeSignalReplayGuard::Digest& digest) {
  return std::string(digest.begin(), digest.end());
}

}  // namespace

NodeSignalReplayGuard& NodeSignalReplayGuard::instance() {
  static NodeSignalReplayGuard guard;
  return guard;
}

NodeSignalReplayGuard::Digest NodeSignalReplayGuard::digestOf(std::string_view resource,
                                                              std::string_view body) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(resource.data()),
                            resource.size());
  // The NUL separator keeps resource "/a" with body "bc" from hashing the same as resource "/ab"
  // with body "c".
  const uint8_t nul = 0;
  crypto_hash_sha256_update(&state, &nul, 1);
  crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

NodeSignalReplayGuard::Verdict NodeSignalReplayGuard::checkAndRecord(const Digest& digest,
                                                                     int64_t validUntil,
                                                                     int64_t now) {
  std::string key = keyOf(digest);
  threading::MutexLock lock(mutex_);
  // Node signals are rare and the table small: a walk per signal keeps only live bodies.
  dropExpired(now);
  if (validUntil_.count(key) != 0) return Verdict::Replayed;
  // A body whose stamp is no longer accepted cannot be replayed: nothing to remember.
  if (validUntil <= now) return Verdict::Accepted;
  // Capacity is checked last, so a full table still reports a replay as Replayed and an expired
  // stamp as Accepted.
  if (validUntil_.size() >= kCapacity) return Verdict::Full;
  validUntil_.emplace(std::move(key), validUntil);
  return Verdict::Accepted;
}

void NodeSignalReplayGuard::forget(const Digest& digest) {
  threading::MutexLock lock(mutex_);
  validUntil_.erase(keyOf(digest));
}

std::size_t NodeSignalReplayGuard::size() const {
  threading::MutexLock lock(mutex_);
  return validUntil_.size();
}

void NodeSignalReplayGuard::dropExpired(int64_t now) {
  for (auto it = validUntil_.begin(); it != validUntil_.end();) {
    // An entry whose expiry equals now is dropped, since its stamp is no longer accepted from that
    // second.
    it = it->second <= now ? validUntil_.erase(it) : std::next(it);
  }
}

}  // namespace application
