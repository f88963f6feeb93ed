// The error record (CoapErr) that every layer fills when it fails. It calls nothing of the
// endpoint's, so every layer may use it.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "coap/endpoint/coap.h"

void CoapErr_Init(CoapErr* err, const char* tag) {
  if (err == nullptr) return;
  err->code = -1;
  err->text[0] = '\0';
  err->where[0] = '\0';
  // Every layer starts this way for every message: a plain bounded copy, not a printf.
  if (tag != nullptr) {
    const size_t n = strnlen(tag, sizeof err->where - 1);
    std::memcpy(err->where, tag, n);
    err->where[n] = '\0';
  }
}

void CoapErr_Set(CoapErr* err, int code, const char* format, ...) {
  if (err == nullptr || format == nullptr || format[0] == '\0') return;
  const int savedErrno = errno;
  err->code = code;
  va_list args;
  va_start(args, format);
  std::vsnprintf(err->text, sizeof err->text, format, args);
  va_end(args);
  const size_t length = std::strlen(err->text);
  if (length > 0 && err->text[length - 1] == ':') {
    std::snprintf(err->text + length, sizeof err->text - length, " %s", std::strerror(savedErrno));
  }
  errno = savedErrno;
}
