// The process-wide logger and the version text.
//
// Every component outside the CoAP layer reports through logMessage: one line per message on
// standard error, "<UTC time> [<LEVEL>] <message>\n", for example
//   2024-05-01T09:30:00Z [INFO ] YamlConfig: loading ./config/corvane.yml
// There is no log file and no threshold other than the debug switch: every INFO, WARN, ERROR and
// FATAL line is written; DEBUG lines only while debugEnabled is set.
#pragma once

#include <mutex>
#include <string>

#include "foundation/version.h"

// The level of a line. Passed on as its integer value (0 to 4).
enum class LogLevel : int {
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
};

// Serialises the writing and flushing of one log line; held for nothing else. Exists from before
// main runs until the process exits.
extern std::mutex logMutex;

// The debug switch, false when the process starts. Written only during start-up, before any
// worker thread exists, and read without a lock afterwards.
extern bool debugEnabled;

// The five-character text of a level, so that all messages start in the same column:
// "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"; "?????" for any other value.
const char* levelName(int level);

// Formats the message (printf) into a 2048-byte buffer on the stack (a longer message is cut after
// 2047 characters), stamps it with the current UTC time and writes the whole line to standard
// error under logMutex, then flushes. Writes every level it is given, DEBUG included: callers of
// DEBUG lines test debugEnabled first, so suppressed arguments are never formatted. A FATAL line
// does not end the process; the callers that log FATAL call exit(1) right after.
void logMessage(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// When debugEnabled is set, logs the fixed text `message` at DEBUG; otherwise nothing. The text is
// used as the format, so it must not hold "%" (callers pass fixed texts only).
void logDebug(const char* message) __attribute__((format(printf, 1, 0)));

// When debugEnabled is set, logs at DEBUG with `format` filled with `text` (one "%s");
// otherwise nothing, and `format` is not read.
void logDebug(const char* format, const std::string& text);
