/*
 * Exercises platform::runCaptured, which runs an argv and returns the child's stdout and stderr
 * merged into one capture, a truncated flag and the raw wait status, or throws ProcessError when
 * the program cannot start. The tests cover write order across both streams, exit codes, arguments
 * passed without a shell, the output cap, the descriptors and signal state the child inherits,
 * inherited stdin, and start failures. The checks that read /proc are skipped where it does not
 * exist.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/fd_listing.h"
#include "support/test_support.h"

namespace {

using platform::CapturedOutput;
using platform::ProcessError;
using platform::runCaptured;

// 1024 * 1024 = 1048576 bytes, large enough that only the cap test comes near it.
constexpr std::size_t kCap = 1024 * 1024;

// Going through /bin/sh -c lets scripts use redirections such as >&2 to reach the same capture.
CapturedOutput sh(const std::string& script, std::size_t cap = kCap) {
  return runCaptured({"/bin/sh", "-c", script}, cap);
}

TEST(RunCaptured, MergesBothStreamsInWriteOrder) {
  // Both streams share one pipe, so the text joins in the order written, with "three" and " four"
  // on one line.
  const auto r = sh("echo one; echo two >&2; printf three; printf ' four' >&2; echo");
  EXPECT_EQ(r.output, "one\ntwo\nthree four\n");
  EXPECT_FALSE(r.truncated);
  ASSERT_TRUE(WIFEXITED(r.waitStatus));
  EXPECT_EQ(WEXITSTATUS(r.waitStatus), 0);
}

TEST(RunCaptured, NoOutputAndExitStatus) {
  const auto r = sh("exit 3");
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(WIFEXITED(r.waitStatus));
  EXPECT_EQ(WEXITSTATUS(r.waitStatus), 3);
}

TEST(RunCaptured, ArgumentsReachTheChildUnchanged) {
  // Blanks, an empty argument, quotes, trailing backslashes and bytes that a shell would
  // interpret must all arrive as they were given, one argument each.
  const std::vector<std::string> args = {"a b",    "",         "say \"hi\"",     "ends in \\",
                                         "\\\\\"", "$HOME;|*", "line\nfeed\ttab"};
  // The first word after the script becomes $0, so "sh" fills it and the test arguments arrive as
  // "$@".
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]";
  EXPECT_EQ(runCaptured(argv, kCap).output, expected);
}

TEST(RunCaptured, OutputIsCappedAndTheRestDrained) {
  struct Case {
    std::size_t produced;
    std::size_t cap;
    bool truncated;
  };
  // produced counts only the x bytes; "done\n" adds 5. With kCap - 5 the total is exactly kCap, so
  // nothing is cut, while kCap - 4 is one byte over. A zero cap keeps nothing and still reports
  // truncation.
  for (const Case c : {Case{kCap - 5, kCap, false}, Case{kCap - 4, kCap, true},
                       Case{5 * kCap + 123, kCap, true}, Case{10, 0, true}}) {
    SCOPED_TRACE(std::to_string(c.produced) + " bytes, cap " + std::to_string(c.cap));
    // The child writes everything and then says it finished: it was never stuck on a full pipe.
    const auto r = sh(
        "head -c " + std::to_string(c.produced) + " /dev/zero | tr '\\0' x; echo done >&2", c.cap);
    EXPECT_EQ(r.truncated, c.truncated);
    const std::string whole = std::string(c.produced, 'x') + "done\n";
    // The kept output is the first cap bytes of the whole stream; substr clamps when cap is larger
    // than the stream.
    EXPECT_TRUE(r.output == whole.substr(0, c.cap)) << r.output.size() << " bytes kept";
    ASSERT_TRUE(WIFEXITED(r.waitStatus));
    EXPECT_EQ(WEXITSTATUS(r.waitStatus), 0);
  }
}

std::map<int, std::string> childDescriptors() {
  // ls lists /proc/self/fd in its own process, so the listing shows the child's descriptors,
  // parsed into a map from number to link target.
  return testsupport::parseFdListing(runCaptured({"ls", "-l", "/proc/self/fd"}, kCap).output);
}

TEST(RunCaptured, ChildInheritsOnlyStandardDescriptors) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc on this system";
  // Descriptors opened the careless way (no close-on-exec) and the careful way, at numbers well
  // above what the child's own `ls` will use.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  // Copies made by dup2 never keep close-on-exec, so 40 to 42 stay open across exec unless
  // runCaptured closes them, while 43 keeps the flag.
  const std::vector<int> held = {dup2(p[0], 40), dup2(p[1], 41), dup2(sock, 42),
                                 fcntl(file, F_DUPFD_CLOEXEC, 43)};
  for (int fd : {p[0], p[1], sock, file}) close(fd);

  const auto fds = childDescriptors();
  for (int fd : held) close(fd);

  ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << fds.size();
  // stdout and stderr are the same capture pipe.
  EXPECT_EQ(fds.at(1), fds.at(2));
  EXPECT_NE(fds.at(1).find("pipe:"), std::string::npos) << fds.at(1);
  for (const auto& [fd, target] : fds) {
    if (fd <= 2) continue;
    // The only other entry allowed is ls's own handle on the directory it lists.
    EXPECT_EQ(target.rfind("/proc/", 0), 0u) << "descriptor " << fd << " -> " << target;
  }
}

TEST(RunCaptured, ChildStartsWithDefaultSignalHandling) {
  if (!std::filesystem::exists("/proc/self/status")) GTEST_SKIP() << "no /proc on this system";
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // Blocking SIGTERM and SIGINT and ignoring SIGUSR2 and SIGPIPE gives the caller signal state
  // that the child must not inherit; all of it is restored right after the run.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {
  }, oldUsr2{}, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &oldUsr2);
  sigaction(SIGPIPE, &ignore, &oldPipe);

  const auto r = runCaptured({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, kCap);

  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGUSR2, &oldUsr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::istringstream lines(r.output);
  std::string blocked, ignored;
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  ASSERT_EQ(blocked.rfind("SigBlk:\t", 0), 0u) << r.output;
  ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << r.output;
  // "SigBlk:\t" is 8 characters, and a hex bitmask follows it; zero means no signal is blocked.
  EXPECT_EQ(std::stoull(blocked.substr(8), nullptr, 16), 0u) << blocked;
  // glibc's posix_spawn leaves its own two reserved signals (32 and 33, below SIGRTMIN) ignored;
  // the C library in the child reinstalls their handlers itself. Every other one must be default.
  unsigned long long libcReserved = 0;
  // Bit sig - 1 stands for signal sig, so a SIGRTMIN of 34 sets bits 31 and 32, for signals 32 and
  // 33.
  for (int sig = 32; sig < SIGRTMIN; ++sig) libcReserved |= 1ull << (sig - 1);
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & ~libcReserved, 0u) << ignored;
}

TEST(RunCaptured, ChildReadsTheCallersStandardInput) {
  testsupport::TempDir dir;
  const std::string input = dir.file("input.txt");
  std::ofstream(input) << "from the caller's stdin\n";
  // Standard input is saved and swapped for the file, then restored so that later tests read the
  // original stdin.
  const int saved = dup(0);
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  dup2(in, 0);
  close(in);
  const auto r = runCaptured({"cat"}, kCap);
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(r.output, "from the caller's stdin\n");
}

TEST(RunCaptured, ProgramThatCannotStart) {
  testsupport::TempDir dir;
  const std::string notExecutable = dir.file("script");
  std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
  struct Case {
    std::vector<std::string> argv;
    int errnum;
  };
  // The argument with an embedded NUL is kept whole by the explicit length of 8.
  for (const auto& c : {Case{{"corvane-no-such-program-xyz"}, ENOENT},
                        Case{{dir.file("missing"), "arg"}, ENOENT}, Case{{notExecutable}, EACCES},
                        Case{{"/bin/sh", "-c", std::string("echo a\0b", 8)}, EINVAL}}) {
    SCOPED_TRACE(c.argv[0]);
    try {
      runCaptured(c.argv, kCap);
      ADD_FAILURE() << "started";
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.stage(), ProcessError::Stage::Spawn);
      EXPECT_EQ(e.errnum(), c.errnum);
      EXPECT_EQ(std::string(e.what()).rfind("platform::runCaptured: ", 0), 0u) << e.what();
    }
  }
  // An empty argv is reported as invalid_argument, not as a ProcessError.
  EXPECT_THROW(runCaptured({}, kCap), std::invalid_argument);
}

}  // namespace
