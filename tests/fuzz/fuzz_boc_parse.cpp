// Fuzzes the bag-of-cells parser and everything that reads a parsed bag: cell hashes at every
// level, the Merkle-proof check, and the account, shard-state and device-data readers on each
// root. Only the TON code's own exceptions are expected; anything else is a finding.
#include <cstddef>
#include <cstdint>

#include "ton/boc/boc_parser.h"
#include "ton/boc/errors.h"
#include "ton/records/account_state.h"
#include "ton/records/device_data.h"
#include "ton_fuzz_support.h"

using namespace infrastructure::ton::boc;
using tonfuzz::expectOwnErrors;

namespace {

void readAsRecords(const std::shared_ptr<BocCell>& root) {
  expectOwnErrors([&] { parseAccountState(root); });
  expectOwnErrors([&] { parseDeviceDataCellV2(root); });
  expectOwnErrors([&] {
    const auto dict = parseShardStateAccounts(root);
    ShardAccountsLeaf leaf;
    if (dict) shardAccountsLookup(dict, root->hash(0), leaf);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParsedBoc bag;
  try {
    bag = parseBoc(data, size);
  } catch (const BocParseError&) {
    return 0;
  }
  for (const auto& cell : bag.cells) {
    for (int level = 0; level <= 3; ++level) {
      cell->hash(level);
      if (cell->depth(level) > kMaxCellDepth) __builtin_trap();
    }
    if (cell->type == CellType::MerkleProof) checkMerkleProof(*cell);
  }
  for (size_t r : bag.roots) {
    const auto& root = bag.cells.at(r);
    readAsRecords(root);
    // Merkle proofs carry the records one level down.
    if (root->type == CellType::MerkleProof) readAsRecords(root->refs.at(0));
  }
  return 0;
}
