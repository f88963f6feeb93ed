/*
 * Runs accepted commands on detached threads and remembers the requests they serve, so that a
 * retransmission can be recognised while its command runs. A caller takes a slot with reserve(),
 * then either gives it back with release() or passes it to start(). start() records the request
 * under a fresh serial and launches a thread that runs the job, after which finish() sends the
 * reply under the CoAP mutex, drops the record and frees the slot.
 */
#include "agent/command_workers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "coap/coap.h"
#include "coap/node_client/coap_mutex.h"
#include "foundation/log.h"

namespace deviceapi {

namespace {

// True when `request` has the same peer, message id and token; a request whose address cannot be
// read never matches, and one whose token cannot be read counts as having an empty token.
bool sameRequest(const SockAddr& peer, int messageId, const std::vector<uint8_t>& token,
                 const struct CoAPMessage* request) {
  SockAddr other{};
  if (CoAPMessage_GetSockAddr(request, &other) != 0) return false;
  // Eight bytes hold the longest token CoAP allows.
  uint8_t bytes[8];
  size_t length = sizeof bytes;
  if (CoAPMessage_GetToken(request, bytes, &length) != 0) length = 0;
  return messageId == CoAPMessage_GetMessageId(request) && SockAddr_SamePeer(&peer, &other) &&
         token.size() == length && std::equal(token.begin(), token.end(), bytes);
}

}  // namespace

CommandWorkers& CommandWorkers::instance() {
  // Allocated and never deleted, so detached workers still running at process exit never reach a
  // destroyed object.
  static CommandWorkers* const workers = new CommandWorkers();  // outlives detached workers
  return *workers;
}

CommandWorkers::Request CommandWorkers::identify(const struct CoAPMessage* request) {
  Request id{};
  (void)CoAPMessage_GetSockAddr(request, &id.peer);
  id.messageId = CoAPMessage_GetMessageId(request);
  uint8_t bytes[8];
  size_t length = sizeof bytes;
  // A token that cannot be read leaves the id with an empty token, the same reading sameRequest
  // makes of it.
  if (CoAPMessage_GetToken(request, bytes, &length) == 0) id.token.assign(bytes, bytes + length);
  return id;
}

bool CommandWorkers::inFlight(const struct CoAPMessage* request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(inFlight_.begin(), inFlight_.end(), [&](const Request& r) {
    return sameRequest(r.peer, r.messageId, r.token, request);
  });
}

bool CommandWorkers::reserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ >= kMaxRunning) return false;
  ++running_;
  return true;
}

void CommandWorkers::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The check keeps an unmatched release from wrapping the unsigned count below zero.
    if (running_ > 0) --running_;
  }
  idle_.notify_all();
}

void CommandWorkers::start(struct Coap* coap, int sock, const struct CoAPMessage* request,
                           struct CoAPMessage* response, Job job) {
  Request id = identify(request);
  uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serial = nextSerial_++;
    id.serial = serial;
    // Recorded before the thread exists, so a repeat that arrives while the thread is starting is
    // already seen as in flight.
    inFlight_.push_back(std::move(id));
  }
  try {
    std::thread([this, coap, sock, response, serial, job = std::move(job)] {
      job(response);
      finish(coap, sock, response, serial);
    }).detach();
  } catch (...) {
    {
      // The thread never started: the record and the reservation are undone, and the response
      // stays with the caller.
      std::lock_guard<std::mutex> lock(mutex_);
      inFlight_.erase(std::remove_if(inFlight_.begin(), inFlight_.end(),
                                     [&](const Request& r) { return r.serial == serial; }),
                      inFlight_.end());
    }
    release();
    throw;
  }
}

void CommandWorkers::finish(struct Coap* coap, int sock, struct CoAPMessage* response, uint64_t serial) {
  {
    std::lock_guard coapLock(infrastructure::coap::coapMutex());
    if (Coap_Send(coap, sock, response) != 0) {
      logMessage(LogLevel::Error, "deviceapi: cannot send the reply of a command: %s",
                 std::strerror(errno));
    }
    // Forgotten only now, under the CoAP mutex: a repeat received from here on finds the reply
    // in the endpoint's reply cache instead of running the checks again.
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_.erase(std::remove_if(inFlight_.begin(), inFlight_.end(),
                                   [&](const Request& r) { return r.serial == serial; }),
                    inFlight_.end());
  }
  // Freed and released only after the send and the removal, so waitIdle returns only once no
  // worker still uses the endpoint or a response.
  CoAPMessage_Free(response);
  release();
}

void CommandWorkers::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers spurious wake-ups and returns at once when nothing runs.
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::size_t CommandWorkers::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace deviceapi
