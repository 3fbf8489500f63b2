#include "pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

#include "vory/base/utf8.h"

namespace vory::core {
namespace {

constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

// Per-thread match data sized for the largest pattern, so a search allocates nothing.
struct MatchScratch {
  pcre2_match_data* data = pcre2_match_data_create(32, nullptr);
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  MatchScratch() {
    pcre2_set_match_limit(ctx, kMatchLimit);
    pcre2_set_depth_limit(ctx, kDepthLimit);
  }
  ~MatchScratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(ctx);
  }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;
};

MatchScratch& scratch() {
  thread_local MatchScratch s;
  return s;
}

}  // namespace

const RegexCode* regex_compile(const char* source, std::string_view what) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::logic_error(std::string(what) + ": " + reinterpret_cast<const char*>(buf));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
  return code;
}

RegexRun regex_for_each(const RegexCode* code, std::string_view text,
                        const std::function<bool(const RegexMatch&)>& fn) {
  MatchScratch& s = scratch();
  RegexMatch m;
  m.text = text;
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, s.data, s.ctx);
    if (rc == PCRE2_ERROR_NOMATCH) return RegexRun::done;
    if (rc < 0) return RegexRun::limit;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
    std::uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    m.offsets.assign(2 * (groups + 1), RegexMatch::npos);
    for (std::uint32_t i = 0; i <= groups && static_cast<int>(i) < rc; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      m.offsets[2 * i] = ov[2 * i];
      m.offsets[2 * i + 1] = ov[2 * i + 1];
    }
    if (!fn(m)) return RegexRun::stopped;
    PCRE2_SIZE next = ov[1];
    if (next == ov[0]) {
      if (next >= text.size()) return RegexRun::done;
      std::size_t p = next;
      if (!utf8::decode_at(text, p)) p = next + 1;
      next = p;
    }
    start = next;
  }
  return RegexRun::done;
}

bool regex_replace(const RegexCode* code, std::string_view text,
                   const std::function<std::string(const RegexMatch&)>& replace, std::string& out) {
  std::string result;
  std::size_t copied = 0;
  const RegexRun run = regex_for_each(code, text, [&](const RegexMatch& m) {
    result.append(text, copied, m.begin() - copied);
    result += replace(m);
    copied = m.end();
    return true;
  });
  if (run == RegexRun::limit) return false;
  result.append(text, copied, std::string_view::npos);
  out = std::move(result);
  return true;
}

bool regex_search(const RegexCode* code, std::string_view text) {
  bool found = false;
  regex_for_each(code, text, [&](const RegexMatch&) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace vory::core
