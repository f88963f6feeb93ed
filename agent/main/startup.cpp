#include "agent/main/startup.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "agent/file_settings.h"
#include "agent/stateproof/trust_files.h"
#include "foundation/config/yaml_config.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/device_state_json.h"
#include "foundation/storage/file_device_state.h"
#include "platform/exclusive_file.h"
#include "platform/temp_files.h"

namespace interface_layer::cli {

namespace {

bool isOurTemporary(const std::string& name) {
  return isTemporaryFileName(name) || infrastructure::crypto::SodiumCrypto::isStagedKeyName(name);
}

// A key file being staged holds no lock of its own; only the directory's lock keeps it from the
// sweep.
bool isUnlockedTemporary(const std::string& name) { return isTemporaryFileName(name); }

// The directories of the files the service writes: the key file, the contract file and the
// records beside it (checkpoint, anchor, and any other "<contract>.<suffix>"), the setup file and
// its heartbeat. Each once, however it is spelt ("./state", "././state", a link to it): two
// service locks on one lock file in one process would let the second one's close drop the first
// one's lock. A directory that cannot be looked at is told apart by its name.
std::vector<std::string> writtenDirectories(const std::string& keyPath, const std::string& contract,
                                            const std::string& setup) {
  std::vector<std::string> files = {
      keyPath, application::besideContract(contract, application::kCheckpointSuffix)};
  for (const std::string& configured : {contract, setup}) {
    const std::string path = infrastructure::storage::resolveStatePath(configured);
    if (!path.empty()) files.push_back(path);
  }
  struct Seen {
    std::string dir;
    bool known;
    platform::FileIdentity id;
  };
  std::vector<Seen> seen;
  std::vector<std::string> dirs;
  for (const std::string& file : files) {
    Seen next{platform::parentDirectory(file), false, {}};
    next.known = platform::fileIdentity(next.dir, &next.id);
    const bool again = std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.dir == next.dir || (s.known && next.known && s.id == next.id);
    });
    if (again) continue;
    dirs.push_back(next.dir);
    seen.push_back(std::move(next));
  }
  return dirs;
}

// The name after the last "/" of `path`.
std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A configured file named as one of the agent's lock files would be opened and closed by the
// loading code, and closing any descriptor of the service's lock file drops the process's lock.
void refuseLockFileNames(const ConfiguredFiles& files) {
  struct Setting {
    const char* key;
    std::string path;
  };
  const Setting settings[] = {
      {"localFiles.keys", files.keyPath},
      {"localFiles.contract", infrastructure::storage::resolveStatePath(files.contract)},
      {"localFiles.setup", infrastructure::storage::resolveStatePath(files.setup)}};
  for (const Setting& setting : settings) {
    const std::string name = baseName(setting.path);
    const char* why = name == platform::ServiceLock::kLockFileName     ? "the service's lock file"
                      : name == platform::DirectoryLock::kLockFileName ? "the start-up lock file"
                                                                       : nullptr;
    if (why != nullptr) {
      throw std::runtime_error("corvane: cannot use " + setting.path + " for " + setting.key +
                               ": the name of " + why);
    }
  }
}

}  // namespace

void sweepStaleTemporaries(const std::string& keyPath, const std::string& contract,
                           const std::string& setup) {
  // Key files are staged under the lock of their directory; a staging name seen under it is
  // not being written (platform/exclusive_file.h). Without that lock, staging names stay.
  const platform::DirectoryLock keyLock(keyPath);
  if (!keyLock.held()) {
    logMessage(LogLevel::Warn, "corvane: %s; staged key files are not swept",
               keyLock.problem().c_str());
  }
  const auto isOurs = keyLock.held() ? isOurTemporary : isUnlockedTemporary;
  for (const std::string& dir : writtenDirectories(keyPath, contract, setup)) {
    try {
      const int removed = platform::sweepTemporaries(dir, isOurs);
      if (removed > 0) {
        logMessage(LogLevel::Info, "corvane: removed %d stale temporary file%s in %s", removed,
                   removed == 1 ? "" : "s", dir.c_str());
      }
    } catch (const std::exception& e) {
      // The saves into that directory will say what is wrong with it, if anything.
      logMessage(LogLevel::Warn, "corvane: %s", e.what());
    }
  }
}

ConfiguredFiles loadConfiguration(const std::string& env) {
  yamlConfig.load(env);
  debugEnabled = yamlConfig.has("debug") ? yamlConfig.getBool("debug") : false;

  ConfiguredFiles files;
  files.keysSetting = yamlConfig.getString("localFiles.keys");
  files.keyPath = infrastructure::config::resolveKeyFilePath(files.keysSetting);
  files.info = infrastructure::config::resolveDeviceInfo(yamlConfig);
  // Read one by one in this order, so that the first missing key is the one reported.
  files.deviceAPI = yamlConfig.getString("ton.deviceAPI");
  files.vendor = yamlConfig.getString("ton.vendor");
  files.elector = yamlConfig.getString("ton.elector");
  files.setup = yamlConfig.getString("localFiles.setup");
  files.contract = yamlConfig.getString("localFiles.contract");
  return files;
}

void lockServiceFiles(const ConfiguredFiles& files) {
  refuseLockFileNames(files);
  std::vector<std::unique_ptr<platform::ServiceLock>> locks;
  for (const std::string& dir : writtenDirectories(files.keyPath, files.contract, files.setup)) {
    auto lock = std::make_unique<platform::ServiceLock>(dir + "/");
    switch (lock->state()) {
      case platform::ServiceLock::State::Held:
        if (!lock->warning().empty()) {
          logMessage(LogLevel::Warn,
                     "corvane: holding the lock %s without its directory's (%s): a second agent "
                     "would not be kept out once the lock file is removed",
                     lock->lockPath().c_str(), lock->warning().c_str());
        }
        locks.push_back(std::move(lock));
        break;
      case platform::ServiceLock::State::Busy: {
        if (lock->heldByDirectory()) {
          const std::string pid =
              lock->holderPid() > 0 ? " (pid " + std::to_string(lock->holderPid()) + ")" : "";
          throw std::runtime_error("corvane: another agent" + pid + " holds the files in " + dir +
                                   ": it holds the directory locked, and its lock file " +
                                   lock->lockPath() + " was removed or renamed");
        }
        const std::string pid =
            lock->holderPid() > 0 ? " (pid " + std::to_string(lock->holderPid()) + ")" : "";
        throw std::runtime_error("corvane: another agent" + pid + " holds the lock " +
                                 lock->lockPath() + " on the files in " + dir);
      }
      case platform::ServiceLock::State::Unusable:
        throw std::runtime_error("corvane: cannot hold the lock " + lock->lockPath() +
                                 " on the files in " + dir + ": " + lock->problem());
    }
  }
  // Kept for the life of the process: nothing destroys them, so the lock lasts until the process
  // is gone, whichever thread ends it.
  static auto* const held = new std::vector<std::unique_ptr<platform::ServiceLock>>();
  for (auto& lock : locks) held->push_back(std::move(lock));
}

void checkConfiguredFiles(const ConfiguredFiles& files) {
  application::checkFileSettings({files.keysSetting, files.contract, files.setup, files.elector,
                                  files.vendor, files.deviceAPI});
}

void loadFiles(const ConfiguredFiles& files, StateFiles mode) {
  if (mode == StateFiles::WriteBack) {
    sweepStaleTemporaries(files.keyPath, files.contract, files.setup);
    infrastructure::crypto::deviceCrypto().loadOrGenerate(files.keyPath);
  } else {
    // `setup` and `status` write the key file only while no service can be running on it: they
    // hold the service's lock meanwhile, or write nothing.
    std::unique_ptr<platform::ServiceLock> lock;
    infrastructure::crypto::deviceCrypto().loadOrGenerate(files.keyPath, [&] {
      if (lock) return;
      lock = std::make_unique<platform::ServiceLock>(files.keyPath);
      if (lock->state() == platform::ServiceLock::State::Held) return;
      throw std::runtime_error(
          "corvane: the key file " + files.keyPath + " is not written beside the service: " +
          (lock->state() == platform::ServiceLock::State::Busy
               ? "another agent holds the lock " + lock->lockPath()
               : "cannot hold the lock " + lock->lockPath() + ": " + lock->problem()));
    });
  }

  auto& store = infrastructure::storage::fileDeviceState;
  if (mode == StateFiles::WriteBack) {
    store.init(files.contract, files.setup, files.elector, files.vendor, files.deviceAPI,
               files.info.dtype, files.info.version);
  } else {
    store.load(files.contract, files.setup, files.elector, files.vendor, files.deviceAPI,
               files.info.dtype, files.info.version);
  }
}

void initGlobalsFromConfig(const std::string& env, StateFiles mode) {
  const ConfiguredFiles files = loadConfiguration(env);
  checkConfiguredFiles(files);
  loadFiles(files, mode);
}

}  // namespace interface_layer::cli
