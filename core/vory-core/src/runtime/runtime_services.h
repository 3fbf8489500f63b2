#pragma once
// What the setup step plugs into the runtime, shared by every part of it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "audio/fixture.h"
#include "account/endpoints.h"
#include "meetings/post_meeting.h"
#include "recording/timeline_pump.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/platform/audio.h"
#include "vory/platform/audio_sessions.h"
#include "vory/platform/capture.h"
#include "vory/platform/credential_store.h"
#include "vory/platform/known_folders.h"
#include "vory/platform/ocr.h"
#include "vory/platform/registry.h"
#include "vory/platform/window_list.h"
#include "watch/folders.h"
#include "watch/watch.h"

namespace vory::core {

// Starts the folder watcher over the folders; throws vory::Error when it cannot.
using FolderWatchStarter = std::function<std::unique_ptr<FolderWatch>(std::vector<WatchedFolder>)>;

// The log target of the runtime and its parts.
inline constexpr std::string_view kRuntimeLogTarget = "vory_core::runtime";

struct RuntimeServices {
  asio::any_io_executor executor;       // the async runtime's tasks run here
  asio::any_io_executor blocking_pool;  // backend requests run here
  Clock* clock = &SystemClock::instance();
  std::shared_ptr<platform::CredentialStore> credentials;
  EndpointBuiltins builtin_endpoints;
  // Microphone and system audio; the PulseAudio host when none is given.
  std::shared_ptr<platform::AudioHost> audio_host;
  // The pace of the fixture source; real time when none is given.
  std::shared_ptr<FixtureClock> fixture_clock;
  // Starts the timeline pump's thread.
  ThreadStarter thread_starter = default_thread_starter();
  // What meeting detection reads; PulseAudio and X11 when none are given.
  std::shared_ptr<platform::AudioSessions> audio_sessions;
  std::shared_ptr<platform::WindowList> window_list;
  // Where the managed policy comes from (read again at each use); no registry reads no keys.
  std::shared_ptr<platform::Registry> policy_registry;
  std::filesystem::path policy_file;
  // The user's folders (Downloads for the nudge engine); the system's when none is given.
  std::shared_ptr<platform::KnownFolders> known_folders;
  // The nudge engine's folder watcher; the system's file watcher when none is given.
  FolderWatchStarter folder_watch;
  // What the snapshot threads look at and read with; X11 and Tesseract when none are given.
  std::shared_ptr<platform::WindowCapture> window_capture;
  std::shared_ptr<platform::TextReader> text_reader;
};

}  // namespace vory::core
