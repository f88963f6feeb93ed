// The local event channel's endpoint: a Unix domain stream socket at a path in the file system.
//
// Other programs on the device (and `corvane emit`) hand the service one event per connection: the
// client connects, writes one line and closes; the server accepts one connection at a time, reads
// that line and closes the connection without answering. This header is the whole contract the
// upper layers rely on; platform/posix/local_socket.cpp implements it.
//
// Paths: a socket address holds at most maxLocalSocketPathLength() bytes of path (the kernel's
// sun_path less its terminating zero: 107 on Linux, 103 on macOS). A longer or empty path is
// refused with LocalSocketError::Kind::BadPath before anything is touched; a relative path is taken
// from the working directory, as every path of the system is.
//
// Every descriptor made here is close-on-exec, so child processes never inherit the channel.
// Writes never raise SIGPIPE: a peer that went away is an error return, not a dead process.
//
// Other users. The socket may live in a directory that every user can write to (mode 1777), where
// anyone can listen at the path first. A client therefore writes only to a server run by its own
// (effective) user or by root, as the kernel reports the server's credentials (SO_PEERCRED on
// Linux, getpeereid on macOS and the BSDs); a server finds out who runs a live server in its way
// and says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/wakeup.h"

namespace platform {

// Thrown by the local socket calls. `kind()` tells which step failed so that callers can keep
// their own wording; what() begins with the function's name and carries the path and the
// system's reason.
class LocalSocketError : public std::runtime_error {
 public:
  enum class Kind {
    BadPath,          // the path is empty or longer than a socket address holds
    NotAvailable,     // client: no server accepted the connection within the wait
    ConnectFailed,    // client: the path names something that cannot be connected to (not a socket,
                      // no permission, ...)
    WriteFailed,      // client: the connection broke, or stalled for the whole wait, before every
                      // byte was written
    UntrustedServer,  // client: the server is run by a user that is neither this process's
                      // effective user nor root, or the system cannot tell which; nothing was
                      // written
    ListenFailed,     // server: the socket could not be made, bound or listened on; among others
                      // when another server is listening at the path or a file that is not a
                      // socket is in the way
    AcceptFailed,     // server: accept failed for a reason that is not about one client (out of
                      // descriptors or memory); may pass, the caller decides when to try again
  };

  LocalSocketError(Kind kind, int errnum, const std::string& what)
      : std::runtime_error(what), kind_(kind), errnum_(errnum) {}

  Kind kind() const { return kind_; }
  // The errno value of the failed call; 0 when no call failed (a bad path).
  int errnum() const { return errnum_; }

 private:
  Kind kind_;
  int errnum_;
};

// The longest path a local socket address can hold, in bytes.
std::size_t maxLocalSocketPathLength();

// How long a client waits for the server by default: the server serves one connection at a time,
// so a client that comes while it is busy waits for the next turn.
inline constexpr std::chrono::milliseconds kLocalSocketWait{5000};

// Client: connects to the server listening at `path` and writes all of `bytes`, then closes.
//
// The connection is tried again (every 50 ms) while there is no server yet (no socket file, or
// nobody listening on it) or its queue of waiting connections is full, until `wait` has passed
// since the call: then Kind::NotAvailable. Any other failure to connect is Kind::ConnectFailed at
// once. Once connected, and before a byte is written, the server's user is checked: a server
// that neither this process's effective user nor root runs is Kind::UntrustedServer (the text
// names its uid) and gets an empty connection, nothing more. Writing may block while the server
// does not read, for at most `wait` per stall; a stall that long, or a server that closes early, is
// Kind::WriteFailed. Bytes written before the close stay readable by the server even after this
// call has returned.
//
// Throws LocalSocketError; the text begins "localSocketSend: ".
void localSocketSend(const std::string& path, std::string_view bytes,
                     std::chrono::milliseconds wait = kLocalSocketWait);

// Server: a socket listening at a path, serving one connection at a time.
//
// The constructor binds and listens; the destructor stops listening and removes the socket file,
// unless something else has replaced it meanwhile. A socket file left behind by a server that is
// gone (nobody accepts on it) is removed and bound again; a live server at the path, or a file
// that is not a socket, is Kind::ListenFailed and stays untouched. (Telling the two apart takes
// one connection, so a live server then reads one empty line.) When that live server is run by
// another user, the text names its uid: "another server, run by uid <n> (another user), is
// listening at <path>"; for one of our own user it reads "another server is listening at <path>".
// Servers of this kind that start at the same path together take turns (the directory's lock,
// platform/exclusive_file.h, which only this user can hold), so one of them gets the path and the
// others find it served. When that lock cannot be had (its lock file is another user's, a hard
// link, open to others, ...), the server starts all the same and lockProblem() says why: it then
// does not take turns with a second server started at that moment.
//
// The socket file gets the permission bits `mode` (default: the owner only), less the process's
// umask on Linux, before anyone can connect, and never through a chmod that could follow a
// symlink: Linux takes the bits from the socket itself at bind; macOS and the BSDs set them by
// path before listen() without following a symlink. A path that no longer names the socket just
// bound when it is about to listen (a symlink or another file put in its place) is
// Kind::ListenFailed, "the socket file was replaced before listening at <path>", and whatever is
// there now is left alone.
//
// One thread drives receiveLine; interrupt() may be called from any thread. The object owns its
// descriptors.
class LocalStreamServer {
 public:
  // Throws LocalSocketError (BadPath, ListenFailed); the text begins "LocalStreamServer: ".
  explicit LocalStreamServer(const std::string& path, unsigned mode = 0600);
  ~LocalStreamServer();
  LocalStreamServer(const LocalStreamServer&) = delete;
  LocalStreamServer& operator=(const LocalStreamServer&) = delete;

  const std::string& path() const { return path_; }

  // Why the server started without its directory's lock: DirectoryLock::problem()'s text,
  // "platform::DirectoryLock: <lock file>: <reason>"; "" when it had the lock. Platform code does
  // not log: the caller says so.
  const std::string& lockProblem() const { return lockProblem_; }

  // Waits up to `wait` for one client and reads its line: the bytes up to its first "\n" (not
  // included), or up to the end of its data, or until the line holds `maxBytes` bytes, whichever
  // comes first; everything after that is not read. The reading also ends `readTime` after the
  // connection was accepted, so a stuck or slow client cannot hold the channel, and at a read
  // error. Then the connection is closed, unanswered, and the bytes read so far are returned
  // (possibly "").
  //
  // std::nullopt: no client came within `wait`, the wait was interrupted by a signal, or
  // interrupt() was called (before or during the wait).
  // A connection that failed on the client's side (aborted before it was accepted) reads as "".
  // Throws LocalSocketError (AcceptFailed) when accepting fails for another reason.
  std::optional<std::string> receiveLine(std::chrono::milliseconds wait, std::size_t maxBytes,
                                         std::chrono::milliseconds readTime);

  // Makes the receiveLine in progress, or else the next one, return std::nullopt at once (a
  // reading already under way finishes first). Thread-safe, never blocks; calls made before that
  // receiveLine count as one.
  void interrupt();

 private:
  std::string path_;
  int fd_ = -1;
  // Watched by receiveLine beside the listener; interrupt() signals it.
  Wakeup wake_;
  // Identity of the socket file this object created, so the destructor removes only that one.
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
  std::string lockProblem_;
};

}  // namespace platform
