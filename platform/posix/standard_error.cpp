#include "platform/standard_error.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void writeStandardError(const char* bytes, size_t size) {
  // Callers log between a failing call and the report of its errno.
  const int saved = errno;
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  errno = saved;
}

}  // namespace platform
