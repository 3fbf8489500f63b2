#pragma once
// Speech presence and language checks over a 16 kHz clip. They run on the caller's own thread, outside
// the engine's queues, with the voice-activity and language-identification models of the engine's
// slots; a level gate that needs no model stands in when the voice-activity model is missing or fails.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine_shared.h"

namespace vory::stt {

// The level gate: the number of loud 20 ms windows (a trailing partial window is never measured).
std::size_t level_gate_loud_windows(std::span<const float> samples);
// More than this many loud windows count as speech.
inline constexpr std::size_t kLevelGateSpeechWindows = 7;

// The speech regions (negative positions read as 0), or none without a voice-activity model or when its
// run fails (logged). Holds the VAD lock for the whole run.
std::optional<std::vector<SpeechSegment>> engine_vad_run(EngineShared& shared, std::span<const float> samples);

// Whether the clip holds speech: at least one speech region, or the level gate without an answer from
// the voice-activity model.
bool engine_detect_speech(EngineShared& shared, std::span<const float> samples);

// The best language of the clip's speech (with 200 ms before and 300 ms after it) among `allowed`
// (every label when empty); none without a model, with less than 0.5 s to look at, or on failure.
std::optional<LanguageGuess> engine_langid_run(EngineShared& shared, std::span<const float> samples,
                                               const std::vector<std::string>& allowed);

}  // namespace vory::stt
