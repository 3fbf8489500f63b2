// The voice-activity interface and the operations a voice-activity family offers it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "session.h"

namespace transcribe {

// The segmenter counts time at a fixed 16 kHz.
constexpr int32_t kVadSampleRate = 16000;
// The shortest pause (98 ms) that may serve as a cut point of over-long speech.
constexpr double kVadPauseFloorSamples = 98.0 * 16.0;

struct VadOps {
  int32_t (*frame_size)(const transcribe_model* model);
  transcribe_vad_session* (*create)(transcribe_model* model);
  void (*reset)(transcribe_vad_session* s);
  // Runs `n_frames` whole frames of samples, one probability per frame into `probs`.
  transcribe_status (*run)(transcribe_vad_session* s, const float* samples, int32_t n_frames, float* probs);
};

struct VadResolved {
  double threshold;
  double neg_threshold;
  int32_t min_speech_ms;
  int32_t min_silence_ms;
  int32_t speech_pad_ms;
  int32_t max_speech_ms;
};

std::vector<std::pair<int64_t, int64_t>> vad_segment(const std::vector<float>& probs, int32_t frame, int64_t total,
                                                     const VadResolved& p);

}  // namespace transcribe
