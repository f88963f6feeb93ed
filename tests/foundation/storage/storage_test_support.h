// Helpers shared by the state-store tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "foundation/device_state.h"
#include "foundation/storage/device_state_json.h"
#include "foundation/storage/file_device_state.h"
#include "platform/thread_safety.h"
#include "support/test_support.h"

// Failure messages show the record as its contract-file JSON rather than raw bytes.
inline void PrintTo(const DeviceState& s, std::ostream* os) {
  *os << infrastructure::storage::deviceStateToJson(s).dump();
}
inline void PrintTo(const PairingState& p, std::ostream* os) {
  *os << "{code=" << p.code << " nodeIpPort=" << p.nodeIpPort << " nodeAddress=" << p.nodeAddress
      << " status=" << p.status << " heartbeatAt=" << p.heartbeatAt << "}";
}

namespace storagetest {

using testsupport::errorOf;

// The store's records read and written with their locks held, as the lock analysis wants it of
// tests too.
inline PairingState pairingOf(const infrastructure::storage::FileDeviceState& store) {
  threading::MutexLock lock(store.pairingMutex);
  return store.pairing;
}
inline void setPairingRecord(infrastructure::storage::FileDeviceState& store,
                             const PairingState& record) {
  threading::MutexLock lock(store.pairingMutex);
  store.pairing = record;
}
// Replaces the record, then saves it under the lock (the older form of the locked change).
inline void saveRecord(infrastructure::storage::FileDeviceState& store, const DeviceState& record) {
  threading::MutexLock writeLock(store.writeMutex);
  threading::WriterLock lock(store.stateMutex);
  store.state = record;
  store.save();
}

// What `jq -cS .` makes of the JSON file: an independent serializer's compact, key-sorted form.
inline std::string jqCanonical(const std::string& file) {
  const auto r = testsupport::runProgram({"jq", "-cS", ".", file});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A record with every field set to something other than its default.
inline DeviceState fullRecord() {
  DeviceState s;
  s.name = "kitchen-router";
  s.address = "0:" + std::string(64, 'a');
  s.group = "g1";
  s.node = "-1:" + std::string(64, '3');
  s.elector = "elector";
  s.vendor = "vendor";
  s.deviceAPI = "api";
  s.devicePublicKey = std::string(64, 'd');
  s.walletPublicKey = std::string(64, 'e');
  s.ownerPublicKeys = {{std::string(64, '1'), "100"}, {std::string(64, '2'), "2"}};
  s.lock = true;
  s.stat = true;
  s.events = true;
  s.dtype = "linux";
  s.version = "2.0.320-abcdef0";
  s.lastRegisterTime = "2024-05-01T09:30:00Z";
  s.lastStampedDtype = "linux";
  s.lastStampedVersion = "2.0.319-0000000";
  s.hash = "h";
  s.nodeIpPort = "192.0.2.1:5684";
  s.nodePubKey = std::string(64, 'f');
  s.nodePinWindowUntil = 1714555920;
  s.cronSchedule = "*/5 * * * *";
  s.regEpoch = 17;
  s.paidUntil = -5;
  s.tariffFee = "1000000000";
  s.tariffPeriod = 86400;
  s.tariffProfitShare = 20;
  s.tariffValidUntil = 4294967295u;
  s.tariffMinBalance = "340282366920938463463374607431768211455";
  s.tariffSignature = "c2lnbmF0dXJl";
  s.stateVerified = true;
  return s;
}

}  // namespace storagetest
