// The streaming moonshine stream at the base shape (416 wide, 8 encoder and 8 decoder layers of 8 heads,
// feed-forward 1664, frame_len 80, windows (16, 4) per layer, 32768 tokens, 448 positions), F16 random
// weights written by the shared builder and loaded through the library, CPU backend with 2 threads.
//
// Speech-like audio goes in as 100 ms feeds until the stream reaches max_positions frames (448 frames of
// 20 ms: 8.96 s); decodes happen at the default 240 ms interval. Random weights never choose end-of-stream,
// so every decode runs to its token budget or the repetition guard: the worst case of a decode. Reported per
// stream: the slowest decoding feed, the median one and the last one before the cap (goal: each within
// 240 ms, the interval they must keep up with), the encoding share of a feed, how many tokens came from
// passes over a draft, and the peak resident memory. The stream then goes on to one hour of 100 ms feeds:
// the resident memory after the first minute and at the hour (goal: within 5 %). The Plain variant decodes
// token by token without a draft.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <memory>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "bench_support.h"
#include "core.h"
#include "vory/testing/moonshine_streaming_model_builders.h"

namespace {

using namespace transcribe;

struct Loaded {
  transcribe_model* model = nullptr;
  std::filesystem::path path;
  ~Loaded() {
    transcribe_model_free(model);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

transcribe_model* base_model() {
  static std::unique_ptr<Loaded> slot;
  if (!slot) {
    slot = std::make_unique<Loaded>();
    slot->path =
        std::filesystem::temp_directory_path() / ("moonshine-streaming-bench-" + std::to_string(getpid()) + ".gguf");
    vory::testing::TinyMoonshineStreaming s;
    s.scripted = false;
    s.enc_d = s.dec_d = 416;
    s.enc_heads = s.dec_heads = 8;
    s.enc_head_dim = 52;
    s.enc_layers = s.dec_layers = 8;
    s.enc_ffn = s.dec_ffn = 1664;
    s.frame_len = 80;
    s.vocab = 32768;
    s.max_positions = 448;
    s.matrix_type = GGML_TYPE_F16;
    vory::testing::moonshine_streaming_builder(s).write(slot->path);
    log_set_callback(&transcribe_bench::quiet_log, nullptr);
    if (transcribe_model_load_file(slot->path.c_str(), nullptr, &slot->model) != TRANSCRIBE_OK) std::abort();
  }
  return slot->model;
}

void decode_interval(benchmark::State& state, bool draft) {
  transcribe_model* model = base_model();
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  transcribe_session* s = nullptr;
  if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_OK) std::abort();
  const std::vector<float> audio = transcribe_bench::bursts_over_noise(16000 * 10);
  double worst_ms = 0, last_ms = 0, median_ms = 0, encode_share = 0, rss_minute = 0, rss_hour = 0;
  std::vector<double> decode_ms;
  int decodes = 0;
  int64_t taken = 0, stepped = 0;
  for (auto _ : state) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    transcribe_stream_params stp;
    transcribe_session_params_init(&stp);
    if (transcribe_stream_begin(s, &rp, &stp) != TRANSCRIBE_OK) std::abort();
    auto* ms = static_cast<moonshine_streaming::MoonshineStreamingSession*>(s);
    ms->use_draft = draft;
    worst_ms = last_ms = 0;
    decodes = 0;
    decode_ms.clear();
    taken = stepped = 0;
    int64_t enc_us = 0, all_us = 0;
    for (size_t at = 0; at + 1600 <= audio.size() && !ms->input_capped; at += 1600) {
      const int32_t decoded = ms->decoded_frames;
      const int64_t e0 = ms->encoder_us;
      const auto t0 = std::chrono::steady_clock::now();
      transcribe_stream_update u;
      transcribe_segment_init(&u);
      if (transcribe_stream_feed(s, audio.data() + at, 1600, &u) != TRANSCRIBE_OK) std::abort();
      const double ms_taken = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      enc_us += ms->encoder_us - e0;
      all_us += static_cast<int64_t>(ms_taken * 1000);
      if (ms->decoded_frames != decoded) {
        ++decodes;
        worst_ms = std::max(worst_ms, ms_taken);
        last_ms = ms_taken;
        decode_ms.push_back(ms_taken);
        taken += ms->draft_taken;
        stepped += ms->decode_steps;
      }
    }
    if (!decode_ms.empty()) {
      std::sort(decode_ms.begin(), decode_ms.end());
      median_ms = decode_ms[decode_ms.size() / 2];
    }
    encode_share = all_us > 0 ? static_cast<double>(enc_us) / static_cast<double>(all_us) : 0;
    // The rest of the hour: 36000 feeds in all, the audio reused.
    for (int feed = static_cast<int>(ms->stream_clock_us / 100000); feed < 36000; ++feed) {
      const size_t at = (static_cast<size_t>(feed) * 1600) % (audio.size() - 1600);
      transcribe_stream_update u;
      transcribe_segment_init(&u);
      if (transcribe_stream_feed(s, audio.data() + at, 1600, &u) != TRANSCRIBE_OK) std::abort();
      if (feed == 600) rss_minute = transcribe_bench::resident_mib();
    }
    rss_hour = transcribe_bench::resident_mib();
    transcribe_stream_update u;
    transcribe_segment_init(&u);
    if (transcribe_stream_finalize(s, &u) != TRANSCRIBE_OK) std::abort();
    transcribe_stream_reset(s);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["worst_decode_feed_ms"] = worst_ms;
  state.counters["last_decode_feed_ms"] = last_ms;
  state.counters["median_decode_feed_ms"] = median_ms;
  state.counters["decodes"] = decodes;
  // Tokens of the interval decodes predicted by a pass over a draft without a pass of their own, and the
  // passes the decodes ran after their first.
  state.counters["drafted_tokens"] = static_cast<double>(taken);
  state.counters["later_passes"] = static_cast<double>(stepped);
  state.counters["encoder_share"] = encode_share;
  state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["rss_at_1min_mib"] = rss_minute;
  state.counters["rss_at_1h_mib"] = rss_hour;
  transcribe_session_free(s);
}
void BM_MoonshineStreamingDecodeInterval(benchmark::State& state) { decode_interval(state, true); }
BENCHMARK(BM_MoonshineStreamingDecodeInterval)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same stream with every decode token by token (no draft): what the decoder pass's step costs alone.
void BM_MoonshineStreamingDecodeIntervalPlain(benchmark::State& state) { decode_interval(state, false); }
BENCHMARK(BM_MoonshineStreamingDecodeIntervalPlain)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
