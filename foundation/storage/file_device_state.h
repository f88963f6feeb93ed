// The device-state store: the one live DeviceState and the current PairingState, kept in two JSON
// files (the contract file and the setup file) and guarded by two locks.
//
// One instance exists per process (fileDeviceState below), built empty before main runs and
// filled at start-up: the service calls init(), which also writes the contract file back; the
// `setup` and `status` commands, which run beside a service, call load(), which writes nothing, so
// that they never roll back what the service saved. `setup` then follows the service's files with
// update() once a second.
//
// Reading: snapshot() (a copy), read(fn) (fn sees the record under the lock), hasAddress(),
// isOwner().
// Changing (the locked change, the only way the record changes while the service runs):
//   store.change([&](DeviceState& state) { state.<field> = ...; return true; });
// change() assigns under stateMutex taken exclusively and then writes the contract file with
// commit(), after releasing the lock: readers (every snapshot, also those made under the CoAP
// mutex) never wait for a disk. It returns once the record is on stable storage; a write that
// fails leaves the change in memory and the old file on disk, and throws. Where even that wait is
// not allowed (a CoAP handler), changeInMemory() assigns only, and the caller has commit() run
// elsewhere before it reports the change as done. The older form (threading::WriterLock on
// stateMutex, assign, save() under the lock) still works but holds the lock across the write, so
// every reader waits for the disk meanwhile.
//
// Writes that must agree: every write of the contract file holds writeMutex, and so does every
// write of a record beside it whose content must agree with the contract file's (the Charge's
// record, agent/loops/pending_charge.h). A component that writes both files in an order of its
// own holds writeMutex across the change in memory and both writes (commitHeld), so that no other
// thread's write of either file falls between them: what is on disk at any moment is what one
// such sequence left, never a mix of its new record and another writer's copy of its new state.
//
// Lock order: writeMutex, then pairingMutex, then stateMutex, then saveMutex_. Never call a
// pairing operation while holding stateMutex (writing the setup file takes stateMutex shared for
// the address). The CoAP mutex, where a handler holds it, comes before all of them, except
// writeMutex, which is never taken under it (it is held across writes to stable storage).
//
// Files are written through writeFile, so another process reading them sees either the old or
// the new content, never a torn one. The contract file and the setup file are flushed to stable
// storage on every write.
//
// The heartbeat lives in a file of its own, the setup file's path with ".heartbeat" appended
// ({"heartbeatAt": <Unix seconds>}). It is rewritten every 2 s without a flush: on a router's
// flash an fsync every 2 s costs, and the heartbeat is worthless after 10 s anyway. A power cut
// may leave that file empty or stale, which only makes `setup` think for a moment that the
// service is not running. The setup file, which holds the pairing code and the node, is never
// replaced by a heartbeat, so no power cut can cost the pairing. Readers (load, update) take the
// later of the two files' heartbeats into `pairing.heartbeatAt`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/device_state.h"
#include "foundation/device_state_repository.h"
#include "platform/thread_safety.h"

namespace infrastructure::storage {

class FileDeviceState : public application::ports::DeviceStateRepository {
 public:
  FileDeviceState() = default;
  FileDeviceState(const FileDeviceState&) = delete;
  FileDeviceState& operator=(const FileDeviceState&) = delete;

  // Held across every write of the contract file and of the records that must agree with it
  // (above); never under the CoAP mutex.
  threading::Mutex writeMutex ACQUIRED_BEFORE(pairingMutex, stateMutex);
  // Guards `pairing` and the writing of the setup file.
  mutable threading::Mutex pairingMutex ACQUIRED_BEFORE(stateMutex);
  // Guards `state`: shared for reading and for flush, exclusive for changes and update.
  mutable threading::SharedMutex stateMutex;

  // The live device record.
  DeviceState state GUARDED_BY(stateMutex);
  // The current pairing record. `code` alone is also read without the lock, by the main-loop
  // thread, the only one that writes it (hasPairingCode).
  PairingState pairing GUARDED_BY(pairingMutex);
  // Resolved file paths ("" = no file). Set by init/load before other threads exist, then fixed.
  std::string contractPath;
  std::string setupPath;

  // For the service, once at start-up before other threads exist: load() and then flush(), so
  // the contract file holds the record at once (nothing is written when its path is empty).
  // Throws what flush throws.
  void init(const std::string& contract, const std::string& setup, const std::string& elector,
            const std::string& vendor, const std::string& deviceAPI, const std::string& dtype,
            const std::string& version) override;

  // init without the write-back, for processes that only look at the files (setup, status):
  //  1. resolves both paths (resolveStatePath); a contract, setup or heartbeat file that is there
  //     but cannot be had (it cannot be opened or read, or is not a regular file: readFile's
  //     FileUnreadable, or entryExists's error) ends the process with FATAL "FileDeviceState:
  //     failed to read <contract|setup|heartbeat> file: <error>" and exit code 1: such a file is
  //     neither absent nor one with bad content;
  //  2. reads the setup file (missing or invalid: treated as absent, silently);
  //  3. reads the contract file when it is a regular file; when it cannot be read, parsed or
  //     converted, ends the process with FATAL "FileDeviceState: failed to read contract file:
  //     <error>" and exit code 1 (logFatal: no destructor runs); <error> never quotes the file's
  //     bytes ("not JSON (syntax error at byte <n>)" for malformed text);
  //  4. without a contract file: a fresh record (defaultDeviceState) that takes the setup file's
  //     address (an existing contract file never takes it here);
  //  5. the pairing record := the setup file's, when it was read;
  //  6. an empty name := the host name (may stay empty when that cannot be read);
  //  7. elector, vendor, deviceAPI, dtype, version := the arguments; nodeIpPort := "".
  // Takes no lock.
  void load(const std::string& contract, const std::string& setup, const std::string& elector,
            const std::string& vendor, const std::string& deviceAPI, const std::string& dtype,
            const std::string& version);

  // save() under writeMutex and stateMutex taken shared.
  void flush() override EXCLUDES(writeMutex, stateMutex);

  // Reloads both files, to follow the service from another process; writes nothing.
  //  - contract file (when it is a regular file): replaces the whole record under stateMutex;
  //    on any error logs ERROR "FileDeviceState::update device: <error>" and keeps the record;
  //  - setup file (when it was read): the pairing record := the file's; when the record's address
  //    is empty, it takes the file's non-empty address.
  void update() override;

  // Writes the record to the contract file (nothing when contractPath is empty). Takes no lock
  // of the caller's: the caller holds writeMutex and stateMutex (exclusive after a change, shared
  // in flush). On failure logs ERROR "FileDeviceState::save: <error>" and rethrows; the file keeps
  // its previous content.
  void save() REQUIRES(writeMutex) REQUIRES_SHARED(stateMutex) EXCLUDES(saveMutex_);

  // The locked change: runs fn(state) with stateMutex held exclusively. When fn returns true the
  // record changed, and it is on stable storage when change() returns (commit() after the lock
  // is released). Returns fn's result. Throws what commit() throws; the change stays in memory.
  template <typename Fn>
  bool change(Fn&& fn) EXCLUDES(writeMutex, stateMutex, saveMutex_) {
    if (!changeInMemory(std::forward<Fn>(fn))) return false;
    commit();
    return true;
  }

  // change() without the write: the caller must see commit() run before it reports the change
  // as done. Never waits for a disk (only for the lock, which no write holds).
  template <typename Fn>
  bool changeInMemory(Fn&& fn) EXCLUDES(stateMutex) {
    {
      threading::WriterLock lock(stateMutex);
      if (!fn(state)) return false;
      ++changeSerial_;
    }
    noteChange();
    return true;
  }

  // Change notices, for a thread that has nothing to do until the record changes (a loop waiting
  // for the device's address or node) and would otherwise look again and again. Every change in
  // memory (changeInMemory, load, update) counts one more; take the count before reading what the
  // wait is about, so that a change in between is not missed.
  uint64_t changeCount() const EXCLUDES(noticeMutex_);
  // Sleeps until the count differs from `seen`, `deadline` passes or `giveUp()` is true when
  // wakeWaiters() runs. giveUp runs under the notice mutex: it may only read a flag of its own.
  void waitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& giveUp) const EXCLUDES(noticeMutex_);
  // Wakes every waitForChange to ask its giveUp (a loop that stops sets its flag first).
  void wakeWaiters() const EXCLUDES(noticeMutex_);

  // Writes the record as it is now to the contract file, durably, unless a write since the last
  // change has done so already. stateMutex is taken shared only to copy the record, never across
  // the write; writes are serialised and a file never goes back to an older record. On failure
  // logs ERROR "FileDeviceState::save: <error>" and throws. Takes writeMutex for the write;
  // commitHeld() is the same for a caller that holds it already.
  void commit() EXCLUDES(writeMutex, stateMutex, saveMutex_);
  void commitHeld() REQUIRES(writeMutex) EXCLUDES(stateMutex, saveMutex_);

  // A copy of the whole record (stateMutex shared).
  DeviceState snapshot() const EXCLUDES(stateMutex);

  // Runs fn(record) with stateMutex held shared and returns its result: for a reader that needs a
  // field or two, where copying the whole record (owners and all) would cost more than the use.
  // fn must not keep the reference, nor take stateMutex or a lock ordered before it.
  template <typename Fn>
  decltype(auto) read(Fn&& fn) const EXCLUDES(stateMutex) {
    threading::ReaderLock lock(stateMutex);
    return std::forward<Fn>(fn)(static_cast<const DeviceState&>(state));
  }

  // The record has a contract address (stateMutex shared).
  bool hasAddress() const EXCLUDES(stateMutex);

  // True when normalizeKey(key) is non-empty and equals the normalised devicePublicKey (the
  // contract's device key counts as an owner) or the normalised form of a non-empty key of
  // ownerPublicKeys (stateMutex shared).
  bool isOwner(const std::string& key) const EXCLUDES(stateMutex);

  // A pairing code is under way. No lock: see `pairing`.
  bool hasPairingCode() const NO_THREAD_SAFETY_ANALYSIS;

  // Sets the four pairing texts (heartbeatAt unchanged) and rewrites the setup file
  // (pairingMutex). A failed write leaves the record changed in memory and throws.
  void setPairing(const std::string& code, const std::string& nodeIpPort,
                  const std::string& nodeAddress, const std::string& status)
      EXCLUDES(pairingMutex, stateMutex);

  // Empties the four pairing texts, keeps heartbeatAt, rewrites the setup file (pairingMutex).
  void clearPairing() EXCLUDES(pairingMutex, stateMutex);

  // heartbeatAt := the current Unix seconds; rewrites the heartbeat file (not the setup file) only
  // when the value changed, without flushing it to stable storage. pairingMutex. A failed write
  // leaves the new value in memory and throws.
  void touchHeartbeat() EXCLUDES(pairingMutex, stateMutex);

  // The heartbeat file of a setup file path ("" for "").
  static std::string heartbeatPathFor(const std::string& setupPath);

 private:
  // Reads the setup file into *address and *record. False when there is no setup file or it
  // cannot be read or parsed, or `address` is neither missing, null nor a string, or a pairing
  // member has the wrong type. A top-level value that is not an object reads as an empty file.
  bool readSetupFile(std::string* address, PairingState* record) const;

  // Rewrites the setup file from `pairing` and the record's address, durably. pairingMutex must
  // be held; takes stateMutex shared.
  void writeSetupFile() REQUIRES(pairingMutex) EXCLUDES(stateMutex);

  // Writes `text`, the record as of change `serial`; unless `always`, only when no copy as new
  // was written already.
  void writeContract(const std::string& text, uint64_t serial, bool always) REQUIRES(writeMutex)
      EXCLUDES(saveMutex_);

  // The heartbeat file's value; 0 when it is missing or unreadable.
  int64_t readHeartbeatFile() const;

  // Reads, parses and converts the contract file.
  DeviceState readContractFile() const;

  // The contract file's text of `record`; logs and rethrows when it cannot be made.
  static std::string contractText(const DeviceState& record);

  // Serialises the writes of the contract file.
  threading::Mutex saveMutex_ ACQUIRED_AFTER(stateMutex);
  // Changes made through change()/changeInMemory() so far.
  uint64_t changeSerial_ GUARDED_BY(stateMutex) = 0;
  // The change whose record the contract file holds.
  uint64_t savedSerial_ GUARDED_BY(saveMutex_) = 0;

  // Counts a change and wakes the threads waiting for one.
  // noticeMutex_ is a leaf: it may be taken under any other lock of the store, and nothing but a
  // waiter's giveUp (its own flag) is taken under it.
  void noteChange() EXCLUDES(noticeMutex_);
  mutable threading::Mutex noticeMutex_;
  mutable std::condition_variable_any noticed_;
  uint64_t notices_ GUARDED_BY(noticeMutex_) = 0;
};

// The process's store, empty until start-up fills it.
extern FileDeviceState fileDeviceState;

}  // namespace infrastructure::storage
