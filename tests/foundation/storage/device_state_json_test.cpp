/*
 * Checks how a DeviceState maps to and from JSON. The writer is checked through FileDeviceState's
 * save: output is compact with sorted keys, byte-equal to what jq makes of the same file. Some
 * members are always written; the others appear only when not at their default. The reader turns
 * missing, null or non-object input into defaults, and a wrong type or a number its field cannot
 * hold becomes json type_error 302. Owner keys are normalised, and relative state paths get "./".
 * The helpers build on each other: saveToFile writes and reads back, load parses and maps,
 * typeErrorId classifies what load throws.
 */
#include "foundation/storage/device_state_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "foundation/helpers.h"
#include "foundation/storage/file_device_state.h"
#include "storage_test_support.h"

namespace {

using infrastructure::storage::defaultDeviceState;
using infrastructure::storage::deviceStateFromJson;
using infrastructure::storage::deviceStateToJson;
using infrastructure::storage::FileDeviceState;
using infrastructure::storage::jsonBoolOr;
using infrastructure::storage::normalizeKey;
using infrastructure::storage::resolveStatePath;
using nlohmann::json;
using storagetest::errorOf;

// Saves `state` through a store into dir/name and returns the file's bytes.
std::string saveToFile(const testsupport::TempDir& dir, const std::string& name,
                       const DeviceState& state) {
  // Only contractPath is set, so save writes just the contract file at that path.
  FileDeviceState store;
  store.contractPath = dir.file(name);
  storagetest::saveRecord(store, state);
  // Returning the raw bytes lets tests compare exact serialisation (spacing, key order, escapes),
  // not a reparsed value.
  return readFile(dir.file(name));
}

// parseJson failures are not json::type_error, so through typeErrorId they show up as -1, not as a
// type error id.
DeviceState load(const std::string& text) { return deviceStateFromJson(parseJson(text)); }

// Gives the type_error id, -1 for any other exception, and 0 when the text loads, so a test can
// tell a refused type (302) from a parse failure and from silent acceptance.
int typeErrorId(const std::string& text) {
  try {
    load(text);
  } catch (const json::type_error& e) {
    return e.id;
  } catch (const std::exception& e) {
    return -1;
  }
  return 0;
}

// A default record keeps only the members written regardless of value: empty strings, false flags,
// regEpoch 0 and an empty ownerPublicKeys object; every other member is omitted when at its
// default.
TEST(ContractFile, DefaultRecordWritesExactlyTheTwelveAlwaysMembers) {
  testsupport::TempDir dir;
  EXPECT_EQ(saveToFile(dir, "c.json", DeviceState{}),
            R"({"deviceAPI":"","devicePublicKey":"","elector":"","events":false,"hash":"",)"
            R"("lock":false,"ownerPublicKeys":{},"regEpoch":0,"stat":false,"stateVerified":false,)"
            R"("vendor":"","walletPublicKey":""})");
}

// Key order is plain byte order, e.g. "deviceAPI" < "devicePublicKey" < "dtype" because 'A' (0x41)
// < 'P' (0x50) and "de" < "dt"; negative paidUntil and nonzero tariff members are written as
// numbers.
TEST(ContractFile, FullRecordIsCompactSortedAndExact) {
  testsupport::TempDir dir;
  const auto text = saveToFile(dir, "c.json", storagetest::fullRecord());
  EXPECT_EQ(
      text,
      R"({"address":"0:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
      R"("cronSchedule":"*/5 * * * *","deviceAPI":"api",)"
      R"("devicePublicKey":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",)"
      R"("dtype":"linux","elector":"elector","events":true,"group":"g1","hash":"h",)"
      R"("lastRegisterTime":"2024-05-01T09:30:00Z","lastStampedDtype":"linux",)"
      R"("lastStampedVersion":"2.0.319-0000000","lock":true,"name":"kitchen-router",)"
      R"("node":"-1:3333333333333333333333333333333333333333333333333333333333333333",)"
      R"("nodeIpPort":"192.0.2.1:5684","nodePinWindowUntil":1714555920,)"
      R"("nodePubKey":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
      R"("ownerPublicKeys":{"1111111111111111111111111111111111111111111111111111111111111111":"100",)"
      R"("2222222222222222222222222222222222222222222222222222222222222222":"2"},)"
      R"("paidUntil":-5,"regEpoch":17,"stat":true,"stateVerified":true,)"
      R"("tariffFee":"1000000000","tariffMinBalance":"340282366920938463463374607431768211455",)"
      R"("tariffPeriod":86400,"tariffProfitShare":20,"tariffSignature":"c2lnbmF0dXJl",)"
      R"("tariffValidUntil":4294967295,"vendor":"vendor",)"
      R"("version":"2.0.320-abcdef0",)"
      R"("walletPublicKey":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"})");
}

// The writer's bytes must equal what an independent serializer makes of them (jq: compact, keys
// sorted). Records with awkward texts: UTF-8, quotes, backslashes, control characters.
// (DEL is left out: jq escapes it, JSON does not require that.)
TEST(ContractFile, MatchesAnIndependentSerializer) {
  // Four records cover the default, every member set, awkward texts and extremes, and a sparse
  // record where most optional members are left out.
  std::vector<DeviceState> records;
  records.push_back(DeviceState{});
  records.push_back(storagetest::fullRecord());
  DeviceState odd;
  // Two-, three- and four-byte UTF-8 sequences, a quote, a backslash and a slash must be written
  // the same way jq writes them.
  odd.name = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \"q\" back\\slash /";
  // The explicit length keeps the control bytes in the string, and the NUL is appended separately
  // because a C string literal would end at it.
  odd.group = std::string("ctl\x01\x1f\n\r\t\b\f", 10) + std::string(1, '\0') + "end";
  // Byte order puts "0a" before "a" before "b", so the map order must match the writer's sorted
  // keys; the empty value checks an empty string member.
  odd.ownerPublicKeys = {{"b", ""}, {"a", "\xc3\xa9"}, {"0a", "digits sort first"}};
  // Large negative and positive int64 values must print identically in both serialisers and come
  // back unchanged.
  odd.paidUntil = -9007199254740991LL;
  odd.nodePinWindowUntil = 9007199254740991LL;
  // 255 is the top of tariffProfitShare's accepted range (256 is refused below).
  odd.tariffProfitShare = 255;
  odd.cronSchedule = "0 0 * * *";
  records.push_back(odd);
  DeviceState partial;
  partial.address = "EQ" + std::string(46, 'A');
  partial.regEpoch = 3;
  partial.tariffPeriod = 1;
  records.push_back(partial);

  testsupport::TempDir dir;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto name = "c" + std::to_string(i) + ".json";
    const auto text = saveToFile(dir, name, records[i]);
    // jqCanonical re-serialises the saved file, so equality means the writer's bytes are already
    // jq's compact sorted form; the next check proves the text loads back to the same record.
    EXPECT_EQ(text, storagetest::jqCanonical(dir.file(name))) << "record " << i;
    EXPECT_EQ(load(text), records[i]) << "record " << i;
  }
}

// A nonzero paidUntil is written even when negative, while a zero tariffPeriod and an empty
// nodePubKey or name are left out.
TEST(ContractFile, WrittenWhenRules) {
  DeviceState s;
  s.paidUntil = -5;
  auto j = deviceStateToJson(s);
  EXPECT_EQ(j["paidUntil"], -5);
  EXPECT_FALSE(j.contains("tariffPeriod"));
  EXPECT_FALSE(j.contains("nodePubKey"));
  EXPECT_FALSE(j.contains("name"));
  // Extremes: uint64 max must be written as an integer, and int64 min must round trip through the
  // text.
  s.regEpoch = std::numeric_limits<uint64_t>::max();
  s.nodePinWindowUntil = std::numeric_limits<int64_t>::min();
  j = deviceStateToJson(s);
  // Searching the dumped text checks the exact digits rather than a value compare that could pass
  // through a conversion.
  EXPECT_EQ(j.dump().find("\"regEpoch\":18446744073709551615") != std::string::npos, true);
  EXPECT_EQ(deviceStateFromJson(parseJson(j.dump())), s);
}

// The first save writes "old". The second has a 0xff byte, which nlohmann json refuses at dump
// with type_error 316; the error is logged with the save prefix and thrown, and the file still
// holds the old record.
TEST(ContractFile, InvalidUtf8FailsTheSaveAndKeepsTheFile) {
  testsupport::TempDir dir;
  FileDeviceState store;
  store.contractPath = dir.file("c.json");
  DeviceState record;
  record.name = "old";
  storagetest::saveRecord(store, record);
  record.name = "bad \xff text";
  ::testing::internal::CaptureStderr();
  const auto text = errorOf([&] { storagetest::saveRecord(store, record); });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("[json.exception.type_error.316]"), std::string::npos) << text;
  // The log line must carry the same text the caller received, followed by a newline.
  EXPECT_NE(err.find("[ERROR] FileDeviceState::save: " + text + "\n"), std::string::npos) << err;
  EXPECT_EQ(load(readFile(dir.file("c.json"))).name, "old");
}

// The target's parent directory is missing, so the temp file for the write cannot be made; the
// message names that directory, and save logs the error before rethrowing it.
TEST(ContractFile, SaveErrorIsLoggedAndRethrown) {
  testsupport::TempDir dir;
  FileDeviceState store;
  store.contractPath = dir.file("missing-dir/c.json");
  ::testing::internal::CaptureStderr();
  const auto text = errorOf([&] { storagetest::saveRecord(store, DeviceState{}); });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "writeFile: mkstemp failed in " + dir.file("missing-dir") +
                      ": No such file or directory");
  EXPECT_NE(err.find("[ERROR] FileDeviceState::save: writeFile: mkstemp failed in "),
            std::string::npos);
}

// An empty contractPath makes save do nothing. The working directory is an empty temp dir, so any
// write to a relative or empty path would leave a file there.
TEST(ContractFile, SaveWithoutPathWritesNothing) {
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd(dir.path());
  FileDeviceState store;
  EXPECT_NO_THROW(storagetest::saveRecord(store, storagetest::fullRecord()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

// Any non-object document, null members and unknown keys all give the default record rather than
// an error.
TEST(ContractLoad, MissingAndNullMembersGiveDefaults) {
  EXPECT_EQ(load("{}"), DeviceState{});
  for (const char* notObject : {"[]", "[1,2]", "5", "null", "\"text\"", "true"})
    EXPECT_EQ(load(notObject), DeviceState{}) << notObject;
  EXPECT_EQ(load(R"({"lock":null,"name":null,"paidUntil":null,"ownerPublicKeys":null})"),
            DeviceState{});
  EXPECT_EQ(load(R"({"unknown":1,"other":{"x":[]}})"), DeviceState{});
}

// Fractions truncate toward zero (1.9 → 1, -2.7 → -2, 5.5 → 5) and booleans become 1 or 0 in
// numeric fields.
TEST(ContractLoad, NumberConversions) {
  const auto s =
      load(R"({"paidUntil":1.9,"nodePinWindowUntil":-2.7,"regEpoch":5.5,"tariffPeriod":true,)"
           R"("tariffValidUntil":false,"tariffProfitShare":100})");
  EXPECT_EQ(s.paidUntil, 1);
  EXPECT_EQ(s.nodePinWindowUntil, -2);
  EXPECT_EQ(s.regEpoch, 5u);
  EXPECT_EQ(s.tariffPeriod, 1u);
  EXPECT_EQ(s.tariffValidUntil, 0u);
  EXPECT_EQ(s.tariffProfitShare, 100);
  // The exact ends of each field's range are accepted; 4294967295.9 truncates to 4294967295, which
  // still fits 32 bits.
  const auto edges =
      load(R"({"paidUntil":-9223372036854775808,"nodePinWindowUntil":9223372036854775807,)"
           R"("regEpoch":18446744073709551615,"tariffPeriod":4294967295,"tariffProfitShare":255,)"
           R"("tariffValidUntil":4294967295.9})");
  EXPECT_EQ(edges.paidUntil, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(edges.nodePinWindowUntil, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(edges.regEpoch, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(edges.tariffPeriod, 4294967295u);
  EXPECT_EQ(edges.tariffProfitShare, 255);
  EXPECT_EQ(edges.tariffValidUntil, 4294967295u);
}

// A number that its field cannot hold is refused like a wrong type: the file holds a different
// value than any the record could take, so no record is made from it.
TEST(ContractLoad, OutOfRangeNumbersAreTypeErrors) {
  // Each value misses its field: 256 past 8 bits, 4294967296 past 32, -1 for unsigned fields,
  // -0.0000001e10 (= -1000) negative, and -9.3e18 below the int64 minimum.
  const char* cases[] = {
      R"({"tariffProfitShare":300})",
      R"({"tariffProfitShare":256})",
      R"({"tariffProfitShare":-1})",
      R"({"tariffPeriod":4294967296})",
      R"({"tariffPeriod":-1})",
      R"({"tariffValidUntil":1e10})",
      R"({"tariffValidUntil":-0.0000001e10})",
      R"({"regEpoch":-1})",
      R"({"regEpoch":18446744073709551616})",
      R"({"regEpoch":1e300})",
      R"({"paidUntil":9223372036854775808})",
      R"({"paidUntil":-9.3e18})",
      R"({"paidUntil":1e19})",
      R"({"nodePinWindowUntil":-1e19})",
  };
  // Every case must be type_error 302: not a parse failure (-1) and not accepted (0).
  for (const char* text : cases) EXPECT_EQ(typeErrorId(text), 302) << text;
  // Values built in code can be non-finite.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // Text cannot hold NaN or infinity, but a json value built in code can; both a signed and an
    // unsigned field must refuse them.
    json j = {{"paidUntil", bad}};
    EXPECT_THROW(deviceStateFromJson(j), json::type_error);
    json k = {{"tariffPeriod", bad}};
    EXPECT_THROW(deviceStateFromJson(k), json::type_error);
  }
}

TEST(ContractLoad, WrongTypesAreTypeErrors) {
  // No coercion between kinds: a number is not a bool, a string is not a number or bool, and a
  // null owner value is refused even though a null member is read as its default.
  const char* cases[] = {
      R"({"lock":1})",
      R"({"stat":"true"})",
      R"({"name":5})",
      R"({"address":true})",
      R"({"paidUntil":"5"})",
      R"({"regEpoch":[1]})",
      R"({"tariffPeriod":{}})",
      R"({"ownerPublicKeys":{"ab":1}})",
      R"({"hash":{}})",
      R"({"stateVerified":0})",
      R"({"ownerPublicKeys":{"ab":null}})",
  };
  for (const char* text : cases) EXPECT_EQ(typeErrorId(text), 302) << text;
}

// Keys are trimmed, lowercased and lose a leading 0x. " 0XAB12 " and "ab12" both become "ab12";
// the space sorts first in the parsed object, so "second" is read later and wins. An empty key is
// kept.
TEST(ContractLoad, OwnerKeysAreNormalised) {
  const auto s =
      load(R"({"ownerPublicKeys":{" 0XAB12 ":"first","ab12":"second","0xCD":"c","":"e"}})");
  EXPECT_EQ(s.ownerPublicKeys,
            (std::map<std::string, std::string>{{"ab12", "second"}, {"cd", "c"}, {"", "e"}}));
  // An ownerPublicKeys that is not an object reads as an empty map, not an error.
  EXPECT_TRUE(load(R"({"ownerPublicKeys":["ab"]})").ownerPublicKeys.empty());
  EXPECT_TRUE(load(R"({"ownerPublicKeys":"ab"})").ownerPublicKeys.empty());
}

// jsonBoolOr gives the bool when present, false when the member is null or missing or the document
// is not an object, and throws for any other type.
TEST(ContractLoad, JsonBoolOr) {
  const auto j = parseJson(R"({"t":true,"f":false,"n":null,"i":1})");
  EXPECT_TRUE(jsonBoolOr(j, "t"));
  EXPECT_FALSE(jsonBoolOr(j, "f"));
  EXPECT_FALSE(jsonBoolOr(j, "n"));
  EXPECT_FALSE(jsonBoolOr(j, "missing"));
  EXPECT_FALSE(jsonBoolOr(parseJson("[true]"), "t"));
  EXPECT_THROW(jsonBoolOr(j, "i"), json::type_error);
}

TEST(ContractLoad, SeededRandomRoundTrips) {
  // The fixed seed makes every run build the same 300 records, so a failure repeats.
  std::mt19937_64 rng(20240501);
  auto text = [&](size_t maxLen) {
    // Length from 0 to maxLen, characters from 0x20 to 0x7e (printable ASCII).
    std::string s(rng() % (maxLen + 1), ' ');
    for (auto& c : s) c = static_cast<char>(0x20 + rng() % 95);
    return s;
  };
  for (int i = 0; i < 300; ++i) {
    DeviceState s;
    s.name = text(20);
    s.address = text(70);
    s.node = text(5);
    s.cronSchedule = text(12);
    s.nodePubKey = rng() % 2 ? text(64) : "";
    // Keys are stored already normalised, because load normalises them and the round trip must
    // compare equal.
    for (size_t k = rng() % 5; k > 0; --k) s.ownerPublicKeys[normalizeKey(text(64))] = text(8);
    s.ownerPublicKeys.erase("");
    s.lock = rng() % 2;
    s.stat = rng() % 2;
    s.events = rng() % 2;
    s.stateVerified = rng() % 2;
    s.paidUntil = static_cast<int64_t>(rng());
    // Zero half the time, so the omitted and written forms of this member are both covered.
    s.nodePinWindowUntil = rng() % 2 ? static_cast<int64_t>(rng()) : 0;
    s.regEpoch = rng();
    s.tariffPeriod = static_cast<uint32_t>(rng());
    s.tariffValidUntil = static_cast<uint32_t>(rng() % 3 == 0 ? 0 : rng());
    s.tariffProfitShare = static_cast<uint8_t>(rng());
    const auto dumped = deviceStateToJson(s).dump();
    const auto back = deviceStateFromJson(parseJson(dumped));
    EXPECT_EQ(back, s) << dumped;
    // Writing the reloaded record must give the same bytes, so serialisation is stable across a
    // round trip.
    EXPECT_EQ(deviceStateToJson(back).dump(), dumped);
  }
}

// Only space, tab, CR and LF are trimmed (not \v), then one leading 0x or 0X is dropped, then
// letters are lowercased: "\t0x0x1F\n" → "0x0x1F" → "0x1F" → "0x1f". "x0xab" is unchanged because
// the prefix must come first.
TEST(NormalizeKey, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"\t0x0x1F\n", "0x1f"},
      {"0x", ""},
      {"x", "x"},
      {"0X", ""},
      {" \t\r\n", ""},
      {"", ""},
      {"ABCdef", "abcdef"},
      {"  0xAb  ", "ab"},
      {"0", "0"},
      {"x0xab", "x0xab"},
      {"\v0xab", "\v0xab"},
      {"0xAB\x01", "ab\x01"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeKey(in), out) << in;
}

// Relative paths get "./", absolute paths stay as given, and an empty path stays empty so it still
// means "no file".
TEST(StatePath, Resolution) {
  EXPECT_EQ(resolveStatePath("state/c.json"), "./state/c.json");
  EXPECT_EQ(resolveStatePath("/var/c.json"), "/var/c.json");
  EXPECT_EQ(resolveStatePath("c.json"), "./c.json");
  EXPECT_EQ(resolveStatePath(""), "");
}

// Only name differs from a default record. It is the first line hostname prints; if that program
// fails, the name only has to be non-empty.
TEST(DefaultRecord, TakesTheHostName) {
  const auto s = defaultDeviceState();
  const auto host = testsupport::runProgram({"hostname"});
  if (host.exitCode == 0 && host.out.size() > 1) {
    EXPECT_EQ(s.name, host.out.substr(0, host.out.find('\n')));
  } else {
    EXPECT_FALSE(s.name.empty());
  }
  DeviceState rest = s;
  rest.name.clear();
  EXPECT_EQ(rest, DeviceState{});
}

}  // namespace
