#include "pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <stdexcept>
#include <utility>

#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

constexpr std::string_view kPatternTarget = "vory_core::pattern";
constexpr std::uint32_t kScratchPairs = 32;

std::atomic<bool> g_limit_logged{false};

// Per-thread match data for patterns of up to 31 groups, so a search allocates nothing.
struct MatchScratch {
  pcre2_match_data* data = pcre2_match_data_create(kScratchPairs, nullptr);
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  MatchScratch() {
    pcre2_set_match_limit(ctx, kPatternMatchLimit);
    pcre2_set_depth_limit(ctx, kPatternDepthLimit);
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

// A pattern with more groups than the scratch holds gets match data of its own.
struct OwnMatchData {
  pcre2_match_data* data = nullptr;
  ~OwnMatchData() { pcre2_match_data_free(data); }
};

pcre2_code* compile_code(std::string_view source, bool jit, int& err) {
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code != nullptr && jit) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // else the interpreter serves
  return code;
}

void log_limit(std::size_t bytes, int rc) {
  if (!g_limit_logged.exchange(true))
    log::warn(kPatternTarget, "a pattern gave up on a text of {} bytes (error {})", bytes, rc);
}

}  // namespace

const RegexCode* regex_compile(const char* source, std::string_view what) {
  int err = 0;
  pcre2_code* code = compile_code(source, true, err);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::logic_error(std::string(what) + ": " + reinterpret_cast<const char*>(buf));
  }
  return code;
}

std::optional<Pattern> Pattern::compile(std::string_view source, bool jit) {
  int err = 0;
  pcre2_code* code = compile_code(source, jit, err);
  if (code == nullptr) return std::nullopt;
  return Pattern(code);
}

Pattern::Pattern(Pattern&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}

Pattern& Pattern::operator=(Pattern&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(code_);
    code_ = std::exchange(other.code_, nullptr);
  }
  return *this;
}

Pattern::~Pattern() { pcre2_code_free(code_); }

RegexRun regex_for_each(const RegexCode* code, std::string_view text,
                        const std::function<bool(const RegexMatch&)>& fn) {
  MatchScratch& s = scratch();
  std::uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  OwnMatchData own;
  if (groups + 1 > kScratchPairs) own.data = pcre2_match_data_create_from_pattern(code, nullptr);
  pcre2_match_data* data = own.data != nullptr ? own.data : s.data;
  RegexMatch m;
  m.text = text;
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data, s.ctx);
    if (rc == PCRE2_ERROR_NOMATCH) return RegexRun::done;
    if (rc < 0) {
      log_limit(text.size(), rc);
      return RegexRun::limit;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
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
