#include "foundation/storage/file_device_state.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "foundation/helpers.h"
#include "foundation/log.h"
#include "foundation/storage/device_state_json.h"
#include "platform/system_info.h"

namespace infrastructure::storage {

FileDeviceState fileDeviceState;

void FileDeviceState::init(const std::string& contract, const std::string& setup,
                           const std::string& elector, const std::string& vendor,
                           const std::string& deviceAPI, const std::string& dtype,
                           const std::string& version) {
  load(contract, setup, elector, vendor, deviceAPI, dtype, version);
  flush();
}

namespace {

// A file of the store that is there but cannot be had (no permission, an I/O error, not a regular
// file) is neither absent nor a file with bad content: the start ends, naming it and the reason.
void requireReadable(const std::string& path, const char* what) {
  if (path.empty()) return;
  try {
    if (entryExists(path)) (void)readFile(path);
  } catch (const std::exception& e) {
    logFatal("FileDeviceState: failed to read %s file: %s", what, e.what());
  }
}

}  // namespace

void FileDeviceState::load(const std::string& contract, const std::string& setup,
                           const std::string& elector, const std::string& vendor,
                           const std::string& deviceAPI, const std::string& dtype,
                           const std::string& version) {
  contractPath = resolveStatePath(contract);
  setupPath = resolveStatePath(setup);
  requireReadable(contractPath, "contract");
  requireReadable(setupPath, "setup");
  requireReadable(heartbeatPathFor(setupPath), "heartbeat");

  std::string setupAddress;
  PairingState setupRecord;
  const bool haveSetup = readSetupFile(&setupAddress, &setupRecord);

  // Before any other thread exists; the locks cost nothing and keep the rule simple.
  threading::MutexLock pairingLock(pairingMutex);
  threading::WriterLock stateLock(stateMutex);
  if (!contractPath.empty() && fileExists(contractPath)) {
    try {
      state = readContractFile();
    } catch (const std::exception& e) {
      // Ends the process at once: no destructor runs with the locks above held.
      logFatal("FileDeviceState: failed to read contract file: %s", e.what());
    }
  } else {
    state = defaultDeviceState();
    if (haveSetup && !setupAddress.empty()) state.address = setupAddress;
  }
  if (haveSetup) pairing = setupRecord;
  pairing.heartbeatAt = std::max(pairing.heartbeatAt, readHeartbeatFile());

  if (state.name.empty()) {
    std::string host;
    if (platform::hostName(&host)) state.name = host;
  }
  state.elector = elector;
  state.vendor = vendor;
  state.deviceAPI = deviceAPI;
  state.dtype = dtype;
  state.version = version;
  state.nodeIpPort.clear();
  noteChange();
}

uint64_t FileDeviceState::changeCount() const {
  threading::MutexLock lock(noticeMutex_);
  return notices_;
}

void FileDeviceState::waitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool()>& giveUp) const {
  threading::MutexLock lock(noticeMutex_);
  // The condition variable unlocks and relocks noticeMutex_ itself around each wait.
  while (notices_ == seen && !(giveUp && giveUp())) {
    if (noticed_.wait_until(noticeMutex_, deadline) == std::cv_status::timeout) return;
  }
}

void FileDeviceState::wakeWaiters() const {
  { threading::MutexLock lock(noticeMutex_); }
  noticed_.notify_all();
}

void FileDeviceState::noteChange() {
  {
    threading::MutexLock lock(noticeMutex_);
    ++notices_;
  }
  noticed_.notify_all();
}

void FileDeviceState::flush() {
  threading::MutexLock writeLock(writeMutex);
  threading::ReaderLock lock(stateMutex);
  save();
}

void FileDeviceState::update() {
  if (!contractPath.empty() && fileExists(contractPath)) {
    try {
      DeviceState loaded = readContractFile();
      threading::WriterLock lock(stateMutex);
      state = std::move(loaded);
    } catch (const std::exception& e) {
      logMessage(LogLevel::Error, "FileDeviceState::update device: %s", e.what());
    }
  }
  std::string setupAddress;
  PairingState setupRecord;
  const bool haveSetup = readSetupFile(&setupAddress, &setupRecord);
  const int64_t beat = readHeartbeatFile();
  threading::MutexLock pairingLock(pairingMutex);
  if (!haveSetup) {
    // The service may be running before it ever wrote a setup file.
    pairing.heartbeatAt = std::max(pairing.heartbeatAt, beat);
    noteChange();
    return;
  }
  pairing = setupRecord;
  pairing.heartbeatAt = std::max(pairing.heartbeatAt, beat);
  threading::WriterLock stateLock(stateMutex);
  if (state.address.empty() && !setupAddress.empty()) state.address = setupAddress;
  noteChange();
}

void FileDeviceState::save() {
  if (contractPath.empty()) return;
  // The caller may have changed the record without change(): written whatever the serial says.
  writeContract(contractText(state), changeSerial_, true);
}

std::string FileDeviceState::contractText(const DeviceState& record) {
  try {
    return deviceStateToJson(record).dump();
  } catch (const std::exception& e) {
    // A text member that is not UTF-8 cannot be written as JSON.
    logMessage(LogLevel::Error, "FileDeviceState::save: %s", e.what());
    throw;
  }
}

void FileDeviceState::commit() {
  threading::MutexLock lock(writeMutex);
  commitHeld();
}

void FileDeviceState::commitHeld() {
  if (contractPath.empty()) return;
  std::string text;
  uint64_t serial = 0;
  {
    threading::ReaderLock lock(stateMutex);
    text = contractText(state);
    serial = changeSerial_;
  }
  writeContract(text, serial, false);
}

void FileDeviceState::writeContract(const std::string& text, uint64_t serial, bool always) {
  threading::MutexLock lock(saveMutex_);
  // A write made meanwhile from a copy at least as new already holds this change: writing this
  // copy now could take a later one back.
  if (!always && serial <= savedSerial_) return;
  try {
    writeFile(contractPath, text, 0600, WriteSync::Durable);
  } catch (const std::exception& e) {
    logMessage(LogLevel::Error, "FileDeviceState::save: %s", e.what());
    throw;
  }
  savedSerial_ = std::max(savedSerial_, serial);
}

DeviceState FileDeviceState::snapshot() const {
  threading::ReaderLock lock(stateMutex);
  return state;
}

bool FileDeviceState::hasAddress() const {
  threading::ReaderLock lock(stateMutex);
  return !state.address.empty();
}

namespace {

// normalizeKey(key) == normal for a `normal` that is already normalised, without building the
// normalised copy: the owner check runs for every command against up to 512 owner keys.
bool normalizesTo(std::string_view key, const std::string& normal) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!key.empty() && isBlank(key.front())) key.remove_prefix(1);
  while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
  if (key.size() >= 2 && key[0] == '0' && (key[1] == 'x' || key[1] == 'X')) key.remove_prefix(2);
  if (key.size() != normal.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i] >= 'A' && key[i] <= 'Z' ? static_cast<char>(key[i] - 'A' + 'a') : key[i];
    if (c != normal[i]) return false;
  }
  return true;
}

}  // namespace

bool FileDeviceState::isOwner(const std::string& key) const {
  const std::string k = normalizeKey(key);
  if (k.empty()) return false;
  // The direct look-up is only sound when k is its own normal form: a stored "0xab" is the owner
  // "ab", not the owner that "0x0xab" names, although both texts are "0xab" after one pass.
  const bool kIsNormal = normalizesTo(k, k);
  threading::ReaderLock lock(stateMutex);
  if (!state.devicePublicKey.empty() && normalizesTo(state.devicePublicKey, k)) return true;
  // Keys are normally stored normalised, so look the key up first; keys stored in another form
  // are still found by the scan.
  if (kIsNormal && state.ownerPublicKeys.count(k) != 0) return true;
  for (const auto& entry : state.ownerPublicKeys) {
    if (!entry.first.empty() && normalizesTo(entry.first, k)) return true;
  }
  return false;
}

bool FileDeviceState::hasPairingCode() const { return !pairing.code.empty(); }

void FileDeviceState::setPairing(const std::string& code, const std::string& nodeIpPort,
                                 const std::string& nodeAddress, const std::string& status) {
  threading::MutexLock lock(pairingMutex);
  pairing.code = code;
  pairing.nodeIpPort = nodeIpPort;
  pairing.nodeAddress = nodeAddress;
  pairing.status = status;
  writeSetupFile();
}

void FileDeviceState::clearPairing() {
  threading::MutexLock lock(pairingMutex);
  pairing.code.clear();
  pairing.nodeIpPort.clear();
  pairing.nodeAddress.clear();
  pairing.status.clear();
  writeSetupFile();
}

void FileDeviceState::touchHeartbeat() {
  threading::MutexLock lock(pairingMutex);
  const int64_t now = nowSeconds();
  if (now == pairing.heartbeatAt) return;
  pairing.heartbeatAt = now;
  const std::string path = heartbeatPathFor(setupPath);
  if (path.empty()) return;
  // Rewritten every 2 s and worthless after 10 s: not worth a flush to stable storage each time.
  writeFile(path, nlohmann::json{{"heartbeatAt", now}}.dump(), 0600, WriteSync::Volatile);
}

std::string FileDeviceState::heartbeatPathFor(const std::string& setupPath) {
  return setupPath.empty() ? std::string() : setupPath + ".heartbeat";
}

int64_t FileDeviceState::readHeartbeatFile() const {
  const std::string path = heartbeatPathFor(setupPath);
  if (path.empty() || !fileExists(path)) return 0;
  // Torn or emptied by a power cut, or written by hand: a heartbeat that cannot be read is none.
  try {
    const nlohmann::json doc = parseJson(readFile(path));
    const auto it = doc.find("heartbeatAt");
    if (it == doc.end() || !it->is_number()) return 0;
    return jsonInt64(*it, "heartbeatAt");
  } catch (const std::exception&) {
    return 0;
  }
}

DeviceState FileDeviceState::readContractFile() const {
  // Its faults are logged: nothing of the file's bytes goes into them.
  return deviceStateFromJson(parseJsonWithoutEcho(readFile(contractPath)));
}

bool FileDeviceState::readSetupFile(std::string* address, PairingState* record) const {
  if (setupPath.empty() || !fileExists(setupPath)) return false;
  nlohmann::json doc;
  try {
    doc = parseJson(readFile(setupPath));
  } catch (const std::exception&) {
    return false;
  }
  if (!doc.is_object()) {
    *address = "";
    *record = PairingState{};
    return true;
  }
  std::string addr;
  const auto a = doc.find("address");
  if (a != doc.end() && !a->is_null()) {
    if (!a->is_string()) return false;
    addr = a->get<std::string>();
  }
  PairingState r;
  const auto p = doc.find("pairing");
  if (p != doc.end() && p->is_object()) {
    for (auto [name, field] :
         {std::pair{"code", &r.code}, std::pair{"nodeIpPort", &r.nodeIpPort},
          std::pair{"nodeAddress", &r.nodeAddress}, std::pair{"status", &r.status}}) {
      const auto it = p->find(name);
      if (it == p->end() || it->is_null()) continue;
      if (!it->is_string()) return false;
      *field = it->get<std::string>();
    }
    const auto hb = p->find("heartbeatAt");
    if (hb != p->end() && !hb->is_null()) {
      if (!hb->is_number()) return false;
      // A number that does not fit is as unreadable as one of the wrong type.
      try {
        r.heartbeatAt = jsonInt64(*hb, "heartbeatAt");
      } catch (const std::exception&) {
        return false;
      }
    }
  }
  *address = std::move(addr);
  *record = std::move(r);
  return true;
}

void FileDeviceState::writeSetupFile() {
  if (setupPath.empty()) return;
  nlohmann::json doc = nlohmann::json::object();
  {
    threading::ReaderLock lock(stateMutex);
    doc["address"] = state.address;
  }
  nlohmann::json p = nlohmann::json::object();
  if (!pairing.code.empty()) p["code"] = pairing.code;
  if (!pairing.nodeIpPort.empty()) p["nodeIpPort"] = pairing.nodeIpPort;
  if (!pairing.nodeAddress.empty()) p["nodeAddress"] = pairing.nodeAddress;
  if (!pairing.status.empty()) p["status"] = pairing.status;
  if (pairing.heartbeatAt != 0) p["heartbeatAt"] = pairing.heartbeatAt;
  doc["pairing"] = p.empty() ? nlohmann::json(nullptr) : std::move(p);
  writeFile(setupPath, doc.dump(), 0600, WriteSync::Durable);
}

}  // namespace infrastructure::storage
