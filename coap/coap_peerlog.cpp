/*
 * Limits peer-triggered log lines per kind. slotOf maps a kind text to one of a fixed set of slots
 * under the record's mutex. PeerLog_Admit uses the slot's last-written time to decide, and counts
 * every line it refuses. Coap_LogPeer formats and writes only admitted lines, adding how many were
 * left out since the previous one.
 */
#include "coap/coap_peerlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "coap/coap_support.h"

namespace {

// Equal pointers settle the common case of the same literal; strcmp covers equal text stored at
// different addresses.
bool sameKind(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

// The slot of kind, taking a free one the first time; the last slot when all are taken.
PeerLogSlot* slotOf(PeerLog* log, const char* kind) {
  // Slots fill front to back and are never released here, so a kind already stored always lies
  // before the first free slot.
  for (PeerLogSlot& s : log->slots) {
    if (s.kind == nullptr) {
      s.kind = kind;
      s.lastLineMs = INT64_MIN;
      return &s;
    }
    if (sameKind(s.kind, kind)) return &s;
  }
  return &log->slots[PEERLOG_KINDS - 1];
}

}  // namespace

bool PeerLog_Admit(PeerLog* log, const char* kind, int64_t nowMs, uint64_t* leftOut) {
  if (log == nullptr || kind == nullptr) return false;
  std::lock_guard<std::mutex> lock(log->mutex);
  PeerLogSlot* s = slotOf(log, kind);
  // INT64_MIN marks "never written"; the subtraction below must not overflow for it.
  if (s->lastLineMs != INT64_MIN && nowMs - s->lastLineMs < PEERLOG_INTERVAL_MS) {
    ++s->leftOut;
    ++s->totalLeftOut;
    return false;
  }
  if (leftOut != nullptr) *leftOut = s->leftOut;
  s->leftOut = 0;
  s->lastLineMs = nowMs;
  return true;
}

uint64_t PeerLog_LeftOut(PeerLog* log, const char* kind) {
  if (log == nullptr || kind == nullptr) return 0;
  std::lock_guard<std::mutex> lock(log->mutex);
  for (const PeerLogSlot& s : log->slots) {
    if (s.kind != nullptr && sameKind(s.kind, kind)) return s.totalLeftOut;
  }
  return 0;
}

PeerLog* Coap_PeerLog() {
  // A function-local static, built on first use and shared by every caller.
  static PeerLog log;
  return &log;
}

void Coap_LogPeer(const char* kind, const char* format, ...) {
  if (kind == nullptr || format == nullptr) return;
  uint64_t leftOut = 0;
  if (!PeerLog_Admit(Coap_PeerLog(), kind, Clock_NowMs(), &leftOut)) return;
  char text[160];
  va_list args;
  va_start(args, format);
  // Text longer than 159 characters is cut off.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (leftOut == 0) {
    Coap_Log(COAP_LOG_WARNING, "%s: %s", kind, text);
  } else {
    Coap_Log(COAP_LOG_WARNING, "%s: %s (%llu more left out)", kind, text,
             static_cast<unsigned long long>(leftOut));
  }
}
