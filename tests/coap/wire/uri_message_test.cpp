// Moving a request's target between URI text and the message's options and peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "coap/message_test_util.h"
#include "coap/wire/coap_uri.h"

namespace {

using coaptest::MessagePtr;
using coaptest::optionSummary;
using coaptest::peer;

MessagePtr request() { return MessagePtr(CoAPMessage(COAP_TYPE_CON, COAP_CODE_GET, 1, 0)); }

// Turns text from the URI getters into a std::string and frees it, so a test can compare in one
// expression. A null result becomes "(null)", which no expected value matches.
std::string take(char* text) {
  std::string out = text ? text : "(null)";
  std::free(text);
  return out;
}

// Shows the peer as address and port, or "(none)" when the address cannot be written.
// INET6_ADDRSTRLEN fits the longest IPv6 text.
std::string peerText(const struct CoAPMessage* m) {
  char buffer[INET6_ADDRSTRLEN];
  if (SockAddr_ToText(&m->peer, buffer, sizeof(buffer)) == nullptr) return "(none)";
  return std::string(buffer) + " port " + std::to_string(SockAddr_GetPort(&m->peer));
}

// "/seg/seg" with segments of n characters, and the options it makes. Appended piece by piece:
// GCC 12 at -O3 misreads "text" + std::string as an overlapping copy.
std::string joined(std::initializer_list<std::string> pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += piece;
  return out;
}
// Entries are cached in a static map, so the c_str pointers placed in a case table stay valid for
// the whole test. For n of 3 the path is /ppp/%41qq, where %41 decodes to A, giving two segments
// of 3 characters. n must be at least 1.
const std::string& longPath(size_t n) {
  static std::map<size_t, std::string> made;
  return made.try_emplace(n, joined({"/", std::string(n, 'p'), "/%41", std::string(n - 1, 'q')}))
      .first->second;
}
// The summary that longPath(n) must produce once SetUriPath applies it.
const std::string& longOptions(size_t n) {
  static std::map<size_t, std::string> made;
  return made.try_emplace(n, joined({"11=", std::string(n, 'p'), " 11=A", std::string(n - 1, 'q')}))
      .first->second;
}

TEST(UriMessageTest, SetUriPathTable) {
  // The bad escape follows two valid long segments, so the heap-decoded segment is already done
  // when the failure is found, and nothing may change all the same.
  const std::string brokenLongPath = joined({longPath(300), "/a%zz"});
  struct Case {
    const char* path;
    int rc;
    int error;
    const char* options;  // after the call; the message starts with Uri-Path old
  };
  // "/" and "" are refused with EINVAL, while "//" succeeds and leaves no Uri-Path at all. In
  // paths, + decodes to a space and %7e to ~.
  const Case cases[] = {
      {"/device/seqno", 0, 0, "11=device 11=seqno"},
      {"/", -1, EINVAL, "11=old"},
      {"", -1, EINVAL, "11=old"},
      {"//", 0, 0, ""},
      {"/a%2Fb", 0, 0, "11=a/b"},
      {"/a%zz", -1, EBADMSG, "11=old"},
      {"/x+y/%7e", 0, 0, "11=x y 11=~"},
      {"/a%00b/c", 0, 0, "11=a 11=c"},      // a decoded NUL ends the segment's text
      {"/ok/a%zz", -1, EBADMSG, "11=old"},  // checked whole before anything changes
      // Segments up to 255 characters are decoded on the stack, longer ones on the heap.
      {longPath(255).c_str(), 0, 0, longOptions(255).c_str()},
      {longPath(256).c_str(), 0, 0, longOptions(256).c_str()},
      {brokenLongPath.c_str(), -1, EBADMSG, "11=old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MessagePtr m = request();
    // Each case starts with Uri-Path old, so a failure shows it kept and a success shows it
    // replaced. Content-Format is added to prove only Uri-Path records change.
    CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_PATH, "old");
    CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_CONTENT_FORMAT, 50);
    errno = 0;
    EXPECT_EQ(CoAPMessage_SetUriPath(m.get(), c.path), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(errno, c.error);
    }
    // Content-Format is untouched; show only the path options.
    CoAPMessage_RemoveOption(m.get(), COAP_OPTION_CONTENT_FORMAT);
    EXPECT_EQ(optionSummary(m.get()), c.options);
  }
  // A null message or null path returns -1.
  EXPECT_EQ(CoAPMessage_SetUriPath(nullptr, "/a"), -1);
  MessagePtr m = request();
  EXPECT_EQ(CoAPMessage_SetUriPath(m.get(), nullptr), -1);
}

TEST(UriMessageTest, SetUriQueryTable) {
  struct Case {
    const char* query;
    int rc;
    int error;
    const char* options;  // the message starts with Uri-Query old
  };
  // In queries, + decodes to a space while %2B gives a literal +. The text must begin with ?, and
  // empty pieces between & make no option.
  const Case cases[] = {
      {"?a=1&b=x%2By+z", 0, 0, "15=a=1 15=b=x+y z"},
      {"?", -1, EINVAL, "15=old"},
      {"a=1", -1, EINVAL, "15=old"},
      {"?&&", 0, 0, ""},
      {"?sig=ab+cd", 0, 0, "15=sig=ab cd"},
      {"?x=%", -1, EBADMSG, "15=old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    MessagePtr m = request();
    CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_QUERY, "old");
    errno = 0;
    EXPECT_EQ(CoAPMessage_SetUriQuery(m.get(), c.query), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(optionSummary(m.get()), c.options);
  }
}

TEST(UriMessageTest, GetUriPathAndQueryEncodeTheOptions) {
  MessagePtr m = request();
  errno = 0;
  // With no path or query options, the getters return null and set ENOENT rather than giving an
  // empty string.
  EXPECT_EQ(CoAPMessage_GetUriPath(m.get()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetUriQuery(m.get()), nullptr);
  EXPECT_EQ(errno, ENOENT);

  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_PATH, "a b");
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_PATH, "c");
  // The space is encoded as +, the reverse of what SetUriPath decodes.
  EXPECT_EQ(take(CoAPMessage_GetUriPath(m.get())), "/a+b/c");

  struct Case {
    const char* option;
    const char* query;
  };
  // The first = stays literal only when text follows it. A trailing = or any later = is written as
  // %3D, so k= becomes k%3D and a=b=c becomes a=b%3Dc.
  const Case cases[] = {
      {"k=", "?k%3D"}, {"k=v", "?k=v"}, {"a=b=c", "?a=b%3Dc"}, {"=v", "?=v"}, {"plain", "?plain"},
  };
  for (const Case& c : cases) {
    MessagePtr q = request();
    CoAPMessage_AddOptionString(q.get(), COAP_OPTION_URI_QUERY, c.option);
    EXPECT_EQ(take(CoAPMessage_GetUriQuery(q.get())), c.query) << c.option;
  }
  MessagePtr two = request();
  CoAPMessage_AddOptionString(two.get(), COAP_OPTION_URI_QUERY, "a=1");
  CoAPMessage_AddOptionString(two.get(), COAP_OPTION_URI_QUERY, "b");
  // Several Uri-Query options are joined with &.
  EXPECT_EQ(take(CoAPMessage_GetUriQuery(two.get())), "?a=1&b");

  MessagePtr empty = request();
  CoAPMessage_AddOptionEmpty(empty.get(), COAP_OPTION_URI_PATH);
  EXPECT_EQ(take(CoAPMessage_GetUriPath(empty.get())), "/") << "an empty segment is a bare /";
}

// The path written into a caller's buffer is GetUriPath's text, and never overruns the buffer.
TEST(UriMessageTest, FormatUriPathWritesGetUriPathsTextIntoABuffer) {
  // The segments cover empty segments, characters with meaning in URIs, an embedded zero byte and
  // non-ASCII bytes. They are added as opaque bytes so the zero byte is kept.
  const std::vector<std::vector<std::string>> paths = {
      {"info"},
      {"a b", "c"},
      {""},
      {"", ""},
      {"~x-y_z.1"},
      {"%/?&"},
      {std::string("ab\0cd", 5)},
      {std::string(100, 'q'), "\xff\x01"},
  };
  for (const auto& segments : paths) {
    MessagePtr m = request();
    for (const std::string& s : segments) {
      CoAPMessage_AddOptionOpaque(m.get(), COAP_OPTION_URI_PATH,
                                  reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    // The expected text comes from GetUriPath, so the test checks that the two agree rather than a
    // fixed spelling.
    const std::string expected = take(CoAPMessage_GetUriPath(m.get()));
    SCOPED_TRACE(expected);
    // One byte beyond the text holds the terminator. The # fill would expose a missing terminator.
    std::vector<char> out(expected.size() + 1, '#');
    ASSERT_EQ(CoAPMessage_FormatUriPath(m.get(), out.data(), out.size()), 0);
    EXPECT_EQ(std::string(out.data()), expected);
    // Every smaller buffer is refused, and nothing is written beyond it.
    for (size_t size = 1; size < out.size(); ++size) {
      // Eight guard bytes past the declared size must stay #, proving nothing is written beyond
      // it.
      std::vector<char> small(size + 8, '#');
      errno = 0;
      EXPECT_EQ(CoAPMessage_FormatUriPath(m.get(), small.data(), size), -1) << size;
      EXPECT_EQ(errno, ENOSPC);
      EXPECT_EQ(std::string(small.data() + size, 8), "########") << size;
    }
  }
  MessagePtr none = request();
  char out[8];
  errno = 0;
  // A message with no Uri-Path gives ENOENT. A zero size and a null message are refused too.
  EXPECT_EQ(CoAPMessage_FormatUriPath(none.get(), out, sizeof out), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(CoAPMessage_FormatUriPath(none.get(), out, 0), -1);
  EXPECT_EQ(CoAPMessage_FormatUriPath(nullptr, out, sizeof out), -1);
}

TEST(UriMessageTest, GetUriFromPeerAndOptions) {
  struct Case {
    const char* name;
    const char* peerAddress;  // nullptr: no peer
    uint16_t peerPort;
    bool secure;
    int uriPort;          // -1: no Uri-Port option
    const char* uriHost;  // nullptr: no Uri-Host option
    const char* uri;      // nullptr: fails with `error`
    int error;
  };
  // Uri-Port overrides the peer's port and Uri-Host replaces the address. IPv4-mapped and
  // IPv4-compatible peers print as dotted IPv4, while other IPv6 addresses go in brackets. An
  // empty Uri-Host or a missing peer yields null with ENODATA.
  const Case cases[] = {
      {"secured IPv4", "192.0.2.1", 5683, true, -1, nullptr, "coaps://192.0.2.1/l", 0},
      {"Uri-Port wins", "192.0.2.1", 5683, true, 6000, nullptr, "coaps://192.0.2.1:6000/l", 0},
      {"peer port", "192.0.2.1", 5684, false, -1, nullptr, "coap://192.0.2.1:5684/l", 0},
      {"IPv4-mapped as dotted", "::ffff:192.0.2.9", 5683, false, -1, nullptr, "coap://192.0.2.9/l",
       0},
      {"IPv4-compatible as dotted", "::192.0.2.9", 5683, false, -1, nullptr, "coap://192.0.2.9/l",
       0},
      {"IPv6 in brackets", "2001:db8::5", 7000, false, -1, nullptr, "coap://[2001:db8::5]:7000/l",
       0},
      {"Uri-Host names the host", "192.0.2.1", 5683, false, -1, "node.example",
       "coap://node.example/l", 0},
      {"empty Uri-Host", "192.0.2.1", 5683, false, -1, "", nullptr, ENODATA},
      {"no peer", nullptr, 0, false, -1, nullptr, nullptr, ENODATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr m = request();
    if (c.peerAddress) {
      SockAddr a = peer(c.peerAddress, c.peerPort);
      ASSERT_EQ(CoAPMessage_SetSockAddr(m.get(), &a), 0);
    }
    // SetSecure runs in every case, so unsecured cases also turn secure off with no Uri-Scheme
    // present.
    CoAPMessage_SetSecure(m.get(), c.secure);
    if (c.uriPort >= 0) CoAPMessage_AddOptionUint(m.get(), COAP_OPTION_URI_PORT, c.uriPort);
    if (c.uriHost) CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_HOST, c.uriHost);
    CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_PATH, "l");
    errno = 0;
    char* uri = CoAPMessage_GetUri(m.get());
    if (c.uri == nullptr) {
      EXPECT_EQ(uri, nullptr);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    EXPECT_EQ(take(uri), c.uri);
  }

  // Path and query together, and an over-long Uri-Scheme.
  MessagePtr m = request();
  SockAddr a = peer("10.1.2.3", 5683);
  CoAPMessage_SetSockAddr(m.get(), &a);
  CoAPMessage_SetUriPath(m.get(), "/device/seqno");
  CoAPMessage_SetUriQuery(m.get(), "?a=1&b=x%2By+z");
  // The query comes back as it went in: the + that decoded to a space is written as + again, and
  // the literal + as %2B.
  EXPECT_EQ(take(CoAPMessage_GetUri(m.get())), "coap://10.1.2.3/device/seqno?a=1&b=x%2By+z");
  const uint8_t five[] = {0, 0, 0, 0, 1};
  // A five-byte Uri-Scheme cannot be read as secure or not, so GetUri fails with EBADMSG.
  CoAPMessage_AddOptionOpaque(m.get(), COAP_OPTION_URI_SCHEME, five, 5);
  errno = 0;
  EXPECT_EQ(CoAPMessage_GetUri(m.get()), nullptr);
  EXPECT_EQ(errno, EBADMSG);
}

TEST(UriMessageTest, SetUriAppliesEveryPart) {
  MessagePtr m = request();
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_HOST, "stale");
  // With flags 0 every part is applied. The literal address and port become the peer, and coaps
  // adds Uri-Scheme 1. Path and query replace their options, and the stale Uri-Host is removed.
  ASSERT_EQ(CoAPMessage_SetUri(m.get(), "coaps://10.0.0.1:5684/a/b?x=1", 0), 0);
  EXPECT_EQ(peerText(m.get()), "10.0.0.1 port 5684");
  EXPECT_EQ(optionSummary(m.get()), "2111=<01> 11=a 11=b 15=x=1");

  // A URI without a port gives the peer port 5683.
  ASSERT_EQ(CoAPMessage_SetUri(m.get(), "coap://[2001:db8::2]/c", 0), 0);
  EXPECT_EQ(m->peer.ss_family, AF_INET6);
  EXPECT_EQ(peerText(m.get()), "2001:db8::2 port 5683");
  EXPECT_EQ(optionSummary(m.get()), "11=c") << "coap:// removes Uri-Scheme; no query removes it";
  EXPECT_EQ(take(CoAPMessage_GetUri(m.get())), "coap://[2001:db8::2]/c");

  // This needs the resolver to map localhost to 127.0.0.1. Because the host was a name, it is also
  // kept as Uri-Host, placed before the path.
  ASSERT_EQ(CoAPMessage_SetUri(m.get(), "coap://localhost:6000/n", 0), 0);
  EXPECT_EQ(peerText(m.get()), "127.0.0.1 port 6000");
  EXPECT_EQ(optionSummary(m.get()), "3=localhost 11=n") << "a name adds Uri-Host";
  EXPECT_EQ(take(CoAPMessage_GetUri(m.get())), "coap://localhost:6000/n");
}

TEST(UriMessageTest, SetUriWithPathAndQueryFlagsLeavesPeerAndSchemeAlone) {
  MessagePtr m = request();
  SockAddr a = peer("192.0.2.1", 1234);
  CoAPMessage_SetSockAddr(m.get(), &a);
  CoAPMessage_SetSecure(m.get(), true);
  CoAPMessage_AddOptionString(m.get(), COAP_OPTION_URI_HOST, "h");
  // The path and query flags limit the update to those options. The peer and Uri-Scheme stay as
  // set, yet Uri-Host is still removed.
  ASSERT_EQ(CoAPMessage_SetUri(m.get(), "coap://10.9.9.9:1/p?q=1", COAP_URI_PATH | COAP_URI_QUERY),
            0);
  EXPECT_EQ(peerText(m.get()), "192.0.2.1 port 1234");
  EXPECT_EQ(optionSummary(m.get()), "2111=<01> 11=p 15=q=1") << "Uri-Host removed all the same";
}

TEST(UriMessageTest, SetUriFailuresAndWhatTheyLeave) {
  MessagePtr m = request();
  CoAPMessage_SetUriPath(m.get(), "/keep");
  errno = 0;
  // Port 99999 does not fit 16 bits, so parsing fails with EBADF before the message is touched.
  EXPECT_EQ(CoAPMessage_SetUri(m.get(), "coap://h:99999/x", 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(optionSummary(m.get()), "11=keep") << "a parse failure changes nothing";
  errno = 0;
  EXPECT_EQ(CoAPMessage_SetUri(m.get(), "", 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(CoAPMessage_SetUri(m.get(), nullptr, 0), -1);
  EXPECT_EQ(CoAPMessage_SetUri(nullptr, "coap://h", 0), -1);

  errno = 0;
  // The .invalid domain never resolves, so SetUri fails with EADDRNOTAVAIL and the peer keeps
  // family 0.
  EXPECT_EQ(CoAPMessage_SetUri(m.get(), "coap://no-such-host.invalid/x", 0), -1);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
  EXPECT_EQ(m->peer.ss_family, 0) << "no peer was set";
}

TEST(UriMessageTest, TextIsFormattedOnlyWhenAsked) {
  MessagePtr m = request();
  ASSERT_EQ(CoAPMessage_SetUri(m.get(), "coap://10.0.0.%d/%s", COAP_URI_FORMAT, 7, "seg"), 0);
  EXPECT_EQ(peerText(m.get()), "10.0.0.7 port 5683");
  EXPECT_EQ(optionSummary(m.get()), "11=seg");

  // Peer text full of conversions is taken literally: "%25n" decodes to "%n", it is never a
  // format for arguments that are not there.
  ASSERT_EQ(CoAPMessage_SetUri(m.get(), "coap://10.0.0.1/a?p=%25n%25s", COAP_URI_QUERY), 0);
  EXPECT_EQ(optionSummary(m.get()), "11=seg 15=p=%n%s");
  errno = 0;
  // Without the flag, %s is read as a percent escape whose characters are not hex digits, so the
  // path is refused.
  EXPECT_EQ(CoAPMessage_SetUri(m.get(), "coap://10.0.0.1/%s%n", COAP_URI_PATH), -1);
  EXPECT_EQ(errno, EBADMSG) << "an unformatted %s is a bad escape";
}

TEST(UriMessageTest, UriWrittenFromAMessageAppliesBackToTheSameTarget) {
  // Each text is already in the form GetUri writes: a non-default port, + for space, %2F inside a
  // segment, bracketed IPv6, query items with and without =, and a trailing %3D. So SetUri then
  // GetUri must give it back unchanged.
  const char* uris[] = {"coaps://192.0.2.1:6000/a+b/c%2Fd?k=v&x", "coap://[2001:db8::1]/l",
                        "coap://10.0.0.1/p?q%3D"};
  for (const char* text : uris) {
    SCOPED_TRACE(text);
    MessagePtr m = request();
    ASSERT_EQ(CoAPMessage_SetUri(m.get(), text, 0), 0);
    EXPECT_EQ(take(CoAPMessage_GetUri(m.get())), text);
  }
}

}  // namespace
