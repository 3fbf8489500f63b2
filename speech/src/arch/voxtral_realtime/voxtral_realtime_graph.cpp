// voxtral_realtime's graphs: the offline encoder (one clip or a batch), the streaming embedder and encoder
// chunks with their caches, and the decoder graphs (prefill, step, verify and the batched forms), all built
// in a caller's no-alloc context.
#include <cmath>
#include <cstdio>

#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "graph_tensors.h"
#include "voxtral_realtime.h"

namespace transcribe {
namespace voxtral_realtime {

namespace {

ggml_tensor* tap(ggml_tensor* t, const char* name) {
  tensor_set_name(t, name);
  dump_mark_output(t);
  return t;
}

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const HParams& hp) {
  return ggml_rope_ext(ctx, x, pos, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX, hp.enc_max_position,
                       hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor* encoder_ffn(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l) {
  ggml_tensor* g = ggml_silu(ctx, ggml_mul_mat(ctx, l.gate, x));
  return ggml_add(ctx, ggml_mul_mat(ctx, l.down, ggml_mul(ctx, g, ggml_mul_mat(ctx, l.up, x))), l.down_bias);
}

// q [hd, Tq, nh, B], k and v [hd, Tk, nh, B] (views allowed) -> [nh * hd, Tq, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HParams& hp, bool flash) {
  const int64_t hd = hp.enc_head_dim, nh = hp.enc_n_heads, tq = q->ne[1], b = q->ne[3];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  if (flash) {
    if (k->type != GGML_TYPE_F16) k = ggml_cast(ctx, k, GGML_TYPE_F16);
    if (v->type != GGML_TYPE_F16) v = ggml_cast(ctx, v, GGML_TYPE_F16);
    ggml_tensor* o = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, nh, Tq, B]
    return ggml_reshape_3d(ctx, o, hd * nh, tq, b);
  }
  ggml_tensor* kq = ggml_mul_mat(ctx, ggml_is_contiguous(k) ? k : ggml_cont(ctx, k), q);  // [Tk, Tq, nh, B]
  kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                         // [Tk, hd, nh, B]
  ggml_tensor* o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3));  // [hd, nh, Tq, B]
  return ggml_reshape_3d(ctx, o, hd * nh, tq, b);
}

struct Projected {
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;  // [hd, nh, T, B], q and k rotated
};

Projected project(ggml_context* ctx, ggml_tensor* h, const EncoderLayer& l, const HParams& hp, ggml_tensor* pos) {
  const int64_t hd = hp.enc_head_dim, nh = hp.enc_n_heads, t = h->ne[1], b = h->ne[2];
  Projected p;
  p.q = rope(ctx, ggml_reshape_4d(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.q, h), l.q_bias), hd, nh, t, b), pos, hp);
  p.k = rope(ctx, ggml_reshape_4d(ctx, ggml_mul_mat(ctx, l.k, h), hd, nh, t, b), pos, hp);
  p.v = ggml_reshape_4d(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.v, h), l.v_bias), hd, nh, t, b);
  return p;
}

ggml_tensor* heads_out(ggml_context* ctx, ggml_tensor* t) { return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)); }

// Self-attention over the whole input: x [D, T, B].
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* h, const EncoderLayer& l, const HParams& hp,
                               ggml_tensor* pos, ggml_tensor* mask, bool flash) {
  Projected p = project(ctx, h, l, hp, pos);
  ggml_tensor* a = attend(ctx, heads_out(ctx, p.q), heads_out(ctx, p.k), heads_out(ctx, p.v), mask, hp, flash);
  return ggml_add(ctx, ggml_mul_mat(ctx, l.out, a), l.out_bias);
}

// Pre-norm layers and the final norm; `attention` builds each layer's attention.
template <class Attention>
ggml_tensor* encoder_layers(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x,
                            std::vector<ggml_tensor*>* blocks, Attention attention) {
  for (size_t i = 0; i < w.enc_layers.size(); ++i) {
    const EncoderLayer& l = w.enc_layers[i];
    x = ggml_add(ctx, x, attention(rms(ctx, x, l.norm_attn, hp.enc_rms_norm_eps), l, static_cast<int32_t>(i)));
    x = ggml_add(ctx, x, encoder_ffn(ctx, rms(ctx, x, l.norm_ffn, hp.enc_rms_norm_eps), l));
    if (blocks != nullptr) blocks->push_back(audio_lm_encoder_block_tap(x, static_cast<int64_t>(i)));
  }
  return rms(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps);
}

// [D, n_tok * ds, B] -> [E, n_tok, B].
ggml_tensor* projector(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* y, int64_t n_tok,
                       int64_t b) {
  ggml_tensor* z = ggml_reshape_3d(ctx, ggml_cont(ctx, y), hp.proj_input_dim, n_tok, b);
  return ggml_mul_mat(ctx, w.proj2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, w.proj1, z)));
}

// Embedder of whole clips: mel [N, F, B] -> [D, T_enc, B] with the causal padding of the convolutions.
ggml_tensor* embedder(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, mel));  // [F, N, B]
  x = ggml_gelu_erf(ctx, ggml_add(ctx, causal_conv1d(ctx, w.conv0_w, x, 1, 2), w.conv0_b));
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [F, D, B]
  return ggml_gelu_erf(ctx, ggml_add(ctx, causal_conv1d(ctx, w.conv1_w, x, 2, 1), w.conv1_b));
}

// The frames kept for the projector: the first n_tok * ds of [D, T, B].
ggml_tensor* whole_tokens(ggml_context* ctx, ggml_tensor* y, int64_t keep) {
  if (keep == y->ne[1]) return y;
  return ggml_cont(ctx, ggml_view_3d(ctx, y, y->ne[0], keep, y->ne[2], y->nb[1], y->nb[2], 0));
}

bool cache_ok(const KvCache& kv) { return kv.k != nullptr && kv.v != nullptr; }

// Token embedding plus audio rows.
ggml_tensor* decoder_input(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* audio) {
  return ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, ids), audio);
}

// Layer i's block record: its feed-forward norm is row i of the ada table when there is one.
CausalLmLayer layer_of(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* ada, size_t i) {
  ggml_tensor* norm = nullptr;
  if (ada != nullptr) norm = ggml_view_1d(ctx, ada, hp.dec_hidden_size, ada->nb[1] * i);
  return voxtral_realtime_layer(w.dec_layers[i], norm);
}

ggml_tensor* head(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x) {
  return ggml_mul_mat(ctx, w.token_embd, rms(ctx, x, w.dec_output_norm, hp.dec_rms_norm_eps));
}

}  // namespace

ggml_tensor* causal_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int left_pad) {
  if (left_pad > 0) x = ggml_pad_ext(ctx, x, left_pad, 0, 0, 0, 0, 0, 0, 0);
  return conv1d_im2col(ctx, kernel, x, stride, 0, 1);
}

EncoderGraph voxtral_realtime_build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            int32_t n_mel_frames, bool flash) {
  if (ctx == nullptr || n_mel_frames <= 4) {
    log_printf(kLogError, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
    return {};
  }
  EncoderGraph g;
  g.t_enc = (n_mel_frames - 2) / 2 + 1;
  g.n_tokens = g.t_enc / hp.proj_downsample;
  if (g.n_tokens < 1) {
    log_printf(kLogError, "voxtral_realtime encoder: T_enc=%d too small", g.t_enc);
    return {};
  }
  g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames), "enc.mel.in");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, g.t_enc), "enc.positions");
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, g.t_enc, g.t_enc), "enc.attn_mask");
  g.embedder_out = tap(embedder(ctx, w, g.mel_in), "enc.embedder.out");
  g.enc_out =
      encoder_layers(ctx, w, hp, g.embedder_out, &g.blocks, [&](ggml_tensor* h, const EncoderLayer& l, int32_t) {
        return encoder_attention(ctx, h, l, hp, g.positions, g.mask, flash);
      });
  tap(g.enc_out, "enc.out");
  ggml_tensor* kept = whole_tokens(ctx, g.enc_out, int64_t{g.n_tokens} * hp.proj_downsample);
  g.out =
      tap(ggml_reshape_2d(ctx, projector(ctx, w, hp, kept, g.n_tokens, 1), hp.dec_hidden_size, g.n_tokens), "proj.out");
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, 8192, "voxtral_realtime encoder", {g.out, g.embedder_out, g.enc_out});
  if (g.graph == nullptr) return {};
  for (ggml_tensor* t : g.blocks) ggml_build_forward_expand(g.graph, t);
  return g;
}

EncoderGraph voxtral_realtime_build_encoder_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                    int32_t n_mel_frames, int32_t n_batch, bool flash) {
  if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
    log_printf(kLogError, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)", n_mel_frames,
               n_batch);
    return {};
  }
  EncoderGraph g;
  g.n_batch = n_batch;
  g.t_enc = (n_mel_frames - 2) / 2 + 1;
  g.n_tokens = g.t_enc / hp.proj_downsample;
  if (g.n_tokens < 1) {
    log_printf(kLogError, "voxtral_realtime encoder(batched): T_enc=%d too small", g.t_enc);
    return {};
  }
  g.mel_in =
      graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames, n_batch), "enc.mel.in.batched");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, g.t_enc), "enc.positions.batched");
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, g.t_enc, g.t_enc), "enc.attn_mask.batched");
  ggml_tensor* y = encoder_layers(ctx, w, hp, embedder(ctx, w, g.mel_in), nullptr,
                                  [&](ggml_tensor* h, const EncoderLayer& l, int32_t) {
                                    return encoder_attention(ctx, h, l, hp, g.positions, g.mask, flash);
                                  });
  ggml_tensor* kept = whole_tokens(ctx, y, int64_t{g.n_tokens} * hp.proj_downsample);
  g.out = tensor_set_name(projector(ctx, w, hp, kept, g.n_tokens, n_batch), "proj.out.batched");
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, 8192, "voxtral_realtime encoder(batched)", {g.out});
  if (g.graph == nullptr) return {};
  return g;
}

EmbedderChunkGraph voxtral_realtime_build_embedder_chunk(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                         int32_t n_new_mel) {
  if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
    log_printf(kLogError, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
    return {};
  }
  const int64_t N = hp.num_mel_bins, D = hp.enc_d_model;
  EmbedderChunkGraph g;
  g.n_out = n_new_mel / 2;
  g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, N, n_new_mel), "enc.mel.chunk.in");
  g.conv0_cache = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, N, 2), "enc.conv0.cache");
  g.conv1_cache = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 1), "enc.conv1.cache");
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, g.conv0_cache, g.mel_in, 1)));
  ggml_tensor* y = ggml_gelu_erf(ctx, ggml_add(ctx, causal_conv1d(ctx, w.conv0_w, x, 1, 0), w.conv0_b));  // [D, n]
  g.conv1_next = tensor_set_name(
      ggml_cont(ctx, ggml_view_2d(ctx, y, D, 1, y->nb[1], y->nb[1] * static_cast<size_t>(n_new_mel - 1))),
      "enc.conv1.cache.next");
  ggml_set_output(g.conv1_next);
  ggml_tensor* z = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, g.conv1_cache, y, 1)));
  g.out = tensor_set_name(ggml_gelu_erf(ctx, ggml_add(ctx, causal_conv1d(ctx, w.conv1_w, z, 2, 0), w.conv1_b)),
                          "enc.embedder.chunk.out");
  g.out = ggml_reshape_2d(ctx, g.out, D, g.n_out);
  ggml_set_output(g.out);
  g.graph = ggml_new_graph_custom(ctx, 2048, false);
  if (g.graph == nullptr) {
    log_printf(kLogError, "voxtral_realtime embedder chunk: graph alloc failed");
    return {};
  }
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.conv1_next);
  return g;
}

EncoderChunkGraph voxtral_realtime_build_encoder_chunk(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                       const KvCache& kv, int32_t n_new, int32_t write_slot,
                                                       int32_t read_start, int32_t read_len, bool flash) {
  const int32_t n_ctx = kv.capacity;
  if (ctx == nullptr || n_new <= 0 || n_new % hp.proj_downsample != 0 || write_slot < 0 || read_start < 0 ||
      read_len <= 0 || read_start + read_len > n_ctx || write_slot + n_new > n_ctx || kv.k == nullptr) {
    log_printf(kLogError,
               "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
               n_new, write_slot, read_start, read_len, n_ctx);
    return {};
  }
  const int64_t D = hp.enc_d_model, hd = hp.enc_head_dim, nh = hp.enc_n_heads, G = hd * nh;
  EncoderChunkGraph g;
  g.n_new = n_new;
  g.read_len = read_len;
  g.n_tokens = n_new / hp.proj_downsample;
  g.embed_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, n_new), "enc.chunk.embed_in");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_new), "enc.chunk.positions");
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, read_len, n_new), "enc.chunk.mask");
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(kLogError, "voxtral_realtime enc-chunk: graph alloc failed");
    return {};
  }
  const size_t es = ggml_element_size(kv.k);
  auto rows = [&](ggml_tensor* cache, int32_t layer, int64_t first, int64_t n) {
    return ggml_view_1d(ctx, cache, n * G, es * static_cast<size_t>((int64_t{layer} * n_ctx + first) * G));
  };
  auto heads = [&](ggml_tensor* cache, int32_t layer) {  // [hd, read_len, nh, 1]
    return ggml_view_4d(ctx, cache, hd, read_len, nh, 1, es * G, es * hd, es * G * static_cast<size_t>(read_len),
                        es * static_cast<size_t>((int64_t{layer} * n_ctx + read_start) * G));
  };
  ggml_tensor* x = ggml_reshape_3d(ctx, g.embed_in, D, n_new, 1);
  g.enc_out = encoder_layers(ctx, w, hp, x, nullptr, [&](ggml_tensor* h, const EncoderLayer& l, int32_t il) {
    Projected p = project(ctx, h, l, hp, g.positions);
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, p.k, rows(kv.k, il, write_slot, n_new)));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, p.v, rows(kv.v, il, write_slot, n_new)));
    ggml_tensor* a = attend(ctx, heads_out(ctx, p.q), heads(kv.k, il), heads(kv.v, il), g.mask, hp, flash);
    return ggml_add(ctx, ggml_mul_mat(ctx, l.out, a), l.out_bias);
  });
  g.enc_out = tensor_set_name(ggml_reshape_2d(ctx, g.enc_out, D, n_new), "enc.chunk.enc_out");
  g.proj_out = tensor_set_name(
      ggml_reshape_2d(ctx, projector(ctx, w, hp, g.enc_out, g.n_tokens, 1), hp.dec_hidden_size, g.n_tokens),
      "enc.chunk.proj_out");
  ggml_set_output(g.proj_out);
  ggml_build_forward_expand(g.graph, g.proj_out);
  ggml_build_forward_expand(g.graph, g.enc_out);
  return g;
}

namespace {

// Decoder layers over x [E, T, B]; `block` builds one layer. Taps of block 0, the middle and the last layer.
template <class Block>
ggml_tensor* decoder_layers(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* ada, ggml_tensor* x,
                            DecoderGraph* taps, const char* label, Block block) {
  const size_t n = w.dec_layers.size();
  for (size_t i = 0; i < n; ++i) {
    x = block(x, layer_of(ctx, w, hp, ada, i), static_cast<int32_t>(i));
    if (x == nullptr) {
      log_printf(kLogError, "%s: block %zu failed", label, i);
      return nullptr;
    }
    if (taps != nullptr && (i == 0 || i == n / 2 || i + 1 == n)) {
      char name[64];
      std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
      taps->taps.emplace_back(name, tap(x, name));
    }
  }
  return x;
}

DecoderGraph decoder_graph(ggml_context* ctx, int nodes, const char* failure) {
  DecoderGraph g;
  g.graph = ggml_new_graph_custom(ctx, nodes, false);
  if (g.graph == nullptr) log_printf(kLogError, "%s", failure);
  return g;
}

}  // namespace

DecoderGraph voxtral_realtime_build_prefill(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                            ggml_tensor* ada, int32_t t, bool flash, bool all_logits) {
  if (ctx == nullptr || t <= 0 || !cache_ok(kv) || kv.capacity < t) {
    log_printf(kLogError, "voxtral_realtime prefill: invalid arg (T=%d)", t);
    return {};
  }
  const int64_t E = hp.dec_hidden_size;
  DecoderGraph g = decoder_graph(ctx, 16384, "voxtral_realtime prefill: graph alloc failed");
  if (g.graph == nullptr) return {};
  g.t = t;
  g.ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "dec.input_ids");
  g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, t), "dec.audio_in");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "dec.positions");
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t, t), "dec.attn_mask");
  ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, g.ids);
  g.taps.emplace_back("dec.token_emb", tap(emb, "dec.token_emb"));
  ggml_tensor* x = tap(ggml_add(ctx, emb, g.audio), "dec.audio_injected");
  g.taps.emplace_back("dec.audio_injected", x);
  const CausalLmHParams bh = voxtral_realtime_block_hparams(hp);
  CausalLmBlockFlags flags;
  flags.flash = flash;
  x = decoder_layers(ctx, w, hp, ada, ggml_reshape_3d(ctx, x, E, t, 1), &g, "voxtral_realtime prefill",
                     [&](ggml_tensor* h, const CausalLmLayer& l, int32_t il) {
                       return causal_lm_block_prefill(ctx, g.graph, h, l, bh, kv, il, t, g.mask, g.positions, flags);
                     });
  if (x == nullptr) return {};
  x = ggml_reshape_2d(ctx, x, E, t);
  ggml_tensor* before = tap(rms(ctx, x, w.dec_output_norm, hp.dec_rms_norm_eps), "dec.out_before_head");
  g.taps.emplace_back("dec.out_before_head", before);
  if (all_logits) {
    g.logits = tensor_set_name(ggml_mul_mat(ctx, w.token_embd, before), "dec.logits_all");
  } else {
    ggml_tensor* last = ggml_view_2d(ctx, before, E, 1, before->nb[1], before->nb[1] * static_cast<size_t>(t - 1));
    g.logits =
        tensor_set_name(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, last), hp.vocab_size), "dec.logits_raw");
  }
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  for (const auto& [label, t_] : g.taps) ggml_build_forward_expand(g.graph, t_);
  return g;
}

DecoderGraph voxtral_realtime_build_prefill_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                    const KvCache& kv, ggml_tensor* ada, int32_t t_prompt,
                                                    int32_t n_batch, bool flash) {
  if (ctx == nullptr || t_prompt <= 0 || n_batch <= 0 || !flash || !cache_ok(kv) || kv.n_seq != n_batch ||
      kv.capacity < t_prompt) {
    log_printf(kLogError, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", t_prompt,
               n_batch);
    return {};
  }
  const int64_t E = hp.dec_hidden_size, tn = int64_t{t_prompt} * n_batch;
  DecoderGraph g = decoder_graph(ctx, 16384, "voxtral_realtime prefill(batched): graph alloc failed");
  if (g.graph == nullptr) return {};
  g.t = t_prompt;
  g.n_batch = n_batch;
  g.ids = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, t_prompt, n_batch), "dec.batched.input_ids");
  g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, tn), "dec.batched.audio_dense");
  // One position per row: the shared blocks rotate every sequence's rows on their own.
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, tn), "dec.batched.positions");
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, t_prompt, t_prompt), "dec.batched.mask");
  g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, t_prompt, n_batch), "dec.batched.kv_idx");
  g.last_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n_batch), "dec.batched.last_idx");
  ggml_tensor* x = decoder_input(ctx, w, ggml_reshape_1d(ctx, g.ids, tn), g.audio);
  const CausalLmHParams bh = voxtral_realtime_block_hparams(hp);
  x = decoder_layers(ctx, w, hp, ada, ggml_reshape_3d(ctx, x, E, t_prompt, n_batch), nullptr,
                     "voxtral_realtime prefill(batched)", [&](ggml_tensor* h, const CausalLmLayer& l, int32_t il) {
                       return block_prefill_batched(ctx, g.graph, h, l, bh, kv, il, t_prompt, n_batch, g.mask,
                                                    g.positions, g.kv_idx, true);
                     });
  if (x == nullptr) return {};
  ggml_tensor* last = ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, E, tn), ggml_reshape_1d(ctx, g.last_idx, n_batch));
  g.logits = tensor_set_name(head(ctx, w, hp, last), "dec.batched.logits");
  g.argmax = graph_argmax_output(ctx, g.graph, g.logits, "dec.batched.argmax");
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

DecoderGraph voxtral_realtime_build_step(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                         ggml_tensor* ada, int32_t max_n_kv, bool flash) {
  if (ctx == nullptr || max_n_kv <= 0 || !cache_ok(kv) || kv.capacity < max_n_kv) {
    log_printf(kLogError, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
    return {};
  }
  const int64_t E = hp.dec_hidden_size;
  DecoderGraph g = decoder_graph(ctx, 8192, "voxtral_realtime step: graph alloc failed");
  if (g.graph == nullptr) return {};
  g.t = 1;
  g.ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
  g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, 1), "step.audio_in");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
  g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
  const CausalLmHParams bh = voxtral_realtime_block_hparams(hp);
  ggml_tensor* x = decoder_layers(
      ctx, w, hp, ada, ggml_reshape_3d(ctx, decoder_input(ctx, w, g.ids, g.audio), E, 1, 1), nullptr,
      "voxtral_realtime step", [&](ggml_tensor* h, const CausalLmLayer& l, int32_t il) {
        return causal_lm_block_step(ctx, g.graph, h, l, bh, kv, il, max_n_kv, g.mask, g.positions, g.kv_idx, flash);
      });
  if (x == nullptr) return {};
  g.logits = tensor_set_name(ggml_reshape_1d(ctx, head(ctx, w, hp, ggml_reshape_2d(ctx, x, E, 1)), hp.vocab_size),
                             "step.logits");
  ggml_set_output(g.logits);
  g.argmax = tensor_set_name(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.vocab_size, 1)), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.logits);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

DecoderGraph voxtral_realtime_build_step_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                 const KvCache& kv, ggml_tensor* ada, int32_t max_n_kv, int32_t n_batch,
                                                 bool flash) {
  if (ctx == nullptr || max_n_kv <= 0 || n_batch <= 0 || !flash || !cache_ok(kv) || kv.n_seq != n_batch ||
      kv.capacity < max_n_kv) {
    log_printf(kLogError, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv, n_batch);
    return {};
  }
  const int64_t E = hp.dec_hidden_size;
  DecoderGraph g = decoder_graph(ctx, 8192, "voxtral_realtime step(batched): graph alloc failed");
  if (g.graph == nullptr) return {};
  g.t = 1;
  g.n_batch = n_batch;
  g.ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.batched.input_ids");
  g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, n_batch), "step.batched.audio_in");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), "step.batched.position");
  g.kv_idx = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_batch), "step.batched.kv_idx");
  g.mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch), "step.batched.mask");
  const CausalLmHParams bh = voxtral_realtime_block_hparams(hp);
  ggml_tensor* x = decoder_layers(
      ctx, w, hp, ada, ggml_reshape_3d(ctx, decoder_input(ctx, w, g.ids, g.audio), E, 1, n_batch), nullptr,
      "voxtral_realtime step(batched)", [&](ggml_tensor* h, const CausalLmLayer& l, int32_t il) {
        return block_step_batched(ctx, g.graph, h, l, bh, kv, il, max_n_kv, n_batch, g.mask, g.positions,
                                  ggml_reshape_1d(ctx, g.kv_idx, n_batch), true);
      });
  if (x == nullptr) return {};
  g.logits = tensor_set_name(head(ctx, w, hp, ggml_reshape_2d(ctx, x, E, n_batch)), "step.batched.logits");
  g.argmax = graph_argmax_output(ctx, g.graph, g.logits, "step.batched.argmax");
  return g;
}

DecoderGraph voxtral_realtime_build_verify(ggml_context* ctx, const Weights& w, const HParams& hp, const KvCache& kv,
                                           ggml_tensor* ada, int32_t t_verify, int32_t max_n_kv, bool flash) {
  if (ctx == nullptr || t_verify <= 0 || max_n_kv <= 0 || !cache_ok(kv) || kv.capacity < max_n_kv) {
    log_printf(kLogError, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", t_verify, max_n_kv);
    return {};
  }
  const int64_t E = hp.dec_hidden_size;
  DecoderGraph g = decoder_graph(ctx, 8192, "voxtral_realtime verify: graph alloc failed");
  if (g.graph == nullptr) return {};
  g.t = t_verify;
  g.ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_verify), "verify.input_ids");
  g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, t_verify), "verify.audio");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_verify), "verify.positions");
  g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, t_verify), "verify.kv_idx");
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, t_verify), "verify.mask");
  const CausalLmHParams bh = voxtral_realtime_block_hparams(hp);
  ggml_tensor* x =
      decoder_layers(ctx, w, hp, ada, ggml_reshape_3d(ctx, decoder_input(ctx, w, g.ids, g.audio), E, t_verify, 1),
                     nullptr, "voxtral_realtime verify", [&](ggml_tensor* h, const CausalLmLayer& l, int32_t il) {
                       return causal_lm_block_kv_view(ctx, g.graph, h, l, bh, kv, il, t_verify, max_n_kv, g.mask,
                                                      g.positions, g.kv_idx, flash);
                     });
  if (x == nullptr) return {};
  g.logits = tensor_set_name(head(ctx, w, hp, ggml_reshape_2d(ctx, x, E, t_verify)), "verify.logits");
  g.argmax = graph_argmax_output(ctx, g.graph, g.logits, "verify.argmax");
  return g;
}

}  // namespace voxtral_realtime
}  // namespace transcribe
