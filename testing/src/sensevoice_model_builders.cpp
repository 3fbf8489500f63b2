#include "vory/testing/sensevoice_model_builders.h"

#include <cmath>
#include <utility>

#include "audio_lm_names.h"
#include "sanm_names.h"
#include "sensevoice_names.h"
#include "tensor_names.h"

namespace vory::testing {

namespace {

namespace an = transcribe::audio_lm_names;
namespace sn = transcribe::sanm_names;
namespace vn = transcribe::sensevoice_names;

}  // namespace

std::vector<std::string> tiny_sensevoice_pieces(int32_t vocab) {
  std::vector<std::string> pieces{"<blank>",
                                  "<unk>",
                                  "<|en|>",
                                  "<|zh|>",
                                  "<|NEUTRAL|>",
                                  "<|Speech|>",
                                  "<|withitn|>",
                                  "\xE2\x96\x81the",
                                  "\xE2\x96\x81"
                                  "cat"};
  return pieces_to_size(std::move(pieces), vocab);
}

void sensevoice_keys(GgufBuilder& b, const TinySenseVoice& s) {
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  b.set_string("general.architecture", "sensevoice");
  const std::vector<std::string> pieces = s.pieces.empty() ? tiny_sensevoice_pieces(s.vocab) : s.pieces;
  std::vector<int32_t> types(pieces.size(), 1);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].rfind("<|", 0) == 0) types[i] = 3;
  }
  if (types.size() > 1) types[1] = 2;
  b.set_string("tokenizer.ggml.model", "unigram");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  b.set_array_i32("tokenizer.ggml.token_type", types);
  b.set_u32("tokenizer.ggml.unknown_token_id", 1);
  auto enc = [](const char* k) { return std::string("stt.sensevoice.encoder.") + k; };
  b.set_u32(enc("n_blocks"), u(s.blocks));
  b.set_u32(enc("tp_blocks"), u(s.tp_blocks));
  b.set_u32(enc("d_model"), u(s.d));
  b.set_u32(enc("d_input"), u(s.mels * s.lfr_m));
  b.set_u32(enc("n_heads"), u(s.heads));
  b.set_u32(enc("d_ff"), u(s.dff));
  b.set_u32(enc("kernel_size"), u(s.kernel));
  b.set_u32(enc("sanm_shift"), 0);
  b.set_string(enc("attention_type"), "sanm");
  b.set_bool(enc("normalize_before"), true);
  const std::pair<const char*, uint32_t> special[] = {{"lang_auto", 0},      {"lang_zh", 3},  {"lang_en", 4},
                                                      {"lang_yue", 7},       {"lang_ja", 11}, {"lang_ko", 12},
                                                      {"lang_nospeech", 13}, {"withitn", 14}, {"woitn", 15}};
  for (const auto& [k, v] : special) b.set_u32(std::string("stt.sensevoice.special.") + k, v);
  kaldi_lfr_frontend_keys(b, {.mels = s.mels,
                              .n_fft = 400,
                              .normalize = "per_feature",
                              .kaldi_input = true,
                              .lfr_m = s.lfr_m,
                              .lfr_n = s.lfr_n});
}

void sensevoice_tensors(const TinySenseVoice& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  const bool large = s.matrix_type != GGML_TYPE_F32;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale = 0.3f, float offset = 0.0f) {
    ggml_type type = GGML_TYPE_F32;
    const int64_t n = element_count(shape);
    if (large && shape.size() == 2 && name != vn::kEmbed) {
      scale = std::sqrt(3.0f / static_cast<float>(shape[0]));
      // Quantised rows come in blocks of 32 values; the first block's 560-wide input is stored F16.
      type = shape[0] % 32 == 0 ? s.matrix_type : GGML_TYPE_F16;
    } else if (large && shape.size() == 3) {
      type = GGML_TYPE_F16;
    }
    std::vector<float> v = random_floats(static_cast<size_t>(n), seed++, scale);
    for (float& x : v) x += offset;
    sink({name, std::move(shape), type, std::move(v)});
  };
  const int64_t d = s.d, din = s.mels * s.lfr_m;
  // Log filterbank energies of speech-like audio sit near 10; the CMVN brings them near 0.
  add(vn::kCmvnShift, {din}, 0.5f, -10.0f);
  add(vn::kCmvnScale, {din}, 0.05f, 0.3f);
  add(vn::kEmbed, {din, 16}, 0.3f);
  auto block = [&](const char* list, int32_t i, int64_t d_in) {
    auto p = [&](const char* suffix) { return transcribe::layer_tensor_name(list, i, suffix); };
    add(p(an::kNormAttnW), {d_in}, 0.1f, 1.0f);
    add(p(an::kNormAttnB), {d_in}, 0.1f);
    add(p(sn::kQkvW), {d_in, 3 * d});
    add(p(sn::kQkvB), {3 * d}, 0.1f);
    add(p(an::kOutW), {d, d});
    add(p(an::kOutB), {d}, 0.1f);
    add(p(sn::kFsmnW), {s.kernel, 1, d});
    add(p(an::kNormFfnW), {d}, 0.1f, 1.0f);
    add(p(an::kNormFfnB), {d}, 0.1f);
    add(p(an::kFc1W), {d, s.dff});
    add(p(an::kFc1B), {s.dff}, 0.1f);
    add(p(an::kFc2W), {s.dff, d});
    add(p(an::kFc2B), {d}, 0.1f);
  };
  block(sn::kFirst, 0, din);
  for (int i = 0; i + 1 < s.blocks; ++i) block(sn::kEncoders, i, d);
  add(sn::kAfterNormW, {d}, 0.1f, 1.0f);
  add(sn::kAfterNormB, {d}, 0.1f);
  for (int i = 0; i < s.tp_blocks; ++i) block(sn::kTpEncoders, i, d);
  add(sn::kTpNormW, {d}, 0.1f, 1.0f);
  add(sn::kTpNormB, {d}, 0.1f);
  if (s.favour == kSenseVoiceRandomHead) {
    add(vn::kCtcHeadW, {d, s.vocab});
    add(vn::kCtcHeadB, {s.vocab}, 0.1f);
    return;
  }
  ++seed;
  sink({vn::kCtcHeadW, {d, s.vocab}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(d * s.vocab), 0.0f)});
  std::vector<float> bias(static_cast<size_t>(s.vocab), 0.0f);
  bias[static_cast<size_t>(s.favour)] = 30.0f;
  sink({vn::kCtcHeadB, {s.vocab}, GGML_TYPE_F32, bias});
}

GgufBuilder sensevoice_builder(const TinySenseVoice& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { sensevoice_keys(b, s); },
                        [&](const auto& sink) { sensevoice_tensors(s, sink); }, adjust);
}

}  // namespace vory::testing
