// The device's persistent records: the device state (kept in the contract file) and the pairing
// session (kept in the setup file). Plain values; the one live instance of each is held by the
// state store (infrastructure::storage::FileDeviceState), and every other component works on
// copies of them (FileDeviceState::snapshot) or changes the store's instance under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The device record. A default-constructed record has every text empty, the map empty, every
// flag false and every number 0. Each field is stored in the contract file under its own name.
struct DeviceState {
  std::string name;       // device name; a fresh record takes the host name
  std::string address;    // the device's contract address; empty while the device is not bound
  std::string group;      // group named by the node together with the tariff
  std::string node;       // contract address of the device's node
  std::string elector;    // configuration ton.elector, copied at start-up
  std::string vendor;     // configuration ton.vendor, copied at start-up
  std::string deviceAPI;  // configuration ton.deviceAPI, copied at start-up
  std::string devicePublicKey;  // the device key recorded in the contract (hexadecimal)
  std::string walletPublicKey;  // a wallet key; only loaded and saved
  // Owners: normalised public key (lower-case hexadecimal, no "0x") to the decimal text that the
  // contract data gives for that owner.
  std::map<std::string, std::string> ownerPublicKeys;
  bool lock = false;               // contract switch: commands are refused while set
  bool stat = false;               // contract switch: enables the collector schedule
  bool events = false;             // contract switch: enables the start report and event forwarding
  std::string dtype;               // device type (DeviceInfo), copied at start-up
  std::string version;             // device version text (DeviceInfo), copied at start-up
  std::string lastRegisterTime;    // only loaded and saved
  std::string lastStampedDtype;    // device type last committed to the contract at registration
  std::string lastStampedVersion;  // version last committed to the contract at registration
  std::string hash;                // only loaded and saved
  std::string nodeIpPort;          // host:port of the node in use; cleared at every start
  std::string nodePubKey;          // the node's pinned Ed25519 key (hex); cleared at registration
  int64_t nodePinWindowUntil = 0;  // Unix seconds until which a node key may be pinned
  std::string cronSchedule;        // five-field schedule text of the collector schedule
  uint64_t regEpoch = 0;           // grows by one with each successful registration
  int64_t paidUntil = 0;           // Unix seconds until which the tariff is paid
  std::string tariffFee;           // decimal text of a 128-bit amount
  uint32_t tariffPeriod = 0;       // tariff period in seconds
  uint8_t tariffProfitShare = 0;   // profit share of the tariff
  uint32_t tariffValidUntil =
      0;  // Unix seconds until which the cached tariff is valid; 0 = no limit
  std::string tariffMinBalance;  // decimal text of a 128-bit amount
  std::string tariffSignature;   // the node's signature over the tariff (base64)
  bool stateVerified = false;    // switches and keys last applied from a verified state proof

  bool operator==(const DeviceState&) const = default;
};

// The pairing session under way with a node, kept in the setup file while the device is unbound.
struct PairingState {
  std::string code;         // the five-digit pairing code; empty when no pairing is under way
  std::string nodeIpPort;   // endpoint of the node that holds the code
  std::string nodeAddress;  // address of that node
  std::string status;       // pairing status as set by the pairing service
  int64_t heartbeatAt = 0;  // Unix seconds of the service's last heartbeat; kept when cleared

  bool operator==(const PairingState&) const = default;
};
