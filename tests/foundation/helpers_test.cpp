/*
 * Tests the foundation helpers: hex and base64 codecs, strict JSON parsing and a lenient string
 * lookup, the clock and a saturating time shift, and the file functions. Errors are mostly checked
 * by their exact message text, which makes the messages part of the contract. The file tests fix
 * the shape of writeFile: content goes to a temporary file in the target's folder, with a name
 * isTemporaryFileName accepts, and is then renamed over the target. Failures must leave the old
 * target and no temporary behind. A sweeper thread and a death-test child cover concurrent cleanup
 * and a write that fails part-way.
 */
#include "foundation/helpers.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_files.h"
#include "support/test_support.h"

namespace {

using testsupport::errorOf;

// Turns bytes into a std::string so that failures print readable text.
std::string textOf(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

std::string b64(const std::string& s) {
  return base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Each byte becomes two lower-case digits, high nibble first: 0x0a gives "0a" and 0xab gives "ab".
// A null pointer with length 0 gives "".
TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x10, 0xab};
  EXPECT_EQ(hex_encode(bytes, sizeof bytes), "000aff10ab");
  EXPECT_EQ(hex_encode(nullptr, 0), "");
}

// Either letter case decodes. Odd length and bad characters throw std::invalid_argument, and the
// message quotes the first bad character. "0x" shows a prefix is not accepted.
TEST(Hex, DecodesBothCasesAndRefusesBadText) {
  EXPECT_EQ(hex_decode("0aFf"), (std::vector<uint8_t>{0x0a, 0xff}));
  EXPECT_TRUE(hex_decode("").empty());
  EXPECT_EQ(errorOf([] { hex_decode("abc"); }), "hex_decode: odd length");
  EXPECT_EQ(errorOf([] { hex_decode("zz"); }), "hex_decode: invalid char 'z'");
  EXPECT_EQ(errorOf([] { hex_decode("0g"); }), "hex_decode: invalid char 'g'");
  EXPECT_THROW(hex_decode("0x"), std::invalid_argument);
}

// 64 'A's decode to 32 bytes of 0xaa. Lengths 62 and 66 are even and fail the length check, but 63
// fails with hex_decode's odd-length message, so odd text reaches the plain decoder before the
// size is compared.
TEST(Hex, DecodeFixedNeedsExactly32Bytes) {
  const std::string ok(64, 'A');
  EXPECT_EQ(hex_decode_fixed(ok)[31], 0xaa);
  EXPECT_EQ(errorOf([] { hex_decode_fixed(std::string(62, '0')); }),
            "hex_decode_fixed: unexpected length");
  EXPECT_EQ(errorOf([] { hex_decode_fixed(std::string(66, '0')); }),
            "hex_decode_fixed: unexpected length");
  EXPECT_EQ(errorOf([] { hex_decode_fixed(std::string(63, '0')); }), "hex_decode: odd length");
  EXPECT_THROW(hex_decode_fixed(std::string(62, '0')), std::invalid_argument);
}

TEST(Hex, RoundTripsEveryByte) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // Covers every byte value 0 to 255 through encode and then decode.
  EXPECT_EQ(hex_decode(hex_encode(all.data(), all.size())), all);
}

// RFC 4648 section 10 test vectors.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // Each vector is checked both ways: encoding the plain text and decoding the coded text back.
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(b64(plain), coded) << plain;
    EXPECT_EQ(textOf(base64_decode(coded)), plain) << coded;
  }
}

// Every length, so that whole groups and each tail meet in every combination: the encoder
// against a bit-by-bit reference, the decoder back to the bytes, also with line breaks between
// groups.
TEST(Base64, EveryLengthAgreesWithABitwiseReferenceAndRoundTrips) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes;
  // bytes gains one byte at the end of each pass, so on each pass its size equals len. The 201
  // sizes meet remainders 0, 1 and 2 many times over.
  for (size_t len = 0; len <= 200; ++len) {
    SCOPED_TRACE(len);
    std::string reference;
    // The reference shifts each byte into bits and emits a symbol whenever six bits are pending.
    // For the single byte 0x07, it emits index 1 ('B') with 2 bits left; the tail (7<<4)&63 = 48
    // gives 'w'; padding makes "Bw==". Old bits shift out of the 32-bit word, but only the low
    // count+8 bits are ever read.
    uint32_t bits = 0;
    int count = 0;
    for (uint8_t b : bytes) {
      bits = bits << 8 | b;
      count += 8;
      while (count >= 6) {
        count -= 6;
        reference += alphabet[(bits >> count) & 63];
      }
    }
    if (count > 0) reference += alphabet[(bits << (6 - count)) & 63];
    while (reference.size() % 4 != 0) reference += '=';
    const std::string coded = base64_encode(bytes.data(), bytes.size());
    ASSERT_EQ(reference, coded);
    ASSERT_EQ(bytes, base64_decode(coded));
    std::string wrapped;
    // A CRLF goes after every four-symbol group, the last included, so trailing line breaks are
    // tested too.
    for (size_t i = 0; i < coded.size(); i += 4) wrapped += coded.substr(i, 4) + "\r\n";
    ASSERT_EQ(bytes, base64_decode(wrapped));
    // Appends the next pass's final byte, so each length ends in a different value.
    bytes.push_back(static_cast<uint8_t>(len * 151 + 7));
  }
}

// 0xfb 0xff 0xbf splits into the sextets 62, 63, 62, 63, so the two last alphabet symbols are
// used.
TEST(Base64, EncodesPadding) {
  EXPECT_EQ(b64("abc"), "YWJj");
  EXPECT_EQ(b64("a"), "YQ==");
  EXPECT_EQ(b64("ab"), "YWI=");
  const uint8_t high[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high, 3), "+/+/");
}

// Padding is optional. CR, LF and blanks may sit between groups. A padded group ends that group
// only, but a group that opens with '=' ends all decoding. A single leftover symbol carries only 6
// bits and gives no byte.
TEST(Base64, LenientDecoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"YQ==", "a"},
      {"YQ", "a"},                    // padding optional
      {"YWI", "ab"},                  // three symbols give two bytes
      {"YQ=A", "a"},                  // fourth symbol read but adds nothing
      {"YQ==YWJj", "aabc"},           // decoding goes on after a padded group
      {"YWJj====YWJj", "abc"},        // a group starting with padding ends decoding
      {"YWJj\nYWJj", "abcabc"},       // line feed between groups
      {"YWJj\r\n YWJj\n", "abcabc"},  // CR, LF and blanks between groups, trailing too
      {"  YWJj", "abc"},
      {"Y", ""},  // lone symbol gives nothing
      {"YWJjY", "abc"},
      {"=QQQ", ""},
      {"", ""},
      {"\n", ""},
  };
  for (const auto& [coded, plain] : cases) EXPECT_EQ(textOf(base64_decode(coded)), plain) << coded;
}

// Whitespace is allowed only between whole groups: a blank or line feed inside a group, a tab even
// between groups, the URL-safe '-' and '_', and a byte above 0x7f are all refused.
TEST(Base64, RefusesCharactersOutsideTheAlphabet) {
  for (const char* bad : {"YW Jj", "YW\nJj", "YWJj\tYWJj", "YW-j", "YW_j", "YWJj\x80"}) {
    EXPECT_EQ(errorOf([&] { base64_decode(bad); }), "base64_decode: invalid char") << bad;
  }
  EXPECT_THROW(base64_decode("Y*"), std::invalid_argument);
}

TEST(Base64, RoundTripsRandomLengths) {
  uint32_t seed = 12345;
  for (size_t len = 0; len < 200; ++len) {
    std::vector<uint8_t> data(len);
    // The fixed seed makes the data the same on every run. Each encoding must also have a length
    // divisible by four.
    for (auto& b : data) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    const auto coded = base64_encode(data.data(), data.size());
    EXPECT_EQ(coded.size() % 4, 0u);
    EXPECT_EQ(base64_decode(coded), data);
  }
}

// Comments, trailing content, empty text and an unterminated string are all rejected. Positions
// count from 1: in "{} {}" the second '{' is byte 4. A number out of range gives plain "not JSON"
// with no position.
TEST(Json, ParseIsStrict) {
  EXPECT_EQ(parseJson(R"({"a":1})")["a"], 1);
  EXPECT_EQ(parseJsonWithoutEcho(R"({"a":1})")["a"], 1);
  // The file variant says where the text went wrong, never what the text holds.
  struct Case {
    const char* text;
    const char* error;
  } const cases[] = {
      {"{\"a\":1} // note", "not JSON (syntax error at byte 9)"},
      {"/* c */ {}", "not JSON (syntax error at byte 1)"},
      {"{} {}", "not JSON (syntax error at byte 4)"},
      {"", "not JSON (syntax error at byte 1)"},
      {"{\"secret\":\"abc", "not JSON (syntax error at byte 15)"},
      {"[1e999]", "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THROW(parseJson(c.text), std::exception);
    EXPECT_EQ(testsupport::errorOf([&] { parseJsonWithoutEcho(c.text); }), c.error);
  }
}

// A string member is returned as is; null, missing, or a value that is not an object gives "". A
// number or bool is not converted but throws json type_error 302.
TEST(Json, StringOr) {
  const auto obj = parseJson(R"({"s":"x","n":null,"i":5,"b":true})");
  EXPECT_EQ(jsonStringOr(obj, "s"), "x");
  EXPECT_EQ(jsonStringOr(obj, "n"), "");
  EXPECT_EQ(jsonStringOr(obj, "missing"), "");
  EXPECT_EQ(jsonStringOr(parseJson("[1,2]"), "s"), "");
  EXPECT_EQ(jsonStringOr(parseJson("\"s\""), "s"), "");
  EXPECT_EQ(jsonStringOr(nlohmann::json(), "s"), "");
  for (const char* member : {"i", "b"}) {
    try {
      jsonStringOr(obj, member);
      ADD_FAILURE() << member << " did not throw";
    } catch (const nlohmann::json::type_error& e) {
      EXPECT_EQ(e.id, 302);
    }
  }
}

TEST(Clock, NowSecondsFollowsTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = nowSeconds();
  EXPECT_GE(now, before);
  // Allows up to two seconds between the two readings.
  EXPECT_LE(now, before + 2);
}

// The shift clamps at the int64 limits instead of overflowing: kMax-30 plus 300 gives kMax. Shifts
// toward zero never clamp, so kMax plus kMin is exactly -1.
TEST(Clock, ShiftSaturatingHoldsAtTheEnds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t time, seconds, expected;
  } const cases[] = {
      {1700000000, 300, 1700000300}, {1700000000, -300, 1699999700}, {0, 0, 0},
      {kMax - 30, 300, kMax},        {kMax - 300, 300, kMax},        {kMax, 1, kMax},
      {kMin + 30, -300, kMin},       {kMin + 300, -300, kMin},       {kMin, -1, kMin},
      {kMax, -300, kMax - 300},      {kMin, 300, kMin + 300},        {kMax, kMin, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shiftSaturating(c.time, c.seconds), c.expected) << c.time << " + " << c.seconds;
  }
}

// A regular file, or a symlink to one, counts as existing; a missing name or a folder does not.
TEST(Files, FileExistsOnlyForRegularFiles) {
  testsupport::TempDir dir;
  EXPECT_FALSE(fileExists(dir.file("none")));
  EXPECT_FALSE(fileExists(dir.path().string()));
  writeFile(dir.file("f"), "x", 0600);
  EXPECT_TRUE(fileExists(dir.file("f")));
  std::filesystem::create_symlink(dir.file("f"), dir.file("link"));
  EXPECT_TRUE(fileExists(dir.file("link")));
}

// Absent means nothing is there; a path that cannot be looked at is an error, not an absence.
TEST(Files, EntryExistsTellsAbsentFromCannotBeExamined) {
  testsupport::TempDir dir;
  writeFile(dir.file("f"), "x", 0600);
  std::filesystem::create_symlink("nowhere", dir.file("dangling"));
  std::filesystem::create_directory_symlink("loop", dir.file("loop"));  // loop -> loop
  // Anything named counts as present, dangling and looping symlinks included. Only a name with
  // nothing behind it gives false.
  const std::pair<std::string, bool> present[] = {
      {dir.file("f"), true},    {dir.path().string(), true}, {dir.file("dangling"), true},
      {dir.file("loop"), true}, {dir.file("none"), false},
  };
  for (const auto& [path, exists] : present) EXPECT_EQ(entryExists(path), exists) << path;

  // Here the lookup itself fails, so entryExists throws with the path in the message instead of
  // answering false. The what field only labels the expected errno.
  const struct {
    std::string path;
    const char* what;
  } unexaminable[] = {
      {dir.file("loop") + "/x", "ELOOP"},
      {dir.file("f") + "/x", "ENOTDIR"},
      {dir.file(std::string(300, 'n')), "ENAMETOOLONG"},
  };
  for (const auto& c : unexaminable) {
    const std::string error = errorOf([&] { entryExists(c.path); });
    EXPECT_EQ(error.rfind("entryExists: cannot examine " + c.path + ": ", 0), 0u)
        << c.what << ": " << error;
  }
}

// A file that cannot be had is never read as a file with content, and no open waits: a FIFO with
// no writer, a device, a directory are refused on the open descriptor before any byte is read.
TEST(Files, ReadFileRefusesWhatIsNotARegularFileWithoutWaiting) {
  testsupport::TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.file("zero"));
  std::filesystem::create_symlink(dir.file("missing"), dir.file("dangling"));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("missing"),
       "readFile: cannot open " + dir.file("missing") + ": No such file or directory"},
      {dir.file("dangling"),
       "readFile: cannot open " + dir.file("dangling") + ": No such file or directory"},
      {dir.path().string(), "readFile: " + dir.path().string() + " is not a regular file"},
      {dir.file("fifo"), "readFile: " + dir.file("fifo") + " is not a regular file"},
      {dir.file("zero"), "readFile: " + dir.file("zero") + " is not a regular file"},
  };
  for (const Case& c : cases) {
    bool unreadable = false;
    std::string error;
    // A 20-second limit catches an open that blocks, as one on a FIFO with no writer would, and
    // reports it as waiting.
    ASSERT_TRUE(testsupport::runWithTimeout(
        [&] {
          try {
            readFile(c.path);
          } catch (const FileUnreadable& e) {
            unreadable = true;
            error = e.what();
          } catch (const std::exception& e) {
            error = e.what();
          }
        },
        std::chrono::seconds(20)))
        << c.path << ": the read waited";
    EXPECT_TRUE(unreadable) << c.path << ": " << error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(Files, WriteThenReadKeepsEveryByte) {
  testsupport::TempDir dir;
  std::string content;
  // Since 7 is odd, i*7 runs through every byte value. The closing NUL and CRLF show no text-mode
  // changes, and the empty file shows an empty read.
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>(i * 7));
  content.push_back('\0');
  content += "\r\n";
  writeFile(dir.file("data"), content, 0600);
  EXPECT_EQ(readFile(dir.file("data")), content);
  writeFile(dir.file("empty"), "", 0600);
  EXPECT_EQ(readFile(dir.file("empty")), "");
}

TEST(Files, WriteReplacesAndLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  // Both sync modes must replace the content, keep mode 0600, and leave c.json as the only entry.
  for (auto sync : {WriteSync::Durable, WriteSync::Volatile}) {
    writeFile(dir.file("c.json"), "first", 0600, sync);
    writeFile(dir.file("c.json"), "second", 0600, sync);
    EXPECT_EQ(readFile(dir.file("c.json")), "second");
    struct stat st;
    ASSERT_EQ(stat(dir.file("c.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "c.json");
  }
  EXPECT_EQ(entries, 1);
}

// A bare name puts the file, and its temporary, in the working folder, so only plain.json is left
// there.
TEST(Files, WriteWithoutDirectoryPartUsesTheWorkingDirectory) {
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd(dir.path());
  writeFile("plain.json", "{}", 0600);
  EXPECT_EQ(readFile(dir.file("plain.json")), "{}");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Files, WriteErrorsLeaveTargetAndNoTemporaryFile) {
  testsupport::TempDir dir;
  // The temporary file is made in the target's own folder, so a missing folder fails at mkstemp
  // and names that folder.
  EXPECT_EQ(
      errorOf([&] { writeFile(dir.file("no/such/dir/f"), "x", 0600); }),
      "writeFile: mkstemp failed in " + dir.file("no/such/dir") + ": No such file or directory");

  // Renaming onto a directory fails: the directory stays and no temporary file is left.
  std::filesystem::create_directory(dir.file("target"));
  std::filesystem::create_directory(dir.file("target/inner"));
  const auto text = errorOf([&] { writeFile(dir.file("target"), "x", 0600); });
  // The message names the temporary path in the target's folder, then the target.
  EXPECT_EQ(text.rfind("writeFile: rename failed " + dir.path().string() + "/.corvane-", 0), 0u)
      << text;
  EXPECT_TRUE(text.ends_with(" -> " + dir.file("target") + ": Is a directory")) << text;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("target")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Files, TemporaryFileNames) {
  struct Case {
    const char* name;
    bool ours;
  };
  // An accepted name is the dot prefix followed by exactly six letters or digits. Five or seven
  // characters, '-' or '.', a missing dot, a leading character before it, or a longer suffix are
  // refused. "XXXXXX" passes as six letters.
  const Case cases[] = {
      {".corvane-aB3xY9", true},
      {".corvane-000000", true},
      {".corvane-ZZZZZZ", true},
      {".corvane-aB3xY", false},
      {".corvane-aB3xY90", false},
      {".corvane-aB3x-9", false},
      {".corvane-aB3x.9", false},
      {"corvane-aB3xY9", false},
      {"x.corvane-aB3xY9", false},
      {".corvane-XXXXXX", true},
      {".corvane-key-0123456789abcdef", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTemporaryFileName(c.name), c.ours) << c.name;

  // And the names writeFile really makes: one shows in the error of a rename onto a directory.
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.file("target"));
  std::filesystem::create_directory(dir.file("target/inner"));
  const auto text = errorOf([&] { writeFile(dir.file("target"), "x", 0600); });
  const std::string prefix = "writeFile: rename failed " + dir.path().string() + "/";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // The text between the prefix and " -> " is the temporary name writeFile really made.
  const std::string tmp = text.substr(prefix.size(), text.find(" -> ") - prefix.size());
  EXPECT_TRUE(isTemporaryFileName(tmp)) << tmp;
}

// A sweep of leftover temporary files that runs while saves go on takes none of them away: every
// save lands, and the target always holds one whole content.
TEST(Files, ASweepNeverTakesASaveInProgress) {
  testsupport::TempDir dir;
  const std::string target = dir.file("contract.json");
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  writeFile(target, a, 0600, WriteSync::Volatile);
  std::atomic<bool> done{false};
  std::atomic<int> swept{0};
  std::thread sweeper([&] {
    while (!done) swept += platform::sweepTemporaries(dir.path().string(), isTemporaryFileName);
  });
  int failures = 0;
  std::string firstFailure;
  // 1500 saves alternate between a and b. Each read must be one whole content, and no save may
  // fail while sweeps run alongside.
  for (int i = 0; i < 1500; ++i) {
    try {
      writeFile(target, i % 2 ? a : b, 0600, WriteSync::Volatile);
    } catch (const std::exception& e) {
      if (failures++ == 0) firstFailure = e.what();
    }
    const std::string now = readFile(target);
    ASSERT_TRUE(now == a || now == b) << "a torn file at save " << i;
  }
  done = true;
  sweeper.join();
  // Where a file gets its name before its lock (no unnamed files there), the sweep takes some
  // (swept > 0) and the save makes others.
  EXPECT_EQ(failures, 0) << firstFailure << " (" << swept << " swept)";
}

// Runs in a death-test child: a file-size limit makes write() fail with EFBIG part-way through
// the content. Exits 7 when writeFile reported the write error with its reason, the system's
// text for EFBIG.
void writeUnderFileSizeLimit(const testsupport::TempDir& dir) {
  // With SIGXFSZ ignored, going past the size limit makes write fail with EFBIG instead of killing
  // the child.
  signal(SIGXFSZ, SIG_IGN);
  // The 1000-byte limit stops the 5000-byte content part-way through.
  rlimit lim{1000, 1000};
  setrlimit(RLIMIT_FSIZE, &lim);
  const auto text = errorOf([&] { writeFile(dir.file("keep"), std::string(5000, 'x'), 0600); });
  const std::string prefix = "writeFile: write error " + dir.path().string() + "/";
  // The error must name a temporary file, not the target, between the prefix and the EFBIG text.
  const bool ok = text.rfind(prefix, 0) == 0 && text.ends_with(": File too large") &&
                  isTemporaryFileName(text.substr(
                      prefix.size(), text.size() - prefix.size() - strlen(": File too large")));
  if (!ok) std::fprintf(stderr, "got: %s\n", text.c_str());
  // The exit code is the only result EXPECT_EXIT sees: 7 for the expected message, 1 otherwise.
  std::exit(ok ? 7 : 1);
}

TEST(Files, WriteErrorRemovesTheTemporaryFileAndKeepsTheTarget) {
  testsupport::TempDir dir;
  writeFile(dir.file("keep"), "old", 0600);
  // The size limit is set only in the death-test child. The parent then checks that the target
  // still holds "old" and that the temporary was removed.
  EXPECT_EXIT(writeUnderFileSizeLimit(dir), ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(readFile(dir.file("keep")), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
