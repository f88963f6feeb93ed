/*
 * Works byte by byte on raw node text: escapes and cuts it for log lines, checks the host:port
 * form of an observed address, and writes JSON with invalid UTF-8 replaced.
 */
#include "agent/services/node_text.h"

#include <cstdint>

namespace application {

std::string escapeForLog(std::string_view text, size_t maxBytes) {
  static const char kHex[] = "0123456789abcdef";
  // The cut falls on raw bytes before escaping, so output can reach four times maxBytes plus
  // "...". Example: 512 bytes of 0x01 give 2048 characters.
  const bool cut = text.size() > maxBytes;
  if (cut) text = text.substr(0, maxBytes);
  std::string out;
  out.reserve(text.size() + 3);
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte <= 0x7e) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  if (cut) out += "...";
  return out;
}

bool isObservedAddress(std::string_view text) {
  // Length and character checks come first, so the parsing below sees only printable ASCII without
  // blanks.
  if (text.empty() || text.size() > kMaxObservedAddressBytes) return false;
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte <= 0x20 || byte > 0x7e) return false;
  }
  // Split at the last colon: "[::1]:8080" gives host "[::1]" and port "8080"; "::1:80" leaves
  // colons in an unbracketed host and fails.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // An IPv6 literal must come bracketed, or its own colons would be read as the port's.
  if (host.front() == '[' || host.back() == ']') {
    // Either bracket alone enters this branch and fails; "[]" is too short.
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  // At most five digits keeps the value below 100000, so the uint32 arithmetic cannot overflow;
  // "0" and "65536" fail the range check.
  if (port.empty() || port.size() > 5) return false;
  uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::string dumpJsonLenient(const nlohmann::json& value) {
  // Indent -1 writes compact output, and ensure_ascii false leaves valid UTF-8 as raw bytes.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace application
