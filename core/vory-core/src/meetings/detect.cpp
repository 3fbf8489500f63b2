#include "detect.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "meetings/links.h"
#include "text/text.h"
#include "text/timestamp.h"
#include "vory/base/utf8.h"

namespace vory::core {

namespace {

struct AppRow {
  std::string_view key;
  std::string_view display;
};

// Searched in this order; the row is the app's rank. The first fourteen are application bundle ids,
// which keep their ranks although a lower-cased name can only meet the ones without capitals. The rows
// after the 25th are names the browsers go by on Linux.
constexpr std::array<AppRow, 28> kMeetingApps = {{
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams", "Teams"},
    {"com.google.Chrome", "Chrome"},
    {"com.microsoft.edgemac", "Edge"},
    {"com.apple.Safari", "Safari"},
    {"com.apple.WebKit", "Safari"},
    {"org.mozilla.firefox", "Firefox"},
    {"company.thebrowser.Browser", "Arc"},
    {"com.brave.Browser", "Brave"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"Cisco-Systems.Spark", "Webex"},
    {"com.hnc.Discord", "Discord"},
    {"com.apple.FaceTime", "FaceTime"},
    {"zoom", "Zoom"},
    {"ms-teams", "Teams"},
    {"teams", "Teams"},
    {"chrome", "Chrome"},
    {"msedge", "Edge"},
    {"firefox", "Firefox"},
    {"brave", "Brave"},
    {"slack", "Slack"},
    {"webex", "Webex"},
    {"ciscocollabhost", "Webex"},
    {"discord", "Discord"},
    {"chromium", "Chrome"},
    {"google-chrome", "Chrome"},
    {"microsoft-edge", "Edge"},
}};

constexpr int kBrowserRankPenalty = 100;
// From 5 minutes before an event's start to 15 minutes after it, the event may be the running meeting.
constexpr std::int64_t kEventEarlyMs = 300'000;
constexpr std::int64_t kEventLateMs = 900'000;

constexpr std::string_view kEnDash = "\u2013";

bool is_space_at(std::string_view s, std::size_t pos, std::size_t& len) {
  std::size_t p = pos;
  auto c = utf8::decode_at(s, p);
  if (!c || !utf8::is_white_space(*c)) return false;
  len = p - pos;
  return true;
}

// Removes trailing white space and the speaker symbols tabs show while they play sound.
std::string_view trim_end_spaces_and_speakers(std::string_view s) {
  for (;;) {
    std::size_t end = s.size();
    auto c = utf8::decode_before(s, end);
    if (!c || !(utf8::is_white_space(*c) || *c == 0x1F507 || *c == 0x1F50A)) return s;
    s = s.substr(0, end);
  }
}

std::string_view trim_start_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_space_at(s, 0, len)) s.remove_prefix(len);
  return s;
}

std::string clean_window_title(std::string_view raw) {
  std::string_view t = trim_unicode(raw);
  static constexpr std::array<std::string_view, 7> kBrowserSuffixes = {" - Google Chrome",
                                                                       " \u2013 Google Chrome",
                                                                       " - Microsoft Edge",
                                                                       " - Microsoft\u200b Edge",
                                                                       " \u2014 Mozilla Firefox",
                                                                       " - Brave",
                                                                       " - Arc"};
  for (std::string_view suffix : kBrowserSuffixes) {
    if (t.ends_with(suffix)) t.remove_suffix(suffix.size());
  }
  t = trim_end_spaces_and_speakers(t);
  while (t.ends_with(" - Audio playing")) t.remove_suffix(std::string_view(" - Audio playing").size());
  return std::string(t);
}

// Words split at white space and at en dashes.
std::vector<std::string_view> title_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (is_space_at(s, i, len) || (s.substr(i).starts_with(kEnDash) && (len = kEnDash.size()))) {
      if (i > start) words.push_back(s.substr(start, i - start));
      i += len;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) words.push_back(s.substr(start));
  return words;
}

bool is_meet_code(std::string_view word) {
  int parts = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= word.size(); ++i) {
    if (i == word.size() || word[i] == '-') {
      const std::size_t n = i - start;
      if (n < 3 || n > 4) return false;
      for (std::size_t j = start; j < i; ++j) {
        if (word[j] < 'a' || word[j] > 'z') return false;
      }
      ++parts;
      start = i + 1;
    }
  }
  return parts == 3;
}

std::string_view before(std::string_view s, std::string_view sep) {
  const std::size_t p = s.find(sep);
  return p == std::string_view::npos ? s : s.substr(0, p);
}

std::size_t word_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t len = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    if (is_space_at(s, i, len)) {
      in_word = false;
      i += len;
    } else {
      if (!in_word) ++n;
      in_word = true;
      ++i;
    }
  }
  return n;
}

std::string_view first_space_word(std::string_view s) {
  s = trim_start_unicode(s);
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_space_at(s, i, len)) return s.substr(0, i);
  }
  return s;
}

// The e-mail's local part cut before the first '-', '.' or '_'.
std::string email_stem(std::string_view email) {
  std::string_view local = before(email, "@");
  const std::size_t cut = local.find_first_of("-._");
  if (cut != std::string_view::npos) local = local.substr(0, cut);
  return std::string(local);
}

std::string upper_first_ascii(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

std::string detect_process_key(std::string_view process) {
  std::string name = ascii_lower(process);
  while (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool meeting_app_is_browser(std::string_view display) {
  return display == "Arc" || display == "Edge" || display == "Brave" || display == "Chrome" || display == "Safari" ||
         display == "Firefox";
}

std::optional<MeetingApp> meeting_app_for(std::string_view name) {
  for (std::size_t i = 0; i < kMeetingApps.size(); ++i) {
    if (name.starts_with(kMeetingApps[i].key)) {
      const int rank =
          static_cast<int>(i) + (meeting_app_is_browser(kMeetingApps[i].display) ? kBrowserRankPenalty : 0);
      return MeetingApp{kMeetingApps[i].display, rank};
    }
  }
  return std::nullopt;
}

std::optional<TitleMatch> detect_meeting_from_title(const WindowEntry& window) {
  static constexpr std::array<std::string_view, 4> kOwnProcesses = {"vory meeting", "vory.exe", "electron", "vory"};
  for (std::string_view own : kOwnProcesses) {
    if (ascii_iequals(window.process, own)) return std::nullopt;
  }
  const std::string title = clean_window_title(window.title);
  if (title.empty()) return std::nullopt;
  const std::string_view t = title;

  // A Google Meet code such as abc-defg-hij.
  for (std::string_view word : title_words(t)) {
    if (!is_meet_code(word)) continue;
    if (t.find("Meet") != std::string_view::npos) {
      return TitleMatch{title, "Meet", fmt::format("https://{}/{}", kGoogleMeetHost, word)};
    }
    break;
  }

  // A Google Meet tab: "Meet - <name>".
  if ((t.size() >= 7 && t.starts_with("Meet - ")) || (t.size() >= 9 && t.starts_with("Meet \u2013 "))) {
    std::string_view rest = t.substr(t.find(' ') + 1);
    for (;;) {
      if (rest.starts_with(' ') || rest.starts_with('-')) {
        rest.remove_prefix(1);
      } else if (rest.starts_with(kEnDash)) {
        rest.remove_prefix(kEnDash.size());
      } else {
        break;
      }
    }
    if (!rest.empty() && rest != "Google Meet") return TitleMatch{std::string(rest), "Meet", std::nullopt};
  }

  if (t == "Zoom Meeting" || t == "Zoom Webinar" || t.starts_with("Zoom Meeting ") || t.starts_with("Zoom Webinar "))
    return TitleMatch{title, "Zoom", std::nullopt};

  if (t.size() > 12 && (t.ends_with("| Microsoft Teams") || t.ends_with("| Microsoft Teams (work or school)"))) {
    std::string_view part = trim_unicode(before(t, "|"));
    const std::string lower = ascii_lower(part);
    if (lower.starts_with("meeting") || lower.starts_with("call") || lower.starts_with("(meeting)") ||
        lower.find(" meeting") != std::string::npos) {
      while (part.starts_with("(Meeting)")) part = trim_start_unicode(part.substr(9));
      return TitleMatch{std::string(trim_unicode(part)), "Teams", std::nullopt};
    }
  }

  if (t.find("Webex") != std::string_view::npos &&
      (t.find("Meeting") != std::string_view::npos || t.find("meeting") != std::string_view::npos) &&
      !t.starts_with("Webex Home"))
    return TitleMatch{title, "Webex", std::nullopt};

  if (ascii_iequals(window.process, "slack") || (t.size() >= 7 && t.ends_with("- Slack"))) {
    std::size_t at = t.find("Huddle");
    if (at == std::string_view::npos) at = t.find("huddle");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim_unicode(before(before(t.substr(at), " - "), " | "));
    if (name.empty()) return std::nullopt;
    return TitleMatch{std::string(name), "Slack", std::nullopt};
  }
  return std::nullopt;
}

std::optional<std::string> rewrite_one_to_one_title(std::string_view event_title,
                                                    const std::vector<Attendee>& attendees,
                                                    const std::optional<std::string>& user_name,
                                                    const std::optional<std::string>& user_email) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {
      "meeting with ", "call with ", "sync with ", "chat with ", "1:1 with ", "catch up with ", "catch-up with "};
  const std::string_view trimmed = trim_unicode(event_title);
  const std::string lower = ascii_lower(trimmed);
  std::optional<std::string_view> prefix;
  for (std::string_view p : kPrefixes) {
    if (lower.starts_with(p)) {
      prefix = p;
      break;
    }
  }
  if (!prefix) return std::nullopt;
  const std::string_view rest = trim_unicode(trimmed.substr(prefix->size()));
  const std::string first = ascii_lower(first_space_word(rest));
  const std::string user_first = user_name ? ascii_lower(first_space_word(*user_name)) : std::string();
  const std::string user_stem = user_email ? ascii_lower(email_stem(*user_email)) : std::string();
  const bool names_user =
      !first.empty() && ((!user_first.empty() && first == user_first) || (!user_stem.empty() && first == user_stem));
  if (!names_user || word_count(rest) >= 4) return std::nullopt;

  std::vector<std::string> names;
  const std::string own_email = user_email ? ascii_lower(*user_email) : std::string();
  for (const Attendee& a : attendees) {
    if (a.email && !own_email.empty() && ascii_lower(*a.email) == own_email) continue;
    if (!a.name && !a.email) continue;
    std::string name;
    if (a.name) {
      name = std::string(first_space_word(*a.name));
      if (name.empty()) name = *a.name;
    } else {
      name = upper_first_ascii(email_stem(*a.email));
    }
    if (name.empty() || (!user_first.empty() && ascii_lower(name) == user_first)) continue;
    names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  std::string list;
  if (names.size() == 1) {
    list = names[0];
  } else if (names.size() == 2) {
    list = fmt::format("{} and {}", names[0], names[1]);
  } else {
    list = fmt::format("{}, {} and {} others", names[0], names[1], names.size() - 2);
  }
  // The prefix as written, its first letter upper-cased.
  std::string head(trimmed.substr(0, prefix->size()));
  return upper_first_ascii(std::move(head)) + list;
}

std::optional<DetectedMeeting> match_detected_meeting(const std::optional<DetectedMeeting>& audio_hit,
                                                      const std::vector<WindowEntry>& windows,
                                                      const std::vector<Event>& events, std::int64_t now_ms,
                                                      const std::optional<std::string>& user_name,
                                                      const std::optional<std::string>& user_email) {
  std::optional<TitleMatch> window_match;
  for (const WindowEntry& w : windows) {
    if ((window_match = detect_meeting_from_title(w))) break;
  }
  if (!audio_hit) return std::nullopt;
  DetectedMeeting d = *audio_hit;

  struct Candidate {
    const Event* event;
    std::int64_t distance;
  };
  std::vector<Candidate> candidates;
  for (const Event& e : events) {
    if (!calendar_event_accepted(e) || !e.conference_url || !e.start) continue;
    const std::optional<std::int64_t> start = parse_timestamp(*e.start);
    if (!start || *start - kEventEarlyMs > now_ms || now_ms > *start + kEventLateMs) continue;
    candidates.push_back({&e, *start > now_ms ? *start - now_ms : now_ms - *start});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });

  const bool browser = meeting_app_is_browser(d.app);
  const Event* chosen = nullptr;
  for (const Candidate& c : candidates) {
    const std::optional<std::string> p = meeting_platform_from_url(*c.event->conference_url);
    if ((browser && p == "Meet") || (!browser && p == d.app)) {
      chosen = c.event;
      break;
    }
  }
  if (!chosen && browser && !candidates.empty()) chosen = candidates.front().event;

  if (window_match && (window_match->platform == d.app ||
                       (browser && (window_match->platform == "Meet" || window_match->platform == "Teams")))) {
    d.sources.emplace_back("window");
    if (d.app != window_match->platform) {
      d.process = d.app;
      d.app = window_match->platform;
    }
    d.title = window_match->title;
    if (!d.url) d.url = window_match->link;
  }

  if (chosen) {
    d.sources.emplace_back("calendar");
    if (chosen->title) {
      std::optional<std::string> rewritten = rewrite_one_to_one_title(
          *chosen->title, calendar_attendees_from_json(chosen->attendees), user_name, user_email);
      d.event_title = rewritten ? std::move(rewritten) : chosen->title;
    }
    if (!d.title) d.title = d.event_title;
    d.event_key = meeting_hint_key(*chosen);
    if (!d.url) d.url = meeting_link_parse(*chosen->conference_url);
  }
  const bool audio = std::find(d.sources.begin(), d.sources.end(), "audio") != d.sources.end();
  d.confirmed = audio && d.sources.size() > 1;
  return d;
}

std::vector<WindowEntry> list_titled_windows(platform::WindowList& windows) {
  std::vector<WindowEntry> out;
  for (platform::TitledWindow& w : windows.titled_windows()) {
    if (w.title.empty()) continue;
    out.push_back(WindowEntry{std::move(w.process), utf8::make_valid(w.title), w.pid});
  }
  return out;
}

std::optional<DetectedMeeting> detect_meeting(platform::AudioSessions& audio, platform::WindowList& windows,
                                              const std::vector<Event>& events, std::int64_t now_ms,
                                              const std::optional<std::string>& user_name,
                                              const std::optional<std::string>& user_email, std::uint32_t own_pid) {
  std::vector<std::string> names;
  for (const platform::AudioSession& s : audio.active_capture_sessions()) {
    if (s.pid == 0 || s.pid == own_pid) continue;
    std::string name = detect_process_key(utf8::make_valid(s.process));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  std::optional<MeetingApp> best;
  for (const std::string& name : names) {
    std::optional<MeetingApp> app = meeting_app_for(name);
    if (app && (!best || app->rank < best->rank)) best = app;
  }
  if (!best) return std::nullopt;
  DetectedMeeting hit;
  hit.app = std::string(best->display);
  hit.sources = {"audio"};
  return match_detected_meeting(hit, list_titled_windows(windows), events, now_ms, user_name, user_email);
}

}  // namespace vory::core
