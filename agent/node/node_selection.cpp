#include "agent/node/node_selection.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>

#include "agent/node/node_client.h"
#include "foundation/config/yaml_config.h"
#include "foundation/log.h"

namespace application {

namespace {

const std::map<std::string, std::string> kNoQuery;

// Nodes are probed one after the other and a dead one costs a whole exchange, so the length of a
// master's list is how long the device stays off the network: 16 probes keep that to minutes
// even when every listed node is dead.
constexpr size_t kMaxProbedNodes = 16;

NodeEndpoint endpointOf(const nlohmann::json& element) {
  NodeEndpoint node;
  node.ipPort = element.at("ip_port").get<std::string>();
  if (element.contains("address")) node.address = element.at("address").get<std::string>();
  return node;
}

// The list of the first master that answers, and that master.
std::pair<std::string, std::vector<NodeEndpoint>> askMasters(const ports::NodeGateway& gateway,
                                                             std::vector<std::string> masters) {
  // Seeded once; its only user is the main-loop thread.
  static std::mt19937 shuffler{std::random_device{}()};
  std::shuffle(masters.begin(), masters.end(), shuffler);
  std::string lastError;
  for (const std::string& master : masters) {
    try {
      const std::vector<uint8_t> reply = gateway.GET("/endpoints", kNoQuery, master);
      std::vector<NodeEndpoint> nodes = parseEndpointList(std::string(reply.begin(), reply.end()));
      logDebug("RegistrationService: masterNode=%s", master);
      return {master, std::move(nodes)};
    } catch (const std::exception& e) {
      lastError = e.what();
      logMessage(LogLevel::Error, "RegistrationService: masterNode=%s err=%s", master.c_str(),
                 e.what());
    }
  }
  throw std::runtime_error("selectFastestNode: all masters failed: " + lastError);
}

}  // namespace

std::vector<NodeEndpoint> parseEndpointList(const std::string& payload) {
  const nlohmann::json list = nlohmann::json::parse(payload, nullptr, true, false);
  std::vector<NodeEndpoint> nodes;
  if (list.is_null()) return nodes;
  if (list.is_array() || list.is_object()) {
    for (const nlohmann::json& element : list) nodes.push_back(endpointOf(element));
  } else {
    nodes.push_back(endpointOf(list));
  }
  return nodes;
}

NodeEndpoint selectFastestNode(const ports::NodeGateway& gateway) {
  std::vector<std::string> masters = yamlConfig.getList("masterNodes");
  if (masters.empty()) throw std::runtime_error("selectFastestNode: masterNodes is empty");
  auto [master, nodes] = askMasters(gateway, std::move(masters));
  if (nodes.size() > kMaxProbedNodes) {
    logMessage(LogLevel::Warn,
               "RegistrationService: masterNode=%s listed %zu nodes; probing the first %zu, %zu "
               "left out",
               master.c_str(), nodes.size(), kMaxProbedNodes, nodes.size() - kMaxProbedNodes);
    nodes.resize(kMaxProbedNodes);
  }

  NodeEndpoint best{master, ""};
  std::optional<int64_t> bestMs;
  for (const NodeEndpoint& node : nodes) {
    const auto start = std::chrono::steady_clock::now();
    try {
      (void)gateway.GET("/info", kNoQuery, node.ipPort);
    } catch (const std::exception&) {
      continue;  // a node that does not answer is simply not a candidate
    }
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    if (!bestMs.has_value() || ms < *bestMs) {
      best = node;
      bestMs = ms;
    }
  }
  logDebug("RegistrationService: fastest node=%s", best.ipPort);
  return best;
}

NodeEndpoint selectFastestNode() { return selectFastestNode(infrastructure::coap::nodeClient); }

}  // namespace application
