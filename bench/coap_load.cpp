// A bare CoAP load client: GET requests to one server over loopback, a fixed number in flight,
// each answered request replaced by the next. For measuring a server, not itself: one thread,
// one endpoint of ours driven directly (wait for the socket, read, hand over the reply), no
// timers beyond the endpoint's own retransmission. Sealed ("coaps") for the agent's device API,
// plain ("coap") for a plain server such as libcoap's, with the same client code either way.
//
// Usage: coap_load <coap|coaps> <port> <path> <requests> <in-flight> [warm-up requests]
// Prints one line: requests, seconds, requests per second, latency p50 / p99 / max in
// microseconds, the client's own CPU microseconds per request, failed requests.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "coap/endpoint/coap.h"
#include "coap/wire/coap_message.h"
#include "coap/wire/coap_uri.h"
#include "platform/udp_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
  struct Coap* coap = nullptr;
  int sock = -1;
  std::string uri;
  size_t target = 0;  // requests to complete in the measured part
  size_t started = 0;
  size_t completed = 0;
  size_t failed = 0;
  bool measuring = false;
  std::vector<int64_t> latenciesUs;
};

struct Slot {
  Load* load;
  Clock::time_point sentAt;
  bool waiting = false;
};

void onReply(struct Coap*, int, int status, struct CoAPMessage* reply, void* arg) {
  auto* slot = static_cast<Slot*>(arg);
  Load* load = slot->load;
  slot->waiting = false;
  ++load->completed;
  if (status != 0 || reply == nullptr || CoAPMessage_GetCode(reply) != COAP_CODE_CONTENT) {
    ++load->failed;
    return;
  }
  if (load->measuring) {
    load->latenciesUs.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot->sentAt).count());
  }
}

bool send(Load* load, Slot* slot) {
  struct CoAPMessage* request =
      CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, -1, COAP_NEW_RANDOM_TOKEN);
  if (request == nullptr || CoAPMessage_SetUri(request, load->uri.c_str(), 0) != 0 ||
      CoAPMessage_SetHandler(request, onReply, slot) != 0) {
    CoAPMessage_Free(request);
    return false;
  }
  slot->sentAt = Clock::now();
  slot->waiting = true;
  const int rc = Coap_Send(load->coap, load->sock, request);
  CoAPMessage_Free(request);
  if (rc != 0) slot->waiting = false;
  ++load->started;
  return rc == 0;
}

// Runs until `count` more requests have completed, `inFlight` at a time.
bool run(Load* load, std::vector<Slot>& slots, size_t count) {
  const size_t goal = load->completed + count;
  size_t toStart = count;
  for (Slot& slot : slots) {
    if (toStart == 0) break;
    if (!send(load, &slot)) return false;
    --toStart;
  }
  // Replies normally come within microseconds; the tick (retransmissions of lost requests) runs
  // only when the socket stays quiet, so the client spends its time on requests.
  while (load->completed < goal) {
    if (platform::udpWaitReadable(load->sock, 100) == 1) {
      while (Coap_TryRecv(load->coap, load->sock) == 0) {
      }
    } else {
      Coap_Tick(load->coap);
    }
    for (Slot& slot : slots) {
      if (!slot.waiting && toStart > 0) {
        if (!send(load, &slot)) return false;
        --toStart;
      }
    }
  }
  return true;
}

int64_t cpuUs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
         usage.ru_stime.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <coap|coaps> <port> <path> <requests> <in-flight> [warm-up]\n",
                 argv[0]);
    return 2;
  }
  const std::string scheme = argv[1];
  const size_t requests = std::strtoul(argv[4], nullptr, 10);
  const size_t inFlight = std::max<size_t>(1, std::strtoul(argv[5], nullptr, 10));
  const size_t warmUp = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 100;

  Load load;
  load.uri = scheme + "://127.0.0.1:" + argv[2] + argv[3];
  load.coap = Coap(nullptr, 0, scheme == "coap" ? COAP_ALLOW_CLEAR : 0);
  load.sock = platform::udpOpenClient(AF_INET);
  if (load.coap == nullptr || load.sock < 0) {
    std::fprintf(stderr, "coap_load: cannot start\n");
    return 1;
  }
  std::vector<Slot> slots(inFlight, Slot{&load, {}, false});
  // The warm-up makes the session (sealed) and fills caches on both sides.
  if (!run(&load, slots, warmUp)) return 1;
  load.failed = 0;
  load.measuring = true;
  load.latenciesUs.reserve(requests);
  const int64_t cpuBefore = cpuUs();
  const Clock::time_point start = Clock::now();
  if (!run(&load, slots, requests)) return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t cpu = cpuUs() - cpuBefore;

  std::vector<int64_t>& l = load.latenciesUs;
  std::sort(l.begin(), l.end());
  auto at = [&](double q) {
    return l.empty() ? 0 : l[std::min(l.size() - 1, size_t(q * l.size()))];
  };
  std::printf(
      "requests %zu seconds %.3f rps %.0f p50_us %lld p99_us %lld max_us %lld "
      "client_cpu_us_per_req "
      "%.2f failed %zu\n",
      requests, seconds, requests / seconds, static_cast<long long>(at(0.50)),
      static_cast<long long>(at(0.99)), static_cast<long long>(l.empty() ? 0 : l.back()),
      static_cast<double>(cpu) / requests, load.failed);
  Coap_Free(load.coap);
  platform::udpClose(load.sock);
  return load.failed == 0 ? 0 : 1;
}
