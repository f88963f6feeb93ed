// The hand-off of an immediate state-proof pull to the thread that is allowed to make it.
//
// An accepted node-signed "/sync" asks for the contract state to be pulled from the node at once.
// The "/sync" handler runs on the CoAP receive thread with the CoAP mutex held, and a node
// request needs that very mutex (the node client drives the endpoint itself), so the handler
// never pulls: it raises this request and answers. The state-proof thread
// (application::runStateProofThread, agent/stateproof/state_proof_thread.h) waits on it until the
// floor's next tick and makes the pull without the CoAP mutex.
//
// Requests coalesce: any number of requests raised before the waiter takes them give one pull,
// which fetches the newest state anyway.
//
// Thread safety: request() and take() may be called from any thread; the flag and the count are
// guarded by the object's own mutex, which is held for nothing else (never together with another
// lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "platform/thread_safety.h"

namespace application {

class StateProofPullRequest {
 public:
  StateProofPullRequest() = default;
  StateProofPullRequest(const StateProofPullRequest&) = delete;
  StateProofPullRequest& operator=(const StateProofPullRequest&) = delete;

  // The process-wide request, created on first use.
  static StateProofPullRequest& instance();

  // Asks for one pull and wakes the waiter. Never blocks beyond the object's own mutex.
  void request() EXCLUDES(mutex_);

  // Waits until a request is raised or `limit` has passed. Returns true, taking the request (the
  // flag goes down), when one was raised; false when the time ran out without one. A limit of 0
  // only looks.
  bool take(std::chrono::milliseconds limit) EXCLUDES(mutex_);

  // A request is raised and not yet taken.
  bool pending() const EXCLUDES(mutex_);

  // Requests raised since the process started (each call of request counts).
  uint64_t requestCount() const EXCLUDES(mutex_);

 private:
  mutable threading::Mutex mutex_;
  // Waits on mutex_ itself (a _any variable takes any lock), so that the analysis sees the
  // waiter hold mutex_ wherever it reads the flag.
  std::condition_variable_any raised_;
  bool pending_ GUARDED_BY(mutex_) = false;
  uint64_t requests_ GUARDED_BY(mutex_) = 0;
};

}  // namespace application
