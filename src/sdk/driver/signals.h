#pragma once
// Termination signals. The start-up thread blocks SIGTERM and SIGINT before any other thread
// exists, so every thread inherits the mask and the signals stay queued for sigwait.

namespace sdk::driver {

// Blocks SIGTERM and SIGINT in the calling thread (and in threads it creates later).
void BlockTerminationSignals();

// Waits for SIGTERM or SIGINT and returns its number. Later ones stay blocked and ignored.
int WaitForTerminationSignal();

// "terminated" for 15, "interrupt" for 2.
const char* SignalDescription(int sig);

}  // namespace sdk::driver
