#include "vory/testing/sortformer_model_builders.h"

#include <utility>

#include "sortformer_names.h"
#include "tensor_names.h"
#include "vory/testing/conformer_asr_model_builders.h"

namespace vory::testing {

namespace sn = transcribe::sortformer_names;

void sortformer_keys(GgufBuilder& b, const TinySortformer& s, bool with_frontend) {
  const std::string p = "stt.sortformer.";
  b.set_u32(p + "max_speakers", static_cast<uint32_t>(s.speakers));
  b.set_u32(p + "frame_hop", static_cast<uint32_t>(s.frame_hop));
  const std::pair<const char*, int32_t> enc[] = {
      {"n_layers", s.layers},
      {"d_model", s.d},
      {"n_heads", s.heads},
      {"d_ff", s.dff},
      {"conv_kernel", s.kernel},
      {"subsampling_factor", 8},
      {"subsampling_channels", s.channels},
      {"feat_in", s.mels},
      {"pos_emb_max_len", 5000},
  };
  for (const auto& [k, v] : enc) b.set_u32(p + "encoder." + k, static_cast<uint32_t>(v));
  b.set_string(p + "encoder.conv_norm_type", "batch_norm");
  const std::pair<const char*, int32_t> tf[] = {
      {"n_layers", s.tf_layers}, {"d_model", s.tf_d}, {"n_heads", s.tf_heads}, {"d_ff", s.tf_dff}};
  for (const auto& [k, v] : tf) b.set_u32(p + "transformer." + k, static_cast<uint32_t>(v));
  b.set_string(p + "transformer.activation", "relu");
  const std::pair<const char*, int32_t> stream[] = {{"chunk_len", s.chunk_len},
                                                    {"spkcache_len", s.spkcache_len},
                                                    {"fifo_len", s.fifo_len},
                                                    {"spkcache_update_period", s.update_period}};
  for (const auto& [k, v] : stream) b.set_u32(p + "stream." + k, static_cast<uint32_t>(v));
  if (!with_frontend) return;
  conformer_frontend_keys(b, s.mels);
}

void sortformer_tensors(const TinySortformer& s, const std::string& prefix,
                        const std::function<void(TensorValues)>& sink) {
  // The encoder is a parakeet encoder tensor for tensor.
  TinyParakeet enc;
  enc.head = "ctc";
  enc.d = s.d;
  enc.heads = s.heads;
  enc.dff = s.dff;
  enc.kernel = s.kernel;
  enc.channels = s.channels;
  enc.mels = s.mels;
  enc.layers = s.layers;
  enc.seed = s.seed;
  enc.matrix_type = s.matrix_type;
  parakeet_tensors(enc, [&](TensorValues t) {
    if (t.name.rfind("enc.", 0) != 0) return;
    t.name = prefix + t.name;
    sink(std::move(t));
  });
  uint64_t seed = s.seed + 1000;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale = 0.3f, float offset = 0.0f) {
    std::vector<float> v = random_floats(static_cast<size_t>(element_count(shape)), seed++, scale);
    for (float& x : v) x += offset;
    sink({prefix + name, std::move(shape), GGML_TYPE_F32, std::move(v)});
  };
  const int64_t d = s.tf_d, S = s.speakers;
  add(sn::kEncoderProjW, {s.d, d});
  add(sn::kEncoderProjB, {d}, 0.1f);
  for (int il = 0; il < s.tf_layers; ++il) {
    auto n = [&](const char* suffix) { return transcribe::layer_tensor_name(sn::kTfBlocks, il, suffix); };
    add(n(sn::kNorm1W), {d}, 0.1f, 1.0f);
    add(n(sn::kNorm1B), {d}, 0.1f);
    for (const auto& [weight, bias] :
         {std::pair{sn::kQW, sn::kQB}, {sn::kKW, sn::kKB}, {sn::kVW, sn::kVB}, {sn::kOutW, sn::kOutB}}) {
      add(n(weight), {d, d});
      add(n(bias), {d}, 0.1f);
    }
    add(n(sn::kNorm2W), {d}, 0.1f, 1.0f);
    add(n(sn::kNorm2B), {d}, 0.1f);
    add(n(sn::kFfInW), {d, s.tf_dff});
    add(n(sn::kFfInB), {s.tf_dff}, 0.1f);
    add(n(sn::kFfOutW), {s.tf_dff, d});
    add(n(sn::kFfOutB), {d}, 0.1f);
  }
  add(sn::kFc1W, {d, d});
  add(sn::kFc1B, {d}, 0.1f);
  // A pinned speaker's row of the head ignores the frame and carries a large bias.
  std::vector<float> w = random_floats(static_cast<size_t>(d * S), seed++, 0.3f);
  std::vector<float> b = random_floats(static_cast<size_t>(S), seed++, 0.1f);
  for (size_t sp = 0; sp < s.pinned.size() && sp < static_cast<size_t>(S); ++sp) {
    if (s.pinned[sp] == 0) continue;
    for (int64_t k = 0; k < d; ++k) w[sp * static_cast<size_t>(d) + static_cast<size_t>(k)] = 0.0f;
    b[sp] = s.pinned[sp] > 0 ? 30.0f : -30.0f;
  }
  sink({prefix + sn::kSingleSpkHeadW, {d, S}, GGML_TYPE_F32, std::move(w)});
  sink({prefix + sn::kSingleSpkHeadB, {S}, GGML_TYPE_F32, std::move(b)});
  add(sn::kSpkHeadW, {2 * d, S});
  add(sn::kSpkHeadB, {S}, 0.1f);
}

GgufBuilder sortformer_builder(const TinySortformer& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model(
      [&](GgufBuilder& b) {
        b.set_string("general.architecture", "sortformer");
        sortformer_keys(b, s);
      },
      [&](const auto& sink) { sortformer_tensors(s, "", sink); }, adjust);
}

}  // namespace vory::testing
