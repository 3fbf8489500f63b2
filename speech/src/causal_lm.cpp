#include "causal_lm.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend.h"
#include "conformer.h"
#include "core.h"
#include "run_loops.h"
#include "session.h"
#include "step_attention.h"

namespace transcribe {

namespace {

constexpr int32_t kPrefillChunkDefault = 2048;
constexpr int32_t kPrefillChunkMax = 32768;
constexpr int32_t kCapacityStep = 4096;

ggml_type kv_ggml_type(int32_t kv_type) { return kv_type == kKvTypeF16 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// Every field of `kv`: what it holds and how far it is written.
void kv_set(KvCache& kv, ggml_tensor* k, ggml_tensor* v, ggml_context* ctx, ggml_backend_buffer_t buffer,
            int32_t capacity, int32_t n_used, int32_t n_extra, int32_t n_seq) {
  kv.k = k;
  kv.v = v;
  kv.ctx = ctx;
  kv.buffer = buffer;
  kv.capacity = capacity;
  kv.n_used = n_used;
  kv.n_extra = n_extra;
  kv.n_seq = n_seq;
}

void kv_clear(KvCache& kv) { kv_set(kv, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0); }

// Hands every field of `from` to `to` (which holds nothing) and leaves `from` empty.
void kv_move(KvCache& to, KvCache& from) {
  kv_set(to, from.k, from.v, from.ctx, from.buffer, from.capacity, from.n_used, from.n_extra, from.n_seq);
  kv_clear(from);
}

bool kv_alloc(KvCache& kv, ggml_backend_t backend, int32_t capacity, int32_t head_dim, int32_t n_kv_heads,
              int32_t n_layers, int32_t kv_type, int32_t n_seq, const char* op) {
  if (kv_type != kKvTypeF32 && kv_type != kKvTypeF16) {
    log_printf(kLogError, "causal_lm %s: unsupported kv_type=%d", op, kv_type);
    return false;
  }
  if (backend == nullptr || capacity < 1 || head_dim < 1 || n_kv_heads < 1 || n_layers < 1 || n_seq < 1) {
    log_printf(kLogError, "causal_lm %s: bad geometry (capacity=%d head_dim=%d n_kv_heads=%d n_layers=%d n_seq=%d)", op,
               capacity, head_dim, n_kv_heads, n_layers, n_seq);
    return false;
  }
  causal_lm_kv_free(kv);
  ggml_init_params ip{};
  ip.mem_size = 2 * ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) {
    log_printf(kLogError, "causal_lm %s: ggml_init failed", op);
    return false;
  }
  const int64_t n = static_cast<int64_t>(head_dim) * n_kv_heads * capacity * n_layers * n_seq;
  const ggml_type type = kv_ggml_type(kv_type);
  ggml_tensor* k = ggml_new_tensor_1d(ctx, type, n);
  ggml_tensor* v = ggml_new_tensor_1d(ctx, type, n);
  ggml_set_name(k, n_seq > 1 ? "kv_self_k_batched" : "kv_self_k");
  ggml_set_name(v, n_seq > 1 ? "kv_self_v_batched" : "kv_self_v");
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buf == nullptr) {
    log_printf(kLogError, "causal_lm %s: buffer alloc failed", op);
    ggml_free(ctx);
    return false;
  }
  ggml_backend_buffer_clear(buf, 0);
  kv_set(kv, k, v, ctx, buf, capacity, 0, 0, n_seq);
  return true;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) { return mul_mat_f32prec(ctx, w, x); }

ggml_tensor* rms_norm_scaled(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Node labels "causal_lm.<layer>.<stage>", so a debug dump can pick out one layer.
ggml_tensor* label(ggml_tensor* t, int32_t il, const char* stage) {
  ggml_format_name(t, "causal_lm.%d.%s", il, stage);
  return t;
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const CausalLmHParams& hp) {
  return ggml_rope_ext(ctx, x, positions, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.n_ctx_train, hp.rope_freq_base,
                       1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Where the cache write goes.
enum class Write { FromZero, AtRows };

struct BlockGeometry {
  int64_t t = 0;     // new positions per sequence
  int64_t b = 1;     // sequences in x
  int64_t n_kv = 0;  // positions attended
  int32_t seq = 0;   // first cache sequence of x
  Write write = Write::FromZero;
  ggml_tensor* rows = nullptr;
  bool flash = false;
  bool last_only = false;
  const char* op = "";
};

// A block whose new rows are written at the given row indices, sequences starting at cache block 0.
BlockGeometry at_rows(int64_t t, int64_t b, int64_t n_kv, ggml_tensor* rows, bool flash, const char* op) {
  BlockGeometry g;
  g.t = t;
  g.b = b;
  g.n_kv = n_kv;
  g.write = Write::AtRows;
  g.rows = rows;
  g.flash = flash;
  g.op = op;
  return g;
}

bool weights_ok(const CausalLmLayer& w, const CausalLmHParams& hp, const ggml_tensor* x) {
  for (const ggml_tensor* t : {w.attn_norm, w.ffn_norm, w.wq, w.wk, w.wv, w.wo, w.down}) {
    if (t == nullptr) return false;
  }
  const bool packed = w.gate_up != nullptr;
  if (!packed && (w.gate == nullptr || w.up == nullptr)) return false;
  const bool ffn_ok = packed ? w.gate_up->ne[1] % 2 == 0 && w.down->ne[0] * 2 == w.gate_up->ne[1]
                             : w.gate->ne[1] == w.down->ne[0] && w.up->ne[1] == w.down->ne[0];
  const int64_t q_width = static_cast<int64_t>(hp.n_heads) * hp.head_dim;
  const int64_t kv_width = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim;
  if (w.qkv != nullptr && (w.qkv->ne[0] != w.wq->ne[0] || w.qkv->ne[1] != q_width + 2 * kv_width)) return false;
  return x != nullptr && w.wq->ne[0] == x->ne[0] && w.wq->ne[1] == q_width && w.wk->ne[1] == kv_width &&
         w.wv->ne[1] == kv_width && w.wo->ne[0] == q_width && ffn_ok;
}

bool geometry_ok(const BlockGeometry& g, const CausalLmLayer& w, const CausalLmHParams& hp, const KvCache& kv,
                 int32_t il, ggml_tensor* x, ggml_tensor* kq_mask, ggml_tensor* positions) {
  const bool ok =
      weights_ok(w, hp, x) && kq_mask != nullptr && kq_mask->type == GGML_TYPE_F16 && kq_mask->ne[0] == g.n_kv &&
      kv.k != nullptr && kv.v != nullptr && hp.head_dim > 0 && hp.n_kv_heads > 0 && hp.n_heads % hp.n_kv_heads == 0 &&
      hp.n_heads >= hp.n_kv_heads && g.t > 0 && g.n_kv > 0 && g.n_kv <= kv.capacity && il >= 0 && g.seq >= 0 &&
      g.seq + g.b <= kv.n_seq && x != nullptr && x->ne[1] == g.t && x->ne[2] == g.b && positions != nullptr &&
      ggml_nelements(positions) == g.t * g.b && (g.write == Write::FromZero ? g.t <= kv.capacity : g.rows != nullptr);
  if (!ok) {
    log_printf(kLogError, "causal_lm %s: bad geometry (T=%lld B=%lld n_kv=%lld capacity=%d layer=%d)", g.op,
               static_cast<long long>(g.t), static_cast<long long>(g.b), static_cast<long long>(g.n_kv), kv.capacity,
               il);
  }
  return ok;
}

// Writes the new rows of one of the cache tensors; the write is expanded into the graph before the read.
void cache_write(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* cache, ggml_tensor* cur, const KvCache& kv,
                 int32_t il, const BlockGeometry& g) {
  const int64_t gsz = ggml_nelements(cur) / (g.t * g.b);
  const size_t row = static_cast<size_t>(gsz) * ggml_type_size(cache->type);
  const size_t seq_stride = row * static_cast<size_t>(kv.capacity);
  const size_t layer_off = static_cast<size_t>(il) * static_cast<size_t>(kv.n_seq) * seq_stride;
  if (g.write == Write::FromZero) {
    ggml_tensor* dst = ggml_view_1d(ctx, cache, g.t * g.b * gsz, layer_off + static_cast<size_t>(g.seq) * seq_stride);
    ggml_build_forward_expand(gf, ggml_cpy(ctx, cur, dst));
    return;
  }
  ggml_tensor* dst = ggml_view_3d(ctx, cache, gsz, kv.capacity, g.b, row, seq_stride,
                                  layer_off + static_cast<size_t>(g.seq) * seq_stride);
  // cur is [head_dim, heads, T * B] with the heads of one position together (a view of a fused product may
  // have a wider position stride).
  ggml_tensor* src = ggml_view_3d(ctx, cur, gsz, g.t, g.b, cur->nb[2], cur->nb[2] * static_cast<size_t>(g.t), 0);
  ggml_tensor* rows = g.rows;
  if (ggml_n_dims(rows) < 2 && g.b > 1) rows = ggml_reshape_2d(ctx, rows, g.t, g.b);
  ggml_build_forward_expand(gf, ggml_set_rows(ctx, dst, src, rows));
}

// [head_dim, n_kv, n_kv_heads, B] view of the layer's block.
ggml_tensor* cache_read(ggml_context* ctx, ggml_tensor* cache, const KvCache& kv, int32_t il, const CausalLmHParams& hp,
                        const BlockGeometry& g) {
  const size_t ts = ggml_type_size(cache->type);
  const size_t row = static_cast<size_t>(hp.head_dim) * static_cast<size_t>(hp.n_kv_heads) * ts;
  const size_t seq_stride = row * static_cast<size_t>(kv.capacity);
  const size_t off =
      (static_cast<size_t>(il) * static_cast<size_t>(kv.n_seq) + static_cast<size_t>(g.seq)) * seq_stride;
  return ggml_view_4d(ctx, cache, hp.head_dim, g.n_kv, hp.n_kv_heads, g.b, row, static_cast<size_t>(hp.head_dim) * ts,
                      seq_stride, off);
}

// Each kv head repeated for the query heads it serves: a [head_dim, n_kv, n_kv_heads] view becomes a
// contiguous [head_dim, n_kv, n_heads] (query head j reads kv head j / (n_heads / n_kv_heads)).
ggml_tensor* repeat_kv(ggml_context* ctx, ggml_tensor* view, const CausalLmHParams& hp) {
  ggml_tensor* c = ggml_cont(ctx, view);
  const int64_t r = hp.n_heads / hp.n_kv_heads;
  if (r == 1) return ggml_reshape_3d(ctx, c, c->ne[0], c->ne[1], hp.n_heads);
  ggml_tensor* c4 = ggml_reshape_4d(ctx, c, c->ne[0], c->ne[1], 1, hp.n_kv_heads);
  ggml_tensor* rep = ggml_repeat_4d(ctx, c4, c->ne[0], c->ne[1], r, hp.n_kv_heads);
  return ggml_reshape_3d(ctx, rep, c->ne[0], c->ne[1], hp.n_heads);
}

ggml_tensor* block(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                   const CausalLmHParams& hp, const KvCache& kv, int32_t il, ggml_tensor* kq_mask,
                   ggml_tensor* positions, const BlockGeometry& g) {
  if (!geometry_ok(g, w, hp, kv, il, x, kq_mask, positions)) return nullptr;
  const int64_t hd = hp.head_dim, nh = hp.n_heads, nkv = hp.n_kv_heads, tb = g.t * g.b;

  ggml_tensor* h = rms_norm_scaled(ctx, x, w.attn_norm, hp.rms_eps);
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
  bool roped = false;
  if (w.qkv != nullptr) {
    // One product for the three projections; without head norms q and k lie next to each other in it and
    // take one rotation.
    ggml_tensor* qkv = linear(ctx, w.qkv, h);  // [(nh + 2 nkv) hd, tb]
    // Heads n from `first` of a source whose heads lie `head` bytes and whose positions `pos` bytes apart.
    auto heads = [&](ggml_tensor* t, size_t head, size_t pos, int64_t n, int64_t first) {
      return ggml_view_3d(ctx, t, hd, n, tb, head, pos, static_cast<size_t>(first) * head);
    };
    ggml_tensor* src = qkv;
    size_t head = static_cast<size_t>(hd) * ggml_element_size(qkv), pos = qkv->nb[1];
    v = heads(qkv, head, pos, nkv, nh + nkv);
    if (w.q_norm == nullptr && w.k_norm == nullptr) {
      src = rope(ctx, heads(qkv, head, pos, nh + nkv, 0), positions, hp);
      head = src->nb[1];
      pos = src->nb[2];
      roped = true;
    }
    q = heads(src, head, pos, nh, 0);
    k = heads(src, head, pos, nkv, nh);
  } else {
    q = ggml_reshape_3d(ctx, linear(ctx, w.wq, h), hd, nh, tb);
    k = ggml_reshape_3d(ctx, linear(ctx, w.wk, h), hd, nkv, tb);
    v = ggml_reshape_3d(ctx, linear(ctx, w.wv, h), hd, nkv, tb);
  }
  if (!roped) {
    if (w.q_norm != nullptr) q = rms_norm_scaled(ctx, q, w.q_norm, hp.rms_eps);
    if (w.k_norm != nullptr) k = rms_norm_scaled(ctx, k, w.k_norm, hp.rms_eps);
    q = rope(ctx, q, positions, hp);
    k = rope(ctx, k, positions, hp);
  }
  label(q, il, "q");
  label(k, il, "k");
  label(v, il, "v");

  cache_write(ctx, gf, kv.k, k, kv, il, g);
  cache_write(ctx, gf, kv.v, v, kv, il, g);
  ggml_tensor* kr = cache_read(ctx, kv.k, kv, il, hp, g);
  ggml_tensor* vr = cache_read(ctx, kv.v, kv, il, hp, g);

  const float scale = hp.attn_scale > 0.0f ? hp.attn_scale : 1.0f / std::sqrt(static_cast<float>(hd));
  // [head_dim, T, n_heads, B]
  ggml_tensor* qp = ggml_permute(
      ctx, ggml_view_4d(ctx, q, hd, nh, g.t, g.b, q->nb[1], q->nb[2], q->nb[2] * static_cast<size_t>(g.t), 0), 0, 2, 1,
      3);
  ggml_tensor* attn = nullptr;
  const size_t kv_ts = ggml_type_size(kv.k->type);
  const size_t kv_row = static_cast<size_t>(hd * nkv) * kv_ts;
  // [head_dim, n_kv, n_kv_heads] of cache sequence `seq`.
  auto seq_heads = [&](ggml_tensor* cache, int64_t seq) {
    const size_t off = (static_cast<size_t>(il) * static_cast<size_t>(kv.n_seq) + static_cast<size_t>(seq)) * kv_row *
                       static_cast<size_t>(kv.capacity);
    return ggml_view_3d(ctx, cache, hd, g.n_kv, nkv, kv_row, static_cast<size_t>(hd) * kv_ts, off);
  };
  const bool batched_step = g.flash && g.t == 1 && g.b > 1 && nh > nkv && kq_mask->ne[1] >= g.b &&
                            step_attention_cpu(kv.buffer, seq_heads(kv.k, g.seq), seq_heads(kv.v, g.seq));
  if (batched_step) {
    // One token of each of several sequences takes the single step's kernel sequence by sequence, so a batched
    // step gives each sequence the single step's sums (ggml's kernel rounds the query and the sums to F16).
    for (int64_t bi = 0; bi < g.b; ++bi) {
      ggml_tensor* qb = ggml_view_2d(ctx, q, hd, nh, q->nb[1], static_cast<size_t>(bi) * q->nb[2]);
      ggml_tensor* mb = ggml_view_1d(ctx, kq_mask, g.n_kv, static_cast<size_t>(bi) * kq_mask->nb[1]);
      ggml_tensor* one = step_attention(ctx, qb, seq_heads(kv.k, g.seq + bi), seq_heads(kv.v, g.seq + bi), mb, scale);
      if (one == nullptr) return nullptr;
      attn = attn == nullptr ? one : ggml_concat(ctx, attn, one, 1);
    }
    attn = ggml_reshape_3d(ctx, attn, hd * nh, 1, g.b);
  } else if (g.flash && g.t == 1 && g.b == 1 && nh > nkv) {
    // One token of one sequence. For ggml's kernel the query heads sharing a kv head go in dimension 2 and the
    // kv heads in 3, so it gives every thread whole heads over all live positions. With one query row and the
    // heads in dimension 2 it would split the positions evenly instead, and the threads whose share lies past
    // the live positions would wait.
    const size_t ts = ggml_type_size(kv.k->type);
    const size_t row = static_cast<size_t>(hd * nkv) * ts;
    const size_t off = (static_cast<size_t>(il) * static_cast<size_t>(kv.n_seq) + static_cast<size_t>(g.seq)) * row *
                       static_cast<size_t>(kv.capacity);
    auto grouped = [&](ggml_tensor* cache) {
      return ggml_view_4d(ctx, cache, hd, g.n_kv, 1, nkv, row, row * static_cast<size_t>(g.n_kv),
                          static_cast<size_t>(hd) * ts, off);
    };
    ggml_tensor* kg = grouped(kv.k);
    ggml_tensor* vg = grouped(kv.v);
    if (step_attention_cpu(kv.buffer, kg, vg)) {
      // On the CPU our kernel takes a kv head's query heads together (its rows are read once for all of them)
      // and skips the closed positions; its output has the same head order.
      auto heads = [&](ggml_tensor* t) { return ggml_view_3d(ctx, t, hd, g.n_kv, nkv, t->nb[1], t->nb[3], 0); };
      attn = step_attention(ctx, ggml_view_2d(ctx, q, hd, nh, q->nb[1], 0), heads(kg), heads(vg), kq_mask, scale);
    } else {
      ggml_tensor* q4 =
          ggml_view_4d(ctx, q, hd, 1, nh / nkv, nkv, q->nb[2], q->nb[1], q->nb[1] * static_cast<size_t>(nh / nkv), 0);
      attn = ggml_flash_attn_ext(ctx, q4, kg, vg, kq_mask, scale, 0.0f, 0.0f);  // [hd, r, 1, nkv]
    }
    if (attn == nullptr) return nullptr;
    attn = ggml_reshape_3d(ctx, attn, hd * nh, 1, 1);
  } else if (g.flash) {
    ggml_tensor* mask = kq_mask;
    if (mask != nullptr && g.b > 1 && mask->ne[3] == 1 && mask->ne[2] == 1 && ggml_n_dims(mask) <= 2 &&
        mask->ne[1] == g.b && g.t == 1) {
      mask = ggml_reshape_4d(ctx, mask, mask->ne[0], 1, 1, g.b);  // one row per sequence
    }
    attn = ggml_flash_attn_ext(ctx, qp, kr, vr, mask, scale, 0.0f, 0.0f);  // [hd, nh, T, B]
    attn = ggml_reshape_3d(ctx, attn, hd * nh, g.t, g.b);
  } else {
    ggml_tensor* kc = repeat_kv(ctx, kr, hp);  // [hd, n_kv, nh]
    ggml_tensor* vc = repeat_kv(ctx, vr, hp);
    ggml_tensor* scores = ggml_mul_mat(ctx, kc, qp);  // [n_kv, T, nh]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, kq_mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, vc));  // [n_kv, hd, nh]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, probs);              // [hd, T, nh]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));       // [hd, nh, T]
    attn = ggml_reshape_3d(ctx, o, hd * nh, g.t, 1);
  }
  auto branch = [&](ggml_tensor* t) { return hp.residual_scale == 1.0f ? t : ggml_scale(ctx, t, hp.residual_scale); };
  x = label(ggml_add(ctx, x, branch(linear(ctx, w.wo, label(attn, il, "attn")))), il, "after_attn");
  if (g.last_only && g.t > 1) {
    x = ggml_cont(
        ctx, ggml_view_3d(ctx, x, x->ne[0], 1, x->ne[2], x->nb[1], x->nb[2], static_cast<size_t>(g.t - 1) * x->nb[1]));
  }
  ggml_tensor* f = rms_norm_scaled(ctx, x, w.ffn_norm, hp.rms_eps);
  if (w.ffn_scale != nullptr) f = ggml_mul(ctx, f, w.ffn_scale);
  ggml_tensor* gu = w.gate_up != nullptr ? ggml_swiglu(ctx, linear(ctx, w.gate_up, f))
                                         : ggml_mul(ctx, ggml_silu(ctx, linear(ctx, w.gate, f)), linear(ctx, w.up, f));
  return label(ggml_add(ctx, x, branch(linear(ctx, w.down, gu))), il, "out");
}

}  // namespace

KvCache::~KvCache() { causal_lm_kv_free(*this); }

bool kv_init(KvCache& kv, ggml_backend_t backend, int32_t capacity, int32_t head_dim, int32_t n_kv_heads,
             int32_t n_layers, int32_t kv_type) {
  return kv_alloc(kv, backend, capacity, head_dim, n_kv_heads, n_layers, kv_type, 1, "kv_init");
}

transcribe_status kv_init_for_session(KvCache& kv, ggml_backend_t backend, int32_t capacity, int32_t head_dim,
                                      int32_t n_kv_heads, int32_t n_layers, int32_t kv_type, const char* family) {
  if (kv_init(kv, backend, capacity, head_dim, n_kv_heads, n_layers, kv_type)) return TRANSCRIBE_OK;
  return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                          "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d "
                          "layers) — out of memory.",
                          family, capacity, n_kv_heads, head_dim, n_layers);
}

bool kv_init_batched(KvCache& kv, ggml_backend_t backend, int32_t capacity, int32_t head_dim, int32_t n_kv_heads,
                     int32_t n_layers, int32_t kv_type, int32_t n_seq) {
  if (n_seq <= 1) return kv_init(kv, backend, capacity, head_dim, n_kv_heads, n_layers, kv_type);
  return kv_alloc(kv, backend, capacity, head_dim, n_kv_heads, n_layers, kv_type, n_seq, "kv_init_batched");
}

bool causal_lm_kv_grow(KvCache& kv, ggml_backend_t backend, int32_t new_capacity, int32_t head_dim, int32_t n_kv_heads,
                       int32_t n_layers) {
  if (kv.k == nullptr || kv.v == nullptr || kv.n_seq > 1 || kv.capacity >= new_capacity) return false;
  const int32_t kv_type = kv.k->type == GGML_TYPE_F16 ? kKvTypeF16 : kKvTypeF32;
  KvCache grown;
  if (!kv_init(grown, backend, new_capacity, head_dim, n_kv_heads, n_layers, kv_type)) return false;
  const int32_t keep = kv.n_used < kv.capacity ? kv.n_used : kv.capacity;
  if (keep > 0) {
    const size_t row = static_cast<size_t>(head_dim) * static_cast<size_t>(n_kv_heads) * ggml_type_size(kv.k->type);
    const size_t bytes = row * static_cast<size_t>(keep);
    std::vector<uint8_t> host(bytes);
    for (int32_t l = 0; l < n_layers; ++l) {
      const size_t from = row * static_cast<size_t>(kv.capacity) * static_cast<size_t>(l);
      const size_t to = row * static_cast<size_t>(new_capacity) * static_cast<size_t>(l);
      for (auto [src, dst] : {std::pair{kv.k, grown.k}, std::pair{kv.v, grown.v}}) {
        ggml_backend_tensor_get(src, host.data(), from, bytes);
        ggml_backend_tensor_set(dst, host.data(), to, bytes);
      }
    }
  }
  grown.n_used = kv.n_used;
  grown.n_extra = kv.n_extra;
  causal_lm_kv_free(kv);
  kv_move(kv, grown);
  return true;
}

void causal_lm_kv_free(KvCache& kv) {
  if (kv.buffer != nullptr) ggml_backend_buffer_free(kv.buffer);
  if (kv.ctx != nullptr) ggml_free(kv.ctx);
  kv_clear(kv);
}

void causal_lm_kv_free_batched(KvCache& kv) { causal_lm_kv_free(kv); }

int32_t causal_lm_kv_capacity(int32_t need, int32_t maximum) {
  if (maximum < 1) return 0;
  int64_t cap = 0;
  if (need > kCapacityStep) {
    cap = (static_cast<int64_t>(need) + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  } else {
    cap = need <= 1024 ? 1024 : (need <= 2048 ? 2048 : 4096);
  }
  return cap < maximum ? static_cast<int32_t>(cap) : maximum;
}

int32_t causal_lm_prefill_chunk() {
  const char* text = std::getenv("TRANSCRIBE_PREFILL_CHUNK");
  if (text == nullptr || text[0] == '\0') return kPrefillChunkDefault;
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  const bool in_range = errno == 0 && value >= 1 && value <= kPrefillChunkMax;
  if (in_range) return static_cast<int32_t>(value);
  log_printf(kLogWarn, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) — using %d", text, kPrefillChunkMax,
             kPrefillChunkDefault);
  return kPrefillChunkDefault;
}

bool causal_lm_prefill_mask(ggml_fp16_t* out, int32_t max_n_kv, int32_t t_chunk, int32_t n_past) {
  if (out == nullptr || max_n_kv <= 0 || t_chunk <= 0 || n_past < 0 ||
      static_cast<int64_t>(max_n_kv) < static_cast<int64_t>(t_chunk) + n_past) {
    log_printf(kLogError, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv, t_chunk,
               n_past);
    return false;
  }
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
  for (int32_t i = 0; i < t_chunk; ++i) {
    ggml_fp16_t* row = out + static_cast<size_t>(i) * static_cast<size_t>(max_n_kv);
    for (int32_t j = 0; j < max_n_kv; ++j) row[j] = j <= n_past + i ? open : closed;
  }
  return true;
}

void causal_lm_flash_enabled(bool& a, bool& b) {
  if (env_flag("TRANSCRIBE_NO_FLASH")) a = b = false;
  if (env_flag("TRANSCRIBE_FORCE_FLASH")) a = b = true;
}

ggml_tensor* causal_lm_block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                                     const CausalLmHParams& hp, const KvCache& kv, int32_t il, int32_t t,
                                     ggml_tensor* kq_mask, ggml_tensor* positions, const CausalLmBlockFlags& flags) {
  BlockGeometry g;
  g.t = t;
  g.n_kv = t;
  g.seq = flags.seq;
  g.write = Write::FromZero;
  g.flash = flags.flash;
  g.last_only = flags.last_only;
  g.op = "block_prefill";
  if (flags.n_seq != kv.n_seq) {
    log_printf(kLogError, "causal_lm block_prefill: sequence count %d does not match the cache (%d)", flags.n_seq,
               kv.n_seq);
    return nullptr;
  }
  return block(ctx, gf, x, w, hp, kv, il, kq_mask, positions, g);
}

ggml_tensor* causal_lm_block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                                  const CausalLmHParams& hp, const KvCache& kv, int32_t il, int32_t n_kv,
                                  ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  return causal_lm_block_kv_view(ctx, gf, x, w, hp, kv, il, 1, n_kv, kq_mask, positions, rows, flash);
}

ggml_tensor* causal_lm_block_kv_view(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                                     const CausalLmHParams& hp, const KvCache& kv, int32_t il, int32_t t, int32_t n_kv,
                                     ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  const BlockGeometry g = at_rows(t, 1, n_kv, rows, flash, t == 1 ? "block_step" : "block_kv_view");
  return block(ctx, gf, x, w, hp, kv, il, kq_mask, positions, g);
}

namespace {

// t rows of each of n_seq sequences over n_kv cache positions; flash attention only, else `refusal` is logged.
ggml_tensor* block_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                           const CausalLmHParams& hp, const KvCache& kv, int32_t il, int32_t t, int32_t n_seq,
                           int32_t n_kv, ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* rows, bool flash,
                           const char* name, const char* refusal) {
  if (!flash) {
    log_printf(kLogError, "%s", refusal);
    return nullptr;
  }
  const BlockGeometry g = at_rows(t, n_seq, n_kv, rows, true, name);
  return block(ctx, gf, x, w, hp, kv, il, kq_mask, positions, g);
}

}  // namespace

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                                   const CausalLmHParams& hp, const KvCache& kv, int32_t il, int32_t t, int32_t n_seq,
                                   ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  return block_batched(ctx, gf, x, w, hp, kv, il, t, n_seq, t, kq_mask, positions, rows, flash, "block_prefill_batched",
                       "causal_lm block_prefill_batched: non-flash unsupported");
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                                const CausalLmHParams& hp, const KvCache& kv, int32_t il, int32_t n_kv, int32_t n_seq,
                                ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  return block_batched(ctx, gf, x, w, hp, kv, il, 1, n_seq, n_kv, kq_mask, positions, rows, flash, "block_step_batched",
                       "causal_lm block_step_batched: non-flash path unsupported");
}

// ---------------------------------------------------------------------------------------------------------
// Gate and up packing.

namespace {

enum AliasReason {
  kReasonDisabled,
  kReasonBuffers,
  kReasonView,
  kReasonContiguous,
  kReasonAdjacent,
  kReasonMapping,
  kReasonPadded,
  kReasonShape,
  kReasonCount,
};

constexpr const char* kReasonTexts[kReasonCount] = {
    "disabled by TRANSCRIBE_NO_GATE_UP_ALIAS",
    "gate/up in different buffers",
    "gate/up is a view",
    "gate/up not contiguous",
    "up does not follow gate",
    "mapping split into several views",
    "padded tensor storage",
    "types or widths differ",
};

// "reason xN, ..." over the counted reasons; `disabled` and `adjacent` name those cases for the caller's switch
// and parts.
std::string reason_list(const size_t (&counts)[kReasonCount], const char* disabled, const char* adjacent) {
  std::string reasons;
  for (int r = 0; r < kReasonCount; ++r) {
    if (counts[r] == 0) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons += r == kReasonAdjacent ? adjacent : (r == kReasonDisabled ? disabled : kReasonTexts[r]);
    reasons += " x" + std::to_string(counts[r]);
  }
  return reasons;
}

// -1 when the packed tensor can share the storage of `parts` (each directly after the one before), else the first
// reason it cannot.
int alias_reason(bool disabled, const std::vector<const ggml_tensor*>& parts, const ggml_tensor* packed) {
  if (disabled) return kReasonDisabled;
  const ggml_tensor* first = parts.front();
  for (const ggml_tensor* p : parts) {
    if (first->buffer == nullptr || p->buffer != first->buffer || p->data == nullptr) return kReasonBuffers;
  }
  for (const ggml_tensor* p : parts) {
    if (p->view_src != nullptr) return kReasonView;
  }
  for (const ggml_tensor* p : parts) {
    if (!ggml_is_contiguous(p)) return kReasonContiguous;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    const char* end = static_cast<const char*>(parts[i - 1]->data) + ggml_nbytes(parts[i - 1]);
    if (static_cast<const char*>(parts[i]->data) != end) return kReasonAdjacent;
  }
  // A weight buffer is one mapped region: the packed span must not leave it.
  const char* base = static_cast<const char*>(ggml_backend_buffer_get_base(first->buffer));
  const size_t size = ggml_backend_buffer_get_size(first->buffer);
  const char* begin = static_cast<const char*>(first->data);
  if (begin < base || begin + ggml_nbytes(packed) > base + size) return kReasonMapping;
  if (ggml_backend_buffer_get_alloc_size(first->buffer, packed) != ggml_nbytes(packed)) return kReasonPadded;
  return -1;
}

// A context for the metadata of `n` packed tensors; nullptr, logged as "<name>: <what> ggml_init failed", when it
// cannot be made.
ggml_context* pack_context(size_t n, const char* name, const char* what) {
  ggml_init_params ip{};
  ip.mem_size = n * ggml_tensor_overhead() + 1024;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) log_printf(kLogError, "%s: %s ggml_init failed", name, what);
  return ctx;
}

}  // namespace

transcribe_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                               const std::vector<GateUpEntry>& entries, GateUpStorage& out, const char* name) {
  if (name == nullptr) name = "causal_lm";
  if (backend == nullptr || hidden <= 0 || intermediate <= 0 || entries.empty()) {
    log_printf(kLogError, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, hidden, intermediate,
               entries.size());
    return TRANSCRIBE_ERR_GGUF;
  }
  ggml_context* ctx = pack_context(entries.size(), name, "pack_gate_up");
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  auto fail = [&](transcribe_status status, ggml_backend_buffer_t buf) {
    if (buf != nullptr) ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    return status;
  };
  std::vector<ggml_tensor*> packed(entries.size(), nullptr);
  for (size_t i = 0; i < entries.size(); ++i) {
    const GateUpEntry& e = entries[i];
    if (e.gate == nullptr || e.up == nullptr || e.slot == nullptr) {
      log_printf(kLogError, "%s: pack_gate_up entry %zu has null member", name, i);
      return fail(TRANSCRIBE_ERR_GGUF, nullptr);
    }
    if (e.gate->type != e.up->type) {
      log_printf(kLogError, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i,
                 static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
      return fail(TRANSCRIBE_ERR_GGUF, nullptr);
    }
    ggml_tensor* t = ggml_new_tensor_2d(ctx, e.gate->type, hidden, 2 * static_cast<int64_t>(intermediate));
    if (t == nullptr) {
      log_printf(kLogError, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, nullptr);
    }
    if (ggml_nbytes(t) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
      log_printf(kLogError, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", name, i, ggml_nbytes(t),
                 ggml_nbytes(e.gate), ggml_nbytes(e.up));
      return fail(TRANSCRIBE_ERR_GGUF, nullptr);
    }
    std::string label = std::string(ggml_get_name(e.gate)) + "+up";
    ggml_set_name(t, label.c_str());
    packed[i] = t;
  }

  const bool disabled = env_flag("TRANSCRIBE_NO_GATE_UP_ALIAS");
  size_t reason_counts[kReasonCount] = {};
  size_t n_aliased = 0, n_copied = 0;
  size_t aliased_bytes = 0;
  std::vector<bool> copy(entries.size(), false);
  for (size_t i = 0; i < entries.size(); ++i) {
    const int reason = alias_reason(disabled, {entries[i].gate, entries[i].up}, packed[i]);
    if (reason >= 0) {
      ++reason_counts[reason];
      copy[i] = true;
      ++n_copied;
      continue;
    }
    if (ggml_backend_tensor_alloc(entries[i].gate->buffer, packed[i], entries[i].gate->data) != GGML_STATUS_SUCCESS) {
      log_printf(kLogError, "%s: pack_gate_up could not alias gate/up at block %zu", name, i);
      return fail(TRANSCRIBE_ERR_BACKEND, nullptr);
    }
    ++n_aliased;
    aliased_bytes += ggml_nbytes(packed[i]);
  }

  ggml_backend_buffer_t buf = nullptr;
  if (n_copied > 0) {
    buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buf == nullptr) {
      log_printf(kLogError, "%s: pack_gate_up backend buffer alloc failed", name);
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, nullptr);
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> host;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!copy[i]) continue;
      const size_t gate_bytes = ggml_nbytes(entries[i].gate), up_bytes = ggml_nbytes(entries[i].up);
      host.resize(gate_bytes + up_bytes);
      ggml_backend_tensor_get(entries[i].gate, host.data(), 0, gate_bytes);
      ggml_backend_tensor_get(entries[i].up, host.data() + gate_bytes, 0, up_bytes);
      ggml_backend_tensor_set(packed[i], host.data(), 0, host.size());
    }
  }

  const std::string reasons = reason_list(reason_counts, kReasonTexts[kReasonDisabled], kReasonTexts[kReasonAdjacent]);
  if (n_aliased > 0) {
    log_printf(kLogInfo, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", name, n_aliased,
               entries.size(), static_cast<double>(aliased_bytes) / (1024.0 * 1024.0), n_copied > 0 ? "; copied " : "",
               n_copied > 0 ? reasons.c_str() : "");
  } else {
    log_printf(kLogInfo, "%s: gate+up packed by copying (%zu blocks; %s)", name, entries.size(), reasons.c_str());
  }
  for (size_t i = 0; i < entries.size(); ++i) *entries[i].slot = packed[i];
  out.ctx = ctx;
  out.buffer = buf;
  return TRANSCRIBE_OK;
}

transcribe_status pack_qkv(const std::vector<QkvEntry>& entries, GateUpStorage& out, const char* name) {
  if (name == nullptr) name = "causal_lm";
  ggml_context* ctx = pack_context(entries.size(), name, "pack_qkv");
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const bool disabled = env_flag("TRANSCRIBE_NO_QKV_FUSE");
  size_t reason_counts[kReasonCount] = {};
  std::vector<std::pair<ggml_tensor**, ggml_tensor*>> fused;
  for (size_t i = 0; i < entries.size(); ++i) {
    const QkvEntry& e = entries[i];
    if (e.q == nullptr || e.k == nullptr || e.v == nullptr || e.slot == nullptr) {
      log_printf(kLogError, "%s: pack_qkv entry %zu has null member", name, i);
      ggml_free(ctx);
      return TRANSCRIBE_ERR_GGUF;
    }
    ggml_tensor* t = nullptr;
    const bool same = e.q->type == e.k->type && e.q->type == e.v->type && e.q->ne[0] == e.k->ne[0] &&
                      e.q->ne[0] == e.v->ne[0] && ggml_n_dims(e.q) == 2 && ggml_n_dims(e.k) == 2 &&
                      ggml_n_dims(e.v) == 2;
    if (same) t = ggml_new_tensor_2d(ctx, e.q->type, e.q->ne[0], e.q->ne[1] + e.k->ne[1] + e.v->ne[1]);
    if (t == nullptr || ggml_nbytes(t) != ggml_nbytes(e.q) + ggml_nbytes(e.k) + ggml_nbytes(e.v)) {
      ++reason_counts[kReasonShape];
      continue;
    }
    if (const int reason = alias_reason(disabled, {e.q, e.k, e.v}, t); reason >= 0) {
      ++reason_counts[reason];
      continue;
    }
    if (ggml_backend_tensor_alloc(e.q->buffer, t, e.q->data) != GGML_STATUS_SUCCESS) {
      log_printf(kLogError, "%s: pack_qkv could not alias q/k/v at block %zu", name, i);
      ggml_free(ctx);
      return TRANSCRIBE_ERR_BACKEND;
    }
    const std::string label = std::string(ggml_get_name(e.q)) + "+kv";
    ggml_set_name(t, label.c_str());
    fused.emplace_back(e.slot, t);
  }
  const std::string reasons =
      reason_list(reason_counts, "disabled by TRANSCRIBE_NO_QKV_FUSE", "k or v does not follow q");
  log_printf(kLogInfo, "%s: q/k/v fused into one product for %zu/%zu blocks%s%s", name, fused.size(), entries.size(),
             reasons.empty() ? "" : "; separate: ", reasons.c_str());
  for (auto [slot, t] : fused) *slot = t;
  out.ctx = ctx;
  out.buffer = nullptr;
  return TRANSCRIBE_OK;
}

void gate_up_storage_free(GateUpStorage& storage) {
  if (storage.buffer != nullptr) teardown_buffer_free(storage.buffer);
  if (storage.ctx != nullptr) ggml_free(storage.ctx);
  storage.buffer = nullptr;
  storage.ctx = nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Batched greedy decoding.

transcribe_status causal_lm_decode_batched(SessionCore* s, ggml_backend_sched_t sched, const DecodeStepInputs& in,
                                           int32_t n_seq, int32_t max_n_kv, int32_t end_token, int32_t max_new_tokens,
                                           const DecodeBatchState& state, std::vector<std::vector<int32_t>>& outputs,
                                           DecodeStats* stats, std::vector<uint8_t>& outcomes) {
  const size_t n = n_seq > 0 ? static_cast<size_t>(n_seq) : 0;
  if (sched == nullptr || in.graph == nullptr || in.tokens == nullptr || in.positions == nullptr ||
      in.rows == nullptr || in.mask == nullptr || in.next_tokens == nullptr || n_seq < 1 || max_n_kv < 1 ||
      state.last_token.size() < n || state.next_pos.size() < n || state.active.size() < n ||
      ggml_nelements(in.mask) != static_cast<int64_t>(max_n_kv) * n_seq) {
    log_printf(kLogError, "batched decode: inconsistent arguments (n_seq=%d max_n_kv=%d)", n_seq, max_n_kv);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  std::vector<int32_t> last(state.last_token.begin(), state.last_token.begin() + n_seq);
  std::vector<int32_t> pos(state.next_pos.begin(), state.next_pos.begin() + n_seq);
  std::vector<uint8_t> done(n, 0), repeating(n, 0);
  outputs.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (state.active[i] && last[i] == end_token) done[i] = 1;
    // The step writes row `pos` of every sequence: a live one without room would write past the cache.
    if (state.active[i] && !done[i] && (pos[i] < 0 || pos[i] >= max_n_kv)) {
      log_printf(kLogError, "batched decode: sequence %zu starts at position %d, beyond the cache of %d positions", i,
                 pos[i], max_n_kv);
      return pos[i] < 0 ? TRANSCRIBE_ERR_INVALID_ARG : TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
  }
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv) * n, ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < n; ++i) {
    if (!state.active[i]) continue;
    const int32_t top = pos[i] < max_n_kv ? pos[i] : max_n_kv - 1;
    for (int32_t p = 0; p <= top; ++p) mask[i * static_cast<size_t>(max_n_kv) + static_cast<size_t>(p)] = open;
  }
  // What each sequence is fed. A finished sequence keeps the inputs of its last live step, which stayed
  // inside the cache; a sequence that never runs is held at a valid row.
  std::vector<int32_t> in_tok(last), in_pos(n);
  for (size_t i = 0; i < n; ++i) in_pos[i] = pos[i] < 0 ? 0 : (pos[i] >= max_n_kv ? max_n_kv - 1 : pos[i]);
  std::vector<int64_t> in_rows(n);
  std::vector<int32_t> next(n);

  const int64_t t0 = ggml_time_us();
  int32_t steps = 0;
  transcribe_status status = TRANSCRIBE_OK;
  auto live = [&] {
    for (size_t i = 0; i < n; ++i) {
      if (state.active[i] && !done[i]) return true;
    }
    return false;
  };
  while (live()) {
    if (session_poll_abort(s)) {
      status = TRANSCRIBE_ERR_ABORTED;
      break;
    }
    for (size_t i = 0; i < n; ++i) in_rows[i] = in_pos[i];
    ggml_backend_tensor_set(in.tokens, in_tok.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(in.positions, in_pos.data(), 0, n * sizeof(int32_t));
    ggml_backend_tensor_set(in.rows, in_rows.data(), 0, n * sizeof(int64_t));
    ggml_backend_tensor_set(in.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    const ggml_status cs = ggml_backend_sched_graph_compute(sched, in.graph);
    if (cs != GGML_STATUS_SUCCESS) {
      log_printf(kLogError, "batched decode: step compute failed (%d)", static_cast<int>(cs));
      status = TRANSCRIBE_ERR_BACKEND;
      break;
    }
    ggml_backend_tensor_get(in.next_tokens, next.data(), 0, n * sizeof(int32_t));
    ++steps;
    for (size_t i = 0; i < n; ++i) {
      if (!state.active[i] || done[i]) continue;
      auto& out = outputs[i];
      out.push_back(next[i]);
      last[i] = next[i];
      ++pos[i];
      if (pos[i] < max_n_kv) mask[i * static_cast<size_t>(max_n_kv) + static_cast<size_t>(pos[i])] = open;
      if (next[i] == end_token) {
        done[i] = 1;
      } else if (repetition_trim(out, "batched decode", kLogWarn)) {
        done[i] = 1;
        repeating[i] = 1;
      } else if (static_cast<int64_t>(out.size()) >= max_new_tokens || pos[i] >= max_n_kv) {
        done[i] = 1;
      }
      if (!done[i]) {
        in_tok[i] = last[i];
        in_pos[i] = pos[i];
      }
    }
  }
  if (stats != nullptr) {
    stats->steps = steps;
    stats->us = ggml_time_us() - t0;
  }
  if (status != TRANSCRIBE_OK) return status;
  outcomes.assign(n, kDecodeEnded);
  for (size_t i = 0; i < n; ++i) {
    if (!state.active[i]) continue;
    if (repeating[i]) {
      outcomes[i] = kDecodeRepeating;
    } else if (last[i] != end_token) {
      outcomes[i] = kDecodeCapped;
      repetition_trim_budget_stop(outputs[i], "batched decode");
    }
  }
  return TRANSCRIBE_OK;
}

bool causal_lm_cache_holds(const KvCache& kv, const char* label, const char* what, int32_t need) {
  if (kv.k == nullptr || kv.v == nullptr) {
    log_printf(kLogError, "%s: kv_cache not initialized", label);
    return false;
  }
  if (kv.capacity < need) {
    log_printf(kLogError, "%s: %s=%d exceeds kv_cache.n_ctx=%d", label, what, need, kv.capacity);
    return false;
  }
  return true;
}

std::vector<ggml_fp16_t> causal_lm_square_mask(int32_t t) {
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t));
  if (t > 0) causal_lm_prefill_mask(mask.data(), t, t, 0);
  return mask;
}

}  // namespace transcribe
