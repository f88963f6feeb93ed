/*
 * Tests the address parser and the 128-bit decimal helpers. parseAddress is checked against raw
 * and friendly forms from a JSON fixture, against hand-made workchain texts, and against malformed
 * input; parseU128Dec and storeU128Dec are checked at both ends of the 128-bit range and on
 * refusals. Errors are compared as the text thrown() returns, a kind such as invalid_argument
 * followed by the message.
 */
#include "ton/address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ton_test_support.h"

namespace {

using infrastructure::ton::Cell;
using infrastructure::ton::parseAddress;
using infrastructure::ton::parseU128Dec;
using infrastructure::ton::StdAddress;
using infrastructure::ton::storeU128Dec;
using infrastructure::ton::U128;
using tontest::hexOf;
using tontest::thrown;

// 64 hex digits, so 32 bytes: the hash that every raw case below expects back.
const std::string kHash = "bb69a620a4468fdd14fb4fad9d9f25c6a2d22ebb01c7fb67417625080fd7d932";

// Maps the standard base64 alphabet to the URL-safe one, so the same bytes can be tried in both.
std::string toUrlSafe(std::string text) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// Every raw and friendly form @ton/core wrote for an account names the same account.
TEST(ParseAddress, RawAndFriendlyFormsFromTonCoreAgree) {
  // Each flag records whether some form used a character found in only one alphabet.
  bool sawUrlOnly = false, sawStdOnly = false;
  for (const auto& account : tontest::messagesFixture().at("addresses")) {
    const int workchain = account.at("workchain");
    const std::string hash = account.at("hash");
    std::vector<std::string> forms = {account.at("raw")};
    for (const auto& f : account.at("friendly")) forms.push_back(f);
    for (const auto& form : forms) {
      SCOPED_TRACE(form);
      sawUrlOnly |= form.find_first_of("-_") != std::string::npos;
      sawStdOnly |= form.find_first_of("+/") != std::string::npos;
      const StdAddress parsed = parseAddress(form);
      EXPECT_EQ(parsed.workchain, workchain);
      EXPECT_EQ(hexOf(parsed.hash), hash);
    }
  }
  // The fixture holds characters of both alphabets, so both really were decoded.
  EXPECT_TRUE(sawUrlOnly);
  EXPECT_TRUE(sawStdOnly);
}

// The flags byte and the checksum are not examined: any values pass, in either alphabet.
TEST(ParseAddress, FriendlyFlagsAndChecksumAreNotChecked) {
  const auto& account = tontest::messagesFixture().at("addresses").at(1);
  // The friendly form is mapped to the standard alphabet before base64_decode.
  std::string standard = account.at("friendly").at(0);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  std::vector<uint8_t> bytes = base64_decode(standard);
  // A friendly address decodes to 36 bytes: byte 0 holds the flags and bytes 34 and 35 the
  // checksum changed below.
  ASSERT_EQ(bytes.size(), 36u);
  bytes[0] = 0x7e;    // no valid flags value
  bytes[34] ^= 0xff;  // checksum broken
  bytes[35] ^= 0x5a;
  const std::string broken = base64_encode(bytes.data(), bytes.size());
  // Only the flags and checksum were changed, so in either alphabet the workchain and hash must
  // still match the fixture.
  for (const auto& text : {broken, toUrlSafe(broken)}) {
    SCOPED_TRACE(text);
    const StdAddress parsed = parseAddress(text);
    EXPECT_EQ(parsed.workchain, account.at("workchain").get<int>());
    EXPECT_EQ(hexOf(parsed.hash), account.at("hash").get<std::string>());
  }
}

TEST(ParseAddress, RawWorkchainTextAsStoiReadsIt) {
  struct Case {
    std::string text;
    int workchain;
  };
  // The workchain is read as std::stoi reads it: leading blanks and a sign pass and reading stops
  // at the first non-digit, so "0x" gives 0; an upper-case hash is accepted too.
  const std::vector<Case> cases = {
      {"0:" + kHash, 0},
      {"-1:" + kHash, -1},
      {" -1:" + kHash, -1},
      {"+0:" + kHash, 0},
      {"127:" + kHash, 127},
      {"-128:" + kHash, -128},
      {"0x:" + kHash, 0},
      {"-1:" + std::string("BB69A620A4468FDD14FB4FAD9D9F25C6A2D22EBB01C7FB67417625080FD7D932"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const StdAddress parsed = parseAddress(c.text);
    EXPECT_EQ(parsed.workchain, c.workchain);
    EXPECT_EQ(hexOf(parsed.hash), kHash);
  }
}

TEST(ParseAddress, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Text without a colon is parsed as friendly, so the empty string fails on length: it decodes to
  // 0 bytes, not 36.
  const std::string friendlyError =
      "invalid_argument: parseAddress: friendly address must decode to 36 bytes";
  // The stoi messages show that the workchain text goes through std::stoi, and 99999999999 is
  // beyond int.
  const std::vector<Case> cases = {
      {"0:" + kHash.substr(0, 62), "invalid_argument: parseAddress: raw hash must be 32 bytes"},
      {"0:" + kHash + "00", "invalid_argument: parseAddress: raw hash must be 32 bytes"},
      {"0:", "invalid_argument: parseAddress: raw hash must be 32 bytes"},
      {":" + kHash, "invalid_argument: stoi"},
      {"wc:" + kHash, "invalid_argument: stoi"},
      {"99999999999:" + kHash, "out_of_range: stoi"},
      // Cutting these to 8 bits would name an account in another workchain (255 -> -1).
      {"255:" + kHash, "invalid_argument: parseAddress: workchain out of range -128..127: 255"},
      {"128:" + kHash, "invalid_argument: parseAddress: workchain out of range -128..127: 128"},
      {"-129:" + kHash, "invalid_argument: parseAddress: workchain out of range -128..127: -129"},
      {"0:" + kHash.substr(0, 63) + "z", "invalid_argument: hex_decode: invalid char 'z'"},
      {"0:abc", "invalid_argument: hex_decode: odd length"},
      {"", friendlyError},
      {"EQC7aaYgpEaP3RT7T62dnyXGotIuuwHH-2dBdiUID9fZ", friendlyError},          // 33 bytes
      {"EQC7aaYgpEaP3RT7T62dnyXGotIuuwHH-2dBdiUID9fZMgr4AAAA", friendlyError},  // 39 bytes
      {"EQC7aaYgpEaP3RT7T62dnyXGotIuuwHH*2dBdiUID9fZMgr4",
       "invalid_argument: base64_decode: invalid char"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(thrown([&] { parseAddress(c.text); }), c.error);
  }
}

TEST(ParseU128Dec, ReadsTheWholeRange) {
  const uint64_t max = UINT64_MAX;
  struct Case {
    std::string text;
    U128 value;
  };
  // high and low are the two 64-bit halves, so 2^64 = 18446744073709551616 gives high 1, low 0;
  // sixty leading zeros are still accepted, so the digit count alone limits nothing.
  const std::vector<Case> cases = {
      {"0", {0, 0}},
      {"007", {0, 7}},
      {"4294967296", {0, 1ULL << 32}},
      {"18446744073709551615", {0, max}},
      {"18446744073709551616", {1, 0}},
      {"340282366920938463463374607431768211455", {max, max}},  // 2^128 - 1
      {std::string(60, '0') + "1", {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const U128 got = parseU128Dec(c.text);
    EXPECT_EQ(got.high, c.value.high);
    EXPECT_EQ(got.low, c.value.low);
  }
}

TEST(ParseU128Dec, RefusesEmptySignsBlanksAndOverflow) {
  // Only the digits 0 to 9 pass; overflow is refused both just past the top (2^128) and with more
  // digits than 2^128 - 1 has (39).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid_argument: parseU128Dec: empty"},
      {"-1", "invalid_argument: parseU128Dec: non-digit in '-1'"},
      {"+1", "invalid_argument: parseU128Dec: non-digit in '+1'"},
      {" 1", "invalid_argument: parseU128Dec: non-digit in ' 1'"},
      {"1 ", "invalid_argument: parseU128Dec: non-digit in '1 '"},
      {"1_000", "invalid_argument: parseU128Dec: non-digit in '1_000'"},
      {"0x10", "invalid_argument: parseU128Dec: non-digit in '0x10'"},
      {"340282366920938463463374607431768211456",  // 2^128
       "out_of_range: parseU128Dec: value exceeds uint128: "
       "340282366920938463463374607431768211456"},
      {"1000000000000000000000000000000000000000",  // 10^39
       "out_of_range: parseU128Dec: value exceeds uint128: "
       "1000000000000000000000000000000000000000"},
      {"999999999999999999999999999999999999999999",
       "out_of_range: parseU128Dec: value exceeds uint128: "
       "999999999999999999999999999999999999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(thrown([&] { parseU128Dec(c.first); }), c.second);
  }
}

TEST(StoreU128Dec, WritesBigEndian128BitsOrNothing) {
  // Three values fill 384 bits: zero, all ones, then 2^64 + 1 as high word 1 and low word 1, most
  // significant byte first.
  Cell cell;
  storeU128Dec(cell, "0");
  storeU128Dec(cell, "340282366920938463463374607431768211455");
  storeU128Dec(cell, "18446744073709551617");  // 2^64 + 1
  EXPECT_EQ(hexOf(cell.data()), std::string(32, '0') + std::string(32, 'f') +
                                    "0000000000000001"
                                    "0000000000000001");

  Cell nearlyFull;
  // 112 zero bytes take 896 of the 1023 bits, leaving 127, one short of the 128 a value needs.
  nearlyFull.storeBytes(std::vector<uint8_t>(112, 0).data(), 112);  // 896 bits; 127 left
  EXPECT_EQ(thrown([&] { storeU128Dec(nearlyFull, "1"); }),
            "invalid_argument: Cell::storeUint: cell would exceed 1023 bits");
  // Bad text is reported as a parse error even though the cell also lacks room.
  EXPECT_EQ(thrown([&] { storeU128Dec(nearlyFull, "x"); }),
            "invalid_argument: parseU128Dec: non-digit in 'x'");
  // Both failed calls left the cell at its 896 bits.
  EXPECT_EQ(nearlyFull.bitLength(), 896u);
}

}  // namespace
