// Local events and the start report as the node receives them: the signed bodies (signatures
// checked with libsodium against the device key), when nothing is sent, and how failures end.
#include "agent/loops/event_reporting.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/node/node_client.h"
#include "agent/services_node_fixture.h"
#include "foundation/crypto/sodium_crypto.h"
#include "foundation/helpers.h"
#include "foundation/log.h"
#include "ton/address.h"
#include "ton/messages.h"

namespace {

using application::EventReporting;
using application::LocalEventDispatch;
using servicestest::kDeviceAddress;
using servicestest::NodeCall;
using servicestest::ScriptedNode;

// The endpoint stored as the device's nodeIpPort and the one the scripted node answers at. Every
// call is checked against it.
const std::string kNode = "node-1:5683";

// Checks a detached Ed25519 signature against the device's public signing key. The size checks
// come first, so a short or long signature or key returns false instead of giving libsodium
// buffers of the wrong size.
bool verifiesWithDeviceKey(const std::vector<uint8_t>& message, const std::vector<uint8_t>& sig) {
  const std::vector<uint8_t> pk =
      hex_decode(infrastructure::crypto::deviceCrypto().publicSignHex());
  return sig.size() == crypto_sign_BYTES && pk.size() == crypto_sign_PUBLICKEYBYTES &&
         crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pk.data()) == 0;
}

class EventReportingTest : public servicestest::NodeServicesTest {
 protected:
  // Puts the device in the state in which dispatch proceeds: registered address, known node
  // endpoint, events on. The script gives an empty reply to "event" and sequence number 41 to
  // "/device/seqno".
  EventReportingTest() {
    changeState([](DeviceState& s) {
      s.address = kDeviceAddress;
      s.nodeIpPort = kNode;
      s.events = true;
    });
    node_.answer(kNode, "event", "");
    node_.answer(kNode, "/device/seqno", R"({"sn":"41"})");
  }
  // Clears debugEnabled so that DEBUG output cannot carry into later tests if logOf was left
  // early.
  ~EventReportingTest() override { debugEnabled = false; }

  // Runs `fn` with DEBUG lines on and returns what it logged.
  template <typename F>
  static std::string logOf(F&& fn) {
    // DEBUG is switched on before capturing and off again before the capture is read, so only fn's
    // lines are collected.
    debugEnabled = true;
    testing::internal::CaptureStderr();
    fn();
    debugEnabled = false;
    return testing::internal::GetCapturedStderr();
  }

  ScriptedNode node_;
};

TEST_F(EventReportingTest, LocalEventIsPostedSignedToTheNode) {
  const int64_t before = nowSeconds();
  const std::string log =
      logOf([&] { LocalEventDispatch::dispatch(node_, "door", R"({"open": true, "n": [1, 2]})"); });
  const int64_t after = nowSeconds();
  const auto posts = node_.calls("event");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].hostport, kNode);
  const nlohmann::json body = nlohmann::json::parse(posts[0].body);
  // Compact, members sorted.
  EXPECT_EQ(body.dump(), posts[0].body);
  EXPECT_EQ(body.at("address"), kDeviceAddress);
  EXPECT_EQ(body.at("name"), "door");
  EXPECT_EQ(body.at("ev"), "door");
  EXPECT_EQ(body.at("data"), nlohmann::json::parse(R"({"n":[1,2],"open":true})"));
  const std::string ts = body.at("ts").get<std::string>();
  ASSERT_FALSE(ts.empty());
  // ts is a decimal count of seconds and must fall between the clock readings taken around the
  // dispatch.
  EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GE(std::stoll(ts), before);
  EXPECT_LE(std::stoll(ts), after);
  // The signature covers the SHA-256 of address, ts and name.
  const std::string signedText = kDeviceAddress + ts + "door";
  std::vector<uint8_t> digest(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(digest.data(), reinterpret_cast<const uint8_t*>(signedText.data()),
                     signedText.size());
  const std::string sig = body.at("sig").get<std::string>();
  // 128 hex characters decode to 64 bytes, the size of an Ed25519 signature.
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_TRUE(verifiesWithDeviceKey(digest, hex_decode(sig)));
  EXPECT_NE(log.find("[INFO ] LocalEventDispatch: sent event 'door'"), std::string::npos);
}

TEST_F(EventReportingTest, ANameCannotWriteLinesIntoTheLog) {
  // The name holds a newline, a fake timestamped ERROR line and an ANSI escape.
  const std::string name = "x\n2026-01-01T00:00:00Z [ERROR] forged\x1b[2J";
  const std::string log = logOf([&] { LocalEventDispatch::dispatch(node_, name, "{}"); });
  // In the log each control byte (the newline and ESC) is replaced by '?', so the forged text
  // stays inside one quoted line.
  EXPECT_NE(log.find("sent event 'x?2026-01-01T00:00:00Z [ERROR] forged?[2J'"), std::string::npos)
      << log;
  // The only newline is the one ending the single log line.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  ASSERT_EQ(node_.calls("event").size(), 1u);
  // The name is sent to the node unchanged; only the log form is altered.
  EXPECT_EQ(nlohmann::json::parse(node_.calls("event")[0].body).at("name"), name);
}

TEST_F(EventReportingTest, DataThatIsNotAnObjectIsSentEmpty) {
  // Arrays, strings, numbers, null, broken or truncated JSON, trailing text and comments all count
  // as not an object.
  const char* const texts[] = {"[1,2]", "\"text\"", "42",          "null",      "not json",
                               "",      "{\"a\":1", "{} trailing", "/* c */ {}"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    LocalEventDispatch::dispatch(node_, "e", text);
  }
  const auto posts = node_.calls("event");
  ASSERT_EQ(posts.size(), std::size(texts));
  for (const NodeCall& post : posts) {
    // Each post is still made, with data replaced by an empty object.
    EXPECT_EQ(nlohmann::json::parse(post.body).at("data"), nlohmann::json::object());
  }
}

// Each case stops before any traffic and writes exactly one line that names the reason: switch
// off, no address or empty name.
TEST_F(EventReportingTest, EventsThatAreNotForwarded) {
  struct Case {
    const char* what;
    bool events;
    const char* address;
    const char* name;
    const char* line;  // the one log line
  };
  const Case cases[] = {
      {"switch off", false, "0:dd", "door",
       "[DEBUG] LocalEventDispatch: events flag off, skipping 'door'"},
      {"not registered", true, "", "door",
       "[DEBUG] LocalEventDispatch: device not yet registered, skipping 'door'"},
      {"empty name", true, "0:dd", "", "[WARN ] LocalEventDispatch: empty event name, skipping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    changeState([&](DeviceState& s) {
      s.events = c.events;
      s.address = c.address;
    });
    const std::string log = logOf([&] { LocalEventDispatch::dispatch(node_, c.name, "{}"); });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // nothing else
  }
  // Across all three cases no call reached the scripted node.
  EXPECT_TRUE(node_.calls().empty());
}

// A missing endpoint is refused at DEBUG without an ERROR. A node error reply is logged at ERROR
// and the event is not sent again.
TEST_F(EventReportingTest, NodeFailuresAreLoggedAndTheEventDropped) {
  // No node endpoint stored: the real client's own refusal, before any traffic.
  changeState([](DeviceState& s) { s.nodeIpPort.clear(); });
  std::string log =
      logOf([] { LocalEventDispatch::dispatch(infrastructure::coap::nodeClient, "door", "{}"); });
  EXPECT_NE(log.find("[DEBUG] LocalEventDispatch: node endpoint not yet resolved, skipping 'door'"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos);

  changeState([](DeviceState& s) { s.nodeIpPort = kNode; });
  // The handler throws an error response with code 163, which the message logged by dispatch must
  // carry.
  node_.on(kNode, "event",
           [](const NodeCall&) -> std::string { throw ScriptedNode::errorResponse("busy", 163); });
  log = logOf([&] { LocalEventDispatch::dispatch(node_, "door", "{}"); });
  EXPECT_NE(log.find("[ERROR] LocalEventDispatch: error sending event 'door': NodeClient: error "
                     "response 163: busy"),
            std::string::npos)
      << log;
  EXPECT_EQ(node_.calls("event").size(), 1u);  // not retried
}

// Fetches the sequence number with the device address as query "a", then posts the signed start
// body. vu is the expiry, now plus 300 seconds, bounded here by the clock readings around the
// call.
TEST_F(EventReportingTest, StartReportCarriesASignedReportStart) {
  changeState([](DeviceState& s) { s.version = "3.1.4"; });
  const int64_t before = nowSeconds();
  const std::string log = logOf([&] { EventReporting::sendStart(node_); });
  const int64_t after = nowSeconds();
  const auto seqno = node_.calls("/device/seqno");
  ASSERT_EQ(seqno.size(), 1u);
  EXPECT_EQ(seqno[0].hostport, kNode);
  EXPECT_EQ(seqno[0].query.at("a"), kDeviceAddress);
  const auto posts = node_.calls("event");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].hostport, kNode);
  const nlohmann::json body = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(body.dump(), posts[0].body);
  const std::string publicKey = infrastructure::crypto::deviceCrypto().publicSignHex();
  EXPECT_EQ(body.at("a"), kDeviceAddress);
  EXPECT_EQ(body.at("ev"), "start");
  EXPECT_EQ(body.at("k"), publicKey);
  EXPECT_EQ(body.at("sn"), "41");
  EXPECT_EQ(body.at("ver"), "3.1.4");
  // The expiry must be sent as an unsigned JSON number, not as text.
  ASSERT_TRUE(body.at("vu").is_number_unsigned());
  const auto validUntil = body.at("vu").get<uint32_t>();
  EXPECT_GE(validUntil, before + 300);
  EXPECT_LE(validUntil, after + 300);
  // What the contract checks: the device key's signature of the envelope that binds a
  // ReportStart of this version to the contract, the sequence number and the expiry.
  const auto digest = infrastructure::ton::signedEnvelopeHash(
      infrastructure::ton::parseAddress(kDeviceAddress), hex_decode_fixed(publicKey), 41,
      validUntil, infrastructure::ton::reportStartBody("3.1.4")->hash());
  // Unlike the hex "sig" of a local event, the start signature "s" is base64.
  EXPECT_TRUE(verifiesWithDeviceKey({digest.begin(), digest.end()},
                                    base64_decode(body.at("s").get<std::string>())));
  EXPECT_NE(log.find("[INFO ] EventReporting::sendStart: reported on-chain start (seqno=41)"),
            std::string::npos)
      << log;
}

TEST_F(EventReportingTest, StartReportWithEventsOffSendsAndLogsNothing) {
  // With events off not even the sequence number is fetched, and nothing is logged.
  changeState([](DeviceState& s) { s.events = false; });
  EXPECT_EQ(logOf([&] { EventReporting::sendStart(node_); }), "");
  EXPECT_TRUE(node_.calls().empty());
}

// Each failure is caught inside sendStart and logged at ERROR, and no event is posted.
TEST_F(EventReportingTest, StartReportFailuresAreLoggedNotThrown) {
  struct Case {
    const char* what;
    const char* seqnoReply;  // nullptr: the node does not answer
    const char* version;
    const char* error;
  };
  // One byte over the 127-byte limit named in the expected error.
  const std::string longVersion(128, 'v');
  const Case cases[] = {
      {"no answer", nullptr, "1",
       "EventReporting::sendStart: NodeClient: no response from node-1:5683"},
      {"bad seqno", R"({"sn":"-1"})", "1",
       "EventReporting::sendStart: NodeClient::fetchDeviceSeqno"},
      {"version too long", R"({"sn":"1"})", longVersion.c_str(),
       "EventReporting::sendStart: buildSignedReportStart: version text exceeds 127 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh node for each case keeps earlier calls from counting. The "no answer" case leaves
    // the seqno route unscripted.
    ScriptedNode node;
    node.answer(kNode, "event", "");
    if (c.seqnoReply != nullptr) node.answer(kNode, "/device/seqno", c.seqnoReply);
    changeState([&](DeviceState& s) { s.version = c.version; });
    std::string log;
    EXPECT_NO_THROW(log = logOf([&] { EventReporting::sendStart(node); }));
    EXPECT_NE(log.find(std::string("[ERROR] ") + c.error), std::string::npos) << log;
    EXPECT_TRUE(node.calls("event").empty());
  }
}

}  // namespace
