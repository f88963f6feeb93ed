// Worker threads that run accepted "/cmd" commands away from the CoAP receive thread, and send
// each reply through the endpoint when its command ends.
//
// A shell command has no time-out, so it must not run where the CoAP mutex is held: every
// datagram, retransmission and node request of the process would wait for it. The server's
// "/cmd" handler (deviceapi::execCmdDeferred) checks the request at once and hands an accepted
// command here with the pre-built response (an ACK carrying the request's message id, token,
// peer and copied options). A thread of its own runs the job, which fills the response without
// any lock; the thread then takes the CoAP mutex, sends the response with Coap_Send (so the
// security and block layers and the reply cache treat it as they treat any reply) and forgets
// the request.
//
// While a command runs, its request is "in flight": a repeat of it (same peer, message id and
// token: a client's retransmission) must be dropped instead of being checked again.
//
// One process-wide instance. Its own mutex guards the in-flight list and the counters and is
// never held while another lock is taken; the CoAP mutex is taken only by the worker threads,
// around the send. Worker threads are detached and end when their reply is sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "coap/coap_message.h"
#include "coap/coap_support.h"

namespace deviceapi {

class CommandWorkers {
 public:
  // Commands that may run at once; a further one is refused until one ends.
  static constexpr std::size_t kMaxRunning = 16;

  // The job of one command: fills the response (code and payload). Runs on the worker thread
  // without any lock held; must not throw.
  using Job = std::function<void(struct CoAPMessage* response)>;

  CommandWorkers() = default;
  CommandWorkers(const CommandWorkers&) = delete;
  CommandWorkers& operator=(const CommandWorkers&) = delete;

  static CommandWorkers& instance();

  // Whether a copy of `request` (same peer, message id and token) is running now.
  bool inFlight(const struct CoAPMessage* request) const;

  // Reserves a place for one command; false when kMaxRunning are running or reserved. A
  // reservation is either given back with release() or used by start().
  bool reserve();
  void release();

  // Runs `job` on a new thread for `request`, using a reservation. `response` becomes the
  // worker's: it is filled by the job, sent with Coap_Send(coap, sock, ...) under the CoAP mutex
  // and freed. `coap` must stay alive until waitIdle() has returned. On failure (the thread
  // cannot be started) the reservation is given back, nothing is kept, `response` is untouched
  // and still the caller's, and std::system_error is thrown.
  void start(struct Coap* coap, int sock, const struct CoAPMessage* request, struct CoAPMessage* response,
             Job job);

  // Waits until no command runs and no reservation is held (for stopping a server).
  void waitIdle();

  // Commands running now (reservations included).
  std::size_t running() const;

 private:
  struct Request {
    SockAddr peer;
    int messageId;
    std::vector<uint8_t> token;
    uint64_t serial;
  };

  static Request identify(const struct CoAPMessage* request);
  // Sends the filled response and forgets the request. Runs on the worker thread.
  void finish(struct Coap* coap, int sock, struct CoAPMessage* response, uint64_t serial);

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<Request> inFlight_;  // guarded by mutex_
  std::size_t running_ = 0;        // reservations and running commands; guarded by mutex_
  uint64_t nextSerial_ = 1;        // guarded by mutex_
};

}  // namespace deviceapi
