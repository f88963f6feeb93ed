/*
 * Parses TON addresses and decimal 128-bit amounts. parseAddress picks the raw "workchain:hex"
 * form when the text has a colon, and the base64 friendly form otherwise; both produce a
 * StdAddress of a signed workchain byte and a 32-byte hash. parseU128Dec converts a decimal string
 * to a high/low pair, and storeU128Dec writes that pair into a cell as 128 bits.
 */
#include "ton/address.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "foundation/helpers.h"

namespace infrastructure::ton {

namespace {

StdAddress parseFriendly(const std::string& text) {
  std::string standard = text;
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  // URL-safe base64 is mapped onto the standard alphabet first. The decoded bytes hold the
  // workchain in byte 1 and the hash in bytes 2 to 33.
  const std::vector<uint8_t> bytes = base64_decode(standard);
  if (bytes.size() != 36) {
    throw std::invalid_argument("parseAddress: friendly address must decode to 36 bytes");
  }
  StdAddress out;
  out.workchain = static_cast<int8_t>(bytes[1]);
  std::copy(bytes.begin() + 2, bytes.begin() + 34, out.hash.begin());
  return out;
}

StdAddress parseRaw(const std::string& text, size_t colon) {
  // std::stoi throws on a prefix that is not a number; the range check keeps the value within a
  // signed byte, so "-1:…" gives workchain -1.
  const int workchain = std::stoi(text.substr(0, colon));
  if (workchain < -128 || workchain > 127) {
    throw std::invalid_argument("parseAddress: workchain out of range -128..127: " +
                                std::to_string(workchain));
  }
  const std::vector<uint8_t> bytes = hex_decode(text.substr(colon + 1));
  if (bytes.size() != 32) throw std::invalid_argument("parseAddress: raw hash must be 32 bytes");
  StdAddress out;
  out.workchain = static_cast<int8_t>(workchain);
  std::copy(bytes.begin(), bytes.end(), out.hash.begin());
  return out;
}

}  // namespace

StdAddress parseAddress(const std::string& text) {
  const size_t colon = text.find(':');
  // Any colon selects the raw form.
  return colon == std::string::npos ? parseFriendly(text) : parseRaw(text, colon);
}

U128 parseU128Dec(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("parseU128Dec: empty");
  // Four 32-bit limbs, least significant first: each step multiplies by ten with the carry
  // rippling upwards, and a carry out of the top limb means the value no longer fits.
  uint32_t limbs[4] = {0, 0, 0, 0};
  for (char ch : text) {
    if (ch < '0' || ch > '9') {
      throw std::invalid_argument("parseU128Dec: non-digit in '" + text + "'");
    }
    uint64_t carry = static_cast<uint64_t>(ch - '0');
    for (uint32_t& limb : limbs) {
      const uint64_t v = static_cast<uint64_t>(limb) * 10u + carry;
      limb = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) throw std::out_of_range("parseU128Dec: value exceeds uint128: " + text);
  }
  U128 out;
  // Limbs 3 and 2 form the high half. For example, "4294967296" sets limbs[1] to 1, so low is 1 <<
  // 32 and high is 0.
  out.high = (static_cast<uint64_t>(limbs[3]) << 32) | limbs[2];
  out.low = (static_cast<uint64_t>(limbs[1]) << 32) | limbs[0];
  return out;
}

void storeU128Dec(Cell& cell, const std::string& text) {
  const U128 value = parseU128Dec(text);
  // Both halves must fit before either is stored, so a failure leaves the cell unchanged.
  if (128 > Cell::kMaxBits - cell.bitLength()) {
    throw std::invalid_argument("Cell::storeUint: cell would exceed 1023 bits");
  }
  // The high half is stored first, so the 128 bits read as one big-endian number.
  cell.storeUint(value.high, 64);
  cell.storeUint(value.low, 64);
}

}  // namespace infrastructure::ton
