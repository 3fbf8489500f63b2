#include "capture/screenshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>

#include "capture/capture_image.h"
#include "clips/clip_image.h"
#include "commands/ask_commands.h"
#include "store/history.h"
#include "meetings/naming.h"
#include "vory/base/log.h"
#include "vory/base/runtime.h"
#include "windows/strip_panels.h"
#include "clipboard.h"
#include "vory/base/thread_annotations.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_screenshot_busy{false};

Mutex g_registry_mutex;
std::map<std::string, ScreenshotEntry, std::less<>> g_registry VORY_GUARDED_BY(g_registry_mutex);

std::string hex(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<int>(v & 15)]);
    v >>= 4;
  }
  return out;
}

std::uint64_t random_u64() {
  // A function's static cannot carry the annotation: the lock guards `engine`.
  static Mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  MutexLock lock(mutex);
  return engine();
}

bool write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Which monitor to grab: the shell's own list when it has one (a desktop), else the screen layer's.
struct Placement {
  std::vector<platform::Monitor> monitors;
  std::optional<platform::PointerPosition> pointer;
};

Placement find_placement(shell::Shell& shell, platform::Screen& screen) {
  Placement out = capture_on_main<Placement>(
      shell,
      [&shell] {
        Placement p;
        for (const shell::Display& d : shell.displays())
          p.monitors.push_back({d.name, d.position.x, d.position.y, d.size.width, d.size.height, d.scale, false});
        if (auto pt = shell.pointer_position()) p.pointer = platform::PointerPosition{pt->x, pt->y};
        return p;
      },
      Placement{});
  if (out.monitors.empty()) {
    out.monitors = screen.monitors();
    out.pointer = screen.pointer();
  } else if (!out.pointer) {
    out.pointer = screen.pointer();
  }
  return out;
}

std::optional<platform::Monitor> monitor_under(const Placement& p) {
  if (p.monitors.empty()) return std::nullopt;
  if (p.pointer) {
    for (const platform::Monitor& m : p.monitors) {
      const double x0 = m.x, y0 = m.y;
      if (p.pointer->x >= x0 && p.pointer->x < x0 + m.width && p.pointer->y >= y0 && p.pointer->y < y0 + m.height)
        return m;
    }
  }
  return p.monitors.front();
}

shell::WindowProps selector_props() {
  shell::WindowProps props;
  props.label = std::string(kCaptureSelectWindow);
  props.page = "select.html";
  props.title = "Vory screenshot";
  props.size = {800, 600};
  // The page shows itself once its picture is drawn.
  props.visible = false;
  props.decorations = false;
  props.resizable = false;
  props.always_on_top = true;
  props.skip_taskbar = true;
  return props;
}

// Main thread: the selection window over the monitor; the first failure's text.
std::optional<std::string> open_selector(shell::Shell& shell, const platform::Monitor& m) {
  if (shell.window(kCaptureSelectWindow)) (void)shell.close_window(kCaptureSelectWindow);
  if (auto made = shell.create_window(selector_props()); !made) return made.error();
  attach_drop_recorder(shell, kCaptureSelectWindow);
  shell::WindowChange place;
  place.physical_position = shell::PhysicalPosition{m.x, m.y};
  if (auto moved = shell.change_window(kCaptureSelectWindow, place); !moved) return moved.error();
  shell::WindowChange size;
  size.physical_size = shell::PhysicalSize{m.width, m.height};
  if (auto sized = shell.change_window(kCaptureSelectWindow, size); !sized) return sized.error();
  return std::nullopt;
}

// Whatever happens to the command (an answer, an error, or its task dropped): the busy flag clears, the
// selection slots are emptied with the window closed, the hidden panel comes back, and a file that was not
// finished is removed.
struct ScreenshotScope {
  shell::Shell* shell = nullptr;
  bool selector_open = false;
  bool panel_hidden = false;
  std::optional<fs::path> unfinished;

  void tidy_selector() {
    if (!selector_open) return;
    selector_open = false;
    selector_frame_set(std::nullopt);
    pending_selection_clear();
    shell::Shell* s = shell;
    (void)s->post([s] {
      if (s->window(kCaptureSelectWindow)) (void)s->close_window(kCaptureSelectWindow);
    });
  }
  void restore_panel() {
    if (!panel_hidden) return;
    panel_hidden = false;
    shell::Shell* s = shell;
    (void)s->post([s] { windows::panels_restore(*s); });
  }
  ~ScreenshotScope() {
    tidy_selector();
    restore_panel();
    if (unfinished) {
      std::error_code ec;
      fs::remove(*unfinished, ec);
    }
    g_screenshot_busy.store(false);
  }
};

struct Finished {
  fs::path path;
  std::string mime;
};

// Steps after a saved file: clipboard history, the JPEG form of a large PNG.
Finished finish_file(Core& core, const fs::path& png, const CaptureLayers& layers) {
  Finished out{png, "image/png"};
  try {
    std::optional<std::string> bytes = read_file(png);
    if (!bytes) throw std::runtime_error("cannot read " + png.string());
    const core::ClipImage saved = core::clip_image_save(*bytes, false);
    core::clips_add(core.store(), saved, std::string("Vory"), std::nullopt, layers.clock->now_ms());
  } catch (const std::exception& e) {
    log::warn(kCaptureLogTarget, "[capture] screenshot not added to clipboard history: {}", e.what());
  }
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(png, ec);
  if (!ec && size > kScreenshotPngLimit) {
    try {
      std::optional<std::string> bytes = read_file(png);
      if (!bytes) throw std::runtime_error("unreadable");
      const std::string jpeg = platform::frame_to_jpeg(platform::image_decode(*bytes), 0, 80);
      fs::path jpg = png;
      jpg.replace_extension("jpg");
      if (write_file(jpg, jpeg)) {
        fs::remove(png, ec);
        out = {jpg, "image/jpeg"};
      } else {
        // A JPEG written part-way would lie beside the PNG that is the screenshot.
        fs::remove(jpg, ec);
      }
    } catch (const std::exception&) {
      // The PNG stays and is the screenshot.
    }
  }
  return out;
}

std::string preview_of(const fs::path& file) {
  std::optional<std::string> bytes = read_file(file);
  if (!bytes) return {};
  try {
    return capture_downscale_jpeg(platform::image_decode(*bytes), 320, 70);
  } catch (const std::exception&) {
    return {};
  }
}

asio::awaitable<shell::Response> capture_screenshot(const CommandCall& call, Core& core) {
  if (g_screenshot_busy.exchange(true)) co_return shell::Response::err(std::string(kScreenshotBusy));
  shell::Shell& shell = call.shell;
  ScreenshotScope scope;
  scope.shell = &shell;
  const std::shared_ptr<CaptureLayers> layers = capture_layers(shell);
  Clock& clock = *layers->clock;
  const asio::any_io_executor pool = core.runtime().services().blocking_pool;

  const fs::path folder = core.runtime().data_dir() / "captures";
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) co_return shell::Response::err(std::string(kScreenshotNotSaved));
  }
  {
    auto clean = [folder, now = clock.wall_now()] { captures_clean(folder, now); };
    auto job_clean = vory::run_blocking(pool, std::move(clean));
    co_await std::move(job_clean);
  }
  const std::string id = screenshot_id(clock.wall_now(), random_u64());
  const fs::path png = folder / (id + ".png");

  {
    auto visible = [&shell] { return capture_panel_visible(shell); };
    auto job_visible = vory::run_blocking(pool, std::move(visible));
    const bool panel_visible = co_await std::move(job_visible);
    if (panel_visible) {
      windows::panels_hide_on_main(shell);
      scope.panel_hidden = true;
      auto settle = clock.async_sleep_for(kPanelHideSettle);
      co_await std::move(settle);
    }
  }

  std::optional<std::string> error;
  std::optional<Selection> selection;
  std::shared_ptr<const platform::Frame> frame;
  std::optional<platform::Monitor> monitor;
  {
    auto where = [&shell, screen = layers->screen] { return monitor_under(find_placement(shell, *screen)); };
    auto job_where = vory::run_blocking(pool, std::move(where));
    monitor = co_await std::move(job_where);
  }
  if (!monitor) error = std::string(kScreenshotNotTaken);

  if (!error) {
    auto grab = [screen = layers->screen, m = *monitor]() -> std::variant<platform::Frame, std::string> {
      try {
        return capture_grab(*screen, m.x, m.y, m.width, m.height);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    };
    auto job_grab = vory::run_blocking(pool, std::move(grab));
    auto grabbed = co_await std::move(job_grab);
    if (auto* why = std::get_if<std::string>(&grabbed)) {
      log::warn(kCaptureLogTarget, "[capture] grab: {}", *why);
      error = std::string(kScreenshotNotTaken);
    } else {
      frame = std::make_shared<const platform::Frame>(std::move(std::get<platform::Frame>(grabbed)));
    }
  }

  if (!error) {
    auto encode = [frame] { return capture_downscale_jpeg(*frame, 3840, 85); };
    auto job_encode = vory::run_blocking(pool, std::move(encode));
    std::string shown = co_await std::move(job_encode);
    selector_frame_set(std::move(shown));
    scope.selector_open = true;
    OneshotReceiver<std::optional<Selection>> chosen = pending_selection_arm();
    auto open = [&shell, m = *monitor] {
      return capture_on_main<std::optional<std::string>>(
          shell, [&shell, m] { return open_selector(shell, m); }, std::string("the main thread did not answer"));
    };
    auto job_open = vory::run_blocking(pool, std::move(open));
    std::optional<std::string> window_error = co_await std::move(job_open);
    if (window_error) {
      log::warn(kCaptureWinLogTarget, "[capture] selector window: {}", *window_error);
    } else {
      auto receiving = chosen.recv();
      auto waiting = with_timeout(clock, kSelectionWait, std::move(receiving));
      auto got = co_await std::move(waiting);
      if (got && *got && **got) selection = ***got;
    }
    scope.tidy_selector();
  }

  if (!error && selection) {
    scope.unfinished = png;
    auto save = [frame, sel = *selection, png, layers] { return capture_save_selection(*frame, sel, png, *layers); };
    auto job_save = vory::run_blocking(pool, std::move(save));
    error = co_await std::move(job_save);
  }
  scope.restore_panel();
  if (error) co_return shell::Response::err(std::move(*error));

  {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(png, ec);
    if (ec || size == 0) co_return shell::Response::ok(nullptr);  // the scope removes an empty file
  }
  scope.unfinished.reset();

  auto finish = [&core, png, layers] {
    Finished f = finish_file(core, png, *layers);
    return std::make_pair(f, preview_of(f.path));
  };
  auto job_finish = vory::run_blocking(pool, std::move(finish));
  auto [finished, preview] = co_await std::move(job_finish);
  const std::string ext = finished.mime == "image/png" ? "png" : "jpg";
  std::string name = "Screenshot " + core::format_local_hhmm(clock.now_ms()) + "." + ext;
  ScreenshotRegistry::insert(id, {finished.path, finished.mime});

  Json answer = Json::object();
  answer["id"] = id;
  answer["name"] = std::move(name);
  answer["preview"] = std::move(preview);
  co_return shell::Response::ok(std::move(answer));
}

}  // namespace

std::shared_ptr<CaptureLayers> capture_layers(shell::Shell& shell) {
  if (auto layers = shell.try_state<CaptureLayers>()) return layers;
  auto layers = std::make_shared<CaptureLayers>();
  try {
    layers->screen = platform::make_screen_from_environment();
  } catch (const std::exception& e) {
    log::warn(kCaptureLogTarget, "[capture] screen fixture: {}", e.what());
    layers->screen = platform::make_x11_screen();
  }
  layers->clipboard_put_png = [](std::string png, std::optional<std::string> bmp) {
    input::clipboard_put_png(std::move(png), std::move(bmp));
  };
  layers->windows = platform::make_x11_window_capture();
  shell.manage(layers);  // two first screenshots at once: one set of layers is kept
  return shell.try_state<CaptureLayers>();
}

bool capture_panel_visible(shell::Shell& shell) {
  return capture_on_main<bool>(
      shell, [&shell] { return windows::panels_is_panel_visible(shell); }, false);
}

void ScreenshotRegistry::insert(const std::string& id, ScreenshotEntry entry) {
  MutexLock lock(g_registry_mutex);
  g_registry.insert_or_assign(id, std::move(entry));
}

std::optional<ScreenshotEntry> ScreenshotRegistry::find(std::string_view id) {
  MutexLock lock(g_registry_mutex);
  auto it = g_registry.find(id);
  if (it == g_registry.end()) return std::nullopt;
  return it->second;
}

std::string screenshot_id(WallTime now, std::uint64_t random) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const unsigned __int128 since = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  return "cap-" + hex(since) + "-" + hex(random);
}

void captures_clean(const fs::path& folder, WallTime now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto file_now = std::chrono::file_clock::from_sys(now);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    const auto written = fs::symlink_status(it->path(), entry_ec).type() == fs::file_type::symlink
                             ? fs::file_time_type::min()
                             : fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    // A file written in the future is kept.
    if (file_now - written > std::chrono::milliseconds(kCapturesKeptMs)) fs::remove_all(it->path(), entry_ec);
  }
}

std::optional<std::string> capture_save_selection(const platform::Frame& frame, const Selection& s,
                                                  const fs::path& png_path, const CaptureLayers& layers) {
  if (!std::isfinite(s.w) || !std::isfinite(s.h) || !(s.vw > 0) || !(s.vh > 0)) return std::nullopt;
  const double W = frame.width, H = frame.height;
  const double sx = W / s.vw, sy = H / s.vh;
  // Computed in floating point and clamped before any conversion, so that huge or negative numbers
  // cannot reach an integer out of range.
  auto clamp_to = [](double v, double hi) {
    if (std::isnan(v)) return 0.0;
    return std::clamp(v, 0.0, hi);
  };
  const double left = clamp_to(std::floor(std::min(s.x, s.x + s.w) * sx), W);
  const double top = clamp_to(std::floor(std::min(s.y, s.y + s.h) * sy), H);
  const double right = clamp_to(std::ceil(std::max(s.x, s.x + s.w) * sx), W);
  const double bottom = clamp_to(std::ceil(std::max(s.y, s.y + s.h) * sy), H);
  const int cw = static_cast<int>(std::max(0.0, right - left));
  const int ch = static_cast<int>(std::max(0.0, bottom - top));
  if (cw < 4 || ch < 4) return std::nullopt;

  platform::Frame crop;
  crop.width = cw;
  crop.height = ch;
  crop.rgba.resize(static_cast<std::size_t>(cw) * ch * 4);
  const int x0 = static_cast<int>(left), y0 = static_cast<int>(top);
  for (int row = 0; row < ch; ++row)
    std::memcpy(crop.rgba.data() + static_cast<std::size_t>(row) * cw * 4,
                frame.rgba.data() + (static_cast<std::size_t>(y0 + row) * frame.width + x0) * 4,
                static_cast<std::size_t>(cw) * 4);
  std::string png;
  try {
    png = capture_png_encode(crop);
  } catch (const std::exception&) {
    return std::string(kScreenshotNotSaved);
  }
  if (!write_file(png_path, png)) return std::string(kScreenshotNotSaved);
  try {
    if (!layers.clipboard_put_png) throw std::runtime_error("there is no clipboard");
    std::optional<std::string> bmp = core::clip_bmp_from_png(png);
    layers.clipboard_put_png(std::move(png), std::move(bmp));
  } catch (const std::exception& e) {
    log::warn(kCaptureLogTarget, "[capture] screenshot not put on the clipboard: {}", e.what());
  }
  return std::nullopt;
}

void add_screenshot_commands(std::vector<Command>& rows) {
  rows.push_back(command("capture_screenshot", Runs::Task, capture_screenshot, arg::state<Core>("core")));
}

}  // namespace vory::desktop
