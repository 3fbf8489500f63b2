// The sortformer diarizer at the streaming 4-speaker shape (17 conformer layers of 512 with 8 heads, ff 2048,
// kernel 9, 256 subsampling channels, 128 mel bins; 18 post-norm transformer layers of 192 with 8 heads, ff
// 768), Q8_0 encoder matrices, random weights, streamed with the "high_latency" geometry (chunks of 124
// frames, FIFO 124, speaker cache 188).
//
// BM_SortformerDiarize/{seconds}/{threads}: one transcribe_diarize_run over that much audio. "rtf" is wall
// time over audio time; "ms_per_chunk" the wall time over the number of chunks, which stays flat along the
// audio when the speaker cache and FIFO bound each chunk's inference; "peak_rss_mib" the resident high-water
// mark.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "transcribe.h"
#include "vory/testing/sortformer_model_builders.h"

namespace {

const std::filesystem::path& model_path() {
  static const std::filesystem::path path = [] {
    vory::testing::TinySortformer s;
    s.d = 512;
    s.heads = 8;
    s.dff = 2048;
    s.kernel = 9;
    s.channels = 256;
    s.mels = 128;
    s.layers = 17;
    s.tf_d = 192;
    s.tf_heads = 8;
    s.tf_dff = 768;
    s.tf_layers = 18;
    s.chunk_len = 124;
    s.fifo_len = 124;
    s.spkcache_len = 188;
    s.update_period = 124;
    s.matrix_type = GGML_TYPE_Q8_0;
    const std::filesystem::path p = std::filesystem::temp_directory_path() / "sortformer_bench_4spk.gguf";
    vory::testing::sortformer_builder(s).write(p);
    return p;
  }();
  return path;
}

long peak_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_SortformerDiarize(benchmark::State& state) {
  transcribe_log_set_callback(&transcribe_bench::quiet_log, nullptr);
  const int64_t seconds = state.range(0);
  transcribe_model* m = nullptr;
  if (transcribe_model_load_file(model_path().c_str(), nullptr, &m) != TRANSCRIBE_OK) {
    state.SkipWithError("load failed");
    return;
  }
  transcribe_diarize_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = static_cast<int32_t>(state.range(1));
  transcribe_diarize_session* s = nullptr;
  transcribe_diarize_session_init(m, &sp, &s);
  const std::vector<float> pcm = transcribe_bench::bursts_over_noise(seconds * 16000);
  double wall = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_diarize_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) != TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
      break;
    }
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double chunks = std::ceil(static_cast<double>(seconds) * 12.5 / 124.0);
  state.counters["rtf"] = wall / static_cast<double>(seconds);
  state.counters["ms_per_chunk"] = wall * 1000.0 / chunks;
  state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  transcribe_diarize_session_free(s);
  transcribe_model_free(m);
}
BENCHMARK(BM_SortformerDiarize)
    ->Args({60, 4})
    ->Args({240, 4})
    ->Args({3600, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
