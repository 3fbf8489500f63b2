// The offline recogniser family "moonshine": a raw-sample convolution stem and a rotary transformer
// encoder, and a transformer decoder with self- and cross-attention that emits tokens greedily. Meant for
// short utterances: the decoder's position table bounds the transcript.
//
// Files: moonshine_load.cpp (keys, checks, tensor catalogue, load), moonshine_graph.cpp (encoder, cross
// projection, decoder and step graphs, single and batched), moonshine_run.cpp (session and cache, the run,
// the batched run, the registry record).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "kv_tensors.h"
#include "gguf.h"
#include "gguf_keys.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kMoonshineArch;

// The decoder feed-forward of the moonshine families: fc1 gives 2F rows per token, the first F are the
// value and the next F the gate; fc2 of value * SiLU(gate). A missing bias is skipped.
ggml_tensor* gated_silu_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                            ggml_tensor* fc2_w, ggml_tensor* fc2_b, int64_t f);

namespace moonshine {

inline constexpr const char* kFamily = "moonshine";
inline constexpr int64_t kMsPerPosition = 250;

// The decoder's special token ids, which the streaming family's decoder (this family's) reads too; -1 until read.
struct MoonshineSpecialTokens {
  int32_t bos_token_id = -1, eos_token_id = -1, pad_token_id = -1, decoder_start_token_id = -1;
};

// A family's keys for those ids.
struct MoonshineTokenKeys {
  Key bos, eos, pad, decoder_start;
};

// The ids as required rows in their order (a row group for gguf_read_all).
inline std::array<KeyRead, 4> moonshine_token_rows(const MoonshineTokenKeys& k, MoonshineSpecialTokens& ids) {
  return {{{k.bos, &ids.bos_token_id},
           {k.eos, &ids.eos_token_id},
           {k.pad, &ids.pad_token_id},
           {k.decoder_start, &ids.decoder_start_token_id}}};
}

struct MoonshineHParams : MoonshineSpecialTokens {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_ffn_dim = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_ffn_dim = 0;
  int32_t max_position_embeddings = 0, vocab_size = 0;
  std::string dec_activation;
  uint8_t tie_word_embeddings = 1;
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  uint8_t attention_bias = 0;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::vector<int32_t> conv_channels, conv_kernel_sizes, conv_strides;
  int32_t groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
  std::string frontend_type;
  int32_t sample_rate = 0;
  uint8_t lang_detect = 0, translate = 0, timestamps = 0;
};

struct MoonshineEncoderBlock {
  ggml_tensor *norm_attn_w = nullptr, *q_w = nullptr, *k_w = nullptr, *v_w = nullptr, *o_w = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct MoonshineDecoderBlock {
  ggml_tensor *norm_self_w = nullptr, *self_q_w = nullptr, *self_k_w = nullptr, *self_v_w = nullptr,
              *self_o_w = nullptr;
  ggml_tensor *norm_cross_w = nullptr, *cross_q_w = nullptr, *cross_k_w = nullptr, *cross_v_w = nullptr,
              *cross_o_w = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct MoonshineWeights {
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *conv_norm_w = nullptr, *conv_norm_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<MoonshineEncoderBlock> enc;
  ggml_tensor* token_embd = nullptr;
  // A separate output head; NULL ties the head to the token embedding.
  ggml_tensor* lm_head = nullptr;
  ggml_tensor* dec_final_norm = nullptr;
  std::vector<MoonshineDecoderBlock> dec;
};

struct MoonshineModel : transcribe_model {
  Tokenizer tok;
  MoonshineHParams hp;
  MoonshineWeights w;
  ModelWeights weights;
  // The primary device's kind; tests set a GPU kind to reach the step-graph and batched paths on this CPU.
  int32_t device_kind = kDeviceCpu;

  ~MoonshineModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }
  // Where one fixed-width step graph per utterance pays off and batches decode on the device.
  bool gpu_device() const {
    return device_kind != kDeviceUnknown && device_kind != kDeviceCpu && device_kind != kDeviceAccel;
  }
};

// Decoder caches; element offsets (D = d_model): self position p of layer l, sequence s at
// ((l*n_seq + s)*n_ctx + p)*D, cross frame t at ((l*n_seq + s)*t_enc + t)*D.
struct MoonshineKvCache : KvTensors {
  int32_t n_ctx = 0;
  int32_t head = 0, used = 0;
  int32_t t_enc = 0;
  int32_t n_seq = 1;
  bool cross_ready = false;
  // Counts buffer allocations, so callers can tell reuse from reallocation.
  int32_t allocations = 0;
};

bool moonshine_kv_init(MoonshineKvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d_model,
                       int32_t n_layers, int32_t kv_type);
bool moonshine_kv_init_batched(MoonshineKvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                               int32_t d_model, int32_t n_layers, int32_t n_seq, int32_t kv_type);
void moonshine_kv_free(MoonshineKvCache& c);

struct MoonshineSession : transcribe_session {
  std::vector<float> enc_out_host;
  int32_t enc_t = 0;
  MoonshineKvCache kv;
  bool flash_encoder = true;
  bool flash_decoder = true;

  ~MoonshineSession() override;
};

// ---- loading (moonshine_load.cpp) ----
transcribe_status moonshine_read_hparams(const gguf_context* g, MoonshineHParams& hp);
// The decoder blocks' tensors ("dec.blocks.%d.*", width d, feed-forward f) into w.dec, logged under `owner`.
bool moonshine_bind_decoder_blocks(ggml_context* weights, int64_t d, int64_t f, const char* owner, MoonshineWeights& w);
// The encoder blocks' tensors ("blocks.%d.*", width d, attention width a, feed-forward f) into `blocks`, logged
// under `owner`; the streaming family's encoder blocks are the same record.
bool moonshine_bind_encoder_blocks(ggml_context* weights, int64_t d, int64_t a, int64_t f, const char* owner,
                                   std::vector<MoonshineEncoderBlock>& blocks);
transcribe_status moonshine_bind_weights(ggml_context* weights, const MoonshineHParams& hp, MoonshineWeights& w);
transcribe_status moonshine_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);

// ---- graphs (moonshine_graph.cpp) ----
// Geometry shared by the attention builders: head size, padded head size and rotated width.
struct HeadGeometry {
  int32_t n_heads = 0, d_model = 0, hd = 0, hd_p = 0, rot = 0;
};
HeadGeometry head_geometry(const MoonshineHParams& hp, int32_t n_heads, int32_t d_model);
// Encoder frames of n samples through the stem; 0 when too short.
int32_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples);

struct MoonshineEncoderGraph {
  ggml_tensor* audio_in = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor *conv1 = nullptr, *groupnorm = nullptr, *conv2 = nullptr, *conv3 = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
  int32_t t_enc = 0;
};

struct MoonshineDecoderGraph {
  ggml_tensor* token_ids = nullptr;
  ggml_tensor* pos_ids = nullptr;
  ggml_tensor* encoder_out = nullptr;
  ggml_tensor* causal_mask = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_tensor *token_emb = nullptr, *embed_sum = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_tensor *out_before_head = nullptr, *logits_raw = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

using MoonshineStepGraph = KvStepGraph;
using MoonshineBatchedStepGraph = KvBatchedStepGraph;

// q, k, v [hd, H, n] -> [hd_p, H, n_q] (heads permuted, padded to hd_p, attended with the additive F16 mask
// [n_k, n_q] or none, scaled by 1 / sqrt(hd)); merge crops to hd and applies the out projection [H*hd, D].
ggml_tensor* moonshine_attend_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    ggml_tensor* mask, const HeadGeometry& g, bool flash);
ggml_tensor* moonshine_merge_heads(ggml_context* ctx, ggml_tensor* a, const HeadGeometry& g, ggml_tensor* o_w);
// x + the block's feed-forward of x (layer norm, GELU), as both encoders end a block.
ggml_tensor* moonshine_encoder_ffn(ggml_context* ctx, ggml_tensor* x, const MoonshineEncoderBlock& b);
// The final norm of x as the encoder's output "enc.final" (`out`), and the graph `label` that computes it; NULL
// when the graph cannot be made.
ggml_cgraph* moonshine_encoder_output(ggml_context* ctx, ggml_tensor* x, ggml_tensor* final_norm, const char* label,
                                      ggml_tensor*& out);
// The same into an encoder's graph record `g` with its input `audio`; false, and `g` left alone, when the graph
// cannot be made.
template <class Graph>
bool moonshine_encoder_finish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* final_norm, const char* label,
                              ggml_tensor* audio, Graph& g) {
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = moonshine_encoder_output(ctx, x, final_norm, label, out);
  if (graph == nullptr) return false;
  g.audio_in = audio;
  g.out = out;
  g.graph = graph;
  return true;
}
ggml_tensor* moonshine_encoder_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions,
                                         const MoonshineEncoderBlock& b, const MoonshineHParams& hp, int32_t n_heads,
                                         int32_t d_model, bool flash);
MoonshineEncoderGraph moonshine_build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w,
                                                    const MoonshineHParams& hp, int32_t n_samples, bool flash);
MoonshineDecoderGraph moonshine_build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                                     const MoonshineHParams& hp, MoonshineKvCache& cache,
                                                     int32_t t_enc);
MoonshineDecoderGraph moonshine_build_decoder_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                                       const MoonshineHParams& hp, MoonshineKvCache& cache,
                                                       int32_t n_tokens, int32_t n_past, int32_t t_enc, bool argmax,
                                                       bool flash);
MoonshineStepGraph moonshine_build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                              MoonshineKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash);
MoonshineDecoderGraph moonshine_build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                             const MoonshineHParams& hp, MoonshineKvCache& cache,
                                                             int32_t t_max, int32_t n);
MoonshineBatchedStepGraph moonshine_build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                             const MoonshineHParams& hp, MoonshineKvCache& cache,
                                                             int32_t width, int32_t t_max, int32_t n, bool flash);

// ---- runs (moonshine_run.cpp) ----
// Pieces the streaming moonshine family shares: its decoder, caches and batched decoding are these.
transcribe_status moonshine_ensure_sched(MoonshineSession* s, const MoonshineModel& m);
// The text of the tokens (one leading space dropped) as one segment.
void moonshine_fill_result(UtteranceResult& r, const Tokenizer& tok, const std::vector<int32_t>& tokens);

// The decoding state of one utterance; `label` opens the messages.
struct MoonshineDecode {
  MoonshineSession* s = nullptr;
  const MoonshineModel* m = nullptr;
  int32_t token = 0;
  int32_t n_past = 0;
  std::vector<int32_t> tokens;
  const char* label = "moonshine run";
  const char* step_compute_text = "step compute failed";  // a failed step of moonshine_decode_steps
  const char* guard_label = "moonshine run";              // names the repetition guard's messages
  int level = 2;                                          // their log level (warning)
};
// One decoder pass of n_tokens at n_past (the first fed d.token); the next token lands in d.token. With
// `taps` the host picks the arg-max of the log-probabilities and the first-step taps are dumped.
transcribe_status moonshine_decode_step(MoonshineDecode& d, int32_t n_tokens, bool taps, const char* gen_tap);
// Greedy decoding after the first step in one fixed-width step graph, each token appended (repetition guard
// on) until end-of-stream or `cap` positions: 0 ended, 1 reached the cap, 2 stopped repeating, or -status.
int moonshine_decode_steps(MoonshineDecode& d, int32_t cap);
// The same loop one cached decoder pass per token, dumping the raw logits at position 20; for dumped runs.
int moonshine_decode_per_token(MoonshineDecode& d, int32_t cap);
// The single cache for s->enc_t cross frames: kept (emptied) when its cross size fits, else reallocated.
transcribe_status moonshine_prepare_cache(MoonshineSession* s, const MoonshineModel& m, const char* label);
// Cross keys and values of s->enc_out_host (decoder width, s->enc_t frames) into the cache.
transcribe_status moonshine_project_cross(MoonshineSession* s, const MoonshineModel& m, const char* label);

// One utterance of a batched decode: its decoder-width frames, or why it has none (`status`).
struct MoonshineBatchItem {
  bool encoded = false;
  int32_t status = TRANSCRIBE_ERR_INVALID_ARG;
  std::vector<float> enc;
  int32_t t_enc = 0;
  int32_t budget = 0;  // tokens allowed (0: up to the position cap)
};
// How a family decodes its batch: moonshine holds one fixed window over every position; the streaming
// family starts a window of 64 that doubles up to min(positions, 2048) and speaks its own messages.
enum class MoonshineBatchShape { Fixed, Growing };
// Decodes the encoded items together on the device and appends one result per item to s->batch_results.
transcribe_status moonshine_decode_batch(MoonshineSession* s, const MoonshineModel& m,
                                         std::vector<MoonshineBatchItem>& items, int64_t encode_us, const char* label,
                                         MoonshineBatchShape shape = MoonshineBatchShape::Fixed);

transcribe_status moonshine_init_context(transcribe_model* model, const transcribe_session_params* params,
                                         transcribe_session** out);
transcribe_status moonshine_run(transcribe_session* s, const float* pcm, int32_t n,
                                const transcribe_run_params& params);
transcribe_status moonshine_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                      const transcribe_run_params& params);

}  // namespace moonshine
}  // namespace transcribe
