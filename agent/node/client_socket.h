// A UDP client socket that the node requests of one component share, and the capture through
// which a request's reply reaches the thread waiting for it.
//
// Two components talk to nodes from client sockets of their own: the node client (one socket per
// address family, read by its waiting callers) and the alive loop (one socket, read for the life
// of the process by its receive pump, so that the address the node sees stays the same across
// cycles). Both share a socket among its users the same way and hand replies over the same way;
// this is that one way. To the endpoint these are client sockets, since the agent names only its
// server socket (Coap_SetServerSocket): they take no hello that would make the agent the server of
// a peer they talk to as clients.
//
// ClientSocket. Opened by the first user that needs it, then counted: every user holds it from
// acquire() (or join()) to release(). It is bound to the wildcard address of its family and an
// ephemeral port, close-on-exec, IPv6-only when it is IPv6 (a reply from an IPv4 node then comes
// from the very address the request went to, with the socket's one security session with that
// peer), and has a 100 ms receive time-out that bounds a blocking receive somebody might still
// make. A socket that works is kept. One on which a send failed is marked by invalidate(): closed
// at once when nobody holds it, else by the last user's release(), and the next acquire() opens a
// new one. A socket is never closed under a user: its descriptor number could be reused meanwhile.
// The object never closes its socket on destruction (the process-wide users leave it to the
// operating system at exit).
//
// A user that sleeps in poll() on the socket (the alive loop's pump) would not notice a close, so
// a socket made with wakeOnClose gets an empty datagram from itself over loopback whenever it is
// marked for closing while in use; the sleeper wakes, sees closing() and lets go.
//
// ReplyCapture. One request's meeting point with its response handler. The request's sender keeps
// a std::shared_ptr to it; hangReplyCapture puts sendResponseHandler on the message with a second,
// heap-held std::shared_ptr as its argument. The endpoint's at-most-once register (CoapOnce,
// coap/endpoint/coap.h) calls the handler exactly once for every request it accepted, on whichever
// thread read the reply or gave up on the request, and the handler releases that reference; for a
// request Coap_Send refused, the sender releases it with dropReplyCapture. So the capture lives
// until both the sender and the handler are done with it, and a reply that comes after its
// sender stopped waiting still finds it. A reply that nobody took is freed with the capture.
//
// Threads and locks. Every member of both classes may be called from any thread. Each
// ClientSocket has a mutex for its fields; each ReplyCapture one for its reply and its flag.
// Lock order: the CoAP mutex (agent/coap_mutex.h) before either (invalidate() runs after a failed
// Coap_Send with the CoAP mutex still held; the handler settles a capture under it). Neither is
// held while taking any other lock, except that join() asks its `stopped` under the socket's
// mutex; nothing here waits for the CoAP mutex.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>

#include "coap/wire/coap_message.h"
#include "platform/thread_safety.h"

struct Coap;
struct CoAPMessage;

namespace infrastructure::coap {

class ClientSocket {
 public:
  // `owner` begins the texts of the failures ("<owner>: socket() failed"); it must outlive the
  // object (a literal).
  ClientSocket(const char* owner, bool wakeOnClose) : owner_(owner), wakeOnClose_(wakeOnClose) {}
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // Counts one more user and returns the socket, opening one of `family` when there is none.
  // An open socket of another family is marked for closing (closed at once when unused) and the
  // call waits up to 1 s for its users to let go. Throws "<owner>: socket() failed",
  // "<owner>: bind() failed" and, when the old socket is still held after that second,
  // "<owner>: socket of the other family still in use"; a throw counts no user.
  int acquire(int family) EXCLUDES(mutex_);

  // Counts one more user of a socket that is open and not marked for closing, waiting for one as
  // long as it takes; returns -1, counting nobody, as soon as `stopped` says so. `stopped` is
  // asked under the socket's mutex and must not take it; whoever makes it true calls
  // wakeWaiters() after.
  int join(const std::function<bool()>& stopped) EXCLUDES(mutex_);

  // One user less; the last user of a socket marked for closing closes it.
  void release() EXCLUDES(mutex_);

  // After a failed Coap_Send: closes the socket now when nobody holds it, else marks it (and
  // with wakeOnClose wakes whoever sleeps in poll() on it). Nothing when none is open.
  void invalidate() EXCLUDES(mutex_);

  // Wakes every join() and, when a socket is open, whoever sleeps in poll() on it.
  void wakeWaiters() EXCLUDES(mutex_);

  // Whether the socket is marked for closing: its users should let go.
  bool closing() const EXCLUDES(mutex_);
  // The socket (-1 when none) and its users, as they stand (for diagnostics and tests).
  int fd() const EXCLUDES(mutex_);
  int users() const EXCLUDES(mutex_);

 private:
  int open(int family) REQUIRES(mutex_);
  void closeNow() REQUIRES(mutex_);

  mutable threading::Mutex mutex_;
  std::condition_variable_any changed_;  // a socket opened or closed, or wakeWaiters()
  int fd_ GUARDED_BY(mutex_) = -1;
  int family_ GUARDED_BY(mutex_) = AF_UNSPEC;  // the family of fd_
  int users_ GUARDED_BY(mutex_) = 0;
  bool closePending_ GUARDED_BY(mutex_) = false;  // close fd_ as soon as users_ drops to 0
  const char* const owner_;
  const bool wakeOnClose_;
};

class ReplyCapture {
 public:
  ReplyCapture() = default;
  ReplyCapture(const ReplyCapture&) = delete;
  ReplyCapture& operator=(const ReplyCapture&) = delete;
  // Frees a reply that nobody took.
  virtual ~ReplyCapture();

  // Whether the handler has run, whatever its outcome.
  bool done() const EXCLUDES(mutex_);
  // The copy of the reply, taken out (null when the handler has not run or got none).
  CoAPMessagePtr takeReply() EXCLUDES(mutex_);
  // Sleeps until the handler has run or `wait` has passed.
  void waitDone(std::chrono::milliseconds wait) EXCLUDES(mutex_);

  // What sendResponseHandler does: with status 0 keeps a copy of `response` (payload included),
  // marks the capture done, wakes waitDone() and then runs onSettled().
  void settle(int status, const struct CoAPMessage* response) EXCLUDES(mutex_);

 protected:
  // Runs at the end of settle(), on the handler's thread with the CoAP mutex held and no lock of
  // this capture: it must not wait.
  virtual void onSettled() {}

 private:
  mutable threading::Mutex mutex_;
  std::condition_variable_any settled_;
  struct CoAPMessage* response_ GUARDED_BY(mutex_) = nullptr;
  bool done_ GUARDED_BY(mutex_) = false;
};

// Hangs `handler` (sendResponseHandler, or a caller's own name for it that forwards to it) on
// `msg` with a new heap-held reference to `capture`, and returns that reference: the handler
// releases it, or dropReplyCapture does when Coap_Send refuses msg.
void* hangReplyCapture(struct CoAPMessage* msg, const std::shared_ptr<ReplyCapture>& capture,
                       CoapResponseHandler handler);
void dropReplyCapture(void* ref);

// The response handler that hangReplyCapture puts on a request (a CoapResponseHandler): settles
// the capture that `arg` refers to and releases that reference. Runs under the CoAP mutex on
// whichever thread read the reply or gave up on the request; never waits.
void sendResponseHandler(struct Coap* coap, int sock, int status, struct CoAPMessage* response,
                         void* arg);

}  // namespace infrastructure::coap
