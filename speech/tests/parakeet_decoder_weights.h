// The weights of a transducer head's predictor and joint, made by hand for tests of the decoder alone.
#pragma once

#include <cstdint>

#include "arch/parakeet/parakeet.h"

namespace transcribe::test {

// A predictor and joint in a CPU buffer of their own, freed with the object: an embedding of `vocab` rows of width
// `h`, `layers` LSTM layers of width `h` stored as `lstm_type`, and a joint of `joint_hidden` units from `enc`
// encoder features to `joint_out` outputs whose predictor and output matrices are stored as `joint_type` (the
// rest F32). The tensors are made in that order; their values are the caller's to set.
struct DecoderWeights {
  struct Shape {
    int64_t vocab, h, layers, enc, joint_hidden, joint_out;
    ggml_type lstm_type = GGML_TYPE_F32, joint_type = GGML_TYPE_F32;
  };
  ggml_context* ctx = nullptr;
  ggml_backend_t be = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  parakeet::Weights w;

  explicit DecoderWeights(const Shape& s) {
    ggml_init_params ip{};
    ip.mem_size = static_cast<size_t>(7 + 3 * s.layers) * ggml_tensor_overhead();
    ip.no_alloc = true;
    ctx = ggml_init(ip);
    w.pred_embed = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.h, s.vocab);
    w.lstm.resize(static_cast<size_t>(s.layers));
    for (auto& l : w.lstm) {
      l.wx = ggml_new_tensor_2d(ctx, s.lstm_type, s.h, 4 * s.h);
      l.wh = ggml_new_tensor_2d(ctx, s.lstm_type, s.h, 4 * s.h);
      l.bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * s.h);
    }
    w.joint_enc_w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.enc, s.joint_hidden);
    w.joint_enc_b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.joint_hidden);
    w.joint_pred_w = ggml_new_tensor_2d(ctx, s.joint_type, s.h, s.joint_hidden);
    w.joint_pred_b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.joint_hidden);
    w.joint_out_w = ggml_new_tensor_2d(ctx, s.joint_type, s.joint_hidden, s.joint_out);
    w.joint_out_b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.joint_out);
    be = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    buf = ggml_backend_alloc_ctx_tensors(ctx, be);
  }
  DecoderWeights(const DecoderWeights&) = delete;
  DecoderWeights& operator=(const DecoderWeights&) = delete;
  ~DecoderWeights() {
    if (buf != nullptr) ggml_backend_buffer_free(buf);
    if (be != nullptr) ggml_backend_free(be);
    if (ctx != nullptr) ggml_free(ctx);
  }
};

}  // namespace transcribe::test
