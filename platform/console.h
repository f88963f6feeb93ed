// The console the program was started from: what the interactive commands (the pairing display
// of `corvane setup`) need beyond writing text to standard output.
#pragma once

namespace platform {

// Clears the terminal on standard output and puts the cursor at its top-left corner (the ANSI
// sequences "erase display" and "cursor home", "\x1b[2J\x1b[H"), then flushes standard output.
// Does nothing when standard output is not a terminal, so that output sent to a file or a pipe
// stays plain text. Writes through the C stream of standard output, in order with text written
// before it through stdio or std::cout (which stays synchronised with stdio).
void clearConsole();

// True when standard output is a terminal.
bool stdoutIsTerminal();

}  // namespace platform
