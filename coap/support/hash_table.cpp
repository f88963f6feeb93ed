// The open-addressing hash table under the reply cache, the session table and the sliding
// windows.
#include "coap/support/hash_table.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "coap/support/coap_require.h"

// Buckets live in parallel arrays indexed by slot: state, values, and the one key array that
// matches kind. All stay NULL and buckets stays 0 until the first insert. size counts live slots
// only. occupied also counts deleted slots, because those still lengthen probe chains. When
// occupied would reach upperBound, makeRoom rebuilds the table.
struct HashTable {
  HashTableKeyKind kind;
  uint32_t buckets;     // 0 or a power of two >= 4
  uint32_t size;        // live entries
  uint32_t occupied;    // live + deleted
  uint32_t upperBound;  // occupied count that triggers growth
  uint8_t* state;       // per bucket: kEmpty, kDeleted or kLive
  char** textKeys;      // kind == HASHTABLE_TEXT_KEYS
  uint32_t* intKeys;    // kind == HASHTABLE_INT_KEYS
  uint8_t* byteKeys;    // kind == HASHTABLE_BYTES_KEYS: HASHTABLE_MAX_KEY_BYTES per bucket
  uint8_t* keyLengths;  // kind == HASHTABLE_BYTES_KEYS: length of each bucket's key
  void** values;
};

namespace {

// One byte per bucket rather than khash's packed two bits: the tables hold at most a few
// hundred entries and the byte form keeps the probing loop obvious.
constexpr uint8_t kEmpty = 0;
constexpr uint8_t kLive = 1;
constexpr uint8_t kDeleted = 2;
// Both growth and the rebuild trigger scale by this share. For 8 buckets, the rebuild point is 6
// and the growth point is 6.16, which truncates to 6.
constexpr double kLoadFactor = 0.77;

// h = h * 31 + c, seeded with the first byte. The empty string hashes to 0. "ab" gives 97, then 97
// * 31 + 98 = 3105.
uint32_t hashText(const char* key) {
  uint32_t h = static_cast<uint8_t>(*key);
  if (h != 0) {
    for (++key; *key != '\0'; ++key) h = (h << 5) - h + static_cast<uint8_t>(*key);
  }
  return h;
}

// FNV-1a: binary keys (addresses, ports, message ids, tokens) differ in few bits, and FNV spreads
// every byte over the whole word, which a power-of-two table's low-bit mask needs.
uint32_t hashBytes(const uint8_t* key, size_t length) {
  // These are the standard 32-bit FNV offset basis and prime. A zero-length key hashes to the
  // basis.
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) h = (h ^ key[i]) * 16777619u;
  return h;
}

// Only the field that matches the table's kind is read: text for text tables, bytes and length for
// byte tables, value for integer tables.
struct Key {
  const char* text;
  const uint8_t* bytes;
  size_t length;
  uint32_t value;
};

uint32_t hashOf(const HashTable* t, Key key) {
  switch (t->kind) {
    case HASHTABLE_TEXT_KEYS:
      return hashText(key.text);
    case HASHTABLE_BYTES_KEYS:
      return hashBytes(key.bytes, key.length);
    default:
      // Integer keys hash to themselves, so their low bits pick the bucket. Key 13 in 8 buckets
      // starts at bucket 5.
      return key.value;
  }
}

const uint8_t* bytesAt(const HashTable* t, uint32_t slot) {
  // Each bucket owns a fixed 48-byte cell, whatever its key's length.
  return t->byteKeys + static_cast<size_t>(slot) * HASHTABLE_MAX_KEY_BYTES;
}

bool keyEquals(const HashTable* t, uint32_t slot, Key key) {
  switch (t->kind) {
    case HASHTABLE_TEXT_KEYS:
      return std::strcmp(t->textKeys[slot], key.text) == 0;
    case HASHTABLE_BYTES_KEYS:
      // The lengths are compared first, so a key that is a prefix of another never matches it.
      return t->keyLengths[slot] == key.length &&
             std::memcmp(bytesAt(t, slot), key.bytes, key.length) == 0;
    default:
      return t->intKeys[slot] == key.value;
  }
}

// The key stored in a live slot.
Key keyAt(const HashTable* t, uint32_t slot) {
  // Fields of the other kinds stay zero or NULL.
  Key key{};
  if (t->textKeys) key.text = t->textKeys[slot];
  if (t->intKeys) key.value = t->intKeys[slot];
  if (t->byteKeys) {
    key.bytes = bytesAt(t, slot);
    key.length = t->keyLengths[slot];
  }
  return key;
}

// The live slot holding key, or t->buckets when absent. Quadratic (triangular) probing visits
// every bucket of a power-of-two table once in `buckets` steps, so the walk ends at an empty
// bucket or after that many steps.
uint32_t findSlot(const HashTable* t, Key key) {
  // Returning 0 when there are no buckets equals t->buckets, so callers read it as "absent".
  if (t->buckets == 0) return 0;
  uint32_t mask = t->buckets - 1;
  uint32_t i = hashOf(t, key) & mask;
  for (uint32_t step = 0; step < t->buckets; ++step) {
    if (t->state[i] == kEmpty) break;
    if (t->state[i] == kLive && keyEquals(t, i, key)) return i;
    // The offsets from the home bucket are 0, 1, 3, 6, 10, and so on. With 8 buckets from home
    // bucket 5, the walk visits 5, 6, 0, 3, 7.
    i = (i + step + 1) & mask;
  }
  return t->buckets;
}

// Rebuilds the table with newBuckets buckets, dropping deleted slots. On failure the table is
// unchanged.
int rehash(HashTable* t, uint32_t newBuckets) {
  auto* state = static_cast<uint8_t*>(std::calloc(newBuckets, 1));
  auto* values = static_cast<void**>(std::calloc(newBuckets, sizeof(void*)));
  char** textKeys = nullptr;
  uint32_t* intKeys = nullptr;
  uint8_t* byteKeys = nullptr;
  uint8_t* keyLengths = nullptr;
  bool keysMade = false;
  if (t->kind == HASHTABLE_TEXT_KEYS) {
    textKeys = static_cast<char**>(std::calloc(newBuckets, sizeof(char*)));
    keysMade = textKeys != nullptr;
  } else if (t->kind == HASHTABLE_BYTES_KEYS) {
    // This can be malloc rather than calloc because only the first keyLengths[i] bytes of a cell
    // are ever copied or compared.
    byteKeys = static_cast<uint8_t*>(std::malloc(size_t{newBuckets} * HASHTABLE_MAX_KEY_BYTES));
    keyLengths = static_cast<uint8_t*>(std::calloc(newBuckets, 1));
    keysMade = byteKeys != nullptr && keyLengths != nullptr;
  } else {
    intKeys = static_cast<uint32_t*>(std::calloc(newBuckets, sizeof(uint32_t)));
    keysMade = intKeys != nullptr;
  }
  // free ignores NULL, so this one path releases whichever allocations succeeded. The old arrays
  // are untouched.
  if (state == nullptr || values == nullptr || !keysMade) {
    std::free(state);
    std::free(values);
    std::free(textKeys);
    std::free(intKeys);
    std::free(byteKeys);
    std::free(keyLengths);
    errno = ENOMEM;
    return -1;
  }
  uint32_t mask = newBuckets - 1;
  // The new arrays hold no deleted slots and every live key is distinct, so each key goes into the
  // first empty bucket of its probe sequence without any key comparison.
  for (uint32_t j = 0; j < t->buckets; ++j) {
    if (t->state[j] != kLive) continue;
    // keyAt points into the old arrays, which stay alive until they are freed below.
    const Key key = keyAt(t, j);
    uint32_t i = hashOf(t, key) & mask;
    uint32_t step = 0;
    while (state[i] != kEmpty) i = (i + ++step) & mask;
    state[i] = kLive;
    values[i] = t->values[j];
    // The text key pointer is moved, not duplicated, so ownership passes to the new array and the
    // old array is freed without freeing its strings.
    if (textKeys) textKeys[i] = t->textKeys[j];
    if (intKeys) intKeys[i] = t->intKeys[j];
    if (byteKeys) {
      std::memcpy(byteKeys + size_t{i} * HASHTABLE_MAX_KEY_BYTES, key.bytes, key.length);
      keyLengths[i] = static_cast<uint8_t>(key.length);
    }
  }
  std::free(t->state);
  std::free(t->values);
  std::free(t->textKeys);
  std::free(t->intKeys);
  std::free(t->byteKeys);
  std::free(t->keyLengths);
  t->state = state;
  t->values = values;
  t->textKeys = textKeys;
  t->intKeys = intKeys;
  t->byteKeys = byteKeys;
  t->keyLengths = keyLengths;
  t->buckets = newBuckets;
  // The rebuild drops every deleted slot, so the occupied buckets are now the live ones.
  t->occupied = t->size;
  // The 0.5 rounds to nearest: 4 buckets give 3.08 + 0.5, which becomes 3, and 16 buckets give
  // 12.82 + 0.5, which becomes 13.
  t->upperBound = static_cast<uint32_t>(newBuckets * kLoadFactor + 0.5);
  return 0;
}

uint32_t nextPowerOfTwo(uint32_t v) {
  uint32_t p = 4;
  while (p < v && p < (1u << 31)) p <<= 1;
  return p;
}

// Makes room for one more occupied bucket: grows when live entries fill the table, otherwise
// rebuilds in place to flush deleted slots (khash does the same).
int makeRoom(HashTable* t) {
  // There is still room while one more occupied bucket stays below upperBound. A new table has
  // upperBound 0, so its first insert always falls through.
  if (t->occupied + 1 < t->upperBound) return 0;
  uint32_t target = t->buckets;
  // Take 8 buckets with occupied 5. If size is also 5, then 6 >= 6, so the table grows to
  // nextPowerOfTwo(9) = 16. If size is 2, the table is rebuilt at 8 buckets to clear three deleted
  // slots.
  if (t->buckets == 0 || t->size + 1 >= static_cast<uint32_t>(t->buckets * kLoadFactor)) {
    // Doubling past 2^31 buckets would overflow uint32_t.
    if (t->buckets >= (1u << 31)) {
      errno = ENOMEM;
      return -1;
    }
    target = nextPowerOfTwo(t->buckets + 1);
  }
  return rehash(t, target);
}

void** insertKey(HashTable* t, Key key, bool* existed) {
  uint32_t found = findSlot(t, key);
  // An existing key returns its current slot, and the value stays as it was.
  if (t->buckets != 0 && found != t->buckets) {
    if (existed) *existed = true;
    return &t->values[found];
  }
  char* copy = nullptr;
  // The key is copied before any rebuild, so a failed strdup leaves the table as it was. A failed
  // rebuild frees the copy, so nothing leaks.
  if (t->kind == HASHTABLE_TEXT_KEYS) {
    copy = strdup(key.text);
    if (copy == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  if (makeRoom(t) != 0) {
    std::free(copy);
    return nullptr;
  }
  uint32_t mask = t->buckets - 1;
  // makeRoom may have changed buckets, so the mask and home bucket are computed after it.
  // findSlot's result is stale here.
  uint32_t i = hashOf(t, key) & mask;
  uint32_t step = 0;
  while (t->state[i] == kLive) i = (i + ++step) & mask;
  if (t->state[i] == kEmpty) ++t->occupied;
  t->state[i] = kLive;
  t->values[i] = nullptr;
  if (copy) t->textKeys[i] = copy;
  if (t->intKeys) t->intKeys[i] = key.value;
  if (t->byteKeys) {
    std::memcpy(t->byteKeys + size_t{i} * HASHTABLE_MAX_KEY_BYTES, key.bytes, key.length);
    t->keyLengths[i] = static_cast<uint8_t>(key.length);
  }
  ++t->size;
  if (existed) *existed = false;
  return &t->values[i];
}

// The slot is marked deleted rather than empty, so probe chains that pass through it still reach
// later keys. occupied is not lowered, so the slot counts toward the next rebuild.
void deleteSlot(HashTable* t, uint32_t slot) {
  if (t->textKeys) {
    std::free(t->textKeys[slot]);
    t->textKeys[slot] = nullptr;
  }
  t->state[slot] = kDeleted;
  t->values[slot] = nullptr;
  --t->size;
}

bool checkKind(const HashTable* t, HashTableKeyKind kind) {
  COAP_REQUIRE(t != nullptr && t->kind == kind, false);
  return true;
}

// A byte key the table can hold: not NULL (unless empty) and at most HASHTABLE_MAX_KEY_BYTES.
bool validBytes(const void* key, size_t length) {
  return (key != nullptr || length == 0) && length <= HASHTABLE_MAX_KEY_BYTES;
}

void** findValue(const HashTable* table, Key key) {
  uint32_t slot = findSlot(table, key);
  // A table with no buckets has findSlot answer 0, which also equals buckets.
  if (table->buckets == 0 || slot == table->buckets) {
    errno = ENOENT;
    return nullptr;
  }
  return &table->values[slot];
}

int deleteKey(HashTable* table, Key key) {
  uint32_t slot = findSlot(table, key);
  if (table->buckets == 0 || slot == table->buckets) {
    errno = ENOENT;
    return -1;
  }
  deleteSlot(table, slot);
  return 0;
}

Key bytesKey(const void* key, size_t length) {
  return Key{nullptr, static_cast<const uint8_t*>(key), length, 0};
}

}  // namespace

HashTable* HashTable_New(HashTableKeyKind kind) {
  COAP_REQUIRE(
      kind == HASHTABLE_TEXT_KEYS || kind == HASHTABLE_INT_KEYS || kind == HASHTABLE_BYTES_KEYS,
      nullptr);
  // calloc leaves buckets at 0 and every array NULL, so nothing else is allocated until the first
  // insert.
  auto* t = static_cast<HashTable*>(std::calloc(1, sizeof(HashTable)));
  if (t == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  t->kind = kind;
  return t;
}

void HashTable_Free(HashTable* table) {
  if (table == nullptr) return;
  if (table->textKeys) {
    for (uint32_t i = 0; i < table->buckets; ++i) {
      // Only live slots are freed here, because deleteSlot has already freed and nulled the keys
      // of deleted slots.
      if (table->state[i] == kLive) std::free(table->textKeys[i]);
    }
  }
  std::free(table->state);
  std::free(table->values);
  std::free(table->textKeys);
  std::free(table->intKeys);
  std::free(table->byteKeys);
  std::free(table->keyLengths);
  std::free(table);
}

uint32_t HashTable_Size(const HashTable* table) { return table == nullptr ? 0 : table->size; }

void** HashTable_InsertText(HashTable* table, const char* key, bool* existed) {
  COAP_REQUIRE(checkKind(table, HASHTABLE_TEXT_KEYS) && key != nullptr, nullptr);
  return insertKey(table, Key{key, nullptr, 0, 0}, existed);
}

void** HashTable_InsertInt(HashTable* table, uint32_t key, bool* existed) {
  COAP_REQUIRE(checkKind(table, HASHTABLE_INT_KEYS), nullptr);
  return insertKey(table, Key{nullptr, nullptr, 0, key}, existed);
}

void** HashTable_FindText(const HashTable* table, const char* key) {
  COAP_REQUIRE(checkKind(table, HASHTABLE_TEXT_KEYS) && key != nullptr, nullptr);
  return findValue(table, Key{key, nullptr, 0, 0});
}

void** HashTable_FindInt(const HashTable* table, uint32_t key) {
  COAP_REQUIRE(checkKind(table, HASHTABLE_INT_KEYS), nullptr);
  return findValue(table, Key{nullptr, nullptr, 0, key});
}

int HashTable_DeleteText(HashTable* table, const char* key) {
  COAP_REQUIRE(checkKind(table, HASHTABLE_TEXT_KEYS) && key != nullptr, -1);
  return deleteKey(table, Key{key, nullptr, 0, 0});
}

int HashTable_DeleteInt(HashTable* table, uint32_t key) {
  COAP_REQUIRE(checkKind(table, HASHTABLE_INT_KEYS), -1);
  return deleteKey(table, Key{nullptr, nullptr, 0, key});
}

void** HashTable_InsertBytes(HashTable* table, const void* key, size_t length, bool* existed) {
  COAP_REQUIRE(checkKind(table, HASHTABLE_BYTES_KEYS) && validBytes(key, length), nullptr);
  return insertKey(table, bytesKey(key, length), existed);
}

void** HashTable_FindBytes(const HashTable* table, const void* key, size_t length) {
  COAP_REQUIRE(checkKind(table, HASHTABLE_BYTES_KEYS) && validBytes(key, length), nullptr);
  return findValue(table, bytesKey(key, length));
}

int HashTable_DeleteBytes(HashTable* table, const void* key, size_t length) {
  COAP_REQUIRE(checkKind(table, HASHTABLE_BYTES_KEYS) && validBytes(key, length), -1);
  return deleteKey(table, bytesKey(key, length));
}

uint32_t HashTable_ForEach(HashTable* table, HashTableVisitor visitor, void* arg) {
  COAP_REQUIRE(table != nullptr && visitor != nullptr, 0);
  uint32_t visited = 0;
  for (uint32_t i = 0; i < table->buckets; ++i) {
    if (table->state[i] != kLive) continue;
    ++visited;
    // For byte tables the visitor receives the raw cell with no length and no NUL.
    const char* textKey = table->textKeys   ? table->textKeys[i]
                          : table->byteKeys ? reinterpret_cast<const char*>(bytesAt(table, i))
                                            : nullptr;
    uint32_t intKey = table->intKeys ? table->intKeys[i] : 0;
    HashTableVisit verdict = visitor(textKey, intKey, &table->values[i], arg);
    // Deleting here is fine during the walk: it only relabels the slot and never moves other
    // entries.
    if (verdict == HASHTABLE_DELETE) deleteSlot(table, i);
    // The break comes after visited was raised, so the entry that stopped the walk is counted.
    if (verdict == HASHTABLE_STOP) break;
  }
  return visited;
}
