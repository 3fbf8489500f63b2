// The text operations of the screen day: Unicode letters, numbers and white space, full case mapping,
// trimming, noise, page domains and the cleaning of window titles into segments. Every removal cuts the
// text it applies to on character boundaries, also where the match was found on a lower-cased copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vory::core {

// ---- characters ----

bool text_char_is_letter(char32_t c);  // Alphabetic
bool text_char_is_number(char32_t c);  // Nd, Nl, No
bool text_char_is_upper(char32_t c);   // Uppercase
bool text_char_is_space(char32_t c);   // White_Space

// Full Unicode case mapping of the whole text (one character may become several).
std::string text_lower(std::string_view text);
// The first character upper-cased with the full mapping, the rest unchanged.
std::string text_upper_first(std::string_view text);

// Unicode white space trimmed from both ends.
std::string_view text_trim_space(std::string_view text);
// White space and the invisible marks U+200B, U+200E, U+200F and U+FEFF trimmed from both ends.
std::string_view text_trim_invisible(std::string_view text);
bool text_has_alnum(std::string_view text);
// Letters and numbers only, lower-cased.
std::string text_fold_alnum_lower(std::string_view text);
bool text_is_noise(std::string_view text);
// Every character that is neither letter nor number trimmed from both ends.
std::string_view text_trim_non_alnum(std::string_view text);

// The text split at white space, empty pieces skipped.
std::vector<std::string_view> text_words(std::string_view text);
// Whether the text ends with `suffix` once lower-cased, and then the length of the text without the
// characters that make up that ending; nothing when no whole characters do.
std::optional<std::size_t> text_strip_lower_suffix(std::string_view text, std::string_view suffix);
// The same for a beginning: the byte length of the characters that lower-case to `prefix`.
std::optional<std::size_t> text_strip_lower_prefix(std::string_view text, std::string_view prefix);

// ---- domains ----

std::optional<std::string> url_domain(const std::optional<std::string>& url);
bool domain_matches_host(std::string_view domain, std::string_view address);
std::optional<std::string_view> video_site_name(std::string_view domain);
// One of the twelve browser names (the text already lower-cased).
bool is_browser_name(std::string_view lower_name);

// ---- titles ----

std::string title_strip_editor_marks(std::string_view title);
std::vector<std::string> title_segments(std::string_view title, std::string_view app,
                                        const std::optional<std::string>& domain);

// While one lives on a thread, title_segments there remembers its answers: a view asks for the segments
// of each row many times over (activity, category, label, borrowing), and one call works on one day.
class TitleSegmentsMemo {
 public:
  TitleSegmentsMemo();
  ~TitleSegmentsMemo();
  TitleSegmentsMemo(const TitleSegmentsMemo&) = delete;
  TitleSegmentsMemo& operator=(const TitleSegmentsMemo&) = delete;

 private:
  bool owner_ = true;  // an inner memo leaves the outer one in place
};

}  // namespace vory::core
