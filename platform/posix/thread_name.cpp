#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace platform {

void nameThisThread(const char* name) {
  if (name == nullptr) return;
  // Linux refuses a name of 16 bytes or more (with its NUL) outright; keep the first 15.
  const std::string kept(name, strnlen(name, 15));
#if defined(__APPLE__)
  (void)pthread_setname_np(kept.c_str());
#else
  (void)pthread_setname_np(pthread_self(), kept.c_str());
#endif
}

}  // namespace platform
