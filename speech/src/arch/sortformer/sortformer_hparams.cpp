// Sortformer keys, tensor binding and the batch-norm fold, shared by the stand-alone model and a host that
// embeds the diarizer under a tensor-name prefix.
#include <climits>
#include <cmath>
#include <span>
#include <string>

#include "arch/sortformer/sortformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/conformer_names.h"
#include "names/sortformer_names.h"
#include "names/tensor_names.h"
#include "weights.h"

namespace transcribe {

namespace cn = conformer_names;
namespace sn = sortformer_names;
namespace sortformer {

namespace {

constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF;

transcribe_status missing_or_mistyped(const char* key, int probe) {
  if (probe == kProbeAbsent) return log_error_status(kBad, "sortformer: missing KV %s", key);
  return log_error_status(kBad, "sortformer: KV %s has another type than the one read", key);
}

// Every size is used as a signed 32-bit count: a larger one would turn negative.
transcribe_status kv_u32(const gguf_context* g, Key k, int32_t& out) {
  uint32_t v = 0;
  const int probe = gguf_try_u32(g, k, v);
  if (probe != kProbeRead) return missing_or_mistyped(key_name(k), probe);
  if (v > static_cast<uint32_t>(INT32_MAX))
    return log_error_status(kBad, "sortformer: KV %s = %u does not fit 32 bits", key_name(k), v);
  out = static_cast<int32_t>(v);
  return TRANSCRIBE_OK;
}

transcribe_status kv_f32(const gguf_context* g, Key k, float& out) {
  const int probe = gguf_try_f32(g, k, out);
  return probe == kProbeRead ? TRANSCRIBE_OK : missing_or_mistyped(key_name(k), probe);
}

transcribe_status kv_string(const gguf_context* g, Key k, std::string& out) {
  const int probe = gguf_try_string(g, k, out);
  return probe == kProbeRead ? TRANSCRIBE_OK : missing_or_mistyped(key_name(k), probe);
}

// Looks a conformer tensor up by its full name; the missing case has the family's own message.
ggml_tensor* conformer_tensor(ggml_context* wctx, const std::string& name, const std::vector<ggml_type>& types,
                              const std::vector<int64_t>& ne) {
  if (ggml_get_tensor(wctx, name.c_str()) == nullptr) {
    log_printf(kLogError, "sortformer: missing conformer tensor %s", name.c_str());
    return nullptr;
  }
  return require_tensor(wctx, name.c_str(), types, ne, kFamily);
}

// A head tensor with its wanted sizes (-1: not checked, or no second dimension).
ggml_tensor* head_tensor(ggml_context* wctx, const std::string& name, int64_t want0, int64_t want1) {
  ggml_tensor* t = ggml_get_tensor(wctx, name.c_str());
  if (t == nullptr) {
    log_printf(kLogError, "sortformer: missing tensor %s", name.c_str());
    return nullptr;
  }
  const bool bad0 = want0 >= 0 && t->ne[0] != want0;
  const bool bad1 = want1 >= 0 && t->ne[1] != want1;
  if (bad0 || bad1) {
    log_printf(kLogError, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]", name.c_str(),
               static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(want0),
               static_cast<long long>(want1));
    return nullptr;
  }
  return t;
}

}  // namespace

transcribe_status sortformer_read_hparams(const gguf_context* g, SortformerHparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  // `positive`: a size the graphs shape tensors with or the stream divides by (the speaker cache is shared out
  // per speaker); the stream's own lengths may be 0, which asks for their defaults.
  struct U32 {
    Key key;
    int32_t SortformerHparams::*field;
    bool positive;
  };
  const U32 head[] = {
      {Key::SortformerMaxSpeakers, &SortformerHparams::max_speakers, true},
      {Key::SortformerFrameHop, &SortformerHparams::frame_hop, true},
      {Key::SortformerEncoderNLayers, &SortformerHparams::n_layers, false},
      {Key::SortformerEncoderDModel, &SortformerHparams::d_model, true},
      {Key::SortformerEncoderNHeads, &SortformerHparams::n_heads, true},
      {Key::SortformerEncoderDFf, &SortformerHparams::d_ff, true},
      {Key::SortformerEncoderConvKernel, &SortformerHparams::conv_kernel, true},
      {Key::SortformerEncoderSubsamplingFactor, &SortformerHparams::subsampling_factor, true},
      {Key::SortformerEncoderSubsamplingChannels, &SortformerHparams::subsampling_channels, true},
      {Key::SortformerEncoderFeatIn, &SortformerHparams::feat_in, false},
      {Key::SortformerEncoderPosEmbMaxLen, &SortformerHparams::pos_emb_max_len, false},
  };
  const U32 tf[] = {
      {Key::SortformerTransformerNLayers, &SortformerHparams::tf_n_layers, false},
      {Key::SortformerTransformerDModel, &SortformerHparams::tf_d_model, true},
      {Key::SortformerTransformerNHeads, &SortformerHparams::tf_n_heads, false},
      {Key::SortformerTransformerDFf, &SortformerHparams::tf_d_ff, true},
  };
  const U32 fe[] = {
      {Key::FrontendNumMels, &SortformerHparams::num_mels, false},
      {Key::FrontendSampleRate, &SortformerHparams::sample_rate, false},
      {Key::FrontendNFft, &SortformerHparams::n_fft, false},
      {Key::FrontendWinLength, &SortformerHparams::win_length, false},
      {Key::FrontendHopLength, &SortformerHparams::hop_length, false},
  };
  const U32 stream[] = {
      {Key::SortformerStreamChunkLen, &SortformerHparams::chunk_len, false},
      {Key::SortformerStreamSpkcacheLen, &SortformerHparams::spkcache_len, false},
      {Key::SortformerStreamFifoLen, &SortformerHparams::fifo_len, false},
      {Key::SortformerStreamSpkcacheUpdatePeriod, &SortformerHparams::spkcache_update_period, false},
  };
  auto read = [&](const auto& rows) {
    for (const U32& r : rows)
      if (transcribe_status st = kv_u32(g, r.key, hp.*r.field); st != TRANSCRIBE_OK) return st;
    return transcribe_status{TRANSCRIBE_OK};
  };
  if (transcribe_status st = read(head); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = kv_string(g, Key::SortformerEncoderConvNormType, hp.conv_norm_type); st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = read(tf); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = kv_string(g, Key::SortformerTransformerActivation, hp.activation); st != TRANSCRIBE_OK)
    return st;
  const int64_t pre_ln = gguf_find_key(g, key_name(Key::SortformerTransformerPreLn));
  hp.pre_ln = false;
  if (pre_ln >= 0) {
    if (gguf_get_kv_type(g, pre_ln) != GGUF_TYPE_BOOL)
      return missing_or_mistyped(key_name(Key::SortformerTransformerPreLn), kProbeWrongType);
    hp.pre_ln = gguf_get_val_bool(g, pre_ln);
  }
  if (transcribe_status st = read(fe); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = kv_string(g, Key::FrontendWindow, hp.window); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = kv_string(g, Key::FrontendNormalize, hp.normalize); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = kv_f32(g, Key::FrontendDither, hp.dither); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = kv_f32(g, Key::FrontendPreEmphasis, hp.pre_emphasis); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = read(stream); st != TRANSCRIBE_OK) return st;
  for (std::span<const U32> rows : {std::span<const U32>(head), std::span<const U32>(tf)})
    for (const U32& r : rows)
      if (r.positive && hp.*r.field < 1)
        return log_error_status(kBad, "sortformer: KV %s must be positive (got %d)", key_name(r.key), hp.*r.field);
  if (hp.d_model % hp.n_heads != 0) {
    return log_error_status(kBad, "sortformer: enc_d_model %d not divisible by enc_n_heads %d", hp.d_model, hp.n_heads);
  }
  if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0) {
    return log_error_status(kBad, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model,
                            hp.tf_n_heads);
  }
  if (hp.pre_ln) return log_error_status(kBad, "sortformer: pre_ln=true transformer not supported (post-LN only)");
  return TRANSCRIBE_OK;
}

void sortformer_derive_encoder_config(DiarizerParams& p) {
  const SortformerHparams& h = p.hp;
  parakeet::Hparams& e = p.encoder;
  static_cast<ConformerEncoderSizes&>(e) = h;
  e.use_bias = 1;
  e.xscaling = 1;
  e.att_context_left = e.att_context_right = -1;
  e.conv_context_left = e.conv_context_right = -1;
  e.conv_norm_layer = 0;
  e.att_context_style = parakeet::kStyleRegular;
  e.num_mels = h.num_mels;
  e.sample_rate = h.sample_rate;
  e.n_fft = h.n_fft;
  e.win_length = h.win_length;
  e.hop_length = h.hop_length;
  e.normalize = h.normalize;
  e.dither = h.dither;
  e.pre_emphasis = h.pre_emphasis;
}

transcribe_status sortformer_bind_conformer_tensors(ggml_context* wctx, const parakeet::Hparams& enc,
                                                    parakeet::Weights& pre, const char* prefix) {
  if (wctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const auto lookup = [&](const std::string& name, const std::vector<ggml_type>& types,
                          const std::vector<int64_t>& ne) { return conformer_tensor(wctx, name, types, ne); };
  return parakeet::bind_encoder_tensors(enc, pre, prefix != nullptr ? prefix : "", lookup);
}

transcribe_status sortformer_bind_head_tensors(ggml_context* wctx, const SortformerHparams& hp,
                                               SortformerHeadTensors& h, const char* prefix) {
  if (wctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::string p = prefix != nullptr ? prefix : "";
  const int64_t d = hp.tf_d_model, D = hp.d_model, F = hp.tf_d_ff, S = hp.max_speakers;
  auto bind = [&](ggml_tensor*& slot, const std::string& name, int64_t w0, int64_t w1) {
    slot = head_tensor(wctx, name, w0, w1);
    return slot != nullptr;
  };
  if (!bind(h.encoder_proj_w, p + sn::kEncoderProjW, D, d)) return kBad;
  if (!bind(h.encoder_proj_b, p + sn::kEncoderProjB, d, -1)) return kBad;
  h.blocks.assign(static_cast<size_t>(hp.tf_n_layers > 0 ? hp.tf_n_layers : 0), SortformerBlockTensors{});
  for (int il = 0; il < hp.tf_n_layers; ++il) {
    SortformerBlockTensors& b = h.blocks[static_cast<size_t>(il)];
    struct Row {
      ggml_tensor* SortformerBlockTensors::*field;
      const char* suffix;
      int64_t w0, w1;
    };
    const Row rows[] = {
        {&SortformerBlockTensors::norm1_w, sn::kNorm1W, d, -1}, {&SortformerBlockTensors::norm1_b, sn::kNorm1B, d, -1},
        {&SortformerBlockTensors::q_w, sn::kQW, d, d},          {&SortformerBlockTensors::q_b, sn::kQB, d, -1},
        {&SortformerBlockTensors::k_w, sn::kKW, d, d},          {&SortformerBlockTensors::k_b, sn::kKB, d, -1},
        {&SortformerBlockTensors::v_w, sn::kVW, d, d},          {&SortformerBlockTensors::v_b, sn::kVB, d, -1},
        {&SortformerBlockTensors::out_w, sn::kOutW, d, d},      {&SortformerBlockTensors::out_b, sn::kOutB, d, -1},
        {&SortformerBlockTensors::norm2_w, sn::kNorm2W, d, -1}, {&SortformerBlockTensors::norm2_b, sn::kNorm2B, d, -1},
        {&SortformerBlockTensors::ff_in_w, sn::kFfInW, d, F},   {&SortformerBlockTensors::ff_in_b, sn::kFfInB, F, -1},
        {&SortformerBlockTensors::ff_out_w, sn::kFfOutW, F, d}, {&SortformerBlockTensors::ff_out_b, sn::kFfOutB, d, -1},
    };
    for (const Row& r : rows) {
      if (!bind(b.*r.field, p + layer_tensor_name(sn::kTfBlocks, il, r.suffix), r.w0, r.w1)) return kBad;
    }
  }
  if (!bind(h.fc1_w, p + sn::kFc1W, d, d)) return kBad;
  if (!bind(h.fc1_b, p + sn::kFc1B, d, -1)) return kBad;
  if (!bind(h.single_spk_head_w, p + sn::kSingleSpkHeadW, d, S)) return kBad;
  if (!bind(h.single_spk_head_b, p + sn::kSingleSpkHeadB, S, -1)) return kBad;
  if (!bind(h.spk_head_w, p + sn::kSpkHeadW, 2 * d, S)) return kBad;
  if (!bind(h.spk_head_b, p + sn::kSpkHeadB, S, -1)) return kBad;
  return TRANSCRIBE_OK;
}

transcribe_status sortformer_fold_conv_bn(std::vector<ConformerBlockTensors>& layers, int64_t width,
                                          ggml_backend_t backend, ggml_context** out_ctx,
                                          ggml_backend_buffer_t* out_buffer) {
  if (layers.empty()) return TRANSCRIBE_OK;
  if (backend == nullptr || out_ctx == nullptr || out_buffer == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  ggml_init_params ip{};
  ip.mem_size = 2 * layers.size() * ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  for (size_t i = 0; i < layers.size(); ++i) {
    layers[i].bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
    layers[i].bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
    ggml_set_name(layers[i].bn_scale, layer_tensor_name(cn::kBlocks, static_cast<int>(i), cn::kBnScale).c_str());
    ggml_set_name(layers[i].bn_shift, layer_tensor_name(cn::kBlocks, static_cast<int>(i), cn::kBnShift).c_str());
  }
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) {
    for (ConformerBlockTensors& b : layers) b.bn_scale = b.bn_shift = nullptr;
    ggml_free(ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  weights_fold_batch_norm(layers, width);
  *out_ctx = ctx;
  *out_buffer = buffer;
  return TRANSCRIBE_OK;
}

transcribe_status sortformer_prepare_embedded(const gguf_context* g, ggml_context* host_weights, const char* prefix,
                                              DiarizerParams& p) {
  if (g == nullptr || host_weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = sortformer_read_hparams(g, p.hp); st != TRANSCRIBE_OK) return st;
  sortformer_derive_encoder_config(p);
  if (transcribe_status st = sortformer_bind_conformer_tensors(host_weights, p.encoder, p.pre_encode, prefix);
      st != TRANSCRIBE_OK)
    return st;
  return sortformer_bind_head_tensors(host_weights, p.hp, p.heads, prefix);
}

transcribe_status sortformer_finish_embedded(DiarizerParams& p, ggml_backend_t backend, ggml_context** out_ctx,
                                             ggml_backend_buffer_t* out_buffer) {
  return sortformer_fold_conv_bn(p.pre_encode.blocks, p.encoder.d_model, backend, out_ctx, out_buffer);
}

}  // namespace sortformer
}  // namespace transcribe
