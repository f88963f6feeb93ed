// The version identity built into the program.
//
// The release number, the short commit identifier (seven lower-case hexadecimal digits) and the
// build time (UTC, "%Y-%m-%dT%H:%M:%SZ") are fixed when the program is built.
#pragma once

// The built-in version text: the release number, "-" and the short commit, e.g. "2.0.320-1a2b3c4".
// It is also the last fallback of the device's version reported to nodes. Static storage.
const char* builtinVersion();

// The short commit identifier alone (seven digits). Static storage.
const char* builtinCommit();

// The build time, UTC, "%Y-%m-%dT%H:%M:%SZ". Static storage.
const char* builtinBuildTime();

// The full version text, "corvane version <version> (commit <commit>, built <time>)". Rebuilt on
// every call in a static buffer whose address is returned: the text stays valid until the next
// call, and the function is not thread-safe (call it from the main thread only).
const char* versionString();
