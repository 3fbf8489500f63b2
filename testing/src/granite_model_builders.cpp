#include "vory/testing/granite_model_builders.h"

#include <algorithm>
#include <cmath>

#include "causal_lm_names.h"
#include "conformer_names.h"
#include "frontend_names.h"
#include "granite_names.h"
#include "tensor_names.h"

namespace vory::testing {

namespace {

namespace cl = transcribe::causal_lm_names;
namespace cn = transcribe::conformer_names;
namespace fe = transcribe::frontend_names;
namespace gn = transcribe::granite_names;

uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }

// Adds tensors with deterministic values: random matrices (scaled by their fan-in when quantised), norms near 1.
struct TensorMaker {
  const std::function<void(TensorValues)>& sink;
  ggml_type matrix_type;
  uint64_t seed;

  void random(const std::string& name, std::vector<int64_t> shape, float scale = 0.3f, float offset = 0.0f) {
    ggml_type type = GGML_TYPE_F32;
    const int64_t n = element_count(shape);
    if (matrix_type != GGML_TYPE_F32 && shape.size() == 2 && shape[0] % 32 == 0) {
      scale = std::sqrt(3.0f / static_cast<float>(shape[0]));
      type = matrix_type;
    }
    std::vector<float> v = random_floats(static_cast<size_t>(n), seed++, scale);
    for (float& x : v) x += offset;
    sink({name, std::move(shape), type, std::move(v)});
  }
  void fixed(const std::string& name, std::vector<int64_t> shape, std::vector<float> v) {
    ++seed;
    v.resize(static_cast<size_t>(element_count(shape)), 0.0f);
    sink({name, std::move(shape), GGML_TYPE_F32, std::move(v)});
  }
  void norm(const std::string& p, int64_t d) {
    random(p + gn::kWeight, {d}, 0.1f, 1.0f);
    random(p + gn::kBias, {d}, 0.1f);
  }
  void linear(const std::string& p, int64_t in, int64_t out) {
    random(p + gn::kWeight, {in, out});
    random(p + gn::kBias, {out}, 0.1f);
  }
  // Running statistics with a positive variance.
  void batch_norm(const std::string& p, int64_t c) {
    random(p + gn::kWeight, {c}, 0.1f, 1.0f);
    random(p + gn::kBias, {c}, 0.1f);
    random(p + gn::kRunningMean, {c}, 0.1f);
    random(p + gn::kRunningVar, {c}, 0.2f, 1.0f);
  }
  // A layer norm under the conformer's names.
  void norm(const std::string& p, const char* weight, const char* bias, int64_t d) {
    random(p + weight, {d}, 0.1f, 1.0f);
    random(p + bias, {d}, 0.1f);
  }
  // D the width, F the feed-forward width, A heads x head_dim, I the convolution width.
  struct BlockSizes {
    int64_t d, f, a, i, head_dim, pos_rows, kernel;
  };
  // One encoder block in the layout of `n`, in the order every granite file keeps.
  void encoder_block(const transcribe::GraniteBlockNames& n, int il, const BlockSizes& z) {
    const std::string p = n.prefix + std::to_string(il) + ".";
    const std::string at = p + n.attn, cv = p + n.conv;
    // Point-wise kernels carry a unit axis first; matrices do not.
    auto pointwise = [&](const char* part, int64_t in, int64_t out) {
      std::vector<int64_t> shape{in, out};
      if (n.pointwise_kernels) shape.insert(shape.begin(), 1);
      random(cv + part + gn::kWeight, std::move(shape));
      random(cv + part + gn::kBias, {out}, 0.1f);
    };
    norm(p, cn::kNormFf1W, cn::kNormFf1B, z.d);
    linear(p + gn::kFf1 + n.ff_up, z.d, z.f);
    linear(p + gn::kFf1 + n.ff_down, z.f, z.d);
    norm(p, cn::kNormAttnW, cn::kNormAttnB, z.d);
    random(at + gn::kQ + gn::kWeight, {z.d, z.a});
    random(at + gn::kKv + gn::kWeight, {z.d, 2 * z.a});
    linear(at + gn::kOut, z.a, z.d);
    random(at + gn::kRelPosEmb + gn::kWeight, {z.head_dim, z.pos_rows});
    norm(p, cn::kNormConvW, cn::kNormConvB, z.d);
    pointwise(gn::kPointwise1, z.d, 2 * z.i);
    random(cv + gn::kDepthwise + gn::kWeight, {z.kernel, 1, z.i});
    batch_norm(cv + gn::kBn, z.i);
    pointwise(gn::kPointwise2, z.i, z.d);
    norm(p, cn::kNormFf2W, cn::kNormFf2B, z.d);
    linear(p + gn::kFf2 + n.ff_up, z.d, z.f);
    linear(p + gn::kFf2 + n.ff_down, z.f, z.d);
    norm(p + n.post_norm, z.d);
  }
  // One language-model decoder layer; `silent` zeroes the attention and feed-forward outputs, so that the
  // layer passes its input through.
  void decoder_layer(int il, int64_t hd, int64_t q_out, int64_t kv_out, int64_t ff, bool silent) {
    auto p = [&](const char* suffix) { return transcribe::layer_tensor_name(cl::kLayers, il, suffix); };
    random(p(cl::kNormAttn), {hd}, 0.1f, 1.0f);
    random(p(cl::kNormFfn), {hd}, 0.1f, 1.0f);
    random(p(cl::kQ), {hd, q_out});
    random(p(cl::kK), {hd, kv_out});
    random(p(cl::kV), {hd, kv_out});
    if (silent)
      fixed(p(cl::kO), {q_out, hd}, {});
    else
      random(p(cl::kO), {q_out, hd});
    random(p(cl::kGate), {hd, ff});
    random(p(cl::kUp), {hd, ff});
    if (silent)
      fixed(p(cl::kDown), {ff, hd}, {});
    else
      random(p(cl::kDown), {ff, hd});
  }
};

}  // namespace

void granite5_ctc_keys(GgufBuilder& b, const TinyGranite5Ctc& s) {
  b.set_string("general.architecture", "granite_speech5_ctc");
  b.set_string("tokenizer.ggml.model", "unigram");
  b.set_array_string("tokenizer.ggml.tokens", s.pieces.empty() ? tiny_ctc_pieces(s.classes) : s.pieces);
  auto enc = [](const char* k) { return std::string("stt.granite5_ctc.encoder.") + k; };
  const int32_t input = s.mels * (s.deltas ? 2 : 1) * 2;
  b.set_u32(enc("n_layers"), u32(s.layers));
  b.set_u32(enc("hidden"), u32(s.hidden));
  b.set_u32(enc("n_heads"), u32(s.heads));
  b.set_u32(enc("head_dim"), u32(s.head_dim));
  b.set_u32(enc("intermediate"), u32(s.ff));
  b.set_u32(enc("input_dim"), u32(input));
  b.set_u32(enc("output_dim"), u32(s.classes));
  b.set_u32(enc("conv_kernel_size"), u32(s.kernel));
  b.set_u32(enc("conv_expansion"), u32(s.expansion));
  b.set_u32(enc("context_size"), u32(s.context));
  b.set_u32(enc("max_pos_emb"), u32(s.max_pos));
  b.set_u32(enc("self_cond_layer"), u32(s.self_cond));
  b.set_array_i32(enc("subsample_layers"), s.subsample);
  b.set_u32("stt.granite5_ctc.blank_id", u32(s.classes - 1));
  b.set_string("stt.frontend.type", "granite_logmel");
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.num_mels", u32(s.mels));
  b.set_u32("stt.frontend.n_fft", u32(s.n_fft));
  b.set_u32("stt.frontend.win_length", u32(s.win));
  b.set_u32("stt.frontend.hop_length", u32(s.hop));
  b.set_u32("stt.frontend.delta_win_length", 3);
  b.set_u32("stt.frontend.stack_factor", 2);
  b.set_string("stt.frontend.window", "hann_periodic");
  b.set_string("stt.frontend.normalize", "per_utterance");
  b.set_string("stt.frontend.pad_mode", "reflect");
  b.set_string("stt.frontend.mel_norm", "htk");
  b.set_f32("stt.frontend.dither", 0.0f);
  b.set_f32("stt.frontend.logmel_floor_db", -80.0f);
  b.set_bool("stt.frontend.deltas", s.deltas);
}

void granite5_ctc_tensors(const TinyGranite5Ctc& s, const std::function<void(TensorValues)>& sink) {
  TensorMaker t{sink, s.matrix_type, s.seed};
  const int64_t h = s.hidden, a = static_cast<int64_t>(s.heads) * s.head_dim, i = static_cast<int64_t>(s.expansion) * h;
  const int64_t c = s.classes, input = s.mels * (s.deltas ? 2 : 1) * 2;
  t.linear(gn::kEnc + std::string(gn::kInputLinear), input, h);
  if (s.favour == kGraniteRandomHead) {
    t.linear(gn::kEnc + std::string(gn::kCtcProj), h, c);
  } else {
    t.fixed(gn::kEnc + std::string(gn::kCtcProj) + gn::kWeight, {h, c}, {});
    std::vector<float> bias(static_cast<size_t>(c), 0.0f);
    bias[static_cast<size_t>(s.favour == kGraniteAllBlank ? c - 1 : s.favour)] = 30.0f;
    t.fixed(gn::kEnc + std::string(gn::kCtcProj) + gn::kBias, {c}, bias);
  }
  t.linear(gn::kEnc + std::string(gn::kCtcBypass), c, h);
  for (int il = 0; il < s.layers; ++il) {
    t.encoder_block(gn::kGranite5CtcBlocks, il,
                    {h, s.ff, a, i, s.head_dim, 2 * static_cast<int64_t>(s.max_pos) + 1, s.kernel});
  }
  const int64_t bins = s.n_fft / 2 + 1;
  t.fixed(fe::kMelFilterbank, {bins, s.mels}, equal_band_filterbank(bins, s.mels));
  t.fixed(fe::kWindow, {s.win}, periodic_hann(s.win));
}

std::vector<std::string> tiny_granite_pieces(const std::string& constant_piece) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 256; ++i) pieces.push_back(gpt2_byte_piece(static_cast<unsigned char>(i)));
  for (const char* p : {"<|end_of_text|>", "<|pad|>", "<|audio|>", "<|start_of_role|>", "<|end_of_role|>", "system",
                        "user", "assistant", "hi", "la"})
    pieces.push_back(p);
  if (!constant_piece.empty()) {
    std::string spelt;
    for (unsigned char c : constant_piece) spelt += gpt2_byte_piece(c);
    pieces[static_cast<size_t>(kTinyGraniteHi)] = spelt;
  }
  return pieces;
}

namespace {

// The control types and the one merge the tiny pieces need to encode a prompt. A longer vocabulary that begins
// with the tiny pieces (a bench's full-size vocabulary padded with fillers) gets them too, the fillers as plain
// pieces; any other custom vocabulary is written as given, without types or merges.
void tiny_granite_tokenizer_extras(GgufBuilder& b, const std::vector<std::string>& pieces) {
  const std::vector<std::string> tiny = tiny_granite_pieces();
  if (pieces.size() < tiny.size()) return;
  for (size_t i = 0; i < tiny.size(); ++i)
    if (i != static_cast<size_t>(kTinyGraniteHi) && pieces[i] != tiny[i]) return;
  std::vector<int32_t> types(pieces.size(), 1);
  for (int32_t id = kTinyGraniteEos; id <= kTinyGraniteEndRole; ++id) types[static_cast<size_t>(id)] = 3;
  b.set_array_i32("tokenizer.ggml.token_type", types);
  b.set_array_string("tokenizer.ggml.merges", {"l a"});
}

}  // namespace

void granite_keys(GgufBuilder& b, const TinyGranite& s) {
  const std::vector<std::string> pieces = s.pieces.empty() ? tiny_granite_pieces(s.constant_piece) : s.pieces;
  b.set_string("general.architecture", "granite_speech");
  b.set_string("tokenizer.ggml.model", "gpt2");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  tiny_granite_tokenizer_extras(b, pieces);
  b.set_u32("tokenizer.ggml.eos_token_id", u32(kTinyGraniteEos));
  b.set_u32("tokenizer.ggml.bos_token_id", u32(kTinyGraniteEos));
  if (!s.chat_template.empty()) b.set_string("tokenizer.chat_template", s.chat_template);
  if (s.word_timestamps) b.set_bool("stt.capability.word_timestamps", true);
  if (s.speaker_diarization) b.set_bool("stt.capability.speaker_diarization", true);
  if (s.transcript_prefix) b.set_bool("stt.capability.transcript_prefix", true);
  auto k = [](const char* name) { return std::string("stt.granite.") + name; };
  const std::pair<const char*, int32_t> sizes[] = {
      {"encoder.n_layers", s.enc_layers},
      {"encoder.hidden", s.enc_hidden},
      {"encoder.n_heads", s.enc_heads},
      {"encoder.head_dim", s.enc_head_dim},
      {"encoder.input_dim", 2 * s.mels},
      {"encoder.output_dim", s.ctc_classes},
      {"encoder.feedforward_mult", s.ff_mult},
      {"encoder.conv_kernel_size", s.kernel},
      {"encoder.conv_expansion", s.expansion},
      {"encoder.max_pos_emb", s.max_pos},
      {"encoder.context_size", s.context},
      {"projector.n_layers", s.prj_layers},
      {"projector.hidden", s.prj_hidden},
      {"projector.intermediate", s.prj_ff},
      {"projector.n_heads", s.prj_heads},
      {"projector.encoder_hidden_size", s.enc_hidden * (1 + static_cast<int32_t>(s.cat_layers.size()))},
      {"projector.cross_attn_frequency", 1},
      {"projector.max_pos_emb", 2048},
      {"decoder.n_layers", s.dec_layers},
      {"decoder.hidden_size", s.dec_hidden},
      {"decoder.intermediate_size", s.dec_ff},
      {"decoder.n_heads", s.dec_heads},
      {"decoder.n_kv_heads", s.dec_kv_heads},
      {"decoder.head_dim", s.dec_head_dim},
      {"decoder.max_position_embeddings", s.max_positions},
      {"decoder.vocab_size", static_cast<int32_t>(pieces.size())},
      {"audio_token_id", kTinyGraniteAudio},
      {"downsample_rate", s.rate},
      {"window_size", s.window}};
  for (const auto& [name, v] : sizes) b.set_u32(k(name), u32(v));
  b.set_array_i32(k("encoder.cat_hidden_layers"), s.cat_layers);
  b.set_string(k("projector.hidden_act"), "gelu");
  b.set_f32(k("projector.layer_norm_eps"), 1e-12f);
  b.set_string(k("projector.position_embedding_type"), "absolute");
  b.set_string(k("decoder.hidden_act"), "silu");
  b.set_f32(k("decoder.rms_norm_eps"), 1e-5f);
  b.set_f32(k("decoder.rope_theta"), 10000.0f);
  b.set_bool(k("decoder.tie_word_embeddings"), s.tied);
  b.set_f32(k("decoder.embedding_multiplier"), s.emb_mult);
  b.set_f32(k("decoder.logits_scaling"), s.logits_scaling);
  b.set_f32(k("decoder.attention_multiplier"), s.attn_mult);
  b.set_f32(k("decoder.residual_multiplier"), s.residual_mult);
  mel_frontend_keys(b, {.mels = s.mels, .n_fft = s.n_fft, .win = s.win, .hop = s.hop, .normalize = "per_utterance"});
}

void granite_tensors(const TinyGranite& s, const std::function<void(TensorValues)>& sink) {
  TensorMaker t{sink, s.matrix_type, s.seed};
  const int64_t d = s.enc_hidden, h = static_cast<int64_t>(s.enc_heads) * s.enc_head_dim;
  const int64_t f = static_cast<int64_t>(s.ff_mult) * d, i = static_cast<int64_t>(s.expansion) * d;
  t.linear(gn::kEnc + std::string(gn::kInputLinear), 2 * s.mels, d);
  t.linear(gn::kEnc + std::string(gn::kCtcProj), d, s.ctc_classes);
  t.linear(gn::kEnc + std::string(gn::kCtcBypass), s.ctc_classes, d);
  for (int il = 0; il < s.enc_layers; ++il) {
    t.encoder_block(gn::kGraniteBlocks, il,
                    {d, f, h, i, s.enc_head_dim, 2 * static_cast<int64_t>(s.max_pos) + 1, s.kernel});
  }
  const int64_t hp = s.prj_hidden, e = d * (1 + static_cast<int64_t>(s.cat_layers.size()));
  const std::string proj = gn::kProj;
  t.random(proj + gn::kQuery, {hp, 3, 1}, 1.0f);
  t.linear(proj + gn::kProjLinear, hp, s.dec_hidden);
  t.norm(proj + gn::kQformerFinalNorm, hp);
  for (int il = 0; il < s.prj_layers; ++il) {
    const std::string p = gn::kQformerBlocks + std::to_string(il) + ".";
    const std::string sa = p + gn::kSelfAttn, ca = p + gn::kCrossAttn;
    for (const char* n : {gn::kQ, gn::kK, gn::kV, gn::kOut}) t.linear(sa + n, hp, hp);
    t.norm(p + gn::kNormSelfAttn, hp);
    t.linear(ca + gn::kQ, hp, hp);
    t.linear(ca + gn::kK, e, hp);
    t.linear(ca + gn::kV, e, hp);
    t.linear(ca + gn::kOut, hp, hp);
    t.norm(p + gn::kNormCrossAttn, hp);
    t.linear(p + gn::kFfnUp, hp, s.prj_ff);
    t.linear(p + gn::kFfnDown, s.prj_ff, hp);
    t.norm(p + gn::kNormFfn, hp);
  }
  const int64_t hd = s.dec_hidden,
                vocab = static_cast<int64_t>((s.pieces.empty() ? tiny_granite_pieces() : s.pieces).size());
  const int64_t q_out = static_cast<int64_t>(s.dec_heads) * s.dec_head_dim;
  const int64_t kv_out = static_cast<int64_t>(s.dec_kv_heads) * s.dec_head_dim;
  const int32_t steer = s.constant_piece.empty() ? s.steer : kTinyGraniteHi;
  const bool steered = steer >= 0 && steer < vocab;
  if (steered) {
    // Every row holds feature 0 at 1 and little else, so the last row's normed feature 0 is about the same
    // whatever the prompt; the head gives it to the steered token alone.
    std::vector<float> emb = random_floats(static_cast<size_t>(hd * vocab), t.seed++, 0.1f);
    for (int64_t v = 0; v < vocab; ++v) emb[static_cast<size_t>(v * hd)] = 1.0f;
    t.sink({cl::kTokenEmbd, {hd, vocab}, s.matrix_type, emb});
  } else {
    t.random(cl::kTokenEmbd, {hd, vocab}, 1.0f);
  }
  for (int il = 0; il < s.dec_layers; ++il) t.decoder_layer(il, hd, q_out, kv_out, s.dec_ff, steered);
  if (steered) {
    t.fixed(cl::kOutputNorm, {hd}, {1.0f});
    std::vector<float> head(static_cast<size_t>(hd * vocab), 0.0f);
    head[static_cast<size_t>(steer * hd)] = 1.0f;
    t.sink({cl::kOutput, {hd, vocab}, s.matrix_type, head});
  } else {
    t.random(cl::kOutputNorm, {hd}, 0.1f, 1.0f);
    if (!s.tied) t.random(cl::kOutput, {hd, vocab});
  }
  const int64_t bins = s.n_fft / 2 + 1;
  t.fixed(fe::kMelFilterbank, {bins, s.mels}, equal_band_filterbank(bins, s.mels));
  t.fixed(fe::kWindow, {s.win}, periodic_hann(s.win));
}

void granite_nar_keys(GgufBuilder& b, const TinyGraniteNar& s) {
  const std::vector<std::string> pieces = s.pieces.empty() ? tiny_granite_pieces(s.constant_piece) : s.pieces;
  const auto vocab = static_cast<int32_t>(pieces.size());
  b.set_string("general.architecture", "granite_speech_nar");
  b.set_string("tokenizer.ggml.model", "gpt2");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  tiny_granite_tokenizer_extras(b, pieces);
  b.set_u32("tokenizer.ggml.eos_token_id", u32(kTinyGraniteEos));
  b.set_u32("tokenizer.ggml.bos_token_id", u32(kTinyGraniteEos));
  auto k = [](const char* name) { return std::string("stt.granite_nar.") + name; };
  const std::pair<const char*, int32_t> encoder[] = {{"encoder.n_layers", s.enc_layers},
                                                     {"encoder.hidden", s.enc_hidden},
                                                     {"encoder.n_heads", s.enc_heads},
                                                     {"encoder.head_dim", s.enc_head_dim},
                                                     {"encoder.input_dim", 2 * s.mels},
                                                     {"encoder.output_dim", s.ctc_classes},
                                                     {"encoder.bpe_output_dim", s.bpe_head ? vocab + 1 : 0},
                                                     {"encoder.bpe_pool_window", s.bpe_window},
                                                     {"encoder.bpe_blank_id", 0},
                                                     {"encoder.self_cond_layer", s.enc_layers / 2},
                                                     {"encoder.feedforward_mult", s.ff_mult},
                                                     {"encoder.conv_kernel_size", s.kernel},
                                                     {"encoder.conv_expansion", s.expansion},
                                                     {"encoder.max_pos_emb", s.max_pos},
                                                     {"encoder.context_size", s.context}};
  for (const auto& [name, v] : encoder) b.set_u32(k(name), u32(v));
  b.set_array_i32(k("encoder.layer_indices"), s.layer_indices);
  const std::pair<const char*, int32_t> projector[] = {
      {"projector.n_layers", s.prj_layers},
      {"projector.hidden", s.prj_hidden},
      {"projector.mlp_ratio", s.prj_mlp_ratio},
      {"projector.n_heads", s.prj_heads},
      {"projector.encoder_dim", s.enc_hidden},
      {"projector.num_encoder_layers", static_cast<int32_t>(s.layer_indices.size())},
      {"projector.block_size", s.block},
      {"projector.downsample_rate", s.rate},
      {"projector.llm_dim", s.dec_hidden}};
  for (const auto& [name, v] : projector) b.set_u32(k(name), u32(v));
  b.set_f32(k("projector.layernorm_eps"), 1e-5f);
  b.set_bool(k("projector.attn_bias"), true);
  b.set_bool(k("projector.mlp_bias"), true);
  b.set_bool(k("scale_projected_embeddings"), true);
  const std::pair<const char*, int32_t> text[] = {
      {"text.n_layers", s.dec_layers}, {"text.hidden", s.dec_hidden},       {"text.intermediate", s.dec_ff},
      {"text.n_heads", s.dec_heads},   {"text.n_kv_heads", s.dec_kv_heads}, {"text.head_dim", s.dec_head_dim}};
  for (const auto& [name, v] : text) b.set_u32(k(name), u32(v));
  b.set_string(k("text.hidden_act"), "silu");
  b.set_f32(k("text.rms_norm_eps"), 1e-5f);
  b.set_f32(k("text.rope_theta"), 10000.0f);
  b.set_u32(k("text.max_position_embeddings"), u32(s.max_positions));
  b.set_bool(k("text.tie_word_embeddings"), true);
  b.set_u32(k("text.vocab_size"), u32(vocab));
  b.set_f32(k("text.embedding_multiplier"), s.emb_mult);
  b.set_f32(k("text.logits_scaling"), s.logits_scaling);
  b.set_f32(k("text.attention_multiplier"), s.attn_mult);
  b.set_f32(k("text.residual_multiplier"), s.residual_mult);
  b.set_u32(k("text.bos_id"), u32(kTinyGraniteEos));
  b.set_u32(k("text.eos_id"), u32(kTinyGraniteEos));
  b.set_u32(k("text.pad_id"), u32(kTinyGranitePad));
  b.set_string("stt.frontend.type", "mel");
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.num_mels", u32(s.mels));
  b.set_u32("stt.frontend.n_fft", u32(s.n_fft));
  b.set_u32("stt.frontend.win_length", u32(s.win));
  b.set_u32("stt.frontend.hop_length", u32(s.hop));
  b.set_string("stt.frontend.window", "hann_periodic");
  b.set_string("stt.frontend.normalize", "per_utterance");
  b.set_string("stt.frontend.pad_mode", "reflect");
  b.set_string("stt.frontend.mel_norm", "htk");
}

void granite_nar_tensors(const TinyGraniteNar& s, const std::function<void(TensorValues)>& sink) {
  TensorMaker t{sink, s.matrix_type, s.seed};
  const int64_t d = s.enc_hidden, a = static_cast<int64_t>(s.enc_heads) * s.enc_head_dim;
  const int64_t f = static_cast<int64_t>(s.ff_mult) * d, i = static_cast<int64_t>(s.expansion) * d;
  const int64_t vocab = static_cast<int64_t>((s.pieces.empty() ? tiny_granite_pieces() : s.pieces).size());
  t.linear(gn::kEnc + std::string(gn::kInputLinear), 2 * s.mels, d);
  if (s.propose == kGraniteAllBlank) {
    // Blank everywhere: no window has any non-blank mass.
    t.fixed(gn::kEnc + std::string(gn::kCtcProj) + gn::kWeight, {d, s.ctc_classes}, {});
    t.fixed(gn::kEnc + std::string(gn::kCtcProj) + gn::kBias, {s.ctc_classes}, {30.0f});
  } else {
    t.linear(gn::kEnc + std::string(gn::kCtcProj), d, s.ctc_classes);
  }
  t.linear(gn::kEnc + std::string(gn::kCtcBypass), s.ctc_classes, d);
  if (s.bpe_head) {
    if (s.propose >= 0 && s.propose < vocab) {
      t.fixed(gn::kEnc + std::string(gn::kCtcBpe) + gn::kWeight, {d, vocab + 1}, {});
      std::vector<float> bias(static_cast<size_t>(vocab + 1), 0.0f);
      bias[static_cast<size_t>(s.propose + 1)] = 30.0f;
      t.fixed(gn::kEnc + std::string(gn::kCtcBpe) + gn::kBias, {vocab + 1}, bias);
    } else {
      t.linear(gn::kEnc + std::string(gn::kCtcBpe), d, vocab + 1);
    }
  }
  for (int il = 0; il < s.enc_layers; ++il) {
    t.encoder_block(gn::kGraniteNarBlocks, il,
                    {d, f, a, i, s.enc_head_dim, 2 * static_cast<int64_t>(s.max_pos) + 1, s.kernel});
  }
  const int64_t hp = s.prj_hidden, layers = static_cast<int64_t>(s.layer_indices.size());
  const int64_t ff = static_cast<int64_t>(s.prj_mlp_ratio) * hp;
  const std::string prj = gn::kPrj;
  t.linear(prj + gn::kLayerProjector, d * layers, hp);
  t.norm(prj + gn::kOutNorm, hp);
  t.linear(prj + gn::kOutLinear, hp, s.dec_hidden);
  t.random(prj + gn::kQuery, {hp, s.block / std::max(s.rate, 1), 1}, 1.0f);
  t.random(prj + gn::kWindowPositions, {hp, s.block, 1}, 0.5f);
  for (int64_t il = 0; il < layers; ++il) t.norm(gn::kPrjLayerNorms + std::to_string(il), d);
  for (int il = 0; il < s.prj_layers; ++il) {
    const std::string p = gn::kPrjBlocks + std::to_string(il) + ".";
    t.norm(p + gn::kNormAttn, hp);
    for (const char* n : {gn::kCrossAttnQ, gn::kCrossAttnK, gn::kCrossAttnV, gn::kCrossAttnO}) t.linear(p + n, hp, hp);
    t.norm(p + gn::kNormFfn, hp);
    t.linear(p + gn::kFfnFc1, hp, ff);
    t.linear(p + gn::kFfnFc2, ff, hp);
  }
  const int64_t hd = s.dec_hidden, q_out = static_cast<int64_t>(s.dec_heads) * s.dec_head_dim;
  const int64_t kv_out = static_cast<int64_t>(s.dec_kv_heads) * s.dec_head_dim;
  const int32_t steer = s.constant_piece.empty() ? s.steer : kTinyGraniteHi;
  const bool steered = steer >= 0 && steer < vocab;
  if (steered) {
    // The tied table is also the head: the output norm keeps feature 0 alone, which every row holds at 1 and the
    // steered row at 2, so every slot's logits peak there whatever the slot's own token.
    std::vector<float> emb = random_floats(static_cast<size_t>(hd * vocab), t.seed++, 0.1f);
    for (int64_t v = 0; v < vocab; ++v) emb[static_cast<size_t>(v * hd)] = v == steer ? 2.0f : 1.0f;
    t.sink({cl::kTokenEmbd, {hd, vocab}, s.matrix_type, emb});
  } else {
    t.random(cl::kTokenEmbd, {hd, vocab}, 1.0f);
  }
  for (int il = 0; il < s.dec_layers; ++il) t.decoder_layer(il, hd, q_out, kv_out, s.dec_ff, steered);
  if (steered)
    t.fixed(cl::kOutputNorm, {hd}, {1.0f});
  else
    t.random(cl::kOutputNorm, {hd}, 0.1f, 1.0f);
  const int64_t bins = s.n_fft / 2 + 1;
  t.fixed(fe::kMelFilterbank, {bins, s.mels}, equal_band_filterbank(bins, s.mels));
  t.fixed(fe::kWindow, {s.win}, periodic_hann(s.win));
}

GgufBuilder granite_nar_builder(const TinyGraniteNar& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { granite_nar_keys(b, s); },
                        [&](const auto& sink) { granite_nar_tensors(s, sink); }, adjust);
}

GgufBuilder granite_builder(const TinyGranite& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { granite_keys(b, s); },
                        [&](const auto& sink) { granite_tensors(s, sink); }, adjust);
}

GgufBuilder granite5_ctc_builder(const TinyGranite5Ctc& s, const std::function<void(TensorValues&)>& adjust) {
  return assemble_model([&](GgufBuilder& b) { granite5_ctc_keys(b, s); },
                        [&](const auto& sink) { granite5_ctc_tensors(s, sink); }, adjust);
}

}  // namespace vory::testing
