// The state-proof gate against a scripted node that serves the verifier's generated cases
// (tests/ton/fixtures/proofs): which bundles change the device state and how, and what the
// checkpoint and trust-anchor files become.
#include "agent/stateproof/state_proof_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "agent/coap_mutex.h"
#include "agent/node/node_client.h"
#include "agent/services_node_fixture.h"
#include "agent/stateproof/trust_files.h"
#include "coap/endpoint/coap.h"
#include "foundation/config/yaml_config.h"
#include "foundation/helpers.h"
#include "foundation/storage/device_state_json.h"
#include "support/fake_node.h"
#include "ton/chain/tl_proof.h"
#include "ton/support/proof_builders.h"
#include "ton/support/proof_cases.h"
#include "ton/tlb/tlb_readers.h"

namespace {

namespace boc = infrastructure::ton::boc;
using application::StateProofGate;
using nlohmann::json;
using servicestest::NodeCall;

const std::string kProofs = std::string(CORVANE_SOURCE_DIR) + "/tests/ton/fixtures/proofs/";

json caseJson(const std::string& name) { return parseJson(readFile(kProofs + name + ".json")); }

std::string hexOf(const boc::Bytes32& h) { return boc::hashToHex(h); }

// The checkpoint's "checkpoint" query text for a block.
std::string checkpointQuery(int32_t wc, const std::string& shard, uint32_t seqno,
                            const std::string& root, const std::string& file) {
  return std::to_string(wc) + ":" + shard + ":" + std::to_string(seqno) + ":" + root + ":" + file;
}

class Gate : public servicestest::NodeServicesTest {
 protected:
  Gate() {
    yamlConfig.scalars["localFiles.contract"] = contract();
    // A device whose contract and key are those of syn-mc-accepted's world.
    useCase("syn-mc-accepted");
  }
  ~Gate() override {
    for (const char* key : {"localFiles.contract", "stateproof.verify_floor", "stateproof.max_age",
                            "stateproof.max_drift"}) {
      yamlConfig.scalars.erase(key);
    }
  }

  std::string contract() const { return file("contract.json"); }
  std::string anchorFile() const { return contract() + application::kAnchorSuffix; }
  std::string checkpointFile() const { return contract() + application::kCheckpointSuffix; }

  // A gate with the state-proof settings start-up would read from the configuration as it stands.
  std::unique_ptr<StateProofGate> makeGate() {
    auto gate =
        std::make_unique<StateProofGate>([this] { return now.load(); }, [this] { return ownKey; });
    gate->useSettings(application::readStateProofSettings(yamlConfig));
    return gate;
  }

  // Serves the case's bundle; the device takes the case's contract address and device key, and
  // the clock the case's time.
  void useCase(const std::string& name) {
    const json c = caseJson(name);
    serve(c.at("bundle").dump());
    const prooftest::ProofCase pc = prooftest::loadProofCase(kProofs + name + ".json");
    now = static_cast<int64_t>(pc.now);
    const boc::UnverifiedAccountState u = boc::parseAccountStateUnverified(pc.bundle);
    ownKey = u.ok ? hexOf(u.state.devicePublicKey) : std::string(64, '0');
    changeState([&](DeviceState& s) { s.address = pc.bundle.contract_address; });
  }
  void serve(const std::string& body) { node.answer("", "state-proof", body); }

  std::vector<NodeCall> pulls() const { return node.calls("state-proof"); }

  std::atomic<int64_t> now{0};
  std::string ownKey;
};

// --- the request ---

TEST_F(Gate, TheRequestNamesTheDeviceAndThePinnedCheckpoint) {
  const std::string zeros(64, '0');
  struct Case {
    const char* file;      // checkpoint file content; nullptr = no file
    const char* expected;  // the "checkpoint" member; nullptr = none sent
  };
  const std::string empty = checkpointQuery(-1, "8000000000000000", 0, zeros, zeros);
  const std::string pinned =
      checkpointQuery(0, "00000000000000a0", 7, std::string(64, 'a'), std::string(64, 'b'));
  const std::string fileA = R"({"workchain":0,"shard":"a0","seqno":7,"rootHash":")" +
                            std::string(64, 'A') + R"(","fileHash":")" + std::string(64, 'b') +
                            R"("})";
  const std::string short63 = R"({"rootHash":")" + std::string(63, 'a') + R"("})";
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"{}", empty},
      {fileA, pinned},
      {short63, std::nullopt},  // a failed load leaves the anchor unpinned
      {R"({"seqno":"7"})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content.value_or("(no file)"));
    std::remove(checkpointFile().c_str());
    if (content) writeFile(checkpointFile(), *content, 0600);
    const size_t before = pulls().size();
    auto gate = makeGate();
    gate->onSyncSignal(node);
    const auto calls = pulls();
    ASSERT_EQ(calls.size(), before + 1);
    const NodeCall& call = calls.back();
    EXPECT_EQ(call.hostport, "");
    EXPECT_EQ(call.query.at("address"), state().address);
    if (expected) {
      ASSERT_EQ(call.query.count("checkpoint"), 1u);
      EXPECT_EQ(call.query.at("checkpoint"), *expected);
    } else {
      EXPECT_EQ(call.query.count("checkpoint"), 0u);
    }
  }
}

TEST_F(Gate, AnUnregisteredDeviceAsksNothing) {
  changeState([](DeviceState& s) { s.address.clear(); });
  auto gate = makeGate();
  gate->onSyncSignal(node);
  gate->floorTick(node);
  EXPECT_TRUE(pulls().empty());
  EXPECT_EQ(gate->lastVerify(), 0);
}

TEST_F(Gate, ABundleForAnotherContractIsRefusedBeforeVerification) {
  const DeviceState before = state();
  const json bundle = caseJson("syn-mc-accepted").at("bundle");
  const std::string other = "-1:" + std::string(64, '1');
  for (const std::string& address :
       {other, std::string("-1:1234"), std::string("garbage"), std::string("")}) {
    SCOPED_TRACE(address);
    json b = bundle;
    b["contract_address"] = address;
    serve(b.dump());
    auto gate = makeGate();
    gate->onSyncSignal(node);
    EXPECT_EQ(gate->lastVerify(), 0);
    EXPECT_EQ(state(), before);
  }
}

TEST_F(Gate, AddressesCompareAsAccountsNotAsTexts) {
  // The device knows its address in the user-friendly form, the node sends the raw one.
  const prooftest::ProofCase pc = prooftest::loadProofCase(kProofs + "syn-mc-accepted.json");
  int32_t wc = 0;
  boc::Bytes32 id{};
  ASSERT_TRUE(boc::parseContractAddress(pc.bundle.contract_address, wc, id));
  std::vector<uint8_t> raw{0x11, static_cast<uint8_t>(wc)};
  raw.insert(raw.end(), id.begin(), id.end());
  raw.push_back(0);
  raw.push_back(0);
  std::string friendly = base64_encode(raw.data(), raw.size());
  for (char& ch : friendly) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  changeState([&](DeviceState& s) { s.address = friendly; });
  auto gate = makeGate();
  gate->onSyncSignal(node);
  EXPECT_EQ(gate->lastVerify(), now.load());
  EXPECT_EQ(pulls().back().query.at("address"), friendly);
  EXPECT_EQ(state().lock, true);  // the bootstrap state was applied
}

TEST_F(Gate, MalformedAndEmptyRepliesChangeNothing) {
  const DeviceState before = state();
  json b = caseJson("syn-mc-accepted").at("bundle");
  b["last_tx_lt"] = 1150000123;
  for (const std::string& reply : {std::string(""), b.dump(), std::string("{\"x\":")}) {
    serve(reply);
    auto gate = makeGate();
    gate->onSyncSignal(node);
    EXPECT_EQ(gate->lastVerify(), 0) << reply;
    EXPECT_EQ(state(), before);
  }
  node.on("", "state-proof",
          [](const NodeCall&) -> std::string { throw std::runtime_error("timeout"); });
  auto gate = makeGate();
  gate->onSyncSignal(node);
  EXPECT_EQ(gate->lastVerify(), 0);
  EXPECT_EQ(state(), before);
}

TEST_F(Gate, TheFloorPullsOnceVerifyFloorHasPassed) {
  yamlConfig.scalars["stateproof.verify_floor"] = "1800s";
  auto gate = makeGate();
  const int64_t start = now;
  gate->floorTick(node);  // never verified: pulls
  ASSERT_EQ(pulls().size(), 1u);
  EXPECT_EQ(gate->lastVerify(), start);
  now = start + 1799;
  gate->floorTick(node);
  EXPECT_EQ(pulls().size(), 1u);
  now = start + 1800;
  gate->floorTick(node);
  EXPECT_EQ(pulls().size(), 2u);
  EXPECT_EQ(gate->lastVerify(), start + 1800);
}

TEST_F(Gate, TheFloorThreadSleepsUntilTheFloorFallsDue) {
  yamlConfig.scalars["stateproof.verify_floor"] = "1800s";
  auto gate = makeGate();
  gate->ensureConfigured();
  EXPECT_EQ(gate->floorWait(), 30);  // never verified: the retry pace
  const int64_t start = now;
  gate->onSyncSignal(node);
  ASSERT_EQ(gate->lastVerify(), start);
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 1800}, {1000, 800}, {1790, 30}, {5000, 30}, {-100000, 1800}};
  for (const auto& [elapsed, wait] : cases) {
    now = start + elapsed;
    EXPECT_EQ(gate->floorWait(), wait) << elapsed;
  }
}

// --- without a trust anchor: the bootstrap path ---

TEST_F(Gate, WithoutAnAnchorTheContractStateIsAppliedUnverified) {
  changeState([](DeviceState& s) {
    s.ownerPublicKeys = {{std::string(64, 'c'), "1"}};  // an owner the contract no longer lists
    s.stateVerified = false;
  });
  auto gate = makeGate();
  gate->onSyncSignal(node);

  const json expect = caseJson("syn-mc-accepted").at("expect").at("state");
  const DeviceState s = state();
  EXPECT_FALSE(s.stateVerified);
  EXPECT_EQ(s.lock, expect.at("lock").get<bool>());
  EXPECT_EQ(s.stat, expect.at("stat").get<bool>());
  EXPECT_EQ(s.events, expect.at("events").get<bool>());
  EXPECT_EQ(s.devicePublicKey, expect.at("devicePublicKey"));
  EXPECT_EQ(s.node, "0:" + expect.at("nodeHash").get<std::string>());
  EXPECT_EQ(s.cronSchedule, expect.at("cronSchedule"));
  std::map<std::string, std::string> owners;
  for (const auto& [key, value] : expect.at("owners").items()) {
    owners[key] = std::to_string(value.get<int>());
  }
  EXPECT_EQ(s.ownerPublicKeys, owners);
  // Saved, not only in memory.
  EXPECT_EQ(infrastructure::storage::deviceStateFromJson(parseJson(readFile(contract()))), s);
  // Nothing was accepted: the checkpoint stays unpinned and no file is written.
  EXPECT_FALSE(gate->checkpoint().anchor.present);
  EXPECT_FALSE(fileExists(checkpointFile()));
}

TEST_F(Gate, TheBootstrapPathRefusesAForeignKeyAndNeverDowngrades) {
  const DeviceState start = state();
  ownKey = std::string(64, '1');  // the contract names another device key
  makeGate()->onSyncSignal(node);
  EXPECT_EQ(state(), start);

  useCase("syn-mc-accepted");
  changeState([](DeviceState& s) {
    s.stateVerified = true;
    s.lock = false;
  });
  const DeviceState verified = state();
  makeGate()->onSyncSignal(node);
  EXPECT_EQ(state(), verified);
}

TEST_F(Gate, AnEmptyScheduleAndAMissingNodeKeepWhatIsStored) {
  changeState([](DeviceState& s) {
    s.cronSchedule = "*/5 * * * *";
    s.node = "0:" + std::string(64, '9');
    s.lock = true;
  });
  boc::DeviceContractState c;
  c.owners = {{std::string(64, 'a'), 3}};
  makeGate()->applyState(c, true);
  const DeviceState s = state();
  EXPECT_EQ(s.cronSchedule, "*/5 * * * *");
  EXPECT_EQ(s.node, "0:" + std::string(64, '9'));
  EXPECT_FALSE(s.lock);
  EXPECT_EQ(s.devicePublicKey, std::string(64, '0'));
  EXPECT_EQ(s.ownerPublicKeys, (std::map<std::string, std::string>{{std::string(64, 'a'), "3"}}));
  EXPECT_TRUE(s.stateVerified);
}

// --- with a trust anchor ---

TEST_F(Gate, WithAnAnchorAVerifiedBundleAppliesAndAdvancesAndTheAnchorFollowsTheKeyBlock) {
  writeFile(anchorFile(), readFile(kProofs + "anchor-synthetic-k0.json"), 0600);
  changeState([](DeviceState& s) { s.lock = false; });
  auto gate = makeGate();
  gate->ensureConfigured();
  EXPECT_EQ(gate->checkpoint().anchor.seqno, 1000u);
  EXPECT_FALSE(gate->checkpoint().anchor.validatorSet.validators.empty());

  gate->onSyncSignal(node);
  const json k0 = caseJson("anchor-synthetic-k0").at("block_id");
  EXPECT_EQ(pulls().back().query.at("checkpoint"),
            checkpointQuery(-1, "8000000000000000", 1000, k0.at("root_hash"), k0.at("file_hash")));

  const DeviceState s = state();
  EXPECT_TRUE(s.stateVerified);
  EXPECT_TRUE(s.lock);
  const boc::Checkpoint cp = gate->checkpoint();
  EXPECT_EQ(cp.seqno, 1150u);
  EXPECT_EQ(cp.lastTxLt, 1150000123u);

  // The chain went K0 -> K1 (key block 1100) -> M: the anchor is now K1 with the set that signed
  // the link to M, in memory and in the file.
  const prooftest::ProofCase pc = prooftest::loadProofCase(kProofs + "syn-mc-accepted.json");
  boc::TlReader reader(pc.bundle.block_proof_boc);
  const boc::PartialBlockProof proof = reader.readPartialBlockProof();
  ASSERT_EQ(proof.steps.size(), 2u);
  const boc::BlockIdExt k1 = proof.steps[0].to;
  EXPECT_EQ(k1.seqno, 1100u);
  EXPECT_EQ(cp.anchor.seqno, 1100u);
  EXPECT_EQ(cp.anchor.rootHash, k1.rootHash);
  const boc::TrustAnchor fromFile = application::anchorFromFileText(readFile(anchorFile()));
  EXPECT_EQ(fromFile.seqno, 1100u);
  EXPECT_EQ(fromFile.fileHash, k1.fileHash);
  boc::ValidatorSet s1;
  ASSERT_EQ(boc::deriveLinkValidatorSet(proof.steps[1], s1), boc::kChainOk);
  ASSERT_EQ(fromFile.validatorSet.validators.size(), s1.validators.size());
  EXPECT_EQ(fromFile.validatorSet.validators[0].publicKey, s1.validators[0].publicKey);

  const json saved = parseJson(readFile(checkpointFile()));
  EXPECT_EQ(saved.at("lastSeqno"), 1150);
  EXPECT_EQ(saved.at("lastTxLt"), 1150000123u);
  EXPECT_EQ(saved.at("seqno"), 1100);
  EXPECT_EQ(saved.at("rootHash"), hexOf(k1.rootHash));
  // Sorted keys, compact.
  EXPECT_EQ(readFile(checkpointFile()).substr(0, 15), "{\"configSeqno\":");
}

TEST_F(Gate, ARestartKeepsTheVerifiedPathFromTheMovedAnchor) {
  writeFile(anchorFile(), readFile(kProofs + "anchor-synthetic-k0.json"), 0600);
  makeGate()->onSyncSignal(node);
  ASSERT_TRUE(state().stateVerified);

  // A new process: the anchor file now names K1, the checkpoint the high-water marks.
  auto gate = makeGate();
  gate->ensureConfigured();
  const boc::Checkpoint cp = gate->checkpoint();
  EXPECT_EQ(cp.anchor.seqno, 1100u);
  EXPECT_FALSE(cp.anchor.validatorSet.validators.empty());
  EXPECT_EQ(cp.seqno, 1150u);
  EXPECT_EQ(cp.lastTxLt, 1150000123u);

  // The old bundle starts at K0, no longer the pinned block: refused, nothing changes, and the
  // unverified path stays closed.
  changeState([](DeviceState& s) {
    s.lock = false;
    s.ownerPublicKeys.clear();
  });
  const DeviceState changed = state();
  gate->onSyncSignal(node);
  EXPECT_EQ(state(), changed);

  // The node proves M from K1 (the chain's second link alone): verified and applied again.
  const prooftest::ProofCase pc = prooftest::loadProofCase(kProofs + "syn-mc-accepted.json");
  boc::TlReader reader(pc.bundle.block_proof_boc);
  boc::PartialBlockProof proof = reader.readPartialBlockProof();
  proof.from = proof.steps[1].from;
  proof.steps.erase(proof.steps.begin());
  json bundle = caseJson("syn-mc-accepted").at("bundle");
  const std::vector<uint8_t> tl = prooftest::encodeTl(proof);
  bundle["block_proof_boc"] = base64_encode(tl.data(), tl.size());
  serve(bundle.dump());
  gate->onSyncSignal(node);
  const DeviceState s = state();
  EXPECT_TRUE(s.stateVerified);
  EXPECT_TRUE(s.lock);
  EXPECT_EQ(s.ownerPublicKeys.size(), 2u);
  EXPECT_EQ(gate->checkpoint().anchor.seqno, 1100u);
}

// syn-mc-accepted, forged one way at a time, through a gate pinned at its K0: each one is refused
// and changes neither the device state nor the checkpoint and anchor files.
TEST_F(Gate, AForgedBundleIsRefusedAndChangesNothing) {
  const json original = caseJson("syn-mc-accepted").at("bundle");
  const prooftest::ProofCase pc = prooftest::loadProofCase(kProofs + "syn-mc-accepted.json");
  boc::TlReader reader(pc.bundle.block_proof_boc);
  const boc::PartialBlockProof chain = reader.readPartialBlockProof();
  auto withChain = [&](auto change) {
    boc::PartialBlockProof p = chain;
    change(p);
    const std::vector<uint8_t> tl = prooftest::encodeTl(p);
    return base64_encode(tl.data(), tl.size());
  };
  auto member = [](const std::string& name, const char* key) {
    return caseJson(name).at("bundle").at(key);
  };
  struct Forgery {
    const char* what;
    std::function<void(json&)> change;
    int64_t clockShift = 0;
  };
  const std::vector<Forgery> forgeries = {
      {"another contract's account state",
       [&](json& b) {
         b["account_state_boc"] = member("syn-account-forged-data", "account_state_boc");
       }},
      {"a signature dropped from the last link",
       [&](json& b) {
         b["block_proof_boc"] = withChain([](boc::PartialBlockProof& p) {
           p.steps.back().signatures.pop_back();
           p.steps.back().signatures.pop_back();
         });
       }},
      {"the first link's signatures on the last link",
       [&](json& b) {
         b["block_proof_boc"] = withChain([](boc::PartialBlockProof& p) {
           p.steps.back().signatures = p.steps.front().signatures;
         });
       }},
      {"a chain that stops at the key block",
       [&](json& b) {
         b["block_proof_boc"] = withChain([](boc::PartialBlockProof& p) {
           p.steps.pop_back();
           p.to = p.steps.back().to;
         });
       }},
      {"another masterchain block named", [](json& b) { b["master_block_id"]["seqno"] = 1151; }},
      {"proofs of another world's block",
       [&](json& b) { b["proof_boc"] = member("syn-mc-state-of-another-block", "proof_boc"); }},
      {"a block time other than the proved one", [](json& b) { b["block_utime"] = 1765000000; }},
      {"a truncated envelope",
       [](json& b) {
         const std::string t = b["block_proof_boc"].get<std::string>();
         b["block_proof_boc"] = t.substr(0, t.size() / 2 / 4 * 4);
       }},
      {"a stale block", [](json&) {}, 1801},
      {"a block from the future", [](json&) {}, -1000},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.what);
    writeFile(anchorFile(), readFile(kProofs + "anchor-synthetic-k0.json"), 0600);
    std::remove(checkpointFile().c_str());
    useCase("syn-mc-accepted");
    now += f.clockShift;
    json b = original;
    f.change(b);
    serve(b.dump());
    changeState([](DeviceState& s) {
      s.lock = false;
      s.stateVerified = false;
      s.ownerPublicKeys.clear();
    });
    const DeviceState before = state();
    auto gate = makeGate();
    gate->onSyncSignal(node);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(readFile(anchorFile()), readFile(kProofs + "anchor-synthetic-k0.json"));
    EXPECT_FALSE(fileExists(checkpointFile()));
    EXPECT_EQ(gate->checkpoint().seqno, 1000u);
  }
  // The untouched bundle passes the same gate: the forgeries were refused for what they changed.
  useCase("syn-mc-accepted");
  auto gate = makeGate();
  gate->onSyncSignal(node);
  EXPECT_TRUE(state().stateVerified);
}

TEST_F(Gate, AVerifiedBundleForAnotherDeviceKeyIsRefusedAndNotRecorded) {
  writeFile(anchorFile(), readFile(kProofs + "anchor-synthetic-k0.json"), 0600);
  ownKey = std::string(64, '2');
  const DeviceState before = state();
  auto gate = makeGate();
  gate->onSyncSignal(node);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(gate->checkpoint().seqno, 1000u);
  EXPECT_EQ(gate->checkpoint().anchor.seqno, 1000u);
  EXPECT_FALSE(fileExists(checkpointFile()));
}

TEST_F(Gate, AVerifiedStateIsNeverDowngraded) {
  writeFile(anchorFile(), readFile(kProofs + "anchor-synthetic-k0.json"), 0600);
  makeGate()->onSyncSignal(node);
  ASSERT_TRUE(state().stateVerified);
  // The anchor file disappears (a careless restore): the next process has no set, and an
  // unverified parse of a bundle saying otherwise is not applied over the verified state.
  std::remove(anchorFile().c_str());
  json b = caseJson("syn-mc-accepted").at("bundle");
  serve(b.dump());
  changeState([](DeviceState& s) { s.lock = false; });
  const DeviceState verified = state();
  makeGate()->onSyncSignal(node);
  EXPECT_EQ(state(), verified);
}

TEST_F(Gate, AProvisionedAnchorThatFailsToLoadClosesTheUnverifiedPath) {
  json anchor = caseJson("anchor-synthetic-k0");
  anchor["block_id"]["seqno"] = 999;
  for (const bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "a directory" : "a wrong seqno");
    std::filesystem::remove_all(anchorFile());
    if (directory) {
      std::filesystem::create_directory(anchorFile());
    } else {
      writeFile(anchorFile(), anchor.dump(), 0600);
    }
    const DeviceState before = state();
    auto gate = makeGate();
    gate->onSyncSignal(node);
    EXPECT_EQ(gate->lastVerify(), now.load());  // it got as far as verification
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(fileExists(checkpointFile()));
  }
}

TEST_F(Gate, PullsNeverOverlap) {
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  const std::string body = caseJson("syn-mc-accepted").at("bundle").dump();
  node.on("", "state-proof", [&](const NodeCall&) {
    const int n = ++inFlight;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --inFlight;
    return body;
  });
  auto gate = makeGate();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { gate->onSyncSignal(node); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pulls().size(), 4u);
  EXPECT_EQ(most.load(), 1);
}

// A setting the configuration reader cannot give (a number beyond its range) keeps its default,
// and the files are loaded before it is read: the provisioned anchor still decides, so a bundle
// it does not prove changes nothing and the one it proves is applied as verified.
TEST_F(Gate, ASettingOutOfRangeNeitherThrowsNorOpensAProvisionedAnchor) {
  json dropped = caseJson("syn-mc-accepted").at("bundle");
  const prooftest::ProofCase pc = prooftest::loadProofCase(kProofs + "syn-mc-accepted.json");
  boc::TlReader reader(pc.bundle.block_proof_boc);
  boc::PartialBlockProof chain = reader.readPartialBlockProof();
  chain.steps.back().signatures.resize(1);
  const std::vector<uint8_t> tl = prooftest::encodeTl(chain);
  dropped["block_proof_boc"] = base64_encode(tl.data(), tl.size());

  for (const char* key :
       {"stateproof.verify_floor", "stateproof.max_age", "stateproof.max_drift"}) {
    SCOPED_TRACE(key);
    writeFile(anchorFile(), readFile(kProofs + "anchor-synthetic-k0.json"), 0600);
    std::remove(checkpointFile().c_str());
    useCase("syn-mc-accepted");
    changeState([](DeviceState& s) {
      s.lock = false;
      s.stateVerified = false;
      s.ownerPublicKeys.clear();
    });
    const DeviceState before = state();
    const size_t pulled = pulls().size();
    yamlConfig.scalars[key] = "99999999999s";
    auto gate = makeGate();

    serve(dropped.dump());
    EXPECT_NO_THROW(gate->onSyncSignal(node));
    EXPECT_EQ(gate->checkpoint().anchor.seqno, 1000u);
    EXPECT_EQ(state(), before);

    useCase("syn-mc-accepted");
    gate->onSyncSignal(node);
    EXPECT_TRUE(state().stateVerified);
    EXPECT_EQ(pulls().size(), pulled + 2);
    // Pulled at `now`: the next floor falls due after the default floor.
    EXPECT_EQ(gate->floorWait(), 1800);
    yamlConfig.scalars.erase(key);
  }
  // Without an anchor the setting keeps its default too, and the bootstrap path is as before.
  std::remove(anchorFile().c_str());
  std::remove(checkpointFile().c_str());
  changeState([](DeviceState& s) { s.stateVerified = false; });
  yamlConfig.scalars["stateproof.max_age"] = "99999999999s";
  const size_t pulled = pulls().size();
  makeGate()->onSyncSignal(node);
  EXPECT_EQ(pulls().size(), pulled + 1);
  EXPECT_FALSE(state().stateVerified);
  EXPECT_EQ(state().lock,
            caseJson("syn-mc-accepted").at("expect").at("state").at("lock").get<bool>());
  yamlConfig.scalars.erase("stateproof.max_age");
}

// A path that cannot be looked at says nothing about whether an anchor lies there: the gate takes
// it for a provisioned anchor that is broken, applies nothing and says why.
TEST_F(Gate, AnAnchorPathThatCannotBeExaminedKeepsTheGateShut) {
  std::filesystem::create_directory_symlink("loop", file("loop"));  // loop -> loop
  writeFile(file("plain"), "x", 0600);
  const struct {
    const char* what;
    std::string contract;
  } cases[] = {
      {"a symbolic link loop on the way (ELOOP)", file("loop") + "/contract.json"},
      {"a file where a folder should be (ENOTDIR)", file("plain") + "/contract.json"},
      // The contract's own name fits, the anchor's (23 characters longer) does not.
      {"an anchor name too long (ENAMETOOLONG)", file(std::string(240, 'c'))},
  };
  const DeviceState start = state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    changeState([&](DeviceState& s) { s = start; });
    yamlConfig.scalars["localFiles.contract"] = c.contract;
    auto gate = makeGate();
    testing::internal::CaptureStderr();
    gate->onSyncSignal(node);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gate->lastVerify(), now.load());  // it got as far as verification
    EXPECT_EQ(state(), start);
    EXPECT_NE(log.find("trust anchor cannot be examined"), std::string::npos) << log;
    EXPECT_NE(log.find("failed to load checkpoint"), std::string::npos) << log;
  }
}

}  // namespace

// --- over the wire ---

namespace {

// The gate through a real node client to an in-process node: sealed CoAP over loopback, the
// bundle in Block2 blocks, the query in Uri-Query options.
class GateOverCoap : public Gate {
 protected:
  GateOverCoap() {
    endpoint_ = Coap(nullptr, 0, 0);
    client.setCoap(endpoint_);
    changeState([&](DeviceState& s) { s.nodeIpPort = remote.hostport(); });
  }
  ~GateOverCoap() override {
    std::lock_guard lock(infrastructure::coap::coapMutex());
    Coap_Free(endpoint_);
  }

  testsupport::FakeNode remote;
  infrastructure::coap::NodeClient client;
  struct Coap* endpoint_ = nullptr;
};

TEST_F(GateOverCoap, AVerifiedBundleArrivesInBlocksAndApplies) {
  writeFile(anchorFile(), readFile(kProofs + "anchor-synthetic-k0.json"), 0600);
  remote.answer("/state-proof", caseJson("syn-mc-accepted").at("bundle").dump());
  auto gate = makeGate();
  gate->onSyncSignal(client);
  const auto asked = remote.received("/state-proof");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].secure);
  const json k0 = caseJson("anchor-synthetic-k0").at("block_id");
  // One Uri-Query option per member, in key order.
  const prooftest::ProofCase pc = prooftest::loadProofCase(kProofs + "syn-mc-accepted.json");
  EXPECT_EQ(asked[0].query,
            (std::vector<std::string>{
                "address=" + pc.bundle.contract_address,
                "checkpoint=" + checkpointQuery(-1, "8000000000000000", 1000, k0.at("root_hash"),
                                                k0.at("file_hash"))}));
  EXPECT_TRUE(state().stateVerified);
  EXPECT_EQ(gate->checkpoint().seqno, 1150u);
}

TEST_F(GateOverCoap, ALargeBundleTravelsWhole) {
  useCase("syn-400-validators");  // 87 KB of JSON
  remote.answer("/state-proof", caseJson("syn-400-validators").at("bundle").dump());
  auto gate = makeGate();
  gate->onSyncSignal(client);
  // No anchor for this chain: the bootstrap path applies what the whole bundle says.
  const json expect = caseJson("syn-400-validators").at("expect").at("state");
  const DeviceState s = state();
  EXPECT_FALSE(s.stateVerified);
  EXPECT_EQ(s.lock, expect.at("lock").get<bool>());
  EXPECT_EQ(s.cronSchedule, expect.at("cronSchedule"));
  EXPECT_EQ(s.ownerPublicKeys.size(), expect.at("owners").size());
  EXPECT_EQ(gate->lastVerify(), now.load());
}

}  // namespace
