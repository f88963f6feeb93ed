// Creating a file only where none exists yet, and serialising processes that do so.
//
// The key file must never be replaced once it exists: two agent processes started together (the
// service and a `setup` beside it) must end up with one identity, and an unreadable file is moved
// aside rather than overwritten. These calls give the no-replace rename and a lock that
// cooperating processes take around the load-or-create step.
#pragma once

#include <string>

namespace platform {

// Renames `from` to `to` unless an entry named `to` already exists. Returns true when renamed,
// false when `to` existed (then nothing changed and `from` is still there). Uses the kernel's
// no-replace rename where the file system offers it, else a hard link; on a file system with
// neither (FAT) it falls back to a check followed by a rename, which is only as safe as the
// callers' DirectoryLock makes it.
// Throws std::runtime_error "platform::renameNoReplace: <from> -> <to>: <reason>" on any other
// failure (missing `from`, no permission, ...).
bool renameNoReplace(const std::string& from, const std::string& to);

// The directory that holds `path`: the part before its last "/"; "/" when that is the first
// character; "." when there is none.
std::string parentDirectory(const std::string& path);

// An exclusive advisory lock (flock) on the directory that holds `path`, held for the lifetime of
// the object. Processes that take it for the same directory run their critical sections one at a
// time; it keeps out no one else. Best effort: when the directory cannot be opened or the file
// system refuses the lock, the object holds nothing (held() is false) and the caller goes on, since
// its own writes then report the real problem.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& path);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace platform
