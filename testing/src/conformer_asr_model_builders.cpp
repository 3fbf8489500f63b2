#include "vory/testing/conformer_asr_model_builders.h"

#include <cmath>
#include <utility>

#include "canary_names.h"
#include "causal_lm_names.h"
#include "cohere_names.h"
#include "conformer_names.h"
#include "encdec_names.h"
#include "tensor_names.h"
#include "vory/testing/whisper_model_builders.h"

namespace vory::testing {

namespace {

namespace cl = transcribe::causal_lm_names;
namespace cn = transcribe::conformer_names;
namespace en = transcribe::encdec_names;

std::vector<float> filled(int64_t n, float v) { return std::vector<float>(static_cast<size_t>(n), v); }

uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

const char* const kControlPieces[] = {"<|endoftext|>",
                                      "<|startoftranscript|>",
                                      "<|startofcontext|>",
                                      "<|pad|>",
                                      "<|pnc|>",
                                      "<|nopnc|>",
                                      "<|itn|>",
                                      "<|noitn|>",
                                      "<|timestamp|>",
                                      "<|notimestamp|>",
                                      "<|diarize|>",
                                      "<|nodiarize|>",
                                      "<|emo:undefined|>",
                                      "<|transcribe|>",
                                      "<|translate|>",
                                      "<|en|>",
                                      "<|de|>",
                                      "<|fr|>"};

using Writer = TensorWriter;

void tokenizer_keys(GgufBuilder& b, std::vector<std::string> pieces, const std::string& constant_piece,
                    const std::vector<std::string>& languages) {
  if (!constant_piece.empty()) pieces.back() = constant_piece;
  std::vector<int32_t> types(pieces.size(), 1);
  types[0] = 2;
  for (int32_t i = 1; i <= kTinyCanaryControl && i < static_cast<int32_t>(types.size()); ++i)
    types[static_cast<size_t>(i)] = 3;
  b.set_string("tokenizer.ggml.model", "unigram");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  b.set_array_f32("tokenizer.ggml.scores", std::vector<float>(pieces.size(), -1.0f));
  b.set_array_i32("tokenizer.ggml.token_type", types);
  b.set_u32("tokenizer.ggml.unknown_token_id", 0);
  b.set_u32("tokenizer.ggml.eos_token_id", u32(kTinyCanaryEos));
  b.set_array_string("general.languages", languages);
}

// A steered head: zero weights and one large bias.
void steered_bias(Writer& w, const std::string& name, int64_t v, int32_t steer, float value) {
  std::vector<float> bias(static_cast<size_t>(v), 0.0f);
  bias[static_cast<size_t>(steer)] = value;
  w.sink({name, {v}, GGML_TYPE_F32, bias});
}

}  // namespace

std::vector<std::string> tiny_canary_pieces(int32_t vocab) {
  std::vector<std::string> pieces{"<unk>"};
  for (const char* p : kControlPieces) pieces.emplace_back(p);
  pieces.insert(pieces.end(), {"\xE2\x96\x81", "\xE2\x96\x81hello", "\xE2\x96\x81world", "s"});
  // The merge steps that build the two words from their letters.
  for (const char* w : {"h", "he", "hel", "hell", "w", "wo", "wor", "worl"})
    pieces.push_back(std::string("\xE2\x96\x81") + w);
  return pieces_to_size(std::move(pieces), vocab);
}

void conformer_encoder_keys(GgufBuilder& b, const std::string& prefix, const TinyConformerEncoder& e) {
  conformer_size_keys(b, prefix, {e.layers, e.d, e.heads, e.d_ff, e.kernel, 8});
  b.set_u32(prefix + "subsampling_channels", u32(e.channels));
  b.set_u32(prefix + "pos_emb_max_len", u32(e.pos_emb_max_len));
}

void conformer_frontend_keys(GgufBuilder& b, int32_t mels) {
  mel_frontend_keys(b, {.mels = mels, .n_fft = 512, .window = "hann", .pre_emphasis = 0.97f});
}

void conformer_encoder_tensors(const TinyConformerEncoder& e, ggml_type matrix_type, uint64_t& seed,
                               const std::function<void(TensorValues)>& sink) {
  Writer w{sink, seed};
  const int64_t c = e.channels, d = e.d, f = e.d_ff, k = e.kernel, h = e.heads;
  const ggml_type conv = matrix_type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  w.random(cn::kPreConv0W, {3, 3, 1, c}, conv, 9);
  w.small(cn::kPreConv0B, {c});
  // Each depthwise convolution with the point-wise one after it.
  const char* const stages[2][4] = {{cn::kPreConv2W, cn::kPreConv2B, cn::kPreConv3W, cn::kPreConv3B},
                                    {cn::kPreConv5W, cn::kPreConv5B, cn::kPreConv6W, cn::kPreConv6B}};
  for (const auto& stage : stages) {
    w.random(stage[0], {3, 3, 1, c}, conv, 9);
    w.small(stage[1], {c});
    w.random(stage[2], {1, 1, c, c}, conv, c);
    w.small(stage[3], {c});
  }
  w.random(cn::kPreOutW, {c * (e.mels / 8), d}, matrix_type, c * (e.mels / 8));
  w.small(cn::kPreOutB, {d});
  for (int32_t i = 0; i < e.layers; ++i) {
    auto n = [&](const char* suffix) { return transcribe::layer_tensor_name(cn::kBlocks, i, suffix); };
    auto norm = [&](const char* weight, const char* bias) {
      w.constant(n(weight), {d}, 1.0f);
      w.small(n(bias), {d});
    };
    auto linear = [&](const char* weight, const char* bias, std::vector<int64_t> shape, ggml_type type,
                      int64_t fan_in) {
      const int64_t out = shape.back();
      w.random(n(weight), std::move(shape), type, fan_in);
      w.small(n(bias), {out});
    };
    norm(cn::kNormFf1W, cn::kNormFf1B);
    linear(cn::kFf1Linear1W, cn::kFf1Linear1B, {d, f}, matrix_type, d);
    linear(cn::kFf1Linear2W, cn::kFf1Linear2B, {f, d}, matrix_type, f);
    norm(cn::kNormAttnW, cn::kNormAttnB);
    linear(cn::kLinearQW, cn::kLinearQB, {d, d}, matrix_type, d);
    linear(cn::kLinearKW, cn::kLinearKB, {d, d}, matrix_type, d);
    linear(cn::kLinearVW, cn::kLinearVB, {d, d}, matrix_type, d);
    linear(cn::kLinearOutW, cn::kLinearOutB, {d, d}, matrix_type, d);
    w.random(n(cn::kLinearPosW), {d, d}, matrix_type, d);
    w.small(n(cn::kPosBiasU), {d / h, h});
    w.small(n(cn::kPosBiasV), {d / h, h});
    norm(cn::kNormConvW, cn::kNormConvB);
    linear(cn::kPointwise1W, cn::kPointwise1B, {1, d, 2 * d}, conv, d);
    linear(cn::kDepthwiseW, cn::kDepthwiseB, {k, 1, d}, conv, k);
    linear(cn::kPointwise2W, cn::kPointwise2B, {1, d, d}, conv, d);
    w.constant(n(cn::kBnW), {d}, 1.0f);
    w.small(n(cn::kBnB), {d});
    w.small(n(cn::kBnMean), {d});
    w.constant(n(cn::kBnVar), {d}, 1.5f);
    norm(cn::kNormFf2W, cn::kNormFf2B);
    linear(cn::kFf2Linear1W, cn::kFf2Linear1B, {d, f}, matrix_type, d);
    linear(cn::kFf2Linear2W, cn::kFf2Linear2B, {f, d}, matrix_type, f);
    norm(cn::kNormOutW, cn::kNormOutB);
  }
}

void canary_keys(GgufBuilder& b, const TinyCanary& s) {
  b.set_string("general.architecture", "canary");
  tokenizer_keys(b, s.pieces.empty() ? tiny_canary_pieces(s.vocab) : s.pieces, s.constant_piece, {"en", "de", "fr"});
  if (!s.translation_pairs.empty()) b.set_array_string("stt.translation.pairs", s.translation_pairs);
  conformer_encoder_keys(b, "stt.canary.encoder.", s.enc);
  b.set_u32("stt.canary.decoder.n_layers", u32(s.dec_layers));
  b.set_u32("stt.canary.decoder.d_model", u32(s.d));
  b.set_u32("stt.canary.decoder.n_heads", u32(s.heads));
  b.set_u32("stt.canary.decoder.d_ff", u32(s.d_ff));
  b.set_u32("stt.canary.decoder.max_position", u32(s.max_position));
  b.set_u32("stt.canary.decoder.vocab_size", u32(s.vocab));
  b.set_string("stt.canary.decoder.activation", s.activation);
  b.set_bool("stt.canary.decoder.encoder_decoder_proj", s.encoder_decoder_proj);
  b.set_string("stt.canary.tokenizer.prompt_format", s.prompt_format);
  b.set_bool("stt.canary.tokenizer.single_sp", s.single_sp);
  if (!s.single_sp) {
    // An aggregate tokenizer: every language owns the whole vocabulary.
    b.set_array_string("stt.canary.tokenizer.lang_codes", {"en", "de"});
    b.set_array_i32("stt.canary.tokenizer.lang_offsets", {0, 0});
    b.set_array_i32("stt.canary.tokenizer.lang_sizes", {s.vocab, s.vocab});
  }
  const std::pair<const char*, int32_t> special[] = {{"endoftext", 1},
                                                     {"startoftranscript", 2},
                                                     {"startofcontext", 3},
                                                     {"pad", 4},
                                                     {"pnc", 5},
                                                     {"nopnc", 6},
                                                     {"itn", 7},
                                                     {"noitn", 8},
                                                     {"timestamp", 9},
                                                     {"notimestamp", 10},
                                                     {"diarize", 11},
                                                     {"nodiarize", 12},
                                                     {"transcribe", 14},
                                                     {"translate", 15}};
  for (const auto& [name, id] : special) b.set_u32(std::string("stt.canary.special.") + name + "_id", u32(id));
  b.set_u32("stt.canary.special.lang.en_id", u32(kTinyCanaryEn));
  b.set_u32("stt.canary.special.lang.de_id", u32(kTinyCanaryDe));
  b.set_u32("stt.canary.special.lang.fr_id", u32(kTinyCanaryFr));
  conformer_frontend_keys(b, s.enc.mels);
}

void canary_tensors(const TinyCanary& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  conformer_encoder_tensors(s.enc, s.matrix_type, seed, sink);
  Writer w{sink, seed};
  const int64_t D = s.d, F = s.d_ff, V = s.vocab, d = s.enc.d;
  const int32_t steer = !s.constant_piece.empty() ? s.vocab - 1 : s.steer;
  // A piece once: the blocks add nothing, so the head reads the normalised embedding of the last token.
  // Every embedding leads with feature 0, which the head turns into the piece; the piece's own leads with
  // feature 1, which it turns into end-of-text.
  const bool once = s.once && steer >= 0 && steer != kTinyCanaryEos;
  const auto zero = [&](const std::string& name, std::vector<int64_t> shape, ggml_type type) {
    int64_t n = 1;
    for (int64_t e : shape) n *= e;
    sink({name, std::move(shape), type, filled(n, 0.0f)});
  };
  if (s.encoder_decoder_proj) {
    w.random(en::kEncProjW, {d, D}, s.matrix_type, d);
    w.small(en::kEncProjB, {D});
  }
  if (once) {
    std::vector<float> emb(static_cast<size_t>(D * V), 0.0f);
    for (int64_t v = 0; v < V; ++v) emb[static_cast<size_t>(v * D + (v == steer ? 1 : 0))] = 4.0f;
    sink({en::kTokenEmbW, {D, V}, s.matrix_type, emb});
  } else {
    w.random(en::kTokenEmbW, {D, V}, s.matrix_type, 1);
  }
  w.small(en::kPosEnc, {D, s.max_position});
  w.norm(en::kEmbedNorm, D);
  const transcribe::EncDecLayerNames& L = transcribe::canary_names::kLayers;
  for (int32_t i = 0; i < s.dec_layers; ++i) {
    const std::string p = L.prefix + std::to_string(i) + ".";
    w.norm(p + L.norm_self, D);
    for (const char* a : {en::kSelfAttn, en::kCrossAttn}) {
      if (a == en::kCrossAttn) w.norm(p + L.norm_cross, D);
      for (const char* m : {en::kQ, en::kK, en::kV, L.out}) {
        if (once && m == L.out) {
          zero(p + a + m + en::kWeight, {D, D}, s.matrix_type);
          zero(p + a + m + en::kBias, {D}, GGML_TYPE_F32);
          continue;
        }
        w.random(p + a + m + en::kWeight, {D, D}, s.matrix_type, D);
        w.small(p + a + m + en::kBias, {D});
      }
    }
    w.norm(p + L.norm_ff, D);
    w.random(p + L.up + en::kWeight, {D, F}, s.matrix_type, D);
    w.small(p + L.up + en::kBias, {F});
    if (once) {
      zero(p + L.down + en::kWeight, {F, D}, s.matrix_type);
      zero(p + L.down + en::kBias, {D}, GGML_TYPE_F32);
    } else {
      w.random(p + L.down + en::kWeight, {F, D}, s.matrix_type, F);
      w.small(p + L.down + en::kBias, {D});
    }
  }
  w.norm(transcribe::canary_names::kFinalNorm, D);
  if (steer < 0) {
    w.random(transcribe::canary_names::kHeadW, {D, V}, s.matrix_type, D);
    w.small(transcribe::canary_names::kHeadB, {V});
    return;
  }
  if (once) {
    std::vector<float> head(static_cast<size_t>(D * V), 0.0f);
    head[static_cast<size_t>(steer * D)] = 1.0f;
    head[static_cast<size_t>(kTinyCanaryEos * D + 1)] = 1.0f;
    sink({transcribe::canary_names::kHeadW, {D, V}, s.matrix_type, head});
    zero(transcribe::canary_names::kHeadB, {V}, GGML_TYPE_F32);
    return;
  }
  sink({transcribe::canary_names::kHeadW, {D, V}, s.matrix_type, filled(D * V, 0.0f)});
  steered_bias(w, transcribe::canary_names::kHeadB, V, steer, 10.0f);
}

void cohere_keys(GgufBuilder& b, const TinyCohere& s) {
  b.set_string("general.architecture", "cohere_asr");
  // "it" has no language piece: the prompt of an Italian run cannot be built.
  tokenizer_keys(b, tiny_canary_pieces(s.vocab), s.constant_piece, {"en", "de", "fr", "it"});
  conformer_encoder_keys(b, "stt.cohere.encoder.", s.enc);
  b.set_u32("stt.cohere.decoder.n_layers", u32(s.dec_layers));
  b.set_u32("stt.cohere.decoder.hidden_size", u32(s.hidden));
  b.set_u32("stt.cohere.decoder.n_heads", u32(s.heads));
  b.set_u32("stt.cohere.decoder.inner_size", u32(s.inner));
  b.set_u32("stt.cohere.decoder.max_seq_len", u32(s.max_seq_len));
  b.set_string("stt.cohere.decoder.activation", s.activation);
  b.set_u32("stt.cohere.decoder_start_token_id", 2);
  conformer_frontend_keys(b, s.enc.mels);
}

void cohere_tensors(const TinyCohere& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  conformer_encoder_tensors(s.enc, s.matrix_type, seed, sink);
  Writer w{sink, seed};
  const int64_t H = s.hidden, I = s.inner, V = s.vocab, d = s.enc.d;
  w.random(transcribe::cohere_names::kEncDecProjW, {d, H}, s.matrix_type, d);
  w.small(transcribe::cohere_names::kEncDecProjB, {H});
  w.random(en::kTokenEmbW, {H, V}, s.matrix_type, 1);
  w.small(en::kPosEnc, {H, s.max_seq_len});
  w.norm(en::kEmbedNorm, H);
  const transcribe::EncDecLayerNames& L = transcribe::cohere_names::kLayers;
  for (int32_t i = 0; i < s.dec_layers; ++i) {
    const std::string p = L.prefix + std::to_string(i) + ".";
    w.norm(p + L.norm_self, H);
    for (const char* a : {en::kSelfAttn, en::kCrossAttn}) {
      if (a == en::kCrossAttn) w.norm(p + L.norm_cross, H);
      for (const char* m : {en::kQ, en::kK, en::kV, L.out}) {
        w.random(p + a + m + en::kWeight, {H, H}, s.matrix_type, H);
        w.small(p + a + m + en::kBias, {H});
      }
    }
    w.norm(p + L.norm_ff, H);
    w.random(p + L.up + en::kWeight, {H, I}, s.matrix_type, H);
    w.small(p + L.up + en::kBias, {I});
    w.random(p + L.down + en::kWeight, {I, H}, s.matrix_type, I);
    w.small(p + L.down + en::kBias, {H});
  }
  w.norm(transcribe::cohere_names::kFinalNorm, H);
  const int32_t steer = !s.constant_piece.empty() ? s.vocab - 1 : s.steer;
  if (steer < 0) {
    w.small(transcribe::cohere_names::kHeadB, {V});
  } else {
    // The head is the token embedding; a bias far above any embedding product decides alone.
    steered_bias(w, transcribe::cohere_names::kHeadB, V, steer, 1000.0f);
  }
}

GgufBuilder cohere_builder(const TinyCohere& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { cohere_keys(b, s); }, [&](const auto& sink) { cohere_tensors(s, sink); },
                        adjust);
}

GgufBuilder canary_builder(const TinyCanary& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { canary_keys(b, s); }, [&](const auto& sink) { canary_tensors(s, sink); },
                        adjust);
}

std::vector<std::string> tiny_qwen_pieces(const TinyCanaryQwen& s) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 256; ++i) pieces.push_back(byte_piece(static_cast<unsigned char>(i)));
  const std::string space = byte_piece(' ');
  pieces.insert(pieces.end(), {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "user", "assistant", "<|audio|>",
                               space + "hello", space + "h"});
  for (auto i = static_cast<int32_t>(pieces.size()); i < s.vocab; ++i)
    pieces.push_back("<|filler" + std::to_string(i) + "|>");
  pieces.resize(static_cast<size_t>(s.vocab));
  if (!s.constant_piece.empty()) {
    std::string piece;
    for (unsigned char c : s.constant_piece) piece += byte_piece(c);
    pieces.back() = piece;
  }
  return pieces;
}

void canary_qwen_keys(GgufBuilder& b, const TinyCanaryQwen& s) {
  b.set_string("general.architecture", "canary_qwen");
  const std::vector<std::string> pieces = tiny_qwen_pieces(s);
  std::vector<int32_t> types(pieces.size(), 1);
  for (int32_t id : {kTinyCanaryQwenEos, kTinyCanaryQwenImStart, kTinyCanaryQwenImEnd, kTinyCanaryQwenAudio})
    types[static_cast<size_t>(id)] = 3;
  b.set_string("tokenizer.ggml.model", "gpt2");
  b.set_string("tokenizer.ggml.pre", "qwen2");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  b.set_array_i32("tokenizer.ggml.token_type", types);
  b.set_array_string("tokenizer.ggml.merges", {byte_piece(' ') + " h"});
  b.set_u32("tokenizer.ggml.eos_token_id", u32(kTinyCanaryQwenEos));
  b.set_array_string("general.languages", {"en"});
  conformer_encoder_keys(b, "stt.canary_qwen.encoder.", s.enc);
  b.set_u32("stt.canary_qwen.perception.output_dim", u32(s.hidden));
  b.set_u32("stt.canary_qwen.perception.audio_locator_id", u32(kTinyCanaryQwenAudio));
  b.set_u32("stt.canary_qwen.decoder.n_layers", u32(s.dec_layers));
  b.set_u32("stt.canary_qwen.decoder.hidden_size", u32(s.hidden));
  b.set_u32("stt.canary_qwen.decoder.intermediate_size", u32(s.intermediate));
  b.set_u32("stt.canary_qwen.decoder.n_heads", u32(s.heads));
  b.set_u32("stt.canary_qwen.decoder.n_kv_heads", u32(s.kv_heads));
  b.set_u32("stt.canary_qwen.decoder.head_dim", u32(s.head_dim));
  b.set_u32("stt.canary_qwen.decoder.max_position_embeddings", u32(s.max_positions));
  b.set_u32("stt.canary_qwen.decoder.vocab_size", u32(s.vocab));
  b.set_f32("stt.canary_qwen.decoder.rms_norm_eps", 1e-6f);
  b.set_f32("stt.canary_qwen.decoder.rope_theta", 1000000.0f);
  b.set_bool("stt.canary_qwen.decoder.tie_word_embeddings", true);
  conformer_frontend_keys(b, s.enc.mels);
  b.set_string("stt.frontend.pad_mode", "reflect");
}

void canary_qwen_tensors(const TinyCanaryQwen& s, const std::function<void(TensorValues)>& sink) {
  uint64_t seed = s.seed;
  conformer_encoder_tensors(s.enc, s.matrix_type, seed, sink);
  Writer w{sink, seed};
  const int64_t d = s.enc.d, H = s.hidden, I = s.intermediate, V = s.vocab, hd = s.head_dim,
                kv = static_cast<int64_t>(s.kv_heads) * s.head_dim;
  w.random(en::kEncProjW, {d, H}, s.matrix_type, d);
  w.small(en::kEncProjB, {H});
  const int32_t steer = !s.constant_piece.empty() ? s.vocab - 1 : s.steer;
  if (steer < 0) {
    w.random(cl::kTokenEmbd, {H, V}, s.matrix_type, 1);
    w.constant(cl::kOutputNorm, {H}, 1.0f);
  } else {
    // Every embedding leads with the same positive value, the steered one with twice it; the head then
    // reads only that leading value, which the empty blocks leave as the input token's.
    std::vector<float> emb = random_floats(static_cast<size_t>(H * V), seed++, 0.1f);
    for (int64_t v = 0; v < V; ++v) emb[static_cast<size_t>(v * H)] = v == steer ? 8.0f : 4.0f;
    sink({cl::kTokenEmbd, {H, V}, s.matrix_type, emb});
    std::vector<float> norm(static_cast<size_t>(H), 0.0f);
    norm[0] = 1.0f;
    sink({cl::kOutputNorm, {H}, GGML_TYPE_F32, norm});
  }
  for (int32_t i = 0; i < s.dec_layers; ++i) {
    auto p = [&](const char* suffix) { return transcribe::layer_tensor_name(cl::kLayers, i, suffix); };
    auto out = [&](const std::string& name, std::vector<int64_t> shape, int64_t fan_in) {
      if (steer < 0)
        w.random(name, shape, s.matrix_type, fan_in);
      else
        sink({name, shape, s.matrix_type, filled(element_count(shape), 0.0f)});
    };
    w.constant(p(cl::kNormAttn), {H}, 1.0f);
    w.constant(p(cl::kNormFfn), {H}, 1.0f);
    w.random(p(cl::kQ), {H, H}, s.matrix_type, H);
    w.random(p(cl::kK), {H, kv}, s.matrix_type, H);
    w.random(p(cl::kV), {H, kv}, s.matrix_type, H);
    out(p(cl::kO), {H, H}, H);
    w.constant(p(cl::kQNorm), {hd}, 1.0f);
    w.constant(p(cl::kKNorm), {hd}, 1.0f);
    w.random(p(cl::kGate), {H, I}, s.matrix_type, H);
    w.random(p(cl::kUp), {H, I}, s.matrix_type, H);
    out(p(cl::kDown), {I, H}, I);
  }
}

GgufBuilder canary_qwen_builder(const TinyCanaryQwen& s, const std::function<void(TensorValues&)>& adjust) {
  GgufBuilder b;
  canary_qwen_keys(b, s);
  canary_qwen_tensors(s, [&](TensorValues t) {
    if (adjust) adjust(t);
    if (!t.name.empty()) b.add_tensor(t.name, t.shape, t.type, t.values);
  });
  return b;
}

}  // namespace vory::testing
