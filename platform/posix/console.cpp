/*
 * Answers the terminal check with isatty on standard output, and clears the screen with ANSI
 * escapes written through stdio.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cstdio>

namespace platform {

// isatty gives 1 only for a terminal, so a closed or redirected descriptor counts as not one.
bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void clearConsole() {
  if (!stdoutIsTerminal()) return;
  std::fputs("\x1b[2J\x1b[H", stdout);
  std::fflush(stdout);
}

}  // namespace platform
