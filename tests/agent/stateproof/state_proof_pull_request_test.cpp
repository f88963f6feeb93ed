/*
 * Tests a pull request flag: request() marks a pull as pending and counts each call, and
 * take(timeout) waits up to the timeout for a pending request, clears it and reports whether one
 * was there. Requests made before a take therefore merge into one pull.
 */
#include "agent/stateproof/state_proof_pull_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using application::StateProofPullRequest;
using namespace std::chrono_literals;

TEST(StateProofPullRequest, RequestsCoalesceIntoOnePull) {
  StateProofPullRequest request;
  EXPECT_FALSE(request.pending());
  EXPECT_FALSE(request.take(0ms));
  request.request();
  request.request();
  EXPECT_TRUE(request.pending());
  EXPECT_EQ(request.requestCount(), 2u);
  // One take consumes both requests. The count of 2 was read before the take.
  EXPECT_TRUE(request.take(0ms));
  EXPECT_FALSE(request.pending());
  EXPECT_FALSE(request.take(0ms));
}

TEST(StateProofPullRequest, WakesAWaitingThread) {
  StateProofPullRequest request;
  bool taken = false;
  std::thread waiter([&] { taken = request.take(60s); });
  std::this_thread::sleep_for(20ms);
  request.request();
  // take returns as soon as request() signals, not when its timeout ends.
  waiter.join();  // returns long before the minute is up
  EXPECT_TRUE(taken);
  EXPECT_FALSE(request.pending());
}

TEST(StateProofPullRequest, AWaitWithoutRequestEndsEmptyHanded) {
  StateProofPullRequest request;
  EXPECT_FALSE(request.take(30ms));
}

}  // namespace
