// The sortformer diarizer at the streaming 4-speaker shape (17 conformer layers of 512 with 8 heads, ff 2048,
// kernel 9, 256 subsampling channels, 128 mel bins; 18 post-norm transformer layers of 192 with 8 heads, ff
// 768), Q8_0 encoder matrices, random weights, streamed with the "high_latency" geometry (chunks of 124
// frames, FIFO 124, speaker cache 188).
//
// BM_SortformerDiarize/{seconds}/{threads}: one transcribe_diarize_run over that much audio. "rtf" is wall
// time over audio time; "ms_per_chunk" the wall time over the number of chunks, which stays flat along the
// audio when the speaker cache and FIFO bound each chunk's inference; "peak_rss_mib" the resident high-water
// mark. From the stream's own per-chunk timings: "start_ms", "middle_ms" and "end_ms" are the mean chunk time
// over ten chunks at the start (after the first, which fills the memories), the middle and the end, and
// "end_over_start" their ratio (flat: about 1). "infer_GFLOPS" is the inference graph's rate (17 conformer
// blocks, the projection and the 18-layer transformer head over speaker cache + FIFO + chunk columns; weight
// products and attention counted) over its compute time alone; "matmul_GFLOPS" ggml's matrix-product rate on
// the same weight shapes and types at the steady column count, measured in the same run with the same
// threads; "of_matmul" their ratio (goal: 0.6).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "arch/sortformer/sortformer.h"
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

using transcribe_bench::MatmulShape;

// The weight products of one inference over `cols` columns, with the types the model holds.
std::vector<MatmulShape> infer_shapes(const transcribe::sortformer::DiarizerParams& p, int64_t cols) {
  const int64_t d = p.encoder.d_model, f = p.encoder.d_ff, t = p.hp.tf_d_model, tf = p.hp.tf_d_ff;
  std::vector<MatmulShape> v;
  for (const auto& b : p.pre_encode.blocks) {
    for (const ggml_tensor* w : {b.ff1_linear1_w, b.ff2_linear1_w}) v.push_back({d, f, cols, w->type});
    for (const ggml_tensor* w : {b.ff1_linear2_w, b.ff2_linear2_w}) v.push_back({f, d, cols, w->type});
    for (const ggml_tensor* w : {b.linear_q_w, b.linear_k_w, b.linear_v_w, b.linear_out_w})
      v.push_back({d, d, cols, w->type});
    v.push_back({d, d, 2 * cols - 1, b.linear_pos_w->type});
    v.push_back({d, 2 * d, cols, b.pointwise1_w->type});
    v.push_back({d, d, cols, b.pointwise2_w->type});
  }
  v.push_back({d, t, cols, p.heads.encoder_proj_w->type});
  for (const auto& b : p.heads.blocks) {
    for (const ggml_tensor* w : {b.q_w, b.k_w, b.v_w, b.out_w}) v.push_back({t, t, cols, w->type});
    v.push_back({t, tf, cols, b.ff_in_w->type});
    v.push_back({tf, t, cols, b.ff_out_w->type});
  }
  v.push_back({t, t, cols, p.heads.fc1_w->type});
  v.push_back({t, p.hp.max_speakers, cols, p.heads.single_spk_head_w->type});
  return v;
}

// Products and attention of one inference over `cols` columns (relative-position scores over 2·cols − 1).
double infer_flops(const transcribe::sortformer::DiarizerParams& p, int64_t cols) {
  const auto c = static_cast<double>(cols);
  const double conformer_att = 2.0 * c * c * p.encoder.d_model * 2 + 2.0 * c * (2 * c - 1) * p.encoder.d_model;
  const double head_att = 4.0 * c * c * p.hp.tf_d_model;
  return transcribe_bench::matmul_flops(infer_shapes(p, cols)) +
         conformer_att * static_cast<double>(p.pre_encode.blocks.size()) +
         head_att * static_cast<double>(p.heads.blocks.size());
}

// The mean total time of ten chunks from `from`, in milliseconds.
double mean_chunk_ms(const std::vector<transcribe::sortformer::SortformerChunkTiming>& t, size_t from) {
  from = std::min(from, t.size() > 10 ? t.size() - 10 : 0);
  const size_t to = std::min(t.size(), from + 10);
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(t[i].total_us);
  return to > from ? sum / static_cast<double>(to - from) / 1e3 : 0.0;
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
  // Read before the ceiling's buffers exist.
  state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  const auto& ss = *static_cast<transcribe::sortformer::SortformerSession*>(s);
  const auto& p = static_cast<const transcribe::sortformer::SortformerModel*>(ss.model)->params;
  const auto& times = ss.stream.chunk_times;
  if (!times.empty()) {
    const double start = mean_chunk_ms(times, 1), middle = mean_chunk_ms(times, times.size() / 2),
                 end = mean_chunk_ms(times, times.size());
    state.counters["chunks"] = static_cast<double>(times.size());
    state.counters["start_ms"] = start;
    state.counters["middle_ms"] = middle;
    state.counters["end_ms"] = end;
    state.counters["end_over_start"] = end / start;
    double flops = 0, infer_s = 0;
    std::vector<int32_t> cols;
    for (const auto& t : times) {
      flops += infer_flops(p, t.columns);
      infer_s += static_cast<double>(t.infer_us) / 1e6;
      cols.push_back(t.columns);
    }
    std::nth_element(cols.begin(), cols.begin() + static_cast<std::ptrdiff_t>(cols.size() / 2), cols.end());
    const int64_t steady = cols[cols.size() / 2];
    const double rate = flops / infer_s / 1e9;
    const double ceiling = transcribe_bench::matmul_ceiling_gflops(infer_shapes(p, steady),
                                                                   static_cast<int>(state.range(1)), GGML_TYPE_Q8_0);
    state.counters["columns"] = static_cast<double>(steady);
    state.counters["infer_share"] = infer_s / wall;
    state.counters["infer_GFLOPS"] = rate;
    state.counters["matmul_GFLOPS"] = ceiling;
    state.counters["of_matmul"] = rate / ceiling;
  }
  transcribe_diarize_session_free(s);
  transcribe_model_free(m);
}
BENCHMARK(BM_SortformerDiarize)
    ->Args({60, 4})
    ->Args({240, 4})
    ->Args({3600, 4})
    ->Args({3600, 8})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
