// granite5_ctc hyper-parameters, tensor binding, the stacked-feature front end and the GGUF load.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "arch/granite/granite_tensors.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/frontend_names.h"

namespace transcribe {

namespace fe = frontend_names;
namespace gn = granite_names;
namespace granite5_ctc {

namespace {

constexpr GraniteEncoderShapeKeys kEncoderShapeKeys{Key::Granite5CtcEncoderNLayers, Key::Granite5CtcEncoderHidden,
                                                    Key::Granite5CtcEncoderNHeads, Key::Granite5CtcEncoderHeadDim};

transcribe_status check_hparams(const Granite5CtcHParams& hp) {
  if (hp.normalize != "per_utterance")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                            hp.normalize.c_str());
  if (hp.window != "hann_periodic")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")",
                            hp.window.c_str());
  if (hp.mel_norm != "htk")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")",
                            hp.mel_norm.c_str());
  if (hp.stack_factor != 2)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite5_ctc: unsupported frontend stack_factor %d (only 2)",
                            hp.stack_factor);
  if (hp.delta_win_length != 3)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the win_length=3 "
        "special case)",
        hp.delta_win_length);
  const int32_t delta = hp.deltas != 0 ? 2 : 1;
  const int64_t produced = static_cast<int64_t>(hp.num_mels) * delta * hp.stack_factor;
  if (produced != hp.enc_input_dim)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "granite5_ctc: frontend produces %d features (%d mel x %d delta x %d stack) but encoder.input_dim is %d",
        static_cast<int>(produced), hp.num_mels, delta, hp.stack_factor, hp.enc_input_dim);
  if (hp.conv_kernel_size % 2 == 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                            hp.conv_kernel_size);
  if (hp.context_size <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite5_ctc: context_size must be positive, got %d",
                            hp.context_size);
  if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.enc_n_layers)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite5_ctc: self_cond_layer %d out of range [0, %d]",
                            hp.self_cond_layer, hp.enc_n_layers);
  // The attention reads embedding rows P - (C - 1) ... P + (C - 1) of a table of 2P + 1 rows.
  if (hp.max_pos_emb < 0 || hp.context_size - 1 > hp.max_pos_emb)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite5_ctc: context_size %d needs max_pos_emb >= %d, got %d",
                            hp.context_size, hp.context_size - 1, hp.max_pos_emb);
  // Zero or wrapped sizes would reach ggml as empty or negative shapes, and the kernel as a negative padding.
  if (hp.enc_n_layers < 0 || hp.enc_hidden <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 ||
      hp.intermediate <= 0 || hp.enc_output_dim <= 0 || hp.conv_kernel_size <= 0 || hp.conv_expansion <= 0 ||
      hp.num_mels <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite5_ctc: encoder and front-end sizes must be positive");
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_granite5_ctc_hparams(const gguf_context* g, Granite5CtcHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = gguf_optional_string(g, Key::Variant, kFamily, "", hp.variant); st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {granite_encoder_shape_rows(kEncoderShapeKeys, hp),
                                               {Key::Granite5CtcEncoderIntermediate, &hp.intermediate},
                                               {Key::Granite5CtcEncoderInputDim, &hp.enc_input_dim},
                                               {Key::Granite5CtcEncoderOutputDim, &hp.enc_output_dim},
                                               {Key::Granite5CtcEncoderConvKernelSize, &hp.conv_kernel_size},
                                               {Key::Granite5CtcEncoderConvExpansion, &hp.conv_expansion},
                                               {Key::Granite5CtcEncoderContextSize, &hp.context_size},
                                               {Key::Granite5CtcEncoderMaxPosEmb, &hp.max_pos_emb},
                                               {Key::Granite5CtcEncoderSelfCondLayer, &hp.self_cond_layer}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  hp.subsample_layers.clear();
  if (gguf_read_i32_array(g, Key::Granite5CtcEncoderSubsampleLayers, hp.subsample_layers) == kProbeWrongType)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite5_ctc: %s has wrong type",
                            key_name(Key::Granite5CtcEncoderSubsampleLayers));
  std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
  for (int32_t layer : hp.subsample_layers) {
    if (layer < 0 || layer >= hp.enc_n_layers)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "granite5_ctc: subsample_layers entry %d out of range [0, %d)",
                              layer, hp.enc_n_layers);
  }
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::Granite5CtcBlankId, &hp.blank_id},
                                               frontend_rate_first_rows(hp.frontend_type, hp),
                                               {Key::FrontendDeltaWinLength, &hp.delta_win_length},
                                               {Key::FrontendStackFactor, &hp.stack_factor},
                                               {Key::FrontendWindow, &hp.window},
                                               {Key::FrontendNormalize, &hp.normalize}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = granite_read_mel_options(g, kFamily, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_require_all(
          g, kFamily, {{Key::FrontendDither, &hp.dither}, {Key::FrontendLogmelFloorDb, &hp.logmel_floor_db}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = gguf_optional_bool(g, Key::FrontendDeltas, kFamily, 1, hp.deltas); st != TRANSCRIBE_OK)
    return st;
  return check_hparams(hp);
}

transcribe_status bind_granite5_ctc_weights(ggml_context* weights, const Granite5CtcHParams& hp,
                                            Granite5CtcWeights& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type> v{GGML_TYPE_F32};
  const int64_t h = hp.enc_hidden, a = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim, f = hp.intermediate;
  const int64_t ic = static_cast<int64_t>(hp.conv_expansion) * h;
  const int64_t out = hp.enc_output_dim, pos = 2 * static_cast<int64_t>(hp.max_pos_emb) + 1;
  bool ok = granite_bind_ctc_io(weights, kFamily, hp.enc_input_dim, h, out, w);
  w.blocks.assign(static_cast<size_t>(hp.enc_n_layers), GraniteConformerBlockWeights{});
  ok = ok && granite_blocks_bind(weights, gn::kGranite5CtcBlocks,
                                 {h, f, a, ic, hp.enc_head_dim, pos, hp.conv_kernel_size}, kFamily, w.blocks);
  ok = ok && granite_bind_rows(weights, "", kFamily,
                               {{&w.mel_filterbank, fe::kMelFilterbank, &v, {hp.n_fft / 2 + 1, hp.num_mels}},
                                {&w.window, fe::kWindow, &v, {hp.win_length}}});
  return ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status granite5_ctc_compute_features(const MelFrontend& fe, const Granite5CtcHParams& hp,
                                                const float* samples, int32_t n, int32_t threads,
                                                std::vector<float>& out, int32_t& frames) {
  frames = 0;
  const int32_t hop = hp.hop_length, c = hp.stack_factor, mels = hp.num_mels;
  if (samples == nullptr || n < 1 || hop < 1 || c < 1 || n / hop < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  const int32_t expected = (n / hop + c - 1) / c * c;
  const int64_t needed = static_cast<int64_t>(hop) * (expected - 1) + 1;
  std::vector<float> padded;
  int64_t count = 0;
  const float* src = mel_samples_at_least(samples, n, needed, padded, count);
  std::vector<float> mel;
  int32_t got_mels = 0, got_frames = 0;
  if (transcribe_status st = fe.compute(src, count, mel, got_mels, got_frames, threads, expected); st != TRANSCRIBE_OK)
    return st;
  if (got_mels != mels || got_frames != expected)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]",
                            got_mels, got_frames, mels, expected);
  const bool deltas = hp.deltas != 0;
  const int32_t per_frame = deltas ? 2 * mels : mels;
  const int32_t width = c * per_frame;
  if (width != hp.enc_input_dim)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "granite5_ctc: stacked width %d != encoder input_dim %d", width,
                            hp.enc_input_dim);
  const int32_t F = expected, T = F / c;
  out.assign(static_cast<size_t>(T) * static_cast<size_t>(width), 0.0f);
  for (int32_t t = 0; t < F; ++t) {
    float* dst = out.data() + static_cast<size_t>(t / c) * width + static_cast<size_t>(t % c) * per_frame;
    const int32_t next = std::min(t + 1, F - 1), prev = std::max(t - 1, 0);
    for (int32_t b = 0; b < mels; ++b) {
      const float* row = mel.data() + static_cast<size_t>(b) * F;
      dst[b] = row[t];
      if (deltas) dst[mels + b] = (row[next] - row[prev]) * 0.5f;
    }
  }
  frames = T;
  return TRANSCRIBE_OK;
}

transcribe_status granite5_ctc_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<Granite5CtcModel> m;
  if (transcribe_status st =
          granite_load_start(lc, kGranite5CtcArch, kDefaultVariant, model_capability_defaults, out, t0, m);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gguf_read_languages(lc.gguf, m.get()); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = m->tok.load(lc.gguf); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = read_granite5_ctc_hparams(lc.gguf, m->hp); st != TRANSCRIBE_OK) return st;
  const Granite5CtcHParams& hp = m->hp;
  MelFrontendConfig cfg = granite_frontend_config(hp);
  const size_t bank = static_cast<size_t>(hp.n_fft / 2 + 1) * static_cast<size_t>(hp.num_mels);
  for (const auto& [name, size, dst] :
       {std::tuple{fe::kMelFilterbank, bank, &cfg.mel_filterbank},
        std::tuple{fe::kWindow, static_cast<size_t>(hp.win_length), &cfg.window_samples}}) {
    const int r = weights_read_f32_file(lc.gguf, lc.path.c_str(), name, size, kFamily, *dst);
    if (r == kReadF32Absent) return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: missing tensor \"%s\"", kFamily, name);
    if (r != kReadF32Ok) return TRANSCRIBE_ERR_GGUF;
  }
  if (transcribe_status st = mel_frontend_config_check(cfg, kFamily); st != TRANSCRIBE_OK) return st;
  mel_frontend_setup(m->frontend, cfg);
  m->has_frontend = true;
  if (transcribe_status st = granite_load_blocks(
          lc, params, kFamily, *m, [&] { return bind_granite5_ctc_weights(m->weights.ctx, m->hp, m->w); },
          static_cast<int64_t>(hp.enc_hidden) * hp.conv_expansion);
      st != TRANSCRIBE_OK)
    return st;
  return model_finish_load(std::move(m), t0, out);
}

}  // namespace granite5_ctc
}  // namespace transcribe
