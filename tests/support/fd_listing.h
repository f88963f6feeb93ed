// Reading what `ls -l /proc/self/fd` printed in a child: which descriptors it held.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace testsupport {

// Descriptor number -> the target of its link ("pipe:[123]", "/dev/null", "socket:[9]", ...).
inline std::map<int, std::string> parseFdListing(const std::string& lsOutput) {
  std::map<int, std::string> fds;
  std::istringstream lines(lsOutput);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos || arrow == 0) continue;
    const auto space = line.rfind(' ', arrow - 1);
    if (space == std::string::npos) continue;
    fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return fds;
}

}  // namespace testsupport
