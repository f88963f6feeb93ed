#include "agent/loops/loop_stop.h"

#include <vector>

namespace application {

LoopStop& LoopStop::never() {
  static LoopStop* const instance = new LoopStop;  // threads may still wait on it at exit
  return *instance;
}

void LoopStop::stop() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& [id, waker] : wakers_) wakers.push_back(waker);
  }
  changed_.notify_all();
  for (const auto& waker : wakers) waker();
}

bool LoopStop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool LoopStop::sleepFor(std::chrono::steady_clock::duration duration) {
  return sleepUntil(std::chrono::steady_clock::now() + duration);
}

bool LoopStop::sleepUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return stopped_; });
  return stopped_;
}

int LoopStop::addWaker(std::function<void()> waker) {
  bool runNow = false;
  int id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextWaker_++;
    wakers_[id] = waker;
    runNow = stopped_;
  }
  if (runNow) waker();
  return id;
}

void LoopStop::removeWaker(int id) {
  std::lock_guard lock(mutex_);
  wakers_.erase(id);
}

}  // namespace application
