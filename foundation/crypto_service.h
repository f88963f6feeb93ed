// Port: the device's signing and encryption identity.
//
// Implemented by infrastructure::crypto::SodiumCrypto. Keys travel as lower-case hex, signatures
// and ciphertexts as standard base64 with "=" padding. Every operation is const and may be called
// from any number of threads once the implementation has its keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace application::ports {

class CryptoService {
 public:
  virtual ~CryptoService() = default;

  // Hex of the device's Ed25519 public key (64 characters).
  virtual const std::string& publicKey() const = 0;

  // The 64-byte Ed25519 detached signature of `message` with the device key.
  virtual std::vector<uint8_t> sign(const std::vector<uint8_t>& message) const = 0;

  // Whether `signatureBase64` is a valid Ed25519 signature of `message` by the key
  // `publicKeyHex`. Malformed hex or base64 and wrong lengths give false, never an exception.
  virtual bool verify(const std::string& publicKeyHex, const std::vector<uint8_t>& message,
                      const std::string& signatureBase64) const = 0;

  // Opens a NaCl box (X25519, XSalsa20-Poly1305) sent to the device's box identity:
  // `boxBase64` is base64 of the 24-byte nonce followed by the box.
  virtual std::string decrypt(const std::string& boxBase64,
                              const std::string& senderNaclPublicKeyHex) const = 0;

  // IETF ChaCha20-Poly1305 under the key agreed with the peer named by its Ed25519 public key.
  // Result: base64 of the 12-byte nonce, the ciphertext and the 16-byte tag.
  virtual std::string encryptChaCha20Poly1305(const std::vector<uint8_t>& plaintext,
                                              const std::string& peerPublicKeyHex) const = 0;

  // The reverse of encryptChaCha20Poly1305, with the sender named by its Ed25519 public key.
  virtual std::string decryptChaCha20Poly1305(const std::string& ciphertextBase64,
                                              const std::string& peerPublicKeyHex) const = 0;
};

}  // namespace application::ports
