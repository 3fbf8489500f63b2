#include "vory/testing/tiny_speech_models.h"

#include <algorithm>
#include <map>

#include "vory/testing/conformer_asr_model_builders.h"
#include "vory/testing/gigaam_model_builders.h"
#include "vory/testing/granite_model_builders.h"
#include "vory/testing/lm_asr_model_builders.h"
#include "vory/testing/medasr_model_builders.h"
#include "vory/testing/moonshine_model_builders.h"
#include "vory/testing/moonshine_streaming_model_builders.h"
#include "vory/testing/sensevoice_model_builders.h"
#include "vory/testing/sortformer_model_builders.h"
#include "vory/testing/speech_model_builders.h"
#include "vory/testing/voxtral_realtime_model_builders.h"

namespace vory::testing {
namespace {

using Fields = std::map<std::string, int32_t*>;

// Sets each named size; a name the family does not have is refused.
void apply_dims(const TinySpeechOptions& o, const Fields& fields, const char* family) {
  for (const auto& [name, value] : o.dims) {
    const auto it = fields.find(name);
    if (it == fields.end()) throw TinyOptionError(std::string("no ") + family + " size " + name);
    *it->second = value;
  }
}

// Refuses every behaviour but the listed ones, with `why`.
void allow(const TinySpeechOptions& o, std::initializer_list<TinyBehaviour> allowed, const char* why) {
  if (o.behaviour == TinyBehaviour::Random) return;
  if (std::find(allowed.begin(), allowed.end(), o.behaviour) == allowed.end()) throw TinyOptionError(why);
}

bool is(const TinySpeechOptions& o, TinyBehaviour b) { return o.behaviour == b; }
std::string piece_text(const TinySpeechOptions& o) { return is(o, TinyBehaviour::ConstantPiece) ? o.text : ""; }

// TEXT as one sentencepiece piece: spaces become the word-start mark.
std::string sentencepiece_of(const std::string& text) {
  std::string piece;
  for (char c : text) piece += c == ' ' ? std::string("\xE2\x96\x81") : std::string(1, c);
  return piece;
}

constexpr TinyBehaviour kEos = TinyBehaviour::EosFirst, kPiece = TinyBehaviour::ConstantPiece,
                        kBlank = TinyBehaviour::Blank, kScript = TinyBehaviour::Script;

// A language-model decoder's shape as the options make it: matrices of their type, steered to end at once
// (`eos`) with --eos-first, else to `none`, and to the constant piece where one is given.
template <class Shape>
void steer_decoder(Shape& s, const TinySpeechOptions& o, int32_t eos, int32_t none) {
  s.matrix_type = o.matrix_type;
  s.steer = is(o, kEos) ? eos : none;
  s.constant_piece = piece_text(o);
}

constexpr const char* kNoScript = "--script is for the whisper families";

GgufBuilder gigaam(const TinySpeechOptions& o) {
  allow(o, {kBlank, kPiece}, "gigaam takes --blank or --constant-piece");
  TinyGigaam s;
  if (!o.head.empty()) s.head = o.head;
  if (s.head != "rnnt" && s.head != "ctc") throw TinyOptionError("--head takes rnnt or ctc");
  apply_dims(o, {{"d", &s.d}, {"heads", &s.heads}, {"dff", &s.dff}, {"layers", &s.layers}, {"mels", &s.mels}},
             "gigaam");
  s.matrix_type = o.matrix_type;
  if (is(o, kBlank)) s.favour = kGigaamAllBlank;
  if (is(o, kPiece)) {
    s.pieces = tiny_gigaam_pieces(s.classes);
    s.pieces[1] = sentencepiece_of(o.text);
    s.favour = 1;
  }
  return gigaam_builder(s);
}

GgufBuilder parakeet(const TinySpeechOptions& o) {
  allow(o, {kPiece}, "parakeet takes --constant-piece, --pin and --cache-aware");
  TinyParakeet s;
  if (o.cache_aware) {
    s.head = "rnnt";
    s.style = "chunked_limited";
    s.left = 4;
    s.right = 1;
  }
  if (!o.head.empty()) s.head = o.head;
  if (s.head != "tdt" && s.head != "rnnt" && s.head != "ctc") throw TinyOptionError("--head takes tdt, rnnt or ctc");
  if (o.cache_aware && s.head != "rnnt") throw TinyOptionError("--cache-aware streams with an RNN-T head");
  apply_dims(o, {{"d", &s.d}, {"heads", &s.heads}, {"dff", &s.dff}, {"layers", &s.layers}, {"mels", &s.mels}},
             "parakeet");
  s.matrix_type = o.matrix_type;
  s.diarizer = o.pins;
  s.speaker = !s.diarizer.empty();
  if (is(o, kPiece)) {
    s.favour_token = true;
    // A word of its own, so that the frames' tokens read as words.
    s.pieces = {"<unk>",
                "\xE2\x96\x81" + sentencepiece_of(o.text),
                "\xE2\x96\x81"
                "cat",
                "s",
                "<en-US>",
                "<b5>"};
  }
  GgufBuilder b = parakeet_builder(s);
  if (o.cache_aware) parakeet_cache_aware_keys(b, s);
  return b;
}

GgufBuilder sensevoice(const TinySpeechOptions& o) {
  allow(o, {kBlank, kPiece}, "sensevoice takes --blank or --constant-piece");
  TinySenseVoice s;
  apply_dims(o,
             {{"d", &s.d},
              {"heads", &s.heads},
              {"dff", &s.dff},
              {"blocks", &s.blocks},
              {"tp_blocks", &s.tp_blocks},
              {"mels", &s.mels}},
             "sensevoice");
  s.matrix_type = o.matrix_type;
  if (is(o, kBlank)) s.favour = kSenseVoiceAllBlank;
  if (is(o, kPiece)) {
    s.pieces = tiny_sensevoice_pieces(s.vocab);
    s.pieces[kSenseVoiceThe] = sentencepiece_of(o.text);
    s.favour = kSenseVoiceThe;
  }
  return sensevoice_builder(s);
}

GgufBuilder medasr(const TinySpeechOptions& o) {
  allow(o, {kBlank, kPiece}, "medasr takes --blank or --constant-piece");
  TinyMedAsr s;
  apply_dims(o,
             {{"hidden", &s.hidden},
              {"heads", &s.heads},
              {"intermediate", &s.intermediate},
              {"layers", &s.layers},
              {"mels", &s.mels},
              {"max_pos_emb", &s.max_pos_emb}},
             "medasr");
  s.matrix_type = o.matrix_type;
  if (is(o, kBlank)) s.favour = kMedAsrAllBlank;
  if (is(o, kPiece)) {
    s.pieces = tiny_medasr_pieces(s.vocab);
    s.pieces[kMedAsrThe] = sentencepiece_of(o.text);
    s.favour = kMedAsrThe;
  }
  return medasr_builder(s);
}

GgufBuilder granite5_ctc(const TinySpeechOptions& o) {
  allow(o, {kBlank, kPiece}, "granite_speech5_ctc takes --blank or --constant-piece");
  TinyGranite5Ctc s;
  apply_dims(o,
             {{"hidden", &s.hidden},
              {"heads", &s.heads},
              {"head_dim", &s.head_dim},
              {"ff", &s.ff},
              {"layers", &s.layers},
              {"mels", &s.mels},
              {"context", &s.context}},
             "granite_speech5_ctc");
  s.max_pos = std::max(s.max_pos, s.context);
  s.self_cond = std::min(s.self_cond, s.layers);
  s.matrix_type = o.matrix_type;
  if (is(o, kBlank)) s.favour = kGraniteAllBlank;
  if (is(o, kPiece)) {
    s.pieces = tiny_ctc_pieces(s.classes);
    s.pieces[1] = sentencepiece_of(o.text);
    s.favour = 1;
  }
  return granite5_ctc_builder(s);
}

GgufBuilder granite(const TinySpeechOptions& o) {
  allow(o, {kEos, kPiece}, "granite_speech takes --eos-first or --constant-piece");
  TinyGranite s;
  apply_dims(o,
             {{"enc_layers", &s.enc_layers},
              {"enc_hidden", &s.enc_hidden},
              {"dec_layers", &s.dec_layers},
              {"dec_hidden", &s.dec_hidden},
              {"max_positions", &s.max_positions}},
             "granite_speech");
  s.enc_head_dim = s.enc_hidden / s.enc_heads;
  s.dec_head_dim = s.dec_hidden / s.dec_heads;
  s.matrix_type = o.matrix_type;
  if (is(o, kEos)) s.steer = kTinyGraniteEos;
  s.constant_piece = piece_text(o);
  return granite_builder(s);
}

GgufBuilder granite_nar(const TinySpeechOptions& o) {
  allow(o, {kEos, kBlank, kPiece}, "granite_speech_nar takes --eos-first, --blank or --constant-piece");
  TinyGraniteNar s;
  apply_dims(o,
             {{"enc_layers", &s.enc_layers},
              {"enc_hidden", &s.enc_hidden},
              {"dec_layers", &s.dec_layers},
              {"dec_hidden", &s.dec_hidden},
              {"max_positions", &s.max_positions}},
             "granite_speech_nar");
  s.enc_head_dim = s.enc_hidden / s.enc_heads;
  s.dec_head_dim = s.dec_hidden / s.dec_heads;
  s.prj_hidden = s.enc_hidden;
  s.matrix_type = o.matrix_type;
  if (is(o, kBlank)) s.propose = kGraniteAllBlank;
  if (is(o, kEos)) {
    s.propose = kTinyGraniteHi;
    s.steer = kTinyGraniteEos;
  }
  if (is(o, kPiece)) {
    s.propose = kTinyGraniteHi;
    s.constant_piece = o.text;
  }
  return granite_nar_builder(s);
}

GgufBuilder moonshine(const TinySpeechOptions& o) {
  allow(o, {kEos, kPiece}, kNoScript);
  TinyMoonshine s;
  apply_dims(o,
             {{"d", &s.d},
              {"heads", &s.heads},
              {"enc_layers", &s.enc_layers},
              {"dec_layers", &s.dec_layers},
              {"enc_ffn", &s.enc_ffn},
              {"dec_ffn", &s.dec_ffn},
              {"max_positions", &s.max_positions},
              {"vocab", &s.vocab}},
             "moonshine");
  // The stem's outer channels are the model width.
  s.channels = {s.d, 3 * s.d / 2, s.d};
  s.matrix_type = o.matrix_type;
  s.scripted = is(o, kEos) || is(o, kPiece);
  if (is(o, kPiece)) {
    if (s.vocab <= kTinyMoonshineHello) throw TinyOptionError("vocab too small for a piece");
    s.pieces = tiny_moonshine_pieces(s.vocab);
    s.pieces[kTinyMoonshineHello] = sentencepiece_of(o.text);
    s.script = {kTinyMoonshineHello};
    s.repeat_last = true;
  }
  return moonshine_builder(s);
}

GgufBuilder moonshine_streaming(const TinySpeechOptions& o) {
  allow(o, {kEos, kPiece}, "moonshine_streaming takes --eos-first or --constant-piece");
  TinyMoonshineStreaming s;
  apply_dims(o,
             {{"enc_d", &s.enc_d},
              {"enc_heads", &s.enc_heads},
              {"enc_head_dim", &s.enc_head_dim},
              {"enc_layers", &s.enc_layers},
              {"enc_ffn", &s.enc_ffn},
              {"frame_len", &s.frame_len},
              {"dec_d", &s.dec_d},
              {"dec_heads", &s.dec_heads},
              {"dec_layers", &s.dec_layers},
              {"dec_ffn", &s.dec_ffn},
              {"max_positions", &s.max_positions},
              {"vocab", &s.vocab}},
             "moonshine_streaming");
  s.matrix_type = o.matrix_type;
  s.adapter_has_proj = s.enc_d != s.dec_d;
  s.scripted = is(o, kEos) || is(o, kPiece);
  if (is(o, kPiece)) {
    if (s.vocab <= kTinyMoonshineHello) throw TinyOptionError("vocab too small for a piece");
    s.pieces = tiny_moonshine_pieces(s.vocab);
    s.pieces[kTinyMoonshineHello] = sentencepiece_of(o.text);
    s.script = {kTinyMoonshineHello};
  }
  return moonshine_streaming_builder(s);
}

GgufBuilder whisper(const TinySpeechOptions& o) { return whisper_gguf_builder(tiny_whisper_shape(o)); }

GgufBuilder canary_qwen(const TinySpeechOptions& o) {
  allow(o, {kEos, kPiece}, kNoScript);
  TinyCanaryQwen s;
  apply_dims(o,
             {{"hidden", &s.hidden},
              {"heads", &s.heads},
              {"kv_heads", &s.kv_heads},
              {"head_dim", &s.head_dim},
              {"ffn", &s.intermediate},
              {"dec_layers", &s.dec_layers},
              {"max_positions", &s.max_positions},
              {"vocab", &s.vocab},
              {"enc_d", &s.enc.d},
              {"enc_heads", &s.enc.heads},
              {"enc_ffn", &s.enc.d_ff},
              {"enc_layers", &s.enc.layers},
              {"kernel", &s.enc.kernel},
              {"channels", &s.enc.channels}},
             "canary_qwen");
  steer_decoder(s, o, kTinyCanaryQwenEos, kSteerNone);
  return canary_qwen_builder(s);
}

GgufBuilder canary(const TinySpeechOptions& o) {
  allow(o, {kEos, kPiece}, kNoScript);
  TinyCanary s;
  apply_dims(o,
             {{"d", &s.d},
              {"heads", &s.heads},
              {"ffn", &s.d_ff},
              {"dec_layers", &s.dec_layers},
              {"max_position", &s.max_position},
              {"vocab", &s.vocab},
              {"enc_d", &s.enc.d},
              {"enc_heads", &s.enc.heads},
              {"enc_ffn", &s.enc.d_ff},
              {"enc_layers", &s.enc.layers},
              {"kernel", &s.enc.kernel},
              {"channels", &s.enc.channels},
              {"pos_emb_max_len", &s.enc.pos_emb_max_len}},
             "canary");
  s.encoder_decoder_proj = s.enc.d != s.d;
  s.matrix_type = o.matrix_type;
  s.steer = is(o, kEos) ? kSteerEos : kSteerNone;
  s.constant_piece = sentencepiece_of(piece_text(o));
  return canary_builder(s);
}

GgufBuilder cohere(const TinySpeechOptions& o) {
  allow(o, {kEos, kPiece}, kNoScript);
  TinyCohere s;
  apply_dims(o,
             {{"d", &s.hidden},
              {"heads", &s.heads},
              {"ffn", &s.inner},
              {"dec_layers", &s.dec_layers},
              {"max_position", &s.max_seq_len},
              {"vocab", &s.vocab},
              {"enc_d", &s.enc.d},
              {"enc_heads", &s.enc.heads},
              {"enc_ffn", &s.enc.d_ff},
              {"enc_layers", &s.enc.layers},
              {"kernel", &s.enc.kernel},
              {"channels", &s.enc.channels},
              {"pos_emb_max_len", &s.enc.pos_emb_max_len}},
             "cohere_asr");
  s.matrix_type = o.matrix_type;
  s.steer = is(o, kEos) ? kSteerEos : kSteerNone;
  s.constant_piece = sentencepiece_of(piece_text(o));
  return cohere_builder(s);
}

GgufBuilder sortformer(const TinySpeechOptions& o) {
  TinySortformer s;
  apply_dims(o,
             {{"d", &s.d},
              {"heads", &s.heads},
              {"dff", &s.dff},
              {"layers", &s.layers},
              {"mels", &s.mels},
              {"tf_d", &s.tf_d},
              {"tf_heads", &s.tf_heads},
              {"tf_dff", &s.tf_dff},
              {"tf_layers", &s.tf_layers},
              {"speakers", &s.speakers},
              {"chunk_len", &s.chunk_len},
              {"spkcache_len", &s.spkcache_len},
              {"fifo_len", &s.fifo_len},
              {"update_period", &s.update_period}},
             "sortformer");
  s.pinned = o.pins;
  return sortformer_builder(s);
}

GgufBuilder qwen3_asr(const TinySpeechOptions& o) {
  allow(o, {kEos, kPiece}, kNoScript);
  TinyQwen3Asr s;
  apply_dims(o,
             {{"d", &s.d},
              {"heads", &s.heads},
              {"ffn", &s.ffn},
              {"enc_layers", &s.enc_layers},
              {"dec_layers", &s.dec_layers},
              {"hidden", &s.hidden},
              {"max_positions", &s.max_positions}},
             "qwen3_asr");
  steer_decoder(s, o, kTinyQwenEos, kTinyLmSteerNone);
  return qwen3_asr_builder(s);
}

GgufBuilder voxtral(const TinySpeechOptions& o) {
  allow(o, {kEos, kPiece}, kNoScript);
  TinyVoxtral s;
  apply_dims(o,
             {{"d", &s.d},
              {"heads", &s.heads},
              {"ffn", &s.ffn},
              {"enc_layers", &s.enc_layers},
              {"dec_layers", &s.dec_layers},
              {"hidden", &s.hidden},
              {"max_positions", &s.max_positions},
              {"positions", &s.positions}},
             "voxtral");
  s.window_samples = s.positions * 2 * 160;
  steer_decoder(s, o, kTinyVoxEos, kTinyLmSteerNone);
  return voxtral_builder(s);
}

GgufBuilder voxtral_realtime(const TinySpeechOptions& o) {
  allow(o, {kEos, kPiece}, "voxtral_realtime takes --eos-first or --constant-piece");
  TinyVoxtralRealtime s;
  apply_dims(o,
             {{"d", &s.d},
              {"heads", &s.heads},
              {"ffn", &s.ffn},
              {"enc_layers", &s.enc_layers},
              {"window", &s.window},
              {"dec_layers", &s.dec_layers},
              {"hidden", &s.hidden},
              {"max_positions", &s.max_positions},
              {"dec_window", &s.dec_window},
              {"default_delay", &s.default_delay}},
             "voxtral_realtime");
  steer_decoder(s, o, kTinyVrEos, kTinyVrSteerNone);
  s.once = is(o, kPiece);
  return voxtral_realtime_builder(s);
}

GgufBuilder moss(const TinySpeechOptions& o) {
  allow(o, {kEos, kPiece}, kNoScript);
  TinyMoss s;
  apply_dims(o,
             {{"heads", &s.heads},
              {"ffn", &s.ffn},
              {"enc_layers", &s.enc_layers},
              {"dec_layers", &s.dec_layers},
              {"hidden", &s.hidden},
              {"max_positions", &s.max_positions},
              {"positions", &s.positions}},
             "moss");
  s.chunk_samples = s.positions * 2 * 160;
  steer_decoder(s, o, kTinyMossEos, kTinyLmSteerNone);
  return moss_builder(s);
}

GgufBuilder funasr_nano(const TinySpeechOptions& o) {
  allow(o, {kEos, kPiece}, kNoScript);
  TinyFunAsrNano s;
  apply_dims(o,
             {{"d", &s.d},
              {"heads", &s.heads},
              {"dff", &s.dff},
              {"blocks", &s.blocks},
              {"tp_blocks", &s.tp_blocks},
              {"dec_layers", &s.dec_layers},
              {"hidden", &s.hidden},
              {"max_positions", &s.max_positions}},
             "funasr_nano");
  steer_decoder(s, o, kTinyFunAsrEos, kTinyLmSteerNone);
  return funasr_nano_builder(s);
}

GgufBuilder ecapa(const TinySpeechOptions& o) {
  allow(o, {}, "ecapa_tdnn takes no behaviour option");
  TinyEcapa g;
  apply_dims(o, {{"mels", &g.mels}, {"channels", &g.C}, {"emb", &g.emb}, {"hidden", &g.hidden}}, "ecapa_tdnn");
  return ecapa_builder(g, ecapa_random_weights(g, 1), o.matrix_type);
}

}  // namespace

TinyWhisper tiny_whisper_shape(const TinySpeechOptions& o) {
  if (is(o, kPiece)) throw TinyOptionError("--constant-piece is for moonshine; whisper takes --script");
  allow(o, {kEos, kScript}, "--blank is for the CTC and transducer families");
  TinyWhisper s;
  apply_dims(o,
             {{"d", &s.d},
              {"heads", &s.heads},
              {"ffn", &s.ffn},
              {"enc_layers", &s.enc_layers},
              {"dec_layers", &s.dec_layers},
              {"mels", &s.mels},
              {"dec_positions", &s.dec_positions}},
             "whisper");
  s.matrix_type = o.matrix_type;
  s.scripted = is(o, kEos) || is(o, kScript);
  if (is(o, kScript))
    for (unsigned char c : o.text) s.script.push_back(whisper_byte_token(c));
  return s;
}

const std::vector<TinySpeechFamily>& tiny_speech_families() {
  static const std::vector<TinySpeechFamily> rows{
      {"parakeet", parakeet},
      {"ecapa_tdnn", ecapa},
      {"whisper", whisper},
      {"moonshine", moonshine},
      {"canary", canary},
      {"cohere_asr", cohere},
      {"gigaam", gigaam},
      {"sensevoice", sensevoice},
      {"medasr", medasr},
      {"moonshine_streaming", moonshine_streaming},
      {"granite_speech5_ctc", granite5_ctc},
      {"granite_speech", granite},
      {"granite_speech_nar", granite_nar},
      {"sortformer", sortformer},
      {"qwen3_asr", qwen3_asr},
      {"voxtral", voxtral},
      {"canary_qwen", canary_qwen},
      {"voxtral_realtime", voxtral_realtime},
      {"funasr_nano", funasr_nano},
      {"moss", moss},
  };
  return rows;
}

const TinySpeechFamily* tiny_speech_family(std::string_view family) {
  for (const TinySpeechFamily& row : tiny_speech_families())
    if (family == row.family) return &row;
  return nullptr;
}

}  // namespace vory::testing
