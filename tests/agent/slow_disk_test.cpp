// A slow disk must not stall the device API. "/sync" and "/charge-nudge" write the contract file
// with two flushes to stable storage; while they do, every other request is still answered at
// once, and their own answer leaves only once the record is on the disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/agent_test_env.h"
#include "agent/coap_test_client.h"
#include "agent/running_server.h"
#include "foundation/helpers.h"
#include "foundation/storage/device_state_json.h"
#include "support/slow_sync.h"

namespace {

using namespace agenttest;
using namespace std::chrono_literals;
using nlohmann::json;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new AgentEnvironment);

constexpr auto kFlush = 1500ms;  // each of the two flushes of one write

json nudge(const TestNode& node, int64_t paidUntil) {
  return {
      {"address", kAddress},
      {"nodePubKey", node.publicHex()},
      {"signature", node.stamp(unixNow())},
      {"paidUntil", paidUntil},
      {"tariff", {{"fee", "1000"}, {"period", 3600}, {"minBalance", "1"}, {"signature", "c2ln"}}}};
}

json sync(const TestNode& node) {
  return {{"address", kAddress},
          {"nodePubKey", node.publicHex()},
          {"signature", node.stamp(unixNow())}};
}

int64_t savedPaidUntil() {
  return infrastructure::storage::deviceStateFromJson(
             parseJson(readFile(AgentEnvironment::contractPath())))
      .paidUntil;
}

TEST(SlowDisk, NodeSignalsAreSavedWithoutHoldingUpOtherRequests) {
  const TestOwner owner;
  const TestNode node;
  DeviceState state = boundState(owner);
  state.nodePubKey = node.publicHex();
  setState(state);
  RunningServer server;

  const struct {
    const char* path;
    json body;
    const char* code;
  } signals[] = {
      {"/charge-nudge", nudge(node, unixNow() + 7200), "2.04"},
      {"/sync", sync(node), "2.05"},
  };
  for (const auto& signal : signals) {
    SCOPED_TRACE(signal.path);
    testsupport::SlowSync slow(kFlush);
    std::atomic<bool> answered{false};
    CoapReply reply;
    const auto sent = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    std::thread signaller([&] {
      CoapTestClient client(server.port());
      reply = client.request(COAP_CODE_POST, signal.path, signal.body.dump(), 20s);
      took = std::chrono::steady_clock::now() - sent;
      answered = true;
    });
    // Once the write has begun, another client is served as if nothing were written.
    while (testsupport::SlowSync::calls() == 0 && std::chrono::steady_clock::now() - sent < 10s) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GT(testsupport::SlowSync::calls(), 0) << "nothing was written";
    CoapTestClient other(server.port());
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const CoapReply info = other.request(COAP_CODE_GET, "/info", "", 10s);
      const auto waited = std::chrono::steady_clock::now() - t0;
      EXPECT_EQ(codeText(info.code), "2.05");
      EXPECT_LT(waited, kFlush) << "/info waited for the disk";
    }
    EXPECT_FALSE(answered) << "answered before the record was on the disk";
    signaller.join();
    ASSERT_TRUE(reply.answered);
    EXPECT_EQ(codeText(reply.code), signal.code) << reply.payload;
    EXPECT_GE(took, 2 * kFlush) << "answered before both flushes";
  }
  EXPECT_EQ(savedPaidUntil(), signals[0].body["paidUntil"].get<int64_t>());
}

// Copies taken at different moments may reach the disk in any order; the file must end with the
// last change, never go back to an earlier one.
TEST(SlowDisk, ConcurrentWritesNeverTakeTheFileBack) {
  testsupport::SlowSync slow(20ms);
  auto& store = infrastructure::storage::fileDeviceState;
  std::vector<std::thread> writers;
  std::atomic<int64_t> next{1};
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        store.change([&](DeviceState& s) {
          s.paidUntil = next++;
          return true;
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(savedPaidUntil(), liveState().paidUntil);
  EXPECT_EQ(liveState().paidUntil, 30);
}

}  // namespace
