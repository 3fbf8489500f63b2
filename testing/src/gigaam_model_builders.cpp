#include "vory/testing/gigaam_model_builders.h"

#include <cmath>

namespace vory::testing {

namespace {

uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

std::vector<std::string> tiny_gigaam_pieces(int32_t classes) { return tiny_ctc_pieces(classes); }

void gigaam_keys(GgufBuilder& b, const TinyGigaam& s) {
  b.set_string("general.architecture", "gigaam");
  b.set_string("tokenizer.ggml.model", "unigram");
  b.set_array_string("tokenizer.ggml.tokens", s.pieces.empty() ? tiny_gigaam_pieces(s.classes) : s.pieces);
  auto enc = [](const char* k) { return std::string("stt.gigaam.encoder.") + k; };
  b.set_string("stt.gigaam.head_kind", s.head);
  b.set_u32(enc("n_layers"), u32(s.layers));
  b.set_u32(enc("d_model"), u32(s.d));
  b.set_u32(enc("n_heads"), u32(s.heads));
  b.set_u32(enc("d_ff"), u32(s.dff));
  b.set_u32(enc("conv_kernel"), u32(s.kernel));
  b.set_u32(enc("subsampling_factor"), 4);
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
  b.set_string("stt.frontend.type", "gigaam_mel");
  b.set_u32("stt.frontend.num_mels", u32(s.mels));
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", u32(s.n_fft));
  b.set_u32("stt.frontend.win_length", u32(s.win));
  b.set_u32("stt.frontend.hop_length", u32(s.hop));
  b.set_string("stt.frontend.window", "hann");
  b.set_string("stt.frontend.normalize", "none");
  b.set_f32("stt.frontend.dither", 0.0f);
  b.set_f32("stt.frontend.pre_emphasis", 0.0f);
  b.set_f32("stt.frontend.f_min", 0.0f);
  b.set_f32("stt.frontend.f_max", 8000.0f);
  b.set_bool("stt.frontend.center", false);
  b.set_string("stt.frontend.mel_norm", "none");
  b.set_f32("stt.frontend.log_clamp_min", 1e-9f);
  b.set_f32("stt.frontend.log_clamp_max", 1e9f);
}

void gigaam_tensors(const TinyGigaam& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  const bool large = s.matrix_type != GGML_TYPE_F32;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale = 0.3f, float offset = 0.0f) {
    ggml_type type = GGML_TYPE_F32;
    const int64_t n = element_count(shape);
    if (large && shape.size() >= 2) {
      scale = std::sqrt(3.0f / static_cast<float>(n / shape.back()));
      type = shape.size() == 2 ? s.matrix_type : GGML_TYPE_F16;
    } else if (large && offset == 0.0f) {
      scale = 0.05f;
    }
    std::vector<float> v = random_floats(static_cast<size_t>(n), seed++, scale);
    for (float& x : v) x += offset;
    sink({name, std::move(shape), type, std::move(v)});
  };
  auto fixed = [&](const std::string& name, std::vector<int64_t> shape, std::vector<float> v) {
    ++seed;
    v.resize(static_cast<size_t>(element_count(shape)), 0.0f);
    sink({name, std::move(shape), GGML_TYPE_F32, std::move(v)});
  };
  const int64_t d = s.d, bins = s.n_fft / 2 + 1, m = s.mels;
  fixed("frontend.mel_filterbank", {bins, m}, equal_band_filterbank(bins, m));
  fixed("frontend.window", {s.win}, periodic_hann(s.win));
  add("enc.pre_encode.conv.0.weight", {s.subs_kernel, m, d});
  add("enc.pre_encode.conv.0.bias", {d}, 0.1f);
  add("enc.pre_encode.conv.2.weight", {s.subs_kernel, d, d});
  add("enc.pre_encode.conv.2.bias", {d}, 0.1f);
  for (int il = 0; il < s.layers; ++il) {
    const std::string p = "enc.blocks." + std::to_string(il) + ".";
    auto norm = [&](const char* n) {
      add(p + n + ".weight", {d}, 0.1f, 1.0f);
      add(p + n + ".bias", {d}, 0.1f);
    };
    auto lin = [&](const std::string& n, int64_t in, int64_t out) {
      add(p + n + ".weight", {in, out});
      add(p + n + ".bias", {out}, 0.1f);
    };
    norm("norm_ff1");
    lin("ff1.linear1", d, s.dff);
    lin("ff1.linear2", s.dff, d);
    norm("norm_conv");
    add(p + "conv.pointwise1.weight", {1, d, 2 * d});
    add(p + "conv.pointwise1.bias", {2 * d}, 0.1f);
    add(p + "conv.depthwise.weight", {s.kernel, 1, d});
    add(p + "conv.depthwise.bias", {d}, 0.1f);
    norm("conv.ln");
    add(p + "conv.pointwise2.weight", {1, d, d});
    add(p + "conv.pointwise2.bias", {d}, 0.1f);
    norm("norm_attn");
    for (const char* n : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) lin(n, d, d);
    norm("norm_ff2");
    lin("ff2.linear1", d, s.dff);
    lin("ff2.linear2", s.dff, d);
    norm("norm_out");
  }
  const int64_t c = s.classes, blank = c - 1;
  const bool scripted = s.favour != kGigaamRandomHead;
  if (s.head == "ctc") {
    if (!scripted) {
      add("head.ctc.weight", {1, d, c});
      add("head.ctc.bias", {c}, 0.1f);
      return;
    }
    fixed("head.ctc.weight", {1, d, c}, {});
    std::vector<float> bias(static_cast<size_t>(c), 0.0f);
    bias[static_cast<size_t>(s.favour == kGigaamAllBlank ? blank : s.favour)] = 30.0f;
    fixed("head.ctc.bias", {c}, bias);
    return;
  }
  const int64_t h = s.pred_h, j = s.joint_h;
  if (!scripted) {
    add("pred.embed.weight", {h, c});
    for (int l = 0; l < s.pred_layers; ++l) {
      const std::string p = "pred.lstm." + std::to_string(l) + ".";
      add(p + "Wx", {h, 4 * h});
      add(p + "Wh", {h, 4 * h});
      add(p + "bias", {4 * h}, 0.1f);
    }
    add("joint.enc.weight", {d, j});
    add("joint.enc.bias", {j}, 0.1f);
    add("joint.pred.weight", {h, j});
    add("joint.pred.bias", {j}, 0.1f);
    add("joint.out.weight", {j, c});
    add("joint.out.bias", {c}, 0.1f);
    return;
  }
  // Every embedding row drives the LSTM's first input; from the zero start the prediction output is zero,
  // after any token about 0.76 in every unit. Joint unit 0 is always 1 and votes for the favoured class;
  // unit 1 follows the prediction and votes for blank.
  std::vector<float> embed(static_cast<size_t>(h * c), 0.0f);
  for (int64_t r = 0; r < c; ++r) embed[static_cast<size_t>(r * h)] = 1.0f;
  fixed("pred.embed.weight", {h, c}, embed);
  for (int l = 0; l < s.pred_layers; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    std::vector<float> wx(static_cast<size_t>(4 * h * h), 0.0f), bias(static_cast<size_t>(4 * h), 0.0f);
    for (int64_t i = 0; i < h; ++i) {
      wx[static_cast<size_t>((2 * h + i) * h)] = 10.0f;  // cell gate reads input 0
      bias[static_cast<size_t>(i)] = 10.0f;              // input gate open
      bias[static_cast<size_t>(3 * h + i)] = 10.0f;      // output gate open
    }
    fixed(p + "Wx", {h, 4 * h}, wx);
    fixed(p + "Wh", {h, 4 * h}, {});
    fixed(p + "bias", {4 * h}, bias);
  }
  fixed("joint.enc.weight", {d, j}, {});
  fixed("joint.enc.bias", {j}, {1.0f});
  std::vector<float> pred_w(static_cast<size_t>(h * j), 0.0f);
  pred_w[static_cast<size_t>(1 * h)] = 10.0f;
  fixed("joint.pred.weight", {h, j}, pred_w);
  fixed("joint.pred.bias", {j}, {});
  std::vector<float> out_w(static_cast<size_t>(j * c), 0.0f), out_b(static_cast<size_t>(c), 0.0f);
  if (s.favour == kGigaamAllBlank) {
    out_b[static_cast<size_t>(blank)] = 30.0f;
  } else {
    out_w[static_cast<size_t>(s.favour * j)] = 10.0f;
    out_w[static_cast<size_t>(blank * j + 1)] = 10.0f;
  }
  fixed("joint.out.weight", {j, c}, out_w);
  fixed("joint.out.bias", {c}, out_b);
}

GgufBuilder gigaam_builder(const TinyGigaam& s, const std::function<void(TensorValues&)>& adjust) {
  GgufBuilder b;
  gigaam_keys(b, s);
  gigaam_tensors(s, [&](TensorValues t) {
    if (adjust) adjust(t);
    b.add_tensor(t.name, t.shape, t.type, t.values);
  });
  return b;
}

}  // namespace vory::testing
