// The node client against an in-process node over loopback: what goes on the wire, every
// failure text, the shared socket under concurrent callers, the reply wait's floor, and that a
// call from under the CoAP mutex refuses instead of hanging.
#include "agent/node/node_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/coap_mutex.h"
#include "coap/endpoint/coap.h"
#include "foundation/storage/file_device_state.h"
#include "platform/udp_socket.h"
#include "support/fake_node.h"
#include "support/loopback_address.h"
#include "support/test_support.h"

namespace {

using infrastructure::coap::NodeClient;
using infrastructure::storage::fileDeviceState;
using testsupport::errorOf;
using testsupport::FakeNode;
using testsupport::NodeReply;
using testsupport::NodeRequest;
using namespace std::chrono_literals;

std::string text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

void storeNodeEndpoint(const std::string& hostport) {
  fileDeviceState.changeInMemory([&](DeviceState& state) {
    state.nodeIpPort = hostport;
    state.address = "0:" + std::string(64, 'a');
    return true;
  });
}

// A node client with an endpoint of its own, as the agent gives it its endpoint.
class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() {
    endpoint_ = Coap(nullptr, 0, 0);
    client.setCoap(endpoint_);
    client.setTimeoutSeconds(2);  // the floor makes it 7 s
    storeNodeEndpoint("");
  }
  ~ClientFixture() override {
    std::lock_guard lock(infrastructure::coap::coapMutex());
    Coap_Free(endpoint_);
  }

  NodeClient client;
  struct Coap* endpoint_ = nullptr;
};

using NodeClientRequests = ClientFixture;

TEST_F(NodeClientRequests, GetGoesSealedToTheStoredEndpointWithItsQueryInKeyOrder) {
  FakeNode node;
  node.answer("/relay/poll", "{}");
  storeNodeEndpoint(node.hostport());
  const auto reply =
      client.GET("relay/poll", {{"ts", "1700000000"}, {"sig", "ab01"}, {"a", "0:ff"}}, "");
  EXPECT_EQ(text(reply), "{}");
  const auto got = node.received("/relay/poll");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, COAP_CODE_GET);
  EXPECT_EQ(got[0].query, (std::vector<std::string>{"a=0:ff", "sig=ab01", "ts=1700000000"}));
  EXPECT_EQ(client.socketUsers(AF_INET), 0);
}

TEST_F(NodeClientRequests, QueryBytesOutsideTheUnreservedSetReachTheNodeUnchanged) {
  FakeNode node;
  node.answer("/q", "ok");
  // '&' would split the item, '%' start an escape and '+' turn into a blank if sent raw.
  client.GET("/q", {{"s", "a+b/c=="}, {"t", "x&y=%41 z"}}, node.hostport());
  const auto got = node.received("/q");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, (std::vector<std::string>{"s=a+b/c==", "t=x&y=%41 z"}));
}

TEST_F(NodeClientRequests, PostSplitsPathAndQueryAndSendsThePayload) {
  FakeNode node;
  node.answer("/register", "{\"riCommitted\":true}");
  struct Case {
    std::string path;
    std::vector<std::string> query;
  };
  const Case cases[] = {
      {"/register?a=0:abc", {"a=0:abc"}},
      {"register?", {}},
      {"register", {}},
  };
  for (const Case& c : cases) {
    const auto reply = client.POST(c.path, "{\"k\":1}", node.hostport());
    EXPECT_EQ(text(reply), "{\"riCommitted\":true}") << c.path;
    const auto got = node.received("/register");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().method, COAP_CODE_POST);
    EXPECT_EQ(got.back().query, c.query) << c.path;
    EXPECT_EQ(got.back().payload, "{\"k\":1}");
  }
}

TEST_F(NodeClientRequests, ReplyCodesOtherThanContentAreErrorsWithCodeAndText) {
  FakeNode node;
  node.answer("/changed", "done", COAP_CODE(2, 4));
  node.answer("/created", "", COAP_CODE(2, 1));
  node.answer("/missing", "pairing record not found", COAP_CODE(4, 4));
  node.answer("/empty", "");
  EXPECT_EQ(errorOf([&] { client.GET("changed", {}, node.hostport()); }),
            "NodeClient: error response 68: done");
  EXPECT_EQ(errorOf([&] { client.GET("created", {}, node.hostport()); }),
            "NodeClient: error response 65: ");
  EXPECT_EQ(errorOf([&] { client.POST("/missing", "", node.hostport()); }),
            "NodeClient: error response 132: pairing record not found");
  EXPECT_TRUE(client.GET("empty", {}, node.hostport()).empty());
  EXPECT_EQ(client.socketUsers(AF_INET), 0);
}

TEST_F(NodeClientRequests, FailuresBeforeTheWireCarryTheirTexts) {
  EXPECT_EQ(errorOf([&] { client.GET("x", {}, ""); }),
            "NodeClient: node endpoint not yet resolved");
  bool typed = false;
  try {
    client.POST("x", "", "");
  } catch (const infrastructure::coap::EndpointNotReadyError&) {
    typed = true;
  }
  EXPECT_TRUE(typed);
  EXPECT_EQ(errorOf([&] { client.GET("x", {}, "127.0.0.1"); }),
            "NodeClient: bad hostport: 127.0.0.1");
  // The resolver would take 99999 as port 34463.
  EXPECT_EQ(errorOf([&] { client.GET("x", {}, "127.0.0.1:99999"); }),
            "NodeClient: bad hostport: 127.0.0.1:99999");
  EXPECT_EQ(errorOf([&] { client.GET("x", {}, "host.invalid:5683"); }).rfind("getaddrinfo: ", 0),
            0u);
  NodeClient detached;  // no endpoint handed over yet
  EXPECT_EQ(errorOf([&] { detached.GET("x", {}, "127.0.0.1:5683"); }),
            "NodeClient: shared Coap not set");
  EXPECT_EQ(client.socketUsers(AF_INET), 0);
  EXPECT_EQ(client.currentSocket(AF_INET), -1);  // nothing got as far as the socket
}

TEST_F(NodeClientRequests, ACallUnderTheCoapMutexRefusesAtOnce) {
  std::string error;
  ASSERT_TRUE(testsupport::runWithTimeout(
      [&] {
        std::lock_guard lock(infrastructure::coap::coapMutex());
        error = errorOf([&] { client.GET("x", {}, "127.0.0.1:9"); });
      },
      5s));
  EXPECT_EQ(error.rfind("NodeClient: called on a thread that holds the CoAP mutex", 0), 0u)
      << error;
}

TEST_F(NodeClientRequests, BracketedIPv6EndpointsAreReachedOverAnIPv6OnlySocket) {
  FakeNode node(AF_INET6);
  node.answer("/info", "v6");
  EXPECT_EQ(node.hostport().front(), '[');
  EXPECT_EQ(text(client.GET("/info", {}, node.hostport())), "v6");
  int v6only = 0;
  socklen_t length = sizeof v6only;
  ASSERT_EQ(getsockopt(client.currentSocket(AF_INET6), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length),
            0);
  EXPECT_EQ(v6only, 1);
}

TEST_F(NodeClientRequests, ALongReplyArrivesWholeThroughBlockTransfer) {
  FakeNode node;
  std::string big(256 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 1024) % 26);
  node.answer("/state-proof", big);
  EXPECT_EQ(text(client.GET("state-proof", {}, node.hostport())), big);
}

TEST_F(NodeClientRequests, ALongRequestGoesInBlocksAndItsHandlerRunsOnce) {
  // Every Block1 block carries the request's handler; the capture's reference must still be
  // released exactly once (a second release would be a use after free under the sanitizers).
  FakeNode node;
  node.on("/event", [](const NodeRequest& r) {
    return NodeReply{COAP_CODE(2, 5), std::to_string(r.payload.size())};
  });
  const std::string body(20000, 'x');
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(client.POST("/event", body, node.hostport())), "20000");
  }
  EXPECT_EQ(node.received("/event").size(), 3u);
  EXPECT_EQ(client.socketUsers(AF_INET), 0);
}

TEST_F(NodeClientRequests, BalanceIsTheNodesFigureAndZeroOnAnyFailure) {
  FakeNode node;
  std::string answer = "12.5";
  node.on("/balance", [&](const NodeRequest&) { return NodeReply{COAP_CODE(2, 5), answer}; });
  storeNodeEndpoint(node.hostport());
  EXPECT_DOUBLE_EQ(client.getBalance(), 12.5);
  const auto got = node.received("/balance");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, (std::vector<std::string>{"address=0:" + std::string(64, 'a')}));

  answer = "";
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.getBalance(), 0.0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[ERROR] NodeClient::getBalance: stod"), std::string::npos) << log;
}

// --- The contract's sequence number ---

TEST(NodeClientSeqno, ReadsTheDecimalStringAsStoullDoesButRefusesASign) {
  struct Case {
    const char* body;
    uint64_t value;     // when error is empty
    const char* error;  // prefix of the error text
  };
  const Case cases[] = {
      {R"({"sn":"42"})", 42, ""},
      {R"({"sn":"42abc"})", 42, ""},
      {R"({"sn":" 7"})", 7, ""},
      {R"({"sn":"18446744073709551615"})", 18446744073709551615ull, ""},
      {R"({"sn":"18446744073709551616"})", 0, "stoull"},
      {R"({"sn":""})", 0, "stoull"},
      {R"({"sn":"-1"})", 0, "NodeClient::fetchDeviceSeqno: \"sn\" is negative: -1"},
      {R"({"sn":" -0"})", 0, "NodeClient::fetchDeviceSeqno: \"sn\" is negative:  -0"},
      {R"({"sn":42})", 0, "[json.exception.type_error.302]"},
      {R"({"seqno":"42"})", 0, "[json.exception.out_of_range.403]"},
      {R"(sn=42)", 0, "[json.exception.parse_error"},
  };
  for (const Case& c : cases) {
    const std::string body = c.body;
    const std::vector<uint8_t> bytes(body.begin(), body.end());
    if (*c.error == '\0') {
      EXPECT_EQ(infrastructure::coap::parseDeviceSeqno(bytes), c.value) << body;
    } else {
      const std::string error = errorOf([&] { infrastructure::coap::parseDeviceSeqno(bytes); });
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << body << " -> " << error;
    }
  }
}

TEST_F(NodeClientRequests, SeqnoIsAskedForTheContractAddress) {
  FakeNode node;
  node.answer("/device/seqno", R"({"sn":"9"})");
  EXPECT_EQ(client.fetchDeviceSeqno("0:abc", node.hostport()), 9u);
  const auto got = node.received("/device/seqno");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, (std::vector<std::string>{"a=0:abc"}));
}

// --- The shared socket ---

TEST_F(NodeClientRequests, ConcurrentCallersShareOneSocketAndEachGetsItsOwnReply) {
  FakeNode node;
  // Replies go out in bursts (the node answers a few requests, then pauses), so one waiting
  // caller regularly reads the replies of the others.
  std::atomic<int> served{0};
  node.on("/echo", [&](const NodeRequest& r) {
    if (++served % 4 == 0) std::this_thread::sleep_for(30ms);
    return NodeReply{COAP_CODE(2, 5), r.query.empty() ? "" : r.query[0]};
  });
  client.GET("/echo", {{"v", "warm-up"}}, node.hostport());  // the handshake, once
  const int socket = client.currentSocket(AF_INET);

  constexpr int kThreads = 6;
  constexpr int kEach = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string mine = std::to_string(t) + "-" + std::to_string(i);
        try {
          if (text(client.GET("/echo", {{"v", mine}}, node.hostport())) != "v=" + mine) ++wrong;
        } catch (const std::exception&) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(client.currentSocket(AF_INET), socket);
  EXPECT_EQ(client.socketUsers(AF_INET), 0);
}

TEST_F(NodeClientRequests, AFailedSendClosesTheSocketOnlyAfterTheWaitingCallerIsDone) {
  FakeNode node;  // IPv4
  std::atomic<bool> arrived{false};
  node.on("/slow", [&](const NodeRequest&) {
    arrived = true;
    std::this_thread::sleep_for(400ms);
    return NodeReply{COAP_CODE(2, 5), "late"};
  });
  node.answer("/fast", "fast");
  client.GET("/fast", {}, node.hostport());  // session open, socket IPv4
  const int first = client.currentSocket(AF_INET);

  std::string slowReply;
  std::thread waiter([&] { slowReply = text(client.GET("/slow", {}, node.hostport())); });
  while (!arrived) std::this_thread::sleep_for(1ms);
  // The system refuses a datagram to the broadcast address (no SO_BROADCAST on the socket).
  const std::string broadcast = "255.255.255.255:" + std::to_string(node.port());
  EXPECT_EQ(errorOf([&] { client.GET("/fast", {}, broadcast); }),
            "Coap_Send failed for " + broadcast);
  EXPECT_EQ(client.currentSocket(AF_INET), first);  // the waiting caller still reads on it
  waiter.join();
  EXPECT_EQ(slowReply, "late");
  EXPECT_EQ(client.currentSocket(AF_INET), -1);  // closed by its last user
  EXPECT_EQ(client.socketUsers(AF_INET), 0);

  EXPECT_EQ(text(client.GET("/fast", {}, node.hostport())), "fast");
  EXPECT_GE(client.currentSocket(AF_INET), 0);
}

TEST_F(NodeClientRequests, AReplyReadByAnotherCallerWakesItsOwnCallerAtOnce) {
  // Two nodes on one family share the client's socket. The caller waiting on the slow node reads
  // the socket; the fast node's reply reaches the other caller only through it. The slow node
  // holds its reply until the fast call has returned, so a caller left asleep would end in its
  // own time-out instead.
  FakeNode slow;
  FakeNode fast;
  std::atomic<bool> arrived{false};
  std::atomic<bool> release{false};
  slow.on("/slow", [&](const NodeRequest&) {
    arrived = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return NodeReply{COAP_CODE(2, 5), "late"};
  });
  slow.answer("/hello", "");
  fast.answer("/fast", "fast");
  client.GET("/hello", {}, slow.hostport());  // both sessions open first
  client.GET("/fast", {}, fast.hostport());

  std::string slowReply;
  std::thread reader([&] {
    try {
      slowReply = text(client.GET("/slow", {}, slow.hostport()));
    } catch (const std::exception& e) {
      slowReply = e.what();
    }
  });
  while (!arrived) std::this_thread::sleep_for(1ms);
  std::string fastReply;
  try {
    fastReply = text(client.GET("/fast", {}, fast.hostport()));
  } catch (const std::exception& e) {
    fastReply = e.what();  // "no response": it slept through its reply
  }
  release = true;
  reader.join();
  EXPECT_EQ(fastReply, "fast");
  EXPECT_EQ(slowReply, "late");
  EXPECT_EQ(client.socketUsers(AF_INET), 0);
}

TEST_F(NodeClientRequests, NodesOfBothFamiliesAreReachedEachOnTheFirstTry) {
  // A master on IPv4 listing a node on IPv6 (and back): no request may fail on the switch.
  FakeNode v4;
  FakeNode v6(AF_INET6);
  v4.answer("/info", "4");
  v6.answer("/info", "6");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(text(client.GET("/info", {}, v4.hostport())), "4");
    EXPECT_EQ(text(client.GET("/info", {}, v6.hostport())), "6");
  }
  EXPECT_GE(client.currentSocket(AF_INET), 0);
  EXPECT_GE(client.currentSocket(AF_INET6), 0);
  EXPECT_EQ(v4.received("/info").size(), 2u);
  EXPECT_EQ(v6.received("/info").size(), 2u);
}

// --- The reply wait ---

TEST(NodeClientWait, ReplyWaitHasASevenSecondFloor) {
  const std::pair<int64_t, int64_t> cases[] = {
      {-5, 7000}, {0, 7000}, {2, 7000},   {6, 7000},
      {7, 7000},  {8, 8000}, {30, 30000}, {INT64_MAX, INT64_MAX / 1000 * 1000}};
  for (const auto& [seconds, ms] : cases) {
    EXPECT_EQ(infrastructure::coap::replyWaitMs(seconds), ms) << seconds;
  }
}

TEST_F(NodeClientRequests, ASilentNodeIsWaitedForBeyondAShortConfiguredTimeout) {
  // A socket that never answers: the handshake's hello goes unanswered.
  const int silent = platform::udpOpen(AF_INET);
  ASSERT_EQ(platform::udpBind(silent, testsupport::loopback(AF_INET, 0)), 0);
  sockaddr_storage local{};
  platform::udpLocalAddress(silent, &local);
  const std::string hostport = "127.0.0.1:" + std::to_string(SockAddr_GetPort(&local));

  client.setTimeoutSeconds(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { client.GET("/info", {}, hostport); }),
            "NodeClient: no response from " + hostport);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Not the configured 1 s: the endpoint gives up on the hello after its transmissions (about
  // 6 s), within the 7 s floor; the upper bound leaves a loaded machine room.
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 60s);
  EXPECT_EQ(client.socketUsers(AF_INET), 0);
  platform::udpClose(silent);
}

}  // namespace
