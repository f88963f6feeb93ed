// The world of the node-facing services' tests: a state store on files in a temporary folder, a
// configured list of master nodes, and a scripted node (scripted_node.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/scripted_node.h"
#include "agent/services_test_env.h"
#include "foundation/config/yaml_config.h"
#include "foundation/device_state.h"
#include "foundation/storage/file_device_state.h"
#include "support/test_support.h"

namespace servicestest {

// "0:" plus 64 repeated characters. Device and node differ in the character, so the two cannot be
// confused.
inline const std::string kDeviceAddress = "0:" + std::string(64, 'd');
inline const std::string kNodeAddress = "0:" + std::string(64, 'e');

class NodeServicesTest : public ::testing::Test {
 protected:
  // Each test points the process-wide fileDeviceState at files in its own folder, resets the live
  // state to a named router and clears pairing under pairingMutex. It then sets one master in the
  // global yamlConfig, which later reads see.
  NodeServicesTest() {
    auto& store = infrastructure::storage::fileDeviceState;
    store.contractPath = dir_.file("contract.json");
    store.setupPath = dir_.file("setup.json");
    store.changeInMemory([](DeviceState& live) {
      live = DeviceState{};
      live.name = "gate";
      live.dtype = "router";
      live.version = "2.0";
      return true;
    });
    {
      threading::MutexLock lock(store.pairingMutex);
      store.pairing = PairingState{};
    }
    setMasters({"master-a:5683"});
  }
  // The paths are cleared so the shared store keeps no path into this test's folder for the next
  // test.
  ~NodeServicesTest() override {
    auto& store = infrastructure::storage::fileDeviceState;
    store.contractPath.clear();
    store.setupPath.clear();
  }

  static void setMasters(const std::vector<std::string>& masters) {
    yamlConfig.lists["masterNodes"] = masters;
  }
  template <typename F>
  static void changeState(F&& change) {
    // The wrapper always returns true, so every change is applied whatever change itself returns.
    infrastructure::storage::fileDeviceState.changeInMemory([&](DeviceState& live) {
      change(live);
      return true;
    });
  }
  static DeviceState state() { return infrastructure::storage::fileDeviceState.snapshot(); }
  static PairingState session() {
    // Pairing is read under pairingMutex and returned as a copy.
    threading::MutexLock lock(infrastructure::storage::fileDeviceState.pairingMutex);
    return infrastructure::storage::fileDeviceState.pairing;
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

  ScriptedNode node;

 private:
  testsupport::TempDir dir_;
};

}  // namespace servicestest
