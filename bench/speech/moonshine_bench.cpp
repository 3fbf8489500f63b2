// The moonshine encoder at the base shape (416 wide, 8 encoder and 8 decoder layers, 8 heads, feed-forward
// 1664, the stem's kernels 127/7/3 and strides 64/3/2 with 832 middle channels, 32768 tokens), random
// weights written by the shared builder and loaded through the library, on 10 s of speech-like audio
// (415 encoder frames), CPU backend.
//
// The encoder's work is counted as the multiply-adds of its matrix products: the three stem convolutions as
// the products im2col makes of them, the attention projections and feed-forwards, and the attention scores
// and values (2 FLOP each). The ceiling is ggml's own matrix product on the same shapes, measured in the same
// process with the same threads and weight type; "of_matmul" is the encoder's rate over it (goal: 0.6), both
// from their best pass ("of_matmul_mean" from the encoder's mean).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "arch/moonshine/moonshine.h"
#include "bench_support.h"
#include "core.h"
#include "run_loops.h"
#include "vory/testing/moonshine_model_builders.h"

namespace {

using namespace transcribe;
using transcribe_bench::MatmulShape;

constexpr int32_t kSamples = 160000;

vory::testing::TinyMoonshine base_shape(ggml_type type) {
  vory::testing::TinyMoonshine s;
  s.scripted = false;
  s.d = 416;
  s.heads = 8;
  s.enc_layers = s.dec_layers = 8;
  s.enc_ffn = s.dec_ffn = 1664;
  s.vocab = 32768;
  s.max_positions = 194;
  s.channels = {416, 832, 416};
  s.kernels = {127, 7, 3};
  s.strides = {64, 3, 2};
  s.partial_rotary = 0.62f;
  s.matrix_type = type;
  return s;
}

struct Loaded {
  transcribe_model* model = nullptr;
  std::filesystem::path path;
  ~Loaded() {
    transcribe_model_free(model);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// One model per weight type, written and loaded once per process.
const moonshine::MoonshineModel& model_of(ggml_type type) {
  static std::map<int, std::unique_ptr<Loaded>> models;
  auto& slot = models[static_cast<int>(type)];
  if (!slot) {
    slot = std::make_unique<Loaded>();
    slot->path = std::filesystem::temp_directory_path() /
                 ("moonshine-bench-" + std::to_string(getpid()) + "-" + std::to_string(type) + ".gguf");
    vory::testing::moonshine_builder(base_shape(type)).write(slot->path);
    log_set_callback(&transcribe_bench::quiet_log, nullptr);
    if (transcribe_model_load_file(slot->path.c_str(), nullptr, &slot->model) != TRANSCRIBE_OK) std::abort();
  }
  return *static_cast<const moonshine::MoonshineModel*>(slot->model);
}

std::vector<MatmulShape> encoder_shapes(const moonshine::MoonshineHParams& hp, int32_t t_enc, ggml_type conv_type) {
  const int64_t d = hp.enc_d_model, e = hp.enc_ffn_dim, t = t_enc;
  const int64_t c0 = hp.conv_channels[0], c1 = hp.conv_channels[1], c2 = hp.conv_channels[2];
  const int64_t l1 = (kSamples - hp.conv_kernel_sizes[0]) / hp.conv_strides[0] + 1;
  const int64_t l2 = (l1 - hp.conv_kernel_sizes[1]) / hp.conv_strides[1] + 1;
  // The stem's kernels are stored F32 or F16, never quantised.
  const ggml_type conv = conv_type;
  std::vector<MatmulShape> v{{hp.conv_kernel_sizes[0], c0, l1, conv},
                             {hp.conv_kernel_sizes[1] * c0, c1, l2, conv},
                             {hp.conv_kernel_sizes[2] * c1, c2, t, conv}};
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    for (int k = 0; k < 4; ++k) v.push_back({d, d, t});
    v.push_back({d, e, t});
    v.push_back({e, d, t});
  }
  return v;
}

double encoder_flops(const moonshine::MoonshineHParams& hp, int32_t t_enc) {
  const double attention = 4.0 * t_enc * static_cast<double>(t_enc) * hp.enc_d_model * hp.enc_n_layers;
  return transcribe_bench::matmul_flops(encoder_shapes(hp, t_enc, GGML_TYPE_F16)) + attention;
}

void BM_MoonshineEncoder(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const ggml_type type = static_cast<ggml_type>(state.range(1));
  const bool flash = state.range(2) != 0;
  const moonshine::MoonshineModel& m = model_of(type);
  const int32_t t_enc = moonshine::encoder_frames(m.hp, kSamples);
  const double ceiling =
      transcribe_bench::matmul_ceiling_gflops(encoder_shapes(m.hp, t_enc, m.w.conv1_w->type), threads, type);
  moonshine::MoonshineSession s;
  session_base_init(&s);
  s.model = const_cast<moonshine::MoonshineModel*>(&m);
  if (session_compute_ctx_reset(&s, 8) != TRANSCRIBE_OK) return state.SkipWithError("context");
  auto g = moonshine::moonshine_build_encoder_graph(s.graph_ctx, m.w, m.hp, kSamples, flash);
  std::vector<ggml_backend_t> backends = m.weights.backends.backends;
  s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) return state.SkipWithError("graph");
  const std::vector<float> pcm = transcribe_bench::bursts_over_noise(kSamples);
  std::vector<int32_t> pos(static_cast<size_t>(t_enc));
  for (int32_t i = 0; i < t_enc; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.audio_in, pcm.data(), 0, pcm.size() * sizeof(float));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  backend_set_threads(s.sched, threads);
  ggml_backend_sched_graph_compute(s.sched, g.graph);  // warm-up
  double total = 0, best = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) state.SkipWithError("compute");
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(sec);
    total += sec;
    best = std::min(best, sec);
  }
  const double rate = encoder_flops(m.hp, t_enc) * static_cast<double>(state.iterations()) / total / 1e9;
  state.counters["T_enc"] = t_enc;
  state.counters["GFLOPS"] = rate;
  state.counters["matmul_GFLOPS"] = ceiling;
  // The ceiling is the best of its passes, so the encoder's rate is set against it from its best pass too; on
  // a shared machine the mean pays for every time slice the process lost.
  state.counters["of_matmul"] = encoder_flops(m.hp, t_enc) / best / 1e9 / ceiling;
  state.counters["of_matmul_mean"] = rate / ceiling;
  state.counters["x_realtime"] = 10.0 * static_cast<double>(state.iterations()) / total;
}

// {threads, matrix weight type, flash attention}
BENCHMARK(BM_MoonshineEncoder)
    ->Args({4, GGML_TYPE_F16, 1})
    ->Args({4, GGML_TYPE_F16, 0})
    ->Args({4, GGML_TYPE_Q8_0, 1})
    ->Args({1, GGML_TYPE_F16, 1})
    ->Args({1, GGML_TYPE_F16, 0})
    ->Args({1, GGML_TYPE_Q8_0, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(8.0);

}  // namespace
