// The node client: the device's gateway to its node over secured CoAP.
//
// Every request the agent's services make to a node (registration, pairing, the contract's
// sequence number, relay, charge, events, state proofs, balance, `corvane status`) goes through
// the one process-wide instance, `nodeClient`. A request is a confirmable CoAP message marked for
// the security layer (a handshake first when there is no session with that node), sent to a node
// named by an endpoint text "host:port" ("[v6]:port" for an IPv6 literal; "" = the node endpoint
// stored in the device state), and answered by the payload of the node's 2.05 reply.
//
// Threads. The client has no thread of its own: a call runs on its caller's thread and reads its
// reply itself. Any number of calls may be in progress at once on different threads; of those
// waiting on one shared socket, one at a time reads it (readability is awaited without any lock;
// the CoAP mutex is taken only to read every datagram that is ready), and the others sleep until
// their reply is in, the reader leaves (one of them takes its place) or their time is up. Nobody
// polls: when the endpoint has a wake hook, the thread that installed it keeps its timers
// (retransmissions, expiry) and the reader sleeps until a datagram comes; without one (a tool or
// a test with no timer thread) the reader also ticks the endpoint, sleeping until its next
// deadline. Every caller returns as soon as its exchange is over, whichever thread ended it: the
// reader sleeps on a wake-up pipe beside the socket (one per family, opened by the first request
// of that family and kept), which its response handler signals when another thread runs it (the
// timer thread giving up on the request, a thread that read the reply elsewhere). So a node that
// never answers costs the endpoint's retransmission schedule (about 6 s), not the reply wait. A
// call on a thread that holds the CoAP mutex (a resource or response handler) throws at once: it
// would wait for its own mutex.
//
// The sockets. All requests to nodes of one address family share one UDP client socket of that
// family (a ClientSocket, agent/node/client_socket.h), bound to an ephemeral port, opened by the
// first such request and kept while it works (so at most two: IPv4 and IPv6). The IPv6 one is
// IPv6-only, so a reply from an IPv4 node comes back from the very address the request went to
// (one security session per socket and peer), and a device whose master and nodes mix the families
// reaches each of them on the first try. A socket on which Coap_Send fails is closed once its last
// user has left, and the next request of that family opens a new one. The sockets are
// close-on-exec.
//
// Replies. Each request hangs sendResponseHandler, with a heap-held reference to its capture (a
// ReplyCapture, agent/node/client_socket.h), on the message; whichever thread reads the reply
// (this caller or another one waiting on the same socket) runs the handler under the CoAP mutex.
// The endpoint's at-most-once register (CoapOnce, coap/endpoint/coap.h) calls the handler exactly
// once for every request it accepted, so the reference is released exactly once; for a request
// Coap_Send refused, the caller releases it. Besides filling the capture, the handler wakes the
// request's caller (asleep on its turn, or in poll() as the socket's reader).
//
// Locks: the CoAP mutex before a socket's mutex (marking it after a failed Coap_Send) and before
// the read-turn mutex (a handler waking a caller); the read-turn mutex before a capture's.
//
// Failures are exceptions derived from std::runtime_error; their texts are part of the
// interface (the pairing service recognises the node's own error texts inside
// "NodeClient: error response <code>: <payload>"). Logging: GET and POST write a DEBUG line only
// while the debug switch (debugEnabled) is on, and then rate-limited, so not every request shows;
// getBalance writes an ERROR line for the failure it swallows; nothing else logs.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/coap_mutex.h"
#include "agent/node/client_socket.h"
#include "coap/wire/coap_message.h"
#include "foundation/node_gateway.h"

struct Coap;
struct CoAPMessage;

namespace infrastructure::coap {

// No node endpoint given and none stored yet. Callers that treat that as "not yet" catch it by
// type before std::exception.
class EndpointNotReadyError : public std::runtime_error {
 public:
  EndpointNotReadyError() : std::runtime_error("NodeClient: node endpoint not yet resolved") {}
};

// The node answered, with a code other than 2.05: it saw the request and refused it (as opposed to
// a request that got no answer, whose fate is unknown). The text is
// "NodeClient: error response <code byte in decimal>: <payload text>".
class NodeErrorResponse : public std::runtime_error {
 public:
  NodeErrorResponse(int code, const std::string& payload)
      : std::runtime_error("NodeClient: error response " + std::to_string(code) + ": " + payload),
        code_(code) {}
  // The reply's code byte (class << 5 | detail).
  int code() const { return code_; }

 private:
  int code_;
};

using MessagePtr = CoAPMessagePtr;

// The address of a node endpoint text: host and port split at the last ':', one pair of brackets
// around the host removed (an IPv6 literal), the first address the resolver gives (any family,
// datagram sockets). Throws "NodeClient: bad hostport: <hostport>" (not host:port with a port
// from 1 to 65535, infrastructure::config::isHostPort),
// "getaddrinfo: <text>" and "NodeClient: cannot resolve <hostport>" (no usable address).
sockaddr_storage resolvePeer(const std::string& hostport);

// Reads the datagrams ready on `sock` into the endpoint, up to a batch of 64: enough to drain a
// window of blocks at link speed, few enough that the other users' turns come between two
// batches. A datagram too long or unreadable is dropped and the next one read; anything else
// (nothing ready, another thread took it, a socket error) ends the batch. The caller holds the
// CoAP mutex and has seen the socket readable; never waits.
void receiveReady(struct Coap* coap, int sock) REQUIRES(coapMutex());

// `hostport` when it is not empty, else the device state's nodeIpPort (a snapshot); throws
// EndpointNotReadyError when that is empty too.
std::string resolveNodeEndpoint(const std::string& hostport);

// The reply wait of a request, in milliseconds: timeoutSeconds * 1000, but at least 7000 (a node
// on a slow link gets its 7 s whatever the configuration says) and at most what fits an int64.
int64_t replyWaitMs(int64_t timeoutSeconds);

// The Uri-Query text of a GET: "?" and the items "key=value" in the map's key order, joined by
// '&', each key and value percent-encoded where it holds a byte outside the URI's unreserved set
// (so '&', '%', '+' and '=' in a value reach the node as themselves); "" for an empty map.
std::string encodeQuery(const std::map<std::string, std::string>& query);

// The contract's sequence number in a "/device/seqno" reply body: a JSON object whose "sn" is a
// decimal string. Read as std::stoull does (leading blanks skipped, reading stops at the first
// non-digit), except that a '-' is refused: "-1" would otherwise wrap to 2^64 - 1. Throws the
// JSON library's parse, out-of-range (no "sn") or type error ("sn" not a string),
// std::invalid_argument "stoull" (no digit), std::invalid_argument
// "NodeClient::fetchDeviceSeqno: \"sn\" is negative: <text>" and std::out_of_range "stoull"
// (above 2^64 - 1).
uint64_t parseDeviceSeqno(const std::vector<uint8_t>& body);

class NodeClient : public application::ports::NodeGateway {
 public:
  NodeClient();
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;
  // An open socket is left to the operating system.
  ~NodeClient() override = default;

  // GET `path` ("/" is put in front when missing; "" or "/" sends no Uri-Path) with the query
  // (encodeQuery) to `hostport` ("" = the stored node endpoint). While debugEnabled is set, logs
  // DEBUG "NodeClient::GET <endpoint> <path>" (logLimited: a node answering at once makes its
  // callers ask as fast, so one such line a second). Returns the 2.05 reply's payload. Throws
  // EndpointNotReadyError before a message is made, "CoAPMessage() returned null", and
  // everything send throws.
  std::vector<uint8_t> GET(const std::string& path, const std::map<std::string, std::string>& query,
                           const std::string& hostport) const override;

  // POST `path` (up to its first '?'; the text after it is the query, sent as it is) with the
  // payload's characters up to its first NUL (an empty payload sends none). Logs DEBUG
  // "NodeClient::POST <endpoint> <path>" (limited as GET's). Failures as GET.
  std::vector<uint8_t> POST(const std::string& path, const std::string& payload,
                            const std::string& hostport) const override;

  // GET "balance" {"address": the device's address} from the stored node endpoint, read as
  // std::stod reads it. Every std::exception is logged as ERROR "NodeClient::getBalance: <text>"
  // and gives 0.0.
  double getBalance() const override;

  // GET "/device/seqno" {"a": address} through the virtual GET, then parseDeviceSeqno. Catches
  // nothing.
  uint64_t fetchDeviceSeqno(const std::string& address, const std::string& hostport) const;

  // Sends the caller's message (which the caller keeps and frees) to `hostport` (not empty) and
  // waits for the reply (replyWaitMs). Throws, leaving the socket count as it was:
  //   "NodeClient: called on a thread that holds the CoAP mutex" (before anything else),
  //   "NodeClient: shared Coap not set", "NodeClient: bad hostport: <hostport>" (no ':'),
  //   "getaddrinfo: <text>", "NodeClient: cannot resolve <hostport>",
  //   "NodeClient: socket() failed", "NodeClient: bind() failed",
  //   "NodeClient: cannot open a wake-up pipe: <system text>",
  //   "CoAPMessage_SetSockAddr failed for <hostport>",
  //   "Coap_Send failed for <hostport>" (the socket is invalidated),
  //   "NodeClient: no response from <hostport>" (deadline, or the endpoint gave up on the
  //   request: its retransmissions or its handshake went unanswered),
  //   NodeErrorResponse "NodeClient: error response <code byte in decimal>: <payload text>"
  //   (any code but 2.05).
  std::vector<uint8_t> send(struct CoAPMessage* msg, const std::string& hostport) const;

  // The shared socket of a family (AF_INET6, or AF_INET for any other; see the file comment);
  // every operation under that socket's mutex. acquireSocket opens it when there is none
  // (IPv6-only for AF_INET6, bound to the wildcard address and an ephemeral port, 100 ms receive
  // time-out) and counts one more user.
  int acquireSocket(int family) const;
  // One user less; the last user of a socket marked for closing closes it.
  void releaseSocket(int family) const;
  // After a failed Coap_Send: close the socket now when nobody uses it, else mark it.
  void invalidateSocket(int family) const;

  // The endpoint the client drives: the agent's one endpoint, set once before any service
  // thread starts. Until then every request fails with "NodeClient: shared Coap not set".
  void setCoap(struct Coap* coap) { coap_.store(coap); }
  struct Coap* coap() const {
    return coap_.load();
  }

  // How long a request waits for its reply, in seconds (180 until start-up sets timeout.coap).
  void setTimeoutSeconds(int64_t seconds) { timeoutSeconds_.store(seconds); }
  int64_t timeoutSeconds() const { return timeoutSeconds_.load(); }

  // The socket of a family (-1 when none) and its user count, as they stand (for tests and
  // diagnostics).
  int currentSocket(int family) const;
  int socketUsers(int family) const;

 private:
  std::atomic<int64_t> timeoutSeconds_{180};
  std::atomic<struct Coap*> coap_{nullptr};
  // Whose turn it is to read each shared socket; every request's capture holds it too, so that a
  // reply read late (after its caller gave up) still finds it.
  std::shared_ptr<struct ReadTurns> turns_;
  // The shared sockets: [0] IPv4, [1] IPv6.
  mutable ClientSocket sockets_[2] = {ClientSocket("NodeClient", false),
                                      ClientSocket("NodeClient", false)};
};

// The process's node client.
extern NodeClient nodeClient;

}  // namespace infrastructure::coap
