// Owners' shell commands: the signed Command that "/cmd" carries, its checks, its execution and
// the signed reply that goes back.
//
// A command is a JSON object
//   {"uuid", "ts", "sender", "receiver", "hash", "sign", "body"}
// signed by its sender (an owner's Ed25519 key, hex) over the command digest
//   SHA-256(uuid || decimal ts || sender || receiver || body)
// (plain concatenation, "-" in front of a negative ts). "hash" must be present and not empty but
// is never compared with anything: only "sign" over the computed digest counts. The body is the
// base64 of a 12-byte nonce, the ChaCha20-Poly1305 ciphertext and its tag of the command text,
// under the key that the sender's key and the device's key agree on (SodiumCrypto).
//
// The device answers with a CommandReply: a fresh version-4 UUID, the current time, the device's
// own key as sender, the command's receiver, the reply digest in hex, the device's signature of
// that digest (base64) and the encrypted output.
//
// CommandExecution keeps no state; every function may be called from any thread at once. It uses
// the process-wide identity (infrastructure::crypto::deviceCrypto()), which must be loaded before.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/command_executor.h"

namespace application {

// The signed command of "/cmd".
struct Command {
  std::string uuid;      // request id chosen by the owner
  int64_t ts = 0;        // Unix seconds when the owner made the command
  std::string sender;    // the owner's Ed25519 public key, hex
  std::string receiver;  // the device's contract address
  std::string hash;      // must be present and not empty; not compared
  std::string sign;      // base64 Ed25519 signature of the command digest by `sender`
  std::string body;      // base64 of nonce, ciphertext and tag of the command text
};

// The reply to an executed command.
struct CommandReply {
  std::string uuid;      // fresh version-4 UUID, 36 lower-case characters
  int64_t ts = 0;        // Unix seconds when the reply was made
  std::string sender;    // the device's Ed25519 public key (hex)
  std::string receiver;  // the command's receiver, unchanged
  std::string hash;      // hex of the reply digest
  std::string sign;      // base64 of the device's signature of the 32 digest bytes
  std::string body;      // the encrypted output (base64)

  // {"body","hash","receiver","sender","sign","ts","uuid"} (ts as a JSON integer); dump() of it
  // is compact with sorted members.
  nlohmann::json toJson() const;
};

class CommandExecution {
 public:
  // A uuid longer than this is refused: it is part of the replay guard's key, which must stay
  // small.
  static constexpr std::size_t kMaxUuidLength = 128;

  // Reads a Command from the body bytes: strict JSON (no comments), every member required,
  // strings for all but "ts". Throws the JSON library's exception (its text names the problem)
  // for a body that is not JSON, a missing member or one of the wrong type. "ts" must be a whole
  // number within the signed 64-bit range; anything else (a fraction, 1e400, 2^64) throws
  // std::runtime_error "CommandExecution::parseCommand: ts is not a whole number in range"
  // instead of being cast.
  static Command parseCommand(const std::string& body);

  // True when uuid is not empty and at most kMaxUuidLength characters, ts is not 0, and sender,
  // receiver, hash, sign and body are not empty. Otherwise logs the first failing field at DEBUG
  // ("CommandExecution: uuid empty", "... uuid too long", "... ts zero", "... sender empty",
  // "... receiver empty", "... hash empty", "... sign empty", "... body empty") and returns
  // false.
  static bool validate(const Command& command);

  // The 32-byte command digest (above).
  static std::array<uint8_t, 32> computeHash(const Command& command);

  // Whether `sign` is the sender's Ed25519 signature of the digest. False, never an exception,
  // for malformed hex or base64 and keys or signatures of the wrong length.
  static bool verifySignature(const Command& command);

  // Decrypts the body with the key agreed with the sender, runs the text through `executor` and
  // returns the output encrypted for the sender (base64 of a fresh nonce, ciphertext and tag).
  // A command that cannot be started is no failure: its output is "error: " followed by the
  // executor's exception text. Throws the crypto adapter's exceptions when the body cannot be
  // decrypted (bad base64, too short, failed authentication, bad sender key) or the output
  // cannot be encrypted. Blocks for as long as the command runs (there is no time-out).
  static std::string execute(const Command& command,
                             const application::ports::CommandExecutor& executor);

  // The reply to `command` whose encrypted output is `encryptedOutput`, made at `now` (Unix
  // seconds): fresh UUID, the device's key, digest and signature. Throws the crypto adapter's
  // exception when the keys are not loaded.
  static CommandReply buildReply(const Command& command, const std::string& encryptedOutput,
                                 int64_t now);

  // A random version-4 UUID (RFC 4122) in its 36-character lower-case text form.
  static std::string newUuid();
};

}  // namespace application
