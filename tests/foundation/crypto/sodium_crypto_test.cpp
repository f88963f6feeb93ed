#include "foundation/crypto/sodium_crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/helpers.h"
#include "foundation/log.h"
#include "platform/exclusive_file.h"
#include "support/other_user_listener.h"
#include "support/test_support.h"

namespace {

using infrastructure::crypto::SodiumCrypto;
namespace fs = std::filesystem;

// RFC 8032, section 7.1, TEST 1.
const std::string kRfc8032Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const std::string kRfc8032Public =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kRfc8032EmptySig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";
// RFC 7748, section 6.1: Alice's private key and public key.
const std::string kRfc7748Private =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string kRfc7748Public =
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

template <typename F>
std::string stderrOf(F&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

std::string b64(const std::vector<uint8_t>& v) { return base64_encode(v.data(), v.size()); }

std::string hex(const std::vector<uint8_t>& v) { return hex_encode(v.data(), v.size()); }

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The box identity's public key, computed here without the class under test.
std::string naclPublicOf(const std::string& seedHex) {
  const auto seed = hex_decode(seedHex);
  std::vector<uint8_t> pk(crypto_scalarmult_BYTES);
  EXPECT_EQ(crypto_scalarmult_base(pk.data(), seed.data()), 0);
  return hex(pk);
}

std::string signPublicOf(const std::string& seedHex) {
  const auto seed = hex_decode(seedHex);
  unsigned char pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  return hex_encode(pk, sizeof pk);
}

std::string keyFileJson(const std::string& nacl, const std::string& sign,
                        const std::string& secret) {
  return R"({"public_nacl":")" + nacl + R"(","public_sign":")" + sign + R"(","secret":")" + secret +
         R"("})";
}

// The entries of `dir`, less the lock file that loadOrGenerate takes its turn on (it stays).
std::vector<std::string> dirEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != platform::DirectoryLock::kLockFileName)
      names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  testsupport::TempDir dir;
  const std::string path = dir.file("keys.json");
};

// --- known answers ---

TEST_F(KeyFile, Rfc8032Test1SeedGivesKeyAndSignature) {
  const std::string stored = keyFileJson(naclPublicOf(kRfc8032Seed), kRfc8032Public, kRfc8032Seed);
  writeText(path, stored);
  SodiumCrypto crypto;
  const auto log = stderrOf([&] { crypto.loadOrGenerate(path); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(crypto.publicKey(), kRfc8032Public);
  EXPECT_EQ(crypto.secretHex(), kRfc8032Seed);
  EXPECT_EQ(hex(crypto.sign({})), kRfc8032EmptySig);
  EXPECT_TRUE(crypto.verify(kRfc8032Public, {}, b64(hex_decode(kRfc8032EmptySig))));
  EXPECT_TRUE(SodiumCrypto::verifyDetached(kRfc8032Public, {}, b64(hex_decode(kRfc8032EmptySig))));
  // A file that loads is not written again.
  EXPECT_EQ(testsupport::readBytes(path), stored);
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"keys.json"});
}

TEST_F(KeyFile, Rfc7748SeedGivesBoxPublicKey) {
  writeText(path, keyFileJson(kRfc7748Public, signPublicOf(kRfc7748Private), kRfc7748Private));
  SodiumCrypto crypto;
  const auto log = stderrOf([&] { crypto.loadOrGenerate(path); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(crypto.publicNaclHex(), kRfc7748Public);
}

// --- creating and reading the key file ---

TEST_F(KeyFile, NoFileCreatesIdentityInCanonicalForm) {
  SodiumCrypto crypto;
  const auto log = stderrOf([&] { crypto.loadOrGenerate(path); });
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\[INFO \] SodiumCrypto: generated new key pair, pub=)" +
                                        crypto.publicSignHex() + "\n")))
      << log;

  const std::string text = testsupport::readBytes(path);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(
          R"re(\{"public_nacl":"([0-9a-f]{64})","public_sign":"([0-9a-f]{64})","secret":"([0-9a-f]{64})"\})re")))
      << text;
  EXPECT_EQ(m[1], crypto.publicNaclHex());
  EXPECT_EQ(m[2], crypto.publicSignHex());
  EXPECT_EQ(m[3], crypto.secretHex());
  // The public halves are those of the stored seed, computed independently.
  EXPECT_EQ(m[1], naclPublicOf(m[3]));
  EXPECT_EQ(m[2], signPublicOf(m[3]));

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"keys.json"}) << "staging file left";

  // The same identity comes back on the next start.
  SodiumCrypto again;
  EXPECT_EQ(stderrOf([&] { again.loadOrGenerate(path); }), "");
  EXPECT_EQ(again.publicSignHex(), crypto.publicSignHex());
  EXPECT_EQ(again.signDigestHex("x"), crypto.signDigestHex("x"));
}

TEST_F(KeyFile, FileIsCompactSortedJsonAsJqWritesIt) {
  // Several identities, including the known-answer seeds, against an independent serialiser.
  for (const std::string& seed : {kRfc8032Seed, kRfc7748Private, std::string()}) {
    testsupport::TempDir d;
    const std::string p = d.file("k.json");
    SodiumCrypto c;
    if (!seed.empty())
      writeText(
          p, R"({"zzz":1,"secret":")" + seed + R"(","public_sign":"","public_nacl":"", "a":[]})");
    stderrOf([&] { c.loadOrGenerate(p); });
    // A file that loaded is not rewritten; write a fresh one to check what saveKeys produces.
    if (!seed.empty()) {
      fs::remove(p);
      ASSERT_TRUE(c.saveKeys());
    }
    const std::string text = testsupport::readBytes(p);
    const auto jq = testsupport::runProgram({"jq", "-cS", ".", p});
    ASSERT_EQ(jq.exitCode, 0) << jq.err;
    EXPECT_EQ(text + "\n", jq.out);
    EXPECT_EQ(text.back(), '}') << "no trailing newline";
  }
}

TEST_F(KeyFile, UnreadableFileIsMovedAsideAndReplaced) {
  const std::string good = keyFileJson(naclPublicOf(kRfc8032Seed), kRfc8032Public, kRfc8032Seed);
  struct Case {
    std::string name, content, reason;
  };
  const std::vector<Case> cases = {
      {"seed of 31 bytes", keyFileJson("", "", kRfc8032Seed.substr(0, 62)),
       "SodiumCrypto: bad seed size"},
      {"seed of 33 bytes", keyFileJson("", "", kRfc8032Seed + "00"), "SodiumCrypto: bad seed size"},
      {"odd-length seed", keyFileJson("", "", kRfc8032Seed.substr(0, 63)),
       "hex_decode: odd length"},
      {"non-hex seed", keyFileJson("", "", "zz" + kRfc8032Seed.substr(2)),
       "\"secret\" is not hexadecimal"},
      {"not JSON", "{\"secret\":", "not JSON (syntax error at byte 11)"},
      {"empty file", "", "not JSON (syntax error at byte 1)"},
      {"JSON comment", "/* keys */" + good, "not JSON (syntax error at byte 1)"},
      {"array", "[" + good + "]", "not a JSON object"},
      {"missing secret", R"({"public_nacl":"00","public_sign":"00"})", "no \"secret\" member"},
      {"missing public_sign", R"({"public_nacl":"00","secret":")" + kRfc8032Seed + "\"}",
       "no \"public_sign\" member"},
      {"secret is a number", R"({"public_nacl":"","public_sign":"","secret":5})",
       "\"secret\" is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    const std::string p = d.file("keys.json");
    writeText(p, c.content);
    SodiumCrypto crypto;
    const int64_t before = nowSeconds();
    const auto log = stderrOf([&] { crypto.loadOrGenerate(p); });
    const int64_t after = nowSeconds();

    // The old bytes are kept under <path>.bad-<unix seconds>, and the WARN line names that file.
    std::vector<std::string> names = dirEntries(d.path());
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(names[0], "keys.json");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(names[1], m, std::regex(R"(keys\.json\.bad-(\d+))"))) << names[1];
    const int64_t stamp = std::stoll(m[1]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(testsupport::readBytes(d.file(names[1])), c.content);
    const std::string expectedStart = "[WARN ] SodiumCrypto: failed to load keys (";
    const auto at = log.find(expectedStart);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_NE(line.find("), regenerating (unreadable file kept as " + d.file(names[1]) + ")"),
              std::string::npos)
        << line;
    EXPECT_NE(log.find("SodiumCrypto: generated new key pair, pub=" + crypto.publicSignHex()),
              std::string::npos);

    // A working new identity is on disk.
    SodiumCrypto reload;
    EXPECT_EQ(stderrOf([&] { reload.loadOrGenerate(p); }), "");
    EXPECT_EQ(reload.publicSignHex(), crypto.publicSignHex());
  }
}

TEST_F(KeyFile, BadFileNameTakenInTheSameSecondIsNotOverwritten) {
  // A leftover from an earlier bad file within the same second must survive.
  const std::string stamp = std::to_string(nowSeconds());
  for (const std::string& taken : {path + ".bad-" + stamp, path + ".bad-" + stamp + "-1"})
    writeText(taken, "earlier " + taken);
  writeText(path, "not json");
  SodiumCrypto crypto;
  const auto log = stderrOf([&] { crypto.loadOrGenerate(path); });
  if (nowSeconds() != std::stoll(stamp)) GTEST_SKIP() << "the second changed during the test";
  EXPECT_EQ(testsupport::readBytes(path + ".bad-" + stamp), "earlier " + path + ".bad-" + stamp);
  EXPECT_EQ(testsupport::readBytes(path + ".bad-" + stamp + "-2"), "not json");
  EXPECT_NE(log.find("kept as " + path + ".bad-" + stamp + "-2)"), std::string::npos) << log;
}

TEST_F(KeyFile, StoredPublicKeysAreDerivedFromTheSeed) {
  // Members in any order, extra members, and public keys that belong to another seed.
  const std::string other = std::string(64, '1');
  const std::string stored = R"({"secret":")" + kRfc8032Seed + R"(","extra":true,"public_sign":")" +
                             signPublicOf(other) + R"(","public_nacl":")" + naclPublicOf(other) +
                             R"("})";
  writeText(path, stored);
  SodiumCrypto crypto;
  const auto log = stderrOf([&] { crypto.loadOrGenerate(path); });
  EXPECT_NE(log.find("[WARN ] SodiumCrypto: the stored public_sign does not match the secret, "
                     "using the derived " +
                     kRfc8032Public),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[WARN ] SodiumCrypto: the stored public_nacl does not match the secret, "
                     "using the derived " +
                     naclPublicOf(kRfc8032Seed)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(signPublicOf(other)), std::string::npos) << "the file's text is not quoted";
  EXPECT_EQ(crypto.publicKey(), kRfc8032Public);
  EXPECT_EQ(crypto.publicNaclHex(), naclPublicOf(kRfc8032Seed));
  EXPECT_EQ(testsupport::readBytes(path), stored) << "the file is left alone";

  // The same keys in upper case are the same keys: nothing to report, lower case kept.
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(toupper(ch));
    return s;
  };
  writeText(path, keyFileJson(upper(naclPublicOf(kRfc8032Seed)), upper(kRfc8032Public),
                              upper(kRfc8032Seed)));
  SodiumCrypto upperCase;
  EXPECT_EQ(stderrOf([&] { upperCase.loadOrGenerate(path); }), "");
  EXPECT_EQ(upperCase.publicKey(), kRfc8032Public);
  EXPECT_EQ(upperCase.secretHex(), kRfc8032Seed);
}

TEST_F(KeyFile, SaveNeverReplacesAFileThatAppearedMeanwhile) {
  SodiumCrypto crypto;
  stderrOf([&] { crypto.loadOrGenerate(path); });
  // Another process puts its own identity in place before this one saves.
  const std::string theirs = keyFileJson(naclPublicOf(kRfc8032Seed), kRfc8032Public, kRfc8032Seed);
  fs::remove(path);
  writeText(path, theirs);
  EXPECT_FALSE(crypto.saveKeys());
  EXPECT_EQ(testsupport::readBytes(path), theirs);
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"keys.json"}) << "staging file left";
  // With the place free again, the same call writes.
  fs::remove(path);
  EXPECT_TRUE(crypto.saveKeys());
  EXPECT_EQ(testsupport::readBytes(path),
            keyFileJson(crypto.publicNaclHex(), crypto.publicSignHex(), crypto.secretHex()));
}

// What `run` returns in a child process (which ends at once): so that a case may change what
// the process is (its user, its limits) without changing the test's own process.
std::string inChild(const std::function<std::string()>& run) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    const std::string text = run();
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status;
  if (pid > 0) waitpid(pid, &status, 0);
  return text;
}

// A key file that cannot be had is no key file with bad content: nothing is moved aside, no
// identity is made, and the error names the file and the reason. Only the hook that guards
// writes would know of a write (it never runs). No open waits (a FIFO without a writer).
TEST_F(KeyFile, AFileThatCannotBeHadIsNeitherMovedNorReplaced) {
  const std::string stored = keyFileJson(naclPublicOf(kRfc8032Seed), kRfc8032Public, kRfc8032Seed);
  // The error of loadOrGenerate, or "loaded"; "write" when it wanted to write.
  auto attempt = [&] {
    SodiumCrypto crypto;
    try {
      crypto.loadOrGenerate(path, [] { throw std::runtime_error("write"); });
      return std::string("loaded");
    } catch (const std::exception& e) {
      return std::string(e.what()) + (crypto.initialised() ? " (initialised)" : "");
    }
  };
  const std::string prefix = "SodiumCrypto: cannot read the key file: readFile: ";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<std::string()> run;
    std::string error;
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"a directory", [&] { fs::create_directory(path); }, attempt,
       prefix + path + " is not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, attempt,
       prefix + path + " is not a regular file"},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", path); }, attempt,
       prefix + path + " is not a regular file"},
      {"a link to nothing", [&] { fs::create_symlink(dir.file("gone"), path); }, attempt,
       prefix + "cannot open " + path + ": No such file or directory"},
      {"too many open files", [&] { writeText(path, stored); },
       [&] {
         return inChild([&] {
           // No descriptor free: the lowest free one is the limit.
           const int next = dup(0);
           close(next);
           const struct rlimit limit = {static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
           if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
           return attempt();
         });
       },
       prefix + "cannot open " + path + ": Too many open files"},
      {"another user's private file",
       [&] {
         writeText(path, stored);
         chmod(path.c_str(), 0600);
       },
       [&] {
         return inChild([&] {
           if (setgid(testsupport::kOtherUid) != 0 || setuid(testsupport::kOtherUid) != 0)
             return std::string("setuid failed");
           return attempt();
         });
       },
       prefix + "cannot open " + path + ": Permission denied", true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !testsupport::canActAsAnotherUser()) continue;
    fs::remove_all(path);
    c.make();
    // Another user must reach the file: the directory lets others in, not write.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const auto before = dirEntries(dir.path());
    std::string error;
    ASSERT_TRUE(testsupport::runWithTimeout([&] { error = c.run(); }, std::chrono::seconds(20)))
        << c.what << ": the load waited";
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(dirEntries(dir.path()), before) << c.what;
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(testsupport::readBytes(path), stored) << c.what;
    }
  }
}

// The key path may be a link to any file, and the key file holds the secret: whatever the file
// holds, none of its text reaches the log (a JSON reader's message would quote the bytes it last
// read). The link is moved aside, the file it led to stays as it was.
TEST_F(KeyFile, NothingOfTheFileReachesTheLog) {
  const std::string other = std::string(64, '1');
  struct Case {
    std::string name, content;
    std::vector<std::string> secrets;  // texts of the file that must not be logged
  };
  const std::vector<Case> cases = {
      {"plain text", "very private words\n", {"very", "private", "words", "last read"}},
      {"JSON whose members are not keys",
       R"({"public_nacl":"n-private","public_sign":"p-private","secret":"s-private"})",
       {"private"}},
      {"a bad character in the secret",
       keyFileJson("", "", "q" + kRfc8032Seed.substr(1)),
       {"'q'", "\"q"}},
      {"public keys of another seed",
       keyFileJson(naclPublicOf(other), signPublicOf(other), kRfc8032Seed),
       {signPublicOf(other), naclPublicOf(other)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    const std::string target = d.file("elsewhere.json");
    writeText(target, c.content);
    const std::string link = d.file("keys.json");
    fs::create_symlink(target, link);
    SodiumCrypto crypto;
    const auto log = stderrOf([&] { crypto.loadOrGenerate(link); });
    EXPECT_TRUE(crypto.initialised());
    for (const std::string& secret : c.secrets)
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
    EXPECT_EQ(testsupport::readBytes(target), c.content);
  }
}

TEST_F(KeyFile, KeyFileThatCannotBeWrittenIsAnError) {
  const std::string missingDir = dir.file("missing") + "/keys.json";
  SodiumCrypto crypto;
  const auto error = [&] {
    try {
      crypto.loadOrGenerate(missingDir);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  std::string text;
  stderrOf([&] { text = error(); });
  EXPECT_EQ(text.rfind("writeFile: ", 0), 0u) << text;
  EXPECT_FALSE(crypto.initialised()) << "an identity that is not on disk must not be used";
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{});
}

}  // namespace
