// Helpers for the builder-cell and message tests: the @ton/core fixture, exception checks and an
// Ed25519 signer from a fixed seed.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "foundation/helpers.h"
#include "support/test_support.h"
#include "ton/cell.h"
#include "ton/messages.h"

// Readable failure output for the result records.
namespace infrastructure::ton {
inline void PrintTo(const ChargeTariff& t, std::ostream* os) {
  *os << "{fee=" << t.fee << " period=" << t.period << " profitShare=" << int(t.profitShare)
      << " validUntil=" << t.validUntil << " minBalance=" << t.minBalance
      << " signature=" << t.signature << "}";
}
template <typename Record>
void printCommon(const Record& r, std::ostream* os) {
  *os << "{contract=" << r.contract << " publicKey=" << r.publicKey << " seqno=" << r.seqno
      << " validUntil=" << r.validUntil << " signature=" << r.signature;
}
inline void PrintTo(const SignedCharge& r, std::ostream* os) {
  printCommon(r, os);
  *os << " queryId=" << r.queryId << " tariff=";
  PrintTo(r.tariff, os);
  *os << "}";
}
inline void PrintTo(const SignedSetNode& r, std::ostream* os) {
  printCommon(r, os);
  *os << " nodeAddress=" << r.nodeAddress << "}";
}
inline void PrintTo(const SignedReportStart& r, std::ostream* os) {
  printCommon(r, os);
  *os << " version=" << r.version << "}";
}
inline void PrintTo(const SignedRegisterInfo& r, std::ostream* os) {
  printCommon(r, os);
  *os << " dtype=" << r.dtype << " version=" << r.version << "}";
}
}  // namespace infrastructure::ton

namespace tontest {

// tests/ton/fixtures/messages.json, written by tests/ton/gen/gen_messages.mjs with @ton/core.
inline const nlohmann::json& messagesFixture() {
  static const nlohmann::json fixture = nlohmann::json::parse(testsupport::readBytes(
      std::string(CORVANE_SOURCE_DIR) + "/tests/ton/fixtures/messages.json"));
  return fixture;
}

inline std::string hexOf(const std::array<uint8_t, 32>& bytes) {
  return hex_encode(bytes.data(), bytes.size());
}
inline std::string hexOf(const std::vector<uint8_t>& bytes) {
  return hex_encode(bytes.data(), bytes.size());
}

// Runs fn and returns "<exception type>: <text>", or "(no exception)". Comparing one string
// shows both the type and the text in a failure.
template <typename F>
std::string thrown(F&& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::bad_function_call&) {
    return "bad_function_call";
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "(no exception)";
}

// A Signer making the Ed25519 signature of the seed's key pair, and remembering the last digest.
struct SeedSigner {
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::vector<uint8_t> lastDigest;
  int calls = 0;

  explicit SeedSigner(const std::string& seedHex) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    const auto seed = hex_decode_fixed(seedHex);
    crypto_sign_seed_keypair(publicKey.data(), secret.data(), seed.data());
  }

  std::string publicKeyHex() const { return hex_encode(publicKey.data(), publicKey.size()); }

  infrastructure::ton::Signer signer() {
    return [this](const std::vector<uint8_t>& digest) {
      ++calls;
      lastDigest = digest;
      std::vector<uint8_t> sig(crypto_sign_BYTES);
      crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret.data());
      return sig;
    };
  }
};

// Requires "cell" to equal a cell described by the generator (bits, references, hash, depth).
inline void expectCellEquals(const infrastructure::ton::Cell& cell, const nlohmann::json& want) {
  EXPECT_EQ(cell.bitLength(), want.at("bitLength").get<uint64_t>());
  EXPECT_EQ(hexOf(cell.data()), want.at("data").get<std::string>());
  EXPECT_EQ(hexOf(cell.hash()), want.at("hash").get<std::string>());
  EXPECT_EQ(cell.depth(), want.at("depth").get<int>());
  const auto& refs = want.at("refs");
  ASSERT_EQ(cell.refs().size(), refs.size());
  for (size_t i = 0; i < refs.size(); ++i) expectCellEquals(*cell.refs()[i], refs[i]);
}

}  // namespace tontest
