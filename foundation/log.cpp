#include "foundation/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"

std::mutex logMutex;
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

void logMessage(LogLevel level, const char* format, ...) {
  // Formatting happens outside the lock so that the lock covers only the write and the flush.
  char message[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0) message[0] = '\0';

  std::tm utc;
  platform::utcTime(platform::realtimeNanoseconds() / 1000000000LL, &utc);
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) stamp[0] = '\0';

  std::lock_guard<std::mutex> lock(logMutex);
  std::fprintf(stderr, "%s [%s] %s\n", stamp, levelName(static_cast<int>(level)), message);
  std::fflush(stderr);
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
