// The decoders of cohere_asr, canary and canary_qwen at published shapes with random Q8_0 weights written by
// the shared builders and loaded through the library (the encoders are left tiny: they do not enter these
// graphs), CPU backend, behind 60 s of audio (750 encoder frames of 80 ms).
//
// - canary at canary-1b-flash: decoder 4 x 1024, 8 heads, feed-forward 4096, vocabulary 5248.
// - cohere_asr: no published configuration at hand; an 8 x 1024 decoder (8 heads, 4096) and vocabulary 16384.
// - canary_qwen at canary-qwen-2.5b: a Qwen3-1.7B decoder (28 layers, hidden 2048, 16 heads, 8 KV heads, head
//   dimension 128, feed-forward 6144, vocabulary 151936, head tied to the embedding).
//
// BM_*DecoderStep times 256 steps of the family's one-token step graph (its argmax read back each step) and
// reports tokens/s, the ceiling (one_column_ceiling_tokens_per_s over every decoder matrix and the head, same
// types and threads, in the same run) and their ratio "of_ceiling" (goal: 0.6). BM_CanaryQwenPrefill times
// the prompt's prefill (45 chat tokens around 750 audio rows) and reports its rate against ggml's matrix
// product at the prompt's width ("of_matmul"). BM_CanaryQwen2_5b_60s runs the whole of canary-qwen-2.5b, its
// encoder at full size (see there).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "arch/canary/canary.h"
#include "arch/canary_qwen/canary_qwen.h"
#include "arch/cohere/cohere.h"
#include "bench_support.h"
#include "core.h"
#include "run_loops.h"
#include "vory/testing/conformer_asr_model_builders.h"

namespace {

using namespace transcribe;
using transcribe_bench::MatmulShape;

constexpr int32_t kEncoderFrames = 750;
constexpr int32_t kSteps = 256;

struct Loaded {
  transcribe_model* model = nullptr;
  std::filesystem::path path;
  ~Loaded() {
    transcribe_model_free(model);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// One model per family, written and loaded once per process.
transcribe_model* model_of(const std::string& family, const std::function<void(const std::filesystem::path&)>& write) {
  static std::map<std::string, std::unique_ptr<Loaded>> models;
  auto& slot = models[family];
  if (!slot) {
    slot = std::make_unique<Loaded>();
    slot->path = std::filesystem::temp_directory_path() / (family + "-bench-" + std::to_string(getpid()) + ".gguf");
    write(slot->path);
    log_set_callback(&transcribe_bench::quiet_log, nullptr);
    if (transcribe_model_load_file(slot->path.c_str(), nullptr, &slot->model) != TRANSCRIBE_OK) std::abort();
    // The file is mapped: drop it from the directory now, the mapping stays.
    std::error_code ec;
    std::filesystem::remove(slot->path, ec);
  }
  return slot->model;
}

vory::testing::TinyConformerEncoder tiny_encoder() {
  vory::testing::TinyConformerEncoder e;
  e.d = 32;  // Q8_0 rows hold blocks of 32
  e.d_ff = 64;
  e.pos_emb_max_len = 5000;
  return e;
}

const canary::CanaryModel& canary_model() {
  return *static_cast<const canary::CanaryModel*>(model_of("canary", [](const std::filesystem::path& p) {
    vory::testing::TinyCanary s;
    s.enc = tiny_encoder();
    s.d = 1024;
    s.heads = 8;
    s.d_ff = 4096;
    s.dec_layers = 4;
    s.max_position = 1024;
    s.vocab = 5248;
    s.encoder_decoder_proj = true;
    s.matrix_type = GGML_TYPE_Q8_0;
    vory::testing::canary_builder(s).write(p);
  }));
}

const cohere::CohereModel& cohere_model() {
  return *static_cast<const cohere::CohereModel*>(model_of("cohere", [](const std::filesystem::path& p) {
    vory::testing::TinyCohere s;
    s.enc = tiny_encoder();
    s.hidden = 1024;
    s.heads = 8;
    s.inner = 4096;
    s.dec_layers = 8;
    s.max_seq_len = 1024;
    s.vocab = 16384;
    s.matrix_type = GGML_TYPE_Q8_0;
    vory::testing::cohere_builder(s).write(p);
  }));
}

// The Qwen3-1.7B decoder of canary-qwen-2.5b with Q8_0 matrices.
vory::testing::TinyCanaryQwen qwen_spec(const vory::testing::TinyConformerEncoder& encoder) {
  vory::testing::TinyCanaryQwen s;
  s.enc = encoder;
  s.hidden = 2048;
  s.heads = 16;
  s.kv_heads = 8;
  s.head_dim = 128;
  s.intermediate = 6144;
  s.dec_layers = 28;
  s.max_positions = 4096;
  s.vocab = 151936;
  s.matrix_type = GGML_TYPE_Q8_0;
  return s;
}

const canary_qwen::CanaryQwenModel& qwen_model() {
  return *static_cast<const canary_qwen::CanaryQwenModel*>(model_of("canary_qwen", [](const std::filesystem::path& p) {
    vory::testing::canary_qwen_builder(qwen_spec(tiny_encoder())).write(p);
  }));
}

// The matrices one token of an encoder-decoder step goes through: self q, k, v, out, cross q and out (the
// cross keys and values are computed once per utterance), the feed-forward, and the head.
std::vector<MatmulShape> encdec_step_matrices(int64_t d, int64_t f, int64_t layers, int64_t vocab) {
  std::vector<MatmulShape> v;
  for (int64_t l = 0; l < layers; ++l) {
    for (int k = 0; k < 6; ++k) v.push_back({d, d, 1});
    v.push_back({d, f, 1});
    v.push_back({f, d, 1});
  }
  v.push_back({d, vocab, 1});
  return v;
}

std::vector<MatmulShape> qwen_layer_matrices(const canary_qwen::CanaryQwenHParams& hp, int64_t cols) {
  const int64_t h = hp.hidden_size, kv = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim, i = hp.intermediate_size;
  std::vector<MatmulShape> v;
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    v.insert(v.end(), {{h, h, cols}, {h, kv, cols}, {h, kv, cols}, {h, h, cols}, {h, 2 * i, cols}, {i, h, cols}});
  }
  return v;
}

// Times `steps` computations of a one-token graph whose inputs `set(step)` fills; tokens per second.
template <class SetFn>
double time_steps(SessionCore& s, ggml_cgraph* graph, ggml_tensor* argmax, int32_t steps, SetFn set) {
  int32_t token = 0;
  set(0, token);
  ggml_backend_sched_graph_compute(s.sched, graph);  // warm-up
  const auto t0 = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < steps; ++i) {
    set(i, token);
    if (ggml_backend_sched_graph_compute(s.sched, graph) != GGML_STATUS_SUCCESS) return 0.0;
    ggml_backend_tensor_get(argmax, &token, 0, sizeof token);
  }
  return steps / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(benchmark::State& state, double tokens_per_s, double ceiling) {
  state.counters["tokens_per_s"] = tokens_per_s;
  state.counters["ceiling_tokens_per_s"] = ceiling;
  state.counters["of_ceiling"] = tokens_per_s / ceiling;
}

// canary and cohere_asr: the shared fixed-window step graph over the family's decoder.
void encdec_step(benchmark::State& state, const transcribe_model& model, const BackendSet& backends,
                 const EncDecDecoderWeights& dec, const EncDecDecoderDims& dims, int32_t layers, int32_t n_ctx,
                 int64_t d, int64_t f, int64_t vocab) {
  const int threads = static_cast<int>(state.range(0));
  const double ceiling = transcribe_bench::one_column_ceiling_tokens_per_s(encdec_step_matrices(d, f, layers, vocab),
                                                                           threads, GGML_TYPE_Q8_0);
  EncDecSession s;
  session_base_init(&s);
  s.model = const_cast<transcribe_model*>(&model);
  s.n_threads = threads;
  if (!cohere_kv_init(s.kv, backends.primary, n_ctx, kEncoderFrames, static_cast<int32_t>(d), layers, GGML_TYPE_F16,
                      "bench"))
    return state.SkipWithError("cache");
  if (session_compute_ctx_reset(&s, 8) != TRANSCRIBE_OK) return state.SkipWithError("context");
  const int32_t prompt = 10, window = 1024;
  EncDecStepGraph g = encdec_build_step_graph(s.graph_ctx, dec, dims, s.kv, window, kEncoderFrames, true);
  if (g.graph == nullptr ||
      session_sched_alloc(&s, backends.backends, 16384, g.graph, "bench", 1, window) != TRANSCRIBE_OK)
    return state.SkipWithError("graph");
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
  for (int32_t i = 0; i < prompt; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  double rate = 0.0;
  for (auto _ : state) {
    rate = time_steps(s, g.graph, g.argmax, kSteps, [&](int32_t i, int32_t token) {
      const int32_t pos = prompt + i;
      const int64_t row = pos;
      mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    });
    state.SetIterationTime(kSteps / std::max(rate, 1e-9));
  }
  report(state, rate, ceiling);
}

void BM_CanaryDecoderStep(benchmark::State& state) {
  const canary::CanaryModel& m = canary_model();
  EncDecDecoderDims dims;
  dims.d = m.hp.dec_d_model;
  dims.heads = m.hp.dec_n_heads;
  dims.relu = m.hp.activation == "relu";
  dims.taps = DecoderTaps::Sublayers;
  dims.label = "canary";
  encdec_step(state, m, m.weights.backends, m.w.dec, dims, m.hp.dec_n_layers, m.hp.max_position, m.hp.dec_d_model,
              m.hp.dec_d_ff, m.hp.vocab_size);
}

void BM_CohereDecoderStep(benchmark::State& state) {
  const cohere::CohereModel& m = cohere_model();
  EncDecDecoderDims dims;
  dims.d = m.hp.dec_hidden;
  dims.heads = m.hp.dec_n_heads;
  dims.relu = m.hp.activation == "relu";
  dims.label = "cohere";
  encdec_step(state, m, m.weights.backends, m.w.dec, dims, m.hp.dec_n_layers, m.hp.max_seq_len, m.hp.dec_hidden,
              m.hp.dec_inner, m.hp.vocab_size);
}

// The audio tokens and chat prompt of 60 s.
int32_t qwen_prompt(const canary_qwen::CanaryQwenModel& m) {
  return static_cast<int32_t>(m.prefix.size() + m.suffix.size()) + kEncoderFrames;
}

void BM_CanaryQwenDecoderStep(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const canary_qwen::CanaryQwenModel& m = qwen_model();
  std::vector<MatmulShape> matrices = qwen_layer_matrices(m.hp, 1);
  matrices.push_back({m.hp.hidden_size, m.hp.vocab_size, 1});
  const double ceiling = transcribe_bench::one_column_ceiling_tokens_per_s(matrices, threads, GGML_TYPE_Q8_0);
  canary_qwen::CanaryQwenSession s;
  session_base_init(&s);
  s.model = const_cast<canary_qwen::CanaryQwenModel*>(&m);
  s.n_threads = threads;
  const int32_t prompt = qwen_prompt(m), window = 2048;
  if (!kv_init(s.kv, m.weights.backends.primary, window, m.hp.head_dim, m.hp.n_kv_heads, m.hp.dec_n_layers, kKvTypeF16))
    return state.SkipWithError("cache");
  if (session_compute_ctx_reset(&s, 16) != TRANSCRIBE_OK) return state.SkipWithError("context");
  canary_qwen::CanaryQwenStepGraph g =
      canary_qwen::canary_qwen_build_step_graph(s.graph_ctx, m.w, m.hp, s.kv, window, state.range(1) != 0);
  if (g.graph == nullptr ||
      session_sched_alloc(&s, m.weights.backends.backends, 16384, g.graph, "bench", 1, window) != TRANSCRIBE_OK)
    return state.SkipWithError("graph");
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
  for (int32_t i = 0; i < prompt; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  double rate = 0.0;
  for (auto _ : state) {
    rate = time_steps(s, g.graph, g.argmax, kSteps, [&](int32_t i, int32_t token) {
      const int32_t pos = prompt + i;
      const int64_t row = pos;
      mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    });
    state.SetIterationTime(kSteps / std::max(rate, 1e-9));
  }
  report(state, rate, ceiling);
}

void BM_CanaryQwenPrefill(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const canary_qwen::CanaryQwenModel& m = qwen_model();
  const canary_qwen::CanaryQwenHParams& hp = m.hp;
  const int32_t t = qwen_prompt(m);
  const std::vector<MatmulShape> matrices = qwen_layer_matrices(hp, t);
  const double ceiling = transcribe_bench::matmul_ceiling_gflops(matrices, threads, GGML_TYPE_Q8_0);
  // The products of every layer at the prompt's width, the causal attention (scores and values, half the
  // square), and the head on the last row.
  const double flops = transcribe_bench::matmul_flops(matrices) +
                       2.0 * t * static_cast<double>(t) * hp.dec_n_heads * hp.head_dim * hp.dec_n_layers +
                       2.0 * hp.hidden_size * static_cast<double>(hp.vocab_size);
  canary_qwen::CanaryQwenSession s;
  session_base_init(&s);
  s.model = const_cast<canary_qwen::CanaryQwenModel*>(&m);
  s.n_threads = threads;
  if (!kv_init(s.kv, m.weights.backends.primary, 1024, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, kKvTypeF16))
    return state.SkipWithError("cache");
  if (session_compute_ctx_reset(&s, 32) != TRANSCRIBE_OK) return state.SkipWithError("context");
  const auto prefix = static_cast<int32_t>(m.prefix.size()), suffix = static_cast<int32_t>(m.suffix.size());
  canary_qwen::CanaryQwenPrefillGraph g = canary_qwen::canary_qwen_build_prefill_graph(
      s.graph_ctx, m.w, hp, s.kv, t, kEncoderFrames, prefix, suffix, state.range(1) != 0, true);
  if (g.graph == nullptr ||
      session_sched_alloc(&s, m.weights.backends.backends, 16384, g.graph, "bench", 2, t) != TRANSCRIBE_OK)
    return state.SkipWithError("graph");
  std::vector<int32_t> ids(static_cast<size_t>(t), m.hp.audio_locator_id);
  std::vector<float> audio(static_cast<size_t>(hp.hidden_size) * kEncoderFrames, 0.01f);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * static_cast<size_t>(t));
  for (int32_t i = 0; i < t; ++i)
    for (int32_t j = 0; j < t; ++j)
      mask[static_cast<size_t>(i) * static_cast<size_t>(t) + static_cast<size_t>(j)] =
          ggml_fp32_to_fp16(j <= i ? 0.0f : -INFINITY);
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
  upload_positions(g.positions, 0, t);
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_sched_graph_compute(s.sched, g.graph);  // warm-up
  double total = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) state.SkipWithError("compute");
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(sec);
    total += sec;
  }
  const double rate = flops * static_cast<double>(state.iterations()) / total / 1e9;
  state.counters["T_prompt"] = t;
  state.counters["GFLOPS"] = rate;
  state.counters["matmul_GFLOPS"] = ceiling;
  state.counters["of_matmul"] = rate / ceiling;
}

// canary-qwen-2.5b whole: the canary-1b-flash encoder (32 blocks of 1024, 8 heads, feed-forward 4096, kernel 9,
// 256 subsampling channels, 128 mels; convolutions F16 in the file, F32 once loaded), the projector 1024 -> 2048
// and the decoder above, written in a child process so the peak resident set from the load on is the library's.
const canary_qwen::CanaryQwenModel& canary_qwen_full(double& file_mib) {
  static transcribe_model* model = nullptr;
  static double size = 0;
  if (model == nullptr) {
    vory::testing::TinyConformerEncoder e;
    e.d = 1024;
    e.heads = 8;
    e.d_ff = 4096;
    e.kernel = 9;
    e.channels = 256;
    e.layers = 32;
    e.mels = 128;
    e.pos_emb_max_len = 5000;
    log_set_callback(&transcribe_bench::quiet_log, nullptr);
    model = transcribe_bench::load_written_in_child(
        "canary-qwen-full-bench",
        [&](const std::filesystem::path& p) { vory::testing::canary_qwen_builder(qwen_spec(e)).write(p); }, size);
    if (model == nullptr) std::abort();
  }
  file_mib = size;
  return *static_cast<const canary_qwen::CanaryQwenModel*>(model);
}

// 60 s through the whole model: x_realtime (audio seconds per wall second), the decoded tokens, the encoder's
// rate (its linear products and point-wise convolutions, the subsampling's output projection and the projector,
// with the relative-position attention's three products as extra FLOPs; the subsampling convolutions are timed
// but not counted) against ggml's own matrix product at the same shapes and types ("of_matmul", goal 0.6), the
// file size and the peak resident set from the load on ("peak_MiB"; alone in a process, --benchmark_filter, it
// is the case's own) against 1.3 x the file plus the KV cache ("peak_limit_MiB").
void BM_CanaryQwen2_5b_60s(benchmark::State& state) {
  double file_mib = 0;
  const auto& m = canary_qwen_full(file_mib);
  const canary_qwen::CanaryQwenHParams& hp = m.hp;
  const int threads = static_cast<int>(state.range(0));
  const auto pcm = transcribe_bench::bursts_over_noise(60 * 16000);
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(const_cast<canary_qwen::CanaryQwenModel*>(&m), &sp, &s) != TRANSCRIBE_OK)
    return state.SkipWithError("session");
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  double wall = 0, encoder = 0;
  int runs = 0, tokens = 0;
  for (auto _ : state) {
    const int64_t t0 = now_us();
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_TRUNCATED && st != TRANSCRIBE_ERR_REPETITION)
      state.SkipWithError("run");
    const double sec = static_cast<double>(now_us() - t0) / 1e6;
    state.SetIterationTime(sec);
    wall += sec;
    encoder += static_cast<double>(s->encoder_us) / 1e6;
    tokens = transcribe_result_token_count(s);
    ++runs;
  }
  const auto& qs = *static_cast<const canary_qwen::CanaryQwenSession*>(s);
  const double kv_mib =
      qs.kv.buffer != nullptr ? static_cast<double>(ggml_backend_buffer_get_size(qs.kv.buffer)) / (1024.0 * 1024.0) : 0;
  // Read before the ceiling, whose buffers would count otherwise.
  const double peak = transcribe_bench::peak_resident_mib();
  transcribe_session_free(s);
  if (runs == 0) return;
  // 6001 mel frames of 10 ms through three stride-2 stages.
  const int64_t frames = 60 * 16000 / hp.hop_length + 1;
  const int64_t T = subsampled_frames(static_cast<int32_t>(frames), hp.subsampling_factor);
  const int64_t d = hp.d_model, f = hp.d_ff, c = hp.subsampling_channels;
  std::vector<MatmulShape> shapes{{c * (hp.num_mels / hp.subsampling_factor), d, T}};
  double attention = 0;
  for (int32_t b = 0; b < hp.n_layers; ++b) {
    for (const auto& [in, out] :
         std::vector<std::pair<int64_t, int64_t>>{{d, f}, {f, d}, {d, d}, {d, d}, {d, d}, {d, d}, {d, f}, {f, d}})
      shapes.push_back({in, out, T});
    shapes.push_back({d, d, 2 * T - 1});  // the position projection over every relative distance
    shapes.push_back({d, 2 * d, T, GGML_TYPE_F32});
    shapes.push_back({d, d, T, GGML_TYPE_F32});
    // Content scores, position scores over 2T - 1 distances, weighted values.
    attention += 2.0 * static_cast<double>(T) * static_cast<double>(T + 2 * T - 1 + T) * static_cast<double>(d);
  }
  shapes.push_back({d, hp.output_dim, T});
  const double ceiling = transcribe_bench::matmul_ceiling_gflops(shapes, threads, GGML_TYPE_Q8_0);
  const double rate = (transcribe_bench::matmul_flops(shapes) + attention) * runs / encoder / 1e9;
  state.counters["x_realtime"] = 60 * runs / wall;
  state.counters["tokens"] = tokens;
  state.counters["encoder_s"] = encoder / runs;
  state.counters["enc_GFLOPS"] = rate;
  state.counters["matmul_GFLOPS"] = ceiling;
  state.counters["of_matmul"] = rate / ceiling;
  state.counters["file_MiB"] = file_mib;
  state.counters["peak_MiB"] = peak;
  state.counters["peak_limit_MiB"] = 1.3 * file_mib + kv_mib;
}

// {threads}
BENCHMARK(BM_CanaryDecoderStep)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CohereDecoderStep)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
// {threads, flash attention}
BENCHMARK(BM_CanaryQwenDecoderStep)
    ->Args({8, 1})
    ->Args({2, 1})
    ->Args({8, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_CanaryQwenPrefill)
    ->Args({8, 1})
    ->Args({2, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_CanaryQwen2_5b_60s)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
