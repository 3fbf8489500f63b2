// Writes a tiny speech model with known behaviour, for checks from outside the test binaries:
//
//   tiny_speech_model --family F [--eos-first | --constant-piece TEXT | --script TEXT] [--dim NAME=N]...
//                     [--matrix-type f32|f16|q8_0] [--manifest JSON] OUT
//
// Families: moonshine, canary, cohere_asr, canary_qwen and whisper (GGUF), and whisper-bin (the legacy single-file layout). Without a
// behaviour option every weight is random and the audio decides the output. --eos-first ends the transcript
// before its first token; --constant-piece (moonshine, canary, cohere_asr, canary_qwen) adds a piece that decodes to TEXT and emits it at every
// step; --script (whisper, whisper-bin) emits the bytes of TEXT and then end-of-text. --dim changes one size
// (moonshine: d heads enc_layers dec_layers enc_ffn dec_ffn max_positions vocab; whisper: d heads ffn
// enc_layers dec_layers mels dec_positions; canary and cohere_asr: d heads ffn dec_layers max_position vocab enc_d
// enc_heads enc_ffn enc_layers kernel channels pos_emb_max_len; canary_qwen: hidden heads kv_heads head_dim ffn
// dec_layers max_positions vocab enc_d enc_heads enc_ffn enc_layers kernel channels) and every tensor follows.
//
// gigaam (an RNN-T head, or a CTC head with --head ctc; sizes d heads dff layers mels): --blank makes every
// frame blank; --constant-piece makes the head favour one class that decodes to TEXT (CTC: at every frame,
// collapsed to one token; RNN-T: once, at the first frame). sensevoice (sizes d heads dff blocks tp_blocks mels)
// takes --blank and --constant-piece the same way (CTC), and so does medasr (sizes hidden heads intermediate
// layers mels max_pos_emb; its token comes at the first frame). moonshine_streaming (sizes enc_d enc_heads
// enc_head_dim enc_layers enc_ffn frame_len dec_d dec_heads dec_layers dec_ffn max_positions vocab) takes
// --eos-first and --constant-piece as moonshine does. granite_speech5_ctc (sizes hidden heads head_dim ff
// layers mels context) takes --blank and --constant-piece the same way (CTC). granite_speech (sizes enc_layers
// enc_hidden dec_layers dec_hidden max_positions; an untied head) takes --eos-first and --constant-piece.
// granite_speech_nar (sizes enc_layers enc_hidden dec_layers dec_hidden max_positions) takes --eos-first (the
// decoder predicts end-of-text everywhere), --blank (nothing is proposed) and --constant-piece (every window
// proposes the piece and the decoder keeps it: the text once).
//
// parakeet (a TDT head, or RNN-T or CTC with --head; sizes d heads dff layers mels) takes --constant-piece (the head
// favours a class that decodes to the word TEXT at every frame) and --pin LIST: an embedded diarizer, one entry per speaker
// as for sortformer, with a speaker kernel to condition the encoder on. --cache-aware gives a chunked_limited
// encoder with a causal convolution and an RNN-T head, which streams chunk by chunk.
//
// sortformer (a speaker diarizer; sizes d heads dff layers mels tf_d tf_heads tf_dff tf_layers speakers chunk_len
// spkcache_len fifo_len update_period) takes --pin LIST, one of 1 (always active), -1 (never) or 0 (the
// network's own output) per speaker, comma-separated.
//
// qwen3_asr (sizes d heads ffn enc_layers dec_layers hidden max_positions), voxtral (sizes d heads ffn
// enc_layers dec_layers hidden max_positions positions), moss (sizes heads ffn enc_layers dec_layers hidden
// max_positions positions) and funasr_nano (sizes d heads dff blocks tp_blocks dec_layers hidden max_positions)
// take --eos-first and --constant-piece.
//
// voxtral_realtime (sizes d heads ffn enc_layers window dec_layers hidden max_positions dec_window default_delay)
// takes --eos-first and --constant-piece; its piece comes once, then end-of-stream.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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
#include "vory/testing/whisper_model_builders.h"

namespace {

using namespace vory::testing;

int usage(const char* why) {
  std::fprintf(
      stderr,
      "tiny_speech_model: %s\nusage: tiny_speech_model --family "
      "moonshine|moonshine_streaming|whisper|whisper-bin|canary|cohere_asr|gigaam|parakeet|sensevoice|medasr|granite_"
      "speech5_ctc|granite_speech|granite_speech_nar|"
      "sortformer|qwen3_asr|voxtral|voxtral_realtime|moss|funasr_nano "
      "[--head tdt|rnnt|ctc] [--cache-aware] [--eos-first | --constant-piece TEXT | --script TEXT | --blank] [--pin "
      "LIST] [--dim "
      "NAME=N]... "
      "[--matrix-type f32|f16|q8_0] OUT\n",
      why);
  return 2;
}

bool parse_type(const std::string& s, ggml_type& out) {
  static const std::map<std::string, ggml_type> types{
      {"f32", GGML_TYPE_F32}, {"f16", GGML_TYPE_F16}, {"q8_0", GGML_TYPE_Q8_0}};
  const auto it = types.find(s);
  if (it == types.end()) return false;
  out = it->second;
  return true;
}

bool parse_dim(const std::string& arg, std::string& name, int32_t& value) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  name = arg.substr(0, eq);
  char* end = nullptr;
  const long v = std::strtol(arg.c_str() + eq + 1, &end, 10);
  if (end == nullptr || *end != '\0' || v < 1 || v > 1 << 20) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// Sets each named size; false (with the usage text) at a name the family does not have.
bool apply_dims(const std::vector<std::pair<std::string, int32_t>>& dims, std::map<std::string, int32_t*>& fields,
                const char* family) {
  for (const auto& [name, value] : dims) {
    if (fields.count(name) == 0) {
      usage((std::string("no ") + family + " size " + name).c_str());
      return false;
    }
    *fields[name] = value;
  }
  return true;
}

// TEXT as one sentencepiece piece: spaces become the word-start mark.
std::string sentencepiece_of(const std::string& text) {
  std::string piece;
  for (char c : text) piece += c == ' ' ? std::string("\xE2\x96\x81") : std::string(1, c);
  return piece;
}

// One of 1 (always active), -1 (never) or 0 (the network's own output) per speaker, comma-separated.
bool parse_pins(const std::string& list, std::vector<int32_t>& out) {
  for (size_t at = 0; !list.empty() && at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    if (item != "1" && item != "-1" && item != "0") return false;
    out.push_back(std::stoi(item));
    at = comma + 1;
  }
  return true;
}

std::string json_string(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// What the file holds, for a parser from outside to check: {"keys": [...], "tensors": [{name, shape, type}]}.
bool write_manifest(const GgufBuilder& b, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::string text = "{\"keys\": [";
  const std::vector<std::string> keys = b.key_names();
  for (size_t i = 0; i < keys.size(); ++i) text += (i ? ", " : "") + json_string(keys[i]);
  text += "], \"tensors\": [";
  const std::vector<GgufBuilder::TensorShape> tensors = b.tensor_shapes();
  for (size_t i = 0; i < tensors.size(); ++i) {
    text += std::string(i ? ", " : "") + "{\"name\": " + json_string(tensors[i].name) + ", \"shape\": [";
    for (size_t k = 0; k < tensors[i].shape.size(); ++k) text += (k ? ", " : "") + std::to_string(tensors[i].shape[k]);
    text += "], \"type\": " + std::to_string(static_cast<int>(tensors[i].type)) + "}";
  }
  text += "]}\n";
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string family, out, constant, script, head, pin, manifest;
  bool eos_first = false, has_script = false, blank = false, cache_aware = false;
  ggml_type type = GGML_TYPE_F32;
  std::vector<std::pair<std::string, int32_t>> dims;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--family" || a == "--constant-piece" || a == "--script" || a == "--dim" || a == "--matrix-type" ||
        a == "--head" || a == "--pin" || a == "--manifest") {
      const char* v = next();
      if (v == nullptr) return usage(("missing value of " + a).c_str());
      if (a == "--family") family = v;
      if (a == "--constant-piece") constant = v;
      if (a == "--head") head = v;
      if (a == "--pin") pin = v;
      if (a == "--manifest") manifest = v;
      if (a == "--script") {
        script = v;
        has_script = true;
      }
      if (a == "--matrix-type" && !parse_type(v, type)) return usage("unknown matrix type");
      if (a == "--dim") {
        std::string name;
        int32_t value = 0;
        if (!parse_dim(v, name, value)) return usage("--dim takes NAME=N with N from 1 to 1048576");
        dims.emplace_back(name, value);
      }
    } else if (a == "--eos-first") {
      eos_first = true;
    } else if (a == "--blank") {
      blank = true;
    } else if (a == "--cache-aware") {
      cache_aware = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else if (out.empty()) {
      out = a;
    } else {
      return usage("one output path only");
    }
  }
  if (out.empty()) return usage("no output path");
  if (int(eos_first) + int(!constant.empty()) + int(has_script) + int(blank) > 1)
    return usage("one behaviour option at most");
  if (!head.empty() && family != "gigaam" && family != "parakeet") return usage("--head is for gigaam and parakeet");
  if (cache_aware && family != "parakeet") return usage("--cache-aware is for parakeet");
  if (!pin.empty() && family != "sortformer" && family != "parakeet")
    return usage("--pin is for sortformer and parakeet");
  if (blank && family != "gigaam" && family != "sensevoice" && family != "medasr" && family != "granite_speech5_ctc" &&
      family != "granite_speech_nar")
    return usage("--blank is for the CTC and transducer families");
  // The file, and with --manifest what it holds.
  bool emitted = true;
  auto emit = [&](const GgufBuilder& b) {
    b.write(out);
    if (!manifest.empty()) emitted = write_manifest(b, manifest);
  };
  try {
    if (family == "gigaam") {
      if (has_script || eos_first) return usage("gigaam takes --blank or --constant-piece");
      TinyGigaam s;
      if (!head.empty()) s.head = head;
      if (s.head != "rnnt" && s.head != "ctc") return usage("--head takes rnnt or ctc");
      std::map<std::string, int32_t*> fields{
          {"d", &s.d}, {"heads", &s.heads}, {"dff", &s.dff}, {"layers", &s.layers}, {"mels", &s.mels}};
      if (!apply_dims(dims, fields, "gigaam")) return 2;
      s.matrix_type = type;
      if (blank) s.favour = kGigaamAllBlank;
      if (!constant.empty()) {
        s.pieces = tiny_gigaam_pieces(s.classes);
        s.pieces[1] = sentencepiece_of(constant);
        s.favour = 1;
      }
      emit(gigaam_builder(s));
      return emitted ? 0 : 1;
    }
    if (family == "parakeet") {
      if (has_script || eos_first || blank) return usage("parakeet takes --constant-piece, --pin and --cache-aware");
      TinyParakeet s;
      if (cache_aware) {
        s.head = "rnnt";
        s.style = "chunked_limited";
        s.left = 4;
        s.right = 1;
      }
      if (!head.empty()) s.head = head;
      if (s.head != "tdt" && s.head != "rnnt" && s.head != "ctc") return usage("--head takes tdt, rnnt or ctc");
      if (cache_aware && s.head != "rnnt") return usage("--cache-aware streams with an RNN-T head");
      std::map<std::string, int32_t*> fields{
          {"d", &s.d}, {"heads", &s.heads}, {"dff", &s.dff}, {"layers", &s.layers}, {"mels", &s.mels}};
      if (!apply_dims(dims, fields, "parakeet")) return 2;
      s.matrix_type = type;
      if (!parse_pins(pin, s.diarizer)) return usage("--pin takes 1, -1 or 0 per speaker");
      s.speaker = !s.diarizer.empty();
      if (!constant.empty()) {
        s.favour_token = true;
        // A word of its own, so that the frames' tokens read as words.
        s.pieces = {"<unk>",
                    "\xE2\x96\x81" + sentencepiece_of(constant),
                    "\xE2\x96\x81"
                    "cat",
                    "s",
                    "<en-US>",
                    "<b5>"};
      }
      GgufBuilder b = parakeet_builder(s);
      if (cache_aware) parakeet_cache_aware_keys(b, s);
      emit(b);
      return emitted ? 0 : 1;
    }
    if (family == "sensevoice") {
      if (has_script || eos_first) return usage("sensevoice takes --blank or --constant-piece");
      TinySenseVoice s;
      std::map<std::string, int32_t*> fields{{"d", &s.d},           {"heads", &s.heads},         {"dff", &s.dff},
                                             {"blocks", &s.blocks}, {"tp_blocks", &s.tp_blocks}, {"mels", &s.mels}};
      if (!apply_dims(dims, fields, "sensevoice")) return 2;
      s.matrix_type = type;
      if (blank) s.favour = kSenseVoiceAllBlank;
      if (!constant.empty()) {
        s.pieces = tiny_sensevoice_pieces(s.vocab);
        s.pieces[kSenseVoiceThe] = sentencepiece_of(constant);
        s.favour = kSenseVoiceThe;
      }
      emit(sensevoice_builder(s));
      return emitted ? 0 : 1;
    }
    if (family == "medasr") {
      if (has_script || eos_first) return usage("medasr takes --blank or --constant-piece");
      TinyMedAsr s;
      std::map<std::string, int32_t*> fields{
          {"hidden", &s.hidden}, {"heads", &s.heads}, {"intermediate", &s.intermediate},
          {"layers", &s.layers}, {"mels", &s.mels},   {"max_pos_emb", &s.max_pos_emb}};
      if (!apply_dims(dims, fields, "medasr")) return 2;
      s.matrix_type = type;
      if (blank) s.favour = kMedAsrAllBlank;
      if (!constant.empty()) {
        s.pieces = tiny_medasr_pieces(s.vocab);
        s.pieces[kMedAsrThe] = sentencepiece_of(constant);
        s.favour = kMedAsrThe;
      }
      medasr_builder(s).write(out);
      return 0;
    }
    if (family == "granite_speech5_ctc") {
      if (has_script || eos_first) return usage("granite_speech5_ctc takes --blank or --constant-piece");
      TinyGranite5Ctc s;
      std::map<std::string, int32_t*> fields{{"hidden", &s.hidden},  {"heads", &s.heads},   {"head_dim", &s.head_dim},
                                             {"ff", &s.ff},          {"layers", &s.layers}, {"mels", &s.mels},
                                             {"context", &s.context}};
      if (!apply_dims(dims, fields, "granite_speech5_ctc")) return 2;
      s.max_pos = std::max(s.max_pos, s.context);
      s.self_cond = std::min(s.self_cond, s.layers);
      s.matrix_type = type;
      if (blank) s.favour = kGraniteAllBlank;
      if (!constant.empty()) {
        s.pieces = tiny_ctc_pieces(s.classes);
        s.pieces[1] = sentencepiece_of(constant);
        s.favour = 1;
      }
      granite5_ctc_builder(s).write(out);
      return 0;
    }
    if (family == "granite_speech") {
      if (has_script || blank) return usage("granite_speech takes --eos-first or --constant-piece");
      TinyGranite s;
      std::map<std::string, int32_t*> fields{{"enc_layers", &s.enc_layers},
                                             {"enc_hidden", &s.enc_hidden},
                                             {"dec_layers", &s.dec_layers},
                                             {"dec_hidden", &s.dec_hidden},
                                             {"max_positions", &s.max_positions}};
      if (!apply_dims(dims, fields, "granite_speech")) return 2;
      s.enc_head_dim = s.enc_hidden / s.enc_heads;
      s.dec_head_dim = s.dec_hidden / s.dec_heads;
      s.matrix_type = type;
      if (eos_first) s.steer = kTinyGraniteEos;
      s.constant_piece = constant;
      granite_builder(s).write(out);
      return 0;
    }
    if (family == "granite_speech_nar") {
      if (has_script) return usage("granite_speech_nar takes --eos-first, --blank or --constant-piece");
      TinyGraniteNar s;
      std::map<std::string, int32_t*> fields{{"enc_layers", &s.enc_layers},
                                             {"enc_hidden", &s.enc_hidden},
                                             {"dec_layers", &s.dec_layers},
                                             {"dec_hidden", &s.dec_hidden},
                                             {"max_positions", &s.max_positions}};
      if (!apply_dims(dims, fields, "granite_speech_nar")) return 2;
      s.enc_head_dim = s.enc_hidden / s.enc_heads;
      s.dec_head_dim = s.dec_hidden / s.dec_heads;
      s.prj_hidden = s.enc_hidden;
      s.matrix_type = type;
      if (blank) s.propose = kGraniteAllBlank;
      if (eos_first) {
        s.propose = kTinyGraniteHi;
        s.steer = kTinyGraniteEos;
      }
      if (!constant.empty()) {
        s.propose = kTinyGraniteHi;
        s.constant_piece = constant;
      }
      granite_nar_builder(s).write(out);
      return 0;
    }
    if (family == "moonshine") {
      if (has_script) return usage("--script is for the whisper families");
      TinyMoonshine s;
      std::map<std::string, int32_t*> fields{{"d", &s.d},
                                             {"heads", &s.heads},
                                             {"enc_layers", &s.enc_layers},
                                             {"dec_layers", &s.dec_layers},
                                             {"enc_ffn", &s.enc_ffn},
                                             {"dec_ffn", &s.dec_ffn},
                                             {"max_positions", &s.max_positions},
                                             {"vocab", &s.vocab}};
      if (!apply_dims(dims, fields, "moonshine")) return 2;
      // The stem's outer channels are the model width.
      s.channels = {s.d, 3 * s.d / 2, s.d};
      s.matrix_type = type;
      s.scripted = eos_first || !constant.empty();
      if (!constant.empty()) {
        if (s.vocab <= kTinyMoonshineHello) return usage("vocab too small for a piece");
        s.pieces = tiny_moonshine_pieces(s.vocab);
        s.pieces[kTinyMoonshineHello] = sentencepiece_of(constant);
        s.script = {kTinyMoonshineHello};
        s.repeat_last = true;
      }
      emit(moonshine_builder(s));
      return emitted ? 0 : 1;
    }
    if (family == "moonshine_streaming") {
      if (has_script || blank) return usage("moonshine_streaming takes --eos-first or --constant-piece");
      TinyMoonshineStreaming s;
      std::map<std::string, int32_t*> fields{{"enc_d", &s.enc_d},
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
                                             {"vocab", &s.vocab}};
      if (!apply_dims(dims, fields, "moonshine_streaming")) return 2;
      s.matrix_type = type;
      s.adapter_has_proj = s.enc_d != s.dec_d;
      s.scripted = eos_first || !constant.empty();
      if (!constant.empty()) {
        if (s.vocab <= kTinyMoonshineHello) return usage("vocab too small for a piece");
        s.pieces = tiny_moonshine_pieces(s.vocab);
        s.pieces[kTinyMoonshineHello] = sentencepiece_of(constant);
        s.script = {kTinyMoonshineHello};
      }
      moonshine_streaming_builder(s).write(out);
      return 0;
    }
    if (family == "whisper" || family == "whisper-bin") {
      if (!constant.empty()) return usage("--constant-piece is for moonshine; whisper takes --script");
      TinyWhisper s;
      std::map<std::string, int32_t*> fields{{"d", &s.d},
                                             {"heads", &s.heads},
                                             {"ffn", &s.ffn},
                                             {"enc_layers", &s.enc_layers},
                                             {"dec_layers", &s.dec_layers},
                                             {"mels", &s.mels},
                                             {"dec_positions", &s.dec_positions}};
      if (!apply_dims(dims, fields, "whisper")) return 2;
      s.matrix_type = type;
      s.scripted = eos_first || has_script;
      for (unsigned char c : script) s.script.push_back(whisper_byte_token(c));
      if (family == "whisper") {
        emit(whisper_gguf_builder(s));
      } else {
        WhisperBin b;
        b.model = s;
        if (b.model.mels < 80) b.model.mels = 80;  // the legacy layout's mel counts
        b.ftype = type == GGML_TYPE_F32 ? 0 : (type == GGML_TYPE_F16 ? 1 : 7);
        write_whisper_bin(out, b);
      }
      return emitted ? 0 : 1;
    }
    if (family == "canary_qwen") {
      if (has_script) return usage("--script is for the whisper families");
      TinyCanaryQwen s;
      std::map<std::string, int32_t*> fields{{"hidden", &s.hidden},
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
                                             {"channels", &s.enc.channels}};
      if (!apply_dims(dims, fields, "canary_qwen")) return 2;
      s.matrix_type = type;
      s.steer = eos_first ? kTinyCanaryQwenEos : kSteerNone;
      s.constant_piece = constant;
      emit(canary_qwen_builder(s));
      return emitted ? 0 : 1;
    }
    if (family == "canary" || family == "cohere_asr") {
      if (has_script) return usage("--script is for the whisper families");
      // A piece as the tokenizer stores it: spaces become the word marker.
      std::string piece;
      for (char c : constant) piece += c == ' ' ? std::string("\xE2\x96\x81") : std::string(1, c);
      if (family == "canary") {
        TinyCanary s;
        std::map<std::string, int32_t*> fields{{"d", &s.d},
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
                                               {"pos_emb_max_len", &s.enc.pos_emb_max_len}};
        if (!apply_dims(dims, fields, "canary")) return 2;
        s.encoder_decoder_proj = s.enc.d != s.d;
        s.matrix_type = type;
        s.steer = eos_first ? kSteerEos : kSteerNone;
        s.constant_piece = piece;
        emit(canary_builder(s));
      } else {
        TinyCohere s;
        std::map<std::string, int32_t*> fields{{"d", &s.hidden},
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
                                               {"pos_emb_max_len", &s.enc.pos_emb_max_len}};
        if (!apply_dims(dims, fields, "cohere_asr")) return 2;
        s.matrix_type = type;
        s.steer = eos_first ? kSteerEos : kSteerNone;
        s.constant_piece = piece;
        emit(cohere_builder(s));
      }
      return emitted ? 0 : 1;
    }
    if (family == "sortformer") {
      TinySortformer s;
      std::map<std::string, int32_t*> fields{{"d", &s.d},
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
                                             {"update_period", &s.update_period}};
      if (!apply_dims(dims, fields, "sortformer")) return 2;
      if (!parse_pins(pin, s.pinned)) return usage("--pin takes 1, -1 or 0 per speaker");
      sortformer_builder(s).write(out);
      return 0;
    }
    if (family == "qwen3_asr") {
      if (has_script) return usage("--script is for the whisper families");
      TinyQwen3Asr s;
      std::map<std::string, int32_t*> fields{{"d", &s.d},
                                             {"heads", &s.heads},
                                             {"ffn", &s.ffn},
                                             {"enc_layers", &s.enc_layers},
                                             {"dec_layers", &s.dec_layers},
                                             {"hidden", &s.hidden},
                                             {"max_positions", &s.max_positions}};
      if (!apply_dims(dims, fields, "qwen3_asr")) return 2;
      s.matrix_type = type;
      s.steer = eos_first ? kTinyQwenEos : kTinyLmSteerNone;
      s.constant_piece = constant;
      qwen3_asr_builder(s).write(out);
      return 0;
    }
    if (family == "voxtral") {
      if (has_script) return usage("--script is for the whisper families");
      TinyVoxtral s;
      std::map<std::string, int32_t*> fields{{"d", &s.d},
                                             {"heads", &s.heads},
                                             {"ffn", &s.ffn},
                                             {"enc_layers", &s.enc_layers},
                                             {"dec_layers", &s.dec_layers},
                                             {"hidden", &s.hidden},
                                             {"max_positions", &s.max_positions},
                                             {"positions", &s.positions}};
      if (!apply_dims(dims, fields, "voxtral")) return 2;
      s.window_samples = s.positions * 2 * 160;
      s.matrix_type = type;
      s.steer = eos_first ? kTinyVoxEos : kTinyLmSteerNone;
      s.constant_piece = constant;
      voxtral_builder(s).write(out);
      return 0;
    }
    if (family == "voxtral_realtime") {
      if (has_script || blank) return usage("voxtral_realtime takes --eos-first or --constant-piece");
      TinyVoxtralRealtime s;
      std::map<std::string, int32_t*> fields{{"d", &s.d},
                                             {"heads", &s.heads},
                                             {"ffn", &s.ffn},
                                             {"enc_layers", &s.enc_layers},
                                             {"window", &s.window},
                                             {"dec_layers", &s.dec_layers},
                                             {"hidden", &s.hidden},
                                             {"max_positions", &s.max_positions},
                                             {"dec_window", &s.dec_window},
                                             {"default_delay", &s.default_delay}};
      if (!apply_dims(dims, fields, "voxtral_realtime")) return 2;
      s.matrix_type = type;
      s.steer = eos_first ? kTinyVrEos : kTinyVrSteerNone;
      s.constant_piece = constant;
      s.once = !constant.empty();
      voxtral_realtime_builder(s).write(out);
      return 0;
    }
    if (family == "moss") {
      if (has_script) return usage("--script is for the whisper families");
      TinyMoss s;
      std::map<std::string, int32_t*> fields{{"heads", &s.heads},           {"ffn", &s.ffn},
                                             {"enc_layers", &s.enc_layers}, {"dec_layers", &s.dec_layers},
                                             {"hidden", &s.hidden},         {"max_positions", &s.max_positions},
                                             {"positions", &s.positions}};
      if (!apply_dims(dims, fields, "moss")) return 2;
      s.chunk_samples = s.positions * 2 * 160;
      s.matrix_type = type;
      s.steer = eos_first ? kTinyMossEos : kTinyLmSteerNone;
      s.constant_piece = constant;
      moss_builder(s).write(out);
      return 0;
    }
    if (family == "funasr_nano") {
      if (has_script) return usage("--script is for the whisper families");
      TinyFunAsrNano s;
      std::map<std::string, int32_t*> fields{{"d", &s.d},
                                             {"heads", &s.heads},
                                             {"dff", &s.dff},
                                             {"blocks", &s.blocks},
                                             {"tp_blocks", &s.tp_blocks},
                                             {"dec_layers", &s.dec_layers},
                                             {"hidden", &s.hidden},
                                             {"max_positions", &s.max_positions}};
      if (!apply_dims(dims, fields, "funasr_nano")) return 2;
      s.matrix_type = type;
      s.steer = eos_first ? kTinyFunAsrEos : kTinyLmSteerNone;
      s.constant_piece = constant;
      funasr_nano_builder(s).write(out);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiny_speech_model: %s\n", e.what());
    return 1;
  }
  return usage("unknown family");
}
