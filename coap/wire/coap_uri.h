// CoAP URIs: parsing and formatting "coap://" and "coaps://" texts, moving a request's target
// between URI text and the message (Uri-Scheme, peer address, Uri-Host, Uri-Port, Uri-Path,
// Uri-Query), and percent coding of path segments and query items ('+' stands for a space).
//
// Every text returned by a function here is malloc'ed and freed by the caller. Failures answer
// -1 / NULL with errno: EINVAL (NULL or empty arguments, a path not beginning with "/", a query
// not beginning with "?"), EBADF (URI text outside the grammar below), EBADMSG (a bad percent
// escape, an over-long unsigned option value), EADDRNOTAVAIL (a host name that does not
// resolve), ENOENT / ENODATA as stated per function, ENOMEM.
//
// URI grammar of CoapUri_Parse (lower-case scheme, compared exactly):
//   ("coap://" | "coaps://") host [":" port] [path] ["?" query] ["#" fragment]
//   host      every character up to the first '/', ':', '?', '#' or the end; not empty; or an
//             IPv6 address in brackets ("[2001:db8::1]"); an unbracketed IPv6 address is refused
//   port      1 to 5 decimal digits, at most 65535; 5683 when absent (for "coaps://" too)
//   path      from '/' up to '?', '#' or the end; "/" alone is no path; one trailing '/' dropped
//   query     from '?' up to '#' or the end; at least one character after the '?'
//   fragment  at least one character; ignored
// Path and query are kept raw (not decoded).
//
// The code: the URI text in coap_uri_parse.cpp, percent coding and the path and query lists in
// coap_uri_coding.cpp, a message's target in coap_uri_message.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coap/wire/coap_message.h"

// A parsed URI. The texts are owned (NULL when absent); release them with CoapUri_Clear.
struct CoapUri {
  uint8_t secure;  // 1 for "coaps://", 0 for "coap://"
  uint16_t port;   // host order
  char* host;      // an IPv6 address without its brackets
  char* path;      // begins with "/"
  char* query;     // begins with "?"
};

// Path segments and query items: singly linked lists with O(1) append. A zero-initialised list
// is empty.
struct UriPathSegment {
  char* text;
  UriPathSegment* next;
};
struct UriPathList {
  UriPathSegment* head;
  UriPathSegment* tail;
};
struct UriQueryItem {
  char* key;
  char* value;  // NULL for a key alone
  UriQueryItem* next;
};
struct UriQueryList {
  UriQueryItem* head;
  UriQueryItem* tail;
};

// Flags of CoAPMessage_SetUri. With none of the first four set, all four apply.
constexpr int COAP_URI_SCHEME = 1;   // Uri-Scheme from "coap" / "coaps"
constexpr int COAP_URI_HOST = 2;     // peer address (and Uri-Host for a host name)
constexpr int COAP_URI_PATH = 4;     // Uri-Path options
constexpr int COAP_URI_QUERY = 8;    // Uri-Query options
constexpr int COAP_URI_FORMAT = 16;  // the text is a printf format for the arguments that follow

// ---------------------------------------------------------------------------------------------
// Message functions (NULL message: -1 / NULL with EINVAL)
// ---------------------------------------------------------------------------------------------

// Applies a URI to the message, in this order: parse (a failure leaves the message unchanged);
// COAP_URI_SCHEME: Uri-Scheme 0x01 for "coaps://", none for "coap://"; every Uri-Host option is
// removed whatever the flags; COAP_URI_HOST: the peer address becomes the host read as IPv4, else
// as IPv6, else the first IPv4 address getaddrinfo gives for the name (and then a Uri-Host with
// the name is added), with the URI's port; COAP_URI_PATH / COAP_URI_QUERY: as
// CoAPMessage_SetUriPath / _SetUriQuery, or every such option removed when the URI has none.
// A failure after parsing leaves the earlier steps applied.
//
// The text is taken literally unless COAP_URI_FORMAT is given; never pass text that came from a
// peer together with that flag.
int CoAPMessage_SetUri(struct CoAPMessage* message, const char* uri, int flags, ...);
// The message's target as text: scheme (Uri-Scheme), host (Uri-Host, else the peer address:
// IPv4, IPv4-mapped and IPv4-compatible peers as dotted IPv4, other IPv6 peers in brackets), port
// (Uri-Port, else the peer's; left out when 5683), path and query. ENODATA without a peer
// address or with an empty Uri-Host; EBADMSG for an unreadable Uri-Scheme or Uri-Port.
char* CoAPMessage_GetUri(const struct CoAPMessage* message);
// Replaces every Uri-Path option with the decoded segments of path ("/device/seqno" gives
// "device" and "seqno"; "//" gives none). Parse failures (EINVAL for "/" alone or "", EBADMSG)
// leave the message unchanged.
int CoAPMessage_SetUriPath(struct CoAPMessage* message, const char* path);
// "/seg1/seg2" with every segment percent-encoded; NULL with ENOENT without Uri-Path options.
char* CoAPMessage_GetUriPath(const struct CoAPMessage* message);
// The same text written into out[0..size) instead of a new string, for look-ups that need it
// only briefly: 0, or -1 with ENOENT (no Uri-Path), ENOSPC (does not fit; out is then not a
// path) or EINVAL.
int CoAPMessage_FormatUriPath(const struct CoAPMessage* message, char* out, size_t size);
// Replaces every Uri-Query option with the decoded items of query ("?a=1&b=x%2By+z" gives "a=1"
// and "b=x+y z"; "?&&" gives none). Parse failures leave the message unchanged.
int CoAPMessage_SetUriQuery(struct CoAPMessage* message, const char* query);
// "?item1&item2": each option split at its first '=' when a character follows it, key and value
// percent-encoded ("k=" stays one key and is written "k%3D"); NULL with ENOENT without Uri-Query.
char* CoAPMessage_GetUriQuery(const struct CoAPMessage* message);

// ---------------------------------------------------------------------------------------------
// Text functions
// ---------------------------------------------------------------------------------------------

// Clears *uri, then parses text into it (see the grammar above).
int CoapUri_Parse(CoapUri* uri, const char* text);
// "scheme://host[:port][path][query]"; a host containing ':' is written in brackets. NULL with
// EINVAL for a NULL record, NULL or empty host, or path / query not beginning with "/" / "?".
char* CoapUri_Format(const CoapUri* uri);
// Frees host, path and query and clears the record; NULL ignored.
void CoapUri_Clear(CoapUri* uri);

// Splits the text after its leading '/' at every '/', skips empty segments, decodes each one and
// appends it to *list. EINVAL unless the text begins with "/" and has at least one more
// character; on any failure the list (earlier entries included) is emptied.
int UriPath_Parse(const char* text, UriPathList* list);
// "/" and the encoded segment for each segment; "" for an empty list.
char* UriPath_Format(const UriPathList* list);
void UriPath_Clear(UriPathList* list);
UriPathSegment* UriPathSegment_New(const char* text);
void UriPathSegment_Free(UriPathSegment* segment);

// Splits the text after its leading '?' at every '&', skips empty items. Without split each item
// is decoded whole into the key. With split, "k=v" gives key k and value v ("k=" gives value
// NULL, "=v" an empty key, a lone "=" is skipped); an item without '=' is a key alone. EINVAL
// unless the text begins with "?" and has at least one more character; on failure the list is
// emptied.
int UriQuery_Parse(const char* text, UriQueryList* list, bool split);
// "?" then the items joined by '&', each "key=value" or "key", encoded; "?" for an empty list;
// EINVAL for an item without key.
char* UriQuery_Format(const UriQueryList* list);
void UriQuery_Clear(UriQueryList* list);
UriQueryItem* UriQueryItem_New(const char* key, const char* value);
void UriQueryItem_Free(UriQueryItem* item);

// Decodes the first n characters of text (n 0: all): "%hh" (either case) becomes the byte, '+' a
// space. NULL with EINVAL for NULL or empty text or n beyond the text, EBADMSG for a '%' without
// two hex digits after it in the span. A decoded %00 ends the text for NUL-terminated users.
char* Uri_PercentDecode(const char* text, size_t n);
// Letters, digits, '-', '.', '_' and '~' stay, a space becomes '+', every other byte "%HH".
char* Uri_PercentEncode(const char* text);
