// Requests and their replies: two endpoints in one process, which reply matches which request,
// and the promise that a response handler runs at most once (exactly once for a request that
// Coap_Send accepted).

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coap/endpoint/coap.h"
#include "coap/endpoint_test_support.h"

namespace {

using coaptest::MessagePtr;
using coaptest::RawPeer;
using coaptest::Recorder;
using coaptest::TestEndpoint;

int hello(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage* response, void*) {
  CoAPMessage_SetCode(response, COAP_CODE_CONTENT);
  CoAPMessage_SetPayloadString(response, "hello from B");
  return 0;
}

// A request from `ep` to `to`, with the recorder as its response handler.
MessagePtr sendRequest(TestEndpoint& ep, const SockAddr& to, Recorder* recorder,
                       uint8_t type = COAP_TYPE_CON) {
  MessagePtr req = coaptest::request(type, COAP_CODE_GET, "/hello");
  EXPECT_EQ(CoAPMessage_SetSockAddr(req.get(), &to), 0);
  EXPECT_EQ(CoAPMessage_SetHandler(req.get(), Recorder::handler, recorder), 0);
  EXPECT_EQ(ep.send(req.get()), 0) << std::strerror(errno);
  return req;
}

// The piggybacked reply a server would send to `req`.
MessagePtr replyTo(const struct CoAPMessage* req, uint8_t type = COAP_TYPE_ACK,
                   uint8_t code = COAP_CODE_CONTENT, bool withToken = true) {
  MessagePtr reply(CoAPMessage(type, code, req->messageId, 0));
  if (withToken) CoAPMessage_CopyToken(reply.get(), req);
  if (code != COAP_CODE_EMPTY) CoAPMessage_SetPayloadString(reply.get(), "answer");
  return reply;
}

TEST(EndpointExchange, TwoEndpointsInOneProcessTalkToEachOther) {
  Recorder recorder;
  TestEndpoint a;
  TestEndpoint b;
  ASSERT_EQ(Coap_AddRes(b.coap(), "/hello", COAP_METHOD_GET, hello, nullptr), 0);
  MessagePtr req = sendRequest(a, b.address(), &recorder);
  EXPECT_EQ(RetransQueue_Count(a.coap()), 1u);

  EXPECT_EQ(b.pump(50), 1);
  EXPECT_EQ(a.pump(50), 1);
  ASSERT_EQ(recorder.count(), 1u);
  const auto& call = recorder.calls[0];
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.sock, a.fd());
  ASSERT_NE(call.response, nullptr);
  EXPECT_EQ(call.response->type, COAP_TYPE_ACK);
  EXPECT_EQ(call.response->code, COAP_CODE_CONTENT);
  EXPECT_EQ(call.response->messageId, req->messageId);
  EXPECT_EQ(coaptest::tokenOf(call.response.get()), coaptest::tokenOf(req.get()));
  EXPECT_EQ(coaptest::payloadText(call.response.get()), "hello from B");
  EXPECT_EQ(RetransQueue_Count(a.coap()), 0u);
  EXPECT_EQ(CoapOnce_Count(a.coap()), 0u);

  // Each endpoint keeps its own state: B cached its reply, A cached nothing and queues nothing.
  CoapStats sa{}, sb{};
  ASSERT_EQ(Coap_GetStats(a.coap(), &sa), 0);
  ASSERT_EQ(Coap_GetStats(b.coap(), &sb), 0);
  EXPECT_EQ(sa.cacheStored, 0u);
  EXPECT_EQ(sb.cacheStored, 1u);
  EXPECT_EQ(RetransQueue_Count(b.coap()), 0u);
}

TEST(EndpointExchange, ReplyMatchesOnlyFromTheRequestsPeer) {
  Recorder recorder;
  TestEndpoint a;
  RawPeer server;
  MessagePtr req = sendRequest(a, server.address(), &recorder);
  ASSERT_NE(server.receive(), nullptr);

  // Same id and token, sent from another port and from another address with the server's port.
  RawPeer otherPort;
  const int otherHost = platform::udpOpen(AF_INET);
  SockAddr otherHostAddr = coaptest::loopback(AF_INET, server.port());
  inet_pton(AF_INET, "127.0.0.2", &reinterpret_cast<sockaddr_in*>(&otherHostAddr)->sin_addr);
  ASSERT_EQ(platform::udpBind(otherHost, otherHostAddr), 0) << std::strerror(errno);
  MessagePtr forged = replyTo(req.get());
  otherPort.send(forged.get(), a.address());
  const auto bytes = coaptest::wire(forged.get());
  ASSERT_EQ(platform::udpSendTo(otherHost, bytes.data(), bytes.size(), a.address()), 0);
  EXPECT_EQ(a.pump(50), 2);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_EQ(RetransQueue_Count(a.coap()), 1u) << "the request still waits for its own peer";
  platform::udpClose(otherHost);

  // Wrong token or wrong id from the right peer do not match either.
  MessagePtr wrongId = replyTo(req.get());
  CoAPMessage_SetMessageId(wrongId.get(), req->messageId + 1);
  server.send(wrongId.get(), a.address());
  MessagePtr wrongToken = replyTo(req.get());
  const uint8_t token[] = {1, 2, 3};
  CoAPMessage_SetToken(wrongToken.get(), token, sizeof token);
  server.send(wrongToken.get(), a.address());
  a.pump(50);
  EXPECT_EQ(recorder.count(), 0u);

  server.send(forged.get(), a.address());
  a.pump(50);
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.calls[0].status, 0);
  EXPECT_EQ(RetransQueue_Count(a.coap()), 0u);
}

TEST(EndpointExchange, IPv4MappedReplyMatchesARequestSentToTheIPv4Address) {
  Recorder recorder;
  TestEndpoint a(AF_INET6);  // dual-stack: the reply arrives from ::ffff:127.0.0.1
  RawPeer server(AF_INET);
  MessagePtr req = sendRequest(a, server.address(), &recorder);
  ASSERT_EQ(req->peer.ss_family, AF_INET);
  SockAddr from{};
  ASSERT_NE(server.receive(1000, &from), nullptr);

  MessagePtr reply = replyTo(req.get());
  server.send(reply.get(), from);
  a.pump(50);
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.calls[0].status, 0);
  EXPECT_EQ(recorder.calls[0].response->peer.ss_family, AF_INET6);
}

TEST(EndpointExchange, ResetEndsTheRequestWithStatusZero) {
  Recorder recorder;
  TestEndpoint a;
  RawPeer server;
  MessagePtr req = sendRequest(a, server.address(), &recorder);
  MessagePtr rst = replyTo(req.get(), COAP_TYPE_RST, COAP_CODE_EMPTY);
  server.send(rst.get(), a.address());
  a.pump(50);
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.calls[0].status, 0);
  EXPECT_EQ(recorder.calls[0].response->type, COAP_TYPE_RST);
  EXPECT_EQ(recorder.calls[0].response->code, COAP_CODE_EMPTY);
  EXPECT_EQ(RetransQueue_Count(a.coap()), 0u);
}

TEST(EndpointExchange, EmptyAckWithoutTheTokenDoesNotEndTheRequest) {
  Recorder recorder;  // outlives the endpoint, whose end may still call it
  TestEndpoint a;
  RawPeer server;
  MessagePtr req = sendRequest(a, server.address(), &recorder);
  MessagePtr emptyAck = replyTo(req.get(), COAP_TYPE_ACK, COAP_CODE_EMPTY, false);
  server.send(emptyAck.get(), a.address());
  a.pump(50);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_EQ(RetransQueue_Count(a.coap()), 1u);
}

TEST(EndpointExchange, RepeatedReplyReachesTheHandlerOnce) {
  Recorder recorder;
  TestEndpoint a;
  RawPeer server;
  MessagePtr req = sendRequest(a, server.address(), &recorder);
  MessagePtr reply = replyTo(req.get());
  server.send(reply.get(), a.address());
  server.send(reply.get(), a.address());
  EXPECT_EQ(a.pump(50), 2);
  EXPECT_EQ(recorder.count(), 1u);
}

TEST(EndpointExchange, NonRequestGetsExactlyOneFailureCall) {
  Recorder recorder;
  TestEndpoint a;
  RawPeer server;
  MessagePtr req = sendRequest(a, server.address(), &recorder, COAP_TYPE_NON);
  // Nothing keeps a NON request, and a reply could never be matched to it: it has died by the
  // time Coap_Send returns.
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.calls[0].status, 1);
  EXPECT_EQ(recorder.calls[0].response, nullptr);
  EXPECT_EQ(recorder.calls[0].sock, a.fd());
  ASSERT_NE(server.receive(), nullptr);
  MessagePtr reply = replyTo(req.get());
  server.send(reply.get(), a.address());
  a.pump(50);
  EXPECT_EQ(recorder.count(), 1u);
  EXPECT_EQ(RetransQueue_Count(a.coap()), 0u);
}

TEST(EndpointExchange, RefusedSendNeverCallsTheHandler) {
  Recorder recorder;
  TestEndpoint a;  // an IPv4 socket cannot reach an IPv6 peer
  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/x");
  CoAPMessage_SetHandler(req.get(), Recorder::handler, &recorder);
  EXPECT_EQ(a.send(req.get()), -1);
  EXPECT_EQ(errno, ENODATA) << "no peer address";
  const SockAddr v6 = coaptest::loopback(AF_INET6, 9);
  CoAPMessage_SetSockAddr(req.get(), &v6);
  EXPECT_EQ(a.send(req.get()), -1);
  a.pump(20);
  EXPECT_EQ(recorder.count(), 0u);
  EXPECT_EQ(CoapOnce_Count(a.coap()), 0u);
  EXPECT_EQ(RetransQueue_Count(a.coap()), 0u);
  // The caller's message keeps the caller's handler.
  EXPECT_EQ(req->handler, Recorder::handler);
  EXPECT_EQ(req->handlerArg, &recorder);
}

TEST(EndpointExchange, FreeingTheEndpointCallsEachWaitingHandlerOnce) {
  RawPeer server;
  Recorder recorder;
  {
    TestEndpoint a;
    sendRequest(a, server.address(), &recorder);
    sendRequest(a, server.address(), &recorder);
    EXPECT_EQ(recorder.count(), 0u);
  }
  ASSERT_EQ(recorder.count(), 2u);
  EXPECT_EQ(recorder.calls[0].status, 1);
  EXPECT_EQ(recorder.calls[1].status, 1);
}

TEST(EndpointExchange, SendingTheSameRequestAgainWhileQueuedAddsNoSecondEntry) {
  Recorder recorder;
  TestEndpoint a;
  RawPeer server;
  MessagePtr req = sendRequest(a, server.address(), &recorder);
  ASSERT_EQ(a.send(req.get()), 0);
  EXPECT_NE(server.receive(), nullptr);
  EXPECT_NE(server.receive(), nullptr) << "sent again";
  EXPECT_EQ(RetransQueue_Count(a.coap()), 1u);
  EXPECT_EQ(CoapOnce_Count(a.coap()), 1u);
  MessagePtr reply = replyTo(req.get());
  server.send(reply.get(), a.address());
  a.pump(50);
  EXPECT_EQ(recorder.count(), 1u);
  EXPECT_EQ(CoapOnce_Count(a.coap()), 0u);
}

// A repeat that cannot be sent is refused on its own: the request that is already queued keeps
// its handler, and its reply still reaches it.
TEST(EndpointExchange, FailedRepeatOfAQueuedRequestLeavesTheRequestWaiting) {
  Recorder recorder;
  TestEndpoint a;
  RawPeer server;
  MessagePtr req = sendRequest(a, server.address(), &recorder);
  {
    std::lock_guard<std::mutex> lock(a.mutex());
    EXPECT_EQ(Coap_Send(a.coap(), -1, req.get()), -1);
    EXPECT_EQ(errno, EBADF);
  }
  EXPECT_EQ(RetransQueue_Count(a.coap()), 1u);
  EXPECT_EQ(CoapOnce_Count(a.coap()), 1u);
  MessagePtr reply = replyTo(req.get());
  server.send(reply.get(), a.address());
  a.pump(50);
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.calls[0].status, 0);
  EXPECT_EQ(CoapOnce_Count(a.coap()), 0u);
}

TEST(EndpointExchange, InternalRequestsReplyIsNotHandedToItsHandler) {
  Recorder recorder;
  TestEndpoint a;
  RawPeer server;
  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/i");
  const SockAddr to = server.address();
  CoAPMessage_SetSockAddr(req.get(), &to);
  CoAPMessage_SetHandler(req.get(), Recorder::handler, &recorder);
  CoAPMessage_SetFlag(req.get(), COAP_FLAG_INTERNAL);
  ASSERT_EQ(a.send(req.get()), 0);
  MessagePtr reply = replyTo(req.get());
  server.send(reply.get(), a.address());
  a.pump(50);
  EXPECT_EQ(RetransQueue_Count(a.coap()), 0u);
  // The reply was consumed inside; with no other copy of the request left, the handler learns
  // that no reply will come for it.
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.calls[0].status, 1);
}

// How a layer that keeps its own copy of a request (security, block transfer) uses the register.
TEST(EndpointExchange, LayerCopiesShareOneCall) {
  TestEndpoint a;
  RawPeer server;

  {
    SCOPED_TRACE("the last holder letting go makes the status-1 call");
    Recorder recorder;
    MessagePtr req = sendRequest(a, server.address(), &recorder);
    struct CoAPMessage* queued = RetransQueue_Find(a.coap(), req.get());
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->handler, CoapOnce_Call);
    EXPECT_TRUE(CoapOnce_IsWaiting(a.coap(), queued));
    MessagePtr kept(CoAPMessage_Clone(queued, COAP_CLONE_HANDLER));
    CoapOnce_Hold(a.coap(), kept.get());
    ASSERT_EQ(RetransQueue_Remove(a.coap(), req.get()), 0);
    a.pump(10);
    EXPECT_EQ(recorder.count(), 0u) << "the layer's copy is still alive";
    CoapOnce_Release(a.coap(), kept.get());
    a.pump(10);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.calls[0].status, 1);
    EXPECT_FALSE(CoapOnce_IsWaiting(a.coap(), kept.get()));
    server.receive(50);
  }
  {
    SCOPED_TRACE("whichever copy is answered first wins; the others are no-ops");
    Recorder recorder;
    MessagePtr req = sendRequest(a, server.address(), &recorder);
    MessagePtr kept(CoAPMessage_Clone(RetransQueue_Find(a.coap(), req.get()), COAP_CLONE_HANDLER));
    CoapOnce_Hold(a.coap(), kept.get());
    MessagePtr reply = replyTo(req.get());
    server.send(reply.get(), a.address());
    a.pump(50);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.calls[0].status, 0);
    // A second delivery through the layer's copy, as a block layer would make it.
    kept->handler(a.coap(), a.fd(), 0, reply.get(), kept->handlerArg);
    kept->handler(a.coap(), a.fd(), 1, nullptr, kept->handlerArg);
    CoapOnce_Release(a.coap(), kept.get());
    a.pump(10);
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(CoapOnce_Count(a.coap()), 0u);
    server.receive(50);
  }
  {
    SCOPED_TRACE("a cancelled registration is forgotten without a call");
    Recorder recorder;
    MessagePtr req(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, -1, 0));
    CoAPMessage_SetHandler(req.get(), Recorder::handler, &recorder);
    ASSERT_GT(CoapOnce_Register(a.coap(), req.get(), a.fd()), 0);
    EXPECT_EQ(req->handler, CoapOnce_Call);
    EXPECT_EQ(CoapOnce_Register(a.coap(), req.get(), a.fd()), 0) << "already registered";
    CoapOnce_Cancel(a.coap(), req.get());
    a.pump(10);
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_EQ(CoapOnce_Count(a.coap()), 0u);
  }
}

}  // namespace
