// Our side of the whisper comparison with whisper.cpp (bench/peer/whisper_run drives it).
//
//   whisper_peer_bench write base|turbo f16|q8_0 OUT.bin   one random model in whisper.cpp's .bin layout; 16
//                                                         text-token rows of the embedding are drawn longer so
//                                                         greedy argmax falls among them with clear margins, the
//                                                         whole embedding short so no token repeats itself
//   whisper_peer_bench run MODEL.bin AUDIO.wav THREADS [step]  one greedy run ("step": the reusable step graph), no fallback, no timestamps; prints
//                                                         encoder ms, decode ms and tokens, whole-run ms, the
//                                                         process's peak RSS, then one line per window with
//                                                         its first mel frame, frame count and token ids
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arch/whisper/whisper.h"
#include "transcribe.h"
#include "vory/testing/whisper_model_builders.h"

namespace {

std::vector<float> read_wav(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t len = 0;
    std::memcpy(&len, &bytes[at + 4], 4);
    if (std::memcmp(&bytes[at], "data", 4) == 0) {
      std::vector<float> out(len / 2);
      for (size_t i = 0; i < out.size(); ++i) {
        int16_t v = 0;
        std::memcpy(&v, &bytes[at + 8 + 2 * i], 2);
        out[i] = static_cast<float>(v) / 32768.0f;
      }
      return out;
    }
    at += 8 + len;
  }
  return {};
}

long peak_rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

int write(const std::string& shape, const std::string& type, const char* out) {
  vory::testing::WhisperBin b;
  b.n_vocab = shape == "turbo" ? 51866 : 51865;
  vory::testing::TinyWhisper& m = b.model;
  m.scripted = false;
  // Short rows let the audio and the position, not the last token's own row, steer greedy choice; the
  // favoured rows 8 times longer than the rest keep it among them with clear margins.
  m.embedding_scale = 0.001f;
  m.favoured_scale = 8.0f;
  m.quiet_specials = true;
  m.dec_positions = 448;
  m.enc_positions = 1500;
  if (shape == "turbo") {
    m.d = 1280, m.heads = 20, m.enc_layers = 32, m.dec_layers = 4, m.mels = 128;
  } else {
    m.d = 512, m.heads = 8, m.enc_layers = 6, m.dec_layers = 6, m.mels = 80;
  }
  b.ftype = type == "q8_0" ? 7 : type == "f32" ? 0 : 1;
  vory::testing::write_whisper_bin(out, b);
  return 0;
}

int run(const char* model_path, const char* wav, int threads, bool step_graph) {
  const std::vector<float> pcm = read_wav(wav);
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(model_path, nullptr, &model) != TRANSCRIBE_OK) return 1;
  // The reusable step graph the family keeps for GPU-class devices, through the device-kind override.
  if (step_graph) static_cast<transcribe::whisper::WhisperModel*>(model)->device_kind = transcribe::kDeviceGpu;
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_OK) return 1;
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  p.language = "en";
  transcribe_whisper_run_ext e{};
  transcribe_whisper_run_ext_init(&e);
  e.temperature_increment = 0.0f;
  e.condition_on_prev_tokens = 0;  // each window decoded on its own, as the peer's -mc 0
  p.ext = &e;
  const auto t0 = std::chrono::steady_clock::now();
  const int st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  const double whole = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (st != TRANSCRIBE_OK) return st;
  const auto* ws = static_cast<const transcribe::whisper::WhisperSession*>(s);
  double enc = 0, dec = 0;
  // The cross-attention projection counts as encoder work, as whisper.cpp counts it.
  for (int i = 0; i <= 6; ++i) enc += static_cast<double>(ws->perf[i].us) / 1000.0;
  for (int i = 7; i <= 24; ++i) dec += static_cast<double>(ws->perf[i].us) / 1000.0;
  const int steps = ws->perf[14].count + ws->perf[9].count;
  std::printf("encoder_ms=%.1f decode_ms=%.1f decode_tokens=%d whole_ms=%.1f rss_mib=%ld windows=%d\n", enc, dec, steps,
              whole, peak_rss_mib(), static_cast<int>(ws->windows.size()));
  std::printf("buckets_ms=");
  for (int i = 0; i < transcribe::whisper::kPerfBuckets; ++i)
    std::printf("%s%.1f/%d", i ? "," : "", static_cast<double>(ws->perf[i].us) / 1000.0, ws->perf[i].count);
  std::printf("\n");
  // One line per window, so the script compares window by window.
  for (const auto& w : ws->windows) {
    std::printf("window seek=%d frames=%d tokens=", w.seek, w.frames);
    for (int32_t i = 0; i < w.n_tokens; ++i) {
      transcribe_token_info t{};
      transcribe_segment_init(&t);
      transcribe_result_token(s, w.first_token + i, &t);
      std::printf("%s%d", i ? "," : "", t.id);
    }
    std::printf("\n");
  }
  transcribe_session_free(s);
  transcribe_model_free(model);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "write") return write(argv[2], argv[3], argv[4]);
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "run")
    return run(argv[2], argv[3], std::atoi(argv[4]), argc == 6 && std::string(argv[5]) == "step");
  std::fprintf(stderr,
               "usage: whisper_peer_bench write base|turbo f16|q8_0 OUT.bin | run MODEL.bin AUDIO.wav THREADS\n");
  return 2;
}
