#include "agent/loops/local_event_client.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/local_socket.h"

std::string localEventLine(const std::string& name, const std::string& dataText) {
  nlohmann::json event = {{"name", name}};
  try {
    event["data"] = nlohmann::json::parse(dataText, nullptr, true, false);
  } catch (const std::exception&) {
    event["data"] = nlohmann::json::object();
  }
  return event.dump() + "\n";
}

void sendEvent(const std::string& socketPath, const std::string& name,
               const std::string& dataText) {
  // Built before connecting, so that a name that cannot be written never reaches the service as
  // an empty connection.
  std::string line;
  try {
    line = localEventLine(name, dataText);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("sendEvent: event cannot be written as JSON: ") +
                             e.what());
  }
  using Kind = platform::LocalSocketError::Kind;
  try {
    platform::localSocketSend(socketPath, line);
  } catch (const platform::LocalSocketError& e) {
    switch (e.kind()) {
      case Kind::NotAvailable:
        throw std::runtime_error("sendEvent: pipe not available");
      case Kind::ConnectFailed:
        throw std::runtime_error("sendEvent: cannot open pipe");
      case Kind::WriteFailed:
        throw std::runtime_error("sendEvent: WriteFile failed");
      case Kind::UntrustedServer:
      default: {
        // A server run by another user, or a bad path: the platform's text says which, and for
        // the server whose uid.
        std::string why = e.what();
        const std::string prefix = "localSocketSend: ";
        if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
        throw std::runtime_error("sendEvent: " + why);
      }
    }
  }
}
