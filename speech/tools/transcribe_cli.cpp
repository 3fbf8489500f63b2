// Runs a speech model on WAV files through the library's C interface only, for checks from outside:
//
//   transcribe_cli MODEL [--caps] [--batch] [--language L] [--target-language L] [--task T] [--prompt T]
//                  [--vocab T]... [--prefix T] [--timestamps N] [--pnc N] [--diarize N] [--itn N]
//                  [--keep-special] [--n-ctx N] [--threads N] [--whisper KEY=VALUE]... [--latency N]
//                  [--stream CHUNK_MS [--stream-history N] [--msst-interval MS] [--vrst-delay N]
//                  [--vrst-interval MS]] AUDIO.wav...
//
// MODEL is a GGUF file or a legacy whisper ".bin". Prints one JSON object on standard output: the load status,
// the capabilities with the feature bits by name and, per file, the status, texts, language, segments,
// speaker turns, tokens and words (per utterance of one --batch call: the status, texts and segment count).
// Log lines go to standard error with their level. --whisper sets a field of the whisper run
// extension: initial_prompt, prompt_tokens (ids separated by commas), prompt_condition,
// condition_on_prev_tokens, max_prompt_tokens, temperature, temperature_increment, compression_ratio_threshold,
// logprob_threshold, no_speech_threshold, seed, max_initial_timestamp. A run's speaker turns are listed with
// the segments. A speaker diarizer (a model without the speech-recognition role) prints, per file, the
// per-frame speaker probabilities and the speaker turns they give instead; --latency sets its SFDR latency mode
// (0 to 3).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace {

void log_line(int level, const char* text, void*) { std::fprintf(stderr, "[%d] %s\n", level, text); }

// The length of the well-formed UTF-8 sequence at `p` (no overlong forms, surrogates or code points past
// U+10FFFF), or 0.
size_t utf8_sequence(const unsigned char* p) {
  const unsigned char c = p[0];
  size_t n = 0;
  uint32_t cp = 0, least = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1Fu, least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0Fu, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the terminating zero
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A JSON string of `s`. A stream's text can end inside a character (a token of part of its bytes), and a
// random model can put out any bytes: each byte that starts no well-formed sequence becomes U+FFFD, so that
// every line stays valid UTF-8 JSON.
std::string json(const char* s) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(s != nullptr ? s : "");
  while (*p != '\0') {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const size_t n = utf8_sequence(p); n > 0) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    } else {
      out += "\\ufffd";
    }
    ++p;
  }
  return out + "\"";
}

uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// 16-bit PCM or 32-bit float WAV, channels averaged; false with a reason.
bool read_wav(const char* path, std::vector<float>& out, int32_t& rate, std::string& why) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    why = "not a RIFF/WAVE file";
    return false;
  }
  uint16_t format = 0, channels = 0, bits = 0;
  size_t pos = 12;
  bool have_fmt = false;
  while (pos + 8 <= b.size()) {
    const uint32_t size = le32(b.data() + pos + 4);
    const size_t body = pos + 8;
    if (size > b.size() - body) {
      why = "chunk runs past the end of the file";
      return false;
    }
    if (std::memcmp(b.data() + pos, "fmt ", 4) == 0 && size >= 16) {
      format = le16(b.data() + body);
      channels = le16(b.data() + body + 2);
      rate = static_cast<int32_t>(le32(b.data() + body + 4));
      bits = le16(b.data() + body + 14);
      if (format == 0xFFFE && size >= 26) format = le16(b.data() + body + 24);
      have_fmt = true;
    } else if (std::memcmp(b.data() + pos, "data", 4) == 0) {
      if (!have_fmt || channels == 0) {
        why = "data before a usable fmt chunk";
        return false;
      }
      const bool pcm16 = format == 1 && bits == 16, f32 = format == 3 && bits == 32;
      if (!pcm16 && !f32) {
        why = "only 16-bit PCM and 32-bit float are read";
        return false;
      }
      const size_t frame = static_cast<size_t>(channels) * (bits / 8);
      const size_t frames = size / frame;
      out.assign(frames, 0.0f);
      for (size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (uint16_t c = 0; c < channels; ++c) {
          const unsigned char* p = b.data() + body + i * frame + c * (bits / 8);
          if (pcm16) {
            sum += static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
          } else {
            float v;
            std::memcpy(&v, p, sizeof v);
            sum += v;
          }
        }
        out[i] = sum / channels;
      }
      return true;
    }
    pos = body + size + (size & 1);
  }
  why = "no data chunk";
  return false;
}

bool set_whisper_field(transcribe_whisper_run_ext& e, std::vector<int32_t>& ids, std::string& prompt,
                       const std::string& arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
  char* end = nullptr;
  auto number = [&](double& out) {
    out = std::strtod(value.c_str(), &end);
    return !value.empty() && end != nullptr && *end == '\0';
  };
  double v = 0;
  if (key == "initial_prompt") {
    prompt = value;
    return true;
  }
  if (key == "prompt_tokens") {
    ids.clear();
    const char* p = value.c_str();
    while (*p != '\0') {
      const long id = std::strtol(p, &end, 10);
      if (end == p) return false;
      ids.push_back(static_cast<int32_t>(id));
      p = *end == ',' ? end + 1 : end;
      if (*end != ',' && *end != '\0') return false;
    }
    return true;
  }
  if (!number(v)) return false;
  using Ext = transcribe_whisper_run_ext;
  static constexpr std::pair<std::string_view, float Ext::*> kFloatFields[] = {
      {"temperature", &Ext::temperature},
      {"temperature_increment", &Ext::temperature_increment},
      {"compression_ratio_threshold", &Ext::compression_ratio_threshold},
      {"logprob_threshold", &Ext::logprob_threshold},
      {"no_speech_threshold", &Ext::no_speech_threshold},
      {"max_initial_timestamp", &Ext::max_initial_timestamp},
  };
  for (const auto& [name, field] : kFloatFields) {
    if (key != name) continue;
    e.*field = static_cast<float>(v);
    return true;
  }
  if (key == "prompt_condition")
    e.prompt_condition = static_cast<int32_t>(v);
  else if (key == "condition_on_prev_tokens")
    e.condition_on_prev_tokens = v != 0 ? 1 : 0;
  else if (key == "max_prompt_tokens")
    e.max_prompt_tokens = static_cast<int32_t>(v);
  else if (key == "seed")
    e.seed = static_cast<uint32_t>(v);
  else
    return false;
  return true;
}

// One result list as a JSON array: entry i read into a zeroed record by `get`, its fields before the text
// written by `head`. An entry the library refuses is left out.
template <typename Info, typename Head>
std::string entries_json(const transcribe_session* s, int32_t count,
                         transcribe_status (*get)(const transcribe_session*, int32_t, Info*), Head head) {
  std::string out = "[";
  for (int32_t i = 0; i < count; ++i) {
    Info e;
    std::memset(&e, 0, sizeof e);
    e.struct_size = sizeof e;
    if (get(s, i, &e) != TRANSCRIBE_OK) continue;
    char buf[160];
    head(buf, sizeof buf, out.size() > 1 ? "," : "", e);
    out += buf + json(e.text) + "}";
  }
  return out + "]";
}

std::string segments_json(const transcribe_session* s) {
  return entries_json(s, transcribe_result_segment_count(s), transcribe_result_segment,
                      [](char* buf, size_t n, const char* sep, const transcribe_segment_info& seg) {
                        std::snprintf(buf, n, "%s{\"start_ms\":%lld,\"end_ms\":%lld,\"speaker\":%d,\"text\":", sep,
                                      static_cast<long long>(seg.start_ms), static_cast<long long>(seg.end_ms),
                                      seg.speaker);
                      });
}

std::string tokens_json(const transcribe_session* s) {
  return entries_json(
      s, transcribe_result_token_count(s), transcribe_result_token,
      [](char* buf, size_t n, const char* sep, const transcribe_token_info& t) {
        std::snprintf(buf, n,
                      "%s{\"id\":%d,\"p\":%.4f,\"start_ms\":%lld,\"end_ms\":%lld,\"segment\":%d,\"word\":%d,\"text\":",
                      sep, t.id, static_cast<double>(t.p), static_cast<long long>(t.start_ms),
                      static_cast<long long>(t.end_ms), t.segment, t.word);
      });
}

std::string words_json(const transcribe_session* s) {
  return entries_json(
      s, transcribe_result_word_count(s), transcribe_result_word,
      [](char* buf, size_t n, const char* sep, const transcribe_word_info& w) {
        std::snprintf(
            buf, n,
            "%s{\"start_ms\":%lld,\"end_ms\":%lld,\"segment\":%d,\"first_token\":%d,\"n_tokens\":%d,\"text\":", sep,
            static_cast<long long>(w.start_ms), static_cast<long long>(w.end_ms), w.segment, w.first_token, w.n_tokens);
      });
}

// The feature bits the model reports, by name.
std::string features_json(const transcribe_model* m) {
  static const std::pair<const char*, uint64_t> kFeatures[] = {
      {"pnc", TRANSCRIBE_FEATURE_PNC},
      {"itn", TRANSCRIBE_FEATURE_ITN},
      {"diarization", TRANSCRIBE_FEATURE_DIARIZATION},
      {"vocabulary", TRANSCRIBE_FEATURE_VOCABULARY},
      {"context_prompt", TRANSCRIBE_FEATURE_CONTEXT_PROMPT},
      {"instruct", TRANSCRIBE_FEATURE_INSTRUCT},
      {"transcript_prefix", TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX},
  };
  std::string out = "[";
  for (const auto& [name, bit] : kFeatures) {
    if (transcribe_model_supports(m, bit) == 0) continue;
    if (out.size() > 1) out += ",";
    out += json(name);
  }
  return out + "]";
}

void append_turn(std::string& out, int64_t start_ms, int64_t end_ms, int32_t speaker) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s{\"start_ms\":%lld,\"end_ms\":%lld,\"speaker\":%d}", out.size() > 1 ? "," : "",
                static_cast<long long>(start_ms), static_cast<long long>(end_ms), speaker);
  out += buf;
}

std::string speaker_turns_json(const transcribe_session* s) {
  std::string out = "[";
  for (int32_t i = 0; i < transcribe_result_speaker_turn_count(s); ++i) {
    transcribe_speaker_turn_info t;
    transcribe_info32_init(&t);
    if (transcribe_result_speaker_turn(s, i, &t) == TRANSCRIBE_OK) append_turn(out, t.start_ms, t.end_ms, t.speaker);
  }
  return out + "]";
}

// The speaker turns of a probability matrix: per speaker, in time order, every run of frames above one half,
// from its first frame to the first frame after it, rounded to whole milliseconds.
std::string turns_json(const float* p, int32_t frames, int32_t speakers, double hop_ms) {
  std::string out = "[";
  for (int32_t k = 0; p != nullptr && k < speakers; ++k) {
    int32_t open = -1;
    for (int32_t f = 0; f <= frames; ++f) {
      const bool on = f < frames && p[static_cast<size_t>(f) * speakers + k] > 0.5f;
      if (on && open < 0) open = f;
      if (on || open < 0) continue;
      append_turn(out, std::llround(open * hop_ms), std::llround(f * hop_ms), k + 1);
      open = -1;
    }
  }
  return out + "]";
}

// Diarizes each file: frame count, width, hop, the probability rows and the speaker turns.
int diarize_files(transcribe_model* model, const std::vector<const char*>& files, int32_t threads, int latency) {
  transcribe_diarize_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = threads;
  transcribe_diarize_session* s = nullptr;
  const transcribe_status st = transcribe_diarize_session_init(model, &sp, &s);
  std::printf(",\"diarize_session_status\":%d,\"diarize\":[", st);
  transcribe_sortformer_diarize_ext ext;
  transcribe_session_params_init(&ext);
  ext.tag = TRANSCRIBE_TAG('S', 'F', 'D', 'R');
  ext.latency_mode = static_cast<uint32_t>(latency);
  transcribe_diarize_params dp{};
  dp.struct_size = sizeof dp;
  dp.ext = latency >= 0 ? &ext : nullptr;
  for (size_t i = 0; i < files.size() && st == TRANSCRIBE_OK; ++i) {
    std::vector<float> audio;
    int32_t rate = 0;
    std::string why;
    transcribe_status r = TRANSCRIBE_ERR_INVALID_ARG;
    if (!read_wav(files[i], audio, rate, why)) {
      std::fprintf(stderr, "transcribe_cli: %s: %s\n", files[i], why.c_str());
    } else if (rate != 16000) {
      std::fprintf(stderr, "transcribe_cli: %s: sample rate %d, the diarizer takes 16000\n", files[i], rate);
    } else {
      r = transcribe_diarize_run(s, audio.data(), static_cast<int32_t>(audio.size()), &dp);
    }
    transcribe_diarize_result res;
    transcribe_session_params_init(&res);
    transcribe_diarize_result_info(s, &res);
    std::printf("%s{\"file\":%s,\"status\":%d,\"n_frames\":%d,\"n_speakers\":%d,\"frame_hop_ms\":%g,\"probs\":[",
                i > 0 ? "," : "", json(files[i]).c_str(), r, res.n_frames, res.n_speakers, res.frame_hop_ms);
    const float* p = transcribe_diarize_probs(s);
    for (int32_t f = 0; p != nullptr && f < res.n_frames; ++f) {
      std::printf("%s[", f > 0 ? "," : "");
      for (int32_t k = 0; k < res.n_speakers; ++k)
        std::printf("%s%.4f", k > 0 ? "," : "", p[static_cast<size_t>(f) * res.n_speakers + k]);
      std::printf("]");
    }
    std::printf("],\"speaker_turns\":%s}", turns_json(p, res.n_frames, res.n_speakers, res.frame_hop_ms).c_str());
  }
  std::printf("]");
  transcribe_diarize_session_free(s);
  return st == TRANSCRIBE_OK ? 0 : 1;
}

constexpr const char* kUsage =
    "usage: transcribe_cli MODEL [--caps] [--batch] [--language L] [--target-language L] "
    "[--task T] [--prompt T] [--vocab T]... [--prefix T] [--timestamps N] [--pnc N] [--diarize N] [--itn N] "
    "[--keep-special] [--n-ctx N] [--threads N] [--whisper KEY=VALUE]... [--latency N] [--stream CHUNK_MS "
    "[--stream-history N] [--msst-interval MS] [--vrst-delay N] [--vrst-interval MS]] AUDIO.wav...\n"
    "       transcribe_cli --help\n";

// A usage error: why, then the usage, on stderr; exit status 2.
int usage(const char* why) {
  std::fprintf(stderr, "transcribe_cli: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc < 2) return usage("no model");
  // An option where the model belongs is a mistake in the call, not a file name.
  if (argv[1][0] == '-') return usage((std::string("the model path comes first, not ") + argv[1]).c_str());
  transcribe_log_set_callback(&log_line, nullptr);
  const char* model_path = argv[1];
  bool caps_only = false, batch = false;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  bool use_ext = false;
  std::vector<int32_t> prompt_ids;
  std::string initial_prompt, language, target, prompt, prefix;
  std::vector<std::string> vocab;
  int32_t threads = 0, n_ctx = 0, latency = -1;
  // --stream: feeds of CHUNK_MS milliseconds, one JSON line per feed and one for the finalize.
  int32_t stream_ms = 0, stream_history = 0;
  bool use_msst = false;
  transcribe_moonshine_streaming_stream_ext msst;
  transcribe_moonshine_streaming_stream_ext_init(&msst);
  bool use_vrst = false;
  transcribe_voxtral_realtime_stream_ext vrst;
  transcribe_voxtral_realtime_stream_ext_init(&vrst);
  std::vector<const char*> files;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--caps") {
      caps_only = true;
    } else if (a == "--batch") {
      batch = true;
    } else if (a == "--keep-special") {
      rp.keep_special_tokens = 1;
    } else if (a == "--stream" || a == "--stream-history" || a == "--msst-interval" || a == "--vrst-delay" ||
               a == "--vrst-interval") {
      const char* v = value();
      if (v == nullptr) return usage(("missing value for " + a).c_str());
      if (a == "--stream") stream_ms = std::atoi(v);
      if (a == "--stream-history") stream_history = std::atoi(v);
      if (a == "--msst-interval") {
        msst.decode_interval_ms = std::atoi(v);
        use_msst = true;
      }
      if (a == "--vrst-delay" || a == "--vrst-interval") {
        (a == "--vrst-delay" ? vrst.num_delay_tokens : vrst.step_interval_ms) = std::atoi(v);
        use_vrst = true;
      }
      if (a == "--stream" && stream_ms <= 0) return usage("--stream takes a positive chunk length in ms");
    } else if (a == "--language" || a == "--task" || a == "--timestamps" || a == "--threads" || a == "--whisper" ||
               a == "--target-language" || a == "--prompt" || a == "--vocab" || a == "--prefix" || a == "--pnc" ||
               a == "--diarize" || a == "--itn" || a == "--n-ctx" || a == "--latency") {
      const char* v = value();
      if (v == nullptr) return usage(("missing value of " + a).c_str());
      if (a == "--language") language = v;
      if (a == "--target-language") target = v;
      if (a == "--prompt") prompt = v;
      if (a == "--vocab") vocab.emplace_back(v);
      if (a == "--prefix") prefix = v;
      if (a == "--pnc") rp.pnc = std::atoi(v);
      if (a == "--diarize") rp.diarize = std::atoi(v);
      if (a == "--itn") rp.itn = std::atoi(v);
      if (a == "--n-ctx") n_ctx = std::atoi(v);
      if (a == "--latency") latency = std::atoi(v);
      if (a == "--task") rp.task = std::atoi(v);
      if (a == "--timestamps") rp.timestamps = std::atoi(v);
      if (a == "--threads") threads = std::atoi(v);
      if (a == "--whisper") {
        if (!set_whisper_field(ext, prompt_ids, initial_prompt, v))
          return usage((std::string("bad --whisper field ") + v).c_str());
        use_ext = true;
      }
    } else if (!a.empty() && a[0] == '-') {
      return usage(("unknown option " + a).c_str());
    } else {
      files.push_back(argv[i]);
    }
  }
  if (!language.empty()) rp.language = language.c_str();
  if (!target.empty()) rp.target_language = target.c_str();
  if (!prompt.empty()) rp.prompt = prompt.c_str();
  if (!prefix.empty()) rp.transcript_prefix = prefix.c_str();
  std::vector<const char*> vocab_ptrs;
  for (const std::string& v : vocab) vocab_ptrs.push_back(v.c_str());
  if (!vocab_ptrs.empty()) {
    rp.vocabulary = vocab_ptrs.data();
    rp.n_vocabulary = static_cast<int32_t>(vocab_ptrs.size());
  }
  if (use_ext) {
    if (!initial_prompt.empty()) ext.initial_prompt = initial_prompt.c_str();
    if (!prompt_ids.empty()) {
      ext.prompt_tokens = prompt_ids.data();
      ext.n_prompt_tokens = prompt_ids.size();
    }
    rp.ext = &ext;
  }
  transcribe_model* model = nullptr;
  const transcribe_status load = transcribe_model_load_file(model_path, nullptr, &model);
  std::printf("{\"load_status\":%d", load);
  if (load != TRANSCRIBE_OK) {
    std::printf("}\n");
    return 1;
  }
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  transcribe_model_capabilities(model, &caps);
  std::printf(
      ",\"capabilities\":{\"sample_rate\":%d,\"timestamps\":%d,\"lang_detect\":%d,\"translate\":%d,\"streaming\":%d,"
      "\"max_audio_ms\":%lld,\"languages\":%d}",
      caps.sample_rate, caps.timestamps, caps.lang_detect, caps.translate, caps.streaming,
      static_cast<long long>(caps.max_audio_ms), caps.n_languages);
  std::printf(",\"features\":%s", features_json(model).c_str());
  int rc = 0;
  bool streamed = false;
  if (!caps_only && transcribe_model_capabilities(model, &caps) == TRANSCRIBE_ERR_WRONG_ROLE) {
    rc = diarize_files(model, files, threads, latency);
  } else if (!caps_only) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = n_ctx;
    transcribe_session* s = nullptr;
    const transcribe_status st = transcribe_session_init(model, &sp, &s);
    std::printf(",\"session_status\":%d,\"runs\":[", st);
    std::vector<std::vector<float>> audio(files.size());
    std::vector<int> read_ok(files.size(), 0);
    for (size_t i = 0; i < files.size() && st == TRANSCRIBE_OK; ++i) {
      int32_t rate = 0;
      std::string why;
      read_ok[i] = read_wav(files[i], audio[i], rate, why) ? 1 : 0;
      if (read_ok[i] && rate != caps.sample_rate) {
        why = "sample rate " + std::to_string(rate) + " differs from the model's " + std::to_string(caps.sample_rate);
        read_ok[i] = 0;
      }
      if (!read_ok[i]) std::fprintf(stderr, "transcribe_cli: %s: %s\n", files[i], why.c_str());
    }
    if (st == TRANSCRIBE_OK && stream_ms > 0) {
      // The head line ends here; each feed and finalize follows as a line of its own.
      streamed = true;
      std::printf("]}\n");
      for (size_t i = 0; i < files.size(); ++i) {
        if (!read_ok[i]) {
          std::printf("{\"file\":%s,\"status\":%d}\n", json(files[i]).c_str(), TRANSCRIBE_ERR_INVALID_ARG);
          rc = 1;
          continue;
        }
        transcribe_stream_params stp;
        transcribe_session_params_init(&stp);
        stp.ext = use_msst ? static_cast<const void*>(&msst) : use_vrst ? static_cast<const void*>(&vrst) : nullptr;
        stp.history = static_cast<uint32_t>(stream_history);
        const transcribe_status b = transcribe_stream_begin(s, &rp, &stp);
        std::printf("{\"file\":%s,\"begin_status\":%d}\n", json(files[i]).c_str(), b);
        if (b != TRANSCRIBE_OK) {
          rc = 1;
          continue;
        }
        const size_t chunk = static_cast<size_t>(std::max<int64_t>(1, int64_t(stream_ms) * caps.sample_rate / 1000));
        const std::vector<float>& pcm = audio[i];
        for (size_t at = 0;; at += chunk) {
          const bool last = at >= pcm.size();
          transcribe_stream_update u;
          transcribe_segment_init(&u);
          const transcribe_status r =
              last ? transcribe_stream_finalize(s, &u)
                   : transcribe_stream_feed(s, pcm.data() + at, static_cast<int32_t>(std::min(chunk, pcm.size() - at)),
                                            &u);
          transcribe_stream_snapshot snap;
          transcribe_info64_init(&snap);
          transcribe_stream_text(s, &snap);
          std::printf(
              "{\"file\":%s,\"%s\":%d,\"status_name\":%s,\"changed\":%d,\"revision\":%d,\"fed_ms\":%lld,"
              "\"processed_ms\":%lld,\"lag_ms\":%lld,\"committed\":%s,\"tentative\":%s,\"text\":%s}\n",
              json(files[i]).c_str(), last ? "finalize_status" : "feed_status", r,
              json(transcribe_status_name(r)).c_str(), u.changed, u.revision, static_cast<long long>(u.audio_ms),
              static_cast<long long>(u.committed_ms), static_cast<long long>(u.pending_ms),
              json(snap.committed).c_str(), json(snap.tentative).c_str(), json(snap.text).c_str());
          if (r != TRANSCRIBE_OK) rc = 1;
          if (last || r != TRANSCRIBE_OK) break;
        }
        transcribe_stream_reset(s);
      }
    } else if (st == TRANSCRIBE_OK && batch) {
      std::vector<const float*> pcm;
      std::vector<int32_t> n;
      for (size_t i = 0; i < files.size(); ++i) {
        pcm.push_back(read_ok[i] ? audio[i].data() : nullptr);
        n.push_back(read_ok[i] ? static_cast<int32_t>(audio[i].size()) : 0);
      }
      const transcribe_status bst =
          transcribe_run_batch(s, pcm.data(), n.data(), static_cast<int32_t>(files.size()), &rp);
      for (int32_t i = 0; i < transcribe_batch_result_count(s); ++i) {
        std::printf("%s{\"file\":%s,\"status\":%d,\"text\":%s,\"raw_text\":%s,\"segments\":%d}", i > 0 ? "," : "",
                    json(files[static_cast<size_t>(i)]).c_str(), transcribe_batch_result_status(s, i),
                    json(transcribe_batch_result_text(s, i)).c_str(),
                    json(transcribe_batch_result_raw_text(s, i)).c_str(), transcribe_batch_result_segment_count(s, i));
      }
      std::printf("],\"batch_status\":%d", bst);
      if (bst != TRANSCRIBE_OK) rc = 1;
    } else if (st == TRANSCRIBE_OK) {
      for (size_t i = 0; i < files.size(); ++i) {
        const transcribe_status r = read_ok[i]
                                        ? transcribe_run(s, audio[i].data(), static_cast<int32_t>(audio[i].size()), &rp)
                                        : TRANSCRIBE_ERR_INVALID_ARG;
        std::printf(
            "%s{\"file\":%s,\"status\":%d,\"status_name\":%s,\"text\":%s,\"raw_text\":%s,\"language\":%s,"
            "\"segments\":%s,\"speaker_turns\":%s,\"tokens\":%s,\"words\":%s}",
            i > 0 ? "," : "", json(files[i]).c_str(), r, json(transcribe_status_name(r)).c_str(),
            json(transcribe_result_text(s)).c_str(), json(transcribe_result_raw_text(s)).c_str(),
            json(transcribe_result_language(s)).c_str(), segments_json(s).c_str(), speaker_turns_json(s).c_str(),
            tokens_json(s).c_str(), words_json(s).c_str());
      }
      std::printf("]");
    } else {
      std::printf("]");
      rc = 1;
    }
    transcribe_session_free(s);
  }
  if (!streamed) std::printf("}\n");
  transcribe_model_free(model);
  return rc;
}
