// URI texts: the grammar's accept / reject table, bracketed IPv6 hosts, formatting, and percent
// coding with its round trips.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "coap/wire/coap_uri.h"

namespace {

// Lets EXPECT_EQ compare optional C strings as std::string, with a null pointer printed as
// "(none)".
std::string orNull(const char* s) { return s ? s : "(none)"; }

TEST(CoapUriTest, AcceptTable) {
  struct Case {
    const char* text;
    uint8_t secure;
    const char* host;
    uint16_t port;
    const char* path;   // nullptr: none
    const char* query;  // nullptr: none
  };
  // Rows cover ports at both ends of 0..65535 and leading zeros within five digits ("00080" reads
  // as 80). Percent escapes stay undecoded in the path string. Bracketed IPv6 hosts come back
  // without their brackets.
  const Case cases[] = {
      {"coap://10.0.0.1", 0, "10.0.0.1", 5683, nullptr, nullptr},
      {"coaps://node1:5684/a/b/?x=1#f", 1, "node1", 5684, "/a/b", "?x=1"},
      {"coaps://h", 1, "h", 5683, nullptr, nullptr},
      {"coap://h/", 0, "h", 5683, nullptr, nullptr},
      {"coap://h/?q", 0, "h", 5683, nullptr, "?q"},
      {"coap://h!x", 0, "h!x", 5683, nullptr, nullptr},
      {"coap://h:0", 0, "h", 0, nullptr, nullptr},
      {"coap://h:65535/p", 0, "h", 65535, "/p", nullptr},
      {"coap://h:00080", 0, "h", 80, nullptr, nullptr},
      {"coap://h/a%2Fb//c", 0, "h", 5683, "/a%2Fb//c", nullptr},
      {"coap://h?a=1&b=2#frag", 0, "h", 5683, nullptr, "?a=1&b=2"},
      {"coap://h#x", 0, "h", 5683, nullptr, nullptr},
      {"coap://h/#x", 0, "h", 5683, nullptr, nullptr},
      // "//" loses its one trailing '/' and is then "/" alone: no path, rather than a path "/"
      // that CoAPMessage_SetUriPath would refuse after the scheme and peer were applied.
      {"coap://h//", 0, "h", 5683, nullptr, nullptr},
      {"coap://h//?q", 0, "h", 5683, nullptr, "?q"},
      {"coap://h/a//", 0, "h", 5683, "/a/", nullptr},
      {"coap://[::1]", 0, "::1", 5683, nullptr, nullptr},
      {"coaps://[2001:db8::7]:6000/l?k", 1, "2001:db8::7", 6000, "/l", "?k"},
      {"coap://[::ffff:192.0.2.1]/x", 0, "::ffff:192.0.2.1", 5683, "/x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CoapUri uri;
    // errno is printed so that an unexpected refusal shows its cause.
    ASSERT_EQ(CoapUri_Parse(&uri, c.text), 0) << "errno " << errno;
    EXPECT_EQ(uri.secure, c.secure);
    EXPECT_EQ(orNull(uri.host), c.host);
    EXPECT_EQ(uri.port, c.port);
    EXPECT_EQ(orNull(uri.path), orNull(c.path));
    EXPECT_EQ(orNull(uri.query), orNull(c.query));
    CoapUri_Clear(&uri);
    // Clear must leave host null, so a cleared record holds no pointer to freed text.
    EXPECT_EQ(uri.host, nullptr);
  }
}

// Each grammar refusal must return -1 with errno EBADF and leave host null, so nothing is left
// allocated after a failed parse.
TEST(CoapUriTest, RejectTable) {
  const char* bad[] = {
      "coaps://",         // nothing after the scheme
      "coap://",          //
      "http://h",         // another scheme
      "COAP://h",         // scheme compared exactly
      "coap:/h",          //
      "coap://:5683/",    // empty host
      "coap://h:",        // colon without digits
      "coap://h:/x",      //
      "coap://h:123456",  // six digits
      "coap://h:70000",   // above 65535
      "coap://h:12x",     // other character after the port
      "coap://h?",        // empty query
      "coap://h?#f",      // empty query before a fragment
      "coap://h/#",       // empty fragment
      "coap://::1",       // unbracketed IPv6
      "coap://2001:db8::1/x",
      "coap://[]",          // empty brackets
      "coap://[::1",        // unclosed bracket
      "coap://[host]",      // brackets around something that is no IPv6 address
      "coap://[10.0.0.1]",  // nor IPv4 in brackets
      "coap://[::1]x",      // other character after the bracket
      "coap://[::1]:",      // colon without digits
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // uri is left uninitialised here, so the host check passes only if Parse itself writes the
    // record when it refuses.
    CoapUri uri;
    errno = 0;
    EXPECT_EQ(CoapUri_Parse(&uri, text), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(uri.host, nullptr) << "nothing left allocated";
  }
  // The record is cleared before every refusal, even one for a NULL or empty text.
  for (const char* text : {"", static_cast<const char*>(nullptr)}) {
    CoapUri uri;
    // Filling with a non-zero byte makes every stale pointer non-null, so the null checks pass
    // only if Parse resets the fields before returning.
    std::memset(&uri, 0x5a, sizeof(uri));
    errno = 0;
    EXPECT_EQ(CoapUri_Parse(&uri, text), -1);
    // A missing or empty text gives EINVAL, kept apart from the EBADF of a malformed one.
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(uri.host, nullptr);
    EXPECT_EQ(uri.path, nullptr);
    EXPECT_EQ(uri.query, nullptr);
  }
  errno = 0;
  // A null record also gives EINVAL.
  EXPECT_EQ(CoapUri_Parse(nullptr, "coap://h"), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Format must produce the exact text, and that text must parse back to the same host, port and
// secure flag. Path and query are not compared after the round trip.
TEST(CoapUriTest, FormatTableAndParseBack) {
  struct Case {
    CoapUri uri;
    const char* text;
  };
  char h[] = "h";
  char v6[] = "2001:db8::1";
  char path[] = "/a/b";
  char query[] = "?x=1";
  const Case cases[] = {
      {{1, 5683, h, nullptr, nullptr}, "coaps://h"},
      {{1, 5684, h, nullptr, nullptr}, "coaps://h:5684"},
      {{0, 1, h, path, query}, "coap://h:1/a/b?x=1"},
      {{0, 5683, h, nullptr, query}, "coap://h?x=1"},
      {{0, 5683, v6, path, nullptr}, "coap://[2001:db8::1]/a/b"},
      {{1, 9, v6, nullptr, nullptr}, "coaps://[2001:db8::1]:9"},
  };
  for (const Case& c : cases) {
    char* text = CoapUri_Format(&c.uri);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    CoapUri back;
    ASSERT_EQ(CoapUri_Parse(&back, text), 0) << text;
    EXPECT_STREQ(back.host, c.uri.host);
    EXPECT_EQ(back.port, c.uri.port);
    EXPECT_EQ(back.secure, c.uri.secure);
    CoapUri_Clear(&back);
    std::free(text);
  }
  char empty[] = "";
  char relative[] = "a";
  char noMark[] = "x=1";
  // Format refuses with EINVAL a null or empty host, a path that does not start with '/', and a
  // query that does not start with '?'.
  const CoapUri bad[] = {{0, 5683, nullptr, nullptr, nullptr},
                         {0, 5683, empty, nullptr, nullptr},
                         {0, 5683, h, relative, nullptr},
                         {0, 5683, h, nullptr, noMark}};
  for (const CoapUri& u : bad) {
    errno = 0;
    EXPECT_EQ(CoapUri_Format(&u), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  // A null record gives null; errno is not checked here.
  EXPECT_EQ(CoapUri_Format(nullptr), nullptr);
}

// Encoding keeps letters, digits and -._~ and turns a space into '+'. Every other byte becomes '%'
// plus two uppercase hex digits, so a literal '+' becomes %2B and cannot be read back as a space.
TEST(PercentCodingTest, EncodeAndDecodeTables) {
  struct Enc {
    const char* in;
    const char* out;
  };
  const Enc encodes[] = {
      {"a b/c~", "a+b%2Fc~"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+&=?#%", "%2B%26%3D%3F%23%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const Enc& e : encodes) {
    char* out = Uri_PercentEncode(e.in);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, e.out);
    std::free(out);
  }
  EXPECT_EQ(Uri_PercentEncode(nullptr), nullptr);

  struct Dec {
    const char* in;
    // n is the span to decode, and 0 means the whole text: ("abc", 2) decodes "ab" and ("abc", 3)
    // decodes "abc".
    size_t n;
    const char* out;  // nullptr: fails
    int error;
  };
  // Hex digits may be upper or lower case, and '+' decodes to a space. An escape cut short or
  // holding a non-hex digit is EBADMSG. A span longer than the text, or an empty text, is EINVAL.
  // %00 ends the returned C string early.
  const Dec decodes[] = {
      {"%41+%7e", 0, "A ~", 0},     {"%4a%4A", 0, "JJ", 0},        {"abc", 2, "ab", 0},
      {"abc", 3, "abc", 0},         {"a%41", 2, nullptr, EBADMSG},  // escape cut by the span
      {"%4", 0, nullptr, EBADMSG},  {"%", 0, nullptr, EBADMSG},    {"%zz", 0, nullptr, EBADMSG},
      {"%4g", 0, nullptr, EBADMSG}, {"abc", 4, nullptr, EINVAL},  // n beyond the text
      {"", 0, nullptr, EINVAL},     {"a%00b", 0, "a", 0},         // %00 ends the text
  };
  for (const Dec& d : decodes) {
    SCOPED_TRACE(d.in);
    errno = 0;
    char* out = Uri_PercentDecode(d.in, d.n);
    if (d.out == nullptr) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(errno, d.error);
    } else {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, d.out);
    }
    // free(nullptr) does nothing, so the failing rows share this cleanup.
    std::free(out);
  }
  EXPECT_EQ(Uri_PercentDecode(nullptr, 0), nullptr);
}

// The fixed seed makes all 2000 rounds repeat run to run.
TEST(PercentCodingTest, RandomTextsRoundTrip) {
  std::mt19937 rng(3986);
  for (int round = 0; round < 2000; ++round) {
    // rng() % 40 gives 0..39, so each text is 1 to 40 bytes long.
    std::string text(1 + rng() % 40, ' ');
    // Bytes are drawn from 1..255 because a NUL would end the C string before the encoder saw the
    // rest.
    for (char& c : text) c = static_cast<char>(1 + rng() % 255);  // any byte but NUL
    char* encoded = Uri_PercentEncode(text.c_str());
    ASSERT_NE(encoded, nullptr);
    // The encoded text may hold only the unreserved set, '+' and '%'.
    for (const char* p = encoded; *p; ++p) {
      ASSERT_TRUE(isalnum(static_cast<unsigned char>(*p)) || std::strchr("-._~+%", *p)) << *p;
    }
    // Decoding the whole text (n = 0) must give back every original byte, including a '+' that was
    // encoded as %2B.
    char* decoded = Uri_PercentDecode(encoded, 0);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::string(decoded), text);
    std::free(encoded);
    std::free(decoded);
  }
}

// UriPath_Parse drops empty segments, so "/a//b/" formats as "/a/b", whereas CoapUri_Parse kept
// "/a/" as raw text.
TEST(UriListsTest, PathParseFormatAndFailures) {
  UriPathList list{};
  ASSERT_EQ(UriPath_Parse("/a//b/", &list), 0);
  char* text = UriPath_Format(&list);
  EXPECT_STREQ(text, "/a/b");
  std::free(text);
  // A failing parse empties the list, entries from before included.
  errno = 0;
  // The failure comes from the second segment, yet head and tail are both null afterwards, so the
  // list built earlier is dropped too.
  EXPECT_EQ(UriPath_Parse("/c/%zz", &list), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  // A lone "/", an empty text, or a text not starting with '/' is EINVAL, not the EBADMSG of a bad
  // escape.
  for (const char* bad : {"/", "", "a/b"}) {
    errno = 0;
    EXPECT_EQ(UriPath_Parse(bad, &list), -1) << bad;
    EXPECT_EQ(errno, EINVAL);
  }
  text = UriPath_Format(&list);
  EXPECT_STREQ(text, "") << "an empty list formats as an empty text";
  std::free(text);

  // A segment built by hand holds raw text, and Format encodes its space as '+'.
  UriPathSegment* s = UriPathSegment_New("x y");
  ASSERT_NE(s, nullptr);
  // With one node, head and tail are the same node; UriPath_Clear then releases it.
  list.head = list.tail = s;
  text = UriPath_Format(&list);
  EXPECT_STREQ(text, "/x+y");
  std::free(text);
  UriPath_Clear(&list);
  EXPECT_EQ(UriPathSegment_New(nullptr), nullptr);
}

// With split, each item is cut at an '=' into key and value before decoding. Without split, the
// whole decoded item stays the key and value is null.
TEST(UriListsTest, QueryParseWithAndWithoutSplit) {
  struct Case {
    const char* text;
    bool split;
    const char* items;  // key[=value] joined with '|'
  };
  // Empty items between '&' are skipped. With split, "k=" gives a key with no value, "=v" gives an
  // empty key with value "v", and a lone "=" gives no item.
  const Case cases[] = {
      {"?a=1&b=x%2By+z", false, "a=1|b=x+y z"},
      {"?a=1&b=x%2By+z", true, "a=1|b=x+y z"},
      {"?&&", false, ""},
      {"?k=&=v&plain", true, "k|=v|plain"},
      {"?=&x&=", true, "x"},    // a lone '=' names nothing
      {"?=&x", false, "=|x"},   // without split it is a key like any other
      {"?k%3Dv", true, "k=v"},  // decoding after the split keeps an encoded '=' in the key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.split ? " split" : ""));
    UriQueryList list{};
    ASSERT_EQ(UriQuery_Parse(c.text, &list, c.split), 0);
    std::string items;
    // Rebuilds the list as key[=value] joined by '|' and checks that no item has a value when
    // split is off.
    for (const UriQueryItem* i = list.head; i; i = i->next) {
      if (!items.empty()) items += '|';
      items += i->key;
      if (i->value) items += std::string("=") + i->value;
      if (!c.split) {
        EXPECT_EQ(i->value, nullptr);
      }
    }
    EXPECT_EQ(items, c.items);
    UriQuery_Clear(&list);
  }
  UriQueryList list{};
  // A text that is only "?", is empty, or lacks the leading '?' is EINVAL.
  for (const char* bad : {"?", "", "a=1"}) {
    errno = 0;
    EXPECT_EQ(UriQuery_Parse(bad, &list, false), -1) << bad;
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  // A bad escape in a later item fails the whole parse with EBADMSG and leaves the list empty,
  // even though "ok" was parsed first.
  EXPECT_EQ(UriQuery_Parse("?ok&bad=%g0", &list, true), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_EQ(list.head, nullptr);

  // An empty query list formats as a lone "?", while an empty path list formats as "".
  char* text = UriQuery_Format(&list);
  EXPECT_STREQ(text, "?");
  std::free(text);
  // Key and value are both encoded, so a space becomes '+' and '&' becomes %26 and cannot split
  // the item.
  UriQueryItem* a = UriQueryItem_New("a b", "c&d");
  UriQueryItem* b = UriQueryItem_New("k", nullptr);
  ASSERT_TRUE(a && b);
  a->next = b;
  list.head = a;
  list.tail = b;
  text = UriQuery_Format(&list);
  EXPECT_STREQ(text, "?a+b=c%26d&k") << "no trailing '&'";
  std::free(text);
  // A null key makes Format fail with EINVAL; Clear must still release the list afterwards.
  std::free(b->key);
  b->key = nullptr;
  errno = 0;
  EXPECT_EQ(UriQuery_Format(&list), nullptr);
  EXPECT_EQ(errno, EINVAL);
  UriQuery_Clear(&list);
  EXPECT_EQ(UriQueryItem_New(nullptr, "v"), nullptr);
}

}  // namespace
