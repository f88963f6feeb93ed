// Parse + full hash of a bag of cells, against the SHA-256 floor.
//
// BM_ParseAndHash parses a bag (which computes every cell's hashes and depths); the "per_cell"
// counter is the time per cell. BM_Sha256Floor runs libsodium's SHA-256 over exactly the
// representations the parse hashes (same number of calls, same lengths): no parser can beat it.
// @ton/core's figure for the same files comes from tests/ton/gen/bench_boc.mjs.
//
// Inputs: the 1069-cell state proof of mainnet/configinfo_26309435 and the 4096-cell synthetic
// bag of bench/fixtures.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "ton/boc/boc_parser.h"

namespace {

using namespace infrastructure::ton::boc;

const char* const kFiles[] = {
    CORVANE_CHAIN_DATA_DIR "/mainnet/configinfo_26309435/config_proof_state.boc",
    CORVANE_BENCH_DATA_DIR "/synthetic_4096.boc",
};

std::vector<uint8_t> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("bench_boc: cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The length of every representation that parsing a bag hashes: per cell, each computed level
// (a pruned branch hashes only its own top level; its lower levels are stored).
std::vector<size_t> hashedLengths(const ParsedBoc& bag) {
  std::vector<size_t> lengths;
  for (const auto& cell : bag.cells) {
    const size_t data = (cell->bitLength + 7) / 8;
    if (cell->type == CellType::PrunedBranch) {
      lengths.push_back(2 + data);
      continue;
    }
    for (size_t k = 0; k < cell->levelHashes.size(); ++k) {
      lengths.push_back(2 + (k == 0 ? data : 32) + cell->refs.size() * (2 + 32));
    }
  }
  return lengths;
}

void setCounters(benchmark::State& state, size_t cells, size_t bytes) {
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["per_cell"] =
      benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ParseAndHash(benchmark::State& state) {
  const auto bytes = readFile(kFiles[state.range(0)]);
  size_t cells = 0;
  for (auto _ : state) {
    ParsedBoc bag = parseBoc(bytes);
    benchmark::DoNotOptimize(bag.cells[bag.roots[0]]->hash(0));
    cells = bag.cells.size();
  }
  setCounters(state, cells, bytes.size());
}

void BM_Sha256Floor(benchmark::State& state) {
  const ParsedBoc bag = parseBoc(readFile(kFiles[state.range(0)]));
  const auto lengths = hashedLengths(bag);
  std::vector<uint8_t> input(266, 0x5a);
  unsigned char out[crypto_hash_sha256_BYTES];
  size_t hashed = 0;
  for (size_t n : lengths) hashed += n;
  for (auto _ : state) {
    for (size_t n : lengths) {
      crypto_hash_sha256(out, input.data(), n);
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["sha_calls"] = static_cast<double>(lengths.size());
  setCounters(state, bag.cells.size(), hashed);
}

// 0: config_proof_state.boc (1069 cells), 1: synthetic_4096.boc.
BENCHMARK(BM_ParseAndHash)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sha256Floor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
