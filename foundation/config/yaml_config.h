// The agent's configuration: one YAML file chosen by an environment name, flattened into dotted
// keys and read through typed getters.
//
// The file is the first regular file among "./config/<name>.yml",
// "/opt/homebrew/etc/corvane/<name>.yml" and "/etc/corvane/<name>.yml". Nested maps become dotted
// keys ("timeout: {coap: 30s}" is "timeout.coap"); a key written with dots in the file lands on the
// same dotted key. A key with an empty (null) value counts as absent.
//
// A required value that is missing or malformed ends the process where it is read: the getter
// logs a FATAL line and ends the process with exit code 1 through logFatal (no destructors run, so
// a getter called once other threads run ends the process cleanly all the same). Optional keys are
// tested with has() by their readers, which fall back to built-in defaults. No getter throws.
//
// Durations are one or more groups of decimal digits, each followed by its unit, h (hours),
// m (minutes) or s (seconds), with nothing else: "30s", "5m", "1h30m"; blanks may separate two
// groups ("2h 30m" is 9000). Signs, decimals, other units ("ms", "sec", "1d"), a number without a
// unit, text before, between or after the groups and the empty text are malformed. The sum must
// lie in the range the setting's use can hold (DurationRange), which every reader states.
//
// Thread safety: load() runs on the main thread before worker threads exist; afterwards the
// object is only read, and the const getters may be called from any thread without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/device_info.h"

namespace YAML {
class Node;
}

namespace infrastructure::config {

// The longest duration any setting may hold: 100 years of 365.25 days. Every range lies within
// it, which keeps the reader's arithmetic far from overflow.
constexpr int64_t kLongestDuration = 3155760000;

// The seconds a duration setting may hold, both ends included: 0 <= min <= max <= kLongestDuration.
struct DurationRange {
  int64_t min;
  int64_t max;
};

enum class DurationStatus {
  Ok,
  Malformed,   // not groups of digits and a unit letter (see the top of this file)
  OutOfRange,  // well formed, but the sum lies outside the range
};

struct DurationReading {
  DurationStatus status;
  int64_t seconds;  // the sum when Ok, else 0
};

// Reads a duration text against `range`. Pure: no exception, no log line, no overflow whatever the
// text (a number of any length is held at one past the range's maximum).
DurationReading readDuration(std::string_view text, const DurationRange& range);

// "from <min> s to <max> s", as the refusals quote a range.
std::string rangeText(const DurationRange& range);

// A port as the command line or a setting writes it: decimal digits only, from 1 to 65535.
// std::nullopt for anything else (an empty text, a sign, a service name, a larger number, which
// the system's resolver would take modulo 65536).
std::optional<uint16_t> readPort(std::string_view text);

// Whether `text` is a node endpoint "host:port": host and port split at the last ':', the host
// not empty (an IPv6 literal in brackets, "[2001:db8::1]:5683"), the port as readPort takes it.
bool isHostPort(std::string_view text);

}  // namespace infrastructure::config

class YamlConfig {
 public:
  // The file that was loaded; set once it has been parsed and flattened.
  std::string path;
  // Scalar values by dotted key.
  std::map<std::string, std::string> scalars;
  // Sequence values by dotted key, each element as text (a null element is "null").
  std::map<std::string, std::vector<std::string>> lists;
  // Dotted keys whose value is a map (its entries are flattened beneath the key, "key.entry").
  // A key is in one of the three at most: a later value of the key replaces an earlier one of
  // any shape.
  std::set<std::string> maps;

  // Finds the file for the environment name `name` (used unchanged) on the search path, logs
  // INFO "YamlConfig: loading <path>" and parses it. Throws std::runtime_error
  // "YamlConfig: no config file found for '<name>'" when no candidate is a regular file, or the
  // error of parseFile.
  void load(const std::string& name);

  // Replaces both tables with the flattened content of the YAML file `file`, then nothing else
  // (load sets `path`). Throws std::runtime_error
  // "YamlConfig: YAML parse error in <file>: <library message>" when the file cannot be read or
  // parsed (the tables are then untouched) or a value cannot be converted to text, such as a list
  // element that is itself a map or a list (the tables then hold what was stored before it).
  void parseFile(const std::string& file);

  // True when `key` is present in `scalars`, `lists` or `maps`.
  bool has(const std::string& key) const;

  // The text of `key`. Missing: FATAL "YamlConfig: key not set: <key>"; a list or a map where
  // the one value is expected: FATAL "YamlConfig: a list where one value is expected for key:
  // <key> = <text>" (or "a map ..."); exit code 1.
  std::string getString(const std::string& key) const;

  // The list of `key`. Missing: FATAL "YamlConfig: list key not set: <key>"; one value or a map
  // where a list is expected: FATAL "YamlConfig: one value where a list is expected for key:
  // <key> = <text>" (or "a map where ..."); exit code 1.
  std::vector<std::string> getList(const std::string& key) const;

  // "true", "yes", "1" are true; "false", "no", "0" false (case-sensitive). Missing, a list or a
  // map: as getString. Anything else: FATAL "YamlConfig: value is not bool for key: <key> =
  // <text>", exit code 1.
  bool getBool(const std::string& key) const;

  // std::stoi of the text (base 10; leading blanks and a sign accepted, trailing text ignored).
  // Missing, a list or a map: as getString. Any error of std::stoi:
  // FATAL "YamlConfig: value is not int for key: <key> = <text>", exit code 1.
  int getInt(const std::string& key) const;

  // Seconds of the duration `key` (see the top of this file). Missing, a list or a map: as
  // getString ("a list where one value is expected ... = [1s]", in flow style). Malformed: FATAL
  // "YamlConfig: invalid duration for key: <key> = <text>"; outside `range`: FATAL "YamlConfig:
  // duration out of range for key: <key> = <text> (from <min> s to <max> s)"; exit code 1 either
  // way.
  int64_t getDuration(const std::string& key,
                      const infrastructure::config::DurationRange& range) const;

  // The value of `key` as text for a message: the scalar as written, a list in flow style
  // ("[a, b]"), a map as its flattened entries in flow style ("{a: 1, b.c: 2}"), "" when absent.
  std::string valueText(const std::string& key) const;
};

// The process's configuration, empty until start-up loads it.
extern YamlConfig yamlConfig;

namespace infrastructure::config {

// The value of the environment variable `name`; "" when it is not set.
std::string getenvString(const std::string& name);

// The value of `first` when it is non-empty, otherwise the value of `second` (possibly "").
std::string getenvFirst(const std::string& first, const std::string& second);

// The device's type and version:
//  dtype: the first non-empty of KX_DTYPE and CORVANE_DTYPE; else the built-in platform name
//         ("linux", "darwin"), unless that is empty or "unknown"; else, when the configuration
//         has "info.type", that value; else "".
//  version: the first non-empty of KX_VERSION and CORVANE_VERSION; else the built-in version
//           text ("2.0.320-<commit>").
DeviceInfo resolveDeviceInfo(const YamlConfig& config);

// Flattens `node` under `prefix` into the three tables: map entries in document order with the
// child key "<prefix>.<key>" (the key alone at the top), scalars into `scalars`, sequences into
// `lists` (each element as text), the keys of maps below the top into `maps`, null values not at
// all. A later entry with the same dotted key replaces an earlier one, whatever the shapes. Walks
// the document with an explicit stack, so a deeply nested file cannot exhaust the call stack.
// Throws the YAML library's exception when a key or a list element cannot be converted to text,
// or when more than 20000 nodes would be visited or maps nest more than 256 deep (an alias that
// points back into its own map, or aliases that multiply a map).
void flattenYaml(const YAML::Node& node, const std::string& prefix,
                 std::map<std::string, std::string>& scalars,
                 std::map<std::string, std::vector<std::string>>& lists,
                 std::set<std::string>& maps);

// The path of the key file for the configured value of "localFiles.keys": an absolute value
// (beginning with "/") is used unchanged, any other gets "./" in front.
std::string resolveKeyFilePath(const std::string& configured);

}  // namespace infrastructure::config
