#include "ton/tlb/tlb_readers.h"

#include <bit>
#include <stdexcept>

#include "ton/boc/errors.h"

namespace infrastructure::ton::boc {

namespace {

constexpr int kMaxSnakeCells = 16;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hex characters into 32 bytes; false at the first character that is not a hex digit.
bool decodeHash64(const char* text, Bytes32& out) {
  for (size_t k = 0; k < 32; ++k) {
    const int hi = hexValue(text[2 * k]);
    const int lo = hexValue(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return false;
    out[k] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

void skipVarUInteger(CellSlice& slice, uint32_t n) {
  const auto width = static_cast<uint32_t>(std::bit_width(n == 0 ? 0u : n - 1));
  const uint64_t len = slice.loadUint(width);
  // width <= 32 keeps len below 2^32, but 8 * len may not fit the skip count: go in steps.
  for (uint64_t left = len * 8; left > 0;) {
    const uint32_t step = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
    slice.skipBits(step);
    left -= step;
  }
}

void skipCurrencyCollection(CellSlice& slice) {
  skipVarUInteger(slice, 16);
  if (slice.loadBit() == 1) slice.loadRef();
}

AddrStd loadMsgAddressInt(CellSlice& slice) {
  if (slice.loadUint(2) != 0b10)
    throw DeviceLayoutError("MsgAddressInt: expected addr_std (tag 10)");
  if (slice.loadBit() != 0) throw DeviceLayoutError("MsgAddressInt: anycast not supported");
  AddrStd a;
  a.workchain = static_cast<int8_t>(static_cast<uint8_t>(slice.loadUint(8)));
  a.hash = slice.loadBytes32();
  return a;
}

MaybeAddrStd loadMaybeMsgAddressInt(CellSlice& slice) {
  MaybeAddrStd out;
  if (slice.peekUint(2) == 0) {
    slice.skipBits(2);
    return out;
  }
  out.addr = loadMsgAddressInt(slice);
  out.present = true;
  return out;
}

std::string readSnakeString(const std::shared_ptr<BocCell>& first) {
  std::string text;
  const BocCell* cell = first.get();
  for (int n = 0; n < kMaxSnakeCells && cell != nullptr; ++n) {
    if (cell->type == CellType::PrunedBranch)
      throw DeviceLayoutError("readSnakeString: pruned branch on path");
    const size_t bytes = std::min<size_t>(cell->bitLength / 8, cell->data.size());
    text.append(cell->data.begin(), cell->data.begin() + static_cast<std::ptrdiff_t>(bytes));
    cell = cell->refs.empty() ? nullptr : cell->refs[0].get();
  }
  return text;
}

Bytes32 hashFromHex(const std::string& text) {
  if (text.size() != 64) throw DeviceLayoutError("hashFromHex: expected 64 hex chars");
  Bytes32 out;
  if (!decodeHash64(text.data(), out)) throw DeviceLayoutError("hashFromHex: invalid hex char");
  return out;
}

bool parseContractAddress(const std::string& text, int32_t& workchain, Bytes32& id) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  if (text.size() - colon - 1 != 64) return false;
  int wc = 0;
  try {
    wc = std::stoi(text.substr(0, colon));
  } catch (const std::exception&) {
    return false;
  }
  Bytes32 decoded;
  if (!decodeHash64(text.data() + colon + 1, decoded)) return false;
  workchain = wc;
  id = decoded;
  return true;
}

}  // namespace infrastructure::ton::boc
