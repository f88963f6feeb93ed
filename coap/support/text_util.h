// Small text helpers of the CoAP layer: whether bytes are printable, hex digits and hex text,
// case changes, a bounded character search, and sizes and rates in binary units for the debug
// lines of block transfers.
//
// Plain functions on caller-owned buffers; none allocates.
#pragma once

#include <cstddef>
#include <cstdint>

// true when n > 0 and every byte is printable ASCII (0x20..0x7e); false for NULL.
bool Util_IsPrintable(const uint8_t* bytes, size_t n);
// "%02x" per byte and a NUL into out; out, or NULL with EINVAL (NULL or zero argument) or ENOSPC
// (outSize below 2n + 1).
char* Util_HexEncode(const uint8_t* bytes, size_t n, char* out, size_t outSize);
// '0'..'9' then 'a'..'f' for 0..15.
char Util_HexDigit(unsigned value);
// Value of a hex digit (either case). Callers pass hex digits only.
int Util_HexValue(char c);
// In-place case change; NULL ignored.
void Util_StrToLower(char* text);
void Util_StrToUpper(char* text);
// First c among the first n characters of text, not looking past its NUL; NULL when absent.
const char* Util_StrNChr(const char* text, size_t n, char c);
// "512 B", "1.50 KiB", ... "1.00 TiB"; out, or NULL when out is NULL or size is 0.
char* Util_SizeToText(uint64_t count, char* out, size_t size);
// The same with "B/s" .. "TiB/s".
char* Util_RateToText(double bytesPerSecond, char* out, size_t size);
