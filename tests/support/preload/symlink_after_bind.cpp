// Loaded into the agent with LD_PRELOAD by the tests of the local socket: plays the local user
// who wins the race between the agent's bind of its event socket and what follows it. Right
// after the first bind of a Unix socket to a path succeeds, the file named by
// CORVANE_TEST_SYMLINK_AFTER_BIND (a symlink the test prepared) is renamed over the socket file,
// so that the path now leads to the symlink's target. Every other bind passes through untouched.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>

namespace {

using BindFn = int (*)(int, const sockaddr*, socklen_t);

std::atomic<bool> swapped{false};

BindFn realBind() {
  static const BindFn next = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
  return next;
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* addr, socklen_t length) {
  const int rc = realBind()(fd, addr, length);
  if (rc != 0 || addr == nullptr || addr->sa_family != AF_UNIX) return rc;
  const auto* unixAddr = reinterpret_cast<const sockaddr_un*>(addr);
  const char* symlinkPath = getenv("CORVANE_TEST_SYMLINK_AFTER_BIND");
  if (unixAddr->sun_path[0] == '\0' || symlinkPath == nullptr || swapped.exchange(true)) return rc;
  rename(symlinkPath, unixAddr->sun_path);
  return rc;
}
