// Readers of the account records between a state proof and the contract: the Account cell, the
// shard state's accounts dictionary and the lookup of one account in it.
//
// They follow TON's TL-B schema (block.tlb). Fields the device does not need are still read, so a
// record must be complete to be accepted. Layout faults throw DeviceLayoutError, a record shorter
// than its type the slice's CellSliceError, a broken dictionary label HashmapError.
//
// A proof may leave subtrees out as pruned branches. Where these readers would have to read inside
// a cell (the Account root, the shard state, its accounts cell) a pruned branch is refused; where
// they only need a cell's hash (the code cell, the account behind a dictionary leaf) its stored
// hash serves; a pruned branch on the way down the accounts dictionary means the proof does not
// show the account: not found.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "ton/boc/boc_cell.h"

namespace infrastructure::ton::boc {

struct AccountStateInfo {
  bool active = false;                // the account exists and is account_active
  int32_t workchain = 0;              // of the account's own address
  Bytes32 address{};                  // account id of the account's own address
  Bytes32 codeHash{};                 // level-0 hash of the StateInit code cell
  std::shared_ptr<BocCell> dataCell;  // the StateInit data cell
};

struct ShardAccountsLeaf {
  Bytes32 accountHash{};  // level-0 hash of the leaf's Account cell
  uint64_t lastTransLt = 0;
  Bytes32 lastTransHash{};
};

// Reads an Account. account_none gives an inactive result with a zero address; an uninitialised or
// frozen account an inactive result with its address. An active account must have code and data
// ("StateInit: active account with no code" / "... no data"); a pruned code cell is accepted and
// its stored hash becomes codeHash. A null root: "account_state_boc: null root"; a pruned root:
// "account_state_boc: root is pruned".
AccountStateInfo parseAccountState(const std::shared_ptr<BocCell>& accountRoot);

// Reads a ShardStateUnsplit down to its accounts dictionary (ShardAccounts, a HashmapAugE) and
// returns the dictionary's root edge, or null for an empty dictionary. Texts: "ShardStateUnsplit:
// null cell", "ShardStateUnsplit: root itself is pruned (proof does not contain accounts)",
// "ShardStateUnsplit: unexpected tag (split shard state not supported)", "ShardStateUnsplit:
// accounts dict is pruned at the root".
std::shared_ptr<BocCell> parseShardStateAccounts(const std::shared_ptr<BocCell>& shardState);

// Looks up the 256-bit account id in the accounts dictionary whose root edge is `root`. Returns
// true and fills `leaf` when found; returns false, leaving `leaf` untouched, when the key is absent
// or a pruned branch hides its path. A null cell on the path: DeviceLayoutError
// "shardAccountsLookup: null cell on path".
bool shardAccountsLookup(const std::shared_ptr<BocCell>& root, const Bytes32& accountId,
                         ShardAccountsLeaf& leaf);

}  // namespace infrastructure::ton::boc
