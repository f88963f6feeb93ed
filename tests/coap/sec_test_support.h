// Helpers for the security and block-transfer tests: two secured endpoints on loopback, each
// driven by its own thread, optionally with the loss relay between them; a thread-safe record of
// response-handler calls; resources that echo, count and produce bodies; a capture of every
// datagram the relay carries.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coap/blocks/coap_block.h"
#include "coap/endpoint/coap.h"
#include "coap/endpoint_test_support.h"
#include "coap/security/coap_hkdf.h"
#include "coap/security/coap_security.h"
#include "coap/wire/coap_codec.h"
#include "coap/wire/coap_message.h"
#include "coap/wire/coap_uri.h"
#include "support/loss_relay.h"

namespace sectest {

using coaptest::MessagePtr;
using coaptest::TestEndpoint;

// Deterministic test bodies.
inline std::vector<uint8_t> body(size_t n, uint32_t seed = 7) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// An IPv4 peer address: a.b.c.d given as one number in host order, and a port.
inline SockAddr ipv4At(uint32_t address, uint16_t port) {
  SockAddr a{};
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(address);
  in->sin_port = htons(port);
  return a;
}

// The relay's address as the endpoints hold peers.
inline SockAddr toSockAddr(const sockaddr_storage& s) { return s; }

inline std::string text(const struct CoAPMessage* m) { return coaptest::payloadText(m); }

inline uint32_t optionUint(const struct CoAPMessage* m, uint32_t number,
                           uint32_t absent = 0xFFFFFFFF) {
  uint32_t v = 0;
  return CoAPMessage_GetOptionUint(m, number, &v) == 0 ? v : absent;
}

inline bool hasOption(const struct CoAPMessage* m, uint32_t number) {
  errno = 0;
  return CoAPMessage_GetOption(m, number, nullptr) != nullptr || errno == ENODATA;
}

// Response-handler calls, safe to read from the test thread while an endpoint thread adds.
class Calls {
 public:
  struct Call {
    int status;
    MessagePtr response;  // clone with payload; NULL for status 1
  };

  static void handler(struct Coap*, int, int status, struct CoAPMessage* response, void* arg) {
    auto* self = static_cast<Calls*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_.push_back(Call{
        status, MessagePtr(response ? CoAPMessage_Clone(response, COAP_CLONE_PAYLOAD) : nullptr)});
    self->cv_.notify_all();
  }

  // Waits until at least n calls were made; false on time-out.
  bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  int status(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.at(i).status;
  }
  // A clone of the i-th response (NULL for a status-1 call).
  MessagePtr response(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& r = calls_.at(i).response;
    return MessagePtr(r ? CoAPMessage_Clone(r.get(), COAP_CLONE_PAYLOAD) : nullptr);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// What a resource saw. Its handler runs on the endpoint's thread.
struct Seen {
  std::mutex mutex;
  int calls = 0;
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<std::string> paths;
  std::vector<std::string> queries;
  std::vector<std::vector<std::string>> cookies;
  std::vector<uint8_t> reply;  // what the resource answers (2.05, or 2.04 for POST)

  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

inline int recordingResource(struct Coap*, int, struct CoAPMessage* request,
                             struct CoAPMessage* response, void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  std::lock_guard<std::mutex> lock(seen->mutex);
  ++seen->calls;
  seen->bodies.emplace_back(request->payload, request->payload + request->payloadLength);
  char* path = CoAPMessage_GetUriPath(request);
  seen->paths.emplace_back(path ? path : "");
  std::free(path);
  char* query = CoAPMessage_GetUriQuery(request);
  seen->queries.emplace_back(query ? query : "");
  std::free(query);
  std::vector<std::string> cookies;
  for (CoAPOptionRecord* o = request->options.head; o != nullptr; o = o->next) {
    if (o->number == COAP_OPTION_COOKIE) {
      cookies.emplace_back(reinterpret_cast<const char*>(o->value), o->length);
    }
  }
  seen->cookies.push_back(cookies);
  CoAPMessage_SetCode(response,
                      request->code == COAP_CODE_POST ? COAP_CODE_CHANGED : COAP_CODE_CONTENT);
  if (!seen->reply.empty())
    CoAPMessage_SetPayload(response, seen->reply.data(), seen->reply.size());
  return 0;
}

// An endpoint with the security layer on (plain CoAP refused), pumped by its own thread.
class SecureEndpoint : public TestEndpoint {
 public:
  explicit SecureEndpoint(int flags = 0) : TestEndpoint(AF_INET, flags) {
    // Bursts of a whole window of blocks must not overflow the default loopback buffers.
    const int buffer = 4 << 20;
    setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  }
  void addResource(const char* path, int methods, Seen* seen) {
    std::lock_guard<std::mutex> lock(mutex());
    ASSERT_EQ(0, Coap_AddRes(coap(), path, methods, recordingResource, seen));
  }
  // Runs fn with the endpoint's lock held (the endpoint thread may be running).
  template <typename Fn>
  auto locked(Fn fn) {
    std::lock_guard<std::mutex> lock(mutex());
    return fn(coap());
  }
  // Lifts the limit on hellos that cost a key exchange, for a test that floods the endpoint with
  // hellos to see what the session table does with them.
  void liftHelloLimit() {
    locked([](struct Coap* c) {
      c->security->hellos.setRule(SecLimitRule{1000000, 1000000, size_t{1} << 20, 0, 0});
      return 0;
    });
  }
  CoapStats stats() {
    CoapStats s{};
    locked([&](struct Coap* c) { return Coap_GetStats(c, &s); });
    return s;
  }
  // Makes every queued retransmission due now and ticks, `rounds` times: what about six seconds of
  // an unanswered exchange do, in a moment.
  void fastForwardRetransmissions(int rounds = 7) {
    for (int i = 0; i < rounds; ++i) {
      locked([](struct Coap* c) {
        for (RetransEntry* e = c->retrans.head; e != nullptr; e = e->next) {
          Timespec_NowMonotonic(&e->deadline);
          Timespec_SubMs(&e->deadline, 1);
        }
        Coap_Tick(c);
        return 0;
      });
    }
  }
  // Lets deadlines pass, then ticks: of every security session (which then goes with what waits
  // in it), of the sent messages a session keeps for a while, of every block transfer.
  void expireSessionsAndTransfers(bool sessions = true, bool transfers = true, bool sent = true) {
    struct Ages {
      bool sessions, sent;
    } ages{sessions, sent};
    locked([&](struct Coap* c) {
      if (c->security != nullptr) {
        for (auto& entry : c->security->sessions) {
          SecSession* s = entry.second;
          if (ages.sessions) pastDeadline(&s->deadline);
          for (SecPending* p = s->sent; p != nullptr && ages.sent; p = p->next) {
            pastDeadline(&p->deadline);
          }
        }
      }
      if (transfers) {
        for (ArqTransfer* t = c->transferPool->transfers; t != nullptr; t = t->next) {
          pastDeadline(&t->deadline);
        }
      }
      Coap_Tick(c);
      return 0;
    });
  }

 private:
  static void pastDeadline(Timespec* deadline) {
    Timespec_NowMonotonic(deadline);
    Timespec_SubMs(deadline, 1);
  }
};

// A secured request to `to`, its replies recorded in `calls`.
inline MessagePtr secureRequest(uint8_t code, const char* uri, const SockAddr& to, Calls* calls,
                                const std::vector<uint8_t>& payload = {}) {
  MessagePtr m(CoAPMessage(COAP_TYPE_CON, code, -1, COAP_NEW_RANDOM_TOKEN));
  EXPECT_EQ(0, CoAPMessage_SetUri(m.get(), uri, COAP_URI_PATH | COAP_URI_QUERY));
  EXPECT_EQ(0, CoAPMessage_SetSecure(m.get(), true));
  EXPECT_EQ(0, CoAPMessage_SetSockAddr(m.get(), &to));
  if (!payload.empty()) {
    EXPECT_EQ(0, CoAPMessage_SetPayload(m.get(), payload.data(), payload.size()));
  }
  if (calls != nullptr) CoAPMessage_SetHandler(m.get(), Calls::handler, calls);
  return m;
}

// Every datagram the relay carries, parsed, in order.
class Capture {
 public:
  struct Datagram {
    testsupport::RelayDirection dir;
    std::vector<uint8_t> bytes;
  };
  // Installs itself as the relay's tamper hook; `edit` (optional) may change or drop datagrams
  // before they are recorded.
  void attach(testsupport::LossRelay& relay,
              std::function<bool(testsupport::RelayDirection, std::vector<uint8_t>&)> edit = {}) {
    relay.setTamper([this, edit](testsupport::RelayDirection d, std::vector<uint8_t>& bytes) {
      const bool keep = edit ? edit(d, bytes) : true;
      std::lock_guard<std::mutex> lock(mutex_);
      if (keep) all_.push_back(Datagram{d, bytes});
      return keep;
    });
  }
  // The messages that went one way, parsed.
  std::vector<MessagePtr> messages(testsupport::RelayDirection d) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<MessagePtr> out;
    for (const auto& g : all_) {
      if (g.dir == d) out.emplace_back(CoAPMessage_Parse(g.bytes.data(), g.bytes.size()));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Datagram> all_;
};

// A peer that exists only as datagrams fed into an endpoint: a key pair of its own and, towards
// the endpoint's key, the keys of the side that says hello, with which it seals requests as a real
// client would once its hello has been taken.
struct DatagramPeer {
  uint8_t secret[32];
  uint8_t pub[32];
  AeadCtx* keys = nullptr;

  explicit DatagramPeer(const uint8_t serverPublic[32]) {
    randombytes_buf(secret, sizeof secret);
    PublicKeyGen(secret, pub);
    keys = SecLayer_DeriveKeys(secret, serverPublic, true, nullptr);
  }
  ~DatagramPeer() { Aead_Free(keys); }
  DatagramPeer(const DatagramPeer&) = delete;
  DatagramPeer& operator=(const DatagramPeer&) = delete;

  // A hello under `key` (this peer's own when NULL).
  std::vector<uint8_t> hello(uint16_t id, const uint8_t* key = nullptr) const {
    MessagePtr h(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, id, COAP_NEW_RANDOM_TOKEN));
    CoAPMessage_AddOptionUint(h.get(), COAP_OPTION_HANDSHAKE_TYPE, SEC_HELLO);
    CoAPMessage_SetPayload(h.get(), key != nullptr ? key : pub, 32);
    return coaptest::wire(h.get());
  }
  // A GET of path sealed under this peer's keys, as it would send it from `from`.
  std::vector<uint8_t> sealedGet(const char* path, uint16_t id, const SockAddr& from) const {
    MessagePtr plain(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, id, COAP_NEW_RANDOM_TOKEN));
    CoAPMessage_SetUriPath(plain.get(), path);
    CoAPMessage_SetSecure(plain.get(), true);
    CoAPMessage_SetSockAddr(plain.get(), &from);  // the URI text names a host
    MessagePtr sealed(CoAPMessage_Clone(plain.get(), 0));
    EXPECT_EQ(0, SecLayer_SealUri(keys, plain.get(), sealed.get(), nullptr));
    return coaptest::wire(sealed.get());
  }
};

// Hands `bytes` to the endpoint as a datagram from `from`, under its lock.
inline void feed(SecureEndpoint& ep, const SockAddr& from, const std::vector<uint8_t>& bytes) {
  ep.locked([&](struct Coap* c) {
    return Coap_RecvDatagram(c, ep.fd(), bytes.data(), bytes.size(), &from);
  });
}

// Parses, lets fn change the message, and serialises it back into bytes.
inline void rewrite(std::vector<uint8_t>& bytes,
                    const std::function<void(struct CoAPMessage*)>& fn) {
  MessagePtr m(CoAPMessage_Parse(bytes.data(), bytes.size()));
  ASSERT_NE(nullptr, m);
  fn(m.get());
  bytes = coaptest::wire(m.get());
}

}  // namespace sectest
