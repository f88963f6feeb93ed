// A node client whose node is a script: GET and POST are answered by the test's handlers (by
// endpoint and path) and recorded, so the services' decisions can be driven reply by reply.
// fetchDeviceSeqno goes through the scripted GET, as it does through the real one.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/node/node_client.h"

namespace servicestest {

struct NodeCall {
  std::string method;                        // "GET" or "POST"
  std::string hostport;                      // as the service named it
  std::string path;                          // without the query
  std::map<std::string, std::string> query;  // GET's map
  std::string rawQuery;                      // POST's text after '?'
  std::string body;
};

class ScriptedNode : public infrastructure::coap::NodeClient {
 public:
  // Returns the reply payload of a 2.05, or throws what the node client would throw.
  using Handler = std::function<std::string(const NodeCall&)>;

  void on(const std::string& hostport, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[hostport + " " + path] = std::move(handler);
  }
  void answer(const std::string& hostport, const std::string& path, const std::string& payload) {
    on(hostport, path, [payload](const NodeCall&) { return payload; });
  }
  // The node client's text for a node error reply (4.04 unless told).
  static infrastructure::coap::NodeErrorResponse errorResponse(const std::string& payload,
                                                               int code = 132) {
    return infrastructure::coap::NodeErrorResponse(code, payload);
  }

  std::vector<NodeCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Forgets the calls recorded so far (a table's cases, one after the other).
  void clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::vector<NodeCall> calls(const std::string& path) const {
    std::vector<NodeCall> out;
    for (const NodeCall& c : calls()) {
      if (c.path == path) out.push_back(c);
    }
    return out;
  }

  std::vector<uint8_t> GET(const std::string& path, const std::map<std::string, std::string>& query,
                           const std::string& hostport) const override {
    NodeCall call{"GET", hostport, path, query, "", ""};
    return run(call);
  }
  std::vector<uint8_t> POST(const std::string& path, const std::string& payload,
                            const std::string& hostport) const override {
    const size_t mark = path.find('?');
    NodeCall call{"POST",
                  hostport,
                  path.substr(0, mark),
                  {},
                  mark == std::string::npos ? "" : path.substr(mark + 1),
                  payload};
    return run(call);
  }

 private:
  std::vector<uint8_t> run(const NodeCall& call) const {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      auto it = handlers_.find(call.hostport + " " + call.path);
      if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) throw std::runtime_error("NodeClient: no response from " + call.hostport);
    const std::string reply = handler(call);
    return std::vector<uint8_t>(reply.begin(), reply.end());
  }

  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;  // guarded by mutex_
  mutable std::vector<NodeCall> calls_;      // guarded by mutex_
};

}  // namespace servicestest
