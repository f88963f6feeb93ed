// libcoap as the anchor of the node benchmark: a libcoap 4.3 server and client in one context
// over loopback, plain CoAP, serving "info" (a short JSON text) and "large" (a body handed in,
// sent with libcoap's own Block2 handling). Kept in a file of its own: libcoap's headers define
// macros that clash with our CoAP layer's names. Built only when libcoap is found
// (CORVANE_HAVE_LIBCOAP).
#pragma once

#include <cstddef>
#include <string>

namespace benchanchor {

class LibcoapExchange {
 public:
  virtual ~LibcoapExchange() = default;
  // GET `path` and wait for the whole reply; its length.
  virtual size_t get(const char* path) = 0;
};

// The process's one exchange, made on first use with `largeBody` as the "large" resource.
LibcoapExchange& libcoapExchange(const std::string& largeBody);

}  // namespace benchanchor
