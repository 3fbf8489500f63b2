#include "daylog/privacy.h"

#include <algorithm>
#include <array>

#include "daylog/daylog.h"
#include "settings/prefs.h"
#include "search/search.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/platform/identity.h"

namespace vory::core {
namespace {

using namespace std::string_view_literals;

constexpr std::array kPasswordManagerIds = {
    "com.sinew.enpass"sv,           "com.nordpass.macos"sv,          "com.apple.passwords"sv,
    "com.bitwarden.desktop"sv,      "com.dashlane.dashlane"sv,       "com.lastpass.lastpass"sv,
    "com.mattreid.roboform"sv,      "com.1password.1password"sv,     "in.sinew.enpass-desktop"sv,
    "org.keepassxc.keepassxc"sv,    "me.proton.pass.electron"sv,     "com.1password.1password7"sv,
    "com.apple.keychainaccess"sv,   "com.agilebits.onepassword"sv,   "com.agilebits.onepassword7"sv,
    "com.agilebits.onepassword4"sv, "com.strongbox.mac.strongbox"sv, "com.dashlane.dashlanephonefinal"sv,
};

// The program names of password managers; the last five are what Debian's packages run as.
constexpr std::array kPasswordManagerNames = {
    "1password"sv,   "bitwarden"sv,   "dashlane"sv,        "lastpass"sv,
    "enpass"sv,      "keepass"sv,     "keychain access"sv, "passwords"sv,
    "nordpass"sv,    "proton pass"sv, "strongbox"sv,       "roboform"sv,
    "authy"sv,       "keeper"sv,      "keepassxc"sv,       "keeperpasswordmanager"sv,
    "proton-pass"sv, "seahorse"sv,    "kwalletmanager5"sv,
};

constexpr std::array kPrivateMarkers = {"private browsing"sv, "inprivate"sv, "incognito"sv, "(private)"sv,
                                        "private window"sv};

constexpr std::array kStreamingIds = {"com.apple.tv"sv, "com.netflix.netflix"sv, "com.spotify.client"sv};
constexpr std::array kStreamingNames = {"tv"sv,         "max"sv,         "zee5"sv,       "netflix"sv,
                                        "spotify"sv,    "disney+"sv,     "hotstar"sv,    "peacock"sv,
                                        "sonyliv"sv,    "jiocinema"sv,   "films & tv"sv, "jiohotstar"sv,
                                        "paramount+"sv, "prime video"sv, "movies & tv"sv};

// Browsers by identifier; the last three are the executables of Debian's Firefox, Chromium and Vivaldi.
constexpr std::array kBrowserIds = {"brave"sv,
                                    "opera"sv,
                                    "chrome"sv,
                                    "msedge"sv,
                                    "firefox"sv,
                                    "vivaldi"sv,
                                    "com.apple.safari"sv,
                                    "com.google.chrome"sv,
                                    "com.brave.browser"sv,
                                    "org.mozilla.firefox"sv,
                                    "com.vivaldi.vivaldi"sv,
                                    "com.microsoft.edgemac"sv,
                                    "com.google.chrome.beta"sv,
                                    "com.operasoftware.opera"sv,
                                    "com.google.chrome.canary"sv,
                                    "company.thebrowser.browser"sv,
                                    "com.apple.safaritechnologypreview"sv,
                                    "firefox-esr"sv,
                                    "chromium"sv,
                                    "vivaldi-bin"sv};
constexpr std::array kBrowserNames = {"arc"sv,           "edge"sv,          "brave"sv,          "opera"sv,
                                      "chrome"sv,        "safari"sv,        "firefox"sv,        "vivaldi"sv,
                                      "google chrome"sv, "brave browser"sv, "microsoft edge"sv, "mozilla firefox"sv};

constexpr std::array kMailChatNames = {"mail"sv,     "gmail"sv,      "slack"sv,          "teams"sv,
                                       "outlook"sv,  "discord"sv,    "whatsapp"sv,       "telegram"sv,
                                       "messages"sv, "superhuman"sv, "microsoft teams"sv};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// `name` is `entry`, or `entry` followed by a blank and more.
bool is_or_starts_word(std::string_view name, std::string_view entry) {
  return name == entry || (name.size() > entry.size() && name.starts_with(entry) && name[entry.size()] == ' ');
}

bool has_private_marker(std::string_view lower_title) {
  return std::any_of(kPrivateMarkers.begin(), kPrivateMarkers.end(),
                     [&](std::string_view m) { return lower_title.find(m) != std::string_view::npos; });
}

std::string_view own_id_prefix() {
  constexpr std::string_view id = platform::kApplicationIdentifier;
  return id.substr(0, id.size() - std::string_view("-meeting").size());
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view strip_leading_marks(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view m : {"*"sv, "\u2022"sv, "\u25CF"sv, "\u2731"sv}) {
      if (s.starts_with(m)) {
        s.remove_prefix(m.size());
        again = true;
      }
    }
  }
  return s;
}

std::string_view strip_trailing_marks(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view m : {"*"sv, "\u2022"sv}) {
      if (s.ends_with(m)) {
        s.remove_suffix(m.size());
        again = true;
      }
    }
  }
  return s;
}

std::string clean_piece(std::string_view raw) {
  std::string_view p = trim_unicode(raw);
  p = trim_unicode(strip_leading_marks(p));
  p = trim_unicode(strip_trailing_marks(p));
  if (p.starts_with('(')) {
    if (const std::size_t close = p.find(") "); close != std::string_view::npos && all_digits(p.substr(1, close - 1)))
      p.remove_prefix(close + 2);
  }
  if (p.ends_with(')')) {
    if (const std::size_t open = p.rfind(" ("); open != std::string_view::npos) {
      if (all_digits(p.substr(open + 2, p.size() - open - 3))) p = p.substr(0, open);
    }
  }
  return std::string(trim_unicode(p));
}

bool browser_name_part(std::string_view n) {
  return one_of(kBrowserNames, n) || n.starts_with("google chrome") || n.ends_with("mozilla firefox");
}

}  // namespace

std::string daylog_normalise(std::string_view text) { return unicode_lower(trim_unicode(text)); }

std::pair<bool, std::vector<std::string>> daylog_screen_settings(const Prefs& prefs) {
  bool enabled = true;
  std::vector<std::string> excluded;
  try {
    const nlohmann::ordered_json j = prefs_to_json_value(prefs);
    if (auto it = j.find("screen_activity"); it != j.end() && it->is_boolean()) enabled = it->get<bool>();
    if (auto it = j.find("screen_activity_excluded"); it != j.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_string()) excluded.push_back(e.get<std::string>());
      }
    }
  } catch (const std::exception&) {
    // The defaults: on, nothing excluded.
    log::warn_caught(kDaylogTarget, "reading the screen activity settings");
  }
  return {enabled, std::move(excluded)};
}

bool daylog_is_browser(const FrontmostWindow& window) {
  return one_of(kBrowserIds, daylog_normalise(window.app_id)) ||
         one_of(kBrowserNames, daylog_normalise(window.app_name));
}

ExclusionVerdict daylog_excluded_apps(const FrontmostWindow& window, const std::vector<std::string>& excluded,
                                      std::uint32_t own_pid) {
  const std::string id = daylog_normalise(window.app_id);
  const std::string name = daylog_normalise(window.app_name);
  const bool own_process = window.pid && *window.pid == own_pid && own_pid != 0;
  if (id.empty()) {
    if (name.empty()) return {"unknown"};
    if (own_process) return {"self"};
  } else {
    if (own_process) return {"self"};
    if (id.starts_with(own_id_prefix())) return {"self"};
  }
  if (is_or_starts_word(name, "vory")) return {"self"};
  if (one_of(kPasswordManagerIds, id)) return {"password-manager"};
  for (std::string_view entry : kPasswordManagerNames) {
    if (is_or_starts_word(name, entry)) return {"password-manager"};
  }
  for (const std::string& e : excluded) {
    const std::string n = daylog_normalise(e);
    if (n.empty()) continue;
    if (n == name || n == id) return {"excluded"};
  }
  const bool browser = daylog_is_browser(window);
  if (browser && has_private_marker(daylog_normalise(window.title.value_or("")))) return {"private-window"};
  ExclusionVerdict v;
  v.media = one_of(kStreamingIds, id) || one_of(kStreamingNames, name);
  if (!v.media && browser) {
    const auto [main, site] = daylog_split_title(window.title.value_or(""), window.app_name);
    v.media = site && one_of(kStreamingNames, daylog_normalise(*site));
  }
  return v;
}

std::pair<std::string, std::optional<std::string>> daylog_split_title(std::string_view title,
                                                                      std::string_view app_name) {
  std::string t(title);
  replace_all(t, " \u2014 ", " - ");
  replace_all(t, " \u2013 ", " - ");
  replace_all(t, " | ", " - ");
  std::vector<std::string> pieces;
  for (std::size_t pos = 0;;) {
    const std::size_t sep = t.find(" - ", pos);
    std::string p =
        clean_piece(std::string_view(t).substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
    if (!p.empty()) pieces.push_back(std::move(p));
    if (sep == std::string::npos) break;
    pos = sep + 3;
  }
  const std::string n = daylog_normalise(app_name);
  const auto noise = [&](const std::string& p) {
    const std::string q = daylog_normalise(p);
    return q == n || browser_name_part(q) || has_private_marker(q);
  };
  while (!pieces.empty() && noise(pieces.back())) pieces.pop_back();
  if (pieces.empty()) return {"", std::nullopt};
  if (pieces.size() == 1) return {pieces.front(), std::nullopt};
  return {pieces.front(), pieces.back()};
}

std::pair<std::string, std::string> daylog_clean_window_title(const FrontmostWindow& window) {
  const auto [main, site] = daylog_split_title(window.title.value_or(""), window.app_name);
  std::string app_label(trim_unicode(window.app_name));
  if (app_label.empty()) app_label = window.app_id;
  std::string label, title;
  if (!daylog_is_browser(window)) {
    label = app_label;
    title = main;
  } else if (site) {
    label = *site;
    title = main;
  } else if (one_of(kMailChatNames, daylog_normalise(main))) {
    label = main;
  } else {
    label = app_label;
    title = main;
  }
  label = text_clean_line(label, 40);
  title = text_clean_line(title, 80);
  const std::string nl = daylog_normalise(label);
  if (daylog_normalise(title) == nl || one_of(kMailChatNames, nl)) title.clear();
  return {label, title};
}

}  // namespace vory::core
