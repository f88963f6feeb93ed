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
  // Never destroyed: the agent ends with exit() while its threads may still log.
  static PeerLog* const log = new PeerLog;
  return log;
}

void Coap_LogPeer(const char* kind, const char* format, ...) {
  if (kind == nullptr || format == nullptr) return;
  uint64_t leftOut = 0;
  if (!PeerLog_Admit(Coap_PeerLog(), kind, Clock_NowMs(), &leftOut)) return;
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  char suffix[logline::kMaxSuffixBytes];
  Coap_Log(COAP_LOG_WARNING, "%s: %s%s", kind, text,
           logline::leftOutSuffix(static_cast<unsigned long long>(leftOut), suffix, sizeof suffix));
}

void Coap_LogLimited(unsigned level, const char* kind, const char* format, ...) {
  if (kind == nullptr || format == nullptr) return;
  uint64_t leftOut = 0;
  if (!PeerLog_Admit(Coap_PeerLog(), kind, Clock_NowMs(), &leftOut)) return;
  char suffix[logline::kMaxSuffixBytes];
  va_list args;
  va_start(args, format);
  Coap_VLog(level,
            logline::leftOutSuffix(static_cast<unsigned long long>(leftOut), suffix, sizeof suffix),
            format, args);
  va_end(args);
}
