// The streaming recogniser family "moonshine_streaming": an encoder over raw 16 kHz samples (per-frame
// normalisation, compression, two strided causal convolutions, transformer blocks with a sliding attention
// window per layer), an adapter adding learned positions, and moonshine's decoder with a separate output
// head. The decoder, its caches and the batched decoding are the moonshine family's own; this family
// brings the encoder, the adapter, the token budget and the stream.
//
// Files: moonshine_streaming_load.cpp (keys, checks, tensors, load), moonshine_streaming_graph.cpp
// (encoder, adapter and the stream's cross projection and commit graphs), moonshine_streaming_run.cpp
// (session, encoding, greedy decoding, runs, batched runs), moonshine_streaming_stream.cpp (the stream
// and the registry record).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine.h"

namespace transcribe {

extern const ArchOps kMoonshineStreamingArch;

namespace moonshine_streaming {

inline constexpr const char* kFamily = "moonshine_streaming";
inline constexpr uint32_t kStreamTag = TRANSCRIBE_TAG('M', 'S', 'S', 'T');
inline constexpr int32_t kDefaultIntervalMs = 240;
inline constexpr int32_t kGuardFrames = 4;

struct MoonshineStreamingHparams : moonshine::MoonshineSpecialTokens {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0;
  std::string enc_activation;
  float frame_ms = 0.0f;
  int32_t frame_len = 0;
  std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer
  int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_head_dim = 0, dec_ffn_dim = 0;
  std::string dec_activation;
  int32_t vocab_size = 0, max_positions = 0;
  uint8_t tie_word_embeddings = 0;
  float partial_rotary_factor = 0.8f;
  float rope_theta = 10000.0f;
  uint8_t attention_bias = 0;
  int32_t pad_head_dim_to_multiple_of = 0;
  float cmvn_eps = 1e-6f;
  int32_t encoder_hidden_size = 0;
  uint8_t adapter_has_proj = 0;
  std::string frontend_type;
  int32_t sample_rate = 0;
};

using EncoderBlock = moonshine::MoonshineEncoderBlock;

// The encoder and adapter tensors; the decoder's are bound into the moonshine weight record.
struct MoonshineStreamingTensors {
  ggml_tensor* comp_log_k = nullptr;
  ggml_tensor* embed_linear = nullptr;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncoderBlock> enc;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* adapter_proj = nullptr;
};

// The moonshine model record carries the tokenizer, the decoder (hp/w hold its geometry and tensors, with
// the separate head in w.lm_head), the weight context, backends and storage.
struct MoonshineStreamingModel : moonshine::MoonshineModel {
  MoonshineStreamingHparams hparams;
  MoonshineStreamingTensors tensors;
};

// The cache's cross keys and values with every head zero-padded to whole 16-float vectors, for the
// decoder pass: ggml's CPU attention sums a row in vectors of 16 and what is left one value at a time,
// and zeros change no score. Layer l's block is [hd_p, H, t_enc] from element l * capacity * H * hd_p; the
// capacity is the position table's, so a stream's growing decodes keep one buffer.
struct PaddedCross {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor *k = nullptr, *v = nullptr;
  int32_t hd_p = 0, t_enc = 0, capacity = 0;
};
void padded_cross_free(PaddedCross& p);

struct MoonshineStreamingSession : moonshine::MoonshineSession {
  ~MoonshineStreamingSession() override;
  std::vector<float> pcm;
  int64_t pcm_start = 0;
  std::vector<std::vector<float>> xkv_k, xkv_v;
  int32_t committed_frames = 0;
  int32_t decoded_frames = 0;
  bool input_capped = false;
  std::deque<std::vector<int32_t>> hypotheses;
  // Per encoder block: its input frames computed so far (enc_done) and the last of them, which the next
  // slice's queries reach back to as keys (enc_held, frame after frame, ending at enc_done).
  std::vector<std::vector<float>> enc_held;
  std::vector<int32_t> enc_done;
  int32_t left_context = 0;
  int32_t right_lookahead = 0;
  int32_t guard_frames = kGuardFrames;
  int32_t frame_samples = 0;
  int32_t interval_frames = 1;
  int32_t agreement = 3;
  transcribe_run_params run_params{};
  // Stream decodes check the previous decode's tokens in one pass (on the CPU backend, where a pass's
  // columns are proven equal to single steps); tests turn it off to compare with the plain loop.
  bool use_draft = true;
  // Decoder passes read the cross half through `padded` when its heads are not whole vectors; tests turn
  // it off to compare with the cache read as it is.
  bool pad_cross = true;
  PaddedCross padded;
  int32_t draft_taken = 0;   // predictions of the last decode taken from its first pass
  int32_t decode_steps = 0;  // single steps the last decode ran after its first pass
};

// ---- loading (moonshine_streaming_load.cpp) ----
transcribe_status load_hparams(const gguf_context* g, MoonshineStreamingHparams& hp);
transcribe_status bind_tensors(ggml_context* weights, const MoonshineStreamingHparams& hp, MoonshineStreamingTensors& t,
                               moonshine::MoonshineWeights& dec);
int64_t compute_max_audio_ms(const MoonshineStreamingHparams& hp);
transcribe_status moonshine_streaming_load(LoadContext& lc, const transcribe_model_params& params,
                                           transcribe_model** out);

// ---- geometry and graphs (moonshine_streaming_graph.cpp) ----
// ceil(ceil(F / 2) / 2) encoder frames for F = n_samples / frame_len input frames; 0 when F is 0.
int32_t encoder_frame_count(const MoonshineStreamingHparams& hp, int64_t n_samples);
// Frames of left context and right lookahead the sliding windows of the whole stack reach.
int32_t receptive_left(const MoonshineStreamingHparams& hp);
int32_t receptive_right(const MoonshineStreamingHparams& hp);
// T x T additive mask (row = query): open for 0 <= i - j < left and 0 < j - i < right.
void swa_mask_fill(int32_t t, int32_t left, int32_t right, float* out);
// The same rule for queries [q_from, q_from + n_q) over keys [k_from, k_from + n_k): n_q rows of n_k.
void swa_mask_fill(int32_t q_from, int32_t n_q, int32_t k_from, int32_t n_k, int32_t left, int32_t right, float* out);
bool dump_block_selected(size_t block, size_t n_blocks);
std::vector<float> pad_to_frame_len(const float* samples, int64_t n, int32_t frame_len);
// TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW when it holds 1..1048576 (leading digits), else 1024.
int32_t encoder_window_from_env();

struct EncoderGraph {
  ggml_tensor* audio_in = nullptr;
  std::vector<ggml_tensor*> masks;
  ggml_tensor *cmvn = nullptr, *comp = nullptr, *linear = nullptr, *conv1 = nullptr, *conv2 = nullptr;
  std::vector<std::pair<size_t, ggml_tensor*>> blocks;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t_enc = 0;
};
EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                 const MoonshineStreamingHparams& hp, int32_t n_samples, bool flash);

// One stream slice of the encoder, in encoder frames. With n blocks, entry l < n of `done` and `ends` is
// block l's input (entry 0 the stem's output), entry n the encoder's output: frames [0, done) are known
// from earlier slices, and this slice computes frames [done, ends). Block l attends from its queries
// [done[l + 1], ends[l + 1]) over keys [keys_from[l], ends[l]): the host holds [keys_from[l], done[l]) from
// earlier slices, the rest is new. The stem reads the samples of frames [stem_from, ends[0]) and keeps
// frames from done[0] on (the frames before are the convolutions' guard).
struct EncoderSlicePlan {
  int32_t stem_from = 0;
  std::vector<int32_t> done, ends, keys_from;
};
// The slice whose output ends at `last` from audio frames up to `hi` (frames past hi are out of reach:
// the stream's end, or not yet heard, in which case hi leaves each block's lookahead). `done` as above.
EncoderSlicePlan plan_encoder_slice(const MoonshineStreamingHparams& hp, const std::vector<int32_t>& done, int32_t hi,
                                    int32_t last, int32_t guard);

struct EncoderSliceGraph {
  ggml_tensor* audio = nullptr;     // the stem's samples; null when the stem has no new frames
  std::vector<ggml_tensor*> held;   // per block: the frames the host holds; null when none
  std::vector<ggml_tensor*> masks;  // per block: queries x keys; null when the block has no queries
  std::vector<ggml_tensor*> fresh;  // per block: its new input frames; null when none
  ggml_tensor* out = nullptr;       // the final norm of the new output frames
  ggml_cgraph* graph = nullptr;
};
EncoderSliceGraph build_encoder_slice_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                            const MoonshineStreamingHparams& hp, const EncoderSlicePlan& plan,
                                            bool flash);

struct AdapterGraph {
  ggml_tensor *input = nullptr, *pos_ids = nullptr, *pos_emb = nullptr, *out = nullptr;
  ggml_cgraph* graph = nullptr;
};
AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                 const MoonshineStreamingHparams& hp, int32_t n);

struct CrossProjGraph {
  ggml_tensor* input = nullptr;
  std::vector<ggml_tensor*> k, v;
  ggml_cgraph* graph = nullptr;
};
CrossProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const moonshine::MoonshineWeights& w,
                                         const MoonshineStreamingHparams& hp, int32_t n);
struct CrossCommitGraph {
  std::vector<ggml_tensor*> k_in, v_in;
  ggml_cgraph* graph = nullptr;
};
CrossCommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHparams& hp,
                                             moonshine::MoonshineKvCache& cache, int32_t t_enc);

// One decoder pass over n tokens at positions n_past ... n_past + n - 1 that writes their self keys and
// values into the cache and attends over `width` cache rows (masked to each token's causal past). Its
// columns do not depend on one another's count: a column of a pass of many tokens holds the same bits as
// the pass of that token alone, so predictions of one pass over a draft are the step-by-step ones.
struct DecoderPassGraph {
  ggml_tensor *tokens = nullptr, *positions = nullptr, *rows = nullptr, *mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  int32_t n = 0, columns = 0, width = 0;
  ggml_cgraph* graph = nullptr;
};
// `padded` (or null) stands in for the cache's cross half.
DecoderPassGraph build_decoder_pass_graph(ggml_context* ctx, const moonshine::MoonshineWeights& w,
                                          const moonshine::MoonshineHParams& hp, moonshine::MoonshineKvCache& cache,
                                          int32_t n, int32_t width, int32_t t_enc, const PaddedCross* padded);
// Copies the cache's cross half into `padded`, each head into the first values of its hd_p (the rest stay
// as the buffer was cleared: zero).
ggml_cgraph* build_cross_pad_graph(ggml_context* ctx, const moonshine::MoonshineHParams& hp,
                                   const moonshine::MoonshineKvCache& cache, const PaddedCross& padded);

// ---- runs (moonshine_streaming_run.cpp) ----
transcribe_status moonshine_streaming_init_context(transcribe_model* model, const transcribe_session_params* params,
                                                   transcribe_session** out);
transcribe_status encode_window(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, const float* samples,
                                int32_t n_samples, bool dump, std::vector<float>& out, int32_t& t_enc);
// One stream slice (see EncoderSlicePlan): `samples` are the stem's (null when it has no new frames),
// `held` each block's held frames. Gives the new output frames and each block's new input frames.
transcribe_status encode_slice(MoonshineStreamingSession* s, const MoonshineStreamingModel& m,
                               const EncoderSlicePlan& plan, const float* samples,
                               const std::vector<std::vector<float>>& held, std::vector<float>& out,
                               std::vector<std::vector<float>>& fresh);
transcribe_status encode_windowed(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, const float* samples,
                                  int32_t n_samples, bool dump, std::vector<float>& out, int32_t& t_enc);
transcribe_status run_adapter(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, const float* frames,
                              int32_t n, int32_t start, bool dump, std::vector<float>& out);
transcribe_status cross_kv_proj(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, const float* adapted,
                                int32_t n, std::vector<std::vector<float>>& k, std::vector<std::vector<float>>& v);
transcribe_status cross_kv_commit(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t t_enc,
                                  const std::vector<std::vector<float>>& k, const std::vector<std::vector<float>>& v);
// Cache for t_enc cross frames (reused when its cross size fits).
transcribe_status ensure_kv_cache(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t t_enc);
// Tokens allowed for t_enc frames: about 6.5 per second of audio plus 24, at most max_positions.
int32_t token_budget(const MoonshineStreamingHparams& hp, int32_t t_enc);
// Greedy decoding over the filled cross cache of t_enc frames into the session's result.
transcribe_status decode_greedy(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t t_enc,
                                bool dump_first, bool quiet);
// Fills the session's padded cross half from its cache when the decoder's heads are not whole vectors
// (and `pad_cross` is on); otherwise frees it, and passes read the cache.
transcribe_status pad_cross_heads(MoonshineStreamingSession* s, const MoonshineStreamingModel& m);
// Cache rows a decode's passes attend over: its budget rounded up to whole blocks, within the cache.
int32_t pass_width(int32_t budget, int32_t n_ctx);
// One decoder pass (see DecoderPassGraph) over `tokens` from position n_past into the filled cross cache:
// the arg-max after each token, and with `logits` their raw logits (vocab values per token).
transcribe_status decoder_pass(MoonshineStreamingSession* s, const MoonshineStreamingModel& m,
                               const std::vector<int32_t>& tokens, int32_t n_past, int32_t width,
                               std::vector<int32_t>& argmax, std::vector<float>* logits);
// Greedy decoding with the same results, flags and messages as decode_greedy, on the decoder pass: the
// first pass reads the decoder start token followed by `draft` (the previous decode's tokens), and every
// prediction whose inputs agree with greedy's own is taken in place of a step; decoding goes on token by
// token from the first disagreement. An empty draft is the plain token-by-token loop.
transcribe_status decode_greedy_drafted(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t t_enc,
                                        const std::vector<int32_t>& draft, bool quiet);
transcribe_status moonshine_streaming_run(transcribe_session* s, const float* pcm, int32_t n,
                                          const transcribe_run_params& params);
transcribe_status moonshine_streaming_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n,
                                                int32_t count, const transcribe_run_params& params);

// ---- the stream (moonshine_streaming_stream.cpp) ----
int32_t interval_frames_for(int32_t interval_ms, int32_t frame_samples);
bool moonshine_streaming_accepts_ext(const transcribe_model* model, int32_t kind, uint32_t tag);
transcribe_status moonshine_streaming_stream_validate(transcribe_session* s, const transcribe_run_params& params,
                                                      const transcribe_stream_params& sp);
transcribe_status moonshine_streaming_stream_begin(transcribe_session* s, const transcribe_run_params& params,
                                                   const transcribe_stream_params& sp);
transcribe_status moonshine_streaming_stream_feed(transcribe_session* s, const float* pcm, int32_t n,
                                                  transcribe_stream_update* u);
transcribe_status moonshine_streaming_stream_finalize(transcribe_session* s, transcribe_stream_update* u);
void moonshine_streaming_stream_reset(transcribe_session* s);
// The agreement rule: tokens common to the last `depth` decodes (all of them for depth 1).
int32_t stream_stable_prefix(std::deque<std::vector<int32_t>>& hypotheses, int32_t depth,
                             const std::vector<int32_t>& tokens);

}  // namespace moonshine_streaming
}  // namespace transcribe
