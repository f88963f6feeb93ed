// The temporary files of atomic replacements, and sweeping away those a killed writer left behind.
//
// A file is replaced by writing a temporary file beside it and renaming that over it. A writer
// killed before the rename leaves the temporary file, a full copy of what it was saving, and
// nothing else ever removes it. The writer therefore holds an exclusive advisory lock (flock) on
// its temporary file from just after creating it until after the rename (claimTemporary), and a
// sweeper removes only a file that it can lock itself: a save in progress, in this process or any
// other that follows the rule, is never taken away. Where the file system offers no locks, the
// sweeper cannot lock either and removes nothing.
#pragma once

#include <functional>
#include <string>

namespace platform {

// For the writer of a temporary file just created at `path` and open as `fd`: takes the lock on it
// (waiting while a sweeper holds it) and checks that `path` still names that file. False when a
// sweeper removed it between its creation and the lock: the writer closes it and makes another.
// True also when the file system refuses the lock (the file is then not swept, see above).
bool claimTemporary(int fd, const std::string& path);

// Removes from the directory `dir` each entry whose name `isOurs` accepts, when it is a regular
// file (a symbolic link, a directory or anything else is left alone and never followed) and no
// writer holds its lock. Returns how many were removed. Throws std::runtime_error
// "platform::sweepTemporaries: cannot read <dir>: <reason>" when the directory cannot be opened or
// read; an entry that cannot be examined or removed is skipped.
int sweepTemporaries(const std::string& dir, const std::function<bool(const std::string&)>& isOurs);

}  // namespace platform
