/*
 * Returns the version texts fixed at build time, joining the release and commit macros and
 * formatting the full text into static buffers.
 */
#include "foundation/version.h"

#include <cstdio>

#include "version_info.h"

const char* builtinVersion() { return CORVANE_RELEASE "-" CORVANE_COMMIT; }

const char* builtinCommit() { return CORVANE_COMMIT; }

const char* builtinBuildTime() { return CORVANE_BUILD_TIME; }

const char* versionString() {
  static char head[128];
  static char full[256];
  // snprintf cuts off any text too long for a buffer.
  std::snprintf(head, sizeof head, "corvane version %s", builtinVersion());
  std::snprintf(full, sizeof full, "%s (commit %s, built %s)", head, builtinCommit(),
                builtinBuildTime());
  return full;
}
