// The conformer encoder of the cohere_asr, canary and canary_qwen files: binding, the load-time rewrites
// and the graph of subsampling and blocks.
#include <cmath>
#include <cstdio>
#include <string>

#include "core.h"
#include "dump.h"
#include "encdec.h"
#include "weights.h"

namespace transcribe {

namespace {

enum class Dim { One, D, D2, Dff, K, Dh, H };
enum class Kind { Vector, Matrix, Conv };

struct BlockRow {
  ggml_tensor* EncDecEncoderBlock::*field;
  const char* suffix;
  Kind kind;
  Dim ne[3];
  int rank;
};

// In the files' order.
const BlockRow kBlockRows[] = {
    {&EncDecEncoderBlock::norm_ff1_w, "norm_ff1.weight", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::norm_ff1_b, "norm_ff1.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::ff1_linear1_w, "ff1.linear1.weight", Kind::Matrix, {Dim::D, Dim::Dff}, 2},
    {&EncDecEncoderBlock::ff1_linear1_b, "ff1.linear1.bias", Kind::Vector, {Dim::Dff}, 1},
    {&EncDecEncoderBlock::ff1_linear2_w, "ff1.linear2.weight", Kind::Matrix, {Dim::Dff, Dim::D}, 2},
    {&EncDecEncoderBlock::ff1_linear2_b, "ff1.linear2.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::norm_attn_w, "norm_attn.weight", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::norm_attn_b, "norm_attn.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::linear_q_w, "attn.linear_q.weight", Kind::Matrix, {Dim::D, Dim::D}, 2},
    {&EncDecEncoderBlock::linear_q_b, "attn.linear_q.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::linear_k_w, "attn.linear_k.weight", Kind::Matrix, {Dim::D, Dim::D}, 2},
    {&EncDecEncoderBlock::linear_k_b, "attn.linear_k.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::linear_v_w, "attn.linear_v.weight", Kind::Matrix, {Dim::D, Dim::D}, 2},
    {&EncDecEncoderBlock::linear_v_b, "attn.linear_v.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::linear_out_w, "attn.linear_out.weight", Kind::Matrix, {Dim::D, Dim::D}, 2},
    {&EncDecEncoderBlock::linear_out_b, "attn.linear_out.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::linear_pos_w, "attn.linear_pos.weight", Kind::Matrix, {Dim::D, Dim::D}, 2},
    {&EncDecEncoderBlock::pos_bias_u, "attn.pos_bias_u", Kind::Vector, {Dim::Dh, Dim::H}, 2},
    {&EncDecEncoderBlock::pos_bias_v, "attn.pos_bias_v", Kind::Vector, {Dim::Dh, Dim::H}, 2},
    {&EncDecEncoderBlock::norm_conv_w, "norm_conv.weight", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::norm_conv_b, "norm_conv.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::pointwise1_w, "conv.pointwise1.weight", Kind::Conv, {Dim::One, Dim::D, Dim::D2}, 3},
    {&EncDecEncoderBlock::pointwise1_b, "conv.pointwise1.bias", Kind::Vector, {Dim::D2}, 1},
    {&EncDecEncoderBlock::depthwise_w, "conv.depthwise.weight", Kind::Conv, {Dim::K, Dim::One, Dim::D}, 3},
    {&EncDecEncoderBlock::depthwise_b, "conv.depthwise.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::pointwise2_w, "conv.pointwise2.weight", Kind::Conv, {Dim::One, Dim::D, Dim::D}, 3},
    {&EncDecEncoderBlock::pointwise2_b, "conv.pointwise2.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::bn_w, "conv.bn.weight", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::bn_b, "conv.bn.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::bn_mean, "conv.bn.running_mean", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::bn_var, "conv.bn.running_var", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::norm_ff2_w, "norm_ff2.weight", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::norm_ff2_b, "norm_ff2.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::ff2_linear1_w, "ff2.linear1.weight", Kind::Matrix, {Dim::D, Dim::Dff}, 2},
    {&EncDecEncoderBlock::ff2_linear1_b, "ff2.linear1.bias", Kind::Vector, {Dim::Dff}, 1},
    {&EncDecEncoderBlock::ff2_linear2_w, "ff2.linear2.weight", Kind::Matrix, {Dim::Dff, Dim::D}, 2},
    {&EncDecEncoderBlock::ff2_linear2_b, "ff2.linear2.bias", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::norm_out_w, "norm_out.weight", Kind::Vector, {Dim::D}, 1},
    {&EncDecEncoderBlock::norm_out_b, "norm_out.bias", Kind::Vector, {Dim::D}, 1},
};

int64_t extent(Dim d, const ConformerEncoderDims& dims) {
  switch (d) {
    case Dim::One:
      return 1;
    case Dim::D:
      return dims.d;
    case Dim::D2:
      return 2 * dims.d;
    case Dim::Dff:
      return dims.d_ff;
    case Dim::K:
      return dims.kernel;
    case Dim::Dh:
      return dims.heads > 0 ? dims.d / dims.heads : 0;
    case Dim::H:
      return dims.heads;
  }
  return 0;
}

const std::vector<ggml_type>& vector_types() {
  static const std::vector<ggml_type> v{GGML_TYPE_F32};
  return v;
}

const std::vector<ggml_type>& conv_types() {
  static const std::vector<ggml_type> v{GGML_TYPE_F32, GGML_TYPE_F16};
  return v;
}

const std::vector<ggml_type>& types_of(Kind k) {
  return k == Kind::Matrix ? weights_matrix_types() : (k == Kind::Conv ? conv_types() : vector_types());
}

ggml_tensor* input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

bool encdec_decoder_layers_bind(ggml_context* weights, const EncDecLayerNames& names, int64_t d, int64_t f,
                                const char* owner, std::vector<EncDecDecoderLayer>& layers) {
  const std::vector<ggml_type>& matrix = weights_matrix_types();
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  bool ok = true;
  auto need = [&](ggml_tensor*& slot, const std::string& name, const std::vector<ggml_type>& types,
                  std::vector<int64_t> ne) {
    if (!ok) return;
    slot = require_tensor(weights, name.c_str(), types, ne, owner);
    ok = slot != nullptr;
  };
  auto norm = [&](ConformerLinear& n, const std::string& name) {
    need(n.w, name + ".weight", f32, {d});
    need(n.b, name + ".bias", f32, {d});
  };
  auto linear = [&](ggml_tensor*& w, ggml_tensor*& b, const std::string& name, int64_t in, int64_t out) {
    need(w, name + ".weight", matrix, {in, out});
    need(b, name + ".bias", f32, {out});
  };
  for (size_t l = 0; l < layers.size() && ok; ++l) {
    EncDecDecoderLayer& L = layers[l];
    const std::string p = names.prefix + std::to_string(l) + ".";
    norm(L.norm_self, p + names.norm_self);
    for (int a = 0; a < 2; ++a) {
      AttentionWeights& att = a == 0 ? L.self : L.cross;
      const std::string q = p + (a == 0 ? "self_attn." : "cross_attn.");
      if (a == 1) norm(L.norm_cross, p + names.norm_cross);
      linear(att.q_w, att.q_b, q + "q", d, d);
      linear(att.k_w, att.k_b, q + "k", d, d);
      linear(att.v_w, att.v_b, q + "v", d, d);
      linear(att.o_w, att.o_b, q + names.out, d, d);
    }
    norm(L.norm_ff, p + names.norm_ff);
    linear(L.up.w, L.up.b, p + names.up, d, f);
    linear(L.down.w, L.down.b, p + names.down, f, d);
  }
  return ok;
}

bool encdec_decoder_bind(ggml_context* weights, const EncDecLayerNames& names, const char* final_norm, int64_t d,
                         int64_t f, int64_t positions, int32_t n_layers, const char* owner, EncDecDecoderWeights& dec) {
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  bool ok = true;
  auto need = [&](ggml_tensor*& slot, const std::string& name, std::vector<int64_t> ne) {
    if (!ok) return;
    slot = require_tensor(weights, name.c_str(), f32, ne, owner);
    ok = slot != nullptr;
  };
  need(dec.pos_enc, "dec.embed.pos_enc", {d, positions});
  need(dec.embed_norm.w, "dec.embed.norm.weight", {d});
  need(dec.embed_norm.b, "dec.embed.norm.bias", {d});
  dec.layers.assign(static_cast<size_t>(n_layers), EncDecDecoderLayer{});
  if (ok) ok = encdec_decoder_layers_bind(weights, names, d, f, owner, dec.layers);
  need(dec.final_norm.w, std::string(final_norm) + ".weight", {d});
  need(dec.final_norm.b, std::string(final_norm) + ".bias", {d});
  return ok;
}

transcribe_status conformer_encoder_bind(ggml_context* weights, const ConformerEncoderDims& dims, const char* owner,
                                         PreEncodeWeights& pre, std::vector<EncDecEncoderBlock>& blocks) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const int64_t c = dims.channels, d = dims.d;
  const int64_t bands = dims.subsampling > 0 ? dims.mels / dims.subsampling : 0;
  struct PreRow {
    ggml_tensor** slot;
    const char* name;
    Kind kind;
    std::vector<int64_t> ne;
  };
  const PreRow rows[] = {
      {&pre.conv0.w, "enc.pre_encode.conv.0.weight", Kind::Conv, {3, 3, 1, c}},
      {&pre.conv0.b, "enc.pre_encode.conv.0.bias", Kind::Vector, {c}},
      {&pre.conv2.w, "enc.pre_encode.conv.2.weight", Kind::Conv, {3, 3, 1, c}},
      {&pre.conv2.b, "enc.pre_encode.conv.2.bias", Kind::Vector, {c}},
      {&pre.conv3.w, "enc.pre_encode.conv.3.weight", Kind::Conv, {1, 1, c, c}},
      {&pre.conv3.b, "enc.pre_encode.conv.3.bias", Kind::Vector, {c}},
      {&pre.conv5.w, "enc.pre_encode.conv.5.weight", Kind::Conv, {3, 3, 1, c}},
      {&pre.conv5.b, "enc.pre_encode.conv.5.bias", Kind::Vector, {c}},
      {&pre.conv6.w, "enc.pre_encode.conv.6.weight", Kind::Conv, {1, 1, c, c}},
      {&pre.conv6.b, "enc.pre_encode.conv.6.bias", Kind::Vector, {c}},
      {&pre.out.w, "enc.pre_encode.out.weight", Kind::Matrix, {c * bands, d}},
      {&pre.out.b, "enc.pre_encode.out.bias", Kind::Vector, {d}},
  };
  for (const PreRow& r : rows) {
    if ((*r.slot = require_tensor(weights, r.name, types_of(r.kind), r.ne, owner)) == nullptr)
      return TRANSCRIBE_ERR_GGUF;
  }
  for (size_t il = 0; il < blocks.size(); ++il) {
    EncDecEncoderBlock& b = blocks[il];
    for (const BlockRow& r : kBlockRows) {
      char name[128];
      std::snprintf(name, sizeof name, "enc.blocks.%zu.%s", il, r.suffix);
      std::vector<int64_t> ne;
      for (int k = 0; k < r.rank; ++k) ne.push_back(extent(r.ne[k], dims));
      if ((b.*r.field = require_tensor(weights, name, types_of(r.kind), ne, owner)) == nullptr)
        return TRANSCRIBE_ERR_GGUF;
    }
  }
  return TRANSCRIBE_OK;
}

void DerivedTensors::release() {
  teardown_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
}

transcribe_status conformer_fold_batch_norm(std::vector<EncDecEncoderBlock>& blocks, const BackendSet& backends,
                                            DerivedTensors& out) {
  if (blocks.empty()) return TRANSCRIBE_OK;
  const int64_t d = blocks[0].bn_w->ne[0];
  ggml_init_params ip{};
  ip.mem_size = 2 * blocks.size() * ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  out.ctx = ggml_init(ip);
  if (out.ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i].bn_scale = ggml_new_tensor_1d(out.ctx, GGML_TYPE_F32, d);
    blocks[i].bn_shift = ggml_new_tensor_1d(out.ctx, GGML_TYPE_F32, d);
    ggml_format_name(blocks[i].bn_scale, "enc.blocks.%zu.conv.bn.scale", i);
    ggml_format_name(blocks[i].bn_shift, "enc.blocks.%zu.conv.bn.shift", i);
  }
  ggml_backend_t target = backends.backends.empty() ? backends.primary : backends.backends.back();
  out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, target);
  if (out.buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const size_t n = static_cast<size_t>(d);
  std::vector<float> w(n), b(n), mean(n), var(n), scale(n), shift(n);
  for (EncDecEncoderBlock& blk : blocks) {
    ggml_backend_tensor_get(blk.bn_w, w.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(blk.bn_b, b.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(blk.bn_mean, mean.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(blk.bn_var, var.data(), 0, n * sizeof(float));
    for (size_t k = 0; k < n; ++k) {
      scale[k] = w[k] / std::sqrt(var[k] + 1e-5f);
      shift[k] = b[k] - mean[k] * scale[k];
    }
    ggml_backend_tensor_set(blk.bn_scale, scale.data(), 0, n * sizeof(float));
    ggml_backend_tensor_set(blk.bn_shift, shift.data(), 0, n * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

ConformerStackGraph encdec_encoder_graph(ggml_context* ctx, const PreEncodeWeights& pre,
                                         const std::vector<EncDecEncoderBlock>& blocks,
                                         const ConformerEncoderDims& dims, const ConformerStackOptions& o,
                                         int32_t n_mel_frames, const char* geometry_note) {
  if (ctx == nullptr || n_mel_frames < 1) {
    log_printf(kLogError, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", o.family, static_cast<void*>(ctx),
               n_mel_frames);
    return {};
  }
  if (dims.subsampling != 8 || dims.mels != 128) {
    log_printf(kLogError, "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d%s", o.family,
               static_cast<int>(dims.subsampling), static_cast<int>(dims.mels), geometry_note);
    return {};
  }
  return conformer_encoder_stack(ctx, pre, blocks, dims, o, n_mel_frames);
}

ConformerStackGraph conformer_encoder_stack(ggml_context* ctx, const PreEncodeWeights& pre,
                                            const std::vector<EncDecEncoderBlock>& blocks,
                                            const ConformerEncoderDims& dims, const ConformerStackOptions& o,
                                            int32_t n_mel_frames) {
  ConformerStackGraph g;
  g.mel_in = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, dims.mels, 1, 1), "mel.in");
  dump_mark_output(g.mel_in);
  ggml_tensor* x = conformer_pre_encode(ctx, pre, g.mel_in, o.conv, "enc.pre_encode", o.family, nullptr);
  if (x == nullptr) return {};
  x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
  g.pre_encoded = tensor_set_name(x, "enc.pre_encode.out");
  dump_mark_output(x);
  const int64_t t = x->ne[1];
  if (!blocks.empty()) g.pos_emb_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dims.d, 2 * t - 1), "pos_emb.in");
  ConformerLayerContext lc;
  lc.d_model = static_cast<int32_t>(dims.d);
  lc.n_heads = static_cast<int32_t>(dims.heads);
  lc.conv_kernel = static_cast<int32_t>(dims.kernel);
  lc.kv_cast_type = o.kv_cast;
  lc.flash_attn = o.flash;
  lc.pw_as_matmul = o.conv.b[0] != 0;
  lc.dw_direct = o.conv.b[2] != 0;
  lc.pw_widen = o.pw_widen;
  lc.name_prefix = "enc.blocks";
  const auto n = static_cast<int32_t>(blocks.size());
  for (int32_t il = 0; il < n; ++il) {
    lc.layer = il;
    x = conformer_block(ctx, x, g.pos_emb_in, cohere_conformer_weights(ctx, blocks[static_cast<size_t>(il)]), lc);
    if (x == nullptr) return {};
    if (il == 0) {
      g.block0 = x;
    } else if (il == o.mid_index && il != n - 1) {
      g.mid = x;
      g.mid_index = il;
    }
    if (il == n - 1 && il != 0) {
      g.last = x;
      g.last_index = il;
    }
  }
  if (g.block0 != nullptr) tensor_set_name(g.block0, "enc.block.0.out");
  if (g.mid != nullptr) ggml_format_name(g.mid, "enc.block.%d.out", g.mid_index);
  if (g.last != nullptr) ggml_format_name(g.last, "enc.block.%d.out", g.last_index);
  for (ggml_tensor* tap : {g.block0, g.mid, g.last})
    if (tap != nullptr) dump_mark_output(tap);
  g.out = x;
  return g;
}

int encdec_frontend_setup(const LoadContext& lc, MelFrontendConfig cfg, const char* label, MelFrontend& fe) {
  const size_t bank = static_cast<size_t>(cfg.n_fft / 2 + 1) * static_cast<size_t>(cfg.num_mels);
  const int rb =
      weights_read_f32_file(lc.gguf, lc.path.c_str(), "frontend.mel_filterbank", bank, label, cfg.mel_filterbank);
  if (rb != kReadF32Ok && rb != kReadF32Absent) return TRANSCRIBE_ERR_GGUF;
  const int rw = weights_read_f32_file(lc.gguf, lc.path.c_str(), "frontend.window", static_cast<size_t>(cfg.win_length),
                                       label, cfg.window_samples);
  if (rw != kReadF32Ok && rw != kReadF32Absent) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = mel_frontend_config_check(cfg, label); st != TRANSCRIBE_OK) return st;
  mel_frontend_setup(fe, cfg);
  return TRANSCRIBE_OK;
}

int32_t subsampled_frames(int32_t mel_frames, int32_t factor) {
  if (mel_frames <= 0 || factor <= 0) return 0;
  if ((factor & (factor - 1)) == 0) {
    int32_t n = mel_frames;
    for (int32_t f = factor; f > 1; f /= 2) n = (n - 1) / 2 + 1;
    return n;
  }
  return mel_frames / factor;
}

int32_t encdec_kv_cast(int32_t kv_request) {
  if (kv_request == 1) return kKvCastNone;
  if (kv_request == 2) return kKvCastF16;
  return kKvCastAuto;
}

ggml_type encdec_kv_type(int32_t kv_request) { return kv_request == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

}  // namespace transcribe
