// "/sign": the owner's checks, the replay guard's record and the device's signature.
#include "agent/api/sign_resource.h"

#include <sodium.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/api/json_number.h"
#include "agent/guards/command_replay_guard.h"
#include "agent/node/node_text.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"

namespace deviceapi {

namespace {

using application::CommandReplayGuard;
using infrastructure::crypto::SodiumCrypto;
using infrastructure::storage::fileDeviceState;

// Copies the digest into a vector, the form in which verifyDetached is handed the signed bytes
// here.
std::vector<uint8_t> bytesOf(const std::array<uint8_t, 32>& digest) {
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

// What a "/sign" request asks for: the owner-signed digest and the box key, which the owner's
// signature does not cover but which decides whether the box opens.
CommandReplayGuard::Digest signRequestContent(const std::string& address, const std::string& box,
                                              const std::string& boxKey, int64_t ts,
                                              const std::string& uuid) {
  // The owner's signature does not cover "k". Hashing the signed digest with the box key's bytes
  // means two requests that differ only in "k" hand the guard different digests.
  const std::array<uint8_t, 32> signedDigest = signRequestDigest(address, box, ts, uuid);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, signedDigest.data(), signedDigest.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const uint8_t*>(boxKey.data()), boxKey.size());
  CommandReplayGuard::Digest digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return digest;
}

}  // namespace

std::array<uint8_t, 32> signRequestDigest(const std::string& address, const std::string& box,
                                          int64_t ts, const std::string& uuid) {
  // Each part follows a NUL. For address "a", box "b", ts 5 and uuid "u" the message is
  // "corvane-sign", NUL, "a", NUL, "b", NUL, "5", NUL, "u". The separators keep ("ab","c") apart
  // from ("a","bc").
  std::string message = "corvane-sign";
  for (const std::string& part : {address, box, std::to_string(ts), uuid}) {
    message.push_back('\0');
    message += part;
  }
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const uint8_t*>(message.data()),
                     message.size());
  return digest;
}

void sign(const Request& request, Reply* reply) {
  logDebugLimited("deviceapi::sign: received request");
  nlohmann::json body;
  // A body that does not parse is answered 4.00 with the parser's own text.
  try {
    body = parseJson(request.body);
  } catch (const std::exception& e) {
    respond(reply, kBadRequest, e.what());
    return;
  }
  std::string box, senderKey, ownerKey, ownerSignature, uuid;
  int64_t ts = 0;
  try {
    box = body.at("b").get<std::string>();
    senderKey = body.at("k").get<std::string>();
    ownerKey = body.at("ow").get<std::string>();
    ownerSignature = body.at("os").get<std::string>();
    uuid = body.at("uuid").get<std::string>();
    // An empty result makes ts fail. Throwing it here gives it the same 4.00 answer as a missing
    // or mistyped field.
    const std::optional<int64_t> stamp =
        application::jsonWholeNumber(body.at("ts"), INT64_MIN, INT64_MAX);
    if (!stamp) throw std::runtime_error("ts is not a whole number in range");
    ts = *stamp;
  } catch (const std::exception& e) {
    // The exact cause goes only to the limited debug log. The reply names all six fields.
    logDebugLimited("deviceapi::sign: missing required field: %s", std::string(e.what()));
    respond(reply, kBadRequest, "missing required field (b, k, ow, os, uuid, ts)");
    return;
  }
  // The uuid is bounded before the owner or the guard sees it. Empty and over-long uuids are
  // refused 4.00.
  if (uuid.empty()) {
    respond(reply, kBadRequest, "uuid must not be empty");
    return;
  }
  if (uuid.size() > CommandReplayGuard::kMaxUuidLength) {
    respond(reply, kBadRequest, "uuid too long");
    return;
  }
  // Registration is checked before the signature, so an unknown key is refused 4.01 without a
  // verification.
  if (!fileDeviceState.isOwner(ownerKey)) {
    logDebugLimited("deviceapi::sign: caller not a registered owner: %s",
                    application::escapeForLog(ownerKey, 19));
    respond(reply, kUnauthorized, "caller is not a registered owner");
    return;
  }
  // The owner signs the device's own current address. A request signed for another address fails
  // verification here.
  const std::string address = fileDeviceState.snapshot().address;
  if (!SodiumCrypto::verifyDetached(ownerKey, bytesOf(signRequestDigest(address, box, ts, uuid)),
                                    ownerSignature)) {
    logDebugLimited("deviceapi::sign: owner signature verification failed");
    respond(reply, kUnauthorized, "invalid owner signature");
    return;
  }
  // This digest, not the signed one, is what the guard stores and compares for this uuid and
  // owner.
  const CommandReplayGuard::Digest digest = signRequestContent(address, box, senderKey, ts, uuid);
  const CommandReplayGuard::Admission admission =
      CommandReplayGuard::instance().admit(uuid, ownerKey, ts, digest, nowSeconds());
  // A repeat of a request whose signature was stored gets that same hex text again, 2.05, without
  // decrypting or signing.
  if (admission.verdict == CommandReplayGuard::Verdict::Repeat) {
    // The signature that went out before, in case it was lost.
    respond(reply, kContent, admission.reply);
    return;
  }
  // Every other verdict that is not Accepted (a uuid reused with other content, or one the guard
  // calls stale) is refused 4.01.
  if (admission.verdict != CommandReplayGuard::Verdict::Accepted) {
    logDebugLimited("deviceapi::sign: replay or stale request uuid=%s",
                    application::escapeForLog(uuid));
    respond(reply, kUnauthorized, "replayed or stale request");
    return;
  }
  // From here the request is already recorded. storeReply is reached only when signing succeeds.
  const auto& crypto = infrastructure::crypto::deviceCrypto();
  std::string plain;
  try {
    // The box opens with the sender's key "k". A failure is answered 4.00 with its text.
    plain = crypto.decrypt(box, senderKey);
  } catch (const std::exception& e) {
    logLimited(LogLevel::Error, "deviceapi::sign: decrypt: %s", e.what());
    respond(reply, kBadRequest, e.what());
    return;
  }
  std::vector<uint8_t> data;
  try {
    // The decrypted text is base64. Its decoded bytes, not the text, are what the device signs.
    data = base64_decode(plain);
  } catch (const std::exception& e) {
    logLimited(LogLevel::Error, "deviceapi::sign: base64 decode: %s", e.what());
    respond(reply, kBadRequest, e.what());
    return;
  }
  try {
    const std::vector<uint8_t> signature = crypto.sign(data);
    std::string text = hex_encode(signature.data(), signature.size());
    // The reply is set before the text is moved into the guard. Later repeats get these same
    // characters. When signing throws, the answer is 5.00 and no reply is stored.
    respond(reply, kContent, text);
    CommandReplayGuard::instance().storeReply(uuid, ownerKey, digest, std::move(text));
  } catch (const std::exception& e) {
    respond(reply, kInternalError, e.what());
  }
}

}  // namespace deviceapi
