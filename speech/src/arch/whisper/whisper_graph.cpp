// Whisper's graphs (encoder, cross-attention projection, the decoder passes), its caches and the encoder
// pass of one window.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "attention.h"
#include "conformer.h"
#include "core.h"
#include "run_loops.h"
#include "dump.h"
#include "whisper.h"
#include "graph_tensors.h"

namespace transcribe {
namespace whisper {

namespace {

constexpr size_t kEncoderCtxBytes = 8u << 20;

AttentionCache cache_of(const KvCache& c) {
  AttentionCache a = kv_attention_cache(c, c.n_ctx, c.n_batch, c.n_audio_cap);
  a.cross_v_transposed = c.cross_v_transposed;
  a.self_v_transposed = c.self_v_transposed;
  a.cross_k_by_head = c.cross_k_by_head;
  return a;
}

AttentionWeights self_weights(const DecoderLayer& l) {
  AttentionWeights a{l.self_q_w, l.self_q_b, l.self_k_w, l.self_v_w, l.self_v_b, l.self_o_w, l.self_o_b};
  a.qkv_w = l.self_qkv_w;
  a.qkv_b = l.self_qkv_b;
  return a;
}
AttentionWeights cross_weights(const DecoderLayer& l) {
  return {l.cross_q_w, l.cross_q_b, l.cross_k_w, l.cross_v_w, l.cross_v_b, l.cross_o_w, l.cross_o_b};
}

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* h, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                 ggml_tensor* fc2_b) {
  ggml_tensor* y = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, fc1_w, h), fc1_b));
  return ggml_add(ctx, ggml_mul_mat(ctx, fc2_w, y), fc2_b);
}

// The decoder layers in turn, each around the two attentions the caller builds for layer `b` at `il` (cached,
// stepped, batched or uncached); `block_name`, where given, names each layer's output after its number.
template <class Self, class Cross>
ggml_tensor* decoder_layers(ggml_context* ctx, ggml_tensor* x, const Tensors& w, Self self, Cross cross,
                            const char* block_name = nullptr) {
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderLayer& b = w.dec[l];
    const auto il = static_cast<int32_t>(l);
    x = ggml_add(ctx, x, self(layer_norm(ctx, x, b.norm_self_w, b.norm_self_b), b, il));
    x = ggml_add(ctx, x, cross(layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), b, il));
    ggml_tensor* h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    x = ggml_add(ctx, x, ffn(ctx, h, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b));
    if (block_name != nullptr) ggml_format_name(x, block_name, l);
  }
  return x;
}

// Final norm and the tied head.
ggml_tensor* head(ggml_context* ctx, const Tensors& w, ggml_tensor* x) {
  ggml_tensor* h = tensor_set_name(layer_norm(ctx, x, w.dec_norm_w, w.dec_norm_b), "dec.out_before_head");
  return ggml_mul_mat(ctx, w.token_embd, h);
}

ggml_tensor* f16_mask(ggml_context* ctx, ggml_tensor* m) {
  return m == nullptr ? nullptr : ggml_cast(ctx, m, GGML_TYPE_F16);
}

}  // namespace

// ---- caches and contexts ----------------------------------------------------------------------------

void kv_cache_release(KvCache& c) {
  teardown_buffer_free(c.buffer);
  if (c.ctx != nullptr) ggml_free(c.ctx);
  c = KvCache{};
}

namespace {

bool kv_alloc(KvCache& c, ggml_backend_t backend, ggml_type type, int64_t self_n, int64_t cross_n, bool batched,
              const char* label) {
  const std::array<const char*, 4> names =
      batched ? std::array<const char*, 4>{"kv_self_k_b", "kv_self_v_b", "kv_cross_k_b", "kv_cross_v_b"}
              : std::array<const char*, 4>{"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"};
  if (!kv_tensors_alloc(c, backend, type, self_n, cross_n, names, label)) {
    c = KvCache{};
    return false;
  }
  return true;
}

}  // namespace

bool kv_cache_init(KvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d, int32_t layers,
                   int32_t kv_type, bool transpose_cross_v, bool transpose_self_v, bool pad_cross,
                   bool cross_k_by_head) {
  if (kv_type < 0 || kv_type > 1) {
    log_printf(kLogError, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", kv_type);
    return false;
  }
  // The flash kernels of GPU devices want the rows padded (and masked); the CPU's flash kernel and the plain
  // products of the transposed layout read exactly the audio's rows, so they need neither.
  const int32_t t_cap = transpose_cross_v || !pad_cross ? t_enc : (t_enc + 255) / 256 * 256;
  const auto type = kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  if (!kv_alloc(c, backend, type, int64_t(n_ctx) * d * layers, int64_t(t_cap) * d * layers, false,
                "whisper kv_cache")) {
    return false;
  }
  c.n_ctx = n_ctx;
  c.n_batch = 1;
  c.head = c.used = 0;
  c.n_audio = t_enc;
  c.n_audio_cap = t_cap;
  c.cross_ready = false;
  c.cross_v_transposed = transpose_cross_v;
  c.self_v_transposed = transpose_self_v;
  c.cross_k_by_head = transpose_cross_v && cross_k_by_head;
  return true;
}

bool kv_cache_init_batched(KvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t, int32_t d, int32_t layers,
                           int32_t n_batch, int32_t kv_type) {
  if (n_batch <= 1) return kv_cache_init(c, backend, n_ctx, t, d, layers, kv_type);
  if (kv_type < 0 || kv_type > 1) {
    log_printf(kLogError, "whisper kv_cache(batched): unsupported kv_type=%d", kv_type);
    return false;
  }
  kv_cache_release(c);
  const auto type = kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  if (!kv_alloc(c, backend, type, int64_t(n_ctx) * d * n_batch * layers, int64_t(t) * d * n_batch * layers, true,
                "whisper kv_cache(batched)")) {
    return false;
  }
  c.n_ctx = n_ctx;
  c.n_batch = n_batch;
  c.n_audio = c.n_audio_cap = t;
  return true;
}

bool ensure_compute_ctx(WhisperSession* s, size_t bytes) {
  if (s->graph_ctx != nullptr && s->compute_ctx_bytes >= bytes) {
    ggml_reset(s->graph_ctx);
    return true;
  }
  return compute_ctx_recreate(s, bytes);
}

bool compute_ctx_recreate(WhisperSession* s, size_t bytes) {
  if (s->graph_ctx != nullptr) ggml_free(s->graph_ctx);
  ggml_init_params ip{};
  ip.mem_size = bytes;
  ip.no_alloc = true;
  s->graph_ctx = ggml_init(ip);
  s->compute_ctx_bytes = s->graph_ctx != nullptr ? bytes : 0;
  return s->graph_ctx != nullptr;
}

void pack_self_qkv(WhisperModel& m) {
  std::vector<DecoderLayer>& layers = m.w.dec;
  if (layers.empty()) return;
  for (const DecoderLayer& l : layers) {
    if (l.self_k_w->type != l.self_q_w->type || l.self_v_w->type != l.self_q_w->type) return;
  }
  ggml_init_params ip{};
  ip.mem_size = 2 * layers.size() * ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return;
  const int64_t d = m.hp.dec_d;
  std::vector<std::pair<ggml_tensor*, ggml_tensor*>> packed;
  for (const DecoderLayer& l : layers) {
    packed.emplace_back(ggml_new_tensor_2d(ctx, l.self_q_w->type, d, 3 * d),
                        ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3 * d));
  }
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, m.weights.backends.primary);
  if (buf == nullptr) {
    log_printf(kLogWarn, "whisper: no memory for the packed self-attention projections; steps project apart");
    ggml_free(ctx);
    return;
  }
  std::vector<uint8_t> bytes;
  auto append = [&](ggml_tensor* dst, ggml_tensor* src, size_t& at) {
    bytes.resize(ggml_nbytes(src));
    if (!bytes.empty()) ggml_backend_tensor_get(src, bytes.data(), 0, bytes.size());
    ggml_backend_tensor_set(dst, bytes.data(), at, bytes.size());
    at += bytes.size();
  };
  for (size_t i = 0; i < layers.size(); ++i) {
    DecoderLayer& l = layers[i];
    auto [w, b] = packed[i];
    size_t at = 0;
    for (ggml_tensor* part : {l.self_q_w, l.self_k_w, l.self_v_w}) append(w, part, at);
    at = 0;
    append(b, l.self_q_b, at);
    const std::vector<float> zeros(static_cast<size_t>(d), 0.0f);
    ggml_backend_tensor_set(b, zeros.data(), at, zeros.size() * sizeof(float));
    at += zeros.size() * sizeof(float);
    append(b, l.self_v_b, at);
    l.self_qkv_w = w;
    l.self_qkv_b = b;
  }
  m.packed_ctx = ctx;
  m.packed_buf = buf;
}

// ---- graphs ----------------------------------------------------------------------------------------

EncoderGraph build_encoder_graph(ggml_context* ctx, const Tensors& w, const HParams& hp, int32_t n_frames,
                                 bool use_flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_frames <= 0) {
    log_printf(kLogError, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), n_frames);
    return g;
  }
  if (n_frames % 2 != 0) {
    log_printf(kLogError,
               "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
               n_frames);
    return g;
  }
  const int32_t t_enc = n_frames / 2;
  if (t_enc > hp.max_source_positions) {
    log_printf(kLogError, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", t_enc, hp.max_source_positions);
    return g;
  }
  g.graph = graph_new(ctx, 8192, "whisper encoder");
  if (g.graph == nullptr) return g;
  g.mel_in = graph_new_input(ctx, GGML_TYPE_F32, "enc.mel.in", hp.num_mel_bins, n_frames);
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in));  // [n_frames, mels]
  x = ggml_gelu_erf(ctx, ggml_add(ctx, conv1d_im2col(ctx, w.conv0_w, x, 1, 1, 1), w.conv0_b));
  g.conv1 = tensor_set_name(x, "enc.conv1.out");
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [n_frames, d]
  x = ggml_gelu_erf(ctx, ggml_add(ctx, conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1), w.conv1_b));
  x = g.conv2 = tensor_set_name(ggml_reshape_2d(ctx, x, hp.enc_d_model, t_enc), "enc.conv2.out");
  // A view even at full length, so the weight keeps its own name.
  g.pos_emb = tensor_set_name(ggml_view_2d(ctx, w.enc_pos, hp.enc_d_model, t_enc, w.enc_pos->nb[1], 0), "enc.pos_emb");
  x = g.embed = tensor_set_name(ggml_add(ctx, x, g.pos_emb), "enc.embed.out");
  for (size_t i = 0; i < w.enc.size(); ++i) {
    const EncoderLayer& l = w.enc[i];
    ggml_tensor* h = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
    x = ggml_add(ctx, x,
                 whisper_build_encoder_attention(ctx, h, {l.q_w, l.q_b, l.k_w, l.v_w, l.v_b, l.out_w, l.out_b},
                                                 hp.enc_n_heads, hp.enc_d_model, use_flash));
    h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    x = ggml_add(ctx, x, ffn(ctx, h, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b));
    ggml_format_name(x, "enc.block.%zu.out", i);
    g.blocks.push_back(x);
  }
  for (ggml_tensor* tap : {g.mel_in, g.conv1, g.conv2, g.embed}) dump_mark_output(tap);
  for (ggml_tensor* tap : g.blocks) dump_mark_output(tap);
  g.out = tensor_set_name(layer_norm(ctx, x, w.enc_norm_w, w.enc_norm_b), "enc.final");
  ggml_set_output(g.out);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

ggml_cgraph* build_cross_kv_graph(ggml_context* ctx, const Tensors& w, const HParams& hp, KvCache& cache,
                                  ggml_tensor* encoder_out, int32_t t_enc) {
  if (ctx == nullptr || encoder_out == nullptr || t_enc <= 0) {
    log_printf(kLogError, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)", static_cast<void*>(ctx),
               static_cast<void*>(encoder_out), t_enc);
    return nullptr;
  }
  ggml_cgraph* graph = graph_new(ctx, 4096, "whisper cross_kv");
  if (graph == nullptr) return nullptr;
  const int32_t d = hp.dec_d;
  const int32_t cap = cache.n_audio_cap > 0 ? cache.n_audio_cap : t_enc;
  ggml_tensor* enc = ggml_view_2d(ctx, encoder_out, d, t_enc, encoder_out->nb[1], 0);
  ggml_set_name(enc, "dec.encoder_out");
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderLayer& b = w.dec[l];
    ggml_tensor* k = ggml_mul_mat(ctx, b.cross_k_w, enc);
    ggml_tensor* v = ggml_add(ctx, ggml_mul_mat(ctx, b.cross_v_w, enc), b.cross_v_b);
    const size_t off = static_cast<size_t>(d) * cap * l;
    const size_t ek = ggml_element_size(cache.cross_k);
    if (cache.cross_k_by_head) {
      const int32_t hd = d / hp.dec_heads;
      ggml_tensor* k_heads = ggml_permute(ctx, ggml_reshape_3d(ctx, k, hd, hp.dec_heads, t_enc), 0, 2, 1, 3);
      ggml_tensor* dst = ggml_view_3d(ctx, cache.cross_k, hd, t_enc, hp.dec_heads, ek * hd,
                                      ek * hd * static_cast<size_t>(cap), ek * off);
      ggml_build_forward_expand(graph, ggml_cpy(ctx, k_heads, dst));
    } else {
      ggml_build_forward_expand(graph,
                                ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, int64_t(t_enc) * d, ek * off)));
    }
    const size_t es = ggml_element_size(cache.cross_v);
    ggml_tensor* dst = cache.cross_v_transposed
                           ? ggml_view_2d(ctx, cache.cross_v, t_enc, d, es * static_cast<size_t>(cap), es * off)
                           : ggml_view_1d(ctx, cache.cross_v, int64_t(t_enc) * d, es * off);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, cache.cross_v_transposed ? ggml_transpose(ctx, v) : v, dst));
  }
  return graph;
}

DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const Tensors& w, const HParams& hp, KvCache& cache,
                                          int32_t t, int32_t n_batch) {
  DecoderGraph g;
  if (ctx == nullptr || t <= 0 || n_batch <= 0) return g;
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) return g;
  const int32_t d = hp.dec_d;
  g.encoder_out = graph_new_input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, t, n_batch);
  ggml_tensor* enc2 = ggml_reshape_2d(ctx, g.encoder_out, d, int64_t(t) * n_batch);
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const DecoderLayer& b = w.dec[l];
    ggml_tensor* k = ggml_mul_mat(ctx, b.cross_k_w, enc2);
    ggml_tensor* v = ggml_add(ctx, ggml_mul_mat(ctx, b.cross_v_w, enc2), b.cross_v_b);
    const size_t off = static_cast<size_t>(d) * t * n_batch * l;
    const int64_t n = int64_t(d) * t * n_batch;
    ggml_build_forward_expand(
        g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, n, ggml_element_size(cache.cross_k) * off)));
    ggml_build_forward_expand(
        g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, n, ggml_element_size(cache.cross_v) * off)));
  }
  return g;
}

DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const Tensors& w, const HParams& hp, KvCache& cache,
                                    int32_t n_tokens, int32_t n_past, int32_t t_enc, int32_t pad, bool raw_logits,
                                    bool use_flash) {
  DecoderGraph g;
  if (!kv_step_fits("whisper decoder_kv", ctx, n_tokens, n_past, t_enc, cache.n_ctx)) return g;
  const int32_t n_kv = n_past + n_tokens;
  int32_t n_kv_pad = n_kv;
  if (pad >= 2) n_kv_pad = std::min(cache.n_ctx, (n_kv + pad - 1) / pad * pad);
  g.graph = graph_new(ctx, 8192, "whisper decoder_kv");
  if (g.graph == nullptr) return g;
  const int32_t d = hp.dec_d;
  g.token_ids = graph_new_input(ctx, GGML_TYPE_I32, "dec.token_ids", n_tokens);
  g.pos_ids = graph_new_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n_tokens);
  if (n_tokens > 1 || n_kv_pad > n_kv)
    g.causal_mask = graph_new_input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_kv_pad, n_tokens);
  const int32_t cap = cache.n_audio_cap > 0 ? cache.n_audio_cap : t_enc;
  if (cap > t_enc) g.cross_mask = graph_new_input(ctx, GGML_TYPE_F32, "dec.cross_mask", cap, n_tokens);
  ggml_tensor* causal = f16_mask(ctx, g.causal_mask);
  ggml_tensor* cross = f16_mask(ctx, g.cross_mask);
  ggml_tensor* x = ggml_add(ctx, tensor_set_name(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb"),
                            tensor_set_name(ggml_get_rows(ctx, w.dec_pos, g.pos_ids), "dec.pos_emb"));
  tensor_set_name(x, "dec.embed_sum");
  const AttentionCache ac = cache_of(cache);
  x = decoder_layers(
      ctx, x, w,
      [&](ggml_tensor* h, const DecoderLayer& b, int32_t il) {
        return whisper_build_self_attention_kv(ctx, g.graph, h, ac, causal, self_weights(b), hp.dec_heads, d, il,
                                               n_past, n_tokens, n_kv_pad, use_flash);
      },
      [&](ggml_tensor* h, const DecoderLayer& b, int32_t il) {
        return whisper_build_cross_attention_seq(ctx, h, ac, cross, cross_weights(b), hp.dec_heads, d, il, t_enc,
                                                 use_flash);
      },
      "dec.block.%zu.out");
  ggml_tensor* logits = tensor_set_name(head(ctx, w, x), "dec.logits_raw");
  if (!raw_logits) logits = tensor_set_name(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
  g.logits = logits;
  ggml_set_output(logits);
  ggml_build_forward_expand(g.graph, logits);
  return g;
}

DecoderGraph build_decoder_graph(ggml_context* ctx, const Tensors& w, const HParams& hp, int32_t seq_len, int32_t t_enc,
                                 bool use_flash) {
  DecoderGraph g;
  if (ctx == nullptr || seq_len <= 0 || t_enc <= 0) {
    log_printf(kLogError, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", static_cast<void*>(ctx),
               seq_len, t_enc);
    return g;
  }
  if (seq_len > hp.dec_positions) {
    log_printf(kLogError, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len, hp.dec_positions);
    return g;
  }
  g.graph = graph_new(ctx, 8192, "whisper decoder");
  if (g.graph == nullptr) return g;
  const int32_t d = hp.dec_d;
  g.token_ids = graph_new_input(ctx, GGML_TYPE_I32, "dec.token_ids", seq_len);
  g.encoder_out = graph_new_input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, t_enc);
  if (seq_len > 1) g.causal_mask = graph_new_input(ctx, GGML_TYPE_F32, "dec.causal_mask", seq_len, seq_len);
  ggml_tensor* causal = f16_mask(ctx, g.causal_mask);
  ggml_tensor* pos =
      seq_len == hp.dec_positions ? w.dec_pos : ggml_view_2d(ctx, w.dec_pos, d, seq_len, w.dec_pos->nb[1], 0);
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_ids), pos);
  x = decoder_layers(
      ctx, x, w,
      [&](ggml_tensor* h, const DecoderLayer& b, int32_t) {
        return whisper_build_attention_full(ctx, h, nullptr, causal, self_weights(b), hp.dec_heads, d, use_flash);
      },
      [&](ggml_tensor* h, const DecoderLayer& b, int32_t) {
        return whisper_build_attention_full(ctx, h, g.encoder_out, nullptr, cross_weights(b), hp.dec_heads, d,
                                            use_flash);
      });
  g.logits_raw = tensor_set_name(head(ctx, w, x), "dec.logits_raw");
  ggml_set_output(g.logits_raw);
  g.logits = tensor_set_name(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

StepGraph build_step_graph(ggml_context* ctx, const Tensors& w, const HParams& hp, KvCache& cache, int32_t max_n_kv,
                           int32_t t_enc, bool use_flash) {
  StepGraph g;
  if (!kv_step_window_fits("whisper step", ctx, max_n_kv, t_enc, cache.n_ctx)) return g;
  if (cache.self_v_transposed) {
    log_printf(kLogError, "whisper step: the reusable step graph writes rows; this cache holds its values transposed");
    return g;
  }
  g.graph = graph_new(ctx, 8192, "whisper step");
  if (g.graph == nullptr) return g;
  const int32_t d = hp.dec_d;
  g.n_kv = max_n_kv;
  kv_step_inputs(ctx, max_n_kv, g);
  const int32_t cap = cache.n_audio_cap > 0 ? cache.n_audio_cap : t_enc;
  if (t_enc < cap) g.cross_mask = graph_new_input(ctx, GGML_TYPE_F32, "step.cross_mask", cap, 1);
  ggml_tensor* cross = f16_mask(ctx, g.cross_mask);
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_id), ggml_get_rows(ctx, w.dec_pos, g.pos_id));
  const AttentionCache ac = cache_of(cache);
  x = decoder_layers(
      ctx, x, w,
      [&](ggml_tensor* h, const DecoderLayer& b, int32_t il) {
        return whisper_build_self_attention_step(ctx, g.graph, h, ac, g.mask, g.kv_idx, self_weights(b), hp.dec_heads,
                                                 d, il, max_n_kv, use_flash);
      },
      [&](ggml_tensor* h, const DecoderLayer& b, int32_t il) {
        return whisper_build_cross_attention_seq(ctx, h, ac, cross, cross_weights(b), hp.dec_heads, d, il, t_enc,
                                                 use_flash);
      });
  g.logits = tensor_set_name(head(ctx, w, x), "step.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Tensors& w, const HParams& hp, KvCache& cache,
                                          int32_t n_kv, int32_t t, int32_t n_batch, bool use_flash) {
  BatchedStepGraph g;
  if (!kv_batched_step_fits("whisper", ctx, n_kv, t, n_batch, use_flash)) return g;
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) return g;
  const int32_t d = hp.dec_d;
  g.n_kv = n_kv;
  g.n_batch = n_batch;
  kv_batched_step_inputs(ctx, n_kv, t, n_batch, g);
  ggml_tensor* x =
      ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.token_ids), ggml_get_rows(ctx, w.dec_pos, g.pos_ids));
  const AttentionCache ac = cache_of(cache);
  x = decoder_layers(
      ctx, x, w,
      [&](ggml_tensor* h, const DecoderLayer& b, int32_t il) {
        return whisper_build_self_attention_step_batched(ctx, g.graph, h, ac, g.self_mask, g.kv_idx, self_weights(b),
                                                         hp.dec_heads, d, il, n_kv, n_batch);
      },
      [&](ggml_tensor* h, const DecoderLayer& b, int32_t il) {
        return whisper_build_cross_attention(ctx, h, ac, g.cross_mask, cross_weights(b), hp.dec_heads, d, il, t,
                                             n_batch);
      });
  g.logits = tensor_set_name(head(ctx, w, x), "step.logits_raw_b");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

// ---- the encoder pass ------------------------------------------------------------------------------

transcribe_status ensure_sched(WhisperSession* s, const WhisperModel& m) {
  if (s->sched != nullptr) return TRANSCRIBE_OK;
  if (session_ensure_sched(s, m.weights.backends, 16384) != TRANSCRIBE_OK) {
    log_printf(kLogError, "whisper run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  backend_set_threads(s->sched, s->n_threads);
  return TRANSCRIBE_OK;
}

namespace {

bool enc_out_init(WhisperSession* s, const WhisperModel& m, int32_t d, int32_t t) {
  if (s->enc_out != nullptr && s->enc_out_d == d && s->enc_out_t == t) return true;
  teardown_buffer_free(s->enc_out_buf);
  s->enc_out_buf = nullptr;
  if (s->enc_out_ctx != nullptr) ggml_free(s->enc_out_ctx);
  s->enc_out_ctx = nullptr;
  s->enc_out = nullptr;
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  s->enc_out_ctx = ggml_init(ip);
  if (s->enc_out_ctx == nullptr) {
    log_printf(kLogError, "whisper enc_out: ggml_init failed");
    return false;
  }
  s->enc_out = ggml_new_tensor_2d(s->enc_out_ctx, GGML_TYPE_F32, d, t);
  s->enc_out_buf = ggml_backend_alloc_ctx_tensors(s->enc_out_ctx, m.weights.backends.primary);
  if (s->enc_out_buf == nullptr) {
    log_printf(kLogError, "whisper enc_out: buffer alloc failed");
    ggml_free(s->enc_out_ctx);
    s->enc_out_ctx = nullptr;
    s->enc_out = nullptr;
    return false;
  }
  s->enc_out_d = d;
  s->enc_out_t = t;
  return true;
}

}  // namespace

transcribe_status encode_window(WhisperSession* s, const WhisperModel& m, const float* mel, int32_t n_mels,
                                int32_t n_frames, bool dump, int32_t& t_enc) {
  int64_t t0 = now_us();
  if (!ensure_compute_ctx(s, kEncoderCtxBytes)) {
    log_printf(kLogError, "whisper run: ensure_compute_ctx (encoder) failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncoderGraph g = build_encoder_graph(s->graph_ctx, m.w, m.hp, n_frames, s->flash_encoder);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  const int32_t d = m.hp.enc_d_model;
  const int32_t t = n_frames / 2;
  if (!enc_out_init(s, m, d, t)) {
    log_printf(kLogError, "whisper run: enc_out_init failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_build_forward_expand(
      g.graph, ggml_cpy(s->graph_ctx, g.out, ggml_view_2d(s->graph_ctx, s->enc_out, d, t, s->enc_out->nb[1], 0)));
  s->perf[0].us += now_us() - t0;
  t0 = now_us();
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_OK) return st;
  ggml_backend_sched_reset(s->sched);
  if (!sched_reserve_logged(s->sched, g.graph, kFamily, 0, n_frames) ||
      !ggml_backend_sched_alloc_graph(s->sched, g.graph)) {
    log_printf(kLogError, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.mel_in, mel, 0, size_t(n_frames) * size_t(n_mels) * sizeof(float));
  s->perf[1].us += now_us() - t0;
  t0 = now_us();
  const ggml_status cst = ggml_backend_sched_graph_compute(s->sched, g.graph);
  if (cst != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "whisper run: encoder graph compute failed (%d)", static_cast<int>(cst));
    return TRANSCRIBE_ERR_BACKEND;
  }
  s->perf[2].us += now_us() - t0;
  s->perf[2].count += 1;
  if (dump && dump_enabled()) {
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
    dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
    dump_tensor("enc.embed.out", g.embed, "encoder.embed");
    for (size_t i = 0; i < g.blocks.size(); ++i) dump_block_output("enc", "encoder", i, g.blocks[i]);
    dump_tensor("enc.final", g.out, "encoder.final");
  }
  t_enc = t;
  s->last_t_enc = t;
  return TRANSCRIBE_OK;
}

void perf_report(const WhisperSession& s) {
  const PerfBucket* p = s.perf;
  auto ms = [&](int i) { return static_cast<double>(p[i].us) / 1000.0; };
  auto avg = [&](int i) { return p[i].count > 0 ? static_cast<double>(p[i].us) / p[i].count : 0.0; };
  auto sum = [&](int a, int b) {
    double t = 0;
    for (int i = a; i <= b; ++i) t += ms(i);
    return t;
  };
  log_printf(kLogDebug, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", s.perf_chunks,
             p[2].count, p[6].count, p[9].count, p[14].count);
  log_printf(kLogDebug, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
             sum(0, 3), ms(0), ms(1), ms(2), ms(3));
  log_printf(kLogDebug, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f", sum(4, 6),
             ms(4), ms(5), ms(6));
  log_printf(kLogDebug,
             "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
             sum(7, 11), ms(7), ms(8), ms(9), ms(10), ms(11));
  log_printf(kLogDebug,
             "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
             sum(12, 16), ms(12), ms(13), ms(14), ms(15), ms(16));
  log_printf(kLogDebug, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
             avg(12), avg(13), avg(14), avg(15), avg(16));
  const auto value = env_value("TRANSCRIBE_PERF_DEBUG");
  if (value && (value->find("cpu") != std::string::npos || value->find("all") != std::string::npos)) {
    log_printf(kLogDebug, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               ms(17), ms(18), ms(19), ms(20));
    log_printf(kLogDebug, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               ms(21), ms(22), ms(23), ms(24));
    log_printf(kLogDebug, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f", avg(21),
               avg(22), avg(23), avg(24));
  }
}

}  // namespace whisper
}  // namespace transcribe
