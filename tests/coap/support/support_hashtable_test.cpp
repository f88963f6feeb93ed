// The hash table under the reply cache, the register of waiting response handlers and the window
// block tables, checked against std::map with seeded random operations (insert, delete,
// reinsertion into deleted slots, growth).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "coap/support/hash_table.h"

namespace {

TEST(HashTableTest, TextKeysInsertFindDeleteAndCopyTheKey) {
  HashTable* t = HashTable_New(HASHTABLE_TEXT_KEYS);
  ASSERT_NE(t, nullptr);
  errno = 0;
  EXPECT_EQ(HashTable_FindText(t, "a"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  char key[] = "10.0.0.1:5683#42";
  bool existed = true;
  void** slot = HashTable_InsertText(t, key, &existed);
  ASSERT_NE(slot, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(*slot, nullptr) << "a new key starts without value";
  int value = 7;
  *slot = &value;
  key[0] = 'X';  // the table keeps its own copy
  void** found = HashTable_FindText(t, "10.0.0.1:5683#42");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, &value);

  slot = HashTable_InsertText(t, "10.0.0.1:5683#42", &existed);
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(*slot, &value) << "inserting a present key keeps its value";
  EXPECT_EQ(HashTable_Size(t), 1u);

  EXPECT_EQ(HashTable_DeleteText(t, "10.0.0.1:5683#42"), 0);
  errno = 0;
  EXPECT_EQ(HashTable_DeleteText(t, "10.0.0.1:5683#42"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(HashTable_Size(t), 0u);

  // The empty text is a key like any other.
  ASSERT_NE(HashTable_InsertText(t, "", nullptr), nullptr);
  EXPECT_NE(HashTable_FindText(t, ""), nullptr);

  errno = 0;
  EXPECT_EQ(HashTable_InsertInt(t, 1, nullptr), nullptr) << "wrong key kind";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(HashTable_InsertText(t, nullptr, nullptr), nullptr);
  HashTable_Free(t);
  HashTable_Free(nullptr);
}

TEST(HashTableTest, IntKeysMatchAReferenceMapUnderRandomOperations) {
  HashTable* t = HashTable_New(HASHTABLE_INT_KEYS);
  ASSERT_NE(t, nullptr);
  std::map<uint32_t, uintptr_t> reference;
  std::mt19937 rng(20240611);
  // A small key range forces many collisions, deletes and reuses of deleted slots.
  std::uniform_int_distribution<uint32_t> keyOf(0, 600);
  for (int step = 0; step < 40000; ++step) {
    uint32_t key = keyOf(rng) * 64;  // same low bits: worst case for a power-of-two table
    if (rng() % 3 == 0) {
      int rc = HashTable_DeleteInt(t, key);
      EXPECT_EQ(rc == 0, reference.erase(key) == 1) << "step " << step;
    } else {
      bool existed = false;
      void** slot = HashTable_InsertInt(t, key, &existed);
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(existed, reference.count(key) == 1) << "step " << step;
      *slot = reinterpret_cast<void*>(static_cast<uintptr_t>(step + 1));
      reference[key] = static_cast<uintptr_t>(step + 1);
    }
    ASSERT_EQ(HashTable_Size(t), reference.size());
  }
  for (uint32_t k = 0; k <= 600 * 64; k += 64) {
    void** slot = HashTable_FindInt(t, k);
    auto it = reference.find(k);
    if (it == reference.end()) {
      EXPECT_EQ(slot, nullptr) << k;
    } else {
      ASSERT_NE(slot, nullptr) << k;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(*slot), it->second);
    }
  }
  HashTable_Free(t);
}

TEST(HashTableTest, ForEachVisitsLiveEntriesAndCanDeleteOrStop) {
  HashTable* t = HashTable_New(HASHTABLE_TEXT_KEYS);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 100; ++i) {
    std::string key = "k";
    key += std::to_string(i);  // not "k" + ...: GCC 12 at -O3 misreads that as an overlapping copy
    void** slot = HashTable_InsertText(t, key.c_str(), nullptr);
    ASSERT_NE(slot, nullptr);
    *slot = reinterpret_cast<void*>(static_cast<uintptr_t>(i));
  }
  ASSERT_EQ(HashTable_DeleteText(t, "k5"), 0);

  // Drop the even values, as an expiry walk would.
  struct Seen {
    std::map<std::string, uintptr_t> entries;
  } seen;
  uint32_t visited = HashTable_ForEach(
      t,
      [](const char* key, uint32_t intKey, void** value, void* arg) {
        EXPECT_EQ(intKey, 0u);
        auto v = reinterpret_cast<uintptr_t>(*value);
        static_cast<Seen*>(arg)->entries[key] = v;
        return v % 2 == 0 ? HASHTABLE_DELETE : HASHTABLE_CONTINUE;
      },
      &seen);
  EXPECT_EQ(visited, 99u);
  EXPECT_EQ(seen.entries.size(), 99u);
  EXPECT_EQ(seen.entries.count("k5"), 0u);
  EXPECT_EQ(HashTable_Size(t), 49u);  // odd values 1..99 without 5
  EXPECT_EQ(HashTable_FindText(t, "k4"), nullptr);
  ASSERT_NE(HashTable_FindText(t, "k7"), nullptr);

  int calls = 0;
  HashTable_ForEach(
      t,
      [](const char*, uint32_t, void**, void* arg) {
        ++*static_cast<int*>(arg);
        return HASHTABLE_STOP;
      },
      &calls);
  EXPECT_EQ(calls, 1);
  HashTable_Free(t);
}

TEST(HashTableTest, ByteKeysMatchAReferenceMapUnderRandomOperations) {
  HashTable* t = HashTable_New(HASHTABLE_BYTES_KEYS);
  ASSERT_NE(t, nullptr);
  std::map<std::string, uintptr_t> reference;
  std::mt19937 rng(20261212);
  // Keys are prefixes of a few fixed records, so keys that differ only in length (and the empty
  // key) meet in the same table, as do records that differ in one byte.
  std::vector<std::string> records;
  for (int r = 0; r < 40; ++r) {
    std::string record(HASHTABLE_MAX_KEY_BYTES, '\0');
    for (auto& c : record)
      c = static_cast<char>(rng() % 3);  // few distinct bytes: many near-misses
    records.push_back(record);
  }
  auto pick = [&] {
    const std::string& record = records[rng() % records.size()];
    return record.substr(0, rng() % (record.size() + 1));
  };
  for (int step = 0; step < 30000; ++step) {
    const std::string key = pick();
    if (rng() % 3 == 0) {
      int rc = HashTable_DeleteBytes(t, key.data(), key.size());
      EXPECT_EQ(rc == 0, reference.erase(key) == 1) << "step " << step;
    } else {
      bool existed = false;
      void** slot = HashTable_InsertBytes(t, key.data(), key.size(), &existed);
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(existed, reference.count(key) == 1) << "step " << step;
      *slot = reinterpret_cast<void*>(static_cast<uintptr_t>(step + 1));
      reference[key] = static_cast<uintptr_t>(step + 1);
    }
    ASSERT_EQ(HashTable_Size(t), reference.size());
  }
  for (const auto& [key, value] : reference) {
    void** slot = HashTable_FindBytes(t, key.data(), key.size());
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*slot), value);
  }
  // The walk hands out the stored bytes themselves.
  size_t matched = 0;
  struct Walk {
    const std::map<std::string, uintptr_t>* reference;
    size_t* matched;
  } walk{&reference, &matched};
  HashTable_ForEach(
      t,
      [](const char* key, uint32_t, void** value, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        for (const auto& [k, v] : *w->reference) {
          if (v == reinterpret_cast<uintptr_t>(*value) && std::memcmp(k.data(), key, k.size()) == 0)
            ++*w->matched;
        }
        return HASHTABLE_CONTINUE;
      },
      &walk);
  EXPECT_EQ(matched, reference.size());

  const std::string tooLong(HASHTABLE_MAX_KEY_BYTES + 1, 'x');
  errno = 0;
  EXPECT_EQ(HashTable_InsertBytes(t, tooLong.data(), tooLong.size(), nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(HashTable_InsertBytes(t, nullptr, 3, nullptr), nullptr);
  EXPECT_EQ(HashTable_InsertText(t, "a", nullptr), nullptr) << "wrong key kind";
  EXPECT_EQ(HashTable_Size(t), reference.size());
  HashTable_Free(t);
}

}  // namespace
