#include "vory/testing/medasr_model_builders.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "conformer_names.h"
#include "frontend_names.h"
#include "medasr_names.h"
#include "tensor_names.h"

namespace vory::testing {

namespace {

namespace cn = transcribe::conformer_names;
namespace fe = transcribe::frontend_names;
namespace mn = transcribe::medasr_names;

}  // namespace

std::vector<std::string> tiny_medasr_pieces(int32_t vocab) {
  std::vector<std::string> pieces{"<epsilon>",
                                  "<s>",
                                  "</s>",
                                  "<unk>",
                                  "\xE2\x96\x81the",
                                  "\xE2\x96\x81"
                                  "cat"};
  return pieces_to_size(std::move(pieces), vocab);
}

void medasr_keys(GgufBuilder& b, const TinyMedAsr& s) {
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  b.set_string("general.architecture", "medasr");
  const std::vector<std::string> pieces = s.pieces.empty() ? tiny_medasr_pieces(s.vocab) : s.pieces;
  std::vector<int32_t> types(pieces.size(), 1);
  for (size_t i = 1; i < pieces.size() && i < 4; ++i) types[i] = 3;
  if (types.size() > 3) types[3] = 2;
  b.set_string("tokenizer.ggml.model", "unigram");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  b.set_array_i32("tokenizer.ggml.token_type", types);
  b.set_u32("tokenizer.ggml.unknown_token_id", 3);
  auto enc = [](const char* k) { return std::string("stt.medasr.encoder.") + k; };
  b.set_u32(enc("n_layers"), u(s.layers));
  b.set_u32(enc("hidden"), u(s.hidden));
  b.set_u32(enc("n_heads"), u(s.heads));
  b.set_u32(enc("n_kv_heads"), u(s.heads));
  b.set_u32(enc("head_dim"), u(s.heads > 0 ? s.hidden / s.heads : 0));
  b.set_u32(enc("intermediate"), u(s.intermediate));
  b.set_string(enc("hidden_act"), "silu");
  b.set_u32(enc("conv_kernel"), u(s.kernel));
  b.set_f32(enc("conv_residual_w0"), s.conv_w0);
  b.set_f32(enc("conv_residual_w1"), s.conv_w1);
  b.set_f32(enc("ff_residual_w0"), s.ff_w0);
  b.set_f32(enc("ff_residual_w1"), s.ff_w1);
  b.set_f32(enc("layer_norm_eps"), 1e-5f);
  b.set_u32(enc("max_pos_emb"), u(s.max_pos_emb));
  b.set_f32(enc("batch_norm_momentum"), 0.01f);
  b.set_f32(enc("rope_theta"), 10000.0f);
  b.set_string(enc("rope_type"), "default");
  b.set_u32(enc("num_mel_bins"), u(s.mels));
  b.set_u32(enc("sub_kernel"), u(s.sub_kernel));
  b.set_u32(enc("sub_stride"), 2);
  b.set_u32(enc("sub_channels"), u(s.sub_channels));
  b.set_u32(enc("sub_n_layers"), 2);
  b.set_u32("stt.medasr.ctc.vocab_size", u(s.vocab));
  b.set_u32("stt.medasr.ctc.blank_id", 0);
  b.set_string("stt.frontend.type", "log_mel");
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.num_mels", u(s.mels));
  b.set_u32("stt.frontend.n_fft", u(s.n_fft));
  b.set_u32("stt.frontend.win_length", u(s.win_length));
  b.set_u32("stt.frontend.hop_length", u(s.hop_length));
  b.set_string("stt.frontend.window", "hann");
  b.set_string("stt.frontend.normalize", "none");
  b.set_string("stt.frontend.pad_mode", "none");
  b.set_string("stt.frontend.mel_norm", "none");
  b.set_f32("stt.frontend.log_clamp_min", 1e-5f);
  b.set_f32("stt.frontend.mel_lower_hz", 125.0f);
  b.set_f32("stt.frontend.mel_upper_hz", 7500.0f);
}

void medasr_tensors(const TinyMedAsr& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  const bool large = s.matrix_type != GGML_TYPE_F32;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale = 0.3f, float offset = 0.0f) {
    ggml_type type = GGML_TYPE_F32;
    if (large && shape.size() == 2) {
      scale = std::sqrt(3.0f / static_cast<float>(shape[0]));
      type = shape[0] % 32 == 0 ? s.matrix_type : GGML_TYPE_F16;
    } else if (large && shape.size() == 3) {
      scale = std::sqrt(3.0f / static_cast<float>(shape[0] * shape[1]));
      type = GGML_TYPE_F16;
    }
    std::vector<float> v = random_floats(static_cast<size_t>(element_count(shape)), seed++, scale);
    for (float& x : v) x += offset;
    sink({name, std::move(shape), type, std::move(v)});
  };
  const int64_t h = s.hidden, bins = s.n_fft / 2 + 1;
  // Triangles over the bins, one per mel band: the energies of speech-like audio stay well above the floor.
  std::vector<float> fb(static_cast<size_t>(bins * s.mels), 0.0f);
  const double width = static_cast<double>(bins) / (s.mels + 1);
  for (int64_t f = 0; f < bins; ++f) {
    for (int64_t m = 0; m < s.mels; ++m) {
      const double centre = width * static_cast<double>(m + 1);
      fb[static_cast<size_t>(f * s.mels + m)] =
          static_cast<float>(std::max(0.0, 1.0 - std::abs(static_cast<double>(f) - centre) / width));
    }
  }
  ++seed;
  sink({fe::kMelFilterbank, {s.mels, bins}, GGML_TYPE_F32, fb});
  std::vector<float> window(static_cast<size_t>(s.win_length));
  for (size_t i = 0; i < window.size(); ++i)
    window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (s.win_length - 1)));
  ++seed;
  sink({fe::kWindow, {s.win_length}, GGML_TYPE_F32, window});
  add(mn::kDense0W, {s.mels, h}, 0.1f);
  add(mn::kDense0B, {h}, 0.1f);
  add(mn::kConv0W, {s.sub_kernel, h, h}, 0.2f);
  add(mn::kConv0B, {h}, 0.1f);
  add(mn::kConv1W, {s.sub_kernel, h, s.sub_channels}, 0.2f);
  add(mn::kConv1B, {s.sub_channels}, 0.1f);
  add(mn::kDense1W, {s.sub_channels, h});
  add(mn::kDense1B, {h}, 0.1f);
  for (int32_t l = 0; l < s.layers; ++l) {
    auto n = [&](const char* suffix) { return transcribe::layer_tensor_name(cn::kBlocks, l, suffix); };
    add(n(cn::kNormFf1W), {h}, 0.1f, 1.0f);
    add(n(mn::kFf1UpW), {h, s.intermediate});
    add(n(mn::kFf1DownW), {s.intermediate, h});
    add(n(cn::kNormAttnW), {h}, 0.1f, 1.0f);
    add(n(mn::kAttnQW), {h, h});
    add(n(mn::kAttnKW), {h, h});
    add(n(mn::kAttnVW), {h, h});
    add(n(mn::kAttnOW), {h, h});
    add(n(cn::kNormConvW), {h}, 0.1f, 1.0f);
    add(n(mn::kPointwise1W), {1, h, 2 * h});
    add(n(mn::kDepthwiseW), {s.kernel, 1, h});
    add(n(mn::kBnW), {h}, 0.1f, 1.0f);
    add(n(mn::kBnB), {h}, 0.1f);
    add(n(mn::kBnMean), {h}, 0.1f);
    add(n(mn::kBnVar), {h}, 0.1f, 1.0f);
    add(n(mn::kPointwise2W), {1, h, h});
    add(n(cn::kNormFf2W), {h}, 0.1f, 1.0f);
    add(n(mn::kFf2UpW), {h, s.intermediate});
    add(n(mn::kFf2DownW), {s.intermediate, h});
    add(n(mn::kNormPostW), {h}, 0.1f, 1.0f);
  }
  add(mn::kOutNormW, {h}, 0.1f, 1.0f);
  if (s.favour == kMedAsrRandomHead) {
    add(mn::kCtcW, {1, h, s.vocab}, 1.0f);
    add(mn::kCtcB, {s.vocab}, 0.1f);
    return;
  }
  ++seed;
  sink({mn::kCtcW, {1, h, s.vocab}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(h * s.vocab), 0.0f)});
  std::vector<float> bias(static_cast<size_t>(s.vocab), 0.0f);
  bias[static_cast<size_t>(s.favour)] = 30.0f;
  sink({mn::kCtcB, {s.vocab}, GGML_TYPE_F32, bias});
}

GgufBuilder medasr_builder(const TinyMedAsr& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { medasr_keys(b, s); }, [&](const auto& sink) { medasr_tensors(s, sink); },
                        adjust);
}

}  // namespace vory::testing
