#include "vory/testing/voxtral_realtime_model_builders.h"

#include <cmath>

#include "audio_lm_names.h"
#include "causal_lm_names.h"
#include "lm_decoder_tensors.h"
#include "tensor_names.h"
#include "voxtral_realtime_names.h"

namespace vory::testing {

namespace {

uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

using lm_decoder::rms_weight;
using transcribe::layer_tensor_name;
namespace an = transcribe::audio_lm_names;
namespace cn = transcribe::causal_lm_names;
namespace rn = transcribe::voxtral_realtime_names;

}  // namespace

std::vector<std::string> tiny_voxtral_realtime_pieces(const std::string& constant_piece) {
  std::vector<std::string> p;
  for (int i = 0; i < 256; ++i) p.push_back(gpt2_byte_piece(static_cast<unsigned char>(i)));
  for (const char* x : {"<s>", "</s>", "[STREAMING_PAD]", "hello"}) p.emplace_back(x);
  if (!constant_piece.empty()) {
    std::string piece;
    for (unsigned char c : constant_piece) piece += gpt2_byte_piece(c);
    p[static_cast<size_t>(kTinyVrHello)] = piece;
  }
  return p;
}

void voxtral_realtime_keys(GgufBuilder& b, const TinyVoxtralRealtime& s) {
  b.set_string("general.architecture", "voxtral_realtime");
  const std::vector<std::string> pieces = tiny_voxtral_realtime_pieces(s.constant_piece);
  std::vector<int32_t> types(pieces.size(), 1);
  for (int32_t id : {kTinyVrBos, kTinyVrEos, kTinyVrPad}) types[static_cast<size_t>(id)] = 3;
  b.set_string("tokenizer.ggml.model", "gpt2");
  b.set_string("tokenizer.ggml.pre", "qwen2");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  b.set_array_i32("tokenizer.ggml.token_type", types);
  b.set_array_string("tokenizer.ggml.merges", {});
  b.set_u32("tokenizer.ggml.bos_token_id", u32(kTinyVrBos));
  b.set_u32("tokenizer.ggml.eos_token_id", u32(kTinyVrEos));
  const std::string e = "stt.voxtral_realtime.encoder.", p = "stt.voxtral_realtime.projector.",
                    d = "stt.voxtral_realtime.decoder.", t = "stt.voxtral_realtime.time.";
  b.set_u32(e + "n_layers", u32(s.enc_layers));
  b.set_u32(e + "d_model", u32(s.d));
  b.set_u32(e + "n_heads", u32(s.heads));
  b.set_u32(e + "n_kv_heads", u32(s.heads));
  b.set_u32(e + "head_dim", u32(s.d / s.heads));
  b.set_u32(e + "ffn_dim", u32(s.ffn));
  b.set_u32(e + "num_mel_bins", u32(s.mels));
  b.set_u32(e + "max_position_embeddings", 8192);
  b.set_u32(e + "sliding_window", u32(s.window));
  b.set_f32(e + "rope_theta", 1000000.0f);
  b.set_f32(e + "rms_norm_eps", 1e-5f);
  b.set_string(e + "hidden_act", "silu");
  b.set_u32(p + "downsample_factor", u32(s.downsample));
  b.set_u32(p + "input_dim", u32(s.d * s.downsample));
  b.set_string(p + "hidden_act", "gelu");
  b.set_u32(p + "audio_length_per_tok", u32(2 * s.downsample));
  lm_decoder::size_keys(b, d, s);
  b.set_string(d + "hidden_act", "silu");
  b.set_f32(d + "rms_norm_eps", 1e-5f);
  b.set_f32(d + "rope_theta", 1000000.0f);
  b.set_u32(d + "sliding_window", u32(s.dec_window));
  b.set_u32(d + "max_position_embeddings", u32(s.max_positions));
  b.set_u32(d + "vocab_size", u32(kTinyVrVocab));
  b.set_u32(t + "default_num_delay_tokens", u32(s.default_delay));
  b.set_f32(t + "embed_theta", 10000.0f);
  b.set_u32(t + "embed_dim", u32(s.hidden));
  b.set_u32(t + "ada_hidden", u32(s.ada_hidden));
  b.set_u32("stt.voxtral_realtime.streaming_pad_token_id", u32(kTinyVrPad));
  b.set_string("stt.frontend.type", "mel");
  b.set_u32("stt.frontend.num_mels", u32(s.mels));
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", 400);
  b.set_u32("stt.frontend.win_length", 400);
  b.set_u32("stt.frontend.hop_length", 160);
  b.set_string("stt.frontend.window", "hann_periodic");
  b.set_string("stt.frontend.normalize", "global");
  b.set_f32("stt.frontend.global_log_mel_max", 1.5f);
  b.set_f32("stt.frontend.dither", 0.0f);
  b.set_f32("stt.frontend.pre_emphasis", 0.0f);
  b.set_f32("stt.frontend.f_min", 0.0f);
  b.set_f32("stt.frontend.f_max", 8000.0f);
}

void voxtral_realtime_tensors(const TinyVoxtralRealtime& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  TensorWriter w{sink, seed};
  const int64_t D = s.d, N = s.mels, F = s.ffn, E = s.hidden, I = s.inter, A = s.ada_hidden, V = kTinyVrVocab;
  const int64_t Q = int64_t{s.dec_heads} * s.head_dim, K = int64_t{s.kv_heads} * s.head_dim;
  const int32_t steer = s.constant_piece.empty() ? s.steer : kTinyVrHello;
  const bool steered = steer >= 0;
  auto conv = [](int32_t i, const char* part) { return layer_tensor_name(an::kConv, i, part); };
  w.random(conv(0, an::kWeight), {3, N, D}, GGML_TYPE_F32, 3 * N);
  w.small(conv(0, an::kBias), {D});
  w.random(conv(1, an::kWeight), {3, D, D}, GGML_TYPE_F32, 3 * D);
  w.small(conv(1, an::kBias), {D});
  rms_weight(w, an::kFinalNormW, D);
  for (int32_t i = 0; i < s.enc_layers; ++i) {
    auto name = [&](const char* suffix) { return layer_tensor_name(an::kBlocks, i, suffix); };
    rms_weight(w, name(cn::kNormAttn), D);
    w.random(name(an::kQW), {D, D}, s.matrix_type, D);
    w.small(name(an::kQB), {D});
    w.random(name(an::kKW), {D, D}, s.matrix_type, D);
    w.random(name(an::kVW), {D, D}, s.matrix_type, D);
    w.small(name(an::kVB), {D});
    w.random(name(an::kOutW), {D, D}, s.matrix_type, D);
    w.small(name(an::kOutB), {D});
    rms_weight(w, name(cn::kNormFfn), D);
    w.random(name(cn::kGate), {D, F}, s.matrix_type, D);
    w.random(name(cn::kUp), {D, F}, s.matrix_type, D);
    w.random(name(cn::kDown), {F, D}, s.matrix_type, F);
    w.small(name(rn::kDownB), {D});
  }
  w.random(an::kProj1, {D * s.downsample, E}, s.matrix_type, D * s.downsample);
  std::vector<float> proj2 = random_floats(static_cast<size_t>(E * E), w.seed++, std::sqrt(3.0f / E));
  if (steered) std::fill(proj2.begin(), proj2.begin() + 2 * E, 0.0f);  // audio rows leave features 0 and 1 alone
  sink({an::kProj2, {E, E}, s.matrix_type, proj2});
  std::vector<float> emb = random_floats(static_cast<size_t>(E * V), w.seed++, 1.0f);
  if (steered) {
    for (int64_t v = 0; v < V; ++v) {
      for (int64_t j = 2; j < E; ++j) emb[static_cast<size_t>(v * E + j)] *= 0.1f;
      emb[static_cast<size_t>(v * E)] = 1.0f;
      emb[static_cast<size_t>(v * E + 1)] = 0.0f;
    }
    emb[static_cast<size_t>(steer * E)] = 2.0f;
    if (steer != kTinyVrEos) emb[static_cast<size_t>(kTinyVrEos * E)] = 0.0f;
    if (s.once && steer != kTinyVrEos) {
      emb[static_cast<size_t>(steer * E + 1)] = 0.1f;
      emb[static_cast<size_t>(kTinyVrEos * E + 1)] = 100.0f;
    }
  }
  sink({cn::kTokenEmbd, {E, V}, s.matrix_type, emb});
  for (int32_t i = 0; i < s.dec_layers; ++i) {
    lm_decoder::layer(w, cn::kLayers, i, E, Q, K, I, s.matrix_type, steered);
    w.random(layer_tensor_name(cn::kLayers, i, rn::kAda1), {E, A}, s.matrix_type, E);
    w.random(layer_tensor_name(cn::kLayers, i, rn::kAda2), {A, E}, s.matrix_type, A);
  }
  lm_decoder::output_norm(w, E, steered, s.once);
  std::vector<float> inv(static_cast<size_t>(E / 2));
  for (size_t i = 0; i < inv.size(); ++i)
    inv[i] = static_cast<float>(std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(E)));
  sink({rn::kTimeInvFreq, {E / 2}, GGML_TYPE_F32, inv});
}

GgufBuilder voxtral_realtime_builder(const TinyVoxtralRealtime& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { voxtral_realtime_keys(b, s); },
                        [&](const auto& sink) { voxtral_realtime_tensors(s, sink); }, adjust);
}

}  // namespace vory::testing
