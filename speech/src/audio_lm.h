// Decoder graphs of the families whose language model reads audio embeddings in place of placeholder tokens
// (qwen3_asr, voxtral, moss, funasr_nano): the prompt prefill with the audio spliced in, the one-token step,
// their batched forms, and the greedy loop of one sequence. The families check the spliced prefill's arguments
// (with their own messages) before building; the step and keep-form builders check theirs under the family's
// label.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "causal_lm.h"
#include "core.h"
#include "graph_tensors.h"
#include "gguf.h"
#include "gguf_keys.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

// The init_context of these families: a session `S` of a model `M` of `ops` (1 and no session for another
// family) with the thread count, KV-type and n_ctx requests, then `setup(S&, const M&)` (flash choices, the KV
// cache) whose failing status drops the session.
template <class S, class M, class Setup>
transcribe_status audio_lm_init_context(transcribe_model* model, const ArchOps& ops,
                                        const transcribe_session_params* params, transcribe_session** out,
                                        Setup&& setup) {
  *out = nullptr;
  if (model == nullptr || model->ops != &ops) return TRANSCRIBE_ERR_INVALID_ARG;
  auto s = std::make_unique<S>();
  session_base_init(s.get());
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    s->n_ctx = record_size(params) >= 20 ? params->n_ctx : 0;
  }
  if (transcribe_status st = setup(*s, *static_cast<const M*>(model)); st != TRANSCRIBE_OK) return st;
  *out = s.release();
  return TRANSCRIBE_OK;
}

// The stt.frontend.* keys these families read, in file order.
struct AudioLmFrontendKeys : MelFrontendFields {
  std::string type;
  std::string pad_mode, mel_norm;
  uint8_t center = 1;
  uint32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
};
// Required keys through the core's getters; a retyped chunk_length, n_samples or nb_max_frames gives
// "<family>: \"<key>\" has wrong type". TRANSCRIBE_OK or TRANSCRIBE_ERR_GGUF.
transcribe_status audio_lm_read_frontend_keys(const gguf_context* g, const char* family, AudioLmFrontendKeys& fe);
// The mel configuration of those keys (the rest keeps the defaults).
MelFrontendConfig audio_lm_mel_config(const AudioLmFrontendKeys& fe);
// How many samples of zero-padded audio to compute features of: the `full` padded length, but no more than
// the audio (`n`) or what the encoder reads (`frames` feature frames and one analysis window past them),
// whichever is longer. A file's window can ask for 2^31 samples; the encoder never reads past its frames, so
// padding past them would only make every run allocate what a real model never asks for.
int64_t audio_lm_padded_samples(const AudioLmFrontendKeys& fe, int64_t n, int64_t full, int64_t frames);

struct AudioLmDecoder {
  ggml_tensor* token_embd = nullptr;   // [hidden, vocab]
  ggml_tensor* head = nullptr;         // [hidden, vocab]; NULL: tied to the token embedding
  ggml_tensor* output_norm = nullptr;  // [hidden]
  std::vector<CausalLmLayer> layers;
  CausalLmHParams hp;
  int32_t hidden = 0;
  int32_t vocab = 0;
  float embed_scale = 1.0f;  // multiplies the decoder input rows (token and audio alike)
  float logit_scale = 1.0f;  // multiplies the logits
  const char* label = "";    // for block failures: "<label> prefill: block %d failed"
  // Names of the single prefill's audio input, its spliced embeddings and its logits, which families name
  // differently in their dumps.
  const char* audio_name = "dec.enc_out";
  const char* spliced_name = "dec.audio_injected";
  const char* prefill_logits_name = "dec.logits_raw";
  // The step builder names every refusal in its one argument text (moss) rather than each cause on its own.
  bool step_refusals_merged = false;
};

// The decoder's view from a family's layer records (fields norm_attn, norm_ffn, q, k, v, o, gate_up, down and,
// where the family has them, q_norm and k_norm) and its geometry.
struct AudioLmGeometry {
  int32_t n_heads = 0, n_kv_heads = 0, head_dim = 0, max_positions = 0;
  float rms_eps = 0.0f, rope_theta = 0.0f;
  int32_t hidden = 0, vocab = 0;
};
// The decoder's view of one layer record (fields norm_attn, norm_ffn, q, k, v, o, gate_up, down and, where the
// record has them, q_norm and k_norm, and qkv).
template <class Layer>
CausalLmLayer audio_lm_causal_layer(const Layer& l) {
  CausalLmLayer x;
  x.attn_norm = l.norm_attn;
  x.ffn_norm = l.norm_ffn;
  x.wq = l.q;
  x.wk = l.k;
  x.wv = l.v;
  x.wo = l.o;
  if constexpr (requires { l.q_norm; }) {
    x.q_norm = l.q_norm;
    x.k_norm = l.k_norm;
  }
  if constexpr (requires { l.qkv; }) x.qkv = l.qkv;
  x.gate_up = l.gate_up;
  x.down = l.down;
  return x;
}
// The block sizes of a geometry (the soft-max and residual scales keep their defaults).
CausalLmHParams audio_lm_block_hparams(const AudioLmGeometry& g);

template <class Layer>
void audio_lm_decoder_bind(AudioLmDecoder& d, const std::vector<Layer>& layers, ggml_tensor* token_embd,
                           ggml_tensor* head, ggml_tensor* output_norm, const AudioLmGeometry& g, const char* label) {
  d.token_embd = token_embd;
  d.head = head;
  d.output_norm = output_norm;
  d.layers.clear();
  for (const Layer& l : layers) d.layers.push_back(audio_lm_causal_layer(l));
  d.hp = audio_lm_block_hparams(g);
  d.hidden = g.hidden;
  d.vocab = g.vocab;
  d.label = label;
}

// Binds the layers "<prefix>.<i>." of a decoder (the suffixes of causal_lm_names.h: norm_attn, norm_ffn, attn.q,
// attn.k, attn.v, attn.o, with `qk_norm` attn.q_norm and attn.k_norm, then ffn.gate, ffn.up, ffn.down) in that order
// into `slots`, matrices of `matrix` types. TRANSCRIBE_ERR_GGUF at the first failure (require_tensor logs it).
transcribe_status audio_lm_bind_layer(ggml_context* weights, const char* prefix, int32_t layer,
                                      const AudioLmGeometry& g, int32_t intermediate,
                                      const std::vector<ggml_type>& matrix, const char* family, bool qk_norm,
                                      ggml_tensor** slots);
// One layer "<prefix>.<layer>." into a layer record (fields norm_attn, norm_ffn, q, k, v, o, gate, up, down and,
// where the record has them, q_norm and k_norm). TRANSCRIBE_ERR_GGUF at the first failure (require_tensor logs it).
template <class Layer>
transcribe_status audio_lm_bind_layer_record(ggml_context* weights, const char* prefix, int32_t layer,
                                             const AudioLmGeometry& g, int32_t intermediate,
                                             const std::vector<ggml_type>& matrix, const char* family, Layer& l) {
  ggml_tensor* bound[11] = {};
  if constexpr (requires { l.q_norm; }) {
    if (transcribe_status st =
            audio_lm_bind_layer(weights, prefix, layer, g, intermediate, matrix, family, true, bound);
        st != 0)
      return st;
    ggml_tensor** slots[] = {&l.norm_attn, &l.norm_ffn, &l.q,    &l.k,  &l.v,   &l.o,
                             &l.q_norm,    &l.k_norm,   &l.gate, &l.up, &l.down};
    for (size_t k = 0; k < std::size(slots); ++k) *slots[k] = bound[k];
  } else {
    if (transcribe_status st =
            audio_lm_bind_layer(weights, prefix, layer, g, intermediate, matrix, family, false, bound);
        st != 0)
      return st;
    ggml_tensor** slots[] = {&l.norm_attn, &l.norm_ffn, &l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down};
    for (size_t k = 0; k < std::size(slots); ++k) *slots[k] = bound[k];
  }
  return TRANSCRIBE_OK;
}
// Every layer of such a decoder into `out`. TRANSCRIBE_ERR_GGUF at the first failure, or for a layer whose gate and up
// differ in type ("<family>: ffn gate/up dtype mismatch at layer %d", followed by " (%d vs %d)" of the two types when
// `show_types`).
template <class Layer>
transcribe_status audio_lm_bind_layers(ggml_context* weights, const char* prefix, int32_t n_layers,
                                       const AudioLmGeometry& g, int32_t intermediate,
                                       const std::vector<ggml_type>& matrix, const char* family,
                                       std::vector<Layer>& out, bool show_types = false) {
  out.assign(static_cast<size_t>(n_layers), Layer{});
  for (int32_t i = 0; i < n_layers; ++i) {
    Layer& l = out[static_cast<size_t>(i)];
    if (transcribe_status st = audio_lm_bind_layer_record(weights, prefix, i, g, intermediate, matrix, family, l);
        st != TRANSCRIBE_OK)
      return st;
    if (l.gate->type != l.up->type) {
      if (show_types)
        log_printf(kLogError, "%s: ffn gate/up dtype mismatch at layer %d (%d vs %d)", family, i,
                   static_cast<int>(l.gate->type), static_cast<int>(l.up->type));
      else
        log_printf(kLogError, "%s: ffn gate/up dtype mismatch at layer %d", family, i);
      return TRANSCRIBE_ERR_GGUF;
    }
  }
  return TRANSCRIBE_OK;
}

// Names the output of encoder block `i` "enc.block.<i>.out" and marks it for the dumps.
ggml_tensor* audio_lm_encoder_block_tap(ggml_tensor* x, int64_t i);

// The stem of two convolutions (kernel 3) from `mels` bins into width `d`, "enc.conv.<0|1>.<weight|bias>",
// weights F32 or F16, in that order. False at the first failure (require_tensor logs it).
bool audio_lm_bind_conv_stem(ggml_context* weights, int64_t mels, int64_t d, const char* family, ggml_tensor*& conv0_w,
                             ggml_tensor*& conv0_b, ggml_tensor*& conv1_w, ggml_tensor*& conv1_b);

// Binds block `layer` of an audio encoder, "<prefix>.<layer>." with the suffixes of audio_lm_names.h, of width
// `d` and feed-forward `ffn`, in file order; the key's bias only where the record `Block` has a field k_b.
// False at the first missing or misshapen tensor (require_tensor logs it).
bool audio_lm_bind_encoder_tensors(ggml_context* weights, const char* prefix, int32_t layer, int64_t d, int64_t ffn,
                                   const std::vector<ggml_type>& matrix, const char* family, bool k_bias,
                                   ggml_tensor** slots);
template <class Block>
bool audio_lm_bind_encoder_block(ggml_context* weights, const char* prefix, int32_t layer, int64_t d, int64_t ffn,
                                 const std::vector<ggml_type>& matrix, const char* family, Block& b) {
  ggml_tensor* bound[16] = {};
  if constexpr (requires { b.k_b; }) {
    if (!audio_lm_bind_encoder_tensors(weights, prefix, layer, d, ffn, matrix, family, true, bound)) return false;
    ggml_tensor** slots[] = {&b.norm_attn_w, &b.norm_attn_b, &b.q_w,   &b.q_b,   &b.k_w,        &b.k_b,
                             &b.v_w,         &b.v_b,         &b.out_w, &b.out_b, &b.norm_ffn_w, &b.norm_ffn_b,
                             &b.fc1_w,       &b.fc1_b,       &b.fc2_w, &b.fc2_b};
    for (size_t k = 0; k < std::size(slots); ++k) *slots[k] = bound[k];
  } else {
    if (!audio_lm_bind_encoder_tensors(weights, prefix, layer, d, ffn, matrix, family, false, bound)) return false;
    ggml_tensor** slots[] = {&b.norm_attn_w, &b.norm_attn_b, &b.q_w,   &b.q_b,   &b.k_w,
                             &b.v_w,         &b.v_b,         &b.out_w, &b.out_b, &b.norm_ffn_w,
                             &b.norm_ffn_b,  &b.fc1_w,       &b.fc1_b, &b.fc2_w, &b.fc2_b};
    for (size_t k = 0; k < std::size(slots); ++k) *slots[k] = bound[k];
  }
  return true;
}

// The weight half of a decoder family's load: the tensors declared and bound (`bind`), the backends chosen,
// the data placed, then every layer's gate and up packed (fields gate, up, gate_up). The first failing status.
template <class Layer>
transcribe_status audio_lm_load_tensors(const LoadContext& lc, const transcribe_model_params& params,
                                        const char* family, transcribe_model& m, ggml_context** ctx,
                                        BackendSet& backends, WeightStore& store, GateUpStorage& gate_up,
                                        const std::function<transcribe_status()>& bind, std::vector<Layer>& layers,
                                        int32_t hidden, int32_t intermediate) {
  if (transcribe_status st = model_load_tensors(lc, params, family, m, ctx, backends, bind,
                                                [&](const gguf_context* data) {
                                                  return weights_load_tensors(lc, data, *ctx, backends, &params, family,
                                                                              store);
                                                });
      st != TRANSCRIBE_OK)
    return st;
  std::vector<GateUpEntry> entries;
  for (Layer& l : layers) entries.push_back({l.gate, l.up, &l.gate_up});
  if (transcribe_status st = pack_gate_up(m.primary_backend, hidden, intermediate, entries, gate_up, family);
      st != TRANSCRIBE_OK) {
    gate_up_storage_free(gate_up);
    return st;
  }
  return TRANSCRIBE_OK;
}

// Final RMS norm and the output head: [hidden, n] -> [vocab, n].
ggml_tensor* audio_lm_logits(ggml_context* ctx, const AudioLmDecoder& d, ggml_tensor* x);

struct AudioLmPrefillGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *mask = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
  // (stage label, tensor): "dec.token_emb", "dec.audio_injected", "dec.block.0", the middle and last blocks,
  // "dec.out_before_head". Marked for dumping; the family writes them.
  std::vector<std::pair<std::string, ggml_tensor*>> dumps;
};
// Prompt of `p` ids with `a` audio rows ([hidden, a]) after `prefix` of them; logits [vocab] of the last row.
// With `mid_block` the middle layer's output is dumped too.
AudioLmPrefillGraph audio_lm_build_prefill(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv, int32_t p,
                                           int32_t a, int32_t prefix, bool flash, bool last_row_only, bool mid_block);

using AudioLmStepGraph = DecoderStepGraph;
// One token against n_kv cache positions. Refuses (logged, no graph) a missing context or n_kv below 1
// ("<label> step: invalid arg (max_n_kv=%d)"), a cache without keys ("<label> step: kv_cache not initialized")
// and a view past the cache ("<label> step: max_n_kv=%d exceeds kv_cache.n_ctx=%d").
AudioLmStepGraph audio_lm_build_step(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv, int32_t n_kv,
                                     bool flash);
// The inputs of the step at `pos` after a prompt of `prompt_len` ids: the last token of `tokens`, its position
// and cache slot, and `mask` (its first `width` slots uploaded), opened over the prompt on the first step and
// then slot by slot.
void audio_lm_upload_step(const AudioLmStepGraph& g, const std::vector<int32_t>& tokens, int32_t pos,
                          int32_t prompt_len, std::vector<ggml_fp16_t>& mask, size_t width);
// After the step at `pos` has computed: its argmax appended to `tokens` and the cache counted up to that token,
// which it returns.
int32_t audio_lm_take_step(const AudioLmStepGraph& g, KvCache& kv, int32_t pos, std::vector<int32_t>& tokens);

// All prompts at once, padded to t_max rows each: ids [t_max * n]; audio rows [hidden, t_max * n] added to
// the embeddings scaled by keep [1, t_max * n] (0 at audio rows); kv_idx I64 [t_max, n]; last_idx I32 [n]
// (flat row of each sequence's last prompt token); argmax I32 [n].
struct AudioLmBatchedPrefillGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *keep = nullptr, *positions = nullptr, *mask = nullptr;
  ggml_tensor *rows = nullptr, *last_idx = nullptr, *argmax = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
};
AudioLmBatchedPrefillGraph audio_lm_build_prefill_batched(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv,
                                                          int32_t t_max, int32_t n);
// The checks a family's batched builder makes before building: a context, `extent` (prompt rows or cache
// positions) and `n` above 0 and flash on, else `arg_text`; a cache of n sequences holding `extent`
// positions, else `kv_text`. Logs the failing text.
bool audio_lm_batched_args_ok(const ggml_context* ctx, const KvCache& kv, int32_t extent, int32_t n, bool flash,
                              const char* arg_text, const char* kv_text);
DecodeStepInputs audio_lm_build_step_batched(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv,
                                             int32_t n_kv, int32_t n);
// The prefill and step graphs behind those checks (no graph when one refuses): the prefill with its two texts,
// the step with `refusal` for either cause.
AudioLmBatchedPrefillGraph audio_lm_build_prefill_batched_checked(ggml_context* ctx, const AudioLmDecoder& d,
                                                                  const KvCache& kv, int32_t t_max, int32_t n,
                                                                  bool flash, const char* arg_text,
                                                                  const char* kv_text);
DecodeStepInputs audio_lm_build_step_batched_checked(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv,
                                                     int32_t n_kv, int32_t n, bool flash, const char* refusal);

// A prompt whose audio rows sit anywhere in it (between time markers, say): the embedding of every row is
// scaled by keep [1, rows] (0 at audio rows) and the audio [hidden, rows] (zero at text rows) is added.
// With past == 0 and n_kv == rows the whole prompt in one graph ("dec.*" inputs, the dump taps of
// audio_lm_build_prefill); otherwise one chunk of `rows` after `past` cached positions ("dec.chunk.*"
// inputs, kv_idx I64 [rows]), whose logits exist only when `last`.
struct AudioLmKeepPrefillGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *keep = nullptr, *positions = nullptr, *kv_idx = nullptr;
  ggml_tensor *mask = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
  std::vector<std::pair<std::string, ggml_tensor*>> dumps;
};
AudioLmKeepPrefillGraph audio_lm_build_prefill_keep(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv,
                                                    int32_t rows, int32_t n_kv, int32_t past, bool flash,
                                                    bool last_row_only, bool last);
// Host rows of a keep-form prompt of `length` positions: audio vector i ([hidden] floats of `audio`) at
// prompt position positions[i].
void audio_lm_keep_rows(int32_t hidden, int32_t length, const std::vector<float>& audio,
                        const std::vector<int32_t>& positions, std::vector<float>& rows, std::vector<float>& keep);
// Uploads ids, rows and keep of positions [past, past + count), positions past.. and, for a chunk, its cache
// rows and the causal mask against n_kv positions.
void audio_lm_upload_prefill_keep(const AudioLmKeepPrefillGraph& g, int32_t hidden, const std::vector<int32_t>& ids,
                                  const std::vector<float>& rows, const std::vector<float>& keep, int32_t past,
                                  int32_t count, int32_t n_kv);

// After prompt chunk ending at `n_kv` positions has computed: the cache counted up to them and, for the `last`
// chunk, its logits dumped as "dec.logits_raw" and read into `logits`.
void audio_lm_prefill_chunk_done(KvCache& kv, int32_t n_kv, ggml_tensor* chunk_logits, bool last,
                                 std::vector<float>& logits);

// Greedy decoding of one sequence after its prefill, on one step graph over a fixed view of n_kv positions.
// The step graph of audio_lm_decode_greedy attends over the cache in widths of this many slots (at most n_kv).
constexpr int32_t kStepKvSlots = 256;

struct AudioLmDecodeSpec {
  int32_t prompt_len = 0;  // the first step writes here
  int32_t n_kv = 0;        // the most cache slots a step attends over
  int32_t budget = 0;      // most tokens in the output, the prefill's token included
  int32_t eos = -1;
  bool flash = true;
  bool abort_each_step = false;  // poll the abort callback after every step (13)
  // One step graph over all n_kv slots for the whole decode (moss), rather than one per kStepKvSlots width.
  bool whole_view = false;
  const char* run_label = "";  // "<family> run": the repetition guard's messages
  // Formats: the step compute failure (%d: ggml status), the truncation warning (%d: tokens).
  const char* step_failed = "";
  const char* truncated = "";
  const char* gen8_label = "dec.step";
  // Allocates a graph on the session's scheduler (the family logs its own message); TRANSCRIBE_OK,
  // TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND.
  std::function<transcribe_status(ggml_cgraph*)> alloc;
  // Optional: called around every step's compute (profiling).
  std::function<void(int64_t compute_us, int64_t input_us, int64_t read_us)> on_step;
};
struct AudioLmDecodeOutcome {
  bool truncated = false;
  bool repeated = false;
  int32_t steps = 0;
};
// `tokens` holds the prefill's token; decoded tokens are appended, a final end token dropped. On the budget
// stop the truncation warning is logged and a repeating tail trimmed. TRANSCRIBE_OK, or
// TRANSCRIBE_ERR_GGUF, _OUT_OF_MEMORY, _BACKEND or _ABORTED.
transcribe_status audio_lm_decode_greedy(transcribe_session* s, const AudioLmDecoder& d, KvCache& kv,
                                         const AudioLmDecodeSpec& spec, std::vector<int32_t>& tokens,
                                         AudioLmDecodeOutcome& out);

// The end of a greedy decode that stopped at the end token, the budget or a repetition (`repeated`). On the
// budget stop the warning `truncated` (%d: tokens) is logged and a repeating tail trimmed (`run_label` names
// the trim); a final end token is dropped. True when the output did not reach the end token.
bool audio_lm_finish_greedy(std::vector<int32_t>& tokens, int32_t eos, bool repeated, const char* run_label,
                            const char* truncated);

// Sequence i of a batched decode starts from its prefill token `first` at position `prompt_len`; an inactive
// one takes no part.
void audio_lm_batch_seed(DecodeBatchState& state, std::vector<std::vector<int32_t>>& outputs, size_t i, bool active,
                         int32_t first, int32_t prompt_len);
// How sequence i of a batched decode stopped, in its result: TRANSCRIBE_ERR_TRUNCATED when capped,
// TRANSCRIBE_ERR_REPETITION when repeating (either marks
// the session truncated); an ended one keeps its status.
void audio_lm_batch_outcome(transcribe_session* s, UtteranceResult& r, uint8_t outcome);

// The results of a batch of utterances `u` (fields status and active) after the batched decode: an inactive
// one keeps its status; an active one gets its tokens without the final end token through
// `store(UtteranceResult&, size_t i, const std::vector<int32_t>& tokens)`, its outcome and a `share` of the
// phase times.
template <class Utterance, class Store>
void audio_lm_batch_results(transcribe_session* s, const std::vector<Utterance>& u,
                            std::vector<std::vector<int32_t>>& outputs, const std::vector<uint8_t>& outcomes,
                            int32_t eos, int64_t frontend_us, int64_t encoder_us, int64_t decoder_us, int32_t share,
                            Store&& store) {
  s->truncated = false;
  for (size_t i = 0; i < u.size(); ++i) {
    UtteranceResult r;
    r.status = u[i].status;
    if (u[i].active) {
      std::vector<int32_t>& tokens = outputs[i];
      if (!tokens.empty() && tokens.back() == eos) tokens.pop_back();
      store(r, i, tokens);
      r.has_result = true;
      audio_lm_batch_outcome(s, r, outcomes[i]);
      r.frontend_us = frontend_us / share;
      r.encoder_us = encoder_us / share;
      r.decoder_us = decoder_us / share;
    }
    s->batch_results.push_back(std::move(r));
  }
}

// Host inputs of the batched prefill for prompts `ids` (audio rows `audio`, each [hidden, a_m], after
// `prefix[m]` ids, or where a prompt's audio sits anywhere in it, vector t at row (*at[m])[t] for each entry
// of at[m]); inactive sequences have empty prompts.
void audio_lm_upload_prefill_batched(const AudioLmBatchedPrefillGraph& g, int32_t hidden, int32_t t_max,
                                     const std::vector<std::vector<int32_t>>& ids,
                                     const std::vector<const std::vector<float>*>& audio,
                                     const std::vector<int32_t>& prefix, const std::vector<int32_t>& a,
                                     const std::vector<const std::vector<int32_t>*>& at = {});

// ---- what the families' loads and sessions share ----

// The session's context length: its n_ctx request when that is below the model's `model_max`, else the model's.
int32_t audio_lm_n_ctx(const transcribe_session* s, int32_t model_max);
// The session's KV cache type: F32 when it asks for 1, else F16.
int32_t audio_lm_kv_type(const transcribe_session* s);

// The tokenizer's vocabulary size, bos and eos ids into the family's fields; 4 with "<family>: tokenizer vocab
// (%d) != decoder vocab_size (%d)" when the vocabulary differs from the decoder's and, with `require_eos`,
// "<family>: GGUF tokenizer has no eos_token_id" when it has no eos id.
transcribe_status audio_lm_tokenizer_ids(const Tokenizer& tok, const char* family, int32_t vocab_size, bool require_eos,
                                         int32_t& tokenizer_vocab, int32_t& bos, int32_t& eos);

// The id of each piece into its slot, in order; 4 with "<family>: <what> \"<piece>\" not in tokenizer" at the
// first piece the tokenizer lacks.
transcribe_status audio_lm_piece_ids(const Tokenizer& tok, const char* family, const char* what,
                                     std::initializer_list<std::pair<const char*, int32_t*>> pieces);

// The pieces of a Qwen chat frame ("<|im_start|>", "<|im_end|>", the byte-level newline "Ċ", "system", "user",
// "assistant"), looked up as chat-template pieces.
struct AudioLmChatIds {
  int32_t im_start = -1, im_end = -1, newline = -1, system = -1, user = -1, assistant = -1;
};
transcribe_status audio_lm_chat_ids(const Tokenizer& tok, const char* family, AudioLmChatIds& c);

// A decoder-only family's context budget: the audio sits in the context, and every token holds keys and
// values of head_dim x n_kv_heads per layer.
DecoderContextBudget audio_lm_budget(int32_t max_context, int32_t prompt_tokens, int32_t reserve_tokens,
                                     double ms_per_token, int32_t head_dim, int32_t n_kv_heads, int32_t n_layers);

// The batched cache of `count` sequences of `len` positions each: the session's own cleared when it has that
// shape (recorded in `kept_n` and `kept_len`), else a new one. False when the new one cannot be allocated
// (the caller says so); the record then holds no shape.
bool audio_lm_batched_kv(KvCache& kv, int32_t& kept_n, int32_t& kept_len, ggml_backend_t backend, int32_t count,
                         int32_t len, int32_t head_dim, int32_t n_kv_heads, int32_t n_layers, int32_t kv_type);
// The same, refused with the out-of-memory line under `family`'s name when the cache cannot be made.
transcribe_status audio_lm_batched_kv_or_refuse(const char* family, KvCache& kv, int32_t& kept_n, int32_t& kept_len,
                                                ggml_backend_t backend, int32_t count, int32_t len, int32_t head_dim,
                                                int32_t n_kv_heads, int32_t n_layers, int32_t kv_type);

// The session's single-sequence cache for a run of `capacity` positions: kept and cleared when it is large
// enough, else a new one. TRANSCRIBE_ERR_OUT_OF_MEMORY when that cannot be allocated, logged as "<label>: KV
// cache allocation failed (n_ctx=<capacity>, <n_kv_heads> kv-heads x <head_dim> head-dim x <n_layers> layers) —
// out of memory. Lower transcribe_session_params.n_ctx or shorten the audio." unless `label` is NULL (the caller
// says it).
transcribe_status audio_lm_run_kv(KvCache& kv, ggml_backend_t backend, int32_t capacity, int32_t head_dim,
                                  int32_t n_kv_heads, int32_t n_layers, int32_t kv_type, const char* label);

// The model of a family with a mel front end and this decoder: the tokenizer, the weights and their packed
// gate/up storage (freed before them), the front end and the decoder's view of the weights.
struct AudioLmMelModel : transcribe_model {
  Tokenizer tok;
  ModelWeights weights;
  GateUpStorage gate_up;
  MelFrontend mel;
  bool mel_built = false;
  AudioLmDecoder dec;

  ~AudioLmMelModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }
};

// The caches of a decoder-only session: the single-sequence one and the batched one, whose shape (sequences
// and positions each) batched_n and batched_len record for audio_lm_batched_kv.
struct AudioLmCaches {
  KvCache kv;
  KvCache kv_batched;
  int32_t batched_n = 0, batched_len = 0;
};

// Its session: the caches, the features and audio embeddings of the last run, and the flash choices.
struct AudioLmSession : transcribe_session, AudioLmCaches {
  std::vector<float> mel;
  std::vector<float> audio_embeddings;
  bool encoder_flash = true;
  bool decoder_flash = true;
};

// Positions 0 .. t-1 and the causal mask [t, t] of a whole prompt in one graph.
void audio_lm_upload_causal(ggml_tensor* positions, ggml_tensor* mask, int32_t t);

// A single run's text as one segment ending at end_ms, the result marked present, and the run's status: the
// repetition guard's, else the truncation's, else TRANSCRIBE_OK.
transcribe_status audio_lm_single_result(transcribe_session* s, int64_t end_ms);

// "<label>: prefill graph allocation failed (T_prompt=<t>) — out of memory. Lower
// transcribe_session_params.n_ctx or shorten the audio.", what a run says when its prompt's graph does not fit.
std::string audio_lm_prefill_oom(const char* label, int32_t t);

// The session's scheduler reserved for `graph` (16384 nodes over `backends`) through session_sched_alloc; running
// out of memory logs `what` and a scheduler that cannot be made logs "<run>: ggml_backend_sched_new failed", each
// unless NULL.
transcribe_status audio_lm_graph_alloc(SessionCore* s, const std::vector<ggml_backend_t>& backends, ggml_cgraph* graph,
                                       const char* family, const char* what, const char* run, int site, int64_t extent);

// ---- layer records the families share ----

// An encoder block of pre-norm attention (the key without bias) and a feed-forward of two biased matrices.
struct AudioLmEncoderBlock {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr, *norm_ffn_w = nullptr;
  ggml_tensor *norm_ffn_b = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// A decoder layer whose queries and keys are normalised per head (bound with attn.q_norm and attn.k_norm).
struct AudioLmQkNormLayer {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *q_norm = nullptr, *k_norm = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor* gate_up = nullptr;
};

// Sets up the mel front end of a mel-fronted model from `fe` and records it as built for the destructor.
transcribe_status audio_lm_mel_setup(const LoadContext& lc, const AudioLmFrontendKeys& fe, const char* family,
                                     AudioLmMelModel& m);

// The weight tail of a mel-fronted family's load: the front end from `fe`, the tensors of `w` (declared and bound
// by `bind`, placed, every decoder layer's gate and up packed) and the decoder's view of them, whose head is the
// field `head` of `w` (none: the token embedding serves). The first failing status.
template <class W>
transcribe_status audio_lm_mel_load_weights(const LoadContext& lc, const transcribe_model_params& params,
                                            const char* family, AudioLmMelModel& m, const AudioLmFrontendKeys& fe, W& w,
                                            const std::function<transcribe_status()>& bind, int32_t hidden,
                                            int32_t intermediate, std::type_identity_t<ggml_tensor * W::*> head,
                                            const AudioLmGeometry& g) {
  if (transcribe_status st = audio_lm_mel_setup(lc, fe, family, m); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = audio_lm_load_tensors(lc, params, family, m, &m.weights.ctx, m.weights.backends,
                                                   m.weights.store, m.gate_up, bind, w.dec, hidden, intermediate);
      st != TRANSCRIBE_OK)
    return st;
  audio_lm_decoder_bind(m.dec, w.dec, w.token_embd, head != nullptr ? w.*head : nullptr, w.output_norm, g, family);
  return TRANSCRIBE_OK;
}

// An encoder block as AudioLmEncoderBlock is, with a bias on the key too.
struct AudioLmKeyBiasBlock : AudioLmEncoderBlock {
  ggml_tensor* k_b = nullptr;
};

// A decoder layer without per-head query and key norms: the two norms, the attention matrices, the gated
// feed-forward and its gate and up packed into one.
struct AudioLmDecoderLayer {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr, *gate_up = nullptr;
};

// The arguments of a family's single run: a session of the family `ops` with its model, and at least one
// sample. A run refuses others with TRANSCRIBE_ERR_INVALID_ARG.
bool audio_lm_run_args_ok(const transcribe_session* base, const float* pcm, int32_t n, const ArchOps& ops);

// A session `S` (an AudioLmSession) of a mel-fronted model `M` of `ops`: the shared request fields, both flash
// choices as the environment leaves them, and a cache of `positions` positions of the model's decoder on its
// primary backend ("<family> init_context: KV cache allocation failed ..." when it does not fit).
template <class S, class M>
transcribe_status audio_lm_session_init(transcribe_model* model, const ArchOps& ops,
                                        const transcribe_session_params* params, transcribe_session** out,
                                        int32_t positions, const char* family) {
  return audio_lm_init_context<S, M>(
      model, ops, params, out, [positions, family](S& s, const M& m) -> transcribe_status {
        causal_lm_flash_enabled(s.encoder_flash, s.decoder_flash);
        return kv_init_for_session(s.kv, m.primary_backend, positions, m.hp.head_dim, m.hp.n_kv_heads,
                                   m.hp.dec_n_layers, audio_lm_kv_type(&s), family);
      });
}

}  // namespace transcribe
