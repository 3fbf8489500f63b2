// The medasr family: log-mel frames, a dense / two stride-2 convolutions / dense subsampling, conformer
// blocks with rotary attention and weighted residuals, a final layer norm and greedy CTC with 40 ms slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gguf_keys.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kMedAsrArch;

namespace medasr {

inline constexpr const char* kFamily = "medasr";
constexpr size_t kComputeCtxMiB = 4;
constexpr int32_t kGraphNodes = 8192;
constexpr int64_t kTokenSlotMs = 40;
constexpr float kBatchNormEps = 1e-5f;

struct MedAsrHparams : MelFramingFields {
  int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
  std::string hidden_act;
  int32_t conv_kernel = 0;
  float conv_residual_w0 = 1.0f, conv_residual_w1 = 1.0f, ff_residual_w0 = 1.0f, ff_residual_w1 = 1.0f;
  float layer_norm_eps = 1e-5f;
  int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0.0f, rope_theta = 10000.0f;
  std::string rope_type;
  int32_t num_mel_bins = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
  int32_t vocab_size = 0, blank_id = 0;
  std::string frontend_type;
  std::string pad_mode, mel_norm;
  float log_clamp_min = 0.0f, mel_lower_hz = 0.0f, mel_upper_hz = 0.0f;
};

struct MedAsrBlockWeights {
  ggml_tensor* norm_ff1 = nullptr;
  ggml_tensor* ff1_up = nullptr;
  ggml_tensor* ff1_down = nullptr;
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* attn_q = nullptr;
  ggml_tensor* attn_k = nullptr;
  ggml_tensor* attn_v = nullptr;
  ggml_tensor* attn_o = nullptr;
  ggml_tensor* norm_conv = nullptr;
  ggml_tensor* conv_pointwise1 = nullptr;
  ggml_tensor* conv_depthwise = nullptr;
  ggml_tensor* conv_pointwise2 = nullptr;
  ggml_tensor* norm_ff2 = nullptr;
  ggml_tensor* ff2_up = nullptr;
  ggml_tensor* ff2_down = nullptr;
  ggml_tensor* norm_post = nullptr;
};

// The four batch-norm tensors of one block, only between binding and fusion.
struct RawBatchNorm {
  ggml_tensor* gamma = nullptr;
  ggml_tensor* beta = nullptr;
  ggml_tensor* mean = nullptr;
  ggml_tensor* var = nullptr;
};

struct MedAsrWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor* dense0_w = nullptr;
  ggml_tensor* dense0_b = nullptr;
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* dense1_w = nullptr;
  ggml_tensor* dense1_b = nullptr;
  std::vector<MedAsrBlockWeights> blocks;
  ggml_tensor* out_norm = nullptr;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
  std::vector<std::vector<float>> bn_scale;
  std::vector<std::vector<float>> bn_bias;
};

struct MedAsrModel : transcribe_model {
  Tokenizer tok;
  MedAsrHparams hp;
  MedAsrWeights w;
  ModelWeights weights;
  std::optional<MelFrontend> frontend;

  ~MedAsrModel() override {
    if (frontend) mel_frontend_destroy(*frontend);
  }
  const Tokenizer* tokenizer() const override { return &tok; }
};

struct MedAsrSession : transcribe_session {
  ggml_tensor* enc_out = nullptr;
  std::vector<float> mel;
  std::vector<float> enc_buf;
  std::vector<float> logits;

  void reset() override { enc_out = nullptr; }
};

struct MedAsrEncoderGraph {
  ggml_tensor* mel = nullptr;
  ggml_tensor* positions = nullptr;
  std::vector<ggml_tensor*> bn_scale;
  std::vector<ggml_tensor*> bn_bias;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* conv_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* subsampling = nullptr;
  ggml_tensor* sub_relu[3] = {nullptr, nullptr, nullptr};
  ggml_tensor* block0[4] = {nullptr, nullptr, nullptr, nullptr};  // post_ff1, post_attn, post_conv, post_ff2
  std::vector<ggml_tensor*> block_out;
  ggml_tensor* out_norm = nullptr;
  ggml_tensor* logits_raw = nullptr;
  ggml_tensor* logits_t = nullptr;
};

// One emitted CTC token and the encoder frame it came from.
struct CtcToken {
  int32_t id;
  int32_t frame;
};

// ---- model (medasr_model.cpp) ----
transcribe_status medasr_read_hparams(const gguf_context* g, MedAsrHparams& hp);
transcribe_status medasr_bind_weights(ggml_context* ctx, const MedAsrHparams& hp, MedAsrWeights& w,
                                      std::vector<RawBatchNorm>& catalog);
transcribe_status medasr_bind_block_weights(ggml_context* ctx, const MedAsrHparams& hp, int32_t layer,
                                            MedAsrBlockWeights& b, RawBatchNorm& bn);
transcribe_status fuse_batch_norm(const MedAsrHparams& hp, MedAsrWeights& w, std::vector<RawBatchNorm>& catalog);
int64_t medasr_frame_ms(const MedAsrHparams& hp);
int64_t medasr_max_audio_ms(const MedAsrHparams& hp);
// Encoder frames from mel frames: two valid stride-`sub_stride` convolutions of `sub_kernel`; 0 when too short.
int32_t medasr_encoder_frames(const MedAsrHparams& hp, int32_t mel_frames);
transcribe_status medasr_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);
transcribe_status medasr_init_context(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out);

// ---- graph (medasr_encoder.cpp) ----
MedAsrEncoderGraph medasr_build_encoder(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHparams& hp,
                                        int32_t n_mel_frames, const char* backend_name, int32_t batch, bool ragged);
// x [H, T, B] -> [H, T, B]; the taps (four, or none) receive block 0's intermediate results.
ggml_tensor* medasr_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions,
                                    const MedAsrBlockWeights& b, ggml_tensor* bn_scale, ggml_tensor* bn_bias,
                                    const MedAsrHparams& hp, bool pw_direct, bool flash, ggml_tensor* attn_mask,
                                    ggml_tensor* conv_mask, ggml_tensor** taps);

// ---- run (medasr_run.cpp) ----
std::vector<CtcToken> medasr_ctc_decode(const float* logits, int32_t vocab, int32_t frames, int32_t blank_id);
transcribe_status medasr_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& params);
transcribe_status medasr_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                   const transcribe_run_params& params);

}  // namespace medasr
}  // namespace transcribe
