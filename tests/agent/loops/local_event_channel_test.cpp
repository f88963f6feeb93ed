// The local event channel over a real socket: what a line becomes, what is refused and logged,
// that a silent client or a failing callback does not stop the channel, and that the channel
// never takes the path from a live server but does take it from a dead one.
#include "agent/loops/local_event_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/loops/local_event_client.h"
#include "platform/exclusive_file.h"
#include "platform/local_socket.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Event = std::pair<std::string, std::string>;

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LocalEventLineTest, WhatALineBecomes) {
  struct Case {
    std::string line;
    LocalEventLine verdict;
    const char* name;
    const char* data;
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string deepData =
      R"({"name":"n","data":)" + std::string(150, '[') + std::string(150, ']') + "}";
  const std::string nested =
      R"({"name":"n","data":{"a":)" + std::string(100, '[') + std::string(100, ']') + "}}";
  const Case cases[] = {
      {R"({"data":{"b":2,"a":[1]},"name":"door"})", LocalEventLine::Event, "door",
       R"({"a":[1],"b":2})"},
      {R"({"name":"door"})", LocalEventLine::Event, "door", "{}"},
      {R"({"name":"door","data":[1,2]})", LocalEventLine::Event, "door", "{}"},
      {R"({"name":"door","data":"text"})", LocalEventLine::Event, "door", "{}"},
      {R"({"name":"door","data":null})", LocalEventLine::Event, "door", "{}"},
      {R"({"name":"d\u00f6r","extra":1})", LocalEventLine::Event, "d\xc3\xb6r", "{}"},
      {nested, LocalEventLine::Event, "n", nullptr},
      {"", LocalEventLine::Empty, "", ""},
      {R"({"data":{}})", LocalEventLine::MissingName, "", ""},
      {R"({"name":""})", LocalEventLine::MissingName, "", ""},
      // A name of another type is refused like any malformed line; the channel goes on.
      {R"({"name":5})", LocalEventLine::Malformed, "", ""},
      {R"({"name":null})", LocalEventLine::Malformed, "", ""},
      {R"({"name":["a"]})", LocalEventLine::Malformed, "", ""},
      {R"(["name","door"])", LocalEventLine::Malformed, "", ""},
      {R"("door")", LocalEventLine::Malformed, "", ""},
      {R"({"name":"door")", LocalEventLine::Malformed, "", ""},
      {R"({"name":"door"} {})", LocalEventLine::Malformed, "", ""},
      {R"({"name":"door"} // note)", LocalEventLine::Malformed, "", ""},
      {"{\"name\":\"\xff\"}", LocalEventLine::Malformed, "", ""},
      // Nesting deep enough to exhaust a stack in the recursive serialiser is refused early.
      {deep, LocalEventLine::Malformed, "", ""},
      {deepData, LocalEventLine::Malformed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 60));
    std::string name = "-";
    std::string data = "-";
    EXPECT_EQ(readLocalEventLine(c.line, &name, &data), c.verdict);
    if (c.verdict == LocalEventLine::Event) {
      EXPECT_EQ(name, c.name);
      if (c.data != nullptr) {
        EXPECT_EQ(data, c.data);
      }
    }
  }
}

// A channel on a socket in a temporary folder, run on its own thread, recording its events.
class LocalChannelTest : public ::testing::Test {
 protected:
  ~LocalChannelTest() override { stopChannel(); }

  void startChannel(LocalEventCallback callback = {}) {
    channel_ = std::make_unique<LocalChannel>(path_);
    if (!callback) {
      callback = [this](const std::string& name, const std::string& data) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(name, data);
        arrived_.notify_all();
      };
    }
    thread_ = std::thread([this, callback] { channel_->run(callback); });
  }
  void stopChannel() {
    if (!thread_.joinable()) return;
    channel_->stop();
    thread_.join();
  }

  // The next event, waiting up to `limit`; ("", "") when none came.
  Event next(std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [this] { return !events_.empty(); })) return {};
    Event e = events_.front();
    events_.pop_front();
    return e;
  }

  // A raw client: connects and writes `bytes` without a newline of its own, then closes.
  void sendRaw(const std::string& bytes) { platform::localSocketSend(path_, bytes); }

  testsupport::TempDir dir_;
  const std::string path_ = dir_.file("corvane.sock");
  std::unique_ptr<LocalChannel> channel_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Event> events_;
};

TEST_F(LocalChannelTest, EventsArriveOneLinePerConnectionAndRefusalsAreLogged) {
  testing::internal::CaptureStderr();
  startChannel();
  sendEvent(path_, "door", R"({"open":true})");
  EXPECT_EQ(next(), Event("door", R"({"open":true})"));

  sendRaw("{\"name\":\"first\"}\n{\"name\":\"second\"}\n");  // only the first line counts
  sendRaw("not json\n");
  sendRaw("{\"name\":\"\"}\n");
  sendRaw("{\"name\":7}\n");
  sendRaw("{\"name\":\"cut\",\"data\":\"" + std::string(70000, 'x') + "\"}\n");
  sendRaw("");  // a client that gave up: nothing to say about it
  sendEvent(path_, "last", "[not an object]");
  EXPECT_EQ(next(), Event("first", "{}"));
  EXPECT_EQ(next(), Event("last", "{}"));  // the channel went on past every refusal
  stopChannel();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "[WARN ] LocalChannel: malformed message"), 3u)
      << log;  // not JSON, a number as name, the cut line
  EXPECT_NE(log.find("[WARN ] LocalChannel: missing 'name'"), std::string::npos) << log;
  EXPECT_EQ(log.find("second"), std::string::npos);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(events_.empty());
}

TEST_F(LocalChannelTest, SocketIsOwnerOnlyAndRemovedWhenTheChannelStops) {
  startChannel();
  sendEvent(path_, "up", "{}");
  ASSERT_EQ(next().first, "up");
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  stopChannel();
  EXPECT_NE(lstat(path_.c_str(), &st), 0);
}

TEST_F(LocalChannelTest, SilentClientIsDroppedAndTheNextOneServed) {
  startChannel();
  // Connects and says nothing, holding its end open.
  const int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  for (int i = 0; i < 100 && connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  sendEvent(path_, "after", "{}");
  EXPECT_EQ(next().first, "after");
  close(silent);
}

TEST_F(LocalChannelTest, CallbackFailuresAreLoggedAndTheChannelGoesOn) {
  testing::internal::CaptureStderr();
  startChannel([this](const std::string& name, const std::string& data) {
    if (name == "bad") throw std::runtime_error("boom");
    std::lock_guard lock(mutex_);
    events_.emplace_back(name, data);
    arrived_.notify_all();
  });
  sendEvent(path_, "bad", "{}");
  sendEvent(path_, "good", "{}");
  EXPECT_EQ(next().first, "good");
  stopChannel();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] LocalChannel: callback error: boom"), std::string::npos) << log;
}

TEST_F(LocalChannelTest, RefusalsTakeABoundedShareOfTheLog) {
  testing::internal::CaptureStderr();
  startChannel();
  for (int i = 0; i < 30; ++i) sendRaw("x\n");
  sendEvent(path_, "sentinel", "{}");
  EXPECT_EQ(next().first, "sentinel");
  stopChannel();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "malformed message"), 20u);
}

TEST_F(LocalChannelTest, LiveServerIsLeftAloneAndItsPathTakenOnceItIsGone) {
  auto other = std::make_unique<platform::LocalStreamServer>(path_);
  testing::internal::CaptureStderr();
  startChannel();
  // The channel's probe shows at the other server as a connection that says nothing.
  std::optional<std::string> probe = other->receiveLine(10s, 65537, 5s);
  ASSERT_EQ(probe, std::optional<std::string>(""));
  // The other server keeps the path: it still receives what clients send.
  std::thread client([this] { sendEvent(path_, "to-other", "{}"); });
  const std::optional<std::string> line = other->receiveLine(5s, 65537, 5s);
  client.join();
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("to-other"), std::string::npos);
  other.reset();  // gone, its file removed
  sendEvent(path_, "to-channel", "{}");
  EXPECT_EQ(next().first, "to-channel");
  stopChannel();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string failed = "[ERROR] LocalChannel: CreateNamedPipe failed: ";
  EXPECT_NE(log.find(failed), std::string::npos) << log;
  EXPECT_EQ(log.find(failed), log.rfind(failed)) << log;  // once, not at every retry
}

TEST_F(LocalChannelTest, SocketLeftByADeadServerIsReplaced) {
  // A socket file nobody listens on, as a killed service leaves it.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(stale);
  startChannel();
  sendEvent(path_, "fresh", "{}");
  EXPECT_EQ(next().first, "fresh");
}

// The lock file beside the socket is a hard link to a file readable by all (another user's doing,
// in a directory all can write to): it is not used, nor changed, and the log says why the
// channel serves without it.
TEST_F(LocalChannelTest, ALockFileItCannotUseIsNamedAndTheChannelServesAllTheSame) {
  const std::string lockPath = dir_.file(platform::DirectoryLock::kLockFileName);
  const std::string target = dir_.file("readable");
  std::ofstream(target) << "x";
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(link(target.c_str(), lockPath.c_str()), 0);
  testing::internal::CaptureStderr();
  startChannel();
  sendEvent(path_, "door", "{}");
  EXPECT_EQ(next().first, "door");
  stopChannel();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN ] LocalChannel: platform::DirectoryLock: " + lockPath +
                     ": has 2 names (hard links), not one; listening at " + path_ +
                     " without taking turns with another agent starting beside it\n"),
            std::string::npos)
      << log;
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(LocalChannelThread, PathNoSocketCanHaveEndsTheThreadWithAFatalLine) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(testsupport::runWithTimeout(
      [] { runLocalEventChannel("/tmp/" + std::string(200, 'x') + ".sock"); }, 10s));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] LocalChannel: fatal error: LocalStreamServer: socket path too long"),
            std::string::npos)
      << log;
}

TEST_F(LocalChannelTest, StopEndsAWaitingChannelAtOnce) {
  startChannel();
  sendEvent(path_, "x", "{}");
  ASSERT_EQ(next().first, "x");
  EXPECT_TRUE(testsupport::runWithTimeout([this] { stopChannel(); }, 5s));
}

}  // namespace
