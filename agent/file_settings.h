// The settings that name the agent's files, and the checks they pass at start, before any file is
// read or written (the lock files included).
//
// Three settings name files: localFiles.keys, localFiles.contract and localFiles.setup. The agent
// keeps more files than these, each named after one of them (agentFiles): a mistake in a setting
// is a mistake in all of them. What the system would do with a name it cannot take whole (a NUL
// byte ends it early, a name too long fails every open), and two settings that name one file (the
// contract's save would overwrite the key file), are refused here rather than met later, when a
// file has been written under the wrong name.
#pragma once

#include <string>
#include <vector>

namespace application {

// The configured texts: the three file settings, and the three texts of the contract that are
// written into the contract file as JSON and must therefore be UTF-8.
struct FileSettingTexts {
  std::string keys, contract, setup;       // localFiles.*, as configured
  std::string elector, vendor, deviceAPI;  // ton.*
};

// One file of the agent: the setting it is named after, what it is to that setting ("" for the
// file the setting names, else "its command record", ...), and its path as the agent opens it.
struct AgentFile {
  const char* key;
  std::string what;
  std::string path;
};

// Every file of the agent, in this order: the key file; the contract file, its command record
// ("<contract>.commands.json"), its Charge record (".charge.json"), its trust anchor
// (".stateproof-anchor.json") and its checkpoint (".stateproof-checkpoint.json"); the setup file
// and its heartbeat (".heartbeat"). Paths as resolved (resolveKeyFilePath, resolveStatePath).
std::vector<AgentFile> agentFiles(const FileSettingTexts& texts);

// Checks the settings, and what stands at their files' names now, in this order; the first fault
// throws std::runtime_error with its text (the service ends with it as its FATAL line). <text> is
// the setting's text with each NUL byte shown as "\x00", its first 200 bytes only and then "...
// (<n> bytes)" when it is longer (the log shows the rest as it shows any line).
//  1. each file setting in turn (keys, contract, setup):
//     "corvane: invalid file name for key: <key> = <text> (a NUL byte)";
//     "corvane: invalid file name for key: <key> =  (empty)";
//     "corvane: invalid file name for key: <key> = <text> (<which>: a path of <n> bytes, at most
//     <max> here)" for a path longer than the system takes (platform::maxPathBytes), or
//     "(<which>: a name of <n> bytes, at most <max> here)" for one of its names
//     (platform::maxNameBytes), <which> being the agent file of that setting that breaks the rule
//     ("the file", "its checkpoint", ...);
//  2. each of ton.elector, ton.vendor, ton.deviceAPI: "corvane: invalid text for key: <key> =
//     <text> (not UTF-8)";
//  3. two agent files that are one file: "corvane: two settings name one file: <a> and <b>",
//     each "<key> = <text>" followed by ", its <what> <path>" for a file named after the setting.
//     One file: the same name in the same directory, directories told apart by device and inode
//     as the lock's directories are (a directory that cannot be looked at by its text); or, for
//     two files that exist, the same device and inode (a link to another of the agent's files);
//  4. for each agent file that exists: "corvane: cannot use <path> for <key>[ (its <what>)]: not
//     a regular file" (a directory, a FIFO, a device, a socket, also behind a symbolic link), or
//     "...: the lock file <lock file> by another name" (the same device and inode as a lock file
//     of the agent in its directory). A path that cannot be looked at is left to the file's own
//     reader, which says what it does then.
void checkFileSettings(const FileSettingTexts& texts);

}  // namespace application
