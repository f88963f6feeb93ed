#include "agent/loops/pending_charge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "foundation/helpers.h"
#include "support/test_support.h"

namespace {

using application::PendingCharge;
using application::PendingChargeRecord;

constexpr int64_t kNow = 1'800'000'000;

PendingChargeRecord charge42() {
  PendingChargeRecord record;
  record.contract = "0:" + std::string(64, 'd');
  record.seqno = 42;
  record.validUntil = kNow + 300;
  record.paidUntil = kNow + 86400;
  record.before = kNow - 3600;
  return record;
}

// What a restart finds: a second record opened on the file the first one wrote.
std::optional<PendingChargeRecord> reopened(const std::string& path, int64_t now = kNow) {
  PendingCharge again;
  again.open(path, now);
  return again.current();
}

TEST(PendingCharge, SurvivesARestartWithTheNudgeHeldMeanwhile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("c.json.charge.json");
  PendingCharge pending;
  pending.open(path, kNow);
  EXPECT_FALSE(pending.current()) << "a missing file: no Charge pending";
  pending.set(charge42());
  pending.commit();
  EXPECT_EQ(reopened(path), charge42());

  // Older than recorded: held, and remembered as the latest nudge; not older: stored.
  EXPECT_FALSE(pending.admitNudge(kNow - 3600, kNow + 86400));
  EXPECT_TRUE(pending.admitNudge(kNow + 86400, kNow + 86400));
  EXPECT_FALSE(pending.admitNudge(kNow - 60, kNow + 86400));
  pending.commit();
  PendingChargeRecord nudged = charge42();
  nudged.nudged = kNow - 60;
  EXPECT_EQ(reopened(path), nudged);

  EXPECT_TRUE(pending.clear());
  EXPECT_FALSE(pending.clear());
  pending.commit();
  EXPECT_EQ(readFile(path), R"({"version":1})");
  EXPECT_FALSE(reopened(path));
  // Without a Charge every nudge is authoritative, and nothing is remembered.
  EXPECT_TRUE(pending.admitNudge(kNow - 3600, kNow + 86400));
  EXPECT_FALSE(pending.current());
}

// A file that cannot be taken as a record may have held a Charge that can still land: the record
// becomes a Charge of unknown seqno valid for 300 s from now, written back at the next commit.
TEST(PendingCharge, AFileThatCannotBeReadHoldsOlderNudgesForTheLongestValidity) {
  struct Case {
    const char* name;
    std::string content;  // empty: a directory stands there
  };
  const Case cases[] = {
      {"garbage", "\x01garbage"},
      {"cut short", R"({"version":1,"seqno":4)"},
      {"an array", "[1]"},
      {"another version", R"({"version":2})"},
      {"no version", R"({"seqno":42,"validUntil":1800000300})"},
      {"a seqno as text", R"({"seqno":"42","validUntil":1800000300,"version":1})"},
      {"a negative seqno", R"({"seqno":-1,"validUntil":1800000300,"version":1})"},
      {"validUntil beyond 64 bits",
       R"({"seqno":42,"validUntil":18446744073709551615,"version":1})"},
      {"a fraction", R"({"seqno":42,"validUntil":1800000300.5,"version":1})"},
      {"a Charge without validUntil", R"({"seqno":42,"version":1})"},
      {"paidUntil without before", R"({"paidUntil":5,"seqno":42,"validUntil":1,"version":1})"},
      {"too large", R"({"version":1,"x":")" + std::string(5000, 'a') + "\"}"},
      {"a directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.file("c.json.charge.json");
    if (c.content.empty()) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      writeFile(path, c.content, 0600);
    }
    testing::internal::CaptureStderr();
    PendingCharge pending;
    pending.open(path, kNow);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ERROR] ChargeLoop: pending Charge record " + path + " cannot be read ("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("older nudges are held back until 1800000300"), std::string::npos) << log;
    EXPECT_EQ(log.find("garbage"), std::string::npos) << "never the file's bytes";
    PendingChargeRecord unknown;
    unknown.validUntil = kNow + 300;
    EXPECT_EQ(pending.current(), unknown);
    // Held against the paidUntil the device has, since the recorded one is unknown.
    EXPECT_FALSE(pending.admitNudge(kNow - 1, kNow));
    EXPECT_TRUE(pending.admitNudge(kNow, kNow));
    if (c.content.empty()) continue;
    pending.commit();
    unknown.nudged = kNow;
    EXPECT_EQ(reopened(path), unknown);
  }
}

TEST(PendingCharge, AValidityBeyondAnyChargeSignedBeforeNowIsHeldToIt) {
  testsupport::TempDir dir;
  const std::string path = dir.file("c.json.charge.json");
  PendingChargeRecord record = charge42();
  record.validUntil = 9'000'000'000'000'000'000;
  writeFile(path, application::pendingChargeText(record), 0600);
  testing::internal::CaptureStderr();
  const std::optional<PendingChargeRecord> read = reopened(path);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN ] ChargeLoop: pending Charge record " + path +
                     " is valid until 9000000000000000000, later than any Charge signed before "
                     "now; held until 1800000300"),
            std::string::npos)
      << log;
  EXPECT_EQ(read, charge42());
  // Within the bound it is taken as written.
  EXPECT_EQ(reopened(path, 9'000'000'000'000'000'000 - 300)->validUntil, 9'000'000'000'000'000'000);
}

TEST(PendingCharge, WithoutAFileItIsKeptInMemory) {
  PendingCharge pending;
  pending.open("", kNow);
  pending.set(charge42());
  pending.commit();
  EXPECT_EQ(pending.current(), charge42());
}

}  // namespace
