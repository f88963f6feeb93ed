#include "agent/stateproof/state_proof_pull_request.h"

namespace application {

StateProofPullRequest& StateProofPullRequest::instance() {
  static StateProofPullRequest request;
  return request;
}

void StateProofPullRequest::request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = true;
    ++requests_;
  }
  raised_.notify_all();
}

bool StateProofPullRequest::take(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for with a predicate resumes after spurious wake-ups and measures on the steady clock.
  if (!raised_.wait_for(lock, limit, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool StateProofPullRequest::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

uint64_t StateProofPullRequest::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace application
