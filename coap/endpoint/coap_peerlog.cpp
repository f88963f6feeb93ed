/*
 * Writes log lines that are rate-limited per kind through one process-wide PeerLog. Each entry
 * point first asks PeerLog_Admit whether the kind may log now, then hands the line to
 * Coap_VLogSpent along with the number of lines withheld for that kind. Coap_LogPeer formats the
 * caller's text into a bounded buffer and logs it as a warning prefixed with the kind.
 * Coap_LogLimited passes the caller's format and level straight through.
 */
#include "coap/endpoint/coap_peerlog.h"

#include <cstdarg>
#include <cstdio>

#include "coap/support/coap_support.h"
#include "foundation/logline/log_line.h"

bool PeerLog_Admit(PeerLog* log, const char* kind, int64_t nowMs, uint64_t* leftOut) {
  if (log == nullptr || kind == nullptr) return false;
  return log->admit(kind, nowMs, leftOut);
}

uint64_t PeerLog_LeftOut(PeerLog* log, const char* kind) {
  if (log == nullptr || kind == nullptr) return 0;
  return log->leftOutTotal(kind);
}

PeerLog* Coap_PeerLog() {
  // Never destroyed: the process ends (a stop signal, a FATAL line) while its threads may still
  // log. Its lines share the byte budget of the agent's limited lines.
  static PeerLog* const log = new PeerLog(&logline::sharedBudget());
  return log;
}

namespace {

// The format attribute makes the compiler check the arguments from the sixth on against the fifth.
void logSpent(unsigned level, const char* kind, int64_t nowMs, uint64_t leftOut, const char* format,
              ...) __attribute__((format(printf, 5, 6)));

void logSpent(unsigned level, const char* kind, int64_t nowMs, uint64_t leftOut, const char* format,
              ...) {
  va_list args;
  va_start(args, format);
  Coap_VLogSpent(level, Coap_PeerLog(), kind, nowMs, leftOut, format, args);
  va_end(args);
}

}  // namespace

void Coap_LogPeer(const char* kind, const char* format, ...) {
  if (kind == nullptr || format == nullptr) return;
  uint64_t leftOut = 0;
  const int64_t nowMs = Clock_NowMs();
  // A refused line is dropped before any formatting work; leftOut receives the withheld count for
  // this kind.
  if (!PeerLog_Admit(Coap_PeerLog(), kind, nowMs, &leftOut)) return;
  // vsnprintf truncates longer text to 159 bytes. The result is passed as an argument to "%s: %s",
  // never as a format.
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  logSpent(COAP_LOG_WARNING, kind, nowMs, leftOut, "%s: %s", kind, text);
}

void Coap_LogLimited(unsigned level, const char* kind, const char* format, ...) {
  if (kind == nullptr || format == nullptr) return;
  uint64_t leftOut = 0;
  const int64_t nowMs = Clock_NowMs();
  if (!PeerLog_Admit(Coap_PeerLog(), kind, nowMs, &leftOut)) return;
  va_list args;
  va_start(args, format);
  Coap_VLogSpent(level, Coap_PeerLog(), kind, nowMs, leftOut, format, args);
  va_end(args);
}
