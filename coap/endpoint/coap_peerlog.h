// Rate-limited log lines about what peers send: malformed handshakes, blocks outside their
// transfer, requests over a limit, errors of the receive layers. A peer decides how often such a
// thing happens, so writing a line for each one would let it fill the device's log (and its
// flash) and spend CPU on stderr.
//
// The limiter is logline::RateLimiter (foundation/logline/rate_limiter.h), the same one the agent's
// logger uses: each kind of complaint (a short text chosen by the code, never by the peer) gets at
// most one line per second, and the process-wide limiter charges every line it writes to the byte
// budget that the agent's limited lines share too (foundation/logline/byte_budget.h). The lines
// left out in between, by either, are counted, and the next line of that kind says how many there
// were: "[WARNING] <kind>: <text> (12 more left out)".
//
// A PeerLog is a plain limiter, so a component may keep one of its own (tests do); the CoAP
// layers share the process-wide one behind Coap_LogPeer and Coap_LogLimited. It has a mutex of
// its own, so it may be used from any thread; it never blocks for longer than it takes to count a
// line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/logline/rate_limiter.h"

using PeerLog = logline::RateLimiter;

constexpr int64_t PEERLOG_INTERVAL_MS = logline::RateLimiter::kIntervalMs;
// Kinds tracked at once; a kind beyond these shares the last slot (and its limit).
constexpr int PEERLOG_KINDS = static_cast<int>(logline::RateLimiter::kKinds);

// Whether a line of `kind` may be written at nowMs (a monotonic clock in milliseconds). When it
// may, *leftOut (may be NULL) receives the number of lines of that kind left out since the last
// one written, and the count starts again; when it may not, the line is counted as left out.
// false for a NULL log or kind.
bool PeerLog_Admit(PeerLog* log, const char* kind, int64_t nowMs, uint64_t* leftOut);
// Lines of `kind` left out since the record was made.
uint64_t PeerLog_LeftOut(PeerLog* log, const char* kind);

// The process-wide limiter of the CoAP layers: writes "[WARNING] <kind>: <text>" with Coap_Log
// when PeerLog_Admit lets it, with " (<n> more left out)" when lines were left out before it.
// The text is cut to 159 characters. kind is copied (its first 63 bytes tell it apart).
void Coap_LogPeer(const char* kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As Coap_Log at `level`, limited per `kind` like Coap_LogPeer: the formatted message as it is,
// followed by " (<n> more left out)" when lines were left out before it. The endpoint writes the
// errors of its layers this way, with the failing function's tag as the kind.
void Coap_LogLimited(unsigned level, const char* kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The process-wide limiter itself (tests read its counts).
PeerLog* Coap_PeerLog();
