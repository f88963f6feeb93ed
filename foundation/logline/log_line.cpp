#include "foundation/logline/log_line.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/standard_error.h"

namespace logline {

namespace {

constexpr size_t kEscapeBytes = 4;  // "\xHH"

// The length of the well-formed UTF-8 sequence that starts text[0] (1 to 4), with its code point
// in *codePoint; 0 when text[0] starts none (Unicode's table of well-formed byte sequences:
// no overlong form, no surrogate, nothing above U+10FFFF).
size_t utf8Sequence(std::string_view text, uint32_t* codePoint) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t length = 0;
  uint8_t low = 0x80;  // the range of the second byte, narrowed for E0, ED, F0 and F4
  uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  uint32_t value = lead & (0xff >> (length + 1));
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (byte(i) & 0x3f);
  *codePoint = value;
  return length;
}

// Characters that a terminal or a viewer acts upon rather than shows.
bool actsOnViewer(uint32_t c) {
  if (c < 0x20 || c == 0x7f) return true;       // C0 controls, DEL
  if (c >= 0x80 && c <= 0x9f) return true;      // C1 controls
  if (c == 0x2028 || c == 0x2029) return true;  // line, paragraph separator
  if (c == 0x200e || c == 0x200f) return true;  // bidi marks
  if (c >= 0x202a && c <= 0x202e) return true;  // bidi embeddings, overrides
  return c >= 0x2066 && c <= 0x2069;            // bidi isolates
}

void escapeBytes(std::string_view bytes, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    *out++ = '\\';
    *out++ = 'x';
    *out++ = kHex[b >> 4];
    *out++ = kHex[b & 0x0f];
  }
}

// Calls emit(bytes, escaped) for each character of text in order: a shown character with
// escaped false, the bytes of a neutralised one (or a stray byte) with escaped true. Stops when
// emit answers false.
template <typename Emit>
void forEachCharacter(std::string_view text, Emit emit) {
  while (!text.empty()) {
    uint32_t codePoint = 0;
    size_t length = utf8Sequence(text, &codePoint);
    const bool escaped = length == 0 || actsOnViewer(codePoint);
    if (length == 0) length = 1;
    if (!emit(text.substr(0, length), escaped)) return;
    text.remove_prefix(length);
  }
}

size_t cutCopy(std::string_view text, size_t limit, char* out) {
  const size_t n = std::min(text.size(), limit);
  if (n > 0) std::memcpy(out, text.data(), n);  // an empty view may have no data at all
  return n;
}

}  // namespace

size_t neutraliseInto(std::string_view text, char* out, size_t capacity) {
  size_t used = 0;
  forEachCharacter(text, [&](std::string_view bytes, bool escaped) {
    const size_t need = escaped ? bytes.size() * kEscapeBytes : bytes.size();
    if (need > capacity - used) return false;
    if (escaped) {
      escapeBytes(bytes, out + used);
    } else {
      std::memcpy(out + used, bytes.data(), bytes.size());
    }
    used += need;
    return true;
  });
  return used;
}

std::string neutralise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCharacter(text, [&](std::string_view bytes, bool escaped) {
    if (escaped) {
      char buffer[kEscapeBytes * 4];
      escapeBytes(bytes, buffer);
      out.append(buffer, bytes.size() * kEscapeBytes);
    } else {
      out.append(bytes);
    }
    return true;
  });
  return out;
}

const char* leftOutSuffix(unsigned long long n, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return "";
  out[0] = '\0';
  if (n > 0) std::snprintf(out, capacity, " (%llu more left out)", n);
  return out;
}

Line::Line(std::string_view prefix, std::string_view message, std::string_view suffix) {
  size_ = cutCopy(prefix, kMaxPrefixBytes, bytes_);
  size_ += neutraliseInto(message, bytes_ + size_, kMaxMessageBytes);
  size_ += cutCopy(suffix, kMaxSuffixBytes, bytes_ + size_);
  bytes_[size_++] = '\n';
}

void Line::writeToStandardError() const { platform::writeStandardError(bytes_, size_); }

}  // namespace logline
