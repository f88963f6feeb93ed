// An owner of the device as the tests play it: its own Ed25519 key pair, and the signing and
// ChaCha20-Poly1305 encryption an owner's app does, written against libsodium directly so that
// the agent's own crypto code is checked, not reused.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace agenttest {

inline std::string toHex(const uint8_t* bytes, size_t length) {
  std::string text(length * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, length);
  text.pop_back();
  return text;
}

inline std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> bytes(text.size() / 2);
  size_t length = 0;
  if (sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                     nullptr) != 0) {
    throw std::runtime_error("fromHex: bad hex");
  }
  bytes.resize(length);
  return bytes;
}

inline std::string toBase64(const uint8_t* bytes, size_t length) {
  std::string text(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

inline std::vector<uint8_t> fromBase64(const std::string& text) {
  std::vector<uint8_t> bytes(text.size());
  size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("fromBase64: bad base64");
  }
  bytes.resize(length);
  return bytes;
}

inline std::array<uint8_t, 32> sha256(const std::string& text) {
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return digest;
}

class TestOwner {
 public:
  TestOwner() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(pk_.data(), sk_.data());
  }

  std::string publicHex() const { return toHex(pk_.data(), pk_.size()); }

  std::string signBase64(const uint8_t* message, size_t length) const {
    uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, message, length, sk_.data());
    return toBase64(signature, sizeof signature);
  }
  std::string signBase64(const std::string& message) const {
    return signBase64(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  }

  // The ChaCha20-Poly1305 key agreed with the device named by its Ed25519 key (hex).
  std::array<uint8_t, 32> sharedKey(const std::string& deviceSignHex) const {
    const std::vector<uint8_t> devicePk = fromHex(deviceSignHex);
    uint8_t deviceX[32];
    uint8_t ownX[32];
    if (crypto_sign_ed25519_pk_to_curve25519(deviceX, devicePk.data()) != 0) {
      throw std::runtime_error("device key does not convert");
    }
    crypto_sign_ed25519_sk_to_curve25519(ownX, sk_.data());
    std::array<uint8_t, 32> shared{};
    if (crypto_scalarmult(shared.data(), ownX, deviceX) != 0) throw std::runtime_error("x25519");
    return shared;
  }

  // base64(nonce || ciphertext || tag) of `text` for the device.
  std::string encryptFor(const std::string& deviceSignHex, const std::string& text) const {
    const std::array<uint8_t, 32> key = sharedKey(deviceSignHex);
    std::vector<uint8_t> out(12 + text.size() + 16);
    randombytes_buf(out.data(), 12);
    unsigned long long sealed = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        out.data() + 12, &sealed, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
        nullptr, 0, nullptr, out.data(), key.data());
    return toBase64(out.data(), 12 + sealed);
  }

  // The plain text of an encrypted body from the device; throws when it does not open.
  std::string decryptFrom(const std::string& deviceSignHex, const std::string& body) const {
    const std::array<uint8_t, 32> key = sharedKey(deviceSignHex);
    const std::vector<uint8_t> data = fromBase64(body);
    if (data.size() < 28) throw std::runtime_error("body too short");
    std::string plain(data.size() - 28, '\0');
    unsigned long long length = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<uint8_t*>(plain.data()), &length,
                                                  nullptr, data.data() + 12, data.size() - 12,
                                                  nullptr, 0, data.data(), key.data()) != 0) {
      throw std::runtime_error("body does not open");
    }
    plain.resize(length);
    return plain;
  }

  // A complete signed command running `text` on the device `receiver`.
  nlohmann::json command(const std::string& deviceSignHex, const std::string& receiver,
                         const std::string& text, const std::string& uuid, int64_t ts) const {
    const std::string body = encryptFor(deviceSignHex, text);
    const std::array<uint8_t, 32> digest =
        sha256(uuid + std::to_string(ts) + publicHex() + receiver + body);
    return nlohmann::json{{"uuid", uuid},
                          {"ts", ts},
                          {"sender", publicHex()},
                          {"receiver", receiver},
                          {"hash", toHex(digest.data(), digest.size())},
                          {"sign", signBase64(digest.data(), digest.size())},
                          {"body", body}};
  }

 private:
  std::array<uint8_t, 32> pk_{};
  std::array<uint8_t, 64> sk_{};
};

// Whether `reply` (a "/cmd" reply object) is signed by the device key `deviceSignHex` over the
// digest of its fields, and its hash is that digest in hex.
inline bool replyIsSigned(const nlohmann::json& reply, const std::string& deviceSignHex) {
  const std::string text =
      reply.at("uuid").get<std::string>() + std::to_string(reply.at("ts").get<int64_t>()) +
      reply.at("sender").get<std::string>() + reply.at("receiver").get<std::string>() +
      reply.at("body").get<std::string>();
  const std::array<uint8_t, 32> digest = sha256(text);
  if (reply.at("hash").get<std::string>() != toHex(digest.data(), digest.size())) return false;
  const std::vector<uint8_t> signature = fromBase64(reply.at("sign").get<std::string>());
  const std::vector<uint8_t> key = fromHex(deviceSignHex);
  return signature.size() == 64 && key.size() == 32 &&
         crypto_sign_verify_detached(signature.data(), digest.data(), digest.size(), key.data()) ==
             0;
}

}  // namespace agenttest
