#include "vory/testing/lm_asr_model_builders.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "audio_lm_names.h"
#include "causal_lm_names.h"
#include "funasr_nano_names.h"
#include "lm_decoder_tensors.h"
#include "moss_names.h"
#include "qwen3_asr_names.h"
#include "sanm_names.h"
#include "tensor_names.h"

namespace vory::testing {

namespace {

uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

std::string byte_level_piece(unsigned char b) { return gpt2_byte_piece(b); }

using Writer = TensorWriter;

namespace an = transcribe::audio_lm_names;
namespace cn = transcribe::causal_lm_names;
using transcribe::layer_tensor_name;

void layer_norm(Writer& w, const std::string& weight, const std::string& bias, int64_t d) {
  std::vector<float> g = random_floats(static_cast<size_t>(d), w.seed++, 0.1f);
  for (float& v : g) v += 1.0f;
  w.sink({weight, {d}, GGML_TYPE_F32, g});
  w.small(bias, {d});
}

using lm_decoder::rms_weight;

// Transformer block `i` under `prefix` of width `d` and feed-forward `ffn` with layer norms and biased
// projections (the key projection biased only with `k_bias`).
void attention_block(Writer& w, const char* prefix, int32_t i, int64_t d, int64_t ffn, ggml_type type, bool k_bias) {
  auto name = [&](const char* suffix) { return layer_tensor_name(prefix, i, suffix); };
  layer_norm(w, name(an::kNormAttnW), name(an::kNormAttnB), d);
  for (auto [weight, bias] :
       {std::pair{an::kQW, an::kQB}, {an::kKW, an::kKB}, {an::kVW, an::kVB}, {an::kOutW, an::kOutB}}) {
    w.random(name(weight), {d, d}, type, d);
    if (k_bias || std::string_view(bias) != an::kKB) w.small(name(bias), {d});
  }
  layer_norm(w, name(an::kNormFfnW), name(an::kNormFfnB), d);
  w.random(name(an::kFc1W), {d, ffn}, type, d);
  w.small(name(an::kFc1B), {ffn});
  w.random(name(an::kFc2W), {ffn, d}, type, ffn);
  w.small(name(an::kFc2B), {d});
}

// The two-convolution stem of `M` mel bins into width `d`, then the position table of `P` rows.
void conv_stem(Writer& w, int64_t M, int64_t d, int64_t P, ggml_type type) {
  w.random(layer_tensor_name(an::kConv, 0, an::kWeight), {3, M, d}, type, 3 * M);
  w.small(layer_tensor_name(an::kConv, 0, an::kBias), {d});
  w.random(layer_tensor_name(an::kConv, 1, an::kWeight), {3, d, d}, type, 3 * d);
  w.small(layer_tensor_name(an::kConv, 1, an::kBias), {d});
  w.small(an::kPosEmb, {d, P});
}

// A decoder-only model with a tied head and per-head query and key norms: the token embedding, the layers
// "<prefix>.<i>." and the output norm. Steered to `steer` when it is not negative (see the header).
struct TiedDecoder {
  int32_t layers, hidden, heads, kv_heads, head_dim, inter, vocab, steer;
  ggml_type matrix_type;
};

// The tied decoder of a family's tiny shape, steered as the shape says; a constant piece steers to `hello`.
template <class Shape>
TiedDecoder tied_decoder_of(const Shape& s, int32_t vocab, int32_t hello) {
  const int32_t steer = s.constant_piece.empty() ? s.steer : hello;
  return {s.dec_layers, s.hidden, s.dec_heads, s.kv_heads, s.head_dim, s.inter, vocab, steer, s.matrix_type};
}

void tied_decoder_tensors(Writer& w, const char* prefix, const TiedDecoder& s) {
  const int64_t H = s.hidden, I = s.inter, h = s.head_dim, V = s.vocab;
  const bool steered = s.steer >= 0;
  std::vector<float> emb = random_floats(static_cast<size_t>(H * V), w.seed++, 1.0f);
  if (steered) {
    for (int64_t v = 0; v < V; ++v) {
      for (int64_t j = 1; j < H; ++j) emb[static_cast<size_t>(v * H + j)] *= 0.1f;
      emb[static_cast<size_t>(v * H)] = v == s.steer ? 3.0f : 1.0f;
    }
  }
  w.sink({cn::kTokenEmbd, {H, V}, s.matrix_type, emb});
  for (int32_t i = 0; i < s.layers; ++i)
    lm_decoder::layer(w, prefix, i, H, s.heads * h, s.kv_heads * h, I, s.matrix_type, steered, h);
  lm_decoder::output_norm(w, H, steered);
}

// A byte-level BPE tokenizer of `pieces` (one merge, "l a") whose `specials` are control tokens.
void byte_level_tokenizer(GgufBuilder& b, const std::vector<std::string>& pieces, const std::vector<int32_t>& specials,
                          int32_t eos) {
  std::vector<int32_t> types(pieces.size(), 1);
  for (int32_t id : specials) types[static_cast<size_t>(id)] = 3;
  b.set_string("tokenizer.ggml.model", "gpt2");
  b.set_string("tokenizer.ggml.pre", "qwen2");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  b.set_array_i32("tokenizer.ggml.token_type", types);
  b.set_array_string("tokenizer.ggml.merges", {"l a"});
  b.set_u32("tokenizer.ggml.eos_token_id", u32(eos));
}

}  // namespace

std::string byte_level_text(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += byte_level_piece(c);
  return out;
}

std::vector<std::string> tiny_qwen3_asr_pieces(const std::string& constant_piece) {
  std::vector<std::string> p;
  for (int i = 0; i < 256; ++i) p.push_back(byte_level_piece(static_cast<unsigned char>(i)));
  for (const char* s : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "system", "user", "assistant", "<|audio_start|>",
                        "<|audio_end|>", "<|audio_pad|>", "<asr_text>", "hello"})
    p.emplace_back(s);
  p.push_back("language" + byte_level_piece(' ') + "German<asr_text>" + byte_level_piece(' ') + "hallo");
  p.emplace_back("la");
  if (!constant_piece.empty()) p[static_cast<size_t>(kTinyQwenHello)] = byte_level_text(constant_piece);
  return p;
}

void qwen3_asr_keys(GgufBuilder& b, const TinyQwen3Asr& s) {
  b.set_string("general.architecture", "qwen3_asr");
  byte_level_tokenizer(b, tiny_qwen3_asr_pieces(s.constant_piece),
                       {kTinyQwenEos, kTinyQwenImStart, kTinyQwenImEnd, kTinyQwenAudioStart, kTinyQwenAudioEnd,
                        kTinyQwenAudioPad, kTinyQwenAsrText},
                       kTinyQwenEos);
  b.set_array_string("general.languages", {"en", "de", "zh"});
  const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
  b.set_u32(e + "n_layers", u32(s.enc_layers));
  b.set_u32(e + "d_model", u32(s.d));
  b.set_u32(e + "n_heads", u32(s.heads));
  b.set_u32(e + "ffn_dim", u32(s.ffn));
  b.set_u32(e + "num_mel_bins", u32(s.mels));
  b.set_u32(e + "downsample_hidden", u32(s.hidden_conv));
  b.set_u32(e + "output_dim", u32(s.hidden));
  b.set_u32(e + "max_source_positions", 1500);
  b.set_u32(e + "n_window", u32(s.n_window));
  b.set_u32(e + "n_window_infer", 800);
  b.set_u32(e + "conv_chunksize", 500);
  b.set_string(e + "activation", "gelu");
  lm_decoder::size_keys(b, d, s);
  b.set_string(d + "hidden_act", "silu");
  b.set_f32(d + "rms_norm_eps", 1e-6f);
  b.set_f32(d + "rope_theta", 1000000.0f);
  const int32_t half = s.head_dim / 2;
  b.set_u32(d + "rope_mrope_section_t", u32(half - 2 * (half / 4)));
  b.set_u32(d + "rope_mrope_section_h", u32(half / 4));
  b.set_u32(d + "rope_mrope_section_w", u32(half / 4));
  b.set_bool(d + "rope_mrope_interleaved", true);
  b.set_u32(d + "max_position_embeddings", u32(s.max_positions));
  b.set_bool(d + "tie_word_embeddings", true);
  b.set_u32(d + "vocab_size", u32(kTinyQwenVocab));
  b.set_u32("stt.qwen3_asr.audio_token_id", u32(kTinyQwenAudioPad));
  b.set_u32("stt.qwen3_asr.audio_start_token_id", u32(kTinyQwenAudioStart));
  b.set_u32("stt.qwen3_asr.audio_end_token_id", u32(kTinyQwenAudioEnd));
  mel_frontend_keys(b, {.mels = s.mels});
}

void qwen3_asr_tensors(const TinyQwen3Asr& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  Writer w{sink, seed};
  const int64_t D = s.d, C = s.hidden_conv, F = s.ffn, H = s.hidden;
  const int64_t Mp = (((s.mels + 1) / 2 + 1) / 2 + 1) / 2;
  namespace qn = transcribe::qwen3_asr_names;
  for (int32_t i = 0; i < 3; ++i) {
    const int64_t in = i == 0 ? 1 : C;
    w.random(layer_tensor_name(an::kConv, i, an::kWeight), {3, 3, in, C}, s.conv_type, 9 * in);
    w.small(layer_tensor_name(an::kConv, i, an::kBias), {C});
  }
  w.random(qn::kConvOut, {C * Mp, D}, s.matrix_type, C * Mp);
  for (int32_t i = 0; i < s.enc_layers; ++i) attention_block(w, an::kBlocks, i, D, F, s.matrix_type, true);
  layer_norm(w, an::kLnPostW, an::kLnPostB, D);
  w.random(qn::kProj1W, {D, D}, s.matrix_type, D);
  w.small(qn::kProj1B, {D});
  w.random(qn::kProj2W, {D, H}, s.matrix_type, D);
  w.small(qn::kProj2B, {H});
  tied_decoder_tensors(w, cn::kLayers, tied_decoder_of(s, kTinyQwenVocab, kTinyQwenHello));
}

GgufBuilder qwen3_asr_builder(const TinyQwen3Asr& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { qwen3_asr_keys(b, s); },
                        [&](const auto& sink) { qwen3_asr_tensors(s, sink); }, adjust);
}

std::vector<std::string> tiny_voxtral_pieces(const std::string& constant_piece) {
  std::vector<std::string> p;
  for (int i = 0; i < 256; ++i) p.push_back(byte_level_piece(static_cast<unsigned char>(i)));
  for (const char* x : {"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]", "hello", "la"})
    p.emplace_back(x);
  if (!constant_piece.empty()) p[static_cast<size_t>(kTinyVoxHello)] = byte_level_text(constant_piece);
  return p;
}

void voxtral_keys(GgufBuilder& b, const TinyVoxtral& s) {
  b.set_string("general.architecture", "voxtral");
  const std::vector<std::string> pieces = tiny_voxtral_pieces(s.constant_piece);
  std::vector<int32_t> types(pieces.size(), 1);
  for (int32_t id = kTinyVoxBos; id <= kTinyVoxAudio; ++id) types[static_cast<size_t>(id)] = 3;
  b.set_string("tokenizer.ggml.model", "gpt2");
  b.set_string("tokenizer.ggml.pre", "qwen2");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  b.set_array_i32("tokenizer.ggml.token_type", types);
  b.set_array_string("tokenizer.ggml.merges", {"l a"});
  b.set_u32("tokenizer.ggml.bos_token_id", u32(kTinyVoxBos));
  b.set_u32("tokenizer.ggml.eos_token_id", u32(kTinyVoxEos));
  b.set_array_string("general.languages", {"en", "de", "fr"});
  const std::string e = "stt.voxtral.encoder.", p = "stt.voxtral.projector.", d = "stt.voxtral.decoder.";
  b.set_u32(e + "n_layers", u32(s.enc_layers));
  b.set_u32(e + "d_model", u32(s.d));
  b.set_u32(e + "n_heads", u32(s.heads));
  b.set_u32(e + "head_dim", u32(s.d / s.heads));
  b.set_u32(e + "ffn_dim", u32(s.ffn));
  b.set_u32(e + "num_mel_bins", u32(s.mels));
  b.set_u32(e + "max_source_positions", u32(s.positions));
  b.set_string(e + "activation", "gelu");
  b.set_u32(p + "downsample_factor", u32(s.downsample));
  b.set_u32(p + "input_dim", u32(s.d * s.downsample));
  b.set_string(p + "hidden_act", "gelu");
  lm_decoder::size_keys(b, d, s);
  b.set_string(d + "hidden_act", "silu");
  b.set_f32(d + "rms_norm_eps", 1e-5f);
  b.set_f32(d + "rope_theta", 100000000.0f);
  b.set_u32(d + "max_position_embeddings", u32(s.max_positions));
  b.set_u32(d + "vocab_size", u32(kTinyVoxVocab));
  b.set_u32("stt.voxtral.audio_token_id", u32(kTinyVoxAudio));
  mel_frontend_keys(b, {.mels = s.mels});
  if (s.window_samples > 0) b.set_u32("stt.frontend.n_samples", u32(s.window_samples));
  b.set_u32("stt.frontend.nb_max_frames", u32(2 * s.positions));
}

void voxtral_tensors(const TinyVoxtral& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  Writer w{sink, seed};
  const int64_t d = s.d, M = s.mels, P = s.positions, F = s.ffn, H = s.hidden, I = s.inter, V = kTinyVoxVocab;
  const int64_t Q = int64_t{s.dec_heads} * s.head_dim, K = int64_t{s.kv_heads} * s.head_dim;
  conv_stem(w, M, d, P, GGML_TYPE_F32);
  layer_norm(w, an::kLnPostW, an::kLnPostB, d);
  for (int32_t i = 0; i < s.enc_layers; ++i) attention_block(w, an::kBlocks, i, d, F, s.matrix_type, false);
  w.random(an::kProj1, {d * s.downsample, H}, s.matrix_type, d * s.downsample);
  w.random(an::kProj2, {H, H}, s.matrix_type, H);
  const int32_t steer = s.constant_piece.empty() ? s.steer : kTinyVoxHello;
  const bool steered = steer >= 0;
  std::vector<float> emb = random_floats(static_cast<size_t>(H * V), w.seed++, 1.0f);
  std::vector<float> head = random_floats(static_cast<size_t>(H * V), w.seed++, std::sqrt(3.0f / H));
  if (steered) {
    for (int64_t v = 0; v < V; ++v) {
      for (int64_t j = 1; j < H; ++j) emb[static_cast<size_t>(v * H + j)] *= 0.1f;
      emb[static_cast<size_t>(v * H)] = 1.0f;
    }
    std::fill(head.begin(), head.end(), 0.0f);
    head[static_cast<size_t>(steer * H)] = 1.0f;
    if (s.once) {
      // The steered token's own row moves feature 0 to feature 1, which only end-of-stream reads.
      emb[static_cast<size_t>(steer * H)] = 0.0f;
      emb[static_cast<size_t>(steer * H + 1)] = 1.0f;
      head[static_cast<size_t>(kTinyVoxEos * H + 1)] = 1.0f;
    }
  }
  sink({cn::kTokenEmbd, {H, V}, s.matrix_type, emb});
  sink({cn::kOutput, {H, V}, s.matrix_type, head});
  for (int32_t i = 0; i < s.dec_layers; ++i) lm_decoder::layer(w, cn::kLayers, i, H, Q, K, I, s.matrix_type, steered);
  lm_decoder::output_norm(w, H, steered, s.once);
}

GgufBuilder voxtral_builder(const TinyVoxtral& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { voxtral_keys(b, s); },
                        [&](const auto& sink) { voxtral_tensors(s, sink); }, adjust);
}

std::vector<std::string> tiny_funasr_nano_pieces(const std::string& constant_piece) {
  std::vector<std::string> p;
  for (int i = 0; i < 256; ++i) p.push_back(byte_level_piece(static_cast<unsigned char>(i)));
  for (const char* x : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "system", "user", "assistant", "hello", "la"})
    p.emplace_back(x);
  if (!constant_piece.empty()) p[static_cast<size_t>(kTinyFunAsrHello)] = byte_level_text(constant_piece);
  return p;
}

void funasr_nano_keys(GgufBuilder& b, const TinyFunAsrNano& s) {
  b.set_string("general.architecture", "funasr_nano");
  byte_level_tokenizer(b, tiny_funasr_nano_pieces(s.constant_piece),
                       {kTinyFunAsrEos, kTinyFunAsrImStart, kTinyFunAsrImEnd}, kTinyFunAsrEos);
  b.set_array_string("general.languages", {"zh", "en", "ja"});
  const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.";
  b.set_u32(e + "n_blocks", u32(s.blocks));
  b.set_u32(e + "tp_blocks", u32(s.tp_blocks));
  b.set_u32(e + "d_model", u32(s.d));
  b.set_u32(e + "d_input", u32(s.mels * s.lfr_m));
  b.set_u32(e + "n_heads", u32(s.heads));
  b.set_u32(e + "d_ff", u32(s.dff));
  b.set_u32(e + "kernel_size", u32(s.kernel));
  b.set_u32(e + "sanm_shift", 0);
  b.set_string(e + "attention_type", "sanm");
  b.set_u32(a + "n_blocks", u32(s.adaptor_blocks));
  b.set_u32(a + "encoder_dim", u32(s.d));
  b.set_u32(a + "llm_dim", u32(s.hidden));
  b.set_u32(a + "pre_ffn_dim", u32(s.pre_ffn));
  b.set_u32(a + "block_ffn_dim", u32(s.block_ffn));
  b.set_u32(a + "n_heads", u32(s.adaptor_heads));
  b.set_u32(a + "d_head", u32(s.hidden / s.adaptor_heads));
  b.set_f32(a + "layer_norm_eps", 1e-5f);
  b.set_string(a + "activation", "relu");
  b.set_u32(a + "downsample_rate", 1);
  b.set_bool(a + "use_low_frame_rate", s.low_frame_rate);
  lm_decoder::size_keys(b, d, s);
  b.set_u32(d + "vocab_size", u32(kTinyFunAsrVocab));
  b.set_u32(d + "max_position_embeddings", u32(s.max_positions));
  b.set_f32(d + "rms_norm_eps", 1e-6f);
  b.set_f32(d + "rope_theta", 1000000.0f);
  b.set_string(d + "activation", "silu");
  kaldi_lfr_frontend_keys(b, {.mels = s.mels, .n_fft = 512, .normalize = "none", .lfr_m = s.lfr_m, .lfr_n = s.lfr_n});
}

void funasr_nano_tensors(const TinyFunAsrNano& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  Writer w{sink, seed};
  const int64_t d = s.d, din = int64_t{s.mels} * s.lfr_m, L = s.hidden;
  // Log filterbank energies sit near 10 without a CMVN: the first norm brings them back.
  namespace sn = transcribe::sanm_names;
  auto block = [&](const char* list, int32_t i, int64_t d_in) {
    auto p = [&](const char* suffix) { return layer_tensor_name(list, i, suffix); };
    layer_norm(w, p(an::kNormAttnW), p(an::kNormAttnB), d_in);
    w.random(p(sn::kQkvW), {d_in, 3 * d}, s.encoder_type, d_in);
    w.small(p(sn::kQkvB), {3 * d});
    w.random(p(an::kOutW), {d, d}, s.encoder_type, d);
    w.small(p(an::kOutB), {d});
    w.random(p(sn::kFsmnW), {s.kernel, 1, d}, GGML_TYPE_F32, s.kernel);
    layer_norm(w, p(an::kNormFfnW), p(an::kNormFfnB), d);
    w.random(p(an::kFc1W), {d, s.dff}, s.encoder_type, d);
    w.small(p(an::kFc1B), {s.dff});
    w.random(p(an::kFc2W), {s.dff, d}, s.encoder_type, s.dff);
    w.small(p(an::kFc2B), {d});
  };
  block(sn::kFirst, 0, din);
  for (int32_t i = 0; i + 1 < s.blocks; ++i) block(sn::kEncoders, i, d);
  layer_norm(w, sn::kAfterNormW, sn::kAfterNormB, d);
  for (int32_t i = 0; i < s.tp_blocks; ++i) block(sn::kTpEncoders, i, d);
  layer_norm(w, sn::kTpNormW, sn::kTpNormB, d);
  namespace fn = transcribe::funasr_nano_names;
  w.random(fn::kLinear1W, {d, s.pre_ffn}, s.encoder_type, d);
  w.small(fn::kLinear1B, {s.pre_ffn});
  w.random(fn::kLinear2W, {s.pre_ffn, L}, s.encoder_type, s.pre_ffn);
  w.small(fn::kLinear2B, {L});
  for (int32_t i = 0; i < s.adaptor_blocks; ++i)
    attention_block(w, fn::kAdaptorBlocks, i, L, s.block_ffn, s.encoder_type, true);
  tied_decoder_tensors(w, fn::kLayers, tied_decoder_of(s, kTinyFunAsrVocab, kTinyFunAsrHello));
}

GgufBuilder funasr_nano_builder(const TinyFunAsrNano& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { funasr_nano_keys(b, s); },
                        [&](const auto& sink) { funasr_nano_tensors(s, sink); }, adjust);
}

std::vector<std::string> tiny_moss_pieces(const std::string& constant_piece) {
  std::vector<std::string> p;
  for (int i = 0; i < 256; ++i) p.push_back(byte_level_piece(static_cast<unsigned char>(i)));
  for (const char* x : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>", "hello", "la"}) p.emplace_back(x);
  if (!constant_piece.empty()) p[static_cast<size_t>(kTinyMossHello)] = byte_level_text(constant_piece);
  return p;
}

std::vector<int32_t> tiny_moss_suffix(const std::string& instruction) {
  std::vector<int32_t> ids{kTinyMossImEnd};
  for (unsigned char c : instruction) ids.push_back(c);  // no "la" in it: one piece per byte
  ids.push_back(kTinyMossImStart);
  return ids;
}

void moss_keys(GgufBuilder& b, const TinyMoss& s) {
  b.set_string("general.architecture", "moss");
  byte_level_tokenizer(b, tiny_moss_pieces(s.constant_piece),
                       {kTinyMossEos, kTinyMossImStart, kTinyMossImEnd, kTinyMossAudio}, kTinyMossEos);
  b.set_array_string("general.languages", {"zh", "en"});
  const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.", k = "stt.moss.";
  b.set_u32(e + "n_layers", u32(s.enc_layers));
  b.set_u32(e + "d_model", u32(s.hidden));
  b.set_u32(e + "n_heads", u32(s.heads));
  b.set_u32(e + "ffn_dim", u32(s.ffn));
  b.set_u32(e + "num_mel_bins", u32(s.mels));
  b.set_u32(e + "max_source_positions", u32(s.positions));
  b.set_string(e + "activation", "gelu");
  b.set_u32(k + "adaptor.input_dim", u32(s.merge * s.hidden));
  b.set_u32(k + "audio_merge_size", u32(s.merge));
  lm_decoder::size_keys(b, d, s);
  b.set_string(d + "hidden_act", "silu");
  b.set_f32(d + "rms_norm_eps", 1e-6f);
  b.set_f32(d + "rope_theta", 1000000.0f);
  b.set_u32(d + "max_position_embeddings", u32(s.max_positions));
  b.set_u32(d + "vocab_size", u32(kTinyMossVocab));
  b.set_u32(k + "audio_token_id", u32(kTinyMossAudio));
  b.set_f32(k + "audio_tokens_per_second", 12.5f);
  b.set_u32(k + "time_marker_every_seconds", u32(s.marker_seconds));
  b.set_array_i32(k + "prompt_prefix_tokens", {kTinyMossImStart});
  b.set_array_i32(k + "prompt_suffix_tokens", tiny_moss_suffix(s.instruction));
  std::vector<int32_t> digits;
  for (int32_t c = '0'; c <= '9'; ++c) digits.push_back(c);
  b.set_array_i32(k + "digit_tokens", digits);
  b.set_string(k + "prompt_instruction", s.instruction);
  b.set_array_i32(k + "prompt_instruction_head_tokens", {kTinyMossImEnd});
  b.set_array_i32(k + "prompt_instruction_tail_tokens", {kTinyMossImStart});
  mel_frontend_keys(b, {.mels = s.mels, .normalize = "per_utterance"});
  if (s.chunk_samples > 0) b.set_u32("stt.frontend.n_samples", u32(s.chunk_samples));
}

void moss_tensors(const TinyMoss& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  Writer w{sink, seed};
  const int64_t d = s.hidden, M = s.mels, P = s.positions, F = s.ffn;
  namespace mn = transcribe::moss_names;
  conv_stem(w, M, d, P, s.conv_type);
  layer_norm(w, an::kFinalNormW, an::kFinalNormB, d);
  for (int32_t i = 0; i < s.enc_layers; ++i) attention_block(w, an::kBlocks, i, d, F, s.matrix_type, false);
  w.random(mn::kFc1W, {s.merge * d, d}, s.matrix_type, s.merge * d);
  w.small(mn::kFc1B, {d});
  w.random(mn::kFc2W, {d, d}, s.matrix_type, d);
  w.small(mn::kFc2B, {d});
  layer_norm(w, mn::kNormOutW, mn::kNormOutB, d);
  tied_decoder_tensors(w, cn::kLayers, tied_decoder_of(s, kTinyMossVocab, kTinyMossHello));
}

GgufBuilder moss_builder(const TinyMoss& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { moss_keys(b, s); }, [&](const auto& sink) { moss_tensors(s, sink); },
                        adjust);
}

}  // namespace vory::testing
