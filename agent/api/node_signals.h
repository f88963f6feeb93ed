// The node's two resources, "/sync" and "/charge-nudge" (POST): signals by which the node speaks
// for the device's contract.
//
//   "/sync"          the node's synchronisation signal; pins the node's key the first time, then
//                    asks for a state-proof pull; answers {"re": "<regEpoch>"}, 2.05
//   "/charge-nudge"  the node's tariff and paid-until time, cached for the charge loop; answers
//                    "{}", 2.04. While a Charge the device signed may still land (PendingCharge,
//                    agent/loops/pending_charge.h), a paidUntil older than the one recorded for
//                    that Charge is not stored (the tariff and group are) but remembered for when
//                    the Charge can no longer land: the node may read a chain that has not applied
//                    the Charge yet. The charge loop settles the Charge; the handler never asks the
//                    node anything.
//
// Node authority: the body carries the device's own "address", the node's "nodePubKey" (hex) and
// "signature", the node's Ed25519 signature (base64) of the UTC minute stamp "%Y-%m-%d %H:%M" of
// the current or the previous minute. A successful registration opens a pin window
// (`nodePinWindowUntil`) and clears the pinned key; within it the first "/sync" pins the key it
// carries, which also needs an owner's signature ("oapk" key, "oas" signature) of the node-pin
// digest. Afterwards both resources accept only the pinned key. Both refuse "wrong device
// address" while the device has no address. Since the node signs only the minute stamp, an
// accepted body is remembered while its stamp lasts (application::NodeSignalReplayGuard): the
// same body again, from wherever it comes, is refused 4.01 "replayed request" and changes nothing
// (5.03 "too many node signals" when the guard is full of live bodies).
//
// Each runs in three steps: the checks (which record the body as accepted), the change of the
// record in memory, and the write of the contract file (two flushes to stable storage; for a
// nudge, also the Charge's record first) with the answer. The write holds the store's writeMutex
// (foundation/storage/file_device_state.h), so it waits while the charge loop writes its two
// files: never between them. prepareSync and
// prepareChargeNudge make the first two and hand the third back; sync and chargeNudge run all three
// on the calling thread (the relay's way); the server runs the last on a worker thread
// (serveWriteOnWorker, agent/api/server_resources.h). The answer therefore leaves only once the
// record is on stable storage (5.00 with the error when the write fails; the change stays in
// memory).
//
// The state-proof pull that an accepted "/sync" asks for is only requested here
// (application::StateProofPullRequest), after the write: the state-proof thread makes it, since
// the node request it needs must not run under the CoAP mutex. This holds for a relayed "/sync"
// too.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "agent/api/request_reply.h"
#include "foundation/device_state.h"

namespace deviceapi {

// All three steps on the calling thread. Block for the write of the record.
void sync(const Request& request, Reply* reply);
void chargeNudge(const Request& request, Reply* reply);

// The checks and the change in memory. A refusal is answered in *reply and gives an empty
// function (nothing is written then, and the body is not remembered when the change failed);
// otherwise *reply is untouched and the returned step writes the record and answers. Does not
// block beyond the record's and the guard's mutexes. Its INFO line "deviceapi::charge-nudge:
// cached tariff (period=%u) paidUntil=%lld" is written by the last step, limited (logLimited),
// followed, when a pending Charge held paidUntil, by "deviceapi::charge-nudge: paidUntil stays
// <kept> while a Charge may still land (the nudge's <paidUntil> is kept for when it cannot)".
FinishStep prepareSync(const Request& request, Reply* reply);
FinishStep prepareChargeNudge(const Request& request, Reply* reply);

// The UTC minute stamp "%Y-%m-%d %H:%M" of `unixTime` (16 characters); "" when the time cannot
// be converted.
std::string minuteStamp(int64_t unixTime);

// Whether `signatureBase64` is the Ed25519 signature by `nodeKeyHex` of the minute stamp of
// `unixTime` (its raw bytes, not hashed). False for undecodable input, never an exception.
bool verifyMinuteStamp(const std::string& nodeKeyHex, const std::string& signatureBase64,
                       int64_t unixTime);

// The change of an accepted "/sync" in memory (FileDeviceState::changeInMemory): stores
// `nodePubKey` as the pinned key when none is pinned. Returns false, changing nothing, when the
// record no longer matches `checked`, the snapshot on which the request was checked: another key
// was pinned meanwhile, or `regEpoch` or `nodePinWindowUntil` moved (a registration ran). True
// also when the key was pinned already: the record is then written all the same.
bool applyNodePin(const std::string& nodePubKey, const DeviceState& checked);

// applyNodePin, then FileDeviceState::commit (also when nothing changed). Throws what commit
// throws; the key then stays stored in memory.
bool commitNodePin(const std::string& nodePubKey, const DeviceState& checked);

// The node-pin digest that an owner signs to authorise a first pin: SHA-256 of
// "corvane-node-pin" NUL address NUL nodePubKey NUL regEpoch (8 bytes, big-endian).
std::array<uint8_t, 32> nodePinDigest(const std::string& address, const std::string& nodePubKey,
                                      uint64_t regEpoch);

}  // namespace deviceapi
