// The event socket against other local users: a stranger who listens at the path first gets
// nothing from `corvane emit` and is named by the service; the service's own socket is owner-only,
// and its mode is never set through a symlink that took the socket's place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/main/cli_fixture.h"
#include "support/other_user_listener.h"

namespace {

using clitest::Background;
using clitest::CliDir;
using testsupport::kOtherUid;

const std::string kSecretData = R"({"pin":"4711"})";

std::string configWithSocket(const std::string& socketPath) {
  return clitest::configText("events:\n  socketPath: \"" + socketPath + "\"\n");
}

// The log line that holds `part`, or "".
std::string lineWith(const std::string& log, const std::string& part) {
  for (const std::string& line : clitest::lines(log)) {
    if (line.find(part) != std::string::npos) return line;
  }
  return "";
}

// Waits until `path` is a socket file; false after `limit`.
bool waitForSocket(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(LocalSocketUsers, AnotherUsersServerGetsNoEventAndTheServiceNamesItsUid) {
  if (!testsupport::canActAsAnotherUser()) GTEST_SKIP() << "needs root to listen as another user";
  CliDir dir;
  const std::string socketPath =
      testsupport::makeSharedDirectory(dir.path().string()) + "/corvane.sock";
  testsupport::OtherUserListener rival(socketPath, kOtherUid);
  ASSERT_TRUE(rival.listening()) << rival.failure();
  dir.writeConfig(configWithSocket(socketPath));

  Background service(dir, {"--port", clitest::freePort()});
  ASSERT_TRUE(service.started());
  const std::string uidText = "uid " + std::to_string(kOtherUid);
  EXPECT_TRUE(service.waitForErr(uidText)) << service.err();
  const std::string named = lineWith(service.err(), uidText);
  EXPECT_NE(named.find(" [ERROR] LocalChannel: "), std::string::npos) << named;
  EXPECT_NE(named.find(socketPath), std::string::npos) << named;

  const testsupport::RunResult emitted = dir.run({"emit", "--name", "door", "--data", kSecretData});
  EXPECT_EQ(emitted.exitCode, 1) << emitted.out << emitted.err;
  EXPECT_EQ(emitted.out, "");
  EXPECT_NE(emitted.err.find("emit: sendEvent: the server at " + socketPath + " is run by " +
                             uidText + ", neither this user (uid 0) nor root; nothing was sent"),
            std::string::npos)
      << emitted.err;
  // The service's look at the path and emit's refused connection both came empty.
  EXPECT_EQ(rival.stop(), 0);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0) << service.err();
}

TEST(LocalSocketUsers, TheServiceSocketInASharedDirectoryIsOwnerOnlyAndServesEmit) {
  CliDir dir;
  const std::string socketPath =
      testsupport::makeSharedDirectory(dir.path().string()) + "/corvane.sock";
  dir.writeConfig(configWithSocket(socketPath));
  Background service(dir, {"--port", clitest::freePort()});
  ASSERT_TRUE(waitForSocket(socketPath, std::chrono::seconds(20))) << service.err();
  struct stat st;
  ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  const testsupport::RunResult emitted = dir.run({"emit", "--name", "door", "--data", "{}"});
  EXPECT_EQ(emitted.exitCode, 0) << emitted.err;
  EXPECT_EQ(emitted.out, "Event 'door' sent.\n");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0) << service.err();
}

TEST(LocalSocketUsers, ASymlinkThatTakesTheSocketsPlaceIsNotFollowed) {
  CliDir dir;
  const std::string socketPath =
      testsupport::makeSharedDirectory(dir.path().string()) + "/corvane.sock";
  // Someone else's file, and a symlink to it that takes the socket's place right after the bind.
  const std::string target = dir.file("precious");
  std::ofstream(target) << "precious";
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  const std::string decoy = dir.file("decoy");
  std::filesystem::create_symlink(target, decoy);
  dir.writeConfig(configWithSocket(socketPath));

  Background service(
      dir, {"--port", clitest::freePort()},
      {"LD_PRELOAD=" CORVANE_SYMLINK_AFTER_BIND, "CORVANE_TEST_SYMLINK_AFTER_BIND=" + decoy,
       // An ASan build checks that its runtime comes first; the shim does not need it.
       "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_TRUE(service.waitForErr("the socket file was replaced before listening at " + socketPath))
      << service.err();
  EXPECT_TRUE(std::filesystem::is_symlink(socketPath))
      << "the shim did not put its symlink in place";
  EXPECT_FALSE(std::filesystem::exists(decoy));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the socket's mode was set through the symlink";
  EXPECT_EQ(testsupport::readBytes(target), "precious");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0) << service.err();
}

}  // namespace
