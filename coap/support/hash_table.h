// The hash table of the CoAP layer, under the reply cache, the register of waiting response
// handlers and the block tables of the sliding windows.
//
// A table takes no lock: whoever shares one serialises its use (the endpoint's tables are used
// under the CoAP mutex its callers hold).
#pragma once

#include <cstddef>
#include <cstdint>

// Open-addressing hash table (the khash scheme): no buckets until the first insert, then a
// power-of-two number of them (at least 4), one state byte per bucket (empty, live, deleted) and
// quadratic probing. Deleted slots are reused by later inserts. When an insert would bring the
// occupied buckets (live plus deleted) to 0.77 of the buckets, the table is rebuilt without its
// deleted slots: at twice the size when the live entries alone reach that share, at the same
// size otherwise.
//
// A table has text keys (hash h = h * 31 + c over the characters), 32-bit integer keys (hashed
// by their value) or byte-string keys of at most HASHTABLE_MAX_KEY_BYTES (FNV-1a), chosen at
// creation; calling the functions of another kind is EINVAL. Text keys are copied into the table
// and freed by it; byte keys are copied into the buckets themselves, so inserting one allocates
// nothing unless the table is rebuilt. Byte keys suit records packed by the caller (an address, a
// port, a message id, a token): no formatting to text on the hot path. Values are untyped
// pointers that the table never frees: whoever fills a table empties it (HashTable_ForEach)
// before HashTable_Free.
//
// Slot pointers returned by Insert and Find stay valid until the next insert (which may rebuild
// the table) or HashTable_Free.
struct HashTable;

enum HashTableKeyKind { HASHTABLE_TEXT_KEYS = 0, HASHTABLE_INT_KEYS = 1, HASHTABLE_BYTES_KEYS = 2 };

// The longest byte key.
constexpr size_t HASHTABLE_MAX_KEY_BYTES = 48;

// An empty table, or NULL: ENOMEM, or EINVAL for a kind not listed above.
HashTable* HashTable_New(HashTableKeyKind kind);
// Frees buckets and text keys, not values; NULL ignored.
void HashTable_Free(HashTable* table);
// Number of live entries; 0 for NULL.
uint32_t HashTable_Size(const HashTable* table);

// Inserts the key unless present. Answers the key's value slot (a new key's value is NULL) and
// sets *existed (may be NULL) to whether the key was already there; NULL with ENOMEM when the
// table cannot grow or the key cannot be copied (the table is then unchanged), EINVAL for a NULL
// argument or the wrong key kind.
void** HashTable_InsertText(HashTable* table, const char* key, bool* existed);
void** HashTable_InsertInt(HashTable* table, uint32_t key, bool* existed);
// Byte keys: `length` bytes at key (NULL only with length 0); EINVAL beyond
// HASHTABLE_MAX_KEY_BYTES. Keys of different lengths are different keys.
void** HashTable_InsertBytes(HashTable* table, const void* key, size_t length, bool* existed);
// The key's value slot, or NULL with ENOENT (EINVAL as above).
void** HashTable_FindText(const HashTable* table, const char* key);
void** HashTable_FindInt(const HashTable* table, uint32_t key);
void** HashTable_FindBytes(const HashTable* table, const void* key, size_t length);
// Removes the key (its slot is marked deleted); -1 with ENOENT when absent.
int HashTable_DeleteText(HashTable* table, const char* key);
int HashTable_DeleteInt(HashTable* table, uint32_t key);
int HashTable_DeleteBytes(HashTable* table, const void* key, size_t length);

// What a HashTable_ForEach visitor answers for each entry.
enum HashTableVisit {
  HASHTABLE_CONTINUE = 0,  // keep the entry, go on
  HASHTABLE_DELETE = 1,    // remove the entry (the visitor has released its value), go on
  HASHTABLE_STOP = 2,      // keep the entry, stop the walk
};
// Visits every live entry in bucket order. textKey is the key of a text table, or points at the
// key bytes of a byte table (not NUL-terminated; NULL for an integer table); intKey is that of an
// integer table (0 otherwise); *value may be changed.
// The visitor must not insert into the table. Answers the number of entries visited, the one that
// answered HASHTABLE_STOP included; 0 with EINVAL for a NULL table or visitor.
using HashTableVisitor = HashTableVisit (*)(const char* textKey, uint32_t intKey, void** value,
                                            void* arg);
uint32_t HashTable_ForEach(HashTable* table, HashTableVisitor visitor, void* arg);
