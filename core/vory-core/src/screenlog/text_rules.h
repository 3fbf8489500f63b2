// The text rules of the screen log: redaction of captured text, the second-person rewrite of narratives,
// the figures and the number and name checks of a condensed window, and the extractive narrative.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "screenlog/screenlog.h"

namespace vory::core {

// ---- redaction ----

// Card-like digit runs, vendor-prefixed keys, three-part signed tokens and long base64 runs replaced by
// "[number redacted]", "[key redacted]", "[token redacted]" and "[blob redacted]", in that order. When a
// pattern gives up on the text (the engine's match limit), the text is not kept at all: the result is
// empty (logged once per process).
std::string screenlog_redact(std::string_view text);
void screenlog_redaction_patterns_init();

// ---- second-person rewrite ----

std::string second_person_rewrite(std::string_view text);
// The word, with its first character upper-cased (full mapping) when `capitalise`.
std::string cased_word(std::string_view word, bool capitalise);

// ---- figures, sentences and the checks of a condensed window ----

std::string screenlog_window_text(const std::vector<Entry>& window);
std::vector<std::string> screenlog_figures(const std::vector<Entry>& window);
std::vector<std::string> screenlog_sentences(std::string_view text);
std::string screenlog_grounded_text(std::string_view text, std::string_view window_text);
std::vector<std::string> screenlog_keep_mentioned(const std::vector<std::string>& names, std::string_view window_text,
                                                  std::size_t limit);

// ---- the extractive narrative ----

// a + b held at the i64 bounds.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
// dwell_s × 1000 truncated toward zero, saturating, NaN as 0.
std::int64_t screenlog_entry_ms(double dwell_s);
std::vector<AppTime> screenlog_top_apps(const std::vector<Entry>& window, std::size_t n);
// (narrative, at most 5 read lines); the narrative is never empty.
std::pair<std::string, std::vector<std::string>> screenlog_extractive_summary(const std::vector<Entry>& window);
// "A", "A and B", "A, B and C".
std::string join_and(const std::vector<std::string>& items);

// Calls fn(line) for each line (split at "\n", a "\r" before it removed, a last line without "\n"
// counted) until it returns false.
template <typename F>
void screenlog_for_each_line(std::string_view text, F&& fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// Character count of UTF-8 text.
std::size_t screenlog_chars(std::string_view text);
// The first n characters.
std::string_view screenlog_prefix_chars(std::string_view text, std::size_t n);

}  // namespace vory::core
