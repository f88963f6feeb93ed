/*
 * Runs a libcoap server and client in one context over loopback, serving "info" with a fixed JSON
 * body and "large" with the body given at creation through libcoap's own Block2 handling. The
 * constructor binds an endpoint on a free loopback port, registers both resources and the response
 * handler, then opens a client session to that same address. get sends one confirmable GET and
 * drives coap_io_process, which serves both sides, until the response handler marks it done. The
 * static handlers reach the exchange through the file-level pointer current, so only one exchange
 * exists per process, made on first use by libcoapExchange.
 */
#include "bench/libcoap_anchor.h"

#include <arpa/inet.h>
#include <coap3/coap.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace benchanchor {

namespace {

class Exchange;
// Set by the Exchange constructor and read by the static handlers onLarge and onReply.
Exchange* current = nullptr;  // libcoap 4.3.1 has no context app data; one exchange per process

// A free loopback port, picked by the system and released for libcoap to bind.
sockaddr_in freeLoopbackPort() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the system choose a port, getsockname reads it back into addr, and closing
  // the probe frees it for libcoap.
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  socklen_t length = sizeof addr;
  if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    throw std::runtime_error("libcoap anchor: no free port");
  }
  close(probe);
  return addr;
}

class Exchange : public LibcoapExchange {
 public:
  explicit Exchange(const std::string& large) : body_(large) {
    current = this;
    coap_startup();
    coap_set_log_level(LOG_EMERG);
    ctx_ = coap_new_context(nullptr);
    // libcoap gathers the Block2 blocks itself and hands the response handler the whole body in
    // one call.
    coap_context_set_block_mode(ctx_, COAP_BLOCK_USE_LIBCOAP | COAP_BLOCK_SINGLE_BODY);
    coap_address_t addr;
    coap_address_init(&addr);
    addr.size = sizeof(sockaddr_in);
    addr.addr.sin = freeLoopbackPort();
    if (coap_new_endpoint(ctx_, &addr, COAP_PROTO_UDP) == nullptr) {
      throw std::runtime_error("libcoap anchor: cannot bind");
    }
    addResource("info", &Exchange::onInfo);
    addResource("large", &Exchange::onLarge);
    coap_register_response_handler(ctx_, &Exchange::onReply);
    // The client session targets the server endpoint's own address, so every request loops back
    // into this context.
    session_ = coap_new_client_session(ctx_, nullptr, &addr, COAP_PROTO_UDP);
    if (session_ == nullptr) throw std::runtime_error("libcoap anchor: no session");
  }

  size_t get(const char* path) override {
    done_ = false;
    length_ = 0;
    coap_pdu_t* pdu =
        coap_pdu_init(COAP_MESSAGE_CON, COAP_REQUEST_CODE_GET, coap_new_message_id(session_),
                      coap_session_max_pdu_size(session_));
    uint8_t token[8];
    size_t tokenLength = 0;
    coap_session_new_token(session_, &tokenLength, token);
    coap_add_token(pdu, tokenLength, token);
    coap_add_option(pdu, COAP_OPTION_URI_PATH, std::strlen(path),
                    reinterpret_cast<const uint8_t*>(path));
    coap_send(session_, pdu);
    while (!done_) coap_io_process(ctx_, 100);
    return length_;
  }

 private:
  void addResource(const char* path, coap_method_handler_t handler) {
    coap_resource_t* r = coap_resource_init(coap_make_str_const(path), 0);
    coap_register_handler(r, COAP_REQUEST_GET, handler);
    coap_add_resource(ctx_, r);
  }
  static void onInfo(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*,
                     coap_pdu_t* response) {
    static const char kInfo[] = R"({"v":"2.0.320"})";
    coap_pdu_set_code(response, COAP_RESPONSE_CODE_CONTENT);
    coap_add_data(response, sizeof kInfo - 1, reinterpret_cast<const uint8_t*>(kInfo));
  }
  static void onLarge(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                      const coap_string_t* query, coap_pdu_t* response) {
    // No release callback is passed, so libcoap reads the body from body_ of the process-wide
    // exchange while blocks are sent.
    const std::string& b = current->body_;
    coap_pdu_set_code(response, COAP_RESPONSE_CODE_CONTENT);
    coap_add_data_large_response(resource, session, request, response, query,
                                 COAP_MEDIATYPE_APPLICATION_OCTET_STREAM, -1, 0, b.size(),
                                 reinterpret_cast<const uint8_t*>(b.data()), nullptr, nullptr);
  }
  static coap_response_t onReply(coap_session_t*, const coap_pdu_t*, const coap_pdu_t* received,
                                 const coap_mid_t) {
    size_t length = 0, offset = 0, total = 0;
    const uint8_t* data = nullptr;
    // total is the size of the whole body, for example 1048576 for a 1 MiB "large" reply. If no
    // data is found, length_ stays 0 while done_ is still set.
    if (coap_get_data_large(received, &length, &data, &offset, &total)) current->length_ = total;
    current->done_ = true;
    return COAP_RESPONSE_OK;
  }

  std::string body_;
  coap_context_t* ctx_ = nullptr;
  coap_session_t* session_ = nullptr;
  bool done_ = false;
  size_t length_ = 0;
};

}  // namespace

LibcoapExchange& libcoapExchange(const std::string& largeBody) {
  // Deliberately never freed so it outlives every benchmark. largeBody counts only on the first
  // call.
  static Exchange* const instance = new Exchange(largeBody);
  return *instance;
}

}  // namespace benchanchor
