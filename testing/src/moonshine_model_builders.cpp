#include "vory/testing/moonshine_model_builders.h"

#include <cmath>
#include <map>
#include <string>

#include "audio_lm_names.h"
#include "causal_lm_names.h"
#include "moonshine_names.h"
#include "seq2seq_names.h"
#include "tensor_names.h"

namespace vory::testing {

namespace {

namespace an = transcribe::audio_lm_names;
namespace mn = transcribe::moonshine_names;
namespace sn = transcribe::seq2seq_names;
using transcribe::layer_tensor_name;

std::vector<float> filled(int64_t n, float v) { return std::vector<float>(static_cast<size_t>(n), v); }

// Row k (k >= 1) of the Walsh-Hadamard matrix of size `p` (a power of two): zero mean, orthogonal rows.
float walsh(int64_t k, int64_t j) { return (__builtin_popcountll(static_cast<uint64_t>(k & j)) & 1) ? -1.0f : 1.0f; }

int64_t power_of_two_below(int64_t d) {
  int64_t p = 1;
  while (p * 2 <= d) p *= 2;
  return p;
}

}  // namespace

std::vector<std::string> tiny_moonshine_pieces(int32_t vocab) {
  return pieces_to_size({"<unk>", "<s>", "</s>", "\xE2\x96\x81hello", "\xE2\x96\x81world", "s"}, vocab);
}

void moonshine_keys(GgufBuilder& b, const TinyMoonshine& s) {
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  b.set_string("general.architecture", "moonshine");
  const std::vector<std::string> pieces = s.pieces.empty() ? tiny_moonshine_pieces(s.vocab) : s.pieces;
  std::vector<int32_t> types(pieces.size(), 1);
  for (size_t i = 0; i < 3 && i < types.size(); ++i) types[i] = i == 0 ? 2 : 3;
  std::vector<float> scores(pieces.size(), 0.0f);
  b.set_string("tokenizer.ggml.model", "bpe");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  b.set_array_f32("tokenizer.ggml.scores", scores);
  b.set_array_i32("tokenizer.ggml.token_type", types);
  b.set_u32("tokenizer.ggml.unknown_token_id", 0);
  b.set_u32("tokenizer.ggml.bos_token_id", u(kTinyMoonshineBos));
  b.set_u32("tokenizer.ggml.eos_token_id", u(kTinyMoonshineEos));
  b.set_u32("stt.moonshine.encoder.n_layers", u(s.enc_layers));
  b.set_u32("stt.moonshine.encoder.d_model", u(s.d));
  b.set_u32("stt.moonshine.encoder.n_heads", u(s.heads));
  b.set_u32("stt.moonshine.encoder.ffn_dim", u(s.enc_ffn));
  b.set_string("stt.moonshine.encoder.activation", "gelu");
  b.set_u32("stt.moonshine.decoder.n_layers", u(s.dec_layers));
  b.set_u32("stt.moonshine.decoder.d_model", u(s.d));
  b.set_u32("stt.moonshine.decoder.n_heads", u(s.heads));
  b.set_u32("stt.moonshine.decoder.ffn_dim", u(s.dec_ffn));
  b.set_u32("stt.moonshine.decoder.max_position_embeddings", u(s.max_positions));
  b.set_u32("stt.moonshine.decoder.vocab_size", u(s.vocab));
  b.set_string("stt.moonshine.decoder.activation", "silu");
  b.set_u32("stt.moonshine.bos_token_id", u(kTinyMoonshineBos));
  b.set_u32("stt.moonshine.eos_token_id", u(kTinyMoonshineEos));
  b.set_u32("stt.moonshine.pad_token_id", u(kTinyMoonshineEos));
  b.set_u32("stt.moonshine.decoder_start_token_id", u(kTinyMoonshineBos));
  b.set_f32("stt.moonshine.partial_rotary_factor", s.partial_rotary);
  b.set_f32("stt.moonshine.rope_theta", 10000.0f);
  if (s.pad_head_dim > 0) b.set_u32("stt.moonshine.pad_head_dim_to_multiple_of", u(s.pad_head_dim));
  std::vector<uint32_t> ch, k, st;
  for (int32_t v : s.channels) ch.push_back(u(v));
  for (int32_t v : s.kernels) k.push_back(u(v));
  for (int32_t v : s.strides) st.push_back(u(v));
  b.set_array_u32("stt.moonshine.conv_stem.channels", ch);
  b.set_array_u32("stt.moonshine.conv_stem.kernel_sizes", k);
  b.set_array_u32("stt.moonshine.conv_stem.strides", st);
  b.set_string("stt.frontend.type", "raw");
  b.set_u32("stt.frontend.sample_rate", 16000);
}

void moonshine_tensors(const TinyMoonshine& s, const std::function<void(TensorValues)>& sink) {
  const int64_t d = s.d, e = s.enc_ffn;
  const int64_t c0 = s.channels.at(0), c1 = s.channels.at(1), c2 = s.channels.at(2);
  const int64_t k0 = s.kernels.at(0), k1 = s.kernels.at(1), k2 = s.kernels.at(2);
  uint64_t seed = s.seed;
  TensorWriter w{sink, seed};
  const ggml_type conv = s.matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  auto conv_name = [](int32_t i, const char* part) { return layer_tensor_name(an::kConv, i, part); };
  w.random(conv_name(0, an::kWeight), {k0, 1, c0}, conv, k0);
  w.random(conv_name(1, an::kWeight), {k1, c0, c1}, conv, k1 * c0);
  w.small(conv_name(1, an::kBias), {c1});
  w.random(conv_name(2, an::kWeight), {k2, c1, c2}, conv, k2 * c1);
  w.small(conv_name(2, an::kBias), {c2});
  w.constant(mn::kConvNormW, {d}, 1.0f);
  w.small(mn::kConvNormB, {d});
  w.constant(an::kFinalNormW, {d}, 1.0f);
  for (int32_t i = 0; i < s.enc_layers; ++i) {
    auto p = [&](const char* suffix) { return layer_tensor_name(an::kBlocks, i, suffix); };
    w.constant(p(an::kNormAttnW), {d}, 1.0f);
    for (const char* m : {an::kQW, an::kKW, an::kVW, an::kOutW}) w.random(p(m), {d, d}, s.matrix_type, d);
    w.constant(p(an::kNormFfnW), {d}, 1.0f);
    w.random(p(an::kFc1W), {d, e}, s.matrix_type, d);
    w.small(p(an::kFc1B), {e});
    w.random(p(an::kFc2W), {e, d}, s.matrix_type, e);
    w.small(p(an::kFc2B), {d});
  }
  moonshine_decoder_tensors(s, seed, sink, false);
}

void moonshine_decoder_tensors(const TinyMoonshine& s, uint64_t& seed, const std::function<void(TensorValues)>& sink,
                               bool separate_head) {
  const int64_t d = s.d, f = s.dec_ffn, v = s.vocab;
  TensorWriter w{sink, seed};
  // The chain of a scripted model: token -> next token, ending in end-of-stream (or the last token again).
  std::map<int32_t, int32_t> next;
  if (s.scripted) {
    int32_t at = kTinyMoonshineBos;
    for (int32_t t : s.script) {
      next[at] = t;
      at = t;
    }
    next[at] = s.repeat_last && !s.script.empty() ? at : kTinyMoonshineEos;
  }
  std::map<int32_t, int64_t> walsh_row;
  for (const auto& [from, to] : next) {
    for (int32_t t : {from, to}) {
      if (walsh_row.count(t) == 0) walsh_row[t] = static_cast<int64_t>(walsh_row.size()) + 1;
    }
  }
  std::vector<float> emb = random_floats(static_cast<size_t>(d * v), seed++, 1.0f);
  const int64_t p2 = power_of_two_below(d);
  const float amplitude = 3.0f / std::sqrt(3.0f);  // three times the others' standard deviation
  for (const auto& [tok, row] : walsh_row) {
    for (int64_t j = 0; j < d; ++j) emb[static_cast<size_t>(tok * d + j)] = j < p2 ? amplitude * walsh(row, j) : 0.0f;
  }
  sink({transcribe::causal_lm_names::kTokenEmbd, {d, v}, s.matrix_type, emb});
  if (separate_head) sink({mn::kLmHead, {d, v}, s.matrix_type, emb});
  w.constant(sn::kDecFinalNormW, {d}, 1.0f);
  for (int32_t i = 0; i < s.dec_layers; ++i) {
    auto p = [&](const char* suffix) { return layer_tensor_name(sn::kDecBlocks, i, suffix); };
    const bool last = i + 1 == s.dec_layers;
    w.constant(p(sn::kNormSelfW), {d}, 1.0f);
    struct Attention {
      const char *norm, *q, *k, *v, *out;
    };
    for (const Attention& a : {Attention{nullptr, sn::kSelfQW, sn::kSelfKW, sn::kSelfVW, sn::kSelfOutW},
                               Attention{sn::kNormCrossW, sn::kCrossQW, sn::kCrossKW, sn::kCrossVW, sn::kCrossOutW}}) {
      if (a.norm != nullptr) w.constant(p(a.norm), {d}, 1.0f);
      for (const char* m : {a.q, a.k, a.v}) w.random(p(m), {d, d}, s.matrix_type, d);
      if (s.scripted)
        sink({p(a.out), {d, d}, s.matrix_type, filled(d * d, 0.0f)});
      else
        w.random(p(a.out), {d, d}, s.matrix_type, d);
    }
    w.constant(p(an::kNormFfnW), {d}, 1.0f);
    if (!s.scripted) {
      w.random(p(an::kFc1W), {d, 2 * f}, s.matrix_type, d);
      w.small(p(an::kFc1B), {2 * f});
      w.random(p(an::kFc2W), {f, d}, s.matrix_type, f);
      w.small(p(an::kFc2B), {d});
      continue;
    }
    // Value row k picks the (normalised) embedding of chain link k; the gates sit at SiLU(8) ~ 8; fc2 column
    // k writes ten times the next token's embedding.
    std::vector<float> fc1(static_cast<size_t>(d * 2 * f), 0.0f), fc1_b(static_cast<size_t>(2 * f), 0.0f);
    std::vector<float> fc2(static_cast<size_t>(f * d), 0.0f);
    for (int64_t r = f; r < 2 * f; ++r) fc1_b[static_cast<size_t>(r)] = 8.0f;
    int64_t k = 0;
    for (const auto& [from, to] : next) {
      if (!last || k >= f) break;
      const float inv = 1.0f / std::sqrt(static_cast<float>(p2));
      for (int64_t j = 0; j < d; ++j) {
        fc1[static_cast<size_t>(k * d + j)] =
            j < p2 ? inv * walsh(walsh_row[from], j) / std::sqrt(static_cast<float>(d)) : 0.0f;
        fc2[static_cast<size_t>(j * f + k)] = 10.0f * emb[static_cast<size_t>(to * d + j)] / 8.0f;
      }
      ++k;
    }
    sink({p(an::kFc1W), {d, 2 * f}, s.matrix_type, fc1});
    sink({p(an::kFc1B), {2 * f}, GGML_TYPE_F32, fc1_b});
    sink({p(an::kFc2W), {f, d}, s.matrix_type, fc2});
    w.constant(p(an::kFc2B), {d}, 0.0f);
  }
}

GgufBuilder moonshine_builder(const TinyMoonshine& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { moonshine_keys(b, s); },
                        [&](const auto& sink) { moonshine_tensors(s, sink); }, adjust);
}

}  // namespace vory::testing
