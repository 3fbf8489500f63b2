// Long-run check of one whisper session: many runs on the same session, alternating a short input, one just
// under a window and a long one of several windows, each compared with what a fresh session gives for the
// same input, while the process's resident memory is watched. A correctness run, not a timing.
//
//   whisper_soak [RUNS [THREADS [MODEL]]]
//
// RUNS defaults to 1000 and THREADS to 4. Without MODEL the program writes a small random model (every
// weight drawn, so the audio decides the tokens) into a temporary folder; with MODEL it loads that file (a
// GGUF or a whisper.cpp .bin). The audio is a fixed mix of tones and noise. Greedy decoding with the default
// temperature fallback and a fixed seed, so a fresh session's result is reproducible.
//
// Prints one line per reference, the resident memory after the first cycle of inputs and at the end (and
// at every power of ten), and "soak: ok" or the first run that differed; exits 1 on any difference.
// Environment: SOAK_EVERY (set: the memory after every run), SOAK_FRESH (every how many runs a fresh session
// checks the reference again; 100). A fresh session's own memory shows in the figures after its run.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "transcribe.h"
#include "vory/testing/whisper_model_builders.h"

namespace {

struct Result {
  int status = 0;
  std::string text, raw;
  std::vector<int32_t> tokens;
  std::vector<std::string> segments;  // "start end text"
  bool operator==(const Result&) const = default;
};

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A fixed mix: tones that move every half second over quiet noise, so windows differ from one another.
std::vector<float> audio(double seconds) {
  const auto n = static_cast<size_t>(seconds * 16000.0);
  std::vector<float> pcm(n);
  uint32_t x = 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    const double f = 200.0 + 150.0 * static_cast<double>((i / 8000) % 7);
    const double noise = (static_cast<double>(x >> 8) / 16777216.0 - 0.5) * 0.05;
    pcm[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * f * t) + noise);
  }
  return pcm;
}

Result run_once(transcribe_session* s, const std::vector<float>& pcm) {
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  p.language = "en";
  transcribe_whisper_run_ext e{};
  transcribe_whisper_run_ext_init(&e);
  e.seed = 20261217u;  // the fallback's sampling, when a window needs it, is then reproducible
  p.ext = &e;
  Result r;
  r.status = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  if (r.status != TRANSCRIBE_OK) return r;
  r.text = transcribe_result_text(s);
  r.raw = transcribe_result_raw_text(s);
  for (int32_t i = 0; i < transcribe_result_token_count(s); ++i) {
    transcribe_token_info t{};
    transcribe_segment_init(&t);
    transcribe_result_token(s, i, &t);
    r.tokens.push_back(t.id);
  }
  for (int32_t i = 0; i < transcribe_result_segment_count(s); ++i) {
    transcribe_segment_info g{};
    transcribe_capabilities_init(&g);  // the 56-byte initialiser
    transcribe_result_segment(s, i, &g);
    r.segments.push_back(std::to_string(g.start_ms) + " " + std::to_string(g.end_ms) + " " +
                         (g.text != nullptr ? g.text : ""));
  }
  return r;
}

transcribe_session* open_session(transcribe_model* m, int threads) {
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  return transcribe_session_init(m, &sp, &s) == TRANSCRIBE_OK ? s : nullptr;
}

Result fresh(transcribe_model* m, int threads, const std::vector<float>& pcm) {
  transcribe_session* s = open_session(m, threads);
  Result r;
  r.status = -1;
  if (s == nullptr) return r;
  r = run_once(s, pcm);
  transcribe_session_free(s);
  return r;
}

std::filesystem::path write_model(const std::filesystem::path& dir) {
  vory::testing::TinyWhisper m;
  m.scripted = false;
  m.d = 64, m.heads = 2, m.ffn = 128, m.enc_layers = 2, m.dec_layers = 2, m.mels = 80;
  m.enc_positions = 1500;
  m.dec_positions = 448;
  // A small ranking step against a loud cross attention, so the audio decides many choices (a stale cache
  // or encoder output would show), and end-of-text after some sixty tokens a window.
  m.embedding_scale = 0.001f;
  m.margin_step = 2.0f;
  m.end_position = 64;
  m.quiet_specials = true;
  m.cross_gain = 8.0f;
  m.cross_focus = 4.0f;
  const std::filesystem::path path = dir / "soak.gguf";
  vory::testing::whisper_gguf_builder(m).write(path);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  std::filesystem::path dir;
  std::string model_path;
  if (argc > 3) {
    model_path = argv[3];
  } else {
    dir = std::filesystem::temp_directory_path() / ("whisper-soak-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    model_path = write_model(dir).string();
  }
  if (runs < 1 || threads < 1) {
    std::fprintf(stderr, "usage: whisper_soak [RUNS [THREADS [MODEL]]]\n");
    return 2;
  }
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(model_path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
    std::fprintf(stderr, "whisper_soak: cannot load %s\n", model_path.c_str());
    return 2;
  }
  const double lengths[3] = {5.0, 29.9, 95.0};
  std::vector<std::vector<float>> inputs;
  std::vector<Result> refs;
  for (double len : lengths) {
    inputs.push_back(audio(len));
    refs.push_back(fresh(model, threads, inputs.back()));
    const Result& r = refs.back();
    std::printf("reference %.1f s: status %d, %zu tokens, %zu segments, \"%.80s\"\n", len, r.status, r.tokens.size(),
                r.segments.size(), r.text.c_str());
    if (r.status != TRANSCRIBE_OK || r.tokens.empty()) {
      std::printf("soak: the reference run of %.1f s failed or decoded nothing\n", len);
      return 1;
    }
  }
  transcribe_session* s = open_session(model, threads);
  if (s == nullptr) return 2;
  const int fresh_every = std::getenv("SOAK_FRESH") != nullptr ? std::atoi(std::getenv("SOAK_FRESH")) : 100;
  long first_cycle = 0, peak = 0;
  int bad = 0;
  for (int i = 1; i <= runs; ++i) {
    const size_t which = static_cast<size_t>(i - 1) % 3;
    const Result r = run_once(s, inputs[which]);
    if (!(r == refs[which])) {
      if (bad == 0)
        std::printf("soak: run %d (%.1f s) differs from a fresh session: status %d, %zu tokens against %zu\n", i,
                    lengths[which], r.status, r.tokens.size(), refs[which].tokens.size());
      ++bad;
    }
    // Every hundredth run a fresh session again, so a reference that drifted would show too.
    if (i % fresh_every == 0 && !(fresh(model, threads, inputs[which]) == refs[which])) {
      std::printf("soak: a fresh session at run %d (%.1f s) no longer gives the reference\n", i, lengths[which]);
      ++bad;
    }
    const long rss = rss_kib();
    if (i == 3) first_cycle = rss;
    if (i > 3 && rss > peak) peak = rss;
    bool decade = false;
    for (int p = 1; p <= i; p *= 10) decade = decade || p == i;
    if (decade || i == 3 || i == runs || std::getenv("SOAK_EVERY") != nullptr)
      std::printf("run %d: rss %ld KiB\n", i, rss);
    std::fflush(stdout);
  }
  transcribe_session_free(s);
  transcribe_model_free(model);
  if (!dir.empty()) std::filesystem::remove_all(dir);
  std::printf("rss after the first cycle %ld KiB, highest after it %ld KiB (%+ld KiB)\n", first_cycle, peak,
              peak > 0 ? peak - first_cycle : 0);
  if (bad > 0) {
    std::printf("soak: %d of %d runs differed\n", bad, runs);
    return 1;
  }
  std::printf("soak: ok, %d runs equal to fresh sessions\n", runs);
  return 0;
}
