#include "foundation/config/yaml_config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "foundation/log.h"
#include "foundation/version.h"
#include "platform/system_info.h"

YamlConfig yamlConfig;

namespace {

[[noreturn]] void fatal(const char* format, const std::string& key) {
  logMessage(LogLevel::Fatal, format, key.c_str());
  std::exit(1);
}

[[noreturn]] void fatal(const char* format, const std::string& key, const std::string& text) {
  logMessage(LogLevel::Fatal, format, key.c_str(), text.c_str());
  std::exit(1);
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
  try {
    infrastructure::config::flattenYaml(root, "", scalars, lists);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("YamlConfig: YAML parse error in " + file + ": " + e.what());
  }
}

bool YamlConfig::has(const std::string& key) const {
  return scalars.count(key) != 0 || lists.count(key) != 0;
}

std::string YamlConfig::getString(const std::string& key) const {
  const auto it = scalars.find(key);
  if (it == scalars.end()) fatal("YamlConfig: key not set: %s", key);
  return it->second;
}

std::vector<std::string> YamlConfig::getList(const std::string& key) const {
  const auto it = lists.find(key);
  if (it == lists.end()) fatal("YamlConfig: list key not set: %s", key);
  return it->second;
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

int64_t YamlConfig::getDuration(const std::string& key) const {
  const std::string text = getString(key);
  // The groups are the matches of "(\d+)([hms])" found left to right. Such a match always
  // starts at the first digit of a maximal run of digits and takes the whole run, and a run that
  // is not directly followed by a unit letter holds no match at all, so a single scan over the
  // runs finds exactly the same groups as the regular expression (without compiling one, and
  // without a backtracking matcher's deep recursion on a long run of digits).
  int64_t total = 0;
  bool matched = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == text.size()) break;
    const char unit = text[i];
    if (unit != 'h' && unit != 'm' && unit != 's') continue;
    // The number must fit a signed 32-bit value, as std::stol gives it where long has 32 bits.
    int64_t number = 0;
    for (size_t k = start; k < i; ++k) {
      number = number * 10 + (text[k] - '0');
      if (number > 2147483647) throw std::out_of_range("stol");
    }
    const int64_t factor = unit == 'h' ? 3600 : unit == 'm' ? 60 : 1;
    if (__builtin_add_overflow(total, number * factor, &total))
      fatal("YamlConfig: invalid duration for key: %s = %s", key, text);
    matched = true;
    ++i;
  }
  if (!matched) fatal("YamlConfig: invalid duration for key: %s = %s", key, text);
  return total;
}

namespace infrastructure::config {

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
                 std::map<std::string, std::vector<std::string>>& lists) {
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
        break;
      case YAML::NodeType::Sequence: {
        std::vector<std::string> values;
        values.reserve(current.size());
        for (const auto& element : current) values.push_back(element.as<std::string>());
        lists[key] = std::move(values);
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
