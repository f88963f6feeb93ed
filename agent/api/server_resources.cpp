// The device API's resources on the CoAP server: message in, core, message out.
#include "agent/api/server_resources.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "agent/api/command_resource.h"
#include "agent/api/command_workers.h"
#include "agent/api/device_api.h"
#include "coap/endpoint/coap.h"
#include "foundation/log.h"

namespace deviceapi {

namespace {

using application::Command;
using application::CommandExecution;
using application::CommandReplayGuard;

// The device API numbers its codes as CoAP does (agent/api/request_reply.h): they go into the
// response and the resource table as they are.
static_assert(kGet == COAP_CODE_GET && kPost == COAP_CODE_POST);
static_assert(kChanged == COAP_CODE_CHANGED && kContent == COAP_CODE_CONTENT);
static_assert(kBadRequest == COAP_CODE_BAD_REQUEST && kUnauthorized == COAP_CODE_UNAUTHORIZED &&
              kForbidden == COAP_CODE_FORBIDDEN);
static_assert(kInternalError == COAP_CODE_INTERNAL_SERVER_ERROR &&
              kUnavailable == COAP_CODE_SERVICE_UNAVAILABLE);

// The request's payload as text; "" when it has none.
std::string payloadText(const struct CoAPMessage* request) {
  size_t length = 0;
  const uint8_t* bytes = CoAPMessage_GetPayload(request, &length, 0);
  if (bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Sets the response code and, only when `body` is not empty, the payload.
void respond(struct CoAPMessage* response, uint8_t code, const std::string& body) {
  CoAPMessage_SetCode(response, code);
  if (!body.empty()) {
    CoAPMessage_SetPayload(response, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  }
}

const Route& routeOf(void* arg) { return *static_cast<const Route*>(arg); }

Request requestOf(const Route& route, const struct CoAPMessage* request) {
  return Request{route.path, route.method, payloadText(request)};
}

// Writes the core's reply into the response; returns the handler's result for an answer sent at
// once.
int answer(const Reply& reply, struct CoAPMessage* response) {
  respond(response, reply.code, reply.payload);
  return 0;
}

// The worker's job: the last step of the core, written into the response it is given.
CommandWorkers::Job jobOf(FinishStep finish) {
  return [finish = std::move(finish)](struct CoAPMessage* filled) {
    Reply reply;  // kNoAnswer, as the relay starts it: not the code the endpoint preset
    finish(&reply);
    (void)answer(reply, filled);
  };
}

// Hands the last step of an accepted node signal to a worker thread with a copy of the
// response (the reservation is the caller's). Returns the handler's result.
int finishOnWorker(struct Coap* coap, int sock, struct CoAPMessage* request,
                   struct CoAPMessage* response, CommandWorkers::Job job) {
  CommandWorkers& workers = CommandWorkers::instance();
  struct CoAPMessage* reply = CoAPMessage_Clone(response, COAP_CLONE_PAYLOAD);
  if (reply != nullptr) {
    try {
      workers.start(coap, sock, request, reply, std::move(job));
      return 1;
    } catch (const std::exception&) {
      CoAPMessage_Free(reply);
    }
  } else {
    workers.release();
  }
  // No thread: the change stays in memory and reaches the disk with the next write.
  respond(response, kInternalError, "cannot save the device state now");
  return 0;
}

CoapResourceHandler handlerFor(Delivery delivery) {
  switch (delivery) {
    case Delivery::CommandOnWorker:
      return serveCommandOnWorker;
    case Delivery::WriteOnWorker:
      return serveWriteOnWorker;
    case Delivery::AtOnce:
      break;
  }
  return serveAtOnce;
}

}  // namespace

void registerHandlers(struct Coap* coap) {
  for (const Route& route : routes()) {
    // The endpoint hands the argument back to the handler only; nothing writes through it.
    if (Coap_AddRes(coap, route.path, 1 << route.method, handlerFor(route.delivery),
                    const_cast<Route*>(&route)) != 0) {
      throw std::runtime_error(std::string("deviceapi::registerHandlers: Coap_AddRes failed for ") +
                               route.path);
    }
  }
  logMessage(LogLevel::Info, "deviceapi: registered /info /cmd /sync /sign /charge-nudge");
}

int serveAtOnce(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response,
                void* arg) {
  const Route& route = routeOf(arg);
  Reply reply;  // kNoAnswer, as the relay starts it: not the code the endpoint preset
  route.answer(requestOf(route, request), &reply);
  return answer(reply, response);
}

int serveCommandOnWorker(struct Coap* coap, int sock, struct CoAPMessage* request,
                         struct CoAPMessage* response, void* arg) {
  CommandWorkers& workers = CommandWorkers::instance();
  // A retransmission of a command that is still running: its reply is on the way.
  if (workers.inFlight(request)) return 1;
  Reply refusal;
  Command command;
  if (!admitCommand(requestOf(routeOf(arg), request), &refusal, &command)) {
    return answer(refusal, response);
  }
  if (!workers.reserve()) {
    respond(response, kUnavailable, "too many commands running");
    return 0;
  }
  const CommandReplayGuard::Digest digest = CommandExecution::computeHash(command);
  const CommandReplayGuard::Admission admission = recordCommand(command, digest);
  if (admission.verdict != CommandReplayGuard::Verdict::Accepted) workers.release();
  if (admission.verdict == CommandReplayGuard::Verdict::Repeat) {
    respond(response, kContent, admission.reply);
    return 0;
  }
  const std::string key = runningKey(command, digest);
  struct CoAPMessage* reply = CoAPMessage_Clone(response, COAP_CLONE_PAYLOAD);
  if (admission.verdict == CommandReplayGuard::Verdict::Pending && reply != nullptr) {
    // The same command in another request while it runs: it gets the same reply.
    if (workers.join(key, request, reply)) return 1;
  }
  if (admission.verdict != CommandReplayGuard::Verdict::Accepted) {
    if (reply != nullptr) CoAPMessage_Free(reply);
    refuseReplayedCommand(command, &refusal);
    return answer(refusal, response);
  }
  if (reply == nullptr) {
    workers.release();
    respond(response, kInternalError, "command.Execute: out of memory");
    return 0;
  }
  try {
    workers.start(coap, sock, request, reply,
                  jobOf([command, digest, serial = admission.serial](Reply* filled) {
                    completeCommand(command, digest, serial, filled);
                  }),
                  key);
  } catch (const std::exception& e) {
    CoAPMessage_Free(reply);
    respond(response, kInternalError, std::string("command.Execute: ") + e.what());
    return 0;
  }
  return 1;
}

int serveWriteOnWorker(struct Coap* coap, int sock, struct CoAPMessage* request,
                       struct CoAPMessage* response, void* arg) {
  CommandWorkers& workers = CommandWorkers::instance();
  // A retransmission while the record is being written: the reply is on the way.
  if (workers.inFlight(request)) return 1;
  if (!workers.reserve()) {
    respond(response, kUnavailable, "too many requests running");
    return 0;
  }
  const Route& route = routeOf(arg);
  Reply refusal;
  FinishStep finish = route.prepare(requestOf(route, request), &refusal);
  if (!finish) {
    workers.release();
    return answer(refusal, response);
  }
  return finishOnWorker(coap, sock, request, response, jobOf(std::move(finish)));
}

}  // namespace deviceapi
