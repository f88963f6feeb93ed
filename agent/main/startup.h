// Filling the process-wide singletons from the configuration, which every mode but `emit` and
// `version` does first (agent/main/modes.h).
//
// The configuration (yamlConfig), the device keys (deviceCrypto()) and the device-state store
// (fileDeviceState) exist, empty, before main runs, and are filled once, on the main thread,
// before any other thread exists. The service does it in steps, so that it checks its settings
// and holds its files before it reads any of them: loadConfiguration, checkConfiguredFiles,
// lockServiceFiles, then loadFiles (WriteBack). `setup` and `status` hold no lock beside the
// service, and take its lock only to write a key file: initGlobalsFromConfig (ReadOnly).
#pragma once

#include <string>

#include "foundation/device_info.h"

namespace interface_layer::cli {

// How the device-state files are taken in.
enum class StateFiles {
  // The service: the contract file is written back at once (nodeIpPort cleared, the configured
  // texts copied in).
  WriteBack,
  // `setup` and `status`, which run beside a service: the files are only read, so that these
  // processes never roll back what the running service saved.
  ReadOnly,
};

// What the configuration names for every mode's start-up: the key file's path and the texts
// that the device state takes in.
struct ConfiguredFiles {
  std::string keysSetting;  // localFiles.keys as configured
  std::string keyPath;
  DeviceInfo info;
  std::string deviceAPI;
  std::string vendor;
  std::string elector;
  std::string setup;
  std::string contract;
};

// In this order:
//  1. yamlConfig.load(env);
//  2. debugEnabled := getBool("debug") when the key is present, else false;
//  3. the key file's path, resolveKeyFilePath(getString("localFiles.keys"));
//  4. the device type and version are resolved (resolveDeviceInfo);
//  5. "ton.deviceAPI", "ton.vendor", "ton.elector", "localFiles.setup" and "localFiles.contract"
//     are read in this order (each required: the first missing one ends the process with its
//     FATAL line and exit code 1).
// Reads no file but the configuration. Throws what YamlConfig::load throws: a configuration file
// that cannot be found or parsed.
ConfiguredFiles loadConfiguration(const std::string& env);

// The service's hold on its files: a platform::ServiceLock in every directory that holds a file
// it writes (see sweepStaleTemporaries), taken before any of them is read and kept until the
// process ends (never released, not even by exit-time clean-up: other threads may still write).
// So a second service started on the same files ends here, having read and written none of them.
// Throws std::runtime_error, after releasing what it took:
//   "corvane: another agent (pid <n>) holds the lock <lock file> on the files in <dir>"
//   (without " (pid <n>)" when the system does not tell the holder);
//   "corvane: another agent (pid <n>) holds the files in <dir>: it holds the directory locked,
//   and its lock file <lock file> was removed or renamed" (platform::ServiceLock::heldByDirectory;
//   without " (pid <n>)" when the system does not tell the holder);
//   "corvane: cannot hold the lock <lock file> on the files in <dir>: <reason>" (the lock file
//   is another user's, a link, a FIFO, a directory, open to others, or cannot be made).
// Before it takes any lock, it refuses a key, contract or setup file named as a lock file
// (ServiceLock::kLockFileName, DirectoryLock::kLockFileName), which loading it would open and
// close, dropping the lock: "corvane: cannot use <path> for <key>: the name of the service's lock
// file" (or "the start-up lock file"), <path> as resolved (resolveKeyFilePath, resolveStatePath).
// Directories are told apart by device and inode, so that one reached by two spellings is locked
// once. A lock held without its directory's (another process locked the directory) is logged as
// WARN "corvane: holding the lock <lock file> without its directory's (<reason>): a second agent
// would not be kept out once the lock file is removed".
void lockServiceFiles(const ConfiguredFiles& files);

// The settings that name files, and what stands at their names now, checked by
// application::checkFileSettings (agent/file_settings.h), whose texts it throws. The service runs
// it before it takes its locks, so that nothing is written under a name it refuses.
void checkConfiguredFiles(const ConfiguredFiles& files);

// Takes in the files:
//  1. the service only (WriteBack), before it writes anything: sweepStaleTemporaries;
//  2. the key file is loaded or created. `setup` and `status` (ReadOnly) move an unreadable key
//     file aside or make one only while they hold the service's lock on its directory (a
//     platform::ServiceLock, released when this returns); when they cannot hold it (a service
//     runs, or the lock file is another user's), they write nothing and it throws "corvane: the
//     key file <path> is not written beside the service: another agent holds the lock <lock
//     file>" (or "cannot hold the lock <lock file>: <reason>"). A key file that cannot be read at
//     all is never moved or replaced, in any mode (SodiumCrypto::loadOrGenerate);
//  3. the device-state store takes in the contract and setup files (see StateFiles).
// Throws what the key store and the state store throw: a key file that cannot be read or written,
// a contract file that cannot be written back.
void loadFiles(const ConfiguredFiles& files, StateFiles mode);

// `setup` and `status`: loadConfiguration, checkConfiguredFiles, then loadFiles with ReadOnly.
void initGlobalsFromConfig(const std::string& env, StateFiles mode);

// Removes the temporary files that saves cut short by a kill or a power cut left behind (each a
// full copy of the contract, checkpoint, anchor, setup or key file being saved): in every directory
// that holds a file the service writes (the key file, the contract file and everything the agent
// keeps beside it as "<contract>.<suffix>", the setup file and its heartbeat), the regular files
// named as writeFile's temporary files (isTemporaryFileName) or as the key file's staging copies
// (SodiumCrypto::isStagedKeyName). Symbolic links, directories and other names stay, and so does a
// temporary file that its writer still holds: `setup` and `status` beside the service, or anything
// else that saves through writeFile at the same moment, lose nothing (platform/temp_files.h). The
// key file's directory lock (platform::DirectoryLock, the start-up turns) is held meanwhile; when
// it cannot be had (its lock file is another user's, a link, ...), WARN "corvane:
// platform::DirectoryLock: <lock file>: <reason>; staged key files are not swept" and the staging
// copies stay. Logs INFO "corvane: removed <n> stale temporary file(s) in <dir>" for a directory
// where it removed some, and WARN "corvane: platform::sweepTemporaries: cannot read <dir>:
// <reason>" for one it cannot read (start-up goes on). `contract` and `setup` are the configured
// texts (localFiles.contract, localFiles.setup).
void sweepStaleTemporaries(const std::string& keyPath, const std::string& contract,
                           const std::string& setup);

}  // namespace interface_layer::cli
