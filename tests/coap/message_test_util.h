// Small helpers for the message, codec and URI tests.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coap/wire/coap_codec.h"
#include "coap/wire/coap_message.h"

namespace coaptest {

struct MessageDeleter {
  void operator()(struct CoAPMessage* m) const { CoAPMessage_Free(m); }
};
using MessagePtr = std::unique_ptr<struct CoAPMessage, MessageDeleter>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Bytes = std::vector<uint8_t>;

// An AF_INET or AF_INET6 (text contains ':') address with the port.
inline SockAddr peer(const char* text, uint16_t port) {
  SockAddr a;
  std::memset(&a, 0, sizeof(a));
  a.ss_family = std::strchr(text, ':') ? AF_INET6 : AF_INET;
  SockAddr_FromText(text, &a);
  SockAddr_SetPort(&a, port);
  return a;
}

// "number=value ..." of the message's options in list order; values printed as text when
// printable, as <hex> otherwise, and "number" alone for an empty value.
inline std::string optionSummary(const struct CoAPMessage* m) {
  std::string out;
  for (const CoAPOptionRecord* r = m->options.head; r != nullptr; r = r->next) {
    if (!out.empty()) out += ' ';
    out += std::to_string(r->number);
    if (r->length == 0) continue;
    out += '=';
    if (Util_IsPrintable(r->value, r->length)) {
      out.append(reinterpret_cast<const char*>(r->value), r->length);
    } else {
      out += '<';
      static const char* digits = "0123456789abcdef";
      for (uint32_t i = 0; i < r->length; ++i) {
        out += digits[r->value[i] >> 4];
        out += digits[r->value[i] & 15];
      }
      out += '>';
    }
  }
  return out;
}

// The datagram of the message, or an empty vector when serialising fails.
inline Bytes serialize(struct CoAPMessage* m) {
  size_t length = 0;
  uint8_t* bytes = CoAPMessage_Serialize(m, &length);
  if (bytes == nullptr) return {};
  Bytes out(bytes, bytes + length);
  std::free(bytes);
  return out;
}

inline MessagePtr parse(const Bytes& bytes) {
  return MessagePtr(CoAPMessage_Parse(bytes.data(), bytes.size()));
}

}  // namespace coaptest
