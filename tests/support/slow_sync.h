// A slow disk for tests: while a SlowSync object lives, every fsync of the test process (the
// flushes of writeFile) first sleeps for the given time.
//
// It works by defining fsync in the test executable, which the project's own libraries, linked
// statically into it, then call instead of the C library's; the real fsync runs after the
// sleep. Only binaries that use SlowSync get the definition.
#pragma once

#include <chrono>

namespace testsupport {

class SlowSync {
 public:
  explicit SlowSync(std::chrono::milliseconds delay);
  ~SlowSync();
  SlowSync(const SlowSync&) = delete;
  SlowSync& operator=(const SlowSync&) = delete;

  // fsync calls made while an object lived.
  static int calls();
};

}  // namespace testsupport
