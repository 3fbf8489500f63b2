// The granite_speech family's hyper-parameters, weights and audio graphs: stacked log-mel features, the
// Shaw-attention conformer with a mid-stack CTC bypass and captured layers, and the windowed Q-Former projector
// that turns encoder frames into the decoder's audio embeddings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite/granite_conformer.h"
#include "arch/granite/granite_tensors.h"
#include "audio_lm.h"
#include "causal_lm.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf_keys.h"
#include "graph_tensors.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kGraniteArch;

namespace granite {

inline constexpr const char* kFamily = "granite";
// proj.query holds this many learned queries; every window of window_size frames yields as many embeddings.
constexpr int32_t kQueriesPerWindow = 3;
constexpr int32_t kEncoderGraphNodes = 16384;
constexpr int32_t kProjectorGraphNodes = 4096;

struct GraniteHParams : GraniteTextHParams, MelFrontendFields {
  std::string variant;
  int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0;
  int32_t enc_output_dim = 0, feedforward_mult = 0, conv_kernel_size = 0, conv_expansion = 0;
  int32_t enc_max_pos_emb = 0, context_size = 0;
  std::vector<int32_t> cat_hidden_layers;
  int32_t prj_n_layers = 0, prj_hidden = 0, prj_intermediate = 0, prj_n_heads = 0, prj_encoder_hidden_size = 0;
  int32_t cross_attn_frequency = 0;
  std::string prj_hidden_act;
  float prj_layer_norm_eps = 0.0f;
  int32_t prj_max_pos_emb = 0;
  std::string position_embedding_type;
  uint8_t tie_word_embeddings = 0;
  int32_t audio_token_id = 0, downsample_rate = 0, window_size = 0;
  int32_t bos_id = -1, eos_id = -1, pad_id = -1, tokenizer_vocab = 0;
  std::string fe_type;
  std::string pad_mode = "reflect", mel_norm = "htk";
  uint8_t center = 1;
};

struct QFormerBlockWeights {
  ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr;
  ggml_tensor *sa_v_w = nullptr, *sa_v_b = nullptr, *sa_out_w = nullptr, *sa_out_b = nullptr;
  ggml_tensor *sa_norm_w = nullptr, *sa_norm_b = nullptr;
  ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr;
  ggml_tensor *ca_v_w = nullptr, *ca_v_b = nullptr, *ca_out_w = nullptr, *ca_out_b = nullptr;
  ggml_tensor *ca_norm_w = nullptr, *ca_norm_b = nullptr;
  ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr, *ffn_down_w = nullptr, *ffn_down_b = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
};

struct GraniteDecoderBlockWeights : AudioLmDecoderLayer {
  ggml_tensor* qkv = nullptr;  // q, k and v as one matrix when they lie back to back (pack_qkv), else null
};

struct GraniteWeights {
  ggml_tensor *input_w = nullptr, *input_b = nullptr, *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr;
  std::vector<GraniteConformerBlockWeights> blocks;
  ggml_tensor *query = nullptr, *proj_w = nullptr, *proj_b = nullptr, *query_norm_w = nullptr, *query_norm_b = nullptr;
  std::vector<QFormerBlockWeights> qformer;
  ggml_tensor* token_embd = nullptr;
  std::vector<GraniteDecoderBlockWeights> decoder;
  ggml_tensor *output_norm = nullptr, *output = nullptr;
};

// Sample rate 16000, word timestamps, translation on, feature bit 0x8.
void granite_default_capabilities(transcribe_model* model);
transcribe_status read_granite_hparams(const gguf_context* g, GraniteHParams& hp);
transcribe_status bind_granite_weights(ggml_context* weights, const GraniteHParams& hp, GraniteWeights& w);

// Pairs of mel frames side by side, frame-major (T x 2 * num_mels); TRANSCRIBE_ERR_INVALID_ARG when fewer than
// two frames.
transcribe_status granite_compute_stacked_mel(const MelFrontend& fe, const float* samples, int32_t n, int32_t threads,
                                              std::vector<float>& out, int32_t& T);

struct GraniteEncoderGraph {
  ggml_tensor *mel_in = nullptr, *pos_rows = nullptr, *last_block_mask = nullptr, *zero_pad = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor *input_linear_out = nullptr, *block0_out = nullptr, *mid_out = nullptr, *last_out = nullptr;
  ggml_tensor* out_dump = nullptr;
  int32_t n_blocks = 0, last_valid = 0;
};

struct GraniteProjectorGraph {
  ggml_tensor *enc_in = nullptr, *enc_pad = nullptr, *out = nullptr, *qformer_out = nullptr, *out_dump = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_windows = 0, n_audio = 0, pad = 0;
};

GraniteEncoderGraph build_granite_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                                int32_t T);
GraniteProjectorGraph build_granite_projector_graph(ggml_context* ctx, const GraniteWeights& w,
                                                    const GraniteHParams& hp, int32_t T);
// x [Hp, nq, W], enc [E, window, W] -> [Hp, nq, W]: self-attention, cross-attention and feed-forward, post-norm.
ggml_tensor* qformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* enc, const QFormerBlockWeights& w,
                           int32_t n_heads, int32_t head_dim, float eps);

// ---- decoder (granite_decoder.cpp) ----

// The core's block settings for granite's decoder: its attention multiplier as the soft-max scale and its
// residual multiplier on both branches.
CausalLmHParams granite_decoder_params(const GraniteHParams& hp);

struct GranitePrefillGraph {
  ggml_tensor *input_ids = nullptr, *audio_features = nullptr, *positions = nullptr, *attn_mask = nullptr;
  ggml_tensor* logits = nullptr;  // [vocab] of the last prompt position
  ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *out_before_head = nullptr;
  // "dec.block.%d.out" of layers 0, n_layers / 2 and n_layers - 1 (one tensor when they coincide), every row.
  ggml_tensor *block0_out = nullptr, *mid_out = nullptr, *last_out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt = 0, n_audio = 0, n_prefix = 0, n_suffix = 0;
};

using GraniteStepGraph = DecoderStepGraph;

GranitePrefillGraph build_granite_prefill_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                                const KvCache& kv, int32_t T_prompt, int32_t n_audio, int32_t n_prefix,
                                                int32_t n_suffix, bool use_flash);
// The batched prefill and step over a cache of `n` sequences; both need flash attention. Arguments the cache
// cannot serve are logged ("granite prefill(batched): invalid arg", "granite step(batched): invalid arg") and
// give no graph.
AudioLmBatchedPrefillGraph build_granite_prefill_batched_graph(ggml_context* ctx, const AudioLmDecoder& dec,
                                                               const KvCache& kv, int32_t t, int32_t n_audio_max,
                                                               int32_t n, bool use_flash);
DecodeStepInputs build_granite_step_batched_graph(ggml_context* ctx, const AudioLmDecoder& dec, const KvCache& kv,
                                                  int32_t max_n_kv, int32_t n, bool use_flash);
GraniteStepGraph build_granite_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                          const KvCache& kv, int32_t max_n_kv, bool use_flash);

// ---- speaker tags (granite_decoder.cpp) ----

struct SpeakerSpan {
  int32_t speaker = 0;
  std::string text;
};

// "[Speaker N]" at `pos` with 1 <= N <= INT32_MAX, then one optional ":" and one optional space.
bool parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& next);
// Splits tagged text into speaker segments and turns; false (nothing touched) when the text has no tag.
bool granite_split_speaker_turns(const std::string& text, std::vector<SegmentEntry>& segments,
                                 std::vector<SpeakerTurnEntry>& turns, std::string& result_text);

// ---- model and session (granite_load.cpp) ----

// Feature flags of the capability record this family sets from the file.
constexpr uint64_t kFeatureDiarize = 0x40;
constexpr uint64_t kFeatureVocabulary = 0x80;
constexpr uint64_t kFeaturePrefix = 0x400;
// Positions a run keeps free for the prompt text and the output beside the audio tokens.
constexpr int32_t kPromptAllowance = 64;
constexpr int32_t kOutputReserve = 256;

struct GraniteModel : transcribe_model {
  Tokenizer tok;
  GraniteHParams hp;
  GraniteWeights w;
  ModelWeights weights;
  // Released before the weights' backends.
  GraniteFoldedNorms folded;
  GateUpStorage gate_up;
  GateUpStorage qkv;
  MelFrontend frontend;
  bool has_frontend = false;
  std::string chat_template;
  int32_t audio_id = -1, end_of_text_id = -1, pad_id = -1, start_of_role_id = -1, end_of_role_id = -1;
  // The decoder as the shared batched graphs take it.
  AudioLmDecoder dec;

  ~GraniteModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }
};

struct GraniteSession : transcribe_session {
  std::vector<float> features;
  std::vector<float> audio;  // n_audio x dec_hidden
  int32_t n_audio = 0;
  bool flash_encoder = false, flash_decoder = true;
  KvCache kv;
  KvCache kv_batched;
  int32_t batched_n = 0, batched_capacity = 0;
};

transcribe_status granite_lookup_special_tokens(GraniteModel& m);
transcribe_status granite_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);
transcribe_status granite_init_context(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out);

// ---- prompt, run and result (granite_run.cpp) ----

// The model asks for speaker attribution: it advertises diarization and the run asks diarize ON.
bool granite_diarize_requested(const GraniteModel& m, const transcribe_run_params* p);
// Word end-time tags: the model advertises them, the task is transcription and the run asks word timestamps.
bool granite_word_timestamps_requested(const GraniteModel& m, const transcribe_run_params* p);
const char* granite_language_name(const std::string& target);
transcribe_status granite_build_prompt(const GraniteModel& m, const transcribe_run_params* p, int32_t budget,
                                       std::vector<int32_t>& prefix, std::vector<int32_t>& suffix,
                                       int32_t* keyword_tokens);
transcribe_status granite_validate_run(transcribe_session* s, const transcribe_run_params& p);
int32_t granite_output_budget(const GraniteModel& m, const transcribe_run_params* p, int32_t n_audio);
// Words between [T:n] end-time tags (centiseconds; a falling value crosses a 10 s boundary).
std::string granite_parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<WordEntry>& words,
                                          std::vector<SegmentEntry>& segments);
void granite_assemble_result(const GraniteModel& m, const transcribe_run_params* p, const std::string& text,
                             int64_t duration_ms, transcribe_session* s);
void granite_assemble_batch_result(const GraniteModel& m, const transcribe_run_params* p, const std::string& text,
                                   int64_t duration_ms, UtteranceResult& r);
// Features, encoder and projector of one utterance into the session's audio embeddings.
transcribe_status granite_encode(GraniteSession* s, const GraniteModel& m, const float* pcm, int32_t n,
                                 const char* label, int64_t& encoder_us);
// The reservation sites of the encoder and projector graphs: a run's, or a batch's per-utterance encode.
struct GraniteEncodeSites {
  int encoder = 947, projector = 1053;
};
inline constexpr GraniteEncodeSites kGraniteBatchEncodeSites{1484, 1542};
transcribe_status granite_encode_one(GraniteSession* s, const GraniteModel& m, const std::vector<float>& features,
                                     int32_t frames, std::vector<float>& audio, int32_t& n_audio, int64_t& encoder_us,
                                     const char* label, GraniteEncodeSites sites = {});
// The two stages of granite_encode_one: the encoder into `enc` [hidden * (1 + captures), T_enc], and the projector
// over it into `audio`; each adds its compute time to `encoder_us`.
transcribe_status granite_run_encoder(GraniteSession* s, const GraniteModel& m, const std::vector<float>& features,
                                      int32_t frames, std::vector<float>& enc, int32_t& T_enc, int64_t& encoder_us,
                                      const char* label, int site = GraniteEncodeSites{}.encoder);
transcribe_status granite_run_projector(GraniteSession* s, const GraniteModel& m, const std::vector<float>& enc,
                                        int32_t T_enc, std::vector<float>& audio, int32_t& n_audio, int64_t& encoder_us,
                                        const char* label, int site = GraniteEncodeSites{}.projector);
transcribe_status granite_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p);
// Reserves and allocates `graph` on the session's scheduler; `oom` is logged when memory runs out.
transcribe_status granite_graph_alloc(GraniteSession* s, const GraniteModel& m, ggml_cgraph* graph, int site,
                                      int64_t extent, const char* oom);

// ---- batched run (granite_batch.cpp) ----
transcribe_status granite_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                    const transcribe_run_params& p);

}  // namespace granite
}  // namespace transcribe
