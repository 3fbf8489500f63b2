// The level meter: about thirty times a second, the microphone level of the running recording (or of a
// dictation that captures audio) on a 0-to-1 decibel scale with a falling peak, sent as a front-end
// event. With nothing capturing it sends one 0 and looks again when woken (the start of a recording or of
// a dictation's capture wakes it), and also after a second while a recording gives no level.
#pragma once

#include <chrono>
#include <memory>

#include "vory/base/runtime.h"

namespace vory::core {

class Runtime;

inline constexpr std::chrono::milliseconds kLevelCycle{33};
inline constexpr std::chrono::seconds kLevelIdleLook{1};
inline constexpr float kLevelFall = 0.11f;

// −55 dBFS and below give 0, −10 dBFS and above 1, linear in dB between; 0 for x ≤ 0 or NaN.
float level_scale(float linear);
// The next value shown: the scaled input, or the previous value fallen by 0.11, whichever is higher.
float level_next(float previous, float linear);

// Holds the runtime only for each cycle's look, so it can be released.
Task<void> level_meter_task(std::weak_ptr<Runtime> runtime);

}  // namespace vory::core
