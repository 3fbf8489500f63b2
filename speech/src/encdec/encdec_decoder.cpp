// The transformer decoder of cohere_asr and canary over its key-value cache: cross keys and values, the
// decoder over several tokens, the fixed-window step and the batched step.
#include <cstdio>
#include <cstring>
#include <string>

#include "core.h"
#include "dump.h"
#include "encdec.h"
#include "graph_tensors.h"

namespace transcribe {

namespace {

ggml_tensor* ln(ggml_context* ctx, ggml_tensor* x, const ConformerLinear& n) { return layer_norm(ctx, x, n.w, n.b); }

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const EncDecDecoderLayer& l, const EncDecDecoderDims& d) {
  ggml_tensor* h = linear(ctx, x, l.up);
  h = d.relu ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
  return linear(ctx, h, l.down);
}

ggml_tensor* embed(ggml_context* ctx, const EncDecDecoderWeights& w, ggml_tensor* ids, ggml_tensor* pos,
                   ggml_tensor** tok_out, ggml_tensor** pos_out) {
  ggml_tensor* te = ggml_get_rows(ctx, w.token_emb, ids);
  ggml_tensor* pe = ggml_get_rows(ctx, w.pos_enc, pos);
  if (tok_out != nullptr) *tok_out = te;
  if (pos_out != nullptr) *pos_out = pe;
  return ln(ctx, ggml_add(ctx, te, pe), w.embed_norm);
}

ggml_tensor* head(ggml_context* ctx, const EncDecDecoderWeights& w, ggml_tensor* x) {
  ggml_tensor* logits = ggml_mul_mat(ctx, w.head_w, x);
  return w.head_b != nullptr ? ggml_add(ctx, logits, w.head_b) : logits;
}

bool layer_tapped(const EncDecDecoderDims& d, int32_t l, int32_t n_layers) {
  if (l >= kDecoderTapLayers) return false;
  if (d.taps == DecoderTaps::Blocks) return true;
  return l == 0 || l == n_layers / 2 || l == n_layers - 1;
}

// Keys and values of the encoder output into the cross cache: `count` values per layer at `stride`
// elements per layer, shaped like `enc`.
void project_cross(ggml_context* ctx, ggml_cgraph* graph, const EncDecDecoderWeights& w, const EncDecKvCache& cache,
                   ggml_tensor* enc, int64_t per_layer) {
  for (size_t l = 0; l < w.layers.size(); ++l) {
    const EncDecDecoderLayer& layer = w.layers[l];
    for (int kv = 0; kv < 2; ++kv) {
      ggml_tensor* wt = kv == 0 ? layer.cross.k_w : layer.cross.v_w;
      ggml_tensor* bt = kv == 0 ? layer.cross.k_b : layer.cross.v_b;
      ggml_tensor* cache_t = kv == 0 ? cache.cross_k : cache.cross_v;
      ggml_tensor* val = linear(ctx, enc, {wt, bt});
      ggml_tensor* dst =
          ggml_view_1d(ctx, cache_t, per_layer, ggml_element_size(cache_t) * static_cast<size_t>(per_layer) * l);
      ggml_build_forward_expand(graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, val, per_layer), dst));
    }
  }
}

// The rows x through every layer of a step: pre-norm self attention `self(layer, il, normed)`, cross attention
// `cross(layer, il, normed)` and the feed-forward, each added to its input.
template <class Self, class Cross>
ggml_tensor* step_layers(ggml_context* ctx, const EncDecDecoderWeights& w, const EncDecDecoderDims& dims,
                         ggml_tensor* x, Self&& self, Cross&& cross) {
  for (size_t l = 0; l < w.layers.size(); ++l) {
    const EncDecDecoderLayer& layer = w.layers[l];
    const auto il = static_cast<int32_t>(l);
    x = ggml_add(ctx, x, self(layer, il, ln(ctx, x, layer.norm_self)));
    x = ggml_add(ctx, x, cross(layer, il, ln(ctx, x, layer.norm_cross)));
    x = ggml_add(ctx, x, feed_forward(ctx, ln(ctx, x, layer.norm_ff), layer, dims));
  }
  return x;
}

// The greedy token of each row of x: the final norm, the head and the arg-max, the graph's output.
ggml_tensor* step_argmax(ggml_context* ctx, ggml_cgraph* graph, const EncDecDecoderWeights& w, ggml_tensor* x) {
  return graph_argmax_output(ctx, graph, head(ctx, w, ln(ctx, x, w.final_norm)), "step.argmax");
}

}  // namespace

EncDecDecoderGraph encdec_build_cross_kv_graph(ggml_context* ctx, const EncDecDecoderWeights& w,
                                               const EncDecDecoderDims& dims, const EncDecKvCache& cache,
                                               int32_t t_enc) {
  EncDecDecoderGraph g;
  if (ctx == nullptr || t_enc < 1) {
    log_printf(kLogError, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", dims.label, static_cast<void*>(ctx), t_enc);
    return g;
  }
  g.encoder_out = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dims.d, t_enc), "dec.encoder_out");
  g.graph = graph_new(ctx, 4096, (std::string(dims.label) + " cross_kv").c_str());
  if (g.graph == nullptr) return EncDecDecoderGraph{};
  project_cross(ctx, g.graph, w, cache, g.encoder_out, static_cast<int64_t>(t_enc) * dims.d);
  return g;
}

EncDecDecoderGraph encdec_build_cross_kv_graph_batched(ggml_context* ctx, const EncDecDecoderWeights& w,
                                                       const EncDecDecoderDims& dims, const EncDecKvCache& cache,
                                                       int32_t t_max, int32_t n) {
  EncDecDecoderGraph g;
  if (ctx == nullptr || t_max < 1 || n < 1) return g;
  g.encoder_out = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dims.d, t_max, n), "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) return EncDecDecoderGraph{};
  project_cross(ctx, g.graph, w, cache, g.encoder_out, static_cast<int64_t>(t_max) * n * dims.d);
  return g;
}

EncDecDecoderGraph encdec_build_decoder_graph_kv(ggml_context* ctx, const EncDecDecoderWeights& w,
                                                 const EncDecDecoderDims& dims, const EncDecKvCache& cache,
                                                 int32_t n_tokens, int32_t n_past, int32_t t_enc, bool want_argmax,
                                                 bool flash) {
  EncDecDecoderGraph g;
  if (ctx == nullptr || n_tokens < 1 || t_enc < 1) {
    log_printf(kLogError, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", dims.label,
               static_cast<void*>(ctx), n_tokens, t_enc);
    return g;
  }
  const int32_t n_kv = n_past + n_tokens;
  if (n_kv > cache.n_ctx) {
    log_printf(kLogError, "%s decoder_kv: n_past + n_tokens = %d exceeds kv_cache.n_ctx=%d", dims.label, n_kv,
               cache.n_ctx);
    return g;
  }
  g.token_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  g.pos_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  if (n_tokens > 1) {
    g.causal_mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  g.graph = graph_new(ctx, 8192, (std::string(dims.label) + " decoder_kv").c_str());
  if (g.graph == nullptr) return EncDecDecoderGraph{};
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, &g.token_emb, &g.pos_emb);
  tensor_set_name(g.token_emb, "dec.token_emb");
  tensor_set_name(g.pos_emb, "dec.pos_emb");
  g.embed_norm = tensor_set_name(x, "dec.embed_norm");
  const AttentionCache ac = attention_cache_of(cache);
  const auto n_layers = static_cast<int32_t>(w.layers.size());
  char name[64];
  for (int32_t l = 0; l < n_layers; ++l) {
    const EncDecDecoderLayer& layer = w.layers[static_cast<size_t>(l)];
    const bool taps = layer_tapped(dims, l, n_layers);
    ggml_tensor* a = whisper_build_self_attention_kv(ctx, g.graph, ln(ctx, x, layer.norm_self), ac, mask, layer.self,
                                                     dims.heads, dims.d, l, n_past, n_tokens, n_kv, flash);
    x = ggml_add(ctx, x, a);
    ggml_tensor* c = whisper_build_cross_attention_seq(ctx, ln(ctx, x, layer.norm_cross), ac, nullptr, layer.cross,
                                                       dims.heads, dims.d, l, t_enc, flash);
    x = ggml_add(ctx, x, c);
    ggml_tensor* f = feed_forward(ctx, ln(ctx, x, layer.norm_ff), layer, dims);
    x = ggml_add(ctx, x, f);
    if (!taps) continue;
    auto tap = [&](const char* name_format, const char* stage_format, ggml_tensor* t) {
      char stage[64];
      std::snprintf(name, sizeof name, name_format, l);
      std::snprintf(stage, sizeof stage, stage_format, l);
      g.layer_taps.push_back({name, stage, tensor_set_name(t, name)});
    };
    if (dims.taps == DecoderTaps::Blocks) {
      tap("dec.block.%d.out", "decoder.block%d.out", x);
    } else {
      tap("dec.layer.%d.self_attn.out", "decoder.layer%d.self_attn", a);
      tap("dec.layer.%d.cross_attn.out", "decoder.layer%d.cross_attn", c);
      tap("dec.layer.%d.ffn.out", "decoder.layer%d.ffn", f);
    }
  }
  g.out_before_head = tensor_set_name(ln(ctx, x, w.final_norm), "dec.out_before_head");
  g.logits_raw = tensor_set_name(head(ctx, w, g.out_before_head), "dec.logits_raw");
  ggml_tensor* root = nullptr;
  if (want_argmax) {
    g.logits = g.logits_raw;
    ggml_tensor* last = g.logits_raw;
    if (n_tokens > 1)
      last = ggml_cont(ctx, ggml_view_2d(ctx, g.logits_raw, g.logits_raw->ne[0], 1, g.logits_raw->nb[1],
                                         g.logits_raw->nb[1] * static_cast<size_t>(n_tokens - 1)));
    g.argmax = tensor_set_name(ggml_argmax(ctx, last), "dec.argmax");
    root = g.argmax;
  } else {
    g.logits = dims.log_softmax ? ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)) : g.logits_raw;
    if (dims.log_softmax) tensor_set_name(g.logits, "dec.logits");
    root = g.logits;
  }
  ggml_set_output(root);
  for (ggml_tensor* t : {g.token_emb, g.pos_emb, g.embed_norm, g.logits_raw, g.logits}) ggml_set_output(t);
  for (auto& tap : g.layer_taps) ggml_set_output(tap.tensor);
  dump_mark_output(g.out_before_head);
  ggml_build_forward_expand(g.graph, root);
  for (auto& tap : g.layer_taps) ggml_build_forward_expand(g.graph, tap.tensor);
  for (ggml_tensor* t : {g.token_emb, g.pos_emb, g.embed_norm, g.out_before_head, g.logits_raw, g.logits})
    ggml_build_forward_expand(g.graph, t);
  return g;
}

EncDecStepGraph encdec_build_step_graph(ggml_context* ctx, const EncDecDecoderWeights& w, const EncDecDecoderDims& dims,
                                        const EncDecKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash) {
  EncDecStepGraph g;
  const std::string label = std::string(dims.label) + " step";
  if (!kv_step_window_fits(label.c_str(), ctx, max_n_kv, t_enc, cache.n_ctx)) return g;
  g.width = max_n_kv;
  kv_step_inputs(ctx, max_n_kv, g);
  g.graph = graph_new(ctx, 8192, label.c_str());
  if (g.graph == nullptr) return EncDecStepGraph{};
  const AttentionCache ac = attention_cache_of(cache);
  ggml_tensor* x = embed(ctx, w, g.token_id, g.pos_id, nullptr, nullptr);
  x = step_layers(
      ctx, w, dims, x,
      [&](const EncDecDecoderLayer& layer, int32_t il, ggml_tensor* y) {
        return whisper_build_self_attention_step(ctx, g.graph, y, ac, g.mask, g.kv_idx, layer.self, dims.heads, dims.d,
                                                 il, max_n_kv, flash);
      },
      [&](const EncDecDecoderLayer& layer, int32_t il, ggml_tensor* y) {
        return whisper_build_cross_attention_seq(ctx, y, ac, nullptr, layer.cross, dims.heads, dims.d, il, t_enc,
                                                 flash);
      });
  g.argmax = step_argmax(ctx, g.graph, w, x);
  return g;
}

EncDecBatchedStepGraph encdec_build_step_graph_batched(ggml_context* ctx, const EncDecDecoderWeights& w,
                                                       const EncDecDecoderDims& dims, const EncDecKvCache& cache,
                                                       int32_t n_kv, int32_t t_max, int32_t n, bool flash) {
  EncDecBatchedStepGraph g;
  if (!kv_batched_step_fits(dims.label, ctx, n_kv, t_max, n, flash)) return g;
  g.width = n_kv;
  g.n = n;
  if (!kv_batched_step_open(ctx, n_kv, t_max, n, g)) return EncDecBatchedStepGraph{};
  const AttentionCache ac = attention_cache_of(cache);
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, nullptr, nullptr);
  x = step_layers(
      ctx, w, dims, x,
      [&](const EncDecDecoderLayer& layer, int32_t il, ggml_tensor* y) {
        return whisper_build_self_attention_step_batched(ctx, g.graph, y, ac, g.self_mask, g.kv_idx, layer.self,
                                                         dims.heads, dims.d, il, n_kv, n);
      },
      [&](const EncDecDecoderLayer& layer, int32_t il, ggml_tensor* y) {
        return whisper_build_cross_attention(ctx, y, ac, g.cross_mask, layer.cross, dims.heads, dims.d, il, t_max, n);
      });
  g.argmax = step_argmax(ctx, g.graph, w, x);
  return g;
}

// ---- the cache -------------------------------------------------------------------------------------

namespace {

bool kv_alloc(EncDecKvCache& c, ggml_backend_t backend, ggml_type type, int64_t self_n, int64_t cross_n,
              const char* label) {
  const std::string what = std::string(label) + " kv_cache";
  if (!kv_tensors_alloc(c, backend, type, self_n, cross_n, {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"},
                        what.c_str()))
    return false;
  ++c.allocations;
  c.n_past = 0;
  c.cross_ready = false;
  return true;
}

}  // namespace

bool cohere_kv_init(EncDecKvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                    int32_t layers, ggml_type type, const char* label) {
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    log_printf(kLogError, "%s kv_cache: unsupported kv_type=%d%s", label, static_cast<int>(type),
               std::strcmp(label, "cohere") == 0 ? " (only F16/F32)" : "");
    return false;
  }
  const int64_t per = static_cast<int64_t>(layers) * hidden;
  if (!kv_alloc(c, backend, type, per * n_ctx, per * t_enc, label)) return false;
  c.n_ctx = n_ctx;
  c.t_enc = t_enc;
  c.n_seq = 1;
  const double mib = static_cast<double>(ggml_backend_buffer_get_size(c.buffer)) / (1024.0 * 1024.0);
  log_printf(kLogInfo,
             "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", label,
             mib, ggml_type_name(type), n_ctx, layers, t_enc, layers);
  return true;
}

bool cohere_kv_init_batched(EncDecKvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                            int32_t layers, int32_t n_seq, ggml_type type, const char* label) {
  if (n_seq <= 1) return cohere_kv_init(c, backend, n_ctx, t_enc, hidden, layers, type, label);
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    log_printf(kLogError, "%s kv_cache(batched): unsupported kv_type", label);
    return false;
  }
  const int64_t per = static_cast<int64_t>(layers) * hidden * n_seq;
  if (!kv_alloc(c, backend, type, per * n_ctx, per * t_enc, label)) return false;
  c.n_ctx = n_ctx;
  c.t_enc = t_enc;
  c.n_seq = n_seq;
  return true;
}

void cohere_kv_free(EncDecKvCache& c) {
  kv_tensors_free(c);
  c.n_ctx = c.n_past = c.t_enc = 0;
  c.n_seq = 1;
  c.cross_ready = false;
}

AttentionCache attention_cache_of(const EncDecKvCache& c) { return kv_attention_cache(c, c.n_ctx, c.n_seq, c.t_enc); }

}  // namespace transcribe
