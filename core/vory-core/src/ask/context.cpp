#include "ask/context.h"

#include <algorithm>
#include <set>

#include "ask/message.h"
#include "meetings/detect.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {

namespace {

using Table = std::vector<std::string_view>;

// Besides the names the fixed tables give, the process names these apps have on Linux.
const Table kMeetingIds = {"us.zoom.xos",         "com.apple.facetime", "com.cisco.webexmeetingsapp",
                           "cisco-systems.spark", "co.teamport.around", "com.whereby"};
const Table kMeetingNames = {
    "zoom",        "webex",          "around", "zoom.us", "whereby", "facetime", "cisco webex meetings",
    "zoomwebview", "teams-for-linux"};
const Table kMeetingAddresses = {"meet.google.com/",    "zoom.us/j/",
                                 "zoom.us/wc/",         "teams.microsoft.com/l/meetup-join",
                                 "teams.live.com/meet", "whereby.com/"};
const Table kSheetIds = {"com.microsoft.excel", "com.apple.iwork.numbers", "org.libreoffice.script"};
const Table kSheetNames = {"excel", "numbers", "microsoft excel", "libreoffice calc", "localc", "gnumeric"};
const Table kDocIds = {"com.microsoft.word",       "com.apple.iwork.pages",  "notion.id",
                       "com.apple.textedit",       "com.adobe.acrobat",      "md.obsidian",
                       "com.microsoft.powerpoint", "com.apple.iwork.keynote"};
const Table kDocNames = {"word",
                         "pages",
                         "notion",
                         "winword",
                         "acrobat",
                         "keynote",
                         "textedit",
                         "obsidian",
                         "powerpnt",
                         "powerpoint",
                         "adobe acrobat",
                         "microsoft word",
                         "microsoft powerpoint",
                         "soffice.bin",
                         "lowriter",
                         "abiword",
                         "evince",
                         "okular"};
const Table kMailIds = {"com.apple.mail",
                        "com.microsoft.outlook",
                        "com.superhuman.electron",
                        "com.readdle.smartemail-mac",
                        "com.mimestream.mimestream",
                        "com.google.gmail",
                        "olk"};
const Table kMailNames = {"olk",           "mail",
                          "spark",         "outlook",
                          "superhuman",    "mimestream",
                          "spark desktop", "microsoft outlook",
                          "thunderbird",   "thunderbird-bin",
                          "evolution",     "geary"};
const Table kCodeIds = {"com.microsoft.vscode",  "com.todesktop.230313mzl4w4u92",
                        "dev.zed.zed",           "com.apple.dt.xcode",
                        "com.jetbrains.",        "com.sublimetext.",
                        "com.apple.terminal",    "com.googlecode.iterm2",
                        "dev.warp.warp",         "com.mitchellh.ghostty",
                        "net.kovidgoyal.kitty",  "io.alacritty",
                        "com.github.wez.wezterm"};
const Table kCodeNames = {"zed",
                          "cmd",
                          "code",
                          "warp",
                          "xcode",
                          "iterm",
                          "kitty",
                          "rider",
                          "cursor",
                          "iterm2",
                          "goland",
                          "ghostty",
                          "wezterm",
                          "pycharm",
                          "terminal",
                          "webstorm",
                          "alacritty",
                          "powershell",
                          "sublime text",
                          "intellij idea",
                          "android studio",
                          "windowsterminal",
                          "visual studio code",
                          "code-oss",
                          "codium",
                          "gnome-terminal-server",
                          "konsole",
                          "xterm",
                          "tilix",
                          "xfce4-terminal",
                          "terminator",
                          "sublime_text",
                          "emacs",
                          "gvim"};
const Table kBrowserIds = {"com.google.chrome",       "com.apple.safari",   "org.mozilla.firefox",
                           "com.microsoft.edgemac",   "com.brave.browser",  "company.thebrowser.browser",
                           "com.operasoftware.opera", "com.vivaldi.vivaldi"};
const Table kBrowserNames = {"arc",
                             "edge",
                             "brave",
                             "opera",
                             "chrome",
                             "safari",
                             "msedge",
                             "firefox",
                             "vivaldi",
                             "google chrome",
                             "brave browser",
                             "microsoft edge",
                             "mozilla firefox",
                             "chromium",
                             "chromium-browser",
                             "firefox-esr",
                             "firefox-bin",
                             "google-chrome",
                             "google-chrome-stable",
                             "brave-browser",
                             "microsoft-edge",
                             "vivaldi-bin",
                             "epiphany",
                             "falkon"};
const Table kSiteDocs = {"word",       "quip",        "coda",          "notion",        "powerpoint",
                         "confluence", "google docs", "google slides", "dropbox paper", "microsoft word"};
const Table kSiteMail = {"mail", "gmail", "outlook", "superhuman", "yahoo mail", "proton mail"};
const Table kSiteSheets = {"excel", "airtable", "smartsheet", "excel online", "google sheets", "microsoft excel"};
const Table kSheetExt = {".xlsx", ".xls", ".csv", ".numbers", ".ods"};
const Table kDocExt = {".docx", ".doc", ".pages", ".pdf", ".odt", ".pptx", ".key"};
const Table kCutExt = {".xlsx", ".xls", ".csv",  ".numbers", ".ods", ".docx", ".doc", ".pages",
                       ".pdf",  ".odt", ".pptx", ".key",     ".txt", ".md",   ".rtf"};
// Compared exactly. "vory" is this program's own process on Linux.
const Table kPassedOver = {"Dock", "Vory", "Window Server", "Control Center", "SystemUIServer", "Notification Center",
                           "vory"};

constexpr int kMinWidth = 200;
constexpr int kMinHeight = 150;
constexpr int kCaptureBound = 1600;
constexpr int kJpegWidth = 1600;
constexpr int kJpegQuality = 72;

bool in(std::string_view v, const Table& t) { return std::find(t.begin(), t.end(), v) != t.end(); }

std::string lower_trim(std::string_view s) { return ascii_lower(trim_unicode(s)); }

bool kind_matches(const FrontmostWindow& app, const Table& ids, const Table& names) {
  return app_id_in_table(lower_trim(app.app_id), ids) || in(daylog_normalise(app.app_name), names);
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

// Whether the user allows the window to be seen: neither this program nor anything excluded.
bool window_allowed(const FrontmostWindow& w, const std::vector<std::string>& excluded, std::uint32_t own_pid) {
  return !daylog_excluded_apps(w, excluded, own_pid).excluded();
}

}  // namespace

nlohmann::ordered_json ask_context_json(const std::optional<AskContext>& c) {
  if (!c) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["app"] = c->app;
  out["title"] = c->title ? nlohmann::ordered_json(*c->title) : nlohmann::ordered_json(nullptr);
  out["kind"] = c->kind;
  out["site"] = c->site ? nlohmann::ordered_json(*c->site) : nlohmann::ordered_json(nullptr);
  return out;
}

bool app_id_in_table(std::string_view id, const std::vector<std::string_view>& table) {
  if (id.empty()) return false;
  for (std::string_view e : table) {
    if (id == e) return true;
    if (id.size() > e.size() && id.starts_with(e) && id[e.size()] == '.') return true;
    if (e.ends_with('.') && id.starts_with(e)) return true;
  }
  return false;
}

bool title_has_extension(std::string_view lower_title, const std::vector<std::string_view>& extensions) {
  std::size_t pos = 0;
  std::string piece;
  auto check = [&] {
    for (std::string_view e : extensions)
      if (piece.ends_with(e)) return true;
    return false;
  };
  while (pos < lower_title.size()) {
    const std::size_t start = pos;
    const auto c = utf8::decode_at(lower_title, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (utf8::is_white_space(*c)) {
      if (check()) return true;
      piece.clear();
    } else {
      piece.append(lower_title.substr(start, pos - start));
    }
  }
  return check();
}

bool ask_context_is_browser(const FrontmostWindow& app) {
  return app_id_in_table(lower_trim(app.app_id), kBrowserIds) || in(daylog_normalise(app.app_name), kBrowserNames);
}

bool ask_is_system_window_type(platform::WindowType type) {
  using T = platform::WindowType;
  switch (type) {
    case T::desktop:
    case T::dock:
    case T::notification:
    case T::tooltip:
    case T::menu:
    case T::dropdown_menu:
    case T::popup_menu:
      return true;
    default:
      return false;
  }
}

std::optional<FrontmostWindow> ask_window_behind(const std::vector<platform::TitledWindow>& windows,
                                                 std::uint32_t own_pid) {
  for (const platform::TitledWindow& w : windows) {
    if (w.pid == own_pid || ask_is_system_window_type(w.type)) continue;
    const std::string_view name = trim_unicode(w.process);
    if (name.empty() || in(name, kPassedOver)) continue;
    return FrontmostWindow{"", std::string(name), std::nullopt, w.pid};
  }
  return std::nullopt;
}

std::optional<AskContext> ask_context_read(std::optional<FrontmostWindow> front,
                                           const std::vector<platform::TitledWindow>& windows,
                                           const std::vector<std::string>& excluded, std::uint32_t own_pid) {
  if (!front || !front->pid) return std::nullopt;
  if (daylog_excluded_apps(*front, {}, own_pid).reason == "self") {
    front = ask_window_behind(windows, own_pid);
    if (!front) return std::nullopt;
  }
  if (!front->title || trim_unicode(*front->title).empty()) {
    front->title.reset();
    for (const platform::TitledWindow& w : windows) {
      if (w.pid == front->pid && !ask_is_system_window_type(w.type) && !trim_unicode(w.title).empty()) {
        front->title = w.title;
        break;
      }
    }
  }
  if (!window_allowed(*front, excluded, own_pid)) return std::nullopt;

  const bool browser = ask_context_is_browser(*front);
  std::string app(trim_unicode(front->app_name));
  if (app.empty()) app = std::string(trim_unicode(front->app_id));
  const auto [label, cleaned] = daylog_clean_window_title(*front);
  std::optional<std::string> site;
  if (browser && !label.empty() && ascii_lower(label) != ascii_lower(app)) site = label;

  const std::string raw_title(front->title ? trim_unicode(*front->title) : std::string_view());
  const std::string lower_title = ascii_lower(raw_title);
  std::string kind;
  if (kind_matches(*front, kMeetingIds, kMeetingNames)) {
    kind = "meeting";
  } else if (!raw_title.empty() &&
             detect_meeting_from_title(WindowEntry{front->app_name, raw_title, front->pid.value_or(0)})) {
    kind = "meeting";
  } else if (std::any_of(kMeetingAddresses.begin(), kMeetingAddresses.end(),
                         [&](std::string_view a) { return lower_title.find(a) != std::string::npos; })) {
    kind = "meeting";
  } else if (kind_matches(*front, kSheetIds, kSheetNames)) {
    kind = "spreadsheet";
  } else if (kind_matches(*front, kDocIds, kDocNames)) {
    kind = "document";
  } else if (kind_matches(*front, kMailIds, kMailNames)) {
    kind = "mail";
  } else if (kind_matches(*front, kCodeIds, kCodeNames)) {
    kind = "code";
  } else if (browser && site && in(ascii_lower(*site), kSiteDocs)) {
    kind = "document";
  } else if (browser && site && in(ascii_lower(*site), kSiteMail)) {
    kind = "mail";
  } else if (browser && site && in(ascii_lower(*site), kSiteSheets)) {
    kind = "spreadsheet";
  } else if (title_has_extension(lower_title, kSheetExt)) {
    kind = "spreadsheet";
  } else if (title_has_extension(lower_title, kDocExt)) {
    kind = "document";
  } else {
    kind = browser ? "browser" : "other";
  }

  std::string shown(trim_unicode(cleaned));
  for (std::string_view ext : kCutExt) {
    if (shown.size() > ext.size() && ends_with_ci(shown, ext)) {
      shown = std::string(trim_unicode(std::string_view(shown).substr(0, shown.size() - ext.size())));
      break;
    }
  }
  std::optional<std::string> title;
  if (!shown.empty() && ascii_lower(shown) != ascii_lower(app)) title = shown;
  return AskContext{app, title, kind, site};
}

AskCapture ask_capture_behind(const AskScreenLayers& layers, bool want_windows) {
  AskCapture out;
  const std::vector<platform::TitledWindow> titled =
      layers.windows ? layers.windows->titled_windows() : std::vector<platform::TitledWindow>{};

  // The picture: the window the user works in, which on this system is the one behind the panel.
  std::optional<FrontmostWindow> target = layers.front;
  if (target &&
      (target->pid == layers.own_pid || (!layers.own_app_id.empty() && target->app_id == layers.own_app_id))) {
    target = ask_window_behind(titled, layers.own_pid);
  }
  if (layers.capture && target && target->pid && target->pid != layers.own_pid && !ask_context_is_browser(*target) &&
      window_allowed(*target, layers.excluded, layers.own_pid)) {
    std::optional<platform::Frame> frame;
    try {
      if (layers.capture->supported()) {
        std::optional<platform::CaptureWindow> best;
        for (const platform::CaptureWindow& w : layers.capture->windows()) {
          if (w.pid != *target->pid || ask_is_system_window_type(w.type)) continue;
          if (w.width < kMinWidth || w.height < kMinHeight) continue;
          if (!best || w.width * w.height >= best->width * best->height) best = w;
        }
        if (best) frame = layers.capture->capture(best->handle, kCaptureBound);
      }
    } catch (const std::exception& e) {
      log::info("vory_desktop_lib::commands", "ask screen capture: {}", e.what());
      frame.reset();
    }
    // A frame that does not encode is simply no picture: nothing worth a log line.
    if (frame) {
      try {
        out.jpeg = platform::frame_to_jpeg(*frame, kJpegWidth, kJpegQuality);
      } catch (const std::exception&) {
        out.jpeg.reset();
      }
    }
  }

  if (!want_windows) return out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const platform::TitledWindow& w : titled) {
    if (out.windows.size() == kAskMaxOpenWindows) break;
    if (w.pid == layers.own_pid || trim_unicode(w.process).empty()) continue;
    if (ask_is_system_window_type(w.type) || ask_is_system_window(w.process, w.title)) continue;
    const FrontmostWindow as_app{"", w.process, w.title, w.pid};
    if (!window_allowed(as_app, layers.excluded, layers.own_pid)) continue;
    if (!seen.emplace(w.process, w.title).second) continue;
    out.windows.push_back(OpenWindow{w.process, w.title});
  }
  return out;
}

}  // namespace vory::core
