// Support library of the CoAP layer: time values and monotonic deadlines, socket-address
// helpers, the layer's own log on standard error, small text helpers, the growable byte buffer
// and the open-addressing hash table that the reply cache, the session table and the sliding
// windows are built on.
//
// Like the rest of the layer these are plain functions named with their type as prefix. Functions
// that can fail answer 0 / -1 (or a pointer / NULL) and leave the reason in errno. Nothing here
// takes a lock; the only process-wide state is the CoAP log level.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------------------------
// Time values
// ---------------------------------------------------------------------------------------------

// A point in time or a duration. Every operation that produces one keeps nanoseconds in
// 0..999999999 by carrying whole seconds into or out of `seconds`, so negative values have
// negative seconds and non-negative nanoseconds ({-1, 999000000} is -1 ms). Arithmetic and the
// conversions to counts saturate at the int64 limits instead of wrapping, so a deadline set with
// Timespec_SetMax stays in the future.
struct Timespec {
  int64_t seconds;
  int32_t nanoseconds;
};

// ts = the monotonic clock (deadlines of the layer use this one). Answers clock_gettime's result
// (0, or -1 with errno); ts is zeroed on failure.
int Timespec_NowMonotonic(Timespec* ts);
// ts = the real-time clock. Same result convention.
int Timespec_NowRealtime(Timespec* ts);
// ts = monotonic now + ms.
int Timespec_DeadlineMs(Timespec* ts, int64_t ms);
// Milliseconds from monotonic now until *ts; 0 or negative once *ts has passed.
int64_t Timespec_MsUntil(const Timespec* ts);

// Arithmetic. Counts may be negative; the result is normalised.
void Timespec_AddSeconds(Timespec* ts, int64_t s);
void Timespec_SubSeconds(Timespec* ts, int64_t s);
void Timespec_AddMs(Timespec* ts, int64_t ms);
void Timespec_SubMs(Timespec* ts, int64_t ms);
void Timespec_AddUs(Timespec* ts, int64_t us);
void Timespec_SubUs(Timespec* ts, int64_t us);
void Timespec_AddNs(Timespec* ts, int64_t ns);
void Timespec_SubNs(Timespec* ts, int64_t ns);
void Timespec_Add(Timespec* ts, const Timespec* other);
void Timespec_Sub(Timespec* ts, const Timespec* other);

// Conversions from and to plain counts (ToMs etc. truncate the sub-unit part of nanoseconds).
void Timespec_FromSeconds(Timespec* ts, int64_t s);
void Timespec_FromMs(Timespec* ts, int64_t ms);
void Timespec_FromUs(Timespec* ts, int64_t us);
void Timespec_FromNs(Timespec* ts, int64_t ns);
int64_t Timespec_ToSeconds(const Timespec* ts);
int64_t Timespec_ToMs(const Timespec* ts);
int64_t Timespec_ToUs(const Timespec* ts);
int64_t Timespec_ToNs(const Timespec* ts);

// Ordering: seconds (signed) first, then nanoseconds.
bool Timespec_Equal(const Timespec* a, const Timespec* b);
bool Timespec_Less(const Timespec* a, const Timespec* b);
bool Timespec_LessEqual(const Timespec* a, const Timespec* b);
bool Timespec_Greater(const Timespec* a, const Timespec* b);
bool Timespec_GreaterEqual(const Timespec* a, const Timespec* b);

bool Timespec_IsZero(const Timespec* ts);
void Timespec_SetZero(Timespec* ts);
// The latest representable point: {INT64_MAX, 999999999}.
void Timespec_SetMax(Timespec* ts);

// The monotonic clock as plain numbers; 0 when the clock cannot be read.
int64_t Clock_NowMs();
int64_t Clock_NowUs();
// The low 32 bits of the monotonic clock's seconds.
int32_t Clock_NowSeconds();

// ---------------------------------------------------------------------------------------------
// Socket addresses
// ---------------------------------------------------------------------------------------------

// The platform's 128-byte socket-address storage. The family (first field) is AF_INET (laid out
// as sockaddr_in) or AF_INET6 (sockaddr_in6), or 0 while no address is set. Address arguments of
// the functions below must not be NULL.
using SockAddr = sockaddr_storage;
static_assert(sizeof(SockAddr) == 128, "the CoAP layer keeps peers in 128 bytes");

// inet_ntop of the address (IPv6 without brackets) into buffer; the buffer, or NULL on failure.
char* SockAddr_ToText(const SockAddr* addr, char* buffer, int size);
// inet_pton of text into the address of the family already set in *addr; false for another
// family or for text that is no address of that family.
bool SockAddr_FromText(const char* text, SockAddr* addr);
// The port in host order (0 for a family without one).
uint16_t SockAddr_GetPort(const SockAddr* addr);
// Stores the port (host order in, network order stored); nothing for another family.
void SockAddr_SetPort(SockAddr* addr, uint16_t port);
// Same family, port and address (IPv6: the 16 address bytes; flow and scope are ignored). Two
// unset addresses (family 0) are equal; other families never are.
bool SockAddr_Equal(const SockAddr* a, const SockAddr* b);
// Same family and address; ports ignored.
bool SockAddr_AddrEqual(const SockAddr* a, const SockAddr* b);
// The same peer as seen through an IPv4 or a dual-stack IPv6 socket: both sides are first reduced
// with SockAddr_ToIPv4 when they can be (IPv4-mapped ::ffff:a.b.c.d and IPv4-compatible forms),
// then compared with SockAddr_Equal. Replies are matched to requests with this.
bool SockAddr_SamePeer(const SockAddr* a, const SockAddr* b);
// AF_INET: 0.0.0.0; any other family: 16 zero address bytes.
bool SockAddr_IsAny(const SockAddr* addr);
// SockAddr_IsAny and port 0.
bool SockAddr_IsUnspecified(const SockAddr* addr);
// Clears all 128 bytes, then 127.0.0.1 for AF_INET, ::1 for any other family; port 0.
void SockAddr_Loopback(int family, SockAddr* addr);
// AF_INET6 holding ::ffff:a.b.c.d.
bool SockAddr_IsIPv4Mapped(const SockAddr* addr);
// AF_INET6 whose first 12 address bytes are zero, other than :: and ::1.
bool SockAddr_IsIPv4Compatible(const SockAddr* addr);
// AF_INET is copied whole; an IPv4-mapped or -compatible AF_INET6 becomes a cleared AF_INET with
// the same port and the last four address bytes. false (out untouched) for anything else.
// in and out may be the same object.
bool SockAddr_ToIPv4(const SockAddr* in, SockAddr* out);
// For the inputs SockAddr_ToIPv4 accepts: a cleared AF_INET6 with the same port and the IPv4
// address in the last four bytes, preceded by 0xff 0xff for the mapped form. false otherwise.
bool SockAddr_ToIPv4Mapped(const SockAddr* in, SockAddr* out);
bool SockAddr_ToIPv4Compatible(const SockAddr* in, SockAddr* out);

// ---------------------------------------------------------------------------------------------
// The CoAP log
// ---------------------------------------------------------------------------------------------

// Levels and their names; any other value prints as "?".
enum CoapLogLevel : unsigned {
  COAP_LOG_INFO = 0,      // "INFO"
  COAP_LOG_WARNING = 1,   // "WARNING"
  COAP_LOG_ERROR = 2,     // "ERROR"
  COAP_LOG_CRITICAL = 3,  // "CRITICAL"
  COAP_LOG_DEBUG = 4,     // "DEBUG"
};

// The longest formatted message of a CoAP log line; a longer one is cut there.
constexpr size_t COAP_LOG_MAX_MESSAGE = 2047;

// Writes "[<level name>] ", the formatted message and a line feed to standard error, whatever the
// CoAP log level. No time stamp and no lock, but one write call per line, so lines of several
// threads never interleave within a line. The message is neutralised as every log line of the
// process is (foundation/logline/log_line.h): a control character in it, such as a line feed in a
// peer's text, shows as "\xHH" and cannot start a line of its own. Lines a peer decides the rate of
// go through Coap_LogPeer or Coap_LogLimited (coap/endpoint/coap_peerlog.h) instead.
void Coap_Log(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As Coap_Log, with `suffix` (may be empty, never NULL) written after the message whole, however
// long the message: the limiters' " (<n> more left out)".
void Coap_VLog(unsigned level, const char* suffix, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// When level <= the CoAP log level, writes "[DEBUG] ", the message and a line feed (as Coap_Log
// does) and answers 1; otherwise writes nothing and answers 0.
int Coap_LogDebug(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The process-wide CoAP log level, 0 at start. Plain integer, not guarded.
unsigned Coap_GetLogLevel();
void Coap_SetLogLevel(unsigned level);

// ---------------------------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------------------------

// true when n > 0 and every byte is printable ASCII (0x20..0x7e); false for NULL.
bool Util_IsPrintable(const uint8_t* bytes, size_t n);
// "%02x" per byte and a NUL into out; out, or NULL with EINVAL (NULL or zero argument) or ENOSPC
// (outSize below 2n + 1).
char* Util_HexEncode(const uint8_t* bytes, size_t n, char* out, size_t outSize);
// '0'..'9' then 'a'..'f' for 0..15.
char Util_HexDigit(unsigned value);
// Value of a hex digit (either case). Callers pass hex digits only.
int Util_HexValue(char c);
// In-place case change; NULL ignored.
void Util_StrToLower(char* text);
void Util_StrToUpper(char* text);
// First c among the first n characters of text, not looking past its NUL; NULL when absent.
const char* Util_StrNChr(const char* text, size_t n, char c);
// "512 B", "1.50 KiB", ... "1.00 TiB"; out, or NULL when out is NULL or size is 0.
char* Util_SizeToText(uint64_t count, char* out, size_t size);
// The same with "B/s" .. "TiB/s".
char* Util_RateToText(double bytesPerSecond, char* out, size_t size);

// ---------------------------------------------------------------------------------------------
// ByteBuffer
// ---------------------------------------------------------------------------------------------

// A growable byte string, no terminating NUL unless one is appended. All functions answer -1 or
// NULL with EINVAL for a NULL buffer. A failed append leaves the buffer as it was.
struct ByteBuffer {
  size_t length;
  uint8_t* data;      // NULL until the first append
  size_t capacity;    // bytes allocated at data
};

// An empty buffer, or NULL when memory runs out.
ByteBuffer* ByteBuffer_New();
// Appends count bytes. NULL bytes or count 0: EINVAL.
int ByteBuffer_Append(ByteBuffer* buffer, const void* bytes, size_t count);
// Appends one byte (a NUL too: that is how text results are terminated).
int ByteBuffer_AppendByte(ByteBuffer* buffer, uint8_t byte);
// Appends the text without its NUL; NULL or empty text: EINVAL.
int ByteBuffer_AppendString(ByteBuffer* buffer, const char* text);
// Appends the formatted text without its NUL; NULL format or an empty result: EINVAL;
// formatting failure: ENOMEM.
int ByteBuffer_AppendFormat(ByteBuffer* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The data (copy = false: the buffer's own bytes, valid until the next change) or a malloc'ed
// copy (copy = true, freed by the caller); length written when not NULL. No data: NULL, ENODATA.
uint8_t* ByteBuffer_Get(ByteBuffer* buffer, size_t* length, bool copy);
// Frees the data; length 0.
int ByteBuffer_Reset(ByteBuffer* buffer);
// Frees data and record; NULL ignored.
void ByteBuffer_Free(ByteBuffer* buffer);
// "0x%x:\t0x%02hhx %c\n" per byte (index, byte, the byte as a character);
// "buf is empty\n" (errno ENODATA) when there is no data. Answers 0.
int ByteBuffer_Dump(const ByteBuffer* buffer, FILE* stream);

// ---------------------------------------------------------------------------------------------
// HashTable
// ---------------------------------------------------------------------------------------------

// Open-addressing hash table (the khash scheme): a power-of-two number of buckets (at least 4),
// two state bits per bucket (empty, deleted), quadratic probing, growth to the next power of two
// when the occupied buckets (live plus deleted) reach 0.77 of the buckets; deleted slots are
// reused by later inserts.
//
// A table has text keys (hash h = h * 31 + c over the characters), 32-bit integer keys (hashed
// by their value) or byte-string keys of at most HASHTABLE_MAX_KEY_BYTES (FNV-1a), chosen at
// creation; calling the functions of another kind is EINVAL. Text keys are copied into the table
// and freed by it; byte keys are copied into the buckets themselves, so inserting one allocates
// nothing unless the table grows. Byte keys suit records packed by the caller (an address, a
// port, a message id, a token): no formatting to text on the hot path. Values are untyped
// pointers that the table never frees: whoever fills a table empties it (HashTable_ForEach)
// before HashTable_Free.
//
// Slot pointers returned by Insert and Find stay valid until the next insert (which may grow the
// table) or HashTable_Free.
struct HashTable;

enum HashTableKeyKind { HASHTABLE_TEXT_KEYS = 0, HASHTABLE_INT_KEYS = 1, HASHTABLE_BYTES_KEYS = 2 };

// The longest byte key.
constexpr size_t HASHTABLE_MAX_KEY_BYTES = 48;

// An empty table, or NULL (ENOMEM).
HashTable* HashTable_New(HashTableKeyKind kind);
// Frees buckets and text keys, not values; NULL ignored.
void HashTable_Free(HashTable* table);
// Number of live entries.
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
// Visits every live entry in bucket order. textKey is the key of a text table, or the first byte
// of the key of a byte table (NULL for an integer table); intKey that of an integer table (0
// otherwise); *value may be changed.
// The visitor must not insert into the table. Answers the number of entries visited.
using HashTableVisitor = HashTableVisit (*)(const char* textKey, uint32_t intKey, void** value,
                                            void* arg);
uint32_t HashTable_ForEach(HashTable* table, HashTableVisitor visitor, void* arg);
