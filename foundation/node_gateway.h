// The port through which the agent's services talk to a node. Implemented over secured CoAP by
// infrastructure::coap::NodeClient. Every operation runs on the caller's thread and blocks until
// the node answers or the reply time-out passes; several calls may run at once on different
// threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace application::ports {

class NodeGateway {
 public:
  virtual ~NodeGateway() = default;

  // Sends GET `path` with the `query` members to the node at `hostport` ("host:port"; "" = the
  // node endpoint stored in the device state) and returns the payload of its 2.05 reply (empty
  // when it has none). Any other outcome throws an exception derived from std::runtime_error.
  virtual std::vector<uint8_t> GET(const std::string& path,
                                   const std::map<std::string, std::string>& query,
                                   const std::string& hostport) const = 0;

  // Sends POST `path` (which may end in "?" and a query text) with `payload` to the node at
  // `hostport` ("" = the stored node endpoint) and returns the payload of its 2.05 reply.
  // Failures as for GET.
  virtual std::vector<uint8_t> POST(const std::string& path, const std::string& payload,
                                    const std::string& hostport) const = 0;

  // The balance of the device's contract in TON as the node reports it; 0.0 on any failure.
  virtual double getBalance() const = 0;
};

}  // namespace application::ports
