#pragma once
// Tiny model files of the three speech-library families the engine loads, written by the tests:
// a parakeet transducer whose joint always emits the piece "▁the" (so every run has a known transcript)
// and that can stream, a Silero voice-activity model that always or never hears speech, and an
// ECAPA-TDNN language identifier biased towards one label.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/silero/silero_vad.h"
#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::stt::test {

using vory::testing::GgufBuilder;
using vory::testing::random_floats;

struct ParakeetShape {
  std::int32_t d = 16, heads = 2, dff = 32, kernel = 3, channels = 4, mels = 16, layers = 1;
  std::int32_t pred_h = 8, pred_v = 6, joint_h = 8;
  bool streaming = true;           // chunked attention with a buffered-stream menu
  bool favour = true;              // the joint always picks "▁the"
  ggml_type type = GGML_TYPE_F32;  // of the matrices; another type also scales every weight by its fan-in
};

// An RNN-T parakeet model. With `favour` every encoder frame emits "▁the" up to the symbol limit, so the
// text of a run is "the the …"; a clip of silence gives the same.
inline void write_parakeet(const std::filesystem::path& path, const ParakeetShape& s = {}) {
  vory::testing::TinyParakeet t;
  t.head = "rnnt";
  t.d = s.d;
  t.heads = s.heads;
  t.dff = s.dff;
  t.kernel = s.kernel;
  t.channels = s.channels;
  t.mels = s.mels;
  t.layers = s.layers;
  t.pred_h = s.pred_h;
  t.pred_v = s.pred_v;
  t.joint_h = s.joint_h;
  t.style = s.streaming ? "chunked_limited_with_rc" : "regular";
  t.favour_token = s.favour;
  t.matrix_type = s.type;
  GgufBuilder b = vory::testing::parakeet_builder(t);
  if (s.streaming) {
    b.set_array_i32("stt.parakeet.encoder.att_chunk_left_choices", {0, 2});
    b.set_array_i32("stt.parakeet.encoder.att_chunk_chunk_choices", {2});
    b.set_array_i32("stt.parakeet.encoder.att_chunk_right_choices", {1});
  }
  b.write(path);
}

// A small Silero model whose head ignores the network: a bias of +20 always hears speech, -20 never.
inline void write_silero(const std::filesystem::path& path, bool speech) {
  namespace sv = transcribe::silero_vad;
  const vory::testing::TinySilero g;
  sv::Hparams hp;
  vory::testing::silero_hparams(g, hp);
  (void)sv::silero_vad_check_hparams(hp);  // fills the derived sizes
  GgufBuilder b;
  vory::testing::silero_keys(b, g);
  for (int slot = 0; slot < sv::kTensorCount; ++slot) {
    const auto shape = sv::tensor_shape(slot, hp);
    std::vector<float> v = random_floats(static_cast<std::size_t>(vory::testing::element_count(shape)),
                                         9 + static_cast<std::uint64_t>(slot), 0.3f);
    if (slot == sv::kHeadWeight) v.assign(v.size(), 0.0f);
    if (slot == sv::kHeadBias) v = {speech ? 20.0f : -20.0f};
    b.add_tensor(sv::tensor_name(slot), shape, GGML_TYPE_F32, v);
  }
  b.write(path);
}

// A small ECAPA-TDNN identifier over the labels en, de, fr whose classifier favours `favour`.
inline void write_ecapa(const std::filesystem::path& path, int favour) {
  vory::testing::TinyEcapa g;
  g.names = {"English", "German", "French"};
  vory::testing::EcapaWeights w = vory::testing::ecapa_random_weights(g, 50);
  auto& out_w = w["cls.out.weight"].values;
  out_w.assign(out_w.size(), 0.0f);
  auto& out_b = w["cls.out.bias"].values;
  out_b.assign(out_b.size(), 0.0f);
  out_b[static_cast<std::size_t>(favour)] = 12.0f;
  vory::testing::ecapa_builder(g, w).write(path);
}

// A tone with some noise: loud enough for every level gate.
inline std::vector<float> speechy(std::size_t n, std::uint64_t seed = 4) {
  std::vector<float> s = random_floats(n, seed, 0.05f);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    s[i] += 0.3f * std::sin(2 * 3.14159265f * (220.0f + 300.0f * t) * t) * (0.6f + 0.4f * std::sin(7.0f * t));
  }
  return s;
}

// Speech-like bursts: 300 ms of tone after every 200 ms of faint noise, so level gates see onsets.
inline std::vector<float> bursts(std::size_t n, std::uint64_t seed = 5) {
  std::vector<float> s = random_floats(n, seed, 0.001f);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 8000 >= 3200) s[i] += 0.3f * std::sin(0.07f * static_cast<float>(i));
  }
  return s;
}

}  // namespace vory::stt::test
