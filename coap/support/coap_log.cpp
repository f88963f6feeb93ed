// The CoAP layer's own log on standard error and its process-wide debug level.
#include "coap/support/coap_log.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/logline/log_line.h"

namespace {

// Nothing in the system changes it; it is read from any thread, so keep it a plain word.
unsigned gCoapLogLevel = 0;

const char* levelName(unsigned level) {
  switch (level) {
    case COAP_LOG_INFO:
      return "INFO";
    case COAP_LOG_WARNING:
      return "WARNING";
    case COAP_LOG_ERROR:
      return "ERROR";
    case COAP_LOG_CRITICAL:
      return "CRITICAL";
    case COAP_LOG_DEBUG:
      return "DEBUG";
    default:
      return "?";
  }
}

logline::Line formattedLine(const char* name, const char* suffix, const char* format,
                            va_list args) {
  char message[COAP_LOG_MAX_MESSAGE + 1];
  if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  char prefix[24];
  std::snprintf(prefix, sizeof prefix, "[%s] ", name);
  return logline::Line(prefix, message, suffix);
}

// One line, one write: the layer takes no lock for its log, so only a single write keeps a line
// of one thread from being split by another's.
void writeLine(const char* name, const char* suffix, const char* format, va_list args) {
  formattedLine(name, suffix, format, args).writeToStandardError();
}

}  // namespace

void Coap_Log(unsigned level, const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  writeLine(levelName(level), "", format, args);
  va_end(args);
}

void Coap_VLog(unsigned level, const char* suffix, const char* format, va_list args) {
  if (format == nullptr) return;
  writeLine(levelName(level), suffix != nullptr ? suffix : "", format, args);
}

void Coap_VLogSpent(unsigned level, logline::RateLimiter* limiter, const char* kind, int64_t nowMs,
                    uint64_t leftOut, const char* format, va_list args) {
  if (limiter == nullptr || kind == nullptr || format == nullptr) return;
  char suffix[logline::kMaxSuffixBytes];
  const logline::Line line = formattedLine(
      levelName(level),
      logline::leftOutSuffix(static_cast<unsigned long long>(leftOut), suffix, sizeof suffix),
      format, args);
  if (limiter->spend(kind, nowMs, line.size(), leftOut)) line.writeToStandardError();
}

int Coap_LogDebug(unsigned level, const char* format, ...) {
  if (level > gCoapLogLevel || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  writeLine("DEBUG", "", format, args);
  va_end(args);
  return 1;
}

unsigned Coap_GetLogLevel() { return gCoapLogLevel; }
void Coap_SetLogLevel(unsigned level) { gCoapLogLevel = level; }
