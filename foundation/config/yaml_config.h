// The agent's configuration: one YAML file chosen by an environment name, flattened into dotted
// keys and read through typed getters.
//
// The file is the first regular file among "./config/<name>.yml",
// "/opt/homebrew/etc/corvane/<name>.yml" and "/etc/corvane/<name>.yml". Nested maps become dotted
// keys ("timeout: {coap: 30s}" is "timeout.coap"); a key written with dots in the file lands on the
// same dotted key. A key with an empty (null) value counts as absent.
//
// A required value that is missing or malformed ends the process where it is read: the getter
// logs a FATAL line and calls exit(1). Optional keys are tested with has() by their readers, which
// fall back to built-in defaults. The only error that leaves a getter as an exception is a
// duration number above 2147483647 (std::out_of_range "stol").
//
// Thread safety: load() runs on the main thread before worker threads exist; afterwards the
// object is only read, and the const getters may be called from any thread without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/device_info.h"

namespace YAML {
class Node;
}

class YamlConfig {
 public:
  // The file that was loaded; set once it has been parsed and flattened.
  std::string path;
  // Scalar values by dotted key.
  std::map<std::string, std::string> scalars;
  // Sequence values by dotted key, each element as text (a null element is "null").
  std::map<std::string, std::vector<std::string>> lists;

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

  // True when `key` is present in `scalars` or in `lists`.
  bool has(const std::string& key) const;

  // The text of `key`. Missing: FATAL "YamlConfig: key not set: <key>", exit(1).
  std::string getString(const std::string& key) const;

  // The list of `key`. Missing: FATAL "YamlConfig: list key not set: <key>", exit(1).
  std::vector<std::string> getList(const std::string& key) const;

  // "true", "yes", "1" are true; "false", "no", "0" false (case-sensitive). Missing: as getString.
  // Anything else: FATAL "YamlConfig: value is not bool for key: <key> = <text>", exit(1).
  bool getBool(const std::string& key) const;

  // std::stoi of the text (base 10; leading blanks and a sign accepted, trailing text ignored).
  // Missing: as getString. Any error of std::stoi:
  // FATAL "YamlConfig: value is not int for key: <key> = <text>", exit(1).
  int getInt(const std::string& key) const;

  // Seconds of a duration written as groups of a decimal number and a unit letter matching
  // "(\d+)([hms])" (h hours, m minutes, s seconds: "30s", "5m", "1h30m"); text before, between and
  // after the groups is ignored, so "2h 30m" is 9000 and "-5s" is 5. Missing: as getString.
  // No group: FATAL "YamlConfig: invalid duration for key: <key> = <text>", exit(1); the same
  // when the sum does not fit 64 bits. A number above 2147483647 throws std::out_of_range "stol".
  int64_t getDuration(const std::string& key) const;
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

// Flattens `node` under `prefix` into the two tables: map entries in document order with the
// child key "<prefix>.<key>" (the key alone at the top), scalars into `scalars`, sequences into
// `lists` (each element as text), null values not at all. A later entry with the same dotted key
// replaces an earlier one. Walks the document with an explicit stack, so a deeply nested file
// cannot exhaust the call stack. Throws the YAML library's exception when a key or a list element
// cannot be converted to text, or when more than 20000 nodes would be visited or maps nest more
// than 256 deep (an alias that points back into its own map, or aliases that multiply a map).
void flattenYaml(const YAML::Node& node, const std::string& prefix,
                 std::map<std::string, std::string>& scalars,
                 std::map<std::string, std::vector<std::string>>& lists);

// The path of the key file for the configured value of "localFiles.keys": an absolute value
// (beginning with "/") is used unchanged, any other gets "./" in front.
std::string resolveKeyFilePath(const std::string& configured);

}  // namespace infrastructure::config
