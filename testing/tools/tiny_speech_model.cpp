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
// takes --eos-first and --constant-piece; its piece comes once, then end-of-stream. ecapa_tdnn (a language
// identifier; sizes mels channels emb hidden) takes no behaviour option.
//
// The models come from the toolkit's one table of tiny speech models (tiny_speech_models.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vory/testing/tiny_speech_models.h"
#include "vory/testing/whisper_model_builders.h"

namespace {

using namespace vory::testing;

int usage(const char* why) {
  std::fprintf(
      stderr,
      "tiny_speech_model: %s\nusage: tiny_speech_model --family "
      "moonshine|moonshine_streaming|whisper|whisper-bin|canary|cohere_asr|gigaam|parakeet|sensevoice|medasr|granite_"
      "speech5_ctc|granite_speech|granite_speech_nar|"
      "sortformer|qwen3_asr|voxtral|voxtral_realtime|moss|funasr_nano|ecapa_tdnn "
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
  TinySpeechOptions o;
  o.behaviour = eos_first           ? TinyBehaviour::EosFirst
                : !constant.empty() ? TinyBehaviour::ConstantPiece
                : has_script        ? TinyBehaviour::Script
                : blank             ? TinyBehaviour::Blank
                                    : TinyBehaviour::Random;
  o.text = has_script ? script : constant;
  o.matrix_type = type;
  o.dims = dims;
  o.head = head;
  o.cache_aware = cache_aware;
  if (!parse_pins(pin, o.pins)) return usage("--pin takes 1, -1 or 0 per speaker");
  try {
    if (family == "whisper-bin") {
      WhisperBin b;
      b.model = tiny_whisper_shape(o);
      if (b.model.mels < 80) b.model.mels = 80;  // the legacy layout's mel counts
      b.ftype = type == GGML_TYPE_F32 ? 0 : (type == GGML_TYPE_F16 ? 1 : 7);
      write_whisper_bin(out, b);
      return 0;
    }
    const TinySpeechFamily* row = tiny_speech_family(family);
    if (row == nullptr) return usage("unknown family");
    const GgufBuilder b = row->build(o);
    b.write(out);
    return manifest.empty() || write_manifest(b, manifest) ? 0 : 1;
  } catch (const TinyOptionError& e) {
    return usage(e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiny_speech_model: %s\n", e.what());
    return 1;
  }
}
