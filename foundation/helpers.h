// Text, clock, JSON and file helpers used throughout the system.
//
// Byte strings travel as lower-case hexadecimal (keys, hashes, signatures over digests) or as
// standard base64 with "=" padding (signatures, ciphertexts). Decoders are lenient where encoders
// are strict. Every file the system writes goes through writeFile, which replaces the target
// atomically and durably. All functions are reentrant and keep no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

// --- hexadecimal ---

// Two lower-case digits per byte, high nibble first. `bytes` may be null when `len` is 0.
std::string hex_encode(const uint8_t* bytes, size_t len);

// One byte per two digits; accepts 0-9, a-f and A-F. An empty text gives no bytes.
// Throws std::invalid_argument "hex_decode: odd length" (checked first), or
// "hex_decode: invalid char 'c'" naming the first character that is not a digit.
std::vector<uint8_t> hex_decode(const std::string& text);

// hex_decode of a text that must give exactly 32 bytes (a key or a hash). Throws the errors of
// hex_decode first, then std::invalid_argument "hex_decode_fixed: unexpected length".
std::array<uint8_t, 32> hex_decode_fixed(const std::string& text);

// --- base64 (RFC 4648 standard alphabet, "=" padding) ---

// Always padded to a multiple of four characters. Empty input gives an empty text.
std::string base64_encode(const uint8_t* bytes, size_t len);

// Lenient decoder:
//  - padding is optional: the end of the text acts as padding, so a final group of two or three
//    symbols gives one or two bytes and a lone final symbol gives nothing;
//  - line feeds, carriage returns and blanks are skipped between groups of four characters (not
//    inside a group, and a tab is never skipped);
//  - a group whose first or second symbol is "=" ends decoding; the rest of the text is ignored,
//    while a group that ends in padding lets decoding go on ("YQ==YWJj" gives "aabc");
//  - "=" as third symbol drops the fourth ("YQ=A" gives "a").
// Throws std::invalid_argument "base64_decode: invalid char" for any other byte.
std::vector<uint8_t> base64_decode(const std::string& text);

// --- clock ---

// Unix seconds of the system (real-time) clock, truncated.
int64_t nowSeconds();

// `time` moved by `seconds` (either sign), held at the ends of int64_t instead of overflowing: a
// clock set far off or a time read from a file may be anything.
int64_t shiftSaturating(int64_t time, int64_t seconds);

// --- JSON ---

// Parses the whole text as one JSON document (no comments). Throws the JSON library's
// parse error (a std::exception) on malformed text.
nlohmann::json parseJson(const std::string& text);

// parseJson for the text of a file, whose bytes must never reach an error's text (and from there
// the log): the path may be a link to any file, a key file's bytes are its secret. The JSON
// library's own text quotes the bytes it read last ("last read: '...'"), so it is not passed on:
// malformed text throws std::runtime_error "not JSON (syntax error at byte <n>)", n counting from
// 1 the bytes read when the reader stopped, and "not JSON" for any other failure of the reader (a
// number too large, ...).
nlohmann::json parseJsonWithoutEcho(const std::string& text);

// The text member `name` of `value`; "" when `value` is not an object, or the member is missing
// or null. Throws the JSON library's type error (302) when the member holds anything but a string
// (numbers and booleans are not converted).
std::string jsonStringOr(const nlohmann::json& value, const char* name);

// --- files ---

// True when `stat` succeeds on `path` and it is a regular file (following symbolic links).
bool fileExists(const std::string& path);

// True when there is an entry at `path` itself, of any kind (a final symbolic link is not
// followed: a dangling or looping link counts); false only when nothing is there (ENOENT). Throws
// std::runtime_error "entryExists: cannot examine <path>: <reason>" when the path cannot be looked
// at (EACCES, ELOOP, ENOTDIR, ENAMETOOLONG, ...): for a file whose presence matters, such a path is
// not an absent file.
bool entryExists(const std::string& path);

// What readFile throws when the file cannot be had at all: a file that cannot be opened or read
// is not a file with bad content, and nothing may be concluded from it (its content moved aside,
// a new one made in its place). Its text names the file and the reason.
class FileUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of the regular file at `path`, read in binary mode (platform::readWholeFile:
// the open never waits). Throws FileUnreadable:
//   "readFile: cannot open <path>: <reason>" (no such file, permission denied, too many open
//   files, ...), "readFile: <path> is not a regular file" (a FIFO, a device, a directory),
//   "readFile: <path> is a lock file of this process by another name",
//   "readFile: read error <path>: <reason>" (never a silently shortened text).
std::string readFile(const std::string& path);

// Whether writeFile flushes to stable storage.
enum class WriteSync {
  // The content is on stable storage before the rename and the new name after it: a power cut
  // leaves the old or the new file, never an empty or torn one. For every file that matters.
  Durable,
  // No flush: the file is still replaced atomically for other processes, but a power cut may
  // lose the new content (or, on some file systems, leave an empty file). Only for data that is
  // rewritten again within seconds and harmless to lose, such as the pairing heartbeat.
  Volatile,
};

// Replaces the file at `path` with `content`, atomically: the content is written to a new
// temporary file "<dir>/.corvane-XXXXXX" in the target's directory (dir: the part of `path` before
// its last "/"; "/" when that is its first character; "." when it has none), flushed (Durable),
// given the permission bits `mode` (every caller passes 0600), renamed over `path`, and the
// directory is flushed (Durable). Readers see either the old or the new content at every moment.
// The writer holds a lock on its temporary file from before its name appears (where the system
// allows; else it makes another file should a sweep take one) until the rename
// (platform/temp_files.h), so the start-up sweep of leftover temporary files never removes a save
// in progress and never makes one fail. There is no lock on the target: of two concurrent writers
// of one path, the last rename wins.
// Throws std::runtime_error, leaving no temporary file behind and the target untouched:
//   "writeFile: mkstemp failed in <dir>", "writeFile: write error <tmp>",
//   "writeFile: sync failed for <tmp>", "writeFile: chmod failed for <tmp>",
//   "writeFile: rename failed <tmp> -> <path>",
// each followed by ": <reason>", the system's text for the error ("No space left on device",
// "File too large" past a file-size limit), or "wrote nothing" for a write that made no progress.
// A failure to flush the directory after the rename throws "writeFile: directory sync failed for
// <dir>: <reason>"; the new content is then already in place under `path`.
void writeFile(const std::string& path, const std::string& content, int mode,
               WriteSync sync = WriteSync::Durable);

// Whether `name` (a name within a directory, no "/") is one of writeFile's temporary files:
// ".corvane-" followed by six letters and digits, as mkstemp puts in place of "XXXXXX".
// One that outlived its writer is a complete copy of what was being saved.
bool isTemporaryFileName(const std::string& name);
