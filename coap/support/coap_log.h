// The CoAP layer's own log: one line per call on standard error, and the process-wide level that
// decides which debug lines are written.
//
// The level is the only process-wide state of the layer's support code; it is a plain word, read
// from any thread without a lock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "foundation/logline/rate_limiter.h"

// Levels and their names; any other value prints as "?".
enum CoapLogLevel : unsigned {
  COAP_LOG_INFO = 0,      // "INFO"
  COAP_LOG_WARNING = 1,   // "WARNING"
  COAP_LOG_ERROR = 2,     // "ERROR"
  COAP_LOG_CRITICAL = 3,  // "CRITICAL"
  COAP_LOG_DEBUG = 4,     // "DEBUG"
};

// The longest formatted message of a CoAP log line; a longer one is cut there.
constexpr size_t COAP_LOG_MAX_MESSAGE = 2047;

// Writes "[<level name>] ", the formatted message and a line feed to standard error, whatever the
// CoAP log level. No time stamp and no lock, but one write call per line, so lines of several
// threads never interleave within a line. The message is neutralised as every log line of the
// process is (foundation/logline/log_line.h): a control character in it, such as a line feed in a
// peer's text, shows as "\xHH" and cannot start a line of its own. Lines a peer decides the rate of
// go through Coap_LogPeer or Coap_LogLimited (coap/endpoint/coap_peerlog.h) instead.
void Coap_Log(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As Coap_Log, with `suffix` (NULL or empty for none) written after the message whole, however
// long the message: the limiters' " (<n> more left out)".
void Coap_VLog(unsigned level, const char* suffix, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// As Coap_VLog with the suffix of `leftOut` (" (<n> more left out)"), for a line of `kind` that
// limiter->admit() let through at nowMs: the line is written only when limiter->spend() finds room
// for it, whole, in its byte budget (foundation/logline/rate_limiter.h); otherwise it counts as
// left out. limiter must not be NULL.
void Coap_VLogSpent(unsigned level, logline::RateLimiter* limiter, const char* kind, int64_t nowMs,
                    uint64_t leftOut, const char* format, va_list args)
    __attribute__((format(printf, 6, 0)));
// When level <= the CoAP log level, writes "[DEBUG] ", the message and a line feed (as Coap_Log
// does) and answers 1; otherwise writes nothing and answers 0.
int Coap_LogDebug(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The process-wide CoAP log level, 0 at start. Plain integer, not guarded.
unsigned Coap_GetLogLevel();
void Coap_SetLogLevel(unsigned level);
