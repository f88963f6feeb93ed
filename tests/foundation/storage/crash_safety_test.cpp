// A process killed in the middle of saving must leave the contract file whole: either the record
// it held before or the one being saved, never an empty, torn or unparseable file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "foundation/helpers.h"
#include "foundation/storage/device_state_json.h"
#include "foundation/storage/file_device_state.h"
#include "storage_test_support.h"

namespace {

using infrastructure::storage::deviceStateFromJson;
using infrastructure::storage::FileDeviceState;

// Record number i; its size varies so that a torn file could not pass for another record.
DeviceState recordFor(uint64_t i) {
  DeviceState s = storagetest::fullRecord();
  s.regEpoch = i;
  s.name = "record-" + std::to_string(i);
  s.hash = std::string((i % 9) * 3000, static_cast<char>('a' + i % 26));
  for (uint64_t k = 0; k < i % 5 * 40; ++k) s.ownerPublicKeys[std::to_string(k) + "k"] = "v";
  return s;
}

uint64_t storedEpoch(const std::string& path) {
  return deviceStateFromJson(parseJson(readFile(path))).regEpoch;
}

// The child: saves records start+1, start+2, ... for ever, reporting each finished save on `fd`.
[[noreturn]] void saveForever(const std::string& path, uint64_t start, int fd) {
  FileDeviceState store;
  store.contractPath = path;
  for (uint64_t i = start + 1;; ++i) {
    storagetest::saveRecord(store, recordFor(i));
    if (write(fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(3);
  }
}

TEST(CrashSafety, KilledSaverLeavesTheOldOrTheNewRecord) {
  testsupport::TempDir dir;
  const std::string path = dir.file("c.json");
  writeFile(path, infrastructure::storage::deviceStateToJson(recordFor(0)).dump(), 0600);

  std::mt19937 rng(7);
  const int rounds = 120;
  int killedMidway = 0;
  uint64_t saves = 0;
  for (int round = 0; round < rounds; ++round) {
    const uint64_t start = storedEpoch(path);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      saveForever(path, start, fds[1]);
    }
    close(fds[1]);
    // Kill only once saving is under way: wait for the first finished save.
    uint64_t last = start, reported = 0;
    ASSERT_EQ(read(fds[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
    last = reported;

    // Meanwhile a reader (as the setup process is) must always find a whole record.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(std::uniform_int_distribution<int>(0, 12000)(rng));
    while (std::chrono::steady_clock::now() < until) {
      const auto s = deviceStateFromJson(parseJson(readFile(path)));
      ASSERT_EQ(s, recordFor(s.regEpoch));
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;

    while (read(fds[0], &reported, sizeof reported) == static_cast<ssize_t>(sizeof reported))
      last = reported;
    close(fds[0]);

    const auto text = readFile(path);
    DeviceState got;
    ASSERT_NO_THROW(got = deviceStateFromJson(parseJson(text))) << "round " << round;
    EXPECT_EQ(got, recordFor(got.regEpoch)) << "round " << round;
    // The last save that reported success, or the one that was under way when the kill came.
    EXPECT_TRUE(got.regEpoch == last || got.regEpoch == last + 1)
        << "round " << round << ": file holds " << got.regEpoch << ", last saved " << last;
    if (got.regEpoch == last + 1) ++killedMidway;
    saves += got.regEpoch - start;
  }
  // Leftover temporary files of killed saves are the only trace of a kill.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "c.json" || name.rfind(".corvane-", 0) == 0) << name;
  }
  std::printf("crash safety: %d rounds, %llu saves, %d kills after a rename before its report\n",
              rounds, static_cast<unsigned long long>(saves), killedMidway);
}

}  // namespace
