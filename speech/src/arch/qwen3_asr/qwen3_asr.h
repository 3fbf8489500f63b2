// The decoder-only family "qwen3_asr": three stride-2 convolutions over chunks of log-mel frames and a
// transformer encoder turn audio into embeddings that replace placeholder tokens of a chat prompt; a
// Qwen3 language model (grouped-query attention with normalised queries and keys, rotary positions,
// SwiGLU, head tied to the token embedding) writes the transcript greedily.
//
// Files: qwen3_asr_load.cpp (keys, checks, tensors, load, session), qwen3_asr_encoder.cpp (chunk plan,
// subsampler, encoder graphs), qwen3_asr_run.cpp (prompt, decoder graphs, the run, output parsing),
// qwen3_asr_batch.cpp (the batched run and the registry record).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_lm.h"
#include "audio_lm_hparams.h"
#include "backend.h"
#include "causal_lm.h"
#include "gguf.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kQwen3AsrArch;

namespace qwen3_asr {

inline constexpr const char* kFamily = "qwen3_asr";
// The chat frame around the audio placeholders without context or hint.
inline constexpr int32_t kFixedPromptTokens = 15;
inline constexpr int32_t kMinOutputTokens = 256;
// Fixed prompt tokens plus the minimum output: what a run needs beyond its audio tokens.
inline constexpr int32_t kRoomNeeded = kFixedPromptTokens + kMinOutputTokens;
inline constexpr int32_t kSubsampleGroup = 512;
inline constexpr int32_t kInitialKvPositions = 2048;

struct QwenAsrHParams : AudioLmEncoderShape, AudioLmDecoderShape {
  int32_t enc_downsample_hidden = 0, enc_output_dim = 0, enc_n_window = 0;
  int32_t enc_n_window_infer = 0, enc_conv_chunksize = 0;
  int32_t mrope_t = 0, mrope_h = 0, mrope_w = 0;
  uint8_t mrope_interleaved = 1;
  uint8_t tie_word_embeddings = 1;
  int32_t audio_token_id = 0, audio_start_token_id = 0, audio_end_token_id = 0;
  int32_t bos_id = -1, eos_id = -1, tokenizer_vocab = 0;
  AudioLmFrontendKeys fe;
};

using QwenAsrEncoderLayer = AudioLmKeyBiasBlock;

using QwenAsrDecoderLayer = AudioLmQkNormLayer;

struct QwenAsrWeights : AudioLmTextWeights<QwenAsrDecoderLayer> {
  ggml_tensor* conv_w[3] = {};
  ggml_tensor* conv_b[3] = {};
  ggml_tensor* conv_out = nullptr;
  std::vector<QwenAsrEncoderLayer> enc;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
};

struct QwenAsrModel : AudioLmMelModel {
  QwenAsrHParams hp;
  QwenAsrWeights w;
  std::string chat_template;
  AudioLmChatIds chat;
};

// Microseconds of the phases of one run, for the TRANSCRIBE_PERF_DEBUG breakdown.
struct QwenAsrPerf {
  int64_t enc_build = 0, enc_compute = 0, enc_d2h = 0, enc_d2h_floats = 0;
  int64_t prefill_build = 0, prefill_compute = 0, prefill_logits = 0, step_loop = 0;
  // The step loop's sub-phases; graph_build holds the one-time context, step graph and reservation.
  int64_t ctx_reset = 0, graph_build = 0, sched_alloc = 0, tensor_set = 0, compute = 0, tensor_get = 0;
};

struct QwenAsrSession : AudioLmSession {
  QwenAsrPerf perf;
};

struct QwenAsrChunkPlan {
  int32_t n_frames = 0, chunk_frames = 0, n_chunks = 0, last_frames = 0, per_chunk_aftercnn = 0, last_tokens = 0;
  int32_t padded_tokens = 0, valid_tokens = 0, whole_tokens = 0;
};

// ---- loading (qwen3_asr_load.cpp) ----
transcribe_status qwen3_asr_read_hparams(const gguf_context* g, QwenAsrHParams& hp);
transcribe_status qwen3_asr_bind_weights(ggml_context* weights, const QwenAsrHParams& hp, QwenAsrWeights& w);
transcribe_status qwen3_asr_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);
transcribe_status qwen3_asr_init_context(transcribe_model* model, const transcribe_session_params* params,
                                         transcribe_session** out);

// ---- encoder (qwen3_asr_encoder.cpp) ----
int32_t qwen3_asr_aftercnn_length(int32_t n);
QwenAsrChunkPlan qwen3_asr_chunk_plan(int32_t n_frames, const QwenAsrHParams& hp);
std::vector<float> qwen3_asr_sinusoid_table(int32_t channels, int32_t positions, double max_timescale);
// Copies mel-bin-major features [mels][n_frames] into `chunks` (zero-filled blocks of mels x chunk_frames).
void qwen3_asr_fill_chunks(const float* features, int32_t mels, const QwenAsrChunkPlan& plan, float* chunks);

struct QwenAsrSubsampleGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
};
struct QwenAsrEncoderGraph {
  ggml_tensor* sub_in = nullptr;
  ggml_tensor* pos_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  std::vector<std::pair<std::string, ggml_tensor*>> dumps;  // (label, tensor)
  QwenAsrChunkPlan plan;
};
struct QwenAsrBatchedEncoderGraph {
  ggml_tensor* sub_in = nullptr;
  ggml_tensor* pos_in = nullptr;
  ggml_tensor* mask_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n_batch = 0, chunks_max = 0, per_chunk = 0, t = 0;
};

ggml_tensor* qwen3_asr_conv_stack(ggml_context* ctx, const QwenAsrWeights& w, int32_t hidden, int64_t expected_width,
                                  ggml_tensor* mel);
QwenAsrSubsampleGraph qwen3_asr_build_subsample_graph(ggml_context* ctx, const QwenAsrWeights& w,
                                                      const QwenAsrHParams& hp, int32_t n_chunks);
ggml_tensor* qwen3_asr_encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncoderLayer& l,
                                     int32_t d_model, int32_t n_heads, bool flash);
QwenAsrEncoderGraph qwen3_asr_build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                  const QwenAsrChunkPlan& plan, bool flash);
QwenAsrBatchedEncoderGraph qwen3_asr_build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                                 const QwenAsrHParams& hp, int32_t chunks_max,
                                                                 int32_t n_batch, bool flash);
transcribe_status qwen3_asr_run_subsample(QwenAsrSession* s, const QwenAsrModel& m, const float* chunks,
                                          size_t in_stride, float* out, size_t out_stride, int32_t per_graph,
                                          int32_t first, int32_t end);
transcribe_status qwen3_asr_subsample_all(QwenAsrSession* s, const QwenAsrModel& m, const float* chunks,
                                          int32_t n_chunks, std::vector<float>& out);
// The encoder pass of one utterance over the session's features: fills the session's encoder output.
transcribe_status qwen3_asr_encode(QwenAsrSession* s, const QwenAsrModel& m, const QwenAsrChunkPlan& plan,
                                   int32_t& t_enc);
// Resets the compute context to `mib` and reserves `graph` on the session's scheduler;
// TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND on failure.
// A fresh no-alloc compute context of `mib` MiB; 7 with "qwen3_asr run: ggml_init for compute_ctx failed".
transcribe_status qwen3_asr_compute_ctx_reset(QwenAsrSession* s, size_t mib);
transcribe_status qwen3_asr_graph_alloc(QwenAsrSession* s, const QwenAsrModel& m, ggml_cgraph* graph, const char* what,
                                        int site, int64_t extent);

// ---- prompt, decoder and run (qwen3_asr_run.cpp) ----
using QwenAsrPrefillGraph = AudioLmPrefillGraph;
using QwenAsrStepGraph = AudioLmStepGraph;
struct QwenAsrParsed {
  std::string text;
  std::string language;
};

const char* qwen3_asr_language_name(const std::string& code);
transcribe_status qwen3_asr_language_hint(const Tokenizer& t, const std::string& code, std::vector<int32_t>& out);
transcribe_status qwen3_asr_context_tokens(const Tokenizer& t, const transcribe_run_params* p, int32_t budget,
                                           std::vector<int32_t>& out);
void qwen3_asr_prompt_tokens(const QwenAsrHParams& hp, const AudioLmChatIds& c, int32_t t_enc,
                             const std::vector<int32_t>& context, const std::vector<int32_t>* hint,
                             std::vector<int32_t>& out, std::vector<int64_t>& audio_positions);
QwenAsrPrefillGraph qwen3_asr_build_prefill_graph(ggml_context* ctx, const QwenAsrModel& m, const KvCache& kv,
                                                  int32_t p, int32_t t_enc, int32_t prefix, int32_t suffix, bool flash,
                                                  bool last_row_only);
QwenAsrStepGraph qwen3_asr_build_step_graph(ggml_context* ctx, const QwenAsrModel& m, const KvCache& kv, int32_t n_kv,
                                            bool flash);
QwenAsrParsed qwen3_asr_parse_output(const std::string& raw, bool hint_given);
transcribe_status qwen3_asr_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p);

// ---- batched run (qwen3_asr_batch.cpp) ----
transcribe_status qwen3_asr_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                      const transcribe_run_params& p);

}  // namespace qwen3_asr
}  // namespace transcribe
