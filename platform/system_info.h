// Facts about the machine the program runs on.
#pragma once

#include <string>

namespace platform {

// The built-in name of the operating system this build runs on, as reported to nodes as the
// device type when nothing else names one: "linux" on Linux, "darwin" on macOS, otherwise the
// kernel's name in lower case. "unknown" when the kernel's name cannot be read.
const char* platformName();

// The host name of the machine. Returns false when it cannot be read; *out is then unchanged.
// An empty host name is returned as it is (true, empty text).
bool hostName(std::string* out);

}  // namespace platform
