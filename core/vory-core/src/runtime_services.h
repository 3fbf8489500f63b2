#pragma once
// What the setup step plugs into the runtime, shared by every part of it.

#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "audio/fixture.h"
#include "endpoints.h"
#include "post_meeting.h"
#include "timeline_pump.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/platform/audio.h"
#include "vory/platform/audio_sessions.h"
#include "vory/platform/credential_store.h"
#include "vory/platform/windows.h"

namespace vory::core {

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
  // What the notes processing of a finished meeting hands on; empty until those services are there.
  PostMeetingHooks post_meeting;
};

}  // namespace vory::core
