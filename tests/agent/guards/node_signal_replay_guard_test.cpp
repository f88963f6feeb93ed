#include "agent/guards/node_signal_replay_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using application::NodeSignalReplayGuard;
using Verdict = NodeSignalReplayGuard::Verdict;

constexpr int64_t kNow = 1700000040;  // 40 s into a minute

NodeSignalReplayGuard::Digest body(const std::string& text) {
  return NodeSignalReplayGuard::digestOf("/charge-nudge", text);
}

TEST(NodeSignalReplayGuard, TheSameBodyIsRefusedWhileItsStampIsValid) {
  NodeSignalReplayGuard guard;
  const int64_t validUntil = kNow + 80;  // a stamp of this minute
  ASSERT_EQ(guard.checkAndRecord(body("a"), validUntil, kNow), Verdict::Accepted);
  struct Case {
    const char* name;
    NodeSignalReplayGuard::Digest digest;
    int64_t at;
    Verdict verdict;
  } const cases[] = {
      {"same body at once", body("a"), kNow, Verdict::Replayed},
      {"same body, last second of its stamp", body("a"), validUntil - 1, Verdict::Replayed},
      {"one byte more", body("a "), kNow, Verdict::Accepted},
      {"same bytes for the other resource", NodeSignalReplayGuard::digestOf("/sync", "a"), kNow,
       Verdict::Accepted},
      // The stamp itself is refused from here on; the entry has no more use.
      {"same body once its stamp expired", body("a"), validUntil, Verdict::Accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guard.checkAndRecord(c.digest, validUntil, c.at), c.verdict);
  }
}

TEST(NodeSignalReplayGuard, OnlyLiveBodiesAreKeptAndTheTableIsBounded) {
  NodeSignalReplayGuard guard;
  for (std::size_t i = 0; i < NodeSignalReplayGuard::kCapacity; ++i) {
    ASSERT_EQ(guard.checkAndRecord(body(std::to_string(i)), kNow + 80, kNow), Verdict::Accepted);
  }
  // Full of live bodies: a new one is refused and nothing is forgotten to make room.
  EXPECT_EQ(guard.checkAndRecord(body("new"), kNow + 80, kNow), Verdict::Full);
  EXPECT_EQ(guard.checkAndRecord(body("0"), kNow + 80, kNow), Verdict::Replayed);
  // Once their stamps expired they all go.
  EXPECT_EQ(guard.checkAndRecord(body("new"), kNow + 200, kNow + 80), Verdict::Accepted);
  EXPECT_EQ(guard.size(), 1u);
  // A body whose stamp is already over is not even remembered.
  EXPECT_EQ(guard.checkAndRecord(body("late"), kNow + 80, kNow + 80), Verdict::Accepted);
  EXPECT_EQ(guard.size(), 1u);
}

TEST(NodeSignalReplayGuard, AForgottenBodyMayComeAgain) {
  NodeSignalReplayGuard guard;
  ASSERT_EQ(guard.checkAndRecord(body("a"), kNow + 80, kNow), Verdict::Accepted);
  guard.forget(body("a"));
  EXPECT_EQ(guard.checkAndRecord(body("a"), kNow + 80, kNow), Verdict::Accepted);
}

TEST(NodeSignalReplayGuard, OfCopiesArrivingTogetherExactlyOneIsAccepted) {
  NodeSignalReplayGuard guard;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (guard.checkAndRecord(body("same"), kNow + 80, kNow) == Verdict::Accepted) ++accepted;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(accepted.load(), 1);
}

}  // namespace
