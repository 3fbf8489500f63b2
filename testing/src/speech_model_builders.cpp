#include "vory/testing/speech_model_builders.h"

#include "vory/testing/sortformer_model_builders.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "conformer_names.h"
#include "ecapa_names.h"
#include "parakeet_names.h"
#include "sortformer_names.h"
#include "tensor_names.h"
#include "transducer_names.h"

namespace vory::testing {

namespace cn = transcribe::conformer_names;
namespace pn = transcribe::parakeet_names;
namespace td = transcribe::transducer_names;

int64_t element_count(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t e : shape) n *= e;
  return n;
}

std::vector<float> equal_band_filterbank(int64_t bins, int64_t mels) {
  std::vector<float> fb(static_cast<size_t>(bins * mels), 0.0f);
  for (int64_t band = 0; band < mels; ++band) {
    const int64_t lo = band * bins / mels, hi = (band + 1) * bins / mels;
    for (int64_t k = lo; k < hi; ++k) fb[static_cast<size_t>(band * bins + k)] = 1.0f / static_cast<float>(hi - lo);
  }
  return fb;
}

std::vector<float> periodic_hann(int32_t n) {
  std::vector<float> window(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i)
    window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * i / n);
  return window;
}

std::vector<std::string> pieces_to_size(std::vector<std::string> pieces, int32_t vocab) {
  while (static_cast<int32_t>(pieces.size()) < vocab) pieces.push_back("\xE2\x96\x81w" + std::to_string(pieces.size()));
  pieces.resize(static_cast<size_t>(vocab));
  return pieces;
}

std::vector<std::string> tiny_ctc_pieces(int32_t classes) {
  std::vector<std::string> pieces = pieces_to_size({"<unk>", "\xE2\x96\x81the",
                                                    "\xE2\x96\x81"
                                                    "cat",
                                                    "s"},
                                                   classes - 1);
  pieces.push_back("<blank>");
  return pieces;
}

std::string gpt2_byte_piece(unsigned char b) {
  int cp = b;
  if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174))) {
    int n = 0;
    for (int x = 0; x < b; ++x) {
      if (!((x >= 33 && x <= 126) || (x >= 161 && x <= 172) || (x >= 174))) ++n;
    }
    cp = 256 + n;
  }
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

void TensorWriter::random(const std::string& name, std::vector<int64_t> shape, ggml_type type, int64_t fan_in) {
  const float scale = std::sqrt(3.0f / static_cast<float>(fan_in));
  sink({name, shape, type, random_floats(static_cast<size_t>(element_count(shape)), seed++, scale)});
}

void TensorWriter::constant(const std::string& name, std::vector<int64_t> shape, float value, ggml_type type) {
  sink({name, shape, type, std::vector<float>(static_cast<size_t>(element_count(shape)), value)});
}

void TensorWriter::small(const std::string& name, std::vector<int64_t> shape) {
  sink({name, shape, GGML_TYPE_F32, random_floats(static_cast<size_t>(element_count(shape)), seed++, 0.1f)});
}

void TensorWriter::norm(const std::string& prefix, int64_t d) {
  constant(prefix + ".weight", {d}, 1.0f);
  small(prefix + ".bias", {d});
}

GgufBuilder assemble_model(const std::function<void(GgufBuilder&)>& keys,
                           const std::function<void(const std::function<void(TensorValues)>&)>& tensors,
                           const std::function<void(TensorValues&)>& adjust) {
  GgufBuilder b;
  keys(b);
  tensors([&](TensorValues t) {
    if (adjust) adjust(t);
    if (!t.name.empty()) b.add_tensor(t.name, t.shape, t.type, t.values);
  });
  return b;
}

namespace {

std::vector<std::string> default_pieces(int32_t vocab) {
  std::vector<std::string> pieces{"<unk>", "\xE2\x96\x81the",
                                  "\xE2\x96\x81"
                                  "cat",
                                  "s", "<en-US>"};
  while (static_cast<int32_t>(pieces.size()) < std::max(vocab, 6))
    pieces.push_back("<b" + std::to_string(pieces.size()) + ">");
  return pieces;
}

uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

}  // namespace

namespace {

TinySortformer embedded_diarizer(const TinyParakeet& s) {
  TinySortformer d;
  d.speakers = static_cast<int32_t>(s.diarizer.size());
  d.mels = s.mels;
  d.pinned = s.diarizer;
  return d;
}

}  // namespace

void mel_frontend_keys(GgufBuilder& b, const MelFrontendKeys& k) {
  b.set_string("stt.frontend.type", k.type);
  b.set_u32("stt.frontend.num_mels", u32(k.mels));
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", u32(k.n_fft));
  b.set_u32("stt.frontend.win_length", u32(k.win));
  b.set_u32("stt.frontend.hop_length", u32(k.hop));
  b.set_string("stt.frontend.window", k.window);
  b.set_string("stt.frontend.normalize", k.normalize);
  b.set_f32("stt.frontend.dither", 0.0f);
  b.set_f32("stt.frontend.pre_emphasis", k.pre_emphasis);
  b.set_f32("stt.frontend.f_min", 0.0f);
  b.set_f32("stt.frontend.f_max", 8000.0f);
}

void kaldi_lfr_frontend_keys(GgufBuilder& b, const KaldiLfrFrontendKeys& k) {
  b.set_string("stt.frontend.type", "kaldi_fbank_lfr");
  b.set_u32("stt.frontend.num_mels", u32(k.mels));
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", u32(k.n_fft));
  b.set_u32("stt.frontend.win_length", 400);
  b.set_u32("stt.frontend.hop_length", 160);
  b.set_string("stt.frontend.window", "hamming");
  b.set_string("stt.frontend.normalize", k.normalize);
  b.set_string("stt.frontend.fbank_style", "kaldi_htk");
  b.set_f32("stt.frontend.dither", 0.0f);
  if (k.kaldi_input) {
    b.set_bool("stt.frontend.upscale_samples", true);
    b.set_bool("stt.frontend.snip_edges", true);
  }
  b.set_u32("stt.frontend.lfr_m", u32(k.lfr_m));
  b.set_u32("stt.frontend.lfr_n", u32(k.lfr_n));
}

void conformer_size_keys(GgufBuilder& b, const std::string& prefix, const ConformerEncoderSizes& e) {
  b.set_u32(prefix + "n_layers", u32(e.layers));
  b.set_u32(prefix + "d_model", u32(e.d));
  b.set_u32(prefix + "n_heads", u32(e.heads));
  b.set_u32(prefix + "d_ff", u32(e.dff));
  b.set_u32(prefix + "conv_kernel", u32(e.kernel));
  b.set_u32(prefix + "subsampling_factor", u32(e.subsampling));
}

void conformer_model_keys(GgufBuilder& b, const std::string& arch, const std::vector<std::string>& pieces,
                          const std::string& head, const ConformerEncoderSizes& e) {
  b.set_string("general.architecture", arch);
  b.set_string("tokenizer.ggml.model", "unigram");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  b.set_string("stt." + arch + ".head_kind", head);
  conformer_size_keys(b, "stt." + arch + ".encoder.", e);
}

TensorValues sized_random_tensor(const std::string& name, std::vector<int64_t> shape, uint64_t seed, float scale,
                                 float offset, ggml_type matrix_type, bool plain) {
  const bool large = matrix_type != GGML_TYPE_F32;
  ggml_type type = GGML_TYPE_F32;
  const int64_t n = element_count(shape);
  if (large && shape.size() >= 2 && !plain) {
    scale = std::sqrt(3.0f / static_cast<float>(n / shape.back()));
    type = shape.size() == 2 ? matrix_type : GGML_TYPE_F16;
  } else if (large && offset == 0.0f) {
    scale = 0.05f;
  }
  std::vector<float> v = random_floats(static_cast<size_t>(n), seed, scale);
  for (float& x : v) x += offset;
  return {name, std::move(shape), type, std::move(v)};
}

void transducer_predictor_tensors(const std::function<void(const std::string&, std::vector<int64_t>, float)>& add,
                                  int64_t h, int32_t layers, int64_t vocab, int64_t enc, int64_t joint) {
  add(td::kPredEmbedW, {h, vocab}, 0.3f);
  for (int l = 0; l < layers; ++l) {
    add(transcribe::layer_tensor_name(td::kPredLstm, l, td::kLstmWx), {h, 4 * h}, 0.3f);
    add(transcribe::layer_tensor_name(td::kPredLstm, l, td::kLstmWh), {h, 4 * h}, 0.3f);
    add(transcribe::layer_tensor_name(td::kPredLstm, l, td::kLstmBias), {4 * h}, 0.1f);
  }
  add(td::kJointEncW, {enc, joint}, 0.3f);
  add(td::kJointEncB, {joint}, 0.1f);
  add(td::kJointPredW, {h, joint}, 0.3f);
  add(td::kJointPredB, {joint}, 0.1f);
}

void parakeet_keys(GgufBuilder& b, const TinyParakeet& s) {
  conformer_model_keys(b, "parakeet", s.pieces.empty() ? default_pieces(s.pred_v) : s.pieces, s.head,
                       {s.layers, s.d, s.heads, s.dff, s.kernel, 8});
  auto key = [](const char* k) { return std::string("stt.parakeet.encoder.") + k; };
  b.set_u32(key("subsampling_channels"), u32(s.channels));
  b.set_u32(key("pos_emb_max_len"), 5000);
  b.set_bool(key("use_bias"), s.use_bias);
  b.set_string(key("att_context_style"), s.style);
  b.set_string(key("conv_norm_type"), s.conv_norm);
  if (s.left >= 0) b.set_i32(key("att_context_left"), s.left);
  if (s.right >= 0) b.set_i32(key("att_context_right"), s.right);
  if (s.head != "ctc") {
    b.set_u32("stt.parakeet.predictor.hidden", u32(s.pred_h));
    b.set_u32("stt.parakeet.predictor.n_layers", u32(s.pred_layers));
    b.set_u32("stt.parakeet.predictor.vocab", u32(s.pred_v));
    b.set_u32("stt.parakeet.joint.hidden", u32(s.joint_h));
    const uint32_t extra = s.head == "tdt" ? static_cast<uint32_t>(s.durations.size()) : 0;
    b.set_u32("stt.parakeet.joint.num_extra_outputs", extra);
    b.set_string("stt.parakeet.joint.activation", "relu");
    if (s.head == "tdt") b.set_array_i32("stt.parakeet.tdt.durations", s.durations);
  }
  mel_frontend_keys(b, {.mels = s.mels, .n_fft = 512, .window = "hann", .pre_emphasis = 0.97f});
  if (s.speaker) {
    b.set_array_i32("stt.parakeet.encoder.spk_kernel_layers", {0});
    b.set_string("stt.parakeet.encoder.spk_kernel_type", "ff");
    b.set_bool("stt.parakeet.encoder.add_bg_spk_kernel", true);
  }
  if (s.prompt) {
    b.set_u32("stt.parakeet.prompt.num_prompts", 2);
    b.set_u32("stt.parakeet.prompt.hidden", 8);
    b.set_string("stt.parakeet.prompt.field", "target_lang");
    b.set_string("stt.parakeet.prompt.activation", "relu");
    b.set_array_string("stt.parakeet.prompt.dictionary.locales", {"en-US", "de-DE"});
    b.set_array_i32("stt.parakeet.prompt.dictionary.indices", {0, 1});
  }
  if (s.vad != 0) {
    b.set_u32("stt.parakeet.vad.hidden", 4);
    b.set_u32("stt.parakeet.vad.context_kernel", 3);
    b.set_string("stt.parakeet.vad.activation", "silu");
    b.set_f32("stt.parakeet.vad.speech_threshold", 0.5f);
    b.set_f32("stt.parakeet.vad.min_speech_seconds", 0.1f);
    b.set_f32("stt.parakeet.vad.min_gap_seconds", 0.1f);
    b.set_f32("stt.parakeet.segmenter.max_segment_seconds", 2.0f);
    b.set_f32("stt.parakeet.segmenter.min_segment_seconds", 0.5f);
    b.set_f32("stt.parakeet.segmenter.min_pause_seconds", 0.2f);
    b.set_f32("stt.parakeet.segmenter.scan_block_seconds", 4.0f);
  }
  if (!s.diarizer.empty()) {
    b.set_bool("stt.parakeet.diarizer.embedded", true);
    sortformer_keys(b, embedded_diarizer(s), false);
  }
}

void parakeet_tensors(const TinyParakeet& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  // `raise`: the indices of the values set to 30 so that the head's choice is certain.
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale = 0.3f, float offset = 0.0f,
                 const std::vector<size_t>& raise = {}) {
    TensorValues t = sized_random_tensor(name, std::move(shape), seed++, scale, offset, s.matrix_type,
                                         name.find("pos_bias") != std::string::npos);
    for (size_t i : raise) t.values[i] = 30.0f;
    sink(std::move(t));
  };
  const int64_t d = s.d, c = s.channels;
  // Frequency bands left after the three stride-2 convolutions; the causal ones of chunked_limited pad
  // differently.
  int64_t bands = (s.mels - 1) / 8 + 1;
  if (s.style == "chunked_limited") bands = ((s.mels / 2 + 1) / 2 + 1) / 2 + 1;
  for (const auto& [weight, bias] : {std::pair{cn::kPreConv0W, cn::kPreConv0B},
                                     {cn::kPreConv2W, cn::kPreConv2B},
                                     {cn::kPreConv5W, cn::kPreConv5B}}) {
    add(weight, {3, 3, 1, c});
    add(bias, {c}, 0.1f);
  }
  for (const auto& [weight, bias] : {std::pair{cn::kPreConv3W, cn::kPreConv3B}, {cn::kPreConv6W, cn::kPreConv6B}}) {
    add(weight, {1, 1, c, c});
    add(bias, {c}, 0.1f);
  }
  add(cn::kPreOutW, {c * bands, d});
  add(cn::kPreOutB, {d}, 0.1f);
  for (int il = 0; il < s.layers; ++il) {
    auto n = [&](const char* suffix) { return transcribe::layer_tensor_name(cn::kBlocks, il, suffix); };
    for (const auto& [weight, bias] : {std::pair{cn::kNormFf1W, cn::kNormFf1B},
                                       {cn::kNormAttnW, cn::kNormAttnB},
                                       {cn::kNormConvW, cn::kNormConvB},
                                       {cn::kNormFf2W, cn::kNormFf2B},
                                       {cn::kNormOutW, cn::kNormOutB}}) {
      add(n(weight), {d}, 0.1f, 1.0f);
      add(n(bias), {d}, 0.1f);
    }
    add(n(cn::kFf1Linear1W), {d, s.dff});
    add(n(cn::kFf1Linear2W), {s.dff, d});
    add(n(cn::kFf2Linear1W), {d, s.dff});
    add(n(cn::kFf2Linear2W), {s.dff, d});
    for (const char* m : {cn::kLinearQW, cn::kLinearKW, cn::kLinearVW, cn::kLinearOutW, cn::kLinearPosW}) {
      add(n(m), {d, d});
    }
    add(n(cn::kPosBiasU), {d / s.heads, s.heads}, 0.1f);
    add(n(cn::kPosBiasV), {d / s.heads, s.heads}, 0.1f);
    add(n(cn::kPointwise1W), {1, d, 2 * d});
    add(n(cn::kDepthwiseW), {s.kernel, 1, d});
    add(n(cn::kPointwise2W), {1, d, d});
    add(n(cn::kBnW), {d}, 0.1f, 1.0f);
    add(n(cn::kBnB), {d}, 0.1f);
    if (s.conv_norm == "batch_norm") {
      add(n(cn::kBnMean), {d}, 0.1f);
      add(n(cn::kBnVar), {d}, 0.2f, 1.0f);
    }
    if (s.use_bias) {
      add(n(cn::kFf1Linear1B), {s.dff}, 0.1f);
      add(n(cn::kFf2Linear1B), {s.dff}, 0.1f);
      for (const char* m : {cn::kFf1Linear2B, cn::kLinearQB, cn::kLinearKB, cn::kLinearVB, cn::kLinearOutB,
                            cn::kDepthwiseB, cn::kPointwise2B, cn::kFf2Linear2B}) {
        add(n(m), {d}, 0.1f);
      }
      add(n(cn::kPointwise1B), {2 * d}, 0.1f);
    }
  }
  if (s.speaker) {
    for (const char* k : {pn::kSpkKernel, pn::kBgSpkKernel}) {
      add(transcribe::layer_tensor_name(k, 0, pn::kKernelW0), {d, d});
      add(transcribe::layer_tensor_name(k, 0, pn::kKernelB0), {d}, 0.3f);
      add(transcribe::layer_tensor_name(k, 0, pn::kKernelW3), {d, d});
      add(transcribe::layer_tensor_name(k, 0, pn::kKernelB3), {d}, 0.3f);
    }
  }
  if (s.prompt) {
    add(pn::kPromptW0, {d + 2, 8});
    add(pn::kPromptB0, {8}, 0.1f);
    add(pn::kPromptW2, {8, d});
    add(pn::kPromptB2, {d}, 0.1f);
  }
  if (s.vad != 0) {
    const int64_t hv = 4, kv = 3;
    add(pn::kVadProjW, {1, d, hv});
    add(pn::kVadProjB, {hv}, 0.1f);
    add(pn::kVadCtxW, {kv, hv, hv});
    add(pn::kVadCtxB, {hv}, 0.1f);
    add(pn::kVadOutW, {1, hv, 1}, 0.01f);
    add(pn::kVadOutB, {1}, 0.0f, s.vad > 0 ? 20.0f : -20.0f);
  }
  if (s.head == "ctc") {
    const int64_t v = 6;
    add(td::kCtcW, {1, d, v}, s.favour_token ? 0.001f : 0.3f);
    add(td::kCtcB, {v}, 0.1f, 0.0f, s.favour_token ? std::vector<size_t>{1} : std::vector<size_t>{});
    return;
  }
  const int64_t h = s.pred_h, hj = s.joint_h;
  const int64_t extra = s.head == "tdt" ? static_cast<int64_t>(s.durations.size()) : 0;
  transducer_predictor_tensors(
      [&](const std::string& name, std::vector<int64_t> shape, float scale) { add(name, std::move(shape), scale); }, h,
      s.pred_layers, s.pred_v, d, hj);
  add(td::kJointOutW, {hj, s.pred_v + extra}, s.favour_token ? 0.001f : 0.3f);
  std::vector<size_t> raise;
  if (s.favour_token) {
    raise.push_back(1);
    if (extra > 1) raise.push_back(static_cast<size_t>(s.pred_v + s.favour_duration));
  }
  add(td::kJointOutB, {s.pred_v + extra}, 0.1f, 0.0f, raise);
}

void parakeet_cache_aware_keys(GgufBuilder& b, const TinyParakeet& s) {
  b.set_array_i32("stt.parakeet.encoder.att_context_size_choices", {s.left, s.right});
  b.set_i32("stt.parakeet.encoder.conv_context_left", s.kernel - 1);
  b.set_i32("stt.parakeet.encoder.conv_context_right", 0);
  b.set_i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1);
  b.set_i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9);
  b.set_i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2);
}

GgufBuilder parakeet_builder(const TinyParakeet& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { parakeet_keys(b, s); },
                        [&](const auto& sink) {
                          parakeet_tensors(s, sink);
                          if (!s.diarizer.empty())
                            sortformer_tensors(embedded_diarizer(s), transcribe::sortformer_names::kEmbeddedPrefix,
                                               sink);
                        },
                        adjust);
}

EcapaWeights ecapa_random_weights(const TinyEcapa& g, uint64_t seed) {
  EcapaWeights w;
  uint64_t s = seed;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale, bool linear = false) {
    const int64_t n = element_count(shape);
    w[name] = {std::move(shape), random_floats(static_cast<size_t>(n), ++s, scale), linear};
  };
  namespace en = transcribe::ecapa_names;
  auto unit = [](const std::string& prefix, const char* suffix) { return prefix + "." + suffix; };
  auto bn = [&](const std::string& p, int64_t ch) {
    add(unit(p, en::kBnScale), {ch}, 0.3f);
    for (float& v : w[unit(p, en::kBnScale)].values) v += 1.0f;
    add(unit(p, en::kBnShift), {ch}, 0.2f);
  };
  const int64_t C = g.C, Cm = 3 * g.C, wd = g.C / 8, bins = g.n_fft / 2 + 1;
  const int64_t labels = static_cast<int64_t>(g.codes.size());
  auto weight_scale = [&](float fixed, int64_t fan_in) {
    return g.scale_by_fan_in ? 1.0f / std::sqrt(static_cast<float>(fan_in)) : fixed;
  };
  add(en::kMelFilterbank, {bins, g.mels}, 0.5f);
  for (float& v : w[en::kMelFilterbank].values) v = std::fabs(v) + 0.01f;
  const std::string blk0 = unit(en::kBlocks, "0");
  add(unit(blk0, en::kConvW), {g.mels, C, g.kernels[0]}, weight_scale(0.15f, g.mels * g.kernels[0]));
  add(unit(blk0, en::kConvB), {C}, 0.1f);
  bn(blk0, C);
  for (int n = 1; n <= 3; ++n) {
    const std::string p = unit(en::kBlocks, std::to_string(n).c_str());
    for (const char* part : {en::kTdnn1, en::kTdnn2}) {
      add(unit(unit(p, part), en::kWeight), {C, C}, weight_scale(0.3f, C), true);
      add(unit(unit(p, part), en::kBias), {C}, 0.1f);
      bn(unit(p, part), C);
    }
    for (int j = 0; j < 7; ++j) {
      const std::string q = unit(unit(p, en::kRes2), std::to_string(j).c_str());
      add(unit(q, en::kConvW), {wd, wd, g.kernels[static_cast<size_t>(n)]},
          weight_scale(0.4f, wd * g.kernels[static_cast<size_t>(n)]));
      add(unit(q, en::kConvB), {wd}, 0.1f);
      bn(q, wd);
    }
    const std::string se = unit(p, en::kSe);
    add(unit(se, en::kSeC1W), {C, g.se}, weight_scale(0.3f, C), true);
    add(unit(se, en::kSeC1B), {g.se}, 0.1f);
    add(unit(se, en::kSeC2W), {g.se, C}, weight_scale(0.3f, g.se), true);
    add(unit(se, en::kSeC2B), {C}, 0.1f);
  }
  for (int i = 1; i <= 3; ++i)
    add(en::kMfaW + std::to_string(i) + "." + en::kWeight, {C, Cm}, weight_scale(0.2f, 3 * C), true);
  add(unit(en::kMfa, en::kBias), {Cm}, 0.1f);
  bn(en::kMfa, Cm);
  for (const char* name : {en::kAspTdnnX, en::kAspTdnnMean, en::kAspTdnnStd})
    add(name, {Cm, g.attention}, weight_scale(0.15f, 3 * Cm), true);
  add(unit(en::kAspTdnn, en::kBias), {g.attention}, 0.1f);
  bn(en::kAspTdnn, g.attention);
  add(en::kAspAttnW, {g.attention, Cm}, weight_scale(0.4f, g.attention), true);
  add(en::kAspAttnB, {Cm}, 0.5f);
  add(en::kFcW, {2 * Cm, g.emb}, weight_scale(0.15f, 2 * Cm), true);
  add(en::kFcB, {g.emb}, 0.1f);
  add(en::kClsL1W, {g.emb, g.hidden}, weight_scale(0.3f, g.emb), true);
  add(en::kClsL1B, {g.hidden}, 0.1f);
  add(en::kClsOutW, {g.hidden, labels}, weight_scale(0.4f, g.hidden), true);
  add(en::kClsOutB, {labels}, 0.1f);
  return w;
}

GgufBuilder ecapa_builder(const TinyEcapa& g, const EcapaWeights& w, ggml_type linear_type) {
  GgufBuilder b;
  b.set_string("general.architecture", "ecapa_tdnn");
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", u32(g.n_fft));
  b.set_u32("stt.frontend.hop_length", u32(g.hop));
  b.set_u32("stt.frontend.win_length", u32(g.n_fft));
  b.set_u32("stt.frontend.num_mels", u32(g.mels));
  b.set_string("stt.frontend.window", "hamming_periodic");
  b.set_string("stt.frontend.pad_mode", "constant");
  b.set_f32("stt.frontend.log_clamp_min", 1e-10f);
  b.set_f32("stt.frontend.top_db", 80.0f);
  b.set_string("stt.frontend.normalize", "sentence_mean");
  b.set_array_i32("stt.ecapa_tdnn.channels", {g.C, g.C, g.C, g.C, 3 * g.C});
  b.set_array_i32("stt.ecapa_tdnn.kernel_sizes", g.kernels);
  b.set_array_i32("stt.ecapa_tdnn.dilations", g.dilations);
  b.set_u32("stt.ecapa_tdnn.res2net_scale", 8);
  b.set_u32("stt.ecapa_tdnn.se_channels", u32(g.se));
  b.set_u32("stt.ecapa_tdnn.attention_channels", u32(g.attention));
  b.set_f32("stt.ecapa_tdnn.asp_eps", 1e-12f);
  b.set_u32("stt.ecapa_tdnn.embedding_dim", u32(g.emb));
  b.set_u32("stt.ecapa_tdnn.classifier_hidden", u32(g.hidden));
  b.set_f32("stt.ecapa_tdnn.classifier_leaky_slope", 0.01f);
  std::vector<std::string> names = g.names;
  if (names.empty()) {
    for (const auto& c : g.codes) names.push_back("Language " + c);
  }
  b.set_array_string("stt.langid.labels.codes", g.codes);
  b.set_array_string("stt.langid.labels.names", names);
  for (const auto& [name, t] : w) b.add_tensor(name, t.shape, t.linear ? linear_type : GGML_TYPE_F32, t.values);
  return b;
}

void silero_keys(GgufBuilder& b, const TinySilero& g) {
  b.set_string("general.architecture", "silero_vad");
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", u32(g.n_fft));
  b.set_u32("stt.frontend.hop_length", u32(g.hop));
  b.set_u32("stt.vad.frame_samples", u32(g.frame));
  b.set_u32("stt.silero_vad.context_samples", u32(g.context));
  b.set_u32("stt.silero_vad.reflect_pad", u32(g.reflect));
  b.set_array_i32("stt.silero_vad.encoder_channels", g.channels);
  b.set_array_i32("stt.silero_vad.encoder_strides", g.strides);
  b.set_u32("stt.silero_vad.lstm_hidden", u32(g.hidden));
}

}  // namespace vory::testing
