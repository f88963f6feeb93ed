// The stop of a background loop: a flag that a loop's waits watch, so that a stopped loop ends at
// once instead of at the end of its current pause.
//
// The service never stops its loops (it ends with the process); tests and tools that run a loop
// in-process stop it through its LoopStop and join its thread. A loop that waits on something
// other than this object's own condition variable (a socket, another condition variable) adds a
// waker, which stop() runs so that the loop notices.
//
// Thread safety: every member may be called from any thread. The object's mutex guards the flag
// and the wakers and is held for nothing else; wakers run after it is released, so a waker may
// take any lock of its own (never this object's).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>

#include "platform/thread_safety.h"

namespace application {

class LoopStop {
 public:
  LoopStop() = default;
  LoopStop(const LoopStop&) = delete;
  LoopStop& operator=(const LoopStop&) = delete;

  // The process-wide stop of the service's loops; nothing stops it.
  static LoopStop& never();

  // Sets the flag, wakes every wait on this object and runs the wakers. Idempotent.
  void stop() EXCLUDES(mutex_);
  bool stopped() const EXCLUDES(mutex_);

  // Sleeps `duration` (resumed after spurious wake-ups) or until stop(). True when stopped.
  bool sleepFor(std::chrono::steady_clock::duration duration);
  bool sleepUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mutex_);

  // Registers a function that stop() runs (also at once when already stopped); the id removes
  // it. A waker must not call back into this object, and may still run once while removeWaker
  // is being called: it must capture nothing that dies with the registering scope.
  int addWaker(std::function<void()> waker) EXCLUDES(mutex_);
  void removeWaker(int id) EXCLUDES(mutex_);

 private:
  mutable threading::Mutex mutex_;
  std::condition_variable_any changed_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  int nextWaker_ GUARDED_BY(mutex_) = 0;
  std::map<int, std::function<void()>> wakers_ GUARDED_BY(mutex_);
};

// Keeps a waker registered for the lifetime of a scope.
class ScopedWaker {
 public:
  ScopedWaker(LoopStop& stop, std::function<void()> waker)
      : stop_(stop), id_(stop.addWaker(std::move(waker))) {}
  ~ScopedWaker() { stop_.removeWaker(id_); }
  ScopedWaker(const ScopedWaker&) = delete;
  ScopedWaker& operator=(const ScopedWaker&) = delete;

 private:
  LoopStop& stop_;
  int id_;
};

}  // namespace application
