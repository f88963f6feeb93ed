// Standard error as the logs use it: a byte sink that takes each log line in one piece.
#pragma once

#include <cstddef>

namespace platform {

// Writes the `size` bytes at `bytes` to standard error (descriptor 2) with one write call, so
// that a line written here is never split by a line of another thread or process: the system
// keeps one write whole on a pipe up to its atomic size (4096 bytes on Linux, 512 by POSIX) and on
// a regular file. Only when the system takes part of it (a full pipe, a signal) is the rest
// written by further calls. An interrupted call is made again; a failure (standard error closed)
// drops the rest silently, since there is nowhere to report it. errno is left as it was. Bypasses
// the C stream `stderr`, which is unbuffered, so the order with text written through it is kept.
void writeStandardError(const char* bytes, size_t size);

}  // namespace platform
