// Rate-limited log lines about what peers send: malformed handshakes, blocks outside their
// transfer, requests over a limit. A peer decides how often such a thing happens, so writing a
// line for each one would let it fill the device's log (and its flash) and spend CPU on stderr.
//
// Each kind of complaint (a short fixed text chosen by the code, never by the peer) gets at most
// one line per second. The lines left out in between are counted, and the next line of that kind
// says how many there were: "[WARNING] <kind>: <text> (12 more left out)".
//
// PeerLog is a plain record so that a component may keep one of its own (tests do); the CoAP
// layers share the process-wide one behind Coap_LogPeer. The record has a mutex of its own, so
// the process-wide limiter may be used from any thread; it never blocks for longer than it takes
// to count a line.
#pragma once

#include <cstdint>
#include <mutex>

constexpr int64_t PEERLOG_INTERVAL_MS = 1000;
// Kinds tracked at once. Kinds are texts of the code, so a handful are in use; a kind beyond
// these shares the last slot (and its limit) rather than being written unlimited.
constexpr int PEERLOG_KINDS = 32;

struct PeerLogSlot {
  const char* kind;      // the caller's text (a literal); NULL while the slot is free
  int64_t lastLineMs;    // when the last line of this kind was written
  uint64_t leftOut;      // lines left out since then
  uint64_t totalLeftOut; // lines left out since the record was made (for tests and statistics)
};

struct PeerLog {
  std::mutex mutex;
  PeerLogSlot slots[PEERLOG_KINDS] = {};  // guarded by mutex
};

// Whether a line of `kind` may be written at nowMs (a monotonic clock in milliseconds). When it
// may, *leftOut (may be NULL) receives the number of lines of that kind left out since the last
// one written, and the count starts again; when it may not, the line is counted as left out.
bool PeerLog_Admit(PeerLog* log, const char* kind, int64_t nowMs, uint64_t* leftOut);
// Lines of `kind` left out since the record was made.
uint64_t PeerLog_LeftOut(PeerLog* log, const char* kind);

// The process-wide limiter of the CoAP layers: writes "[WARNING] <kind>: <text>" with Coap_Log
// when PeerLog_Admit lets it, with " (<n> more left out)" when lines were left out before it.
// kind must be a text that lives as long as the process (a literal).
void Coap_LogPeer(const char* kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The process-wide limiter itself (tests read its counts).
PeerLog* Coap_PeerLog();
