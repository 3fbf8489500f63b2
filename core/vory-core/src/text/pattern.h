// The one way the core compiles and runs its fixed PCRE2 patterns: UTF with Unicode properties, JIT when
// the machine offers it, and bounds on every match so no text can keep a pattern busy for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A word character for the word boundaries below. PCRE2's own \b under UCP counts combining marks and
// connector punctuation other than "_" as non-word characters; these boundaries count them as part of
// a word, as Perl and most engines do.
#define VORY_RE_WORD "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"
#define VORY_RE_B "(?:(?<=" VORY_RE_WORD ")(?!" VORY_RE_WORD ")|(?<!" VORY_RE_WORD ")(?=" VORY_RE_WORD "))"

struct pcre2_real_code_8;

namespace vory::core {

// Backtracking steps and nesting depth one match attempt may use. A million steps is far beyond what
// any of the core's patterns needs on a real text (a few thousand at most) and takes a few
// milliseconds when a hostile text hits it; the depth bound keeps nested groups off the stack.
inline constexpr std::uint32_t kPatternMatchLimit = 1'000'000;
inline constexpr std::uint32_t kPatternDepthLimit = 10'000;

using RegexCode = pcre2_real_code_8;

// Compiles a constant pattern once; a pattern that does not compile is a programming error and throws
// std::logic_error with `what` and the engine's message. The code lives for the process.
const RegexCode* regex_compile(const char* source, std::string_view what);

// A pattern whose source is only known at run time (built from stored text), owned and freed with the
// object. `jit`: compile to machine code as well, worth it for a pattern run on many or long texts; one
// built per call is cheaper interpreted. Nothing when the source does not compile.
class Pattern {
 public:
  static std::optional<Pattern> compile(std::string_view source, bool jit);

  Pattern(Pattern&& other) noexcept;
  Pattern& operator=(Pattern&& other) noexcept;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern();

  const RegexCode* code() const { return code_; }

 private:
  explicit Pattern(RegexCode* code) : code_(code) {}
  RegexCode* code_ = nullptr;
};

struct RegexMatch {
  std::string_view text;             // the searched text
  std::vector<std::size_t> offsets;  // begin, end per group; npos for a group that took no part
  std::size_t begin() const { return offsets[0]; }
  std::size_t end() const { return offsets[1]; }
  bool has(int group) const {
    return static_cast<std::size_t>(2 * group + 1) < offsets.size() && offsets[2 * group] != npos;
  }
  std::string_view group(int g) const {
    return has(g) ? text.substr(offsets[2 * g], offsets[2 * g + 1] - offsets[2 * g]) : std::string_view{};
  }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

enum class RegexRun : std::uint8_t { done, stopped, limit };

// Calls `fn` for each non-overlapping match, left to right, each search starting where the previous
// match ended (one character on after an empty match). `fn` returns false to stop. `limit` when the
// engine gave up on its match or depth limit; the matches before it have been reported, and the first
// such give-up of the process is logged.
RegexRun regex_for_each(const RegexCode* code, std::string_view text, const std::function<bool(const RegexMatch&)>& fn);

// The text with every match replaced by what `replace` returns for it. Nothing when the engine gave up.
bool regex_replace(const RegexCode* code, std::string_view text,
                   const std::function<std::string(const RegexMatch&)>& replace, std::string& out);

// Whether the pattern matches anywhere; false when the engine gives up.
bool regex_search(const RegexCode* code, std::string_view text);

}  // namespace vory::core
