#include "daylog/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <utility>

#include "daylog/daylog.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

std::atomic<bool> g_limit_logged{false};

struct MatchData {
  pcre2_match_data* data;
  pcre2_match_context* ctx;
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)), ctx(pcre2_match_context_create(nullptr)) {
    pcre2_set_match_limit(ctx, kPatternMatchLimit);
    pcre2_set_depth_limit(ctx, kPatternDepthLimit);
  }
  ~MatchData() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(ctx);
  }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

void log_limit(std::size_t bytes, int rc) {
  if (!g_limit_logged.exchange(true))
    log::warn(kDaylogTarget, "daylog: a pattern gave up on a text of {} bytes (error {})", bytes, rc);
}

}  // namespace

std::optional<Pattern> Pattern::compile(std::string_view source, bool jit) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  if (jit) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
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

void Pattern::for_each_match(std::string_view text,
                             const std::function<void(const std::vector<std::string_view>&)>& fn) const {
  std::uint32_t captures = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &captures);
  MatchData md(code_);
  std::vector<std::string_view> g;
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    const int rc =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md.data, md.ctx);
    if (rc == PCRE2_ERROR_NOMATCH) return;
    if (rc < 0) {
      log_limit(text.size(), rc);
      return;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    g.clear();
    for (std::uint32_t i = 0; i <= captures; ++i) {
      if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
        g.push_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      else
        g.emplace_back();
    }
    fn(g);
    PCRE2_SIZE next = ov[1];
    if (next == ov[0]) {
      // An empty match: step over one character.
      std::size_t p = next;
      if (!utf8::decode_at(text, p)) p = next + 1;
      next = p;
    }
    start = next;
  }
}

bool Pattern::search(std::string_view text) const {
  MatchData md(code_);
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.data, md.ctx);
  if (rc >= 0) return true;
  if (rc != PCRE2_ERROR_NOMATCH) log_limit(text.size(), rc);
  return false;
}

}  // namespace vory::core
