/*
 * Tests ShellCommandExecutor's two routes and how it runs a command. argumentsFor sends a command
 * starting with "ndms " to ndmq as a single argument and hands anything else to /bin/sh -c.
 * execute runs the chosen vector and returns stdout and stderr together. The FakeNdmq fixture puts
 * a script named ndmq first on PATH, so the router route can be watched without the real tool. The
 * other tests cover the one-mebibyte output cap, which descriptors the child sees, failures to
 * start or to make a pipe, and concurrent calls on one executor.
 */
#include "foundation/exec/shell_command_executor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "foundation/log.h"
#include "support/fd_listing.h"
#include "support/test_support.h"

namespace {

using infrastructure::exec::ShellCommandExecutor;
using testsupport::errorOf;

// Puts a folder first on PATH for the lifetime of the object.
class PathPrefix {
 public:
  // An unset PATH is saved as empty, so the destructor then sets PATH to empty rather than
  // unsetting it.
  explicit PathPrefix(const std::string& dir)
      : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    // The new value is the folder followed by the old PATH, for example "/tmp/x:/usr/bin", so the
    // folder's programs win the lookup.
    setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A fake router tool that prints every argument it got between brackets.
class FakeNdmq : public ::testing::Test {
 protected:
  // The script prints each argument in brackets, so "[-p][show version][-x]" shows how many
  // arguments arrived and where the blanks sit. Mode 0755 makes the script runnable through the
  // PATH lookup.
  void SetUp() override {
    const std::string tool = dir.file("ndmq");
    std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n";
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  }
  // Member order matters here: dir is built before path, which needs dir's path, and path is
  // destroyed first, so PATH is restored before the folder goes away.
  testsupport::TempDir dir;
  PathPrefix path{dir.path().string()};
  ShellCommandExecutor executor;
};

// Only the exact prefix "ndms " (lower case, at position 0, one space) routes to ndmq. Everything
// after that prefix, blanks included, becomes the -p argument unchanged. A bare "ndms", a tab, a
// leading blank or other letter case goes to the shell.
TEST(ShellCommandExecutorRouting, ArgumentVectors) {
  struct Case {
    std::string command;
    std::vector<std::string> argv;
    bool router;
  };
  const std::vector<Case> cases = {
      {"ndms show version", {"ndmq", "-p", "show version", "-x"}, true},
      {"ndms ", {"ndmq", "-p", "", "-x"}, true},
      {"ndms  two  blanks ", {"ndmq", "-p", " two  blanks ", "-x"}, true},
      {"ndms", {"/bin/sh", "-c", "ndms"}, false},
      {"ndmsx", {"/bin/sh", "-c", "ndmsx"}, false},
      {"NDMS show", {"/bin/sh", "-c", "NDMS show"}, false},
      {"Ndms show", {"/bin/sh", "-c", "Ndms show"}, false},
      {" ndms show", {"/bin/sh", "-c", " ndms show"}, false},
      {"ndms\tshow", {"/bin/sh", "-c", "ndms\tshow"}, false},
      {"", {"/bin/sh", "-c", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("command: " + c.command);
    // router starts at the opposite of the expected value, so the check below proves that
    // argumentsFor wrote it rather than leaving it alone.
    bool router = !c.router;
    EXPECT_EQ(ShellCommandExecutor::argumentsFor(c.command, &router), c.argv);
    EXPECT_EQ(router, c.router);
  }
}

// The cases carry quotes, a trailing backslash and shell syntax. The printed brackets show each
// one arriving as one argument with no shell in between, so "$(id)" and the pipe are never
// interpreted.
TEST_F(FakeNdmq, RouterCommandsReachNdmqAsOneArgument) {
  struct Case {
    std::string command, printed;
  };
  for (const auto& c : std::vector<Case>{
           {"ndms show interface Wan", "[-p][show interface Wan][-x]"},
           {"ndms ", "[-p][][-x]"},
           {"ndms say \"hi\" there", "[-p][say \"hi\" there][-x]"},
           {"ndms ends in \\", "[-p][ends in \\][-x]"},
           {"ndms $(id); echo x | cat", "[-p][$(id); echo x | cat][-x]"},
       }) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(executor.execute(c.command), c.printed);
  }
  // Anything else goes to the shell, even when it names ndmq itself.
  EXPECT_EQ(executor.execute("ndmq a 'b c'"), "[a][b c]");
}

// The debug line reports a length and the route flag, not the command text. "ndms show version" is
// 17 characters, and len=12 is what is left after the 5-character "ndms " prefix. "echo hi" goes
// to the shell, and its whole length of 7 is logged.
TEST_F(FakeNdmq, DebugLineNamesLengthAndRoute) {
  const bool old = debugEnabled;
  debugEnabled = true;
  ::testing::internal::CaptureStderr();
  executor.execute("ndms show version");
  executor.execute("echo hi");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The last check expects no stderr at all, so it depends on the restored flag being off.
  debugEnabled = old;
  EXPECT_NE(log.find("[DEBUG] ShellCommandExecutor: executing command (len=12, keenetic=1)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[DEBUG] ShellCommandExecutor: executing command (len=7, keenetic=0)\n"),
            std::string::npos)
      << log;

  ::testing::internal::CaptureStderr();
  executor.execute("echo quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Both streams land in one result in the order they were written. The exit status is ignored, and
// arbitrary bytes such as NUL and 0xff come back intact.
TEST(ShellCommandExecutor, OutputOfBothStreamsInWriteOrder) {
  ShellCommandExecutor executor;
  struct Case {
    std::string command, output;
  };
  for (const auto& c : std::vector<Case>{
           {"echo out1; echo err1 >&2; echo out2; echo err2 >&2", "out1\nerr1\nout2\nerr2\n"},
           {"true", ""},
           {"printf 'no newline'", "no newline"},
           {"printf 'a\\000b\\377'", std::string("a\0b\xff", 4)},
           // The exit status is not looked at.
           {"echo failing; exit 7", "failing\n"},
           // A command the shell cannot find is the shell's complaint, not an error.
           {"corvane-no-such-command-xyz 2>&1 | grep -c 'not found'", "1\n"},
       }) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(executor.execute(c.command), c.output);
  }
}

// Exactly 1048576 bytes come back whole, and one byte more gives the cap followed by "\n[output
// truncated]".
TEST(ShellCommandExecutor, OutputIsCappedAtOneMebibyte) {
  ShellCommandExecutor executor;
  const std::size_t cap = ShellCommandExecutor::kMaxOutputBytes;
  ASSERT_EQ(cap, 1048576u);
  EXPECT_EQ(executor.execute("head -c 1048576 /dev/zero | tr '\\0' z"), std::string(cap, 'z'));
  // Far more than the cap: the child is drained to its end (its last words are dropped too).
  const std::string big = executor.execute("head -c 8000000 /dev/zero | tr '\\0' z; echo END");
  EXPECT_EQ(big, std::string(cap, 'z') + "\n[output truncated]");
  EXPECT_EQ(executor.execute("head -c 1048577 /dev/zero | tr '\\0' z"),
            std::string(cap, 'z') + "\n[output truncated]");
}

// Descriptors 60 to 62 are inheritable copies of a pipe and a socket. The child's /proc/self/fd
// listing may show 0, 1 and 2, with stdout and stderr on the same target, plus only entries that
// point under /proc, such as the one ls opens to read that directory.
TEST(ShellCommandExecutor, CommandSeesNoDescriptorsOfTheAgent) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc on this system";
  // A socket and a pipe as a careless library would open them (inheritable), high up.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int sock = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  const std::vector<int> held = {dup2(p[0], 60), dup2(p[1], 61), dup2(sock, 62)};
  // The originals are closed, so only the high copies are open while the command runs.
  for (int fd : {p[0], p[1], sock}) close(fd);

  ShellCommandExecutor executor;
  const std::string listing = executor.execute("ls -l /proc/self/fd");
  // These are closed only after execute returns, so they were open for the whole run of the child.
  for (int fd : held) close(fd);

  const auto fds = testsupport::parseFdListing(listing);
  ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << listing;
  EXPECT_EQ(fds.at(1), fds.at(2));
  for (const auto& [fd, target] : fds) {
    if (fd <= 2) continue;
    EXPECT_EQ(target.rfind("/proc/", 0), 0u) << "inherited " << fd << " -> " << target;
  }
}

// Three start failures all throw "CreateProcess failed": ndmq is absent from an empty PATH; the
// command holds a NUL byte (25 bytes, which a C string would cut after "echo safe"); and the
// program path does not exist.
TEST(ShellCommandExecutor, CommandThatCannotStart) {
  testsupport::TempDir empty;
  const std::string oldPath = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  ShellCommandExecutor executor;
  // No "ndmq" anywhere on PATH.
  EXPECT_EQ(errorOf([&] { executor.execute("ndms show version"); }), "CreateProcess failed");
  setenv("PATH", oldPath.c_str(), 1);
  // A NUL byte would cut the command short; it is refused rather than run truncated.
  EXPECT_EQ(errorOf([&] { executor.execute(std::string("echo safe\0; rm -rf /tmp/x", 25)); }),
            "CreateProcess failed");
  EXPECT_EQ(errorOf([&] { ShellCommandExecutor::runProcess({"/nonexistent/program"}); }),
            "CreateProcess failed");
}

// With the open-file limit at 64 and every free slot taken by /dev/null, no pipe can be made and
// "CreatePipe failed" is thrown. Once the fillers are closed, the same executor works again, so
// the failure leaves no state behind.
TEST(ShellCommandExecutor, NoDescriptorLeftForThePipe) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // The loop stops at the first open that fails, which is when the table is full. O_CLOEXEC keeps
  // the fillers out of any child.
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ShellCommandExecutor executor;
  const std::string error = errorOf([&] { executor.execute("echo hi"); });
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(error, "CreatePipe failed");
  EXPECT_EQ(executor.execute("echo hi"), "hi\n");
}

// Eight threads share one executor. Each command sleeps between its stdout and stderr lines so the
// runs overlap, and each result must hold only its own number, twice.
TEST(ShellCommandExecutor, ConcurrentCommandsKeepTheirOwnOutput) {
  ShellCommandExecutor executor;
  std::vector<std::string> outputs(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      outputs[i] = executor.execute("echo " + std::to_string(i) + "; sleep 0.05; echo " +
                                    std::to_string(i) + " >&2");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(outputs[i], std::to_string(i) + "\n" + std::to_string(i) + "\n");
}

}  // namespace
