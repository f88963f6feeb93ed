// The relay loop: device API requests that reach the device through its node.
//
// The node keeps requests for the device ("info", "cmd", "sync", "sign", "charge-nudge") and
// hands them out when the device polls. The loop polls with a signed GET "relay/poll"
// {"a": address, "sig": signature over address + ts, "ts": Unix seconds}, runs each item's body
// through the core of its route in the device API's route table (deviceapi::routes(),
// agent/api/device_api.h), the same core that answers the request on the CoAP server, and posts
// the reply's code and payload with a signed POST "relay/result". No CoAP message is made for an
// item. The core runs on the relay's thread without the CoAP mutex, all of it at once: a relayed
// "cmd" runs its command here, and a relayed "sync" or "charge-nudge" writes the contract file
// here, before the result is posted. A relayed "sync" does not pull the contract state itself:
// like the server's, it raises the pull request (application::StateProofPullRequest) once the
// record is written and answers; the state-proof thread makes the pull
// (agent/stateproof/state_proof_pull_request.h).
//
// A poll reply is "{}" or no payload (nothing waits), or an item {"id", "path", "body"}, each a
// string ("" when missing). The result posted back is compact JSON with sorted members:
//   {"address", "body": the response payload as text, "code": class * 100 + detail,
//    "id", "sig": signature over address + id + ts, "ts"}
// written with invalid UTF-8 replaced, so no handler output can lose its result.
//
// Pace. After a handled item the loop polls again at once. A node that holds the poll until a
// request waits sets the pace; after an empty, malformed or id-less reply that came back within
// a second the loop waits out the rest of that second, so a node answering at once is not
// polled dozens of times a second. While the device has no contract address, or registration
// has not given it a node yet, the loop sleeps until the device state changes (looking again at
// least once a minute) instead of looking every few seconds. It waits 3 s after a failed poll
// (logged on the 1st, 11th, 21st ... failure in a row).
//
// Failures of a resource: its own rejections are response codes (4.00 -> 400 ...); an exception
// escaping its core is answered 500 with its text, and the loop goes on. Node text is escaped
// before it reaches a log line.
//
// Log lines whose rate the node decides ("RelayLoop: handling request id=%s path=/%s" for each
// item, "RelayLoop: bad poll response: %s", "RelayLoop: result delivery failed for id=%s: %s")
// are written with logLimited: at most one of each a second, the next one counting those left
// out. A node that hands out items as fast as the device takes them has every item handled and
// answered all the same, without filling the device's log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/api/device_api.h"
#include "agent/loops/loop_stop.h"

namespace infrastructure::coap {
class NodeClient;
}

namespace application {

// What a relayed request answered.
struct RelayAnswer {
  int code = 0;      // class * 100 + detail
  std::string body;  // the response payload as text, or the relay's own error text
};

// Runs `body` through the route whose path is '/' + `path` (an item names it without the '/',
// compared exactly): the route's core is called with Request{route path, route method, `body` up
// to its first NUL} and a default Reply (5.00 until the core sets a code, as on the server), and
// answers its code and payload. 404 "unknown relay path: <path>" when no route has that path;
// 500 with the exception's text (or "relay: handler failed") when the core throws.
RelayAnswer dispatchRelayRequest(deviceapi::Routes routes, const std::string& path,
                                 const std::string& body);

// The result JSON of an answered item (see above), compact, invalid UTF-8 replaced.
std::string relayResultJson(const std::string& address, const std::string& id,
                            const RelayAnswer& answer, const std::string& ts,
                            const std::string& sig);

// What one poll came to.
enum class RelayPoll {
  NoAddress,  // the device has no contract address: nothing was sent
  NoNode,     // registration has not given the device its node yet: nothing was sent
  Failed,     // the poll failed (no reply, an error code, signing)
  Empty,      // "{}" or no payload
  Ignored,    // a malformed item, or one without id
  Handled,    // an item ran and its result was posted (or its delivery failed and was logged)
};

class RelayLoop {
 public:
  // The routes `routes` views and `client` must outlive the loop.
  RelayLoop(deviceapi::Routes routes, const infrastructure::coap::NodeClient& client);

  // One poll and, for an item, its dispatch and result. Logs as described above.
  RelayPoll pollOnce();

  // Polls until `stop` is stopped (for ever in the service). Logs INFO "RelayLoop: starting".
  void run(LoopStop& stop);

  int consecutivePollErrors() const { return consecutivePollErrors_; }

 private:
  void handleItem(const std::string& address, const std::string& id, const std::string& path,
                  const std::string& body);

  const deviceapi::Routes routes_;
  const infrastructure::coap::NodeClient& client_;
  int consecutivePollErrors_ = 0;
};

// The service's relay thread: RelayLoop over the device API's routes (deviceapi::routes()) and
// the process's node client, never stopped.
void runRelayLoop();

}  // namespace application
