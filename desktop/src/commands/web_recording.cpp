#include "commands/web_recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "text.h"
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
  std::lock_guard lock(mutex_);
  if (recording_) close_and_keep_or_remove(*recording_);
}

std::variant<std::int64_t, std::string> WebRecording::start() {
  const std::int64_t started_ms = layers_.clock->now_ms();
  std::lock_guard lock(mutex_);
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
  std::lock_guard lock(mutex_);
  if (!recording_) return std::string(kScreenNotRecorded);
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(recording_->fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string error = n == 0 ? "the write took no bytes" : std::strerror(errno);
      log::warn(kCaptureVideoWebLogTarget, "[capture_video] write: {}", error);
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
  std::lock_guard lock(mutex_);
  if (!recording_) return false;
  close_and_keep_or_remove(*recording_);
  recording_.reset();
  return true;
}

std::optional<std::filesystem::path> WebRecording::path() const {
  std::lock_guard lock(mutex_);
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

void add_web_recording_commands(std::vector<Command>& rows) {
  rows.push_back(command("capture_video_web_started", Runs::Inline, capture_video_web_started, arg::state<Core>("core"),
                         arg::optional(arg::text("title"))));
  rows.push_back(command("capture_video_web_chunk", Runs::Inline, capture_video_web_chunk, arg::raw_payload()));
  rows.push_back(command("capture_video_web_failed", Runs::Inline, capture_video_web_failed, arg::state<Core>("core")));
}

}  // namespace vory::desktop
