// The port through which the agent loads and stores the device state. Implemented by
// infrastructure::storage::FileDeviceState (foundation/storage/file_device_state.h), which also
// offers the snapshot, the locked change and the pairing operations.
#pragma once

#include <string>

namespace application::ports {

class DeviceStateRepository {
 public:
  virtual ~DeviceStateRepository() = default;

  // Loads the device state and the pairing session from their files (paths as configured: an
  // absolute path is used unchanged, any other is taken relative to the working directory, an
  // empty one means no file), takes the configured and resolved texts into the state and
  // writes the state back. Called once per process at start-up, before other threads exist.
  virtual void init(const std::string& contractPath, const std::string& setupPath,
                    const std::string& elector, const std::string& vendor,
                    const std::string& deviceAPI, const std::string& dtype,
                    const std::string& version) = 0;

  // Writes the current state to its file.
  virtual void flush() = 0;

  // Reloads the state and the pairing session from their files, to follow another process that
  // writes them. Writes nothing.
  virtual void update() = 0;
};

}  // namespace application::ports
