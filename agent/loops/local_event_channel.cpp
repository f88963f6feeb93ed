#include "agent/loops/local_event_channel.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "agent/loops/event_reporting.h"
#include "agent/node/node_text.h"
#include "foundation/log.h"
#include "platform/local_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxLineBytes = 65537;
constexpr milliseconds kReadTime{5000};
// The accept wait has no deadline of its own: stop() wakes it. A day bounds it all the same.
constexpr milliseconds kAcceptWait{24LL * 3600 * 1000};
constexpr int64_t kFirstRetryMs = 2000;
constexpr int64_t kLongestRetryMs = 60000;
// Event data nests far less than this; deeper text is refused before it reaches the recursive
// parts of the JSON library (serialising, comparing).
constexpr int kMaxDepth = 128;
constexpr int kLogLinesPerMinute = 20;

class TooDeep : public std::runtime_error {
 public:
  TooDeep() : std::runtime_error("nesting too deep") {}
};

std::optional<nlohmann::json> parseBounded(const std::string& line) {
  const nlohmann::json::parser_callback_t limitDepth =
      [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
          throw TooDeep();
        }
        return true;
      };
  try {
    return nlohmann::json::parse(line, limitDepth, true, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Refused lines come as fast as a local program can connect; the log takes a bounded share.
class LocalChannel::RefusalLog {
 public:
  void warn(const char* text) {
    const auto now = Clock::now();
    if (now - windowStart_ >= std::chrono::minutes(1)) {
      if (heldBack_ > 0) {
        logMessage(LogLevel::Warn, "LocalChannel: %llu refused messages not logged", heldBack_);
      }
      windowStart_ = now;
      written_ = 0;
      heldBack_ = 0;
    }
    if (written_ < kLogLinesPerMinute) {
      ++written_;
      logMessage(LogLevel::Warn, "%s", text);
    } else {
      ++heldBack_;
    }
  }

 private:
  Clock::time_point windowStart_ = Clock::now();
  int written_ = 0;
  unsigned long long heldBack_ = 0;
};

namespace {

void handOn(const LocalEventCallback& callback, const std::string& name,
            const std::string& dataText) {
  try {
    callback(name, dataText);
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "LocalChannel: callback error: %s", e.what());
  }
}

}  // namespace

LocalEventLine readLocalEventLine(const std::string& line, std::string* name,
                                  std::string* dataText) {
  if (line.empty()) return LocalEventLine::Empty;
  const std::optional<nlohmann::json> message = parseBounded(line);
  if (!message || !message->is_object()) return LocalEventLine::Malformed;
  const auto n = message->find("name");
  if (n != message->end() && !n->is_string()) return LocalEventLine::Malformed;
  if (n == message->end() || n->get_ref<const std::string&>().empty()) {
    return LocalEventLine::MissingName;
  }
  *name = n->get<std::string>();
  const auto data = message->find("data");
  *dataText = data != message->end() && data->is_object() ? data->dump() : "{}";
  return LocalEventLine::Event;
}

LocalChannel::LocalChannel(const std::string& socketPath) : socketPath_(socketPath) {}

LocalChannel::~LocalChannel() = default;

void LocalChannel::stop() {
  threading::MutexLock lock(mutex_);
  stopRequested_ = true;
  if (server_ != nullptr) server_->interrupt();
  stopped_.notify_all();
}

bool LocalChannel::sleepUnlessStopped(int64_t pauseMs) {
  threading::MutexLock lock(mutex_);
  // The condition variable unlocks and relocks mutex_ itself around each wait.
  return stopped_.wait_for(mutex_, milliseconds(pauseMs), [this] { return stopRequested_.load(); });
}

void LocalChannel::run(const LocalEventCallback& callback) {
  RefusalLog refusals;
  std::string lastFailure;
  int64_t retryMs = kFirstRetryMs;
  while (!stopRequested_) {
    std::unique_ptr<platform::LocalStreamServer> server;
    try {
      server = std::make_unique<platform::LocalStreamServer>(socketPath_, 0600);
    } catch (const platform::LocalSocketError& e) {
      // A path no socket can have stays so: waiting would hide the mistake.
      if (e.kind() == platform::LocalSocketError::Kind::BadPath) throw;
      // Logged once per distinct failure: another service holding the path for days must not
      // fill the log.
      if (e.what() != lastFailure) {
        logMessage(LogLevel::Error, "LocalChannel: CreateNamedPipe failed: %d (%s)", e.errnum(),
                   e.what());
        lastFailure = e.what();
      }
      if (sleepUnlessStopped(retryMs)) return;
      retryMs = std::min(retryMs * 2, kLongestRetryMs);
      continue;
    }
    if (!lastFailure.empty()) {
      logMessage(LogLevel::Info, "LocalChannel: listening at %s", socketPath_.c_str());
      lastFailure.clear();
    }
    if (!server->lockProblem().empty()) {
      // Started all the same: only another agent starting at this very moment could be hurt.
      logMessage(LogLevel::Warn,
                 "LocalChannel: %s; listening at %s without taking turns with another agent "
                 "starting beside it",
                 application::escapeForLog(server->lockProblem()).c_str(), socketPath_.c_str());
    }
    retryMs = kFirstRetryMs;
    {
      threading::MutexLock lock(mutex_);
      server_ = server.get();
      if (stopRequested_) server->interrupt();
    }
    try {
      serve(*server, callback, refusals);
    } catch (...) {
      threading::MutexLock lock(mutex_);
      server_ = nullptr;
      throw;
    }
    threading::MutexLock lock(mutex_);
    server_ = nullptr;
  }
}

void LocalChannel::serve(platform::LocalStreamServer& server, const LocalEventCallback& callback,
                         RefusalLog& refusals) {
  while (!stopRequested_) {
    std::optional<std::string> line;
    try {
      line = server.receiveLine(kAcceptWait, kMaxLineBytes, kReadTime);
    } catch (const platform::LocalSocketError& e) {
      // Out of descriptors or memory: the listener itself is fine, and this may pass.
      logMessage(LogLevel::Error, "LocalChannel: %s", e.what());
      if (sleepUnlessStopped(kFirstRetryMs)) return;
      continue;
    }
    if (!line) continue;
    std::string name;
    std::string dataText;
    switch (readLocalEventLine(*line, &name, &dataText)) {
      case LocalEventLine::Empty:
        break;
      case LocalEventLine::Malformed:
        refusals.warn("LocalChannel: malformed message");
        break;
      case LocalEventLine::MissingName:
        refusals.warn("LocalChannel: missing 'name'");
        break;
      case LocalEventLine::Event:
        handOn(callback, name, dataText);
        break;
    }
  }
}

void forwardLocalEvent(const std::string& name, const std::string& dataText) {
  application::LocalEventDispatch::dispatch(name, dataText);
}

void runLocalEventChannel(const std::string& socketPath) {
  try {
    LocalChannel channel(socketPath);
    channel.run(forwardLocalEvent);
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "LocalChannel: fatal error: %s", e.what());
  }
}
