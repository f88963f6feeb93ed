// The settings that name the agent's files, as start-up checks them: every rule of
// agent/file_settings.h, against a working directory as the service finds it.
#include "agent/file_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using application::FileSettingTexts;

// The default texts. Each case starts from a fresh copy and changes one setting, so any refusal
// comes from that change alone.
FileSettingTexts shipped() {
  return {"corvane.keys.json", "corvane.contract.json", "corvane.setup.json", "-1:33", "", ""};
}

// Returns "" on acceptance, otherwise the full exception text. The cases therefore compare the
// whole message, including quoting and byte counts.
std::string errorOf(const FileSettingTexts& texts) {
  try {
    application::checkFileSettings(texts);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Writes "{}" so the file exists as a regular file.
void touch(const std::string& path) { std::ofstream(path) << "{}"; }

TEST(FileSettings, TheShippedSettingsAndTheirFilesPass) {
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd(dir.path());
  // The check runs before any of the files exist, so files that are missing are not a fault.
  EXPECT_EQ(errorOf(shipped()), "");
  // Creates every file that agentFiles names, both the settings' own files and the ones derived
  // from them, and then checks again.
  for (const auto& f : application::agentFiles(shipped())) touch(f.path);
  EXPECT_EQ(errorOf(shipped()), "");
  // An absolute path and a relative one to another file in the same directory.
  FileSettingTexts texts = shipped();
  texts.keys = dir.file("corvane.keys.json");
  // An absolute keys path in the working directory is not taken to be the relative contract or
  // setup file, because the names differ.
  EXPECT_EQ(errorOf(texts), "");
}

// Each setting yields its own file, with an empty `what` (hence the two spaces), then the files
// derived from it. Relative names come back prefixed with "./".
TEST(FileSettings, NamesTheFilesOfEachSetting) {
  std::vector<std::string> seen;
  for (const auto& f : application::agentFiles(shipped()))
    seen.push_back(std::string(f.key) + " " + f.what + " " + f.path);
  // Eight entries in setting order: keys; contract with its four derived files; setup with its
  // heartbeat.
  const std::vector<std::string> expected = {
      "localFiles.keys  ./corvane.keys.json",
      "localFiles.contract  ./corvane.contract.json",
      "localFiles.contract its command record ./corvane.contract.json.commands.json",
      "localFiles.contract its Charge record ./corvane.contract.json.charge.json",
      "localFiles.contract its trust anchor ./corvane.contract.json.stateproof-anchor.json",
      "localFiles.contract its checkpoint ./corvane.contract.json.stateproof-checkpoint.json",
      "localFiles.setup  ./corvane.setup.json",
      "localFiles.setup its heartbeat ./corvane.setup.json.heartbeat",
  };
  EXPECT_EQ(seen, expected);
}

// One setting changed, or the directory prepared, and the fault it must give.
struct Case {
  const char* what;
  std::function<void(FileSettingTexts&)> change;
  std::string error;
};

TEST(FileSettings, RefusesNamesTheSystemWouldNotTakeWhole) {
  // 300 bytes is over the 255-byte name limit. The message echoes only the first 200 bytes,
  // followed by "..." and the true length.
  const std::string longName(300, 'n');
  const std::string deep = "./" + std::string(4100, 'd');
  // NUL bytes appear escaped as \x00 in the message. Text that is not UTF-8 is echoed raw instead.
  // The lock case holds 14 bytes, and its last byte is the NUL.
  const std::vector<Case> cases = {
      {"NUL in the contract", [](auto& t) { t.contract = std::string("a\0b", 3); },
       "corvane: invalid file name for key: localFiles.contract = a\\x00b (a NUL byte)"},
      {"NUL naming the lock", [](auto& t) { t.setup = std::string(".corvane.lock\0", 14); },
       "corvane: invalid file name for key: localFiles.setup = .corvane.lock\\x00 (a NUL byte)"},
      {"NUL in the keys", [](auto& t) { t.keys = std::string("\0", 1); },
       "corvane: invalid file name for key: localFiles.keys = \\x00 (a NUL byte)"},
      {"empty keys", [](auto& t) { t.keys = ""; },
       "corvane: invalid file name for key: localFiles.keys =  (empty)"},
      {"empty contract", [](auto& t) { t.contract = ""; },
       "corvane: invalid file name for key: localFiles.contract =  (empty)"},
      {"empty setup", [](auto& t) { t.setup = ""; },
       "corvane: invalid file name for key: localFiles.setup =  (empty)"},
      {"a name too long", [&](auto& t) { t.keys = longName; },
       "corvane: invalid file name for key: localFiles.keys = " + std::string(200, 'n') +
           "... (300 bytes) (the file: a name of 300 bytes, at most 255 here)"},
      // 240 bytes fit, but not with the longest name the agent keeps beside the contract.
      {"a derived name too long", [](auto& t) { t.contract = std::string(240, 'c'); },
       "corvane: invalid file name for key: localFiles.contract = " + std::string(200, 'c') +
           "... (240 bytes) (its trust anchor: a name of 263 bytes, at most 255 here)"},
      {"a path too long", [&](auto& t) { t.setup = deep; },
       "corvane: invalid file name for key: localFiles.setup = ./" + std::string(198, 'd') +
           "... (4102 bytes) (the file: a path of 4104 bytes, at most 4095 here)"},
      {"elector not UTF-8", [](auto& t) { t.elector = "\xff"; },
       "corvane: invalid text for key: ton.elector = \xff (not UTF-8)"},
      {"vendor not UTF-8", [](auto& t) { t.vendor = "ok \xc3"; },
       "corvane: invalid text for key: ton.vendor = ok \xc3 (not UTF-8)"},
      {"device API not UTF-8", [](auto& t) { t.deviceAPI = "\xed\xa0\x80"; },
       "corvane: invalid text for key: ton.deviceAPI = \xed\xa0\x80 (not UTF-8)"},
  };
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd(dir.path());
  for (const Case& c : cases) {
    FileSettingTexts texts = shipped();
    c.change(texts);
    EXPECT_EQ(errorOf(texts), c.error) << c.what;
  }
  // All cases run in one empty directory, and it must still be empty afterwards. Checking the
  // settings never creates a file.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "a check wrote a file";
}

// Two settings naming one file, by the rule that finds the lock's directory (device and inode of
// the directory, and the name), or by the file itself (a link between two of them).
TEST(FileSettings, RefusesTwoSettingsNamingOneFile) {
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd(dir.path());
  // Creates the fixture: a subdirectory, the contract file, link.json as a symlink to it, and
  // "here" as a symlink to the directory itself.
  fs::create_directory("sub");
  touch("corvane.contract.json");
  fs::create_symlink("corvane.contract.json", "link.json");
  fs::create_symlink(".", "here");
  const std::vector<Case> cases = {
      {"keys = contract",
       [](auto& t) {
         // The message lists the two settings in the order keys, contract, setup, whichever one
         // was changed, as the "setup = contract" row shows.
         t.keys = "same.json";
         t.contract = "same.json";
       },
       "corvane: two settings name one file: localFiles.keys = same.json and localFiles.contract "
       "= same.json"},
      {"setup = contract", [](auto& t) { t.setup = "corvane.contract.json"; },
       "corvane: two settings name one file: localFiles.contract = corvane.contract.json and "
       "localFiles.setup = corvane.contract.json"},
      {"keys = setup, spelt otherwise", [](auto& t) { t.keys = "sub/../corvane.setup.json"; },
       "corvane: two settings name one file: localFiles.keys = sub/../corvane.setup.json and "
       "localFiles.setup = corvane.setup.json"},
      {"keys = contract through a linked directory",
       [](auto& t) { t.keys = "here/corvane.contract.json"; },
       "corvane: two settings name one file: localFiles.keys = here/corvane.contract.json and "
       "localFiles.contract = corvane.contract.json"},
      {"keys a link to the contract", [](auto& t) { t.keys = "link.json"; },
       "corvane: two settings name one file: localFiles.keys = link.json and "
       "localFiles.contract = corvane.contract.json"},
      {"setup = the contract's command record",
       [](auto& t) { t.setup = "corvane.contract.json.commands.json"; },
       "corvane: two settings name one file: localFiles.contract = corvane.contract.json, its "
       "command record ./corvane.contract.json.commands.json and localFiles.setup = "
       "corvane.contract.json.commands.json"},
      {"contract = the setup's heartbeat",
       [](auto& t) { t.contract = "corvane.setup.json.heartbeat"; },
       "corvane: two settings name one file: localFiles.contract = corvane.setup.json.heartbeat "
       "and localFiles.setup = corvane.setup.json, its heartbeat ./corvane.setup.json.heartbeat"},
  };
  for (const Case& c : cases) {
    FileSettingTexts texts = shipped();
    // Each case changes a fresh copy of the defaults, so only one setting ever differs from the
    // shipped ones.
    c.change(texts);
    EXPECT_EQ(errorOf(texts), c.error) << c.what;
  }
}

// A file of the agent that is not a regular file, or is a lock file of the agent by another name,
// is refused before anything opens it.
TEST(FileSettings, RefusesFilesThatAreNotRegularOrAreALockFile) {
  // A fixture that builds one file in the directory, paired with the refusal it must cause under
  // the shipped settings.
  struct Put {
    const char* what;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Put> puts = {
      {"a FIFO anchor",
       [] { ASSERT_EQ(mkfifo("corvane.contract.json.stateproof-anchor.json", 0600), 0); },
       "corvane: cannot use ./corvane.contract.json.stateproof-anchor.json for "
       "localFiles.contract (its trust anchor): not a regular file"},
      {"a FIFO checkpoint",
       [] { ASSERT_EQ(mkfifo("corvane.contract.json.stateproof-checkpoint.json", 0600), 0); },
       "corvane: cannot use ./corvane.contract.json.stateproof-checkpoint.json for "
       "localFiles.contract (its checkpoint): not a regular file"},
      {"a contract linked to a device",
       [] { fs::create_symlink("/dev/zero", "corvane.contract.json"); },
       "corvane: cannot use ./corvane.contract.json for localFiles.contract: not a regular file"},
      {"a directory as the key file", [] { fs::create_directory("corvane.keys.json"); },
       "corvane: cannot use ./corvane.keys.json for localFiles.keys: not a regular file"},
      {"a heartbeat linked to the service's lock",
       [] {
         touch(".corvane.lock");
         // The symlink has a different name from the lock, yet it is still refused as the lock
         // file.
         fs::create_symlink(".corvane.lock", "corvane.setup.json.heartbeat");
       },
       "corvane: cannot use ./corvane.setup.json.heartbeat for localFiles.setup (its heartbeat): "
       "the lock file ./.corvane.lock by another name"},
      {"a command record hard-linked to the start-up lock",
       [] {
         touch(".corvane.start.lock");
         // A hard link shares the lock's file identity under a new name, and it is caught just
         // like the symlink.
         fs::create_hard_link(".corvane.start.lock", "corvane.contract.json.commands.json");
       },
       "corvane: cannot use ./corvane.contract.json.commands.json for localFiles.contract (its "
       "command record): the lock file ./.corvane.start.lock by another name"},
  };
  for (const Put& p : puts) {
    // Each fixture gets its own directory and working directory, so files made for one case cannot
    // affect the next.
    testsupport::TempDir dir;
    testsupport::ScopedCwd cwd(dir.path());
    p.make();
    // Only the directory contents differ between cases. The settings stay at their shipped values.
    EXPECT_EQ(errorOf(shipped()), p.error) << p.what;
  }
}

}  // namespace
