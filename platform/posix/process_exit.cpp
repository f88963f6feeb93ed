#include "platform/process_exit.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

void exitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace platform
