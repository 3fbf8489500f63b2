// GigaAM hyper-parameters, tensor binding, host copies of the head and the GGUF load.
#include <cstdio>
#include <memory>

#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "gigaam.h"
#include "names/conformer_names.h"
#include "names/frontend_names.h"
#include "names/gigaam_names.h"
#include "names/tensor_names.h"
#include "names/transducer_names.h"
#include "tensor_binder.h"
#include "weights.h"

namespace transcribe {

namespace cn = conformer_names;
namespace fe = frontend_names;
namespace gn = gigaam_names;
namespace td = transducer_names;
namespace gigaam {

namespace {

transcribe_status check_frontend(const GigaamHParams& hp) {
  // The front end divides by the hop and writes win_length samples into an n_fft frame.
  if (hp.hop_length <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.win_length > hp.n_fft)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "gigaam: invalid front-end framing (n_fft=%d, win_length=%d, hop_length=%d); need "
                            "hop_length >= 1 and 1 <= win_length <= n_fft",
                            hp.n_fft, hp.win_length, hp.hop_length);
  if (hp.num_mels <= 0) return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: num_mels must be positive");
  // The first subsampling convolution reads the mel bands as its input channels.
  if (hp.feat_in != hp.num_mels)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: encoder.feat_in (%d) != frontend num_mels (%d)", hp.feat_in,
                            hp.num_mels);
  return TRANSCRIBE_OK;
}

// One head tensor as host floats of exactly `expected` values.
transcribe_status host_copy(const ggml_tensor* t, size_t expected, std::vector<float>& out) {
  out.clear();
  if (t == nullptr) return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam decoder: head tensor missing");
  const auto n = static_cast<size_t>(ggml_nelements(t));
  if (n != expected)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam decoder: tensor \"%s\" holds %zu values, expected %zu",
                            t->name, n, expected);
  out.resize(n);
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    return TRANSCRIBE_OK;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    out.clear();
    return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam decoder: tensor \"%s\" type %s has no to_float", t->name,
                            ggml_type_name(t->type));
  }
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  traits->to_float(raw.data(), out.data(), static_cast<int64_t>(n));
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status gigaam_read_hparams(const gguf_context* g, GigaamHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  std::string head;
  if (transcribe_status st = gguf_require_string(g, Key::GigaamHeadKind, kFamily, head); st != TRANSCRIBE_OK) return st;
  if (head == "rnnt") {
    hp.head_kind = kHeadRnnt;
  } else if (head == "ctc") {
    hp.head_kind = kHeadCtc;
  } else {
    return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
  }
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::GigaamEncoderNLayers, &hp.n_layers},
                                               {Key::GigaamEncoderDModel, &hp.d_model},
                                               {Key::GigaamEncoderNHeads, &hp.n_heads},
                                               {Key::GigaamEncoderDFf, &hp.d_ff},
                                               {Key::GigaamEncoderConvKernel, &hp.conv_kernel},
                                               {Key::GigaamEncoderSubsamplingFactor, &hp.subsampling_factor},
                                               {Key::GigaamEncoderSubsKernelSize, &hp.subs_kernel_size},
                                               {Key::GigaamEncoderPosEmbMaxLen, &hp.pos_emb_max_len},
                                               {Key::GigaamEncoderFeatIn, &hp.feat_in},
                                               {Key::GigaamEncoderSelfAttentionModel, &hp.self_attention_model},
                                               {Key::GigaamEncoderConvNormType, &hp.conv_norm_type}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (hp.n_heads <= 0 || hp.d_model % hp.n_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)",
                            hp.d_model, hp.n_heads);
  if (hp.self_attention_model != "rotary")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: unsupported self_attention_model=%s (expected rotary)",
                            hp.self_attention_model.c_str());
  if (hp.conv_norm_type != "layer_norm")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: unsupported conv_norm_type=%s (expected layer_norm)",
                            hp.conv_norm_type.c_str());
  // The run's length formulas and the padding masks assume the odd kernel's "same" output lengths; ggml
  // aborts on masks of another length.
  if (hp.subs_kernel_size <= 0 || hp.subs_kernel_size % 2 == 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: subs_kernel_size must be odd (got %d)", hp.subs_kernel_size);
  if (hp.d_model <= 0 || hp.d_ff <= 0 || hp.conv_kernel <= 0 || hp.feat_in <= 0 || hp.n_layers < 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: encoder hparams must be positive");
  if (hp.head_kind == kHeadRnnt) {
    if (transcribe_status st = gguf_require_all(g, kFamily,
                                                {{Key::GigaamPredictorHidden, &hp.pred_hidden},
                                                 {Key::GigaamPredictorNLayers, &hp.pred_n_layers},
                                                 {Key::GigaamPredictorVocab, &hp.pred_vocab},
                                                 {Key::GigaamJointHidden, &hp.joint_hidden},
                                                 {Key::GigaamJointNumClasses, &hp.joint_n_classes},
                                                 {Key::GigaamJointActivation, &hp.joint_activation}});
        st != TRANSCRIBE_OK) {
      return st;
    }
    if (hp.pred_vocab != hp.joint_n_classes)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab,
                              hp.joint_n_classes);
    if (hp.pred_hidden <= 0 || hp.pred_n_layers <= 0 || hp.joint_hidden <= 0 || hp.joint_n_classes <= 0)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: predictor and joint hparams must be positive");
  } else {
    if (transcribe_status st = gguf_require_all(
            g, kFamily, {{Key::GigaamHeadFeatIn, &hp.head_feat_in}, {Key::GigaamHeadNumClasses, &hp.head_n_classes}});
        st != TRANSCRIBE_OK) {
      return st;
    }
    if (hp.head_feat_in != hp.d_model)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)",
                              hp.head_feat_in, hp.d_model);
    if (hp.head_n_classes <= 0)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: ctc num_classes must be positive");
  }
  if (transcribe_status st = gguf_require_mel_frontend(g, kFamily, hp.fe_type, hp); st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = gguf_optional_bool(g, Key::FrontendCenter, kFamily, 0, hp.center); st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::FrontendMelNorm, &hp.mel_norm},
                                               {Key::FrontendLogClampMin, &hp.log_clamp_min},
                                               {Key::FrontendLogClampMax, &hp.log_clamp_max}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  return check_frontend(hp);
}

transcribe_status gigaam_bind_weights(ggml_context* weights, const GigaamHParams& hp, GigaamWeights& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const std::vector<ggml_type> conv{GGML_TYPE_F32, GGML_TYPE_F16};
  const std::vector<ggml_type>& mat = weights_matrix_types();
  const int64_t d = hp.d_model, f = hp.d_ff, k = hp.conv_kernel, s = hp.subs_kernel_size, m = hp.num_mels;
  const int64_t bins = hp.n_fft / 2 + 1, win = hp.win_length, in = hp.feat_in;
  w.blocks.assign(static_cast<size_t>(hp.n_layers), GigaamBlockWeights{});
  w.lstm.assign(hp.head_kind == kHeadRnnt ? static_cast<size_t>(hp.pred_n_layers) : 0, GigaamLstmWeights{});
  TensorBinder req{weights, kFamily};
  auto layered = [&](ggml_tensor*& slot, const char* prefix, size_t i, const char* suffix,
                     const std::vector<ggml_type>& types, const std::vector<int64_t>& shape) {
    req(slot, layer_tensor_name(prefix, static_cast<int>(i), suffix).c_str(), types, shape);
  };
  req(w.mel_filterbank, fe::kMelFilterbank, f32, {bins, m});
  req(w.window, fe::kWindow, f32, {win});
  req(w.pre_conv0_w, cn::kPreConv0W, conv, {s, in, d});
  req(w.pre_conv0_b, cn::kPreConv0B, f32, {d});
  req(w.pre_conv2_w, cn::kPreConv2W, conv, {s, d, d});
  req(w.pre_conv2_b, cn::kPreConv2B, f32, {d});
  for (size_t i = 0; i < w.blocks.size() && req.ok; ++i) {
    GigaamBlockWeights& b = w.blocks[i];
    const TensorRow rows[] = {
        {&b.norm_ff1_w, cn::kNormFf1W, &f32, {d}},
        {&b.norm_ff1_b, cn::kNormFf1B, &f32, {d}},
        {&b.ff1_l1_w, cn::kFf1Linear1W, &mat, {d, f}},
        {&b.ff1_l1_b, cn::kFf1Linear1B, &f32, {f}},
        {&b.ff1_l2_w, cn::kFf1Linear2W, &mat, {f, d}},
        {&b.ff1_l2_b, cn::kFf1Linear2B, &f32, {d}},
        {&b.norm_conv_w, cn::kNormConvW, &f32, {d}},
        {&b.norm_conv_b, cn::kNormConvB, &f32, {d}},
        {&b.pw1_w, cn::kPointwise1W, &conv, {1, d, 2 * d}},
        {&b.pw1_b, cn::kPointwise1B, &f32, {2 * d}},
        {&b.dw_w, cn::kDepthwiseW, &conv, {k, 1, d}},
        {&b.dw_b, cn::kDepthwiseB, &f32, {d}},
        {&b.conv_ln_w, gn::kConvLnW, &f32, {d}},
        {&b.conv_ln_b, gn::kConvLnB, &f32, {d}},
        {&b.pw2_w, cn::kPointwise2W, &conv, {1, d, d}},
        {&b.pw2_b, cn::kPointwise2B, &f32, {d}},
        {&b.norm_attn_w, cn::kNormAttnW, &f32, {d}},
        {&b.norm_attn_b, cn::kNormAttnB, &f32, {d}},
        {&b.q_w, cn::kLinearQW, &mat, {d, d}},
        {&b.q_b, cn::kLinearQB, &f32, {d}},
        {&b.k_w, cn::kLinearKW, &mat, {d, d}},
        {&b.k_b, cn::kLinearKB, &f32, {d}},
        {&b.v_w, cn::kLinearVW, &mat, {d, d}},
        {&b.v_b, cn::kLinearVB, &f32, {d}},
        {&b.out_w, cn::kLinearOutW, &mat, {d, d}},
        {&b.out_b, cn::kLinearOutB, &f32, {d}},
        {&b.norm_ff2_w, cn::kNormFf2W, &f32, {d}},
        {&b.norm_ff2_b, cn::kNormFf2B, &f32, {d}},
        {&b.ff2_l1_w, cn::kFf2Linear1W, &mat, {d, f}},
        {&b.ff2_l1_b, cn::kFf2Linear1B, &f32, {f}},
        {&b.ff2_l2_w, cn::kFf2Linear2W, &mat, {f, d}},
        {&b.ff2_l2_b, cn::kFf2Linear2B, &f32, {d}},
        {&b.norm_out_w, cn::kNormOutW, &f32, {d}},
        {&b.norm_out_b, cn::kNormOutB, &f32, {d}},
    };
    for (const auto& r : rows) layered(*r.slot, cn::kBlocks, i, r.name, *r.types, r.shape);
  }
  if (hp.head_kind == kHeadRnnt) {
    const int64_t p = hp.pred_hidden, v = hp.pred_vocab, j = hp.joint_hidden, c = hp.joint_n_classes;
    req(w.pred_embed, td::kPredEmbedW, mat, {p, v});
    for (size_t l = 0; l < w.lstm.size() && req.ok; ++l) {
      layered(w.lstm[l].wx, td::kPredLstm, l, td::kLstmWx, mat, {p, 4 * p});
      layered(w.lstm[l].wh, td::kPredLstm, l, td::kLstmWh, mat, {p, 4 * p});
      layered(w.lstm[l].bias, td::kPredLstm, l, td::kLstmBias, f32, {4 * p});
    }
    req(w.joint_enc_w, td::kJointEncW, mat, {d, j});
    req(w.joint_enc_b, td::kJointEncB, f32, {j});
    req(w.joint_pred_w, td::kJointPredW, mat, {p, j});
    req(w.joint_pred_b, td::kJointPredB, f32, {j});
    req(w.joint_out_w, td::kJointOutW, mat, {j, c});
    req(w.joint_out_b, td::kJointOutB, f32, {c});
  } else {
    const int64_t q = hp.head_n_classes;
    req(w.ctc_w, td::kCtcW, conv, {1, d, q});
    req(w.ctc_b, td::kCtcB, f32, {q});
  }
  return req.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status gigaam_copy_decoder_weights(const GigaamWeights& w, const GigaamHParams& hp, GigaamHostDecoder& out) {
  const auto d = static_cast<size_t>(hp.d_model);
  if (hp.head_kind == kHeadCtc) {
    const auto q = static_cast<size_t>(hp.head_n_classes);
    if (transcribe_status st = host_copy(w.ctc_w, d * q, out.ctc_w); st != TRANSCRIBE_OK) return st;
    return host_copy(w.ctc_b, q, out.ctc_b);
  }
  const auto p = static_cast<size_t>(hp.pred_hidden), v = static_cast<size_t>(hp.pred_vocab);
  const auto j = static_cast<size_t>(hp.joint_hidden), c = static_cast<size_t>(hp.joint_n_classes);
  if (transcribe_status st = host_copy(w.pred_embed, p * v, out.pred_embed); st != TRANSCRIBE_OK) return st;
  out.lstm_wx.assign(w.lstm.size(), {});
  out.lstm_wh.assign(w.lstm.size(), {});
  out.lstm_bias.assign(w.lstm.size(), {});
  for (size_t l = 0; l < w.lstm.size(); ++l) {
    if (transcribe_status st = host_copy(w.lstm[l].wx, 4 * p * p, out.lstm_wx[l]); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = host_copy(w.lstm[l].wh, 4 * p * p, out.lstm_wh[l]); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = host_copy(w.lstm[l].bias, 4 * p, out.lstm_bias[l]); st != TRANSCRIBE_OK) return st;
  }
  const struct {
    const ggml_tensor* t;
    size_t n;
    std::vector<float>* dst;
  } joint[] = {{w.joint_enc_w, d * j, &out.joint_enc_w},   {w.joint_enc_b, j, &out.joint_enc_b},
               {w.joint_pred_w, p * j, &out.joint_pred_w}, {w.joint_pred_b, j, &out.joint_pred_b},
               {w.joint_out_w, j * c, &out.joint_out_w},   {w.joint_out_b, c, &out.joint_out_b}};
  for (const auto& e : joint) {
    if (transcribe_status st = host_copy(e.t, e.n, *e.dst); st != TRANSCRIBE_OK) return st;
  }
  return TRANSCRIBE_OK;
}

transcribe_status gigaam_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<GigaamModel> m;
  if (transcribe_status st = model_open_load(lc, kGigaamArch, kDefaultVariant, out, t0, m, &GigaamModel::tok,
                                             [](GigaamModel& g) {
                                               g.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
                                               g.features |= 0x4;
                                             });
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gigaam_read_hparams(lc.gguf, m->hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = model_weights_load(lc, params, kFamily, *m, m->weights,
                                                [&] { return gigaam_bind_weights(m->weights.ctx, m->hp, m->w); });
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = gigaam_copy_decoder_weights(m->w, m->hp, m->host); st != TRANSCRIBE_OK) return st;
  gigaam_frontend_init(m->frontend, m->hp, m->w);
  return model_finish_load(std::move(m), t0, out);
}

}  // namespace gigaam
}  // namespace transcribe
