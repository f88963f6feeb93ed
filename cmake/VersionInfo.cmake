# Writes the build's version identity. Run at every build by the corvane_version_info target.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000")
endif()
string(SUBSTRING "${commit}0000000" 0 7 commit)
# The build time changes only with the commit, so that an unchanged tree does not rebuild.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  string(REGEX MATCH "CORVANE_COMMIT \"([0-9a-f]+)\"" _ "${old}")
  if(CMAKE_MATCH_1 STREQUAL commit)
    return()
  endif()
endif()
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUTPUT} "// Written by cmake/VersionInfo.cmake at build time.\n#pragma once\n#define CORVANE_RELEASE \"${RELEASE}\"\n#define CORVANE_COMMIT \"${commit}\"\n#define CORVANE_BUILD_TIME \"${built}\"\n")
