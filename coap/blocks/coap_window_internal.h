// What the files of the sliding window share: coap_window.cpp (the window's blocks; it defines
// what is declared here) and coap_window_adapt.cpp (the sending window's adaptation). Private to
// coap/blocks/; the component's manual is coap/blocks/coap_window.h.
#pragma once

#include <cstdint>

#include "coap/blocks/coap_window.h"

namespace coap_window_internal {

// The block under number, or NULL when it is not held (errno ENOENT, from the table) or the
// window is cleared (errno untouched).
SlidingWindowBlock* findBlock(const struct SlidingWindow* w, uint32_t number);

}  // namespace coap_window_internal
