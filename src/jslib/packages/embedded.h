#pragma once
// The read-only file set under "packages/": the eight library bundles, in the order a script VM
// runs them, and the recipe and manifest they were built from (never loaded).

#include <optional>
#include <span>
#include <string_view>

namespace jslib::packages {

struct File {
  std::string_view path;  // "packages/lodash.js"
  std::string_view data;
};

// The eight bundles in load order.
std::span<const File> Bundles();
// Any file of the set by its path.
std::optional<std::string_view> Read(std::string_view path);

}  // namespace jslib::packages
