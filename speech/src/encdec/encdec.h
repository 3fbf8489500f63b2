// What the conformer encoder-decoder families (cohere_asr, canary) and the conformer encoder of canary_qwen
// share: the encoder's file layout with its load-time rewrites and graph, the decoder's key-value cache,
// the transformer decoder's graphs, and the single and batched runs built on them. A family supplies its
// weights, sizes, prompt and messages through the records here.
//
// Decoder caches (elements, D = decoder width): self position p of layer l, sequence s at
// ((l*n_seq + s)*n_ctx + p)*D; cross frame t at ((l*n_seq + s)*T_enc + t)*D.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attention.h"
#include "backend.h"
#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "kv_tensors.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "mel.h"
#include "model.h"
#include "names/encdec_names.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

// ---- the conformer encoder as these files store it -------------------------------------------------

// One block, in the files' order; the folded batch-norm scale and shift are made at load.
using EncDecEncoderBlock = ConformerBlockTensors;

struct ConformerEncoderDims {
  int64_t d = 0, heads = 0, d_ff = 0, kernel = 0, channels = 0, mels = 0, subsampling = 0;
};

// Binds the twelve subsampling tensors and every block (all biases required); TRANSCRIBE_ERR_GGUF on the first
// failure, reported by require_tensor under `owner`.
transcribe_status conformer_encoder_bind(ggml_context* weights, const ConformerEncoderDims& dims, const char* owner,
                                         PreEncodeWeights& pre, std::vector<EncDecEncoderBlock>& blocks);

// The encoder sizes in a family's hyper-parameters (the field names these families share).
template <class H>
ConformerEncoderDims encdec_encoder_dims(const H& hp) {
  return {hp.d_model, hp.n_heads, hp.d_ff, hp.conv_kernel, hp.subsampling_channels, hp.num_mels, hp.subsampling_factor};
}

// The encoder's sizes must be positive and its width a whole number of heads ("<family>: encoder hparams must
// be positive", "<family>: encoder d_model (%d) not divisible by n_heads (%d)").
template <class H>
transcribe_status encdec_check_encoder(const H& hp, const char* family) {
  if (hp.n_layers <= 0 || hp.d_model <= 0 || hp.n_heads <= 0 || hp.d_ff <= 0 || hp.conv_kernel <= 0 ||
      hp.subsampling_factor <= 0 || hp.subsampling_channels <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: encoder hparams must be positive", family);
  if (hp.d_model % hp.n_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: encoder d_model (%d) not divisible by n_heads (%d)", family,
                            hp.d_model, hp.n_heads);
  return TRANSCRIBE_OK;
}

// The decoder activations the shared decoder builds ("<family>: unsupported decoder activation ...").
transcribe_status encdec_check_activation(const std::string& activation, const char* family);

// One block per encoder layer of `hp`, bound with conformer_encoder_bind.
template <class H>
transcribe_status encdec_encoder_bind(ggml_context* weights, const H& hp, const char* owner, PreEncodeWeights& pre,
                                      std::vector<EncDecEncoderBlock>& blocks) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  blocks.assign(static_cast<size_t>(hp.n_layers), EncDecEncoderBlock{});
  return conformer_encoder_bind(weights, encdec_encoder_dims(hp), owner, pre, blocks);
}

// Derived tensors of one model: their context and buffer, freed together.
struct DerivedTensors {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  DerivedTensors() = default;
  DerivedTensors(const DerivedTensors&) = delete;
  DerivedTensors& operator=(const DerivedTensors&) = delete;
  ~DerivedTensors() { release(); }
  void release();  // before the model's backends go
};

// scale = w / sqrt(var + 1e-5), shift = b - mean * scale per channel, on the last backend of the list (the
// CPU); TRANSCRIBE_OK or TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status conformer_fold_batch_norm(std::vector<EncDecEncoderBlock>& blocks, const BackendSet& backends,
                                            DerivedTensors& out);
// The block in the shared conformer record: the folded batch norm replaces the statistics.
inline ConformerLayerWeights cohere_conformer_weights(ggml_context* ctx, const EncDecEncoderBlock& b) {
  return conformer_block_view(ctx, b);
}

struct ConformerStackGraph {
  ggml_tensor* mel_in = nullptr;      // F32 [n_mel_frames, mels]
  ggml_tensor* pos_emb_in = nullptr;  // F32 [d, 2T - 1], none without blocks
  ggml_tensor* pre_encoded = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* mid = nullptr;
  ggml_tensor* last = nullptr;
  int32_t mid_index = -1, last_index = -1;
  ggml_tensor* out = nullptr;  // [d, T]
};

struct ConformerStackOptions {
  PreEncodeOptions conv;
  int32_t kv_cast = kKvCastAuto;
  bool flash = true;
  int32_t mid_index = -1;  // the block tapped in the middle (-1: none)
  const char* family = "";
  bool pw_widen = false;  // F16 point-wise kernels widened inside the graph (a CPU graph only)
};

// Subsampling and the blocks over the features; empty record (logged) on a geometry error.
ConformerStackGraph conformer_encoder_stack(ggml_context* ctx, const PreEncodeWeights& pre,
                                            const std::vector<EncDecEncoderBlock>& blocks,
                                            const ConformerEncoderDims& dims, const ConformerStackOptions& o,
                                            int32_t n_mel_frames);
// A family's encoder graph over `n_mel_frames`: refuses in its words ("<o.family> encoder: ...") a missing
// context, no frames and any geometry but subsampling 8 over 128 bands (`geometry_note` ends that message),
// with an empty record; otherwise conformer_encoder_stack.
ConformerStackGraph encdec_encoder_graph(ggml_context* ctx, const PreEncodeWeights& pre,
                                         const std::vector<EncDecEncoderBlock>& blocks,
                                         const ConformerEncoderDims& dims, const ConformerStackOptions& o,
                                         int32_t n_mel_frames, const char* geometry_note);

// The family's front end from its framing: the optional "frontend.mel_filterbank" and "frontend.window" tables of the
// file, then the configuration check; TRANSCRIBE_ERR_GGUF on a table or configuration the front end refuses.
transcribe_status encdec_frontend_setup(const LoadContext& lc, MelFrontendConfig cfg, const char* label,
                                        MelFrontend& fe);
// The same from a family's hyper-parameters (the front-end fields these families share), with a symmetric
// Hann window.
template <class H>
transcribe_status encdec_frontend_from(const LoadContext& lc, const H& hp, const char* label, MelFrontend& fe) {
  return encdec_frontend_setup(lc, mel_frontend_config_of(hp, "hann_symmetric"), label, fe);
}

// The model record of an encoder-decoder family with hyper-parameters `H` and weights `W` (the encoder's
// blocks in `w.enc`, the decoder in `w.dec`). The folded batch norms and the front end go before the weights'
// backends.
template <class H, class W>
struct EncDecModel : transcribe_model {
  Tokenizer tok;
  H hp;
  W w;
  ModelWeights weights;
  DerivedTensors folded;
  MelFrontend frontend;
  bool frontend_built = false;

  ~EncDecModel() override {
    if (frontend_built) mel_frontend_destroy(frontend);
    folded.release();
  }
  const Tokenizer* tokenizer() const override { return &tok; }
};

// The figures of an encoder-decoder model `m` from its framing: the longest clip its encoder positions cover,
// and the decoder's budget of `max_context` positions with `prompt_tokens` of prompt, 512 kept for the output
// and a key and a value of `width` per layer and token. A figure whose framing is not positive stays unset.
template <class M>
void encdec_context_figures(M& m, int32_t max_context, int32_t prompt_tokens, int32_t width) {
  const auto& hp = m.hp;
  if (hp.pos_emb_max_len > 0 && hp.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0)
    m.caps.max_audio_ms =
        static_cast<int64_t>(hp.pos_emb_max_len) * hp.subsampling_factor * hp.hop_length * 1000 / hp.sample_rate;
  DecoderContextBudget& b = m.decoder_budget;
  b.present = b.cross_attention = true;
  b.max_context = max_context;
  b.prompt_tokens = prompt_tokens;
  b.reserve_tokens = 512;
  if (hp.hop_length > 0 && hp.subsampling_factor > 0 && hp.sample_rate > 0)
    b.ms_per_token = static_cast<double>(hp.hop_length) * hp.subsampling_factor * 1000.0 / hp.sample_rate;
  b.kv_values_per_token = 2 * static_cast<int64_t>(width) * hp.dec_n_layers;
}

// The common tail of these loads: the front end from the framing, the weights `bind` binds, and the folded
// batch norms of the encoder blocks.
template <class M>
transcribe_status encdec_load_weights(const LoadContext& lc, const transcribe_model_params& params, const char* family,
                                      M& m, const std::function<transcribe_status()>& bind) {
  if (transcribe_status st = encdec_frontend_from(lc, m.hp, family, m.frontend); st != TRANSCRIBE_OK) return st;
  m.frontend_built = true;
  if (transcribe_status st = model_weights_load(lc, params, family, m, m.weights, bind); st != TRANSCRIBE_OK) return st;
  return conformer_fold_batch_norm(m.w.enc, m.weights.backends, m.folded);
}

// Encoder frames of `mel_frames` through a subsampling of `factor` (stride-2 stages for powers of two).
int32_t subsampled_frames(int32_t mel_frames, int32_t factor);

// The attention precision of the encoder for a session's cache request: 1 F32, 2 F16, else automatic.
int32_t encdec_kv_cast(int32_t kv_request);
// The decoder cache type of a request: F32 for 1, F16 otherwise.
ggml_type encdec_kv_type(int32_t kv_request);

// ---- the decoder cache -----------------------------------------------------------------------------

struct EncDecKvCache : KvTensors {
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t t_enc = 0;
  int32_t n_seq = 1;
  bool cross_ready = false;
  int32_t allocations = 0;  // buffer allocations, so callers can tell reuse from reallocation
};

// The cache's functions keep the cohere names they were given where this code began; every family here
// calls them. Single-sequence cache; logs "<label> kv_cache: allocated ..." at information level. A type
// other than F32 or F16 is refused with "<label> kv_cache: unsupported kv_type=%d" (cohere's adds the types
// it takes).
bool cohere_kv_init(EncDecKvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                    int32_t layers, ggml_type type, const char* label);
bool cohere_kv_init_batched(EncDecKvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                            int32_t layers, int32_t n_seq, ggml_type type, const char* label);
void cohere_kv_free(EncDecKvCache& c);
AttentionCache attention_cache_of(const EncDecKvCache& c);

// ---- the transformer decoder -----------------------------------------------------------------------

struct EncDecDecoderLayer {
  ConformerLinear norm_self;
  AttentionWeights self;
  ConformerLinear norm_cross;
  AttentionWeights cross;
  ConformerLinear norm_ff;
  ConformerLinear up, down;
};

// Binds every layer in `layers` (width d, feed-forward f; all biases required); false at the first
// tensor missing or of the wrong type or shape, reported by require_tensor under `owner`.
bool encdec_decoder_layers_bind(ggml_context* weights, const EncDecLayerNames& names, int64_t d, int64_t f,
                                const char* owner, std::vector<EncDecDecoderLayer>& layers);

struct EncDecDecoderWeights {
  ggml_tensor* token_emb = nullptr;  // [D, V]
  ggml_tensor* pos_enc = nullptr;    // [D, positions]
  ConformerLinear embed_norm;
  std::vector<EncDecDecoderLayer> layers;
  ConformerLinear final_norm;
  ggml_tensor* head_w = nullptr;  // [D, V]; the token embedding when tied
  ggml_tensor* head_b = nullptr;  // [V]
};

// After the token embedding, in the order both file formats keep: "dec.embed.pos_enc" [d, positions], the
// embedding norm "dec.embed.norm", `n_layers` layers and the final norm `final_norm` (without ".weight");
// false at the first tensor refused, reported by require_tensor under `owner`.
bool encdec_decoder_bind(ggml_context* weights, const EncDecLayerNames& names, const char* final_norm, int64_t d,
                         int64_t f, int64_t positions, int32_t n_layers, const char* owner, EncDecDecoderWeights& dec);

// Which tensors of the full decoder graph carry tap names.
enum class DecoderTaps { Blocks, Sublayers };

struct EncDecDecoderDims {
  int32_t d = 0, heads = 0;
  bool relu = false;        // else SiLU
  bool log_softmax = true;  // of "dec.logits" when no argmax is wanted
  DecoderTaps taps = DecoderTaps::Blocks;
  const char* label = "";  // message prefix ("cohere", "canary")
};

// Taps stay at layers up to this index whatever the depth.
constexpr int32_t kDecoderTapLayers = 64;

// A tapped decoder tensor: its name in the graph and the stage its dump is labelled with.
struct DecoderTap {
  std::string name, stage;
  ggml_tensor* tensor = nullptr;
};

struct EncDecDecoderGraph {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *encoder_out = nullptr, *causal_mask = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_tensor *token_emb = nullptr, *pos_emb = nullptr, *embed_norm = nullptr;
  std::vector<DecoderTap> layer_taps;
  ggml_tensor *out_before_head = nullptr, *logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
};

using EncDecStepGraph = KvStepGraph;
using EncDecBatchedStepGraph = KvBatchedStepGraph;

EncDecDecoderGraph encdec_build_cross_kv_graph(ggml_context* ctx, const EncDecDecoderWeights& w,
                                               const EncDecDecoderDims& dims, const EncDecKvCache& cache,
                                               int32_t t_enc);
EncDecDecoderGraph encdec_build_cross_kv_graph_batched(ggml_context* ctx, const EncDecDecoderWeights& w,
                                                       const EncDecDecoderDims& dims, const EncDecKvCache& cache,
                                                       int32_t t_max, int32_t n);
EncDecDecoderGraph encdec_build_decoder_graph_kv(ggml_context* ctx, const EncDecDecoderWeights& w,
                                                 const EncDecDecoderDims& dims, const EncDecKvCache& cache,
                                                 int32_t n_tokens, int32_t n_past, int32_t t_enc, bool want_argmax,
                                                 bool flash);
EncDecStepGraph encdec_build_step_graph(ggml_context* ctx, const EncDecDecoderWeights& w, const EncDecDecoderDims& dims,
                                        const EncDecKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash);
EncDecBatchedStepGraph encdec_build_step_graph_batched(ggml_context* ctx, const EncDecDecoderWeights& w,
                                                       const EncDecDecoderDims& dims, const EncDecKvCache& cache,
                                                       int32_t n_kv, int32_t t_max, int32_t n, bool flash);

// ---- sessions and runs -----------------------------------------------------------------------------

struct EncDecSession : transcribe_session {
  ggml_tensor* enc_out = nullptr;  // into the compute context of the last encoder pass
  EncDecKvCache kv;
  std::vector<float> mel;
  std::vector<float> pos;
  std::vector<float> enc_host;
  int32_t enc_t = 0;
  bool flash_encoder = true;
  bool flash_decoder = true;
  ~EncDecSession() override;
  void reset() override { enc_out = nullptr; }
};

// The encoder pass of one family: its graph and the taps a dump writes.
struct EncoderPass {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* out = nullptr;  // [decoder width, T]
  ggml_cgraph* graph = nullptr;
  std::vector<std::pair<std::string, std::pair<std::string, ggml_tensor*>>> dumps;  // (name, (stage, tensor))
};

// The stack options a family's encoder pass starts from on `backend_name`: direct point-wise convolutions
// where the backend takes them, F16 point-wise kernels widened inside a CPU graph, the session's attention
// precision and flash choice. The family adds its other convolution choices and its middle tap.
ConformerStackOptions encdec_stack_options(const char* backend_name, int32_t kv_request, bool flash,
                                           const char* family);
// A pass over the stack's graph: its inputs and the pre-encode tap.
EncoderPass encdec_pass_of(const ConformerStackGraph& st);
// Names `t`, marks it for dumps and records it in the pass under `name` with the dump stage `stage`.
ggml_tensor* encdec_pass_tap(EncoderPass& g, ggml_tensor* t, const char* name, const char* stage);
// Makes `out` the pass's output (tapped as `name`, `stage`) and builds the graph; an empty record, logged as
// "<family> encoder: ggml_new_graph_custom failed", when there is no graph.
EncoderPass encdec_pass_finish(ggml_context* ctx, EncoderPass g, ggml_tensor* out, const char* name, const char* stage,
                               const char* family);

// Report sites of one family's scheduler reservations.
struct EncDecSites {
  int encoder, cross, prefill, step_fixed, step_each, encode_one, cross_batched, step_batched;
};

// Everything the shared run needs of one family's model.
// The messages in which the families' wording differs; each is a whole format. A format may use fewer of the
// values it is given than another family's (the counts and sizes of a cache failure, the context of a budget stop).
struct EncDecTexts {
  const char* no_frontend;         // run: no MelFrontend
  const char* encoder_ctx;         // run: the encoder's compute context
  const char* encoder_ctx_batch;   // run_batch: the same, per utterance
  const char* encoder_compute;     // run: (status)
  const char* step_ctx;            // the fixed-window step's compute context
  const char* step_compute_fixed;  // (status, n_past)
  // The cache's end reached while decoding, per-step (n_past) and fixed-window (max_n_kv, n_past); none: the
  // budget stop's truncation message says it.
  const char* cache_full_each;
  const char* cache_full_fixed;
  const char* kv_alloc;  // (n_ctx, T_enc, d_model, layers)
  const char* cross_ctx;
  const char* cross_alloc;
  const char* prompt_ctx;
  const char* prompt_alloc;
  const char* truncated;       // (tokens, n_ctx)
  const char* batch_kv_alloc;  // (n_ctx, T_enc, d_model, layers, batch)
  const char* batch_cross_ctx;
  const char* batch_cross_alloc;
};

struct EncDecFamily {
  const char* label = "";  // "canary"
  const EncDecTexts* texts = nullptr;
  const transcribe_model* model = nullptr;
  const BackendSet* backends = nullptr;
  const MelFrontend* frontend = nullptr;  // none: "<label> run: model has no MelFrontend"
  const Tokenizer* tok = nullptr;
  const EncDecDecoderWeights* dec = nullptr;
  EncDecDecoderDims dims;
  int32_t dec_layers = 0;
  int32_t pos_emb_max_len = 0;
  int32_t subsampling_factor = 0;
  int32_t max_position = 0;  // the decoder's context
  double ms_per_frame = 0.0;
  int32_t eos_id = -1;
  bool filter_special = false;     // the text leaves out special tokens unless the caller keeps them
  bool times_for_refused = false;  // a batch's refused utterances get their share of the stage times too
  EncDecSites sites{};
  // The encoder graph for n mel frames in the session's compute context.
  std::function<EncoderPass(EncDecSession* s, int32_t n_mel_frames)> build_encoder;
  // The prompt after the encoder pass: a status, the prompt and the caller's prefix tokens (kept at the
  // head of the raw text).
  std::function<transcribe_status(EncDecSession* s, const transcribe_run_params& p, std::vector<int32_t>& prompt,
                                  std::vector<int32_t>& prefix)>
      build_prompt;
  // The batched path's prompt (no prefix); a status, no message.
  std::function<transcribe_status(const transcribe_run_params& p, std::vector<int32_t>& prompt)> build_batch_prompt;
};

// The fields every family fills alike from its model (members weights.backends, frontend_built, frontend,
// tok, w.dec, decoder_budget and hp.dec_n_heads, activation, dec_n_layers, pos_emb_max_len,
// subsampling_factor, eos_id); the family sets the rest: its softmax, taps, special-token filter and builders.
template <class Model>
EncDecFamily encdec_family_of(const Model& m, const char* label, const EncDecTexts& texts, const EncDecSites& sites,
                              int32_t d_model, int32_t max_position) {
  EncDecFamily f;
  f.label = label;
  f.texts = &texts;
  f.model = &m;
  f.backends = &m.weights.backends;
  f.frontend = m.frontend_built ? &m.frontend : nullptr;
  f.tok = &m.tok;
  f.dec = &m.w.dec;
  f.dims.d = d_model;
  f.dims.heads = m.hp.dec_n_heads;
  f.dims.relu = m.hp.activation == "relu";
  f.dims.label = label;
  f.dec_layers = m.hp.dec_n_layers;
  f.pos_emb_max_len = m.hp.pos_emb_max_len;
  f.subsampling_factor = m.hp.subsampling_factor;
  f.max_position = max_position;
  f.ms_per_frame = m.decoder_budget.ms_per_token;
  f.eos_id = m.hp.eos_id;
  f.sites = sites;
  return f;
}

// A family's encoder builder `build(ctx, w, hp, n_mel_frames, kv_request, flash, backend_name)` over the
// session's compute context, cache request and flash choice and the model's backend.
template <class Model, class Build>
std::function<EncoderPass(EncDecSession*, int32_t)> encdec_encoder_of(const Model& m, Build build) {
  return [&m, build](EncDecSession* s, int32_t frames) {
    return build(s->graph_ctx, m.w, m.hp, frames, s->kv_type, s->flash_encoder, m.backend_name.c_str());
  };
}

// The family's model behind a session, NULL for a session of another family.
template <class Model>
const Model* encdec_model_of(const transcribe_session* s, const ArchOps& ops) {
  return s != nullptr && s->model != nullptr && s->model->ops == &ops ? static_cast<const Model*>(s->model) : nullptr;
}

// The session's decoder context: the session's n_ctx when positive and below the model's, else the model's
// (1024 when it has none).
int32_t encdec_effective_context(const transcribe_session* s, int32_t max_position);

transcribe_status encdec_init_session(EncDecSession* s, transcribe_model* model,
                                      const transcribe_session_params* params, const BackendSet& backends);
transcribe_status encdec_run(const EncDecFamily& f, EncDecSession* s, const float* pcm, int32_t n,
                             const transcribe_run_params& p);
transcribe_status encdec_run_batch(const EncDecFamily& f, EncDecSession* s, const float* const* pcm, const int32_t* n,
                                   int32_t count, const transcribe_run_params& p);

// The init_context, run and run_batch entries of a family of `ops` whose model is `Model` and whose session
// is `Session`; `family` describes the model to the shared run. 1 for a model or session of another family.
template <class Model, class Session>
transcribe_status encdec_init_context(const ArchOps& ops, transcribe_model* model,
                                      const transcribe_session_params* params, transcribe_session** out) {
  *out = nullptr;
  if (model == nullptr || model->ops != &ops) return TRANSCRIBE_ERR_INVALID_ARG;
  auto s = std::make_unique<Session>();
  encdec_init_session(s.get(), model, params, static_cast<Model*>(model)->weights.backends);
  *out = s.release();
  return TRANSCRIBE_OK;
}
template <class Model, class Session>
transcribe_status encdec_run_of(const ArchOps& ops, EncDecFamily (*family)(const Model&), transcribe_session* s,
                                const float* pcm, int32_t n, const transcribe_run_params& p) {
  const Model* m = encdec_model_of<Model>(s, ops);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  return encdec_run(family(*m), static_cast<Session*>(s), pcm, n, p);
}
template <class Model, class Session>
transcribe_status encdec_run_batch_of(const ArchOps& ops, EncDecFamily (*family)(const Model&), transcribe_session* s,
                                      const float* const* pcm, const int32_t* n, int32_t count,
                                      const transcribe_run_params& p) {
  const Model* m = encdec_model_of<Model>(s, ops);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  return encdec_run_batch(family(*m), static_cast<Session*>(s), pcm, n, count, p);
}

}  // namespace transcribe
