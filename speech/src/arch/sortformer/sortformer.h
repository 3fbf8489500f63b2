// The sortformer speaker diarizer "sortformer": a FastConformer encoder (the parakeet subsampling front and
// conformer blocks), a projection, a small post-norm transformer and a sigmoid head giving, per output frame,
// the probability that each of `max_speakers` speakers talks. It always runs as a stream of chunks inferred
// together with a speaker cache and a FIFO of earlier frames, so speaker numbers stay consistent over a long
// recording. The same diarizer can live inside a parakeet file under a tensor-name prefix.
//
// Files: sortformer_hparams.cpp (keys, tensor binding, batch-norm folding, embedded use),
// sortformer_stream.cpp (stream geometry, the streaming memory and speaker-cache compression, speaker turns;
// host code only), sortformer.cpp (load, session, graphs, stream inference, the diarize run, the registry
// record `kSortformerArch`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "diarize.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf_keys.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "weights.h"

namespace transcribe {
namespace sortformer {

inline constexpr const char* kFamily = "sortformer";
inline constexpr const char* kDefaultVariant = "diar_streaming_sortformer_4spk-v2.1";
inline constexpr uint32_t kTagSfdr = TRANSCRIBE_TAG('S', 'F', 'D', 'R');
inline constexpr int32_t kGraphNodes = 8192;
inline constexpr int32_t kDefaultStreamFrames = 188;

// The encoder's sizes are the shared conformer record, as parakeet's: the diarizer runs the parakeet encoder
// builders.
struct SortformerHparams : ConformerEncoderSizes, MelFramingFields {
  int32_t max_speakers = 4;
  int32_t frame_hop = 0;
  int32_t feat_in = 0;
  std::string conv_norm_type;
  int32_t tf_n_layers = 0;
  int32_t tf_d_model = 0;
  int32_t tf_n_heads = 0;
  int32_t tf_d_ff = 0;
  std::string activation;
  bool pre_ln = false;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  int32_t chunk_len = 0;
  int32_t spkcache_len = 0;
  int32_t fifo_len = 0;
  int32_t spkcache_update_period = 0;
};

struct SortformerBlockTensors {
  ggml_tensor* norm1_w = nullptr;
  ggml_tensor* norm1_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm2_w = nullptr;
  ggml_tensor* norm2_b = nullptr;
  ggml_tensor* ff_in_w = nullptr;
  ggml_tensor* ff_in_b = nullptr;
  ggml_tensor* ff_out_w = nullptr;
  ggml_tensor* ff_out_b = nullptr;
};

struct SortformerHeadTensors {
  ggml_tensor* encoder_proj_w = nullptr;
  ggml_tensor* encoder_proj_b = nullptr;
  std::vector<SortformerBlockTensors> blocks;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* single_spk_head_w = nullptr;
  ggml_tensor* single_spk_head_b = nullptr;
  ggml_tensor* spk_head_w = nullptr;
  ggml_tensor* spk_head_b = nullptr;
};

// One diarizer, stand-alone or inside a host model. The encoder configuration and the pre-encoder record
// are the parakeet family's own types, so the parakeet encoder builders serve the diarizer unchanged (only
// the subsampling front and the conformer blocks of `pre_encode` are bound).
struct DiarizerParams {
  SortformerHparams hp;
  parakeet::Hparams encoder;
  parakeet::Weights pre_encode;
  SortformerHeadTensors heads;
};

struct SortformerStreamConfig {
  int32_t chunk_len = kDefaultStreamFrames;
  int32_t left_context = 1;
  int32_t right_context = 1;
  int32_t fifo_len = 0;
  int32_t spkcache_len = kDefaultStreamFrames;
  int32_t spkcache_update_period = kDefaultStreamFrames;
  int32_t silence_frames_per_speaker = 3;
  float silence_threshold = 0.2f;
  float score_floor = 0.25f;
  float recent_boost = 0.05f;
  float strong_boost_ratio = 0.75f;
  float weak_boost_ratio = 1.5f;
  float positive_ratio = 0.5f;
  int32_t disabled_index = 99999;
  int32_t first_chunk_mel_frames = 0;
  int32_t mel_overlap_frames = 0;
  int32_t drop_frames = 0;
};

// One chunk of a stream inference: its whole wall time (pre-encode, inference, memory update), the inference
// graph's compute alone, and that graph's column count (speaker cache + FIFO + chunk frames).
struct SortformerChunkTiming {
  int64_t total_us = 0;
  int64_t infer_us = 0;
  int32_t columns = 0;
};

struct SortformerStreamState {
  ggml_context* ctx = nullptr;
  std::vector<float> pos_table;
  std::vector<float> spkcache_embs;
  std::vector<float> spkcache_preds;
  int32_t spkcache_frames = 0;
  bool spkcache_preds_valid = false;
  std::vector<float> fifo_embs;
  std::vector<float> fifo_preds;
  int32_t fifo_frames = 0;
  std::vector<float> silence_mean;
  int64_t silence_frames = 0;
  std::vector<float> out_preds;
  int32_t out_frames = 0;
  int32_t compress_count = 0;
  std::vector<float> mel_chunk;
  std::vector<float> chunk_embs;
  std::vector<float> concat;
  std::vector<float> preds;
  // Per chunk of the last inference, so a long recording shows whether chunk time stays flat.
  std::vector<SortformerChunkTiming> chunk_times;
};

void sortformer_stream_state_destroy(SortformerStreamState& st);
// Empties the memories for a new utterance (the compression counter stays, so dump numbers keep rising).
void sortformer_stream_state_reset(SortformerStreamState& st, int32_t d_model);

// ---- hyper-parameters, tensors, folding (sortformer_hparams.cpp)
transcribe_status sortformer_read_hparams(const gguf_context* g, SortformerHparams& hp);
void sortformer_derive_encoder_config(DiarizerParams& p);
transcribe_status sortformer_bind_conformer_tensors(ggml_context* wctx, const parakeet::Hparams& enc,
                                                    parakeet::Weights& pre, const char* prefix);
transcribe_status sortformer_bind_head_tensors(ggml_context* wctx, const SortformerHparams& hp,
                                               SortformerHeadTensors& heads, const char* prefix);
transcribe_status sortformer_fold_conv_bn(std::vector<ConformerBlockTensors>& layers, int64_t width,
                                          ggml_backend_t backend, ggml_context** out_ctx,
                                          ggml_backend_buffer_t* out_buffer);
// Embedded use by a host model whose weight context holds the diarizer's tensors under `prefix`.
transcribe_status sortformer_prepare_embedded(const gguf_context* g, ggml_context* host_weights, const char* prefix,
                                              DiarizerParams& p);
transcribe_status sortformer_finish_embedded(DiarizerParams& p, ggml_backend_t backend, ggml_context** out_ctx,
                                             ggml_backend_buffer_t* out_buffer);

// ---- stream geometry and memory (sortformer_stream.cpp)
SortformerStreamConfig& sortformer_stream_config(SortformerStreamConfig& cfg, const SortformerHparams& hp,
                                                 int32_t preset);
// TRANSCRIBE_OK, or TRANSCRIBE_ERR_INVALID_ARG (logged) for a geometry the streaming memory cannot hold: a size below 1
// or a negative FIFO or context.
transcribe_status sortformer_stream_config_check(const SortformerStreamConfig& cfg);
void sortformer_streaming_update(SortformerStreamState& st, const SortformerStreamConfig& cfg, int32_t S, int32_t E,
                                 const float* chunk_embs, int32_t H, const float* preds, int32_t total, int32_t c_l,
                                 int32_t c_r);
void sortformer_update_silence_profile(SortformerStreamState& st, float silence_threshold, const float* embs,
                                       const float* preds, int32_t n, int32_t S, int32_t E);
void sortformer_select_spkcache(SortformerStreamState& st, const SortformerStreamConfig& cfg, int32_t S, int32_t E);
// The per-speaker quota of cache slots and the counts derived from it (any of them may be negative when the
// cache is smaller than the speakers' silence slots).
struct SortformerCompressionCounts {
  int32_t quota = 0;
  int32_t strong = 0;
  int32_t weak = 0;
  int32_t positive = 0;
};
SortformerCompressionCounts sortformer_compression_counts(const SortformerStreamConfig& cfg, int32_t S);
// Per-frame scores of the compression (T × S, frame-major).
void sortformer_spkcache_scores(const float* preds, int32_t T, int32_t S, float floor, std::vector<float>& scores);
void sortformer_disable_low_scores(const float* preds, float* scores, int32_t T, int32_t S, int32_t min_positive);
void sortformer_boost_topk(float* scores, int32_t T, int32_t S, int32_t k, float scale);
void sortformer_activity_turns(const float* probs, int32_t T, int32_t S, double ms_per_frame,
                               std::vector<SpeakerTurnEntry>& out);

// ---- graphs and inference (sortformer.cpp)
void sortformer_rel_pos_table(std::vector<float>& out, int32_t count, int32_t width);
ggml_tensor* sortformer_transformer_layer(ggml_context* ctx, const SortformerBlockTensors& w, ggml_tensor* x,
                                          int32_t width, int32_t n_heads, int32_t T);
struct InferGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* concat_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* probs = nullptr;
};
InferGraph sortformer_build_infer_graph(ggml_context* ctx, const DiarizerParams& p, const char* backend_name,
                                        int32_t M);
// `session` is only polled for aborts (may be null).
transcribe_status sortformer_stream_infer(SortformerStreamState& st, const DiarizerParams& p, const char* backend_name,
                                          ggml_backend_sched_t sched, int32_t n_threads,
                                          const SortformerStreamConfig& cfg, const float* mel, int32_t n_mels,
                                          int32_t n_frames, SessionCore* session);

struct SortformerModel : transcribe_model {
  DiarizerParams params;
  ModelWeights weights;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  MelFrontend mel;
  bool mel_built = false;

  ~SortformerModel() override;
};

struct SortformerSession : transcribe_diarize_session {
  std::vector<float> mel;
  SortformerStreamState stream;

  ~SortformerSession() override;
};

}  // namespace sortformer

extern const ArchOps kSortformerArch;

}  // namespace transcribe
