/*
 * Replaces fsync for the whole test executable with a version that first sleeps for the delay a
 * live SlowSync object set, counts that call, and then runs the C library's fsync found with
 * dlsym.
 */
#include "support/slow_sync.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<long> delayMs{0};
std::atomic<int> slowCalls{0};

}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  const long delay = delayMs.load();
  if (delay > 0) {
    ++slowCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // When no next fsync is found, the call reports success without flushing.
  return real != nullptr ? real(fd) : 0;
}

namespace testsupport {

SlowSync::SlowSync(std::chrono::milliseconds delay) {
  slowCalls = 0;
  delayMs = static_cast<long>(delay.count());
}

SlowSync::~SlowSync() { delayMs = 0; }

int SlowSync::calls() { return slowCalls.load(); }

}  // namespace testsupport
