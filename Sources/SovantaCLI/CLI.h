// The command-line tool's commands, kept apart from main so tests can call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SovantaCore/DiskSource.h"

namespace sovanta::cli {

// The usage text, without a final line feed.
extern const char* const usageText;

// Takes SIGINT, SIGTERM and SIGHUP on a thread of their own: the first one
// ends the program at once while no work has begun, and cancels the work
// under way once it has; a second one ends the program at once. For the
// program's main only, before any other thread starts.
void catchInterrupts();

// Runs one command line (without the program path) and returns the exit
// status. No exception leaves it: one that would is reported as "Fejl: …"
// with status 2.
int run(const std::vector<std::string>& args);

// A text as every output line shows it: control characters (C0, DEL, C1),
// bidirectional controls and bytes that are no UTF-8 become visible escapes
// (a line feed "\\n", ESC "\\x1b", U+009B "\\u009b"), so that a name on a
// hostile disk cannot move the cursor, recolour or retitle the terminal, nor
// forge a line of its own.
std::string terminalText(std::string_view text);

}  // namespace sovanta::cli
