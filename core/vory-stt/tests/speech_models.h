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

namespace vory::stt::test {

using vory::testing::GgufBuilder;
using vory::testing::random_floats;

struct ParakeetShape {
  std::int32_t d = 16, heads = 2, dff = 32, kernel = 3, channels = 4, mels = 16, layers = 1;
  std::int32_t pred_h = 8, pred_v = 6, joint_h = 8;
  bool streaming = true;  // chunked attention with a buffered-stream menu
  bool favour = true;     // the joint always picks "▁the"
  ggml_type type = GGML_TYPE_F32;  // of the matrices; another type also scales every weight by its fan-in
};

// An RNN-T parakeet model. With `favour` every encoder frame emits "▁the" up to the symbol limit, so the
// text of a run is "the the …"; a clip of silence gives the same.
inline void write_parakeet(const std::filesystem::path& path, const ParakeetShape& s = {}) {
  GgufBuilder b;
  b.set_string("general.architecture", "parakeet");
  b.set_string("tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces{"<unk>", "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "s", "<en-US>"};
  while (static_cast<std::int32_t>(pieces.size()) < std::max(s.pred_v, 6)) {
    pieces.push_back("<b" + std::to_string(pieces.size()) + ">");
  }
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  auto enc = [](const char* k) { return std::string("stt.parakeet.encoder.") + k; };
  b.set_string("stt.parakeet.head_kind", "rnnt");
  b.set_u32(enc("n_layers"), static_cast<std::uint32_t>(s.layers));
  b.set_u32(enc("d_model"), static_cast<std::uint32_t>(s.d));
  b.set_u32(enc("n_heads"), static_cast<std::uint32_t>(s.heads));
  b.set_u32(enc("d_ff"), static_cast<std::uint32_t>(s.dff));
  b.set_u32(enc("conv_kernel"), static_cast<std::uint32_t>(s.kernel));
  b.set_u32(enc("subsampling_factor"), 8);
  b.set_u32(enc("subsampling_channels"), static_cast<std::uint32_t>(s.channels));
  b.set_u32(enc("pos_emb_max_len"), 5000);
  b.set_bool(enc("use_bias"), true);
  b.set_string(enc("att_context_style"), s.streaming ? "chunked_limited_with_rc" : "regular");
  b.set_string(enc("conv_norm_type"), "batch_norm");
  if (s.streaming) {
    b.set_array_i32(enc("att_chunk_left_choices"), {0, 2});
    b.set_array_i32(enc("att_chunk_chunk_choices"), {2});
    b.set_array_i32(enc("att_chunk_right_choices"), {1});
  }
  b.set_u32("stt.parakeet.predictor.hidden", static_cast<std::uint32_t>(s.pred_h));
  b.set_u32("stt.parakeet.predictor.n_layers", 1);
  b.set_u32("stt.parakeet.predictor.vocab", static_cast<std::uint32_t>(s.pred_v));
  b.set_u32("stt.parakeet.joint.hidden", static_cast<std::uint32_t>(s.joint_h));
  b.set_u32("stt.parakeet.joint.num_extra_outputs", 0);
  b.set_string("stt.parakeet.joint.activation", "relu");
  b.set_string("stt.frontend.type", "mel");
  b.set_u32("stt.frontend.num_mels", static_cast<std::uint32_t>(s.mels));
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", 512);
  b.set_u32("stt.frontend.win_length", 400);
  b.set_u32("stt.frontend.hop_length", 160);
  b.set_string("stt.frontend.window", "hann");
  b.set_string("stt.frontend.normalize", "per_feature");
  b.set_f32("stt.frontend.dither", 0.0f);
  b.set_f32("stt.frontend.pre_emphasis", 0.97f);
  b.set_f32("stt.frontend.f_min", 0.0f);
  b.set_f32("stt.frontend.f_max", 8000.0f);

  std::uint64_t seed = 100;
  int favour_bias = -1;  // the index of the bias value to raise in the next tensor
  // Each tensor goes to the builder at once, so even a large shape is held in memory only once.
  auto put = [&](const std::string& name, std::vector<std::int64_t> shape, float scale = 0.3f, float offset = 0.0f) {
    std::int64_t n = 1;
    for (std::int64_t e : shape) n *= e;
    ggml_type type = GGML_TYPE_F32;
    const bool large = s.type != GGML_TYPE_F32;
    if (large && shape.size() >= 2 && name.find("pos_bias") == std::string::npos) {
      // Variance 1/fan_in keeps the activations of many random layers finite; convolution kernels in F16.
      scale = std::sqrt(3.0f / static_cast<float>(n / shape.back()));
      type = shape.size() == 2 ? s.type : GGML_TYPE_F16;
    } else if (large && offset == 0.0f) {
      scale = 0.05f;
    }
    std::vector<float> v = random_floats(static_cast<std::size_t>(n), seed++, scale);
    for (float& x : v) x += offset;
    if (favour_bias >= 0) v[static_cast<std::size_t>(favour_bias)] = 30.0f;
    favour_bias = -1;
    b.add_tensor(name, shape, type, v);
  };
  const std::int64_t d = s.d, c = s.channels;
  const std::int64_t fp = (s.mels - 1) / 8 + 1;
  for (const char* conv : {"0", "2", "5"}) {
    put(std::string("enc.pre_encode.conv.") + conv + ".weight", {3, 3, 1, c});
    put(std::string("enc.pre_encode.conv.") + conv + ".bias", {c}, 0.1f);
  }
  for (const char* conv : {"3", "6"}) {
    put(std::string("enc.pre_encode.conv.") + conv + ".weight", {1, 1, c, c});
    put(std::string("enc.pre_encode.conv.") + conv + ".bias", {c}, 0.1f);
  }
  put("enc.pre_encode.out.weight", {c * fp, d});
  put("enc.pre_encode.out.bias", {d}, 0.1f);
  for (int il = 0; il < s.layers; ++il) {
    const std::string p = "enc.blocks." + std::to_string(il) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      put(p + n + ".weight", {d}, 0.1f, 1.0f);
      put(p + n + ".bias", {d}, 0.1f);
    }
    put(p + "ff1.linear1.weight", {d, s.dff});
    put(p + "ff1.linear2.weight", {s.dff, d});
    put(p + "ff2.linear1.weight", {d, s.dff});
    put(p + "ff2.linear2.weight", {s.dff, d});
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) put(p + "attn." + n + ".weight", {d, d});
    put(p + "attn.pos_bias_u", {d / s.heads, s.heads}, 0.1f);
    put(p + "attn.pos_bias_v", {d / s.heads, s.heads}, 0.1f);
    put(p + "conv.pointwise1.weight", {1, d, 2 * d});
    put(p + "conv.depthwise.weight", {s.kernel, 1, d});
    put(p + "conv.pointwise2.weight", {1, d, d});
    put(p + "conv.bn.weight", {d}, 0.1f, 1.0f);
    put(p + "conv.bn.bias", {d}, 0.1f);
    put(p + "conv.bn.running_mean", {d}, 0.1f);
    put(p + "conv.bn.running_var", {d}, 0.2f, 1.0f);
    put(p + "ff1.linear1.bias", {s.dff}, 0.1f);
    put(p + "ff2.linear1.bias", {s.dff}, 0.1f);
    for (const char* n : {"ff1.linear2.bias", "attn.linear_q.bias", "attn.linear_k.bias", "attn.linear_v.bias",
                          "attn.linear_out.bias", "conv.depthwise.bias", "conv.pointwise2.bias", "ff2.linear2.bias"}) {
      put(p + n, {d}, 0.1f);
    }
    put(p + "conv.pointwise1.bias", {2 * d}, 0.1f);
  }
  const std::int64_t h = s.pred_h, hj = s.joint_h;
  put("pred.embed.weight", {h, s.pred_v});
  put("pred.lstm.0.Wx", {h, 4 * h});
  put("pred.lstm.0.Wh", {h, 4 * h});
  put("pred.lstm.0.bias", {4 * h}, 0.1f);
  put("joint.enc.weight", {d, hj});
  put("joint.enc.bias", {hj}, 0.1f);
  put("joint.pred.weight", {h, hj});
  put("joint.pred.bias", {hj}, 0.1f);
  put("joint.out.weight", {hj, s.pred_v}, s.favour ? 0.001f : 0.3f);
  if (s.favour) favour_bias = 1;
  put("joint.out.bias", {s.pred_v}, 0.1f);
  b.write(path);
}

// A small Silero model whose head ignores the network: a bias of +20 always hears speech, -20 never.
inline void write_silero(const std::filesystem::path& path, bool speech) {
  namespace sv = transcribe::silero_vad;
  sv::Hparams hp;
  hp.n_fft = 16;
  hp.hop_length = 8;
  hp.frame_samples = 32;
  hp.context_samples = 8;
  hp.reflect_pad = 8;
  const std::int32_t channels[5] = {9, 8, 6, 6, 8};
  const std::int32_t strides[4] = {1, 2, 2, 2};
  std::copy(channels, channels + 5, hp.encoder_channels);
  std::copy(strides, strides + 4, hp.encoder_strides);
  hp.lstm_hidden = 16;
  (void)sv::silero_vad_check_hparams(hp);  // fills the derived sizes
  GgufBuilder b;
  b.set_string("general.architecture", "silero_vad");
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", 16);
  b.set_u32("stt.frontend.hop_length", 8);
  b.set_u32("stt.vad.frame_samples", 32);
  b.set_u32("stt.silero_vad.context_samples", 8);
  b.set_u32("stt.silero_vad.reflect_pad", 8);
  b.set_array_i32("stt.silero_vad.encoder_channels", {9, 8, 6, 6, 8});
  b.set_array_i32("stt.silero_vad.encoder_strides", {1, 2, 2, 2});
  b.set_u32("stt.silero_vad.lstm_hidden", 16);
  for (int slot = 0; slot < sv::kTensorCount; ++slot) {
    const auto shape = sv::tensor_shape(slot, hp);
    std::int64_t n = 1;
    for (std::int64_t e : shape) n *= e;
    std::vector<float> v = random_floats(static_cast<std::size_t>(n), 9 + static_cast<std::uint64_t>(slot), 0.3f);
    if (slot == sv::kHeadWeight) v.assign(v.size(), 0.0f);
    if (slot == sv::kHeadBias) v = {speech ? 20.0f : -20.0f};
    b.add_tensor(sv::tensor_name(slot), shape, GGML_TYPE_F32, v);
  }
  b.write(path);
}

// A small ECAPA-TDNN identifier over the labels en, de, fr whose classifier favours `favour`.
inline void write_ecapa(const std::filesystem::path& path, int favour) {
  const std::int64_t C = 32, Cm = 96, wd = 4, mels = 8, bins = 129, att = 32, emb = 32, hid = 32, L = 3;
  const std::vector<std::int32_t> kernels{5, 3, 3, 3, 1};
  GgufBuilder b;
  b.set_string("general.architecture", "ecapa_tdnn");
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", 256);
  b.set_u32("stt.frontend.hop_length", 160);
  b.set_u32("stt.frontend.win_length", 256);
  b.set_u32("stt.frontend.num_mels", static_cast<std::uint32_t>(mels));
  b.set_string("stt.frontend.window", "hamming_periodic");
  b.set_string("stt.frontend.pad_mode", "constant");
  b.set_f32("stt.frontend.log_clamp_min", 1e-10f);
  b.set_f32("stt.frontend.top_db", 80.0f);
  b.set_string("stt.frontend.normalize", "sentence_mean");
  b.set_array_i32("stt.ecapa_tdnn.channels", {32, 32, 32, 32, 96});
  b.set_array_i32("stt.ecapa_tdnn.kernel_sizes", kernels);
  b.set_array_i32("stt.ecapa_tdnn.dilations", {1, 2, 3, 4, 1});
  b.set_u32("stt.ecapa_tdnn.res2net_scale", 8);
  b.set_u32("stt.ecapa_tdnn.se_channels", 32);
  b.set_u32("stt.ecapa_tdnn.attention_channels", static_cast<std::uint32_t>(att));
  b.set_f32("stt.ecapa_tdnn.asp_eps", 1e-12f);
  b.set_u32("stt.ecapa_tdnn.embedding_dim", static_cast<std::uint32_t>(emb));
  b.set_u32("stt.ecapa_tdnn.classifier_hidden", static_cast<std::uint32_t>(hid));
  b.set_f32("stt.ecapa_tdnn.classifier_leaky_slope", 0.01f);
  b.set_array_string("stt.langid.labels.codes", {"en", "de", "fr"});
  b.set_array_string("stt.langid.labels.names", {"English", "German", "French"});
  std::uint64_t seed = 50;
  auto add = [&](const std::string& name, std::vector<std::int64_t> shape, float scale, float offset = 0.0f) {
    std::int64_t n = 1;
    for (std::int64_t e : shape) n *= e;
    std::vector<float> v = random_floats(static_cast<std::size_t>(n), ++seed, scale);
    for (float& x : v) x += offset;
    b.add_tensor(name, shape, GGML_TYPE_F32, v);
  };
  auto bn = [&](const std::string& p, std::int64_t ch) {
    add(p + ".bn.scale", {ch}, 0.3f, 1.0f);
    add(p + ".bn.shift", {ch}, 0.2f);
  };
  {
    std::vector<float> fb = random_floats(static_cast<std::size_t>(bins * mels), ++seed, 0.5f);
    for (float& v : fb) v = std::fabs(v) + 0.01f;
    b.add_tensor("frontend.mel_filterbank", {bins, mels}, GGML_TYPE_F32, fb);
  }
  add("blk.0.conv.weight", {mels, C, kernels[0]}, 0.15f);
  add("blk.0.conv.bias", {C}, 0.1f);
  bn("blk.0", C);
  for (int n = 1; n <= 3; ++n) {
    const std::string p = "blk." + std::to_string(n);
    for (const char* part : {".tdnn1", ".tdnn2"}) {
      add(p + part + ".weight", {C, C}, 0.3f);
      add(p + part + ".bias", {C}, 0.1f);
      bn(p + part, C);
    }
    for (int j = 0; j < 7; ++j) {
      const std::string q = p + ".res2." + std::to_string(j);
      add(q + ".conv.weight", {wd, wd, kernels[static_cast<std::size_t>(n)]}, 0.4f);
      add(q + ".conv.bias", {wd}, 0.1f);
      bn(q, wd);
    }
    add(p + ".se.c1.weight", {C, 32}, 0.3f);
    add(p + ".se.c1.bias", {32}, 0.1f);
    add(p + ".se.c2.weight", {32, C}, 0.3f);
    add(p + ".se.c2.bias", {C}, 0.1f);
  }
  for (int i = 1; i <= 3; ++i) add("mfa.w" + std::to_string(i) + ".weight", {C, Cm}, 0.2f);
  add("mfa.bias", {Cm}, 0.1f);
  bn("mfa", Cm);
  for (const char* part : {"x", "mean", "std"}) add(std::string("asp.tdnn.") + part + ".weight", {Cm, att}, 0.15f);
  add("asp.tdnn.bias", {att}, 0.1f);
  bn("asp.tdnn", att);
  add("asp.attn.weight", {att, Cm}, 0.4f);
  add("asp.attn.bias", {Cm}, 0.5f);
  add("fc.weight", {2 * Cm, emb}, 0.15f);
  add("fc.bias", {emb}, 0.1f);
  add("cls.l1.weight", {emb, hid}, 0.3f);
  add("cls.l1.bias", {hid}, 0.1f);
  b.add_tensor("cls.out.weight", {hid, L}, GGML_TYPE_F32, std::vector<float>(static_cast<std::size_t>(hid * L), 0.0f));
  std::vector<float> bias(static_cast<std::size_t>(L), 0.0f);
  bias[static_cast<std::size_t>(favour)] = 12.0f;
  b.add_tensor("cls.out.bias", {L}, GGML_TYPE_F32, bias);
  b.write(path);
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
