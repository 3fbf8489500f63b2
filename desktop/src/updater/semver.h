#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after "-" and optional
// build metadata after "+". Precedence compares the numbers, then the pre-release (a version without one
// is higher; identifiers left to right, numeric ones as numbers and below alphanumeric ones, a longer
// list higher when the shorter is its prefix). Build metadata plays no part in precedence but does make
// two versions different.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vory::desktop::updater {

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // identifiers
  std::string build;             // as written, without "+"

  bool operator==(const Semver&) const = default;
};

// Nothing for a text that is not a semantic version.
std::optional<Semver> semver_parse(std::string_view text);

// Precedence: less, equivalent (differing only in build metadata) or greater.
std::strong_ordering semver_precedence(const Semver& a, const Semver& b);

}  // namespace vory::desktop::updater
