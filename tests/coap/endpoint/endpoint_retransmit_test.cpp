// Retransmission of confirmable messages against peers that never answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "coap/endpoint/coap.h"
#include "coap/endpoint_test_support.h"

namespace {

using coaptest::MessagePtr;
using coaptest::RawPeer;
using coaptest::Recorder;
using coaptest::TestEndpoint;
using Clock = std::chrono::steady_clock;

std::atomic<int> refusingCalls{0};
std::atomic<uint32_t> renewingCalls{0};

// A loss callback that refuses every retransmission.
int refuseEveryRetransmission(struct Coap*, struct CoAPMessage*, CoapErr* err) {
  ++refusingCalls;
  CoapErr_Init(err, "test");
  CoapErr_Set(err, EAGAIN, "not now");
  return -1;
}

// A loss callback that renews an option in the queued copy, as the block layers renew 3001.
int renewWindowOption(struct Coap*, struct CoAPMessage* queued, CoapErr*) {
  return CoAPMessage_AddOptionUint(queued, COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE,
                                   ++renewingCalls);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Arrivals {
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<Clock::time_point> at;
};

void drain(const RawPeer& peer, Arrivals* into) {
  for (;;) {
    auto bytes = peer.receiveBytes(0);
    if (bytes.empty()) return;
    into->datagrams.push_back(std::move(bytes));
    into->at.push_back(Clock::now());
  }
}

// Three requests to three silent peers at once, so the six-second schedule is waited for once.
TEST(EndpointRetransmit, SilentPeersGetSixSendsAndTheHandlerOneFailureCall) {
  Recorder plainCalls, refusedCalls, renewedCalls;
  TestEndpoint a;
  RawPeer plain, refused, renewed;

  auto send = [&](const RawPeer& to, Recorder* recorder, CoapLossCallback loss) {
    MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/silent");
    const SockAddr peer = to.address();
    CoAPMessage_SetSockAddr(req.get(), &peer);
    CoAPMessage_SetHandler(req.get(), Recorder::handler, recorder);
    if (loss != nullptr) CoAPMessage_SetLossCallback(req.get(), loss);
    EXPECT_EQ(a.send(req.get()), 0);
    return req;
  };
  const Clock::time_point start = Clock::now();
  MessagePtr r1 = send(plain, &plainCalls, nullptr);
  MessagePtr r2 = send(refused, &refusedCalls, refuseEveryRetransmission);
  MessagePtr r3 = send(renewed, &renewedCalls, renewWindowOption);
  EXPECT_EQ(RetransQueue_Count(a.coap()), 3u);

  Arrivals p, f, n;
  // Until every handler has had its call, and a little longer to see that nothing follows.
  auto done = [&] { return plainCalls.count() + refusedCalls.count() + renewedCalls.count() >= 3; };
  Clock::time_point quietUntil = Clock::time_point::max();
  while (Clock::now() < quietUntil && Clock::now() - start < std::chrono::seconds(12)) {
    a.pump(10);
    drain(plain, &p);
    drain(refused, &f);
    drain(renewed, &n);
    if (done() && quietUntil == Clock::time_point::max()) {
      quietUntil = Clock::now() + std::chrono::milliseconds(1200);
    }
  }

  // Six transmissions of the same datagram, about a second apart, then one status-1 call about
  // six seconds after the first.
  ASSERT_EQ(p.datagrams.size(), 6u);
  for (size_t i = 1; i < p.datagrams.size(); ++i) {
    EXPECT_EQ(p.datagrams[i], p.datagrams[0]) << "transmission " << i;
    const double gap = seconds(p.at[i] - p.at[i - 1]);
    EXPECT_GT(gap, 0.85) << "transmission " << i;
    EXPECT_LT(gap, 2.0) << "transmission " << i;
  }
  ASSERT_EQ(plainCalls.count(), 1u);
  EXPECT_EQ(plainCalls.calls[0].status, 1);
  EXPECT_EQ(plainCalls.calls[0].response, nullptr);
  EXPECT_EQ(plainCalls.calls[0].sock, a.fd());
  const double failedAfter = seconds(plainCalls.calls[0].at - start);
  EXPECT_GT(failedAfter, 5.8);
  EXPECT_LT(failedAfter, 8.0);

  // A loss callback that refuses: only the first transmission leaves, every refusal counts as a
  // try (half a second apart), and the request fails after about 3.5 s.
  EXPECT_EQ(f.datagrams.size(), 1u);
  EXPECT_EQ(refusingCalls.load(), 5);
  ASSERT_EQ(refusedCalls.count(), 1u);
  EXPECT_EQ(refusedCalls.calls[0].status, 1);
  const double refusedAfter = seconds(refusedCalls.calls[0].at - start);
  EXPECT_GT(refusedAfter, 3.3);
  EXPECT_LT(refusedAfter, 5.5);

  // A loss callback that changes the queued copy: each retransmission carries its change.
  ASSERT_EQ(n.datagrams.size(), 6u);
  for (size_t i = 0; i < n.datagrams.size(); ++i) {
    MessagePtr m(CoAPMessage_Parse(n.datagrams[i].data(), n.datagrams[i].size()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->messageId, r3->messageId);
    uint32_t window = 0;
    const int rc =
        CoAPMessage_GetOptionUint(m.get(), COAP_OPTION_SELECTIVE_REPEAT_WINDOW_SIZE, &window);
    if (i == 0) {
      EXPECT_EQ(rc, -1);
    } else {
      EXPECT_EQ(window, i);
    }
  }
  ASSERT_EQ(renewedCalls.count(), 1u);

  EXPECT_EQ(RetransQueue_Count(a.coap()), 0u);
  EXPECT_EQ(CoapOnce_Count(a.coap()), 0u);
}

TEST(EndpointRetransmit, QueueEntriesAreKeyedByIdTokenAndPeer) {
  coaptest::CoapPtr coap(Coap(nullptr, 0, COAP_ALLOW_CLEAR));
  MessagePtr unicast = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/u");
  const SockAddr peer = coaptest::loopback(AF_INET, 5683);
  CoAPMessage_SetSockAddr(unicast.get(), &peer);
  ASSERT_EQ(RetransQueue_Add(coap.get(), 3, unicast.get()), 0);
  ASSERT_EQ(RetransQueue_Add(coap.get(), 3, unicast.get()), 0);
  EXPECT_EQ(RetransQueue_Count(coap.get()), 1u);
  EXPECT_EQ(coap->retrans.tail->maxTries, 6);
  EXPECT_EQ(coap->retrans.tail->tries, 1);
  EXPECT_EQ(coap->retrans.tail->socket, 3);

  // Found by id and token from the right peer only (an IPv4-mapped form of it counts).
  EXPECT_NE(RetransQueue_Find(coap.get(), unicast.get()), nullptr);
  MessagePtr probe(CoAPMessage_Clone(unicast.get(), 0));
  SockAddr mapped{};
  ASSERT_TRUE(SockAddr_ToIPv4Mapped(&peer, &mapped));
  CoAPMessage_SetSockAddr(probe.get(), &mapped);
  EXPECT_EQ(RetransQueue_Find(coap.get(), probe.get()), coap->retrans.head->message);
  const SockAddr otherPort = coaptest::loopback(AF_INET, 5684);
  CoAPMessage_SetSockAddr(probe.get(), &otherPort);
  EXPECT_EQ(RetransQueue_Find(coap.get(), probe.get()), nullptr);
  EXPECT_EQ(errno, ENOENT);

  // The same id and token to a group is another entry, sent once, that any member may answer.
  MessagePtr multicast(CoAPMessage_Clone(unicast.get(), 0));
  SockAddr group = coaptest::loopback(AF_INET, 5683);
  inet_pton(AF_INET, "224.0.1.187", &reinterpret_cast<sockaddr_in*>(&group)->sin_addr);
  CoAPMessage_SetSockAddr(multicast.get(), &group);
  ASSERT_EQ(RetransQueue_Add(coap.get(), 3, multicast.get()), 0);
  EXPECT_EQ(RetransQueue_Count(coap.get()), 2u);
  EXPECT_EQ(coap->retrans.tail->maxTries, 1);
  EXPECT_EQ(RetransQueue_Find(coap.get(), probe.get()), coap->retrans.tail->message);

  CoAPMessage_SetMessageId(unicast.get(), unicast->messageId + 1);
  EXPECT_EQ(RetransQueue_Remove(coap.get(), unicast.get()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(RetransQueue_Find(nullptr, unicast.get()), nullptr);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(RetransQueue_Remove(coap.get(), multicast.get()), 0);
  EXPECT_EQ(RetransQueue_Count(coap.get()), 1u);
}

// A request to a group is sent once; members answer from their own addresses, the first answer
// reaches the handler and the entry stays until its second is up.
TEST(EndpointRetransmit, MulticastRequestTakesAnswersFromMembersAndCallsItsHandlerOnce) {
  Recorder recorder;
  TestEndpoint a;
  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/group");
  SockAddr group = coaptest::loopback(AF_INET, 5683);
  inet_pton(AF_INET, "224.0.1.187", &reinterpret_cast<sockaddr_in*>(&group)->sin_addr);
  CoAPMessage_SetSockAddr(req.get(), &group);
  CoAPMessage_SetHandler(req.get(), Recorder::handler, &recorder);
  // The datagram itself may find no route in a test box; the queue is what is under test.
  {
    std::lock_guard<std::mutex> lock(a.mutex());
    if (Coap_Send(a.coap(), a.fd(), req.get()) < 0) GTEST_SKIP() << "no route to a multicast group";
  }
  ASSERT_EQ(RetransQueue_Count(a.coap()), 1u);

  for (uint16_t memberPort : {40001, 40002}) {
    MessagePtr answer(CoAPMessage(COAP_TYPE_ACK, COAP_CODE_CONTENT, req->messageId, 0));
    CoAPMessage_CopyToken(answer.get(), req.get());
    const auto bytes = coaptest::wire(answer.get());
    const SockAddr member = coaptest::loopback(AF_INET, memberPort);
    ASSERT_EQ(Coap_RecvDatagram(a.coap(), a.fd(), bytes.data(), bytes.size(), &member), 0);
  }
  EXPECT_EQ(recorder.count(), 1u);
  EXPECT_EQ(recorder.calls[0].status, 0);
  EXPECT_EQ(RetransQueue_Count(a.coap()), 1u);
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (RetransQueue_Count(a.coap()) > 0 && Clock::now() < until) a.pump(20);
  EXPECT_EQ(RetransQueue_Count(a.coap()), 0u);
  EXPECT_EQ(recorder.count(), 1u) << "no time-out call after the answer";
}

}  // namespace

namespace {

int refuseWithReason(struct Coap*, struct CoAPMessage*, CoapErr* err) {
  CoapErr_Init(err, "test");
  CoapErr_Set(err, EAGAIN, "not now");
  return -1;
}

// One due entry and one tick: what the outcome of the try does to the entry, the wire, the
// handler and the debug log (written only once the CoAP log level is raised to 1).
TEST(EndpointRetransmit, EachDueTryIsFollowedByTheNextDeadlineItsOutcomeSets) {
  struct Case {
    const char* name;
    bool validSocket;
    CoapLossCallback loss;
    uint8_t tries;  // transmissions counted before the tick
    bool multicast;
    bool internal;
    int64_t nextMs;  // -1: the entry is gone and its handler had status 1
    bool sent;
    const char* log;
  };
  const Case cases[] = {
      {"sent again", true, nullptr, 1, false, false, 1000, true, ""},
      {"send failed", false, nullptr, 1, false, false, 500, false, ""},
      {"loss callback refused", true, refuseWithReason, 1, false, false, 500, false,
       "[DEBUG] [test] not now\n"},
      {"fifth retransmission", true, nullptr, 5, false, false, 1000, true, ""},
      {"tries ran out", true, nullptr, 6, false, false, -1, false, ""},
      {"internal message ran out", true, nullptr, 6, false, true, -1, false, ""},
      {"multicast after its one try", true, nullptr, 1, true, false, -1, false, ""},
  };
  TestEndpoint ep;
  RawPeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/t");
    SockAddr to = peer.address();
    if (c.multicast)
      inet_pton(AF_INET, "224.0.1.187", &reinterpret_cast<sockaddr_in*>(&to)->sin_addr);
    CoAPMessage_SetSockAddr(req.get(), &to);
    CoAPMessage_SetHandler(req.get(), Recorder::handler, &recorder);
    if (c.loss != nullptr) CoAPMessage_SetLossCallback(req.get(), c.loss);
    if (c.internal) CoAPMessage_SetFlag(req.get(), COAP_FLAG_INTERNAL);
    const int sock = c.validSocket ? ep.fd() : -1;
    ASSERT_EQ(RetransQueue_Add(ep.coap(), sock, req.get()), 0);
    RetransEntry* entry = ep.coap()->retrans.tail;
    entry->tries = c.tries;
    Timespec_SetZero(&entry->deadline);  // due now

    Coap_SetLogLevel(1);
    testing::internal::CaptureStderr();
    Coap_Tick(ep.coap());
    const std::string log = testing::internal::GetCapturedStderr();
    Coap_SetLogLevel(0);

    EXPECT_EQ(log, c.log);
    EXPECT_EQ(peer.receive(c.sent ? 1000 : 50) != nullptr, c.sent);
    if (c.nextMs < 0) {
      EXPECT_EQ(RetransQueue_Count(ep.coap()), 0u);
      ASSERT_EQ(recorder.count(), 1u);
      EXPECT_EQ(recorder.calls[0].status, 1);
      EXPECT_EQ(recorder.calls[0].sock, sock);
      EXPECT_EQ(recorder.calls[0].response, nullptr);
      continue;
    }
    ASSERT_EQ(RetransQueue_Count(ep.coap()), 1u);
    EXPECT_EQ(entry->tries, c.tries + 1);
    const int64_t left = Timespec_MsUntil(&entry->deadline);
    EXPECT_LE(left, c.nextMs);
    EXPECT_GT(left, c.nextMs - 200);
    EXPECT_EQ(recorder.count(), 0u) << "the handler waits for a reply or the last try";
    // Taken off the queue, the request has died without a reply: one status-1 call.
    ASSERT_EQ(RetransQueue_Remove(ep.coap(), req.get()), 0);
    Coap_Tick(ep.coap());
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.calls[0].status, 1);
  }
}

}  // namespace
