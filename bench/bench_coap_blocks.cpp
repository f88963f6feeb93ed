// Block transfers between two secured endpoints over loopback, through the seeded loss relay:
// a 1 MiB Block2 download and a 100 KiB Block1 upload at 0 %, 1 % and 5 % loss (each datagram,
// either way). Reported per transfer: wall time, the blocks the sender had to send again, and the
// process's peak resident set. Each endpoint runs on its own thread the way the agent drives its
// endpoint: wait for a datagram outside the lock, receive and tick inside it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "coap/endpoint/coap.h"
#include "coap/wire/coap_codec.h"
#include "coap/wire/coap_uri.h"
#include "platform/udp_socket.h"
#include "support/loopback_address.h"
#include "support/loss_relay.h"

namespace {

constexpr size_t kDownload = 1024 * 1024;
constexpr size_t kUpload = 100 * 1024;

// Fills n bytes with a pattern of both the index and the index divided by 1024, so equal offsets
// in different 1 KiB blocks differ; e.g. i = 1025 gives (134275 + 1) mod 256 = 132.
std::vector<uint8_t> body(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 10));
  return b;
}

class Endpoint {
 public:
  // The thread waits up to 10 ms for a datagram before taking the lock, so a `locked` caller never
  // waits behind an idle poll; it ticks on every pass, even with nothing received, so
  // retransmissions still fire while the relay drops datagrams.
  Endpoint() : coap_(Coap(nullptr, 0, 0)), fd_(platform::udpOpen(AF_INET)) {
    platform::udpBind(fd_, testsupport::loopback(AF_INET, 0));
    // 4 MiB (4 << 20) socket buffers keep a burst of blocks from overflowing the kernel queue, so
    // drops come from the relay's rate and not from the socket.
    const int buffer = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    thread_ = std::thread([this] {
      while (running_) {
        const bool ready = platform::udpWaitReadable(fd_, 10) == 1;
        std::lock_guard<std::mutex> lock(mutex_);
        if (ready) (void)Coap_TryRecv(coap_, fd_);
        Coap_Tick(coap_);
      }
    });
  }
  // The flag is cleared and the thread joined before Coap_Free, because the thread uses coap_
  // until it leaves its loop; freeing first would free the instance under it.
  ~Endpoint() {
    running_ = false;
    thread_.join();
    Coap_Free(coap_);
    platform::udpClose(fd_);
  }
  sockaddr_storage address() const {
    sockaddr_storage a{};
    platform::udpLocalAddress(fd_, &a);
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // Every call into coap_ from another thread has to come through here, under the same mutex the
  // receive thread takes.
  template <typename Fn>
  void locked(Fn fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn(coap_, fd_);
  }

 private:
  struct Coap* coap_;
  int fd_;
  std::mutex mutex_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The one reply a request gets.
struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int status = -1;
  size_t length = 0;

  // Records the status and the response's payload length, 0 when no response is passed, then wakes
  // `wait`.
  static void handler(struct Coap*, int, int status, struct CoAPMessage* response, void* arg) {
    auto* self = static_cast<Outcome*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->done = true;
    self->status = status;
    self->length = response ? response->payloadLength : 0;
    self->cv.notify_all();
  }
  // Returns false after five minutes with no reply; callers ignore that, but status then stays -1,
  // so the transfer is counted as failed.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::minutes(5), [&] { return done; });
  }
};

// Built once before any benchmark runs and kept for the program's life, so every GET serves the
// same 1 MiB body.
std::vector<uint8_t> gDownload = body(kDownload);

int serveDownload(struct Coap*, int, struct CoAPMessage*, struct CoAPMessage* response, void*) {
  CoAPMessage_SetCode(response, COAP_CODE_CONTENT);
  CoAPMessage_SetPayload(response, gDownload.data(), gDownload.size());
  return 0;
}

// Answers Changed only when the request payload is exactly kUpload (102400) bytes; neither answer
// carries a payload, which is why the upload's expected reply length is 0.
int acceptUpload(struct Coap*, int, struct CoAPMessage* request, struct CoAPMessage* response,
                 void*) {
  CoAPMessage_SetCode(
      response, request->payloadLength == kUpload ? COAP_CODE_CHANGED : COAP_CODE_BAD_REQUEST);
  return 0;
}

// Counts what the sending side put on the wire: every confirmable block, and how many of them
// repeated a message id already seen (retransmissions; the relay's own duplicates come later).
struct SendCounter {
  std::mutex mutex;
  std::set<uint16_t> ids;
  uint64_t blocks = 0, repeats = 0;
  // The type is bits 4 and 5 of the first byte; datagrams shorter than 4 bytes or not confirmable
  // are skipped. The message id is bytes 2 and 3, big-endian (0x12, 0x34 gives 0x1234); an id
  // already in the set is a repeat.
  void see(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4 || (bytes[0] >> 4 & 3) != COAP_TYPE_CON) return;
    const uint16_t id = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    std::lock_guard<std::mutex> lock(mutex);
    ++blocks;
    if (!ids.insert(id).second) ++repeats;
  }
};

void runTransfer(benchmark::State& state, bool download) {
  // The argument is a whole per cent: 5 becomes 0.05.
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  Endpoint client, server;
  // The server thread already runs, so resources are added under its lock.
  server.locked([&](struct Coap* coap, int) {
    Coap_AddRes(coap, "/proof", COAP_METHOD_GET, serveDownload, nullptr);
    Coap_AddRes(coap, "/upload", COAP_METHOD_POST, acceptUpload, nullptr);
  });
  testsupport::LossRelayConfig config;
  config.seed = 5;
  // A fixed seed makes the relay repeat the same pattern from run to run.
  testsupport::LossRelay relay(server.address(), config);
  SendCounter counter;
  // Blocks flow from server to client on a download and from client to server on an upload; only
  // that direction is counted.
  const auto sender =
      download ? testsupport::RelayDirection::kToClient : testsupport::RelayDirection::kToTarget;
  // Always returns true and leaves the bytes as they are: it only counts what passes.
  relay.setTamper([&](testsupport::RelayDirection d, std::vector<uint8_t>& bytes) {
    if (d == sender) counter.see(bytes);
    return true;
  });
  const auto upload = body(kUpload);
  // A first small exchange sets the session up, so that the figures are the transfer's.
  {
    // This exchange runs before setRates, so the loss rate applies only to the measured transfers.
    Outcome warm;
    struct CoAPMessage* m = CoAPMessage(COAP_TYPE_CON, COAP_CODE_POST, -1, COAP_NEW_RANDOM_TOKEN);
    CoAPMessage_SetUri(m, "coap://h/upload", COAP_URI_PATH);
    CoAPMessage_SetSecure(m, true);
    CoAPMessage_SetSockAddr(m, &relay.address());
    CoAPMessage_SetPayloadString(m, "x");
    CoAPMessage_SetHandler(m, Outcome::handler, &warm);
    client.locked([&](struct Coap* coap, int fd) { Coap_Send(coap, fd, m); });
    // The message is freed right after sending; the reply reaches the handler through &warm, which
    // has to outlive wait().
    CoAPMessage_Free(m);
    warm.wait();
  }
  relay.setRates(loss, 0.0, 0.0);
  uint64_t transfers = 0, failed = 0;
  {
    // The relay thread may still be calling see, so the reset happens under the counter's lock; it
    // drops the warm-up's datagrams from the figures.
    std::lock_guard<std::mutex> lock(counter.mutex);
    counter.blocks = counter.repeats = 0;
    counter.ids.clear();
  }
  for (auto _ : state) {
    Outcome outcome;
    struct CoAPMessage* m = CoAPMessage(COAP_TYPE_CON, download ? COAP_CODE_GET : COAP_CODE_POST,
                                        -1, COAP_NEW_RANDOM_TOKEN);
    CoAPMessage_SetUri(m, download ? "coap://h/proof" : "coap://h/upload", COAP_URI_PATH);
    CoAPMessage_SetSecure(m, true);
    CoAPMessage_SetSockAddr(m, &relay.address());
    if (!download) CoAPMessage_SetPayload(m, upload.data(), upload.size());
    CoAPMessage_SetHandler(m, Outcome::handler, &outcome);
    client.locked([&](struct Coap* coap, int fd) { Coap_Send(coap, fd, m); });
    CoAPMessage_Free(m);
    outcome.wait();
    ++transfers;
    const size_t expected = download ? kDownload : 0;
    if (outcome.status != 0 || outcome.length != expected) ++failed;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // kAvgIterations divides by the iteration count: 30 repeats over 3 iterations report 10.
  state.counters["retransmitted_blocks"] =
      benchmark::Counter(static_cast<double>(counter.repeats), benchmark::Counter::kAvgIterations);
  state.counters["sent_blocks"] =
      benchmark::Counter(static_cast<double>(counter.blocks), benchmark::Counter::kAvgIterations);
  state.counters["failed"] = static_cast<double>(failed);
  // Peak for the whole process, so it includes memory used by benchmarks that ran earlier.
  state.counters["maxrss_kib"] = static_cast<double>(usage.ru_maxrss);
  // Counts payload bytes only, not retransmitted blocks or headers.
  state.SetBytesProcessed(static_cast<int64_t>(transfers * (download ? kDownload : kUpload)));
}

void BM_Block2Download1MiB(benchmark::State& state) { runTransfer(state, true); }
void BM_Block1Upload100KiB(benchmark::State& state) { runTransfer(state, false); }

// Loss in per cent; a lossy transfer waits out retransmission intervals, so few iterations.
BENCHMARK(BM_Block2Download1MiB)
    ->Arg(0)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Higher loss means longer waits for retransmission, hence fewer iterations.
BENCHMARK(BM_Block2Download1MiB)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Block2Download1MiB)
    ->Arg(5)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Block1Upload100KiB)
    ->Arg(0)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Block1Upload100KiB)
    ->Arg(1)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Block1Upload100KiB)
    ->Arg(5)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
