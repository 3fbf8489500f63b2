#pragma once

// A screen recording made by the web view itself: the page records, the native side only keeps the
// file. The file's name and folder are the program's own (the user's Videos folder, sub-folder Vory,
// named after the local start time); nothing the page sends chooses a path.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_state.h"
#include "dispatch/command_dispatch.h"
#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/known_folders.h"

namespace vory::desktop {

inline constexpr std::string_view kCaptureVideoLogTarget = "vory_desktop_lib::capture_video";
inline constexpr std::string_view kCaptureVideoWebLogTarget = "vory_desktop_lib::capture_video::web";

inline constexpr std::string_view kScreenAlreadyRecorded = "The screen is already being recorded.";
inline constexpr std::string_view kCouldNotStartRecording = "Couldn't start recording the screen.";
inline constexpr std::string_view kCouldNotCreateVideosFolder = "Couldn't create Videos\\Vory for the recording.";
inline constexpr std::string_view kExpectedRecordingBytes = "Expected the recording's bytes.";
inline constexpr std::string_view kScreenNotRecorded = "The screen isn't being recorded.";
inline constexpr std::string_view kCouldNotSaveRecording = "Couldn't save the recording.";
inline constexpr std::string_view kNothingSaved = "Screen recording stopped. Nothing was saved.";
inline constexpr std::string_view kRecordingPermissionOn = "Screen Recording is on now. Start the recording again.";
inline constexpr std::string_view kRecordingNeedsPermission =
    "Vory needs Screen Recording permission to record the screen. Allow Screen Recording for Vory in System "
    "Settings, then try again.";
inline constexpr std::string_view kWindowGone = "That window is gone. Pick it again.";
inline constexpr std::string_view kOwnWindow = "Vory can't record its own windows.";
inline constexpr std::string_view kVideoStopEvent = "capture:video-stop";
// How long a stop waits for the page to hand over its last bytes.
inline constexpr std::chrono::seconds kStopWaitLimit{20};

// "Screen recording 14.05" (every ":" of the time as "."; "Screen recording" alone without a time), then
// " (n)" when n > 1, then ".mov".
std::string capture_video_default_name(std::string_view time, int n);

// The one slot of the web view's recording: empty, or the open file with its path and start instant.
// Its lock serialises every command on it and is held for the whole write of a chunk.
class WebRecording {
 public:
  struct Layers {
    std::shared_ptr<const platform::KnownFolders> folders;
    Clock* clock = &SystemClock::instance();
    // Whether the native screen recorder runs; none: there is no native recorder.
    std::function<bool()> native_recorder_running;
  };
  explicit WebRecording(Layers layers);
  ~WebRecording();
  WebRecording(const WebRecording&) = delete;
  WebRecording& operator=(const WebRecording&) = delete;

  // Opens a new file in Videos/Vory. Gives the wall-clock start in Unix ms, or the sentence to answer.
  std::variant<std::int64_t, std::string> start();
  // Appends every byte to the open file; nothing, or the sentence to answer. The recording goes on
  // after a failed write.
  std::optional<std::string> write(const shell::Bytes& bytes);
  // Empties the slot. A held file is closed and deleted when it is empty or its size can't be read.
  // True when it held a recording.
  bool discard();

  // The file being written, if any.
  std::optional<std::filesystem::path> path() const;
  bool recording() const;

  // Stores a new stop signal (an older one is dropped, which ends that stop's wait) and gives its
  // receiving end; none when there is no recording.
  std::optional<OneshotReceiver<bool>> arm_stop();
  // Fires the waiting stop's signal, if any.
  void fire_stop();

  // The recording taken out of the slot, its file closed: the path with the time since the start, and
  // whether the file holds bytes (an empty one is deleted). None when the slot was empty.
  struct Ended {
    std::filesystem::path path;
    std::int64_t duration_ms = 0;
    bool kept = false;
  };
  std::optional<Ended> take();

  const Layers& layers() const { return layers_; }

 private:
  struct Recording {
    int fd = -1;
    std::filesystem::path path;
    MonoTime started;
    std::optional<OneshotSender<bool>> stop_signal;
  };
  static void close_and_keep_or_remove(Recording& r);

  const Layers layers_;
  mutable Mutex mutex_;
  std::optional<Recording> recording_ VORY_GUARDED_BY(mutex_);
};

// The shell's slot, made with the system's folders and clock the first time it is asked for when the
// set-up step (or a test) has not registered one.
std::shared_ptr<WebRecording> web_recording_slot(shell::Shell& shell);

shell::Response capture_video_web_started(const CommandCall& call, Core& core, std::optional<std::string> title);
shell::Response capture_video_web_chunk(const CommandCall& call, const shell::Payload& payload);
Json capture_video_web_failed(const CommandCall& call, Core& core);

// A stop's outcome: the saved file with the recording's length, or the sentence to answer.
struct RecordingResult {
  std::optional<std::filesystem::path> path;
  std::int64_t duration_ms = 0;
  std::string error;
};
// Clears the capture status; an error also becomes the runtime's error text, a saved file is revealed.
void publish_recording_result(shell::Shell& shell, Core& core, const RecordingResult& result);
// Empties the slot: a file with bytes is kept, an empty one deleted; a waiting stop is released.
void reset_web_recording(shell::Shell& shell);
// The screen-recording step of quit and exit.
void capture_video_shutdown(shell::Shell& shell);

void add_web_recording_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
