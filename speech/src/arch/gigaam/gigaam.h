// The gigaam family: a conformer recogniser with rotary attention, a host log-mel front end and an RNN-T or
// CTC head decoded greedily on the host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backend.h"
#include "ggml.h"
#include "gguf_keys.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kGigaamArch;

namespace gigaam {

inline constexpr const char* kFamily = "gigaam";
inline constexpr const char* kDefaultVariant = "gigaam-v3-e2e-rnnt";

constexpr int32_t kHeadRnnt = 0;
constexpr int32_t kHeadCtc = 1;

constexpr int32_t kWindowFrames = 525;
constexpr int32_t kSinglePassFrames = 625;
constexpr int32_t kContextFrames = 50;
constexpr int32_t kMelPerEncoderFrame = 4;
constexpr int32_t kMsPerEncoderFrame = 40;
constexpr int32_t kMaxSymbolsPerFrame = 10;
constexpr int32_t kJointBatch = 32;
constexpr size_t kComputeCtxMiB = 4;
constexpr int32_t kGraphNodes = 8192;
constexpr size_t kKeepBufferFloats = 1048576;
constexpr float kRopeBase = 5000.0f;

struct GigaamHParams : MelFrontendFields {
  int32_t head_kind = 0;
  int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
  int32_t subsampling_factor = 0, subs_kernel_size = 0, pos_emb_max_len = 0, feat_in = 0;
  std::string self_attention_model, conv_norm_type;
  int32_t pred_hidden = 0, pred_n_layers = 0, pred_vocab = 0, joint_hidden = 0, joint_n_classes = 0;
  std::string joint_activation;
  int32_t head_feat_in = 0, head_n_classes = 0;
  std::string fe_type;
  uint8_t center = 0;
  std::string mel_norm;
  float log_clamp_min = 1e-9f, log_clamp_max = 1e9f;
};

struct GigaamBlockWeights {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
  ggml_tensor *ff1_l1_w = nullptr, *ff1_l1_b = nullptr, *ff1_l2_w = nullptr, *ff1_l2_b = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr, *dw_b = nullptr;
  ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr, *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
  ggml_tensor *ff2_l1_w = nullptr, *ff2_l1_b = nullptr, *ff2_l2_w = nullptr, *ff2_l2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct GigaamLstmWeights {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

struct GigaamWeights {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *pre_conv0_w = nullptr, *pre_conv0_b = nullptr, *pre_conv2_w = nullptr, *pre_conv2_b = nullptr;
  std::vector<GigaamBlockWeights> blocks;
  ggml_tensor* pred_embed = nullptr;
  std::vector<GigaamLstmWeights> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// Host float copies of the head, rows laid out as in ggml (row r of an (n, m) weight is n floats at r * n).
struct GigaamHostDecoder {
  std::vector<float> pred_embed;
  std::vector<std::vector<float>> lstm_wx, lstm_wh, lstm_bias;
  std::vector<float> joint_enc_w, joint_enc_b, joint_pred_w, joint_pred_b, joint_out_w, joint_out_b;
  std::vector<float> ctc_w, ctc_b;
};

struct GigaamFrontend {
  int32_t n_bins = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::vector<float> window;
  std::vector<float> filterbank;  // num_mels rows of n_bins
};

struct GigaamModel : transcribe_model {
  Tokenizer tok;
  GigaamHParams hp;
  GigaamWeights w;
  ModelWeights weights;
  GigaamFrontend frontend;
  GigaamHostDecoder host;

  const Tokenizer* tokenizer() const override { return &tok; }
};

struct GigaamSession : transcribe_session {
  ggml_tensor* last_out = nullptr;
  std::vector<float> features;
  std::vector<float> window;
  std::vector<float> rows;

  void reset() override;
};

// ---- loading (gigaam_load.cpp) ----
transcribe_status gigaam_read_hparams(const gguf_context* g, GigaamHParams& hp);
transcribe_status gigaam_bind_weights(ggml_context* weights, const GigaamHParams& hp, GigaamWeights& w);
// Host copies of the head of the model's kind; 4 (logged) for a tensor without a float conversion or a copy
// of another size than the hyper-parameters say.
transcribe_status gigaam_copy_decoder_weights(const GigaamWeights& w, const GigaamHParams& hp, GigaamHostDecoder& out);
transcribe_status gigaam_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);

// ---- front end (gigaam_frontend.cpp) ----
void gigaam_frontend_init(GigaamFrontend& fe, const GigaamHParams& hp, const GigaamWeights& w);
// Band-major features (value (m, f) at m * n_frames + f); 1 without samples or when shorter than a window.
transcribe_status gigaam_log_mel(const GigaamFrontend& fe, const float* samples, int64_t n, std::vector<float>& out,
                                 int32_t& n_frames, int32_t n_threads);
// run_named_workers under the front end's thread name.
void run_workers(int32_t n, const std::function<void(int32_t)>& worker);
// Complex spectrum of n real values, interleaved (re, im). `in` holds 2n floats (n inputs, then scratch),
// `out` 8n floats (n complex results, then scratch).
void fft_recursive(float* in, int32_t n, float* out);

// ---- encoder graph (gigaam_encoder.cpp) ----
struct GigaamEncoderGraph {
  ggml_tensor* input = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* conv_mask = nullptr;
  ggml_tensor* mask_s1 = nullptr;
  ggml_tensor* mask_s2 = nullptr;
  ggml_tensor* subsample = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* encoded = nullptr;
  int32_t mid_index = 0, last_index = 0;
  std::vector<ggml_tensor*> blocks;
  ggml_tensor* block0_after_attn = nullptr;
  ggml_tensor* block0_after_conv = nullptr;
  ggml_cgraph* graph = nullptr;
};

GigaamEncoderGraph gigaam_build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp,
                                              int32_t n_mel_frames, const char* backend_name, int32_t batch,
                                              bool padding);
// x [D, T, B] -> [D, T, B]; `mask` (additive [T, 1, 1, B]) or null.
ggml_tensor* gigaam_rotary_self_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions,
                                          const GigaamBlockWeights& b, int32_t d, int32_t h, bool flash,
                                          ggml_tensor* mask);

// ---- head decoding (gigaam_decode.cpp) ----
void matvec_f32(const float* w, const float* b, const float* x, int32_t rows, int32_t cols, float* y);
void lstm_cell_step(const float* x, const float* h, const float* c, const float* wx, const float* wh, const float* bias,
                    int32_t p, float* h_out, float* c_out, float* gates);
transcribe_status gigaam_decode_ctc(const GigaamHostDecoder& dec, const GigaamHParams& hp, const float* rows, int32_t t,
                                    int32_t d, std::vector<int32_t>& ids, std::vector<int32_t>& frames);
transcribe_status gigaam_decode_rnnt(const GigaamHostDecoder& dec, const GigaamHParams& hp, const float* rows,
                                     int32_t t, int32_t max_symbols, std::vector<int32_t>& ids,
                                     std::vector<int32_t>& frames);
transcribe_status gigaam_decode_and_assemble(GigaamSession* s, const GigaamModel* m, const float* rows, int32_t t,
                                             int32_t d, int32_t item);

// ---- runs (gigaam_run.cpp) ----
// Empty for a single pass, else the count + 1 window boundaries over n encoder frames.
std::vector<int32_t> gigaam_window_bounds(int32_t n);
transcribe_status gigaam_init_context(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out);
transcribe_status gigaam_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& params);
transcribe_status gigaam_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                   const transcribe_run_params& params);

}  // namespace gigaam
}  // namespace transcribe
