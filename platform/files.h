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

namespace platform {

// A power cut at a chosen moment, for the tests of what a restart finds after one. When the
// environment names CORVANE_POWER_CUT_AFTER="<end of a file name>:<n>" (n from 1), the n-th durable
// write (data, rename and directory flushed) of a file whose path ends with that text since the
// process started ends the process at once with SIGKILL, right after the write: nothing more of it
// runs, as when the power goes. Without the variable, or with one that cannot be read, nothing
// happens. Call after each durable write; any thread.
void afterDurableWrite(const std::string& path);

}  // namespace platform
