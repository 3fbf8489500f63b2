#include "vory/testing/whisper_model_builders.h"

#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>
#include <utility>

#include "audio_lm_names.h"
#include "causal_lm_names.h"
#include "seq2seq_names.h"
#include "tensor_names.h"
#include "whisper_names.h"

namespace vory::testing {

// GPT-2's printable spelling of every byte.
std::string byte_piece(unsigned char b) { return gpt2_byte_piece(b); }

namespace {

namespace an = transcribe::audio_lm_names;
namespace sn = transcribe::seq2seq_names;
namespace wn = transcribe::whisper_names;
using transcribe::layer_tensor_name;

std::vector<float> filled(int64_t n, float v) { return std::vector<float>(static_cast<size_t>(n), v); }

uint64_t mix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// 17 orthonormal directions (the favoured rows, then end-of-text) with zero mean over the components, so
// the final norm's centring leaves their logits alone.
std::vector<std::vector<double>> favoured_directions(int64_t d, uint64_t seed) {
  std::vector<std::vector<double>> u;
  for (int k = 0; k < 17; ++k) {
    const std::vector<float> r =
        random_floats(static_cast<size_t>(d), mix64(seed * 131 + static_cast<uint64_t>(k)), 1.0f);
    std::vector<double> v(r.begin(), r.end());
    double mean = 0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(d);
    for (double& x : v) x -= mean;
    for (const auto& w : u) {
      double c = 0;
      for (int64_t j = 0; j < d; ++j) c += v[static_cast<size_t>(j)] * w[static_cast<size_t>(j)];
      for (int64_t j = 0; j < d; ++j) v[static_cast<size_t>(j)] -= c * w[static_cast<size_t>(j)];
    }
    double n = 0;
    for (double x : v) n += x * x;
    n = std::sqrt(n);
    for (double& x : v) x /= n;
    u.push_back(std::move(v));
  }
  return u;
}

}  // namespace

std::array<int32_t, 16> whisper_favoured_ranks(const TinyWhisper& s, int32_t position) {
  std::array<int32_t, 16> order{};
  for (int32_t k = 0; k < 16; ++k) order[static_cast<size_t>(k)] = k;
  uint64_t state = mix64(s.seed ^ (0x5157ull << 32) ^ static_cast<uint64_t>(position));
  for (int32_t i = 15; i > 0; --i) {
    state = mix64(state);
    std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>(state % static_cast<uint64_t>(i + 1))]);
  }
  std::array<int32_t, 16> rank{};
  for (int32_t r = 0; r < 16; ++r) rank[static_cast<size_t>(order[static_cast<size_t>(r)])] = r;
  return rank;
}

int32_t whisper_byte_token(unsigned char byte) { return byte; }

TinyWhisperIds tiny_whisper_ids(const TinyWhisper& s) {
  TinyWhisperIds ids{};
  ids.eot = kTinyWhisperEot;
  ids.sot = kTinyWhisperSot;
  int32_t next = kTinyWhisperSot + 1;
  ids.en = s.multilingual ? next++ : -1;
  ids.de = s.multilingual ? next++ : -1;
  ids.translate = s.multilingual ? next++ : -1;
  ids.transcribe = s.multilingual ? next++ : -1;
  ids.prev = next++;
  ids.nospeech = next++;
  ids.notimestamps = next++;
  ids.ts_begin = next;
  ids.vocab = next + 1501;
  return ids;
}

TinyWhisperIds whisper_bin_ids(int32_t n_vocab) {
  TinyWhisperIds ids{};
  const bool multi = n_vocab > 51864;
  ids.vocab = n_vocab;
  ids.eot = multi ? 50257 : 50256;
  ids.sot = multi ? 50258 : 50257;
  ids.en = multi ? 50259 : -1;
  ids.de = multi ? 50261 : -1;
  ids.translate = multi ? n_vocab - 1507 : -1;
  ids.transcribe = multi ? n_vocab - 1506 : -1;
  ids.prev = multi ? n_vocab - 1504 : 50360;
  ids.nospeech = ids.prev + 1;
  ids.notimestamps = multi ? n_vocab - 1502 : 50362;
  ids.ts_begin = multi ? n_vocab - 1501 : 50363;
  return ids;
}

void whisper_tensors(const TinyWhisper& s, const std::function<void(TensorValues)>& sink) {
  const TinyWhisperIds ids = s.vocab > 0 ? whisper_bin_ids(s.vocab) : tiny_whisper_ids(s);
  const int64_t d = s.d, f = s.ffn, m = s.mels;
  uint64_t seed = s.seed;
  auto random = [&](const std::string& name, std::vector<int64_t> shape, ggml_type type, float scale) {
    sink({name, shape, type, random_floats(static_cast<size_t>(element_count(shape)), seed++, scale)});
  };
  auto constant = [&](const std::string& name, std::vector<int64_t> shape, float v) {
    sink({name, shape, GGML_TYPE_F32, filled(element_count(shape), v)});
  };
  // A zeroed tensor in the scripted model, random otherwise.
  auto block_out = [&](const std::string& name, std::vector<int64_t> shape, ggml_type type, float scale) {
    if (s.scripted)
      sink({name, shape, type, filled(element_count(shape), 0.0f)});
    else
      random(name, std::move(shape), type, scale);
  };
  const float ws = 1.0f / std::sqrt(static_cast<float>(d));
  std::vector<float> fb(static_cast<size_t>(201 * m));
  for (int64_t b = 0; b < m; ++b)
    for (int64_t k = 0; k < 201; ++k) fb[static_cast<size_t>(b * 201 + k)] = (k / (201 / m) == b) ? 0.05f : 0.0f;
  sink({wn::kMelFilterbank, {201, m}, GGML_TYPE_F32, fb});
  std::vector<float> win(400);
  for (int i = 0; i < 400; ++i) win[static_cast<size_t>(i)] = 0.5f * (1.0f - std::cos(2.0f * 3.14159265f * i / 400.0f));
  sink({wn::kWindow, {400}, GGML_TYPE_F32, win});
  random(layer_tensor_name(an::kConv, 0, an::kWeight), {3, m, d}, GGML_TYPE_F32, 0.3f);
  random(layer_tensor_name(an::kConv, 0, an::kBias), {d}, GGML_TYPE_F32, 0.1f);
  random(layer_tensor_name(an::kConv, 1, an::kWeight), {3, d, d}, GGML_TYPE_F32, 0.2f);
  random(layer_tensor_name(an::kConv, 1, an::kBias), {d}, GGML_TYPE_F32, 0.1f);
  random(an::kPosEmb, {d, s.enc_positions}, GGML_TYPE_F32, 0.5f);
  constant(an::kFinalNormW, {d}, 1.0f);
  constant(an::kFinalNormB, {d}, 0.0f);
  for (int32_t i = 0; i < s.enc_layers; ++i) {
    auto p = [&](const char* suffix) { return layer_tensor_name(an::kBlocks, i, suffix); };
    constant(p(an::kNormAttnW), {d}, 1.0f);
    constant(p(an::kNormAttnB), {d}, 0.0f);
    random(p(an::kQW), {d, d}, s.matrix_type, ws);
    random(p(an::kKW), {d, d}, s.matrix_type, ws);
    random(p(an::kVW), {d, d}, s.matrix_type, ws);
    random(p(an::kOutW), {d, d}, s.matrix_type, ws);
    random(p(an::kQB), {d}, GGML_TYPE_F32, 0.1f);
    random(p(an::kVB), {d}, GGML_TYPE_F32, 0.1f);
    random(p(an::kOutB), {d}, GGML_TYPE_F32, 0.1f);
    constant(p(an::kNormFfnW), {d}, 1.0f);
    constant(p(an::kNormFfnB), {d}, 0.0f);
    random(p(an::kFc1W), {d, f}, s.matrix_type, ws);
    random(p(an::kFc1B), {f}, GGML_TYPE_F32, 0.1f);
    random(p(an::kFc2W), {f, d}, s.matrix_type, ws);
    random(p(an::kFc2B), {d}, GGML_TYPE_F32, 0.1f);
  }
  for (int32_t i = 0; i < s.dec_layers; ++i) {
    auto p = [&](const char* suffix) { return layer_tensor_name(sn::kDecBlocks, i, suffix); };
    for (auto [weight, bias] : {std::pair{sn::kNormSelfW, sn::kNormSelfB},
                                {sn::kNormCrossW, sn::kNormCrossB},
                                {an::kNormFfnW, an::kNormFfnB}}) {
      constant(p(weight), {d}, 1.0f);
      constant(p(bias), {d}, 0.0f);
    }
    struct Attention {
      const char *q_w, *k_w, *v_w, *out_w, *q_b, *v_b, *out_b;
      bool cross;
    };
    for (const Attention& a : {Attention{sn::kSelfQW, sn::kSelfKW, sn::kSelfVW, sn::kSelfOutW, sn::kSelfQB, sn::kSelfVB,
                                         sn::kSelfOutB, false},
                               Attention{sn::kCrossQW, sn::kCrossKW, sn::kCrossVW, sn::kCrossOutW, sn::kCrossQB,
                                         sn::kCrossVB, sn::kCrossOutB, true}}) {
      random(p(a.q_w), {d, d}, s.matrix_type, a.cross ? ws * s.cross_focus : ws);
      random(p(a.k_w), {d, d}, s.matrix_type, ws);
      random(p(a.v_w), {d, d}, s.matrix_type, ws);
      block_out(p(a.out_w), {d, d}, s.matrix_type, a.cross ? ws * s.cross_gain : ws);
      random(p(a.q_b), {d}, GGML_TYPE_F32, 0.1f);
      random(p(a.v_b), {d}, GGML_TYPE_F32, 0.1f);
      block_out(p(a.out_b), {d}, GGML_TYPE_F32, 0.1f);
    }
    random(p(an::kFc1W), {d, f}, s.matrix_type, ws);
    random(p(an::kFc1B), {f}, GGML_TYPE_F32, 0.1f);
    block_out(p(an::kFc2W), {f, d}, s.matrix_type, ws);
    block_out(p(an::kFc2B), {d}, GGML_TYPE_F32, 0.1f);
  }
  // The token embedding (also the output head): rows N(0, 1)-like, scripted targets three times longer.
  std::vector<float> emb =
      random_floats(static_cast<size_t>(d * ids.vocab), seed++, s.scripted ? 1.7f : 1.7f * s.embedding_scale);
  const bool margins = !s.scripted && s.margin_step > 0.0f;
  std::vector<std::vector<double>> dirs;
  if (margins) {
    dirs = favoured_directions(d, s.seed);
    for (int64_t k = 0; k < 16; ++k)
      for (int64_t j = 0; j < d; ++j)
        emb[static_cast<size_t>((kWhisperFavouredFirst + k) * d + j)] =
            static_cast<float>(0.5 * s.margin_step * dirs[static_cast<size_t>(k)][static_cast<size_t>(j)]);
    if (s.end_position >= 0) {
      for (int64_t j = 0; j < d; ++j)
        emb[static_cast<size_t>(ids.eot * d + j)] =
            static_cast<float>(0.5 * s.margin_step * dirs[16][static_cast<size_t>(j)]);
    }
  } else if (!s.scripted && s.favoured_scale > 0.0f) {
    for (int64_t j = 0; j < 16 * d; ++j) emb[static_cast<size_t>(kWhisperFavouredFirst * d + j)] *= s.favoured_scale;
  }
  if (!s.scripted && s.quiet_specials) {
    // End-of-text keeps its direction when the margins place it.
    const int64_t from = static_cast<int64_t>(ids.eot) + (margins && s.end_position >= 0 ? 1 : 0);
    for (int64_t j = from * d; j < d * ids.vocab; ++j) emb[static_cast<size_t>(j)] *= 0.05f;
  }
  std::map<int32_t, int32_t> steer;
  if (s.scripted) {
    const int32_t first =
        s.first_position >= 0 ? s.first_position : (s.multilingual ? 2 : 0) + (s.want_timestamps ? 0 : 1);
    for (size_t k = 0; k < s.script.size(); ++k) steer[first + static_cast<int32_t>(k)] = s.script[k];
    for (const auto& [pos, tok] : s.steer) steer[pos] = tok;
    auto scale_row = [&](int32_t tok) {
      for (int64_t j = 0; j < d; ++j) emb[static_cast<size_t>(tok * d + j)] *= 3.0f;
    };
    std::map<int32_t, bool> scaled;
    for (const auto& [pos, tok] : steer) scaled[tok] = true;
    scaled[ids.eot] = true;
    for (const auto& [tok, _] : scaled) scale_row(tok);
  }
  sink({transcribe::causal_lm_names::kTokenEmbd, {d, ids.vocab}, s.matrix_type, emb});
  std::vector<float> pos = random_floats(static_cast<size_t>(d * s.dec_positions), seed++, 0.5f);
  if (s.scripted) {
    for (int32_t p = 0; p < s.dec_positions; ++p) {
      const auto it = steer.find(p);
      const int32_t target = it != steer.end() ? it->second : ids.eot;
      for (int64_t j = 0; j < d; ++j)
        pos[static_cast<size_t>(p * d + j)] = 20.0f * emb[static_cast<size_t>(target * d + j)];
    }
  }
  if (margins) {
    for (int32_t p = 0; p < s.dec_positions; ++p) {
      float* row = pos.data() + static_cast<size_t>(p) * static_cast<size_t>(d);
      const std::array<int32_t, 16> rank = whisper_favoured_ranks(s, p);
      for (size_t k = 0; k < 17; ++k) {
        const std::vector<double>& u = dirs[k];
        double c = 0;
        for (int64_t j = 0; j < d; ++j) c += row[j] * u[static_cast<size_t>(j)];
        // End-of-text: a step above the top favoured row (and its own-row half step) at end_position, far
        // below the lowest elsewhere.
        const double end = p == s.end_position ? 9.0 : -9.0;
        const double want = s.margin_step * (k < 16 ? rank[k] - 7.5 : s.end_position >= 0 ? end : 0.0);
        for (int64_t j = 0; j < d; ++j) row[j] += static_cast<float>((want - c) * u[static_cast<size_t>(j)]);
      }
    }
  }
  sink({wn::kDecPosEmb, {d, s.dec_positions}, GGML_TYPE_F32, pos});
  constant(sn::kDecFinalNormW, {d}, 1.0f);
  constant(sn::kDecFinalNormB, {d}, 0.0f);
}

GgufBuilder whisper_gguf_builder(const TinyWhisper& s, const std::function<void(TensorValues&)>& adjust) {
  const TinyWhisperIds ids = tiny_whisper_ids(s);
  GgufBuilder b;
  b.set_string("general.architecture", "whisper");
  std::vector<std::string> tokens;
  std::vector<int32_t> types;
  for (int i = 0; i < 256; ++i) tokens.push_back(byte_piece(static_cast<unsigned char>(i)));
  tokens.push_back(byte_piece(' ') + "a");
  tokens.push_back("<|endoftext|>");
  tokens.push_back("<|startoftranscript|>");
  if (s.multilingual) {
    tokens.push_back("<|en|>");
    tokens.push_back("<|de|>");
    tokens.push_back("<|translate|>");
    tokens.push_back("<|transcribe|>");
  }
  tokens.push_back("<|startofprev|>");
  tokens.push_back("<|nospeech|>");
  tokens.push_back("<|notimestamps|>");
  for (int i = 0; i <= 1500; ++i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
    tokens.push_back(buf);
  }
  for (size_t i = 0; i < tokens.size(); ++i) types.push_back(i < 257 ? 1 : 3);
  b.set_string("tokenizer.ggml.model", "gpt2");
  b.set_string("tokenizer.ggml.pre", "whisper");
  b.set_array_string("tokenizer.ggml.tokens", tokens);
  b.set_array_i32("tokenizer.ggml.token_type", types);
  b.set_array_string("tokenizer.ggml.merges", {byte_piece(' ') + " a"});
  b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(ids.eot));
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  b.set_u32("stt.whisper.encoder.n_layers", u(s.enc_layers));
  b.set_u32("stt.whisper.encoder.d_model", u(s.d));
  b.set_u32("stt.whisper.encoder.n_heads", u(s.heads));
  b.set_u32("stt.whisper.encoder.ffn_dim", u(s.ffn));
  b.set_u32("stt.whisper.encoder.num_mel_bins", u(s.mels));
  b.set_u32("stt.whisper.encoder.max_source_positions", u(s.enc_positions));
  b.set_string("stt.whisper.encoder.activation", "gelu");
  b.set_u32("stt.whisper.decoder.n_layers", u(s.dec_layers));
  b.set_u32("stt.whisper.decoder.d_model", u(s.d));
  b.set_u32("stt.whisper.decoder.n_heads", u(s.heads));
  b.set_u32("stt.whisper.decoder.ffn_dim", u(s.ffn));
  b.set_u32("stt.whisper.decoder.max_target_positions", u(s.dec_positions));
  b.set_u32("stt.whisper.decoder.vocab_size", u(ids.vocab));
  b.set_string("stt.whisper.decoder.activation", "gelu");
  b.set_u32("stt.whisper.decoder_start_token_id", u(ids.sot));
  b.set_u32("stt.whisper.no_timestamps_token_id", u(ids.notimestamps));
  b.set_u32("stt.whisper.prev_sot_token_id", u(ids.prev));
  std::vector<int32_t> suppressed{ids.sot, ids.prev, ids.nospeech, ids.notimestamps};
  if (s.multilingual) suppressed.insert(suppressed.end(), {ids.en, ids.de, ids.translate, ids.transcribe});
  b.set_array_i32("stt.whisper.suppress_tokens", suppressed);
  if (s.multilingual) {
    b.set_u32("stt.whisper.translate_token_id", u(ids.translate));
    b.set_u32("stt.whisper.transcribe_token_id", u(ids.transcribe));
    b.set_array_string("general.languages", {"en", "de"});
  } else {
    b.set_array_string("general.languages", {"en"});
  }
  b.set_bool("stt.capability.lang_detect", s.multilingual);
  b.set_bool("stt.capability.translate", s.multilingual);
  b.set_string("stt.frontend.type", "mel");
  b.set_u32("stt.frontend.num_mels", u(s.mels));
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", 400);
  b.set_u32("stt.frontend.win_length", 400);
  b.set_u32("stt.frontend.hop_length", 160);
  b.set_string("stt.frontend.window", "hann_periodic");
  b.set_string("stt.frontend.normalize", "whisper_logmel");
  whisper_tensors(s, [&](TensorValues t) {
    if (adjust) adjust(t);
    if (!t.name.empty()) b.add_tensor(t.name, t.shape, t.type, t.values);
  });
  return b;
}

namespace {

void put_i32(std::vector<uint8_t>& out, int32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
}

void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// Canonical name -> stored name of the legacy layout.
std::string stored_name(const std::string& c) {
  for (const wn::BinName& p : wn::kBinFixed)
    if (c == p.canonical) return p.stored;
  const bool enc = c.rfind(std::string(an::kBlocks) + ".", 0) == 0;
  const size_t start = std::strlen(enc ? an::kBlocks : sn::kDecBlocks) + 1;
  const size_t dot = c.find('.', start);
  const int32_t layer = std::stoi(c.substr(start, dot - start));
  const std::string suffix = c.substr(dot + 1);
  const std::span<const wn::BinName> pairs =
      enc ? std::span<const wn::BinName>(wn::kBinEncoderLayer) : std::span<const wn::BinName>(wn::kBinDecoderLayer);
  for (const wn::BinName& p : pairs)
    if (suffix == p.canonical)
      return layer_tensor_name(enc ? wn::kBinEncoderBlocks : wn::kBinDecoderBlocks, layer, p.stored);
  throw std::out_of_range("no stored name for " + c);
}

}  // namespace

std::vector<uint8_t> whisper_bin_bytes(const WhisperBin& b) {
  TinyWhisper s = b.model;
  s.vocab = b.n_vocab;
  s.eot = b.n_vocab > 51864 ? 50257 : 50256;
  s.multilingual = b.n_vocab > 51864;
  s.ffn = 4 * s.d;
  const TinyWhisperIds ids = whisper_bin_ids(b.n_vocab);
  std::vector<uint8_t> out;
  put_i32(out, 0x67676d6c);
  for (int32_t v : {b.n_vocab, s.enc_positions, s.d, s.heads, s.enc_layers, s.dec_positions, s.d, s.heads, s.dec_layers,
                    s.mels, b.ftype})
    put_i32(out, v);
  std::vector<TensorValues> tensors;
  whisper_tensors(s, [&](TensorValues t) { tensors.push_back(std::move(t)); });
  for (const TensorValues& t : tensors) {
    if (t.name != wn::kMelFilterbank) continue;
    put_i32(out, s.mels);
    put_i32(out, 201);
    put_bytes(out, t.values.data(), t.values.size() * sizeof(float));
  }
  put_i32(out, ids.eot + 1);
  for (int32_t i = 0; i <= ids.eot; ++i) {
    std::string piece = i < 256 ? std::string(1, static_cast<char>(i)) : "<w" + std::to_string(i) + ">";
    put_i32(out, static_cast<int32_t>(piece.size()));
    put_bytes(out, piece.data(), piece.size());
  }
  // ggml's file types: 1 mostly F16, 7 mostly Q8_0.
  const ggml_type wtype = b.ftype == 1 ? GGML_TYPE_F16 : b.ftype == 7 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
  for (TensorValues& t : tensors) {
    if (t.name.rfind("frontend.", 0) == 0) continue;
    auto conv_part = [&](const char* part) {
      return t.name == layer_tensor_name(an::kConv, 0, part) || t.name == layer_tensor_name(an::kConv, 1, part);
    };
    const bool conv = conv_part(an::kWeight);
    std::vector<int64_t> shape = t.shape;
    if (conv_part(an::kBias)) shape = {1, t.shape[0]};
    ggml_type type = GGML_TYPE_F32;
    if (conv)
      type = b.ftype == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    else if (shape.size() == 2 && t.name.find("pos_emb") == std::string::npos && shape[0] > 1)
      type = wtype;
    const std::string name = stored_name(t.name);
    put_i32(out, static_cast<int32_t>(shape.size()));
    put_i32(out, static_cast<int32_t>(name.size()));
    put_i32(out, static_cast<int32_t>(type));
    for (int64_t e : shape) put_i32(out, static_cast<int32_t>(e));
    put_bytes(out, name.data(), name.size());
    const int64_t n = element_count(shape);
    if (type == GGML_TYPE_F32) {
      put_bytes(out, t.values.data(), t.values.size() * sizeof(float));
    } else if (type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> h(static_cast<size_t>(n));
      ggml_fp32_to_fp16_row(t.values.data(), h.data(), n);
      put_bytes(out, h.data(), h.size() * sizeof(ggml_fp16_t));
    } else {
      std::vector<uint8_t> q(ggml_row_size(type, shape[0]) * static_cast<size_t>(n / shape[0]));
      ggml_quantize_chunk(type, t.values.data(), q.data(), 0, n / shape[0], shape[0], nullptr);
      put_bytes(out, q.data(), q.size());
    }
  }
  return out;
}

void write_whisper_bin(const std::filesystem::path& path, const WhisperBin& b) {
  write_file_bytes(path, whisper_bin_bytes(b));
}

}  // namespace vory::testing
