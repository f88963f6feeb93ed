#include "agent/services/command_replay_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using application::CommandReplayGuard;

constexpr int64_t kNow = 1700000000;
const std::string kOwner = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";

TEST(ReplayGuard, AcceptsOnlyTimestampsWithinTheWindow) {
  struct Case {
    const char* name;
    int64_t ts;
    bool accepted;
  } const cases[] = {
      {"now", kNow, true},
      {"exactly 300 s old", kNow - 300, true},
      {"301 s old", kNow - 301, false},
      {"30 s ahead", kNow + 30, true},
      {"31 s ahead", kNow + 31, false},
      {"far past", INT64_MIN, false},
      {"far future", INT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandReplayGuard guard;
    EXPECT_EQ(guard.checkAndRecord("u", kOwner, c.ts, kNow), c.accepted);
    EXPECT_EQ(guard.size(), c.accepted ? 1u : 0u);  // a refusal records nothing
  }
}

TEST(ReplayGuard, ARequestIsRefusedUntilItsTimestampIsTooOld) {
  CommandReplayGuard guard;
  ASSERT_TRUE(guard.checkAndRecord("u", kOwner, kNow, kNow));
  for (int64_t later : {kNow, kNow + 1, kNow + 150, kNow + 300}) {
    EXPECT_FALSE(guard.checkAndRecord("u", kOwner, kNow, later)) << later;
  }
  // One second later the age limit refuses it, and its entry goes at the next check.
  EXPECT_FALSE(guard.checkAndRecord("u", kOwner, kNow, kNow + 301));
  EXPECT_TRUE(guard.checkAndRecord("v", kOwner, kNow + 301, kNow + 301));
  EXPECT_EQ(guard.size(), 1u);
}

TEST(ReplayGuard, KeysAreUuidAndNormalisedSender) {
  CommandReplayGuard guard;
  ASSERT_TRUE(guard.checkAndRecord("u", kOwner, kNow, kNow));
  EXPECT_TRUE(guard.checkAndRecord("u", "ff" + kOwner.substr(2), kNow, kNow)) << "second owner";
  EXPECT_TRUE(guard.checkAndRecord("u2", kOwner, kNow, kNow)) << "second uuid";

  std::string upper = kOwner;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(guard.checkAndRecord("u", upper, kNow, kNow)) << "hex case";
  EXPECT_FALSE(guard.checkAndRecord("u", "0x" + kOwner, kNow, kNow)) << "0x prefix";
  EXPECT_FALSE(guard.checkAndRecord("u", " " + kOwner + "\n", kNow, kNow)) << "blanks";
  // The NUL between uuid and key keeps "u"+"1ab..." apart from "u1"+"ab...".
  EXPECT_TRUE(guard.checkAndRecord("u1", kOwner.substr(1), kNow, kNow));
  EXPECT_TRUE(guard.checkAndRecord("u", "1" + kOwner.substr(1), kNow, kNow));
}

TEST(ReplayGuard, RefusesOverlongUuids) {
  CommandReplayGuard guard;
  EXPECT_TRUE(guard.checkAndRecord(std::string(128, 'x'), kOwner, kNow, kNow));
  EXPECT_FALSE(guard.checkAndRecord(std::string(129, 'y'), kOwner, kNow, kNow));
  EXPECT_EQ(guard.size(), 1u);
}

TEST(ReplayGuard, AtCapacityTheOldestIsEvicted) {
  CommandReplayGuard guard;
  for (size_t i = 0; i < CommandReplayGuard::kCapacity; ++i) {
    ASSERT_TRUE(guard.checkAndRecord("u" + std::to_string(i), kOwner, kNow, kNow));
  }
  EXPECT_EQ(guard.size(), CommandReplayGuard::kCapacity);
  ASSERT_TRUE(guard.checkAndRecord("newest", kOwner, kNow, kNow));
  EXPECT_EQ(guard.size(), CommandReplayGuard::kCapacity);
  // The earliest one was pushed out and can come again; the next one is still known.
  EXPECT_TRUE(guard.checkAndRecord("u0", kOwner, kNow, kNow));
  EXPECT_FALSE(guard.checkAndRecord("u2", kOwner, kNow, kNow));
}

TEST(ReplayGuard, AtCapacityExpiredEntriesGoBeforeAnyLiveOne) {
  CommandReplayGuard guard;
  // A long-lived entry first, then one that expires soon behind it, then fill up.
  ASSERT_TRUE(guard.checkAndRecord("first", kOwner, kNow, kNow));
  ASSERT_TRUE(guard.checkAndRecord("short", kOwner, kNow - 290, kNow));  // expires at kNow + 10
  for (size_t i = 2; i < CommandReplayGuard::kCapacity; ++i) {
    ASSERT_TRUE(guard.checkAndRecord("u" + std::to_string(i), kOwner, kNow, kNow));
  }
  const int64_t later = kNow + 20;
  ASSERT_TRUE(guard.checkAndRecord("newest", kOwner, later, later));
  EXPECT_EQ(guard.size(), CommandReplayGuard::kCapacity);
  // The expired entry made room: the oldest live entry is still refused as a replay.
  EXPECT_FALSE(guard.checkAndRecord("first", kOwner, kNow, later));
  EXPECT_FALSE(guard.checkAndRecord("u2", kOwner, kNow, later));
}

TEST(ReplayGuard, OfTwoCopiesArrivingTogetherExactlyOneIsAccepted) {
  for (int round = 0; round < 20; ++round) {
    CommandReplayGuard guard;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        if (guard.checkAndRecord("same", kOwner, kNow, kNow)) ++accepted;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(accepted.load(), 1);
  }
}

CommandReplayGuard::Digest digestOf(uint8_t fill) {
  CommandReplayGuard::Digest d{};
  d.fill(fill);
  return d;
}

using Verdict = CommandReplayGuard::Verdict;

// A reply that is lost on the way must not cost the owner the output: the identical request
// again gets the reply that went out, while anything else under the same uuid stays refused.
TEST(ReplayGuard, IdenticalRepeatIsAnsweredWithTheKeptReply) {
  CommandReplayGuard guard;
  const auto request = digestOf(1);
  ASSERT_EQ(guard.admit("u", kOwner, kNow, request, kNow).verdict, Verdict::Accepted);
  // Not answered yet (the command still runs).
  EXPECT_EQ(guard.admit("u", kOwner, kNow, request, kNow).verdict, Verdict::Pending);
  guard.storeReply("u", kOwner, request, "signed reply");
  EXPECT_EQ(guard.replyBytes(), 12u);

  struct Case {
    const char* name;
    const char* uuid;
    std::string sender;
    uint8_t digest;
    int64_t at;
    Verdict verdict;
  } const cases[] = {
      {"identical, at once", "u", kOwner, 1, kNow, Verdict::Repeat},
      {"identical, last second of the window", "u", kOwner, 1, kNow + 300, Verdict::Repeat},
      {"identical, sender in upper case", "u", "0X" + kOwner, 1, kNow, Verdict::Repeat},
      {"another body under the same uuid", "u", kOwner, 2, kNow, Verdict::Refused},
      {"identical, too old", "u", kOwner, 1, kNow + 301, Verdict::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto admission = guard.admit(c.uuid, c.sender, kNow, digestOf(c.digest), c.at);
    EXPECT_EQ(admission.verdict, c.verdict);
    EXPECT_EQ(admission.reply, c.verdict == Verdict::Repeat ? "signed reply" : "");
  }
  // A second store changes nothing; nor does one for another digest or an unknown request.
  guard.storeReply("u", kOwner, request, "other");
  guard.storeReply("v", kOwner, request, "other");
  EXPECT_EQ(guard.admit("u", kOwner, kNow, request, kNow).reply, "signed reply");
  EXPECT_EQ(guard.replyBytes(), 12u);
  EXPECT_FALSE(guard.checkAndRecord("u", kOwner, kNow, kNow)) << "content never compared";
}

TEST(ReplayGuard, KeptRepliesStayWithinTheirBudget) {
  CommandReplayGuard guard;
  const std::size_t quarter = CommandReplayGuard::kReplyBudgetBytes / 4;
  for (int i = 0; i < 5; ++i) {
    const std::string uuid = "u" + std::to_string(i);
    ASSERT_EQ(guard.admit(uuid, kOwner, kNow, digestOf(1), kNow).verdict, Verdict::Accepted);
    guard.storeReply(uuid, kOwner, digestOf(1), std::string(quarter, 'r'));
  }
  EXPECT_EQ(guard.replyBytes(), 4 * quarter);
  // The oldest gave its reply up: a repeat of it is refused like any replay, not run again.
  EXPECT_EQ(guard.admit("u0", kOwner, kNow, digestOf(1), kNow).verdict, Verdict::Pending);
  EXPECT_EQ(guard.admit("u1", kOwner, kNow, digestOf(1), kNow).verdict, Verdict::Repeat);
  EXPECT_EQ(guard.admit("u4", kOwner, kNow, digestOf(1), kNow).verdict, Verdict::Repeat);

  // A reply larger than the whole budget is never kept.
  ASSERT_EQ(guard.admit("big", kOwner, kNow, digestOf(1), kNow).verdict, Verdict::Accepted);
  guard.storeReply("big", kOwner, digestOf(1),
                   std::string(CommandReplayGuard::kReplyBudgetBytes + 1, 'r'));
  EXPECT_EQ(guard.admit("big", kOwner, kNow, digestOf(1), kNow).verdict, Verdict::Pending);

  // Entries that go take their replies' bytes with them.
  EXPECT_TRUE(guard.checkAndRecord("later", kOwner, kNow + 400, kNow + 400));
  EXPECT_EQ(guard.replyBytes(), 0u);
  EXPECT_EQ(guard.size(), 1u);
}

TEST(ReplayGuard, OneInstanceServesTheProcess) {
  EXPECT_EQ(&CommandReplayGuard::instance(), &CommandReplayGuard::instance());
}

}  // namespace
