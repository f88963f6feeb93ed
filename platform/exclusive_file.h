// Creating a file only where none exists yet, and serialising processes that do so.
//
// The key file must never be replaced once it exists: two agent processes started together (the
// service and a `setup` beside it) must end up with one identity, and an unreadable file is moved
// aside rather than overwritten. These calls give the no-replace rename and a lock that
// cooperating processes take around the load-or-create step (DirectoryLock). Beside it, the lock
// that one service holds on its files' directories for its whole life, so that a second service
// on the same files ends at start (ServiceLock).
#pragma once

#include <cstdint>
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

// What tells files apart whatever path reaches them ("./state", "././state", a link to it): the
// device and the inode number.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file or directory that `path` names, following symbolic links. False when
// it cannot be looked at (missing, no permission, ...); *id is then unchanged.
bool fileIdentity(const std::string& path, FileIdentity* id);

// The rules for a lock file found at a lock's name, shared by both locks below. The lock file is
// created with mode 0600 (O_EXCL, so nothing already at the name is opened that way) and left in
// place (removing it would let two holders lock two different files). A file already at the name
// is opened without following a symbolic link and used only as this process would have made it: a
// regular file owned by this process's user, with one name (no hard link), and no permission bit
// for group or others. It is never changed: a hard link made by another user (in a directory that
// others can write to, such as /tmp, on a system that lets users link to files they do not own)
// may name any file, root's included, and a chmod would change that file. So only this user (and
// root) can open the lock file, and only they can hold the lock. The lock is never taken on the
// directory itself: anyone who can open a directory can lock it.

// An exclusive advisory lock (flock) for the directory that holds `path`, held for the lifetime of
// the object: agent processes take turns through it over the steps of their start-up that must
// not interleave (creating the key file, sweeping temporary files, taking over the event socket).
// Processes that take it for the same directory run those sections one at a time; it keeps out no
// one else. The lock file is kLockFileName in that directory, used by the rules above.
//
// Best effort: when the lock file cannot be created or opened, or is not one to use (another
// user's, a link, open to others, ...), or the file system refuses the lock, the object holds
// nothing (held() is false, problem() says which file and why) and the caller goes on, since its
// own writes then report the real problem; callers say in their log that they go on without it.
// Waits only for a holder of this user.
class DirectoryLock {
 public:
  static constexpr const char* kLockFileName = ".corvane.start.lock";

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

// The lock one service holds on the files of the directory that holds `path` for as long as the
// object lives (the service keeps it until the process ends), so that a second service never
// reads or writes them at the same time: an exclusive record lock (fcntl F_SETLK, whole file) on
// the lock file kLockFileName there, used by the rules above, taken without waiting. A record lock
// is used so that a refused process can learn the holder's pid (F_GETLK).
//
// A record lock belongs to the process and is released when the process closes any descriptor of
// the lock file: nothing else in the process may open kLockFileName (DirectoryLock uses a name of
// its own). The descriptor is close-on-exec; child processes do not hold the lock.
class ServiceLock {
 public:
  static constexpr const char* kLockFileName = ".corvane.lock";

  enum class State {
    Held,      // this process holds it
    Busy,      // another process holds it: holderPid() says which where the system can tell
    Unusable,  // the lock file cannot be had or used: problem() says why
  };

  explicit ServiceLock(const std::string& path);
  ~ServiceLock();
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

  State state() const { return state_; }
  // "<directory>/.corvane.lock".
  const std::string& lockPath() const { return lockPath_; }
  // Busy: the holder's pid, or 0 when the system does not tell it (a holder in another pid
  // namespace, an open-file-description lock).
  long holderPid() const { return holderPid_; }
  // Busy or Unusable: the reason ("held by another process", "a symbolic link", "owned by uid
  // <n>, not this user (uid <m>)", "cannot open: <system text>", ...); "" when held.
  const std::string& problem() const { return problem_; }

 private:
  int fd_ = -1;
  State state_ = State::Unusable;
  long holderPid_ = 0;
  std::string lockPath_;
  std::string problem_;
};

}  // namespace platform
