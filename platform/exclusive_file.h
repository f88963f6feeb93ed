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

// An exclusive advisory lock (flock) for the directory that holds `path`, held for the lifetime of
// the object. Processes that take it for the same directory run their critical sections one at a
// time; it keeps out no one else.
//
// The lock is taken on the lock file kLockFileName in that directory, never on the directory
// itself: anyone who can open a directory can lock it, so a lock there would let another local
// user hold this process's start-up for as long as it liked. The lock file is created with mode
// 0600 (O_EXCL, so nothing already at the name is opened that way) and left in place (removing it
// would let two holders lock two different files). A file already at the name is opened without
// following a symbolic link and used only as this process would have made it: a regular file owned
// by this process's user, with one name (no hard link), and no permission bit for group or others.
// It is never changed: a hard link made by another user (in a directory that others can write to,
// such as /tmp, on a system that lets users link to files they do not own) may name any file,
// root's included, and a chmod would change that file. So only this user (and root) can open the
// lock file, and only they can hold the lock.
//
// Best effort: when the lock file cannot be created or opened, or is not one to use (another
// user's, a link, open to others, ...), or the file system refuses the lock, the object holds
// nothing (held() is false, problem() says which file and why) and the caller goes on, since its
// own writes then report the real problem; callers say in their log that they go on without it.
// Waits only for a holder of this user.
class DirectoryLock {
 public:
  static constexpr const char* kLockFileName = ".corvane.lock";

  explicit DirectoryLock(const std::string& path);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Why the lock is not held: "platform::DirectoryLock: <lock file>: <reason>"; "" when held.
  const std::string& problem() const { return problem_; }

 private:
  int fd_ = -1;
  std::string problem_;
};

}  // namespace platform
