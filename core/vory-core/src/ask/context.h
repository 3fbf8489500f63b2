#pragma once
// What the user works in when the panel opens the assistant: the window behind the panel (this
// program's own windows take the focus here), its app, title, kind and site; the picture of that
// window and the list of open windows that a question may carry. Nothing the user excluded from screen
// activity, and nothing on the privacy exclusion list, is described, pictured or listed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ask/run.h"
#include "daylog/privacy.h"
#include "vory/platform/capture.h"
#include "vory/platform/window_list.h"

namespace vory::core {

struct AskContext {
  std::string app;
  std::optional<std::string> title;
  std::string kind;  // meeting, spreadsheet, document, mail, code, browser, other
  std::optional<std::string> site;
  bool operator==(const AskContext&) const = default;
};
// {"app","title","kind","site"}, or null.
nlohmann::ordered_json ask_context_json(const std::optional<AskContext>& context);

bool ask_context_is_browser(const FrontmostWindow& app);
// The bundle rule: equal, or the id begins with the entry and ".", or the entry ends with "." and
// begins the id.
bool app_id_in_table(std::string_view id, const std::vector<std::string_view>& table);
bool title_has_extension(std::string_view lower_title, const std::vector<std::string_view>& extensions);

// The EWMH types of the desktop's own furniture (the desktop, panels, notifications, tooltips and
// menus), which count as system windows wherever those are left out.
bool ask_is_system_window_type(platform::WindowType type);

// The first titled window, front first, of another process whose image name is known and not passed
// over, and which is no system window by its type: an app with no bundle id, that image name, no title.
std::optional<FrontmostWindow> ask_window_behind(const std::vector<platform::TitledWindow>& windows,
                                                 std::uint32_t own_pid);

// `front`: the foreground window with its title; `windows`: the titled windows front first.
std::optional<AskContext> ask_context_read(std::optional<FrontmostWindow> front,
                                           const std::vector<platform::TitledWindow>& windows,
                                           const std::vector<std::string>& excluded, std::uint32_t own_pid);

struct AskScreenLayers {
  std::optional<FrontmostWindow> front;  // without its title
  platform::WindowList* windows = nullptr;
  platform::WindowCapture* capture = nullptr;
  std::vector<std::string> excluded;  // `screen_activity_excluded`
  std::uint32_t own_pid = 0;
  std::string own_app_id;
};

// The picture of the window the user works in (JPEG, 1600 wide at most, quality 72) and, when asked
// for, at most 30 open windows. Blocking; never fails.
AskCapture ask_capture_behind(const AskScreenLayers& layers, bool want_windows);

}  // namespace vory::core
