/*
 * Holds one pending flag and a running request count under mutex_. request() raises the flag and
 * wakes waiters; take() waits on raised_ until the flag is up or the deadline passes, then lowers
 * it.
 */
#include "agent/stateproof/state_proof_pull_request.h"

namespace application {

StateProofPullRequest& StateProofPullRequest::instance() {
  static StateProofPullRequest request;
  return request;
}

void StateProofPullRequest::request() {
  {
    threading::MutexLock lock(mutex_);
    pending_ = true;
    ++requests_;
  }
  // Notifying after the lock is released lets a woken waiter take mutex_ at once.
  raised_.notify_all();
}

bool StateProofPullRequest::take(std::chrono::milliseconds limit) {
  threading::MutexLock lock(mutex_);
  // Measured on the steady clock; a spurious wake-up waits again for what is left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pending_) {
    // pending_ is tested again on timeout, so a request raised right at the deadline is still
    // taken.
    if (raised_.wait_until(mutex_, deadline) == std::cv_status::timeout && !pending_) return false;
  }
  pending_ = false;
  return true;
}

bool StateProofPullRequest::pending() const {
  threading::MutexLock lock(mutex_);
  return pending_;
}

uint64_t StateProofPullRequest::requestCount() const {
  threading::MutexLock lock(mutex_);
  return requests_;
}

}  // namespace application
