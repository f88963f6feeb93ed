// The process-wide logger and the version text.
//
// Every component outside the CoAP layer reports through logMessage: one line per message on
// standard error, "<UTC time> [<LEVEL>] <message>\n", for example
//   2024-05-01T09:30:00Z [INFO ] YamlConfig: loading ./config/corvane.yml
// There is no log file and no threshold other than the debug switch: every INFO, WARN, ERROR and
// FATAL line is written; DEBUG lines only while debugEnabled is set.
//
// One line in, one line out: the message is neutralised before it is written
// (foundation/logline/log_line.h), so a line feed, a carriage return or a terminal escape in it
// (from a node's reply quoted in an exception, say) shows as "\x0a", "\x0d", "\x1b" inside the one
// line and never starts a line of its own. Printable text, the backslash and well-formed UTF-8 stay
// as they are; text already escaped with application::escapeForLog is not escaped again.
//
// Lines that a remote party can cause at will (a relay item, a refused request) go through
// logLimited instead: at most one line per format and second, all of them together (with the CoAP
// layer's limited lines) within one byte budget (foundation/logline/byte_budget.h), the next line
// of a format counting the lines left out.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/version.h"
#include "platform/thread_safety.h"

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
extern threading::Mutex logMutex;

// The debug switch, false when the process starts. Written only during start-up, before any
// worker thread exists, and read without a lock afterwards.
extern bool debugEnabled;

// The five-character text of a level, so that all messages start in the same column:
// "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"; "?????" for any other value.
const char* levelName(int level);

// Formats the message (printf) into a 2048-byte buffer on the stack (a longer message is cut after
// 2047 characters), neutralises it (a message whose escapes make it longer is cut again at 2047
// bytes, between two characters), stamps it with the current UTC time and writes the whole line
// to standard error with one write call under logMutex (standard error is not buffered). Writes
// every level it is given, DEBUG included: callers of DEBUG lines test debugEnabled first, so
// suppressed arguments are never formatted. A FATAL line written here does not end the process:
// logFatal does.
void logMessage(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes a FATAL line as logMessage does (one write call to descriptor 2), then ends the process at
// once with exit code 1 (platform::exitNow): no static destructor or atexit handler runs, so
// threads that are still running never meet a destroyed object and the process never lingers
// half-ended; no C stream is flushed, so a thread stuck on standard output (a full pipe) cannot
// hold the end either. Safe from any thread, at start-up or later.
[[noreturn]] void logFatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As logMessage, for a line whose rate a remote party decides (relay items, refused requests,
// the node's errors and refusals): at most one line per `format` (the kind, compared on its first
// 63 bytes) per second, process-wide (logline::RateLimiter), and only while the byte budget that
// all limited lines of the process share has room (logline::sharedBudget(): 2 kB/s over time). A
// line left out by its kind is not even formatted; the next line of its kind ends in
// " (<n> more left out)", counting those left out by the budget too. The format must be a fixed
// text of the code.
void logLimited(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Lines of `format` (or of a logDebugLimited text) left out since the process started (for tests).
uint64_t logLimitedLeftOut(const char* format);

// When debugEnabled is set, logs the fixed text `message` at DEBUG; otherwise nothing. The text is
// used as the format, so it must not hold "%" (callers pass fixed texts only).
void logDebug(const char* message) __attribute__((format(printf, 1, 0)));

// When debugEnabled is set, logs at DEBUG with `format` filled with `text` (one "%s");
// otherwise nothing, and `format` is not read.
void logDebug(const char* format, const std::string& text);

// As the two logDebug above, for DEBUG lines whose rate a remote party decides (a request's body,
// each request the node client sends while a node hands out relay items): limited like
// logLimited, one line per fixed text or format a second, the next one counting those left out.
// Nothing is formatted while debugEnabled is clear.
void logDebugLimited(const char* message);
void logDebugLimited(const char* format, const std::string& text);
