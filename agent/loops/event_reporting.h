// Events the device reports to its node, both as a signed POST "event":
//
//  - Local events. Programs on the device (and `corvane emit`) hand the service a named event
//    through the local channel (agent/loops/local_event_channel.h); LocalEventDispatch::dispatch
//    forwards each one, while the contract's `events` switch is on and the device has a contract
//    address, with the body (compact, members sorted)
//      {"address":<contract address>,"data":<object>,"ev":<name>,"name":<name>,
//       "sig":<signDigestHex(address + ts + name)>,"ts":"<Unix seconds>"}
//    Events are not queued or retried: one that comes while `events` is off, before the device is
//    registered, without a node endpoint, or whose POST fails is dropped after its log line.
//
//  - The start report. Once per process, after the first successful registration, the main loop
//    calls EventReporting::sendStart, which (with `events` on) reports the start on chain: a
//    signed ReportStart (ton/messages.h) for the contract's next sequence number, posted as
//      {"a":<contract>,"ev":"start","k":<public key hex>,"s":<signature base64>,
//       "sn":"<seqno>","ver":<version>,"vu":<now + 300, 32 bits>}
//
// Both read the device state through a snapshot and use a node client, which serialises what it
// must itself; they hold no lock of their own and catch their own failures (logging them), so a
// caller's thread or loop never ends through them.
#pragma once

#include <string>

namespace infrastructure::coap {
class NodeClient;
}

namespace application {

class LocalEventDispatch {
 public:
  // Forwards one local event through the process's node client (or `client`) to the node
  // endpoint of the device state. Never throws. Log lines:
  //   DEBUG "LocalEventDispatch: events flag off, skipping '<name>'"
  //   DEBUG "LocalEventDispatch: device not yet registered, skipping '<name>'"
  //   WARN  "LocalEventDispatch: empty event name, skipping"
  //   INFO  "LocalEventDispatch: sent event '<name>'"
  //   DEBUG "LocalEventDispatch: node endpoint not yet resolved, skipping '<name>'"
  //   ERROR "LocalEventDispatch: error sending event '<name>': <text>"
  // `dataText` that is not a JSON object is sent as {}. In the log lines, control characters of the
  // name show as '?' (the node gets the name as it is).
  static void dispatch(const std::string& name, const std::string& dataText);
  static void dispatch(const infrastructure::coap::NodeClient& client, const std::string& name,
                       const std::string& dataText);
};

class EventReporting {
 public:
  // Sends the start report when the device state's `events` is on; with it off, returns without
  // a word. Fetches the sequence number from the state's node endpoint and posts there. Never
  // throws: success is INFO "EventReporting::sendStart: reported on-chain start (seqno=<n>)",
  // any failure ERROR "EventReporting::sendStart: <text>". Nothing is retried. While a Charge holds
  // the contract's seqno (agent/loops/pending_charge.h) nothing is signed (INFO "...: a Charge
  // holds seqno=<n> until it settles; the start report waits") and it returns false: the attempt
  // is still to be made. True otherwise.
  static bool sendStart();
  static bool sendStart(const infrastructure::coap::NodeClient& client);
};

}  // namespace application
