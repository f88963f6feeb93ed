// The local event channel's endpoint: one line per connection over a Unix stream socket.
#include "platform/local_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/fd_listing.h"
#include "support/other_user_listener.h"
#include "support/test_support.h"

namespace {

using platform::LocalSocketError;
using platform::localSocketSend;
using platform::LocalStreamServer;
using std::chrono::milliseconds;
using Kind = LocalSocketError::Kind;

constexpr size_t kLine = 65537;
constexpr milliseconds kWait{5000};

// Runs the client on a thread; get() gives its error kind, if any.
std::future<std::optional<Kind>> sendAsync(const std::string& path, std::string bytes,
                                           milliseconds wait = kWait) {
  return std::async(std::launch::async, [=]() -> std::optional<Kind> {
    try {
      localSocketSend(path, bytes, wait);
      return std::nullopt;
    } catch (const LocalSocketError& e) {
      return e.kind();
    }
  });
}

sockaddr_un rawAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

// What a server killed before it could remove its file leaves behind: a socket file that nobody
// listens on.
void leaveStaleSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = rawAddress(path);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  close(fd);
}

Kind sendKind(const std::string& path, const std::string& bytes, milliseconds wait,
              std::string* what = nullptr) {
  try {
    localSocketSend(path, bytes, wait);
  } catch (const LocalSocketError& e) {
    if (what != nullptr) *what = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "localSocketSend succeeded";
  return Kind::BadPath;
}

TEST(LocalSocket, ServerReadsOneLinePerConnection) {
  testsupport::TempDir dir;
  LocalStreamServer server(dir.file("events.sock"));
  struct Case {
    const char* name;
    std::string sent;
    std::string expected;
  };
  const Case cases[] = {
      {"line", "{\"name\":\"door\"}\n", "{\"name\":\"door\"}"},
      {"only the first line counts", "first\nsecond\n", "first"},
      {"no line feed: everything up to the close", "no newline", "no newline"},
      {"nothing at all", "", ""},
      {"an empty line", "\nafter", ""},
      {"exactly the limit", std::string(kLine, 'x') + "\n", std::string(kLine, 'x')},
  };
  for (const auto& c : cases) {
    auto client = sendAsync(server.path(), c.sent);
    const auto line = server.receiveLine(kWait, kLine, kWait);
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(*line, c.expected) << c.name;
    EXPECT_EQ(client.get(), std::nullopt) << c.name;
  }
}

TEST(LocalSocket, LongLineIsCutAtTheLimit) {
  testsupport::TempDir dir;
  LocalStreamServer server(dir.file("events.sock"));
  // 70000 bytes without a line feed: the server keeps 65537 and closes; the client may see the
  // close as a failed write, which must not kill it with SIGPIPE.
  signal(SIGPIPE, SIG_DFL);
  auto client = sendAsync(server.path(), std::string(70000, 'a'));
  const auto line = server.receiveLine(kWait, kLine, kWait);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->size(), kLine);
  const auto kind = client.get();
  EXPECT_TRUE(!kind.has_value() || *kind == Kind::WriteFailed);
}

TEST(LocalSocket, ClientWritingToAClosedConnectionFailsWithoutSigpipe) {
  testsupport::TempDir dir;
  LocalStreamServer server(dir.file("events.sock"));
  signal(SIGPIPE, SIG_DFL);  // a write raising SIGPIPE would end this test binary
  // Far more than the socket buffers hold, so the client is still writing when the server has
  // read its 10 bytes and closed.
  auto client = sendAsync(server.path(), std::string(8 << 20, 'b'));
  const auto line = server.receiveLine(kWait, 10, kWait);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, std::string(10, 'b'));
  EXPECT_EQ(client.get(), std::optional<Kind>(Kind::WriteFailed));
}

TEST(LocalSocket, ClientWaitsForAServerThatComesLate) {
  testsupport::TempDir dir;
  const std::string path = dir.file("late.sock");
  auto client = sendAsync(path, "late\n");
  std::this_thread::sleep_for(milliseconds(300));
  LocalStreamServer server(path);
  const auto line = server.receiveLine(kWait, kLine, kWait);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "late");
  EXPECT_EQ(client.get(), std::nullopt);
}

TEST(LocalSocket, ClientGivesUpAfterTheWait) {
  testsupport::TempDir dir;
  // No socket file at all, and a socket file that nobody listens on any more.
  const std::string missing = dir.file("missing.sock");
  const std::string stale = dir.file("stale.sock");
  leaveStaleSocket(stale);
  for (const auto& path : {missing, stale}) {
    const auto start = std::chrono::steady_clock::now();
    std::string what;
    EXPECT_EQ(sendKind(path, "x\n", milliseconds(400), &what), Kind::NotAvailable) << path;
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400)) << path;
    EXPECT_EQ(what.rfind("localSocketSend: ", 0), 0u) << what;
  }
}

TEST(LocalSocket, BadPathsAreRefusedAtOnce) {
  testsupport::TempDir dir;
  const size_t max = platform::maxLocalSocketPathLength();
  EXPECT_GE(max, 91u);  // every POSIX system offers at least this much
  const std::string tooLong = dir.path().string() + "/" + std::string(max, 's');
  const std::string fits = "./" + std::string(max - 2, 's');
  ASSERT_EQ(fits.size(), max);

  std::string what;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sendKind(tooLong, "x\n", kWait, &what), Kind::BadPath);
  EXPECT_NE(what.find("too long"), std::string::npos) << what;
  EXPECT_NE(what.find(tooLong), std::string::npos) << what;
  EXPECT_EQ(sendKind("", "x\n", kWait), Kind::BadPath);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));

  EXPECT_THROW(LocalStreamServer{tooLong}, LocalSocketError);
  EXPECT_THROW(LocalStreamServer{""}, LocalSocketError);
  // The longest path that fits works.
  testsupport::ScopedCwd cwd(dir.path());
  LocalStreamServer server(fits);
  auto client = sendAsync(fits, "fits\n");
  EXPECT_EQ(server.receiveLine(kWait, kLine, kWait), std::optional<std::string>("fits"));
  EXPECT_EQ(client.get(), std::nullopt);
}

TEST(LocalSocket, PathThroughAFileIsAConnectError) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  std::string what;
  // ENOTDIR is no reason to wait: it fails at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sendKind(dir.file("plain") + "/sock", "x\n", kWait, &what), Kind::ConnectFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  EXPECT_NE(what.find(dir.file("plain")), std::string::npos) << what;
}

TEST(LocalSocket, ServerTakesOverAStaleSocketButNotALiveOneOrAFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("events.sock");
  leaveStaleSocket(path);
  {
    LocalStreamServer server(path);
    EXPECT_EQ(server.lockProblem(), "") << "started under its directory's lock";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    try {
      LocalStreamServer second(path);
      ADD_FAILURE() << "a second server took the live one's path";
    } catch (const LocalSocketError& e) {
      EXPECT_EQ(e.kind(), Kind::ListenFailed);
      EXPECT_NE(std::string(e.what()).find("another server"), std::string::npos) << e.what();
    }
    // The first server still works; it read the second one's probe as an empty line.
    auto client = sendAsync(path, "still here\n");
    EXPECT_EQ(server.receiveLine(kWait, kLine, kWait), std::optional<std::string>(""));
    EXPECT_EQ(server.receiveLine(kWait, kLine, kWait), std::optional<std::string>("still here"));
    EXPECT_EQ(client.get(), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the server left its socket file behind";

  std::ofstream(path) << "precious";
  EXPECT_THROW(LocalStreamServer{path}, LocalSocketError);
  EXPECT_EQ(testsupport::readBytes(path), "precious");
}

TEST(LocalSocket, ServersStartingTogetherOverAStaleSocketEndWithOneOwner) {
  // Without serialising the check and the take-over, a second server can remove the socket the
  // first one has just made and leave it serving a file that no longer exists.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    testsupport::TempDir dir;
    const std::string path = dir.file("events.sock");
    leaveStaleSocket(path);
    std::vector<std::unique_ptr<LocalStreamServer>> servers(6);
    std::vector<std::thread> starters;
    for (auto& slot : servers) {
      starters.emplace_back([&path, &slot] {
        try {
          slot = std::make_unique<LocalStreamServer>(path);
        } catch (const LocalSocketError&) {
        }
      });
    }
    for (auto& t : starters) t.join();
    int owners = 0;
    LocalStreamServer* owner = nullptr;
    for (auto& slot : servers) {
      if (slot) {
        ++owners;
        owner = slot.get();
      }
    }
    ASSERT_EQ(owners, 1);
    // The one that started is the one clients reach (its probes by the others aside).
    auto client = sendAsync(path, "hello\n");
    std::optional<std::string> line;
    do {
      line = owner->receiveLine(kWait, kLine, kWait);
    } while (line && line->empty());
    EXPECT_EQ(line, std::optional<std::string>("hello"));
    EXPECT_EQ(client.get(), std::nullopt);
  }
}

TEST(LocalSocket, ServerDoesNotRemoveAFileThatReplacedItsSocket) {
  testsupport::TempDir dir;
  const std::string path = dir.file("events.sock");
  {
    LocalStreamServer server(path);
    std::filesystem::remove(path);
    std::ofstream(path) << "someone else's";
  }
  EXPECT_EQ(testsupport::readBytes(path), "someone else's");
}

TEST(LocalSocket, ServerWaitsAndReadsWithinItsLimits) {
  testsupport::TempDir dir;
  LocalStreamServer server(dir.file("events.sock"));
  // No client: nothing after the wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.receiveLine(milliseconds(200), kLine, kWait), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(190));

  // A client that connects and says nothing holds the server only for the read time.
  const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = rawAddress(server.path());
  ASSERT_EQ(connect(silent, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(server.receiveLine(kWait, kLine, milliseconds(200)), std::optional<std::string>(""));
  close(silent);
  // The next client is served.
  auto client = sendAsync(server.path(), "next\n");
  EXPECT_EQ(server.receiveLine(kWait, kLine, kWait), std::optional<std::string>("next"));
  EXPECT_EQ(client.get(), std::nullopt);
}

TEST(LocalSocket, InterruptEndsTheWaitWithoutLosingAClient) {
  testsupport::TempDir dir;
  LocalStreamServer server(dir.file("events.sock"));
  // Before the wait: the next wait returns at once, and only that one.
  server.interrupt();
  server.interrupt();
  EXPECT_EQ(server.receiveLine(std::chrono::hours(1), kLine, kWait), std::nullopt);
  // During the wait, from another thread.
  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(100));
    server.interrupt();
  });
  EXPECT_TRUE(testsupport::runWithTimeout(
      [&] { EXPECT_EQ(server.receiveLine(std::chrono::hours(1), kLine, kWait), std::nullopt); },
      milliseconds(10000)));
  waker.join();
  // The listener is untouched: a client is still served.
  auto client = sendAsync(server.path(), "after\n");
  EXPECT_EQ(server.receiveLine(kWait, kLine, kWait), std::optional<std::string>("after"));
  EXPECT_EQ(client.get(), std::nullopt);
}

TEST(LocalSocket, ClientsQueueWhileTheServerIsBusy) {
  testsupport::TempDir dir;
  LocalStreamServer server(dir.file("events.sock"));
  // Several clients write before the server reads any: each line arrives whole and alone.
  std::vector<std::future<std::optional<Kind>>> clients;
  for (int i = 0; i < 5; ++i)
    clients.push_back(sendAsync(server.path(), "event " + std::to_string(i) + "\n"));
  for (auto& c : clients) EXPECT_EQ(c.get(), std::nullopt);
  std::multiset<std::string> got;
  for (int i = 0; i < 5; ++i) {
    const auto line = server.receiveLine(kWait, kLine, kWait);
    ASSERT_TRUE(line.has_value());
    got.insert(*line);
  }
  EXPECT_EQ(got,
            (std::multiset<std::string>{"event 0", "event 1", "event 2", "event 3", "event 4"}));
}

TEST(LocalSocket, StalledServerFailsTheWriteAfterTheWait) {
  testsupport::TempDir dir;
  LocalStreamServer server(dir.file("events.sock"));
  // The server never accepts: the client's bytes fill the socket buffers and then stall.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sendKind(server.path(), std::string(16 << 20, 'c'), milliseconds(300)),
            Kind::WriteFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(4000));
}

TEST(LocalSocket, ChildProcessesDoNotInheritTheSocket) {
  testsupport::TempDir dir;
  LocalStreamServer server(dir.file("events.sock"));
  const auto r = testsupport::runProgram({"/bin/sh", "-c", "ls -l /proc/self/fd/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto fds = testsupport::parseFdListing(r.out);
  ASSERT_FALSE(fds.empty()) << r.out;
  for (const auto& [fd, target] : fds)
    EXPECT_EQ(target.find("socket:"), std::string::npos) << "descriptor " << fd << ": " << target;
}

TEST(LocalSocket, AServerOfAnotherUserGetsNothingAndIsNamedByItsUid) {
  if (!testsupport::canActAsAnotherUser()) GTEST_SKIP() << "needs root to listen as another user";
  testsupport::TempDir dir;
  const std::string path = testsupport::makeSharedDirectory(dir.path().string()) + "/events.sock";
  testsupport::OtherUserListener rival(path, testsupport::kOtherUid);
  ASSERT_TRUE(rival.listening()) << rival.failure();
  const std::string uid = std::to_string(testsupport::kOtherUid);

  std::string what;
  EXPECT_EQ(sendKind(path, "{\"name\":\"door\"}\n", kWait, &what), Kind::UntrustedServer);
  EXPECT_EQ(what, "localSocketSend: the server at " + path + " is run by uid " + uid +
                      ", neither this user (uid " + std::to_string(geteuid()) +
                      ") nor root; nothing was sent");
  try {
    LocalStreamServer second(path);
    ADD_FAILURE() << "a server took the path of another user's live one";
  } catch (const LocalSocketError& e) {
    EXPECT_EQ(e.kind(), Kind::ListenFailed);
    EXPECT_NE(std::string(e.what()).find("another server, run by uid " + uid +
                                         " (another user), is listening at " + path),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(rival.stop(), 0);
}

}  // namespace
