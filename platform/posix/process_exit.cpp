#include "platform/process_exit.h"

#include <cstdlib>

namespace platform {

void exitNow(int code) {
  // No fflush: it waits for the stream's lock, which a thread stuck writing to a full pipe holds
  // for good. _Exit rather than _exit: ThreadSanitizer's wrapper of _exit flushes the streams.
  std::_Exit(code);
}

}  // namespace platform
