#include "quick/static_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

#include "vory/base/panic.h"

namespace vory::quick {
namespace {

// Far above what any pattern here needs on a 200-byte query, far below what a runaway needs.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
constexpr uint32_t kMaxGroups = 16;

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchContext {
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  MatchContext() {
    if (ctx == nullptr) panic("static regex");
    pcre2_set_match_limit(ctx, kMatchLimit);
    pcre2_set_depth_limit(ctx, kDepthLimit);
  }
  ~MatchContext() { pcre2_match_context_free(ctx); }
};

const MatchContext& match_context() {
  static const MatchContext ctx;
  return ctx;
}

}  // namespace

std::optional<std::string_view> RegexMatch::group(std::size_t index) const {
  if (index >= groups_.size()) return std::nullopt;
  return groups_[index];
}

std::optional<std::string_view> RegexMatch::named(std::string_view name) const {
  const int n = regex_->group_number(name);
  if (n < 0) return std::nullopt;
  return group(static_cast<std::size_t>(n));
}

StaticRegex::StaticRegex(const char* pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code == nullptr) panic("static regex");
  // The interpreter serves when JIT is unavailable.
  jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  if (groups + 1 > kMaxGroups) panic("static regex");
  groups_ = groups;
  code_ = code;
  match_context();
}

StaticRegex::~StaticRegex() { pcre2_code_free(as_code(code_)); }

int StaticRegex::group_number(std::string_view name) const {
  const std::string n(name);
  return pcre2_substring_number_from_name(as_code(code_), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
}

std::optional<RegexMatch> StaticRegex::match(std::string_view text, std::size_t start, unsigned options) const {
  if (start > text.size()) return std::nullopt;
  // One match block per thread, large enough for every pattern here: the results are copied out before
  // the next match on this thread.
  thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> block(
      pcre2_match_data_create(kMaxGroups, nullptr), &pcre2_match_data_free);
  pcre2_match_data* data = block.get();
  if (data == nullptr) return std::nullopt;
  // Match-time anchoring is the interpreter's (JIT code is compiled without it).
  const int rc = jit_ && options == 0 ? pcre2_jit_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                                        text.size(), start, options, data, match_context().ctx)
                                      : pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                                    text.size(), start, options, data, match_context().ctx);
  // No match, a limit reached and a bad text all read as no match.
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  const uint32_t pairs = std::min<uint32_t>(pcre2_get_ovector_count(data), groups_ + 1);
  RegexMatch m;
  m.regex_ = this;
  m.groups_.resize(pairs);
  for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.groups_[i] = text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  }
  m.begin_ = ov[0];
  m.end_ = ov[1];
  return m;
}

std::optional<RegexMatch> StaticRegex::find(std::string_view text, std::size_t start) const {
  return match(text, start, 0);
}

std::optional<RegexMatch> StaticRegex::full(std::string_view text) const {
  return match(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> StaticRegex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = find(text, pos);
    if (!m) break;
    const std::size_t next = m->end() > m->begin() ? m->end() : m->end() + 1;
    out.push_back(std::move(*m));
    pos = next;
    // Step over a whole UTF-8 character after an empty match.
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return out;
}

std::string StaticRegex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  for (const RegexMatch& m : find_all(text)) {
    out.append(text.substr(last, m.begin() - last));
    out.append(replacement);
    last = m.end();
  }
  out.append(text.substr(last));
  return out;
}

}  // namespace vory::quick
