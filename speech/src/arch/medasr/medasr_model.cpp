// medasr hyper-parameters, weight binding, the batch-norm fusion, the load and the session.
#include <cmath>
#include <cstdio>
#include <memory>

#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "medasr.h"
#include "names/conformer_names.h"
#include "names/frontend_names.h"
#include "names/medasr_names.h"
#include "names/tensor_names.h"
#include "weights.h"

namespace transcribe {

namespace cn = conformer_names;
namespace fe = frontend_names;
namespace mn = medasr_names;
namespace medasr {

namespace {

const std::vector<ggml_type> kF32{GGML_TYPE_F32};
const std::vector<ggml_type> kConv{GGML_TYPE_F32, GGML_TYPE_F16};

transcribe_status check_shape(const MedAsrHparams& hp) {
  if (hp.n_heads <= 0 || hp.hidden % hp.n_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)",
                            hp.hidden, hp.n_heads);
  if (hp.sub_n_layers != 2 || hp.sub_stride != hp.sub_n_layers)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs "
                            "implemented",
                            hp.sub_n_layers, hp.sub_stride);
  if (hp.rope_type != "default")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "medasr: unsupported rope_type=%s (expected default)",
                            hp.rope_type.c_str());
  return TRANSCRIBE_OK;
}

ggml_tensor* req(ggml_context* ctx, const std::string& name, const std::vector<ggml_type>& types,
                 const std::vector<int64_t>& shape) {
  return require_tensor(ctx, name.c_str(), types, shape, kFamily);
}

std::vector<float> host_copy(ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

}  // namespace

transcribe_status medasr_read_hparams(const gguf_context* g, MedAsrHparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::MedasrEncoderNLayers, &hp.n_layers},
                                               {Key::MedasrEncoderHidden, &hp.hidden},
                                               {Key::MedasrEncoderNHeads, &hp.n_heads},
                                               {Key::MedasrEncoderNKvHeads, &hp.n_kv_heads},
                                               {Key::MedasrEncoderHeadDim, &hp.head_dim},
                                               {Key::MedasrEncoderIntermediate, &hp.intermediate},
                                               {Key::MedasrEncoderHiddenAct, &hp.hidden_act},
                                               {Key::MedasrEncoderConvKernel, &hp.conv_kernel},
                                               {Key::MedasrEncoderConvResidualW0, &hp.conv_residual_w0},
                                               {Key::MedasrEncoderConvResidualW1, &hp.conv_residual_w1},
                                               {Key::MedasrEncoderFfResidualW0, &hp.ff_residual_w0},
                                               {Key::MedasrEncoderFfResidualW1, &hp.ff_residual_w1},
                                               {Key::MedasrEncoderLayerNormEps, &hp.layer_norm_eps},
                                               {Key::MedasrEncoderMaxPosEmb, &hp.max_pos_emb},
                                               {Key::MedasrEncoderBatchNormMomentum, &hp.batch_norm_momentum},
                                               {Key::MedasrEncoderRopeTheta, &hp.rope_theta},
                                               {Key::MedasrEncoderRopeType, &hp.rope_type},
                                               {Key::MedasrEncoderNumMelBins, &hp.num_mel_bins},
                                               {Key::MedasrEncoderSubKernel, &hp.sub_kernel},
                                               {Key::MedasrEncoderSubStride, &hp.sub_stride},
                                               {Key::MedasrEncoderSubChannels, &hp.sub_channels},
                                               {Key::MedasrEncoderSubNLayers, &hp.sub_n_layers}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = check_shape(hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::MedasrCtcVocabSize, &hp.vocab_size},
                                               {Key::MedasrCtcBlankId, &hp.blank_id},
                                               frontend_rate_first_rows(hp.frontend_type, hp),
                                               {Key::FrontendWindow, &hp.window},
                                               {Key::FrontendNormalize, &hp.normalize},
                                               {Key::FrontendPadMode, &hp.pad_mode},
                                               {Key::FrontendMelNorm, &hp.mel_norm},
                                               {Key::FrontendLogClampMin, &hp.log_clamp_min},
                                               {Key::FrontendMelLowerHz, &hp.mel_lower_hz},
                                               {Key::FrontendMelUpperHz, &hp.mel_upper_hz}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  // ggml aborts on a product of mismatched widths, and a blank outside the classes would never match.
  if (hp.num_mel_bins != hp.num_mels)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "medasr: num_mel_bins (%d) must equal stt.frontend.num_mels (%d)",
                            hp.num_mel_bins, hp.num_mels);
  if (hp.vocab_size < 1 || hp.blank_id < 0 || hp.blank_id >= hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "medasr: blank_id %d outside the %d CTC classes", hp.blank_id,
                            hp.vocab_size);
  return TRANSCRIBE_OK;
}

transcribe_status medasr_bind_block_weights(ggml_context* ctx, const MedAsrHparams& hp, int32_t layer,
                                            MedAsrBlockWeights& b, RawBatchNorm& bn) {
  const int64_t h = hp.hidden, inter = hp.intermediate, k = hp.conv_kernel;
  const std::vector<ggml_type>& mat = weights_matrix_types();
  const TensorRow rows[] = {
      {&b.norm_ff1, cn::kNormFf1W, &kF32, {h}},
      {&b.ff1_up, mn::kFf1UpW, &mat, {h, inter}},
      {&b.ff1_down, mn::kFf1DownW, &mat, {inter, h}},
      {&b.norm_attn, cn::kNormAttnW, &kF32, {h}},
      {&b.attn_q, mn::kAttnQW, &mat, {h, h}},
      {&b.attn_k, mn::kAttnKW, &mat, {h, h}},
      {&b.attn_v, mn::kAttnVW, &mat, {h, h}},
      {&b.attn_o, mn::kAttnOW, &mat, {h, h}},
      {&b.norm_conv, cn::kNormConvW, &kF32, {h}},
      {&b.conv_pointwise1, mn::kPointwise1W, &kConv, {1, h, 2 * h}},
      {&b.conv_depthwise, mn::kDepthwiseW, &kConv, {k, 1, h}},
      {&bn.gamma, mn::kBnW, &kF32, {h}},
      {&bn.beta, mn::kBnB, &kF32, {h}},
      {&bn.mean, mn::kBnMean, &kF32, {h}},
      {&bn.var, mn::kBnVar, &kF32, {h}},
      {&b.conv_pointwise2, mn::kPointwise2W, &kConv, {1, h, h}},
      {&b.norm_ff2, cn::kNormFf2W, &kF32, {h}},
      {&b.ff2_up, mn::kFf2UpW, &mat, {h, inter}},
      {&b.ff2_down, mn::kFf2DownW, &mat, {inter, h}},
      {&b.norm_post, mn::kNormPostW, &kF32, {h}},
  };
  for (const auto& r : rows) {
    *r.slot = req(ctx, layer_tensor_name(cn::kBlocks, layer, r.name), *r.types, r.shape);
    if (*r.slot == nullptr) return TRANSCRIBE_ERR_GGUF;
  }
  return TRANSCRIBE_OK;
}

transcribe_status medasr_bind_weights(ggml_context* ctx, const MedAsrHparams& hp, MedAsrWeights& w,
                                      std::vector<RawBatchNorm>& catalog) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const int64_t h = hp.hidden, ks = hp.sub_kernel;
  const std::vector<ggml_type>& mat = weights_matrix_types();
  const TensorRow front[] = {
      {&w.mel_filterbank, fe::kMelFilterbank, &kF32, {hp.num_mels, hp.n_fft / 2 + 1}},
      {&w.window, fe::kWindow, &kF32, {hp.win_length}},
      {&w.dense0_w, mn::kDense0W, &mat, {hp.num_mel_bins, h}},
      {&w.dense0_b, mn::kDense0B, &kF32, {h}},
      {&w.conv0_w, mn::kConv0W, &kConv, {ks, h, h}},
      {&w.conv0_b, mn::kConv0B, &kF32, {h}},
      {&w.conv1_w, mn::kConv1W, &kConv, {ks, h, hp.sub_channels}},
      {&w.conv1_b, mn::kConv1B, &kF32, {hp.sub_channels}},
      {&w.dense1_w, mn::kDense1W, &mat, {hp.sub_channels, h}},
      {&w.dense1_b, mn::kDense1B, &kF32, {h}},
  };
  for (const auto& r : front) {
    *r.slot = req(ctx, r.name, *r.types, r.shape);
    if (*r.slot == nullptr) return TRANSCRIBE_ERR_GGUF;
  }
  const auto layers = static_cast<size_t>(hp.n_layers > 0 ? hp.n_layers : 0);
  w.blocks.assign(layers, {});
  catalog.assign(layers, {});
  for (size_t l = 0; l < layers; ++l) {
    if (transcribe_status st = medasr_bind_block_weights(ctx, hp, static_cast<int32_t>(l), w.blocks[l], catalog[l]);
        st != TRANSCRIBE_OK)
      return st;
  }
  if ((w.out_norm = req(ctx, mn::kOutNormW, kF32, {h})) == nullptr ||
      (w.ctc_w = req(ctx, mn::kCtcW, kConv, {1, h, hp.vocab_size})) == nullptr ||
      (w.ctc_b = req(ctx, mn::kCtcB, kF32, {hp.vocab_size})) == nullptr)
    return TRANSCRIBE_ERR_GGUF;
  return TRANSCRIBE_OK;
}

transcribe_status fuse_batch_norm(const MedAsrHparams& hp, MedAsrWeights& w, std::vector<RawBatchNorm>& catalog) {
  if (hp.n_layers <= 0 || hp.hidden <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  if (catalog.size() != static_cast<size_t>(hp.n_layers))
    return log_error_status(TRANSCRIBE_ERR_GGUF, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d",
                            catalog.size(), hp.n_layers);
  const auto h = static_cast<size_t>(hp.hidden);
  w.bn_scale.assign(catalog.size(), std::vector<float>(h, 0.0f));
  w.bn_bias.assign(catalog.size(), std::vector<float>(h, 0.0f));
  for (size_t l = 0; l < catalog.size(); ++l) {
    const RawBatchNorm& r = catalog[l];
    if (r.gamma == nullptr || r.beta == nullptr || r.mean == nullptr || r.var == nullptr)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "medasr fuse_batch_norm: missing raw BN tensor at layer %d",
                              static_cast<int>(l));
    const std::vector<float> gamma = host_copy(r.gamma), beta = host_copy(r.beta), mean = host_copy(r.mean),
                             var = host_copy(r.var);
    for (size_t c = 0; c < h; ++c) {
      const float scale = gamma[c] / std::sqrt(var[c] + kBatchNormEps);
      w.bn_scale[l][c] = scale;
      w.bn_bias[l][c] = beta[c] - mean[c] * scale;
    }
  }
  catalog.clear();
  return TRANSCRIBE_OK;
}

int64_t medasr_frame_ms(const MedAsrHparams& hp) {
  if (hp.hop_length < 1 || hp.sample_rate < 1) return 0;
  int64_t factor = 4;
  if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
    factor = 1;
    for (int32_t i = 0; i < hp.sub_n_layers; ++i) factor *= hp.sub_stride;
  }
  return static_cast<int64_t>(hp.hop_length) * factor * 1000 / hp.sample_rate;
}

int64_t medasr_max_audio_ms(const MedAsrHparams& hp) {
  const int64_t frame = medasr_frame_ms(hp);
  if (hp.max_pos_emb < 1 || frame < 1) return 0;
  return frame * hp.max_pos_emb;
}

int32_t medasr_encoder_frames(const MedAsrHparams& hp, int32_t mel_frames) {
  const int32_t k = hp.sub_kernel, s = hp.sub_stride;
  if (k < 1 || s < 1) return 0;
  const int32_t t1 = mel_frames >= k ? (mel_frames - k) / s + 1 : 0;
  return t1 >= k ? (t1 - k) / s + 1 : 0;
}

transcribe_status medasr_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<MedAsrModel> m;
  if (transcribe_status st = model_open_load(lc, kMedAsrArch, kFamily, out, t0, m, &MedAsrModel::tok,
                                             [](MedAsrModel& g) { g.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN; });
      st != TRANSCRIBE_OK)
    return st;
  MedAsrHparams& hp = m->hp;
  if (transcribe_status st = medasr_read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  m->caps.max_audio_ms = medasr_max_audio_ms(hp);
  std::vector<RawBatchNorm> catalog;
  if (transcribe_status st = model_weights_load(lc, params, kFamily, *m, m->weights,
                                                [&] { return medasr_bind_weights(m->weights.ctx, hp, m->w, catalog); });
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = fuse_batch_norm(hp, m->w, catalog); st != TRANSCRIBE_OK) return st;
  MelFrontendConfig cfg = mel_frontend_framing(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  cfg.pre_emphasis = 0.0f;
  cfg.f_min = hp.mel_lower_hz;
  cfg.f_max = hp.mel_upper_hz;
  cfg.pad_mode = "none";
  cfg.window = "hann_symmetric";
  cfg.normalize = "none";
  cfg.log_clamp_min = hp.log_clamp_min;
  cfg.window_samples = host_copy(m->w.window);
  // The file stores one row of mel weights per frequency bin; the front end wants one row per mel band.
  const std::vector<float> fb = host_copy(m->w.mel_filterbank);
  const auto mels = static_cast<size_t>(hp.num_mels), bins = static_cast<size_t>(hp.n_fft / 2 + 1);
  cfg.mel_filterbank.resize(mels * bins);
  for (size_t f = 0; f < bins; ++f) {
    for (size_t mel = 0; mel < mels; ++mel) cfg.mel_filterbank[mel * bins + f] = fb[f * mels + mel];
  }
  // Framing that would divide by zero or read past a frame is refused here rather than at the first run.
  if (transcribe_status st = mel_frontend_config_check(cfg, kFamily); st != TRANSCRIBE_OK) return st;
  if (m->frontend) mel_frontend_destroy(*m->frontend);
  m->frontend.emplace();
  mel_frontend_setup(*m->frontend, cfg);
  return model_finish_load(std::move(m), t0, out);
}

transcribe_status medasr_init_context(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out) {
  const transcribe_status st = session_create<MedAsrSession>(model, kMedAsrArch, params, out);
  if (st == TRANSCRIBE_OK && params != nullptr) (*out)->n_ctx = params->n_ctx;
  return st;
}

}  // namespace medasr
}  // namespace transcribe
