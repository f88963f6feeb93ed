/*
 * Classifies a path as missing, another kind of entry, or a regular file with its size, following
 * a symbolic link. It also reports the system's path and name length limits.
 */
#include "platform/path_probe.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>

namespace platform {

PathProbe probePath(const std::string& path) {
  PathProbe probe;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      probe.kind = PathKind::Missing;
    } else {
      probe.error = errno;
    }
    return probe;
  }
  probe.entry = true;
  // A dangling link keeps entry true, with error set from the failed stat.
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
    probe.error = errno;
    return probe;
  }
  if (!S_ISREG(st.st_mode)) {
    probe.kind = PathKind::Other;
    return probe;
  }
  probe.kind = PathKind::RegularFile;
  probe.size = static_cast<uint64_t>(st.st_size);
  return probe;
}

std::size_t maxPathBytes() { return PATH_MAX - 1; }

std::size_t maxNameBytes() { return NAME_MAX; }

}  // namespace platform
