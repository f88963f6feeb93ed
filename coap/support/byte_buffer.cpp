// The growable byte buffer that serialisers and text forms of the CoAP layer append to.
#include "coap/support/byte_buffer.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "coap/support/coap_require.h"

namespace {

// Grows geometrically so that the appends of a serialiser or a text form stay linear; the
// visible length is still exactly what was appended.
int reserve(ByteBuffer* buffer, size_t extra) {
  // A count that would wrap length + extra past SIZE_MAX fails here, before anything changes, so a
  // failed append leaves the buffer as it was.
  if (extra > SIZE_MAX - buffer->length) {
    errno = ENOMEM;
    return -1;
  }
  size_t needed = buffer->length + extra;
  if (needed <= buffer->capacity) return 0;
  // Capacity starts at 64 bytes and doubles until it covers the need. For example, length 60 plus
  // extra 100 gives needed 160, so capacity goes 64, 128, 256. When doubling would overflow,
  // capacity becomes exactly `needed` instead.
  size_t capacity = buffer->capacity < 64 ? 64 : buffer->capacity;
  while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
  // With data still NULL this realloc acts as the first allocation. On failure the old block stays
  // with the buffer, and data and capacity are untouched.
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
  // calloc leaves length 0, data NULL and capacity 0, which is the empty state that reserve grows
  // from.
  auto* buffer = static_cast<ByteBuffer*>(std::calloc(1, sizeof(ByteBuffer)));
  if (buffer == nullptr) errno = ENOMEM;
  return buffer;
}

int ByteBuffer_Append(ByteBuffer* buffer, const void* bytes, size_t count) {
  // Count 0 is refused, so every successful append adds at least one byte.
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
  // n is the formatted length without the NUL, and the NUL is not appended.
  int n = vasprintf(&text, format, args);
  va_end(args);
  if (n < 0) {
    errno = ENOMEM;
    return -1;
  }
  // vasprintf allocates even for an empty result, so own the text before refusing that.
  const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
  // An empty result is refused with EINVAL only after `owned` holds the text, so the allocation is
  // still freed.
  COAP_REQUIRE(n != 0, -1);
  return ByteBuffer_Append(buffer, text, static_cast<size_t>(n));
}

uint8_t* ByteBuffer_Get(ByteBuffer* buffer, size_t* length, bool copy) {
  COAP_REQUIRE(buffer != nullptr, nullptr);
  // An empty buffer answers NULL whether or not storage is allocated, and *length is then left
  // unwritten.
  if (buffer->length == 0) {
    errno = ENODATA;
    return nullptr;
  }
  uint8_t* result = buffer->data;
  // With copy false the caller gets the buffer's own block, which a later append may move through
  // realloc.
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
  // Reset gives the storage back too, so the next append starts again from 64 bytes.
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
    // This case still answers 0 after setting ENODATA, so callers tell it apart only through
    // errno.
    return 0;
  }
  for (size_t i = 0; i < buffer->length; ++i) {
    // %c writes the raw byte, so control bytes reach the stream as they are.
    std::fprintf(stream, "0x%zx:\t0x%02hhx %c\n", i, buffer->data[i], buffer->data[i]);
  }
  return 0;
}
