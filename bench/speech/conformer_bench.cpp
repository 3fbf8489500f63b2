// One conformer block at the sizes of a 0.6B FastConformer (d_model 1024, 8 heads, feed-forward 4096,
// kernel 9) on 60 s of audio (750 encoder frames of 80 ms), random weights, CPU backend.
//
// The block's work is counted as the multiply-adds of its matrix products (linear layers, position
// projection, attention scores and values; 2 FLOP each). BM_MatmulReference times ggml's own matrix
// product on the block's linear-layer shapes in one graph; BM_ConformerBlock reports its sustained
// rate ("GFLOPS"), that reference ("matmul_GFLOPS", measured in the same run with the same thread
// count) and their ratio ("of_matmul"), whose target is at least 0.6.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "conformer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

using namespace transcribe;

constexpr int64_t kD = 1024, kHeads = 8, kFf = 4096, kKernel = 9, kFrames = 750;
constexpr int64_t kPos = 2 * kFrames - 1;

struct Linear {
  int64_t in, out, cols;
};

// The linear layers of one block as (in, out, columns).
std::vector<Linear> block_linears() {
  return {{kD, kFf, kFrames},    {kFf, kD, kFrames},                                        // ff1
          {kD, kD, kFrames},     {kD, kD, kFrames},  {kD, kD, kFrames}, {kD, kD, kFrames},  // q k v out
          {kD, kD, kPos},                                                                   // pos
          {kD, 2 * kD, kFrames}, {kD, kD, kFrames},                                         // pointwise
          {kD, kFf, kFrames},    {kFf, kD, kFrames}};                                       // ff2
}

double linear_flops() {
  double f = 0;
  for (const Linear& l : block_linears()) f += 2.0 * l.in * l.out * l.cols;
  return f;
}

double block_flops() {
  // Scores k.q and p.q, then probabilities applied to v.
  const double attention = 2.0 * kFrames * kFrames * kD + 2.0 * kFrames * kPos * kD + 2.0 * kFrames * kFrames * kD;
  return linear_flops() + attention;
}

void fill_random(ggml_context* ctx, uint32_t seed) {
  uint32_t s = seed;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    const float scale = t->ne[1] > 1 ? 1.0f / std::sqrt(static_cast<float>(t->ne[0])) : 0.1f;
    for (float& x : v) {
      s = s * 1664525u + 1013904223u;
      x = scale * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    if (t->type == GGML_TYPE_F32) {
      ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    } else {
      std::vector<ggml_fp16_t> h(v.size());
      ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
      ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    }
  }
}

// A graph, its weights and inputs on the CPU backend.
struct Rig {
  ggml_backend_t cpu = nullptr;
  ggml_context* wctx = nullptr;
  ggml_backend_buffer_t wbuf = nullptr;
  ggml_context* gctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_gallocr_t alloc = nullptr;

  explicit Rig(int threads) {
    cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    ggml_init_params wp{256 * ggml_tensor_overhead(), nullptr, true};
    wctx = ggml_init(wp);
    ggml_init_params gp{8192 * ggml_tensor_overhead() + ggml_graph_overhead_custom(8192, false), nullptr, true};
    gctx = ggml_init(gp);
    graph = ggml_new_graph_custom(gctx, 8192, false);
  }
  void finish(ggml_tensor* out, uint32_t seed) {
    wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
    fill_random(wctx, seed);
    ggml_build_forward_expand(graph, out);
    alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ggml_gallocr_alloc_graph(alloc, graph);
  }
  void set_inputs(uint32_t seed) {
    std::vector<ggml_tensor*> inputs;
    for (ggml_tensor* t = ggml_get_first_tensor(gctx); t != nullptr; t = ggml_get_next_tensor(gctx, t)) {
      if (t->flags & GGML_TENSOR_FLAG_INPUT) inputs.push_back(t);
    }
    uint32_t s = seed;
    for (ggml_tensor* t : inputs) {
      std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
      for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
      }
      ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
  }
  double run_seconds() {
    const auto t0 = std::chrono::steady_clock::now();
    if (ggml_backend_graph_compute(cpu, graph) != GGML_STATUS_SUCCESS) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  ~Rig() {
    if (alloc != nullptr) ggml_gallocr_free(alloc);
    if (wbuf != nullptr) ggml_backend_buffer_free(wbuf);
    ggml_free(gctx);
    ggml_free(wctx);
    ggml_backend_free(cpu);
  }
};

ggml_tensor* input(ggml_context* ctx, int64_t a, int64_t b) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
  ggml_set_input(t);
  return t;
}

// Block graph: weights of `wtype` for the matrices.
std::unique_ptr<Rig> block_rig(int threads, ggml_type wtype, bool flash) {
  auto rig = std::make_unique<Rig>(threads);
  ggml_context* w = rig->wctx;
  auto vec = [&](int64_t n) { return ggml_new_tensor_1d(w, GGML_TYPE_F32, n); };
  auto mat = [&](int64_t in, int64_t out) { return ggml_new_tensor_2d(w, wtype, in, out); };
  ConformerLayerWeights lw;
  lw.norm_ff1 = {vec(kD), vec(kD)};
  lw.ff1_linear1 = {mat(kD, kFf), vec(kFf)};
  lw.ff1_linear2 = {mat(kFf, kD), vec(kD)};
  lw.norm_attn = {vec(kD), vec(kD)};
  lw.attn_linear_q = {mat(kD, kD), vec(kD)};
  lw.attn_linear_k = {mat(kD, kD), vec(kD)};
  lw.attn_linear_v = {mat(kD, kD), vec(kD)};
  lw.attn_linear_out = {mat(kD, kD), vec(kD)};
  lw.attn_linear_pos = mat(kD, kD);
  lw.attn_pos_bias_u = ggml_new_tensor_2d(w, GGML_TYPE_F32, kD / kHeads, kHeads);
  lw.attn_pos_bias_v = ggml_new_tensor_2d(w, GGML_TYPE_F32, kD / kHeads, kHeads);
  lw.norm_conv = {vec(kD), vec(kD)};
  lw.conv_pointwise1 = {mat(kD, 2 * kD), vec(2 * kD)};
  lw.conv_depthwise = {ggml_new_tensor_2d(w, GGML_TYPE_F32, kKernel, kD), vec(kD)};
  lw.conv_pointwise2 = {mat(kD, kD), vec(kD)};
  lw.conv_bn_scale = vec(kD);
  lw.conv_bn_shift = vec(kD);
  lw.norm_ff2 = {vec(kD), vec(kD)};
  lw.ff2_linear1 = {mat(kD, kFf), vec(kFf)};
  lw.ff2_linear2 = {mat(kFf, kD), vec(kD)};
  lw.norm_out = {vec(kD), vec(kD)};
  ConformerLayerContext c;
  c.d_model = static_cast<int32_t>(kD);
  c.n_heads = static_cast<int32_t>(kHeads);
  c.conv_kernel = static_cast<int32_t>(kKernel);
  c.pw_as_matmul = conv_direct_pw_enabled("CPU");
  c.dw_direct = true;
  c.flash_attn = flash;
  c.kv_cast_type = kKvCastAuto;
  ggml_tensor* x = input(rig->gctx, kD, kFrames);
  ggml_tensor* pos = input(rig->gctx, kD, kPos);
  ggml_tensor* y = conformer_block(rig->gctx, x, pos, lw, c);
  rig->finish(y, 7);
  rig->set_inputs(11);
  return rig;
}

std::unique_ptr<Rig> matmul_rig(int threads, ggml_type wtype) {
  auto rig = std::make_unique<Rig>(threads);
  ggml_tensor* out = nullptr;
  for (const Linear& l : block_linears()) {
    ggml_tensor* wt = ggml_new_tensor_2d(rig->wctx, wtype, l.in, l.out);
    ggml_tensor* y = mul_mat_f32prec(rig->gctx, wt, input(rig->gctx, l.in, l.cols));
    ggml_build_forward_expand(rig->graph, y);
    out = y;
  }
  rig->finish(out, 3);
  rig->set_inputs(5);
  return rig;
}

// Best-of-three rate, per thread count and weight type, measured once per process.
double matmul_gflops(int threads, ggml_type wtype) {
  static std::map<std::pair<int, int>, double> cache;
  const auto key = std::make_pair(threads, static_cast<int>(wtype));
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto rig = matmul_rig(threads, wtype);
  rig->run_seconds();  // warm-up
  double best = 1e30;
  for (int i = 0; i < 3; ++i) best = std::min(best, rig->run_seconds());
  return cache[key] = linear_flops() / best / 1e9;
}

// One untimed warm-up run, then one timed run per iteration; the total of the timed runs in seconds.
double timed_runs(benchmark::State& state, Rig& rig) {
  rig.run_seconds();
  double total = 0;
  for (auto _ : state) {
    const double s = rig.run_seconds();
    if (s < 0) state.SkipWithError("compute failed");
    total += s;
    state.SetIterationTime(s);
  }
  return total;
}

void BM_MatmulReference(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const ggml_type wtype = state.range(1) != 0 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  auto rig = matmul_rig(threads, wtype);
  const double total = timed_runs(state, *rig);
  state.counters["GFLOPS"] = linear_flops() * static_cast<double>(state.iterations()) / total / 1e9;
}

void BM_ConformerBlock(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const ggml_type wtype = state.range(1) != 0 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const bool flash = state.range(2) != 0;
  const double reference = matmul_gflops(threads, wtype);
  auto rig = block_rig(threads, wtype, flash);
  const double total = timed_runs(state, *rig);
  const double rate = block_flops() * static_cast<double>(state.iterations()) / total / 1e9;
  state.counters["GFLOPS"] = rate;
  state.counters["matmul_GFLOPS"] = reference;
  state.counters["of_matmul"] = rate / reference;
  state.counters["x_realtime"] = 60.0 * static_cast<double>(state.iterations()) / total;
}

// {threads, F16 weights, flash attention}
BENCHMARK(BM_MatmulReference)->Args({4, 0})->Args({4, 1})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ConformerBlock)
    ->Args({4, 0, 0})
    ->Args({4, 0, 1})
    ->Args({4, 1, 0})
    ->Args({4, 1, 1})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
