// granite_speech5_ctc at our estimate of the published 470M shape, random weights (matrices Q8_0), written by the
// shared builder and loaded through the library, CPU backend: 16 blocks of 1024, 8 heads of 128, ff 4096, kernel
// 15, attention blocks of 200 frames, 80 mels with deltas stacked in pairs (input 320), subsampling after blocks 3
// and 7, vocabulary 4096, on 60 s of speech-like audio.
//
// Reports x_realtime (audio seconds per wall second), the encoder's rate with block-local attention counted as
// T * C against ggml's own matrix product on the same linear shapes in the same process ("of_matmul", goal 0.6),
// the file size and the growth of the resident set from before the load to after the run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "bench_support.h"
#include "core.h"
#include "vory/testing/granite_model_builders.h"

namespace {

using namespace transcribe;
using transcribe_bench::MatmulShape;

double resident_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

struct Model {
  transcribe_model* model = nullptr;
  std::filesystem::path path;
  double file_mib = 0, rss_before_load = 0;
  ~Model() {
    transcribe_model_free(model);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

Model& granite5_470m() {
  static std::unique_ptr<Model> m;
  if (!m) {
    m = std::make_unique<Model>();
    m->path = std::filesystem::temp_directory_path() / ("granite5-bench-" + std::to_string(getpid()) + ".gguf");
    {
      vory::testing::TinyGranite5Ctc s;
      s.hidden = 1024;
      s.heads = 8;
      s.head_dim = 128;
      s.ff = 4096;
      s.kernel = 15;
      s.layers = 16;
      s.mels = 80;
      s.context = 200;
      s.max_pos = 512;
      s.self_cond = 8;
      s.subsample = {3, 7};
      s.classes = 4096;
      s.matrix_type = GGML_TYPE_Q8_0;
      vory::testing::granite5_ctc_builder(s).write(m->path);
    }
    m->file_mib = static_cast<double>(std::filesystem::file_size(m->path)) / (1024.0 * 1024.0);
    m->rss_before_load = resident_mib();
    log_set_callback(&transcribe_bench::quiet_log, nullptr);
    if (transcribe_model_load_file(m->path.c_str(), nullptr, &m->model) != TRANSCRIBE_OK) std::abort();
  }
  return *m;
}

void BM_Granite5Ctc470m_60s(benchmark::State& state) {
  Model& m = granite5_470m();
  const auto& hp = static_cast<const granite5_ctc::Granite5CtcModel*>(m.model)->hp;
  const auto pcm = transcribe_bench::bursts_over_noise(60 * 16000);
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  transcribe_session* s = nullptr;
  if (transcribe_session_init(m.model, &sp, &s) != TRANSCRIBE_OK) return state.SkipWithError("session");
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  double wall = 0, encoder = 0;
  int runs = 0;
  for (auto _ : state) {
    const int64_t t0 = now_us();
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p) != TRANSCRIBE_OK)
      state.SkipWithError("run");
    const double sec = static_cast<double>(now_us() - t0) / 1e6;
    state.SetIterationTime(sec);
    wall += sec;
    encoder += static_cast<double>(s->encoder_us) / 1e6;
    ++runs;
  }
  const double rss_after = resident_mib();
  transcribe_session_free(s);
  if (runs == 0) return;
  // Frame counts per block: 3000 stacked frames, halved after blocks 3 and 7.
  const int64_t h = hp.hidden, a = static_cast<int64_t>(hp.n_heads) * hp.head_dim, f = hp.intermediate;
  const int64_t i = static_cast<int64_t>(hp.conv_expansion) * h, C = hp.context_size;
  int64_t t = 60 * 16000 / hp.hop_length / 2;
  std::vector<MatmulShape> shapes{{hp.input_dim, h, t}};
  double attention = 0;
  for (int32_t b = 0; b < hp.n_layers; ++b) {
    for (const auto& [in, out] : std::vector<std::pair<int64_t, int64_t>>{
             {h, f}, {f, h}, {h, a}, {h, 2 * a}, {a, h}, {h, 2 * i}, {i, h}, {h, f}, {f, h}})
      shapes.push_back({in, out, t});
    // Content and position scores and the weighted values: T x C per head dimension, three products.
    attention += 2.0 * 3.0 * static_cast<double>(t) * static_cast<double>(C) * static_cast<double>(a);
    if (b + 1 == hp.self_cond_layer) {
      shapes.push_back({h, hp.output_dim, t});
      shapes.push_back({hp.output_dim, h, t});
    }
    if (b == 3 || b == 7) t /= 2;
  }
  shapes.push_back({h, hp.output_dim, t});
  const double ceiling =
      transcribe_bench::matmul_ceiling_gflops(shapes, static_cast<int>(state.range(0)), GGML_TYPE_Q8_0);
  const double rate = (transcribe_bench::matmul_flops(shapes) + attention) * runs / encoder / 1e9;
  state.counters["x_realtime"] = 60.0 * runs / wall;
  state.counters["enc_GFLOPS"] = rate;
  state.counters["matmul_GFLOPS"] = ceiling;
  state.counters["of_matmul"] = rate / ceiling;
  state.counters["file_MiB"] = m.file_mib;
  state.counters["rss_growth_MiB"] = rss_after - m.rss_before_load;
}

}  // namespace

BENCHMARK(BM_Granite5Ctc470m_60s)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
