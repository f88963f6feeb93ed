#include "foundation/config/yaml_config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "foundation/log.h"
#include "foundation/version.h"
#include "platform/system_info.h"

YamlConfig yamlConfig;

namespace {

// The getters end the process through logFatal: they may be called once other threads run.
[[noreturn]] void fatal(const char* format, const std::string& key) {
  logFatal(format, key.c_str());
}

[[noreturn]] void fatal(const char* format, const std::string& key, const std::string& text) {
  logFatal(format, key.c_str(), text.c_str());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

int64_t unitSeconds(char unit) {
  switch (unit) {
    case 'h':
      return 3600;
    case 'm':
      return 60;
    case 's':
      return 1;
    default:
      return 0;
  }
}

// A list shown as it would be written in flow style, so that a refusal quotes what was set.
std::string listText(const std::vector<std::string>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + values[i];
  return text + "]";
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void YamlConfig::load(const std::string& name) {
  const std::string candidates[] = {
      "./config/" + name + ".yml",
      "/opt/homebrew/etc/corvane/" + name + ".yml",
      "/etc/corvane/" + name + ".yml",
  };
  for (const auto& candidate : candidates) {
    if (!isRegularFile(candidate)) continue;
    logMessage(LogLevel::Info, "YamlConfig: loading %s", candidate.c_str());
    parseFile(candidate);
    path = candidate;
    return;
  }
  throw std::runtime_error("YamlConfig: no config file found for '" + name + "'");
}

void YamlConfig::parseFile(const std::string& file) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(file);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("YamlConfig: YAML parse error in " + file + ": " + e.what());
  }
  scalars.clear();
  lists.clear();
  maps.clear();
  try {
    infrastructure::config::flattenYaml(root, "", scalars, lists, maps);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("YamlConfig: YAML parse error in " + file + ": " + e.what());
  }
}

bool YamlConfig::has(const std::string& key) const {
  return scalars.count(key) != 0 || lists.count(key) != 0 || maps.count(key) != 0;
}

std::string YamlConfig::getString(const std::string& key) const {
  const auto it = scalars.find(key);
  if (it != scalars.end()) return it->second;
  if (lists.count(key) != 0)
    fatal("YamlConfig: a list where one value is expected for key: %s = %s", key, valueText(key));
  if (maps.count(key) != 0)
    fatal("YamlConfig: a map where one value is expected for key: %s = %s", key, valueText(key));
  fatal("YamlConfig: key not set: %s", key);
}

std::vector<std::string> YamlConfig::getList(const std::string& key) const {
  const auto it = lists.find(key);
  if (it != lists.end()) return it->second;
  if (scalars.count(key) != 0)
    fatal("YamlConfig: one value where a list is expected for key: %s = %s", key, valueText(key));
  if (maps.count(key) != 0)
    fatal("YamlConfig: a map where a list is expected for key: %s = %s", key, valueText(key));
  fatal("YamlConfig: list key not set: %s", key);
}

bool YamlConfig::getBool(const std::string& key) const {
  const std::string text = getString(key);
  if (text == "true" || text == "yes" || text == "1") return true;
  if (text == "false" || text == "no" || text == "0") return false;
  fatal("YamlConfig: value is not bool for key: %s = %s", key, text);
}

int YamlConfig::getInt(const std::string& key) const {
  const std::string text = getString(key);
  try {
    return std::stoi(text, nullptr, 10);
  } catch (const std::exception&) {
    fatal("YamlConfig: value is not int for key: %s = %s", key, text);
  }
}

int64_t YamlConfig::getDuration(const std::string& key,
                                const infrastructure::config::DurationRange& range) const {
  using infrastructure::config::DurationStatus;
  // A list or a map is refused by getString, named as what it is, as for every one-value key.
  const std::string text = getString(key);
  const infrastructure::config::DurationReading reading =
      infrastructure::config::readDuration(text, range);
  switch (reading.status) {
    case DurationStatus::Ok:
      break;
    case DurationStatus::Malformed:
      fatal("YamlConfig: invalid duration for key: %s = %s", key, text);
    case DurationStatus::OutOfRange:
      logFatal("YamlConfig: duration out of range for key: %s = %s (%s)", key.c_str(), text.c_str(),
               infrastructure::config::rangeText(range).c_str());
  }
  return reading.seconds;
}

std::string YamlConfig::valueText(const std::string& key) const {
  const auto scalar = scalars.find(key);
  if (scalar != scalars.end()) return scalar->second;
  const auto list = lists.find(key);
  if (list != lists.end()) return listText(list->second);
  if (maps.count(key) == 0) return std::string();
  // The entries flattened beneath the key: the single values, then the lists, each in key order;
  // an entry that is itself a map shows through its own entries. Held to a length a log line can
  // carry.
  const std::string prefix = key + ".";
  std::string text = "{";
  auto add = [&](const std::string& entry, const std::string& value) {
    text += (text.size() == 1 ? "" : ", ") + entry.substr(prefix.size()) + ": " + value;
  };
  for (auto it = scalars.lower_bound(prefix); it != scalars.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    add(it->first, it->second);
  }
  for (auto it = lists.lower_bound(prefix); it != lists.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    add(it->first, listText(it->second));
  }
  constexpr size_t kMaxText = 200;
  if (text.size() > kMaxText) return text.substr(0, kMaxText) + "...}";
  return text + "}";
}

namespace infrastructure::config {

DurationReading readDuration(std::string_view text, const DurationRange& range) {
  // Every number and sum is held at most one past the range's maximum (at most kLongestDuration),
  // so nothing here can overflow however many digits or groups the text has.
  const int64_t cap = std::min(range.max, kLongestDuration) + 1;
  int64_t total = 0;
  size_t i = 0;
  do {
    while (i > 0 && i < text.size() && isBlank(text[i])) ++i;  // blanks between two groups
    const size_t digits = i;
    int64_t number = 0;
    while (i < text.size() && isDigit(text[i]))
      number = std::min(number * 10 + (text[i++] - '0'), cap);
    if (i == digits || i == text.size()) return {DurationStatus::Malformed, 0};
    const int64_t factor = unitSeconds(text[i++]);
    if (factor == 0) return {DurationStatus::Malformed, 0};
    total = std::min(total + std::min(number * factor, cap), cap);
  } while (i < text.size());
  if (total >= cap || total < range.min || total > range.max) {
    return {DurationStatus::OutOfRange, 0};
  }
  return {DurationStatus::Ok, total};
}

std::string rangeText(const DurationRange& range) {
  return "from " + std::to_string(range.min) + " s to " + std::to_string(range.max) + " s";
}

std::optional<uint16_t> readPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

bool isHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = text.substr(0, colon);
  if (host == "[]") return false;
  return readPort(text.substr(colon + 1)).has_value();
}

std::string getenvString(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

std::string getenvFirst(const std::string& first, const std::string& second) {
  std::string value = getenvString(first);
  if (!value.empty()) return value;
  return getenvString(second);
}

DeviceInfo resolveDeviceInfo(const YamlConfig& config) {
  DeviceInfo info;
  info.dtype = getenvFirst("KX_DTYPE", "CORVANE_DTYPE");
  if (info.dtype.empty()) {
    const std::string builtin = platform::platformName();
    if (!builtin.empty() && builtin != "unknown") info.dtype = builtin;
  }
  if (info.dtype.empty() && config.has("info.type")) info.dtype = config.getString("info.type");
  info.version = getenvFirst("KX_VERSION", "CORVANE_VERSION");
  if (info.version.empty()) info.version = builtinVersion();
  return info;
}

void flattenYaml(const YAML::Node& node, const std::string& prefix,
                 std::map<std::string, std::string>& scalars,
                 std::map<std::string, std::vector<std::string>>& lists,
                 std::set<std::string>& maps) {
  // Depth-first in document order: the children of a map are pushed in reverse so that they come
  // off the stack in the order they were written, which decides which of two equal dotted keys
  // wins.
  //
  // Aliases make the document a graph: an alias may point to an enclosing map (yaml-cpp builds
  // such a loop) or many aliases to one large map may multiply it, either of which would flatten
  // without end. No real configuration comes near these bounds.
  constexpr size_t kMaxNodes = 20000;
  constexpr size_t kMaxDepth = 256;
  struct Pending {
    YAML::Node node;
    std::string key;
    size_t depth;
  };
  size_t visited = 0;
  std::vector<Pending> stack;
  stack.push_back({node, prefix, 0});
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    const YAML::Node& current = item.node;
    const std::string& key = item.key;
    if (++visited > kMaxNodes)
      throw YAML::Exception(current.Mark(), "more than 20000 nodes (an alias loop?)");
    if (item.depth > kMaxDepth)
      throw YAML::Exception(current.Mark(), "maps nested more than 256 deep (an alias loop?)");
    switch (current.Type()) {
      case YAML::NodeType::Map: {
        if (!key.empty()) {
          scalars.erase(key);
          lists.erase(key);
          maps.insert(key);
        }
        std::vector<Pending> children;
        for (const auto& entry : current) {
          const std::string name = entry.first.as<std::string>();
          children.push_back({entry.second, key.empty() ? name : key + "." + name, item.depth + 1});
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
        break;
      }
      case YAML::NodeType::Scalar:
        scalars[key] = current.as<std::string>();
        lists.erase(key);
        maps.erase(key);
        break;
      case YAML::NodeType::Sequence: {
        std::vector<std::string> values;
        values.reserve(current.size());
        for (const auto& element : current) values.push_back(element.as<std::string>());
        lists[key] = std::move(values);
        scalars.erase(key);
        maps.erase(key);
        break;
      }
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        break;
    }
  }
}

std::string resolveKeyFilePath(const std::string& configured) {
  if (!configured.empty() && configured[0] == '/') return configured;
  return "./" + configured;
}

}  // namespace infrastructure::config
