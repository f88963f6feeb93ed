#include "agent/api/command_execution.h"

#include <sodium.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

#include "agent/api/json_number.h"
#include "agent/node/node_text.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"

namespace application {

namespace {

// SHA-256 over the plain concatenation of the five texts, as both the command and the reply are
// digested.
std::array<uint8_t, 32> digestOf(const std::string& uuid, int64_t ts, const std::string& sender,
                                 const std::string& receiver, const std::string& body) {
  const std::string text = uuid + std::to_string(ts) + sender + receiver + body;
  std::array<uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  return digest;
}

std::string requiredString(const nlohmann::json& object, const char* name) {
  return object.at(name).get<std::string>();
}

}  // namespace

nlohmann::json CommandReply::toJson() const {
  return nlohmann::json{{"uuid", uuid}, {"ts", ts},     {"sender", sender}, {"receiver", receiver},
                        {"hash", hash}, {"sign", sign}, {"body", body}};
}

Command CommandExecution::parseCommand(const std::string& body) {
  const nlohmann::json object = parseJson(body);
  Command command;
  command.uuid = requiredString(object, "uuid");
  const std::optional<int64_t> ts = jsonWholeNumber(object.at("ts"), INT64_MIN, INT64_MAX);
  if (!ts)
    throw std::runtime_error("CommandExecution::parseCommand: ts is not a whole number in range");
  command.ts = *ts;
  command.sender = requiredString(object, "sender");
  command.receiver = requiredString(object, "receiver");
  command.hash = requiredString(object, "hash");
  command.sign = requiredString(object, "sign");
  command.body = requiredString(object, "body");
  return command;
}

bool CommandExecution::validate(const Command& command) {
  const char* failure = nullptr;
  if (command.uuid.empty()) {
    failure = "CommandExecution: uuid empty";
  } else if (command.uuid.size() > kMaxUuidLength) {
    failure = "CommandExecution: uuid too long";
  } else if (command.ts == 0) {
    failure = "CommandExecution: ts zero";
  } else if (command.sender.empty()) {
    failure = "CommandExecution: sender empty";
  } else if (command.receiver.empty()) {
    failure = "CommandExecution: receiver empty";
  } else if (command.hash.empty()) {
    failure = "CommandExecution: hash empty";
  } else if (command.sign.empty()) {
    failure = "CommandExecution: sign empty";
  } else if (command.body.empty()) {
    failure = "CommandExecution: body empty";
  }
  if (failure == nullptr) return true;
  logDebugLimited(failure);
  return false;
}

std::array<uint8_t, 32> CommandExecution::computeHash(const Command& command) {
  return digestOf(command.uuid, command.ts, command.sender, command.receiver, command.body);
}

bool CommandExecution::verifySignature(const Command& command) {
  const std::array<uint8_t, 32> digest = computeHash(command);
  return infrastructure::crypto::SodiumCrypto::verifyDetached(
      command.sender, std::vector<uint8_t>(digest.begin(), digest.end()), command.sign);
}

std::string CommandExecution::execute(const Command& command,
                                      const application::ports::CommandExecutor& executor) {
  if (debugEnabled) {
    logMessage(LogLevel::Debug, "CommandExecution::execute uuid=%s sender=%s receiver=%s",
               application::escapeForLog(command.uuid).c_str(),
               application::escapeForLog(command.sender).c_str(),
               application::escapeForLog(command.receiver).c_str());
  }
  const auto& crypto = infrastructure::crypto::deviceCrypto();
  const std::string plain = crypto.decryptChaCha20Poly1305(command.body, command.sender);
  if (debugEnabled) {
    logMessage(LogLevel::Debug, "CommandExecution::execute decrypted (len=%zu)", plain.size());
  }
  std::string output;
  try {
    output = executor.execute(plain);
  } catch (const std::exception& e) {
    // The owner learns why the command did not start from the reply, like any other output.
    output = std::string("error: ") + e.what();
  }
  return crypto.encryptChaCha20Poly1305(std::vector<uint8_t>(output.begin(), output.end()),
                                        command.sender);
}

CommandReply CommandExecution::buildReply(const Command& command,
                                          const std::string& encryptedOutput, int64_t now) {
  const auto& crypto = infrastructure::crypto::deviceCrypto();
  CommandReply reply;
  reply.uuid = newUuid();
  reply.ts = now;
  reply.sender = crypto.publicSignHex();
  reply.receiver = command.receiver;
  reply.body = encryptedOutput;
  const std::array<uint8_t, 32> digest =
      digestOf(reply.uuid, reply.ts, reply.sender, reply.receiver, reply.body);
  reply.hash = hex_encode(digest.data(), digest.size());
  const std::vector<uint8_t> signature =
      crypto.sign(std::vector<uint8_t>(digest.begin(), digest.end()));
  reply.sign = base64_encode(signature.data(), signature.size());
  return reply;
}

std::string CommandExecution::newUuid() {
  uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace application
