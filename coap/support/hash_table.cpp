#include "coap/support/coap_support.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include "foundation/logline/log_line.h"
#include "coap/support/coap_require.h"

// ---------------------------------------------------------------------------------------------
// Time values
// ---------------------------------------------------------------------------------------------

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// Seconds arithmetic saturates: Timespec_SetMax is the layer's "never", and adding to it or
// measuring the time until it must not overflow into the past.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
}

// seconds * unitsPerSecond + nanoseconds / nsPerUnit, saturated.
int64_t toUnits(int64_t seconds, int64_t nanoseconds, int64_t unitsPerSecond, int64_t nsPerUnit) {
  return satAdd(satMul(seconds, unitsPerSecond), nanoseconds / nsPerUnit);
}

// Negating INT64_MIN is undefined; no realistic count gets there, but a hostile one must not
// turn into UB, so saturate.
int64_t negate(int64_t v) {
  return v == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -v;
}

// Carry whole seconds out of an unbounded nanosecond count. A loop would do for the small
// excursions the add functions produce, but Timespec_Add of two normalised values and the
// From* conversions can carry more, so divide instead.
void normalise(Timespec* ts, int64_t nanoseconds) {
  int64_t carry = nanoseconds / kNsPerSecond;
  int64_t rest = nanoseconds % kNsPerSecond;
  if (rest < 0) {
    rest += kNsPerSecond;
    carry -= 1;
  }
  ts->seconds = satAdd(ts->seconds, carry);
  ts->nanoseconds = static_cast<int32_t>(rest);
}

void addSplit(Timespec* ts, int64_t count, int64_t perSecond, int64_t nsPerUnit) {
  ts->seconds = satAdd(ts->seconds, count / perSecond);
  normalise(ts, static_cast<int64_t>(ts->nanoseconds) + (count % perSecond) * nsPerUnit);
}

int readClock(clockid_t clock, Timespec* ts) {
  timespec now{};
  int rc = clock_gettime(clock, &now);
  if (rc != 0) {
    ts->seconds = 0;
    ts->nanoseconds = 0;
    return rc;
  }
  ts->seconds = static_cast<int64_t>(now.tv_sec);
  ts->nanoseconds = static_cast<int32_t>(now.tv_nsec);
  return 0;
}


}  // namespace

int Timespec_NowMonotonic(Timespec* ts) { return readClock(CLOCK_MONOTONIC, ts); }
int Timespec_NowRealtime(Timespec* ts) { return readClock(CLOCK_REALTIME, ts); }

int Timespec_DeadlineMs(Timespec* ts, int64_t ms) {
  int rc = Timespec_NowMonotonic(ts);
  Timespec_AddMs(ts, ms);
  return rc;
}

int64_t Timespec_MsUntil(const Timespec* ts) {
  Timespec now;
  Timespec_NowMonotonic(&now);
  return toUnits(satAdd(ts->seconds, negate(now.seconds)),
                 static_cast<int64_t>(ts->nanoseconds) - now.nanoseconds, 1000, 1000000);
}

void Timespec_AddSeconds(Timespec* ts, int64_t s) { ts->seconds = satAdd(ts->seconds, s); }
void Timespec_SubSeconds(Timespec* ts, int64_t s) { ts->seconds = satAdd(ts->seconds, negate(s)); }
void Timespec_AddMs(Timespec* ts, int64_t ms) { addSplit(ts, ms, 1000, 1000000); }
void Timespec_SubMs(Timespec* ts, int64_t ms) { addSplit(ts, negate(ms), 1000, 1000000); }
void Timespec_AddUs(Timespec* ts, int64_t us) { addSplit(ts, us, 1000000, 1000); }
void Timespec_SubUs(Timespec* ts, int64_t us) { addSplit(ts, negate(us), 1000000, 1000); }
void Timespec_AddNs(Timespec* ts, int64_t ns) { addSplit(ts, ns, kNsPerSecond, 1); }
void Timespec_SubNs(Timespec* ts, int64_t ns) { addSplit(ts, negate(ns), kNsPerSecond, 1); }

void Timespec_Add(Timespec* ts, const Timespec* other) {
  ts->seconds = satAdd(ts->seconds, other->seconds);
  normalise(ts, static_cast<int64_t>(ts->nanoseconds) + other->nanoseconds);
}

void Timespec_Sub(Timespec* ts, const Timespec* other) {
  ts->seconds = satAdd(ts->seconds, negate(other->seconds));
  normalise(ts, static_cast<int64_t>(ts->nanoseconds) - other->nanoseconds);
}

void Timespec_FromSeconds(Timespec* ts, int64_t s) {
  ts->seconds = s;
  ts->nanoseconds = 0;
}
void Timespec_FromMs(Timespec* ts, int64_t ms) {
  Timespec_SetZero(ts);
  Timespec_AddMs(ts, ms);
}
void Timespec_FromUs(Timespec* ts, int64_t us) {
  Timespec_SetZero(ts);
  Timespec_AddUs(ts, us);
}
void Timespec_FromNs(Timespec* ts, int64_t ns) {
  Timespec_SetZero(ts);
  Timespec_AddNs(ts, ns);
}

int64_t Timespec_ToSeconds(const Timespec* ts) { return ts->seconds; }
int64_t Timespec_ToMs(const Timespec* ts) {
  return toUnits(ts->seconds, ts->nanoseconds, 1000, 1000000);
}
int64_t Timespec_ToUs(const Timespec* ts) {
  return toUnits(ts->seconds, ts->nanoseconds, 1000000, 1000);
}
int64_t Timespec_ToNs(const Timespec* ts) {
  return toUnits(ts->seconds, ts->nanoseconds, kNsPerSecond, 1);
}

bool Timespec_Equal(const Timespec* a, const Timespec* b) {
  return a->seconds == b->seconds && a->nanoseconds == b->nanoseconds;
}
bool Timespec_Less(const Timespec* a, const Timespec* b) {
  return a->seconds < b->seconds || (a->seconds == b->seconds && a->nanoseconds < b->nanoseconds);
}
bool Timespec_LessEqual(const Timespec* a, const Timespec* b) { return !Timespec_Less(b, a); }
bool Timespec_Greater(const Timespec* a, const Timespec* b) { return Timespec_Less(b, a); }
bool Timespec_GreaterEqual(const Timespec* a, const Timespec* b) { return !Timespec_Less(a, b); }

bool Timespec_IsZero(const Timespec* ts) { return ts->seconds == 0 && ts->nanoseconds == 0; }
void Timespec_SetZero(Timespec* ts) {
  ts->seconds = 0;
  ts->nanoseconds = 0;
}
void Timespec_SetMax(Timespec* ts) {
  ts->seconds = std::numeric_limits<int64_t>::max();
  ts->nanoseconds = 999999999;
}

int64_t Clock_NowMs() {
  Timespec now;
  return Timespec_NowMonotonic(&now) == 0 ? Timespec_ToMs(&now) : 0;
}
int64_t Clock_NowUs() {
  Timespec now;
  return Timespec_NowMonotonic(&now) == 0 ? Timespec_ToUs(&now) : 0;
}
int32_t Clock_NowSeconds() {
  Timespec now;
  if (Timespec_NowMonotonic(&now) != 0) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(now.seconds)));
}

// ---------------------------------------------------------------------------------------------
// Socket addresses
// ---------------------------------------------------------------------------------------------

namespace {

const sockaddr_in* v4(const SockAddr* a) { return reinterpret_cast<const sockaddr_in*>(a); }
sockaddr_in* v4(SockAddr* a) { return reinterpret_cast<sockaddr_in*>(a); }
const sockaddr_in6* v6(const SockAddr* a) { return reinterpret_cast<const sockaddr_in6*>(a); }
sockaddr_in6* v6(SockAddr* a) { return reinterpret_cast<sockaddr_in6*>(a); }

const uint8_t* v6bytes(const SockAddr* a) { return v6(a)->sin6_addr.s6_addr; }

bool isV6Prefix12Zero(const SockAddr* a) {
  static const uint8_t zeros[12] = {};
  return std::memcmp(v6bytes(a), zeros, 12) == 0;
}

}  // namespace

char* SockAddr_ToText(const SockAddr* addr, char* buffer, int size) {
  COAP_REQUIRE(buffer != nullptr && size > 0, nullptr);
  const char* r;
  if (addr->ss_family == AF_INET) {
    // Dotted decimal by hand: the peers of the hot paths are IPv4 (or IPv4-mapped), and
    // inet_ntop formats through the printf machinery.
    const auto* b = reinterpret_cast<const uint8_t*>(&v4(addr)->sin_addr);
    char text[16];
    size_t n = 0;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text[n++] = '.';
      const unsigned v = b[i];
      if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
      text[n++] = static_cast<char>('0' + v % 10);
    }
    if (n + 1 > static_cast<size_t>(size)) {
      errno = ENOSPC;
      return nullptr;
    }
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return buffer;
  } else {
    r = inet_ntop(AF_INET6, &v6(addr)->sin6_addr, buffer, static_cast<socklen_t>(size));
  }
  return r == nullptr ? nullptr : buffer;
}

bool SockAddr_FromText(const char* text, SockAddr* addr) {
  if (text == nullptr) return false;
  if (addr->ss_family == AF_INET) return inet_pton(AF_INET, text, &v4(addr)->sin_addr) == 1;
  if (addr->ss_family == AF_INET6) return inet_pton(AF_INET6, text, &v6(addr)->sin6_addr) == 1;
  return false;
}

uint16_t SockAddr_GetPort(const SockAddr* addr) {
  if (addr->ss_family == AF_INET) return ntohs(v4(addr)->sin_port);
  if (addr->ss_family == AF_INET6) return ntohs(v6(addr)->sin6_port);
  return 0;
}

void SockAddr_SetPort(SockAddr* addr, uint16_t port) {
  if (addr->ss_family == AF_INET) v4(addr)->sin_port = htons(port);
  if (addr->ss_family == AF_INET6) v6(addr)->sin6_port = htons(port);
}

bool SockAddr_AddrEqual(const SockAddr* a, const SockAddr* b) {
  if (a->ss_family != b->ss_family) return false;
  if (a->ss_family == AF_INET) return v4(a)->sin_addr.s_addr == v4(b)->sin_addr.s_addr;
  if (a->ss_family == AF_INET6) return std::memcmp(v6bytes(a), v6bytes(b), 16) == 0;
  // Two unset addresses (messages without peer) name the same nothing.
  return a->ss_family == AF_UNSPEC;
}

bool SockAddr_Equal(const SockAddr* a, const SockAddr* b) {
  return SockAddr_AddrEqual(a, b) && SockAddr_GetPort(a) == SockAddr_GetPort(b);
}

bool SockAddr_SamePeer(const SockAddr* a, const SockAddr* b) {
  SockAddr na;
  SockAddr nb;
  const SockAddr* pa = SockAddr_ToIPv4(a, &na) ? &na : a;
  const SockAddr* pb = SockAddr_ToIPv4(b, &nb) ? &nb : b;
  return SockAddr_Equal(pa, pb);
}

bool SockAddr_IsAny(const SockAddr* addr) {
  if (addr->ss_family == AF_INET) return v4(addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  static const uint8_t zeros[16] = {};
  return std::memcmp(v6bytes(addr), zeros, 16) == 0;
}

bool SockAddr_IsUnspecified(const SockAddr* addr) {
  return SockAddr_IsAny(addr) && SockAddr_GetPort(addr) == 0;
}

void SockAddr_Loopback(int family, SockAddr* addr) {
  std::memset(addr, 0, sizeof(*addr));
  if (family == AF_INET) {
    addr->ss_family = AF_INET;
    v4(addr)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    addr->ss_family = AF_INET6;
    v6(addr)->sin6_addr = in6addr_loopback;
  }
}

bool SockAddr_IsIPv4Mapped(const SockAddr* addr) {
  if (addr->ss_family != AF_INET6) return false;
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6bytes(addr), prefix, 12) == 0;
}

bool SockAddr_IsIPv4Compatible(const SockAddr* addr) {
  if (addr->ss_family != AF_INET6 || !isV6Prefix12Zero(addr)) return false;
  const uint8_t* last = v6bytes(addr) + 12;
  bool unspecified = last[0] == 0 && last[1] == 0 && last[2] == 0 && last[3] == 0;
  bool loopback = last[0] == 0 && last[1] == 0 && last[2] == 0 && last[3] == 1;
  return !unspecified && !loopback;
}

bool SockAddr_ToIPv4(const SockAddr* in, SockAddr* out) {
  if (in->ss_family == AF_INET) {
    if (in != out) std::memcpy(out, in, sizeof(SockAddr));
    return true;
  }
  if (!SockAddr_IsIPv4Mapped(in) && !SockAddr_IsIPv4Compatible(in)) return false;
  uint16_t portNet = v6(in)->sin6_port;
  uint8_t last[4];
  std::memcpy(last, v6bytes(in) + 12, 4);
  std::memset(out, 0, sizeof(SockAddr));
  out->ss_family = AF_INET;
  v4(out)->sin_port = portNet;
  std::memcpy(&v4(out)->sin_addr, last, 4);
  return true;
}

namespace {

bool toIPv6Form(const SockAddr* in, SockAddr* out, bool mapped) {
  SockAddr plain;
  if (!SockAddr_ToIPv4(in, &plain)) return false;
  std::memset(out, 0, sizeof(SockAddr));
  out->ss_family = AF_INET6;
  v6(out)->sin6_port = v4(&plain)->sin_port;
  uint8_t* bytes = v6(out)->sin6_addr.s6_addr;
  if (mapped) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
  }
  std::memcpy(bytes + 12, &v4(&plain)->sin_addr, 4);
  return true;
}

}  // namespace

bool SockAddr_ToIPv4Mapped(const SockAddr* in, SockAddr* out) { return toIPv6Form(in, out, true); }
bool SockAddr_ToIPv4Compatible(const SockAddr* in, SockAddr* out) {
  return toIPv6Form(in, out, false);
}

// ---------------------------------------------------------------------------------------------
// The CoAP log
// ---------------------------------------------------------------------------------------------

namespace {

// Nothing in the system changes it; it is read from any thread, so keep it a plain word.
unsigned gCoapLogLevel = 0;

const char* levelName(unsigned level) {
  switch (level) {
    case COAP_LOG_INFO: return "INFO";
    case COAP_LOG_WARNING: return "WARNING";
    case COAP_LOG_ERROR: return "ERROR";
    case COAP_LOG_CRITICAL: return "CRITICAL";
    case COAP_LOG_DEBUG: return "DEBUG";
    default: return "?";
  }
}

// One line, one write: the layer takes no lock for its log, so only a single write keeps a line
// of one thread from being split by another's.
void writeLine(const char* name, const char* suffix, const char* format, va_list args) {
  char message[COAP_LOG_MAX_MESSAGE + 1];
  if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  char prefix[24];
  std::snprintf(prefix, sizeof prefix, "[%s] ", name);
  logline::Line(prefix, message, suffix).writeToStandardError();
}

}  // namespace

void Coap_Log(unsigned level, const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  writeLine(levelName(level), "", format, args);
  va_end(args);
}

void Coap_VLog(unsigned level, const char* suffix, const char* format, va_list args) {
  if (format == nullptr) return;
  writeLine(levelName(level), suffix != nullptr ? suffix : "", format, args);
}

int Coap_LogDebug(unsigned level, const char* format, ...) {
  if (level > gCoapLogLevel || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  writeLine("DEBUG", "", format, args);
  va_end(args);
  return 1;
}

unsigned Coap_GetLogLevel() { return gCoapLogLevel; }
void Coap_SetLogLevel(unsigned level) { gCoapLogLevel = level; }

// ---------------------------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------------------------

bool Util_IsPrintable(const uint8_t* bytes, size_t n) {
  if (bytes == nullptr || n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] < 0x20 || bytes[i] > 0x7e) return false;
  }
  return true;
}

char* Util_HexEncode(const uint8_t* bytes, size_t n, char* out, size_t outSize) {
  COAP_REQUIRE(bytes != nullptr && n != 0 && out != nullptr && outSize != 0, nullptr);
  // 2n + 1 cannot overflow for any n that fits in memory, but the check below must not wrap
  // for a hostile n either.
  if (n > (outSize - 1) / 2) {
    errno = ENOSPC;
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = Util_HexDigit(bytes[i] >> 4);
    out[2 * i + 1] = Util_HexDigit(bytes[i] & 0x0f);
  }
  out[2 * n] = '\0';
  return out;
}

char Util_HexDigit(unsigned value) {
  value &= 0x0f;
  return static_cast<char>(value < 10 ? '0' + value : 'a' + (value - 10));
}

int Util_HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  unsigned char lower = static_cast<unsigned char>(c);
  if (lower >= 'A' && lower <= 'Z') lower = static_cast<unsigned char>(lower - 'A' + 'a');
  return lower - 'a' + 10;
}

void Util_StrToLower(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
  }
}

void Util_StrToUpper(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
  }
}

const char* Util_StrNChr(const char* text, size_t n, char c) {
  if (text == nullptr) return nullptr;
  for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
    if (text[i] == c) return text + i;
  }
  return nullptr;
}

namespace {

char* scaledToText(double value, const char* const units[5], char* out, size_t size) {
  if (out == nullptr || size == 0) return nullptr;
  static const double kSteps[] = {1024.0, 1048576.0, 1073741824.0, 1099511627776.0};
  if (value < kSteps[0]) {
    std::snprintf(out, size, "%.0f %s", value, units[0]);
    return out;
  }
  size_t unit = 1;
  while (unit < 4 && value >= kSteps[unit]) ++unit;
  std::snprintf(out, size, "%.02f %s", value / kSteps[unit - 1], units[unit]);
  return out;
}

}  // namespace

char* Util_SizeToText(uint64_t count, char* out, size_t size) {
  static const char* const units[5] = {"B", "KiB", "MiB", "GiB", "TiB"};
  return scaledToText(static_cast<double>(count), units, out, size);
}

char* Util_RateToText(double bytesPerSecond, char* out, size_t size) {
  static const char* const units[5] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s"};
  return scaledToText(bytesPerSecond, units, out, size);
}

// ---------------------------------------------------------------------------------------------
// ByteBuffer
// ---------------------------------------------------------------------------------------------

namespace {

// Grows geometrically so that the appends of a serialiser or a text form stay linear; the
// visible length is still exactly what was appended.
int reserve(ByteBuffer* buffer, size_t extra) {
  if (extra > SIZE_MAX - buffer->length) {
    errno = ENOMEM;
    return -1;
  }
  size_t needed = buffer->length + extra;
  if (needed <= buffer->capacity) return 0;
  size_t capacity = buffer->capacity < 64 ? 64 : buffer->capacity;
  while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
  void* grown = std::realloc(buffer->data, capacity);
  if (grown == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  buffer->data = static_cast<uint8_t*>(grown);
  buffer->capacity = capacity;
  return 0;
}

}  // namespace

ByteBuffer* ByteBuffer_New() {
  auto* buffer = static_cast<ByteBuffer*>(std::calloc(1, sizeof(ByteBuffer)));
  if (buffer == nullptr) errno = ENOMEM;
  return buffer;
}

int ByteBuffer_Append(ByteBuffer* buffer, const void* bytes, size_t count) {
  COAP_REQUIRE(buffer != nullptr && bytes != nullptr && count != 0, -1);
  if (reserve(buffer, count) != 0) return -1;
  std::memcpy(buffer->data + buffer->length, bytes, count);
  buffer->length += count;
  return 0;
}

int ByteBuffer_AppendByte(ByteBuffer* buffer, uint8_t byte) {
  return ByteBuffer_Append(buffer, &byte, 1);
}

int ByteBuffer_AppendString(ByteBuffer* buffer, const char* text) {
  COAP_REQUIRE(buffer != nullptr && text != nullptr && text[0] != '\0', -1);
  return ByteBuffer_Append(buffer, text, std::strlen(text));
}

int ByteBuffer_AppendFormat(ByteBuffer* buffer, const char* format, ...) {
  COAP_REQUIRE(buffer != nullptr && format != nullptr, -1);
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  int n = vasprintf(&text, format, args);
  va_end(args);
  if (n < 0) {
    errno = ENOMEM;
    return -1;
  }
  int rc;
  if (n == 0) {
    errno = EINVAL;
    rc = -1;
  } else {
    rc = ByteBuffer_Append(buffer, text, static_cast<size_t>(n));
  }
  std::free(text);
  return rc;
}

uint8_t* ByteBuffer_Get(ByteBuffer* buffer, size_t* length, bool copy) {
  COAP_REQUIRE(buffer != nullptr, nullptr);
  if (buffer->length == 0) {
    errno = ENODATA;
    return nullptr;
  }
  uint8_t* result = buffer->data;
  if (copy) {
    result = static_cast<uint8_t*>(std::malloc(buffer->length));
    if (result == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    std::memcpy(result, buffer->data, buffer->length);
  }
  if (length != nullptr) *length = buffer->length;
  return result;
}

int ByteBuffer_Reset(ByteBuffer* buffer) {
  COAP_REQUIRE(buffer != nullptr, -1);
  std::free(buffer->data);
  buffer->data = nullptr;
  buffer->length = 0;
  buffer->capacity = 0;
  return 0;
}

void ByteBuffer_Free(ByteBuffer* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer->data);
  std::free(buffer);
}

int ByteBuffer_Dump(const ByteBuffer* buffer, FILE* stream) {
  COAP_REQUIRE(buffer != nullptr && stream != nullptr, -1);
  if (buffer->length == 0) {
    std::fputs("buf is empty\n", stream);
    errno = ENODATA;
    return 0;
  }
  for (size_t i = 0; i < buffer->length; ++i) {
    std::fprintf(stream, "0x%zx:\t0x%02hhx %c\n", i, buffer->data[i], buffer->data[i]);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// HashTable
// ---------------------------------------------------------------------------------------------

struct HashTable {
  HashTableKeyKind kind;
  uint32_t buckets;    // 0 or a power of two >= 4
  uint32_t size;       // live entries
  uint32_t occupied;   // live + deleted
  uint32_t upperBound; // occupied count that triggers growth
  uint8_t* state;      // per bucket: kEmpty, kDeleted or kLive
  char** textKeys;     // kind == HASHTABLE_TEXT_KEYS
  uint32_t* intKeys;   // kind == HASHTABLE_INT_KEYS
  uint8_t* byteKeys;   // kind == HASHTABLE_BYTES_KEYS: HASHTABLE_MAX_KEY_BYTES per bucket
  uint8_t* keyLengths; // kind == HASHTABLE_BYTES_KEYS: length of each bucket's key
  void** values;
};

namespace {

// One byte per bucket rather than khash's packed two bits: the tables hold at most a few
// hundred entries and the byte form keeps the probing loop obvious.
constexpr uint8_t kEmpty = 0;
constexpr uint8_t kLive = 1;
constexpr uint8_t kDeleted = 2;
constexpr double kLoadFactor = 0.77;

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
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < length; ++i) h = (h ^ key[i]) * 16777619u;
  return h;
}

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
      return key.value;
  }
}

const uint8_t* bytesAt(const HashTable* t, uint32_t slot) {
  return t->byteKeys + static_cast<size_t>(slot) * HASHTABLE_MAX_KEY_BYTES;
}

bool keyEquals(const HashTable* t, uint32_t slot, Key key) {
  switch (t->kind) {
    case HASHTABLE_TEXT_KEYS:
      return std::strcmp(t->textKeys[slot], key.text) == 0;
    case HASHTABLE_BYTES_KEYS:
      return t->keyLengths[slot] == key.length &&
             std::memcmp(bytesAt(t, slot), key.bytes, key.length) == 0;
    default:
      return t->intKeys[slot] == key.value;
  }
}

// The key stored in a live slot.
Key keyAt(const HashTable* t, uint32_t slot) {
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
  if (t->buckets == 0) return 0;
  uint32_t mask = t->buckets - 1;
  uint32_t i = hashOf(t, key) & mask;
  for (uint32_t step = 0; step < t->buckets; ++step) {
    if (t->state[i] == kEmpty) break;
    if (t->state[i] == kLive && keyEquals(t, i, key)) return i;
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
    byteKeys = static_cast<uint8_t*>(std::malloc(size_t{newBuckets} * HASHTABLE_MAX_KEY_BYTES));
    keyLengths = static_cast<uint8_t*>(std::calloc(newBuckets, 1));
    keysMade = byteKeys != nullptr && keyLengths != nullptr;
  } else {
    intKeys = static_cast<uint32_t*>(std::calloc(newBuckets, sizeof(uint32_t)));
    keysMade = intKeys != nullptr;
  }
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
  for (uint32_t j = 0; j < t->buckets; ++j) {
    if (t->state[j] != kLive) continue;
    const Key key = keyAt(t, j);
    uint32_t i = hashOf(t, key) & mask;
    uint32_t step = 0;
    while (state[i] != kEmpty) i = (i + ++step) & mask;
    state[i] = kLive;
    values[i] = t->values[j];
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
  t->occupied = t->size;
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
  if (t->occupied + 1 < t->upperBound) return 0;
  uint32_t target = t->buckets;
  if (t->buckets == 0 || t->size + 1 >= static_cast<uint32_t>(t->buckets * kLoadFactor)) {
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
  if (t->buckets != 0 && found != t->buckets) {
    if (existed) *existed = true;
    return &t->values[found];
  }
  char* copy = nullptr;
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
  COAP_REQUIRE(kind == HASHTABLE_TEXT_KEYS || kind == HASHTABLE_INT_KEYS || kind == HASHTABLE_BYTES_KEYS,
               nullptr);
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
  if (!checkKind(table, HASHTABLE_INT_KEYS)) return nullptr;
  return insertKey(table, Key{nullptr, nullptr, 0, key}, existed);
}

void** HashTable_FindText(const HashTable* table, const char* key) {
  COAP_REQUIRE(checkKind(table, HASHTABLE_TEXT_KEYS) && key != nullptr, nullptr);
  return findValue(table, Key{key, nullptr, 0, 0});
}

void** HashTable_FindInt(const HashTable* table, uint32_t key) {
  if (!checkKind(table, HASHTABLE_INT_KEYS)) return nullptr;
  return findValue(table, Key{nullptr, nullptr, 0, key});
}

int HashTable_DeleteText(HashTable* table, const char* key) {
  COAP_REQUIRE(checkKind(table, HASHTABLE_TEXT_KEYS) && key != nullptr, -1);
  return deleteKey(table, Key{key, nullptr, 0, 0});
}

int HashTable_DeleteInt(HashTable* table, uint32_t key) {
  if (!checkKind(table, HASHTABLE_INT_KEYS)) return -1;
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
    const char* textKey = table->textKeys ? table->textKeys[i]
                          : table->byteKeys
                              ? reinterpret_cast<const char*>(bytesAt(table, i))
                              : nullptr;
    uint32_t intKey = table->intKeys ? table->intKeys[i] : 0;
    HashTableVisit verdict = visitor(textKey, intKey, &table->values[i], arg);
    if (verdict == HASHTABLE_DELETE) deleteSlot(table, i);
    if (verdict == HASHTABLE_STOP) break;
  }
  return visited;
}
