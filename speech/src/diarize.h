// The diarize interface and the operations a diarizer family offers it.
#pragma once

#include <cstdint>
#include <vector>

#include "session.h"

namespace transcribe {

// The run parameters as the family sees them: the caller's record read up to its size, defaults beyond.
struct DiarizeRunParams {
  uint64_t struct_size = 0;
  const void* ext = nullptr;
};

// What a run fills: n_frames rows of n_speakers probabilities, frame-major.
struct DiarizeResult {
  std::vector<float> probs;
  int32_t n_frames = 0;
  int32_t n_speakers = 0;
  double frame_hop_ms = 0.0;
};

struct DiarizeOps {
  int32_t (*max_speakers)(const transcribe_model* model);
  transcribe_diarize_session* (*session_new)();
  transcribe_status (*validate_ext)(const DiarizeRunParams& params);
  transcribe_status (*run)(transcribe_diarize_session* s, const float* pcm, int32_t n, const DiarizeRunParams& params,
                           DiarizeResult& out);
};

}  // namespace transcribe

struct transcribe_diarize_session : transcribe::SessionCore {
  transcribe::DiarizeResult result;
  bool has_result = false;
};
