// libcoap (Debian's libcoap3-bin) as a real peer: our endpoint as a client of coap-server-notls
// and as a server for coap-client-notls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "coap/endpoint/coap.h"
#include "coap/endpoint_test_support.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using coaptest::MessagePtr;
using coaptest::Recorder;
using coaptest::TestEndpoint;

testsupport::RunOptions longRun() {
  testsupport::RunOptions options;
  options.timeout = std::chrono::milliseconds(15000);
  return options;
}

bool onPath(const char* program) {
  return testsupport::runProgram({"sh", "-c", std::string("command -v ") + program}).exitCode == 0;
}

// A UDP port that nobody used a moment ago.
uint16_t freePort() {
  const int fd = platform::udpOpen(AF_INET);
  platform::udpBind(fd, coaptest::loopback(AF_INET, 0));
  const uint16_t port = coaptest::localPort(fd);
  platform::udpClose(fd);
  return port;
}

// A program running in the background for the length of a test.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Background() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

#define REQUIRE_LIBCOAP()                                                                \
  if (!onPath("coap-server-notls") || !onPath("coap-client-notls")) {                    \
    GTEST_SKIP() << "libcoap3-bin is not installed (tools/install-deps.sh installs it)"; \
  }

// Sends a CON GET for `path` to the server and drives the endpoint until the handler ran (or 8 s).
Recorder getFrom(TestEndpoint& ep, uint16_t serverPort, const char* path, MessagePtr* sent) {
  Recorder recorder;
  *sent = coaptest::request(COAP_TYPE_CON, COAP_CODE_GET, path);
  const SockAddr to = coaptest::loopback(AF_INET, serverPort);
  CoAPMessage_SetSockAddr(sent->get(), &to);
  CoAPMessage_SetHandler(sent->get(), Recorder::handler, &recorder);
  EXPECT_EQ(ep.send(sent->get()), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (recorder.count() == 0 && std::chrono::steady_clock::now() < until) ep.pump(20);
  return recorder;
}

TEST(LibcoapPeer, OurConGetIsAnsweredByCoapServerWithAPiggybackedReply) {
  REQUIRE_LIBCOAP();
  const uint16_t port = freePort();
  Background server({"coap-server-notls", "-A", "127.0.0.1", "-p", std::to_string(port)});
  ASSERT_TRUE(server.running());
  TestEndpoint ep;

  // The server needs a moment to bind; a request that finds nobody is answered by nothing and
  // retransmitted, so the first exchange may take a second.
  MessagePtr sent;
  Recorder root = getFrom(ep, port, nullptr, &sent);
  ASSERT_EQ(root.count(), 1u);
  ASSERT_EQ(root.calls[0].status, 0);
  const struct CoAPMessage* reply = root.calls[0].response.get();
  EXPECT_EQ(reply->type, COAP_TYPE_ACK);
  EXPECT_EQ(reply->code, COAP_CODE_CONTENT);
  EXPECT_EQ(reply->messageId, sent->messageId);
  EXPECT_EQ(coaptest::tokenOf(reply), coaptest::tokenOf(sent.get()));
  EXPECT_NE(coaptest::payloadText(reply).find("libcoap"), std::string::npos);

  Recorder time = getFrom(ep, port, "/time", &sent);
  ASSERT_EQ(time.count(), 1u);
  EXPECT_EQ(time.calls[0].status, 0);
  EXPECT_EQ(time.calls[0].response->code, COAP_CODE_CONTENT);
  EXPECT_FALSE(coaptest::payloadText(time.calls[0].response.get()).empty());

  Recorder missing = getFrom(ep, port, "/no/such/thing", &sent);
  ASSERT_EQ(missing.count(), 1u);
  EXPECT_EQ(missing.calls[0].status, 0);
  EXPECT_EQ(missing.calls[0].response->code, COAP_CODE_NOT_FOUND);
  EXPECT_EQ(RetransQueue_Count(ep.coap()), 0u);
}

struct Greeting {
  std::atomic<int> calls{0};
};

int greet(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response, void* arg) {
  ++static_cast<Greeting*>(arg)->calls;
  CoAPMessage_SetCode(response, COAP_CODE_CONTENT);
  // An observe request is told it is registered, so the client keeps its session open (and idle,
  // which is when libcoap pings).
  errno = 0;
  const bool observe = CoAPMessage_GetOption(request, COAP_OPTION_OBSERVE, nullptr) != nullptr ||
                       errno == ENODATA;  // Observe 0 is the empty value
  if (observe) {
    CoAPMessage_AddOptionUint(response, COAP_OPTION_OBSERVE, 1);
  }
  CoAPMessage_SetPayloadString(response, "greetings from corvane");
  return 0;
}

TEST(LibcoapPeer, CoapClientGetsOurResourceAnd404ByConAndNon) {
  REQUIRE_LIBCOAP();
  TestEndpoint ep;
  Greeting greeting;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/greet", COAP_METHOD_GET | COAP_METHOD_POST, greet, &greeting),
            0);
  ep.startPump();
  const std::string base = "coap://127.0.0.1:" + std::to_string(ep.port());

  struct Case {
    std::vector<std::string> args;
    std::string expectOut;
    std::string expectErr;
  };
  const Case cases[] = {
      {{"-B", "5", base + "/greet"}, "greetings from corvane", ""},
      {{"-B", "5", "-N", base + "/greet"}, "greetings from corvane", ""},
      {{"-B", "5", "-m", "post", "-e", "x", base + "/greet"}, "greetings from corvane", ""},
      {{"-B", "5", base + "/missing"}, "", "4.04"},
      {{"-B", "5", "-N", base + "/missing"}, "", "4.04"},
      {{"-B", "5", "-m", "put", base + "/greet"}, "", "4.04"},
  };
  int expectedCalls = 0;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"coap-client-notls"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const auto& a : argv) line += a + " ";
    SCOPED_TRACE(line);
    const auto run = testsupport::runProgram(argv, longRun());
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    if (!c.expectOut.empty()) {
      EXPECT_NE(run.out.find(c.expectOut), std::string::npos) << run.out << run.err;
      ++expectedCalls;
    }
    if (!c.expectErr.empty()) {
      EXPECT_NE(run.err.find(c.expectErr), std::string::npos) << run.out << run.err;
    }
  }
  ep.stopPump();
  EXPECT_EQ(greeting.calls.load(), expectedCalls);
}

TEST(LibcoapPeer, CoapClientPingIsAnsweredWithResetOfTheSameId) {
  REQUIRE_LIBCOAP();
  TestEndpoint ep;
  Greeting greeting;
  ASSERT_EQ(Coap_AddRes(ep.coap(), "/greet", COAP_METHOD_GET, greet, &greeting), 0);
  ep.startPump();
  // coap-client pings a peer (an empty CON) after -K seconds of silence on an open session; an
  // observation (-s) keeps the session open. Its trace (-v 7) shows what went out and came back.
  const auto run =
      testsupport::runProgram({"coap-client-notls", "-v", "7", "-B", "6", "-K", "1", "-s", "3",
                               "coap://127.0.0.1:" + std::to_string(ep.port()) + "/greet"},
                              longRun());
  ep.stopPump();
  const std::string trace = run.out + run.err;
  std::smatch ping;
  ASSERT_TRUE(std::regex_search(trace, ping, std::regex("t:CON c:0\\.00 i:([0-9a-f]{4})")))
      << "coap-client sent no ping:\n"
      << trace;
  EXPECT_TRUE(std::regex_search(trace, std::regex("t:RST c:0\\.00 i:" + ping[1].str())))
      << "no RST with id " << ping[1] << ":\n"
      << trace;
  // The observation itself (and, depending on timing, the client's closing deregistration).
  EXPECT_GE(greeting.calls.load(), 1);
}

}  // namespace
