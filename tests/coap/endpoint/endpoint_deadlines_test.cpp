// The endpoint's next deadline and its wake hook: what lets a driver sleep until there is work
// instead of ticking on a fixed period, without changing when that work is done.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#include "coap/blocks/coap_window.h"
#include "coap/endpoint/coap.h"
#include "coap/endpoint/coap_cache.h"
#include "coap/endpoint_test_support.h"
#include "coap/sec_test_support.h"
#include "platform/wakeup.h"

namespace {

using coaptest::MessagePtr;
using coaptest::RawPeer;
using coaptest::TestEndpoint;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Milliseconds from now until the endpoint's next deadline; -1 when it has none.
int64_t msToNextDeadline(struct Coap* coap) {
  Timespec deadline;
  if (!Coap_NextDeadline(coap, &deadline)) return -1;
  return Timespec_MsUntil(&deadline);
}

bool onExpiryGrid(struct Coap* coap) {
  Timespec deadline;
  return Coap_NextDeadline(coap, &deadline) &&
         deadline.nanoseconds % (COAP_EXPIRY_SLACK_MS * 1000000) == 0;
}

MessagePtr conTo(const RawPeer& peer) {
  MessagePtr req = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/silent");
  const SockAddr to = peer.address();
  CoAPMessage_SetSockAddr(req.get(), &to);
  return req;
}

int echoResource(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage* response, void*) {
  response->code = COAP_CODE_CONTENT;
  return 0;
}

TEST(EndpointDeadlines, AnIdleEndpointHasNothingScheduledAndEachLayerAddsItsOwn) {
  TestEndpoint ep;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/e", COAP_METHOD_GET, echoResource, nullptr), 0);
  Timespec deadline;
  EXPECT_FALSE(Coap_NextDeadline(ep.coap(), &deadline));
  Timespec max;
  Timespec_SetMax(&max);
  EXPECT_TRUE(Timespec_Equal(&deadline, &max));
  EXPECT_EQ(Coap_WaitTimeoutMs(ep.coap()), -1) << "sleep until a datagram comes";

  // A NON request is never retransmitted and leaves nothing to do.
  RawPeer peer;
  MessagePtr non = coaptest::request(COAP_TYPE_NON, COAP_CODE_GET, "/x");
  const SockAddr to = peer.address();
  CoAPMessage_SetSockAddr(non.get(), &to);
  ASSERT_EQ(ep.send(non.get()), 0);
  EXPECT_EQ(msToNextDeadline(ep.coap()), -1);

  // A reply kept in the cache expires in 20 s, on the expiry grid.
  MessagePtr get = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, "/e");
  peer.send(get.get(), ep.address());
  ASSERT_EQ(ep.pump(50), 1);
  ASSERT_NE(peer.receive(), nullptr);
  int64_t left = msToNextDeadline(ep.coap());
  EXPECT_GT(left, MSGCACHE_LIFETIME_MS - 200);
  EXPECT_LE(left, MSGCACHE_LIFETIME_MS + COAP_EXPIRY_SLACK_MS);
  EXPECT_TRUE(onExpiryGrid(ep.coap()));

  // A CON's retransmission is due in one second, exactly: it comes first.
  MessagePtr con = conTo(peer);
  ASSERT_EQ(ep.send(con.get()), 0);
  left = msToNextDeadline(ep.coap());
  EXPECT_GT(left, COAP_RETRANS_INTERVAL_MS - 100);
  EXPECT_LE(left, COAP_RETRANS_INTERVAL_MS);
  const int timeout = Coap_WaitTimeoutMs(ep.coap());
  EXPECT_GE(timeout, left + 1) << "the wait ends after the deadline, when the entry is due";
  EXPECT_LE(timeout, left + 3);

  // A block transfer expires when it has been idle long enough.
  ASSERT_EQ(RetransQueue_Remove(ep.coap(), con.get()), 0);
  Timespec later;
  Timespec_NowMonotonic(&later);
  Timespec_AddMs(&later, MSGCACHE_LIFETIME_MS + 1000);
  MsgCache_ExpireAt(ep.coap(), &later);
  EXPECT_EQ(msToNextDeadline(ep.coap()), -1);
  struct SlidingWindow* window = SlidingWindow(false, 1024, 8);
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(SlidingWindowPool_Set(ep.coap()->transferPool, "t", window, nullptr), 0);
  left = msToNextDeadline(ep.coap());
  EXPECT_GT(left, SW_POOL_IDLE_SECONDS * 1000 - 200);
  EXPECT_LE(left, SW_POOL_IDLE_SECONDS * 1000 + COAP_EXPIRY_SLACK_MS);
  EXPECT_TRUE(onExpiryGrid(ep.coap()));
}

TEST(EndpointDeadlines, ASessionCountsWithItsExpiry) {
  using namespace sectest;
  SecureEndpoint server;
  SecureEndpoint client;
  Seen seen;
  server.addResource("/s", COAP_METHOD_GET, &seen);
  // The session needs no note of its own: the replies that come with it wake a sleeper first.
  std::atomic<int> wakes{0};
  Coap_SetWakeHook(
      server.coap(), [](void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &wakes);
  server.startPump();
  client.startPump();
  Calls calls;
  MessagePtr req = secureRequest(COAP_CODE_GET, "coap://h/s", server.address(), &calls);
  ASSERT_EQ(client.send(req.get()), 0);
  ASSERT_TRUE(calls.waitFor(1));
  server.stopPump();
  client.stopPump();
  EXPECT_GE(wakes.load(), 1);

  // The server keeps the hello reply and the sealed reply (20 s) and the session (180 s, and
  // what it holds for a shorter while). With the replies gone, the session still has to expire.
  server.locked([](struct Coap* c) {
    Timespec later;
    Timespec_NowMonotonic(&later);
    Timespec_AddMs(&later, MSGCACHE_LIFETIME_MS + 1000);
    MsgCache_ExpireAt(c, &later);
    const int64_t left = msToNextDeadline(c);
    EXPECT_GT(left, 0) << "the session is forgotten";
    EXPECT_LE(left, SEC_SESSION_SECONDS * 1000 + COAP_EXPIRY_SLACK_MS);
    EXPECT_TRUE(onExpiryGrid(c));
    return 0;
  });
  ASSERT_EQ(server.stats().sessions, 1u);
  server.expireSessionsAndTransfers();
  EXPECT_EQ(server.stats().sessions, 0u);
  server.locked([](struct Coap* c) {
    EXPECT_EQ(msToNextDeadline(c), -1);
    return 0;
  });
}

TEST(EndpointDeadlines, TheWakeHookRunsOnlyForWorkEarlierThanTheLastReport) {
  TestEndpoint ep;
  RawPeer peer;
  int wakes = 0;
  Coap_SetWakeHook(
      ep.coap(), [](void* arg) { ++*static_cast<int*>(arg); }, &wakes);
  MessagePtr first = conTo(peer);
  ASSERT_EQ(ep.send(first.get()), 0);
  EXPECT_EQ(wakes, 1) << "an idle endpoint's first work";
  std::this_thread::sleep_for(5ms);
  MessagePtr second = conTo(peer);
  ASSERT_EQ(ep.send(second.get()), 0);
  EXPECT_EQ(wakes, 1) << "due after the first: the sleeper wakes for that one anyway";

  // The driver has looked again; the first entry goes, so the report is the second's deadline.
  ASSERT_EQ(RetransQueue_Remove(ep.coap(), first.get()), 0);
  EXPECT_GT(Coap_WaitTimeoutMs(ep.coap()), 0);
  // An expiry that comes with an earlier retransmission wakes nobody.
  MessagePtr ping(CoAPMessage(COAP_TYPE_CON, 0, -1, 0));
  peer.send(ping.get(), ep.address());
  ASSERT_EQ(ep.pump(50), 1);
  EXPECT_EQ(wakes, 1);

  // Earlier than the report: a note wakes; NULL arguments and no hook are harmless.
  Timespec soon;
  Timespec_NowMonotonic(&soon);
  Coap_NoteDeadline(ep.coap(), &soon);
  EXPECT_EQ(wakes, 2);
  Coap_NoteDeadline(ep.coap(), nullptr);
  Coap_NoteDeadline(nullptr, &soon);
  Coap_SetWakeHook(ep.coap(), nullptr, nullptr);
  Timespec_SubMs(&soon, 10);
  Coap_NoteDeadline(ep.coap(), &soon);
  EXPECT_EQ(wakes, 2);
}

TEST(EndpointDeadlines, ExpiryDeadlinesRoundUpToTheSlack) {
  struct Case {
    Timespec in;
    Timespec out;
  };
  const Case cases[] = {
      {{5, 0}, {5, 0}},
      {{5, 1}, {5, 100000000}},
      {{5, 100000000}, {5, 100000000}},
      {{5, 100000001}, {5, 200000000}},
      {{5, 900000001}, {6, 0}},
      {{5, 999999999}, {6, 0}},
  };
  for (const Case& c : cases) {
    const Timespec got = Coap_ExpiryDeadline(&c.in);
    EXPECT_EQ(got.seconds, c.out.seconds) << c.in.seconds << "." << c.in.nanoseconds;
    EXPECT_EQ(got.nanoseconds, c.out.nanoseconds) << c.in.seconds << "." << c.in.nanoseconds;
  }
}

// A driver that sleeps the way the agent's timer thread does: it must wake for a retransmission
// that another thread schedules while it sleeps with nothing to do, and send it on time.
TEST(EndpointDeadlines, ASleepingDriverWakesForARetransmissionInTime) {
  TestEndpoint ep;
  RawPeer peer;
  platform::Wakeup wake;
  ASSERT_EQ(platform::wakeupOpen(&wake), 0);
  Coap_SetWakeHook(
      ep.coap(), [](void* w) { platform::wakeupSignal(*static_cast<platform::Wakeup*>(w)); },
      &wake);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread driver([&] {
    while (!stop) {
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lock(ep.mutex());
        Coap_Tick(ep.coap());
        timeout = Coap_WaitTimeoutMs(ep.coap());
      }
      ++rounds;
      if (platform::waitReadableOrWoken(-1, wake, timeout) & platform::kWaitWoken) {
        platform::wakeupDrain(wake);
      }
    }
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rounds.load(), 1) << "nothing to do: the driver sleeps";

  MessagePtr req = conTo(peer);
  const Clock::time_point sent = Clock::now();
  ASSERT_EQ(ep.send(req.get()), 0);
  ASSERT_FALSE(peer.receiveBytes(1000).empty());
  const auto again = peer.receiveBytes(2000);
  const Clock::time_point resent = Clock::now();
  ASSERT_FALSE(again.empty()) << "the sleeping driver never retransmitted";
  EXPECT_GE(resent - sent, 1000ms);
  EXPECT_LT(resent - sent, 1300ms);
  // One wake for the new work, one for its deadline (and perhaps one for a clock edge).
  EXPECT_LE(rounds.load(), 4);

  stop = true;
  platform::wakeupSignal(wake);
  driver.join();
  platform::wakeupClose(&wake);
}

}  // namespace
