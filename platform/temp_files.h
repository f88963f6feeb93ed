// The temporary files of atomic replacements, and sweeping away those a killed writer left behind.
//
// A file is replaced by writing a temporary file beside it and renaming that over it. A writer
// killed before the rename leaves the temporary file, a full copy of what it was saving, and
// nothing else ever removes it. The writer therefore holds an exclusive advisory lock (flock) on
// its temporary file until after the rename, and a sweeper removes only a file that it can lock
// itself: a save in progress, in this process or any other that follows the rule, is never taken
// away. Where the file system offers no locks, the sweeper cannot lock either and removes nothing.
//
// The lock is taken before the file has a name where the system allows it (Linux: created unnamed
// with O_TMPFILE, locked, then linked into the directory), so no sweeper ever sees the name of a
// file that is not held. Elsewhere (macOS; file systems without unnamed files, such as FAT or some
// network file systems) the file is created under its name and then claimed, and a sweep that
// comes in between takes it; the writer then makes another. A process that can make unnamed files
// but not name them (no /proc, and no privilege to link a descriptor) learns so at its first
// attempt and makes named files from then on.
#pragma once

#include <functional>
#include <string>

namespace platform {

// How createTemporary makes its file.
enum class TemporaryCreation {
  // Unnamed, locked, then named where the system and the file system allow it; else as Named.
  Best,
  // Under its name, then claimed (claimTemporary), made anew for each one a sweep takes. What
  // systems without unnamed files get; tests ask for it to exercise that path here.
  Named,
};

// Creates a new regular file "<dir>/<prefix>" followed by six letters and digits, mode 0600,
// close-on-exec, and holds its lock, so that no sweep removes it while the descriptor stays open.
// Returns the descriptor and sets *path; or -1 with errno set (the directory is missing, not
// writable, full, ...; ESTALE when the name came to name another file between the creation and
// the claim). Only the Named way can lose a file to a sweep, and each sweep takes at most one of a
// writer's files (a sweep lists the names before it removes any, and the next file is made after
// that removal), so the writer's attempts end with the sweeps: the service sweeps once per start.
int createTemporary(const std::string& dir, const std::string& prefix, std::string* path,
                    TemporaryCreation how = TemporaryCreation::Best);

// Gives up a held temporary file: removes its name `path`, then closes `fd`. In that order, so
// that the name goes while the lock still keeps sweepers off it: once a sweeper has removed it, a
// new file of another writer may take the same name.
void discardTemporary(int fd, const std::string& path);

// The claim of the Named way, which createTemporary makes itself after each creation; writers
// call createTemporary. Offered on its own so that a file made by other means can be claimed, and
// so that the race it settles (a sweep between the creation and the claim) can be staged.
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
