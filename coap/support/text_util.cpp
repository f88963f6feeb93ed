// Small text helpers of the CoAP layer: printable checks, hex, case, bounded search and sizes
// and rates in binary units.
#include "coap/support/text_util.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "coap/support/coap_require.h"

bool Util_IsPrintable(const uint8_t* bytes, size_t n) {
  // An empty range counts as not printable.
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
  // The upper bits are dropped first, so 0x1b gives 'b'.
  return static_cast<char>(value < 10 ? '0' + value : 'a' + (value - 10));
}

int Util_HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  unsigned char lower = static_cast<unsigned char>(c);
  if (lower >= 'A' && lower <= 'Z') lower = static_cast<unsigned char>(lower - 'A' + 'a');
  // No range is checked below 'a'; every character that is not a digit goes through this
  // subtraction.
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
  // The loop stops at n or at the NUL, whichever comes first, so text need not be terminated
  // within n.
  for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
    if (text[i] == c) return text + i;
  }
  return nullptr;
}

namespace {

char* scaledToText(double value, const char* const units[5], char* out, size_t size) {
  if (out == nullptr || size == 0) return nullptr;
  static const double kSteps[] = {1024.0, 1048576.0, 1073741824.0, 1099511627776.0};
  // Below 1024 the value prints as a whole number, for example "512 B".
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
