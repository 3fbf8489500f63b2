// The ECAPA-TDNN family's loading: keys, labels, tensor binding, Q8_0 widening and the derived weight.
#include "ecapa_tdnn.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/ecapa_names.h"
#include "run_loops.h"
#include "weights.h"

namespace transcribe {
namespace ecapa_tdnn {
namespace {

namespace n = ecapa_names;

// "<prefix>.<suffix>", a unit's tensor.
std::string unit(const std::string& prefix, const char* suffix) { return prefix + "." + suffix; }

constexpr const char* kDefaultVariant = "lang-id-voxlingua107-ecapa";
constexpr int64_t kWidenBlocksPerThread = 64;

const std::vector<ggml_type> kF32{GGML_TYPE_F32};
const std::vector<ggml_type> kF32F16{GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type>& kLinear = weights_matrix_types();

transcribe_status fail(transcribe_status status) { return status; }

ggml_tensor* req(ggml_context* w, const std::string& name, const std::vector<ggml_type>& types,
                 const std::vector<int64_t>& shape) {
  return require_tensor(w, name.c_str(), types, shape, kFamily);
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Decodes Q8_0 blocks to F32 and converts them to F16, split over up to eight threads.
void widen_q8_0(const uint8_t* src, int64_t n_values, ggml_fp16_t* dst) {
  const int64_t block = ggml_blck_size(GGML_TYPE_Q8_0);
  const size_t block_bytes = ggml_type_size(GGML_TYPE_Q8_0);
  const int64_t n_blocks = n_values / block;
  int64_t n = std::max<int64_t>(1, n_blocks / kWidenBlocksPerThread);
  n = std::min<int64_t>(n, resolve_thread_count(8));
  const auto* traits = ggml_get_type_traits(GGML_TYPE_Q8_0);
  auto range = [&](int64_t r) {
    const int64_t b0 = r * n_blocks / n;
    const int64_t b1 = (r + 1) * n_blocks / n;
    std::vector<float> tmp(static_cast<size_t>((b1 - b0) * block));
    traits->to_float(src + static_cast<size_t>(b0) * block_bytes, tmp.data(), (b1 - b0) * block);
    ggml_fp32_to_fp16_row(tmp.data(), dst + b0 * block, (b1 - b0) * block);
  };
  run_named_workers("widen", static_cast<int32_t>(n), [&](int32_t r) { range(r); });
}

void set_strides(ggml_tensor* t) {
  t->nb[0] = ggml_type_size(t->type);
  t->nb[1] = t->nb[0] * static_cast<size_t>(t->ne[0] / ggml_blck_size(t->type));
  for (int i = 2; i < GGML_MAX_DIMS; ++i) t->nb[i] = t->nb[i - 1] * static_cast<size_t>(t->ne[i - 1]);
}

transcribe_status load(LoadContext& lc, const transcribe_model_params& params, std::unique_ptr<Model>& out) {
  const int64_t t_start = now_us();
  if (lc.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  auto m = model_start_load<Model>(lc, kEcapaTdnnArch, kDefaultVariant);
  Hparams& hp = m->hp;
  if (transcribe_status st = ecapa_tdnn_read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = ecapa_tdnn_read_labels(lc.gguf, m->labels); st != TRANSCRIBE_OK) return st;
  hp.n_labels = static_cast<int32_t>(m->labels.codes.size());

  MelFrontendConfig cfg = mel_frontend_framing(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  cfg.pre_emphasis = 0.0f;
  cfg.pad_mode = hp.pad_mode;
  cfg.window = hp.window;
  cfg.normalize = hp.normalize;
  cfg.log_clamp_min = hp.log_clamp_min;
  cfg.top_db = hp.top_db;
  const size_t bank = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_fft / 2 + 1);
  if (weights_read_f32_file(lc.gguf, lc.path.c_str(), n::kMelFilterbank, bank, kFamily, cfg.mel_filterbank) !=
      kReadF32Ok) {
    log_printf(kLogError, "%s: %s missing or unreadable (expected %zu f32 values)", kFamily, n::kMelFilterbank, bank);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (transcribe_status st = mel_frontend_config_check(cfg, kFamily); st != TRANSCRIBE_OK) return st;
  mel_frontend_setup(m->frontend, cfg);

  const auto bind = [&]() -> transcribe_status {
    if (transcribe_status st = ecapa_tdnn_bind_tensors(m->weights.ctx, hp, m->w); st != TRANSCRIBE_OK) return st;
    int widened = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(m->weights.ctx); t != nullptr;
         t = ggml_get_next_tensor(m->weights.ctx, t)) {
      if (t->type != GGML_TYPE_Q8_0) continue;
      t->type = GGML_TYPE_F16;
      set_strides(t);
      ++widened;
    }
    if (widened > 0) log_printf(kLogInfo, "%s: %d Q8_0 weights widened to F16 at load", kFamily, widened);
    return TRANSCRIBE_OK;
  };
  const auto place = [&](const gguf_context* data) -> transcribe_status {
    if (transcribe_status st =
            weights_alloc_mapped(lc, data, m->weights.ctx, m->weights.backends, &params, kFamily, m->weights.store);
        st != TRANSCRIBE_OK) {
      return st;
    }
    return ecapa_tdnn_load_tensor_data(lc, data, m->weights.ctx, m->weights.store);
  };
  if (transcribe_status st =
          model_load_tensors(lc, params, kFamily, *m, &m->weights.ctx, m->weights.backends, bind, place);
      st != TRANSCRIBE_OK) {
    return st;
  }
  return model_finish_derived(std::move(m), ecapa_tdnn_derive_weights, TRANSCRIBE_ROLE_LANGID, kFamily, t_start, out);
}

}  // namespace

Model::~Model() {
  if (derived_ctx != nullptr) ggml_free(derived_ctx);
  derived_ctx = nullptr;
  teardown_buffer_free(derived_buffer);
  derived_buffer = nullptr;
  mel_frontend_destroy(frontend);
}

transcribe_status ecapa_tdnn_read_i32_array(const gguf_context* g, Key key, size_t count, std::vector<int32_t>& out) {
  std::vector<int32_t> values;
  if (gguf_read_i32_array(g, key, values) != kProbeRead) {
    log_printf(kLogError, "%s: required KV \"%s\" missing or not an int32 array", kFamily, key_name(key));
    return TRANSCRIBE_ERR_GGUF;
  }
  if (values.size() != count) {
    log_printf(kLogError, "%s: KV \"%s\" has %zu entries, expected %zu", kFamily, key_name(key), values.size(), count);
    return TRANSCRIBE_ERR_GGUF;
  }
  out = std::move(values);
  return TRANSCRIBE_OK;
}

transcribe_status ecapa_tdnn_read_hparams(const gguf_context* g, Hparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::FrontendSampleRate, &hp.sample_rate},
                                               {Key::FrontendNFft, &hp.n_fft},
                                               {Key::FrontendHopLength, &hp.hop_length},
                                               {Key::FrontendWinLength, &hp.win_length},
                                               {Key::FrontendNumMels, &hp.num_mels},
                                               {Key::FrontendWindow, &hp.window},
                                               {Key::FrontendPadMode, &hp.pad_mode},
                                               {Key::FrontendLogClampMin, &hp.log_clamp_min},
                                               {Key::FrontendTopDb, &hp.top_db},
                                               {Key::FrontendNormalize, &hp.normalize}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = ecapa_tdnn_read_i32_array(g, Key::EcapaTdnnChannels, 5, hp.channels); st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = ecapa_tdnn_read_i32_array(g, Key::EcapaTdnnKernelSizes, 5, hp.kernel_sizes);
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = ecapa_tdnn_read_i32_array(g, Key::EcapaTdnnDilations, 5, hp.dilations);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::EcapaTdnnRes2netScale, &hp.res2net_scale},
                                               {Key::EcapaTdnnSeChannels, &hp.se_channels},
                                               {Key::EcapaTdnnAttentionChannels, &hp.attention_channels},
                                               {Key::EcapaTdnnAspEps, &hp.asp_eps},
                                               {Key::EcapaTdnnEmbeddingDim, &hp.embedding_dim},
                                               {Key::EcapaTdnnClassifierHidden, &hp.classifier_hidden},
                                               {Key::EcapaTdnnClassifierLeakySlope, &hp.classifier_leaky_slope}});
      st != TRANSCRIBE_OK) {
    return st;
  }

  if (hp.sample_rate != 16000) {
    log_printf(kLogError, "%s: %s is %d; only 16000 is supported", kFamily, key_name(Key::FrontendSampleRate),
               hp.sample_rate);
    return fail(TRANSCRIBE_ERR_GGUF);
  }
  if (hp.n_fft <= 0 || hp.hop_length <= 0 || hp.win_length <= 0 || hp.num_mels <= 0) {
    log_printf(kLogError, "%s: frontend dimensions must be positive (n_fft=%d hop_length=%d win_length=%d num_mels=%d)",
               kFamily, hp.n_fft, hp.hop_length, hp.win_length, hp.num_mels);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (hp.win_length > hp.n_fft) {
    log_printf(kLogError, "%s: frontend win_length (%d) > n_fft (%d)", kFamily, hp.win_length, hp.n_fft);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (hp.window != "hamming_periodic" || hp.pad_mode != "constant" || hp.normalize != "sentence_mean") {
    log_printf(kLogError, "%s: unsupported front end (window=%s pad_mode=%s normalize=%s)", kFamily, hp.window.c_str(),
               hp.pad_mode.c_str(), hp.normalize.c_str());
    return TRANSCRIBE_ERR_GGUF;
  }
  for (int i = 0; i < 5; ++i) {
    const int32_t k = hp.kernel_sizes[static_cast<size_t>(i)];
    const int32_t d = hp.dilations[static_cast<size_t>(i)];
    if (k <= 0 || k % 2 == 0 || d <= 0) {
      log_printf(kLogError, "%s: stage %d needs an odd kernel and positive dilation (k=%d d=%d)", kFamily, i, k, d);
      return TRANSCRIBE_ERR_GGUF;
    }
  }
  if (hp.kernel_sizes[4] != 1 || hp.dilations[4] != 1) {
    log_printf(kLogError, "%s: MFA stage must be k=1 d=1, got k=%d d=%d", kFamily, hp.kernel_sizes[4], hp.dilations[4]);
    return TRANSCRIBE_ERR_GGUF;
  }
  for (int i = 1; i <= 3; ++i) {
    if (hp.channels[static_cast<size_t>(i)] != hp.channels[0]) {
      log_printf(kLogError, "%s: channels[%d] = %d differs from channels[0] = %d", kFamily, i,
                 hp.channels[static_cast<size_t>(i)], hp.channels[0]);
      return TRANSCRIBE_ERR_GGUF;
    }
  }
  if (static_cast<int64_t>(hp.channels[4]) != 3 * static_cast<int64_t>(hp.channels[0])) {
    log_printf(kLogError, "%s: MFA channels %d must equal %d x block channels %d", kFamily, hp.channels[4], 3,
               hp.channels[0]);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (hp.res2net_scale != kRes2Scale || hp.channels[0] <= 0 || hp.channels[0] % kRes2Scale != 0) {
    log_printf(kLogError, "%s: res2net_scale must be %d and divide channels[0] (got %d, %d)", kFamily, kRes2Scale,
               hp.res2net_scale, hp.channels[0]);
    return TRANSCRIBE_ERR_GGUF;
  }
  return TRANSCRIBE_OK;
}

transcribe_status ecapa_tdnn_read_labels(const gguf_context* g, LangidLabelTable& table) {
  std::vector<std::string> codes;
  std::vector<std::string> names;
  std::vector<std::string> aliases;
  if (gguf_read_string_array(g, Key::LangidLabelsCodes, codes) != kProbeRead ||
      gguf_read_string_array(g, Key::LangidLabelsNames, names) != kProbeRead) {
    log_printf(kLogError, "%s: %s / names missing or not string arrays", kFamily, key_name(Key::LangidLabelsCodes));
    return TRANSCRIBE_ERR_GGUF;
  }
  if (gguf_read_string_array(g, Key::LangidLabelsAliases, aliases) == kProbeWrongType) {
    log_printf(kLogError, "%s: %s is not a string array", kFamily, key_name(Key::LangidLabelsAliases));
    return TRANSCRIBE_ERR_GGUF;
  }
  return langid_label_table_load(codes, names, aliases, kFamily, table);
}

namespace {

// A weight `weight` of `prefix`, its bias `bias` of `channels` and the folded batch norm after it, in that
// order; the first missing or misshapen tensor refuses.
transcribe_status bind_weight_bn(ggml_context* weights, const std::string& prefix, const char* weight,
                                 const std::vector<ggml_type>& weight_types, const std::vector<int64_t>& weight_shape,
                                 const char* bias, int64_t channels, ConvBn& out) {
  out.weight = req(weights, unit(prefix, weight), weight_types, weight_shape);
  if (out.weight == nullptr) return TRANSCRIBE_ERR_GGUF;
  out.bias = req(weights, unit(prefix, bias), kF32, {channels});
  if (out.bias == nullptr) return TRANSCRIBE_ERR_GGUF;
  out.bn_scale = req(weights, unit(prefix, n::kBnScale), kF32, {channels});
  if (out.bn_scale == nullptr) return TRANSCRIBE_ERR_GGUF;
  out.bn_shift = req(weights, unit(prefix, n::kBnShift), kF32, {channels});
  return out.bn_shift != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

}  // namespace

transcribe_status ecapa_bind_conv_bn(ggml_context* weights, const std::string& prefix,
                                     const std::vector<int64_t>& weight_shape,
                                     const std::vector<ggml_type>& weight_types, int64_t channels, ConvBn& out) {
  return bind_weight_bn(weights, prefix, n::kConvW, weight_types, weight_shape, n::kConvB, channels, out);
}

transcribe_status ecapa_bind_linear_bn(ggml_context* weights, const std::string& prefix, int64_t in,
                                       int64_t out_channels, ConvBn& out) {
  return bind_weight_bn(weights, prefix, n::kWeight, kLinear, {in, out_channels}, n::kBias, out_channels, out);
}

transcribe_status ecapa_bind_se(ggml_context* weights, const std::string& prefix, int64_t channels, int64_t bottleneck,
                                SeUnit& out) {
  out.c1_weight = req(weights, unit(prefix, n::kSeC1W), kLinear, {channels, bottleneck});
  if (out.c1_weight == nullptr) return TRANSCRIBE_ERR_GGUF;
  out.c1_bias = req(weights, unit(prefix, n::kSeC1B), kF32, {bottleneck});
  if (out.c1_bias == nullptr) return TRANSCRIBE_ERR_GGUF;
  out.c2_weight = req(weights, unit(prefix, n::kSeC2W), kLinear, {bottleneck, channels});
  if (out.c2_weight == nullptr) return TRANSCRIBE_ERR_GGUF;
  out.c2_bias = req(weights, unit(prefix, n::kSeC2B), kF32, {channels});
  return out.c2_bias != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status ecapa_tdnn_bind_tensors(ggml_context* weights, const Hparams& hp, Weights& w) {
  const int64_t M = hp.num_mels;
  const int64_t Bn = hp.n_fft / 2 + 1;
  const int64_t C = hp.C();
  const int64_t Cm = hp.Cm();
  const int64_t wd = hp.width();
  const int64_t A = hp.attention_channels;
  const int64_t E = hp.embedding_dim;
  const int64_t Hc = hp.classifier_hidden;
  const int64_t L = hp.n_labels;
  const transcribe_status st_bad = TRANSCRIBE_ERR_GGUF;
  if ((w.mel_filterbank = req(weights, n::kMelFilterbank, kF32, {Bn, M})) == nullptr) return st_bad;
  auto block = [](int i) { return unit(n::kBlocks, std::to_string(i).c_str()); };
  if (transcribe_status st = ecapa_bind_conv_bn(weights, block(0), {M, C, hp.kernel_sizes[0]}, kF32F16, C, w.blk0);
      st != 0)
    return st;
  for (int i = 1; i <= 3; ++i) {
    Block& b = w.blk[i - 1];
    const std::string p = block(i);
    if (transcribe_status st = ecapa_bind_linear_bn(weights, unit(p, n::kTdnn1), C, C, b.tdnn1); st != 0) return st;
    for (int j = 0; j < kRes2Scale - 1; ++j) {
      if (transcribe_status st =
              ecapa_bind_conv_bn(weights, unit(unit(p, n::kRes2), std::to_string(j).c_str()),
                                 {wd, wd, hp.kernel_sizes[static_cast<size_t>(i)]}, kF32F16, wd, b.res2[j]);
          st != 0) {
        return st;
      }
    }
    if (transcribe_status st = ecapa_bind_linear_bn(weights, unit(p, n::kTdnn2), C, C, b.tdnn2); st != 0) return st;
    if (transcribe_status st = ecapa_bind_se(weights, unit(p, n::kSe), C, hp.se_channels, b.se); st != 0) return st;
  }
  for (int i = 0; i < 3; ++i) {
    if ((w.mfa_w[i] = req(weights, n::kMfaW + std::to_string(i + 1) + "." + n::kWeight, kLinear, {C, Cm})) == nullptr) {
      return st_bad;
    }
  }
  if ((w.mfa_bias = req(weights, unit(n::kMfa, n::kBias), kF32, {Cm})) == nullptr) return st_bad;
  if ((w.mfa_bn_scale = req(weights, unit(n::kMfa, n::kBnScale), kF32, {Cm})) == nullptr) return st_bad;
  if ((w.mfa_bn_shift = req(weights, unit(n::kMfa, n::kBnShift), kF32, {Cm})) == nullptr) return st_bad;
  if ((w.asp_tdnn_x = req(weights, n::kAspTdnnX, kLinear, {Cm, A})) == nullptr) return st_bad;
  if ((w.asp_tdnn_mean = req(weights, n::kAspTdnnMean, kLinear, {Cm, A})) == nullptr) return st_bad;
  if ((w.asp_tdnn_std = req(weights, n::kAspTdnnStd, kLinear, {Cm, A})) == nullptr) return st_bad;
  if ((w.asp_tdnn_bias = req(weights, unit(n::kAspTdnn, n::kBias), kF32, {A})) == nullptr) return st_bad;
  if ((w.asp_bn_scale = req(weights, unit(n::kAspTdnn, n::kBnScale), kF32, {A})) == nullptr) return st_bad;
  if ((w.asp_bn_shift = req(weights, unit(n::kAspTdnn, n::kBnShift), kF32, {A})) == nullptr) return st_bad;
  if ((w.asp_attn_weight = req(weights, n::kAspAttnW, kLinear, {A, Cm})) == nullptr) return st_bad;
  if ((w.asp_attn_bias = req(weights, n::kAspAttnB, kF32, {Cm})) == nullptr) return st_bad;
  if ((w.fc_weight = req(weights, n::kFcW, kLinear, {2 * Cm, E})) == nullptr) return st_bad;
  if ((w.fc_bias = req(weights, n::kFcB, kF32, {E})) == nullptr) return st_bad;
  if ((w.cls_l1_weight = req(weights, n::kClsL1W, kLinear, {E, Hc})) == nullptr) return st_bad;
  if ((w.cls_l1_bias = req(weights, n::kClsL1B, kF32, {Hc})) == nullptr) return st_bad;
  if ((w.cls_out_weight = req(weights, n::kClsOutW, kLinear, {Hc, L})) == nullptr) return st_bad;
  if ((w.cls_out_bias = req(weights, n::kClsOutB, kF32, {L})) == nullptr) return st_bad;
  return TRANSCRIBE_OK;
}

transcribe_status ecapa_tdnn_load_tensor_data(const LoadContext& lc, const gguf_context* g, ggml_context* weights,
                                              const WeightStore& store) {
  File f(std::fopen(lc.path.c_str(), "rb"), &std::fclose);
  if (!f) {
    log_printf(kLogError, "%s: failed to reopen %s for tensor data", kFamily, lc.path.c_str());
    return TRANSCRIBE_ERR_GGUF;
  }
  const uint64_t base = gguf_get_data_offset(g);
  std::vector<uint8_t> raw;
  std::vector<ggml_fp16_t> half;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    if (weights_buffer_owns(store, t)) continue;
    const char* name = ggml_get_name(t);
    const int64_t id = gguf_find_tensor(g, name);
    if (id < 0) {
      log_printf(kLogError, "%s: tensor \"%s\" not in gguf data", kFamily, name);
      return TRANSCRIBE_ERR_GGUF;
    }
    const ggml_type file_type = gguf_get_tensor_type(g, id);
    const size_t file_size = gguf_get_tensor_size(g, id);
    const bool widen = file_type == GGML_TYPE_Q8_0 && t->type == GGML_TYPE_F16;
    if (!widen) {
      if (file_type != t->type) {
        log_printf(kLogError, "%s: tensor \"%s\" is %s in the file but bound as %s", kFamily, name,
                   ggml_type_name(file_type), ggml_type_name(t->type));
        return TRANSCRIBE_ERR_GGUF;
      }
      if (file_size != ggml_nbytes(t)) {
        log_printf(kLogError, "%s: tensor \"%s\" size mismatch", kFamily, name);
        return TRANSCRIBE_ERR_GGUF;
      }
    }
    const uint64_t offset = base + gguf_get_tensor_offset(g, id);
    raw.resize(file_size);
    if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(raw.data(), 1, file_size, f.get()) != file_size) {
      log_printf(kLogError, "%s: short read for tensor \"%s\" (%zu bytes)", kFamily, name, file_size);
      return TRANSCRIBE_ERR_GGUF;
    }
    if (!widen) {
      ggml_backend_tensor_set(t, raw.data(), 0, file_size);
      continue;
    }
    const int64_t n = ggml_nelements(t);
    if (n % ggml_blck_size(GGML_TYPE_Q8_0) != 0 || file_size != ggml_row_size(GGML_TYPE_Q8_0, n)) {
      log_printf(kLogError, "%s: Q8_0 tensor \"%s\" size mismatch", kFamily, name);
      return TRANSCRIBE_ERR_GGUF;
    }
    half.resize(static_cast<size_t>(n));
    widen_q8_0(raw.data(), n, half.data());
    ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  }
  return TRANSCRIBE_OK;
}

transcribe_status ecapa_tdnn_derive_weights(Model& m) {
  const Hparams& hp = m.hp;
  ggml_tensor* src = m.w.blk0.weight;
  const int64_t M = hp.num_mels;
  const int64_t C = hp.C();
  const int64_t K = hp.kernel_sizes[0];
  const int64_t Q0 = hp.q0();
  ggml_init_params ip{};
  ip.mem_size = 4 * ggml_tensor_overhead();
  ip.no_alloc = true;
  m.derived_ctx = ggml_init(ip);
  if (m.derived_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_tensor* t = ggml_new_tensor_2d(m.derived_ctx, src->type, Q0, C);
  ggml_set_name(t, "blk.0.conv.weight.im2col");
  m.derived_buffer = ggml_backend_alloc_ctx_tensors(m.derived_ctx, m.weights.backends.primary);
  if (m.derived_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_buffer_set_usage(m.derived_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const size_t es = ggml_type_size(src->type);  // F32 or F16: one value per element
  std::vector<uint8_t> in(ggml_nbytes(src));
  ggml_backend_tensor_get(src, in.data(), 0, in.size());
  std::vector<uint8_t> out(ggml_nbytes(t), 0);
  // [m, c, tap] -> row c, columns tap * M + m; M consecutive values move together.
  for (int64_t c = 0; c < C; ++c) {
    for (int64_t k = 0; k < K; ++k) {
      std::memcpy(out.data() + static_cast<size_t>(c * Q0 + k * M) * es,
                  in.data() + static_cast<size_t>((k * C + c) * M) * es, static_cast<size_t>(M) * es);
    }
  }
  ggml_backend_tensor_set(t, out.data(), 0, out.size());
  m.w.blk0_weight_im2col = t;
  return TRANSCRIBE_OK;
}

transcribe_status ecapa_tdnn_load(LoadContext& ctx, const transcribe_model_params& params, transcribe_model** out) {
  *out = nullptr;
  std::unique_ptr<Model> m;
  const transcribe_status st = load(ctx, params, m);
  if (st == TRANSCRIBE_OK) *out = m.release();
  return st;
}

const LangidLabelTable* ecapa_tdnn_labels(const transcribe_model* model) {
  return &static_cast<const Model*>(model)->labels;
}

transcribe_langid_session* ecapa_tdnn_session_new(transcribe_model* model) {
  auto* s = new Session();
  s->model = model;
  return s;
}

}  // namespace ecapa_tdnn

namespace {
const LangidOps kEcapaLangidOps{ecapa_tdnn::ecapa_tdnn_labels, ecapa_tdnn::ecapa_tdnn_session_new,
                                ecapa_tdnn::ecapa_tdnn_run};
}  // namespace

const ArchOps kEcapaTdnnArch{
    .name = ecapa_tdnn::kFamily,
    .load = ecapa_tdnn::ecapa_tdnn_load,
    .langid_ops = &kEcapaLangidOps,
};

}  // namespace transcribe
