#pragma once
// The dictation stream's quiet gate and its checked finish, on the engine thread.
//
// The gate keeps long silences out of the speech model: quiet 20 ms windows are fed until 2.5 s of
// quiet have passed; after that quiet audio is held back (only its last 300 ms are kept) and handed on
// only when speech follows. Loud windows leave speech marks, which the finish uses to notice a text that
// stops while speech goes on.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recogniser.h"
#include "vory/base/clock.h"

namespace vory::stt {

inline constexpr std::uint64_t kGateWindow = 320;       // 20 ms
inline constexpr std::uint64_t kGateQuietFeed = 40000;  // 2.5 s of quiet still fed
inline constexpr std::uint64_t kGatePreRoll = 4800;     // 300 ms kept of held-back quiet audio
inline constexpr std::uint64_t kTailMargin = 6400;      // 400 ms after the text's end
inline constexpr std::uint64_t kTailSpeech = 4800;      // 300 ms of speech after that is too much

struct StreamGate {
  std::vector<float> window;
  bool floor_set = false;
  float floor = 0.0f;
  std::uint64_t quiet_run = 0;
  std::deque<float> pre_roll;
  std::uint64_t fed = 0;
  std::uint64_t cut = 0;
  bool heard = false;
  std::vector<std::uint64_t> speech_marks;
  std::optional<std::string> error;
};

// Passes the samples through the gate and feeds what passes to the stream.
void stream_gate_feed(StreamGate& gate, SpeechStream& stream, std::span<const float> samples);

// The stream's result, or the reason it cannot be trusted. Finalizing runs under a watchdog that sets
// `abort` once `limit` has passed on `clock`.
struct StreamFinish {
  std::optional<RunTranscript> transcript;
  std::string reason;  // when there is no transcript
};
StreamFinish stream_finish_checked(StreamGate& gate, SpeechStream& stream, const AbortFlag& abort,
                                   std::chrono::milliseconds limit, Clock& clock);

}  // namespace vory::stt
