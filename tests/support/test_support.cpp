/*
 * Implements the shared test helpers: a temporary folder removed with its contents, a scoped
 * working directory, fixture paths, a timed call and, above all, runProgram. runProgram spawns the
 * program with pipes on descriptors 0 to 2, then polls them until both output pipes reach end of
 * file or the deadline passes, and finally reaps the child and turns its status into an exit code.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer that
  // ends in exactly those six characters.
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("TempDir: mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return (path_ / name).string(); }

// old_ is initialised before the body runs, so it holds the directory from before the change.
ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

namespace {

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies on 0, 1 and 2 do not
  // carry the flag, so only those survive the exec.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("runProgram: pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  for (const auto& extra : options.env) {
    // The prefix keeps the '=', so "FOO=1" removes an inherited "FOO=..." but not "FOOBAR=...".
    const auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(envStore, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    envStore.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& v : envStore) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore(argv);
  std::vector<char*> args;
  for (auto& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child now holds its own copies; closing the parent's copies lets the output pipes report
  // end of file once the child exits.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("runProgram: cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  RunResult result;
  setNonBlocking(inPipe[1]);
  setNonBlocking(outPipe[0]);
  setNonBlocking(errPipe[0]);
  size_t written = 0;
  int inFd = inPipe[1];
  // With no input, stdin is closed at once, so the child reads end of file instead of waiting.
  if (options.input.empty()) {
    close(inFd);
    inFd = -1;
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Process-wide: a write to a child that has closed its stdin then fails with an error instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  while (outFd >= 0 || errFd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    // poll skips entries with a negative descriptor, so closed streams can stay in the array; the
    // 100 ms cap makes the loop check the deadline often.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 100))) < 0 && errno != EINTR)
      break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      if (fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        close(fd);
        fd = -1;
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(inFd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A write error or the last byte written closes stdin, so the child sees end of file.
      if (n < 0 || written == options.input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  for (int fd : {inFd, outFd, errFd})
    if (fd >= 0) close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a time-out the child was sent SIGKILL, so the wait above returns; that death gives 128 +
  // 9 = 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string readBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("readBytes: cannot open " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path chainData(const std::string& relative) {
  return std::filesystem::path(CORVANE_CHAIN_DATA_DIR) / relative;
}

std::filesystem::path benchData(const std::string& relative) {
  return std::filesystem::path(CORVANE_BENCH_DATA_DIR) / relative;
}

bool runWithTimeout(std::function<void()> fn, std::chrono::milliseconds limit) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
  auto done = task->get_future();
  // The thread holds its own shared_ptr to the task, so the task outlives this call even when it
  // returns false on time-out.
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return false;
  // get rethrows on the caller's thread any exception that fn threw.
  done.get();
  return true;
}

}  // namespace testsupport
