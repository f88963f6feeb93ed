/*
 * Parses the device contract's data cell into DeviceDataV2 and keeps the allowlist that maps a
 * contract code hash to that parser. The parse runs in a fixed chain: readRoot returns the
 * reference to child1, readChild1 the reference to child2, and readChild2 the owners dictionary
 * root. Each step fills its own fields of the same DeviceDataV2. Every cell in the chain passes
 * readable before it is sliced, and the owner dictionary is walked last, bounded by kMaxOwnerKeys
 * leaves.
 */
#include "ton/records/device_data.h"

#include "ton/boc/errors.h"
#include "ton/tlb/cell_slice.h"
#include "ton/tlb/hashmap.h"
#include "ton/tlb/tlb_readers.h"

namespace infrastructure::ton::boc {

namespace {

constexpr uint32_t kOwnerKeyBits = 256;

// Each byte gives two digits, high nibble first, so a 32-byte key becomes the 64-character owners
// key.
std::string lowerHex(const Bytes32& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The parser reads inside these cells: a pruned branch would hand it the proof's stored hashes as
// if they were the contract's settings.
const std::shared_ptr<BocCell>& readable(const std::shared_ptr<BocCell>& cell) {
  if (!cell) throw DeviceLayoutError("device data cell: null");
  if (cell->type == CellType::PrunedBranch)
    throw DeviceLayoutError("device data cell: pruned branch on path");
  return cell;
}

std::shared_ptr<BocCell> readRoot(const std::shared_ptr<BocCell>& root, DeviceDataV2& out) {
  CellSlice s(readable(root));
  if (s.loadBit() == 0)
    throw DeviceLayoutError("device data cell: state prefix bit == 0 (not-yet-run account)");
  out.devicePublicKey = s.loadBytes32();
  loadMsgAddressInt(s);
  loadMsgAddressInt(s);
  return s.loadRef();
}

std::shared_ptr<BocCell> readChild1(const std::shared_ptr<BocCell>& child1, DeviceDataV2& out) {
  CellSlice s(readable(child1));
  loadMsgAddressInt(s);
  loadMsgAddressInt(s);
  const MaybeAddrStd node = loadMaybeMsgAddressInt(s);
  out.hasNode = node.present;
  out.nodeWorkchain = node.addr.workchain;
  out.nodeHash = node.addr.hash;
  // References are taken in order. These three are loaded only so that the next loadRef returns
  // child2, and they are never checked for pruning.
  for (int k = 0; k < 3; ++k) s.loadRef();
  s.skipBits(32);
  out.lock = s.loadBit() == 1;
  out.stat = s.loadBit() == 1;
  out.events = s.loadBit() == 1;
  return s.loadRef();
}

// Returns the owners dictionary, or null when the contract has none.
std::shared_ptr<BocCell> readChild2(const std::shared_ptr<BocCell>& child2, DeviceDataV2& out) {
  CellSlice s(readable(child2));
  // A pruned branch in the schedule chain is refused by readSnakeString and fails the parse.
  out.cronSchedule = readSnakeString(s.loadRef());
  if (s.loadBit() == 1) s.loadRef();
  std::shared_ptr<BocCell> owners;
  if (s.loadBit() == 1) owners = s.loadRef();
  // These trailing fields are read only to consume them: a child2 shorter than its layout throws
  // CellSliceError here.
  s.skipBits(64);
  s.skipBits(8);
  return owners;
}

}  // namespace

DeviceDataV2 parseDeviceDataCellV2(const std::shared_ptr<BocCell>& dataCell) {
  DeviceDataV2 out;
  const auto child1 = readRoot(dataCell, out);
  const auto child2 = readChild1(child1, out);
  const auto owners = readChild2(child2, out);
  if (owners) {
    hashmapForEachWide(
        owners, kOwnerKeyBits,
        [&out](const HashmapLeafWide& leaf) {
          CellSlice value = CellSlice::atPosition(leaf);
          // Only the first 8 bits of the value are read. Each leaf sits on its own path in the
          // trie, so no two leaves share a key.
          out.owners[lowerHex(leaf.key)] = static_cast<uint8_t>(value.loadUint(8));
        },
        kMaxOwnerKeys);
  }
  return out;
}

const std::vector<AllowlistEntry>& codeHashAllowlist() {
  // A function-local static, built on the first call. findAllowlistedParser compares the whole
  // 32-byte hash.
  static const std::vector<AllowlistEntry> entries{
      {hashFromHex("e822c31e2865bd34b632145f966d0a603259aabf407fa184ac58f8414fe5c370"),
       parseDeviceDataCellV2},
  };
  return entries;
}

std::optional<DeviceDataParser> findAllowlistedParser(const Bytes32& codeHash) {
  for (const auto& e : codeHashAllowlist()) {
    if (e.codeHash == codeHash) return e.parser;
  }
  return std::nullopt;
}

}  // namespace infrastructure::ton::boc
