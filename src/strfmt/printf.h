#pragma once
// printf-style formatting with the verb set our message texts use (%s %v %+v %d %f %x %q %t %w
// and friends, with flags, width and precision), rendered through fmt so every argument type
// with a fmt formatter can be printed. Never throws: a bad format or a missing argument shows
// up in the output, the way a log line should.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace strfmt {

// Rewrites a printf-style format into an fmt format with explicit argument indexes.
// `args` is the number of arguments supplied; verbs past it are printed as "%!v(MISSING)"
// and surplus arguments are appended as "%!(EXTRA ...)". `plain` drops every format spec.
std::string Translate(std::string_view format, size_t args, bool* has_specs, bool plain = false);

std::string VSprintf(std::string_view format, fmt::format_args args, size_t count);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return VSprintf(format, fmt::make_format_args(args...), sizeof...(Args));
}

// `text` when it is at most `limit` bytes; else its first `limit` bytes (never half a UTF-8
// character) followed by "…(N bytes)", N the whole size.
std::string Cut(std::string_view text, size_t limit);

// As VSprintf, with every argument's printed form cut to `limit` bytes (see Cut): a value that
// came from outside (a payload, a script result) never makes a line of megabytes.
std::string VSprintfCut(std::string_view format, fmt::format_args args, size_t count, size_t limit);
template <class... Args>
std::string SprintfCut(size_t limit, std::string_view format, const Args&... args) {
  return VSprintfCut(format, fmt::make_format_args(args...), sizeof...(Args), limit);
}

// Index of the argument consumed by the first %w verb, or -1.
int WrapVerbIndex(std::string_view format);

}  // namespace strfmt
