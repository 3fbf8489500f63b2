#include "screenday/day_text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "screenday/hosts.h"
#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

constexpr std::array<std::string_view, 12> kBrowsers = {
    "arc",     "edge",    "brave",         "opera",         "chrome",         "safari",
    "firefox", "vivaldi", "google chrome", "brave browser", "microsoft edge", "mozilla firefox"};

constexpr std::array<std::string_view, 5> kSeparators = {" \u2014 ", " \u2013 ", " | ", " \u00b7 ", " \u2022 "};

constexpr std::array<std::string_view, 7> kEditorSuffixes = {
    " \u2014 unsaved", " - unsaved", " \u2014 edited", " - edited", " \u2014 modified", " - modified", " \u25cf"};

constexpr std::array<std::string_view, 16> kNoiseSegments = {"open",
                                                             "muted",
                                                             "watch",
                                                             "playing",
                                                             "new tab",
                                                             "loading",
                                                             "untitled",
                                                             "(untitled)",
                                                             "audio playing",
                                                             "camera recording",
                                                             "high memory usage",
                                                             "tab content shared",
                                                             "picture-in-picture",
                                                             "microphone recording",
                                                             "camera or microphone recording",
                                                             "camera and microphone recording"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Calls fn(code point, first byte, end byte) for each character; a stray byte is skipped.
template <typename F>
void for_each_char(std::string_view text, F&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = utf8::decode_at(text, pos);
    if (!c) {
      ++pos;
      continue;
    }
    fn(*c, at, pos);
  }
}

bool is_invisible(char32_t c) {
  return text_char_is_space(c) || c == 0x200B || c == 0x200E || c == 0x200F || c == 0xFEFF;
}

template <typename P>
std::string_view trim_if(std::string_view text, P&& drop) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const std::optional<char32_t> c = utf8::decode_at(text, next);
    if (!c || !drop(*c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t prev = end;
    const std::optional<char32_t> c = utf8::decode_before(text, prev);
    if (!c || !drop(*c)) break;
    end = prev;
  }
  return text.substr(begin, end - begin);
}

const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return ucasemap_open("", 0, &status);
  }();
  return map;
}

bool is_alnum(char32_t c) { return text_char_is_letter(c) || text_char_is_number(c); }

}  // namespace

bool text_char_is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool text_char_is_number(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool text_char_is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
}

bool text_char_is_space(char32_t c) { return utf8::is_white_space(c); }

std::string text_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  const UCaseMap* map = root_case_map();
  std::string out(text.size() * 3 + 8, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status) || map == nullptr) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string text_upper_first(std::string_view text) {
  std::size_t pos = 0;
  const std::optional<char32_t> c = utf8::decode_at(text, pos);
  if (!c) return std::string(text);
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(*c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t dst_len = u_strToUpper(dst, 8, src, src_len, "", &status);
  std::string out;
  if (U_FAILURE(status)) {
    out.append(text.substr(0, pos));
  } else {
    for (int32_t i = 0; i < dst_len;) {
      UChar32 u;
      U16_NEXT(dst, i, dst_len, u);
      utf8::append(out, static_cast<char32_t>(u));
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::string_view text_trim_space(std::string_view text) { return trim_if(text, text_char_is_space); }

std::string_view text_trim_invisible(std::string_view text) { return trim_if(text, is_invisible); }

std::string_view text_trim_non_alnum(std::string_view text) {
  return trim_if(text, [](char32_t c) { return !is_alnum(c); });
}

bool text_has_alnum(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](char32_t c, std::size_t, std::size_t) { found = found || is_alnum(c); });
  return found;
}

std::string text_fold_alnum_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t end) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        out += static_cast<char>(c - 'A' + 'a');
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out += static_cast<char>(c);
      }
      return;
    }
    if (is_alnum(c)) out += text_lower(text.substr(at, end - at));
  });
  return out;
}

std::vector<std::string_view> text_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t) {
    if (text_char_is_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  });
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

bool text_is_noise(std::string_view text) {
  const std::string_view t = text_trim_invisible(text);
  if (t.empty()) return true;
  std::size_t letters = 0, non_space = 0;
  for_each_char(t, [&](char32_t c, std::size_t, std::size_t) {
    if (text_char_is_letter(c)) ++letters;
    if (!text_char_is_space(c)) ++non_space;
  });
  if (letters == 0) return true;
  if (t.find("redacted]") != std::string_view::npos) return true;
  if (non_space > 3 && letters * 5 < non_space * 2) return true;
  const std::vector<std::string_view> words = text_words(t);
  std::size_t short_words = 0;
  bool long_word = false;
  for (std::string_view w : words) {
    std::size_t alnum = 0, chars = 0;
    for_each_char(w, [&](char32_t c, std::size_t, std::size_t) {
      ++chars;
      if (is_alnum(c)) ++alnum;
    });
    if (alnum < 3) ++short_words;
    if (chars >= 41) long_word = true;
  }
  if (words.size() > 3 && short_words * 5 > words.size() * 3) return true;
  return long_word;
}

std::optional<std::size_t> text_strip_lower_suffix(std::string_view text, std::string_view suffix) {
  std::size_t end = text.size();
  std::string tail;
  while (tail.size() < suffix.size()) {
    if (end == 0) return std::nullopt;
    std::size_t prev = end;
    if (!utf8::decode_before(text, prev)) return std::nullopt;
    tail.insert(0, text_lower(text.substr(prev, end - prev)));
    end = prev;
    if (!suffix.ends_with(std::string_view(tail).substr(tail.size() > suffix.size() ? tail.size() - suffix.size() : 0)))
      return std::nullopt;
  }
  if (tail != suffix) return std::nullopt;
  return end;
}

std::optional<std::size_t> text_strip_lower_prefix(std::string_view text, std::string_view prefix) {
  std::size_t pos = 0;
  std::string head;
  while (head.size() < prefix.size()) {
    if (pos >= text.size()) return std::nullopt;
    const std::size_t at = pos;
    if (!utf8::decode_at(text, pos)) return std::nullopt;
    head += text_lower(text.substr(at, pos - at));
    if (!prefix.starts_with(std::string_view(head).substr(0, std::min(head.size(), prefix.size()))))
      return std::nullopt;
  }
  if (head != prefix) return std::nullopt;
  return pos;
}

// ---- domains ----

std::optional<std::string> url_domain(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string_view rest = text_trim_space(*url);
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string s = text_lower(rest.substr(0, scheme));
    if (s != "http" && s != "https") return std::nullopt;
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("#/?"));
  std::string host = text_lower(text_trim_space(rest));
  if (host.size() > 3 && host.starts_with("www.")) {
    host.erase(0, 4);
    if (host.empty()) return std::nullopt;
  }
  if (host.empty() || host.find('.') == std::string::npos) return std::nullopt;
  bool letter = false, ok = true;
  for_each_char(host, [&](char32_t c, std::size_t, std::size_t) {
    if (text_char_is_letter(c)) letter = true;
    if (!is_alnum(c) && c != '-' && c != '.' && c != ':') ok = false;
  });
  // A stray byte (not a character at all) fails the test too.
  if (!ok || !letter || !utf8::is_valid(host)) return std::nullopt;
  if (host.ends_with(hosts::kChromeInternalSuffix)) return std::nullopt;
  return host;
}

bool domain_matches_host(std::string_view domain, std::string_view address) {
  if (domain == address) return true;
  return domain.size() > address.size() && domain.ends_with(address) &&
         domain[domain.size() - address.size() - 1] == '.';
}

std::optional<std::string_view> video_site_name(std::string_view domain) {
  const std::string d = text_lower(domain);
  for (const auto& [address, name] : hosts::kVideoSites) {
    if (domain_matches_host(d, address.substr(0, address.find('/')))) return name;
  }
  return std::nullopt;
}

bool is_browser_name(std::string_view lower_name) { return one_of(lower_name, kBrowsers); }

// ---- titles ----

std::string title_strip_editor_marks(std::string_view title) {
  std::string_view t = text_trim_space(title);
  for (bool changed = true; changed;) {
    changed = false;
    for (;;) {
      if (t.starts_with(' ') || t.starts_with('*')) {
        t.remove_prefix(1);
      } else if (t.starts_with("\u2022") || t.starts_with("\u25cf")) {
        t.remove_prefix(3);
      } else {
        break;
      }
      changed = true;
    }
    if (t.starts_with('(') || t.starts_with('[')) {
      const std::size_t close = t.find_first_of(")]", 1);
      if (close != std::string_view::npos && close > 1) {
        const std::string_view inside = t.substr(1, close - 1);
        if (inside.find_first_not_of("0123456789+") == std::string_view::npos) {
          t = text_trim_space(t.substr(close + 1));
          // Only leading space goes; the end was trimmed before.
          changed = true;
        }
      }
    }
  }
  for (bool again = true; again;) {
    again = false;
    for (std::string_view suffix : kEditorSuffixes) {
      if (const auto keep = text_strip_lower_suffix(t, suffix)) {
        t = t.substr(0, *keep);
        again = true;
        break;
      }
    }
  }
  t = text_trim_space(t);
  if (t == "(untitled)") return {};
  return std::string(t);
}

namespace {

// A web app's own name, when the domain is exactly its address.
bool own_app_name(std::string_view domain, std::string_view l) {
  if (domain == hosts::kMeetings[0].first) return l == "google meet" || l == "meet";
  if (domain == hosts::kGoogleEditors)
    return l == "google docs" || l == "google sheets" || l == "google slides" || l == "google forms" ||
           l == "google drive";
  if (domain == hosts::kGmail) return l == "gmail" || l.ends_with(" mail");
  if (domain == hosts::kGoogleDrive) return l == "google drive";
  if (domain == hosts::kGoogleCalendar) return l == "calendar" || l == "google calendar";
  if (domain == hosts::kGoogleAccounts) return l == "google accounts";
  if (domain == hosts::kMeetings[2].first || domain == hosts::kMeetings[3].first) return l == "microsoft teams";
  return false;
}

bool is_size(std::string_view l) {
  const std::size_t space = l.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  if (l.substr(0, space).find_first_not_of("0123456789,.") != std::string_view::npos) return false;
  const std::string_view unit = l.substr(space + 1);
  return unit == "kb" || unit == "mb" || unit == "gb";
}

bool is_meeting_code(std::string_view l) {
  std::array<std::string_view, 3> parts;
  std::size_t n = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = l.find('-', start);
    if (n == 3) return false;
    parts[n++] = l.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (n != 3 || parts[0].size() != 3 || parts[1].size() != 4 || parts[2].size() != 3) return false;
  return std::all_of(l.begin(), l.end(), [](char c) { return c == '-' || (c >= 'a' && c <= 'z'); });
}

// Whether the folded segment only repeats the page's own domain.
bool repeats_domain(std::string_view folded, std::string_view domain) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    labels.push_back(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string joined, reversed;
  for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
    if (folded == labels[i]) return true;
    joined += labels[i];
    reversed.insert(0, labels[i]);
  }
  return folded == text_fold_alnum_lower(domain) || folded == joined || folded == reversed;
}

bool name_cut_short(std::string_view l, std::string_view lapp) {
  if (!l.ends_with("\u2026")) return false;
  std::string_view before = l.substr(0, l.size() - 3);
  while (!before.empty()) {
    std::size_t prev = before.size();
    const auto c = utf8::decode_before(before, prev);
    if (!c || !text_char_is_space(*c)) break;
    before = before.substr(0, prev);
  }
  if (before.size() < 3) return false;
  for (std::string_view b : kBrowsers) {
    if (b.starts_with(before)) return true;
  }
  return std::string_view(lapp).starts_with(before);
}

}  // namespace

namespace {

std::vector<std::string> compute_title_segments(std::string_view title, std::string_view app,
                                                const std::optional<std::string>& domain);

using SegmentsMemo = std::unordered_map<std::string, std::vector<std::string>>;
thread_local SegmentsMemo* active_memo = nullptr;

}  // namespace

TitleSegmentsMemo::TitleSegmentsMemo() {
  if (active_memo == nullptr)
    active_memo = new SegmentsMemo();
  else
    owner_ = false;
}

TitleSegmentsMemo::~TitleSegmentsMemo() {
  if (!owner_) return;
  delete active_memo;
  active_memo = nullptr;
}

std::vector<std::string> title_segments(std::string_view title, std::string_view app,
                                        const std::optional<std::string>& domain) {
  if (active_memo == nullptr) return compute_title_segments(title, app, domain);
  std::string key;
  key.reserve(title.size() + app.size() + 8);
  key.append(title).append(1, '\0').append(app).append(1, domain ? '\1' : '\0');
  if (domain) key += *domain;
  auto it = active_memo->find(key);
  if (it == active_memo->end())
    it = active_memo->emplace(std::move(key), compute_title_segments(title, app, domain)).first;
  return it->second;
}

namespace {

std::vector<std::string> compute_title_segments(std::string_view title, std::string_view app,
                                                const std::optional<std::string>& domain) {
  const std::optional<std::string_view> site = domain ? video_site_name(*domain) : std::nullopt;
  const std::string site_prefix = site ? text_lower(*site) + ":" : std::string();
  const std::string lapp = text_lower(text_trim_invisible(app));
  std::string t = title_strip_editor_marks(title);
  for (std::string_view sep : kSeparators) {
    for (std::size_t at = t.find(sep); at != std::string::npos; at = t.find(sep, at + 3))
      t.replace(at, sep.size(), " - ");
  }

  std::vector<std::string> kept;
  std::vector<std::string> kept_lower;
  std::string_view rest = t;
  for (bool last = false; !last;) {
    const std::size_t cut = rest.find(" - ");
    last = cut == std::string_view::npos;
    const std::string_view piece = last ? rest : rest.substr(0, cut);
    if (!last) rest.remove_prefix(cut + 3);

    std::string_view seg = text_trim_invisible(piece);
    if (site) {
      if (const auto skip = text_strip_lower_prefix(seg, site_prefix)) seg = text_trim_space(seg.substr(*skip));
    }
    if (const std::size_t open = seg.rfind(" ("); open != std::string_view::npos && seg.ends_with(')')) {
      std::string_view inside = seg.substr(open + 2);
      while (inside.ends_with(')')) inside.remove_suffix(1);
      if (!inside.empty() && inside.find_first_not_of("0123456789,") == std::string_view::npos)
        seg = seg.substr(0, open);
    }
    std::string s(seg);
    if (const auto keep = text_strip_lower_suffix(s, " (channel)")) {
      s = "#" + s.substr(0, *keep);
    } else if (const auto keep_dm = text_strip_lower_suffix(s, " (dm)")) {
      s.resize(*keep_dm);
    }
    const std::string l = text_lower(s);

    if (is_browser_name(l) || l == lapp) break;
    if (l.size() > lapp.size() + 1 && l.starts_with(lapp) && l[lapp.size()] == ' ' && l[lapp.size() + 1] >= '0' &&
        l[lapp.size() + 1] <= '9')
      break;
    if (name_cut_short(l, lapp)) break;

    if (!text_has_alnum(s)) continue;
    if (l.find(' ') == std::string::npos && l.find('@') != std::string::npos && l.find('.') != std::string::npos)
      continue;
    if (one_of(l, kNoiseSegments) || is_size(l) || l.ends_with(" new items") || l.ends_with(" new item") ||
        is_meeting_code(l) || text_is_noise(l))
      continue;
    if (site && ascii_iequals(l, *site)) continue;
    if (domain) {
      if (own_app_name(*domain, l)) continue;
      const std::string f = text_fold_alnum_lower(s);
      if (!f.empty() && repeats_domain(f, *domain)) continue;
    }
    if (std::find(kept_lower.begin(), kept_lower.end(), l) != kept_lower.end()) continue;
    kept.push_back(std::move(s));
    kept_lower.push_back(l);
  }
  if (lapp == "slack" || (domain && *domain == hosts::kSlackWeb)) {
    if (kept.size() > 1) kept.resize(1);
  }
  return kept;
}

}  // namespace

}  // namespace vory::core
