// Flushing files to stable storage.
//
// A file written by the system must survive a power cut whole: its data is flushed before it is
// renamed over its target, and the directory is flushed after the rename so that the new name is
// on disk as well. These calls are what that takes on this operating system.
#pragma once

#include <string>

namespace platform {

// Flushes the data and metadata of the open file `fd` to stable storage (on macOS through the
// drive's cache too). Returns 0, or -1 with errno set. Retries on EINTR.
int syncFile(int fd);

// Flushes the directory `dir` (its entries: a rename or a new file in it) to stable storage.
// Returns 0, or -1 with errno set. A file system that cannot sync a directory (EINVAL) counts as
// success: there is nothing more that can be done there.
int syncDirectory(const std::string& dir);

}  // namespace platform
