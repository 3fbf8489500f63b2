#pragma once

// A screen recording made by the web view itself: the page records, the native side only keeps the
// file. The file's name and folder are the program's own (the user's Videos folder, sub-folder Vory,
// named after the local start time); nothing the page sends chooses a path.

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
#include "vory/base/clock.h"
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

 private:
  struct Recording {
    int fd = -1;
    std::filesystem::path path;
    MonoTime started;
  };
  static void close_and_keep_or_remove(Recording& r);

  const Layers layers_;
  mutable std::mutex mutex_;
  std::optional<Recording> recording_;  // guarded by mutex_
};

// The shell's slot, made with the system's folders and clock the first time it is asked for when the
// set-up step (or a test) has not registered one.
std::shared_ptr<WebRecording> web_recording_slot(shell::Shell& shell);

shell::Response capture_video_web_started(const CommandCall& call, Core& core, std::optional<std::string> title);
shell::Response capture_video_web_chunk(const CommandCall& call, const shell::Payload& payload);
Json capture_video_web_failed(const CommandCall& call, Core& core);

void add_web_recording_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
