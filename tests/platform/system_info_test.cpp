/*
 * Checks platform::platformName against the lower-cased first line of `uname -s`, and
 * platform::hostName against the first line of `hostname`.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <cctype>

#include "support/test_support.h"

namespace {

TEST(SystemInfo, PlatformNameIsTheKernelNameInLowerCase) {
  const auto uname = testsupport::runProgram({"uname", "-s"});
  ASSERT_EQ(uname.exitCode, 0);
  std::string expected = uname.out.substr(0, uname.out.find('\n'));
  for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(platform::platformName()), expected);
  // The two results are compared as returned, so a second call must give back the same pointer as
  // the first.
  EXPECT_EQ(platform::platformName(), platform::platformName());  // one stable buffer
}

TEST(SystemInfo, HostNameMatchesTheSystem) {
  const auto host = testsupport::runProgram({"hostname"});
  std::string name;
  ASSERT_TRUE(platform::hostName(&name));
  // A failing hostname program skips only the comparison; hostName itself must still succeed.
  if (host.exitCode == 0) {
    EXPECT_EQ(name, host.out.substr(0, host.out.find('\n')));
  }
}

}  // namespace
