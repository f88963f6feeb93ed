// The device API's handlers called as the relay calls them: request body in, code and exact text
// out. Owners and the node are played with libsodium directly (agent_test_owner.h).
#include "agent/api/device_api.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/agent_test_env.h"
#include "agent/api/command_resource.h"
#include "agent/api/command_workers.h"
#include "agent/api/info_resource.h"
#include "agent/api/node_signals.h"
#include "agent/api/server_resources.h"
#include "agent/api/sign_resource.h"
#include "agent/guards/command_replay_guard.h"
#include "agent/loops/relay_loop.h"
#include "agent/stateproof/state_proof_pull_request.h"
#include "coap/endpoint/coap.h"
#include "foundation/helpers.h"

namespace {

using namespace agenttest;
using nlohmann::json;

// Registering the environment while this constant is initialised makes gtest run
// AgentEnvironment's SetUp before any test. gtest owns the object from then on, so it is never
// deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new AgentEnvironment);

// Each request of a test gets a uuid of its own: the replay guard is process-wide.
std::string freshUuid() {
  // A function-local counter makes every uuid of this process distinct, even when two calls fall
  // in the same second. For example, the third call at unixNow() 1700000000 yields
  // "test-1700000000-3".
  static int counter = 0;
  return "test-" + std::to_string(unixNow()) + "-" + std::to_string(++counter);
}

std::string bigEndian8(uint64_t value) {
  std::string bytes;
  // The most significant byte comes first, and each cast keeps only the low 8 bits of the shift.
  // For example, 7 becomes seven zero bytes followed by 0x07.
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  return bytes;
}

std::string nodePinSignature(const TestOwner& owner, const std::string& address,
                             const std::string& nodeKey, uint64_t regEpoch) {
  // The NUL separators keep neighbouring fields apart, so "ab"+"c" and "a"+"bc" hash differently.
  // The epoch enters as 8 fixed bytes rather than decimal text. The sync refusals forge bad pins
  // by changing exactly one of nodeKey or regEpoch.
  const auto digest = sha256(std::string("corvane-node-pin") + '\0' + address + '\0' + nodeKey +
                             '\0' + bigEndian8(regEpoch));
  // The owner signs the 32-byte SHA-256 digest, not the joined message itself.
  return owner.signBase64(digest.data(), digest.size());
}

// This is one row of a table of refusals. code is the CoAP code as dotted text such as "4.01", and
// text is the exact payload expected. body is a function so that each row builds its request, with
// a fresh uuid and the current time, only when the row runs.
struct Case {
  const char* name;
  std::function<void(DeviceState&)> setUp;  // changes the device state before the call
  std::function<std::string()> body;
  const char* code;
  std::string text;
};

// Every row must both answer its code and text and leave the device state exactly as the row found
// it. That makes the tables a check that each refusal has no side effect.
void runCases(deviceapi::Handler handler, const DeviceState& base, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from its own copy of base, so what one row's setUp changes never reaches the
    // next row.
    DeviceState state = base;
    if (c.setUp) c.setUp(state);
    setState(state);
    // This call goes through the test helper, so it exercises the handler core directly rather
    // than through a CoAP endpoint.
    const Answer answer = callHandler(handler, c.body());
    EXPECT_EQ(codeText(answer.code), c.code);
    EXPECT_EQ(answer.text, c.text);
    // The comparison is against the state after setUp, not against base. A row that empties the
    // address must still find it empty afterwards.
    EXPECT_EQ(liveState(), state) << "a refusal must not change the device state";
  }
}

// --- /info ---

TEST(DeviceApiInfo, AnswersTheAddressAndTheDeviceKey) {
  const TestOwner owner;
  setState(boundState(owner));
  // /info takes no body and is asked with GET.
  Answer answer = callHandler(deviceapi::getInfo, "", COAP_CODE_GET);
  EXPECT_EQ(codeText(answer.code), "2.05");
  // The expected text is compact, with address before publicKey and no spaces.
  EXPECT_EQ(answer.text, R"({"address":")" + kAddress + R"(","publicKey":")" + deviceKey() + "\"}");

  // With an empty state the address is empty, but publicKey is still the device's key. The key
  // therefore comes from the device's crypto, not from the stored record.
  setState(DeviceState{});
  answer = callHandler(deviceapi::getInfo, "", COAP_CODE_GET);
  EXPECT_EQ(answer.text, R"({"address":"","publicKey":")" + deviceKey() + "\"}");
}

// The reply is kept between requests: it must follow every change of the address, however the
// record was changed, and read exactly as a fresh rendering would.
TEST(DeviceApiInfo, FollowsEveryChangeOfTheAddress) {
  // The expected reply is rendered by nlohmann::json itself, so escaped quotes, backslashes,
  // control characters and non-ASCII text must match that library's rendering byte for byte.
  const auto expected = [](const std::string& address) {
    return json{{"address", address}, {"publicKey", deviceKey()}}.dump();
  };
  // This is a second valid-looking address: "0:" followed by 64 'e' characters.
  const std::string other = "0:" + std::string(64, 'e');
  const struct {
    const char* name;
    std::string address;
    bool wholesale;  // replaced under the writer lock, as a reload does, not through a change
  } steps[] = {
      {"bound", kAddress, false},
      {"another address of the same length", other, false},
      {"back to the first", kAddress, false},
      {"replaced wholesale", other, true},
      {"texts that need escaping", "a\"b\\c\n\u00e9\x01", false},
      {"unbound", "", true},
      {"bound again", kAddress, false},
  };
  // The steps run in order on the one live record, so each step also checks that the previous
  // step's reply was not left standing.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.wholesale) {
      // The writer lock is held only inside this block. It is released before getInfo runs, so the
      // handler never waits on it.
      threading::WriterLock lock(infrastructure::storage::fileDeviceState.stateMutex);
      // Writing the field directly bypasses change(), so the reply must follow the record even
      // when no change was reported through that path.
      infrastructure::storage::fileDeviceState.state.address = step.address;
    } else {
      // The lambda returns true and edits the live record in place.
      infrastructure::storage::fileDeviceState.change([&](DeviceState& state) {
        state.address = step.address;
        return true;
      });
    }
    // The first call may render the reply, and the second may serve whatever was kept from the
    // first. Both must equal a fresh rendering.
    for (int repeat = 0; repeat < 2; ++repeat) {
      const Answer answer = callHandler(deviceapi::getInfo, "", COAP_CODE_GET);
      EXPECT_EQ(codeText(answer.code), "2.05");
      EXPECT_EQ(answer.text, expected(step.address));
    }
  }
}

// --- /cmd ---

class DeviceApiCmd : public ::testing::Test {
 protected:
  // Tests install boundState(owner), so this key is the device's owner. stranger has valid keys of
  // its own but is not one of the owners.
  TestOwner owner;
  TestOwner stranger;

  std::string command(const std::string& text, const std::string& uuid, int64_t ts,
                      const std::string& receiver = kAddress) const {
    // This builds a command signed by the owner and encrypted for the device key, then dumps it to
    // text. An empty receiver is passed through unchanged, which the refusal table uses.
    return owner.command(deviceKey(), receiver, text, uuid, ts).dump();
  }
  // A command from the owner with one member replaced (signed before the change).
  std::string withMember(const char* name, const json& value) const {
    // The member is replaced after signing, so the signature still covers the original values.
    // This lets a row reach a type or range check and see which check fires first.
    json body = owner.command(deviceKey(), kAddress, "true", freshUuid(), unixNow());
    body[name] = value;
    return body.dump();
  }
  std::string without(const char* name) const {
    // Erasing a member makes the handler's JSON access throw. Its exception text becomes the 4.00
    // payload.
    json body = owner.command(deviceKey(), kAddress, "true", freshUuid(), unixNow());
    body.erase(name);
    return body.dump();
  }
};

// The rows follow the handler's order of checks. Each body passes every check above its row and
// fails at its own, so the expected text also shows which check runs first. For example, the lock
// is checked before the body is parsed, and the signature before ownership.
TEST_F(DeviceApiCmd, RefusalsComeInOrderWithTheirCodeAndText) {
  // This is 129 characters, which the command check refuses as a uuid.
  const std::string tooLongUuid(129, 'u');
  // Re-signed with a body that the device cannot open.
  const auto undecryptable = [this] {
    // The stranger's command only supplies a fresh uuid and ts. Sender, body and signature are
    // then replaced, so that the request passes as the owner's.
    json body = stranger.command(deviceKey(), kAddress, "true", freshUuid(), unixNow());
    const std::string uuid = body["uuid"], sender = owner.publicHex();
    const std::string garbage =
        toBase64(reinterpret_cast<const uint8_t*>("0123456789abcdefghijklmnopqrstuvwxyz"), 36);
    // The signed message joins uuid, decimal ts, sender, receiver and body with no separators.
    // Because the signature is rebuilt over the garbage body, only decryption fails, and the row
    // expects 5.00 rather than a 4.01.
    const auto digest =
        sha256(uuid + std::to_string(body["ts"].get<int64_t>()) + sender + kAddress + garbage);
    body["sender"] = sender;
    body["body"] = garbage;
    body["sign"] = owner.signBase64(digest.data(), digest.size());
    return body.dump();
  };
  // Parse failures answer 4.00 with nlohmann's exception text. Failed checks on a well-formed
  // command answer 4.01. A failure once the command runs answers 5.00.
  const std::vector<Case> cases = {
      {"locked, before the body is read", [](DeviceState& s) { s.lock = true; },
       [] { return std::string("not even JSON"); }, "4.03", "device is locked"},
      {"empty body", nullptr, [] { return std::string(); }, "4.00",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"member missing", nullptr, [this] { return without("sign"); }, "4.00",
       "[json.exception.out_of_range.403] key 'sign' not found"},
      {"member of the wrong type", nullptr, [this] { return withMember("receiver", 7); }, "4.00",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"ts a fraction", nullptr, [this] { return withMember("ts", 1.5); }, "4.00",
       "CommandExecution::parseCommand: ts is not a whole number in range"},
      {"ts beyond 64 bits", nullptr, [this] { return withMember("ts", 1e19); }, "4.00",
       "CommandExecution::parseCommand: ts is not a whole number in range"},
      {"hash empty", nullptr, [this] { return withMember("hash", ""); }, "4.01",
       "invalid cmd params"},
      {"receiver empty", nullptr, [this] { return command("true", freshUuid(), unixNow(), ""); },
       "4.01", "invalid cmd params"},
      {"ts zero", nullptr, [this] { return command("true", freshUuid(), 0); }, "4.01",
       "invalid cmd params"},
      {"uuid too long", nullptr, [&] { return command("true", tooLongUuid, unixNow()); }, "4.01",
       "invalid cmd params"},
      {"signature and owner both wrong", nullptr,
       [this] {
         json body = stranger.command(deviceKey(), kAddress, "true", freshUuid(), unixNow());
         // The stranger signed its own body, but the body is now the owner's ciphertext, so the
         // signature no longer matches. That "invalid signature" wins over "invalid sender" shows
         // the signature is verified before ownership.
         body["body"] = owner.encryptFor(deviceKey(), "true");
         return body.dump();
       },
       "4.01", "invalid signature"},
      {"not an owner", nullptr,
       [this] {
         // This command is correctly signed and addressed, so only the owner check can refuse it.
         return stranger.command(deviceKey(), kAddress, "true", freshUuid(), unixNow()).dump();
       },
       "4.01", "invalid sender"},
      {"another device", nullptr,
       [this] { return command("true", freshUuid(), unixNow(), "0:" + std::string(64, 'e')); },
       "4.01", "receiver mismatch"},
      {"device without address", [](DeviceState& s) { s.address.clear(); },
       [this] { return command("true", freshUuid(), unixNow()); }, "4.01", "receiver mismatch"},
      {"301 s old", nullptr, [this] { return command("true", freshUuid(), unixNow() - 301); },
       "4.01", "replayed or stale command"},
      {"31 s ahead", nullptr, [this] { return command("true", freshUuid(), unixNow() + 31); },
       "4.01", "replayed or stale command"},
      {"body that does not open", nullptr, undecryptable, "5.00",
       "command.Execute: decryptChaCha20Poly1305: decryption failed"},
  };
  runCases(deviceapi::execCmd, boundState(owner), cases);
}

TEST_F(DeviceApiCmd, RunsTheCommandAndAnswersASignedEncryptedReply) {
  // The command sends "out" to stdout and "err" to stderr. The decrypted body below must hold
  // both, in that order.
  setState(boundState(owner));
  const std::string uuid = freshUuid();
  const Answer answer =
      callHandler(deviceapi::execCmd, command("printf 'out'; printf 'err' >&2", uuid, unixNow()));
  ASSERT_EQ(codeText(answer.code), "2.05") << answer.text;
  const json reply = json::parse(answer.text);
  // Parsing and dumping again reproduces the text only if it was compact with members in
  // nlohmann's default sorted order.
  EXPECT_EQ(reply.dump(), answer.text) << "compact with sorted members";
  EXPECT_TRUE(replyIsSigned(reply, deviceKey()));
  EXPECT_EQ(reply["sender"], deviceKey());
  EXPECT_EQ(reply["receiver"], kAddress);
  // The reply carries a uuid of its own rather than echoing the request's.
  EXPECT_NE(reply["uuid"], uuid);
  // The reply is stamped with the device's current time, checked to within 5 s.
  EXPECT_LE(std::abs(reply["ts"].get<int64_t>() - unixNow()), 5);
  EXPECT_EQ(owner.decryptFrom(deviceKey(), reply["body"]), "outerr");

  // The same command again is a replay.
  const Answer again = callHandler(deviceapi::execCmd, command("true", uuid, unixNow()));
  EXPECT_EQ(codeText(again.code), "4.01");
  EXPECT_EQ(again.text, "replayed or stale command");
}

TEST_F(DeviceApiCmd, ACommandThatCannotStartStillAnswersItsReason) {
  setState(boundState(owner));
  // The shell starts, the program does not: the output says why, encrypted, with 2.05.
  const Answer answer =
      callHandler(deviceapi::execCmd, command("exec /nonexistent/program", freshUuid(), unixNow()));
  ASSERT_EQ(codeText(answer.code), "2.05") << answer.text;
  // A failed program still counts as an executed command: the reply is 2.05 and the reason travels
  // encrypted in body.
  const std::string output = owner.decryptFrom(deviceKey(), json::parse(answer.text)["body"]);
  EXPECT_NE(output.find("/nonexistent/program"), std::string::npos) << output;
}

TEST_F(DeviceApiCmd, AFailedExecutionCannotBeSentAgain) {
  setState(boundState(owner));
  json body = owner.command(deviceKey(), kAddress, "true", freshUuid(), unixNow());
  // Signed, but sealed for another key: it fails in execution, after the guard has recorded it.
  const TestOwner other;
  // The body is sealed by a third key pair for the device. Opening it as if it came from the owner
  // fails.
  const std::string foreign = other.encryptFor(deviceKey(), "true");
  // The owner re-signs over the foreign body, so every check before execution passes and the guard
  // records the uuid.
  const auto digest =
      sha256(body["uuid"].get<std::string>() + std::to_string(body["ts"].get<int64_t>()) +
             owner.publicHex() + kAddress + foreign);
  body["body"] = foreign;
  body["sign"] = owner.signBase64(digest.data(), digest.size());
  // The failure comes from decryption during execution, hence 5.00.
  EXPECT_EQ(codeText(callHandler(deviceapi::execCmd, body.dump()).code), "5.00");
  const Answer again = callHandler(deviceapi::execCmd, body.dump());
  // Sending the identical request again is refused as a replay. A failed execution does not
  // release the uuid it consumed.
  EXPECT_EQ(again.text, "replayed or stale command");
}

TEST_F(DeviceApiCmd, AnotherHexCaseOfTheSenderIsTheSameSender) {
  setState(boundState(owner));
  const std::string uuid = freshUuid();
  const int64_t ts = unixNow();
  // The owner writes its key in upper case once: still an owner, still its signature.
  json upper = owner.command(deviceKey(), kAddress, "true", uuid, ts);
  std::string key = owner.publicHex();
  // The cast to unsigned char keeps std::toupper defined for every byte value.
  for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The encrypted body is kept as it is. Only the sender's spelling and the signature over it
  // change.
  const std::string body = upper["body"];
  // The digest uses the upper-case key, exactly as written in sender, so the signature matches the
  // request as sent.
  const auto digest = sha256(uuid + std::to_string(ts) + key + kAddress + body);
  upper["sender"] = key;
  upper["sign"] = owner.signBase64(digest.data(), digest.size());
  EXPECT_EQ(codeText(callHandler(deviceapi::execCmd, upper.dump()).code), "2.05");
  // The lower-case copy of the same request is a replay.
  const Answer again = callHandler(deviceapi::execCmd, command("true", uuid, ts));
  EXPECT_EQ(again.text, "replayed or stale command");
}

// --- /sync ---

class DeviceApiSync : public ::testing::Test {
 protected:
  TestOwner owner;
  TestOwner stranger;
  // node is the key the sync tests pin. otherNode is a second node key used for mismatches and
  // forged stamps.
  TestNode node;
  TestNode otherNode;
  // This epoch goes both into the device record and into the owner's pin signatures. A successful
  // sync echoes it as the string "7".
  static constexpr uint64_t kEpoch = 7;

  // The record is bound to owner, with regEpoch 7 and a pin window open for 100 s. The first-pin
  // rows rely on no node key being pinned here.
  DeviceState windowOpen() const {
    DeviceState state = boundState(owner);
    state.regEpoch = kEpoch;
    state.nodePinWindowUntil = unixNow() + 100;
    return state;
  }
  // signer's stamp at stampTime is the node's proof. With an authoriser, oapk and oas add an
  // owner's signature over address, the node key and kEpoch. A null authoriser leaves both members
  // out, as a sync from an already pinned node would.
  json body(const TestNode& signer, int64_t stampTime, const TestOwner* authoriser) const {
    json b{{"address", kAddress},
           {"nodePubKey", signer.publicHex()},
           {"signature", signer.stamp(stampTime)}};
    if (authoriser != nullptr) {
      b["oapk"] = authoriser->publicHex();
      b["oas"] = nodePinSignature(*authoriser, kAddress, signer.publicHex(), kEpoch);
    }
    return b;
  }
};

TEST_F(DeviceApiSync, Refusals) {
  // Pinning the key in the record makes the handler compare against it instead of running the
  // first-pin checks.
  const auto pinned = [this](DeviceState& s) { s.nodePubKey = node.publicHex(); };
  // This edits one member of an otherwise valid body that the owner authorised.
  const auto member = [this](const char* name, const json& value) {
    json b = body(node, unixNow(), &owner);
    b[name] = value;
    return b.dump();
  };
  // The sync rows also follow the handler's order of checks. Parse and type errors come first,
  // then address, node key, the pinned-key match, the window, the owner's authorisation, the
  // owner's signature, and last the node's stamp.
  const std::vector<Case> cases = {
      {"not JSON", nullptr, [] { return std::string("{"); }, "4.00",
       "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing object key - unexpected end of input; expected string literal"},
      {"address a number", nullptr, [&] { return member("address", 5); }, "4.00",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"oas an object", nullptr, [&] { return member("oas", json::object()); }, "4.00",
       "[json.exception.type_error.302] type must be string, but is object"},
      {"another address", nullptr, [&] { return member("address", "0:" + std::string(64, 'e')); },
       "4.00", "wrong device address"},
      {"device without address", [](DeviceState& s) { s.address.clear(); },
       [&] { return member("address", ""); }, "4.00", "wrong device address"},
      {"no node key", nullptr, [&] { return member("nodePubKey", ""); }, "4.00",
       "missing nodePubKey"},
      {"another key than the pinned one", pinned,
       [this] { return body(otherNode, unixNow(), &owner).dump(); }, "4.01", "nodePubKey mismatch"},
      {"no window", [](DeviceState& s) { s.nodePinWindowUntil = 0; },
       [this] { return body(node, unixNow(), &owner).dump(); }, "4.01",
       "nodePubKey pin window expired; re-register to open a new window"},
      {"window passed", [](DeviceState& s) { s.nodePinWindowUntil = unixNow() - 2; },
       [this] { return body(node, unixNow(), &owner).dump(); }, "4.01",
       "nodePubKey pin window expired; re-register to open a new window"},
      {"first pin without owner", nullptr, [this] { return body(node, unixNow(), nullptr).dump(); },
       "4.01", "node-pin requires owner authorisation"},
      {"first pin by a stranger", nullptr,
       [this] { return body(node, unixNow(), &stranger).dump(); }, "4.01",
       "node-pin requires owner authorisation"},
      {"owner signed another key", nullptr,
       [this] {
         json b = body(node, unixNow(), &owner);
         // The owner's signature covers otherNode while the body names node, so it fails
         // verification even though the owner and epoch are right.
         b["oas"] = nodePinSignature(owner, kAddress, otherNode.publicHex(), kEpoch);
         return b.dump();
       },
       "4.01", "invalid owner node-pin signature"},
      {"owner signed another epoch", nullptr,
       [this] {
         json b = body(node, unixNow(), &owner);
         // Epoch 8 against the record's 7 fails the same way, so a pin signed for an older or
         // newer registration is refused.
         b["oas"] = nodePinSignature(owner, kAddress, node.publicHex(), kEpoch + 1);
         return b.dump();
       },
       "4.01", "invalid owner node-pin signature"},
      {"stamp two minutes old", nullptr,
       [this] { return body(node, unixNow() - 120, &owner).dump(); }, "4.00", "invalid signature"},
      {"stamp by another key", nullptr,
       [this] {
         json b = body(node, unixNow(), &owner);
         // A fresh stamp by otherNode cannot stand for node's key.
         b["signature"] = otherNode.stamp(unixNow());
         return b.dump();
       },
       "4.00", "invalid signature"},
  };
  // Every row starts from an open window, so the rows refuse only what they change.
  runCases(deviceapi::sync, windowOpen(), cases);
}

TEST_F(DeviceApiSync, TheFirstSyncPinsTheKeyAndHandsThePullOn) {
  auto& pulls = application::StateProofPullRequest::instance();
  (void)pulls.take(std::chrono::milliseconds(0));
  setState(windowOpen());
  // A stamp of the previous minute is accepted.
  const Answer answer = callHandler(deviceapi::sync, body(node, unixNow() - 60, &owner).dump());
  EXPECT_EQ(codeText(answer.code), "2.05");
  EXPECT_EQ(answer.text, R"({"re":"7"})");
  EXPECT_EQ(liveState().nodePubKey, node.publicHex());
  // take() with a zero timeout reports at once whether the successful sync handed a pull on.
  EXPECT_TRUE(pulls.take(std::chrono::milliseconds(0))) << "the pull must be handed on";
  // Saved at once.
  const json saved = json::parse(readFile(AgentEnvironment::contractPath()));
  EXPECT_EQ(saved["nodePubKey"], node.publicHex());

  // Afterwards the pinned key needs no owner, another key is refused.
  EXPECT_EQ(callHandler(deviceapi::sync, body(node, unixNow(), nullptr).dump()).text,
            R"({"re":"7"})");
  EXPECT_TRUE(pulls.take(std::chrono::milliseconds(0)));
  EXPECT_EQ(callHandler(deviceapi::sync, body(otherNode, unixNow(), &owner).dump()).text,
            "nodePubKey mismatch");
  // The refused sync must not hand a pull on.
  EXPECT_FALSE(pulls.pending());
}

TEST_F(DeviceApiSync, APinRaceLosesToAChangedRecord) {
  // checked is the record as the handler saw it when it checked the pin. Each race below changes
  // the live record before the commit.
  const DeviceState checked = windowOpen();
  const struct {
    const char* name;
    // This is a plain function pointer; the captureless lambdas in the table convert to it.
    void (*change)(DeviceState&);
  } races[] = {
      {"another key pinned", [](DeviceState& s) { s.nodePubKey = std::string(64, 'a'); }},
      {"registered again",
       [](DeviceState& s) {
         // Moving the epoch and the window together stands for a new registration between the
         // check and the commit.
         s.regEpoch += 1;
         s.nodePinWindowUntil += 5;
       }},
      {"window moved", [](DeviceState& s) { s.nodePinWindowUntil += 1; }},
  };
  for (const auto& race : races) {
    SCOPED_TRACE(race.name);
    DeviceState now = checked;
    race.change(now);
    setState(now);
    // commitNodePin is given the record seen at check time. It refuses when the live record
    // differs from it in the pinned key, the epoch or the window.
    EXPECT_FALSE(deviceapi::commitNodePin(node.publicHex(), checked));
    // A lost race leaves the live record exactly as the other writer left it.
    EXPECT_EQ(liveState(), now);
  }
  setState(checked);
  // With the record unchanged since the check, the commit succeeds and pins the key in memory.
  EXPECT_TRUE(deviceapi::commitNodePin(node.publicHex(), checked));
  EXPECT_EQ(liveState().nodePubKey, node.publicHex());
}

TEST_F(DeviceApiSync, AFailedSaveAnswers500AndSkipsThePull) {
  auto& pulls = application::StateProofPullRequest::instance();
  (void)pulls.take(std::chrono::milliseconds(0));
  auto& store = infrastructure::storage::fileDeviceState;
  const std::string path = store.contractPath;
  // Pointing the contract at a directory that does not exist makes the save fail.
  store.contractPath = "/nonexistent-dir/contract.json";
  setState(windowOpen());
  const Answer answer = callHandler(deviceapi::sync, body(node, unixNow(), &owner).dump());
  // The path is restored straight after the call, so later tests save to the real file.
  store.contractPath = path;
  EXPECT_EQ(codeText(answer.code), "5.00");
  // rfind with position 0 matches only at the start, so this tests that the text begins with the
  // save error.
  EXPECT_EQ(answer.text.rfind("writeFile: mkstemp failed in /nonexistent-dir", 0), 0u)
      << answer.text;
  // The pin stays in memory even though it could not be saved.
  EXPECT_EQ(liveState().nodePubKey, node.publicHex()) << "kept in memory";
  // A failed save answers 5.00 and hands no pull on.
  EXPECT_FALSE(pulls.pending());
}

// --- /charge-nudge ---

class DeviceApiChargeNudge : public ::testing::Test {
 protected:
  TestOwner owner;
  TestNode node;
  TestNode otherNode;

  // The record has node pinned and a group of "old-group". This shows whether a nudge replaces the
  // group or keeps it.
  DeviceState pinned() const {
    DeviceState state = boundState(owner);
    state.nodePubKey = node.publicHex();
    state.group = "old-group";
    return state;
  }
  // This is a valid nudge. fee and minBalance are decimal strings; period, profitShare and
  // validUntil are numbers. The tariff's signature is carried as a string, which the cache test
  // finds stored verbatim.
  json body() const {
    return json{{"address", kAddress},
                {"nodePubKey", node.publicHex()},
                {"signature", node.stamp(unixNow())},
                {"paidUntil", 1800000000},
                {"group", "g1"},
                {"tariff",
                 {{"fee", "1000000"},
                  {"period", 86400},
                  {"profitShare", 20},
                  {"validUntil", 1900000000},
                  {"minBalance", "500000000"},
                  {"signature", "c2ln"}}}};
  }
  // This applies one edit to a fresh valid body. Each call re-stamps with the current time.
  std::string with(const std::function<void(json&)>& change) const {
    json b = body();
    change(b);
    return b.dump();
  }
};

TEST_F(DeviceApiChargeNudge, Refusals) {
  // This wraps an edit into a body-building function for a Case. f is captured by value because
  // the returned function runs after this call has returned.
  const auto change = [this](std::function<void(json&)> f) {
    return [this, f] { return with(f); };
  };
  const std::vector<Case> cases = {
      {"not JSON", nullptr, [] { return std::string("x"); }, "4.00",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: 'x'"},
      {"device without address", [](DeviceState& s) { s.address.clear(); },
       change([](json& b) { b["address"] = ""; }), "4.00", "wrong device address"},
      {"another address", nullptr, change([](json& b) { b["address"] = "0:11"; }), "4.00",
       "wrong device address"},
      {"no node key", nullptr, change([](json& b) { b.erase("nodePubKey"); }), "4.00",
       "missing nodePubKey"},
      {"nothing pinned", [](DeviceState& s) { s.nodePubKey.clear(); }, change([](json&) {}), "4.01",
       "node not pinned; register first"},
      {"another node", nullptr, change([this](json& b) {
         b["nodePubKey"] = otherNode.publicHex();
         b["signature"] = otherNode.stamp(unixNow());
       }),
       "4.01", "nodePubKey mismatch"},
      {"old stamp", nullptr,
       change([this](json& b) { b["signature"] = node.stamp(unixNow() - 180); }), "4.00",
       "invalid signature"},
      {"tariff missing", nullptr, change([](json& b) { b.erase("tariff"); }), "4.00",
       "missing tariff"},
      {"tariff not an object", nullptr, change([](json& b) { b["tariff"] = "cheap"; }), "4.00",
       "missing tariff"},
      {"period 0", nullptr, change([](json& b) { b["tariff"]["period"] = 0; }), "4.00",
       "malformed tariff"},
      {"period missing", nullptr, change([](json& b) { b["tariff"].erase("period"); }), "4.00",
       "malformed tariff"},
      {"fee empty", nullptr, change([](json& b) { b["tariff"]["fee"] = ""; }), "4.00",
       "malformed tariff"},
      {"tariff signature missing", nullptr, change([](json& b) { b["tariff"].erase("signature"); }),
       "4.00", "malformed tariff"},
      {"fee a number", nullptr, change([](json& b) { b["tariff"]["fee"] = 5; }), "4.00",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"period a string", nullptr, change([](json& b) { b["tariff"]["period"] = "86400"; }), "4.00",
       "[json.exception.type_error.302] type must be number, but is string"},
      {"period negative", nullptr, change([](json& b) { b["tariff"]["period"] = -1; }), "4.00",
       "tariff.period out of range"},
      {"period beyond 32 bits", nullptr,
       change([](json& b) { b["tariff"]["period"] = 4294967296; }), "4.00",
       "tariff.period out of range"},
      {"profit share beyond 8 bits", nullptr,
       change([](json& b) { b["tariff"]["profitShare"] = 256; }), "4.00",
       "tariff.profitShare out of range"},
      {"validUntil a fraction", nullptr, change([](json& b) { b["tariff"]["validUntil"] = 1.5; }),
       "4.00", "tariff.validUntil out of range"},
      {"paidUntil beyond 64 bits", nullptr, change([](json& b) { b["paidUntil"] = 1e30; }), "4.00",
       "paidUntil out of range"},
      {"group a number", nullptr, change([](json& b) { b["group"] = 1; }), "4.00",
       "[json.exception.type_error.302] type must be string, but is number"},
  };
  // The base record has the node pinned, so the rows reach the checks after the pin.
  runCases(deviceapi::chargeNudge, pinned(), cases);
}

TEST_F(DeviceApiChargeNudge, CachesTheTariff) {
  setState(pinned());
  // Stamped a minute back, so that the nudge below, stamped now, was built later and may move
  // paidUntil back.
  awaitMinuteWithRoom();
  json first = body();
  first["signature"] = node.stamp(unixNow() - 60);
  const Answer answer = callHandler(deviceapi::chargeNudge, first.dump());
  // An accepted nudge answers 2.04 with an empty JSON object.
  EXPECT_EQ(codeText(answer.code), "2.04");
  EXPECT_EQ(answer.text, "{}");
  // Every tariff member is copied into the record, along with paidUntil and group. The rest of
  // pinned() stays as it was.
  DeviceState expected = pinned();
  expected.paidUntil = 1800000000;
  expected.group = "g1";
  expected.tariffFee = "1000000";
  expected.tariffPeriod = 86400;
  expected.tariffProfitShare = 20;
  expected.tariffValidUntil = 1900000000;
  expected.tariffMinBalance = "500000000";
  expected.tariffSignature = "c2ln";
  EXPECT_EQ(liveState(), expected);
  // The tariff is saved to the contract file during the call.
  EXPECT_EQ(json::parse(readFile(AgentEnvironment::contractPath()))["tariffPeriod"], 86400);

  // Without "group" the stored one stays; missing numbers read as 0; limits of each width pass.
  const Answer second = callHandler(deviceapi::chargeNudge, with([](json& b) {
                                      // Dropping group and paidUntil, and setting each width's
                                      // maximum, checks defaults and the upper limits in one
                                      // nudge. paidUntil then moves from 1800000000 back to 0,
                                      // which the later stamp allows.
                                      b.erase("group");
                                      b.erase("paidUntil");
                                      b["tariff"]["period"] = 4294967295u;
                                      b["tariff"]["profitShare"] = 255;
                                      b["tariff"].erase("validUntil");
                                    }));
  EXPECT_EQ(codeText(second.code), "2.04");
  const DeviceState after = liveState();
  EXPECT_EQ(after.group, "g1");
  EXPECT_EQ(after.paidUntil, 0);
  EXPECT_EQ(after.tariffPeriod, 4294967295u);
  EXPECT_EQ(after.tariffProfitShare, 255);
  // A missing validUntil is stored as 0, like the missing paidUntil.
  EXPECT_EQ(after.tariffValidUntil, 0u);
}

// --- /sign ---

class DeviceApiSign : public ::testing::Test {
 protected:
  TestOwner owner;
  TestOwner stranger;
  // This is a box key pair for the caller's side, made fresh by each test's constructor.
  uint8_t boxPk[crypto_box_PUBLICKEYBYTES];
  uint8_t boxSk[crypto_box_SECRETKEYBYTES];

  DeviceApiSign() { crypto_box_keypair(boxPk, boxSk); }

  // The NaCl box of `text` for the device's box key: nonce (24 bytes) then the box.
  std::string box(const std::string& text) const {
    const std::vector<uint8_t> devicePk =
        fromHex(infrastructure::crypto::deviceCrypto().publicNaclHex());
    // The layout is 24 nonce bytes, then the 16-byte MAC, then the ciphertext. For example, an
    // 8-byte text makes 48 bytes, which is 64 base64 characters.
    std::vector<uint8_t> out(crypto_box_NONCEBYTES + crypto_box_MACBYTES + text.size());
    randombytes_buf(out.data(), crypto_box_NONCEBYTES);
    (void)!crypto_box_easy(out.data() + crypto_box_NONCEBYTES,
                           reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data(),
                           devicePk.data(), boxSk);
    return toBase64(out.data(), out.size());
  }
  json request(const TestOwner& signer, const std::string& b, const std::string& uuid,
               int64_t ts) const {
    // The signed message is a fixed prefix, then address, b, decimal ts and uuid, joined with NUL
    // separators. k is not in it.
    const auto digest = sha256(std::string("corvane-sign") + '\0' + kAddress + '\0' + b + '\0' +
                               std::to_string(ts) + '\0' + uuid);
    return json{{"b", b},
                {"k", toHex(boxPk, sizeof boxPk)},
                {"ow", signer.publicHex()},
                {"os", signer.signBase64(digest.data(), digest.size())},
                {"uuid", uuid},
                {"ts", ts}};
  }
};

TEST_F(DeviceApiSign, Refusals) {
  // The box holds the base64 of "hello". The device decodes this text after opening the box and
  // signs the decoded bytes.
  const std::string data = toBase64(reinterpret_cast<const uint8_t*>("hello"), 5);
  const auto changed = [this, data](std::function<void(json&)> f) {
    return [this, data, f] {
      json b = request(owner, box(data), freshUuid(), unixNow());
      f(b);
      return b.dump();
    };
  };
  // Several distinct faults share this one text, as the rows below show.
  const char* missing = "missing required field (b, k, ow, os, uuid, ts)";
  const std::vector<Case> cases = {
      {"not JSON", nullptr, [] { return std::string(""); }, "4.00",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"k missing", nullptr, changed([](json& b) { b.erase("k"); }), "4.00", missing},
      {"ts a string", nullptr, changed([](json& b) { b["ts"] = "1"; }), "4.00", missing},
      {"ts a fraction", nullptr, changed([](json& b) { b["ts"] = 1.25; }), "4.00", missing},
      {"uuid empty", nullptr, [&] { return request(owner, box(data), "", unixNow()).dump(); },
       "4.00", "uuid must not be empty"},
      {"uuid too long", nullptr,
       [&] { return request(owner, box(data), std::string(129, 'x'), unixNow()).dump(); }, "4.00",
       "uuid too long"},
      {"not an owner", nullptr,
       [&] { return request(stranger, box(data), freshUuid(), unixNow()).dump(); }, "4.01",
       "caller is not a registered owner"},
      {"signature over another box", nullptr, changed([&](json& b) { b["b"] = box(data); }), "4.01",
       "invalid owner signature"},
      {"stale", nullptr,
       [&] { return request(owner, box(data), freshUuid(), unixNow() - 400).dump(); }, "4.01",
       "replayed or stale request"},
      {"box for another key", nullptr,
       [&] {
         json b = request(owner, box(data), freshUuid(), unixNow());
         uint8_t otherPk[32], otherSk[32];
         crypto_box_keypair(otherPk, otherSk);
         // Changing k leaves the signature valid. The device then opens the box against the wrong
         // public key, and the box fails with 4.00.
         b["k"] = toHex(otherPk, sizeof otherPk);  // "k" is not part of the signed message
         return b.dump();
       },
       "4.00", "decrypt: box.Open failed"},
      {"content not base64", nullptr,
       [&] { return request(owner, box("not*base64"), freshUuid(), unixNow()).dump(); }, "4.00",
       "base64_decode: invalid char"},
  };
  // The base record binds the device to owner, so only the stranger's row fails at the owner
  // check.
  runCases(deviceapi::sign, boundState(owner), cases);
}

TEST_F(DeviceApiSign, SignsTheDecodedBytesOnceAndNotAfterACmdWithTheSameUuid) {
  setState(boundState(owner));
  // These bytes include control characters, so the test shows that the signature covers the
  // decoded bytes and not the base64 text.
  const std::string data = "arbitrary \x01\x02 bytes";
  const std::string b = box(toBase64(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  const std::string uuid = freshUuid();
  const int64_t ts = unixNow();
  const Answer answer = callHandler(deviceapi::sign, request(owner, b, uuid, ts).dump());
  ASSERT_EQ(codeText(answer.code), "2.05") << answer.text;
  // 128 hex characters are the 64 bytes of an Ed25519 signature.
  ASSERT_EQ(answer.text.size(), 128u);
  const std::vector<uint8_t> signature = fromHex(answer.text);
  const std::vector<uint8_t> key = fromHex(deviceKey());
  // A signature that verifies under deviceKey() shows that the device signed with its Ed25519
  // identity key.
  EXPECT_EQ(
      crypto_sign_verify_detached(signature.data(), reinterpret_cast<const uint8_t*>(data.data()),
                                  data.size(), key.data()),
      0);
  // The same request again gets the same signature; another one under its uuid is a replay.
  EXPECT_EQ(callHandler(deviceapi::sign, request(owner, b, uuid, ts).dump()).text, answer.text);
  // A different box under the used uuid is refused. The repeat above was accepted only because it
  // was identical.
  EXPECT_EQ(callHandler(deviceapi::sign, request(owner, box("b3RoZXI="), uuid, ts).dump()).text,
            "replayed or stale request");

  // "/cmd" and "/sign" share the guard's key space.
  const std::string cmdUuid = freshUuid();
  // The cmd consumes cmdUuid in the shared guard.
  ASSERT_EQ(codeText(callHandler(deviceapi::execCmd,
                                 owner.command(deviceKey(), kAddress, "true", cmdUuid, ts).dump())
                         .code),
            "2.05");
  // This sign request is otherwise valid, but its uuid was already used by /cmd, so it is refused
  // as a replay.
  EXPECT_EQ(callHandler(deviceapi::sign, request(owner, b, cmdUuid, ts).dump()).text,
            "replayed or stale request");
}

// --- registration ---

TEST(DeviceApiRegistration, RegistersTheFiveResourcesWithTheirMethods) {
  // This endpoint is used only to register resources and look them up, so it has no socket.
  struct Coap* coap = Coap(nullptr, 0, 0);
  ASSERT_NE(coap, nullptr);
  deviceapi::registerHandlers(coap);
  const struct {
    const char* path;
    int method;
    CoapResourceHandler expected;  // null: 4.04
    deviceapi::Handler core;
  } lookups[] = {
      {"/info", COAP_CODE_GET, deviceapi::serveAtOnce, deviceapi::getInfo},
      {"/info", COAP_CODE_POST, nullptr, nullptr},
      {"/cmd", COAP_CODE_POST, deviceapi::serveCommandOnWorker, deviceapi::execCmd},
      {"/cmd", COAP_CODE_GET, nullptr, nullptr},
      {"/sync", COAP_CODE_POST, deviceapi::serveWriteOnWorker, deviceapi::sync},
      {"/sign", COAP_CODE_POST, deviceapi::serveAtOnce, deviceapi::sign},
      {"/charge-nudge", COAP_CODE_POST, deviceapi::serveWriteOnWorker, deviceapi::chargeNudge},
      {"/charge-nudge", COAP_CODE_PUT, nullptr, nullptr},
      {"/.well-known/core", COAP_CODE_GET, nullptr, nullptr},
  };
  // Each row looks up one path and method pair. A wrong method on a known path must be refused
  // like an unknown path.
  for (const auto& l : lookups) {
    SCOPED_TRACE(std::string(l.path) + " " + std::to_string(l.method));
    CoapResourceHandler handler = nullptr;
    void* arg = nullptr;
    const int rc = Coap_FindRes(coap, l.path, l.method, &handler, &arg);
    if (l.expected == nullptr) {
      // A missing resource returns -1 and sets errno to ENOENT, as /.well-known/core and the wrong
      // methods show.
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, ENOENT);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(handler, l.expected);
      ASSERT_NE(arg, nullptr);
      // The arg stored at registration is a Route, and its answer is the same core that the relay
      // calls.
      EXPECT_EQ(static_cast<const deviceapi::Route*>(arg)->answer, l.core);
    }
  }
  Coap_Free(coap);
}

// The server and the relay serve one table: a request refused at once on the server gets the
// same code and text through the relay, whose answer is the core's.
TEST(DeviceApiRoutes, TheServerAndTheRelayAnswerWithTheSameCore) {
  const TestOwner owner;
  DeviceState state = boundState(owner);
  // With the lock set, /cmd refuses at once, so no command runs and no worker is taken.
  state.lock = true;  // "/cmd" refuses before anything runs
  setState(state);
  struct Coap* coap = Coap(nullptr, 0, 0);
  ASSERT_NE(coap, nullptr);
  deviceapi::registerHandlers(coap);
  const struct {
    std::string item;  // the relay's name of the path
    std::string body;
    const char* code;
  } requests[] = {
      {"info", "", "2.05"},
      {"cmd", "{}", "4.03"},
      {"sync", "{}", "4.00"},
      {"sign", "{}", "4.00"},
      {"charge-nudge", R"({"address":"elsewhere"})", "4.00"},
  };
  // The table below covers every route: routes() must hold exactly five.
  ASSERT_EQ(deviceapi::routes().size(), std::size(requests));
  for (const auto& r : requests) {
    SCOPED_TRACE(r.item);
    const std::string path = "/" + r.item;
    const deviceapi::Route* route = nullptr;
    for (const deviceapi::Route& candidate : deviceapi::routes()) {
      // Paths are unique, so the last match is the only match.
      if (candidate.path == path) route = &candidate;
    }
    ASSERT_NE(route, nullptr);

    CoapResourceHandler handler = nullptr;
    void* arg = nullptr;
    ASSERT_EQ(Coap_FindRes(coap, path.c_str(), route->method, &handler, &arg), 0);
    // The endpoint's arg is the very Route in routes(), not a copy, so both transports read one
    // table.
    EXPECT_EQ(arg, route);
    struct CoAPMessage* request = CoAPMessage(COAP_TYPE_CON, route->method, 1, 0);
    // Preset as the endpoint presets it: an ACK with no code yet.
    struct CoAPMessage* response = CoAPMessage(COAP_TYPE_ACK, COAP_CODE_EMPTY, 1, 0);
    if (!r.body.empty()) (void)CoAPMessage_SetPayloadString(request, r.body.c_str());
    // A refusal is answered at once, without the endpoint or a worker.
    EXPECT_EQ(handler(nullptr, -1, request, response, arg), 0);
    const Answer served{CoAPMessage_GetCode(response), payloadOf(response)};
    CoAPMessage_Free(request);
    CoAPMessage_Free(response);

    const application::RelayAnswer relayed =
        application::dispatchRelayRequest(deviceapi::routes(), r.item, r.body);
    EXPECT_EQ(codeText(served.code), r.code);
    EXPECT_FALSE(served.text.empty());
    // A CoAP code keeps its class in the top 3 bits and its detail in the low 5. For example, 4.03
    // is 131: 131>>5 is 4 and 131&31 is 3, which gives 403 for the relay.
    EXPECT_EQ(relayed.code, ((served.code >> 5) & 7) * 100 + (served.code & 31));
    EXPECT_EQ(relayed.body, served.text);
  }
  // No refused request may leave a command worker running.
  EXPECT_EQ(deviceapi::CommandWorkers::instance().running(), 0u) << "a refusal keeps no place";
  Coap_Free(coap);
}

// A core that returns without setting a code, at once or before its write.
void silentCore(const deviceapi::Request&, deviceapi::Reply*) {}
// This returns no finish step and sets no code, standing for a write route whose preparation
// answered nothing.
deviceapi::FinishStep silentPrepare(const deviceapi::Request&, deviceapi::Reply*) {
  return nullptr;
}

// A resource that never answers is a fault, and both transports say so alike: 5.00 without a
// payload, not the server's preset empty ACK (which leaves the client waiting for a separate
// reply) nor the relay's empty success.
TEST(DeviceApiRoutes, AResourceThatSetsNoCodeAnswers500WithoutPayloadOnBothTransports) {
  // Each silent route gets the delivery it would use in a real table. Only the write route carries
  // a prepare step.
  const deviceapi::Route silent[] = {
      {"/quiet", deviceapi::kGet, silentCore, deviceapi::Delivery::AtOnce, nullptr},
      {"/quiet-write", deviceapi::kPost, silentCore, deviceapi::Delivery::WriteOnWorker,
       silentPrepare},
  };
  const struct {
    const deviceapi::Route& route;
    CoapResourceHandler handler;
  } cases[] = {
      {silent[0], deviceapi::serveAtOnce},
      {silent[1], deviceapi::serveWriteOnWorker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.path);
    struct CoAPMessage* request = CoAPMessage(COAP_TYPE_CON, c.route.method, 1, 0);
    struct CoAPMessage* response = CoAPMessage(COAP_TYPE_ACK, COAP_CODE_EMPTY, 1, 0);
    // The handler takes its arg as void*, hence the const_cast on the route.
    EXPECT_EQ(c.handler(nullptr, -1, request, response, const_cast<deviceapi::Route*>(&c.route)),
              0);
    const Answer served{CoAPMessage_GetCode(response), payloadOf(response)};
    CoAPMessage_Free(request);
    CoAPMessage_Free(response);
    EXPECT_EQ(codeText(served.code), "5.00");
    // The fallback answer is 5.00 with an empty payload, not the preset empty ACK.
    EXPECT_EQ(served.text, "");

    const application::RelayAnswer relayed =
        application::dispatchRelayRequest(silent, c.route.path + 1, "");
    EXPECT_EQ(relayed.code, 500);
    EXPECT_EQ(relayed.body, "");
  }
  // Even the write route must not leave a command worker running after it answers.
  EXPECT_EQ(deviceapi::CommandWorkers::instance().running(), 0u);
}

}  // namespace
