#include "platform/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

bool ours(const std::string& name) { return name.rfind(".corvane-", 0) == 0; }

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// What a kill in the middle of a save leaves, and what merely looks like it.
TEST(SweepTemporaries, RemovesOnlyUnheldRegularFilesOfOurNames) {
  testsupport::TempDir dir, elsewhere;
  writeText(dir.file(".corvane-aB3xY9"), "a copy of the owners and tariff");
  writeText(dir.file(".corvane-000000"), "");
  writeText(dir.file("contract.json"), "{}");
  writeText(elsewhere.file("target"), "not ours to remove");
  fs::create_symlink(elsewhere.file("target"), dir.file(".corvane-link01"));
  fs::create_symlink(elsewhere.file("missing"), dir.file(".corvane-dangle"));
  fs::create_directory(dir.file(".corvane-dir001"));
  writeText(dir.file(".corvane-dir001/.corvane-inner1"), "inside a directory of that name");
  ASSERT_EQ(mkfifo(dir.file(".corvane-fifo01").c_str(), 0600), 0);
  // A save in progress: its writer holds the file.
  writeText(dir.file(".corvane-live01"), "half");
  const int live = open(dir.file(".corvane-live01").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_TRUE(platform::claimTemporary(live, dir.file(".corvane-live01")));

  EXPECT_EQ(platform::sweepTemporaries(dir.path().string(), ours), 2);
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"contract.json", ".corvane-link01", ".corvane-dangle",
                                   ".corvane-dir001", ".corvane-fifo01", ".corvane-live01"}));
  EXPECT_EQ(testsupport::readBytes(elsewhere.file("target")), "not ours to remove");
  EXPECT_TRUE(fs::exists(dir.file(".corvane-dir001/.corvane-inner1")));

  // Once its writer is gone (killed: the descriptor closes), the leftover goes too.
  close(live);
  EXPECT_EQ(platform::sweepTemporaries(dir.path().string(), ours), 1);
  EXPECT_FALSE(fs::exists(dir.file(".corvane-live01")));
}

TEST(SweepTemporaries, ADirectoryThatCannotBeReadIsAnError) {
  testsupport::TempDir dir;
  try {
    platform::sweepTemporaries(dir.file("missing"), ours);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "platform::sweepTemporaries: cannot read " + dir.file("missing") + ": ", 0),
              0u)
        << e.what();
  }
}

// A sweep that comes between the creation of a temporary file and its writer's claim removes it;
// the claim then says so, and the writer makes another instead of renaming a name that is gone.
TEST(ClaimTemporary, FailsForAFileSweptBeforeTheClaim) {
  testsupport::TempDir dir;
  const std::string path = dir.file(".corvane-new001");
  writeText(path, "");
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::sweepTemporaries(dir.path().string(), ours), 1);
  EXPECT_FALSE(platform::claimTemporary(fd, path));
  close(fd);

  writeText(path, "");
  const int again = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(platform::claimTemporary(again, path));
  EXPECT_EQ(platform::sweepTemporaries(dir.path().string(), ours), 0);
  close(again);
}

struct Way {
  const char* name;
  platform::TemporaryCreation how;
};
constexpr Way kWays[] = {{"best", platform::TemporaryCreation::Best},
                         {"named", platform::TemporaryCreation::Named}};

// Whether `path` names the file open as `fd`.
bool names(const std::string& path, int fd) {
  struct stat named, opened;
  return lstat(path.c_str(), &named) == 0 && fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Either way, the file is at a new name of the given pattern, private, and held from the moment
// the caller has it; once its writer is gone (killed: the descriptor closes), it is a leftover that
// the sweep removes.
TEST(CreateTemporary, GivesAHeldPrivateFileThatTheSweepTakesOnlyOnceItsWriterIsGone) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    testsupport::TempDir dir;
    std::string first, second;
    const int a = platform::createTemporary(dir.path().string(), ".corvane-", &first, way.how);
    const int b = platform::createTemporary(dir.path().string(), ".corvane-", &second, way.how);
    ASSERT_GE(a, 0) << std::strerror(errno);
    ASSERT_GE(b, 0) << std::strerror(errno);
    EXPECT_NE(first, second);
    for (const std::string& path : {first, second}) {
      const std::string prefix = dir.path().string() + "/.corvane-";
      ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
      const std::string suffix = path.substr(prefix.size());
      EXPECT_EQ(suffix.size(), 6u) << path;
      EXPECT_TRUE(std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
      })) << path;
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(names(first, a));
    EXPECT_TRUE(names(second, b));
    EXPECT_EQ(platform::sweepTemporaries(dir.path().string(), ours), 0);

    close(a);
    EXPECT_EQ(platform::sweepTemporaries(dir.path().string(), ours), 1);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(names(second, b));
    platform::discardTemporary(b, second);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{});
  }
}

TEST(CreateTemporary, AMissingDirectoryIsAnError) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    testsupport::TempDir dir;
    std::string path;
    errno = 0;
    EXPECT_EQ(platform::createTemporary(dir.file("missing"), ".corvane-", &path, way.how), -1);
    EXPECT_EQ(errno, ENOENT);
  }
}

// A sweep that runs in a tight loop beside the writer never makes a creation fail, nor hands the
// writer a file that is not at its name or not held. The named way loses files to it now and
// then, and makes others.
TEST(CreateTemporary, ASweepNeverMakesItFail) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    testsupport::TempDir dir;
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
      while (!done) platform::sweepTemporaries(dir.path().string(), ours);
    });
    int failures = 0, misplaced = 0;
    for (int i = 0; i < 1500; ++i) {
      std::string path;
      const int fd = platform::createTemporary(dir.path().string(), ".corvane-", &path, way.how);
      if (fd < 0) {
        ++failures;
        continue;
      }
      // Held: the sweeps still running leave it at its name.
      if (!names(path, fd)) ++misplaced;
      if (i % 2 == 0) std::this_thread::yield();
      if (!names(path, fd)) ++misplaced;
      platform::discardTemporary(fd, path);
    }
    done = true;
    sweeper.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(misplaced, 0);
  }
}

}  // namespace
