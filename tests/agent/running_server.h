// The device agent's server running in this process: startServer on a free port and threads 1
// and 2 (receive loop and timer), stopped and joined when the object goes. For the tests and
// benchmarks that talk to the device API over loopback; the identity and the device state must
// be loaded before.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <thread>

#include "agent/device_agent.h"
#include "platform/udp_socket.h"

namespace agenttest {

// The port a bound socket listens on.
inline uint16_t portOf(int fd) {
  sockaddr_storage address{};
  if (platform::udpLocalAddress(fd, &address) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

class RunningServer {
 public:
  RunningServer() {
    agent_.startServer("0");
    port_ = portOf(agent_.socket());
    receiver_ = std::thread(&interface_layer::cli::DeviceAgent::serverReceiveLoop, &agent_);
    timer_ = std::thread(&interface_layer::cli::DeviceAgent::timerLoop, &agent_);
  }
  ~RunningServer() {
    agent_.stopServer();
    receiver_.join();
    timer_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  uint16_t port() const { return port_; }
  // The server's endpoint; used only under the CoAP mutex.
  struct Coap* endpoint() const {
    return agent_.endpoint();
  }

 private:
  interface_layer::cli::DeviceAgent agent_;
  uint16_t port_ = 0;
  std::thread receiver_;
  std::thread timer_;
};

}  // namespace agenttest
