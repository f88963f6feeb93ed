// The growable byte buffer of the CoAP layer: what serialisers and text forms append to, and
// what hands the result on as one block of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A growable byte string, no terminating NUL unless one is appended. The functions below that
// take a buffer answer -1 or NULL with EINVAL for a NULL one (ByteBuffer_Free ignores it). A
// failed append leaves the buffer as it was: growing it (geometrically, so a run of appends stays
// linear) fails with ENOMEM before anything changes.
struct ByteBuffer {
  size_t length;
  uint8_t* data;    // NULL until the first append
  size_t capacity;  // bytes allocated at data
};

// An empty buffer, or NULL when memory runs out.
ByteBuffer* ByteBuffer_New();
// Appends count bytes. NULL bytes or count 0: EINVAL.
int ByteBuffer_Append(ByteBuffer* buffer, const void* bytes, size_t count);
// Appends one byte (a NUL too: that is how text results are terminated).
int ByteBuffer_AppendByte(ByteBuffer* buffer, uint8_t byte);
// Appends the text without its NUL; NULL or empty text: EINVAL.
int ByteBuffer_AppendString(ByteBuffer* buffer, const char* text);
// Appends the formatted text without its NUL; NULL format or an empty result: EINVAL;
// formatting failure: ENOMEM.
int ByteBuffer_AppendFormat(ByteBuffer* buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The data (copy = false: the buffer's own bytes, valid until the next change) or a malloc'ed
// copy (copy = true, freed by the caller; NULL with ENOMEM when memory runs out); length written
// when not NULL. No data: NULL, ENODATA.
uint8_t* ByteBuffer_Get(ByteBuffer* buffer, size_t* length, bool copy);
// Frees the data; length and capacity 0.
int ByteBuffer_Reset(ByteBuffer* buffer);
// Frees data and record; NULL ignored.
void ByteBuffer_Free(ByteBuffer* buffer);
// "0x%zx:\t0x%02hhx %c\n" per byte (index, byte, the byte as a character);
// "buf is empty\n" (errno ENODATA) when there is no data. Answers 0; -1 with EINVAL for a NULL
// stream.
int ByteBuffer_Dump(const ByteBuffer* buffer, FILE* stream);
