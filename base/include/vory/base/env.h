#pragma once
// Configuration from environment variables that replace built-in defaults.

#include <optional>
#include <string>
#include <string_view>

namespace vory {

// Removes, at both ends, every Unicode white-space character and U+200B, U+200C, U+200D, U+2060, U+FEFF,
// then every '/' at the end. Text that is not valid UTF-8 is trimmed up to its first invalid byte at each
// end (the invalid bytes stay).
std::string clean_config_value(std::string_view value);

// The environment variable's value when it is set and valid UTF-8; std::nullopt otherwise.
std::optional<std::string> env_utf8(std::string_view name);

// The variable when it is set, valid UTF-8 and not empty after cleaning; else the built-in value when one
// is given and it is not empty after cleaning; else the cleaned fallback (which may be empty).
// The answer is always cleaned, so it never ends with '/'.
std::string env_or_default(std::string_view name, std::optional<std::string_view> builtin, std::string_view fallback);

}  // namespace vory
