// Helpers shared by the test binaries: temporary folders, running programs, reading fixtures.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under the system's temporary directory, removed with everything in it when the
// object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name as text.
  std::string file(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the lifetime of the object (tests that exercise relative
// paths such as "./config/"). Not thread-safe: the working directory is process-wide.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();

 private:
  std::filesystem::path old_;
};

struct RunResult {
  int exitCode = -1;      // exit status, or 128 + signal number when killed by a signal
  std::string out;        // standard output
  std::string err;        // standard error
  bool timedOut = false;  // the program was killed after the time-out
};

struct RunOptions {
  std::string cwd;               // empty: the test's current directory
  std::vector<std::string> env;  // extra "NAME=value" entries added to the environment
  std::string input;             // written to standard input, which is then closed
  std::chrono::milliseconds timeout{20000};
};

// Runs argv[0] (looked up on PATH when it has no slash) with the arguments and waits for it.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// The bytes of a file; fails the test (throws) when it cannot be read.
std::string readBytes(const std::filesystem::path& file);

// A file of the real TON chain data, tests/ton/fixtures/chain/<relative>.
std::filesystem::path chainData(const std::string& relative);
// A file of the benchmarks' inputs, bench/fixtures/<relative>.
std::filesystem::path benchData(const std::string& relative);

// Runs fn on a thread and waits at most `limit` for it: a hung test fails instead of hanging CI.
// Returns false on time-out (the thread is then detached and left running).
bool runWithTimeout(std::function<void()> fn, std::chrono::milliseconds limit);

// The text of the exception that fn throws, or "(no exception)".
template <typename F>
std::string errorOf(F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no exception)";
}

}  // namespace testsupport
