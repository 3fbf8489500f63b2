#include "commands/web_recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "capture/capture_bar.h"
#include "capture/screenshot.h"
#include "text/text.h"
#include "vory/base/runtime.h"
#include "windows/strip_panels.h"
#include "vory/base/log.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;

constexpr int kMostNameAttempts = 999;
constexpr std::string_view kDefaultTitle = "Screen";

// The local time of a Unix instant as "%H:%M".
std::string local_hhmm(std::int64_t unix_ms) {
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  if (unix_ms < 0 && unix_ms % 1000 != 0) --seconds;
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char text[16];
  if (std::strftime(text, sizeof text, "%H:%M", &local) == 0) return {};
  return text;
}

std::string web_file_name(std::string_view time, int n) {
  std::string name = capture_video_default_name(time, n);
  constexpr std::string_view kMov = ".mov";
  while (name.size() >= kMov.size() && std::string_view(name).substr(name.size() - kMov.size()) == kMov)
    name.resize(name.size() - kMov.size());
  return name + ".webm";
}

// Logs the failed creation and gives the start's answer.
std::string capture_video_start_failed(const fs::path& path, std::string_view error) {
  log::warn(kCaptureVideoWebLogTarget, "[capture_video] create {}: {}", path.string(), error);
  return std::string(kCouldNotStartRecording);
}

}  // namespace

std::string capture_video_default_name(std::string_view time, int n) {
  std::string name = "Screen recording";
  if (!time.empty()) {
    name += ' ';
    for (char c : time) name += c == ':' ? '.' : c;
  }
  if (n > 1) name += " (" + std::to_string(n) + ")";
  return name + ".mov";
}

WebRecording::WebRecording(Layers layers) : layers_(std::move(layers)) {}

WebRecording::~WebRecording() {
  MutexLock lock(mutex_);
  if (recording_) close_and_keep_or_remove(*recording_);
}

std::variant<std::int64_t, std::string> WebRecording::start() {
  const std::int64_t started_ms = layers_.clock->now_ms();
  MutexLock lock(mutex_);
  if (recording_ || (layers_.native_recorder_running && layers_.native_recorder_running()))
    return std::string(kScreenAlreadyRecorded);

  fs::path folder;
  try {
    if (!layers_.folders) throw platform::KnownFolderError("no known folders");
    folder = layers_.folders->videos() / "Vory";
  } catch (const std::exception& e) {
    log::warn(kCaptureVideoWebLogTarget, "[capture_video] no Videos folder: {}", e.what());
    return std::string(kCouldNotStartRecording);
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    log::warn(kCaptureVideoWebLogTarget, "[capture_video] create {}: {}", folder.string(),
              ec ? ec.message() : std::string("not a folder"));
    return std::string(kCouldNotCreateVideosFolder);
  }

  const std::string time = local_hhmm(started_ms);
  for (int n = 1; n <= kMostNameAttempts; ++n) {
    const fs::path path = folder / web_file_name(time, n);
    std::error_code exists_ec;
    // A dangling link or a folder of that name counts as taken, too.
    if (fs::symlink_status(path, exists_ec).type() != fs::file_type::not_found) continue;
    // Created new: a file that appeared meanwhile is never opened, nor a link followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return capture_video_start_failed(path, std::strerror(errno));
    if (recording_) close_and_keep_or_remove(*recording_);
    recording_ = Recording{fd, path, layers_.clock->mono_now()};
    return started_ms;
  }
  return std::string(kCouldNotStartRecording);
}

std::optional<std::string> WebRecording::write(const shell::Bytes& bytes) {
  MutexLock lock(mutex_);
  if (!recording_) return std::string(kScreenNotRecorded);
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  // Where the chunk begins: a chunk that fails part-way is cut off again there, as half a chunk in the
  // middle of the stream could leave everything after it unplayable.
  const off_t start = ::lseek(recording_->fd, 0, SEEK_CUR);
  while (left > 0) {
    const ssize_t n = ::write(recording_->fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string error = n == 0 ? "the write took no bytes" : std::strerror(errno);
      log::warn(kCaptureVideoWebLogTarget, "[capture_video] write: {}", error);
      if (start >= 0 && ::ftruncate(recording_->fd, start) == 0) ::lseek(recording_->fd, start, SEEK_SET);
      return std::string(kCouldNotSaveRecording);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

void WebRecording::close_and_keep_or_remove(Recording& r) {
  struct stat st {};
  const bool empty_or_unknown = ::fstat(r.fd, &st) != 0 || st.st_size == 0;
  ::close(r.fd);
  r.fd = -1;
  if (empty_or_unknown) {
    std::error_code ec;
    fs::remove(r.path, ec);
    if (ec) log::warn(kCaptureVideoWebLogTarget, "[capture_video] remove {}: {}", r.path.string(), ec.message());
  }
}

bool WebRecording::discard() {
  MutexLock lock(mutex_);
  if (!recording_) return false;
  close_and_keep_or_remove(*recording_);
  recording_.reset();
  return true;
}

bool WebRecording::recording() const {
  MutexLock lock(mutex_);
  return recording_.has_value();
}

std::optional<OneshotReceiver<bool>> WebRecording::arm_stop() {
  auto [tx, rx] = oneshot<bool>();
  std::optional<OneshotSender<bool>> older;
  MutexLock lock(mutex_);
  if (!recording_) return std::nullopt;
  older.swap(recording_->stop_signal);
  recording_->stop_signal.emplace(std::move(tx));
  return std::move(rx);
}

void WebRecording::fire_stop() {
  std::optional<OneshotSender<bool>> signal;
  MutexLock lock(mutex_);
  if (!recording_ || !recording_->stop_signal) return;
  signal.swap(recording_->stop_signal);
  signal->send(true);
}

std::optional<WebRecording::Ended> WebRecording::take() {
  std::optional<Recording> r;
  {
    MutexLock lock(mutex_);
    r.swap(recording_);
  }
  if (!r) return std::nullopt;
  Ended out;
  out.path = r->path;
  const auto elapsed = layers_.clock->mono_now() - r->started;
  out.duration_ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  struct stat st {};
  out.kept = ::fstat(r->fd, &st) == 0 && st.st_size > 0;
  close_and_keep_or_remove(*r);
  return out;
}

std::optional<std::filesystem::path> WebRecording::path() const {
  MutexLock lock(mutex_);
  if (!recording_) return std::nullopt;
  return recording_->path;
}

std::shared_ptr<WebRecording> web_recording_slot(shell::Shell& shell) {
  if (auto slot = shell.try_state<WebRecording>()) return slot;
  WebRecording::Layers layers;
  layers.folders = platform::make_known_folders();
  // Two first calls at once: the shell keeps one slot and both use it.
  shell.manage(std::make_shared<WebRecording>(std::move(layers)));
  return shell.try_state<WebRecording>();
}

// ---- rows ---------------------------------------------------------------------------------------------

shell::Response capture_video_web_started(const CommandCall& call, Core& core, std::optional<std::string> title) {
  std::variant<std::int64_t, std::string> started = web_recording_slot(call.shell)->start();
  if (auto* failure = std::get_if<std::string>(&started)) return shell::Response::err(std::move(*failure));
  const std::int64_t started_ms = std::get<std::int64_t>(started);

  std::string shown(core::trim_unicode(title.value_or("")));
  if (shown.empty()) shown = kDefaultTitle;
  core.runtime().set_capture_status(core::VideoCapture{shown, started_ms});
  log::info(kCaptureVideoLogTarget, "[capture_video] recording in the webview");

  Json info = Json::object();
  info["started_ms"] = started_ms;
  info["title"] = std::move(shown);
  return shell::Response::ok(std::move(info));
}

shell::Response capture_video_web_chunk(const CommandCall& call, const shell::Payload& payload) {
  const shell::Bytes* bytes = payload.bytes();
  if (bytes == nullptr) return shell::Response::err(std::string(kExpectedRecordingBytes));
  if (auto failure = web_recording_slot(call.shell)->write(*bytes)) return shell::Response::err(std::move(*failure));
  return shell::Response::ok();
}

Json capture_video_web_failed(const CommandCall& call, Core& core) {
  web_recording_slot(call.shell)->discard();
  core.runtime().set_capture_status(std::nullopt);
  return nullptr;
}

void publish_recording_result(shell::Shell& shell, Core& core, const RecordingResult& result) {
  core.runtime().set_capture_status(std::nullopt);
  if (!result.path) {
    core.runtime().set_error(result.error);
    return;
  }
  if (auto revealed = shell.reveal_file(result.path->string()); !revealed)
    log::warn(kCaptureVideoLogTarget, "[capture_video] reveal: {}", revealed.error());
}

void reset_web_recording(shell::Shell& shell) { web_recording_slot(shell)->discard(); }

void capture_video_shutdown(shell::Shell& shell) { reset_web_recording(shell); }

namespace {

Json capture_video_web_end(const CommandCall& call) {
  web_recording_slot(call.shell)->fire_stop();
  return nullptr;
}

asio::awaitable<shell::Response> capture_video_stop(const CommandCall& call, Core& core) {
  std::shared_ptr<WebRecording> slot = web_recording_slot(call.shell);
  Clock& clock = *slot->layers().clock;
  // Without a web recording: the native recorder's slot, which nothing fills on this system.
  if (!slot->recording()) co_return shell::Response::err(std::string(kScreenNotRecorded));

  // A stop that finds the recording gone lost the race to another stop (or to a failure) that saved or
  // dropped it; it answers so without an error banner over the other's result.
  std::optional<OneshotReceiver<bool>> signal = slot->arm_stop();
  if (!signal) co_return shell::Response::err(std::string(kScreenNotRecorded));
  emit_to_capture_window(call.shell, kVideoStopEvent);
  auto receiving = signal->recv();
  auto waiting = with_timeout(clock, kStopWaitLimit, std::move(receiving));
  std::optional<std::optional<bool>> answered = co_await std::move(waiting);
  if (!answered)
    log::warn(kCaptureVideoWebLogTarget,
              "[capture_video] webview didn't finish the recording in time; keeping what was written");

  std::optional<WebRecording::Ended> ended = slot->take();
  if (!ended) co_return shell::Response::err(std::string(kScreenNotRecorded));
  RecordingResult result;
  if (ended->kept) {
    result.path = ended->path;
    result.duration_ms = ended->duration_ms;
  } else {
    result.error = std::string(kNothingSaved);
  }
  publish_recording_result(call.shell, core, result);
  if (!result.path) co_return shell::Response::err(result.error);
  Json answer = Json::object();
  answer["path"] = result.path->string();
  answer["duration_ms"] = static_cast<std::uint64_t>(result.duration_ms);
  co_return shell::Response::ok(std::move(answer));
}

shell::Response video_folder_check(const WebRecording::Layers& layers) {
  fs::path folder;
  try {
    if (!layers.folders) throw platform::KnownFolderError("no known folders");
    folder = layers.folders->videos() / "Vory";
  } catch (const std::exception&) {
    return shell::Response::err(std::string(kCouldNotStartRecording));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) return shell::Response::err(std::string(kCouldNotCreateVideosFolder));
  return shell::Response::ok();
}

asio::awaitable<shell::Response> capture_video_start(const CommandCall& call, Core& core,
                                                     std::optional<std::uint64_t> window_id) {
  shell::Shell& shell = call.shell;
  std::shared_ptr<CaptureLayers> capture = capture_layers(shell);
  std::shared_ptr<WebRecording> slot = web_recording_slot(shell);
  const asio::any_io_executor pool = core.runtime().services().blocking_pool;
  auto supported_now = [screen = capture->screen] { return screen->window_capture_supported(); };
  auto job_supported = vory::run_blocking(pool, std::move(supported_now));
  if (!co_await std::move(job_supported)) {
    if (core.runtime().snapshots() && capture->windows && capture->windows->supported())
      co_return shell::Response::err(std::string(kRecordingPermissionOn));
    co_return shell::Response::err(std::string(kRecordingNeedsPermission));
  }
  // The native recorder's slot is empty on this system: nothing to refuse here.
  if (window_id) {
    auto list = [windows = capture->windows] {
      if (!windows) throw platform::CaptureError("no window list on this system");
      return windows->list_windows();
    };
    auto job_list = vory::run_blocking(pool, std::move(list));
    std::vector<platform::CaptureWindow> listed;
    std::optional<std::string> list_error;
    try {
      listed = co_await std::move(job_list);
    } catch (const std::exception& e) {
      list_error = e.what();
    }
    if (list_error) {
      log::warn(kCaptureVideoLogTarget, "[capture_video] list windows: {}", *list_error);
      co_return shell::Response::err(std::string(kCouldNotStartRecording));
    }
    auto it = std::find_if(listed.begin(), listed.end(),
                           [&](const platform::CaptureWindow& w) { return w.handle == *window_id; });
    if (it == listed.end()) co_return shell::Response::err(std::string(kWindowGone));
    if (it->pid != 0 && it->pid == static_cast<std::uint32_t>(::getpid()))
      co_return shell::Response::err(std::string(kOwnWindow));
  }
  if (shell::Response folder = video_folder_check(slot->layers()); !folder.is_ok()) co_return folder;
  auto visible = [&shell] { return capture_panel_visible(shell); };
  auto job_visible = vory::run_blocking(pool, std::move(visible));
  if (co_await std::move(job_visible)) {
    windows::panels_hide_on_main(shell);
    auto settle = slot->layers().clock->async_sleep_for(kPanelHideSettle);
    co_await std::move(settle);
  }
  log::warn(kCaptureVideoLogTarget, "[capture_video] spawn: {}", "there is no screen recorder on this system");
  co_return shell::Response::err(std::string(kCouldNotStartRecording));
}

}  // namespace

void add_web_recording_commands(std::vector<Command>& rows) {
  rows.push_back(command("capture_video_web_end", Runs::Inline, capture_video_web_end));
  rows.push_back(command("capture_video_stop", Runs::Task, capture_video_stop, arg::state<Core>("core")));
  rows.push_back(command("capture_video_start", Runs::Task, capture_video_start, arg::state<Core>("core"),
                         arg::optional(arg::integer<std::uint64_t>("windowId"))));
  rows.push_back(command("capture_video_web_started", Runs::Inline, capture_video_web_started, arg::state<Core>("core"),
                         arg::optional(arg::text("title"))));
  rows.push_back(command("capture_video_web_chunk", Runs::Inline, capture_video_web_chunk, arg::raw_payload()));
  rows.push_back(command("capture_video_web_failed", Runs::Inline, capture_video_web_failed, arg::state<Core>("core")));
}

}  // namespace vory::desktop
