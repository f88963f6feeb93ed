#include "agent/node/node_text.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

#include "coap/support/coap_support.h"
#include "ton/address.h"

namespace application {

std::string escapeForLog(std::string_view text, size_t maxBytes) {
  static const char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kCutMarker = "...";
  // Cut after escaping, between two escapes: what bounds the line is the escaped length, and a
  // control byte takes four bytes there.
  const size_t room = maxBytes > kCutMarker.size() ? maxBytes - kCutMarker.size() : 0;
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + kCutMarker.size());
  size_t keep = 0;  // the longest escaped prefix that leaves room for the marker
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
    if (out.size() <= room) keep = out.size();
    if (out.size() > maxBytes) {
      out.resize(keep);
      out += kCutMarker;
      return out;
    }
  }
  return out;
}

namespace {

bool isPrintableWithoutBlanks(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte <= 0x20 || byte > 0x7e) return false;
  }
  return true;
}

// 1 to 65535 in plain decimal: no sign, no blank, no leading zero, so one port has one spelling
// and the signed text is the one the node meant.
bool isPortNumber(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value <= 65535;
}

// Numeric only: the text is never handed to a resolver, so a name cannot pass for an address.
bool isIpLiteral(std::string_view host, int family) {
  SockAddr addr{};
  addr.ss_family = static_cast<sa_family_t>(family);
  return SockAddr_FromText(std::string(host).c_str(), &addr);
}

}  // namespace

bool isObservedAddress(std::string_view text) {
  if (text.empty() || text.size() > kMaxObservedAddressBytes) return false;
  // Also keeps a NUL from cutting the literal short where it is read as C text.
  if (!isPrintableWithoutBlanks(text)) return false;
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (!isPortNumber(text.substr(colon + 1))) return false;
  const std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return isIpLiteral(host.substr(1, host.size() - 2), AF_INET6);
  }
  return isIpLiteral(host, AF_INET);
}

bool isContractAddress(std::string_view text) {
  if (text.empty() || text.size() > kMaxContractAddressBytes) return false;
  // parseAddress alone would let a blank or a line feed through: its workchain reader skips
  // leading blanks and its base64 decoder the blanks between groups.
  if (!isPrintableWithoutBlanks(text)) return false;
  try {
    (void)infrastructure::ton::parseAddress(std::string(text));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::string dumpJsonLenient(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace application
