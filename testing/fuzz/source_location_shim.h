#pragma once
// clang 14 lacks the builtin that libstdc++'s <source_location> needs, so there the header declares
// nothing. The fuzz build (the only clang-14 build) gets an empty stand-in: locations in panic texts read
// as unknown, which no fuzz target looks at.
#include <cstdint>
#include <source_location>

#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
  static constexpr source_location current() noexcept { return {}; }
  constexpr uint_least32_t line() const noexcept { return 0; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return "unknown"; }
  constexpr const char* function_name() const noexcept { return "unknown"; }
};
}  // namespace std
#endif
