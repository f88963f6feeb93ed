// The shared client socket on its own: when a marked socket closes and who it wakes, a joiner's
// wait, the hand-over to the other address family, and the reference counting of a reply capture.
#include "agent/node/client_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "coap/wire/coap_message.h"
#include "platform/udp_socket.h"
#include "support/test_support.h"

namespace {

using infrastructure::coap::ClientSocket;
using infrastructure::coap::ReplyCapture;
using testsupport::errorOf;
using namespace std::chrono_literals;

int familyOf(int fd) {
  sockaddr_storage local{};
  if (platform::udpLocalAddress(fd, &local) != 0) return AF_UNSPEC;
  return local.ss_family;
}

// A socket marked while in use stays open for its user and closes with the last release; only a
// socket made to wake its sleepers (the alive pump's) sends itself the wake-up datagram, so the
// node client's readers never see a stray one.
TEST(ClientSocket, AMarkedSocketClosesWithItsLastUserAndWakesOnlyWhenAskedTo) {
  for (const bool wakeOnClose : {true, false}) {
    SCOPED_TRACE(wakeOnClose ? "wakeOnClose" : "no wake");
    ClientSocket socket("Test", wakeOnClose);
    const int fd = socket.acquire(AF_INET);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(socket.acquire(AF_INET), fd);  // a second user shares it
    socket.release();

    socket.invalidate();
    EXPECT_TRUE(socket.closing());
    EXPECT_EQ(socket.fd(), fd);
    EXPECT_EQ(platform::udpWaitReadable(fd, wakeOnClose ? 2000 : 200) > 0, wakeOnClose);

    socket.release();
    EXPECT_EQ(socket.fd(), -1);
    EXPECT_FALSE(socket.closing());
    EXPECT_EQ(socket.users(), 0);

    // Unused: invalidate closes at once, and the next user gets a new socket.
    const int next = socket.acquire(AF_INET);
    ASSERT_GE(next, 0);
    socket.release();
    socket.invalidate();
    EXPECT_EQ(socket.fd(), -1);
  }
}

// join() waits for an open socket that is not marked, and leaves without counting itself once
// its stop says so.
TEST(ClientSocket, AJoinerWaitsForASocketAndLeavesWhenStopped) {
  ClientSocket socket("Test", true);
  std::atomic<int> joined{-2};
  std::thread joiner([&] { joined = socket.join([] { return false; }); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(joined.load(), -2);
  const int fd = socket.acquire(AF_INET);
  joiner.join();
  EXPECT_EQ(joined.load(), fd);
  EXPECT_EQ(socket.users(), 2);

  // Marked: a new joiner does not take it, and the stop ends its wait.
  socket.invalidate();
  std::atomic<bool> stop{false};
  std::thread stopped([&] { joined = socket.join([&] { return stop.load(); }); });
  std::this_thread::sleep_for(50ms);
  stop = true;
  socket.wakeWaiters();
  stopped.join();
  EXPECT_EQ(joined.load(), -1);
  EXPECT_EQ(socket.users(), 2);
  socket.release();
  socket.release();
  EXPECT_EQ(socket.fd(), -1);
}

// A user of the other family replaces the socket once its users have let go, and gives up after a
// second when they do not, counting nobody.
TEST(ClientSocket, TheOtherFamilyWaitsForTheOldSocketsUsersOrGivesUp) {
  ClientSocket socket("Test", false);
  const int four = socket.acquire(AF_INET);
  ASSERT_GE(four, 0);
  EXPECT_EQ(errorOf([&] { (void)socket.acquire(AF_INET6); }),
            "Test: socket of the other family still in use");
  EXPECT_EQ(socket.users(), 1);
  EXPECT_EQ(socket.fd(), four);

  std::thread leaver([&] {
    std::this_thread::sleep_for(100ms);
    socket.release();
  });
  // The leaver normally lets go while acquire waits; on a machine loaded enough to hold it past
  // the wait's second, acquire gives up instead, and the next try, after it has let go, is served.
  int six = -1;
  try {
    six = socket.acquire(AF_INET6);
  } catch (const std::runtime_error&) {
    leaver.join();
    six = socket.acquire(AF_INET6);
  }
  if (leaver.joinable()) leaver.join();
  ASSERT_GE(six, 0);
  EXPECT_EQ(familyOf(six), AF_INET6);
  EXPECT_EQ(socket.users(), 1);
  socket.release();
  EXPECT_EQ(socket.fd(), six);  // a working socket is kept
}

CoAPMessagePtr request() {
  CoAPMessagePtr msg(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, -1, COAP_NEW_RANDOM_TOKEN));
  EXPECT_TRUE(msg);
  return msg;
}

// The handler's reference is released exactly once, by the handler or by dropReplyCapture for a
// refused request; the capture keeps a copy of a good reply, none of a failed one.
TEST(ReplyCapture, TheHandlerSettlesTheCaptureAndReleasesItsReference) {
  auto capture = std::make_shared<ReplyCapture>();
  CoAPMessagePtr msg = request();
  void* ref = infrastructure::coap::hangReplyCapture(msg.get(), capture,
                                                     infrastructure::coap::sendResponseHandler);
  CoapResponseHandler handler = nullptr;
  void* arg = nullptr;
  ASSERT_EQ(CoAPMessage_GetHandler(msg.get(), &handler, &arg), 0);
  EXPECT_EQ(handler, &infrastructure::coap::sendResponseHandler);
  EXPECT_EQ(arg, ref);
  EXPECT_EQ(capture.use_count(), 2);
  EXPECT_FALSE(capture->done());

  CoAPMessagePtr reply(CoAPMessage(COAP_TYPE_ACK, COAP_CODE(2, 5), 1, 0));
  ASSERT_EQ(CoAPMessage_SetPayloadString(reply.get(), "hello"), 0);
  std::thread handlerThread([&] { handler(nullptr, -1, 0, reply.get(), arg); });
  capture->waitDone(5000ms);
  handlerThread.join();
  EXPECT_TRUE(capture->done());
  EXPECT_EQ(capture.use_count(), 1);
  reply.reset();  // the capture holds a copy
  CoAPMessagePtr got = capture->takeReply();
  ASSERT_TRUE(got);
  size_t length = 0;
  const uint8_t* bytes = CoAPMessage_GetPayload(got.get(), &length, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), length), "hello");
  EXPECT_FALSE(capture->takeReply());

  // The endpoint gave up (status 1): done, no reply.
  auto failed = std::make_shared<ReplyCapture>();
  CoAPMessagePtr second = request();
  void* failedRef = infrastructure::coap::hangReplyCapture(
      second.get(), failed, infrastructure::coap::sendResponseHandler);
  CoAPMessagePtr ignored(CoAPMessage(COAP_TYPE_ACK, COAP_CODE(2, 5), 2, 0));
  infrastructure::coap::sendResponseHandler(nullptr, -1, 1, ignored.get(), failedRef);
  EXPECT_TRUE(failed->done());
  EXPECT_FALSE(failed->takeReply());
  EXPECT_EQ(failed.use_count(), 1);

  // Refused by Coap_Send: the sender drops the reference; nothing is settled.
  auto refused = std::make_shared<ReplyCapture>();
  CoAPMessagePtr third = request();
  infrastructure::coap::dropReplyCapture(infrastructure::coap::hangReplyCapture(
      third.get(), refused, infrastructure::coap::sendResponseHandler));
  EXPECT_EQ(refused.use_count(), 1);
  EXPECT_FALSE(refused->done());
}

}  // namespace
