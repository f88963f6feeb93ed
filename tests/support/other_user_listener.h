// A server at a local socket path run by another user, for tests of what the agent does when a
// stranger got to its socket path first: a child process that takes that user's ids, listens at
// the path and counts every byte that clients send it, until the test ends it.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// Taking another user's ids needs root; tests that need such a listener skip without it.
bool canActAsAnotherUser();

// The user such tests act as: "nobody" on Debian and most Linux systems.
inline constexpr uid_t kOtherUid = 65534;

// A directory inside `parent` that every user may write to, as /tmp is (mode 1777), with `parent`
// opened to everyone for the way in. Returns its path.
std::string makeSharedDirectory(const std::string& parent);

class OtherUserListener {
 public:
  // Forks a child that drops its groups, becomes `uid` (user and group), binds `path` and listens.
  // Returns once the child listens or has failed (listening(), failure()).
  OtherUserListener(const std::string& path, uid_t uid);
  // Ends the child, if still running.
  ~OtherUserListener();
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;

  bool listening() const { return listening_; }
  // Why the child is not listening ("" when it is).
  const std::string& failure() const { return failure_; }

  // Ends the child and returns how many bytes it received over all connections (-1 when it
  // could not tell).
  long long stop();

 private:
  pid_t pid_ = -1;
  int control_ = -1;  // closing it tells the child to end
  int report_ = -1;   // the child's answers
  bool listening_ = false;
  std::string failure_;
};

}  // namespace testsupport
