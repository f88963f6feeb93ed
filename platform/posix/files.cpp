#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int syncFile(int fd) {
#ifdef F_FULLFSYNC
  // macOS: fsync only hands the data to the drive, which may keep it in its cache; F_FULLFSYNC
  // asks the drive to write it out. Not every file system supports it, so fall back to fsync.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int syncDirectory(const std::string& dir) {
  int fd;
  do {
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  int rc = syncFile(fd);
  const int saved = errno;
  close(fd);
  // Some file systems do not support syncing a directory; the rename is then as durable as that
  // file system makes it.
  if (rc != 0 && (saved == EINVAL || saved == ENOTSUP)) return 0;
  errno = saved;
  return rc;
}

}  // namespace platform
