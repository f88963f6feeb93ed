#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace platform {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void endProcess() {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) throw std::runtime_error(std::string("blockStopSignals: ") + std::strerror(rc));
}

void startStopSignalWaiter(std::function<void(int)> onStop, std::chrono::milliseconds grace) {
  auto waiter = [onStop = std::move(onStop), grace]() mutable {
    nameThisThread("stop-signal");
    const sigset_t set = stopSignals();
    int signal = 0;
    // sigwait only fails for an invalid set; keep waiting whatever it says.
    while (sigwait(&set, &signal) != 0 || (signal != SIGINT && signal != SIGTERM)) {
    }
    if (onStop) {
      std::thread([onStop = std::move(onStop), signal] {
        nameThisThread("stopping");
        onStop(signal);
        endProcess();
      }).detach();
      std::this_thread::sleep_for(grace);
      // The stop did not finish: something holds a lock or a stream. Flushing now could hang
      // on that same stream, so end without it. _Exit rather than _exit: ThreadSanitizer's
      // wrapper of _exit flushes the streams first, and would hang right there.
      std::_Exit(0);
    }
    endProcess();
  };
  try {
    std::thread(std::move(waiter)).detach();
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("startStopSignalWaiter: ") + e.what());
  }
}

void ignoreFileSizeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGXFSZ, &ignore, nullptr) != 0)
    throw std::runtime_error(std::string("ignoreFileSizeSignal: ") + std::strerror(errno));
}

const char* stopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default: {
      static thread_local char text[32];
      std::snprintf(text, sizeof text, "signal %d", signal);
      return text;
    }
  }
}

}  // namespace platform
