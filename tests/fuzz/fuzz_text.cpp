// The text decoders and the JSON helpers on arbitrary bytes: they either refuse the input with
// their documented exception or give a result that re-encodes and decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "foundation/helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  try {
    const auto bytes = base64_decode(text);
    if (bytes.size() > size) std::abort();
    const auto again = base64_encode(bytes.data(), bytes.size());
    if (base64_decode(again) != bytes) std::abort();
  } catch (const std::invalid_argument&) {
  }

  try {
    const auto bytes = hex_decode(text);
    if (bytes.size() * 2 != size) std::abort();
    if (hex_decode(hex_encode(bytes.data(), bytes.size())) != bytes) std::abort();
  } catch (const std::invalid_argument&) {
  }

  // Every byte string survives both encodings.
  if (base64_decode(base64_encode(data, size)) != std::vector<uint8_t>(data, data + size))
    std::abort();

  try {
    const auto json = parseJson(text);
    (void)jsonStringOr(json, "address");
  } catch (const std::exception&) {
  }
  return 0;
}
