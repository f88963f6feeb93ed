// Resources and the "req" layer: look-up rules, dispatch over a real socket, pings, 4.04,
// the pre-built response and "/.well-known/core".

#include <gtest/gtest.h>

#include <string>

#include "coap/endpoint/coap.h"
#include "coap/endpoint_test_support.h"

namespace {

using coaptest::MessagePtr;
using coaptest::RawPeer;
using coaptest::TestEndpoint;

// Per-resource record used by `serve`. `reply` is the payload sent back, `result` is what the
// handler returns, and `lastPath` holds "(none)" when the request had no Uri-Path.
struct Served {
  int calls = 0;
  std::string reply = "hello";
  int result = 0;
  std::string lastPath;
};

// Answers 2.05 with `reply` as payload. The caller frees the path string that
// CoAPMessage_GetUriPath returns. A `result` of -1 makes the endpoint send nothing, as the
// "/quiet" test shows.
int serve(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response, void* arg) {
  auto* s = static_cast<Served*>(arg);
  ++s->calls;
  char* path = CoAPMessage_GetUriPath(request);
  s->lastPath = path ? path : "(none)";
  std::free(path);
  CoAPMessage_SetCode(response, COAP_CODE_CONTENT);
  CoAPMessage_SetPayloadString(response, s->reply.c_str());
  return s->result;
}

// Does nothing; used where only the registration matters.
int otherHandler(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage*, void*) { return 0; }

TEST(EndpointResources, FindFollowsTheNewestRegistrationOfAPath) {
  coaptest::CoapPtr coap(Coap(nullptr, 0, COAP_ALLOW_CLEAR));
  ASSERT_NE(coap, nullptr);
  Served older, newer, bit0;
  // The same path is registered twice, and the masks are COAP_METHOD_* bits. "/bit0" gets mask 1
  // and "/all" gets 0x1e, which sets bits 1 to 4.
  ASSERT_EQ(Coap_AddRes(coap.get(), "/a", COAP_METHOD_GET | COAP_METHOD_POST, serve, &older), 0);
  ASSERT_EQ(Coap_AddRes(coap.get(), "/a", COAP_METHOD_PUT, serve, &newer), 0);
  ASSERT_EQ(Coap_AddRes(coap.get(), "/bit0", 1, serve, &bit0), 0);
  ASSERT_EQ(Coap_AddRes(coap.get(), "/all", 0x1e, otherHandler, nullptr), 0);

  struct Case {
    const char* path;
    int method;
    int rc;
    int err;
    void* arg;
  };
  // A look-up considers only the newest registration of a path. If that registration's mask lacks
  // the method, the result is ENOENT even when an older one has it. Method codes 0 and 5 are
  // refused with EINVAL.
  const Case cases[] = {
      {"/a", COAP_CODE_PUT, 0, 0, &newer},
      {"/a", COAP_CODE_GET, -1, ENOENT, nullptr},  // hidden by the newer "/a"
      {"/a", COAP_CODE_POST, -1, ENOENT, nullptr},
      {"/bit0", COAP_CODE_GET, -1, ENOENT, nullptr},  // bit 0 matches no method
      {"/all", COAP_CODE_DELETE, 0, 0, nullptr},
      {"/A", COAP_CODE_PUT, -1, ENOENT, nullptr},  // byte comparison
      {"/missing", COAP_CODE_GET, -1, ENOENT, nullptr},
      {"/a", 0, -1, EINVAL, nullptr},
      {"/a", 5, -1, EINVAL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " method " + std::to_string(c.method));
    // The outputs are seeded with non-null values so the test can see Find set the handler to null
    // on failure.
    CoapResourceHandler handler = otherHandler;
    void* arg = &bit0;
    errno = 0;
    EXPECT_EQ(Coap_FindRes(coap.get(), c.path, c.method, &handler, &arg), c.rc);
    if (c.rc == 0) {
      EXPECT_NE(handler, nullptr);
      EXPECT_EQ(arg, c.arg);
    } else {
      EXPECT_EQ(errno, c.err);
      EXPECT_EQ(handler, nullptr);
    }
  }

  // Deleting the newer "/a" uncovers the older one.
  ASSERT_EQ(Coap_DelRes(coap.get(), "/a"), 0);
  CoapResourceHandler handler = nullptr;
  void* arg = nullptr;
  // Coap_DelRes removes only the newest registration of a path, so the older mask (GET and POST)
  // answers again. The `arg` output may be null.
  EXPECT_EQ(Coap_FindRes(coap.get(), "/a", COAP_CODE_POST, &handler, &arg), 0);
  EXPECT_EQ(arg, &older);
  EXPECT_EQ(Coap_FindRes(coap.get(), "/a", COAP_CODE_GET, &handler, nullptr), 0);
  ASSERT_EQ(Coap_DelRes(coap.get(), "/a"), 0);
  // A third delete finds nothing and fails with ENOENT.
  EXPECT_EQ(Coap_DelRes(coap.get(), "/a"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(EndpointResources, ArgumentsAreChecked) {
  coaptest::CoapPtr coap(Coap(nullptr, 0, COAP_ALLOW_CLEAR));
  Served s;
  // AddRes refuses a null endpoint, a null path, an empty mask and a null handler. FindRes needs a
  // handler output, and DelRes needs a path.
  EXPECT_EQ(Coap_AddRes(nullptr, "/a", COAP_METHOD_GET, serve, &s), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Coap_AddRes(coap.get(), nullptr, COAP_METHOD_GET, serve, &s), -1);
  EXPECT_EQ(Coap_AddRes(coap.get(), "/a", 0, serve, &s), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Coap_AddRes(coap.get(), "/a", COAP_METHOD_GET, nullptr, &s), -1);
  EXPECT_EQ(Coap_FindRes(coap.get(), "/a", COAP_CODE_GET, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Coap_DelRes(coap.get(), nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Requests over the wire: who answers, with which code and type, and which handler runs.
TEST(EndpointResources, RequestsAreDispatchedOrAnswered404) {
  TestEndpoint ep;
  Served a, root, bit0, older, newer;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/a/b", COAP_METHOD_GET | COAP_METHOD_POST, serve, &a), 0);
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/", COAP_METHOD_GET, serve, &root), 0);
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/bit0", 1, serve, &bit0), 0);
  // "/twice" is registered twice so that dispatch over the socket follows the same newest-first
  // rule as Coap_FindRes.
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/twice", COAP_METHOD_GET | COAP_METHOD_DELETE, serve, &older),
            0);
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/twice", COAP_METHOD_GET, serve, &newer), 0);
  // Longer than the buffer the dispatch writes paths into.
  static const std::string longPath = "/" + std::string(200, 'L') + "/" + std::string(200, 'M');
  Served longOne;
  ASSERT_EQ(Coap_AddRes(ep.coap(), longPath.c_str(), COAP_METHOD_GET, serve, &longOne), 0);
  RawPeer peer;

  struct Case {
    const char* name;
    uint8_t type;
    uint8_t code;
    const char* path;  // NULL: no Uri-Path
    uint8_t expectCode;
    Served* runs;
  };
  // Every case gets an ACK with the request's id and token, NON requests included. A 4.04 has no
  // payload. A request with no Uri-Path is dispatched as "/".
  const Case cases[] = {
      {"CON GET", COAP_TYPE_CON, COAP_CODE_GET, "/a/b", COAP_CODE_CONTENT, &a},
      {"NON POST is answered with an ACK", COAP_TYPE_NON, COAP_CODE_POST, "/a/b", COAP_CODE_CONTENT,
       &a},
      {"method not in the mask", COAP_TYPE_CON, COAP_CODE_PUT, "/a/b", COAP_CODE_NOT_FOUND,
       nullptr},
      {"unknown path", COAP_TYPE_CON, COAP_CODE_GET, "/a", COAP_CODE_NOT_FOUND, nullptr},
      {"NON to unknown path", COAP_TYPE_NON, COAP_CODE_GET, "/x", COAP_CODE_NOT_FOUND, nullptr},
      {"no Uri-Path is \"/\"", COAP_TYPE_CON, COAP_CODE_GET, nullptr, COAP_CODE_CONTENT, &root},
      {"mask with bit 0 only", COAP_TYPE_CON, COAP_CODE_GET, "/bit0", COAP_CODE_NOT_FOUND, nullptr},
      {"newest registration answers", COAP_TYPE_CON, COAP_CODE_GET, "/twice", COAP_CODE_CONTENT,
       &newer},
      {"older registration stays hidden", COAP_TYPE_CON, COAP_CODE_DELETE, "/twice",
       COAP_CODE_NOT_FOUND, nullptr},
      {"a long path", COAP_TYPE_CON, COAP_CODE_GET, longPath.c_str(), COAP_CODE_CONTENT, &longOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All counters are summed so that a wrong handler running would also show up, not just the
    // expected one missing.
    const int before =
        a.calls + root.calls + bit0.calls + older.calls + newer.calls + longOne.calls;
    const int runsBefore = c.runs ? c.runs->calls : 0;
    MessagePtr req = coaptest::request(c.type, c.code, c.path);
    peer.send(req.get(), ep.address());
    ep.pump(50);
    MessagePtr reply = peer.receive();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type, COAP_TYPE_ACK);
    EXPECT_EQ(reply->code, c.expectCode);
    EXPECT_EQ(reply->messageId, req->messageId);
    EXPECT_EQ(coaptest::tokenOf(reply.get()), coaptest::tokenOf(req.get()));
    const int after = a.calls + root.calls + bit0.calls + older.calls + newer.calls + longOne.calls;
    EXPECT_EQ(after - before, c.runs ? 1 : 0);
    if (c.runs != nullptr) {
      EXPECT_EQ(c.runs->calls, runsBefore + 1);
      EXPECT_EQ(coaptest::payloadText(reply.get()), "hello");
    } else {
      EXPECT_EQ(reply->payloadLength, 0u);
    }
  }
  // The root handler ran only for the request without a Uri-Path, and saw no path in it.
  EXPECT_EQ(root.lastPath, "(none)");
}

TEST(EndpointResources, PingIsAnsweredWithResetAndNoResourceRuns) {
  TestEndpoint ep;
  Served root;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/", COAP_METHOD_GET, serve, &root), 0);
  RawPeer peer;
  for (bool token : {false, true}) {
    SCOPED_TRACE(token ? "with token" : "without token");
    // An empty CON is answered with an RST carrying the ping's id and token and no options. This
    // holds with or without a token, and no resource runs.
    MessagePtr ping(
        CoAPMessage(COAP_TYPE_CON, COAP_CODE_EMPTY, -1, token ? COAP_NEW_RANDOM_TOKEN : 0));
    peer.send(ping.get(), ep.address());
    ep.pump(50);
    MessagePtr rst = peer.receive();
    ASSERT_NE(rst, nullptr);
    EXPECT_EQ(rst->type, COAP_TYPE_RST);
    EXPECT_EQ(rst->code, COAP_CODE_EMPTY);
    EXPECT_EQ(rst->messageId, ping->messageId);
    EXPECT_EQ(coaptest::tokenOf(rst.get()), coaptest::tokenOf(ping.get()));
    EXPECT_EQ(rst->options.head, nullptr);
  }
  EXPECT_EQ(root.calls, 0);
}

TEST(EndpointResources, MessagesThatAreNeitherRequestNorPingGetNoAnswer) {
  TestEndpoint ep;
  Served root;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/", COAP_METHOD_GET, serve, &root), 0);
  RawPeer peer;
  // An empty NON, a separate response (CON 2.05) and a stray ACK are dropped silently.
  const std::pair<uint8_t, uint8_t> stray[] = {{COAP_TYPE_NON, COAP_CODE_EMPTY},
                                               {COAP_TYPE_CON, COAP_CODE_CONTENT},
                                               {COAP_TYPE_ACK, COAP_CODE_CONTENT},
                                               {COAP_TYPE_CON, COAP_CODE(7, 1)}};
  for (auto [type, code] : stray) {
    MessagePtr m(CoAPMessage(type, code, -1, COAP_NEW_RANDOM_TOKEN));
    peer.send(m.get(), ep.address());
  }
  // pump counts all four datagrams as received, yet none of them gets an answer or reaches a
  // resource.
  EXPECT_EQ(ep.pump(50), 4);
  EXPECT_EQ(peer.receive(100), nullptr);
  EXPECT_EQ(root.calls, 0);
}

TEST(EndpointResources, HandlerThatDeclinesSendsNothingAndRunsAgainOnRepeat) {
  TestEndpoint ep;
  Served quiet;
  // A handler result of -1 suppresses the reply entirely.
  quiet.result = -1;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/quiet", COAP_METHOD_GET, serve, &quiet), 0);
  RawPeer peer;
  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/quiet");
  for (int i = 0; i < 2; ++i) {
    peer.send(req.get(), ep.address());
    ep.pump(50);
    EXPECT_EQ(peer.receive(100), nullptr) << "not even an empty ACK";
  }
  // Sending the same message twice runs the handler twice, since no reply was stored for it.
  EXPECT_EQ(quiet.calls, 2);
}

// Records the option numbers of the pre-built response that the handler receives. It checks that
// this response starts as an ACK with an empty code, then sets 2.04.
int echoOptionsCheck(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage* response,
                     void* arg) {
  // The pre-built response as the handler receives it.
  auto* seen = static_cast<std::vector<uint32_t>*>(arg);
  for (const CoAPOptionRecord* o = response->options.head; o != nullptr; o = o->next) {
    seen->push_back(o->number);
  }
  EXPECT_EQ(response->type, COAP_TYPE_ACK);
  EXPECT_EQ(response->code, COAP_CODE_EMPTY);
  CoAPMessage_SetCode(response, COAP_CODE_CHANGED);
  return 0;
}

TEST(EndpointResources, ResponseCarriesTheRequestsSecurityAndBlockOptions) {
  TestEndpoint ep;
  std::vector<uint32_t> seen;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/o", COAP_METHOD_POST, echoOptionsCheck, &seen), 0);
  RawPeer peer;
  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_POST, "/o");
  ASSERT_EQ(CoAPMessage_AddOptionUint(req.get(), COAP_OPTION_PROXY_SECURITY_ID, 77), 0);
  ASSERT_EQ(CoAPMessage_AddOptionUint(req.get(), COAP_OPTION_BLOCK1, 0x16), 0);
  ASSERT_EQ(CoAPMessage_AddOptionUint(req.get(), COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE, 70), 0);
  ASSERT_EQ(CoAPMessage_AddOptionUint(req.get(), COAP_OPTION_WINDOW_CHANGABLE, 1), 0);
  ASSERT_EQ(CoAPMessage_AddOptionUint(req.get(), COAP_OPTION_CONTENT_FORMAT, 50), 0);
  ASSERT_EQ(CoAPMessage_SetSecure(req.get(), true), 0);
  // Straight into the layer: a request marked secure would otherwise meet the security layer.
  const SockAddr from = peer.address();
  ASSERT_EQ(CoAPMessage_SetSockAddr(req.get(), &from), 0);
  CoapErr err;
  CoapErr_Init(&err, nullptr);
  // ReqLayer_OnReceive is called directly with an error record and reports COAP_LAYER_TAKEN.
  EXPECT_EQ(ReqLayer_OnReceive(ep.coap(), ep.fd(), req.get(), 0, &err), COAP_LAYER_TAKEN);
  // In the order the layer copies them; Content-Format and Uri-Path stay behind.
  EXPECT_EQ(seen, (std::vector<uint32_t>{3004, 2111, 27, 3001, 3002}));
  // The response is marked for sealing, so the security layer keeps it and first offers the peer
  // (which has no session) a handshake: a hello with the request's token and Proxy-Security-Id.
  MessagePtr hello = peer.receive();
  ASSERT_NE(hello, nullptr);
  uint32_t value = 0;
  // The hello's handshake-type option is 1, and it repeats the request's Proxy-Security-Id of 77.
  ASSERT_EQ(CoAPMessage_GetOptionUint(hello.get(), COAP_OPTION_HANDSHAKE_TYPE, &value), 0);
  EXPECT_EQ(value, 1u);
  ASSERT_EQ(CoAPMessage_GetOptionUint(hello.get(), COAP_OPTION_PROXY_SECURITY_ID, &value), 0);
  EXPECT_EQ(value, 77u);
  EXPECT_EQ(coaptest::tokenOf(hello.get()), coaptest::tokenOf(req.get()));
}

TEST(EndpointResources, WellKnownCoreListsTheOtherResourcesNewestFirst) {
  struct Case {
    std::vector<const char*> paths;
    std::string payload;
  };
  // Registering "/b" then "/a" lists "</a>,</b>". No resources give an empty payload.
  // "/.well-known/core" itself never appears in the list.
  for (const Case& c :
       {Case{{"/b", "/a"}, "</a>,</b>"}, Case{{}, ""}, Case{{"/only"}, "</only>"}}) {
    SCOPED_TRACE(c.payload);
    TestEndpoint ep(AF_INET, COAP_SERVE_WELL_KNOWN_CORE | COAP_ALLOW_CLEAR);
    for (const char* p : c.paths)
      ASSERT_EQ(Coap_AddRes(ep.coap(), p, COAP_METHOD_GET, otherHandler, nullptr), 0);
    RawPeer peer;
    MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/.well-known/core");
    peer.send(req.get(), ep.address());
    ep.pump(50);
    MessagePtr reply = peer.receive();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->code, COAP_CODE_CONTENT);
    uint32_t format = 0;
    ASSERT_EQ(CoAPMessage_GetOptionUint(reply.get(), COAP_OPTION_CONTENT_FORMAT, &format), 0);
    // The listing is sent with Content-Format 40.
    EXPECT_EQ(format, 40u);
    EXPECT_EQ(coaptest::payloadText(reply.get()), c.payload);
  }
  // Without the flag the path is unknown.
  TestEndpoint plain;
  RawPeer peer;
  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/.well-known/core");
  // Without COAP_SERVE_WELL_KNOWN_CORE, "/.well-known/core" is answered 4.04 like any unknown
  // path.
  peer.send(req.get(), plain.address());
  plain.pump(50);
  MessagePtr reply = peer.receive();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->code, COAP_CODE_NOT_FOUND);
}

}  // namespace
