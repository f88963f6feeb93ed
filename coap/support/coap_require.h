// The argument guard of the CoAP layer's C-style functions.
//
// Every public function of the layer refuses a bad argument the same way: errno = EINVAL and its
// failure value (-1, NULL for a pointer, false or 0 for a predicate or a count). COAP_REQUIRE(cond,
// result) says that in one line: when `cond` does not hold, it sets errno to EINVAL and returns
// `result` from the calling function.
#pragma once

#include <cerrno>

#define COAP_REQUIRE(cond, result) \
  do {                             \
    if (!(cond)) {                 \
      errno = EINVAL;              \
      return result;               \
    }                              \
  } while (0)
