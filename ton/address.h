// Contract addresses and 128-bit amounts as the device receives them in text.
//
// Addresses come as "wc:64-hex-chars" (raw) or as the 48-character friendly form in base64url or
// standard base64; amounts (fees, balances) as unsigned decimal text of up to 128 bits. These
// parsers are pure and keep no state.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ton/cell.h"

namespace infrastructure::ton {

// A basic account address: workchain and 256-bit account hash. A zero-initialised value has
// workchain 0 and an all-zero hash.
struct StdAddress {
  int8_t workchain = 0;
  std::array<uint8_t, 32> hash{};

  bool operator==(const StdAddress&) const = default;
};

// Parses a contract address.
// - Friendly form (no ':' in the text): '-' and '_' are read as '+' and '/', so base64url and
//   standard base64 are both accepted; the text must decode to 36 bytes: flags, workchain, the
//   32-byte hash, a 2-byte checksum. The flags and the checksum are not examined.
//   Throws std::invalid_argument "parseAddress: friendly address must decode to 36 bytes", or
//   base64_decode's own error for a character outside both alphabets.
// - Raw form "wc:hex": the text before the first ':' is read by std::stoi (leading blanks and a
//   sign accepted, anything after the number ignored; no number -> std::invalid_argument "stoi",
//   outside int -> std::out_of_range "stoi"). A workchain outside -128..127 throws
//   std::invalid_argument "parseAddress: workchain out of range -128..127: <number>"; it is not
//   cut to 8 bits, which would silently name another account. The text after the ':' must be
//   hex of exactly 32 bytes: hex_decode's errors, else std::invalid_argument
//   "parseAddress: raw hash must be 32 bytes".
StdAddress parseAddress(const std::string& text);

// An unsigned 128-bit value in two halves.
struct U128 {
  uint64_t high = 0;
  uint64_t low = 0;

  bool operator==(const U128&) const = default;
};

// Parses unsigned decimal text: digits only (no sign, blank or separator; leading zeros are
// fine). Throws std::invalid_argument "parseU128Dec: empty" or
// "parseU128Dec: non-digit in '<text>'", and std::out_of_range
// "parseU128Dec: value exceeds uint128: <text>" for a value of 2^128 or more.
U128 parseU128Dec(const std::string& text);

// Appends parseU128Dec(text) to "cell" as a 128-bit big-endian field (high half first).
// Throws the errors of parseU128Dec (before anything is stored) and of Cell::storeUint.
void storeU128Dec(Cell& cell, const std::string& text);

}  // namespace infrastructure::ton
