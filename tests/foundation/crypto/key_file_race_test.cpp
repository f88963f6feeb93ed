// Several agent processes started at the same moment over one key file must end with one identity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "foundation/crypto/sodium_crypto.h"
#include "platform/exclusive_file.h"
#include "support/test_support.h"

namespace {

using infrastructure::crypto::SodiumCrypto;
namespace fs = std::filesystem;

constexpr int kProcesses = 6;

// The entries of `dir` other than the lock file that the processes take turns on.
std::vector<std::string> entriesBesideTheLock(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != platform::DirectoryLock::kLockFileName)
      names.push_back(e.path().filename().string());
  }
  return names;
}

// Forks `count` processes that wait on a common start signal, then each run loadOrGenerate on
// `path` and report the public key they ended up with ("!" + error text on failure).
std::vector<std::string> raceLoadOrGenerate(const std::string& path, int count) {
  int start[2];
  if (pipe(start) != 0) throw std::runtime_error("pipe");
  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int i = 0; i < count; ++i) {
    int report[2];
    if (pipe(report) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      close(start[1]);
      close(report[0]);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      char go;
      (void)!read(start[0], &go, 1);  // returns 0 once the parent closes its end: all start at once
      std::string result;
      try {
        SodiumCrypto crypto;
        crypto.loadOrGenerate(path);
        result = crypto.publicSignHex();
      } catch (const std::exception& e) {
        result = std::string("!") + e.what();
      }
      (void)!write(report[1], result.data(), result.size());
      _exit(0);
    }
    close(report[1]);
    children.push_back({pid, report[0]});
  }
  close(start[0]);
  close(start[1]);

  std::vector<std::string> keys;
  for (const auto& c : children) {
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(c.out, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    keys.push_back(got);
  }
  return keys;
}

std::string onDiskKey(const std::string& path) {
  SodiumCrypto crypto;
  ::testing::internal::CaptureStderr();
  crypto.loadOrGenerate(path);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "") << "the file on disk did not load as it is";
  return crypto.publicSignHex();
}

TEST(KeyFileRace, ProcessesStartedTogetherShareOneNewIdentity) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::TempDir dir;
    const std::string path = dir.file("keys.json");
    const auto keys = raceLoadOrGenerate(path, kProcesses);
    const std::set<std::string> distinct(keys.begin(), keys.end());
    ASSERT_EQ(distinct.size(), 1u) << keys[0] << " / " << keys[1];
    EXPECT_EQ(keys[0].size(), 64u) << keys[0];
    EXPECT_EQ(onDiskKey(path), keys[0]);
    EXPECT_EQ(entriesBesideTheLock(dir.path()), std::vector<std::string>{"keys.json"})
        << "staging files left";
  }
}

TEST(KeyFileRace, ProcessesFindingABrokenFileTogetherShareOneNewIdentity) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::TempDir dir;
    const std::string path = dir.file("keys.json");
    std::ofstream(path) << R"({"secret":"0011"})";
    const auto keys = raceLoadOrGenerate(path, kProcesses);
    const std::set<std::string> distinct(keys.begin(), keys.end());
    ASSERT_EQ(distinct.size(), 1u) << keys[0] << " / " << keys[1];
    EXPECT_EQ(keys[0].size(), 64u) << keys[0];
    EXPECT_EQ(onDiskKey(path), keys[0]);
    // The broken file was moved aside once, never a good one.
    std::vector<std::string> aside;
    for (const std::string& name : entriesBesideTheLock(dir.path()))
      if (name != "keys.json") aside.push_back(dir.file(name));
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testsupport::readBytes(aside[0]), R"({"secret":"0011"})");
  }
}

}  // namespace
