// The process-wide CoAP mutex.
//
// The CoAP layer (coap/endpoint/coap.h) has no lock of its own: every call that drives the endpoint
// (Coap_Send, Coap_Recv, Coap_TryRecv, Coap_Tick) is made with this mutex held, by the device
// agent's server and timer threads, the node client and the alive loop. Resource and response
// handlers run inside those calls, so they run with the mutex held and must never wait for
// anything that needs it (a node reply, another thread's Coap_Send).
//
// What may be done outside it: creating, filling, reading and freeing messages that the caller
// owns, and waiting for a socket to become readable (platform::udpWaitReadable, or
// platform::waitReadableOrWoken for a node client caller) before taking the mutex to receive.
//
// Lock order: the CoAP mutex before the node client's and the alive loop's socket mutexes, before
// a ReplyCapture's mutex (the response handler settles it) and before the node client's read-turn
// mutex (a response handler wakes the caller waiting for its reply). It is not recursive.
//
// CoapMutex is a capability that clang's thread-safety analysis follows: every user takes it with
// CoapLock, and a function marked REQUIRES(coapMutex()) is checked to be called with it held. It
// is also Lockable, but a std::lock_guard would take it unseen by the analysis.
#pragma once

#include <atomic>
#include <thread>

#include "platform/thread_safety.h"

namespace infrastructure::coap {

// A plain, non-recursive mutex that also knows which thread holds it, so that code which must
// never run under it (a node request, which waits for the very mutex its thread would hold) can
// refuse at once instead of waiting for ever.
class CAPABILITY("mutex") CoapMutex {
 public:
  CoapMutex() = default;
  CoapMutex(const CoapMutex&) = delete;
  CoapMutex& operator=(const CoapMutex&) = delete;

  // The inner mutex is this capability's own implementation, so the analysis is not asked to
  // follow it separately.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS {
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

  // True when the calling thread holds the mutex. Exact for the caller's own thread: only the
  // holder writes its own id, and it clears it before it lets go.
  bool heldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  threading::Mutex mutex_;
  // Written only by the holder of mutex_, read by anyone (atomic).
  std::atomic<std::thread::id> owner_{};
};

// Holds the CoAP mutex for its scope.
class SCOPED_CAPABILITY CoapLock {
 public:
  explicit CoapLock(CoapMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~CoapLock() RELEASE() { mutex_.unlock(); }
  CoapLock(const CoapLock&) = delete;
  CoapLock& operator=(const CoapLock&) = delete;

 private:
  CoapMutex& mutex_;
};

// The one mutex of the process, created on first use. Never destroyed before the process ends
// (threads that still hold it at exit must not find it gone).
CoapMutex& coapMutex();

}  // namespace infrastructure::coap
