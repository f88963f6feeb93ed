/*
 * Checks platform::probePath against a table of paths built in a temporary folder: a missing name,
 * a five-byte file, a directory, links to both, a dangling link, a self-referencing link, a file
 * used as a directory and a 5000-character name. Each case compares the reported kind, size, errno
 * and whether an entry exists at the path itself. Links are followed, so the link to the file
 * reports RegularFile with size 5, while links that cannot be followed report Unknown with the
 * errno from following them.
 */
#include "platform/path_probe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace {

using platform::PathKind;

TEST(PathProbe, TellsMissingFromDamaged) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("file"), std::ios::binary) << "12345";
  std::filesystem::create_directory(dir.file("dir"));
  std::filesystem::create_symlink(dir.file("file"), dir.file("link-to-file"));
  std::filesystem::create_symlink(dir.file("dir"), dir.file("link-to-dir"));
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  // The link points at its own name, so following it fails with ELOOP even though the link itself
  // exists.
  std::filesystem::create_symlink(dir.file("loop"), dir.file("loop"));

  struct Case {
    const char* name;
    std::string path;
    PathKind kind;
    uint64_t size;
    int error;
    bool entry;  // an entry at the path itself, even one that cannot be followed
  } const cases[] = {
      {"missing", dir.file("absent"), PathKind::Missing, 0, 0, false},
      {"regular file", dir.file("file"), PathKind::RegularFile, 5, 0, true},
      {"link to a regular file", dir.file("link-to-file"), PathKind::RegularFile, 5, 0, true},
      {"directory", dir.file("dir"), PathKind::Other, 0, 0, true},
      {"link to a directory", dir.file("link-to-dir"), PathKind::Other, 0, 0, true},
      {"dangling link: something was put there", dir.file("dangling"), PathKind::Unknown, 0, ENOENT,
       true},
      {"link to itself", dir.file("loop"), PathKind::Unknown, 0, ELOOP, true},
      {"a file used as a directory", dir.file("file") + "/x", PathKind::Unknown, 0, ENOTDIR, false},
      {"a name too long", dir.file(std::string(5000, 'n')), PathKind::Unknown, 0, ENAMETOOLONG,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::PathProbe probe = platform::probePath(c.path);
    EXPECT_EQ(probe.kind, c.kind);
    EXPECT_EQ(probe.size, c.size);
    EXPECT_EQ(probe.error, c.error);
    EXPECT_EQ(probe.entry, c.entry);
  }
}

}  // namespace
