// The granite_speech5_ctc family: stacked log-mel features with deltas, a Shaw-attention conformer that halves its
// frame rate after chosen blocks and conditions itself on a mid-stack CTC prediction, and a CTC head read
// greedily on the host.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/granite/granite_conformer.h"
#include "arch/granite/granite_encoder_sizes.h"
#include "gguf_keys.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kGranite5CtcArch;

namespace granite5_ctc {

inline constexpr const char* kFamily = "granite5_ctc";
inline constexpr const char* kDefaultVariant = "granite-speech-5.0-470m-turboctc";
constexpr size_t kComputeCtxMiB = 16;
constexpr int32_t kGraphNodes = 16384;
constexpr int kSchedSite = 300;
constexpr float kMaskedScore = -1e30f;

struct Granite5CtcHParams : GraniteEncoderSizes, MelFramingFields {
  std::string variant;
  int32_t intermediate = 0;
  std::vector<int32_t> subsample_layers;  // ascending
  int32_t blank_id = 0;
  std::string frontend_type;
  int32_t delta_win_length = 0;
  int32_t stack_factor = 0;
  std::string pad_mode = "reflect", mel_norm = "htk";
  float dither = 0.0f, logmel_floor_db = 0.0f;
  uint8_t deltas = 1;
};

struct Granite5CtcWeights {
  ggml_tensor *input_w = nullptr, *input_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr;
  std::vector<GraniteConformerBlockWeights> blocks;
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
};

struct Granite5CtcModel : transcribe_model {
  Tokenizer tok;
  Granite5CtcHParams hp;
  Granite5CtcWeights w;
  ModelWeights weights;
  // Released before the weights' backends.
  GraniteFoldedNorms folded;
  MelFrontend frontend;
  bool has_frontend = false;

  const Tokenizer* tokenizer() const override { return &tok; }
};

struct Granite5CtcSession : transcribe_session {
  std::vector<float> features;  // the stacked features until they are in the graph
  std::vector<float> logits;    // [V, frames] per utterance of the last padded batch (a single run: only when dumping)
};

// One distinct sequence length of the encoder and the inputs its blocks share.
struct Granite5CtcLevel {
  int32_t length = 0;
  int32_t n_blocks = 0;
  ggml_tensor* pad_mask = nullptr;    // [C, C, n_blocks * B]
  ggml_tensor* zero_pad = nullptr;    // [hidden, n_blocks * C - length, B] or null
  ggml_tensor* frame_mask = nullptr;  // [1, length, B], ragged batches only
};

struct Granite5CtcEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_rows = nullptr;
  std::vector<Granite5CtcLevel> levels;
  std::vector<size_t> block_level;
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* ctc_logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t frames = 0;
  int32_t batch = 1;
  std::vector<int32_t> out_lengths;
  bool too_short = false;  // the audio collapses to no frame: no graph, and not a fault of the file
  std::vector<std::pair<std::string, ggml_tensor*>> dumps;
};

struct CtcHit {
  int32_t id = 0;
  float p = 0.0f;
  int32_t frame = 0;
};

// ---- loading (granite5_ctc_load.cpp) ----
transcribe_status read_granite5_ctc_hparams(const gguf_context* g, Granite5CtcHParams& hp);
transcribe_status bind_granite5_ctc_weights(ggml_context* weights, const Granite5CtcHParams& hp, Granite5CtcWeights& w);
transcribe_status granite5_ctc_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);
// Stacked frames, frame after frame (T x width floats); TRANSCRIBE_ERR_INVALID_ARG for no samples or
// fewer than one hop.
transcribe_status granite5_ctc_compute_features(const MelFrontend& fe, const Granite5CtcHParams& hp,
                                                const float* samples, int32_t n, int32_t threads,
                                                std::vector<float>& out, int32_t& frames);

// ---- encoder graph and decoding (granite5_ctc_graph.cpp) ----
void build_granite5_ctc_encoder_graph(Granite5CtcEncoderGraph& out, ggml_context* ctx, const Granite5CtcWeights& w,
                                      const Granite5CtcHParams& hp, int32_t t_enc, const std::vector<int32_t>& lengths);
inline ggml_tensor* granite5_ctc_conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteConformerBlockWeights& b,
                                             int32_t K, int32_t I, int32_t stride, ggml_tensor* frame_mask) {
  return granite_conv_module_strided(ctx, x, b, K, I, stride, frame_mask);
}
void granite5_ctc_name_dump(std::vector<std::pair<std::string, ggml_tensor*>>& dumps, const std::string& name,
                            ggml_tensor* t);
std::vector<float> build_frame_mask(int32_t L, const std::vector<int32_t>& lengths);
std::vector<float> build_chunk_pad_mask(int32_t C, int32_t L, const std::vector<int32_t>& lengths);
void granite5_ctc_greedy_decode(const float* logits, int32_t frames, int32_t V, int32_t blank_id,
                                std::vector<CtcHit>& hits);
// Greedy CTC over `count` frames [V, count] that start at frame `first`, appended to `hits`; `prev` is the
// arg-max of the frame before (-1 at the start), so a run can be decoded slice by slice.
void granite5_ctc_greedy_frames(const float* logits, int32_t first, int32_t count, int32_t V, int32_t blank_id,
                                int32_t& prev, std::vector<CtcHit>& hits);
void collapse_whitespace(std::string& text);
void store_granite5_ctc_result(transcribe_session* s, const Tokenizer& tok, const std::vector<CtcHit>& hits,
                               int64_t duration_ms);

// ---- runs (granite5_ctc_run.cpp) ----
transcribe_status granite5_ctc_init_context(transcribe_model* model, const transcribe_session_params* params,
                                            transcribe_session** out);
transcribe_status granite5_ctc_run(transcribe_session* s, const float* pcm, int32_t n,
                                   const transcribe_run_params& params);
transcribe_status granite5_ctc_run_one(Granite5CtcSession* s, const Granite5CtcModel* m, const float* pcm, int32_t n);
// Builds, allocates and computes the encoder over `s->features` [input_dim, T, utterances], which it releases once
// they are in the graph.
transcribe_status granite5_ctc_encode(Granite5CtcSession* s, const Granite5CtcModel* m, int32_t T,
                                      const std::vector<int32_t>& lengths, Granite5CtcEncoderGraph& g);
void granite5_ctc_decode(Granite5CtcSession* s, const Granite5CtcModel* m, const float* logits, int32_t frames,
                         int32_t V, int64_t duration_ms, int32_t index);
transcribe_status granite5_ctc_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n,
                                         int32_t count, const transcribe_run_params& params);

}  // namespace granite5_ctc
}  // namespace transcribe
