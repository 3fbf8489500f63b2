#include "vory/testing/moonshine_streaming_model_builders.h"

#include <cmath>

#include "audio_lm_names.h"
#include "moonshine_names.h"
#include "tensor_names.h"

namespace vory::testing {

namespace {

std::vector<int32_t> windows_of(const TinyMoonshineStreaming& s) {
  if (!s.windows.empty()) return s.windows;
  std::vector<int32_t> w;
  for (int32_t i = 0; i < s.enc_layers; ++i) w.insert(w.end(), {16, 4});
  return w;
}

TinyMoonshine decoder_of(const TinyMoonshineStreaming& s) {
  TinyMoonshine d;
  d.d = s.dec_d;
  d.heads = s.dec_heads;
  d.dec_layers = s.dec_layers;
  d.dec_ffn = s.dec_ffn;
  d.max_positions = s.max_positions;
  d.vocab = s.vocab;
  d.scripted = s.scripted;
  d.script = s.script;
  d.repeat_last = s.repeat_last;
  d.matrix_type = s.matrix_type;
  return d;
}

}  // namespace

void moonshine_streaming_keys(GgufBuilder& b, const TinyMoonshineStreaming& s) {
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  b.set_string("general.architecture", "moonshine_streaming");
  const std::vector<std::string> pieces = s.pieces.empty() ? tiny_moonshine_pieces(s.vocab) : s.pieces;
  std::vector<int32_t> types(pieces.size(), 1);
  for (size_t i = 0; i < 3 && i < types.size(); ++i) types[i] = i == 0 ? 2 : 3;
  b.set_string("tokenizer.ggml.model", "bpe");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  b.set_array_f32("tokenizer.ggml.scores", std::vector<float>(pieces.size(), 0.0f));
  b.set_array_i32("tokenizer.ggml.token_type", types);
  b.set_u32("tokenizer.ggml.unknown_token_id", 0);
  b.set_u32("tokenizer.ggml.bos_token_id", u(kTinyMoonshineBos));
  b.set_u32("tokenizer.ggml.eos_token_id", u(kTinyMoonshineEos));
  const std::string p = "stt.moonshine_streaming.";
  b.set_u32(p + "encoder.n_layers", u(s.enc_layers));
  b.set_u32(p + "encoder.d_model", u(s.enc_d));
  b.set_u32(p + "encoder.n_heads", u(s.enc_heads));
  b.set_u32(p + "encoder.head_dim", u(s.enc_head_dim));
  b.set_u32(p + "encoder.ffn_dim", u(s.enc_ffn));
  b.set_string(p + "encoder.activation", "gelu");
  b.set_f32(p + "encoder.frame_ms", static_cast<float>(s.frame_len) / 16.0f);
  b.set_u32(p + "encoder.frame_len", u(s.frame_len));
  std::vector<uint32_t> w;
  for (int32_t v : windows_of(s)) w.push_back(u(v));
  b.set_array_u32(p + "encoder.sliding_windows", w);
  b.set_u32(p + "decoder.n_layers", u(s.dec_layers));
  b.set_u32(p + "decoder.d_model", u(s.dec_d));
  b.set_u32(p + "decoder.n_heads", u(s.dec_heads));
  b.set_u32(p + "decoder.head_dim", u(s.dec_d / s.dec_heads));
  b.set_u32(p + "decoder.ffn_dim", u(s.dec_ffn));
  b.set_string(p + "decoder.activation", "silu");
  b.set_u32(p + "decoder.vocab_size", u(s.vocab));
  b.set_u32(p + "decoder.max_position_embeddings", u(s.max_positions));
  b.set_u32(p + "bos_token_id", u(kTinyMoonshineBos));
  b.set_u32(p + "eos_token_id", u(kTinyMoonshineEos));
  b.set_u32(p + "pad_token_id", u(kTinyMoonshineEos));
  b.set_u32(p + "decoder_start_token_id", u(kTinyMoonshineBos));
  b.set_f32(p + "partial_rotary_factor", s.partial_rotary);
  if (s.pad_head_dim > 0) b.set_u32(p + "pad_head_dim_to_multiple_of", u(s.pad_head_dim));
  if (s.adapter_has_proj) b.set_bool(p + "adapter_has_proj", true);
  b.set_string("stt.frontend.type", "raw");
  b.set_u32("stt.frontend.sample_rate", 16000);
}

void moonshine_streaming_tensors(const TinyMoonshineStreaming& s, const std::function<void(TensorValues)>& sink) {
  const int64_t d = s.enc_d, f = s.enc_ffn, a = static_cast<int64_t>(s.enc_heads) * s.enc_head_dim, l = s.frame_len;
  uint64_t seed = s.seed;
  TensorWriter w{sink, seed};
  const ggml_type conv = s.matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  namespace an = transcribe::audio_lm_names;
  namespace mn = transcribe::moonshine_names;
  w.constant(mn::kCompLogK, {1}, 0.5f);
  w.random(mn::kEmbedLinear, {l, d}, s.matrix_type, l);
  w.random(mn::kEmbedConv1W, {5, d, 2 * d}, conv, 5 * d);
  w.small(mn::kEmbedConv1B, {2 * d});
  w.random(mn::kEmbedConv2W, {5, 2 * d, d}, conv, 10 * d);
  w.small(mn::kEmbedConv2B, {d});
  w.constant(an::kFinalNormW, {d}, 1.0f);
  for (int32_t i = 0; i < s.enc_layers; ++i) {
    auto p = [&](const char* suffix) { return transcribe::layer_tensor_name(an::kBlocks, i, suffix); };
    w.constant(p(an::kNormAttnW), {d}, 1.0f);
    for (const char* m : {an::kQW, an::kKW, an::kVW}) w.random(p(m), {d, a}, s.matrix_type, d);
    w.random(p(an::kOutW), {a, d}, s.matrix_type, a);
    w.constant(p(an::kNormFfnW), {d}, 1.0f);
    w.random(p(an::kFc1W), {d, f}, s.matrix_type, d);
    w.small(p(an::kFc1B), {f});
    w.random(p(an::kFc2W), {f, d}, s.matrix_type, f);
    w.small(p(an::kFc2B), {d});
  }
  w.small(mn::kAdapterPosEmb, {d, s.max_positions});
  if (s.adapter_has_proj) w.random(mn::kAdapterProj, {d, s.dec_d}, s.matrix_type, d);
  moonshine_decoder_tensors(decoder_of(s), seed, sink, true);
}

GgufBuilder moonshine_streaming_builder(const TinyMoonshineStreaming& s,
                                        const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { moonshine_streaming_keys(b, s); },
                        [&](const auto& sink) { moonshine_streaming_tensors(s, sink); }, adjust);
}

}  // namespace vory::testing
