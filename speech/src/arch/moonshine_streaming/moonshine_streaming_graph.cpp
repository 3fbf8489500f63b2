// Streaming moonshine's geometry and graphs: the encoder over raw samples, the adapter, the stream's
// cross projection (kept on the host) and commit (uploaded into the cache before a decode), and the
// decoder pass of the stream's decodes.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "moonshine_streaming.h"
#include "graph_tensors.h"

namespace transcribe {
namespace moonshine_streaming {

namespace {

constexpr float kNormEpsilon = 1e-5f;

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
  return ggml_mul(ctx, ggml_norm(ctx, x, kNormEpsilon), w);
}

// Time-major [T, C] with four zero frames before it, through a kernel-5 stride-2 convolution: [C_out, T'].
ggml_tensor* causal_conv(ggml_context* ctx, ggml_tensor* channel_major, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, channel_major));
  t = ggml_pad_ext(ctx, t, 4, 0, 0, 0, 0, 0, 0, 0);
  ggml_tensor* y = conv1d_im2col(ctx, w, t, 2, 0, 1);
  y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  return ggml_add(ctx, y, b);
}

// Attention of the query frames `hq` over the key and value frames `h` (the queries are some of them).
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* hq, ggml_tensor* h, ggml_tensor* mask,
                               const EncoderBlock& b, const moonshine::MoonshineHParams& dec_hp,
                               const MoonshineStreamingHparams& hp, bool flash) {
  const int64_t t = h->ne[1], tq = hq->ne[1];
  const int32_t a = hp.enc_n_heads * hp.enc_head_dim;
  const moonshine::HeadGeometry g = moonshine::head_geometry(dec_hp, hp.enc_n_heads, a);
  ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.q_w, hq), hp.enc_head_dim, hp.enc_n_heads, tq);
  ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.k_w, h), hp.enc_head_dim, hp.enc_n_heads, t);
  ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.v_w, h), hp.enc_head_dim, hp.enc_n_heads, t);
  return moonshine::moonshine_merge_heads(ctx, moonshine::moonshine_attend_heads(ctx, q, k, v, mask, g, flash), g,
                                          b.o_w);
}

moonshine::MoonshineHParams padding_of(const MoonshineStreamingHparams& hp) {
  moonshine::MoonshineHParams d;
  d.pad_head_dim_to_multiple_of = hp.pad_head_dim_to_multiple_of;
  d.partial_rotary_factor = hp.partial_rotary_factor;
  return d;
}

ggml_tensor* columns_of(ggml_context* ctx, ggml_tensor* x, int64_t from, int64_t n) {
  if (from == 0 && n == x->ne[1]) return x;
  return ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(from) * x->nb[1]);
}

// One encoder block over the frames `x` (its keys and values) for the query columns [q0, q0 + nq); `mask`
// is nq rows of x->ne[1] keys. Gives the block's output for the query columns.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, int64_t q0, int64_t nq, ggml_tensor* mask,
                           const EncoderBlock& b, const MoonshineStreamingHparams& hp, bool flash) {
  ggml_tensor* h = norm(ctx, x, b.norm_attn_w);
  ggml_tensor* xq = columns_of(ctx, x, q0, nq);
  xq = ggml_add(ctx, xq,
                encoder_attention(ctx, columns_of(ctx, h, q0, nq), h, ggml_cast(ctx, mask, GGML_TYPE_F16), b,
                                  padding_of(hp), hp, flash));
  return moonshine::moonshine_encoder_ffn(ctx, xq, b);
}

// The stem over `audio` (a multiple of frame_len samples): per-frame normalisation, compression, the linear
// projection and both convolutions. Fills the taps of `g` and gives [enc_d_model, T_enc].
ggml_tensor* encoder_stem(ggml_context* ctx, const MoonshineStreamingTensors& t, const MoonshineStreamingHparams& hp,
                          ggml_tensor* audio, EncoderGraph& g) {
  ggml_tensor* x = ggml_reshape_2d(ctx, audio, hp.frame_len, audio->ne[0] / hp.frame_len);
  g.cmvn = tensor_set_name(ggml_norm(ctx, x, hp.cmvn_eps), "enc.embedder.cmvn.out");
  // asinh(k x) = log(y + sqrt(y^2 + 1)), y = k x
  ggml_tensor* y = ggml_mul(ctx, g.cmvn, ggml_exp(ctx, t.comp_log_k));
  g.comp = tensor_set_name(
      ggml_log(ctx, ggml_add(ctx, y, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, y), 1.0f, 1.0f)))),
      "enc.embedder.comp.out");
  g.linear = tensor_set_name(ggml_silu(ctx, ggml_mul_mat(ctx, t.embed_linear, g.comp)), "enc.embedder.linear.out");
  g.conv1 = tensor_set_name(ggml_silu(ctx, causal_conv(ctx, g.linear, t.conv1_w, t.conv1_b)), "enc.embedder.conv1.out");
  g.conv2 = tensor_set_name(causal_conv(ctx, g.conv1, t.conv2_w, t.conv2_b), "enc.embedder.conv2.out");
  return g.conv2;
}

}  // namespace

int32_t encoder_frame_count(const MoonshineStreamingHparams& hp, int64_t n_samples) {
  if (hp.frame_len <= 0 || n_samples <= 0) return 0;
  const int64_t f = n_samples / hp.frame_len;
  if (f <= 0) return 0;
  const int64_t t1 = (f + 1) / 2;
  const int64_t t = (t1 + 1) / 2;
  return t <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(t) : 0;
}

int32_t receptive_left(const MoonshineStreamingHparams& hp) {
  int32_t sum = 0;
  for (size_t l = 0; l + 1 < hp.sliding_windows.size(); l += 2) {
    if (hp.sliding_windows[l] > 1) sum += hp.sliding_windows[l] - 1;
  }
  return sum;
}

int32_t receptive_right(const MoonshineStreamingHparams& hp) {
  int32_t sum = 0;
  for (size_t l = 0; l + 1 < hp.sliding_windows.size(); l += 2) {
    if (hp.sliding_windows[l + 1] > 0) sum += hp.sliding_windows[l + 1] - 1;
  }
  return sum;
}

void swa_mask_fill(int32_t q_from, int32_t n_q, int32_t k_from, int32_t n_k, int32_t left, int32_t right, float* out) {
  const float neg = -std::numeric_limits<float>::infinity();
  for (int32_t r = 0; r < n_q; ++r) {
    for (int32_t c = 0; c < n_k; ++c) {
      const int32_t back = (q_from + r) - (k_from + c);
      const bool open = (back >= 0 && back < left) || (back < 0 && -back < right);
      out[static_cast<size_t>(r) * static_cast<size_t>(n_k) + static_cast<size_t>(c)] = open ? 0.0f : neg;
    }
  }
}

void swa_mask_fill(int32_t t, int32_t left, int32_t right, float* out) { swa_mask_fill(0, t, 0, t, left, right, out); }

bool dump_block_selected(size_t block, size_t n_blocks) {
  if (n_blocks <= 8) return true;
  if (block == 0 || block + 1 == n_blocks) return true;
  const double last = static_cast<double>(n_blocks - 1);
  for (double q : {0.25, 0.5, 0.75}) {
    if (static_cast<size_t>(std::nearbyint(last * q)) == block) return true;
  }
  return false;
}

std::vector<float> pad_to_frame_len(const float* samples, int64_t n, int32_t frame_len) {
  std::vector<float> out(samples, samples + n);
  if (frame_len <= 0) return out;
  const int64_t rem = n % frame_len;
  if (rem != 0) out.resize(static_cast<size_t>(n + frame_len - rem), 0.0f);
  return out;
}

int32_t encoder_window_from_env() {
  const std::optional<std::string> v = env_value("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW");
  if (!v) return 1024;
  char* end = nullptr;
  const long long n = std::strtoll(v->c_str(), &end, 10);
  if (end == v->c_str() || n < 1 || n > 1048576) return 1024;
  return static_cast<int32_t>(n);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                 const MoonshineStreamingHparams& hp, int32_t n_samples, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_samples <= 0) {
    log_printf(kLogError, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx),
               n_samples);
    return g;
  }
  const int32_t t_enc = encoder_frame_count(hp, n_samples);
  if (t_enc <= 0) {
    log_printf(kLogError, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)", n_samples);
    return g;
  }
  if (n_samples % hp.frame_len != 0) {
    log_printf(kLogError,
               "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
               "before calling)",
               n_samples, hp.frame_len);
    return g;
  }
  ggml_tensor* audio = graph_new_input(ctx, GGML_TYPE_F32, "enc.audio.in", n_samples);
  dump_mark_output(audio);
  ggml_tensor* x = encoder_stem(ctx, t, hp, audio, g);
  for (ggml_tensor* tap : {g.cmvn, g.comp, g.linear, g.conv1, g.conv2}) dump_mark_output(tap);
  if (x->ne[1] != t_enc) {
    log_printf(kLogError, "moonshine_streaming encoder: stem gave %lld frames, expected %d",
               static_cast<long long>(x->ne[1]), t_enc);
    return EncoderGraph{};
  }
  for (size_t l = 0; l < t.enc.size(); ++l) {
    char name[64];
    std::snprintf(name, sizeof name, "enc.swa_mask.%zu", l);
    ggml_tensor* mask = graph_new_input(ctx, GGML_TYPE_F32, name, t_enc, t_enc);
    g.masks.push_back(mask);
    x = encoder_block(ctx, x, 0, t_enc, mask, t.enc[l], hp, flash);
    if (dump_block_selected(l, t.enc.size())) {
      ggml_format_name(x, "enc.block.%zu.out", l);
      dump_mark_output(x);
      g.blocks.emplace_back(l, x);
    }
  }
  if (!moonshine::moonshine_encoder_finish(ctx, x, t.enc_final_norm, "moonshine_streaming encoder", audio, g))
    return EncoderGraph{};
  g.t_enc = t_enc;
  return g;
}

EncoderSlicePlan plan_encoder_slice(const MoonshineStreamingHparams& hp, const std::vector<int32_t>& done, int32_t hi,
                                    int32_t last, int32_t guard) {
  EncoderSlicePlan p;
  const size_t n = done.empty() ? 0 : done.size() - 1;
  p.done = done;
  p.ends.assign(n + 1, last);
  p.keys_from.assign(n, 0);
  for (size_t l = n; l-- > 0;) {
    const int32_t right = hp.sliding_windows[2 * l + 1];
    p.ends[l] = std::min(hi, p.ends[l + 1] + (right > 0 ? right - 1 : 0));
  }
  for (size_t l = 0; l < n; ++l) {
    const int32_t left = hp.sliding_windows[2 * l];
    p.keys_from[l] = std::max(0, done[l + 1] - (left > 1 ? left - 1 : 0));
  }
  p.stem_from = n == 0 ? 0 : std::max(0, done[0] - guard);
  return p;
}

EncoderSliceGraph build_encoder_slice_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                            const MoonshineStreamingHparams& hp, const EncoderSlicePlan& plan,
                                            bool flash) {
  EncoderSliceGraph g;
  const size_t n = t.enc.size();
  bool ok = ctx != nullptr && plan.done.size() == n + 1 && plan.ends.size() == n + 1 && plan.keys_from.size() == n &&
            plan.stem_from <= plan.done[0] && plan.ends[n] > plan.done[n];
  for (size_t l = 0; ok && l < n; ++l)
    ok = plan.keys_from[l] <= plan.done[l + 1] && plan.done[l + 1] <= plan.done[l] && plan.done[l] <= plan.ends[l] &&
         plan.ends[l + 1] <= plan.ends[l];
  if (!ok) {
    log_printf(kLogError, "moonshine_streaming encoder slice: inconsistent plan (ctx=%p, blocks=%zu)",
               static_cast<void*>(ctx), n);
    return g;
  }
  const int64_t d = hp.enc_d_model;
  g.held.assign(n, nullptr);
  g.masks.assign(n, nullptr);
  g.fresh.assign(n, nullptr);
  g.graph = graph_new(ctx, 8192, "moonshine_streaming encoder");
  if (g.graph == nullptr) return EncoderSliceGraph{};
  ggml_tensor* fresh = nullptr;
  if (plan.ends[0] > plan.done[0]) {
    const int64_t frames = plan.ends[0] - plan.stem_from;
    g.audio = graph_new_input(ctx, GGML_TYPE_F32, "enc.slice.audio", frames * 4 * hp.frame_len);
    EncoderGraph taps;
    ggml_tensor* x = encoder_stem(ctx, t, hp, g.audio, taps);
    if (x->ne[1] != frames) {
      log_printf(kLogError, "moonshine_streaming encoder: stem gave %lld frames, expected %lld",
                 static_cast<long long>(x->ne[1]), static_cast<long long>(frames));
      return EncoderSliceGraph{};
    }
    fresh = ggml_cont(ctx, columns_of(ctx, x, plan.done[0] - plan.stem_from, plan.ends[0] - plan.done[0]));
  }
  for (size_t l = 0; l < n; ++l) {
    char name[64];
    if (fresh != nullptr) {
      g.fresh[l] = fresh;
      ggml_set_output(fresh);
      ggml_build_forward_expand(g.graph, fresh);
    }
    const int64_t nq = plan.ends[l + 1] - plan.done[l + 1];
    fresh = nullptr;
    if (nq <= 0) continue;  // its outputs reached the stream's end before; only its input is kept
    ggml_tensor* keys = nullptr;
    if (const int64_t held = plan.done[l] - plan.keys_from[l]; held > 0) {
      std::snprintf(name, sizeof name, "enc.slice.held.%zu", l);
      keys = g.held[l] = graph_new_input(ctx, GGML_TYPE_F32, name, d, held);
    }
    if (g.fresh[l] != nullptr) keys = keys == nullptr ? g.fresh[l] : ggml_concat(ctx, keys, g.fresh[l], 1);
    if (keys == nullptr) {
      log_printf(kLogError, "moonshine_streaming encoder slice: block %zu has queries but no keys", l);
      return EncoderSliceGraph{};
    }
    std::snprintf(name, sizeof name, "enc.slice.mask.%zu", l);
    g.masks[l] = graph_new_input(ctx, GGML_TYPE_F32, name, keys->ne[1], nq);
    fresh = encoder_block(ctx, keys, plan.done[l + 1] - plan.keys_from[l], nq, g.masks[l], t.enc[l], hp, flash);
  }
  if (fresh == nullptr) {
    log_printf(kLogError, "moonshine_streaming encoder slice: no output frames");
    return EncoderSliceGraph{};
  }
  g.out = tensor_set_name(norm(ctx, fresh, t.enc_final_norm), "enc.slice.final");
  ggml_set_output(g.out);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

AdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingTensors& t,
                                 const MoonshineStreamingHparams& hp, int32_t n) {
  AdapterGraph g;
  if (ctx == nullptr || n <= 0) {
    log_printf(kLogError, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx), n);
    return g;
  }
  if (hp.adapter_has_proj == 0 && hp.enc_d_model != hp.dec_d_model) {
    log_printf(kLogError, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
               hp.enc_d_model, hp.dec_d_model);
    return g;
  }
  g.input = graph_new_input(ctx, GGML_TYPE_F32, "adapter.encoder_in", hp.enc_d_model, n);
  g.pos_ids = graph_new_input(ctx, GGML_TYPE_I32, "adapter.pos_ids", n);
  g.pos_emb = tensor_set_name(ggml_get_rows(ctx, t.pos_emb, g.pos_ids), "adapter.pos_emb");
  ggml_tensor* sum = ggml_add(ctx, g.input, g.pos_emb);
  if (hp.adapter_has_proj != 0) sum = ggml_mul_mat(ctx, t.adapter_proj, sum);
  g.out = tensor_set_name(sum, "adapter.out");
  ggml_set_output(g.out);
  dump_mark_output(g.pos_emb);
  g.graph = graph_of(ctx, 4096, "moonshine_streaming adapter", {g.pos_emb, g.out});
  if (g.graph == nullptr) return AdapterGraph{};
  return g;
}

CrossProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const moonshine::MoonshineWeights& w,
                                         const MoonshineStreamingHparams& hp, int32_t n) {
  CrossProjGraph g;
  if (ctx == nullptr || n <= 0) {
    log_printf(kLogError, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
               static_cast<void*>(ctx), n);
    return g;
  }
  g.input = graph_new_input(ctx, GGML_TYPE_F32, "dec.encoder_in_adapted.proj", hp.dec_d_model, n);
  g.graph = graph_new(ctx, 4096, "moonshine_streaming cross_kv_proj");
  if (g.graph == nullptr) return CrossProjGraph{};
  for (size_t l = 0; l < w.dec.size(); ++l) {
    ggml_tensor* k = ggml_mul_mat(ctx, w.dec[l].cross_k_w, g.input);
    ggml_tensor* v = ggml_mul_mat(ctx, w.dec[l].cross_v_w, g.input);
    ggml_format_name(k, "xkv.proj.k.%zu", l);
    ggml_format_name(v, "xkv.proj.v.%zu", l);
    ggml_set_output(k);
    ggml_set_output(v);
    ggml_build_forward_expand(g.graph, k);
    ggml_build_forward_expand(g.graph, v);
    g.k.push_back(k);
    g.v.push_back(v);
  }
  return g;
}

CrossCommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHparams& hp,
                                             moonshine::MoonshineKvCache& cache, int32_t t_enc) {
  CrossCommitGraph g;
  const bool cache_ok = cache.cross_k != nullptr && cache.cross_v != nullptr;
  if (ctx == nullptr || t_enc <= 0 || !cache_ok) {
    log_printf(kLogError, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
               static_cast<void*>(ctx), t_enc, cache_ok ? "ok" : "null");
    return g;
  }
  g.graph = graph_new(ctx, 4096, "moonshine_streaming cross_kv_commit");
  if (g.graph == nullptr) return CrossCommitGraph{};
  const int64_t per_layer = static_cast<int64_t>(t_enc) * hp.dec_d_model;
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    char name[64];
    std::snprintf(name, sizeof name, "xkv.commit.k_in.%d", l);
    ggml_tensor* k = graph_new_input(ctx, GGML_TYPE_F32, name, hp.dec_d_model, t_enc);
    std::snprintf(name, sizeof name, "xkv.commit.v_in.%d", l);
    ggml_tensor* v = graph_new_input(ctx, GGML_TYPE_F32, name, hp.dec_d_model, t_enc);
    const size_t at = static_cast<size_t>(l) * static_cast<size_t>(per_layer);
    ggml_build_forward_expand(
        g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.cross_k, per_layer, ggml_element_size(cache.cross_k) * at)));
    ggml_build_forward_expand(
        g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.cross_v, per_layer, ggml_element_size(cache.cross_v) * at)));
    g.k_in.push_back(k);
    g.v_in.push_back(v);
  }
  return g;
}

namespace {

// ggml's CPU kernels choose their inner loops by shape, and each sums in its own order: a matrix product
// of a single column takes another dot-product kernel than one of several columns (eight on ARM's half
// precision path), and fused attention of one query row over 512 keys or more, or of 64 rows and more,
// takes a split or tiled kernel. The pass keeps every product at kMinColumns columns or more (zero columns
// pad a short pass) and attends in groups of at most kMaxQueryRows rows, at least two over long key
// ranges, so each column is computed the same way whatever the number of tokens in its pass.
#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
constexpr int32_t kMinColumns = 8;
#else
constexpr int32_t kMinColumns = 2;
#endif
constexpr int32_t kMaxQueryRows = 63;
constexpr int64_t kSplitKeys = 512;

// Query rows [0, n) of q [hd, columns, H] attended over k and v [hd, n_k, H] (mask [n_k, columns] or none)
// in groups the kernels treat alike: [hd, H, n].
ggml_tensor* attend_rows(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                         int32_t n, float scale) {
  const int64_t columns = q->ne[1];
  const int64_t least = k->ne[1] >= kSplitKeys ? 2 : 1;
  ggml_tensor* out = nullptr;
  for (int64_t c0 = 0; c0 < n;) {
    const int64_t c1 = std::min<int64_t>(c0 + kMaxQueryRows, n);
    int64_t from = c0, count = c1 - c0, skip = 0;
    if (count < least) {
      // Too few rows for the plain kernel: take the next column as well (a padding one), or the previous.
      if (c0 + least <= columns) {
        count = least;
      } else {
        from = c1 - least;
        skip = c0 - from;
        count = least;
      }
    }
    ggml_tensor* qr =
        ggml_view_3d(ctx, q, q->ne[0], count, q->ne[2], q->nb[1], q->nb[2], static_cast<size_t>(from) * q->nb[1]);
    ggml_tensor* mr = mask == nullptr ? nullptr
                                      : ggml_view_2d(ctx, mask, mask->ne[0], count, mask->nb[1],
                                                     static_cast<size_t>(from) * mask->nb[1]);
    ggml_tensor* a = ggml_flash_attn_ext(ctx, qr, k, v, mr, scale, 0.0f, 0.0f);  // [hd, H, count]
    const int64_t keep = c1 - c0;
    if (skip > 0 || keep < count)
      a = ggml_view_3d(ctx, a, a->ne[0], a->ne[1], keep, a->nb[1], a->nb[2], static_cast<size_t>(skip) * a->nb[2]);
    out = out == nullptr ? a : ggml_concat(ctx, out, a, 2);
    c0 = c1;
  }
  return out;
}

// [hd, H, n] attention rows -> the out projection over all columns (padding columns zero).
ggml_tensor* project_rows(ggml_context* ctx, ggml_tensor* a, ggml_tensor* o_w, int64_t d, int64_t columns) {
  if (!ggml_is_contiguous(a)) a = ggml_cont(ctx, a);
  ggml_tensor* flat = ggml_reshape_2d(ctx, a, d, a->ne[2]);
  if (flat->ne[1] < columns) flat = ggml_pad(ctx, flat, 0, static_cast<int>(columns - flat->ne[1]), 0, 0);
  return ggml_mul_mat(ctx, o_w, flat);
}

}  // namespace

ggml_cgraph* build_cross_pad_graph(ggml_context* ctx, const moonshine::MoonshineHParams& hp,
                                   const moonshine::MoonshineKvCache& cache, const PaddedCross& padded) {
  const moonshine::HeadGeometry geo = moonshine::head_geometry(hp, hp.dec_n_heads, hp.dec_d_model);
  if (ctx == nullptr || cache.cross_k == nullptr || padded.k == nullptr || padded.capacity < cache.t_enc ||
      padded.hd_p < geo.hd || padded.k->type != cache.cross_k->type) {
    log_printf(kLogError, "moonshine_streaming cross_pad: invalid arg (T_enc=%d, capacity=%d)", cache.t_enc,
               padded.capacity);
    return nullptr;
  }
  ggml_cgraph* graph = graph_new(ctx, 4096, "moonshine_streaming cross_pad");
  if (graph == nullptr) return nullptr;
  const int64_t rows = static_cast<int64_t>(cache.t_enc) * geo.n_heads;
  const int64_t block = static_cast<int64_t>(padded.capacity) * geo.n_heads * padded.hd_p;
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    for (auto [from, to] : {std::pair{cache.cross_k, padded.k}, std::pair{cache.cross_v, padded.v}}) {
      const size_t es = ggml_element_size(from);
      ggml_tensor* heads =
          ggml_view_2d(ctx, from, geo.hd, rows, es * geo.hd, es * static_cast<size_t>(l * rows * geo.hd));
      // Only the values are written: the padding was cleared with the buffer and stays zero.
      ggml_build_forward_expand(
          graph, ggml_cpy(ctx, heads,
                          ggml_view_2d(ctx, to, geo.hd, rows, es * padded.hd_p, es * static_cast<size_t>(l * block))));
    }
  }
  return graph;
}

DecoderPassGraph build_decoder_pass_graph(ggml_context* ctx, const moonshine::MoonshineWeights& w,
                                          const moonshine::MoonshineHParams& hp, moonshine::MoonshineKvCache& cache,
                                          int32_t n, int32_t width, int32_t t_enc, const PaddedCross* padded) {
  DecoderPassGraph g;
  const bool cache_ok = cache.self_k != nullptr && cache.cross_k != nullptr;
  if (ctx == nullptr || n <= 0 || width < n || width > cache.n_ctx || t_enc <= 0 || t_enc > cache.t_enc || !cache_ok ||
      hp.dec_n_heads <= 0) {
    log_printf(kLogError, "moonshine_streaming decoder_pass: invalid arg (n=%d, width=%d, n_ctx=%d, T_enc=%d)", n,
               width, cache.n_ctx, t_enc);
    return g;
  }
  const moonshine::HeadGeometry geo = moonshine::head_geometry(hp, hp.dec_n_heads, hp.dec_d_model);
  const int64_t d = hp.dec_d_model, heads = geo.n_heads, hd = geo.hd;
  const int32_t columns = std::max(n, kMinColumns);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const bool cross_padded = padded != nullptr && padded->k != nullptr;
  if (cross_padded && (padded->t_enc != cache.t_enc || padded->hd_p < hd || padded->k->type != cache.cross_k->type)) {
    log_printf(kLogError, "moonshine_streaming decoder_pass: padded cross half does not match the cache (T_enc=%d)",
               padded->t_enc);
    return g;
  }
  g.n = n;
  g.columns = columns;
  g.width = width;
  g.tokens = graph_new_input(ctx, GGML_TYPE_I32, "pass.tokens", columns);
  g.positions = graph_new_input(ctx, GGML_TYPE_I32, "pass.positions", columns);
  g.rows = graph_new_input(ctx, GGML_TYPE_I64, "pass.rows", n);
  g.mask = graph_new_input(ctx, GGML_TYPE_F16, "pass.mask", width, columns);
  g.graph = graph_new(ctx, 8192, "moonshine_streaming decoder_pass");
  if (g.graph == nullptr) return DecoderPassGraph{};
  auto rope = [&](ggml_tensor* t) {
    if (geo.rot <= 0) return t;
    return ggml_rope_ext(ctx, t, g.positions, nullptr, geo.rot, GGML_ROPE_TYPE_NORMAL, 0, hp.rope_theta, 1.0f, 0.0f,
                         1.0f, 32.0f, 1.0f);
  };
  // [hd, H, columns] -> [hd, columns, H] (a view; the attention kernel reads rows through their strides).
  auto heads_first = [&](ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); };
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.tokens);
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const moonshine::MoonshineDecoderBlock& b = w.dec[l];
    {
      ggml_tensor* h = norm(ctx, x, b.norm_self_w);
      ggml_tensor* q = rope(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_q_w, h), hd, heads, columns));
      ggml_tensor* k = rope(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_k_w, h), hd, heads, columns));
      ggml_tensor* v = ggml_mul_mat(ctx, b.self_v_w, h);
      const size_t layer_at = static_cast<size_t>(l) * static_cast<size_t>(cache.n_ctx) * static_cast<size_t>(d);
      auto written = [&](ggml_tensor* c, ggml_tensor* src) {
        const size_t es = ggml_element_size(c);
        ggml_tensor* rows = ggml_view_2d(ctx, c, d, cache.n_ctx, es * d, es * layer_at);
        ggml_tensor* fresh = ggml_view_2d(ctx, src, d, n, src->nb[1], 0);
        ggml_tensor* set = ggml_set_rows(ctx, rows, fresh, g.rows);
        // The keys are read through the written cache, so attention runs after the write.
        return ggml_view_3d(ctx, set, hd, width, heads, es * d, es * hd, 0);
      };
      ggml_tensor* kc = written(cache.self_k, ggml_reshape_2d(ctx, k, d, columns));
      ggml_tensor* vc = written(cache.self_v, v);
      ggml_tensor* a = attend_rows(ctx, heads_first(q), kc, vc, g.mask, n, scale);
      x = ggml_add(ctx, x, project_rows(ctx, a, b.self_o_w, d, columns));
    }
    {
      ggml_tensor* h = norm(ctx, x, b.norm_cross_w);
      ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.cross_q_w, h), hd, heads, columns);
      const int64_t wide = cross_padded ? padded->hd_p : hd;
      ggml_tensor* ck = cross_padded ? padded->k : cache.cross_k;
      ggml_tensor* cv = cross_padded ? padded->v : cache.cross_v;
      const size_t es = ggml_element_size(ck);
      const size_t first = static_cast<size_t>(l) * static_cast<size_t>(cross_padded ? padded->capacity : cache.t_enc) *
                           static_cast<size_t>(heads) * static_cast<size_t>(wide);
      const size_t row = es * static_cast<size_t>(heads * wide);
      ggml_tensor* kc = ggml_view_3d(ctx, ck, wide, t_enc, heads, row, es * wide, es * first);
      ggml_tensor* vc = ggml_view_3d(ctx, cv, wide, t_enc, heads, row, es * wide, es * first);
      if (cross_padded) q = ggml_pad(ctx, q, static_cast<int>(wide - hd), 0, 0, 0);
      ggml_tensor* a = attend_rows(ctx, heads_first(q), kc, vc, nullptr, n, scale);
      if (cross_padded) a = ggml_view_3d(ctx, a, hd, a->ne[1], a->ne[2], a->nb[1], a->nb[2], 0);
      x = ggml_add(ctx, x, project_rows(ctx, a, b.cross_o_w, d, columns));
    }
    x = ggml_add(ctx, x,
                 gated_silu_ffn(ctx, norm(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, hp.dec_ffn_dim));
  }
  g.logits = tensor_set_name(
      ggml_mul_mat(ctx, w.lm_head != nullptr ? w.lm_head : w.token_embd, norm(ctx, x, w.dec_final_norm)),
      "pass.logits");
  ggml_set_output(g.logits);
  g.argmax = graph_argmax_output(ctx, g.graph, g.logits, "pass.argmax");
  return g;
}

}  // namespace moonshine_streaming
}  // namespace transcribe
