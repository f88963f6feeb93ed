// Pairing: how an unbound device gets its contract address.
//
// The service draws a five-digit pairing code, registers it on a node (chosen with
// selectFastestNode) with POST "/device/pairing" together with the device's name, type, version
// and public keys, and keeps the session (code, node endpoint, node address, status "pending") in
// the setup file, where `corvane setup` shows the code. The owner enters the code in the app; the
// service then polls the node with GET "/device/pairing" until it answers "bound" with the
// contract address, stores the address (the main loop registers from then on) and clears the
// session. A code the node no longer knows ("not found") is replaced by a new one, on the same
// node when it can, else on a newly selected node.
//
// Threads: runPairingRound, allocatePairingCode and recordBoundAddress run on the main-loop
// thread; pairingHeartbeat is the body of its own thread, which refreshes heartbeatAt in the
// heartbeat file beside the setup file every 2 s (so `corvane setup` can tell the service runs)
// until the device is bound. The
// state lock is never held while a pairing-record operation runs; no lock is held during a node
// request.
#pragma once

#include <cstdint>
#include <string>

namespace infrastructure::coap {
class NodeClient;
}

namespace application {

class PairingService {
 public:
  // One step, through the process's node client:
  //  1. bound: nothing;
  //  2. no session (no code, or a code without a node endpoint): select a node and allocate a
  //     code there (failures pass on);
  //  3. a session: poll; "bound" with a contract address in "a" records the address, any other
  //     answer changes nothing; an "a" that is not a contract address (isContractAddress in
  //     agent/node/node_text.h) is no binding: WARN "PairingService: \"bound\" reply's \"a\"
  //     is not a contract address, still pairing: <a, escaped>";
  //  4. a failing poll whose text holds "not found" (any case) rotates the code: the session is
  //     cleared (INFO "PairingService: pairing record missing on <node>, rotating code"), a new
  //     code is allocated on the same node (INFO "PairingService: code rotated on current node
  //     <node>"), and when that fails (ERROR "PairingService: failed to rotate on <node>:
  //     <text>") on a newly selected one, whose failures pass on; any other failing poll logs
  //     DEBUG "PairingService: pairing result failed: <text>" and keeps the session.
  static void runPairingRound();
  static void runPairingRound(const infrastructure::coap::NodeClient& client);

  // Registers a new code on the node at `endpoint` (with the node's `nodeAddress`, may be ""):
  // "bound" with a contract address records the binding at once, any other reply (an "a" that is
  // not a contract address among them, with the WARN of runPairingRound) stores the session as
  // "pending". A code the node refuses as taken (an error reply of the node whose text holds
  // "pairing code already in use" or "409", any case) is replaced by a new one, each time with
  // WARN "PairingService: pairing code conflict, retrying (<n>/5)"; the fifth conflict throws
  // std::runtime_error "failed to allocate a unique pairing code after 5 attempts". Every other
  // failure passes on unchanged, with no session stored.
  static void allocatePairingCode(const std::string& endpoint, const std::string& nodeAddress);
  static void allocatePairingCode(const infrastructure::coap::NodeClient& client,
                                  const std::string& endpoint, const std::string& nodeAddress);

  // Stores the contract address (nodeIpPort cleared until registration sets it), saves the
  // state, then clears the session. Throws what the save and the setup file's write throw.
  static void recordBoundAddress(const std::string& address);

  // Thread body: returns once the device has an address; otherwise every 2 s refreshes
  // heartbeatAt, logging ERROR "PairingService::pairingHeartbeat: <text>" on failure.
  static void pairingHeartbeat();

  // A new pairing code: five decimal digits, leading zeros kept, uniform over 00000..99999,
  // from the system's cryptographic random source.
  static std::string drawPairingCode();

  // The error text marks a taken code: it is the node client's "error response" text and holds
  // "pairing code already in use" or "409" (case ignored).
  static bool isCodeConflict(const std::string& errorText);
};

}  // namespace application
