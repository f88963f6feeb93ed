// Handlers that throw: the caller's code must not take the endpoint (or the thread that drives
// it) down with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "coap/endpoint/coap.h"
#include "coap/endpoint_test_support.h"

namespace {

using coaptest::MessagePtr;
using coaptest::RawPeer;
using coaptest::TestEndpoint;

int throwing(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage* response, void*) {
  CoAPMessage_SetCode(response, COAP_CODE_CONTENT);
  CoAPMessage_SetPayloadString(response, "half made");
  throw std::runtime_error("boom\n[ERROR] forged");
}

int throwingOther(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage*, void*) {
  throw 42;  // not a std::exception
}

int fine(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage* response, void*) {
  CoAPMessage_SetCode(response, COAP_CODE_CONTENT);
  CoAPMessage_SetPayloadString(response, "ok");
  return 0;
}

struct Calls {
  int count = 0;
  int lastStatus = -1;
};

void throwingReply(struct Coap*, int, int status, struct CoAPMessage*, void* arg) {
  auto* calls = static_cast<Calls*>(arg);
  ++calls->count;
  calls->lastStatus = status;
  throw std::runtime_error("reply handler failed");
}

// A throwing resource is answered 5.00 without its half-made body, the error is logged on one
// line, and the endpoint goes on serving: the same resource again, and the others.
TEST(ThrowingHandlers, ResourceIsAnswered500AndTheEndpointKeepsServing) {
  TestEndpoint ep;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/throws", COAP_METHOD_GET, throwing, nullptr), 0);
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/odd", COAP_METHOD_GET, throwingOther, nullptr), 0);
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/fine", COAP_METHOD_GET, fine, nullptr), 0);
  RawPeer peer;

  testing::internal::CaptureStderr();
  for (const char* path : {"/throws", "/odd", "/throws"}) {
    MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, path);
    peer.send(req.get(), ep.address());
    ep.pump(50);
    MessagePtr reply = peer.receive(2000);
    ASSERT_NE(reply, nullptr) << path;
    EXPECT_EQ(reply->code, COAP_CODE_INTERNAL_SERVER_ERROR) << path;
    EXPECT_EQ(reply->payloadLength, 0u) << path;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // Three throws within a second: one line of the kind (a loaded machine may run past the
  // second, and then writes one more, counting what it left out); its text stays inside it.
  const std::string first =
      "[ERROR] [ReqLayer_OnReceive] resource handler threw: boom\\x0a[ERROR] forged\n";
  EXPECT_EQ(log.substr(0, first.size()), first) << log;
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_EQ(log.find("\n[ERROR] forged"), std::string::npos) << log;

  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/fine");
  peer.send(req.get(), ep.address());
  ep.pump(50);
  MessagePtr reply = peer.receive(2000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, COAP_CODE_CONTENT);
  EXPECT_EQ(coaptest::payloadText(reply.get()), "ok");
}

// A response handler that throws on its reply: the call counts as made, and the endpoint takes
// the next request and its reply as usual.
TEST(ThrowingHandlers, ResponseHandlerThrowingOnItsReply) {
  TestEndpoint ep;
  RawPeer peer;
  Calls calls;
  for (int round = 1; round <= 2; ++round) {
    MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/x");
    const SockAddr to = peer.address();
    ASSERT_EQ(CoAPMessage_SetSockAddr(req.get(), &to), 0);
    CoAPMessage_SetHandler(req.get(), throwingReply, &calls);
    ASSERT_EQ(ep.send(req.get()), 0);
    MessagePtr got = peer.receive(2000);
    ASSERT_NE(got, nullptr);
    MessagePtr ack(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, got->messageId, 0));
    ASSERT_EQ(CoAPMessage_CopyToken(ack.get(), got.get()), 0);
    peer.send(ack.get(), ep.address());
    ep.pump(50);
    EXPECT_EQ(calls.count, round);
    EXPECT_EQ(calls.lastStatus, 0);
  }
}

// A request sent as NON can never be matched: its handler's status-1 call is made as the
// outermost call leaves the endpoint (from a scope's destructor). A throw there would end the
// process; it is caught like any other.
TEST(ThrowingHandlers, ResponseHandlerThrowingOnItsStatus1Call) {
  TestEndpoint ep;
  RawPeer peer;
  Calls calls;
  MessagePtr req = coaptest::request(COAP_TYPE_NON, COAP_CODE_GET, "/x");
  const SockAddr to = peer.address();
  ASSERT_EQ(CoAPMessage_SetSockAddr(req.get(), &to), 0);
  CoAPMessage_SetHandler(req.get(), throwingReply, &calls);
  ASSERT_EQ(ep.send(req.get()), 0);
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.lastStatus, 1);
  EXPECT_EQ(ep.pump(20), 0);  // the endpoint still takes calls
}

}  // namespace
