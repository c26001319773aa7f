#pragma once
// Termination signals. The start-up thread blocks SIGTERM and SIGINT before any other thread
// exists, so every thread inherits the mask; one watcher thread then takes them. During start-up
// a signal ends the process at once (status 0) after the stop work registered so far; once the
// driver runs, it is handed to WaitForTerminationSignal and the full stop sequence runs.

#include <functional>

namespace sdk::driver {

// Blocks SIGTERM and SIGINT in the calling thread (and in threads it creates later).
void BlockTerminationSignals();

// Starts the watcher thread (once; it lives as long as the process).
void StartSignalWatcher();

// What a signal during start-up runs before the process ends (replaces the previous one).
void SetStartupStop(std::function<void()> stop);

// Ends start-up: from now on a signal is kept for WaitForTerminationSignal.
void EnterRunPhase();

// Waits for SIGTERM or SIGINT and returns its number. Later ones are ignored. Without the
// watcher, waits for the signal itself.
int WaitForTerminationSignal();

// "terminated" for 15, "interrupt" for 2.
const char* SignalDescription(int sig);

}  // namespace sdk::driver
