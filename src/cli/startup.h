// Program start-up: word-list checks, options, process-wide settings, terminal.
//
// `StartUp` runs on the main thread before any other thread exists. It logs and
// runs the word-list verification and load (a failure ends the process with
// status 1), reads the command line (invocation.h) and ends the process where
// that asks for it, decides the terminal's colours and saves its mode, and
// returns what the chosen path needs (the generation mode and the debug switch
// among it: nothing is kept in process-wide settings).
#pragma once

#include "cli/invocation.h"

namespace qor99::cli {

// The start-up sequence; returns only when a path is to be taken.
StartupResult StartUp(int argc, char** argv);

}  // namespace qor99::cli
