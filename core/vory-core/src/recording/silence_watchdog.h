// The silence watchdog: when neither channel has carried voice for the silence timeout it asks with
// the card "silence-ask" whether to go on, and when the five minutes of grace run out with no voice,
// no answer and nobody at the computer, it stops the recording.
#pragma once

#include <chrono>
#include <string_view>
#include <cstdint>
#include <memory>

#include "meetings/cards.h"
#include "vory/base/runtime.h"

namespace vory::core {

class Runtime;

inline constexpr std::chrono::milliseconds kSilenceTick{250};
// A channel level above this is voice.
inline constexpr float kVoiceLevel = 0.02f;

// The timeout in whole minutes (halves away from zero), at least 1.
std::int64_t silence_minutes(std::int64_t timeout_ms);
Card silence_ask_card(std::int64_t timeout_ms, std::int64_t deadline_ms);

inline constexpr std::string_view kCaptureFailedSentence =
    "Couldn't capture the meeting window. The recording continues.";
inline constexpr std::chrono::seconds kCaptureFailedShown{8};

// The slide status copied into the runtime's status (when it changed); the first capture failure of a
// recording is shown once.
Task<void> slides_status_tick(std::shared_ptr<Runtime> runtime);
// One tick of the watchdog.
Task<void> silence_tick(std::shared_ptr<Runtime> runtime);
// The task: a tick every 250 ms while a recording exists, asleep on the status otherwise; returns only
// when the runtime's status goes away.
Task<void> silence_watchdog(std::shared_ptr<Runtime> runtime);

}  // namespace vory::core
