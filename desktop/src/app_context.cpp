#include "app_context.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "app_build_settings.h"
#include "vory/base/base64.h"
#include "vory/platform/identity.h"

namespace vory::desktop {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0') || s.size() > 9) return std::nullopt;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Distance from p to the segment a–b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  const double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const std::size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = parse_number(core.substr(0, d1));
  auto minor = parse_number(core.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(core.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

bool Permissions::allows(std::string_view window, std::string_view command) const {
  for (const PermissionSet& set : sets) {
    if (std::find(set.windows.begin(), set.windows.end(), window) == set.windows.end()) continue;
    if (std::find(set.grants.begin(), set.grants.end(), command) != set.grants.end()) return true;
  }
  return false;
}

std::string updater_endpoint() { return VORY_BUILD_UPDATER_ENDPOINT; }
std::string updater_pubkey() { return VORY_BUILD_UPDATER_PUBKEY; }

bool is_minisign_pubkey(std::string_view text) {
  auto file = base64::decode(text);
  if (!file) return false;
  // "untrusted comment: …\n<base64 key>\n"
  const std::size_t nl = file->find('\n');
  if (nl == std::string::npos || !std::string_view(*file).substr(0, nl).starts_with("untrusted comment:")) return false;
  std::string_view rest = std::string_view(*file).substr(nl + 1);
  if (!rest.ends_with('\n')) return false;
  rest.remove_suffix(1);
  if (rest.find('\n') != std::string_view::npos) return false;
  auto key = base64::decode(rest);
  // Signature algorithm "Ed", 8 bytes of key id, 32 bytes of Ed25519 public key.
  return key && key->size() == 42 && key->starts_with("Ed");
}

const std::vector<std::string>& core_default_commands() {
  static const std::vector<std::string> commands = {
      // application
      "app:version",
      "app:name",
      "app:identifier",
      "app:shell_version",
      // events
      "event:listen",
      "event:unlisten",
      "event:emit",
      "event:emit_to",
      // windows: reading state only
      "window:title",
      "window:inner_size",
      "window:outer_position",
      "window:scale_factor",
      "window:is_visible",
      "window:is_focused",
      "window:labels",
  };
  return commands;
}

AppConfig app_config() {
  AppConfig c;
  c.product_name = std::string(kProductNameText);
  c.executable_name = "Vory";
  c.version = std::string(kVersionText);
  c.identifier = std::string(platform::kApplicationIdentifier);

  WindowConfig strip;
  strip.props.label = "strip";
  strip.props.page = "index.html";
  strip.props.title = "Vory";
  strip.props.size = {660, 200};
  strip.props.visible = false;
  strip.props.focused = false;  // creating it must not take the focus from the user's application
  strip.props.decorations = false;
  strip.props.transparent = true;
  strip.props.resizable = false;
  strip.props.always_on_top = true;
  strip.props.skip_taskbar = true;
  strip.props.visible_on_all_workspaces = true;
  c.windows.push_back(strip);

  c.content_security_policy = std::string(kContentSecurityPolicy);
  c.dev_url = "http://127.0.0.1:1420/";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.plugins = plugin_settings();
  return c;
}

nlohmann::ordered_json plugin_settings() {
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
  plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}};
  plugins["updater"] = {{"endpoints", {updater_endpoint()}}, {"pubkey", updater_pubkey()}};
  return plugins;
}

PackageInfo package_info() {
  PackageInfo p;
  p.name = std::string(kProductNameText);
  p.version = *parse_semver(kVersionText);
  p.description = "Vory's desktop shell over its core library";
  p.package_name = std::string(kPackageName);
  return p;
}

Permissions window_permissions() {
  std::vector<std::string> core = core_default_commands();
  PermissionSet strip{"strip", {"strip"}, core};
  strip.grants.emplace_back(kStartDragging);
  strip.grants.emplace_back(kProcessRestart);
  PermissionSet others{"windows", {"capture", "capture-select", "cards", "panel", "strip-menu"}, core};
  others.grants.emplace_back(kStartDragging);
  return Permissions{{strip, others}};
}

RgbaImage icon_image(int size) {
  RgbaImage img;
  img.width = img.height = size;
  img.rgba.assign(static_cast<std::size_t>(size) * size * 4, 0);
  // A rounded square in the product's indigo with a white "V"; 4×4 samples per pixel for smooth edges.
  const double s = size;
  const double radius = s * 0.22;
  const double stroke = s * 0.085;
  const double top = s * 0.28, bottom = s * 0.74, left = s * 0.27, right = s * 0.73, mid = s * 0.5;
  constexpr int kSub = 4;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double cover = 0, mark = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double px = x + (sx + 0.5) / kSub, py = y + (sy + 0.5) / kSub;
          const double qx = std::max(std::abs(px - s / 2) - (s / 2 - radius), 0.0);
          const double qy = std::max(std::abs(py - s / 2) - (s / 2 - radius), 0.0);
          if (qx * qx + qy * qy > radius * radius) continue;
          cover += 1;
          const double d = std::min(segment_distance(px, py, left, top, mid, bottom),
                                    segment_distance(px, py, right, top, mid, bottom));
          if (d <= stroke) mark += 1;
        }
      }
      cover /= kSub * kSub;
      mark /= kSub * kSub;
      const double t = static_cast<double>(y) / std::max(1, size - 1);
      // Background from #4F46E5 at the top to #7C3AED at the bottom, the mark white over it.
      const double br = 0x4F + (0x7C - 0x4F) * t, bg = 0x46 + (0x3A - 0x46) * t, bb = 0xE5 + (0xED - 0xE5) * t;
      const double f = cover > 0 ? mark / cover : 0;
      auto* p = &img.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(br + (255 - br) * f));
      p[1] = static_cast<std::uint8_t>(std::lround(bg + (255 - bg) * f));
      p[2] = static_cast<std::uint8_t>(std::lround(bb + (255 - bb) * f));
      p[3] = static_cast<std::uint8_t>(std::lround(255 * cover));
    }
  }
  return img;
}

RgbaImage load_default_window_icon(int metric) {
  if (metric <= 0) metric = 32;
  int best = kIconSizes[0];
  for (int size : kIconSizes) {
    const int d = std::abs(size - metric), bd = std::abs(best - metric);
    if (d < bd || (d == bd && size > best)) best = size;
  }
  return icon_image(best);
}

AppContext build_app_context(const AssetBundle& assets) {
  AppContext ctx;
  ctx.config = app_config();
  ctx.assets = &assets;
  // Linux has no icon metric of its own: the large-icon size that window managers ask for.
  ctx.default_window_icon = load_default_window_icon(48);
  ctx.package_info = package_info();
  ctx.permissions = window_permissions();
  return ctx;
}

AppContext build_app_context_on_large_stack(const AssetBundle& assets) {
  struct Job {
    const AssetBundle* assets;
    std::optional<AppContext> context;
    std::exception_ptr failure;
  } job{&assets, std::nullopt, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), "app-context");
        try {
          j->context = build_app_context(*j->assets);
        } catch (...) {
          j->failure = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
  return std::move(*job.context);
}

shell::ShellConfig shell_config(const AppContext& context) {
  shell::ShellConfig config;
  config.app = {context.config.product_name, context.config.identifier, context.config.version};
  for (const WindowConfig& w : context.config.windows)
    if (w.create_at_start) config.windows.push_back(w.props);
  return config;
}

}  // namespace vory::desktop
