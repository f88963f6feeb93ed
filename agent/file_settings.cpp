/*
 * Checks the file and text settings before the agent uses them, throwing std::runtime_error with a
 * message that quotes the offending setting. agentFiles derives every file the agent keeps from
 * the keys, contract and setup texts, including the records stored beside the contract file and
 * the setup file's heartbeat. checkFileSettings then applies four rules in order: each name is
 * non-empty, free of NUL and within the system's path and name limits; the ton texts are UTF-8; no
 * two files resolve to one place; and an existing file is a regular file that is not a lock file
 * under another name.
 */
#include "agent/file_settings.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <utility>

#include "agent/guards/command_replay_guard.h"
#include "agent/loops/pending_charge.h"
#include "agent/stateproof/trust_files.h"
#include "foundation/config/yaml_config.h"
#include "foundation/storage/device_state_json.h"
#include "foundation/storage/file_device_state.h"
#include "platform/exclusive_file.h"
#include "platform/path_probe.h"

namespace application {

namespace {

// The longest part of a setting's text that a message quotes: a longer one would push the reason
// out of the line (log lines are cut at 2047 bytes).
constexpr size_t kQuotedBytes = 200;

// The setting's text for a message: a NUL byte would end the line's text where it stands, and a
// long text is cut, with its length.
std::string shown(const std::string& text) {
  std::string out;
  for (const char c : text.substr(0, kQuotedBytes)) {
    if (c == '\0') {
      out += "\\x00";
    } else {
      out += c;
    }
  }
  // Example: a 250-byte text becomes its first 200 bytes followed by "... (250 bytes)", with any
  // NUL among them written as the four characters \x00.
  if (text.size() > kQuotedBytes) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  // No slash: the whole path is the name; "dir/a.json" gives "a.json".
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text is borrowed from the FileSettingTexts and must outlive the Setting.
struct Setting {
  const char* key;
  const std::string* text;
};

[[noreturn]] void invalidName(const Setting& s, const std::string& why) {
  throw std::runtime_error("corvane: invalid file name for key: " + std::string(s.key) + " = " +
                           shown(*s.text) + " (" + why + ")");
}

// Rule 1 for one setting and the files named after it.
void checkName(const Setting& s, const std::vector<AgentFile>& files) {
  // These two look at the setting's own text; the loop below looks at the paths derived from it,
  // since one setting may yield several files.
  if (s.text->find('\0') != std::string::npos) invalidName(s, "a NUL byte");
  if (s.text->empty()) invalidName(s, "empty");
  for (const AgentFile& file : files) {
    // Only files derived from this setting are measured, so a derived name that is too long, such
    // as one with a record suffix, is blamed on the setting that produced it.
    if (std::string(file.key) != s.key) continue;
    const std::string which = file.what.empty() ? "the file" : file.what;
    if (file.path.size() > platform::maxPathBytes()) {
      invalidName(s, which + ": a path of " + std::to_string(file.path.size()) +
                         " bytes, at most " + std::to_string(platform::maxPathBytes()) + " here");
    }
    // Every name along the path: the directories' names are the setting's too.
    size_t start = 0;
    // Using `<=` also visits the part after the last slash; "/a/b" is split into "", "a" and "b",
    // and a trailing slash adds one more empty part.
    while (start <= file.path.size()) {
      size_t end = file.path.find('/', start);
      if (end == std::string::npos) end = file.path.size();
      if (end - start > platform::maxNameBytes()) {
        invalidName(s, which + ": a name of " + std::to_string(end - start) + " bytes, at most " +
                           std::to_string(platform::maxNameBytes()) + " here");
      }
      start = end + 1;
    }
  }
}

// Rule 2: the texts are written into the contract file as JSON, which takes only UTF-8.
void checkUtf8(const char* key, const std::string& text) {
  // nlohmann::json throws on invalid UTF-8 when dumping, the same step that would write the text
  // into the contract file.
  try {
    (void)nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error("corvane: invalid text for key: " + std::string(key) + " = " +
                             shown(text) + " (not UTF-8)");
  }
}

// What tells one agent file from another (rule 3).
struct Place {
  std::string dirText;
  // Both identities are filled only when the path exists and its identity can be read; a file not
  // yet created has none.
  std::optional<platform::FileIdentity> dir;
  std::string name;
  std::optional<platform::FileIdentity> file;
};

Place placeOf(const AgentFile& f) {
  Place p;
  p.dirText = platform::parentDirectory(f.path);
  p.name = baseName(f.path);
  platform::FileIdentity id;
  if (platform::fileIdentity(p.dirText, &id)) p.dir = id;
  if (platform::fileIdentity(f.path, &id)) p.file = id;
  return p;
}

bool samePlace(const Place& a, const Place& b) {
  // Two existing paths to one file match by identity; otherwise the base names must agree, and the
  // directories are compared by identity when both can be read, else by their text.
  if (a.file && b.file && *a.file == *b.file) return true;
  if (a.name != b.name) return false;
  return (a.dir && b.dir) ? *a.dir == *b.dir : a.dirText == b.dirText;
}

std::string describe(const AgentFile& f, const FileSettingTexts& texts) {
  // Any key other than keys or contract is taken as setup, the only other key that agentFiles
  // produces.
  const std::string& text = std::string(f.key) == "localFiles.keys"       ? texts.keys
                            : std::string(f.key) == "localFiles.contract" ? texts.contract
                                                                          : texts.setup;
  std::string out = std::string(f.key) + " = " + shown(text);
  if (!f.what.empty()) out += ", " + f.what + " " + f.path;
  return out;
}

void checkDistinct(const std::vector<AgentFile>& files, const FileSettingTexts& texts) {
  std::vector<Place> places;
  for (const AgentFile& f : files) places.push_back(placeOf(f));
  // Every pair is compared once; the first clash found is reported and ends the check.
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = i + 1; j < files.size(); ++j) {
      if (samePlace(places[i], places[j])) {
        throw std::runtime_error("corvane: two settings name one file: " +
                                 describe(files[i], texts) + " and " + describe(files[j], texts));
      }
    }
  }
}

// Rule 4 for one file.
void checkExisting(const AgentFile& f) {
  const platform::PathProbe probe = platform::probePath(f.path);
  // A missing file is created later, and an unknown one cannot be probed, so neither is checked
  // here.
  if (probe.kind == platform::PathKind::Missing || probe.kind == platform::PathKind::Unknown)
    return;
  const std::string use = "corvane: cannot use " + f.path + " for " + f.key +
                          (f.what.empty() ? "" : " (" + f.what + ")");
  if (probe.kind == platform::PathKind::Other)
    throw std::runtime_error(use + ": not a regular file");
  platform::FileIdentity file;
  // Without an identity, no comparison with the lock files can be made, so the file is accepted.
  if (!platform::fileIdentity(f.path, &file)) return;
  const std::string dir = platform::parentDirectory(f.path);
  for (const char* lockName :
       {platform::ServiceLock::kLockFileName, platform::DirectoryLock::kLockFileName}) {
    const std::string lock = dir + "/" + lockName;
    platform::FileIdentity id;
    // Equal identities mean the setting names the lock file under another name, so using it would
    // touch the lock file itself.
    if (platform::fileIdentity(lock, &id) && id == file)
      throw std::runtime_error(use + ": the lock file " + lock + " by another name");
  }
}

}  // namespace

std::vector<AgentFile> agentFiles(const FileSettingTexts& texts) {
  const std::string contract = infrastructure::storage::resolveStatePath(texts.contract);
  const std::string setup = infrastructure::storage::resolveStatePath(texts.setup);
  std::vector<AgentFile> files = {
      {"localFiles.keys", "", infrastructure::config::resolveKeyFilePath(texts.keys)}};
  if (!contract.empty()) {
    files.push_back({"localFiles.contract", "", contract});
    // Each record kept beside the contract file takes its path plus a suffix, so it shares that
    // file's directory and its setting.
    files.push_back({"localFiles.contract", "its command record",
                     contract + CommandReplayGuard::kRecordSuffix});
    files.push_back(
        {"localFiles.contract", "its Charge record", contract + PendingCharge::kFileSuffix});
    files.push_back({"localFiles.contract", "its trust anchor", contract + kAnchorSuffix});
    files.push_back({"localFiles.contract", "its checkpoint", contract + kCheckpointSuffix});
  }
  if (!setup.empty()) {
    files.push_back({"localFiles.setup", "", setup});
    files.push_back({"localFiles.setup", "its heartbeat",
                     infrastructure::storage::FileDeviceState::heartbeatPathFor(setup)});
  }
  return files;
}

void checkFileSettings(const FileSettingTexts& texts) {
  const std::vector<AgentFile> files = agentFiles(texts);
  for (const Setting& s :
       {Setting{"localFiles.keys", &texts.keys}, Setting{"localFiles.contract", &texts.contract},
        Setting{"localFiles.setup", &texts.setup}}) {
    checkName(s, files);
  }
  checkUtf8("ton.elector", texts.elector);
  checkUtf8("ton.vendor", texts.vendor);
  checkUtf8("ton.deviceAPI", texts.deviceAPI);
  // Distinctness and the probe of existing files run only after every name and text has passed, so
  // they only ever see paths within the system's limits.
  checkDistinct(files, texts);
  for (const AgentFile& f : files) checkExisting(f);
}

}  // namespace application
