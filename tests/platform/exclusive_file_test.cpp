#include "platform/exclusive_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "platform/files.h"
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

// One directory however it is spelt or linked; another one differs; a missing path has none.
TEST(FileIdentity, TellsDirectoriesApartByWhatTheyAre) {
  testsupport::TempDir dir;
  fs::create_directory(dir.file("state"));
  fs::create_directory(dir.file("other"));
  fs::create_directory_symlink(dir.file("state"), dir.file("link"));
  platform::FileIdentity state, spelt, linked, other;
  ASSERT_TRUE(platform::fileIdentity(dir.file("state"), &state));
  ASSERT_TRUE(platform::fileIdentity(dir.file("./././state/"), &spelt));
  ASSERT_TRUE(platform::fileIdentity(dir.file("link"), &linked));
  ASSERT_TRUE(platform::fileIdentity(dir.file("other"), &other));
  EXPECT_EQ(spelt, state);
  EXPECT_EQ(linked, state);
  EXPECT_NE(other, state);
  platform::FileIdentity missing = other;
  EXPECT_FALSE(platform::fileIdentity(dir.file("missing"), &missing));
  EXPECT_EQ(missing, other);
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
// The two locks' verdicts on one lock file: held, or the reason given.
struct LockVerdict {
  bool held;
  std::string problem;  // DirectoryLock: its whole problem(); ServiceLock: its reason
};

LockVerdict directoryLockOn(const std::string& file) {
  const platform::DirectoryLock lock(file);
  return {lock.held(), lock.problem()};
}

LockVerdict serviceLockOn(const std::string& file) {
  const platform::ServiceLock lock(file);
  EXPECT_NE(lock.state(), platform::ServiceLock::State::Busy) << lock.problem();
  return {lock.state() == platform::ServiceLock::State::Held, lock.problem()};
}

void usesOnlyItsOwnRegularLockFile(const char* lockName, LockVerdict (*lockOn)(const std::string&),
                                   const std::string& problemPrefix, const char* directoryReason) {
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
       false, directoryReason},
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
    const std::string lockPath = dir.file(lockName);
    c.make(lockPath, dir);
    struct stat before, after, targetBefore{}, targetAfter{};
    ASSERT_EQ(lstat(lockPath.c_str(), &before), 0);
    const std::string target = dir.file("target");
    const bool hasTarget = stat(target.c_str(), &targetBefore) == 0;
    const LockVerdict verdict = lockOn(dir.file("keys.json"));
    EXPECT_EQ(verdict.held, c.held);
    const std::string& problem = verdict.problem;
    if (c.held) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem.rfind(problemPrefix + (problemPrefix.empty() ? "" : lockPath), 0), 0u)
          << problem;
      // ServiceLock's reason stands alone; DirectoryLock's follows the lock file and ": ".
      EXPECT_TRUE((problemPrefix.empty() ? ": " + problem : problem).ends_with(c.problem))
          << problem;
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

TEST(DirectoryLock, UsesOnlyItsOwnRegularLockFile) {
  usesOnlyItsOwnRegularLockFile(platform::DirectoryLock::kLockFileName, directoryLockOn,
                                "platform::DirectoryLock: ", ": not a regular file");
}

// The service's lock by the same rules; a directory is refused at the open (a write lock needs
// write access).
TEST(ServiceLock, UsesOnlyItsOwnRegularLockFile) {
  usesOnlyItsOwnRegularLockFile(platform::ServiceLock::kLockFileName, serviceLockOn, "",
                                ": cannot open: Is a directory");
}

// One service at a time: a second one is refused at once, told the first one's pid, and changes
// nothing; once the first is gone the lock is free. The start-up turns are another file, so the
// holder takes them beside its own lock without waiting for itself.
TEST(ServiceLock, ASecondHolderIsRefusedAtOnceAndToldTheFirstOnesPid) {
  testsupport::TempDir dir;
  const std::string file = dir.file("contract.json");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(done[1]);
    const platform::ServiceLock mine(file);
    const char got = mine.state() == platform::ServiceLock::State::Held ? 'y' : 'n';
    (void)!write(ready[1], &got, 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  ASSERT_GE(pid, 0);
  close(ready[1]);
  close(done[0]);
  // Lets the child end and reaps it, also when an assertion ends the test early.
  struct Child {
    pid_t pid;
    int done;
    int ready;
    bool ended = false;
    int status = 0;
    // The child's wait status once reaped; -1 when waitpid failed.
    int end() {
      if (ended) return status;
      ended = true;
      close(done);
      close(ready);
      pid_t rc;
      do {
        rc = waitpid(pid, &status, 0);
      } while (rc < 0 && errno == EINTR);
      if (rc != pid) status = -1;
      return status;
    }
    ~Child() { end(); }
  } child{pid, done[1], ready[0]};
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  ASSERT_EQ(got, 'y');
  const std::string lockPath = dir.file(platform::ServiceLock::kLockFileName);
  struct stat before;
  ASSERT_EQ(lstat(lockPath.c_str(), &before), 0);
  {
    const platform::ServiceLock second(file);
    EXPECT_EQ(second.state(), platform::ServiceLock::State::Busy);
    EXPECT_EQ(second.lockPath(), lockPath);
    EXPECT_EQ(second.holderPid(), static_cast<long>(pid));
    EXPECT_EQ(second.problem(), "held by pid " + std::to_string(pid));
  }
  struct stat after;
  ASSERT_EQ(lstat(lockPath.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_size, 0);

  ASSERT_EQ(child.end(), 0);
  const platform::ServiceLock mine(file);
  ASSERT_EQ(mine.state(), platform::ServiceLock::State::Held);
  EXPECT_EQ(mine.problem(), "");
  bool turns = false;
  ASSERT_TRUE(testsupport::runWithTimeout([&] { turns = platform::DirectoryLock(file).held(); },
                                          std::chrono::seconds(20)))
      << "the start-up turns waited for the service's own lock";
  EXPECT_TRUE(turns);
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

// The same for the service's lock: another user's file is refused, never waited for or used.
TEST(ServiceLock, RefusesALockFileOfAnotherUser) {
  if (!testsupport::canActAsAnotherUser()) GTEST_SKIP() << "needs root to make another user's file";
  testsupport::TempDir dir;
  const std::string lockPath = dir.file(platform::ServiceLock::kLockFileName);
  writeText(lockPath, "");
  chmod(lockPath.c_str(), 0600);
  ASSERT_EQ(chown(lockPath.c_str(), testsupport::kOtherUid, testsupport::kOtherUid), 0);
  const platform::ServiceLock lock(dir.file("keys.json"));
  EXPECT_EQ(lock.state(), platform::ServiceLock::State::Unusable);
  EXPECT_EQ(lock.problem(),
            "owned by uid " + std::to_string(testsupport::kOtherUid) + ", not this user (uid 0)");
}

// What a ServiceLock on `file` finds from another process (a child, which ends at once): 'H'
// held, 'B' busy, 'U' unusable, and for busy the pid it was told and whether the directory's
// lock told it.
struct SeenFromChild {
  char state = '?';
  long pid = 0;
  bool byDirectory = false;
};

SeenFromChild serviceLockFromChild(const std::string& file) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    const platform::ServiceLock lock(file);
    SeenFromChild seen;
    seen.state = lock.state() == platform::ServiceLock::State::Held   ? 'H'
                 : lock.state() == platform::ServiceLock::State::Busy ? 'B'
                                                                      : 'U';
    seen.pid = lock.holderPid();
    seen.byDirectory = lock.heldByDirectory();
    (void)!write(out[1], &seen, sizeof seen);
    _exit(0);
  }
  close(out[1]);
  SeenFromChild seen;
  if (pid < 0 || read(out[0], &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) seen = {};
  close(out[0]);
  int status;
  if (pid > 0) waitpid(pid, &status, 0);
  return seen;
}

// The lock belongs to its own open file description: no other descriptor of the lock file that
// the process opens and closes releases it, whichever name reached the file (the name itself, a
// symbolic link read as one of the agent's files, a hard link at the start-up lock's name).
TEST(ServiceLock, NoOtherDescriptorOfTheLockFileReleasesIt) {
  testsupport::TempDir dir;
  const std::string file = dir.file("contract.json");
  const platform::ServiceLock mine(file);
  ASSERT_EQ(mine.state(), platform::ServiceLock::State::Held) << mine.problem();
  const std::string lockPath = mine.lockPath();
  std::filesystem::create_symlink(lockPath, dir.file("keys.json"));

  // The agent's own paths to the file do not even open it, so the holder's pid stays known.
  std::string content;
  EXPECT_EQ(platform::readWholeFile(dir.file("keys.json"), &content).fault,
            platform::ReadFault::LockFile);
  EXPECT_EQ(serviceLockFromChild(file).state, 'B');
  EXPECT_EQ(serviceLockFromChild(file).pid, static_cast<long>(getpid()));
  ASSERT_EQ(link(lockPath.c_str(), dir.file(platform::DirectoryLock::kLockFileName).c_str()), 0);
  {
    const platform::DirectoryLock turns(file);
    EXPECT_FALSE(turns.held());
  }
  // (With two names the lock file is refused outright; with one again, it is held as before.)
  EXPECT_EQ(serviceLockFromChild(file).state, 'U');
  ASSERT_EQ(unlink(dir.file(platform::DirectoryLock::kLockFileName).c_str()), 0);
  EXPECT_EQ(serviceLockFromChild(file).state, 'B');
  EXPECT_EQ(serviceLockFromChild(file).pid, static_cast<long>(getpid()));
  // Any other descriptor: the exclusion stays (only the pid may be lost with it).
  close(open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(serviceLockFromChild(file).state, 'B');
}

// A lock file removed or renamed under its holder: the next process makes a new one and finds the
// directory locked by this user's process, so it is refused (told the holder's pid, and taking
// away the file it made); the holder never shares its files. The same when a free lock file was
// put back at the name.
TEST(ServiceLock, ALockFileRemovedOrRenamedUnderTheHolderLetsNoSecondHolderIn) {
  for (const char* how : {"removed", "renamed", "replaced"}) {
    SCOPED_TRACE(how);
    testsupport::TempDir dir;
    const std::string file = dir.file("contract.json");
    const platform::ServiceLock mine(file);
    ASSERT_EQ(mine.state(), platform::ServiceLock::State::Held) << mine.problem();
    EXPECT_EQ(mine.warning(), "");
    if (std::string(how) == "renamed") {
      ASSERT_EQ(std::rename(mine.lockPath().c_str(), dir.file("old.lock").c_str()), 0);
    } else {
      ASSERT_EQ(unlink(mine.lockPath().c_str()), 0);
    }
    if (std::string(how) == "replaced") {
      const int fd = open(mine.lockPath().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      const SeenFromChild seen = serviceLockFromChild(file);
      EXPECT_EQ(seen.state, 'B');
      EXPECT_TRUE(seen.byDirectory);
      EXPECT_EQ(seen.pid, static_cast<long>(getpid()));
      EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(mine.lockPath())),
                std::string(how) == "replaced");
    }
  }
}

// Anyone who can read a directory can lock it: another user's lock on it cannot keep the service
// from starting. The lock is held and says it goes without the directory's.
TEST(ServiceLock, ADirectoryLockedByAnotherUserDoesNotKeepTheLockFromBeingHeld) {
  if (!testsupport::canActAsAnotherUser()) GTEST_SKIP() << "needs root to act as another user";
  testsupport::TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string file = dir.file("contract.json");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t squatter = fork();
  if (squatter == 0) {
    close(ready[0]);
    close(done[1]);
    char got = 'n';
    if (setgid(testsupport::kOtherUid) == 0 && setuid(testsupport::kOtherUid) == 0) {
      const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) got = 'y';
    }
    (void)!write(ready[1], &got, 1);
    char c;
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  ASSERT_GE(squatter, 0);
  close(ready[1]);
  close(done[0]);
  char got = 0;
  const bool locked = read(ready[0], &got, 1) == 1 && got == 'y';
  std::string state, warning;
  if (locked) {
    const platform::ServiceLock lock(file);
    state = lock.state() == platform::ServiceLock::State::Held ? "held" : lock.problem();
    warning = lock.warning();
  }
  close(done[1]);
  close(ready[0]);
  waitpid(squatter, nullptr, 0);
  ASSERT_TRUE(locked) << "the other user could not lock the directory";
  EXPECT_EQ(state, "held");
  EXPECT_EQ(warning, "the directory is locked by another user's process");
}

}  // namespace
