#include "agent/loops/relay_loop.h"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/node/node_client.h"
#include "agent/node/node_text.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"

namespace application {

namespace {

using namespace std::chrono_literals;

// The longest sleep while the device waits for its address or node: a safety net only, since
// every change of the record wakes the loop.
constexpr auto kNoAddressRecheck = 60s;
constexpr auto kPollErrorPause = 3s;
// The shortest time between two polls that brought nothing to handle.
constexpr auto kIdlePollSpacing = 1s;

// An item names its resource without the route's leading '/'.
bool routeHasItemPath(const deviceapi::Route& route, const std::string& path) {
  const std::string_view routePath(route.path);
  return !routePath.empty() && routePath.front() == '/' && routePath.substr(1) == path;
}

std::string signHex(const std::string& text) {
  return infrastructure::crypto::deviceCrypto().signDigestHex(text);
}

}  // namespace

RelayAnswer dispatchRelayRequest(deviceapi::Routes routes, const std::string& path,
                                 const std::string& body) {
  const deviceapi::Route* route = nullptr;
  for (const deviceapi::Route& r : routes) {
    if (r.answer != nullptr && routeHasItemPath(r, path)) route = &r;
  }
  if (route == nullptr) return RelayAnswer{404, "unknown relay path: " + path};

  // A relayed body is text: it ends at its first NUL.
  const deviceapi::Request request{route->path, route->method, std::string(body.c_str())};
  deviceapi::Reply reply;
  try {
    route->answer(request, &reply);
  } catch (const std::exception& e) {
    return RelayAnswer{500, e.what()};
  } catch (...) {
    return RelayAnswer{500, "relay: handler failed"};
  }
  return RelayAnswer{((reply.code >> 5) & 7) * 100 + (reply.code & 31), reply.payload};
}

std::string relayResultJson(const std::string& address, const std::string& id,
                            const RelayAnswer& answer, const std::string& ts,
                            const std::string& sig) {
  nlohmann::json result = nlohmann::json::object();
  result["address"] = address;
  result["body"] = answer.body;
  result["code"] = answer.code;
  result["id"] = id;
  result["sig"] = sig;
  result["ts"] = ts;
  return dumpJsonLenient(result);
}

RelayLoop::RelayLoop(deviceapi::Routes routes, const infrastructure::coap::NodeClient& client)
    : routes_(routes), client_(client) {}

RelayPoll RelayLoop::pollOnce() {
  const std::string address = infrastructure::storage::fileDeviceState.snapshot().address;
  if (address.empty()) return RelayPoll::NoAddress;

  std::string text;
  try {
    const std::string ts = std::to_string(nowSeconds());
    const std::string sig = signHex(address + ts);
    const std::vector<uint8_t> reply =
        client_.GET("relay/poll", {{"a", address}, {"sig", sig}, {"ts", ts}}, "");
    text.assign(reply.begin(), reply.end());
  } catch (const infrastructure::coap::EndpointNotReadyError&) {
    // Registration has not given the device its node yet: nothing to poll, nothing to report.
    return RelayPoll::NoNode;
  } catch (const std::exception& e) {
    ++consecutivePollErrors_;
    if (consecutivePollErrors_ % 10 == 1) {
      logMessage(LogLevel::Error, "RelayLoop: poll error: %s", escapeForLog(e.what()).c_str());
    }
    return RelayPoll::Failed;
  }
  consecutivePollErrors_ = 0;
  if (text.empty() || text == "{}") return RelayPoll::Empty;

  std::string id;
  std::string path;
  std::string body;
  try {
    const nlohmann::json item = nlohmann::json::parse(text, nullptr, true, false);
    if (!item.is_object()) throw std::runtime_error("relay item is not a JSON object");
    id = jsonStringOr(item, "id");
    path = jsonStringOr(item, "path");
    body = jsonStringOr(item, "body");
  } catch (const std::exception& e) {
    logLimited(LogLevel::Error, "RelayLoop: bad poll response: %s", escapeForLog(e.what()).c_str());
    return RelayPoll::Ignored;
  }
  if (id.empty()) return RelayPoll::Ignored;
  handleItem(address, id, path, body);
  return RelayPoll::Handled;
}

void RelayLoop::handleItem(const std::string& address, const std::string& id,
                           const std::string& path, const std::string& body) {
  logLimited(LogLevel::Info, "RelayLoop: handling request id=%s path=/%s", escapeForLog(id).c_str(),
             escapeForLog(path).c_str());
  const RelayAnswer answer = dispatchRelayRequest(routes_, path, body);
  try {
    const std::string ts = std::to_string(nowSeconds());
    const std::string sig = signHex(address + id + ts);
    (void)client_.POST("relay/result", relayResultJson(address, id, answer, ts, sig), "");
  } catch (const std::exception& e) {
    logLimited(LogLevel::Error, "RelayLoop: result delivery failed for id=%s: %s",
               escapeForLog(id).c_str(), escapeForLog(e.what()).c_str());
  }
}

void RelayLoop::run(LoopStop& stop) {
  logMessage(LogLevel::Info, "RelayLoop: starting");
  auto& store = infrastructure::storage::fileDeviceState;
  // stop() sets its flag before it runs the wakers, so a waiter asked again sees it.
  ScopedWaker waker(stop, [] { infrastructure::storage::fileDeviceState.wakeWaiters(); });
  while (!stop.stopped()) {
    const auto started = std::chrono::steady_clock::now();
    // Counted before the poll looks at the record: a change after the look ends the wait at once.
    const uint64_t seen = store.changeCount();
    switch (pollOnce()) {
      case RelayPoll::NoAddress:
      case RelayPoll::NoNode:
        store.waitForChange(seen, started + kNoAddressRecheck, [&stop] { return stop.stopped(); });
        break;
      case RelayPoll::Failed:
        stop.sleepFor(kPollErrorPause);
        break;
      case RelayPoll::Empty:
      case RelayPoll::Ignored:
        // A node that holds the poll has already spent the time; one that answers at once
        // waits here.
        stop.sleepUntil(started + kIdlePollSpacing);
        break;
      case RelayPoll::Handled:
        break;
    }
  }
}

void runRelayLoop() {
  RelayLoop loop(deviceapi::routes(), infrastructure::coap::nodeClient);
  loop.run(LoopStop::never());
}

}  // namespace application
