#pragma once
// The fixed description of the program that the shell starts with: identity, the window the shell
// creates itself, the content security policy, the permission sets of the windows' built-in shell
// commands, the deep-link and updater settings, the package information, the default window icon and
// the embedded front end. Built once from constants; read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "vory/shell/shell.h"
#include "vory/shell/window.h"

namespace vory::desktop {

// The window settings the shell's own window list carries. `props` is what the shell interface applies;
// the rest records the remaining settings, each at the value the shell keeps by default or applies itself.
struct WindowConfig {
  shell::WindowProps props;
  bool create_at_start = true;
  bool centred = false;
  bool shadow = false;
  bool always_on_bottom = false;
  bool focusable = true;
  bool maximisable = true;
  bool minimisable = true;
  bool closable = true;
  bool full_screen = false;
  bool maximised = false;
  bool visible_on_all_workspaces = true;
  bool accept_first_mouse = true;
  bool content_protected = false;
  bool file_drop = true;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool incognito = false;
};

struct AppConfig {
  std::string product_name;
  std::string executable_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string dev_url;        // development builds only
  std::string frontend_dist;  // development builds only, relative to the program's source folder
  std::vector<std::string> bundle_icons;
  nlohmann::ordered_json plugins;  // plugin name → its settings
};

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Strict "MAJOR.MINOR.PATCH[-pre][+build]"; none for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Width × height pixels, 4 bytes each (red, green, blue, alpha), rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// One permission set: the windows it names and the built-in shell commands it grants their pages.
struct PermissionSet {
  std::string name;
  std::vector<std::string> windows;
  std::vector<std::string> grants;
};

struct Permissions {
  std::vector<PermissionSet> sets;
  // Whether some set naming `window` grants `command`.
  bool allows(std::string_view window, std::string_view command) const;
};

struct AppContext {
  AppConfig config;
  const AssetBundle* assets = nullptr;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package_info;
  Permissions permissions;
};

// --- constants ---
inline constexpr std::string_view kProductNameText = "Vory";
inline constexpr std::string_view kVersionText = "5.3.2";
inline constexpr std::string_view kPackageName = "vory-desktop";
inline constexpr std::string_view kDeepLinkScheme = "deredodadoz";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:; "
    "media-src 'self' blob:; connect-src ipc: http://ipc.localhost";
// Icon sizes of the program's icon group, in pixels.
inline constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 256};

// The update manifest address and the key update signatures must verify against. Both are build
// settings (CMake cache variables VORY_UPDATER_ENDPOINT and VORY_UPDATER_PUBKEY) whose defaults are the
// values a plain build carries.
std::string updater_endpoint();
std::string updater_pubkey();
// Whether a text is a minisign public key as the updater settings hold it: standard base64 of the
// two-line key file (untrusted comment, then the base64 of "Ed" + key id + 32-byte key).
bool is_minisign_pubkey(std::string_view text);

// The built-in shell commands of the core default set, by area, as the shell's bridge names them.
const std::vector<std::string>& core_default_commands();
inline constexpr std::string_view kStartDragging = "window:start_dragging";
inline constexpr std::string_view kProcessRestart = "process:restart";

AppConfig app_config();
PackageInfo package_info();
Permissions window_permissions();
nlohmann::ordered_json plugin_settings();

// The program's icon drawn at one of kIconSizes.
RgbaImage icon_image(int size);
// The icon image for an icon metric: a metric that is not positive counts as 32; the closest size of
// the group wins, the larger one on a tie.
RgbaImage load_default_window_icon(int metric);

// Builds the context from the constants and the asset table.
AppContext build_app_context(const AssetBundle& assets);
// The same on a thread of its own with an 8 MiB stack, which the caller waits for. Throws
// std::runtime_error "unable to create thread with 8MiB stack" when that thread cannot be made.
AppContext build_app_context_on_large_stack(const AssetBundle& assets);

// What the shell starts with, taken from the context: identity and the windows created at start.
shell::ShellConfig shell_config(const AppContext& context);

}  // namespace vory::desktop
