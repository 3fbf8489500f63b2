// The streaming family "voxtral_realtime": a causal convolutional embedder and a sliding-window transformer
// encoder over log-mel frames, a projector that stacks groups of encoder frames into audio tokens, and a
// decoder-only language model that adds one audio token to the token embedding at every position. The
// decoder's feed-forward norm is scaled by a table conditioned on the transcript delay (the ada table), so
// the text lags the audio by a chosen number of audio tokens.
//
// Files: voxtral_realtime_load.cpp (keys, checks, tensors, capabilities, load, session),
// voxtral_realtime_graph.cpp (every graph builder), voxtral_realtime_run.cpp (ada table, offline run with
// prompt-lookup speculation, batched run), voxtral_realtime_stream.cpp (the stream and the registry record).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_lm.h"
#include "backend.h"
#include "causal_lm.h"
#include "gguf.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kVoxtralRealtimeArch;

namespace voxtral_realtime {

inline constexpr const char* kFamily = "voxtral_realtime";
inline constexpr uint32_t kStreamTag = 0x54535256u;  // "VRST"
inline constexpr int32_t kLeftPadTokens = 32;
inline constexpr int32_t kOfflineDelay = 30;
inline constexpr int32_t kInitialKvPositions = 2048;
inline constexpr int32_t kEncoderChunk = 512;
inline constexpr int32_t kDefaultStepMs = 1000;

struct HParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0;
  int32_t enc_ffn_dim = 0, num_mel_bins = 0, enc_max_position = 0, enc_sliding_window = 0;
  float enc_rope_theta = 0.0f, enc_rms_norm_eps = 0.0f;
  std::string enc_hidden_act;
  int32_t proj_downsample = 0, proj_input_dim = 0;
  std::string proj_hidden_act;
  int32_t audio_length_per_tok = 0;
  int32_t dec_n_layers = 0, dec_hidden_size = 0, dec_intermediate_size = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float dec_rms_norm_eps = 0.0f, dec_rope_theta = 0.0f;
  int32_t dec_sliding_window = 0, dec_max_position = 0;
  uint8_t tie_word_embeddings = 1;
  int32_t vocab_size = 0;
  int32_t default_num_delay_tokens = 0;
  float time_embed_theta = 0.0f;
  int32_t time_embed_dim = 0, ada_hidden = 0;
  int32_t streaming_pad_token_id = 32;
  int32_t bos_id = -1, eos_id = -1, vocab_count = 0;
  AudioLmFrontendKeys fe;
  float fe_global_log_mel_max = 1.5f;
};

struct EncoderLayer {
  ggml_tensor *norm_attn = nullptr, *q = nullptr, *q_bias = nullptr, *k = nullptr, *v = nullptr, *v_bias = nullptr;
  ggml_tensor *out = nullptr, *out_bias = nullptr, *norm_ffn = nullptr, *gate = nullptr, *up = nullptr;
  ggml_tensor *down = nullptr, *down_bias = nullptr, *unused = nullptr;
};

struct DecoderLayer : AudioLmDecoderLayer {
  ggml_tensor *ada1 = nullptr, *ada2 = nullptr;
};

struct Weights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* dec_output_norm = nullptr;
  ggml_tensor* time_inv_freq = nullptr;
};

struct Model : transcribe_model {
  Tokenizer tokenizer_;
  HParams hparams;
  Weights weights;
  ModelWeights storage;  // the context, backends and storage behind `weights`
  GateUpStorage gate_up;
  MelFrontend mel;
  bool mel_built = false;
  int32_t prompt_ids[4] = {-1, -1, -1, kLeftPadTokens};  // bos, streaming pad, eos, left pad tokens

  ~Model() override;
  const Tokenizer* tokenizer() const override { return &tokenizer_; }
};

struct Session : transcribe_session {
  KvCache dec_kv;
  KvCache batch_kv;
  int32_t batch_n = 0, batch_capacity = 0;
  std::vector<float> mel_out;
  std::vector<float> audio_embeds;
  ggml_context* ada_ctx = nullptr;
  ggml_backend_buffer_t ada_buffer = nullptr;
  ggml_tensor* ada_table = nullptr;
  int32_t ada_delay = -1;
  bool enc_flash = true, dec_flash = true;
  // The last offline run's prompt pass, a part of its decoder_us: what separates the per-token step time.
  int64_t prefill_us = 0;
  // Stream state.
  std::vector<float> pcm;
  int32_t delay_tokens = -1;
  int32_t step_interval_ms = kDefaultStepMs;
  int64_t samples_at_last_step = 0;
  int64_t samples_received = 0;
  KvCache enc_kv;
  int32_t enc_kv_fill = 0, enc_kv_dropped = 0, enc_pos = 0;
  std::vector<float> conv0_cache, conv1_cache;
  int32_t mel_consumed = 0;
  int64_t pcm_dropped = 0;
  int32_t embeds_first_row = 0;
  std::vector<float> stream_embeds;
  int32_t audio_tokens = 0;
  bool prefilled = false;
  int32_t dec_pos = 0;
  int32_t last_token = 0;
  bool ended = false;
  std::vector<int32_t> stream_tokens;
  int32_t final_audio_tokens = -1;
  std::vector<float> dump_logits_prompt, dump_logits_gen8;
  int64_t t_mel = 0, t_conv = 0, t_enc = 0, t_enc_compute = 0, t_dec = 0;

  ~Session() override;
};

// ---- hyper-parameters, weights, load (voxtral_realtime_load.cpp) ----
transcribe_status voxtral_realtime_read_hparams(const gguf_context* g, HParams& hp);
transcribe_status voxtral_realtime_bind_weights(ggml_context* weights, const HParams& hp, Weights& w);
transcribe_status voxtral_realtime_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);
transcribe_status voxtral_realtime_init_context(transcribe_model* model, const transcribe_session_params* params,
                                                transcribe_session** out);
// Samples per audio token.
int64_t voxtral_realtime_token_samples(const HParams& hp);
// Positions of the stream's encoder cache: the window and one chunk must fit after a compaction.
int64_t voxtral_realtime_encoder_cache_positions(const HParams& hp);
// The layer record of the shared decoder blocks; `ffn_norm` replaces the layer's own norm when given.
CausalLmLayer voxtral_realtime_layer(const DecoderLayer& l, ggml_tensor* ffn_norm);
CausalLmHParams voxtral_realtime_block_hparams(const HParams& hp);

// ---- graphs (voxtral_realtime_graph.cpp) ----
struct EncoderGraph {
  ggml_tensor *mel_in = nullptr, *positions = nullptr, *mask = nullptr, *out = nullptr;
  ggml_tensor *embedder_out = nullptr, *enc_out = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
  int32_t t_enc = 0, n_tokens = 0, n_batch = 1;
};
struct EmbedderChunkGraph {
  ggml_tensor *mel_in = nullptr, *conv0_cache = nullptr, *conv1_cache = nullptr, *out = nullptr, *conv1_next = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_out = 0;
};
struct EncoderChunkGraph {
  ggml_tensor *embed_in = nullptr, *positions = nullptr, *mask = nullptr, *proj_out = nullptr, *enc_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_new = 0, read_len = 0, n_tokens = 0;
};
// Every decoder graph: ids, audio rows, positions, key/value rows (absent in the prefill), mask, logits and
// the on-device arg-max (absent in the single prefill).
struct DecoderGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *last_idx = nullptr, *logits = nullptr, *argmax = nullptr;
  std::vector<std::pair<std::string, ggml_tensor*>> taps;
  ggml_cgraph* graph = nullptr;
  int32_t t = 0, n_batch = 1;
};

ggml_tensor* causal_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int left_pad);
EncoderGraph voxtral_realtime_build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            int32_t n_mel_frames, bool flash);
EncoderGraph voxtral_realtime_build_encoder_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                    int32_t n_mel_frames, int32_t n_batch, bool flash);
EmbedderChunkGraph voxtral_realtime_build_embedder_chunk(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                         int32_t n_new_mel);
EncoderChunkGraph voxtral_realtime_build_encoder_chunk(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                       const KvCache& kv, int32_t n_new, int32_t write_slot,
                                                       int32_t read_start, int32_t read_len, bool flash);
DecoderGraph voxtral_realtime_build_prefill(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                            ggml_tensor* ada, int32_t t, bool flash, bool all_logits);
DecoderGraph voxtral_realtime_build_prefill_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                    const KvCache& kv, ggml_tensor* ada, int32_t t_prompt,
                                                    int32_t n_batch, bool flash);
DecoderGraph voxtral_realtime_build_step(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                         ggml_tensor* ada, int32_t max_n_kv, bool flash);
DecoderGraph voxtral_realtime_build_step_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                 const KvCache& kv, ggml_tensor* ada, int32_t max_n_kv, int32_t n_batch,
                                                 bool flash);
DecoderGraph voxtral_realtime_build_verify(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                           ggml_tensor* ada, int32_t t_verify, int32_t max_n_kv, bool flash);

// ---- runs (voxtral_realtime_run.cpp) ----
transcribe_status voxtral_realtime_graph_alloc(Session* s, const Model& m, ggml_cgraph* graph, const char* what,
                                               int site, int64_t extent);
// voxtral_realtime_graph_alloc of a graph just built, whose build failed (TRANSCRIBE_ERR_GGUF) where it or its
// output `out` is NULL.
transcribe_status voxtral_realtime_graph_built(Session* s, const Model& m, ggml_cgraph* graph, const ggml_tensor* out,
                                               const char* what, int site, int64_t extent);
// The session's compute context of `mib` MiB; TRANSCRIBE_ERR_OUT_OF_MEMORY, logged, when it cannot be made.
transcribe_status voxtral_realtime_compute_ctx(Session* s, size_t mib);
transcribe_status voxtral_realtime_update_ada_scale(Session* s, const Model& m, int32_t delay);
int32_t argmax_vector(const std::vector<float>& v);
std::string voxtral_realtime_tokens_to_text(const Model& m, const std::vector<int32_t>& tokens);
// The decoder prompt for `delay`: bos and delay + 32 streaming pads.
std::vector<int32_t> voxtral_realtime_prompt(const Model& m, int32_t delay);
// Sliding-window mask of the encoder: row r opens column c when 0 <= (r + q0) - (c + k0) < window.
void voxtral_realtime_window_mask(std::vector<ggml_fp16_t>& out, int32_t rows, int32_t cols, int64_t q0, int64_t k0,
                                  int32_t window);
transcribe_status voxtral_realtime_offline_transcribe(Session* s, const Model& m, const float* pcm, int32_t n,
                                                      int32_t delay, bool dump, int32_t n_spec, std::string& text,
                                                      std::string& raw);
transcribe_status voxtral_realtime_run(transcribe_session* s, const float* pcm, int32_t n,
                                       const transcribe_run_params& p);
transcribe_status voxtral_realtime_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n,
                                             int32_t count, const transcribe_run_params& p);

// ---- stream (voxtral_realtime_stream.cpp) ----
transcribe_status voxtral_realtime_stream_validate(transcribe_session* s, const transcribe_run_params& p,
                                                   const transcribe_stream_params& sp);
transcribe_status voxtral_realtime_stream_begin(transcribe_session* s, const transcribe_run_params& p,
                                                const transcribe_stream_params& sp);
transcribe_status voxtral_realtime_stream_feed(transcribe_session* s, const float* pcm, int32_t n,
                                               transcribe_stream_update* u);
transcribe_status voxtral_realtime_stream_finalize(transcribe_session* s, transcribe_stream_update* u);
void voxtral_realtime_stream_reset(transcribe_session* s);
bool voxtral_realtime_accepts_ext(const transcribe_model* model, int32_t kind, uint32_t tag);

}  // namespace voxtral_realtime
}  // namespace transcribe
