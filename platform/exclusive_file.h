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

// Whether `id` is a lock file this process holds now (a held DirectoryLock or ServiceLock). The
// agent's own files are refused when they are one (platform::readWholeFile): a key, setup or
// record file that is a lock file by another name (a symbolic or hard link) would be read as an
// empty file and moved aside or written over. Any thread.
bool isHeldLockFile(const FileIdentity& id);

// The rules for a lock file found at a lock's name, shared by both locks below. The lock file is
// created with mode 0600 (O_EXCL, so nothing already at the name is opened that way) and left in
// place (removing it would let two holders lock two different files). A file already at the name
// is opened without following a symbolic link and used only as this process would have made it: a
// regular file owned by this process's user, with one name (no hard link), and no permission bit
// for group or others. It is never changed: a hard link made by another user (in a directory that
// others can write to, such as /tmp, on a system that lets users link to files they do not own)
// may name any file, root's included, and a chmod would change that file. So only this user (and
// root) can open the lock file, and only they can hold the lock. The start-up turns never lock
// the directory itself: anyone who can open a directory can lock it.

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
  FileIdentity id_;
  std::string problem_;
};

// The lock one service holds on the files of the directory that holds `path` for as long as the
// object lives (the service keeps it until the process ends), so that a second service never
// reads or writes them at the same time. It is taken without waiting, on the lock file
// kLockFileName there, used by the rules above:
//  - the exclusion is an open-file-description lock (Linux: fcntl F_OFD_SETLK on the file's first
//    byte), which belongs to this object's descriptor alone: no other descriptor of the file that
//    the process opens and closes (a link to it read as another file, a hard link at the start-up
//    lock's name) releases it. Where the system has no such lock (macOS, the BSDs), flock, which
//    is bound to the open file description there as well;
//  - beside it, where the exclusion is F_OFD_SETLK, a process record lock (F_SETLK) on the second
//    byte, only so that a refused process learns the holder's pid (F_GETLK; an
//    open-file-description lock has no pid). Losing it loses only the pid;
//  - after the lock is taken, the name must still name the locked file (one removed or replaced
//    meanwhile protects nothing): otherwise it starts over;
//  - the directory itself is locked too (flock, exclusive, without waiting), and this is what
//    keeps a second service out once the lock file is removed or renamed under the holder: the
//    next process makes a new lock file, takes it, and finds the directory locked. Anyone who can
//    read a directory can lock it, so the directory's holder is asked for (Linux: /proc/locks,
//    and the owner of /proc/<pid>): a process of this user holds it, or the system cannot tell
//    (macOS), and the lock is refused (Busy, heldByDirectory(), holderPid() when known); the lock
//    file this process made a moment ago is removed again (it holds its lock; a process that
//    opened it meanwhile finds after locking that the name is gone and starts over). Another
//    user's process holds it, and the lock is held without the directory's (warning() says so):
//    no other user can keep the service from starting by locking its directory.
// The descriptors are close-on-exec; child processes hold nothing.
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
  // namespace, a system without F_OFD_SETLK or /proc/locks).
  long holderPid() const { return holderPid_; }
  // Busy: the lock file was free, but the directory is locked by this user's process: a holder
  // whose lock file was removed or renamed.
  bool heldByDirectory() const { return heldByDirectory_; }
  // Busy or Unusable: the reason ("held by another process", "a symbolic link", "owned by uid
  // <n>, not this user (uid <m>)", "cannot open: <system text>", ...); "" when held.
  const std::string& problem() const { return problem_; }
  // Held without the directory's lock: why ("the directory is locked by another user's process",
  // "cannot lock the directory: <system text>"); "" otherwise.
  const std::string& warning() const { return warning_; }

 private:
  // One try at the lock file: true when done (held, busy or unusable), false to start over.
  bool tryOnce();
  // With the lock file's lock held: the directory's lock, by the rules above.
  void lockDirectory(bool fresh);
  void refuse(State state, std::string why);

  int fd_ = -1;
  int dirFd_ = -1;
  FileIdentity id_;
  State state_ = State::Unusable;
  long holderPid_ = 0;
  bool heldByDirectory_ = false;
  std::string lockPath_;
  std::string problem_;
  std::string warning_;
};

}  // namespace platform
