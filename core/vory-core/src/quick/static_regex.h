#pragma once
// The one routine every static pattern of the quick answers goes through: compiled once (PCRE2 with UTF
// and UCP, so \d, \s, \b and case-insensitive matching are Unicode-aware; JIT when available), matched
// under a match and a depth limit so a hostile text cannot run a pattern for long.
//
//   static const StaticRegex kDate(R"(\b\d{4}-\d{1,2}-\d{1,2}\b)");   // function-local: compiled once
//   if (kDate.find(text)) ...
//
// A pattern that does not compile is a programming error: the constructor stops the process with the
// message "static regex".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vory::quick {

class RegexMatch {
 public:
  // Group 0 is the whole match; an unset group is nullopt.
  std::optional<std::string_view> group(std::size_t index) const;
  std::optional<std::string_view> named(std::string_view name) const;
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }

 private:
  friend class StaticRegex;
  const class StaticRegex* regex_ = nullptr;
  std::vector<std::optional<std::string_view>> groups_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class StaticRegex {
 public:
  explicit StaticRegex(const char* pattern);
  ~StaticRegex();
  StaticRegex(const StaticRegex&) = delete;
  StaticRegex& operator=(const StaticRegex&) = delete;

  // The first match at or after `start`.
  std::optional<RegexMatch> find(std::string_view text, std::size_t start = 0) const;
  // A match of the whole text.
  std::optional<RegexMatch> full(std::string_view text) const;
  // Every match left to right, without overlap.
  std::vector<RegexMatch> find_all(std::string_view text) const;
  // `replacement` for every match, the rest unchanged.
  std::string replace_all(std::string_view text, std::string_view replacement) const;

  int group_number(std::string_view name) const;

 private:
  std::optional<RegexMatch> match(std::string_view text, std::size_t start, unsigned options) const;
  void* code_ = nullptr;  // pcre2_code_8
  bool jit_ = false;
  uint32_t groups_ = 0;
};

}  // namespace vory::quick
