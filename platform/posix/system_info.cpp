#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace platform {

namespace {

std::string readPlatformName() {
  utsname u{};
  if (uname(&u) != 0 || u.sysname[0] == '\0') return "unknown";
  std::string name(u.sysname);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

const char* platformName() {
  // The kernel's name does not change while the program runs; read it once.
  static const std::string name = readPlatformName();
  return name.c_str();
}

bool hostName(std::string* out) {
  char buf[256];
  std::memset(buf, 0, sizeof buf);
  // The last byte stays zero even when the name is cut to the buffer's size.
  if (gethostname(buf, sizeof buf - 1) != 0) return false;
  *out = buf;
  return true;
}

}  // namespace platform
