// The one road to PCRE2 for the day log's texts: Perl-style patterns with Unicode classes over UTF-8,
// bounded per match attempt so that no text, however long or odd, keeps a pattern busy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace vory::core {

// Backtracking steps and nesting depth one match attempt may use. A million steps is far beyond what
// any of the day log's patterns needs on a real text (a few thousand at most) and takes a few
// milliseconds when a hostile one hits it; the depth bound keeps nested groups off the stack.
inline constexpr std::uint32_t kPatternMatchLimit = 1'000'000;
inline constexpr std::uint32_t kPatternDepthLimit = 10'000;

// Word boundaries in which combining marks and connector punctuation belong to the word (PCRE2's own
// \b under UCP counts them as non-word characters). Written in place of \b in every pattern here.
#define VORY_PATTERN_W "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"
#define VORY_PATTERN_B "(?:(?<=" VORY_PATTERN_W ")(?!" VORY_PATTERN_W ")|(?<!" VORY_PATTERN_W ")(?=" VORY_PATTERN_W "))"

class Pattern {
 public:
  // `jit`: compile to machine code as well, for the patterns built once and run on long texts; a
  // pattern built per call is cheaper interpreted. Nothing when the source does not compile.
  static std::optional<Pattern> compile(std::string_view source, bool jit);

  Pattern(Pattern&& other) noexcept;
  Pattern& operator=(Pattern&& other) noexcept;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern();

  // Calls fn(groups) for every non-overlapping match, left to right; groups[0] is the whole match, an
  // unset group is empty. A match attempt that hits a limit ends the walk as if nothing more matched
  // (logged once per process).
  void for_each_match(std::string_view text, const std::function<void(const std::vector<std::string_view>&)>& fn) const;
  // Whether the pattern matches anywhere; a limit hit counts as no match.
  bool search(std::string_view text) const;

 private:
  explicit Pattern(pcre2_real_code_8* code) : code_(code) {}
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace vory::core
