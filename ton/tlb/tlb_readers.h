// Small readers of TON's TL-B building blocks (amounts, addresses, snake strings) and the parsing
// of hashes and contract addresses given as text.
//
// The slice readers consume exactly the bits of their type and drop what the device does not need,
// so a layout that is shorter than its type fails with the slice's CellSliceError. Layout faults
// throw DeviceLayoutError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ton/boc/boc_cell.h"
#include "ton/tlb/cell_slice.h"

namespace infrastructure::ton::boc {

// addr_std without anycast: the workchain (the signed 8-bit field, widened) and the account id.
struct AddrStd {
  int32_t workchain = 0;
  Bytes32 hash{};
};

struct MaybeAddrStd {
  AddrStd addr;
  bool present = false;
};

// Skips a VarUInteger n: a byte count in bit_width(n - 1) bits (4 for n = 16, 3 for n = 7), then
// that many bytes.
void skipVarUInteger(CellSlice& slice, uint32_t n);

// Skips a CurrencyCollection: Grams (VarUInteger 16), then the extra-currency dictionary as a bit
// and, when the bit is 1, one reference (taken, not read).
void skipCurrencyCollection(CellSlice& slice);

// Reads a MsgAddressInt that must be addr_std ("MsgAddressInt: expected addr_std (tag 10)") without
// anycast ("MsgAddressInt: anycast not supported").
AddrStd loadMsgAddressInt(CellSlice& slice);

// addr_none (bits 00) gives present = false; anything else is read by loadMsgAddressInt.
MaybeAddrStd loadMaybeMsgAddressInt(CellSlice& slice);

// The bytes of a snake string: floor(bitLength / 8) bytes of each cell, following the first
// reference, for at most 16 cells (a 17th is not read). A null cell ends the text; a pruned branch
// throws DeviceLayoutError "readSnakeString: pruned branch on path". No prefix byte is interpreted.
std::string readSnakeString(const std::shared_ptr<BocCell>& first);

// 64 hex characters (either case) as 32 bytes. DeviceLayoutError "hashFromHex: expected 64 hex
// chars" or "hashFromHex: invalid hex char".
Bytes32 hashFromHex(const std::string& text);

// "<workchain>:<64 hex characters>" as a workchain and an account id. The workchain is read as
// std::stoi does (base 10, leading blanks and a sign accepted, trailing characters ignored) and
// kept as the full int value. Never throws: false on any fault, and the outputs are then left
// unchanged.
bool parseContractAddress(const std::string& text, int32_t& workchain, Bytes32& id);

}  // namespace infrastructure::ton::boc
