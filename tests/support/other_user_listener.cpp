#include "support/other_user_listener.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace testsupport {

namespace {

// What the child reports first: listening, or the step that failed and its errno.
struct Hello {
  char step;  // 'L' listening; 'g' groups, 'u' ids, 's' socket, 'b' bind, 'l' listen
  int err;
};

// Everything below runs in the forked child of a possibly threaded process: system calls only,
// no allocation, no locks.
[[noreturn]] void childFails(int report, char step) {
  const Hello hello{step, errno};
  (void)!write(report, &hello, sizeof hello);
  _exit(1);
}

// Reads what one client sends until it closes, for at most two seconds of silence, or until
// the control pipe closes. Bytes received.
long long drain(int conn, int control) {
  long long total = 0;
  for (;;) {
    pollfd fds[2] = {{conn, POLLIN, 0}, {control, POLLIN, 0}};
    if (poll(fds, 2, 2000) <= 0 || fds[1].revents != 0) return total;
    char buf[4096];
    const ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) return total;
    total += n;
  }
}

[[noreturn]] void serveAsOtherUser(const sockaddr_un& addr, uid_t uid, int control, int report) {
  if (setgroups(0, nullptr) != 0) childFails(report, 'g');
  if (setgid(uid) != 0 || setuid(uid) != 0) childFails(report, 'u');
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) childFails(report, 's');
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) childFails(report, 'b');
  if (listen(fd, 16) != 0) childFails(report, 'l');
  const Hello hello{'L', 0};
  (void)!write(report, &hello, sizeof hello);
  long long total = 0;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {control, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;  // the test is done
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) continue;
    total += drain(conn, control);
    close(conn);
  }
  unlink(addr.sun_path);
  (void)!write(report, &total, sizeof total);
  _exit(0);
}

}  // namespace

bool canActAsAnotherUser() { return geteuid() == 0; }

std::string makeSharedDirectory(const std::string& parent) {
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
  const std::string shared = parent + "/shared";
  std::filesystem::create_directory(shared);
  // Set after creation: the umask would take bits off mkdir's mode.
  chmod(shared.c_str(), 01777);
  return shared;
}

OtherUserListener::OtherUserListener(const std::string& path, uid_t uid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    failure_ = "path too long: " + path;
    return;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int control[2];
  int report[2];
  if (pipe2(control, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    close(control[0]);
    close(control[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(control[1]);
    close(report[0]);
    serveAsOtherUser(addr, uid, control[0], report[1]);
  }
  close(control[0]);
  close(report[1]);
  control_ = control[1];
  report_ = report[0];
  if (pid_ < 0) {
    failure_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  Hello hello{};
  pollfd p{report_, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1 || read(report_, &hello, sizeof hello) != sizeof hello) {
    failure_ = "the listener did not report within 20 s";
  } else if (hello.step != 'L') {
    failure_ = std::string("the listener failed at step '") + hello.step +
               "': " + std::strerror(hello.err);
  } else {
    listening_ = true;
  }
}

long long OtherUserListener::stop() {
  if (pid_ <= 0) return -1;
  close(control_);
  control_ = -1;
  long long total = -1;
  pollfd p{report_, POLLIN, 0};
  if (listening_ &&
      (poll(&p, 1, 20000) != 1 || read(report_, &total, sizeof total) != sizeof total))
    total = -1;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return total;
}

OtherUserListener::~OtherUserListener() {
  stop();
  if (control_ >= 0) close(control_);
  if (report_ >= 0) close(report_);
}

}  // namespace testsupport
