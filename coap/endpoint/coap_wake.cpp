// The wake hook and the notes of new work that run it. A layer that schedules work notes its
// deadline here, and a driver asleep on a later one is woken. Only comparing with the deadline
// last reported happens here; asking every layer for its deadline (Coap_NextDeadline) is the
// endpoint's, so the layers reach this file without reaching back up to themselves.

#include <cstdint>

#include "coap/endpoint/coap.h"

Timespec Coap_ExpiryDeadline(const Timespec* deadline) {
  constexpr int64_t kSlackNs = COAP_EXPIRY_SLACK_MS * 1000000;
  Timespec rounded = *deadline;
  const int64_t over = rounded.nanoseconds % kSlackNs;
  if (over != 0) Timespec_AddNs(&rounded, kSlackNs - over);
  return rounded;
}

void Coap_SetWakeHook(struct Coap* coap, CoapWakeHook hook, void* arg) {
  if (coap == nullptr) return;
  coap->wakeHook = hook;
  coap->wakeArg = arg;
}

bool Coap_HasWakeHook(const struct Coap* coap) {
  return coap != nullptr && coap->wakeHook != nullptr;
}

void Coap_NoteDeadline(struct Coap* coap, const Timespec* deadline) {
  if (coap == nullptr || deadline == nullptr) return;
  if (!Timespec_Less(deadline, &coap->knownDeadline)) return;
  coap->knownDeadline = *deadline;
  if (coap->wakeHook != nullptr) coap->wakeHook(coap->wakeArg);
}

void Coap_NoteExpiry(struct Coap* coap, const Timespec* deadline) {
  if (deadline == nullptr) return;
  const Timespec rounded = Coap_ExpiryDeadline(deadline);
  Coap_NoteDeadline(coap, &rounded);
}
