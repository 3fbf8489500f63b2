// The encoder-decoder recogniser family "whisper": a log-mel front end, a two-convolution stem and a
// transformer encoder over 30-second windows, and an autoregressive decoder with self- and cross-attention
// that writes byte-level BPE, language, task and timestamp tokens.
//
// Files: whisper_hparams.cpp (keys, checks, tensor catalogue, front end, GGUF load), whisper_bin.cpp (the
// legacy single-file container), whisper_graph.cpp (encoder, cross projection and decoder graphs, caches),
// whisper_decode.cpp (host-side token rules, scores, segments), whisper_run.cpp (sessions, the window loop,
// batches, the registry record).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "audio_lm.h"
#include "audio_lm_hparams.h"
#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "kv_tensors.h"
#include "gguf.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kWhisperArch;

namespace whisper {

inline constexpr const char* kFamily = "whisper";
inline constexpr int32_t kDefaultEot = 50257;
// Ids up to here are ordinary text pieces in every released vocabulary.
inline constexpr int32_t kLastTextId = 50256;
inline constexpr uint32_t kTagWhrn = TRANSCRIBE_TAG('W', 'H', 'R', 'N');
inline constexpr uint64_t kWhrnSize = 80;
inline constexpr int32_t kMaxStepsPerWindow = 256;

struct HParams : AudioLmEncoderShape, MelFramingFields {
  int32_t dec_layers = 0, dec_d = 0, dec_heads = 0, dec_ffn = 0, dec_positions = 0, vocab = 0;
  std::string dec_activation;
  uint8_t tie_embeddings = 1;
  uint8_t scale_embedding = 0;
  int32_t decoder_start = -1, no_timestamps = -1, sot = -1, transcribe = -1, translate = -1, prev_sot = -1;
  std::vector<int32_t> suppress;
  std::vector<int32_t> begin_suppress;
  std::string fe_type;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 8000.0f;
  std::string pad_mode = "reflect";
  uint8_t center = 1;
  std::string mel_norm = "slaney";
  int32_t chunk_length = 0;
  int32_t n_samples = 480000;
  int32_t n_frames = 3000;
  uint8_t cap_lang_detect = 0, cap_translate = 0, cap_timestamps = 0;
};

using EncoderLayer = AudioLmEncoderBlock;

struct DecoderLayer {
  ggml_tensor *norm_self_w, *norm_self_b, *norm_cross_w, *norm_cross_b, *norm_ffn_w, *norm_ffn_b;
  ggml_tensor *self_q_w, *self_q_b, *self_k_w, *self_v_w, *self_v_b, *self_o_w, *self_o_b;
  ggml_tensor *cross_q_w, *cross_q_b, *cross_k_w, *cross_v_w, *cross_v_b, *cross_o_w, *cross_o_b;
  ggml_tensor *fc1_w, *fc1_b, *fc2_w, *fc2_b;
  // The self-attention's three projections packed for the step graph (pack_self_qkv); null when not packed.
  ggml_tensor* self_qkv_w = nullptr;
  ggml_tensor* self_qkv_b = nullptr;
};

struct Tensors {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor* enc_pos = nullptr;
  ggml_tensor *enc_norm_w = nullptr, *enc_norm_b = nullptr;
  std::vector<EncoderLayer> enc;
  std::vector<DecoderLayer> dec;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_pos = nullptr;
  ggml_tensor *dec_norm_w = nullptr, *dec_norm_b = nullptr;
};

struct WhisperModel : transcribe_model {
  HParams hp;
  Tokenizer tok;
  Tensors w;
  ModelWeights weights;
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_ids;
  MelFrontend frontend;
  bool frontend_built = false;
  ggml_context* packed_ctx = nullptr;  // the packed self-attention projections
  ggml_backend_buffer_t packed_buf = nullptr;
  // Test hook standing in for a GPU device: the paths the family keeps for GPU devices run on this CPU.
  int32_t device_kind = kDeviceCpu;

  ~WhisperModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }
  int32_t eot() const { return tok.eos_token_id >= 0 ? tok.eos_token_id : kDefaultEot; }
  bool multilingual() const { return caps.lang_detect != 0; }
  bool gpu_device() const {
    return device_kind != kDeviceUnknown && device_kind != kDeviceCpu && device_kind != kDeviceAccel;
  }
};

// The decoder key-value cache; element layouts as the attention builders read them (attention.h).
struct KvCache : KvTensors {
  int32_t n_ctx = 0;
  int32_t n_batch = 1;
  int32_t head = 0, used = 0;
  int32_t n_audio = 0;
  int32_t n_audio_cap = 0;
  bool cross_ready = false;
  bool cross_v_transposed = false;  // each layer's cross values stored [n_audio_cap, d]
  bool self_v_transposed = false;   // each layer's self values stored [n_ctx, d] (per-pass graphs only)
  bool cross_k_by_head = false;     // each layer's cross keys stored [hd, n_audio_cap, heads]
};

bool kv_cache_init(KvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d, int32_t layers,
                   int32_t kv_type, bool transpose_cross_v = false, bool transpose_self_v = false,
                   bool pad_cross = true, bool cross_k_by_head = false);
bool kv_cache_init_batched(KvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t, int32_t d, int32_t layers,
                           int32_t n_batch, int32_t kv_type);
void kv_cache_release(KvCache& c);

struct PerfBucket {
  int64_t us = 0;
  int32_t count = 0;
};
inline constexpr int kPerfBuckets = 25;

// What the run decided for one window of the input.
struct WindowRecord {
  int32_t seek = 0;         // first mel frame
  int32_t frames = 0;       // mel frames of audio in it
  int32_t first_token = 0;  // its first entry in the result's token list
  int32_t n_tokens = 0;
  float temperature = 0.0f;  // of the attempt kept
  bool silence = false;
  // The smallest lead of a greedy choice over its runner-up in the attempt kept (infinity when none was
  // greedy): how close rounding came to changing a token.
  float min_margin = 0.0f;
};

struct WhisperSession : transcribe_session {
  size_t compute_ctx_bytes = 0;
  ggml_tensor* enc_out = nullptr;
  ggml_context* enc_out_ctx = nullptr;
  ggml_backend_buffer_t enc_out_buf = nullptr;
  int32_t enc_out_d = 0, enc_out_t = 0;
  std::vector<float> enc_out_host;
  int32_t last_t_enc = 0;
  std::vector<float> mel;
  KvCache kv;
  KvCache kv_batched;
  bool flash_encoder = true;
  bool flash_decoder = true;
  PerfBucket perf[kPerfBuckets];
  int32_t perf_chunks = 0;
  std::vector<WindowRecord> windows;
  std::vector<double> sample_scratch;

  ~WhisperSession() override;
  void reset() override { compute_ctx_bytes = 0; }
};

// ---- hyper-parameters, catalogue and loading (whisper_hparams.cpp) ----
transcribe_status read_hparams(const gguf_context* g, HParams& hp);
transcribe_status validate_hparams(const HParams& hp);
transcribe_status bind_tensors(ggml_context* weights, const HParams& hp, Tensors& w);
transcribe_status frontend_setup(WhisperModel& m, std::vector<float> filterbank, std::vector<float> window);
void set_capabilities(WhisperModel& m);
// Language codes and, for multilingual models, their "<|code|>" token ids from the model's language list.
transcribe_status build_language_tables(WhisperModel& m);
transcribe_status load_gguf(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);
transcribe_status load_bin(const char* path, const transcribe_model_params& params, transcribe_model** out);
// Packs each decoder layer's self-attention query, key and value projections into one matrix and one bias
// (the keys' zero) on the weights' backend, for the one-token steps. Leaves the layers unpacked when the
// projections differ in type or the packed copy cannot be allocated.
void pack_self_qkv(WhisperModel& m);

// ---- graphs and caches (whisper_graph.cpp) ----
bool ensure_compute_ctx(WhisperSession* s, size_t bytes);
bool compute_ctx_recreate(WhisperSession* s, size_t bytes);

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* out = nullptr;
  // Taps for debug dumps, kept as outputs while dumping is on.
  ggml_tensor *conv1 = nullptr, *conv2 = nullptr, *pos_emb = nullptr, *embed = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
};
struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* encoder_out = nullptr;
  ggml_tensor* causal_mask = nullptr;
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* logits_raw = nullptr;  // the head's output before the log-soft-max (uncached decoder only)
  ggml_cgraph* graph = nullptr;
};
struct StepGraph : KvStepInputs {
  ggml_tensor* cross_mask = nullptr;
  ggml_tensor* logits = nullptr;
  int32_t n_kv = 0;
  ggml_cgraph* graph = nullptr;
};
struct BatchedStepGraph : KvBatchedStepInputs {
  ggml_tensor* logits = nullptr;
  int32_t n_kv = 0, n_batch = 0;
  ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const Tensors& w, const HParams& hp, int32_t n_frames,
                                 bool use_flash);
ggml_cgraph* build_cross_kv_graph(ggml_context* ctx, const Tensors& w, const HParams& hp, KvCache& cache,
                                  ggml_tensor* encoder_out, int32_t t_enc);
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const Tensors& w, const HParams& hp, KvCache& cache,
                                          int32_t t, int32_t n_batch);
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const Tensors& w, const HParams& hp, KvCache& cache,
                                    int32_t n_tokens, int32_t n_past, int32_t t_enc, int32_t pad, bool raw_logits,
                                    bool use_flash);
DecoderGraph build_decoder_graph(ggml_context* ctx, const Tensors& w, const HParams& hp, int32_t seq_len, int32_t t_enc,
                                 bool use_flash);
StepGraph build_step_graph(ggml_context* ctx, const Tensors& w, const HParams& hp, KvCache& cache, int32_t max_n_kv,
                           int32_t t_enc, bool use_flash);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Tensors& w, const HParams& hp, KvCache& cache,
                                          int32_t n_kv, int32_t t, int32_t n_batch, bool use_flash);

// Encoder pass of one window into the session's enc_out; a status. `dump` writes the taps when debug dumps
// are on.
transcribe_status encode_window(WhisperSession* s, const WhisperModel& m, const float* mel, int32_t n_mels,
                                int32_t n_frames, bool dump, int32_t& t_enc);
transcribe_status ensure_sched(WhisperSession* s, const WhisperModel& m);
void perf_report(const WhisperSession& s);

// ---- host-side decoding (whisper_decode.cpp) ----
void apply_timestamp_rules(float* logits, const std::vector<int32_t>& tokens, bool want_timestamps,
                           int32_t notimestamps_id, int32_t ts_begin, int32_t n_vocab, int32_t eot,
                           int32_t max_initial_ts_index);
// `margin`, when given, receives how far the choice leads the runner-up (infinity when nothing else is finite).
int32_t pick_greedy(const float* logits, int32_t n_vocab, float* logprob, float* margin = nullptr);
int32_t sample_token(const float* logits, int32_t n_vocab, float temperature, std::mt19937& gen,
                     std::vector<double>* scratch);
float token_logprob(const float* logits, int32_t n_vocab, int32_t token, float temperature);
float compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab);
double uniform_draw(std::mt19937& gen);

struct Split {
  std::vector<SegmentEntry> segments;
  std::vector<std::vector<int32_t>> token_slices;
  int32_t seek_advance = 0;
};
void split_segments(Split& out, const std::vector<int32_t>& tokens, const Tokenizer& tok, int64_t time_offset_ms,
                    int32_t window_frames, bool want_text, int32_t ts_begin, int32_t ts_end, int32_t eot);
std::string text_of_range(const std::vector<int32_t>& tokens, size_t start, size_t end, const Tokenizer& tok,
                          int32_t ts_begin, int32_t eot);
std::string trim(const std::string& s);
std::string timestamped_text(const Tokenizer& tok, const std::vector<int32_t>& tokens, int32_t ts_begin);
bool is_text_token(int32_t id, int32_t ts_begin, int32_t eot);

// ---- prompts (whisper_decode.cpp) ----
transcribe_status prompt_tokens(const WhisperModel& m, const transcribe_run_params& p, int32_t startofprev,
                                const std::vector<int32_t>& initial, int32_t budget, std::vector<int32_t>& out);
transcribe_status glossary_prompt(const WhisperModel& m, const transcribe_run_params& p, int32_t budget,
                                  std::vector<int32_t>& out);
transcribe_status prefix_tokens(const WhisperModel& m, const char* text, std::vector<int32_t>& out);

// ---- runs (whisper_run.cpp) ----
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                            const transcribe_run_params& params);
transcribe_status run_batch_serial(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                   const transcribe_run_params* params);

}  // namespace whisper
}  // namespace transcribe
