// Tiny sortformer diarizers for tests and benchmarks, stand-alone or as the keys and tensors a host model
// embeds under a prefix. The weights are deterministic random values; a speaker can be pinned so its
// probability is known whatever the audio:
//
//   TinySortformer s;
//   s.pinned = {1, -1, 0, 0};  // speaker 1 always active, speaker 2 never, the others left to the network
//   sortformer_builder(s).write(dir / "sf.gguf");
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::testing {

struct TinySortformer {
  int32_t speakers = 4;
  int32_t frame_hop = 1280;
  int32_t d = 16, heads = 2, dff = 32, kernel = 3, channels = 4, mels = 16, layers = 1;
  int32_t tf_d = 8, tf_heads = 2, tf_dff = 16, tf_layers = 1;
  // The model's own stream geometry, in diarizer frames.
  int32_t chunk_len = 4, spkcache_len = 8, fifo_len = 4, update_period = 4;
  // Per speaker: 1 always active (probability about 1), -1 never (about 0), 0 the network's own output.
  std::vector<int32_t> pinned{};
  uint64_t seed = 300;
  // Of the encoder's matrices (another type than F32 also scales its weights by fan-in, as TinyParakeet does).
  ggml_type matrix_type = GGML_TYPE_F32;
};

// The diarizer's keys (`stt.sortformer.` and, unless `with_frontend` is false, `stt.frontend.`).
void sortformer_keys(GgufBuilder& b, const TinySortformer& s, bool with_frontend = true);
// Every diarizer tensor, each name behind `prefix`.
void sortformer_tensors(const TinySortformer& s, const std::string& prefix,
                        const std::function<void(TensorValues)>& sink);
// A stand-alone model file's builder; `adjust`, when given, may change each tensor on its way in.
GgufBuilder sortformer_builder(const TinySortformer& s, const std::function<void(TensorValues&)>& adjust = {});

}  // namespace vory::testing
