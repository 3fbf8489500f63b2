// Writes a tiny speech model with known behaviour, for checks from outside the test binaries:
//
//   tiny_speech_model --family F [--eos-first | --constant-piece TEXT | --script TEXT] [--dim NAME=N]...
//                     [--matrix-type f32|f16|q8_0] OUT
//
// Families: moonshine, canary, cohere_asr and whisper (GGUF), and whisper-bin (the legacy single-file layout). Without a
// behaviour option every weight is random and the audio decides the output. --eos-first ends the transcript
// before its first token; --constant-piece (moonshine, canary, cohere_asr) adds a piece that decodes to TEXT and emits it at every
// step; --script (whisper, whisper-bin) emits the bytes of TEXT and then end-of-text. --dim changes one size
// (moonshine: d heads enc_layers dec_layers enc_ffn dec_ffn max_positions vocab; whisper: d heads ffn
// enc_layers dec_layers mels dec_positions; canary and cohere_asr: d heads ffn dec_layers max_position vocab enc_d
// enc_heads enc_ffn enc_layers kernel channels pos_emb_max_len) and every tensor follows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vory/testing/conformer_asr_model_builders.h"
#include "vory/testing/moonshine_model_builders.h"
#include "vory/testing/whisper_model_builders.h"

namespace {

using namespace vory::testing;

int usage(const char* why) {
  std::fprintf(stderr,
               "tiny_speech_model: %s\nusage: tiny_speech_model --family moonshine|whisper|whisper-bin "
               "[--eos-first | --constant-piece TEXT | --script TEXT] [--dim NAME=N]... [--matrix-type f32|f16|q8_0] "
               "OUT\n",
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

}  // namespace

int main(int argc, char** argv) {
  std::string family, out, constant, script;
  bool eos_first = false, has_script = false;
  ggml_type type = GGML_TYPE_F32;
  std::vector<std::pair<std::string, int32_t>> dims;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--family" || a == "--constant-piece" || a == "--script" || a == "--dim" || a == "--matrix-type") {
      const char* v = next();
      if (v == nullptr) return usage(("missing value of " + a).c_str());
      if (a == "--family") family = v;
      if (a == "--constant-piece") constant = v;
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
    } else if (!a.empty() && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else if (out.empty()) {
      out = a;
    } else {
      return usage("one output path only");
    }
  }
  if (out.empty()) return usage("no output path");
  if (int(eos_first) + int(!constant.empty()) + int(has_script) > 1) return usage("one behaviour option at most");
  try {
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
        std::string piece;
        for (char c : constant) piece += c == ' ' ? std::string("\xE2\x96\x81") : std::string(1, c);
        s.pieces[kTinyMoonshineHello] = piece;
        s.script = {kTinyMoonshineHello};
        s.repeat_last = true;
      }
      moonshine_builder(s).write(out);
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
        whisper_gguf_builder(s).write(out);
      } else {
        WhisperBin b;
        b.model = s;
        if (b.model.mels < 80) b.model.mels = 80;  // the legacy layout's mel counts
        b.ftype = type == GGML_TYPE_F32 ? 0 : (type == GGML_TYPE_F16 ? 1 : 7);
        write_whisper_bin(out, b);
      }
      return 0;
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
        canary_builder(s).write(out);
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
        cohere_builder(s).write(out);
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiny_speech_model: %s\n", e.what());
    return 1;
  }
  return usage("unknown family");
}
