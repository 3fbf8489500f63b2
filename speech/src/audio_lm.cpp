#include "audio_lm.h"
#include "audio_lm_hparams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "encdec/encdec.h"
#include "gguf_keys.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/tensor_names.h"
#include "graph_tensors.h"
#include "run_loops.h"
#include "tokenizer.h"

namespace transcribe {

namespace {

// The blocks over the whole prompt x [hidden, p] (taps "dec.block.0", the middle and the last block,
// "dec.out_before_head"), the final norm of its last row and the head: logits [vocab], marked as the output;
// the taps are expanded after it. NULL when a block cannot be built.
ggml_tensor* prefill_layers_and_head(ggml_context* ctx, ggml_cgraph* graph, const AudioLmDecoder& d, const KvCache& kv,
                                     ggml_tensor* x, int32_t p, ggml_tensor* mask, ggml_tensor* positions, bool flash,
                                     bool last_row_only, bool mid_block,
                                     std::vector<std::pair<std::string, ggml_tensor*>>& dumps) {
  const auto n_layers = static_cast<int32_t>(d.layers.size());
  for (int32_t i = 0; i < n_layers; ++i) {
    CausalLmBlockFlags f;
    f.flash = flash;
    f.last_only = last_row_only && i + 1 == n_layers;
    f.n_seq = kv.n_seq;
    x = causal_lm_block_prefill(ctx, graph, x, d.layers[static_cast<size_t>(i)], d.hp, kv, i, p, mask, positions, f);
    if (x == nullptr) {
      log_printf(kLogError, "%s prefill: block %d failed", d.label, i);
      return nullptr;
    }
    if (i == 0) {
      dumps.push_back({"dec.block.0", tensor_set_name(x, "dec.block.0.out")});
    } else if (i + 1 == n_layers) {
      ggml_format_name(x, "dec.block.%d.out", i);
      dumps.push_back({"dec.block.last", x});
    } else if (mid_block && i == n_layers / 2) {
      ggml_format_name(x, "dec.block.%d.out", i);
      dumps.push_back({"dec.block.mid", x});
    }
  }
  x = tensor_set_name(ggml_mul(ctx, ggml_rms_norm(ctx, x, d.hp.rms_eps), d.output_norm), "dec.out_before_head");
  dumps.push_back({"dec.out_before_head", x});
  if (x->ne[1] > 1) x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], x->nb[1] * (x->ne[1] - 1)));
  ggml_tensor* logits = ggml_mul_mat(ctx, d.head != nullptr ? d.head : d.token_embd, x);
  if (d.logit_scale != 1.0f) logits = ggml_scale(ctx, logits, d.logit_scale);
  logits = tensor_set_name(ggml_reshape_1d(ctx, logits, d.vocab), d.prefill_logits_name);
  ggml_set_output(logits);
  ggml_build_forward_expand(graph, logits);
  for (auto& [label, t] : dumps) {
    dump_mark_output(t);
    ggml_build_forward_expand(graph, t);
  }
  return logits;
}

// One tensor of a layer's table: its name after "<prefix>.<layer>.", whether it takes the matrix types, whether
// only some files have it, and its extents.
struct LayerRow {
  const char* name;
  bool is_matrix, optional;
  std::vector<int64_t> ne;
};

// Binds a layer's rows in order into consecutive slots, the optional ones only when `with_optional`; false at
// the first tensor missing or malformed (require_tensor reports it under `family`).
bool bind_layer_rows(ggml_context* weights, const char* prefix, int32_t layer, std::span<const LayerRow> table,
                     bool with_optional, const std::vector<ggml_type>& matrix, const char* family,
                     ggml_tensor** slots) {
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  size_t next = 0;
  for (const LayerRow& t : table) {
    if (t.optional && !with_optional) continue;
    ggml_tensor* bound = require_tensor(weights, layer_tensor_name(prefix, layer, t.name).c_str(),
                                        t.is_matrix ? matrix : f32, t.ne, family);
    if (bound == nullptr) return false;
    slots[next++] = bound;
  }
  return true;
}

// A decoder graph of up to `nodes` nodes; NULL with "<label> <what>: ggml_new_graph_custom failed" logged.
ggml_cgraph* decoder_graph(ggml_context* ctx, size_t nodes, const AudioLmDecoder& d, const char* what) {
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
  if (graph == nullptr) log_printf(kLogError, "%s %s: ggml_new_graph_custom failed", d.label, what);
  return graph;
}

// `x` through every layer of `d` by `block(x, layer, index)`; nullptr at the first layer that fails, logged as
// "<label> <what>: block <i> <failed>".
template <class Block>
ggml_tensor* decoder_blocks(const AudioLmDecoder& d, ggml_tensor* x, const char* what, const char* failed,
                            Block&& block) {
  for (size_t i = 0; i < d.layers.size(); ++i) {
    x = block(x, d.layers[i], static_cast<int32_t>(i));
    if (x == nullptr) {
      log_printf(kLogError, "%s %s: block %zu %s", d.label, what, i, failed);
      return nullptr;
    }
  }
  return x;
}

}  // namespace

transcribe_status audio_lm_bind_layer(ggml_context* weights, const char* prefix, int32_t layer,
                                      const AudioLmGeometry& g, int32_t intermediate,
                                      const std::vector<ggml_type>& matrix, const char* family, bool qk_norm,
                                      ggml_tensor** slots) {
  namespace n = causal_lm_names;
  const int64_t H = g.hidden, I = intermediate, Q = int64_t{g.n_heads} * g.head_dim;
  const int64_t K = int64_t{g.n_kv_heads} * g.head_dim;
  const LayerRow table[] = {
      {n::kNormAttn, false, false, {H}},      {n::kNormFfn, false, false, {H}},       {n::kQ, true, false, {H, Q}},
      {n::kK, true, false, {H, K}},           {n::kV, true, false, {H, K}},           {n::kO, true, false, {Q, H}},
      {n::kQNorm, false, true, {g.head_dim}}, {n::kKNorm, false, true, {g.head_dim}}, {n::kGate, true, false, {H, I}},
      {n::kUp, true, false, {H, I}},          {n::kDown, true, false, {I, H}}};
  return bind_layer_rows(weights, prefix, layer, table, qk_norm, matrix, family, slots) ? TRANSCRIBE_OK
                                                                                        : TRANSCRIBE_ERR_GGUF;
}

void audio_lm_bind_conv_encoder(TensorBinder& need, const AudioLmEncoderShape& hp, const std::vector<ggml_type>& matrix,
                                const char* norm_w, const char* norm_b, AudioLmConvEncoderWeights& w) {
  namespace a = audio_lm_names;
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const int64_t d = hp.enc_d_model, M = hp.num_mel_bins, P = hp.max_source_positions, F = hp.enc_ffn_dim;
  need.ok = audio_lm_bind_conv_stem(need.weights, M, d, need.family, w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b);
  need(w.pos_emb, a::kPosEmb, f32, {d, P});
  need(w.ln_post_w, norm_w, f32, {d});
  need(w.ln_post_b, norm_b, f32, {d});
  w.enc.assign(static_cast<size_t>(hp.enc_n_layers), AudioLmEncoderBlock{});
  for (int i = 0; i < hp.enc_n_layers && need.ok; ++i)
    need.ok = audio_lm_bind_encoder_block(need.weights, a::kBlocks, i, d, F, matrix, need.family,
                                          w.enc[static_cast<size_t>(i)]);
}

bool audio_lm_bind_conv_stem(ggml_context* weights, int64_t mels, int64_t d, const char* family, ggml_tensor*& conv0_w,
                             ggml_tensor*& conv0_b, ggml_tensor*& conv1_w, ggml_tensor*& conv1_b) {
  namespace n = audio_lm_names;
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const std::vector<ggml_type> conv{GGML_TYPE_F32, GGML_TYPE_F16};
  ggml_tensor** slots[] = {&conv0_w, &conv0_b, &conv1_w, &conv1_b};
  for (int32_t i = 0; i < 2; ++i) {
    *slots[2 * i] = require_tensor(weights, layer_tensor_name(n::kConv, i, n::kWeight).c_str(), conv,
                                   {3, i == 0 ? mels : d, d}, family);
    if (*slots[2 * i] == nullptr) return false;
    *slots[2 * i + 1] = require_tensor(weights, layer_tensor_name(n::kConv, i, n::kBias).c_str(), f32, {d}, family);
    if (*slots[2 * i + 1] == nullptr) return false;
  }
  return true;
}

bool audio_lm_bind_encoder_tensors(ggml_context* weights, const char* prefix, int32_t layer, int64_t d, int64_t ffn,
                                   const std::vector<ggml_type>& matrix, const char* family, bool k_bias,
                                   ggml_tensor** slots) {
  namespace n = audio_lm_names;
  const LayerRow table[] = {
      {n::kNormAttnW, false, false, {d}}, {n::kNormAttnB, false, false, {d}}, {n::kQW, true, false, {d, d}},
      {n::kQB, false, false, {d}},        {n::kKW, true, false, {d, d}},      {n::kKB, false, true, {d}},
      {n::kVW, true, false, {d, d}},      {n::kVB, false, false, {d}},        {n::kOutW, true, false, {d, d}},
      {n::kOutB, false, false, {d}},      {n::kNormFfnW, false, false, {d}},  {n::kNormFfnB, false, false, {d}},
      {n::kFc1W, true, false, {d, ffn}},  {n::kFc1B, false, false, {ffn}},    {n::kFc2W, true, false, {ffn, d}},
      {n::kFc2B, false, false, {d}}};
  return bind_layer_rows(weights, prefix, layer, table, k_bias, matrix, family, slots);
}

transcribe_status audio_lm_check_decoder(const char* family, const AudioLmDecoderShape& hp) {
  if (hp.dec_n_layers <= 0 || hp.hidden_size <= 0 || hp.dec_n_heads <= 0 || hp.n_kv_heads <= 0 || hp.head_dim <= 0 ||
      hp.intermediate_size <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: decoder hparams must be positive", family);
  if (hp.dec_n_heads % hp.n_kv_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: n_heads (%d) not divisible by n_kv_heads (%d)", family,
                            hp.dec_n_heads, hp.n_kv_heads);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: unsupported decoder hidden_act \"%s\" (only silu/swish)", family,
                            hp.dec_hidden_act.c_str());
  return TRANSCRIBE_OK;
}

transcribe_status audio_lm_read_frontend_keys(const gguf_context* g, const char* family, AudioLmFrontendKeys& fe) {
  if (transcribe_status st = gguf_require_mel_frontend(g, family, fe.type, fe); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_optional_string(g, Key::FrontendPadMode, family, "reflect", fe.pad_mode); st != 0)
    return st;
  if (transcribe_status st = gguf_optional_string(g, Key::FrontendMelNorm, family, "slaney", fe.mel_norm); st != 0)
    return st;
  if (transcribe_status st = gguf_optional_bool(g, Key::FrontendCenter, family, 1, fe.center); st != 0) return st;
  for (auto [k, dst] : {std::pair{Key::FrontendChunkLength, &fe.chunk_length},
                        {Key::FrontendNSamples, &fe.n_samples},
                        {Key::FrontendNbMaxFrames, &fe.nb_max_frames}}) {
    if (gguf_try_u32(g, k, *dst) == kProbeWrongType)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: \"%s\" has wrong type", family, key_name(k));
  }
  // Times are divided by the rate and the hop, and a window's samples are counted in 32 bits: a file
  // that says otherwise would divide by zero or size its padded window wrong at the first run.
  if (fe.sample_rate <= 0 || fe.hop_length <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: sample_rate (%d) and hop_length (%d) must be positive", family,
                            fe.sample_rate, fe.hop_length);
  // Without n_samples a window is chunk_length seconds, 30 when that is absent too.
  const int64_t seconds = fe.chunk_length > 0 ? int64_t{fe.chunk_length} : 30;
  const int64_t window = fe.n_samples > 0 ? int64_t{fe.n_samples} : seconds * fe.sample_rate;
  if (window > INT32_MAX || fe.nb_max_frames > INT32_MAX)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: a window of %lld samples (%u frames) does not fit 32 bits",
                            family, static_cast<long long>(window), fe.nb_max_frames);
  return TRANSCRIBE_OK;
}

MelFrontendConfig audio_lm_mel_config(const AudioLmFrontendKeys& fe) { return mel_frontend_config_of(fe, fe.window); }

int64_t audio_lm_padded_samples(const AudioLmFrontendKeys& fe, int64_t n, int64_t full, int64_t frames) {
  const int64_t read = frames * fe.hop_length + std::max(fe.n_fft, fe.win_length);
  return std::min(full, std::max(n, read));
}

ggml_tensor* audio_lm_logits(ggml_context* ctx, const AudioLmDecoder& d, ggml_tensor* x) {
  x = ggml_mul(ctx, ggml_rms_norm(ctx, x, d.hp.rms_eps), d.output_norm);
  ggml_tensor* logits = ggml_mul_mat(ctx, d.head != nullptr ? d.head : d.token_embd, x);
  return d.logit_scale == 1.0f ? logits : ggml_scale(ctx, logits, d.logit_scale);
}

AudioLmPrefillGraph audio_lm_build_prefill(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv, int32_t p,
                                           int32_t a, int32_t prefix, bool flash, bool last_row_only, bool mid_block) {
  AudioLmPrefillGraph g;
  const int32_t suffix = p - prefix - a;
  g.ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, p), "dec.input_ids");
  g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.hidden, a), d.audio_name);
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, p), "dec.positions");
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, p, p), "dec.attn_mask");
  g.graph = decoder_graph(ctx, 16384, d, "decoder");
  if (g.graph == nullptr) return {};
  ggml_tensor* emb = tensor_set_name(ggml_get_rows(ctx, d.token_embd, g.ids), "dec.token_emb");
  // The placeholders' embeddings are dropped: the audio takes their rows.
  ggml_tensor* x = g.audio;
  if (prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, emb, emb->ne[0], prefix, emb->nb[1], 0), x, 1);
  if (suffix > 0)
    x = ggml_concat(
        ctx, x, ggml_view_2d(ctx, emb, emb->ne[0], suffix, emb->nb[1], emb->nb[1] * static_cast<size_t>(prefix + a)),
        1);
  if (prefix == 0 && suffix == 0) x = ggml_cont(ctx, x);
  tensor_set_name(x, d.spliced_name);
  g.dumps.push_back({"dec.token_emb", emb});
  g.dumps.push_back({"dec.audio_injected", x});
  if (d.embed_scale != 1.0f) x = ggml_scale(ctx, x, d.embed_scale);
  g.logits =
      prefill_layers_and_head(ctx, g.graph, d, kv, x, p, g.mask, g.positions, flash, last_row_only, mid_block, g.dumps);
  if (g.logits == nullptr) return {};
  return g;
}

bool audio_lm_batched_args_ok(const ggml_context* ctx, const KvCache& kv, int32_t extent, int32_t n, bool flash,
                              const char* arg_text, const char* kv_text) {
  if (ctx == nullptr || extent <= 0 || n <= 0 || !flash) {
    log_printf(kLogError, "%s", arg_text);
    return false;
  }
  if (kv.k == nullptr || kv.n_seq != n || kv.capacity < extent) {
    log_printf(kLogError, "%s", kv_text);
    return false;
  }
  return true;
}

AudioLmBatchedPrefillGraph audio_lm_build_prefill_batched_checked(ggml_context* ctx, const AudioLmDecoder& d,
                                                                  const KvCache& kv, int32_t t_max, int32_t n,
                                                                  bool flash, const char* arg_text,
                                                                  const char* kv_text) {
  if (!audio_lm_batched_args_ok(ctx, kv, t_max, n, flash, arg_text, kv_text)) return {};
  return audio_lm_build_prefill_batched(ctx, d, kv, t_max, n);
}

DecodeStepInputs audio_lm_build_step_batched_checked(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv,
                                                     int32_t n_kv, int32_t n, bool flash, const char* refusal) {
  if (!audio_lm_batched_args_ok(ctx, kv, n_kv, n, flash, refusal, refusal)) return {};
  return audio_lm_build_step_batched(ctx, d, kv, n_kv, n);
}

AudioLmStepGraph audio_lm_build_step(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv, int32_t n_kv,
                                     bool flash) {
  AudioLmStepGraph g;
  // Refused before anything is built: no view, no cache, or a view past the cache's positions.
  const bool args = ctx != nullptr && n_kv > 0, cache = kv.k != nullptr, fits = n_kv <= kv.capacity;
  if (!args || (d.step_refusals_merged && !(cache && fits))) {
    log_printf(kLogError, "%s step: invalid arg (max_n_kv=%d)", d.label, n_kv);
    return {};
  }
  if (!cache) {
    log_printf(kLogError, "%s step: kv_cache not initialized", d.label);
    return {};
  }
  if (!fits) {
    log_printf(kLogError, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.label, n_kv, kv.capacity);
    return {};
  }
  graph_step_inputs(ctx, n_kv, g.input_id, g.position, g.kv_idx, g.mask);
  g.max_n_kv = n_kv;
  g.graph = decoder_graph(ctx, 8192, d, "step");
  if (g.graph == nullptr) return {};
  ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, g.input_id);
  if (d.embed_scale != 1.0f) x = ggml_scale(ctx, x, d.embed_scale);
  for (size_t i = 0; i < d.layers.size(); ++i) {
    x = causal_lm_block_step(ctx, g.graph, x, d.layers[i], d.hp, kv, static_cast<int32_t>(i), n_kv, g.mask, g.position,
                             g.kv_idx, flash);
    if (x == nullptr) return {};
  }
  g.logits = tensor_set_name(ggml_reshape_1d(ctx, audio_lm_logits(ctx, d, x), d.vocab), "step.logits");
  g.argmax = tensor_set_name(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, d.vocab, 1)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.argmax);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

AudioLmBatchedPrefillGraph audio_lm_build_prefill_batched(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv,
                                                          int32_t t_max, int32_t n) {
  AudioLmBatchedPrefillGraph g;
  const int64_t H = d.hidden, tn = int64_t{t_max} * n;
  g.ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, tn), "prefill.input_ids");
  g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, tn), "prefill.audio_dense");
  g.keep = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, tn), "prefill.keep_mask");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, tn), "prefill.positions");
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_max, t_max), "prefill.mask");
  g.rows = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, t_max, n), "prefill.kv_idx");
  g.last_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "prefill.last_idx");
  g.graph = decoder_graph(ctx, 16384, d, "prefill(batched)");
  if (g.graph == nullptr) return {};
  ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, ggml_get_rows(ctx, d.token_embd, g.ids), g.keep), g.audio);
  if (d.embed_scale != 1.0f) x = ggml_scale(ctx, x, d.embed_scale);
  x = ggml_reshape_3d(ctx, x, H, t_max, n);
  x = decoder_blocks(d, x, "prefill(batched)", "failed", [&](ggml_tensor* h, const CausalLmLayer& l, int32_t i) {
    return block_prefill_batched(ctx, g.graph, h, l, d.hp, kv, i, t_max, n, g.mask, g.positions, g.rows, true);
  });
  if (x == nullptr) return {};
  ggml_tensor* last = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, H, tn), g.last_idx);
  g.logits = tensor_set_name(audio_lm_logits(ctx, d, last), "prefill.logits");
  g.argmax = tensor_set_name(ggml_argmax(ctx, g.logits), "prefill.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

DecodeStepInputs audio_lm_build_step_batched(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv,
                                             int32_t n_kv, int32_t n) {
  DecodeStepInputs in;
  in.tokens = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.input_ids");
  in.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n), "step.positions");
  in.rows = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, n), "step.kv_idx");
  in.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, n), "step.mask");
  in.graph = decoder_graph(ctx, 8192, d, "step(batched)");
  if (in.graph == nullptr) return {};
  ggml_tensor* rows = ggml_get_rows(ctx, d.token_embd, in.tokens);
  if (d.embed_scale != 1.0f) rows = ggml_scale(ctx, rows, d.embed_scale);
  ggml_tensor* x = ggml_reshape_3d(ctx, rows, d.hidden, 1, n);
  x = decoder_blocks(d, x, "step(batched)", "build failed", [&](ggml_tensor* h, const CausalLmLayer& l, int32_t i) {
    return block_step_batched(ctx, in.graph, h, l, d.hp, kv, i, n_kv, n, in.mask, in.positions, in.rows, true);
  });
  if (x == nullptr) return {};
  in.next_tokens =
      tensor_set_name(ggml_argmax(ctx, audio_lm_logits(ctx, d, ggml_reshape_2d(ctx, x, d.hidden, n))), "step.argmax");
  ggml_set_output(in.next_tokens);
  ggml_build_forward_expand(in.graph, in.next_tokens);
  return in;
}

AudioLmKeepPrefillGraph audio_lm_build_prefill_keep(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv,
                                                    int32_t rows, int32_t n_kv, int32_t past, bool flash,
                                                    bool last_row_only, bool last) {
  AudioLmKeepPrefillGraph g;
  const bool whole = past == 0 && n_kv == rows;
  // Refused before anything is built: a prompt or chunk that has no rows, reads fewer positions than it
  // writes, or does not fit the cache.
  if (whole && (ctx == nullptr || rows <= 0)) {
    log_printf(kLogError, "%s decoder: invalid T_prompt=%d", d.label, rows);
    return {};
  }
  if (!whole && (ctx == nullptr || rows <= 0 || n_kv < rows)) {
    log_printf(kLogError, "%s decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", d.label, rows, n_kv);
    return {};
  }
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(kLogError, "%s decoder: kv_cache not initialized", d.label);
    return {};
  }
  if (n_kv > kv.capacity) {
    if (whole) {
      log_printf(kLogError, "%s decoder: T_prompt=%d exceeds n_ctx=%d", d.label, rows, kv.capacity);
    } else {
      log_printf(kLogError, "%s decoder: max_n_kv=%d exceeds n_ctx=%d", d.label, n_kv, kv.capacity);
    }
    return {};
  }
  auto name = [&](const char* field) { return std::string(whole ? "dec." : "dec.chunk.") + field; };
  g.ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows), name("input_ids").c_str());
  g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.hidden, rows), name("audio_dense").c_str());
  g.keep = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, rows), name("keep_mask").c_str());
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows), name("positions").c_str());
  if (!whole) g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, rows), "dec.chunk.kv_idx");
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, rows), name("attn_mask").c_str());
  g.graph = decoder_graph(ctx, 16384, d, "decoder");
  if (g.graph == nullptr) return {};
  ggml_tensor* emb = tensor_set_name(ggml_get_rows(ctx, d.token_embd, g.ids), "dec.token_emb");
  // The placeholders' own embeddings are cancelled; the audio takes their rows.
  ggml_tensor* x = tensor_set_name(ggml_add(ctx, ggml_mul(ctx, emb, g.keep), g.audio), "dec.audio_injected");
  if (whole) {
    g.dumps.push_back({"dec.token_emb", emb});
    g.dumps.push_back({"dec.audio_injected", x});
    g.logits = prefill_layers_and_head(ctx, g.graph, d, kv, x, rows, g.mask, g.positions, flash, last_row_only, false,
                                       g.dumps);
    if (g.logits == nullptr) return {};
    return g;
  }
  x = decoder_blocks(d, x, "prefill", "failed", [&](ggml_tensor* h, const CausalLmLayer& l, int32_t i) {
    return causal_lm_block_kv_view(ctx, g.graph, h, l, d.hp, kv, i, rows, n_kv, g.mask, g.positions, g.kv_idx, flash);
  });
  if (x == nullptr) return {};
  if (!last) {
    // Expanded from the last block so that every chunk writes its keys and values.
    ggml_build_forward_expand(g.graph, x);
    return g;
  }
  ggml_tensor* tail = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], x->nb[1] * (rows - 1)));
  g.logits = tensor_set_name(ggml_reshape_1d(ctx, audio_lm_logits(ctx, d, tail), d.vocab), "dec.logits_raw");
  dump_mark_output(g.logits);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

void audio_lm_keep_rows(int32_t hidden, int32_t length, const std::vector<float>& audio,
                        const std::vector<int32_t>& positions, std::vector<float>& rows, std::vector<float>& keep) {
  const size_t H = static_cast<size_t>(hidden);
  rows.assign(H * static_cast<size_t>(length), 0.0f);
  keep.assign(static_cast<size_t>(length), 1.0f);
  for (size_t i = 0; i < positions.size(); ++i) {
    const auto p = static_cast<size_t>(positions[i]);
    std::memcpy(rows.data() + p * H, audio.data() + i * H, H * sizeof(float));
    keep[p] = 0.0f;
  }
}

void audio_lm_upload_prefill_keep(const AudioLmKeepPrefillGraph& g, int32_t hidden, const std::vector<int32_t>& ids,
                                  const std::vector<float>& rows, const std::vector<float>& keep, int32_t past,
                                  int32_t count, int32_t n_kv) {
  const size_t H = static_cast<size_t>(hidden), b = static_cast<size_t>(past), c = static_cast<size_t>(count);
  ggml_backend_tensor_set(g.ids, ids.data() + b, 0, c * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio, rows.data() + b * H, 0, c * H * sizeof(float));
  ggml_backend_tensor_set(g.keep, keep.data() + b, 0, c * sizeof(float));
  upload_positions(g.positions, past, count);
  if (g.kv_idx != nullptr) {
    std::vector<int64_t> slots(c);
    for (size_t r = 0; r < c; ++r) slots[r] = static_cast<int64_t>(b + r);
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
  }
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * c);
  causal_lm_prefill_mask(mask.data(), n_kv, count, past);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

ggml_tensor* audio_lm_encoder_block_tap(ggml_tensor* x, int64_t i) {
  ggml_format_name(x, "enc.block.%lld.out", static_cast<long long>(i));
  dump_mark_output(x);
  return x;
}

void audio_lm_prefill_chunk_done(KvCache& kv, int32_t n_kv, ggml_tensor* chunk_logits, bool last,
                                 std::vector<float>& logits) {
  kv.n_used = kv.n_extra = n_kv;
  if (!last) return;
  dump_tensor("dec.logits_raw", chunk_logits, "dec.logits_raw");
  ggml_backend_tensor_get(chunk_logits, logits.data(), 0, logits.size() * sizeof(float));
}

void audio_lm_upload_step(const AudioLmStepGraph& g, const std::vector<int32_t>& tokens, int32_t pos,
                          int32_t prompt_len, std::vector<ggml_fp16_t>& mask, size_t width) {
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const int64_t row = pos;
  ggml_backend_tensor_set(g.input_id, &tokens.back(), 0, sizeof(int32_t));
  ggml_backend_tensor_set(g.position, &pos, 0, sizeof(int32_t));
  ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(int64_t));
  if (pos == prompt_len) {
    for (int32_t j = 0; j <= prompt_len; ++j) mask[static_cast<size_t>(j)] = open;
  } else {
    mask[static_cast<size_t>(pos)] = open;
  }
  ggml_backend_tensor_set(g.mask, mask.data(), 0, width * sizeof(ggml_fp16_t));
}

int32_t audio_lm_take_step(const AudioLmStepGraph& g, KvCache& kv, int32_t pos, std::vector<int32_t>& tokens) {
  int32_t next = 0;
  ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(int32_t));
  tokens.push_back(next);
  kv.n_used = kv.n_extra = pos + 2;
  return next;
}

transcribe_status audio_lm_decode_greedy(transcribe_session* s, const AudioLmDecoder& d, KvCache& kv,
                                         const AudioLmDecodeSpec& spec, std::vector<int32_t>& tokens,
                                         AudioLmDecodeOutcome& out) {
  out = {};
  if (tokens.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
  if (tokens.back() != spec.eos && static_cast<int32_t>(tokens.size()) < spec.budget && spec.prompt_len < spec.n_kv) {
    AudioLmStepGraph g;
    int32_t width = 0;  // the cache slots the present step graph attends over
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(spec.n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t pos = spec.prompt_len; static_cast<int32_t>(tokens.size()) < spec.budget; ++pos) {
      if (pos + 1 > spec.n_kv) break;
      // A step reads the cache only up to the next multiple of kStepKvSlots past its position: the masked slots
      // beyond add nothing to the result but would cost their reads and products on every step. The graph is
      // built again each time the position enters the next multiple. A whole-view decode builds it once.
      const int32_t slots = spec.whole_view ? spec.n_kv : (pos + kStepKvSlots) / kStepKvSlots * kStepKvSlots;
      if (const int32_t need = std::min(spec.n_kv, slots); need != width) {
        if (session_compute_ctx_reset(s, 8) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        g = audio_lm_build_step(s->graph_ctx, d, kv, need, spec.flash);
        if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (transcribe_status st = spec.alloc(g.graph); st != TRANSCRIBE_OK) return st;
        width = need;
      }
      const int64_t t0 = now_us();
      audio_lm_upload_step(g, tokens, pos, spec.prompt_len, mask, static_cast<size_t>(width));
      const int64_t t1 = now_us();
      if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
        return log_error_status(TRANSCRIBE_ERR_BACKEND, spec.step_failed, static_cast<int>(cs));
      const int64_t t2 = now_us();
      if (spec.gen8_label != nullptr && dump_enabled() && tokens.size() == 8)
        dump_tensor("dec.logits_raw.gen8", g.logits, spec.gen8_label);
      int32_t next = 0;
      ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(int32_t));
      if (spec.on_step) spec.on_step(t2 - t1, t1 - t0, now_us() - t2);
      tokens.push_back(next);
      ++out.steps;
      kv.n_used = kv.n_extra = pos + 2;
      if (next != spec.eos && repetition_trim(tokens, spec.run_label, kLogWarn)) {
        out.repeated = true;
        break;
      }
      if (spec.abort_each_step && session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
      if (next == spec.eos) break;
    }
  }
  out.truncated = audio_lm_finish_greedy(tokens, spec.eos, out.repeated, spec.run_label, spec.truncated);
  return TRANSCRIBE_OK;
}

bool audio_lm_finish_greedy(std::vector<int32_t>& tokens, int32_t eos, bool repeated, const char* run_label,
                            const char* truncated) {
  bool cut = repeated;
  if (!repeated && tokens.back() != eos) {
    cut = true;
    log_printf(kLogWarn, truncated, static_cast<int>(tokens.size()));
    repetition_trim_budget_stop(tokens, run_label);
  }
  if (!tokens.empty() && tokens.back() == eos) tokens.pop_back();
  return cut;
}

void audio_lm_batch_seed(DecodeBatchState& state, std::vector<std::vector<int32_t>>& outputs, size_t i, bool active,
                         int32_t first, int32_t prompt_len) {
  state.active.push_back(active ? 1 : 0);
  state.last_token.push_back(active ? first : 0);
  state.next_pos.push_back(active ? prompt_len : 0);
  if (active) outputs[i] = {first};
}

void audio_lm_batch_outcome(transcribe_session* s, UtteranceResult& r, uint8_t outcome) {
  if (outcome == kDecodeEnded) return;
  s->truncated = true;
  r.status = outcome == kDecodeRepeating ? TRANSCRIBE_ERR_REPETITION : TRANSCRIBE_ERR_TRUNCATED;
}

void audio_lm_upload_prefill_batched(const AudioLmBatchedPrefillGraph& g, int32_t hidden, int32_t t_max,
                                     const std::vector<std::vector<int32_t>>& ids,
                                     const std::vector<const std::vector<float>*>& audio,
                                     const std::vector<int32_t>& prefix, const std::vector<int32_t>& a,
                                     const std::vector<const std::vector<int32_t>*>& at) {
  const size_t H = static_cast<size_t>(hidden), n = ids.size(), tn = static_cast<size_t>(t_max) * n;
  std::vector<int32_t> tok(tn, 0), positions(tn), last(n, 0);
  std::vector<float> rows(H * tn, 0.0f), keep(tn, 1.0f);
  std::vector<int64_t> slots(tn);
  for (size_t m = 0; m < n; ++m) {
    const size_t base = static_cast<size_t>(t_max) * m;
    for (int32_t r = 0; r < t_max; ++r) {
      positions[base + r] = r;
      slots[base + r] = r;
    }
    if (ids[m].empty()) continue;
    std::copy(ids[m].begin(), ids[m].end(), tok.begin() + static_cast<std::ptrdiff_t>(base));
    const bool placed = !at.empty() && at[m] != nullptr;
    const int32_t count = placed ? static_cast<int32_t>(at[m]->size()) : a[m];
    for (int32_t t = 0; t < count; ++t) {
      const size_t row = base + static_cast<size_t>(placed ? (*at[m])[static_cast<size_t>(t)] : prefix[m] + t);
      keep[row] = 0.0f;
      std::memcpy(rows.data() + row * H, audio[m]->data() + static_cast<size_t>(t) * H, H * sizeof(float));
    }
    last[m] = static_cast<int32_t>(base + ids[m].size() - 1);
  }
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(t_max) * t_max);
  causal_lm_prefill_mask(mask.data(), t_max, t_max, 0);
  ggml_backend_tensor_set(g.ids, tok.data(), 0, tok.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio, rows.data(), 0, rows.size() * sizeof(float));
  ggml_backend_tensor_set(g.keep, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.rows, slots.data(), 0, slots.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
}

CausalLmHParams audio_lm_block_hparams(const AudioLmGeometry& g) {
  CausalLmHParams hp;
  hp.n_heads = g.n_heads;
  hp.n_kv_heads = g.n_kv_heads;
  hp.head_dim = g.head_dim;
  hp.n_ctx_train = g.max_positions;
  hp.rms_eps = g.rms_eps;
  hp.rope_freq_base = g.rope_theta;
  return hp;
}

int32_t audio_lm_n_ctx(const transcribe_session* s, int32_t model_max) {
  return s->n_ctx > 0 && s->n_ctx < model_max ? s->n_ctx : model_max;
}

int32_t audio_lm_kv_type(const transcribe_session* s) { return s->kv_type == 1 ? kKvTypeF32 : kKvTypeF16; }

transcribe_status audio_lm_tokenizer_ids(const Tokenizer& tok, const char* family, int32_t vocab_size, bool require_eos,
                                         int32_t& tokenizer_vocab, int32_t& bos, int32_t& eos) {
  tokenizer_vocab = static_cast<int32_t>(tok.tokens.size());
  bos = tok.bos_token_id;
  eos = tok.eos_token_id;
  if (tokenizer_vocab != vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", family,
                            tokenizer_vocab, vocab_size);
  if (require_eos && eos < 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: GGUF tokenizer has no eos_token_id", family);
  return TRANSCRIBE_OK;
}

transcribe_status audio_lm_piece_ids(const Tokenizer& tok, const char* family, const char* what,
                                     std::initializer_list<std::pair<const char*, int32_t*>> pieces) {
  for (auto [piece, slot] : pieces) {
    *slot = tokenizer_token_id(tok, piece);
    if (*slot < 0) return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: %s \"%s\" not in tokenizer", family, what, piece);
  }
  return TRANSCRIBE_OK;
}

transcribe_status audio_lm_chat_ids(const Tokenizer& tok, const char* family, AudioLmChatIds& c) {
  return audio_lm_piece_ids(tok, family, "chat-template piece",
                            {{"<|im_start|>", &c.im_start},
                             {"<|im_end|>", &c.im_end},
                             {"\xC4\x8A", &c.newline},
                             {"system", &c.system},
                             {"user", &c.user},
                             {"assistant", &c.assistant}});
}

DecoderContextBudget audio_lm_budget(int32_t max_context, int32_t prompt_tokens, int32_t reserve_tokens,
                                     double ms_per_token, int32_t head_dim, int32_t n_kv_heads, int32_t n_layers) {
  DecoderContextBudget b;
  b.present = true;
  b.max_context = max_context;
  b.prompt_tokens = prompt_tokens;
  b.reserve_tokens = reserve_tokens;
  b.ms_per_token = ms_per_token;
  b.kv_values_per_token = int64_t{2} * head_dim * n_kv_heads * n_layers;
  return b;
}

bool audio_lm_batched_kv(KvCache& kv, int32_t& kept_n, int32_t& kept_len, ggml_backend_t backend, int32_t count,
                         int32_t len, int32_t head_dim, int32_t n_kv_heads, int32_t n_layers, int32_t kv_type) {
  if (kv.buffer != nullptr && kept_n == count && kept_len == len) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_used = kv.n_extra = 0;
    return true;
  }
  causal_lm_kv_free_batched(kv);
  kept_n = kept_len = 0;  // nothing recorded until the new cache exists
  if (!kv_init_batched(kv, backend, len, head_dim, n_kv_heads, n_layers, kv_type, count)) return false;
  kept_n = count;
  kept_len = len;
  return true;
}

transcribe_status audio_lm_run_kv(KvCache& kv, ggml_backend_t backend, int32_t capacity, int32_t head_dim,
                                  int32_t n_kv_heads, int32_t n_layers, int32_t kv_type, const char* label) {
  if (kv.capacity < capacity) causal_lm_kv_free(kv);
  if (kv.buffer != nullptr) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_used = kv.n_extra = 0;
    return TRANSCRIBE_OK;
  }
  if (kv_init(kv, backend, capacity, head_dim, n_kv_heads, n_layers, kv_type)) return TRANSCRIBE_OK;
  if (label != nullptr)
    log_printf(kLogError,
               "%s: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory. "
               "Lower transcribe_session_params.n_ctx or shorten the audio.",
               label, capacity, n_kv_heads, head_dim, n_layers);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

AudioLmMelModel::~AudioLmMelModel() {
  gate_up_storage_free(gate_up);
  if (mel_built) mel_frontend_destroy(mel);
}

transcribe_status audio_lm_mel_setup(const LoadContext& lc, const AudioLmFrontendKeys& fe, const char* family,
                                     AudioLmMelModel& m) {
  if (transcribe_status st = encdec_frontend_setup(lc, audio_lm_mel_config(fe), family, m.mel); st != TRANSCRIBE_OK)
    return st;
  m.mel_built = true;
  return TRANSCRIBE_OK;
}

void audio_lm_upload_causal(ggml_tensor* positions, ggml_tensor* mask, int32_t t) {
  upload_positions(positions, 0, t);
  const std::vector<ggml_fp16_t> causal = causal_lm_square_mask(t);
  ggml_backend_tensor_set(mask, causal.data(), 0, causal.size() * sizeof(ggml_fp16_t));
}

transcribe_status audio_lm_single_result(transcribe_session* s, int64_t end_ms) {
  SegmentEntry seg;
  seg.text = s->text;
  seg.end_ms = end_ms;
  s->segments.push_back(seg);
  s->has_result = true;
  if (s->repeated) return TRANSCRIBE_ERR_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

std::string audio_lm_prefill_oom(const char* label, int32_t t) {
  char what[200];
  std::snprintf(what, sizeof what,
                "%s: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                label, t);
  return what;
}

transcribe_status audio_lm_graph_alloc(SessionCore* s, const std::vector<ggml_backend_t>& backends, ggml_cgraph* graph,
                                       const char* family, const char* what, const char* run, int site,
                                       int64_t extent) {
  const transcribe_status st = session_sched_alloc(s, backends, 16384, graph, family, site, extent);
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY && what != nullptr) log_printf(kLogError, "%s", what);
  if (st == TRANSCRIBE_ERR_BACKEND && run != nullptr) log_printf(kLogError, "%s: ggml_backend_sched_new failed", run);
  return st;
}

transcribe_status audio_lm_batched_kv_or_refuse(const char* family, KvCache& kv, int32_t& kept_n, int32_t& kept_len,
                                                ggml_backend_t backend, int32_t count, int32_t len, int32_t head_dim,
                                                int32_t n_kv_heads, int32_t n_layers, int32_t kv_type) {
  if (audio_lm_batched_kv(kv, kept_n, kept_len, backend, count, len, head_dim, n_kv_heads, n_layers, kv_type))
    return TRANSCRIBE_OK;
  return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                          "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                          "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                          family, len, count);
}

bool audio_lm_run_args_ok(const transcribe_session* base, const float* pcm, int32_t n, const ArchOps& ops) {
  return base != nullptr && pcm != nullptr && n >= 1 && base->model != nullptr && base->model->ops == &ops;
}

}  // namespace transcribe
