#include "platform/exclusive_file.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ParentDirectory, Table) {
  struct Case {
    const char* path;
    const char* dir;
  };
  for (const auto& c : {Case{"keys.json", "."}, Case{"/keys.json", "/"}, Case{"./keys.json", "."},
                        Case{"a/b/keys.json", "a/b"},
                        Case{"/var/lib/corvane/k", "/var/lib/corvane"}, Case{"dir/", "dir"}}) {
    EXPECT_EQ(platform::parentDirectory(c.path), c.dir) << c.path;
  }
}

TEST(RenameNoReplace, MovesOnlyIntoAFreeName) {
  testsupport::TempDir dir;
  const std::string a = dir.file("a"), b = dir.file("b");
  writeText(a, "first");
  EXPECT_TRUE(platform::renameNoReplace(a, b));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(testsupport::readBytes(b), "first");

  writeText(a, "second");
  EXPECT_FALSE(platform::renameNoReplace(a, b));
  EXPECT_EQ(testsupport::readBytes(a), "second");
  EXPECT_EQ(testsupport::readBytes(b), "first");

  // A dangling symbolic link is a taken name too.
  fs::create_symlink(dir.file("nowhere"), dir.file("link"));
  EXPECT_FALSE(platform::renameNoReplace(a, dir.file("link")));
  EXPECT_TRUE(fs::is_symlink(dir.file("link")));

  try {
    platform::renameNoReplace(dir.file("missing"), dir.file("c"));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind(
            "platform::renameNoReplace: " + dir.file("missing") + " -> " + dir.file("c") + ": ", 0),
        0u)
        << e.what();
  }
}

TEST(DirectoryLock, SecondHolderWaitsForTheFirst) {
  testsupport::TempDir dir;
  const std::string file = dir.file("keys.json");
  int go[2], report[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(report), 0);
  // The child is forked before the lock exists: a forked copy of the holder's descriptor would
  // share its lock.
  const pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    close(report[0]);
    char c;
    (void)!read(go[0], &c, 1);
    platform::DirectoryLock mine(file);
    const char got = mine.held() ? 'y' : 'n';
    (void)!write(report[1], &got, 1);
    _exit(0);
  }
  close(go[0]);
  close(report[1]);
  auto lock = std::make_unique<platform::DirectoryLock>(file);
  ASSERT_TRUE(lock->held());
  (void)!write(go[1], "g", 1);
  close(go[1]);

  pollfd waiting{report[0], POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 200), 0) << "the child took the lock while it was held";
  lock.reset();
  char got = 0;
  EXPECT_EQ(read(report[0], &got, 1), 1);
  EXPECT_EQ(got, 'y');
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  // A directory that does not exist: no lock, no error.
  EXPECT_FALSE(platform::DirectoryLock(dir.file("missing/keys.json")).held());
}

}  // namespace
