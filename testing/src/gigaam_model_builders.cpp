#include "vory/testing/gigaam_model_builders.h"

#include "conformer_names.h"
#include "frontend_names.h"
#include "gigaam_names.h"
#include "tensor_names.h"
#include "transducer_names.h"

namespace vory::testing {

namespace {

namespace cn = transcribe::conformer_names;
namespace fe = transcribe::frontend_names;
namespace gn = transcribe::gigaam_names;
namespace td = transcribe::transducer_names;

uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

std::vector<std::string> tiny_gigaam_pieces(int32_t classes) { return tiny_ctc_pieces(classes); }

void gigaam_keys(GgufBuilder& b, const TinyGigaam& s) {
  conformer_model_keys(b, "gigaam", s.pieces.empty() ? tiny_gigaam_pieces(s.classes) : s.pieces, s.head,
                       {s.layers, s.d, s.heads, s.dff, s.kernel, 4});
  auto enc = [](const char* k) { return std::string("stt.gigaam.encoder.") + k; };
  b.set_u32(enc("subs_kernel_size"), u32(s.subs_kernel));
  b.set_u32(enc("pos_emb_max_len"), 5000);
  b.set_u32(enc("feat_in"), u32(s.mels));
  b.set_string(enc("self_attention_model"), "rotary");
  b.set_string(enc("conv_norm_type"), "layer_norm");
  if (s.head == "ctc") {
    b.set_u32("stt.gigaam.head.feat_in", u32(s.d));
    b.set_u32("stt.gigaam.head.num_classes", u32(s.classes));
  } else {
    b.set_u32("stt.gigaam.predictor.hidden", u32(s.pred_h));
    b.set_u32("stt.gigaam.predictor.n_layers", u32(s.pred_layers));
    b.set_u32("stt.gigaam.predictor.vocab", u32(s.classes));
    b.set_u32("stt.gigaam.joint.hidden", u32(s.joint_h));
    b.set_u32("stt.gigaam.joint.num_classes", u32(s.classes));
    b.set_string("stt.gigaam.joint.activation", "relu");
  }
  mel_frontend_keys(b, {.type = "gigaam_mel",
                        .mels = s.mels,
                        .n_fft = s.n_fft,
                        .win = s.win,
                        .hop = s.hop,
                        .window = "hann",
                        .normalize = "none"});
  b.set_bool("stt.frontend.center", false);
  b.set_string("stt.frontend.mel_norm", "none");
  b.set_f32("stt.frontend.log_clamp_min", 1e-9f);
  b.set_f32("stt.frontend.log_clamp_max", 1e9f);
}

void gigaam_tensors(const TinyGigaam& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale = 0.3f, float offset = 0.0f) {
    sink(sized_random_tensor(name, std::move(shape), seed++, scale, offset, s.matrix_type));
  };
  auto fixed = [&](const std::string& name, std::vector<int64_t> shape, std::vector<float> v) {
    ++seed;
    v.resize(static_cast<size_t>(element_count(shape)), 0.0f);
    sink({name, std::move(shape), GGML_TYPE_F32, std::move(v)});
  };
  const int64_t d = s.d, bins = s.n_fft / 2 + 1, m = s.mels;
  fixed(fe::kMelFilterbank, {bins, m}, equal_band_filterbank(bins, m));
  fixed(fe::kWindow, {s.win}, periodic_hann(s.win));
  add(cn::kPreConv0W, {s.subs_kernel, m, d});
  add(cn::kPreConv0B, {d}, 0.1f);
  add(cn::kPreConv2W, {s.subs_kernel, d, d});
  add(cn::kPreConv2B, {d}, 0.1f);
  for (int il = 0; il < s.layers; ++il) {
    auto n = [&](const char* suffix) { return transcribe::layer_tensor_name(cn::kBlocks, il, suffix); };
    auto norm = [&](const char* weight, const char* bias) {
      add(n(weight), {d}, 0.1f, 1.0f);
      add(n(bias), {d}, 0.1f);
    };
    auto lin = [&](const char* weight, const char* bias, int64_t in, int64_t out) {
      add(n(weight), {in, out});
      add(n(bias), {out}, 0.1f);
    };
    norm(cn::kNormFf1W, cn::kNormFf1B);
    lin(cn::kFf1Linear1W, cn::kFf1Linear1B, d, s.dff);
    lin(cn::kFf1Linear2W, cn::kFf1Linear2B, s.dff, d);
    norm(cn::kNormConvW, cn::kNormConvB);
    add(n(cn::kPointwise1W), {1, d, 2 * d});
    add(n(cn::kPointwise1B), {2 * d}, 0.1f);
    add(n(cn::kDepthwiseW), {s.kernel, 1, d});
    add(n(cn::kDepthwiseB), {d}, 0.1f);
    norm(gn::kConvLnW, gn::kConvLnB);
    add(n(cn::kPointwise2W), {1, d, d});
    add(n(cn::kPointwise2B), {d}, 0.1f);
    norm(cn::kNormAttnW, cn::kNormAttnB);
    lin(cn::kLinearQW, cn::kLinearQB, d, d);
    lin(cn::kLinearKW, cn::kLinearKB, d, d);
    lin(cn::kLinearVW, cn::kLinearVB, d, d);
    lin(cn::kLinearOutW, cn::kLinearOutB, d, d);
    norm(cn::kNormFf2W, cn::kNormFf2B);
    lin(cn::kFf2Linear1W, cn::kFf2Linear1B, d, s.dff);
    lin(cn::kFf2Linear2W, cn::kFf2Linear2B, s.dff, d);
    norm(cn::kNormOutW, cn::kNormOutB);
  }
  const int64_t c = s.classes, blank = c - 1;
  const bool scripted = s.favour != kGigaamRandomHead;
  if (s.head == "ctc") {
    if (!scripted) {
      add(td::kCtcW, {1, d, c});
      add(td::kCtcB, {c}, 0.1f);
      return;
    }
    fixed(td::kCtcW, {1, d, c}, {});
    std::vector<float> bias(static_cast<size_t>(c), 0.0f);
    bias[static_cast<size_t>(s.favour == kGigaamAllBlank ? blank : s.favour)] = 30.0f;
    fixed(td::kCtcB, {c}, bias);
    return;
  }
  const int64_t h = s.pred_h, j = s.joint_h;
  if (!scripted) {
    transducer_predictor_tensors(
        [&](const std::string& name, std::vector<int64_t> shape, float scale) { add(name, std::move(shape), scale); },
        h, s.pred_layers, c, d, j);
    add(td::kJointOutW, {j, c});
    add(td::kJointOutB, {c}, 0.1f);
    return;
  }
  // Every embedding row drives the LSTM's first input; from the zero start the prediction output is zero,
  // after any token about 0.76 in every unit. Joint unit 0 is always 1 and votes for the favoured class;
  // unit 1 follows the prediction and votes for blank.
  std::vector<float> embed(static_cast<size_t>(h * c), 0.0f);
  for (int64_t r = 0; r < c; ++r) embed[static_cast<size_t>(r * h)] = 1.0f;
  fixed(td::kPredEmbedW, {h, c}, embed);
  for (int l = 0; l < s.pred_layers; ++l) {
    std::vector<float> wx(static_cast<size_t>(4 * h * h), 0.0f), bias(static_cast<size_t>(4 * h), 0.0f);
    for (int64_t i = 0; i < h; ++i) {
      wx[static_cast<size_t>((2 * h + i) * h)] = 10.0f;  // cell gate reads input 0
      bias[static_cast<size_t>(i)] = 10.0f;              // input gate open
      bias[static_cast<size_t>(3 * h + i)] = 10.0f;      // output gate open
    }
    fixed(transcribe::layer_tensor_name(td::kPredLstm, l, td::kLstmWx), {h, 4 * h}, wx);
    fixed(transcribe::layer_tensor_name(td::kPredLstm, l, td::kLstmWh), {h, 4 * h}, {});
    fixed(transcribe::layer_tensor_name(td::kPredLstm, l, td::kLstmBias), {4 * h}, bias);
  }
  fixed(td::kJointEncW, {d, j}, {});
  fixed(td::kJointEncB, {j}, {1.0f});
  std::vector<float> pred_w(static_cast<size_t>(h * j), 0.0f);
  pred_w[static_cast<size_t>(1 * h)] = 10.0f;
  fixed(td::kJointPredW, {h, j}, pred_w);
  fixed(td::kJointPredB, {j}, {});
  std::vector<float> out_w(static_cast<size_t>(j * c), 0.0f), out_b(static_cast<size_t>(c), 0.0f);
  if (s.favour == kGigaamAllBlank) {
    out_b[static_cast<size_t>(blank)] = 30.0f;
  } else {
    out_w[static_cast<size_t>(s.favour * j)] = 10.0f;
    out_w[static_cast<size_t>(blank * j + 1)] = 10.0f;
  }
  fixed(td::kJointOutW, {j, c}, out_w);
  fixed(td::kJointOutB, {c}, out_b);
}

GgufBuilder gigaam_builder(const TinyGigaam& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { gigaam_keys(b, s); }, [&](const auto& sink) { gigaam_tensors(s, sink); },
                        adjust);
}

}  // namespace vory::testing
