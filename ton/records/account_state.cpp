/*
 * Reads the TL-B records a state proof passes through: an Account cell down to its StateInit, a
 * ShardStateUnsplit down to its accounts dictionary, and one 256-bit key's leaf in that
 * dictionary. Each reader walks a CellSlice field by field in schema order, skipping unneeded
 * fields by their exact widths, so one misread width shifts every later read. The lookup descends
 * the dictionary edge by edge, comparing each label with the key and taking the left or right
 * child by the next key bit. For cells it does not open, it reports only their hashes.
 */
#include "ton/records/account_state.h"

#include "ton/boc/errors.h"
#include "ton/tlb/cell_slice.h"
#include "ton/tlb/hashmap.h"
#include "ton/tlb/tlb_readers.h"

namespace infrastructure::ton::boc {

namespace {

constexpr uint64_t kShardStateUnsplitTag = 0x9023afe2;
constexpr uint32_t kAccountIdBits = 256;

bool bitAt(const Bytes32& bytes, uint32_t position) {
  // Numbers bits from the most significant bit of byte 0: position 9 is byte 1 under mask 0x40.
  return ((bytes[position / 8] >> (7 - position % 8)) & 1) != 0;
}

// storage_info$_ used:StorageUsed storage_extra:StorageExtraInfo last_paid:uint32
//   due_payment:(Maybe Grams)
void skipStorageInfo(CellSlice& s) {
  skipVarUInteger(s, 7);                        // cells
  skipVarUInteger(s, 7);                        // bits
  // Only the prefix 001 carries a 256-bit dict hash; any other 3-bit value is taken as having no
  // extra field.
  if (s.loadUint(3) == 0b001) s.skipBits(256);  // storage_extra_info$001 dict_hash:uint256
  s.skipBits(32);
  // due_payment is a Maybe: a 1 bit is followed by the Grams value.
  if (s.loadBit() == 1) skipVarUInteger(s, 16);
}

// The StateInit of an active account; keeps the code hash and the data cell.
void readStateInit(CellSlice& s, AccountStateInfo& info) {
  if (s.loadBit() == 1) s.skipBits(5);  // fixed_prefix_length
  if (s.loadBit() == 1) s.skipBits(2);  // special: TickTock
  std::shared_ptr<BocCell> code;
  if (s.loadBit() == 1) code = s.loadRef();
  if (s.loadBit() == 1) info.dataCell = s.loadRef();
  if (s.loadBit() == 1) s.loadRef();  // library
  // All presence bits and refs are consumed in schema order before these checks throw, so a
  // missing library ref still fails on the slice first.
  if (!code) throw DeviceLayoutError("StateInit: active account with no code");
  if (!info.dataCell) throw DeviceLayoutError("StateInit: active account with no data");
  // Only the hash of the code is needed, so a proof may prune the code cell.
  info.codeHash = code->hash(0);
}

// DepthBalanceInfo: split_depth:(#<= 30) balance:CurrencyCollection
void skipDepthBalanceInfo(CellSlice& s) {
  s.skipBits(5);
  skipCurrencyCollection(s);
}

}  // namespace

AccountStateInfo parseAccountState(const std::shared_ptr<BocCell>& accountRoot) {
  if (!accountRoot) throw DeviceLayoutError("account_state_boc: null root");
  if (accountRoot->type == CellType::PrunedBranch)
    throw DeviceLayoutError("account_state_boc: root is pruned");
  AccountStateInfo info;
  CellSlice s(accountRoot);
  // For account_none, info stays inactive with a zero address and workchain.
  if (s.loadBit() == 0) return info;  // account_none$0
  const AddrStd own = loadMsgAddressInt(s);
  info.workchain = own.workchain;
  info.address = own.hash;
  skipStorageInfo(s);
  s.skipBits(64);                     // last_trans_lt
  skipCurrencyCollection(s);          // balance
  // A 1 bit after the balance starts account_active. On a 0 the account is returned inactive, with
  // its address set and its second state bit left unread.
  if (s.loadBit() == 0) return info;  // account_uninit$00 or account_frozen$01
  readStateInit(s, info);
  info.active = true;
  return info;
}

std::shared_ptr<BocCell> parseShardStateAccounts(const std::shared_ptr<BocCell>& shardState) {
  if (!shardState) throw DeviceLayoutError("ShardStateUnsplit: null cell");
  if (shardState->type == CellType::PrunedBranch)
    throw DeviceLayoutError(
        "ShardStateUnsplit: root itself is pruned (proof does not contain accounts)");
  CellSlice s(shardState);
  if (s.loadUint(32) != kShardStateUnsplitTag)
    throw DeviceLayoutError("ShardStateUnsplit: unexpected tag (split shard state not supported)");
  s.skipBits(32);  // global_id
  s.skipBits(2);   // shard_ident$00
  s.skipBits(6);   // shard_pfx_bits
  s.skipBits(32);  // workchain_id
  s.skipBits(64);  // shard_prefix
  s.skipBits(32);  // seq_no
  s.skipBits(32);  // vert_seq_no
  s.skipBits(32);  // gen_utime
  s.skipBits(64);  // gen_lt
  s.skipBits(32);  // min_ref_mc_seqno
  // out_msg_queue_info is consumed as a ref only so that the next ref taken is the accounts
  // dictionary.
  s.loadRef();     // out_msg_queue_info
  s.skipBits(1);   // before_split
  const auto accounts = s.loadRef();
  if (accounts->type == CellType::PrunedBranch)
    throw DeviceLayoutError("ShardStateUnsplit: accounts dict is pruned at the root");
  CellSlice a(accounts);
  if (a.loadBit() == 0) return nullptr;  // ahme_empty$0
  // For ahme_root the root edge is this cell's first ref; the augmentation that follows it is not
  // read.
  return a.loadRef();
}

bool shardAccountsLookup(const std::shared_ptr<BocCell>& root, const Bytes32& accountId,
                         ShardAccountsLeaf& leaf) {
  std::shared_ptr<BocCell> cell = root;
  // remaining counts key bits not yet matched; offset is where they start in accountId.
  uint32_t remaining = kAccountIdBits;
  uint32_t offset = 0;
  for (;;) {
    if (!cell) throw DeviceLayoutError("shardAccountsLookup: null cell on path");
    // The proof left this part of the dictionary out: it does not show the account.
    if (cell->type == CellType::PrunedBranch) return false;
    CellSlice s(cell);
    Bytes32 label{};
    uint32_t labelBits = 0;
    // n is the edge label's length, at most remaining. Every label bit must match the key from
    // offset on, or the key is absent.
    const uint32_t n = parseHashmapLabelWide(s, remaining, label, labelBits);
    for (uint32_t k = 0; k < n; ++k) {
      if (bitAt(label, k) != bitAt(accountId, offset + k)) return false;
    }
    const uint32_t rest = remaining - n;
    // All 256 key bits are matched, so this edge ends in a leaf holding a DepthBalanceInfo and
    // then the ShardAccount.
    if (rest == 0) {
      skipDepthBalanceInfo(s);
      // ShardAccount: account:^Account last_trans_hash:bits256 last_trans_lt:uint64
      const auto account = s.loadRef();
      ShardAccountsLeaf found;
      found.accountHash = account->hash(0);
      found.lastTransHash = s.loadBytes32();
      found.lastTransLt = s.loadUint(64);
      leaf = found;
      return true;
    }
    auto left = s.loadRef();
    auto right = s.loadRef();
    skipDepthBalanceInfo(s);
    // At a fork the next key bit picks the right child for 1 and the left for 0. That bit is
    // consumed too, hence rest - 1 and n + 1. For example, remaining 256 with a 3-bit label gives
    // the child remaining 252 and offset 4.
    cell = bitAt(accountId, offset + n) ? std::move(right) : std::move(left);
    remaining = rest - 1;
    offset += n + 1;
  }
}

}  // namespace infrastructure::ton::boc
