#include "platform/exclusive_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "support/other_user_listener.h"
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

// A lock on the directory itself is open to anyone who can open the directory; it must not hold
// up the holder of the directory's lock.
TEST(DirectoryLock, ALockOnTheDirectoryItselfDoesNotDelayIt) {
  testsupport::TempDir dir;
  // Locks belong to open file descriptions: this one conflicts with any other open of the
  // directory, in this process too.
  const int dirFd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  ASSERT_EQ(flock(dirFd, LOCK_EX | LOCK_NB), 0);
  bool held = false;
  const bool finished = testsupport::runWithTimeout(
      [&] { held = platform::DirectoryLock(dir.file("keys.json")).held(); },
      std::chrono::seconds(20));
  close(dirFd);
  ASSERT_TRUE(finished) << "the lock waited for the directory's other holder";
  EXPECT_TRUE(held);

  struct stat st;
  ASSERT_EQ(lstat(dir.file(platform::DirectoryLock::kLockFileName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

// Whatever stands at the lock file's name, nobody else gets to decide whether we wait, and nothing
// there is changed: only our own private regular file with one name is used. A hard link made by
// someone else (in /tmp, where fs.protected_hardlinks is off) names a file of ours all the same;
// a chmod through it would change that file.
TEST(DirectoryLock, UsesOnlyItsOwnRegularLockFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lockPath, const testsupport::TempDir& dir)> make;
    bool held;
    const char* problem;  // what problem() ends with
  };
  auto makeFile = [](const std::string& path, mode_t mode) {
    writeText(path, "v");
    chmod(path.c_str(), mode);
  };
  const std::vector<Case> cases = {
      {"a symbolic link to a file",
       [&](const std::string& lock, const testsupport::TempDir& dir) {
         makeFile(dir.file("target"), 0644);
         fs::create_symlink(dir.file("target"), lock);
       },
       false, ": a symbolic link"},
      {"a dangling symbolic link",
       [](const std::string& lock, const testsupport::TempDir& dir) {
         fs::create_symlink(dir.file("nowhere"), lock);
       },
       false, ": a symbolic link"},
      {"a directory",
       [](const std::string& lock, const testsupport::TempDir&) { mkdir(lock.c_str(), 0700); },
       false, ": not a regular file"},
      {"a FIFO",
       [](const std::string& lock, const testsupport::TempDir&) { mkfifo(lock.c_str(), 0600); },
       false, ": not a regular file"},
      {"a hard link to a file open to everyone to read",
       [&](const std::string& lock, const testsupport::TempDir& dir) {
         makeFile(dir.file("target"), 0644);
         ASSERT_EQ(link(dir.file("target").c_str(), lock.c_str()), 0);
       },
       false, ": has 2 names (hard links), not one"},
      {"a hard link to a private file",
       [&](const std::string& lock, const testsupport::TempDir& dir) {
         makeFile(dir.file("target"), 0600);
         ASSERT_EQ(link(dir.file("target").c_str(), lock.c_str()), 0);
       },
       false, ": has 2 names (hard links), not one"},
      {"our own file, open to everyone",
       [&](const std::string& lock, const testsupport::TempDir&) { makeFile(lock, 0666); }, false,
       ": open to other users (mode 0666)"},
      {"our own file, readable by the group",
       [&](const std::string& lock, const testsupport::TempDir&) { makeFile(lock, 0640); }, false,
       ": open to other users (mode 0640)"},
      {"our own private file",
       [&](const std::string& lock, const testsupport::TempDir&) { makeFile(lock, 0600); }, true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string lockPath = dir.file(platform::DirectoryLock::kLockFileName);
    c.make(lockPath, dir);
    struct stat before, after, targetBefore{}, targetAfter{};
    ASSERT_EQ(lstat(lockPath.c_str(), &before), 0);
    const std::string target = dir.file("target");
    const bool hasTarget = stat(target.c_str(), &targetBefore) == 0;
    const platform::DirectoryLock lock(dir.file("keys.json"));
    EXPECT_EQ(lock.held(), c.held);
    const std::string problem = lock.problem();
    if (c.held) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem.rfind("platform::DirectoryLock: " + lockPath, 0), 0u) << problem;
      EXPECT_TRUE(problem.ends_with(c.problem)) << problem;
    }
    // Neither the entry at the name nor what it leads to was changed or removed.
    ASSERT_EQ(lstat(lockPath.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (hasTarget) {
      ASSERT_EQ(stat(target.c_str(), &targetAfter), 0);
      EXPECT_EQ(targetAfter.st_mode, targetBefore.st_mode) << "the target's mode was changed";
      EXPECT_EQ(testsupport::readBytes(target), "v");
    }
  }
}

// Another user's file at the name could be held by that user for ever: it is not used.
TEST(DirectoryLock, RefusesALockFileOfAnotherUser) {
  if (!testsupport::canActAsAnotherUser()) GTEST_SKIP() << "needs root to make another user's file";
  testsupport::TempDir dir;
  const std::string lockPath = dir.file(platform::DirectoryLock::kLockFileName);
  writeText(lockPath, "");
  ASSERT_EQ(chown(lockPath.c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0);
  // Held by its owner, as a squatter would.
  const int squatter = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(squatter, 0);
  ASSERT_EQ(flock(squatter, LOCK_EX | LOCK_NB), 0);
  std::string problem;
  const bool finished = testsupport::runWithTimeout(
      [&] {
        const platform::DirectoryLock lock(dir.file("keys.json"));
        problem = lock.held() ? "held" : lock.problem();
      },
      std::chrono::seconds(20));
  close(squatter);
  ASSERT_TRUE(finished) << "the lock waited for another user's lock file";
  EXPECT_EQ(problem, "platform::DirectoryLock: " + lockPath + ": owned by uid " +
                         std::to_string(testsupport::kOtherUid) + ", not this user (uid 0)");
}

}  // namespace
