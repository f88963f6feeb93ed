// Reading and writing whole files, and flushing them to stable storage.
//
// A file written by the system must survive a power cut whole: its data is flushed before it is
// renamed over its target, and the directory is flushed after the rename so that the new name is
// on disk as well. These calls are what that takes on this operating system.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Whether `path` names a regular file, following symbolic links.
bool isRegularFile(const std::string& path);

// Why readWholeFile failed: a file that cannot be had is never a file with bad content.
enum class ReadFault {
  None,        // read whole
  Open,        // cannot be opened (missing, no permission, too many open files, ...): `error`
  NotRegular,  // a FIFO, a device, a directory, a socket: never read
  LockFile,    // one of this process's held lock files by another name (isHeldLockFile)
  Read,        // opened, but a read failed: `error`
};
struct WholeFileRead {
  ReadFault fault = ReadFault::None;
  int error = 0;  // the errno of Open and Read
};

// Reads the whole regular file at `path` into *content (replacing what was there). The file is
// opened without waiting (O_NONBLOCK: a FIFO or a device at the name never holds the open) and
// examined on the open descriptor before any byte is read: anything but a regular file, and any
// lock file this process holds (platform/exclusive_file.h), is refused unread.
WholeFileRead readWholeFile(const std::string& path, std::string* content);

// Writes all `size` bytes at `data` to `fd`, retrying on EINTR. Returns 0 when done; else the
// errno of the failed write, or -1 for a write that made no progress (returned 0), which would
// otherwise be retried for ever on a full or broken device.
int writeAll(int fd, const char* data, std::size_t size);

// Sets the permission bits of the open file `fd` to `mode`. Returns 0, or -1 with errno set.
int setFileMode(int fd, int mode);

// Renames `from` to `to`, replacing any file there, atomically. Returns 0, or -1 with errno set.
int renameFile(const std::string& from, const std::string& to);

// Closes `fd`, which is given up whatever the outcome.
void closeFile(int fd);

// Flushes the data and metadata of the open file `fd` to stable storage (on macOS through the
// drive's cache too). Returns 0, or -1 with errno set. Retries on EINTR.
int syncFile(int fd);

// Flushes the directory `dir` (its entries: a rename or a new file in it) to stable storage.
// Returns 0, or -1 with errno set. A file system that cannot sync a directory (EINVAL) counts as
// success: there is nothing more that can be done there.
int syncDirectory(const std::string& dir);

// A power cut at a chosen moment, for the tests of what a restart finds after one. When the
// environment names CORVANE_POWER_CUT_AFTER="<end of a file name>:<n>" (n from 1), the n-th durable
// write (data, rename and directory flushed) of a file whose path ends with that text since the
// process started ends the process at once with SIGKILL, right after the write: nothing more of it
// runs, as when the power goes. Without the variable, or with one that cannot be read, nothing
// happens. Only builds with the fault hooks (CMake CORVANE_FAULT_HOOKS, on with the tests) have
// it; in every other build (a device's: tools/run.sh builds without the tests) this does nothing
// and the variable is never read. Call after each durable write; any thread.
void afterDurableWrite(const std::string& path);

// A flush to stable storage that never returns, for the tests of what other threads write while
// one write is slow (an SD card or eMMC under load) and of what a power cut inside it leaves. When
// the environment names CORVANE_STALL_WRITE="<end of a file name>:<n>" (n from 1), the n-th
// durable write of a file whose path ends with that text since the process started stops for good
// after its data is flushed and before it replaces the file, once it has written the line
// "platform: the write of <path> stalls (CORVANE_STALL_WRITE)" to standard error: the calling
// thread sleeps, with whatever it holds, until the process is killed. The file keeps its content
// as before the write. Without the variable, or with one that cannot be read, nothing happens; as
// the power cut's, only builds with the fault hooks have it. Call after the data of each durable
// write is flushed, before it replaces its file; any thread.
void stallDurableWrite(const std::string& path);

}  // namespace platform
