// The redaction of captured text: what the screen log must never keep.
#include "screenlog/text_rules.h"

#include <atomic>
#include <cstdlib>

#include "text/pattern.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

#define B VORY_RE_B

// Card-like digit runs; the nine vendor key prefixes with their separators, so ordinary words that
// merely begin with the letters stay; signed tokens whose first part encodes `{"` and a letter; long
// base64 runs.
constexpr const char* kCard = B "(?:\\d[ -]?){13,19}" B;
constexpr const char* kKey = B "(?:sk[-_]|pk_|rk_|ghp_|gho_|xox[abps]-|AKIA|AIza|ya29\\.)[A-Za-z0-9_.\\-]{16,}";
constexpr const char* kToken = B "eyJ[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{6,}";
constexpr const char* kBlob = B "[A-Za-z0-9+/_\\-]{40,}={0,2}";

#undef B

struct Redaction {
  const RegexCode* code;
  const char* label;
};

struct Redactions {
  std::array<Redaction, 4> list;
  Redactions() {
    try {
      list = {{{regex_compile(kCard, "scrub pattern"), "[number redacted]"},
               {regex_compile(kKey, "scrub pattern"), "[key redacted]"},
               {regex_compile(kToken, "scrub pattern"), "[token redacted]"},
               {regex_compile(kBlob, "scrub pattern"), "[blob redacted]"}}};
    } catch (const std::exception& e) {
      log::error(kScreenlogTarget, "scrub pattern: {}", e.what());
      std::abort();
    }
  }
};

const Redactions& redactions() {
  static const Redactions r;
  return r;
}

std::atomic<bool> g_redact_limit_logged{false};

}  // namespace

void screenlog_redaction_patterns_init() { (void)redactions(); }

std::string screenlog_redact(std::string_view text) {
  const Redactions& r = redactions();
  std::string current(text);
  for (const Redaction& p : r.list) {
    std::string next;
    if (!regex_replace(
            p.code, current, [&](const RegexMatch&) { return std::string(p.label); }, next)) {
      if (!g_redact_limit_logged.exchange(true))
        log::warn(kScreenlogTarget,
                  "screenlog: a redaction pattern gave up on a text of {} bytes; the text is not kept", current.size());
      return {};
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace vory::core
