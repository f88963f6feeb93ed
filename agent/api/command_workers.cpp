#include "agent/api/command_workers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "agent/coap_mutex.h"
#include "coap/endpoint/coap.h"
#include "foundation/log.h"
#include "platform/thread_name.h"

namespace deviceapi {

namespace {

bool sameRequest(const SockAddr& peer, int messageId, const std::vector<uint8_t>& token,
                 const struct CoAPMessage* request) {
  SockAddr other{};
  if (CoAPMessage_GetSockAddr(request, &other) != 0) return false;
  uint8_t bytes[8];
  size_t length = sizeof bytes;
  if (CoAPMessage_GetToken(request, bytes, &length) != 0) length = 0;
  return messageId == CoAPMessage_GetMessageId(request) && SockAddr_SamePeer(&peer, &other) &&
         token.size() == length && std::equal(token.begin(), token.end(), bytes);
}

// The joined request's response takes the command's answer.
void copyAnswer(const struct CoAPMessage* from, struct CoAPMessage* to) {
  CoAPMessage_SetCode(to, static_cast<uint8_t>(CoAPMessage_GetCode(from)));
  size_t length = 0;
  const uint8_t* bytes = CoAPMessage_GetPayload(from, &length, 0);
  if (bytes != nullptr && length > 0) CoAPMessage_SetPayload(to, bytes, length);
}

void send(struct Coap* coap, int sock, struct CoAPMessage* response) {
  if (Coap_Send(coap, sock, response) != 0) {
    logMessage(LogLevel::Error, "deviceapi: cannot send the reply of a command: %s",
               std::strerror(errno));
  }
}

}  // namespace

CommandWorkers& CommandWorkers::instance() {
  static CommandWorkers* const workers = new CommandWorkers();  // outlives detached workers
  return *workers;
}

CommandWorkers::Request CommandWorkers::identify(const struct CoAPMessage* request) {
  Request id{};
  (void)CoAPMessage_GetSockAddr(request, &id.peer);
  id.messageId = CoAPMessage_GetMessageId(request);
  uint8_t bytes[8];
  size_t length = sizeof bytes;
  if (CoAPMessage_GetToken(request, bytes, &length) == 0) id.token.assign(bytes, bytes + length);
  return id;
}

bool CommandWorkers::inFlight(const struct CoAPMessage* request) const {
  threading::MutexLock lock(mutex_);
  return std::any_of(inFlight_.begin(), inFlight_.end(), [&](const Request& r) {
    return sameRequest(r.peer, r.messageId, r.token, request);
  });
}

bool CommandWorkers::reserve() {
  threading::MutexLock lock(mutex_);
  if (running_ >= kMaxRunning) return false;
  ++running_;
  return true;
}

void CommandWorkers::release() {
  {
    threading::MutexLock lock(mutex_);
    if (running_ > 0) --running_;
  }
  idle_.notify_all();
}

void CommandWorkers::start(struct Coap* coap, int sock, const struct CoAPMessage* request,
                           struct CoAPMessage* response, Job job, std::string key) {
  Request id = identify(request);
  id.key = std::move(key);
  uint64_t serial = 0;
  {
    threading::MutexLock lock(mutex_);
    serial = nextSerial_++;
    id.serial = serial;
    inFlight_.push_back(std::move(id));
  }
  try {
    std::thread([this, coap, sock, response, serial, job = std::move(job)] {
      platform::nameThisThread("command");
      job(response);
      finish(coap, sock, response, serial);
    }).detach();
  } catch (...) {
    {
      threading::MutexLock lock(mutex_);
      (void)takeAll(serial);  // nobody could join a command that was never announced
    }
    release();
    throw;
  }
}

bool CommandWorkers::join(const std::string& key, const struct CoAPMessage* request,
                          struct CoAPMessage* response) {
  if (key.empty()) return false;
  Request id = identify(request);
  threading::MutexLock lock(mutex_);
  const auto owner = std::find_if(inFlight_.begin(), inFlight_.end(),
                                  [&](const Request& r) { return r.key == key; });
  if (owner == inFlight_.end()) return false;
  const uint64_t serial = owner->serial;
  const auto joined = std::count_if(inFlight_.begin(), inFlight_.end(), [&](const Request& r) {
    return r.serial == serial && r.joined != nullptr;
  });
  if (static_cast<std::size_t>(joined) >= kMaxJoined) return false;
  id.serial = serial;
  id.joined = response;
  inFlight_.push_back(std::move(id));
  return true;
}

std::vector<CommandWorkers::Request> CommandWorkers::takeAll(uint64_t serial) {
  std::vector<Request> taken;
  const auto split = std::stable_partition(inFlight_.begin(), inFlight_.end(),
                                           [&](const Request& r) { return r.serial != serial; });
  std::move(split, inFlight_.end(), std::back_inserter(taken));
  inFlight_.erase(split, inFlight_.end());
  return taken;
}

void CommandWorkers::finish(struct Coap* coap, int sock, struct CoAPMessage* response,
                            uint64_t serial) {
  {
    infrastructure::coap::CoapLock coapLock(infrastructure::coap::coapMutex());
    // Forgotten only now, under the CoAP mutex: a repeat received from here on finds the reply
    // in the endpoint's reply cache (or the replay guard's) instead of running the checks again.
    std::vector<Request> done;
    {
      threading::MutexLock lock(mutex_);
      done = takeAll(serial);
    }
    // Filled before the command's own response goes: sending may change it.
    for (const Request& r : done) {
      if (r.joined != nullptr) copyAnswer(response, r.joined);
    }
    send(coap, sock, response);
    for (const Request& r : done) {
      if (r.joined == nullptr) continue;
      send(coap, sock, r.joined);
      CoAPMessage_Free(r.joined);
    }
  }
  CoAPMessage_Free(response);
  release();
}

void CommandWorkers::waitIdle() {
  threading::MutexLock lock(mutex_);
  // The condition variable unlocks and relocks mutex_ itself around each wait.
  while (running_ != 0) idle_.wait(mutex_);
}

std::size_t CommandWorkers::running() const {
  threading::MutexLock lock(mutex_);
  return running_;
}

}  // namespace deviceapi
