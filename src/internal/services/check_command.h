#pragma once
// --check and --check-start: the process configuration checked as start-up checks it, and a
// start configuration built as a start builds it (every table's script run once, its broker
// settings checked), with nothing dialled and nothing written. Prints a report on standard
// output and each fault, in start-up's words, on standard error.

#include <string>

namespace internal::services {

// Runs the checks on the configuration already read into the framework's `Cfg`;
// `start_config` is the start configuration's file, or empty. The exit status: 0 when start-up
// (and the start) would succeed, 1 otherwise.
int RunCheck(const std::string& start_config);

}  // namespace internal::services
