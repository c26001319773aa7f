#pragma once
// The input of a fuzz target split in two at the first NUL.

#include <string_view>
#include <utility>

namespace fuzz {

inline std::pair<std::string_view, std::string_view> SplitAtNul(std::string_view text) {
  const auto at = text.find('\0');
  if (at == std::string_view::npos) return {text, std::string_view()};
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace fuzz
