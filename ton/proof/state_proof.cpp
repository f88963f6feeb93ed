/*
 * Checks a node's state-proof bundle step by step and, when every step passes, turns the
 * contract's data cell into a DeviceContractState. verify runs private steps in a fixed order.
 * Each step returns an empty Check on success or a Failure carrying a status and text, and the
 * first Failure ends the run; refused turns it into a VerifyResult with no device data. Cells
 * parsed from the bags live in Bags, and the account's decoded facts live in Account. Earlier
 * steps fill both and later steps read them, so the order matters: the Merkle checks come before
 * any walk into proved cells, and checkChain must produce the signed block before binding.
 * parseAccountStateUnverified reuses the account parse and the allowlisted data parser without any
 * proof or chain.
 */
#include "ton/proof/state_proof.h"

#include <optional>
#include <utility>

#include "ton/boc/boc_parser.h"
#include "ton/boc/errors.h"
#include "ton/records/account_state.h"
#include "ton/records/block_records.h"
#include "ton/records/device_data.h"
#include "ton/tlb/tlb_readers.h"

namespace infrastructure::ton::boc {

namespace {

// Workchain id of the masterchain. An account on it needs no shard_proof_boc, because proof_boc
// then holds the masterchain block itself.
constexpr int32_t kMasterchain = -1;

// A refusal: the status verify reports and the text that goes with it. A Check is empty when its
// step passes.
struct Failure {
  VerifyStatus status;
  std::string message;
};

using Check = std::optional<Failure>;

Failure fail(VerifyStatus status, std::string message) { return {status, std::move(message)}; }

// What the steps learn about the bundle, in the order they learn it.
struct Bags {
  ParsedBoc account;
  ParsedBoc proof;
  std::optional<ParsedBoc> shardProof;
  // The single root of account_state_boc. Its level-0 hash is later compared with the account hash
  // in the proved accounts-dictionary leaf.
  std::shared_ptr<BocCell> accountRoot;
  std::shared_ptr<BocCell> blockProof;   // proof_boc root 0
  std::shared_ptr<BocCell> stateProof;   // proof_boc root 1
  std::shared_ptr<BocCell> masterProof;  // shard_proof_boc's root, when present
};

// The address as the bundle names it (workchain and id), the account read from account_state_boc,
// and the leaf found for that id in the proved shard state.
struct Account {
  int32_t workchain = 0;
  Bytes32 id{};
  AccountStateInfo info;
  ShardAccountsLeaf leaf;
};

// shard_proof_boc is parsed only when it is non-empty, so bags.shardProof stays empty otherwise.
// bindToSignedBlock uses that emptiness to tell whether a masterchain proof came with the bundle.
// A BocParseError from any parse, including singleRoot on the account bag, becomes RejectedParse;
// other exceptions leave the function.
Check parseBags(const StateProofBundle& bundle, Bags& bags) {
  try {
    bags.account = parseBoc(bundle.account_state_boc);
    bags.proof = parseBoc(bundle.proof_boc);
    if (!bundle.shard_proof_boc.empty()) bags.shardProof = parseBoc(bundle.shard_proof_boc);
    bags.accountRoot = bags.account.singleRoot();
  } catch (const BocParseError& e) {
    return fail(RejectedParse, e.what());
  }
  // The root order is fixed: root 0 is the Block proof and root 1 its ShardStateUnsplit proof.
  // Later steps pick them by position.
  if (bags.proof.roots.size() != 2)
    return fail(RejectedParse,
                "proof_boc: expected exactly 2 roots (Block, ShardStateUnsplit), got " +
                    std::to_string(bags.proof.roots.size()));
  bags.blockProof = bags.proof.cells[bags.proof.roots[0]];
  bags.stateProof = bags.proof.cells[bags.proof.roots[1]];
  // Later steps read each root's storedHash as a virtual root and descend through refs[0], so both
  // roots must be Merkle proof cells.
  if (bags.blockProof->type != CellType::MerkleProof ||
      bags.stateProof->type != CellType::MerkleProof)
    return fail(RejectedParse, "proof_boc: both roots must be merkle-proof cells");
  return std::nullopt;
}

Check checkProofsConsistent(Bags& bags) {
  // Each proof is checked on its own before any later step walks into it. A code other than
  // kMerkleOk gives RejectedMerkle with that code's text.
  if (const int c = checkMerkleProof(*bags.blockProof); c != kMerkleOk)
    return fail(RejectedMerkle, std::string("proof_boc[0] (Block): ") + merkleCheckText(c));
  if (const int c = checkMerkleProof(*bags.stateProof); c != kMerkleOk)
    return fail(RejectedMerkle,
                std::string("proof_boc[1] (ShardStateUnsplit): ") + merkleCheckText(c));
  // Whether shard_proof_boc must be present or absent depends on the account's workchain, which
  // bindToSignedBlock decides. Here it is only parsed and checked when given.
  if (bags.shardProof) {
    try {
      bags.masterProof = bags.shardProof->singleRoot();
    } catch (const BocParseError& e) {
      return fail(RejectedParse, e.what());
    }
    if (checkMerkleProof(*bags.masterProof) != kMerkleOk)
      return fail(RejectedMerkle, "shard_proof_boc: not a self-consistent merkle proof");
  }
  return std::nullopt;
}

// Ties account_state_boc to contract_address in three checks: the address string must parse, the
// Account must be active, and the Account's own workchain and id must equal the parsed ones. Any
// std::exception from parseAccountState counts as RejectedParse.
Check readOwnAccount(const StateProofBundle& bundle, const Bags& bags, Account& account) {
  if (!parseContractAddress(bundle.contract_address, account.workchain, account.id))
    return fail(RejectedBinding, "contract_address is malformed (expected \"wc:64-hex-chars\")");
  try {
    account.info = parseAccountState(bags.accountRoot);
  } catch (const std::exception& e) {
    return fail(RejectedParse, std::string("account_state_boc: ") + e.what());
  }
  if (!account.info.active)
    return fail(RejectedBinding, "account is not active (account_status != active)");
  if (account.info.workchain != account.workchain || account.info.address != account.id)
    return fail(RejectedBinding, "account_state_boc's own address != contract_address");
  return std::nullopt;
}

// The account as the proved shard state records it. The state is always proof_boc's root 1: that
// is the one the binding step ties to a block.
Check findInShardState(const Bags& bags, Account& account) {
  // An empty dictionary, a key absent from it, and a key hidden by a pruned branch all give this
  // same text.
  const char* notFound = "account_id not found in the proved accounts dict";
  std::shared_ptr<BocCell> dict;
  try {
    // The shard state is refs[0] under the root-1 Merkle proof cell. Layout faults there are
    // reported as RejectedBinding, not RejectedParse.
    dict = parseShardStateAccounts(bags.stateProof->refs[0]);
  } catch (const std::exception& e) {
    return fail(RejectedBinding, std::string("accounts dict navigation: ") + e.what());
  }
  if (!dict) return fail(RejectedBinding, notFound);
  try {
    if (!shardAccountsLookup(dict, account.id, account.leaf))
      return fail(RejectedBinding, notFound);
  } catch (const std::exception& e) {
    return fail(RejectedBinding, std::string("accounts dict walk: ") + e.what());
  }
  // The leaf's account ref must hash to the account bag's root. Only then is the account that
  // passed readOwnAccount the one the proved state records for this id.
  if (account.leaf.accountHash != bags.accountRoot->hash(0))
    return fail(RejectedBinding,
                "accounts-dict leaf's account ref hash != account_state_boc root hash "
                "(account_state_boc does not correspond to the proved key)");
  return std::nullopt;
}

Check checkChain(const StateProofBundle& bundle, const Checkpoint& checkpoint,
                 PartialBlockProof& proof) {
  // Fails closed before block_proof_boc is even read: with no anchor, or an anchor with an empty
  // validator set, nothing can be verified.
  if (!checkpoint.anchor.present || checkpoint.anchor.validatorSet.validators.empty())
    return fail(RejectedNoCheckpoint,
                "no pinned checkpoint / validator set (fresh firmware, fail-closed)");
  try {
    TlReader reader(bundle.block_proof_boc);
    proof = reader.readPartialBlockProof();
  } catch (const BlockProofTLError& e) {
    return fail(RejectedParse, std::string("block_proof_boc (TL): ") + e.what());
  }
  // Verifies the chain from the pinned anchor to master_block_id. proof.to, filled here, is the
  // signed block that bindingStep ties proof_boc to.
  const ChainCheckResult r = verifyBlockChain(proof, checkpoint.anchor, bundle.master_block_id);
  if (r.code != kChainOk) {
    std::string message = std::string("block chain: ") + chainCheckText(r.code);
    // The detail is appended in parentheses only when it is non-empty, giving "block chain: <code
    // text> (<detail>)".
    if (!r.detail.empty()) message += " (" + r.detail + ")";
    // kChainNoAnchor maps to RejectedNoCheckpoint, the same status as the anchor test above. Every
    // other chain code maps to RejectedChain.
    return fail(r.code == kChainNoAnchor ? RejectedNoCheckpoint : RejectedChain,
                std::move(message));
  }
  return std::nullopt;
}

// The shard state (proof_boc root 1) is the state after the block of proof_boc root 0.
Check checkStateOfBlock(const Bags& bags) {
  // blockProof->refs[0] is the Block under the Merkle proof. Its state_update new hash must equal
  // root 1's virtual root, which ties the shard state to root 0's block.
  if (bags.stateProof->storedHash != blockStateUpdateNewHash(bags.blockProof->refs[0]))
    return fail(RejectedRootBinding,
                "proof_boc[1] virtual root != proof_boc[0] Block's state_update new hash (shard "
                "state not bound to the block)");
  return std::nullopt;
}

// Ties proof_boc to the verified masterchain block and returns that block's proved cell.
Check bindToSignedBlock(const Account& account, const Bags& bags, const BlockIdExt& signedBlock,
                        std::shared_ptr<BocCell>& masterBlock) {
  // For a masterchain account, proof_boc root 0 must itself be the signed block, so a shard proof
  // given as well is refused.
  if (account.workchain == kMasterchain) {
    if (bags.masterProof)
      return fail(RejectedRootBinding,
                  "shard_proof_boc must be empty for a masterchain account (proof_boc holds the "
                  "masterchain block)");
    if (bags.blockProof->storedHash != signedBlock.rootHash)
      return fail(RejectedRootBinding,
                  "proof_boc[0] virtual root != verified proof.to.root_hash (account state not "
                  "bound to the signed masterchain block)");
    // masterBlock is set in both branches, from whichever proof holds the masterchain block, so
    // that readSignedBlockInfo can read its BlockInfo.
    masterBlock = bags.blockProof->refs[0];
    return checkStateOfBlock(bags);
  }
  // For a shard account the chain runs: signed masterchain block, its shard hashes, the shard
  // block in proof_boc root 0, then that block's state in root 1.
  if (!bags.masterProof)
    return fail(RejectedRootBinding,
                "shard_proof_boc missing: a shard account needs the masterchain block proof");
  if (bags.masterProof->storedHash != signedBlock.rootHash)
    return fail(RejectedRootBinding,
                "shard_proof_boc virtual root != verified proof.to.root_hash (shard block not "
                "bound to the signed masterchain block)");
  masterBlock = bags.masterProof->refs[0];
  ShardDescrFields descr;
  // The label "shard_proof_boc" is passed only for error text. A false return means the account's
  // shard is not among the proved shard hashes.
  if (!findShardDescr(openMcBlockExtra(masterBlock, "shard_proof_boc"), account.workchain,
                      account.id, descr))
    return fail(RejectedRootBinding,
                "the account's shard is not listed in the proved masterchain shard hashes");
  // The root hash the masterchain lists for the shard must equal proof_boc root 0's virtual root,
  // so the shard block is the one the signed block names.
  if (descr.rootHash != bags.blockProof->storedHash)
    return fail(RejectedRootBinding,
                "proof_boc[0] virtual root != root hash of the account's shard block listed in the "
                "masterchain block");
  return checkStateOfBlock(bags);
}

// The seqno and time the rest of the checks rely on, read from the proved masterchain BlockInfo.
Check readSignedBlockInfo(const std::shared_ptr<BocCell>& block, const BlockIdExt& signedBlock,
                          BlockInfoFields& info) {
  info = readBlockInfo(block);
  // A non-masterchain BlockInfo, or a seqno other than proof.to's, is refused. This makes the
  // seqno and gen_utime used later those of the signed block.
  if (info.notMaster || info.seqno != signedBlock.seqno)
    return fail(RejectedRootBinding,
                "proved masterchain BlockInfo seq_no != verified proof.to.seqno");
  return std::nullopt;
}

Check bindingStep(const Account& account, const Bags& bags, const BlockIdExt& signedBlock,
                  BlockInfoFields& info) {
  // Layout faults here come from cells the node chose: they refuse the bundle like any other
  // unbound proof instead of leaving verify.
  try {
    // bindToSignedBlock must run first, because it produces the masterchain block cell that
    // readSignedBlockInfo reads.
    std::shared_ptr<BocCell> masterBlock;
    if (auto f = bindToSignedBlock(account, bags, signedBlock, masterBlock)) return f;
    return readSignedBlockInfo(masterBlock, signedBlock, info);
  } catch (const std::exception& e) {
    return fail(RejectedRootBinding, std::string("proof binding: ") + e.what());
  }
}

Check readDeviceData(const AccountStateInfo& info, DeviceDataV2& data) {
  // The data parser is chosen by the account's code hash, so only allowlisted contract code is
  // ever read. An unknown hash is refused and named in 64 hex characters.
  const auto parser = findAllowlistedParser(info.codeHash);
  if (!parser)
    return fail(RejectedDataCell, "code_hash not in the allowlist: " + hashToHex(info.codeHash));
  try {
    data = (*parser)(info.dataCell);
  } catch (const std::exception& e) {
    return fail(RejectedDataCell, std::string("device data-cell parse: ") + e.what());
  }
  return std::nullopt;
}

Check checkMonotonic(const StateProofBundle& bundle, const Checkpoint& checkpoint, uint32_t seqno,
                     const ShardAccountsLeaf& leaf) {
  // Equal values pass, so a bundle at the checkpoint's own seqno or lt is not a rollback. The
  // node's unproved last_tx_lt is tested before the proved leaf.lastTransLt. For example,
  // checkpoint lastTxLt 500 with a leaf at 499 gives RejectedNotMonotonic.
  if (seqno < checkpoint.seqno)
    return fail(RejectedNotMonotonic, "verified proof.to.seqno < last checkpoint seqno (rollback)");
  if (bundle.last_tx_lt < checkpoint.lastTxLt)
    return fail(RejectedNotMonotonic, "last_tx_lt (JSON pre-filter) < last checkpoint last_tx_lt");
  if (leaf.lastTransLt < checkpoint.lastTxLt)
    return fail(RejectedNotMonotonic,
                "verified last_trans_lt < last checkpoint last_tx_lt (rollback)");
  return std::nullopt;
}

// The block's time is the proved gen_utime; the bundle's block_utime, the node's word for it, must
// agree, so a stale block cannot be passed off with a fresh time.
Check checkFresh(const StateProofBundle& bundle, const BlockInfoFields& master, uint64_t now,
                 uint64_t maxAge, uint64_t maxDrift) {
  const uint64_t blockTime = master.genUtime;
  // The window is inclusive: with now 1000, max_drift 30 and max_age 600, block times 1030 and 400
  // pass while 1031 and 399 fail. Each subtraction runs only in the direction that cannot wrap
  // around the uint64.
  if (blockTime > now && blockTime - now > maxDrift)
    return fail(RejectedFuture, "block_utime too far in the future (beyond max_drift)");
  if (blockTime < now && now - blockTime > maxAge)
    return fail(RejectedStale, "block_utime older than max_age");
  // The window is tested on the proved gen_utime first. A stale or future block therefore gets
  // status 8 or 9 even when block_utime also disagrees.
  if (bundle.block_utime != blockTime)
    return fail(RejectedRootBinding, "block_utime != gen_utime of the proved masterchain block");
  return std::nullopt;
}

// Copies the parsed device data into the public state, moving owners and cronSchedule out of d.
DeviceContractState toState(DeviceDataV2&& d) {
  DeviceContractState s;
  s.devicePublicKey = d.devicePublicKey;
  s.lock = d.lock;
  s.nodeWorkchain = d.nodeWorkchain;
  s.nodeHash = d.nodeHash;
  s.hasNode = d.hasNode;
  s.owners = std::move(d.owners);
  s.stat = d.stat;
  s.events = d.events;
  s.cronSchedule = std::move(d.cronSchedule);
  return s;
}

// state and lastTransLt keep their defaults, so a refusal carries no device data.
VerifyResult refused(Failure&& f) {
  VerifyResult r;
  r.status = f.status;
  r.message = std::move(f.message);
  return r;
}

}  // namespace

const char* verifyStatusText(int32_t status) {
  switch (status) {
    case Accepted:
      return "accepted";
    case RejectedParse:
      return "rejected: BoC/TL parse error";
    case RejectedMerkle:
      return "rejected: merkle proof invalid";
    case RejectedBinding:
      return "rejected: proof does not bind to contract_address";
    case RejectedChain:
      return "rejected: block/validator-signature chain did not verify";
    case RejectedRootBinding:
      return "rejected: proof_boc virtual root not bound to verified block";
    case RejectedNoCheckpoint:
      return "rejected: no pinned checkpoint (fresh firmware, fail-closed)";
    case RejectedDataCell:
      return "rejected: data-cell parsing not implemented (phase-4 not implemented)";
    case RejectedStale:
      return "rejected: bundle is stale";
    case RejectedFuture:
      return "rejected: block_utime too far in the future";
    case RejectedNotMonotonic:
      return "rejected: bundle is not monotonic vs. last checkpoint";
    default:
      return "unknown";
  }
}

std::string hashToHex(const Bytes32& hash) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : hash) {
    // Each byte becomes two digits, high nibble first: 0xA5 gives "a5", so 32 bytes give 64
    // characters.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

VerifyResult BocStateProofVerifier::verify(const StateProofBundle& bundle,
                                           const Checkpoint& checkpoint, uint64_t now,
                                           uint64_t max_age, uint64_t max_drift) const {
  Bags bags;
  Account account;
  PartialBlockProof proof;
  BlockInfoFields master;
  DeviceDataV2 data;
  if (auto f = parseBags(bundle, bags)) return refused(std::move(*f));
  if (auto f = checkProofsConsistent(bags)) return refused(std::move(*f));
  if (auto f = readOwnAccount(bundle, bags, account)) return refused(std::move(*f));
  if (auto f = findInShardState(bags, account)) return refused(std::move(*f));
  // The chain is checked only after the account is found in the proved state. The proof.to it
  // fills is the block that the binding step needs.
  if (auto f = checkChain(bundle, checkpoint, proof)) return refused(std::move(*f));
  if (auto f = bindingStep(account, bags, proof.to, master)) return refused(std::move(*f));
  if (auto f = readDeviceData(account.info, data)) return refused(std::move(*f));
  // master.seqno was checked against proof.to by the binding step, so the rollback test uses the
  // signed block's seqno.
  if (auto f = checkMonotonic(bundle, checkpoint, master.seqno, account.leaf))
    return refused(std::move(*f));
  if (auto f = checkFresh(bundle, master, now, max_age, max_drift)) return refused(std::move(*f));

  VerifyResult r;
  r.status = Accepted;
  r.message = "all steps 1-6 passed";
  r.state = toState(std::move(data));
  // lastTransLt comes from the proved dictionary leaf, not from the bundle's last_tx_lt.
  r.lastTransLt = account.leaf.lastTransLt;
  return r;
}

// Runs readOwnAccount's parse and activity checks and readDeviceData on the account bag alone. A
// contract_address that fails to parse skips the address comparison instead of refusing; only a
// parsed address that differs fails. On success ok is true, and error holds a note rather than a
// failure.
UnverifiedAccountState parseAccountStateUnverified(const StateProofBundle& bundle) {
  UnverifiedAccountState out;
  ParsedBoc bag;
  try {
    bag = parseBoc(bundle.account_state_boc);
  } catch (const BocParseError& e) {
    out.error = std::string("account_state_boc parse: ") + e.what();
    return out;
  }
  std::shared_ptr<BocCell> root;
  try {
    root = bag.singleRoot();
  } catch (const BocParseError& e) {
    out.error = e.what();
    return out;
  }
  AccountStateInfo info;
  try {
    // Any std::exception from the Account parse becomes error text. BocParseError from the bag and
    // its root is caught separately above.
    info = parseAccountState(root);
  } catch (const std::exception& e) {
    out.error = std::string("account_state_boc: ") + e.what();
    return out;
  }
  if (!info.active) {
    out.error = "account is not active (account_status != active)";
    return out;
  }
  int32_t workchain = 0;
  Bytes32 id{};
  if (parseContractAddress(bundle.contract_address, workchain, id) &&
      (workchain != info.workchain || id != info.address)) {
    out.error =
        "account_state_boc's own address != bundle.contract_address (unverified sanity check)";
    return out;
  }
  DeviceDataV2 data;
  if (auto f = readDeviceData(info, data)) {
    out.error = std::move(f->message);
    return out;
  }
  out.state = toState(std::move(data));
  out.ok = true;
  out.error = "unverified parse ok (no trust anchor — see parseAccountStateUnverified doc-comment)";
  return out;
}

}  // namespace infrastructure::ton::boc
