// The device contract's data cell, and the allowlist that binds the one accepted contract code to
// the parser of its data.
//
// The data cell holds the device's settings as the contract keeps them: the device key, the lock,
// `stat` and `events` switches, the node address, the collector schedule and the owner keys. Only
// a contract whose code hash is on the allowlist is trusted to lay its data out this way, so the
// state-proof verifier takes the parser from findAllowlistedParser, never directly.
//
// Layout faults throw DeviceLayoutError, a data cell shorter than its layout CellSliceError, a
// broken owner dictionary HashmapError. A pruned branch where the parser has to read (the data
// cell, its two inner cells, the schedule chain) is refused with DeviceLayoutError; the references
// it only skips may be pruned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ton/boc/boc_cell.h"

namespace infrastructure::ton::boc {

// Most owner keys read from one data cell.
inline constexpr uint64_t kMaxOwnerKeys = 512;

struct DeviceDataV2 {
  Bytes32 devicePublicKey{};
  bool lock = false;
  bool stat = false;
  bool events = false;
  int32_t nodeWorkchain = 0;
  Bytes32 nodeHash{};
  bool hasNode = false;
  std::string cronSchedule;
  std::map<std::string, uint8_t> owners;  // owner key as 64 lower-case hex characters -> value
};

using DeviceDataParser = std::function<DeviceDataV2(const std::shared_ptr<BocCell>&)>;

struct AllowlistEntry {
  Bytes32 codeHash{};
  DeviceDataParser parser;
};

// Reads the device contract's data cell:
//   root:   state bit (must be 1), device key (256 bits), two addresses, ^child1
//   child1: two addresses, node (addr_std or addr_none), three references, 32 bits,
//           lock, stat, events (one bit each), ^child2
//   child2: ^schedule (snake string), Maybe ^dict, Maybe ^owners (256-bit keys -> 8-bit values),
//           64 bits, 8 bits
// Texts of its own: "device data cell: null", "device data cell: state prefix bit == 0 (not-yet-run
// account)", "device data cell: pruned branch on path". At most kMaxOwnerKeys owners ("hashmap:
// leaf count exceeds device bound").
DeviceDataV2 parseDeviceDataCellV2(const std::shared_ptr<BocCell>& dataCell);

// The code hashes whose data layout is known, each with its parser. Built once on first use.
const std::vector<AllowlistEntry>& codeHashAllowlist();

// The parser of the first allowlist entry whose code hash equals `codeHash`, or none.
std::optional<DeviceDataParser> findAllowlistedParser(const Bytes32& codeHash);

}  // namespace infrastructure::ton::boc
