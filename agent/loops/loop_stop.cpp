/*
 * Implements the stop flag. stop() sets stopped_ under mutex_, then wakes sleepers on changed_ and
 * runs copies of the wakers outside the lock. sleepUntil waits until the flag is set or the
 * deadline passes. addWaker runs a waker at once if it is registered after the stop.
 */
#include "agent/loops/loop_stop.h"

#include <vector>

namespace application {

LoopStop& LoopStop::never() {
  static LoopStop* const instance = new LoopStop;  // threads may still wait on it at exit
  return *instance;
}

void LoopStop::stop() {
  // The wakers are copied under the lock and run only after it is released, so a waker that takes
  // its own locks cannot deadlock with addWaker or removeWaker.
  std::vector<std::function<void()>> wakers;
  {
    threading::MutexLock lock(mutex_);
    stopped_ = true;
    for (const auto& [id, waker] : wakers_) wakers.push_back(waker);
  }
  changed_.notify_all();
  for (const auto& waker : wakers) waker();
}

bool LoopStop::stopped() const {
  threading::MutexLock lock(mutex_);
  return stopped_;
}

bool LoopStop::sleepFor(std::chrono::steady_clock::duration duration) {
  return sleepUntil(std::chrono::steady_clock::now() + duration);
}

bool LoopStop::sleepUntil(std::chrono::steady_clock::time_point deadline) {
  threading::MutexLock lock(mutex_);
  // The condition variable unlocks and relocks mutex_ itself around each wait.
  while (!stopped_) {
    if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout) break;
  }
  return stopped_;
}

int LoopStop::addWaker(std::function<void()> waker) {
  bool runNow = false;
  int id = 0;
  {
    threading::MutexLock lock(mutex_);
    id = nextWaker_++;
    wakers_[id] = waker;
    runNow = stopped_;
  }
  if (runNow) waker();
  return id;
}

void LoopStop::removeWaker(int id) {
  threading::MutexLock lock(mutex_);
  wakers_.erase(id);
}

}  // namespace application
