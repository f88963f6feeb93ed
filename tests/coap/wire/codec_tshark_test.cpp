// Datagrams written by our serialiser, decoded by Wireshark's CoAP dissector (tshark): no
// malformed packet, and the ids, tokens, option numbers and block values it reads are ours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "coap/message_test_util.h"
#include "coap/wire/coap_codec.h"
#include "support/test_support.h"

namespace {

using coaptest::Bytes;
using coaptest::MessagePtr;
using coaptest::serialize;
using nlohmann::json;

// Big-endian writer for the IP and UDP header fields. The two little-endian writers below serve
// the pcap headers, whose magic number tells readers the byte order.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void putLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void putLe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}

// One raw IPv4 packet: 127.0.0.1:40000 -> 127.0.0.1:5683, UDP without checksum.
std::string ipv4Udp(const Bytes& payload) {
  // UDP header: source port 40000, destination 5683 (the CoAP default port, which tshark decodes
  // as CoAP), length 8 plus the payload, and checksum 0, which for IPv4 means none.
  std::string udp;
  put16(udp, 40000);
  put16(udp, 5683);
  put16(udp, static_cast<uint16_t>(8 + payload.size()));
  put16(udp, 0);
  udp.append(payload.begin(), payload.end());

  std::string ip;
  ip.push_back(0x45);  // version 4, header 20 bytes
  ip.push_back(0);
  put16(ip, static_cast<uint16_t>(20 + udp.size()));
  put16(ip, 1);      // id
  put16(ip, 0);      // flags, fragment offset
  ip.push_back(64);  // ttl
  ip.push_back(17);  // UDP
  put16(ip, 0);      // checksum, filled below
  ip.append({127, 0, 0, 1, 127, 0, 0, 1});
  // Header checksum: the ten 16-bit words are summed while the checksum field is still zero,
  // carries above 16 bits are folded back in (0x1abcd becomes 0xabce), and the one's complement is
  // stored in bytes 10 and 11.
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) {
    sum +=
        static_cast<uint32_t>(static_cast<uint8_t>(ip[i]) << 8 | static_cast<uint8_t>(ip[i + 1]));
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  uint16_t checksum = static_cast<uint16_t>(~sum);
  ip[10] = static_cast<char>(checksum >> 8);
  ip[11] = static_cast<char>(checksum);
  return ip + udp;
}

// A classic pcap file with link type 101 (raw IP).
void writePcap(const std::string& path, const std::vector<Bytes>& datagrams) {
  // Global header: magic, version 2.4, time zone and accuracy 0, snapshot length 65535, then the
  // link type. Each record then carries seconds, microseconds, captured length and original
  // length, both lengths being the full packet size.
  std::string file;
  putLe32(file, 0xa1b2c3d4);
  putLe16(file, 2);
  putLe16(file, 4);
  putLe32(file, 0);
  putLe32(file, 0);
  putLe32(file, 65535);
  putLe32(file, 101);
  // Each packet gets a timestamp one second after the previous one, starting from a fixed value.
  uint32_t second = 1700000000;
  for (const Bytes& d : datagrams) {
    std::string packet = ipv4Udp(d);
    putLe32(file, second++);
    putLe32(file, 0);
    putLe32(file, static_cast<uint32_t>(packet.size()));
    putLe32(file, static_cast<uint32_t>(packet.size()));
    file += packet;
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // tshark reads it.
  std::ofstream(path, std::ios::binary) << file;
}

// Produces colon-separated lower-case hex, the form compared against tshark's coap.token field; b
// holds ":xx" and its NUL.
std::string hexColon(const uint8_t* bytes, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), i ? ":%02x" : "%02x", bytes[i]);
    out += b;
  }
  return out;
}

// What we expect tshark to read back from one datagram.
struct Expect {
  uint16_t id;
  std::string token;              // colon hex, "" for none
  std::vector<uint32_t> numbers;  // option numbers in wire order
  // Block fields in the order checkPacket fills them: the number, the more flag, and the size
  // exponent read from coap.opt.block_size.
  struct Block {
    uint32_t num;
    uint32_t more;
    uint32_t szx;
  };
  std::vector<Block> blocks;  // Block1 / Block2 values in wire order
};

// With --no-duplicate-keys, a field seen once stays a single value while a repeated one becomes an
// array; this turns both into a list.
std::vector<json> asArray(const json& v) {
  if (v.is_array()) return v.get<std::vector<json>>();
  return {v};
}

// Runs tshark over the pcap and returns its per-packet CoAP layers (null when tshark is missing).
json decode(const std::string& pcap) {
  // tshark runs with JSON output; its exit status is checked, and stdout is parsed as the array of
  // packets.
  testsupport::RunResult r =
      testsupport::runProgram({"tshark", "-r", pcap, "-T", "json", "--no-duplicate-keys"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return json::parse(r.out);
}

// unknownOk lists the option numbers Wireshark may flag as malformed; a flag on any other option
// fails the test.
void checkPacket(const json& layers, const Expect& e, const std::vector<uint32_t>& unknownOk) {
  ASSERT_TRUE(layers.contains("coap")) << layers.dump();
  const json& coap = layers["coap"];
  EXPECT_EQ(coap.value("coap.mid", ""), std::to_string(e.id));
  EXPECT_EQ(coap.value("coap.token", ""), e.token);

  std::vector<uint32_t> numbers;
  std::vector<Expect::Block> blocks;
  if (coap.contains("coap.opt.name_tree")) {
    for (const json& opt : asArray(coap["coap.opt.name_tree"])) {
      std::string desc = opt.value("coap.opt.desc", "");
      // The number is read from the leading digits after the first space of the option
      // description; std::stoul throws if there are none.
      uint32_t number = static_cast<uint32_t>(std::stoul(desc.substr(desc.find(' ') + 1)));
      numbers.push_back(number);
      if (opt.contains("_ws.malformed")) {
        // Wireshark flags option numbers it does not know; only our private ones may be such.
        EXPECT_NE(std::find(unknownOk.begin(), unknownOk.end(), number), unknownOk.end())
            << "malformed option " << opt.dump();
      }
      // Block options carry their number, more flag and size as decimal strings, converted here.
      if (opt.contains("coap.opt.block_number")) {
        blocks.push_back(
            {static_cast<uint32_t>(std::stoul(opt["coap.opt.block_number"].get<std::string>())),
             static_cast<uint32_t>(std::stoul(opt["coap.opt.block_mflag"].get<std::string>())),
             static_cast<uint32_t>(std::stoul(opt["coap.opt.block_size"].get<std::string>()))});
      }
    }
  }
  EXPECT_EQ(numbers, e.numbers);
  ASSERT_EQ(blocks.size(), e.blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].num, e.blocks[i].num);
    EXPECT_EQ(blocks[i].more, e.blocks[i].more);
    EXPECT_EQ(blocks[i].szx, e.blocks[i].szx);
  }
  // Nothing else in the packet may be malformed.
  json rest = coap;
  // The option tree is dropped first because the allowed per-option flags live there. The next
  // check then scans the whole layer dump, option tree included, for a "Malformed Packet" entry
  // closing an object.
  rest.erase("coap.opt.name_tree");
  EXPECT_EQ(rest.dump().find("_ws.malformed"), std::string::npos) << rest.dump();
  EXPECT_EQ(layers.dump().find("\"_ws.malformed\":\"Malformed Packet\"}"), std::string::npos)
      << "top-level malformation";
}

struct Sample {
  MessagePtr message;
  Expect expect;
};

Sample makeSample(uint8_t type, uint8_t code, uint16_t id, bool token) {
  // The random token is generated inside the message, so the expected token string is read back
  // from it. Without a token, expect.token stays "", which is also what coap.value returns when
  // the field is absent.
  Sample s{MessagePtr(CoAPMessage(type, code, id, token ? COAP_NEW_RANDOM_TOKEN : 0)), {}};
  s.expect.id = id;
  if (token) s.expect.token = hexColon(s.message->token, s.message->tokenLength);
  return s;
}

TEST(CodecTsharkTest, StandardOptionsDecodeAsWritten) {
  std::vector<Sample> samples;
  {
    // Options added out of order: the serialiser sorts them.
    Sample s = makeSample(COAP_TYPE_CON, COAP_CODE_GET, 0x1234, true);
    CoAPMessage_AddOptionUint(s.message.get(), COAP_OPTION_ACCEPT, 50);
    CoAPMessage_AddOptionString(s.message.get(), COAP_OPTION_URI_QUERY, "a=1");
    CoAPMessage_AddOptionString(s.message.get(), COAP_OPTION_URI_PATH, "device");
    CoAPMessage_AddOptionString(s.message.get(), COAP_OPTION_URI_PATH, "seqno");
    CoAPMessage_AddOptionString(s.message.get(), COAP_OPTION_URI_HOST, "node.example");
    // Expected in sorted wire order: Uri-Host 3, the two Uri-Path options in insertion order,
    // Uri-Query 15 and Accept 17.
    s.expect.numbers = {3, 11, 11, 15, 17};
    samples.push_back(std::move(s));
  }
  {
    Sample s = makeSample(COAP_TYPE_CON, COAP_CODE_PUT, 0xfffe, true);
    CoAPMessage_AddOptionString(s.message.get(), COAP_OPTION_URI_PATH, "upload");
    // The brace order here is number, szx, more, while Expect::Block is number, more, szx, so {3,
    // 6, 1} is expected as {3, 1, 6}.
    CoAPMessage_AddBlockOption(s.message.get(), COAP_OPTION_BLOCK1, {3, 6, 1});
    CoAPMessage_AddOptionUint(s.message.get(), COAP_OPTION_SIZE1, 4096);
    CoAPMessage_AddOptionUint(s.message.get(), COAP_OPTION_CONTENT_FORMAT, 42);
    std::vector<uint8_t> payload(1024, 0x5a);
    CoAPMessage_SetPayload(s.message.get(), payload.data(), payload.size());
    s.expect.numbers = {11, 12, 27, 60};
    s.expect.blocks = {{3, 1, 6}};
    samples.push_back(std::move(s));
  }
  {
    Sample s = makeSample(COAP_TYPE_ACK, COAP_CODE_CONTENT, 7, true);
    // The block value is number*16 + more*8 + szx, here 70000*16 + 2 = 1120002, which needs three
    // bytes.
    CoAPMessage_AddBlockOption(s.message.get(), COAP_OPTION_BLOCK2, {70000, 2, 0});  // 3 bytes
    CoAPMessage_AddOptionUint(s.message.get(), COAP_OPTION_MAX_AGE, 3600);
    const uint8_t etag1[] = {1, 2, 3, 4};
    const uint8_t etag2[] = {9};
    CoAPMessage_AddOptionOpaque(s.message.get(), COAP_OPTION_ETAG, etag1, 4);
    CoAPMessage_AddOptionOpaque(s.message.get(), COAP_OPTION_ETAG, etag2, 1);
    // 2000000 is above 65535, so Size2 also takes three value bytes.
    CoAPMessage_AddOptionUint(s.message.get(), COAP_OPTION_SIZE2, 2000000);
    CoAPMessage_SetPayloadString(s.message.get(), "{\"sn\":\"5\"}");
    s.expect.numbers = {4, 4, 14, 23, 28};
    s.expect.blocks = {{70000, 0, 2}};
    samples.push_back(std::move(s));
  }
  {
    // Empty values, a 300-byte value (two-byte length extension) and a large delta.
    Sample s = makeSample(COAP_TYPE_NON, COAP_CODE_POST, 0, false);
    CoAPMessage_AddOptionEmpty(s.message.get(), COAP_OPTION_IF_NONE_MATCH);
    CoAPMessage_AddOptionUint(s.message.get(), COAP_OPTION_OBSERVE, 0);
    CoAPMessage_AddOptionUint(s.message.get(), COAP_OPTION_URI_PORT, 61616);
    // The 309-byte value uses length nibble 14 with extension 309-269 = 40. The later jump from 8
    // to 35 is a delta of 27, nibble 13 with extension 14.
    CoAPMessage_AddOptionString(s.message.get(), COAP_OPTION_PROXY_URI,
                                ("coap://h/" + std::string(300, 'p')).c_str());
    CoAPMessage_AddOptionString(s.message.get(), COAP_OPTION_LOCATION_PATH, "made");
    s.expect.numbers = {5, 6, 7, 8, 35};
    samples.push_back(std::move(s));
  }
  {
    // An empty RST is only the 4-byte header, with no token, options or payload.
    Sample s = makeSample(COAP_TYPE_RST, COAP_CODE_EMPTY, 0xffff, false);
    samples.push_back(std::move(s));
  }
  {
    // Block1 and Block2 together, block 0 without more and szx 0: the empty block value.
    Sample s = makeSample(COAP_TYPE_ACK, COAP_CODE_CONTINUE, 0x0102, true);
    // Block2 (23) is added before Block1 (27), so the expected wire order matches insertion order
    // here.
    CoAPMessage_AddBlockOption(s.message.get(), COAP_OPTION_BLOCK2, {0, 0, 0});
    CoAPMessage_AddBlockOption(s.message.get(), COAP_OPTION_BLOCK1, {15, 6, 1});
    s.expect.numbers = {23, 27};
    s.expect.blocks = {{0, 0, 0}, {15, 1, 6}};
    samples.push_back(std::move(s));
  }

  // All datagrams go into one capture in sample order, so packet i is checked against sample i.
  std::vector<Bytes> datagrams;
  for (Sample& s : samples) {
    datagrams.push_back(serialize(s.message.get()));
    ASSERT_FALSE(datagrams.back().empty());
  }
  testsupport::TempDir dir;
  writePcap(dir.file("ours.pcap"), datagrams);
  json packets = decode(dir.file("ours.pcap"));
  ASSERT_EQ(packets.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    // No option may be flagged in these packets, so unknownOk is empty.
    checkPacket(packets[i]["_source"]["layers"], samples[i].expect, {});
  }
}

TEST(CodecTsharkTest, PrivateOptionsKeepTheFramingOfWhatFollows) {
  // Wireshark does not know the system's private options and flags each one; the framing must
  // still be right, so the standard options after them decode with the numbers we set.
  Sample s = makeSample(COAP_TYPE_CON, COAP_CODE_POST, 0x4242, true);
  // The private numbers 2111, 3004 and 3036 sort after Uri-Path 11 and Block1 27. The jump from 27
  // to 2111 is a delta of 2084, written as nibble 14 with the two-byte extension 1815.
  CoAPMessage_SetSecure(s.message.get(), true);         // 2111
  CoAPMessage_SetProxySecurityId(s.message.get(), 77);  // 3004
  const uint8_t cookie[] = {0xc0, 0x0c};
  CoAPMessage_AddOptionOpaque(s.message.get(), COAP_OPTION_COOKIE, cookie, 2);  // 3036
  CoAPMessage_AddOptionString(s.message.get(), COAP_OPTION_URI_PATH, "cmd");
  CoAPMessage_AddBlockOption(s.message.get(), COAP_OPTION_BLOCK1, {1, 6, 0});
  CoAPMessage_SetPayloadString(s.message.get(), "x");
  s.expect.numbers = {11, 27, 2111, 3004, 3036};
  s.expect.blocks = {{1, 0, 6}};

  testsupport::TempDir dir;
  writePcap(dir.file("private.pcap"), {serialize(s.message.get())});
  json packets = decode(dir.file("private.pcap"));
  ASSERT_EQ(packets.size(), 1u);
  checkPacket(packets[0]["_source"]["layers"], s.expect, {2111, 3004, 3036});
}

}  // namespace
