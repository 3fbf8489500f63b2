// What the speech benchmarks share: speech-like input and a log that keeps the tables readable.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "transcribe.h"

namespace transcribe_bench {

// Speech-like bursts over low noise, so probabilities, segments and emissions are not all of one kind:
// 3 s of a wavering tone, then 1.5 s of noise alone, repeated.
inline std::vector<float> bursts_over_noise(int64_t n) {
  std::vector<float> out(static_cast<size_t>(n));
  uint32_t s = 12345;
  for (int64_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const float noise = 0.01f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    const float t = static_cast<float>(i) / 16000.0f;
    const bool burst = (i / 24000) % 3 != 2;
    const float voice = burst ? 0.3f * std::sin(6.2831853f * (180.0f + 40.0f * std::sin(3.0f * t)) * t) : 0.0f;
    out[static_cast<size_t>(i)] = voice + noise;
  }
  return out;
}

// A model file a benchmark wrote and the model loaded from it; the file goes with the model.
struct GeneratedModel {
  transcribe_model* model = nullptr;
  std::filesystem::path path;
  GeneratedModel() = default;
  GeneratedModel(const GeneratedModel&) = delete;
  GeneratedModel& operator=(const GeneratedModel&) = delete;
  ~GeneratedModel() {
    transcribe_model_free(model);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Warnings and errors only: the per-run scheduler notes would drown the tables.
// A failed run's skip message: the status and its name (the library's error line went to stderr before it).
inline std::string run_error(int status) {
  return "run: status " + std::to_string(status) + " (" +
         transcribe_status_name(static_cast<transcribe_status>(status)) + ")";
}

inline void quiet_log(int level, const char* text, void*) {
  if (level == 2 || level == 3) std::fprintf(stderr, "%s\n", text);
}

// Runs `write` (a model file's builder) in a child process: the builder holds the whole file in memory more than
// once, and the peak resident set of this process should be the library's alone. False when the child failed.
inline bool write_in_child(const std::function<void()>& write) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    write();
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The resident set's high-water mark of this process in MiB (VmHWM), and its reset to the present size.
inline double peak_resident_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The resident set of this process now, in MiB.
inline double resident_mib() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Writes a model file with `write(path)` in a child, notes its size, resets the peak resident set and loads it
// through the library; the file is removed once loaded (the mapping stays). Null when any step failed.
// With TRANSCRIBE_BENCH_MODEL_DIR set, the file is kept there as `name`.gguf and a later process loads it
// instead of writing it again (the 2B models take minutes to write); remove the folder when the builders change.
inline transcribe_model* load_written_in_child(const std::string& name,
                                               const std::function<void(const std::filesystem::path&)>& write,
                                               double& file_mib) {
  const char* keep = std::getenv("TRANSCRIBE_BENCH_MODEL_DIR");
  const bool kept = keep != nullptr && keep[0] != '\0';
  const auto path = kept ? std::filesystem::path(keep) / (name + ".gguf")
                         : std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".gguf");
  std::error_code ec;
  if (!kept || !std::filesystem::exists(path, ec)) {
    const auto partial = path.string() + ".partial-" + std::to_string(getpid());
    if (!write_in_child([&] { write(partial); })) return nullptr;
    std::filesystem::rename(partial, path, ec);
    if (ec) return nullptr;
  }
  file_mib = static_cast<double>(std::filesystem::file_size(path, ec)) / (1024.0 * 1024.0);
  reset_peak_resident();
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) model = nullptr;
  if (!kept) std::filesystem::remove(path, ec);
  return model;
}

// One matrix product: weights [in, out] times `cols` columns of activations.
struct MatmulShape {
  int64_t in, out, cols;
  ggml_type type = GGML_TYPE_COUNT;  // GGML_TYPE_COUNT: the weight type of the call
};

inline double matmul_flops(const std::vector<MatmulShape>& shapes) {
  double f = 0;
  for (const MatmulShape& s : shapes) f += 2.0 * static_cast<double>(s.in) * static_cast<double>(s.out) * s.cols;
  return f;
}

// The best of three timed computations (after a warm-up), in seconds, of one graph on the CPU backend holding
// the products of each of `weights` (allocated) with `cols[i]` columns of activations.
inline double products_best_s(const std::vector<ggml_tensor*>& weights, const std::vector<int64_t>& cols, int threads) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  const size_t nodes = 4 * weights.size() + 16;
  ggml_init_params gp{nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false), nullptr, true};
  ggml_context* gctx = ggml_init(gp);
  ggml_cgraph* graph = ggml_new_graph_custom(gctx, nodes, false);
  std::vector<ggml_tensor*> inputs;
  for (size_t i = 0; i < weights.size(); ++i) {
    ggml_tensor* x = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, weights[i]->ne[0], cols[i]);
    ggml_set_input(x);
    inputs.push_back(x);
    ggml_build_forward_expand(graph, ggml_mul_mat(gctx, weights[i], x));
  }
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
  ggml_gallocr_alloc_graph(alloc, graph);
  for (ggml_tensor* x : inputs) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(x)), 0.25f);
    ggml_backend_tensor_set(x, v.data(), 0, v.size() * sizeof(float));
  }
  double best = 1e30;
  for (int i = 0; i < 4; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (i > 0) best = std::min(best, s);
  }
  ggml_gallocr_free(alloc);
  ggml_free(gctx);
  ggml_backend_free(cpu);
  return best;
}

// ggml's own matrix-product rate over `shapes` in one graph on the CPU backend, weights of `wtype`: the best
// of three timed computations after a warm-up, in GFLOPS. The ceiling a family's graph is measured against.
inline double matmul_ceiling_gflops(const std::vector<MatmulShape>& shapes, int threads, ggml_type wtype) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_init_params wp{(shapes.size() + 1) * ggml_tensor_overhead(), nullptr, true};
  ggml_context* wctx = ggml_init(wp);
  std::vector<ggml_tensor*> weights;
  std::vector<int64_t> cols;
  for (const MatmulShape& s : shapes) {
    weights.push_back(ggml_new_tensor_2d(wctx, s.type == GGML_TYPE_COUNT ? wtype : s.type, s.in, s.out));
    cols.push_back(s.cols);
  }
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
  // Zero weights. Random ones gave the same one-column rate on our 16-core VM, while a model's own weights read
  // about a fifth slower (granite_bench's "own_" ceiling); why was not settled. The activations get values.
  ggml_backend_buffer_clear(wbuf, 0);
  const double best = products_best_s(weights, cols, threads);
  ggml_backend_buffer_free(wbuf);
  ggml_free(wctx);
  ggml_backend_free(cpu);
  return matmul_flops(shapes) / best / 1e9;
}

// The decode ceiling of a decoder: one token needs one column through every matrix of the decoder and the
// head, so its best rate is 1 / the time ggml takes for one-column products over `matrices` (their `cols`
// are ignored) with the same weight types and threads, in tokens per second.
inline double one_column_ceiling_tokens_per_s(std::vector<MatmulShape> matrices, int threads, ggml_type wtype) {
  for (MatmulShape& m : matrices) m.cols = 1;
  return matmul_ceiling_gflops(matrices, threads, wtype) * 1e9 / matmul_flops(matrices);
}

// The machine's memory read bandwidth with `threads` threads, each summing its share of a buffer of `bytes`
// (far larger than the caches): the best of three passes after a warm-up, in GB/s. The ceiling of a step that
// reads every weight once.
inline double read_bandwidth_gbs(int threads, size_t bytes = size_t{1} << 30) {
  const size_t n = bytes / sizeof(uint64_t);
  std::vector<uint64_t> buf(n, 1);
  std::vector<uint64_t> sums(static_cast<size_t>(threads), 0);
  double best = 1e30;
  for (int pass = 0; pass < 4; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const size_t lo = n * static_cast<size_t>(t) / static_cast<size_t>(threads);
        const size_t hi = n * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
        uint64_t acc = 0;
        for (size_t i = lo; i < hi; ++i) acc += buf[i];
        sums[static_cast<size_t>(t)] = acc;
      });
    }
    for (std::thread& th : pool) th.join();
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (pass > 0) best = std::min(best, sec);
  }
  uint64_t total = 0;
  for (uint64_t v : sums) total += v;
  if (total != n)
    std::fprintf(stderr, "read_bandwidth_gbs: sum %llu != %zu\n", static_cast<unsigned long long>(total), n);
  return static_cast<double>(n * sizeof(uint64_t)) / best / 1e9;
}

}  // namespace transcribe_bench
