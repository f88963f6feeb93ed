#include "foundation/log.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "foundation/logline/log_line.h"
#include "foundation/logline/rate_limiter.h"
#include "platform/clock.h"
#include "platform/process_exit.h"

threading::Mutex logMutex;
bool debugEnabled = false;

const char* levelName(int level) {
  switch (level) {
    case 0:
      return "DEBUG";
    case 1:
      return "INFO ";
    case 2:
      return "WARN ";
    case 3:
      return "ERROR";
    case 4:
      return "FATAL";
    default:
      return "?????";
  }
}

namespace {

// The agent's limiter for the lines of logLimited; one for the process, charging the byte budget
// that the CoAP layer's limited lines share. Never destroyed: the process ends (logFatal, a stop
// signal) while its threads still log.
logline::RateLimiter& agentLimiter() {
  static logline::RateLimiter* const limiter = new logline::RateLimiter(&logline::sharedBudget());
  return *limiter;
}

// Formats the message into a buffer on the stack; a longer result is cut after 2047 characters.
void formatMessage(char (&message)[2048], const char* format, va_list args) {
  const int n = std::vsnprintf(message, sizeof message, format, args);
  if (n < 0) message[0] = '\0';
}

// Stamps and neutralises one line, outside the lock.
logline::Line stampedLine(LogLevel level, const char* message, const char* suffix) {
  std::tm utc;
  platform::utcTime(platform::realtimeNanoseconds() / 1000000000LL, &utc);
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) stamp[0] = '\0';
  char prefix[logline::kMaxPrefixBytes];
  std::snprintf(prefix, sizeof prefix, "%s [%s] ", stamp, levelName(static_cast<int>(level)));
  return logline::Line(prefix, message, suffix);
}

// The lock covers only the write (one call: standard error is written unbuffered).
void writeLine(const logline::Line& line) {
  threading::MutexLock lock(logMutex);
  line.writeToStandardError();
}

void writeLine(LogLevel level, const char* message, const char* suffix) {
  writeLine(stampedLine(level, message, suffix));
}

}  // namespace

void logMessage(LogLevel level, const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  formatMessage(message, format, args);
  va_end(args);
  writeLine(level, message, "");
}

void logFatal(const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  formatMessage(message, format, args);
  va_end(args);
  writeLine(LogLevel::Fatal, message, "");
  platform::exitNow(1);
}

namespace {

// One line of `kind` a second at most, and only while the shared byte budget has room: a line
// left out by its kind is counted, not even formatted, so under a flood it costs a count and no
// more.
void writeLimited(const char* kind, LogLevel level, const char* format, va_list args) {
  uint64_t leftOut = 0;
  const int64_t nowMs = platform::monotonicNanoseconds() / 1000000;
  if (!agentLimiter().admit(kind, nowMs, &leftOut)) return;
  char message[2048];
  formatMessage(message, format, args);
  char suffix[logline::kMaxSuffixBytes];
  const logline::Line line =
      stampedLine(level, message, logline::leftOutSuffix(leftOut, suffix, sizeof suffix));
  if (agentLimiter().spend(kind, nowMs, line.size(), leftOut)) writeLine(line);
}

void writeLimited(const char* kind, LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLimited(kind, level, format, args);
  va_end(args);
}

}  // namespace

void logLimited(LogLevel level, const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  writeLimited(format, level, format, args);
  va_end(args);
}

void logDebugLimited(const char* message) {
  if (debugEnabled && message != nullptr) writeLimited(message, LogLevel::Debug, "%s", message);
}

void logDebugLimited(const char* format, const std::string& text) {
  if (debugEnabled && format != nullptr)
    writeLimited(format, LogLevel::Debug, format, text.c_str());
}

uint64_t logLimitedLeftOut(const char* format) {
  return format == nullptr ? 0 : agentLimiter().leftOutTotal(format);
}

// The fixed message is the format itself (callers pass only fixed texts), so the compiler's
// warning about a format that is not a literal does not apply here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
void logDebug(const char* message) {
  if (debugEnabled) logMessage(LogLevel::Debug, message);
}
#pragma GCC diagnostic pop

void logDebug(const char* format, const std::string& text) {
  if (debugEnabled) logMessage(LogLevel::Debug, format, text.c_str());
}
