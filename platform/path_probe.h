// Looking at what stands at a path before reading it.
//
// Some files mean something different when they are absent than when they are damaged: a record
// that was never written is empty, while one that exists but cannot be read must not be taken
// for empty. probePath tells the two apart, and gives the reason when it cannot tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class PathKind {
  Missing,      // no entry of that name (ENOENT from lstat)
  RegularFile,  // a regular file, or a symbolic link to one
  Other,        // an entry of another type: a directory, a socket, a device, a link to one
  Unknown,      // the entry or its link target cannot be looked at; `error` says why
};

struct PathProbe {
  PathKind kind = PathKind::Unknown;
  uint64_t size = 0;  // RegularFile only: its size in bytes
  int error = 0;      // Unknown only: the errno of the failed look-up (EACCES, ELOOP, ...)
  // Whether there is an entry at `path` itself, whatever its kind: true for a symbolic link that
  // cannot be followed (Unknown), false for Missing and for a path that cannot be looked at.
  bool entry = false;
};

// Looks at `path` without opening it: lstat, and stat through a symbolic link. A dangling link
// is Unknown (ENOENT), not Missing: something was put there. Never throws.
PathProbe probePath(const std::string& path);

// The longest path the system takes, in bytes without the terminating NUL (PATH_MAX - 1), and the
// longest name of one entry in a directory (NAME_MAX).
std::size_t maxPathBytes();
std::size_t maxNameBytes();

}  // namespace platform
