#include "foundation/helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "platform/clock.h"
#include "platform/exclusive_file.h"
#include "platform/files.h"
#include "platform/path_probe.h"
#include "platform/temp_files.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Symbol values of the decoder: 0-63 for the alphabet, kPad for "=", kInvalid for every other byte.
constexpr uint8_t kPad = 64;
constexpr uint8_t kInvalid = 255;

struct Base64Table {
  uint8_t value[256];
  constexpr Base64Table() : value{} {
    for (auto& v : value) v = kInvalid;
    for (int i = 0; i < 64; ++i)
      value[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
    value[static_cast<uint8_t>('=')] = kPad;
  }
};

constexpr Base64Table kBase64Table;

}  // namespace

std::string hex_encode(const uint8_t* bytes, size_t len) {
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::vector<uint8_t> hex_decode(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("hex_decode: odd length");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    if (hi < 0)
      throw std::invalid_argument(std::string("hex_decode: invalid char '") + text[i] + "'");
    const int lo = hexValue(text[i + 1]);
    if (lo < 0)
      throw std::invalid_argument(std::string("hex_decode: invalid char '") + text[i + 1] + "'");
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::array<uint8_t, 32> hex_decode_fixed(const std::string& text) {
  const auto bytes = hex_decode(text);
  if (bytes.size() != 32) throw std::invalid_argument("hex_decode_fixed: unexpected length");
  std::array<uint8_t, 32> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string base64_encode(const uint8_t* bytes, size_t len) {
  // Written in place: sealed command bodies are kilobytes, and this runs on every one of them.
  std::string out((len + 2) / 3 * 4, '\0');
  char* o = out.data();
  size_t i = 0;
  for (; len - i >= 3; i += 3) {
    const uint32_t n = (static_cast<uint32_t>(bytes[i]) << 16) |
                       (static_cast<uint32_t>(bytes[i + 1]) << 8) | bytes[i + 2];
    o[0] = kBase64Alphabet[(n >> 18) & 63];
    o[1] = kBase64Alphabet[(n >> 12) & 63];
    o[2] = kBase64Alphabet[(n >> 6) & 63];
    o[3] = kBase64Alphabet[n & 63];
    o += 4;
  }
  if (i < len) {
    const size_t left = len - i;
    const uint32_t n = (static_cast<uint32_t>(bytes[i]) << 16) |
                       (left > 1 ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0u);
    o[0] = kBase64Alphabet[(n >> 18) & 63];
    o[1] = kBase64Alphabet[(n >> 12) & 63];
    o[2] = left > 1 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::vector<uint8_t> base64_decode(const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  size_t pos = 0;
  // Past the end of the text every symbol reads as padding, which is what makes "=" optional.
  auto next = [&]() -> uint8_t {
    if (pos >= text.size()) return kPad;
    const uint8_t v = kBase64Table.value[static_cast<uint8_t>(text[pos++])];
    if (v == kInvalid) throw std::invalid_argument("base64_decode: invalid char");
    return v;
  };
  for (;;) {
    // Whole groups of four alphabet symbols, the bulk of any text, without the general path.
    while (text.size() - pos >= 4) {
      const auto* t = reinterpret_cast<const uint8_t*>(text.data() + pos);
      const uint8_t a = kBase64Table.value[t[0]], b = kBase64Table.value[t[1]],
                    c = kBase64Table.value[t[2]], d = kBase64Table.value[t[3]];
      if ((a | b | c | d) >= kPad) break;
      const uint8_t group[3] = {static_cast<uint8_t>((a << 2) | (b >> 4)),
                                static_cast<uint8_t>(((b << 4) | (c >> 2)) & 0xff),
                                static_cast<uint8_t>(((c << 6) | d) & 0xff)};
      out.insert(out.end(), group, group + 3);
      pos += 4;
    }
    while (pos < text.size() && (text[pos] == '\n' || text[pos] == '\r' || text[pos] == ' ')) ++pos;
    if (pos >= text.size()) return out;
    const uint8_t a = next();
    const uint8_t b = next();
    const uint8_t c = next();
    const uint8_t d = next();
    if (a == kPad || b == kPad) return out;
    out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
    if (c != kPad) out.push_back(static_cast<uint8_t>(((b << 4) | (c >> 2)) & 0xff));
    if (c != kPad && d != kPad) out.push_back(static_cast<uint8_t>(((c << 6) | d) & 0xff));
  }
}

int64_t nowSeconds() { return platform::realtimeNanoseconds() / 1000000000LL; }

int64_t shiftSaturating(int64_t time, int64_t seconds) {
  if (seconds > 0 && time > std::numeric_limits<int64_t>::max() - seconds) {
    return std::numeric_limits<int64_t>::max();
  }
  if (seconds < 0 && time < std::numeric_limits<int64_t>::min() - seconds) {
    return std::numeric_limits<int64_t>::min();
  }
  return time + seconds;
}

nlohmann::json parseJson(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

nlohmann::json parseJsonWithoutEcho(const std::string& text) {
  try {
    return parseJson(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::runtime_error("not JSON (syntax error at byte " + std::to_string(e.byte) + ")");
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("not JSON");
  }
}

std::string jsonStringOr(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return "";
  const auto it = value.find(name);
  if (it == value.end() || it->is_null()) return "";
  return it->get<std::string>();
}

bool fileExists(const std::string& path) { return platform::isRegularFile(path); }

bool entryExists(const std::string& path) {
  const platform::PathProbe probe = platform::probePath(path);
  if (probe.entry) return true;
  if (probe.kind == platform::PathKind::Missing) return false;
  throw std::runtime_error("entryExists: cannot examine " + path + ": " +
                           std::generic_category().message(probe.error));
}

std::string readFile(const std::string& path) {
  std::string content;
  const platform::WholeFileRead read = platform::readWholeFile(path, &content);
  const std::string reason = ": " + std::generic_category().message(read.error);
  switch (read.fault) {
    case platform::ReadFault::None:
      return content;
    case platform::ReadFault::Open:
      throw FileUnreadable("readFile: cannot open " + path + reason);
    case platform::ReadFault::NotRegular:
      throw FileUnreadable("readFile: " + path + " is not a regular file");
    case platform::ReadFault::LockFile:
      throw FileUnreadable("readFile: " + path + " is a lock file of this process by another name");
    case platform::ReadFault::Read:
      break;
  }
  throw FileUnreadable("readFile: read error " + path + reason);
}

namespace {

constexpr const char* kTemporaryPrefix = ".corvane-";

// The text ": <reason>" for the error `err`.
std::string because(int err) { return ": " + std::generic_category().message(err); }

}  // namespace

void writeFile(const std::string& path, const std::string& content, int mode, WriteSync sync) {
  const std::string dir = platform::parentDirectory(path);
  std::string tmp;
  // Held from before its name appears until after the rename: a sweep of leftovers never takes it.
  const int fd = platform::createTemporary(dir, kTemporaryPrefix, &tmp);
  if (fd < 0) throw std::runtime_error("writeFile: mkstemp failed in " + dir + because(errno));

  // `reason` is taken before the clean-up, which may change errno.
  auto fail = [&](const std::string& message, const std::string& reason) {
    platform::discardTemporary(fd, tmp);
    throw std::runtime_error(message + reason);
  };
  if (const int err = platform::writeAll(fd, content.data(), content.size()); err != 0)
    fail("writeFile: write error " + tmp, err < 0 ? ": wrote nothing" : because(err));
  if (platform::setFileMode(fd, mode) != 0)
    fail("writeFile: chmod failed for " + tmp, because(errno));
  // The data must be on disk before the rename makes it visible under the target's name:
  // otherwise a power cut can leave the target empty or torn.
  if (sync == WriteSync::Durable && platform::syncFile(fd) != 0)
    fail("writeFile: sync failed for " + tmp, because(errno));
  if (sync == WriteSync::Durable) platform::stallDurableWrite(path);
  // Renamed while still open, so the lock holds until the name is gone.
  if (platform::renameFile(tmp, path) != 0)
    fail("writeFile: rename failed " + tmp + " -> " + path, because(errno));
  platform::closeFile(fd);
  // The rename itself lives in the directory; until that is flushed, a power cut may bring back
  // the old name.
  if (sync == WriteSync::Durable && platform::syncDirectory(dir) != 0)
    throw std::runtime_error("writeFile: directory sync failed for " + dir + because(errno));
  if (sync == WriteSync::Durable) platform::afterDurableWrite(path);
}

bool isTemporaryFileName(const std::string& name) {
  static constexpr std::string_view kPrefix = kTemporaryPrefix;
  if (name.size() != kPrefix.size() + 6 || name.compare(0, kPrefix.size(), kPrefix) != 0)
    return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}
