// Worker threads that run accepted "/cmd" commands away from the CoAP receive thread, and send
// each reply through the endpoint when its command ends.
//
// A shell command has no time-out, so it must not run where the CoAP mutex is held: every
// datagram, retransmission and node request of the process would wait for it. The server's
// "/cmd" handler (deviceapi::serveCommandOnWorker) checks the request at once and hands an
// accepted command here with the pre-built response (an ACK carrying the request's message id,
// token, peer and copied options). A thread of its own runs the job, which fills the response
// without any lock; the thread then takes the CoAP mutex, sends the response with Coap_Send (so
// the security and block layers and the reply cache treat it as they treat any reply) and
// forgets the request. The writes of the device state that "/sync" and "/charge-nudge" make
// (two flushes to stable storage, deviceapi::serveWriteOnWorker) run here the same way and share
// the places of kMaxRunning.
//
// While a command runs, its request is "in flight": a repeat of it (same peer, message id and
// token: a client's retransmission) must be dropped instead of being checked again. An identical
// command in a new request (another message id or another address: an owner's app that tries
// again, or a second path to the device) may join the running one: it gets the same reply when
// the command ends, without running it again (at most kMaxJoined per command).
//
// One process-wide instance. Lock order: the CoAP mutex before the workers' mutex (finish takes
// both; a handler under the CoAP mutex calls inFlight, join, reserve). The workers' mutex is
// never held while any other lock is taken. Worker threads are detached and end when their reply
// is sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "coap/support/coap_support.h"
#include "coap/wire/coap_message.h"
#include "platform/thread_safety.h"

namespace deviceapi {

class CommandWorkers {
 public:
  // Commands that may run at once; a further one is refused until one ends.
  static constexpr std::size_t kMaxRunning = 16;
  // Requests that may wait for one running command besides its own.
  static constexpr std::size_t kMaxJoined = 4;

  // The job of one command: fills the response (code and payload). Runs on the worker thread
  // without any lock held; must not throw.
  using Job = std::function<void(struct CoAPMessage* response)>;

  CommandWorkers() = default;
  CommandWorkers(const CommandWorkers&) = delete;
  CommandWorkers& operator=(const CommandWorkers&) = delete;

  static CommandWorkers& instance();

  // Whether a copy of `request` (same peer, message id and token) is running now, or waits for
  // a running command it joined.
  bool inFlight(const struct CoAPMessage* request) const EXCLUDES(mutex_);

  // Reserves a place for one command; false when kMaxRunning are running or reserved. A
  // reservation is either given back with release() or used by start().
  bool reserve() EXCLUDES(mutex_);
  void release() EXCLUDES(mutex_);

  // Runs `job` on a new thread for `request`, using a reservation. `key` names what the command
  // does (join() finds it by it). `response` becomes the worker's: it is filled by the job, sent
  // with Coap_Send(coap, sock, ...) under the CoAP mutex and freed. `coap` must stay alive until
  // waitIdle() has returned. On failure (the thread cannot be started) the reservation is given
  // back, nothing is kept, `response` is untouched and still the caller's, and std::system_error
  // is thrown.
  void start(struct Coap* coap, int sock, const struct CoAPMessage* request,
             struct CoAPMessage* response, Job job, std::string key = {}) EXCLUDES(mutex_);

  // Lets `request` wait for the running command named `key` (not empty): when it ends, `response`
  // gets the command's code and payload and is sent and freed like the command's own. False, with
  // `response` still the caller's, when no such command runs or kMaxJoined requests wait for it.
  bool join(const std::string& key, const struct CoAPMessage* request, struct CoAPMessage* response)
      EXCLUDES(mutex_);

  // Waits until no command runs and no reservation is held (for stopping a server).
  void waitIdle() EXCLUDES(mutex_);

  // Commands running now (reservations included).
  std::size_t running() const EXCLUDES(mutex_);

 private:
  struct Request {
    SockAddr peer;
    int messageId;
    std::vector<uint8_t> token;
    uint64_t serial;
    std::string key;                       // the command's; empty for a joined request
    struct CoAPMessage* joined = nullptr;  // a joined request's response, owned here
  };

  static Request identify(const struct CoAPMessage* request);
  // Sends the filled response and those of the requests that joined it, and forgets them all.
  // Runs on the worker thread.
  void finish(struct Coap* coap, int sock, struct CoAPMessage* response, uint64_t serial)
      EXCLUDES(mutex_);
  // Takes the entries of `serial` out of the in-flight list.
  std::vector<Request> takeAll(uint64_t serial) REQUIRES(mutex_);

  mutable threading::Mutex mutex_;
  std::condition_variable_any idle_;
  std::vector<Request> inFlight_ GUARDED_BY(mutex_);
  std::size_t running_ GUARDED_BY(mutex_) = 0;  // reservations and running commands
  uint64_t nextSerial_ GUARDED_BY(mutex_) = 1;
};

}  // namespace deviceapi
