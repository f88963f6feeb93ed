#include "platform/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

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

}  // namespace
