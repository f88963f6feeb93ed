// The local event channel: how programs on the device hand the service a named event.
//
// The service listens on a Unix domain stream socket at `events.socketPath` (default
// "./corvane.sock"), made with the permission bits 0600 so that only the service's own user can
// connect (set as the socket is made, never by a chmod that a symlink at the path could lead
// elsewhere). One connection carries one event, one line, and gets no answer (the client side is
// agent/loops/local_event_client.h; `corvane emit` uses it):
//   {"data":<JSON value>,"name":<string>}\n
// The server takes one connection at a time; the others wait in the socket's queue. It reads up to
// the first "\n" and at most 65537 bytes (a longer line is cut, and then refused as malformed),
// and ignores whatever follows. A connection that has not finished its line 5 s after it was
// accepted is dropped with what it sent, so a silent client cannot hold the channel.
//
// A line is taken apart by readLocalEventLine. Refused lines are logged and dropped; the channel
// goes on:
//   WARN "LocalChannel: malformed message"   not a JSON object (a cut line, bad UTF-8, nesting
//                                            deeper than 128 levels, a "name" that is not a
//                                            string, ...)
//   WARN "LocalChannel: missing 'name'"      no "name", or an empty one
// At most 20 such lines are written a minute; the ones held back are counted in one line
// "LocalChannel: <n> refused messages not logged" when logging resumes.
// An accepted event goes to the callback (on the channel's thread, one event at a time: the next
// connection is read only after the callback returns); a std::exception out of it is logged as
// ERROR "LocalChannel: callback error: <text>".
//
// The socket file: a file left at the path by a service that is gone is replaced; a live server
// at the path (another service) or a file that is not a socket is never removed
// (platform/local_socket.h). While the path cannot be served, the channel logs
// ERROR "LocalChannel: CreateNamedPipe failed: <errno> (<reason>)" once per distinct failure and
// tries again after 2 s, doubling the pause up to 60 s, so that it takes the path over once the
// other server has gone. When another user's server holds the path (a directory all users can
// write to), the reason names that user's uid: "... another server, run by uid <n> (another
// user), is listening at <path> ..."; `corvane emit` refuses to write to such a server.
// Starting servers take turns under the lock of the socket's directory (platform/exclusive_file.h);
// when it cannot be had (the lock file ".corvane.start.lock" there is another user's, a hard link,
// open to others, ...), the channel serves all the same and says why:
//   WARN "LocalChannel: platform::DirectoryLock: <lock file>: <reason>; listening at <path>
//         without taking turns with another agent starting beside it"
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/thread_safety.h"

namespace platform {
class LocalStreamServer;
}

using LocalEventCallback =
    std::function<void(const std::string& name, const std::string& dataText)>;

// What one line of the channel is.
enum class LocalEventLine {
  Empty,        // nothing was sent (a probe, a client that gave up): dropped without a word
  Malformed,    // not a JSON object, or "name" not a string
  MissingName,  // "name" missing or empty
  Event,        // name and dataText are filled
};

// Takes one line apart: the event's name and its data as compact JSON text (the "data" member
// when it is an object, else "{}").
LocalEventLine readLocalEventLine(const std::string& line, std::string* name,
                                  std::string* dataText);

class LocalChannel {
 public:
  // The socket path is used from run() on; nothing is touched here.
  explicit LocalChannel(const std::string& socketPath);
  ~LocalChannel();
  LocalChannel(const LocalChannel&) = delete;
  LocalChannel& operator=(const LocalChannel&) = delete;

  // Serves the socket, handing each accepted event to `callback`, until stop() is called; then
  // closes the socket (removing its file) and returns. Throws only what cannot pass: a path that
  // no socket address can hold (platform::LocalSocketError, kind BadPath: empty, too long, a NUL
  // byte), the callback's non-std exceptions, allocation failure.
  void run(const LocalEventCallback& callback);

  // Makes run() return soon (after the event in hand, if any). Thread-safe.
  void stop() EXCLUDES(mutex_);

 private:
  class RefusalLog;

  // Waits up to `pause` or until stop(); true when stop() was called.
  bool sleepUnlessStopped(int64_t pauseMs) EXCLUDES(mutex_);
  // Reads and hands on one connection after another until stop() (or a failure of the listener).
  void serve(platform::LocalStreamServer& server, const LocalEventCallback& callback,
             RefusalLog& refusals);

  std::string socketPath_;
  std::atomic<bool> stopRequested_{false};
  threading::Mutex mutex_;
  std::condition_variable_any stopped_;
  // The pointer only: run owns the server.
  platform::LocalStreamServer* server_ GUARDED_BY(mutex_) = nullptr;
};

// The callback thread 7 gives the channel: LocalEventDispatch::dispatch of the event.
void forwardLocalEvent(const std::string& name, const std::string& dataText);

// Thread 7's body: a LocalChannel on `socketPath` run with forwardLocalEvent. A std::exception
// out of the channel is logged as ERROR "LocalChannel: fatal error: <text>" and ends the thread.
void runLocalEventChannel(const std::string& socketPath);
