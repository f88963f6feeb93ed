#include "agent/guards/command_replay_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "support/test_support.h"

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

// --- the durable record ---

// The key joins uuid and sender with a NUL; a uuid that holds one must come back whole.
const std::string kNulUuid = std::string("cmd") + '\0' + "x";

// A record file in a fresh directory; each guard opened on it stands for one run of the agent.
class RecordTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("c.json") + CommandReplayGuard::kRecordSuffix; }

  // Admits a request and makes it durable, as "/cmd" does before its command runs.
  static void accept(CommandReplayGuard& guard, const std::string& uuid, int64_t ts, uint8_t digest,
                     int64_t now) {
    const auto admission = guard.admit(uuid, kOwner, ts, digestOf(digest), now);
    ASSERT_EQ(admission.verdict, Verdict::Accepted) << uuid;
    guard.makeDurable(admission.serial, now);
  }

  nlohmann::json record() const { return nlohmann::json::parse(testsupport::readBytes(path())); }

  void writeRecord(const std::string& text) const {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
  }

  testsupport::TempDir dir_;
};

TEST_F(RecordTest, AnAcceptedRequestStaysRefusedAfterARestart) {
  {
    CommandReplayGuard first;
    first.openRecord(path(), kNow);
    accept(first, "cmd-1", kNow, 1, kNow);
    first.storeReply("cmd-1", kOwner, digestOf(1), "signed reply");
    accept(first, "cmd-2", kNow, 2, kNow + 1);
    accept(first, kNulUuid, kNow, 3, kNow + 1);
  }
  CommandReplayGuard again;
  again.openRecord(path(), kNow + 5);
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(again.floor(), INT64_MIN) << "a readable record raises no floor";
  struct Case {
    const char* name;
    std::string uuid;
    std::string sender;
    uint8_t digest;
    Verdict verdict;
  } const cases[] = {
      // The reply is not on disk: the identical repeat runs nothing and is refused.
      {"identical repeat", "cmd-1", kOwner, 1, Verdict::Pending},
      {"identical repeat, sender in upper case", "cmd-2", "0X" + kOwner, 2, Verdict::Pending},
      {"another body under the uuid", "cmd-1", kOwner, 9, Verdict::Refused},
      {"identical repeat, a NUL in its uuid", kNulUuid, kOwner, 3, Verdict::Pending},
      {"a new uuid", "cmd-3", kOwner, 1, Verdict::Accepted},
      {"the uuid from another owner", "cmd-1", "ff" + kOwner.substr(2), 1, Verdict::Accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(again.admit(c.uuid, c.sender, kNow, digestOf(c.digest), kNow + 5).verdict, c.verdict);
  }
  EXPECT_FALSE(again.checkAndRecord("cmd-1", kOwner, kNow, kNow + 5)) << "a \"/sign\" with it";
}

TEST_F(RecordTest, TheRecordHoldsWhatTheGuardTakesBackIn) {
  CommandReplayGuard guard;
  guard.openRecord(path(), kNow);
  EXPECT_EQ(record(),
            (nlohmann::json{{"commands", nlohmann::json::array()}, {"floor", 0}, {"version", 1}}))
      << "a missing record is written empty at once";
  accept(guard, "u", kNow - 10, 0xab, kNow);
  const nlohmann::json written = record();
  ASSERT_EQ(written.at("commands").size(), 1u);
  const nlohmann::json& entry = written.at("commands").at(0);
  EXPECT_EQ(entry.at("uuid"), "u");
  EXPECT_EQ(entry.at("sender"), kOwner);
  EXPECT_EQ(entry.at("expiry"), kNow - 10 + 300);
  std::string digestHex;
  for (int i = 0; i < 32; ++i) digestHex += "ab";
  EXPECT_EQ(entry.at("digest"), digestHex);
}

// Concurrent callers share a write: a rewrite that already holds a request answers its own
// makeDurable without another one.
TEST_F(RecordTest, OneRewriteServesEveryRequestItHolds) {
  CommandReplayGuard guard;
  guard.openRecord(path(), kNow);
  const auto a = guard.admit("a", kOwner, kNow, digestOf(1), kNow);
  const auto b = guard.admit("b", kOwner, kNow, digestOf(1), kNow);
  guard.makeDurable(a.serial, kNow);
  EXPECT_EQ(record().at("commands").size(), 2u);
  std::filesystem::remove(path());
  guard.makeDurable(b.serial, kNow);
  EXPECT_FALSE(std::filesystem::exists(path())) << "b was on disk already";
  const auto c = guard.admit("c", kOwner, kNow, digestOf(1), kNow);
  guard.makeDurable(c.serial, kNow);
  EXPECT_EQ(record().at("commands").size(), 3u);
}

TEST_F(RecordTest, EntriesOutOfTheirWindowAreDropped) {
  {
    CommandReplayGuard first;
    first.openRecord(path(), kNow);
    accept(first, "short", kNow - 290, 1, kNow);  // refused as too old from kNow + 11 on
    accept(first, "long", kNow, 1, kNow);
  }
  CommandReplayGuard again;
  again.openRecord(path(), kNow + 11);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(record().at("commands").size(), 1u) << "the rewrite at start leaves it out";
  EXPECT_EQ(record().at("commands").at(0).at("uuid"), "long");
  // A later rewrite drops what expired meanwhile as well.
  accept(again, "new", kNow + 301, 1, kNow + 301);
  EXPECT_EQ(record().at("commands").size(), 1u);
  EXPECT_EQ(record().at("commands").at(0).at("uuid"), "new");
}

TEST_F(RecordTest, TheRecordKeepsAtMostTheCapacity) {
  {
    CommandReplayGuard first;
    first.openRecord(path(), kNow);
    uint64_t last = 0;
    for (size_t i = 0; i <= CommandReplayGuard::kCapacity; ++i) {
      const auto admission = first.admit("u" + std::to_string(i), kOwner, kNow, digestOf(1), kNow);
      ASSERT_EQ(admission.verdict, Verdict::Accepted);
      last = admission.serial;
    }
    first.makeDurable(last, kNow);
  }
  EXPECT_EQ(record().at("commands").size(), CommandReplayGuard::kCapacity);
  CommandReplayGuard again;
  again.openRecord(path(), kNow + 1);
  EXPECT_EQ(again.size(), CommandReplayGuard::kCapacity);
  // As in memory: the earliest was evicted, all others are still known.
  EXPECT_FALSE(again.checkAndRecord("u1", kOwner, kNow, kNow + 1));
  EXPECT_FALSE(again.checkAndRecord("u2048", kOwner, kNow, kNow + 1));
  EXPECT_TRUE(again.checkAndRecord("u0", kOwner, kNow, kNow + 1));
}

// A record that exists but cannot be read may have held anything accepted before: every request
// stamped up to now + 30 s is refused (the latest ts one accepted before can carry), newer ones
// are not, and the floor survives the next restart until it is too old to matter.
TEST_F(RecordTest, AnUnreadableRecordRefusesEveryRequestItMayHaveHeld) {
  std::string valid;
  {
    CommandReplayGuard first;
    first.openRecord(path(), kNow);
    accept(first, "u", kNow, 1, kNow);
    valid = testsupport::readBytes(path());
  }
  std::string many = R"({"commands":[)";
  for (size_t i = 0; i <= CommandReplayGuard::kCapacity; ++i) {
    many += std::string(i ? "," : "") + R"({"digest":")" + std::string(64, '0') +
            R"(","expiry":1700000300,"sender":"s","uuid":"u)" + std::to_string(i) + R"("})";
  }
  many += R"(],"floor":0,"version":1})";

  struct Case {
    std::string name;
    std::string text;
    std::string reason = "";  // the ERROR's reason, when it matters here
  };
  std::vector<Case> cases = {
      // The reason never quotes the file (the record's path may lead to any file).
      {"not JSON", "garbage\x01\xff", "not JSON (syntax error at byte 1)"},
      {"words", "{\"very private\": words}", "not JSON (syntax error at byte 18)"},
      {"a number no double holds", R"({"commands":[],"floor":1e999,"version":1})", "not JSON"},
      {"not an object", "[]"},
      {"another version", R"({"commands":[],"floor":0,"version":2})"},
      {"no version", R"({"commands":[],"floor":0})"},
      {"no floor", R"({"commands":[],"version":1})"},
      {"commands not an array", R"({"commands":{},"floor":0,"version":1})"},
      {"an entry without its digest",
       R"({"commands":[{"expiry":1700000300,"sender":"s","uuid":"u"}],"floor":0,"version":1})"},
      {"a digest that is not 32 bytes of hex",
       R"({"commands":[{"digest":"abc","expiry":1700000300,"sender":"s","uuid":"u"}],"floor":0,"version":1})",
       "a \"digest\" that is not 64 hexadecimal digits"},
      {"a digest with a letter that is not hex",
       R"({"commands":[{"digest":")" + std::string(63, '0') +
           R"(q","expiry":1700000300,"sender":"s","uuid":"u"}],"floor":0,"version":1})",
       "a \"digest\" that is not 64 hexadecimal digits"},
      {"an expiry that is text",
       R"({"commands":[{"digest":")" + std::string(64, '0') +
           R"(","expiry":"1","sender":"s","uuid":"u"}],"floor":0,"version":1})"},
      {"more entries than the capacity", many},
      // Numbers the guard never writes; converting them could overflow.
      {"a floor with an exponent", R"({"commands":[],"floor":9e18,"version":1})"},
      {"a floor beyond 64 bits", R"({"commands":[],"floor":1e30,"version":1})"},
      {"a floor with a fraction", R"({"commands":[],"floor":1700000000.5,"version":1})"},
      {"a negative floor", R"({"commands":[],"floor":-1,"version":1})"},
      {"a floor one above INT64_MAX", R"({"commands":[],"floor":9223372036854775808,"version":1})"},
      {"a floor of UINT64_MAX", R"({"commands":[],"floor":18446744073709551615,"version":1})"},
      {"a floor that is text", R"({"commands":[],"floor":"0","version":1})"},
      {"a floor that is true", R"({"commands":[],"floor":true,"version":1})"},
      {"a version with a fraction", R"({"commands":[],"floor":0,"version":1.0})"},
      {"a version beyond 64 bits", R"({"commands":[],"floor":0,"version":1e30})"},
      {"an expiry beyond 64 bits",
       R"({"commands":[{"digest":")" + std::string(64, '0') +
           R"(","expiry":1e30,"sender":"s","uuid":"u"}],"floor":0,"version":1})"},
      {"a negative expiry",
       R"({"commands":[{"digest":")" + std::string(64, '0') +
           R"(","expiry":-1,"sender":"s","uuid":"u"}],"floor":0,"version":1})"},
      {"larger than the limit", std::string(CommandReplayGuard::kMaxRecordBytes + 1, ' ') + "{}"},
  };
  // A power cut cannot tear a record that is replaced by rename; anything torn is damage.
  for (size_t length = 0; length < valid.size(); ++length) {
    cases.push_back({"the first " + std::to_string(length) + " bytes", valid.substr(0, length)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeRecord(c.text);
    const int64_t start = kNow + 1;
    {
      CommandReplayGuard guard;
      testing::internal::CaptureStderr();
      guard.openRecord(path(), start);
      const std::string log = testing::internal::GetCapturedStderr();
      const std::string line = "[ERROR] CommandReplayGuard: cannot read " + path() + ": " +
                               c.reason + "; refusing requests stamped up to " +
                               std::to_string(start + 30) + "\n";
      if (!c.reason.empty()) {
        EXPECT_NE(log.find(line), std::string::npos) << log;
      }
      EXPECT_EQ(log.find("last read"), std::string::npos) << log;
      EXPECT_EQ(guard.floor(), start + 30);
      EXPECT_FALSE(guard.checkAndRecord("u", kOwner, kNow, start)) << "may have run before";
      EXPECT_FALSE(guard.checkAndRecord("any", kOwner, start + 30, start));
      EXPECT_TRUE(guard.checkAndRecord("fresh", kOwner, start + 31, start + 1));
      ASSERT_NO_THROW(record()) << "a readable record is written at once";
      EXPECT_EQ(record().at("floor"), start + 30);
    }
    CommandReplayGuard next;
    next.openRecord(path(), start + 100);
    EXPECT_EQ(next.floor(), start + 30) << "the floor survives a restart";
    EXPECT_FALSE(next.checkAndRecord("v", kOwner, start + 30, start + 100));
    CommandReplayGuard muchLater;
    muchLater.openRecord(path(), start + 30 + 301);
    EXPECT_EQ(record().at("floor"), 0) << "dropped once nothing at or below it is young enough";
    std::filesystem::remove(path());
  }
}

TEST_F(RecordTest, WhatStandsAtThePathDecidesMissingOrDamaged) {
  {
    CommandReplayGuard guard;
    guard.openRecord(path(), kNow);
    EXPECT_EQ(guard.floor(), INT64_MIN) << "missing: the first start";
  }
  std::filesystem::remove(path());
  std::filesystem::create_symlink(dir_.file("nowhere"), path());
  {
    CommandReplayGuard guard;
    guard.openRecord(path(), kNow);
    EXPECT_EQ(guard.floor(), kNow + 30) << "a dangling link: something was put there";
  }
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  {
    CommandReplayGuard guard;
    guard.openRecord(path(), kNow);
    EXPECT_EQ(guard.floor(), kNow + 30) << "a directory";
  }
  std::filesystem::remove(path());
  if (::geteuid() != 0) {  // root reads it all the same
    writeRecord(R"({"commands":[],"floor":0,"version":1})");
    std::filesystem::permissions(path(), std::filesystem::perms::none);
    CommandReplayGuard guard;
    guard.openRecord(path(), kNow);
    EXPECT_EQ(guard.floor(), kNow + 30) << "no permission to read";
  }
}

// A floor further ahead of the clock than the age limit was not set under this clock: met at start
// (a record written under a clock far ahead, a hand-made file) or while running (the clock set
// back under the agent), it would refuse every command until the clock reached it. It is held to
// now + 30 s instead, as for an unreadable record, with an ERROR that names it; the record keeps
// the floor held, and the entries still refuse the requests that ran.
TEST_F(RecordTest, AFloorFarAheadOfTheClockIsNotTrusted) {
  struct Case {
    const char* name;
    std::string floor;  // as written in the record
    int64_t held;       // the floor the guard keeps
  } const cases[] = {
      {"at the age limit", std::to_string(kNow + 300), kNow + 300},
      {"one second beyond it", std::to_string(kNow + 301), kNow + 30},
      {"a year ahead", std::to_string(kNow + 366 * 86400), kNow + 30},
      {"INT64_MAX", "9223372036854775807", kNow + 30},
  };
  const char* const runningKind =
      "CommandReplayGuard: the floor %lld is more than %lld s ahead of the clock (%lld), which was "
      "set back: not credible; refusing requests stamped up to %lld instead";
  for (const Case& c : cases) {
    for (const bool running : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (running ? ", the clock set back" : ", at start"));
      // Running: the agent started with the clock where the floor was credible (the floor of an
      // unreadable record then: now + 30 s), and the clock was set back to kNow.
      const int64_t started = running ? std::stoll(c.floor) - 30 : kNow;
      // A command that ran before the record was last written; its entry lives 10 s past start.
      const int64_t ranTs = started - 290;
      const std::string entry = R"({"digest":")" + std::string(64, '0') + R"(","expiry":)" +
                                std::to_string(ranTs + 300) + R"(,"sender":")" + kOwner +
                                R"(","uuid":"ran"})";
      const std::string expected =
          running ? "[ERROR] CommandReplayGuard: the floor " + c.floor +
                        " is more than 300 s ahead of the clock (" + std::to_string(kNow) +
                        "), which was set back: not credible; refusing requests stamped up to " +
                        std::to_string(kNow + 30) + " instead"
                  : "[ERROR] CommandReplayGuard: " + path() + " holds the floor " + c.floor +
                        ", more than 300 s ahead of the clock (" + std::to_string(kNow) +
                        "): not credible; refusing requests stamped up to " +
                        std::to_string(kNow + 30) + " instead\n";
      std::unique_ptr<CommandReplayGuard> guard;
      std::string log;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (;;) {
        writeRecord(R"({"commands":[)" + entry + R"(],"floor":)" + c.floor + R"(,"version":1})");
        guard = std::make_unique<CommandReplayGuard>();
        const uint64_t leftOut = logLimitedLeftOut(runningKind);
        testing::internal::CaptureStderr();
        guard->openRecord(path(), started);
        if (running) {
          EXPECT_EQ(guard->floor(), std::stoll(c.floor)) << "credible at start";
        }
        // The first request at kNow, under the floor whatever it is held to.
        EXPECT_FALSE(guard->checkAndRecord("first", kOwner, kNow, kNow));
        log = testing::internal::GetCapturedStderr();
        // The line is limited: an earlier case's may hold its second. Run again until it shows.
        if (!running || c.held != kNow + 30 || log.find(expected) != std::string::npos ||
            logLimitedLeftOut(runningKind) == leftOut ||
            std::chrono::steady_clock::now() > deadline)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(guard->floor(), c.held);
      EXPECT_EQ(guard->size(), 1u) << "the entry is taken in all the same";
      if (c.held == kNow + 30) {
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        accept(*guard, "fresh", kNow + 31, 1, kNow + 1);
      } else {
        EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
      }
      EXPECT_EQ(record().at("floor"), c.held) << "the record keeps what the guard holds";
      // The command that ran stays refused, sent again as it was once the clock is back at its
      // ts, and after a restart.
      EXPECT_NE(guard->admit("ran", kOwner, ranTs, digestOf(0), ranTs).verdict, Verdict::Accepted);
      CommandReplayGuard next;
      next.openRecord(path(), kNow + 2);
      EXPECT_EQ(next.floor(), c.held);
      EXPECT_NE(next.admit("ran", kOwner, ranTs, digestOf(0), ranTs).verdict, Verdict::Accepted);
      std::filesystem::remove(path());
    }
  }
}

// A request refused at the floor is the one refusal its owner cannot tell from a replay: it is
// logged at WARN with the floor, limited like every line a sender decides the rate of.
TEST_F(RecordTest, ARefusalAtTheFloorIsLoggedWithTheFloor) {
  writeRecord("damaged");
  CommandReplayGuard guard;
  testing::internal::CaptureStderr();
  guard.openRecord(path(), kNow);
  testing::internal::GetCapturedStderr();
  const std::string kind =
      "CommandReplayGuard: refused a request stamped %lld: at or below the floor %lld (set at "
      "start for a command record that could not be read or trusted)";
  const std::string expected = "[WARN ] CommandReplayGuard: refused a request stamped " +
                               std::to_string(kNow + 30) + ": at or below the floor " +
                               std::to_string(kNow + 30) + " (set at start";
  const uint64_t leftOutBefore = logLimitedLeftOut(kind.c_str());
  // Earlier lines of its kind may hold the limiter's second: refuse until one line is written.
  int refusals = 0;
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (log.find(expected) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i, ++refusals)
      EXPECT_FALSE(guard.checkAndRecord("u" + std::to_string(refusals), kOwner, kNow + 30, kNow));
    log += testing::internal::GetCapturedStderr();
    if (log.find(expected) == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  size_t lines = 0;
  for (size_t at = log.find(expected); at != std::string::npos; at = log.find(expected, at + 1))
    ++lines;
  EXPECT_EQ(lines + (logLimitedLeftOut(kind.c_str()) - leftOutBefore),
            static_cast<uint64_t>(refusals))
      << "every refusal is written or counted";
  EXPECT_EQ(guard.size(), 0u);
}

// A record that cannot be written: nothing may run, and the request stays refused.
TEST_F(RecordTest, ARecordThatCannotBeWrittenFailsTheRequest) {
  CommandReplayGuard guard;
  const std::string unwritable = dir_.file("missing-dir/c.json.commands.json");
  guard.openRecord(unwritable, kNow);
  const auto admission = guard.admit("u", kOwner, kNow, digestOf(1), kNow);
  ASSERT_EQ(admission.verdict, Verdict::Accepted);
  EXPECT_EQ(testsupport::errorOf([&] {
              guard.makeDurable(admission.serial, kNow);
            }).rfind("CommandReplayGuard: cannot write " + unwritable + ": writeFile: ", 0),
            0u);
  EXPECT_EQ(guard.admit("u", kOwner, kNow, digestOf(1), kNow).verdict, Verdict::Pending);
}

TEST(ReplayGuard, WithoutARecordNothingIsWritten) {
  CommandReplayGuard guard;
  guard.openRecord("", kNow);
  const auto admission = guard.admit("u", kOwner, kNow, digestOf(1), kNow);
  EXPECT_NO_THROW(guard.makeDurable(admission.serial, kNow));
}

}  // namespace
