// The sealers and openers of the security layer: payload, URI (option 4005) and Cookies, each
// sealed or opened on its own under one AEAD context and the message id. Pure message work: no
// session, no sending. Bottom of the layer: calls nothing in its other files.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coap/security/coap_security.h"
#include "coap/wire/coap_uri.h"

namespace {

// Seals the plain bytes under the message id into a new buffer; NULL with err filled.
uint8_t* sealBytes(AeadCtx* ctx, const uint8_t* in, size_t len, uint16_t id, size_t* outLen,
                   CoapErr* err) {
  size_t room = len + AEAD_TAG_LEN;
  auto* out = static_cast<uint8_t*>(std::malloc(room));
  if (out == nullptr) {
    errno = ENOMEM;
    CoapErr_Set(err, errno, "malloc:");
    return nullptr;
  }
  if (Aead_Seal(ctx, in, len, id, nullptr, 0, out, &room) != 0) {
    CoapErr_Set(err, errno, "Aead_Seal");
    std::free(out);
    return nullptr;
  }
  *outLen = room;
  return out;
}

// Opens one sealed value into a new buffer (with a NUL after the plain bytes, for texts).
// SEC_OPEN_FORGED for a value too short or with a wrong tag.
int openBytes(AeadCtx* ctx, const uint8_t* in, size_t len, uint16_t id, uint8_t** out,
              size_t* outLen, CoapErr* err) {
  if (len <= AEAD_TAG_LEN) {
    CoapErr_Set(err, EBADMSG, "Aead_Open");
    return SEC_OPEN_FORGED;
  }
  size_t room = len - AEAD_TAG_LEN;
  auto* plain = static_cast<uint8_t*>(std::malloc(room + 1));
  if (plain == nullptr) {
    errno = ENOMEM;
    CoapErr_Set(err, errno, "malloc:");
    return SEC_OPEN_FAILED;
  }
  const int rc = Aead_Open(ctx, in, len, id, nullptr, 0, plain, &room);
  if (rc != 0) {
    std::free(plain);
    CoapErr_Set(err, EBADMSG, "Aead_Open: %d", rc);
    return SEC_OPEN_FORGED;
  }
  plain[room] = 0;
  *out = plain;
  *outLen = room;
  return 0;
}

}  // namespace

int SecLayer_SealPayload(AeadCtx* ctx, const struct CoAPMessage* plain, struct CoAPMessage* sealed,
                         CoapErr* err) {
  if (plain->payloadLength == 0) return 0;
  size_t n = 0;
  uint8_t* bytes = sealBytes(ctx, plain->payload, plain->payloadLength, sealed->messageId, &n, err);
  if (bytes == nullptr) return SEC_OPEN_FAILED;
  const int rc = CoAPMessage_SetPayload(sealed, bytes, n);
  if (rc != 0) CoapErr_Set(err, errno, "CoAPMessage_SetPayload:");
  std::free(bytes);
  return rc == 0 ? 0 : SEC_OPEN_FAILED;
}

int SecLayer_SealUri(AeadCtx* ctx, const struct CoAPMessage* plain, struct CoAPMessage* sealed,
                     CoapErr* err) {
  char* uri = CoAPMessage_GetUri(plain);
  if (uri == nullptr) {
    CoapErr_Set(err, errno, "CoAPMessage_GetUri:");
    return SEC_OPEN_FAILED;
  }
  size_t n = 0;
  uint8_t* bytes = sealBytes(ctx, reinterpret_cast<const uint8_t*>(uri), std::strlen(uri),
                             sealed->messageId, &n, err);
  std::free(uri);
  if (bytes == nullptr) return SEC_OPEN_FAILED;
  CoAPMessage_RemoveOption(sealed, COAP_OPTION_URI_PATH);
  CoAPMessage_RemoveOption(sealed, COAP_OPTION_URI_QUERY);
  const int rc = CoAPMessage_AddOptionOpaque(sealed, COAP_OPTION_COAPS_URI, bytes, n);
  if (rc != 0) CoapErr_Set(err, errno, "CoAPMessage_AddOptionOpaque:");
  std::free(bytes);
  return rc == 0 ? 0 : SEC_OPEN_FAILED;
}

int SecLayer_SealCookies(AeadCtx* ctx, const struct CoAPMessage* plain, struct CoAPMessage* sealed,
                         CoapErr* err) {
  CoAPOptionList cookies{};
  if (CoAPMessage_GetOptions(plain, COAP_OPTION_COOKIE, &cookies) != 0) {
    if (errno == ENOENT) return 0;
    CoapErr_Set(err, errno, "CoAPMessage_GetOptions:");
    return SEC_OPEN_FAILED;
  }
  CoAPMessage_RemoveOption(sealed, COAP_OPTION_COOKIE);
  int rc = 0;
  for (CoAPOptionRecord* o = cookies.head; o != nullptr && rc == 0; o = o->next) {
    size_t n = 0;
    // An empty Cookie cannot be sealed (the AEAD refuses empty input): the message fails.
    uint8_t* bytes = sealBytes(ctx, o->value, o->length, sealed->messageId, &n, err);
    if (bytes == nullptr) {
      rc = SEC_OPEN_FAILED;
      break;
    }
    if (CoAPMessage_AddOptionOpaque(sealed, COAP_OPTION_COOKIE, bytes, n) != 0) {
      CoapErr_Set(err, errno, "CoAPMessage_AddOptionOpaque:");
      rc = SEC_OPEN_FAILED;
    }
    std::free(bytes);
  }
  CoAPOptionList_Free(&cookies);
  return rc;
}

int SecLayer_OpenPayload(AeadCtx* ctx, struct CoAPMessage* msg, CoapErr* err) {
  if (msg->payloadLength == 0) return 0;
  uint8_t* plain = nullptr;
  size_t n = 0;
  const int rc = openBytes(ctx, msg->payload, msg->payloadLength, msg->messageId, &plain, &n, err);
  if (rc != 0) return rc;
  const int set = CoAPMessage_SetPayload(msg, plain, n);
  if (set != 0) CoapErr_Set(err, errno, "CoAPMessage_SetPayload:");
  std::free(plain);
  return set == 0 ? 0 : SEC_OPEN_FAILED;
}

int SecLayer_OpenUri(AeadCtx* ctx, struct CoAPMessage* msg, CoapErr* err) {
  size_t len = 0;
  errno = 0;
  const uint8_t* sealed = CoAPMessage_GetOption(msg, COAP_OPTION_COAPS_URI, &len);
  if (sealed == nullptr) {
    if (errno == ENOENT) return 0;
    len = 0;  // present but empty: too short to be sealed
  }
  uint8_t* text = nullptr;
  size_t n = 0;
  const int rc = openBytes(ctx, sealed, len, msg->messageId, &text, &n, err);
  if (rc != 0) return rc;
  // Only path and query are taken from the text. The authority is replaced, so that a host the
  // URI grammar does not read back (an IPv6 address written without brackets by a peer) does not
  // keep path and query from arriving.
  const char* s = reinterpret_cast<const char*>(text);
  const char* rest = std::strstr(s, "://");
  rest = rest == nullptr ? s : rest + 3;
  rest += std::strcspn(rest, "/?#");
  const size_t restLen = std::strlen(rest);
  auto* uri = static_cast<char*>(std::malloc(restLen + sizeof "coap://h"));
  int result = 0;
  if (uri == nullptr) {
    errno = ENOMEM;
    CoapErr_Set(err, errno, "malloc:");
    result = SEC_OPEN_FAILED;
  } else {
    std::memcpy(uri, "coap://h", 8);
    std::memcpy(uri + 8, rest, restLen + 1);
    if (CoAPMessage_SetUri(msg, uri, COAP_URI_PATH | COAP_URI_QUERY) != 0) {
      CoapErr_Set(err, errno, "CoAPMessage_SetUri:");
      result = SEC_OPEN_FAILED;
    } else {
      CoAPMessage_RemoveOption(msg, COAP_OPTION_COAPS_URI);
    }
  }
  std::free(uri);
  std::free(text);
  return result;
}

int SecLayer_OpenCookies(AeadCtx* ctx, struct CoAPMessage* msg, CoapErr* err) {
  CoAPOptionList sealed{};
  if (CoAPMessage_GetOptions(msg, COAP_OPTION_COOKIE, &sealed) != 0) {
    if (errno == ENOENT) return 0;
    CoapErr_Set(err, errno, "CoAPMessage_GetOptions:");
    return SEC_OPEN_FAILED;
  }
  // Every Cookie is opened before any is replaced: a forged one leaves the message untouched.
  CoAPOptionList opened{};
  int rc = 0;
  for (CoAPOptionRecord* o = sealed.head; o != nullptr && rc == 0; o = o->next) {
    uint8_t* plain = nullptr;
    size_t n = 0;
    rc = openBytes(ctx, o->value, o->length, msg->messageId, &plain, &n, err);
    if (rc != 0) break;
    CoAPOptionRecord* record = CoAPOption_New(COAP_OPTION_COOKIE, plain, n);
    std::free(plain);
    if (record == nullptr) {
      CoapErr_Set(err, errno, "malloc:");
      rc = SEC_OPEN_FAILED;
      break;
    }
    record->prev = opened.tail;
    record->next = nullptr;
    if (opened.tail != nullptr) {
      opened.tail->next = record;
    } else {
      opened.head = record;
    }
    opened.tail = record;
  }
  if (rc == 0) {
    CoAPMessage_RemoveOption(msg, COAP_OPTION_COOKIE);
    for (CoAPOptionRecord* o = opened.head; o != nullptr && rc == 0; o = o->next) {
      if (CoAPMessage_AddOptionOpaque(msg, COAP_OPTION_COOKIE, o->value, o->length) != 0) {
        CoapErr_Set(err, errno, "CoAPMessage_AddOptionOpaque:");
        rc = SEC_OPEN_FAILED;
      }
    }
  }
  CoAPOptionList_Free(&opened);
  CoAPOptionList_Free(&sealed);
  return rc;
}
