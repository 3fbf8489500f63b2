// The conformer encoder of the cohere_asr, canary and canary_qwen files: binding, the load-time rewrites
// and the graph of subsampling and blocks.
#include <cmath>
#include <cstdio>
#include <string>

#include "core.h"
#include "dump.h"
#include "encdec.h"
#include "names/conformer_names.h"
#include "names/frontend_names.h"
#include "names/tensor_names.h"
#include "weights.h"
#include "graph_tensors.h"
#include "tensor_binder.h"

namespace transcribe {

namespace cn = conformer_names;
namespace en = encdec_names;

namespace {

using Kind = ConformerTypes;

const std::vector<ggml_type>& vector_types() {
  static const std::vector<ggml_type> v{GGML_TYPE_F32};
  return v;
}

const std::vector<ggml_type>& conv_types() {
  static const std::vector<ggml_type> v{GGML_TYPE_F32, GGML_TYPE_F16};
  return v;
}

const std::vector<ggml_type>& types_of(Kind k) {
  return k == Kind::Matrix ? weights_matrix_types() : (k == Kind::F32F16 ? conv_types() : vector_types());
}

}  // namespace

bool encdec_decoder_layers_bind(ggml_context* weights, const EncDecLayerNames& names, int64_t d, int64_t f,
                                const char* owner, std::vector<EncDecDecoderLayer>& layers) {
  const std::vector<ggml_type>& matrix = weights_matrix_types();
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  TensorBinder need{weights, owner};
  auto norm = [&](ConformerLinear& n, const std::string& name) {
    need(n.w, name + en::kWeight, f32, {d});
    need(n.b, name + en::kBias, f32, {d});
  };
  auto linear = [&](ggml_tensor*& w, ggml_tensor*& b, const std::string& name, int64_t in, int64_t out) {
    need(w, name + en::kWeight, matrix, {in, out});
    need(b, name + en::kBias, f32, {out});
  };
  for (size_t l = 0; l < layers.size() && need.ok; ++l) {
    EncDecDecoderLayer& L = layers[l];
    const std::string p = names.prefix + std::to_string(l) + ".";
    norm(L.norm_self, p + names.norm_self);
    for (int a = 0; a < 2; ++a) {
      AttentionWeights& att = a == 0 ? L.self : L.cross;
      const std::string q = p + (a == 0 ? en::kSelfAttn : en::kCrossAttn);
      if (a == 1) norm(L.norm_cross, p + names.norm_cross);
      linear(att.q_w, att.q_b, q + en::kQ, d, d);
      linear(att.k_w, att.k_b, q + en::kK, d, d);
      linear(att.v_w, att.v_b, q + en::kV, d, d);
      linear(att.o_w, att.o_b, q + names.out, d, d);
    }
    norm(L.norm_ff, p + names.norm_ff);
    linear(L.up.w, L.up.b, p + names.up, d, f);
    linear(L.down.w, L.down.b, p + names.down, f, d);
  }
  return need.ok;
}

bool encdec_decoder_bind(ggml_context* weights, const EncDecLayerNames& names, const char* final_norm, int64_t d,
                         int64_t f, int64_t positions, int32_t n_layers, const char* owner, EncDecDecoderWeights& dec) {
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  TensorBinder need{weights, owner};
  need(dec.pos_enc, en::kPosEnc, f32, {d, positions});
  need(dec.embed_norm.w, std::string(en::kEmbedNorm) + en::kWeight, f32, {d});
  need(dec.embed_norm.b, std::string(en::kEmbedNorm) + en::kBias, f32, {d});
  dec.layers.assign(static_cast<size_t>(n_layers), EncDecDecoderLayer{});
  if (need.ok) need.ok = encdec_decoder_layers_bind(weights, names, d, f, owner, dec.layers);
  need(dec.final_norm.w, std::string(final_norm) + en::kWeight, f32, {d});
  need(dec.final_norm.b, std::string(final_norm) + en::kBias, f32, {d});
  return need.ok;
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
      {&pre.conv0.w, cn::kPreConv0W, Kind::F32F16, {3, 3, 1, c}}, {&pre.conv0.b, cn::kPreConv0B, Kind::F32, {c}},
      {&pre.conv2.w, cn::kPreConv2W, Kind::F32F16, {3, 3, 1, c}}, {&pre.conv2.b, cn::kPreConv2B, Kind::F32, {c}},
      {&pre.conv3.w, cn::kPreConv3W, Kind::F32F16, {1, 1, c, c}}, {&pre.conv3.b, cn::kPreConv3B, Kind::F32, {c}},
      {&pre.conv5.w, cn::kPreConv5W, Kind::F32F16, {3, 3, 1, c}}, {&pre.conv5.b, cn::kPreConv5B, Kind::F32, {c}},
      {&pre.conv6.w, cn::kPreConv6W, Kind::F32F16, {1, 1, c, c}}, {&pre.conv6.b, cn::kPreConv6B, Kind::F32, {c}},
      {&pre.out.w, cn::kPreOutW, Kind::Matrix, {c * bands, d}},   {&pre.out.b, cn::kPreOutB, Kind::F32, {d}},
  };
  for (const PreRow& r : rows) {
    if ((*r.slot = require_tensor(weights, r.name, types_of(r.kind), r.ne, owner)) == nullptr)
      return TRANSCRIBE_ERR_GGUF;
  }
  const ConformerDims block{.d_model = d, .d_ff = dims.d_ff, .n_heads = dims.heads, .conv_kernel = dims.kernel};
  for (size_t il = 0; il < blocks.size(); ++il) {
    EncDecEncoderBlock& b = blocks[il];
    for (const ConformerBlockRow& r : kConformerBlockRows) {
      const std::string name = layer_tensor_name(cn::kBlocks, static_cast<int>(il), r.suffix);
      std::vector<int64_t> ne;
      for (int k = 0; k < r.rank; ++k) ne.push_back(conformer_extent(r.ne[k], block));
      if ((b.*r.field = require_tensor(weights, name.c_str(), types_of(r.types), ne, owner)) == nullptr)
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
    ggml_set_name(blocks[i].bn_scale, layer_tensor_name(cn::kBlocks, static_cast<int>(i), cn::kBnScale).c_str());
    ggml_set_name(blocks[i].bn_shift, layer_tensor_name(cn::kBlocks, static_cast<int>(i), cn::kBnShift).c_str());
  }
  ggml_backend_t target = backends.backends.empty() ? backends.primary : backends.backends.back();
  out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, target);
  if (out.buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  weights_fold_batch_norm(blocks, d);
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
  g.mel_in = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, dims.mels, 1, 1), "mel.in");
  dump_mark_output(g.mel_in);
  ggml_tensor* x = conformer_pre_encode(ctx, pre, g.mel_in, o.conv, "enc.pre_encode", o.family, nullptr);
  if (x == nullptr) return {};
  x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
  g.pre_encoded = tensor_set_name(x, "enc.pre_encode.out");
  dump_mark_output(x);
  const int64_t t = x->ne[1];
  if (!blocks.empty())
    g.pos_emb_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dims.d, 2 * t - 1), "pos_emb.in");
  ConformerLayerContext lc;
  lc.d_model = static_cast<int32_t>(dims.d);
  lc.n_heads = static_cast<int32_t>(dims.heads);
  lc.conv_kernel = static_cast<int32_t>(dims.kernel);
  lc.kv_cast_type = o.kv_cast;
  lc.flash_attn = o.flash;
  lc.pw_as_matmul = o.conv.b[0] != 0;
  lc.dw_direct = o.conv.b[2] != 0;
  lc.pw_widen = o.pw_widen;
  // The same condition as the point-wise widening: a graph on the CPU, which runs the widening kernel.
  if (o.pw_widen && !blocks.empty()) lc.q8_widen = q8_widen_type("CPU", blocks[0].ff1_linear1_w->type, t);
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

transcribe_status encdec_frontend_setup(const LoadContext& lc, MelFrontendConfig cfg, const char* label,
                                        MelFrontend& fe) {
  const size_t bank = static_cast<size_t>(cfg.n_fft / 2 + 1) * static_cast<size_t>(cfg.num_mels);
  const int rb =
      weights_read_f32_file(lc.gguf, lc.path.c_str(), frontend_names::kMelFilterbank, bank, label, cfg.mel_filterbank);
  if (rb != kReadF32Ok && rb != kReadF32Absent) return TRANSCRIBE_ERR_GGUF;
  const int rw = weights_read_f32_file(lc.gguf, lc.path.c_str(), frontend_names::kWindow,
                                       static_cast<size_t>(cfg.win_length), label, cfg.window_samples);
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

ConformerStackOptions encdec_stack_options(const char* backend_name, int32_t kv_request, bool flash,
                                           const char* family) {
  ConformerStackOptions o;
  o.conv.b[0] = conv_direct_pw_enabled(backend_name) ? 1 : 0;
  o.pw_widen = conv_pw_widen_enabled(backend_name);
  o.kv_cast = encdec_kv_cast(kv_request);
  o.flash = flash;
  o.family = family;
  return o;
}

EncoderPass encdec_pass_of(const ConformerStackGraph& st) {
  EncoderPass g;
  g.mel_in = st.mel_in;
  g.pos_emb_in = st.pos_emb_in;
  g.dumps.push_back({"enc.pre_encode.out", {"encoder.pre_encode", st.pre_encoded}});
  return g;
}

ggml_tensor* encdec_pass_tap(EncoderPass& g, ggml_tensor* t, const char* name, const char* stage) {
  t = tensor_set_name(t, name);
  dump_mark_output(t);
  g.dumps.push_back({name, {stage, t}});
  return t;
}

EncoderPass encdec_pass_finish(ggml_context* ctx, EncoderPass g, ggml_tensor* out, const char* name, const char* stage,
                               const char* family) {
  g.out = encdec_pass_tap(g, out, name, stage);
  ggml_set_output(g.out);
  g.graph = graph_new(ctx, 16384, (std::string(family) + " encoder").c_str());
  if (g.graph == nullptr) return {};
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

transcribe_status encdec_check_activation(const std::string& activation, const char* family) {
  if (activation != "relu" && activation != "silu" && activation != "swish")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                            family, activation.c_str());
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
