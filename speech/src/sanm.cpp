#include "sanm.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "attention.h"
#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "graph_tensors.h"
#include "names/audio_lm_names.h"
#include "names/sanm_names.h"
#include "transcribe.h"
#include "weights.h"

namespace transcribe {

namespace {

constexpr float kSanmNormEps = 1e-12f;

ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
  ggml_tensor* y = mul_mat_f32prec(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// The blocks of one list with their first, middle and last outputs named "<prefix>.<i>.out" (the middle
// wins over the last where they coincide).
ggml_tensor* block_list(ggml_context* ctx, ggml_tensor* y, const std::vector<SanmBlockWeights>& blocks,
                        const SanmAttentionParams& p, const char* prefix, ggml_tensor** first, ggml_tensor** mid,
                        ggml_tensor** last) {
  const auto n = static_cast<int32_t>(blocks.size());
  for (int32_t i = 0; i < n; ++i) {
    y = sanm_block(ctx, y, blocks[static_cast<size_t>(i)], p);
    const std::string name = std::string(prefix) + "." + std::to_string(i) + ".out";
    if (i == 0) {
      *first = graph_tap(y, name.c_str());
    } else if (i == n / 2) {
      *mid = graph_tap(y, name.c_str());
    } else if (i == n - 1) {
      *last = graph_tap(y, name.c_str());
    }
  }
  return y;
}

}  // namespace

transcribe_status bind_sanm_block_weights(ggml_context* weights, const char* prefix, int32_t d_in, int32_t d_model,
                                          int32_t d_ff, int32_t kernel_size, const char* owner, SanmBlockWeights& out) {
  namespace a = audio_lm_names;
  namespace n = sanm_names;
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const std::vector<ggml_type> conv{GGML_TYPE_F32, GGML_TYPE_F16};
  const std::vector<ggml_type>& mat = weights_matrix_types();
  const TensorRow rows[] = {
      {&out.norm_attn_w, a::kNormAttnW, &f32, {d_in}},
      {&out.norm_attn_b, a::kNormAttnB, &f32, {d_in}},
      {&out.qkv_w, n::kQkvW, &mat, {d_in, 3 * d_model}},
      {&out.qkv_b, n::kQkvB, &f32, {3 * d_model}},
      {&out.out_w, a::kOutW, &mat, {d_model, d_model}},
      {&out.out_b, a::kOutB, &f32, {d_model}},
      {&out.fsmn_w, n::kFsmnW, &conv, {kernel_size, 1, d_model}},
      {&out.norm_ffn_w, a::kNormFfnW, &f32, {d_model}},
      {&out.norm_ffn_b, a::kNormFfnB, &f32, {d_model}},
      {&out.fc1_w, a::kFc1W, &mat, {d_model, d_ff}},
      {&out.fc1_b, a::kFc1B, &f32, {d_ff}},
      {&out.fc2_w, a::kFc2W, &mat, {d_ff, d_model}},
      {&out.fc2_b, a::kFc2B, &f32, {d_model}},
  };
  for (const auto& r : rows) {
    const std::string name = std::string(prefix) + "." + r.name;
    *r.slot = require_tensor(weights, name.c_str(), *r.types, r.shape, owner);
    if (*r.slot == nullptr) return TRANSCRIBE_ERR_GGUF;
  }
  return TRANSCRIBE_OK;
}

transcribe_status bind_sanm_stack_weights(ggml_context* weights, int32_t n_blocks, int32_t tp_blocks, int32_t d_in,
                                          int32_t d_model, int32_t d_ff, int32_t kernel_size, const char* owner,
                                          SanmStackWeights& out) {
  namespace n = sanm_names;
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  auto block = [&](const char* list, int32_t layer, int32_t width, SanmBlockWeights& b) {
    const std::string prefix = std::string(list) + "." + std::to_string(layer);
    return bind_sanm_block_weights(weights, prefix.c_str(), width, d_model, d_ff, kernel_size, owner, b);
  };
  auto norm = [&](ggml_tensor*& slot, const char* name) {
    slot = require_tensor(weights, name, f32, {d_model}, owner);
    return slot != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
  };
  out.encoders.assign(static_cast<size_t>(n_blocks - 1), {});
  out.tp_encoders.assign(static_cast<size_t>(tp_blocks), {});
  if (transcribe_status st = block(n::kFirst, 0, d_in, out.first); st != TRANSCRIBE_OK) return st;
  for (size_t i = 0; i < out.encoders.size(); ++i)
    if (transcribe_status st = block(n::kEncoders, static_cast<int32_t>(i), d_model, out.encoders[i]);
        st != TRANSCRIBE_OK)
      return st;
  if (transcribe_status st = norm(out.after_norm_w, n::kAfterNormW); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = norm(out.after_norm_b, n::kAfterNormB); st != TRANSCRIBE_OK) return st;
  for (size_t i = 0; i < out.tp_encoders.size(); ++i)
    if (transcribe_status st = block(n::kTpEncoders, static_cast<int32_t>(i), d_model, out.tp_encoders[i]);
        st != TRANSCRIBE_OK)
      return st;
  if (transcribe_status st = norm(out.tp_norm_w, n::kTpNormW); st != TRANSCRIBE_OK) return st;
  return norm(out.tp_norm_b, n::kTpNormB);
}

ggml_tensor* sanm_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, kSanmNormEps), weight);
  return bias != nullptr ? ggml_add(ctx, y, bias) : y;
}

ggml_tensor* sanm_feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& b) {
  return product(ctx, b.fc2_w, ggml_relu(ctx, product(ctx, b.fc1_w, x, b.fc1_b)), b.fc2_b);
}

ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& b,
                            const SanmAttentionParams& p) {
  const int64_t d = p.d_model, t = x->ne[1], nb = x->ne[2], hd = d / p.n_heads;
  const size_t f = sizeof(float);
  ggml_tensor* qkv = product(ctx, b.qkv_w, x, b.qkv_b);  // [3d, T, B]
  // Query, key and value stay strided views of the fused projection: the kernels below read them in place,
  // so no copy is made just to lay them out.
  auto heads = [&](int64_t i) {  // [hd, T, H, B]
    return ggml_view_4d(ctx, qkv, hd, t, p.n_heads, nb, qkv->nb[1], static_cast<size_t>(hd) * f, qkv->nb[2],
                        static_cast<size_t>(i * d) * f);
  };
  ggml_tensor* v = ggml_view_3d(ctx, qkv, d, t, nb, qkv->nb[1], qkv->nb[2], static_cast<size_t>(2 * d) * f);
  // The memory: a depthwise convolution over time of the (masked) values, plus the unmasked values. The
  // time-major copy carries the zero padding, and the sliding-window kernel writes channel-major frames back,
  // which spares the im2col expansion (kernel_size times the values) and a transpose back.
  ggml_tensor* vm = p.conv_pad_mask != nullptr ? ggml_mul(ctx, v, p.conv_pad_mask) : v;
  const int pad = (p.kernel_size - 1) / 2;
  ggml_tensor* padded = ggml_pad_ext(ctx, ggml_transpose(ctx, vm), pad, pad, 0, 0, 0, 0, 0, 0);  // [T + K - 1, d, B]
  ggml_tensor* kernel = ggml_reshape_2d(ctx, b.fsmn_w, b.fsmn_w->ne[0], b.fsmn_w->ne[2]);
  if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
  ggml_tensor* memory = ggml_add(ctx, ggml_ssm_conv(ctx, padded, kernel), v);  // [d, T, B]
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* att;
  if (p.use_flash && p.attn_pad_mask == nullptr) {
    // F32 keys and values: the tiled kernel converts F16 back to F32 anyway, so a cast would be a copy for
    // nothing and a rounding besides.
    att = ggml_flash_attn_ext(ctx, heads(0), heads(1), heads(2), nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B]
    att = ggml_reshape_3d(ctx, att, d, t, nb);
  } else {
    att = attend_heads(ctx, ggml_cont(ctx, heads(0)), ggml_cont(ctx, heads(1)), ggml_cont(ctx, heads(2)), scale, false,
                       p.attn_pad_mask);
  }
  return ggml_add(ctx, product(ctx, b.out_w, att, b.out_b), memory);
}

ggml_tensor* sanm_block_no_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& b,
                                    const SanmAttentionParams& p) {
  ggml_tensor* y = sanm_attention(ctx, sanm_layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b), b, p);
  return ggml_add(ctx, y, sanm_feed_forward(ctx, sanm_layer_norm(ctx, y, b.norm_ffn_w, b.norm_ffn_b), b));
}

ggml_tensor* sanm_block(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& b, const SanmAttentionParams& p) {
  ggml_tensor* y = ggml_add(ctx, x, sanm_attention(ctx, sanm_layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b), b, p));
  return ggml_add(ctx, y, sanm_feed_forward(ctx, sanm_layer_norm(ctx, y, b.norm_ffn_w, b.norm_ffn_b), b));
}

void sinusoidal_position_table(std::vector<float>& out, int32_t dim, int32_t length) {
  out.assign(static_cast<size_t>(std::max(dim, 0)) * static_cast<size_t>(std::max(length, 0)), 0.0f);
  if (dim < 4 || length <= 0) return;
  const int32_t half = dim / 2;
  std::vector<double> inv(static_cast<size_t>(half));
  for (int32_t k = 0; k < half; ++k) inv[static_cast<size_t>(k)] = std::exp(-k * std::log(10000.0) / (half - 1));
  for (int32_t j = 0; j < length; ++j) {
    const double pos = j + 1;
    float* row = out.data() + static_cast<size_t>(j) * dim;
    for (int32_t k = 0; k < half; ++k) {
      row[k] = static_cast<float>(std::sin(pos * inv[static_cast<size_t>(k)]));
      row[half + k] = static_cast<float>(std::cos(pos * inv[static_cast<size_t>(k)]));
    }
  }
}

ggml_tensor* sanm_stack(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, const SanmStackWeights& w,
                        const SanmAttentionParams& p, SanmStackTaps* taps) {
  SanmStackTaps local;
  SanmStackTaps& tp = taps != nullptr ? *taps : local;
  ggml_tensor* e = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(p.d_model))), pe);
  tp.embed = graph_tap(e, "enc.embed.out");
  ggml_tensor* y = graph_tap(sanm_block_no_residual(ctx, e, w.first, p), "enc.encoders0.0.out");
  tp.first = y;
  y = block_list(ctx, y, w.encoders, p, "enc.encoders", &tp.enc_first, &tp.enc_mid, &tp.enc_last);
  y = tp.after_norm = graph_tap(sanm_layer_norm(ctx, y, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
  y = block_list(ctx, y, w.tp_encoders, p, "enc.tp_encoders", &tp.tp_first, &tp.tp_mid, &tp.tp_last);
  if (w.tp_norm_w != nullptr)
    y = tp.tp_norm = graph_tap(sanm_layer_norm(ctx, y, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
  return y;
}

transcribe_status sanm_read_encoder_hparams(const gguf_context* g, const char* label, const SanmEncoderKeys& keys,
                                            SanmEncoderHparams& hp) {
  return gguf_read_all(g, label,
                       {{keys.n_blocks, &hp.n_blocks},
                        {keys.tp_blocks, &hp.tp_blocks},
                        {keys.d_model, &hp.d_model},
                        {keys.d_input, &hp.d_input},
                        {keys.n_heads, &hp.n_heads},
                        {keys.d_ff, &hp.d_ff},
                        {keys.kernel_size, &hp.kernel_size},
                        {keys.sanm_shift, &hp.sanm_shift},
                        {keys.attention_type, &hp.attention_type},
                        KeyRead::optional(keys.normalize_before, &hp.normalize_before, 1)});
}

transcribe_status sanm_check_encoder_hparams(const char* label, const SanmEncoderHparams& hp) {
  if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 || hp.d_ff < 1 ||
      hp.kernel_size < 1 || hp.kernel_size % 2 == 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "%s: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                            "d_ff=%d kernel=%d — kernel must be positive and odd)",
                            label, hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff,
                            hp.kernel_size);
  if (hp.d_model % hp.n_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: encoder d_model (%d) not divisible by n_heads (%d)", label,
                            hp.d_model, hp.n_heads);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
