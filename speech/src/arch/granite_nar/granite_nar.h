// The granite_speech_nar family: a Shaw-attention conformer whose mid-stack character CTC conditions the rest of
// the stack and whose BPE head proposes one token per window of frames, a windowed query projector over chosen
// encoder layers, and a bidirectional decoder that rewrites the proposal in one pass.
//
//   encoder graph -> layer captures + window ids/masses -> granite_nar_window_tokens -> hypothesis
//   projector graph (captures) -> audio embeddings
//   build_granite_nar_text_ids(hypothesis) -> decoder graph (audio + slots) -> collapse -> text
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/granite/granite_conformer.h"
#include "arch/granite/granite_encoder_sizes.h"
#include "arch/granite/granite_tensors.h"
#include "audio_lm.h"
#include "gguf_keys.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kGraniteNarArch;

namespace granite_nar {

inline constexpr const char* kFamily = "granite_nar";
inline constexpr const char* kDefaultVariant = "granite-speech-nar";
constexpr size_t kEncoderCtxMiB = 32;
constexpr size_t kProjectorCtxMiB = 16;
constexpr size_t kDecoderCtxMiB = 128;
constexpr int32_t kEncoderGraphNodes = 16384;
constexpr int32_t kProjectorGraphNodes = 4096;
constexpr int32_t kDecoderGraphNodes = 16384;
constexpr int32_t kSchedNodes = 32768;
constexpr int kSiteEncoder = 460;
constexpr int kSiteProjector = 581;
constexpr int kSiteDecoder = 685;
// Arg-max runs on the device over at most this many windows or slots per product.
constexpr int32_t kArgmaxChunk = 256;
constexpr int32_t kOutputReserve = 256;
constexpr int32_t kMinTextSlots = 8;
constexpr float kBlankMass = 1e-9f;

struct GraniteNarHParams : GraniteTextHParams, GraniteEncoderSizes, MelFramingFields {
  std::string variant;
  int32_t bpe_output_dim = 0, bpe_pool_window = 0, bpe_blank_id = 0, feedforward_mult = 0;
  std::vector<int32_t> layer_indices;
  int32_t prj_n_layers = 0, prj_hidden = 0, prj_mlp_ratio = 0, prj_n_heads = 0, prj_encoder_dim = 0;
  int32_t prj_num_encoder_layers = 0, block_size = 0, downsample_rate = 0, llm_dim = 0;
  float prj_layernorm_eps = 0.0f;
  uint8_t attn_bias = 1, mlp_bias = 1, scale_projected_embeddings = 1;
  uint8_t tie_word_embeddings = 1;
  int32_t bos_id = -1, eos_id = -1, pad_id = -1;
  std::string fe_type;
  std::string pad_mode = "reflect", mel_norm = "htk";
  std::vector<std::string> ctc_chars;
};

using GraniteNarProjectorBlock = AudioLmKeyBiasBlock;

struct GraniteNarDecoderLayer {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
};

struct GraniteNarWeights {
  ggml_tensor *input_w = nullptr, *input_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr;
  ggml_tensor *bpe_w = nullptr, *bpe_b = nullptr;  // null without a BPE head
  std::vector<GraniteConformerBlockWeights> blocks;
  ggml_tensor *layer_proj_w = nullptr, *layer_proj_b = nullptr;
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
  ggml_tensor *out_linear_w = nullptr, *out_linear_b = nullptr;
  ggml_tensor *query = nullptr, *window_positions = nullptr;
  std::vector<ggml_tensor*> layer_norm_w, layer_norm_b;
  std::vector<GraniteNarProjectorBlock> projector;
  ggml_tensor* token_embd = nullptr;  // also the output projection
  std::vector<GraniteNarDecoderLayer> decoder;
  ggml_tensor* output_norm = nullptr;
};

struct GraniteNarModel : transcribe_model {
  Tokenizer tok;
  GraniteNarHParams hp;
  GraniteNarWeights w;
  ModelWeights weights;
  // Released before the weights' backends.
  GraniteFoldedNorms folded;
  MelFrontend frontend;
  bool has_frontend = false;

  ~GraniteNarModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }
};

struct GraniteNarSession : transcribe_session {
  std::vector<float> features;  // stacked frames x encoder input_dim
  std::vector<float> captures;  // frames x (encoder_dim * captured layers)
  std::vector<float> audio;     // n_audio x llm_dim
  int32_t frames = 0;
  int32_t n_audio = 0;
  int32_t n_text = 0;  // decoder slots of the last run
  bool flash_encoder = false, flash_decoder = true;
};

struct GraniteNarEncoderGraph {
  ggml_tensor *mel_in = nullptr, *pos_rows = nullptr, *last_block_mask = nullptr, *zero_pad = nullptr;
  ggml_tensor *cat_out = nullptr, *ctc_logits = nullptr, *mid_blank_probs = nullptr;
  std::vector<ggml_tensor*> window_ids;  // I32, at most kArgmaxChunk windows each, in window order
  ggml_tensor* window_mass = nullptr;    // [1, windows]; null without a BPE head
  int32_t n_windows = 0;
  ggml_cgraph* graph = nullptr;
  std::vector<std::pair<std::string, ggml_tensor*>> dumps;
  int32_t n_blocks = 0, last_valid = 0;
};

struct GraniteNarProjectorGraph {
  ggml_tensor *enc_in = nullptr, *t_pad_zero = nullptr, *out = nullptr, *qformer_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0, n_outputs = 0, pad = 0;
};

struct GraniteNarDecoderGraph {
  ggml_tensor *audio_in = nullptr, *text_ids = nullptr, *positions = nullptr;
  ggml_tensor* text_logits = nullptr;    // [vocab, n_text], only when dumping
  std::vector<ggml_tensor*> argmax_ids;  // I32 chunks, only when not dumping
  ggml_tensor* flat_embeds = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_audio = 0, n_text = 0, n_total = 0;
};

// ---- loading (granite_nar_load.cpp) ----
transcribe_status read_granite_nar_hparams(const gguf_context* g, GraniteNarHParams& hp);
transcribe_status bind_granite_nar_weights(ggml_context* weights, const GraniteNarHParams& hp, GraniteNarWeights& w);
// Audio tokens per projector window: block_size / downsample_rate, 3 when either is not positive.
int64_t granite_nar_queries_per_window(const GraniteNarHParams& hp);
transcribe_status granite_nar_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);
transcribe_status granite_nar_init_context(transcribe_model* model, const transcribe_session_params* params,
                                           transcribe_session** out);

// ---- graphs and host steps (granite_nar_graph.cpp) ----
// Pairs of mel frames side by side, frame after frame (T x 2 * num_mels); TRANSCRIBE_ERR_INVALID_ARG when fewer
// than two frames.
transcribe_status granite_nar_compute_stacked_mel(const MelFrontend& fe, const float* samples, int32_t n,
                                                  int32_t threads, std::vector<float>& out, int32_t& T);
void build_granite_nar_encoder_graph(GraniteNarEncoderGraph& out, ggml_context* ctx, const GraniteNarWeights& w,
                                     const GraniteNarHParams& hp, int32_t T);
// The window's class is blank when its mass is at most 1e-9; blanks and repeats are dropped, and with blank id 0
// every kept class is lowered by one. False (nothing appended) when the lists differ in length.
bool granite_nar_window_tokens(const std::vector<int32_t>& ids, const std::vector<float>& masses, int32_t blank_id,
                               std::vector<int32_t>& tokens);
void build_granite_nar_projector_graph(GraniteNarProjectorGraph& out, ggml_context* ctx, const GraniteNarWeights& w,
                                       const GraniteNarHParams& hp, int32_t T);
// fill, t1, fill, t2, ..., tn, fill, padded with fill to at least 8 slots.
void build_granite_nar_text_ids(const std::vector<int32_t>& tokens, int32_t fill, std::vector<int32_t>& ids);
void build_granite_nar_decoder_graph(GraniteNarDecoderGraph& out, ggml_context* ctx, const GraniteNarWeights& w,
                                     const GraniteNarHParams& hp, int32_t n_audio, int32_t n_text, bool use_flash,
                                     bool dumping);
ggml_tensor* granite_nar_decoder_layer(ggml_context* ctx, ggml_tensor* x, const GraniteNarDecoderLayer& l,
                                       const GraniteNarHParams& hp, int32_t S, ggml_tensor* positions, bool use_flash);
void decode_granite_nar_logits(const float* logits, int32_t V, int32_t n, int32_t fill, std::vector<int32_t>& tokens);
void collapse_granite_nar_ids(const std::vector<int32_t>& ids, int32_t fill, std::vector<int32_t>& tokens);

// ---- run (granite_nar_run.cpp) ----
transcribe_status granite_nar_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p);
// The session's n_ctx when positive and below the model's positions, else the model's positions.
int32_t granite_nar_context_limit(const GraniteNarSession* s, const GraniteNarHParams& hp);

}  // namespace granite_nar
}  // namespace transcribe
