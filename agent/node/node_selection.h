// Choosing the node a device works through.
//
// The configured master nodes ("masterNodes", host:port texts) each offer a list of nodes on
// GET "/endpoints". The masters are asked one at a time, in a new random order on every call,
// until one answers with a readable list; of the first 16 nodes it lists (a node is probed with
// a whole exchange, so a longer list would keep the device off the network for as long as its
// master likes), the one whose "/info" answers first is chosen, and the answering master itself
// when none of them answers (or the list is empty). Registration and pairing both choose their
// node this way.
//
// Runs on the main-loop thread only; every node request goes through the node client and holds
// no lock of ours while it waits.
#pragma once

#include <string>
#include <vector>

#include "foundation/node_gateway.h"

namespace application {

// One node as a master lists it ("ip_port", "address" of the "/endpoints" reply).
struct NodeEndpoint {
  std::string ipPort;   // "host:port" of the node's CoAP endpoint
  std::string address;  // the node's contract address; "" when the master gives none

  bool operator==(const NodeEndpoint&) const = default;
};

// The nodes of a master's "/endpoints" reply: the elements of an array, the member values of an
// object (in key order), nothing for null, a lone value of another type as one element. Each
// element must be an object with "ip_port" (string) and may have "address" (string). Throws the
// JSON library's error for a payload that is not JSON or an element that breaks the rule; then
// nothing of the reply is used.
std::vector<NodeEndpoint> parseEndpointList(const std::string& payload);

// The fastest node (see the file comment), asked through `gateway`. Logs ERROR
// "RegistrationService: masterNode=<master> err=<text>" for each master that fails, DEBUG
// "RegistrationService: masterNode=<master>" for the one that answers, WARN
// "RegistrationService: masterNode=<master> listed <n> nodes; probing the first 16, <n - 16> left
// out" when its list is longer than that, and DEBUG
// "RegistrationService: fastest node=<ipPort>". Throws std::runtime_error
// "selectFastestNode: masterNodes is empty" or "selectFastestNode: all masters failed: <last
// error>". Reads "masterNodes" (a missing key ends the process in the getter).
NodeEndpoint selectFastestNode(const ports::NodeGateway& gateway);

// The same through the process's node client.
NodeEndpoint selectFastestNode();

}  // namespace application
