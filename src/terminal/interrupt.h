// Interrupt handling: Ctrl+C (SIGINT) and termination (SIGTERM).
//
// Both signals are blocked in every thread and taken by one dedicated thread
// with sigwait, so the handler runs as ordinary code: it may take the secret
// lock and write to the terminal. For that to hold, `BlockInterruptSignals`
// must run in main before any thread exists (threads inherit the mask). When
// the first signal arrives the thread runs `handleInterrupt`: wipe the stored
// master secret, leave the batched display if it is on screen, restore the
// terminal (echo comes back even in the middle of a hidden read) and end the
// process with status 1. A signal that arrives before `SetupSignalHandler`
// stays pending and is handled as soon as the thread starts.
//
// Thread safety: `BlockInterruptSignals` belongs to the start of main;
// `SetupSignalHandler` may be called from any thread, any number of times (only
// the first call starts the thread).
#pragma once

namespace qor99::terminal {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// creates afterwards.
void BlockInterruptSignals();

// Starts the signal thread that waits for SIGINT or SIGTERM and then runs
// `handleInterrupt`. Later calls do nothing.
void SetupSignalHandler();

// Registers `cleanup` to run when an interrupt ends the process, after the
// terminal has been restored and before the exit (for state that must reach
// the disk). Cleanups run in the order they were registered.
void AtInterrupt(void (*cleanup)());

// Writes "^C", wipes the stored master secret, cleans up the display when it
// is active, resets the terminal, writes the closing lines, runs the
// `AtInterrupt` cleanups and ends the process with exit status 1.
[[noreturn]] void handleInterrupt();

}  // namespace qor99::terminal
