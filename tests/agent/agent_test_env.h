// What the device API's tests share: the process-wide identity and device state set up in a
// temporary folder, a way to call a handler with a request body, and the node's and owners'
// signatures made with libsodium directly.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "agent/agent_test_owner.h"
#include "agent/api/request_reply.h"
#include "coap/wire/coap_message.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/device_state.h"
#include "foundation/storage/file_device_state.h"
#include "support/test_support.h"

namespace agenttest {

// Loads a fresh identity into deviceCrypto() and points the state store at a contract file in a
// temporary folder, once for the test binary.
class AgentEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    infrastructure::crypto::deviceCrypto().loadOrGenerate(dir_->file("keys.json"));
    infrastructure::storage::fileDeviceState.contractPath = dir_->file("contract.json");
  }
  void TearDown() override {
    infrastructure::storage::fileDeviceState.contractPath.clear();
    dir_.reset();
  }
  static std::string contractPath() {
    return infrastructure::storage::fileDeviceState.contractPath;
  }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
};

inline const std::string& deviceKey() {
  return infrastructure::crypto::deviceCrypto().publicSignHex();
}

const std::string kAddress = "0:" + std::string(64, 'd');

// Replaces the live device record (as a locked change, without saving).
inline void setState(const DeviceState& state) {
  infrastructure::storage::fileDeviceState.changeInMemory([&](DeviceState& live) {
    live = state;
    return true;
  });
}

inline DeviceState liveState() { return infrastructure::storage::fileDeviceState.snapshot(); }

// A bound, unlocked device owned by `owner`.
inline DeviceState boundState(const TestOwner& owner) {
  DeviceState state;
  state.name = "test-device";
  state.address = kAddress;
  state.ownerPublicKeys[owner.publicHex()] = "1";
  return state;
}

// What a handler answered.
struct Answer {
  int code = -1;
  std::string text;
};

// "2.05" for 0x45.
inline std::string codeText(int code) {
  char text[24];
  std::snprintf(text, sizeof text, "%d.%02d", (code >> 5) & 7, code & 0x1f);
  return text;
}

inline std::string payloadOf(const struct CoAPMessage* message) {
  size_t length = 0;
  const uint8_t* bytes = CoAPMessage_GetPayload(message, &length, 0);
  return bytes == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(bytes), length);
}

// Calls a device API core as the relay does: a request with `body`, a reply preset to 2.05.
inline Answer callHandler(deviceapi::Handler handler, const std::string& body,
                          uint8_t method = COAP_CODE_POST) {
  deviceapi::Reply reply;
  handler(deviceapi::Request{"", method, body}, &reply);
  return Answer{reply.code, reply.payload};
}

// The node: its own key pair, signing minute stamps.
class TestNode {
 public:
  TestNode() { crypto_sign_keypair(pk_, sk_); }
  std::string publicHex() const { return toHex(pk_, sizeof pk_); }
  // The base64 signature of the UTC minute stamp of `unixTime`.
  std::string stamp(int64_t unixTime) const {
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &utc);
    uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const uint8_t*>(text), length, sk_);
    return toBase64(signature, sizeof signature);
  }

 private:
  uint8_t pk_[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk_[crypto_sign_SECRETKEYBYTES];
};

inline int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Waits, when the current minute has less than `seconds` left, until the next one begins: a test
// that signs stamps of this minute and the one before must not see the minute turn meanwhile.
inline void awaitMinuteWithRoom(int64_t seconds = 5) {
  while (60 - unixNow() % 60 < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace agenttest
