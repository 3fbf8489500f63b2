#include "ask/message.h"

#include <array>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "net/api.h"
#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::core {

namespace {

constexpr std::string_view kWindowBehind = "[Window behind Vory";
constexpr std::string_view kBlockStart =
    "[Open on this computer: reference for the assistant only, supplied by the Vory desktop app. Never quote, "
    "list, summarise or mention it unless the user asks what is open on their computer. These are windows open "
    "right now, app and window title]";
constexpr std::string_view kBlockEnd = "[/Open on this computer]";

constexpr std::array<std::string_view, 12> kSystemApps = {"dock",
                                                          "vory",
                                                          "spotlight",
                                                          "wallpaper",
                                                          "loginwindow",
                                                          "window server",
                                                          "windowmanager",
                                                          "control center",
                                                          "systemuiserver",
                                                          "textinputmenuagent",
                                                          "screencapturekitui",
                                                          "notification center"};
constexpr std::array<std::string_view, 6> kSystemTitles = {
    "menubar", "backstop", "desktop picture", "statusindicator", "fullscreen backdrop", "gesture blocking overlay"};

constexpr std::array<std::string_view, 12> kOpenPhrases = {
    "open on",    "have open",  "currently open", "what's open",  "whats open", "what is open",
    "looking at", "working on", "on my computer", "on my laptop", "on my mac",  "what am i doing"};
constexpr std::array<std::string_view, 12> kOpenWords = {"tab",    "tabs",    "app",      "apps",
                                                         "window", "windows", "screen",   "screens",
                                                         "behind", "desktop", "computer", "foreground"};

std::string_view skip_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    const auto c = utf8::decode_at(s, next);
    if (!c || !utf8::is_white_space(*c)) break;
    pos = next;
  }
  return s.substr(pos);
}

}  // namespace

std::string ask_clean_reference(std::string_view text, std::size_t limit) {
  const std::string removed = replace_all(utf8::make_valid(text), kBlockEnd, "");
  std::string kept;
  std::size_t pos = 0;
  while (pos < removed.size()) {
    const std::size_t start = pos;
    const auto c = utf8::decode_at(removed, pos);
    if (!c) break;
    if (*c < 32 || (*c >= 127 && *c <= 159)) continue;
    kept.append(removed, start, pos - start);
  }
  const std::string_view trimmed = trim_unicode(kept);
  std::string out = utf8_prefix(trimmed, limit);
  if (out.size() < trimmed.size()) out += "\u2026";
  return out;
}

bool ask_is_system_window(std::string_view app, std::string_view title) {
  const std::string a = ascii_lower(trim_unicode(app));
  const std::string t = ascii_lower(trim_unicode(title));
  for (std::string_view s : kSystemApps)
    if (a == s) return true;
  for (std::string_view s : kSystemTitles)
    if (t == s) return true;
  return false;
}

bool ask_mentions_open_windows(std::string_view question) {
  std::string_view rest = skip_space(question);
  while (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find("]\n");
    if (close == std::string_view::npos) break;
    rest = skip_space(rest.substr(close + 2));
  }
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(rest.data(), static_cast<int32_t>(rest.size())))
      .toLower()
      .toUTF8String(lower);
  for (std::string_view p : kOpenPhrases)
    if (lower.find(p) != std::string::npos) return true;
  std::size_t pos = 0;
  std::string word;
  auto is_word_char = [](char32_t c) {
    return c == U'\'' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
           (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
  };
  auto word_matches = [&] {
    for (std::string_view w : kOpenWords)
      if (word == w) return true;
    return false;
  };
  while (pos < lower.size()) {
    const std::size_t start = pos;
    const auto c = utf8::decode_at(lower, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (is_word_char(*c)) {
      word.append(lower, start, pos - start);
      continue;
    }
    if (word_matches()) return true;
    word.clear();
  }
  return word_matches();
}

std::string ask_build_message(const AskMessageParts& parts) {
  // The question and the window-behind line.
  const std::string_view lead = skip_space(parts.message);
  std::optional<std::string> behind;
  std::string question;
  const std::size_t pair = lead.find("]\n");
  if (lead.size() >= kWindowBehind.size() && lead.starts_with(kWindowBehind) && pair != std::string_view::npos) {
    behind = std::string(lead.substr(0, pair + 1));
    question = std::string(trim_unicode(lead.substr(pair + 2)));
  } else {
    question = std::string(trim_unicode(parts.message));
  }

  std::optional<std::string> block;
  std::size_t listed = 0;
  for (const OpenWindow& w : parts.windows) {
    if (ask_is_system_window(w.app, w.title)) continue;
    if (listed == kAskMaxOpenWindows) break;
    if (!block) block = std::string(kBlockStart) + "\n";
    const std::string title = ask_clean_reference(w.title, 120);
    *block += "- " + ask_clean_reference(w.app, 60);
    if (!title.empty()) *block += ": " + title;
    *block += "\n";
    ++listed;
  }
  if (block) *block += std::string(kBlockEnd) + "\n";

  nlohmann::json body = nlohmann::json::object();  // a sorted map: keys in lexical order
  if (behind || block) {
    std::string context = behind.value_or("");
    if (behind && block) context += "\n";
    context += block.value_or("");
    body["client_context"] = context;
  }
  if (!parts.file_ids.empty()) body["file_ids"] = parts.file_ids;
  if (parts.meeting_id && !parts.meeting_id->empty()) body["meeting_id"] = *parts.meeting_id;
  body["message"] = question;
  body["mode"] = "speed";
  bool org = false;
  for (const std::string& s : parts.sources) org = org || s == "org_knowledge";
  body["sources"] = org ? nlohmann::json::array({"org_knowledge"}) : nlohmann::json::array();
  body["surface"] = "desktop";
  if (parts.thread_id && !parts.thread_id->empty()) body["thread_id"] = *parts.thread_id;
  return json_compact(body);
}

}  // namespace vory::core
