#include "boc_test_util.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "proof_cases.h"
#include "support/test_support.h"
#include "ton/boc/boc_parser.h"

namespace boctest {

using infrastructure::ton::boc::parseBoc;

// Writes two lowercase digits per byte, high nibble first, so {0x0a, 0xff} gives "0aff"; a size of
// 0 gives an empty string.
std::string toHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string toHex(const Bytes32& bytes) { return toHex(bytes.data(), bytes.size()); }
std::string toHex(const Bytes& bytes) { return toHex(bytes.data(), bytes.size()); }

// Parses two characters at a time in base 16, so "0aff" gives {0x0a, 0xff}; an odd length throws
// here, and a pair std::stoul cannot parse throws from stoul.
Bytes fromHex(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("fromHex: odd length");
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Accepts only text that decodes to exactly 32 bytes (64 hex digits); anything else throws with
// the text in the message.
Bytes32 hash32(const std::string& hex) {
  const Bytes b = fromHex(hex);
  if (b.size() != 32) throw std::invalid_argument("hash32: not 32 bytes: " + hex);
  Bytes32 out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

Bytes fromBase64(const std::string& text) { return prooftest::base64Bytes(text); }

// Reads the file whole through testsupport and copies its characters into bytes unchanged.
Bytes chainFixture(const std::string& relative) {
  const std::string s = testsupport::readBytes(testsupport::chainData(relative));
  return Bytes(s.begin(), s.end());
}

nlohmann::json chainJson(const std::string& relative) {
  return nlohmann::json::parse(testsupport::readBytes(testsupport::chainData(relative)));
}

nlohmann::json localJson(const std::string& name) {
  return nlohmann::json::parse(
      testsupport::readBytes(std::string(CORVANE_SOURCE_DIR) + "/tests/ton/fixtures/" + name));
}

Builder& Builder::bit(bool b) {
  bits_.push_back(b);
  return *this;
}

// Appends the low `bits` bits of value, most significant first, so uint(5, 2) writes 01 and drops
// the higher bits. Widths above 64 get leading zero bits because k >= 64 yields false, and bits 0
// appends nothing.
Builder& Builder::uint(uint64_t value, unsigned bits) {
  for (unsigned k = bits; k-- > 0;) bits_.push_back(k < 64 && ((value >> k) & 1) != 0);
  return *this;
}

// Each byte goes in as 8 bits, most significant first, at the current bit position; no byte
// alignment is needed.
Builder& Builder::bytes(const Bytes& data) {
  for (uint8_t b : data) uint(b, 8);
  return *this;
}

Builder& Builder::bytes(const Bytes32& data) {
  for (uint8_t b : data) uint(b, 8);
  return *this;
}

// Only the pointer is stored, so one child shared by several builders is written once by writeBoc,
// which deduplicates by pointer.
Builder& Builder::ref(std::shared_ptr<BocCell> cell) {
  refs_.push_back(std::move(cell));
  return *this;
}

// Writes the 3-bit prefix 100, the workchain as one byte in two's complement (-1 becomes 0xff),
// then the 256-bit hash: 267 bits in all.
Builder& Builder::address(int8_t workchain, const Bytes32& hash) {
  uint(0b100, 3);
  uint(static_cast<uint8_t>(workchain), 8);
  return bytes(hash);
}

// Builds the minimal big-endian byte string by prepending the low byte until the value is zero:
// 1000 gives {0x03, 0xe8}, and 0 gives no bytes, so the field is just a zero 4-bit length.
Builder& Builder::coins(uint64_t amount) {
  Bytes be;
  for (uint64_t v = amount; v != 0; v >>= 8) be.insert(be.begin(), static_cast<uint8_t>(v));
  return coinsBytes(be);
}

// Takes the bytes as given, so leading zero bytes are written and counted in the length.
Builder& Builder::coinsBytes(const Bytes& bigEndian) {
  uint(bigEndian.size(), 4);
  return bytes(bigEndian);
}

// Packs bits left to right into bytes, most significant bit first, and zero-pads the last byte: 10
// bits take 2 bytes, with the low 6 bits of the second cleared. bitLength keeps the exact count,
// and the cell's type is not set here.
std::shared_ptr<BocCell> Builder::build() const {
  auto cell = std::make_shared<BocCell>();
  cell->bitLength = bits_.size();
  cell->data.assign((bits_.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits_.size(); ++i) {
    if (bits_[i]) cell->data[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  }
  cell->refs = refs_;
  return cell;
}

// Concatenates the two descriptor bytes, the data unchanged, then each child index big-endian in
// refSize bytes, e.g. index 300 with refSize 2 gives 0x01 0x2c. d1 and d2 are not checked against
// the data or the reference count.
RawCell rawCell(uint8_t d1, uint8_t d2, const Bytes& data, const std::vector<uint64_t>& refs,
                size_t refSize) {
  RawCell c;
  c.bytes.push_back(d1);
  c.bytes.push_back(d2);
  c.bytes.insert(c.bytes.end(), data.begin(), data.end());
  for (uint64_t r : refs) {
    for (size_t k = refSize; k-- > 0;) c.bytes.push_back(static_cast<uint8_t>(r >> (8 * k)));
  }
  return c;
}

namespace {

// Writes big-endian in n bytes. Leading bytes beyond the eighth are zero, and value bits above 8n
// are dropped, so putUint(out, 0x1234, 1) writes 0x34.
void putUint(Bytes& out, uint64_t value, size_t n) {
  for (size_t k = n; k-- > 0;) out.push_back(static_cast<uint8_t>(k < 8 ? value >> (8 * k) : 0));
}

// Reads n bytes big-endian at pos and advances pos; it throws if fewer than n remain, and n 0
// yields 0 without moving.
uint64_t getUint(const Bytes& in, size_t& pos, size_t n) {
  if (pos + n > in.size()) throw std::runtime_error("decode: truncated");
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | in[pos++];
  return v;
}

}  // namespace

// The header is a fixed four-byte prefix, then a flags byte (0x80 index, 0x40 CRC, refSize in the
// low bits), then offBytes, then the cell, root and absent counts in refSize bytes each, then the
// total cell size in offBytes bytes. Unset optional counts fall back to the real values, so a test
// overrides only the field it wants wrong.
Bytes encode(const RawBag& bag) {
  uint64_t total = 0;
  for (const auto& c : bag.cells) total += c.bytes.size();
  Bytes out{0xb5, 0xee, 0x9c, 0x72};
  out.push_back(
      static_cast<uint8_t>((bag.hasIndex ? 0x80 : 0) | (bag.hasCrc32c ? 0x40 : 0) | bag.refSize));
  out.push_back(static_cast<uint8_t>(bag.offBytes));
  putUint(out, bag.cellCount.value_or(bag.cells.size()), bag.refSize);
  putUint(out, bag.rootCount.value_or(bag.roots.size()), bag.refSize);
  putUint(out, bag.absent, bag.refSize);
  putUint(out, bag.totalSize.value_or(total), bag.offBytes);
  for (uint64_t r : bag.roots) putUint(out, r, bag.refSize);
  // Index entries are cumulative end offsets: cells of 5 and 3 bytes give 5, then 8.
  if (bag.hasIndex) {
    uint64_t end = 0;
    for (const auto& c : bag.cells) putUint(out, end += c.bytes.size(), bag.offBytes);
  }
  for (const auto& c : bag.cells) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
  if (bag.hasCrc32c) out.insert(out.end(), {0xde, 0xad, 0xbe, 0xef});  // never checked
  // The trailer follows the CRC bytes as well as the cells.
  out.insert(out.end(), bag.trailer.begin(), bag.trailer.end());
  return out;
}

// Skips the four prefix bytes without reading them, reads the header, ignores the total size, and
// skips the index. It then finds each cell's length from its own descriptors, so the bag must be
// well formed.
RawBag decode(const Bytes& boc) {
  RawBag bag;
  size_t pos = 4;
  const uint8_t flags = boc.at(pos++);
  bag.hasIndex = (flags & 0x80) != 0;
  bag.hasCrc32c = (flags & 0x40) != 0;
  bag.refSize = flags & 7;
  bag.offBytes = boc.at(pos++);
  const uint64_t cells = getUint(boc, pos, bag.refSize);
  const uint64_t roots = getUint(boc, pos, bag.refSize);
  bag.absent = getUint(boc, pos, bag.refSize);
  getUint(boc, pos, bag.offBytes);
  bag.roots.clear();
  for (uint64_t i = 0; i < roots; ++i) bag.roots.push_back(getUint(boc, pos, bag.refSize));
  if (bag.hasIndex) pos += cells * bag.offBytes;
  for (uint64_t i = 0; i < cells; ++i) {
    const size_t start = pos;
    const uint8_t d1 = boc.at(pos);
    const uint8_t d2 = boc.at(pos + 1);
    pos += 2;
    // When d1 has the 16 flag, 34 bytes per level follow the descriptors, and the level count is
    // the popcount of the 3-bit mask plus one: mask 0b011 gives 3 * 34 = 102 bytes.
    if (d1 & 16) pos += static_cast<size_t>(__builtin_popcount(d1 >> 5) + 1) * 34;
    // (d2 + 1) / 2 is the data byte count: d2 72 gives 36 and d2 7 gives 4. The low 3 bits of d1
    // count the refs, each refSize bytes.
    pos += (d2 + 1u) / 2 + (d1 & 7) * bag.refSize;
    bag.cells.push_back(
        {Bytes(boc.begin() + static_cast<long>(start), boc.begin() + static_cast<long>(pos))});
  }
  return bag;
}

namespace {

// A pruned branch reports its own stored mask. Any other cell ORs its children's masks, which must
// already be in the map (masks.at throws otherwise), and a Merkle cell shifts right by one, so a
// child mask of 0b011 gives 0b001.
uint8_t maskOf(const BocCell& c, const std::map<const BocCell*, uint8_t>& masks) {
  if (c.type == CellType::PrunedBranch) return c.storedLevelMask & 7;
  uint8_t m = 0;
  for (const auto& r : c.refs) m |= masks.at(r.get());
  if (c.type == CellType::MerkleProof || c.type == CellType::MerkleUpdate) m >>= 1;
  return m;
}

}  // namespace

Bytes writeBoc(const std::shared_ptr<BocCell>& root, size_t refSize) {
  return writeBoc(std::vector<std::shared_ptr<BocCell>>{root}, refSize);
}

Bytes writeBoc(const std::vector<std::shared_ptr<BocCell>>& roots, size_t refSize) {
  // Topological order: reverse post-order of a depth-first walk (explicit stack), the roots walked
  // last to first so that they come out first to last.
  std::vector<const BocCell*> post;
  std::set<const BocCell*> seen;
  std::vector<std::pair<const BocCell*, size_t>> stack;
  for (size_t r = roots.size(); r-- > 0;) {
    // A root already reached through a later root is not walked again; its index still comes from
    // the shared order.
    if (!seen.insert(roots[r].get()).second) continue;
    stack.push_back({roots[r].get(), 0});
    while (!stack.empty()) {
      // next is the index of the next child to visit. It is bumped before the push, because
      // push_back can reallocate the stack and invalidate these references.
      auto& [cell, next] = stack.back();
      if (next < cell->refs.size()) {
        const BocCell* child = cell->refs[next++].get();
        if (seen.insert(child).second) stack.push_back({child, 0});
        continue;
      }
      post.push_back(cell);
      stack.pop_back();
    }
  }
  std::map<const BocCell*, uint8_t> masks;
  // Post-order puts every child before its parent, so maskOf always finds the children's masks
  // already stored.
  for (const BocCell* c : post) masks[c] = maskOf(*c, masks);
  // Reversing the order puts parents before children, so each reference points to a higher index
  // than the cell holding it.
  std::vector<const BocCell*> order(post.rbegin(), post.rend());
  std::map<const BocCell*, uint64_t> index;
  for (size_t i = 0; i < order.size(); ++i) index[order[i]] = i;

  RawBag bag;
  bag.refSize = refSize;
  bag.offBytes = 4;
  bag.roots.clear();
  for (const auto& r : roots) bag.roots.push_back(index[r.get()]);
  for (const BocCell* c : order) {
    // d1 is the ref count, plus 8 if exotic, plus 32 times the level mask: an exotic cell with one
    // ref and mask 1 gives 1 + 8 + 32 = 41. The 16 flag is never set, so no stored hashes are
    // written.
    const uint8_t d1 =
        static_cast<uint8_t>(c->refs.size() + (c->isExotic() ? 8 : 0) + 32 * masks[c]);
    std::vector<uint64_t> refs;
    for (const auto& r : c->refs) refs.push_back(index[r.get()]);
    bag.cells.push_back(rawCell(d1, c->descriptorD2(), c->dataWithCompletionTag(), refs, refSize));
  }
  return encode(bag);
}

// The data is the two leading bytes, the subject's level-0 hash, and its level-0 depth in two
// bytes big-endian: 36 bytes, matching d2 72. d1 0x28 is 8 + 32, exotic with mask 1 and no refs.
// Parsing the one-cell bag lets the parser fill in the pruned cell's type and hashes.
std::shared_ptr<BocCell> prunedFor(const BocCell& subject) {
  Bytes data{0x01, 0x01};
  const Bytes32 h = subject.hash(0);
  data.insert(data.end(), h.begin(), h.end());
  data.push_back(static_cast<uint8_t>(subject.depth(0) >> 8));
  data.push_back(static_cast<uint8_t>(subject.depth(0)));
  RawBag bag;
  bag.cells.push_back(rawCell(0x28, 72, data, {}, 1));
  return parseBoc(encode(bag)).singleRoot();
}

// Children are pushed last to first, so ref 0 is visited first. Cells with equal level-3 hashes
// are listed once even if they are distinct objects, and the first one reached wins.
std::vector<std::shared_ptr<BocCell>> preorder(const std::shared_ptr<BocCell>& root) {
  std::vector<std::shared_ptr<BocCell>> out;
  std::set<Bytes32> seen;
  std::vector<std::shared_ptr<BocCell>> stack{root};
  while (!stack.empty()) {
    auto c = stack.back();
    stack.pop_back();
    if (!seen.insert(c->hash(3)).second) continue;
    out.push_back(c);
    for (size_t k = c->refs.size(); k-- > 0;) stack.push_back(c->refs[k]);
  }
  return out;
}

}  // namespace boctest
