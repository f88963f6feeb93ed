// The device's identity as reported to nodes, resolved once at start-up from the environment,
// the built-in platform name, the configuration and the built-in version text
// (infrastructure::config::resolveDeviceInfo) and copied into the device state.
#pragma once

#include <string>

struct DeviceInfo {
  std::string dtype;    // the device type
  std::string version;  // the device's version text

  bool operator==(const DeviceInfo&) const = default;
};
