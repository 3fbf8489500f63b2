// Our side of the whisper comparison with whisper.cpp (bench/peer/whisper_run drives it).
//
//   whisper_peer_bench write base|turbo f16|q8_0 OUT.bin [STEP FOCUS GAIN]
//                                                         one random model in whisper.cpp's .bin layout whose
//                                                         greedy choices lead their runner-up by half a ranking
//                                                         step or more (bench/README.md); STEP, FOCUS and GAIN
//                                                         set the step and the cross attention's sharpness and
//                                                         loudness for trying other trade-offs
//   whisper_peer_bench run MODEL.bin AUDIO.wav THREADS [step]  one greedy run ("step": the reusable step graph), no fallback, no timestamps; prints
//                                                         encoder ms, decode ms and tokens, whole-run ms, the
//                                                         process's peak RSS, then one line per window with
//                                                         its first mel frame, frame count and token ids
#include <array>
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

constexpr float kMarginStep = 24.0f;
constexpr float kCrossFocus = 1.0f;
constexpr float kCrossGain = 1.0f;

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

int write(const std::string& shape, const std::string& type, const char* out, float step, float focus, float gain) {
  vory::testing::WhisperBin b;
  b.n_vocab = shape == "turbo" ? 51866 : 51865;
  vory::testing::TinyWhisper& m = b.model;
  m.scripted = false;
  // Every other row short, so greedy choice stays among the 16 favoured rows; each position ranks those a
  // step apart, so the choice leads its runner-up by far more than F16 or Q8_0 rounding moves a logit, and the
  // blocks (the audio through the cross attention, and the earlier tokens) change the choice where their share
  // outweighs a step.
  m.embedding_scale = 0.001f;
  m.margin_step = step;
  // End-of-text at input position 200, the 197th choice after the four prompt tokens: before whisper.cpp's
  // limit of 220 tokens a window (a window that reaches the limit counts as failed there and gives no text).
  m.end_position = 200;
  m.cross_focus = focus;
  m.cross_gain = gain;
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
  // The GPU-class device's paths, through the device-kind override (the CPU takes the same reusable step graph
  // while flash decoding is on).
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
  // Of decode_ms, the host's choice of each token from its logits (suppression, greedy pick, log-probability),
  // which whisper.cpp reports apart as its sample time.
  const double sample = static_cast<double>(ws->perf[11].us + ws->perf[16].us) / 1000.0;
  std::printf("encoder_ms=%.1f decode_ms=%.1f decode_tokens=%d whole_ms=%.1f rss_mib=%ld windows=%d sample_ms=%.1f\n",
              enc, dec, steps, whole, peak_rss_mib(), static_cast<int>(ws->windows.size()), sample);
  std::printf("buckets_ms=");
  for (int i = 0; i < transcribe::whisper::kPerfBuckets; ++i)
    std::printf("%s%.1f/%d", i ? "," : "", static_cast<double>(ws->perf[i].us) / 1000.0, ws->perf[i].count);
  std::printf("\n");
  // One line per window, so the script compares window by window: its smallest lead of a choice over the
  // runner-up, and how many choices differ from what the positions' rankings alone would pick (the steps the
  // audio and the earlier tokens decided).
  vory::testing::TinyWhisper shape;
  const int32_t prompt = ws->windows.empty() ? 0 : 4;  // start, language, task, no-timestamps
  for (const auto& w : ws->windows) {
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < w.n_tokens; ++i) {
      transcribe_token_info t{};
      transcribe_segment_init(&t);
      transcribe_result_token(s, w.first_token + i, &t);
      ids.push_back(t.id);
    }
    int decided = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] >= 50257) continue;  // end-of-text and the specials, which the rankings do not place
      const std::array<int32_t, 16> rank =
          vory::testing::whisper_favoured_ranks(shape, prompt - 1 + static_cast<int32_t>(i));
      const int32_t prev = i == 0 ? -1 : ids[i - 1] - vory::testing::kWhisperFavouredFirst;
      int32_t best = 0;
      for (int32_t k = 1; k < 16; ++k) {
        const float vk = static_cast<float>(rank[static_cast<size_t>(k)]) + (k == prev ? 0.5f : 0.0f);
        const float vb = static_cast<float>(rank[static_cast<size_t>(best)]) + (best == prev ? 0.5f : 0.0f);
        if (vk > vb) best = k;
      }
      decided += ids[i] != vory::testing::kWhisperFavouredFirst + best;
    }
    std::printf("window seek=%d frames=%d min_margin=%.3f blocks_decided=%d tokens=", w.seek, w.frames,
                static_cast<double>(w.min_margin), decided);
    for (size_t i = 0; i < ids.size(); ++i) std::printf("%s%d", i ? "," : "", ids[i]);
    std::printf("\n");
  }
  transcribe_session_free(s);
  transcribe_model_free(model);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 8) && std::string(argv[1]) == "write")
    return write(argv[2], argv[3], argv[4], argc == 8 ? std::stof(argv[5]) : kMarginStep,
                 argc == 8 ? std::stof(argv[6]) : kCrossFocus, argc == 8 ? std::stof(argv[7]) : kCrossGain);
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "run")
    return run(argv[2], argv[3], std::atoi(argv[4]), argc == 6 && std::string(argv[5]) == "step");
  std::fprintf(stderr,
               "usage: whisper_peer_bench write base|turbo f16|q8_0 OUT.bin | run MODEL.bin AUDIO.wav THREADS\n");
  return 2;
}
