/*
 * Exercises FileDeviceState's life cycle over real files in a temp working directory. init reads
 * the contract and setup files, applies its arguments and writes the contract back. load reads the
 * same way without writing, and update re-reads both later while keeping a bound address. Pairing
 * operations rewrite the setup file, while heartbeats go to a separate "s.json.heartbeat" file
 * whose value load and update merge in. Changes are made under stateMutex and written under
 * writeMutex after the state lock is released, and the last tests check that readers see whole
 * changes and never wait for the disk.
 */
#include "foundation/storage/file_device_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/storage/device_state_json.h"
#include "storage_test_support.h"
#include "support/slow_sync.h"

namespace {

namespace fs = std::filesystem;
using infrastructure::storage::defaultDeviceState;
using infrastructure::storage::deviceStateFromJson;
using infrastructure::storage::FileDeviceState;

// A working directory holding the store's two files, "c.json" and "s.json" (relative paths, as
// configured).
struct Files {
  // Member order matters: dir exists before cwd moves into it, and destruction runs in reverse, so
  // the old working directory is restored before dir is removed.
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd{dir.path()};
  FileDeviceState store;

  // Tests write the store's files with mode 0600, the same mode the store is expected to use.
  void writeContract(const std::string& text) const { writeFile("c.json", text, 0600); }
  void writeSetup(const std::string& text) const { writeFile("s.json", text, 0600); }
  std::string contract() const { return readFile("c.json"); }
  std::string setup() const { return readFile("s.json"); }
  // Arguments are elector, vendor, deviceAPI, dtype and version in that order ("el", "ve", "api",
  // "router", "1.2"), as the snapshot checks below show.
  void init() { store.init("c.json", "s.json", "el", "ve", "api", "router", "1.2"); }
  void load() { store.load("c.json", "s.json", "el", "ve", "api", "router", "1.2"); }
};

// Taken from defaultDeviceState so the expected name matches whatever the store falls back to on
// this machine.
std::string hostName() { return defaultDeviceState().name; }

// With no contract file, init builds the default record plus its arguments, takes the address and
// pairing from the setup file, and writes the contract, which must load back to the snapshot.
TEST(StoreInit, FreshRecordTakesTheSetupAddressAndIsWrittenBack) {
  Files f;
  f.writeSetup(R"({"address":"0:feed","pairing":{"code":"12345","heartbeatAt":77}})");
  f.init();
  // Relative paths are stored resolved, with "./" in front.
  EXPECT_EQ(f.store.contractPath, "./c.json");
  EXPECT_EQ(f.store.setupPath, "./s.json");
  const auto s = f.store.snapshot();
  EXPECT_EQ(s.address, "0:feed");
  EXPECT_EQ(s.name, hostName());
  EXPECT_EQ(s.elector, "el");
  EXPECT_EQ(s.vendor, "ve");
  EXPECT_EQ(s.deviceAPI, "api");
  EXPECT_EQ(s.dtype, "router");
  EXPECT_EQ(s.version, "1.2");
  EXPECT_EQ(storagetest::pairingOf(f.store).code, "12345");
  EXPECT_EQ(storagetest::pairingOf(f.store).heartbeatAt, 77);
  EXPECT_TRUE(f.store.hasPairingCode());
  EXPECT_EQ(deviceStateFromJson(parseJson(f.contract())), s);
}

// An existing contract keeps its address at init even when empty, has nodeIpPort cleared, and has
// dtype and elector replaced by the arguments. The empty address is filled from the setup file
// only at update.
TEST(StoreInit, ExistingContractKeepsItsEmptyAddressUntilUpdate) {
  Files f;
  f.writeContract(R"({"name":"dev","address":"","nodeIpPort":"198.51.100.7:5684","regEpoch":4,)"
                  R"("dtype":"old","elector":"old"})");
  f.writeSetup(R"({"address":"0:feed","pairing":null})");
  f.init();
  auto s = f.store.snapshot();
  EXPECT_EQ(s.address, "");
  EXPECT_EQ(s.name, "dev");
  EXPECT_EQ(s.regEpoch, 4u);
  EXPECT_EQ(s.nodeIpPort, "");  // cleared at every start
  EXPECT_EQ(s.dtype, "router");
  EXPECT_EQ(s.elector, "el");
  // The rewritten contract omits nodeIpPort because it is now empty.
  EXPECT_EQ(f.contract().find("nodeIpPort"), std::string::npos);

  f.store.update();
  EXPECT_EQ(f.store.snapshot().address, "0:feed");
  EXPECT_TRUE(f.store.hasAddress());
}

TEST(StoreInit, EmptyNameIsFilledFromTheHost) {
  Files f;
  f.writeContract(R"({"address":"0:1"})");
  f.init();
  EXPECT_EQ(f.store.snapshot().name, hostName());
}

// Empty arguments replace the stored values; there is no fallback to what the contract held.
TEST(StoreInit, EmptyArgumentsAreTakenAsTheyAre) {
  Files f;
  f.writeContract(R"({"elector":"e","vendor":"v","deviceAPI":"d","dtype":"t","version":"x"})");
  f.store.init("c.json", "s.json", "", "", "", "", "");
  const auto s = f.store.snapshot();
  EXPECT_EQ(s.elector + s.vendor + s.deviceAPI + s.dtype + s.version, "");
}

// The reason names the fault, never bytes of the file: the path may be a link to any file.
TEST(StoreInit, UnreadableContractIsFatal) {
  // For both init and load the FATAL line must be the last output and the exit code 1. A number
  // too large for a double fails as a parse error, while a negative regEpoch names the member and
  // its value.
  struct Case {
    const char* text;
    const char* reason;  // a regular expression
  } const cases[] = {
      {R"({"lock": 1})",
       "\\[json\\.exception\\.type_error\\.302\\] type must be boolean, but is number"},
      {"{not json", "not JSON \\(syntax error at byte 3\\)"},
      {"very private words\n", "not JSON \\(syntax error at byte 1\\)"},
      {R"({"name": "a)", "not JSON \\(syntax error at byte 12\\)"},
      {R"({"regEpoch":1e999})", "not JSON"},
      {R"({"regEpoch":-1})",
       "\\[json\\.exception\\.type_error\\.302\\] value of regEpoch does not fit its field: -1"},
      {"", "not JSON \\(syntax error at byte 1\\)"},
  };
  // A fresh Files per case keeps each death test's directory holding only its own file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Files f;
    f.writeContract(c.text);
    const std::string line =
        std::string("\\[FATAL\\] FileDeviceState: failed to read contract file: ") + c.reason +
        "\n$";
    EXPECT_EXIT(f.init(), ::testing::ExitedWithCode(1), line);
    EXPECT_EXIT(f.load(), ::testing::ExitedWithCode(1), line);
  }
}

// A file of the store that is there but cannot be had is neither absent (a fresh record written
// over it) nor one with bad content: the start ends naming it and the reason, and no open waits
// (a FIFO without a writer).
TEST(StoreInit, AFileThatCannotBeHadEndsTheStart) {
  // A dangling symlink gives an open error rather than counting as an absent file; the other kinds
  // are refused before reading as not regular files.
  struct Case {
    const char* file;
    const char* kind;  // its name in the FATAL line
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"c.json", "contract", [](const std::string& p) { fs::create_directory(p); },
       "readFile: ./c.json is not a regular file"},
      {"c.json", "contract", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "readFile: ./c.json is not a regular file"},
      {"c.json", "contract", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "readFile: ./c.json is not a regular file"},
      {"c.json", "contract", [](const std::string& p) { fs::create_symlink("gone", p); },
       "readFile: cannot open ./c.json: No such file or directory"},
      {"s.json", "setup", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "readFile: ./s.json is not a regular file"},
      {"s.json.heartbeat", "heartbeat", [](const std::string& p) { fs::create_directory(p); },
       "readFile: ./s.json.heartbeat is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Files f;
    c.make(c.file);
    const std::string line = std::string("\\[FATAL\\] FileDeviceState: failed to read ") + c.kind +
                             " file: " + c.reason + "\n$";
    EXPECT_EXIT(f.init(), ::testing::ExitedWithCode(1), line);
    EXPECT_EXIT(f.load(), ::testing::ExitedWithCode(1), line);
    // symlink_status does not follow links, so a link or FIFO replaced by a regular file would be
    // caught.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(c.file))) << "written over";
  }
}

// stderr is captured only to keep it quiet; the message shows the resolved "./no/dir" path and
// ends init with the exception.
TEST(StoreInit, InitWriteFailureLeavesWithTheException) {
  Files f;
  ::testing::internal::CaptureStderr();
  const auto text =
      storagetest::errorOf([&] { f.store.init("no/dir/c.json", "", "e", "v", "d", "t", "1"); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "writeFile: mkstemp failed in ./no/dir: No such file or directory");
}

// Processes that only look (setup, status) must never write the contract file: a running service
// may have saved a newer record meanwhile.
TEST(StoreLoad, WritesNothing) {
  // With no contract file, load creates nothing yet still takes the address from the setup file.
  Files f;
  f.writeSetup(R"({"address":"0:feed"})");
  f.load();
  EXPECT_FALSE(fileExists("c.json"));
  EXPECT_EQ(f.store.snapshot().address, "0:feed");

  // A second store loads an existing contract; the file's bytes stay as written even though
  // nodeIpPort is cleared in memory.
  const std::string stored = R"({"address":"0:1","nodeIpPort":"x:1","name":"n"})";
  f.writeContract(stored);
  FileDeviceState second;
  second.load("c.json", "s.json", "el", "ve", "api", "router", "1.2");
  EXPECT_EQ(f.contract(), stored);
  EXPECT_EQ(second.snapshot().nodeIpPort, "");
}

TEST(StoreLoad, AbsolutePathsAreUsedUnchanged) {
  testsupport::TempDir dir;
  FileDeviceState store;
  store.init(dir.file("c.json"), dir.file("s.json"), "e", "v", "d", "t", "1");
  EXPECT_EQ(store.contractPath, dir.file("c.json"));
  EXPECT_TRUE(fileExists(dir.file("c.json")));
}

// The contract becomes unreadable after init. update logs the type error under "update device:",
// keeps the in-memory record, still reads the new pairing and leaves the broken file as it is.
TEST(StoreUpdate, BrokenContractIsLoggedAndTheRecordKept) {
  Files f;
  f.writeContract(R"({"name":"kept","address":"0:1"})");
  f.init();
  f.writeContract(R"({"lock": 1})");
  f.writeSetup(R"({"address":"0:2","pairing":{"code":"55555"}})");
  ::testing::internal::CaptureStderr();
  f.store.update();
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERROR] FileDeviceState::update device: [json.exception.type_error.302]"),
            std::string::npos)
      << err;
  EXPECT_EQ(f.store.snapshot().name, "kept");
  EXPECT_EQ(f.store.snapshot().address, "0:1");              // a bound address is never replaced
  EXPECT_EQ(storagetest::pairingOf(f.store).code, "55555");  // the setup file is still read
  EXPECT_EQ(f.contract(), R"({"lock": 1})");                 // update writes nothing
}

// update replaces the whole record with the contract file's record. PairingState fields are code,
// nodeIpPort, nodeAddress, status and heartbeatAt, in that order.
TEST(StoreUpdate, FollowsTheServiceFiles) {
  Files f;
  f.init();
  DeviceState next = storagetest::fullRecord();
  writeFile("c.json", infrastructure::storage::deviceStateToJson(next).dump(), 0600);
  f.writeSetup(R"({"address":"","pairing":{"code":"00042","status":"waiting","heartbeatAt":9}})");
  f.store.update();
  EXPECT_EQ(f.store.snapshot(), next);
  EXPECT_EQ(storagetest::pairingOf(f.store), (PairingState{"00042", "", "", "waiting", 9}));
  // A missing setup file keeps the pairing record.
  fs::remove("s.json");
  f.store.update();
  EXPECT_EQ(storagetest::pairingOf(f.store).code, "00042");
}

// A wrong type anywhere, or an unparsable file, means the file is not read: pairing stays as
// before and the address stays empty. A non-object file or pairing counts as read and gives an
// empty record, and heartbeatAt 1714555800.7 truncates.
TEST(SetupFile, ReadRules) {
  struct Case {
    const char* text;
    bool read;             // the file counts as read
    const char* address;   // the address it gives
    PairingState pairing;  // the record it gives
  };
  const Case cases[] = {
      {R"({"address":"0:a","pairing":[1]})", true, "0:a", {}},
      {R"({"address":5,"pairing":{"code":"1"}})", false, "", {}},
      {R"({"address":null,"pairing":{"code":null,"heartbeatAt":null}})", true, "", {}},
      {R"([1,2])", true, "", {}},
      {R"("text")", true, "", {}},
      {R"({"pairing":{"code":"12345","nodeIpPort":"h:1","nodeAddress":"0:n","status":"s",)"
       R"("heartbeatAt":1714555800.7}})",
       true,
       "",
       {"12345", "h:1", "0:n", "s", 1714555800}},
      {R"({"pairing":{"code":5}})", false, "", {}},
      {R"({"pairing":{"heartbeatAt":"5"}})", false, "", {}},
      {R"({"pairing":{"heartbeatAt":true}})", false, "", {}},
      {R"({"pairing":{"heartbeatAt":1e30}})", false, "", {}},
      {R"({"pairing":{"heartbeatAt":18446744073709551615}})", false, "", {}},
      {R"({broken)", false, "", {}},
  };
  // A file that is not read leaves the pairing record as it was before.
  const PairingState before{"before", "", "", "", 1};
  for (const auto& c : cases) {
    Files f;
    f.writeSetup(c.text);
    // The known prior record is set first, so a case that is not read shows it unchanged.
    storagetest::setPairingRecord(f.store, before);
    f.load();
    EXPECT_EQ(storagetest::pairingOf(f.store), c.read ? c.pairing : before) << c.text;
    EXPECT_EQ(f.store.snapshot().address, c.address) << c.text;
  }
}

// setPairing writes keys sorted and omits empty members; address is "" because init found no setup
// file.
TEST(SetupFile, PairingOperationsWriteTheFile) {
  Files f;
  f.init();
  f.store.setPairing("12345", "192.0.2.1:5684", "0:node", "waiting");
  EXPECT_EQ(f.setup(), R"({"address":"","pairing":{"code":"12345","nodeAddress":"0:node",)"
                       R"("nodeIpPort":"192.0.2.1:5684","status":"waiting"}})");
  EXPECT_EQ(f.setup(), storagetest::jqCanonical("s.json"));

  // The heartbeat is the current second, so it is checked between two clock reads.
  const int64_t before = nowSeconds();
  f.store.touchHeartbeat();
  const int64_t beat = storagetest::pairingOf(f.store).heartbeatAt;
  EXPECT_GE(beat, before);
  EXPECT_LE(beat, nowSeconds());
  // The heartbeat goes to its own file; the pairing record stays as it was written.
  EXPECT_EQ(f.setup(), R"({"address":"","pairing":{"code":"12345","nodeAddress":"0:node",)"
                       R"("nodeIpPort":"192.0.2.1:5684","status":"waiting"}})");
  // The heartbeat file holds only heartbeatAt.
  EXPECT_EQ(readFile("s.json.heartbeat"), R"({"heartbeatAt":)" + std::to_string(beat) + "}");

  // A pairing change carries the last heartbeat into the setup file.
  f.store.clearPairing();
  // After clearPairing, the pairing object keeps only the last heartbeat, since every other member
  // is empty and omitted.
  EXPECT_EQ(f.setup(), R"({"address":"","pairing":{"heartbeatAt":)" + std::to_string(beat) + "}}");
  EXPECT_EQ(storagetest::pairingOf(f.store), (PairingState{"", "", "", "", beat}));
  EXPECT_EQ(f.setup(), storagetest::jqCanonical("s.json"));

  struct stat st;
  ASSERT_EQ(stat("s.json", &st), 0);
  // The setup file is written with mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With no code and no heartbeat, pairing is written as null. The raw UTF-8 address must appear
// unescaped, as jq writes it.
TEST(SetupFile, ClearWithoutHeartbeatWritesNullPairing) {
  Files f;
  f.init();
  {
    // state is shared with readers, so even a test edit takes the writer lock on stateMutex.
    threading::WriterLock lock(f.store.stateMutex);
    f.store.state.address = "0:b\xc3\xa9";
  }
  f.store.clearPairing();
  EXPECT_EQ(f.setup(), "{\"address\":\"0:b\xc3\xa9\",\"pairing\":null}");
  EXPECT_EQ(f.setup(), storagetest::jqCanonical("s.json"));
}

TEST(SetupFile, HeartbeatRewritesOncePerSecond) {
  Files f;
  f.init();
  // Two beats inside one second; retried when the second turns between them.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int64_t second = nowSeconds();
    f.store.touchHeartbeat();
    fs::remove("s.json.heartbeat");
    f.store.touchHeartbeat();
    if (nowSeconds() != second) continue;
    EXPECT_FALSE(fileExists("s.json.heartbeat"));
    return;
  }
  FAIL() << "the clock kept turning";
}

// A power cut may lose whatever was written without a flush. The heartbeat is written that way
// every 2 s, so it must never be what replaces the file that holds the pairing code.
TEST(SetupFile, HeartbeatNeverReplacesThePairingRecord) {
  Files f;
  f.init();
  f.store.setPairing("12345", "192.0.2.1:5684", "0:node", "waiting");
  const std::string record = f.setup();
  struct stat before;
  // An unchanged inode shows that no heartbeat write renamed a new file over the setup file.
  ASSERT_EQ(stat("s.json", &before), 0);
  for (int i = 0; i < 3; ++i) {
    PairingState record = storagetest::pairingOf(f.store);
    record.heartbeatAt = 0;  // force a write on each call
    storagetest::setPairingRecord(f.store, record);
    f.store.touchHeartbeat();
  }
  struct stat after;
  ASSERT_EQ(stat("s.json", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the setup file was replaced";
  EXPECT_EQ(f.setup(), record);

  // `setup` in another process still sees the service's heartbeat, through load and update.
  FileDeviceState reader;
  // load merges the heartbeat file's value over the setup file's, and update picks up a later
  // heartbeat file while keeping the code.
  reader.load("c.json", "s.json", "el", "ve", "api", "router", "1.2");
  EXPECT_EQ(storagetest::pairingOf(reader).heartbeatAt,
            storagetest::pairingOf(f.store).heartbeatAt);
  EXPECT_EQ(storagetest::pairingOf(reader).code, "12345");
  writeFile("s.json.heartbeat", R"({"heartbeatAt":4102444800})", 0600);
  reader.update();
  EXPECT_EQ(storagetest::pairingOf(reader).heartbeatAt, 4102444800);
  EXPECT_EQ(storagetest::pairingOf(reader).code, "12345");
}

TEST(SetupFile, UnreadableHeartbeatFileCountsAsNone) {
  // An empty, truncated, non-object, wrongly typed or out-of-range heartbeat file is ignored, and
  // the setup file's 77 stands; unlike the setup file, it never ends the start.
  for (const char* text :
       {"", "{\"heartbeatAt\":", "[]", "{\"heartbeatAt\":\"5\"}", "{\"heartbeatAt\":1e30}"}) {
    SCOPED_TRACE(text);
    Files f;
    f.writeSetup(R"({"address":"","pairing":{"code":"12345","heartbeatAt":77}})");
    writeFile("s.json.heartbeat", text, 0600);
    f.load();
    EXPECT_EQ(storagetest::pairingOf(f.store).heartbeatAt, 77);
    EXPECT_EQ(storagetest::pairingOf(f.store).code, "12345");
  }
}

TEST(SetupFile, WriteFailureKeepsTheChangeInMemoryAndThrows) {
  testsupport::TempDir dir;
  FileDeviceState store;
  // The setup file's directory is missing, so the write throws, but the new code is already in
  // memory.
  store.init("", dir.file("gone/s.json"), "e", "v", "d", "t", "1");
  EXPECT_THROW(store.setPairing("12345", "h:1", "0:n", "s"), std::runtime_error);
  EXPECT_EQ(storagetest::pairingOf(store).code, "12345");
}

// With empty paths every operation only changes memory: clearPairing empties the code, the
// heartbeat stays set, and the directory stays empty.
TEST(SetupFile, EmptyPathsWriteNothing) {
  Files f;
  f.store.init("", "", "e", "v", "d", "t", "1");
  f.store.setPairing("12345", "h:1", "0:n", "s");
  f.store.touchHeartbeat();
  f.store.clearPairing();
  f.store.flush();
  EXPECT_EQ(storagetest::pairingOf(f.store).code, "");
  EXPECT_NE(storagetest::pairingOf(f.store).heartbeatAt, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator("."), {}), 0);
}

TEST(Owners, IsOwner) {
  FileDeviceState store;
  // changeInMemory changes the record without writing a file.
  store.changeInMemory([](DeviceState& state) {
    state.devicePublicKey = "ABCDEF01";
    state.ownerPublicKeys = {
        {"00aa", "1"}, {" 0XBB ", "2"}, {"", "3"}, {"0xdd", "4"}, {" \t0xee", "5"}};
    return true;
  });
  // The query is normalised and compared with devicePublicKey and each stored key's normal form.
  // "00aa" keeps its zeros, so "aa" misses, and blank queries normalise to "" and are refused even
  // though an empty key is stored.
  const std::pair<const char*, bool> cases[] = {
      {"  0xABCDEF01 ", true},
      {"abcdef01", true},
      {"00aa", true},
      {"0x00AA", true},
      {"bb", true},
      {"", false},
      {"   ", false},
      {"0x", false},
      {"abcdef0", false},
      {"aa", false},
      {"cc", false},
      {"dd", true},
      {"0xdd", true},
      {"ee", true},
      // These normalise to the stored texts "0xdd" and " \t0xee", but a stored key counts only
      // in its own normal form ("dd", "ee").
      {"0x0xdd", false},
      {"0x \t0xee", false},
  };
  for (const auto& [key, owner] : cases) EXPECT_EQ(store.isOwner(key), owner) << key;
  store.changeInMemory([](DeviceState& state) {
    state.devicePublicKey.clear();
    return true;
  });
  // Once devicePublicKey is cleared, its key no longer counts as an owner.
  EXPECT_FALSE(store.isOwner("abcdef01"));
}

// A change is written after its lock is released: readers (a CoAP handler's snapshot among
// them) never wait for the disk, and the change is on the disk when change() returns.
TEST(LockedChange, ReadersDoNotWaitForTheDisk) {
  using namespace std::chrono_literals;
  testsupport::TempDir dir;
  FileDeviceState store;
  store.init(dir.file("c.json"), "", "e", "v", "d", "t", "1");
  std::atomic<bool> changed{false};
  std::thread writer;
  {
    // The writer's disk sync is held for about 800ms; calls() becoming nonzero shows the writer
    // has reached it with the state lock already released.
    testsupport::SlowSync slow(800ms);
    writer = std::thread([&] {
      store.change([](DeviceState& s) {
        s.group = "new";
        return true;
      });
      changed = true;
    });
    while (testsupport::SlowSync::calls() == 0) std::this_thread::sleep_for(1ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(store.snapshot().group, "new");
    store.isOwner("aa");
    // 400ms is half the sync delay, so a reader that waited for the disk would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms) << "a reader waited for the disk";
    EXPECT_FALSE(changed) << "change() returned before its record was on the disk";
    writer.join();
  }
  // After join the file holds the change.
  EXPECT_EQ(deviceStateFromJson(parseJson(readFile(dir.file("c.json")))).group, "new");
  // A change that says it changed nothing writes nothing.
  EXPECT_FALSE(store.change([](DeviceState&) { return false; }));
}

// The locked change under load: readers never see a half-made change.
TEST(Concurrency, SnapshotsSeeWholeChanges) {
  // Readers check that group, regEpoch and paidUntil always agree; a mix of old and new values
  // counts as torn. A heartbeat thread runs at the same time.
  testsupport::TempDir dir;
  FileDeviceState store;
  store.init(dir.file("c.json"), dir.file("s.json"), "e", "v", "d", "t", "1");
  {
    threading::WriterLock lock(store.stateMutex);
    store.state.group = "0";
  }
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        const auto s = store.snapshot();
        if (s.group != std::to_string(s.regEpoch) ||
            s.paidUntil != static_cast<int64_t>(s.regEpoch))
          ++torn;
        store.hasAddress();
        store.isOwner("aa");
      }
    });
  std::thread beats([&] {
    while (!stop) store.touchHeartbeat();
  });
  for (uint64_t i = 1; i <= 200; ++i) {
    // writeMutex is taken before stateMutex and both are held across save, so every record written
    // is whole.
    threading::MutexLock writeLock(store.writeMutex);
    threading::WriterLock lock(store.stateMutex);
    store.state.regEpoch = i;
    store.state.group = std::to_string(i);
    store.state.paidUntil = static_cast<int64_t>(i);
    store.save();
  }
  // flush comes before the file is read, which must hold the last regEpoch, 200.
  store.flush();
  stop = true;
  for (auto& t : readers) t.join();
  beats.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(deviceStateFromJson(parseJson(readFile(dir.file("c.json")))).regEpoch, 200u);
}

}  // namespace
