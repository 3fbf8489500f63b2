// The qwen3_asr decoder at the width of a Qwen3-1.7B decoder (hidden 2048, 16 query and 8 key/value heads of
// 128, feed-forward 6144) with two layers, and the funasr_nano decoder at the width of a Qwen3-0.6B decoder
// (hidden 1024, 16 and 8 heads of 128, feed-forward 3072) with four layers, each with the tiny model's
// vocabulary, random weights written by the shared builders and loaded through the library, CPU backend: an
// estimate of the per-layer step rate, not the full model. 256 greedy steps per run (the end-of-stream row of the tied embedding zeroed, the repetition
// guard off) after the prompt of 1 s of speech-like audio.
//
// "tok_s" is generated tokens per second of decoder time (the prefill included); the ceiling is ggml's own
// one-column matrix product over the step's shapes (q, k, v, o, packed gate/up, down per layer, and the
// head), measured in the same process with the same threads and weight type; "of_matmul" is their ratio
// (goal: 0.6). "batch4_x" is the aggregate rate of a batch of 4 over 4 single runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "arch/funasr_nano/funasr_nano.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "bench_support.h"
#include "core.h"
#include "vory/testing/lm_asr_model_builders.h"

namespace {

using namespace transcribe;
using transcribe_bench::MatmulShape;

vory::testing::TinyQwen3Asr decoder_shape(ggml_type type) {
  vory::testing::TinyQwen3Asr s;
  s.d = 64;
  s.heads = 4;
  s.ffn = 128;
  s.hidden_conv = 16;
  s.hidden = 2048;
  s.dec_heads = 16;
  s.kv_heads = 8;
  s.head_dim = 128;
  s.inter = 6144;
  s.dec_layers = 2;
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

vory::testing::TinyFunAsrNano funasr_shape(ggml_type type) {
  vory::testing::TinyFunAsrNano s;
  s.hidden = 1024;
  s.adaptor_heads = 8;
  s.pre_ffn = 64;
  s.block_ffn = 64;
  s.dec_heads = 16;
  s.kv_heads = 8;
  s.head_dim = 128;
  s.inter = 3072;
  s.dec_layers = 4;
  s.matrix_type = type;
  return s;
}

// The family's model at `type`, written once per process with its end-of-stream row zeroed.
transcribe_model* model_of(const std::string& family, ggml_type type) {
  static std::map<std::string, std::unique_ptr<Loaded>> models;
  auto& slot = models[family + std::to_string(type)];
  if (!slot) {
    slot = std::make_unique<Loaded>();
    slot->path = std::filesystem::temp_directory_path() /
                 (family + "-bench-" + std::to_string(getpid()) + "-" + std::to_string(type) + ".gguf");
    auto zero_eos = [](int64_t H, int32_t eos) {
      return [H, eos](vory::testing::TensorValues& t) {
        if (t.name != "dec.token_embd.weight") return;
        for (int64_t j = 0; j < H; ++j) t.values[static_cast<size_t>(eos * H + j)] = 0.0f;
      };
    };
    if (family == "qwen3_asr")
      vory::testing::qwen3_asr_builder(decoder_shape(type), zero_eos(2048, vory::testing::kTinyQwenEos))
          .write(slot->path);
    else
      vory::testing::funasr_nano_builder(funasr_shape(type), zero_eos(1024, vory::testing::kTinyFunAsrEos))
          .write(slot->path);
    log_set_callback(&transcribe_bench::quiet_log, nullptr);
    if (transcribe_model_load_file(slot->path.c_str(), nullptr, &slot->model) != TRANSCRIBE_OK) std::abort();
  }
  return slot->model;
}

std::vector<MatmulShape> layer_shapes(int64_t H, int64_t q, int64_t kv, int64_t I, int32_t layers, int64_t vocab) {
  std::vector<MatmulShape> v;
  for (int32_t i = 0; i < layers; ++i) {
    v.push_back({H, q, 1});
    v.push_back({H, kv, 1});
    v.push_back({H, kv, 1});
    v.push_back({q, H, 1});
    v.push_back({H, 2 * I, 1});
    v.push_back({I, H, 1});
  }
  v.push_back({H, vocab, 1});
  return v;
}

std::vector<MatmulShape> step_shapes(const std::string& family, transcribe_model* model) {
  if (family == "qwen3_asr") {
    const auto& hp = static_cast<const qwen3_asr::QwenAsrModel*>(model)->hp;
    return layer_shapes(hp.dec_hidden_size, int64_t{hp.dec_n_heads} * hp.dec_head_dim,
                        int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim, hp.dec_intermediate_size, hp.dec_n_layers,
                        hp.vocab_size);
  }
  const auto& hp = static_cast<const funasr_nano::FunAsrNanoModel*>(model)->hp;
  return layer_shapes(hp.hidden_size, int64_t{hp.dec_n_heads} * hp.head_dim, int64_t{hp.n_kv_heads} * hp.head_dim,
                      hp.intermediate_size, hp.dec_n_layers, hp.vocab_size);
}

// Wall seconds of one run or one batch (each utterance runs to its 256-token budget).
double decode(transcribe_session* s, const std::vector<std::vector<float>>& items) {
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  const auto t0 = std::chrono::steady_clock::now();
  if (items.size() == 1) {
    transcribe_run(s, items[0].data(), static_cast<int32_t>(items[0].size()), &p);
  } else {
    std::vector<const float*> pcm;
    std::vector<int32_t> n;
    for (const auto& v : items) {
      pcm.push_back(v.data());
      n.push_back(static_cast<int32_t>(v.size()));
    }
    transcribe_run_batch(s, pcm.data(), n.data(), static_cast<int32_t>(items.size()), &p);
    s->batch_results.clear();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LmDecode(benchmark::State& state, const std::string& family) {
  setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
  const int threads = static_cast<int>(state.range(0));
  const ggml_type type = static_cast<ggml_type>(state.range(1));
  transcribe_model* model = model_of(family, type);
  const std::vector<MatmulShape> shapes = step_shapes(family, model);
  const double ceiling = transcribe_bench::matmul_ceiling_gflops(shapes, threads, type);
  const double step_flops = transcribe_bench::matmul_flops(shapes);
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_OK) return state.SkipWithError("session");
  const std::vector<float> audio = transcribe_bench::bursts_over_noise(16000);
  decode(s, {audio});  // warm-up
  double decoder_s = 0;
  int64_t steps = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    decode(s, {audio});
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(sec);
    decoder_s += static_cast<double>(s->decoder_us) / 1e6;
    steps += 256;
  }
  const double single_rate = static_cast<double>(steps) / decoder_s;
  std::vector<std::vector<float>> four(4, audio);
  double four_single = 0;
  for (int i = 0; i < 4; ++i) four_single += decode(s, {audio});
  const double four_batch = decode(s, four);
  const double batch_rate = four_single / four_batch;
  transcribe_session_free(s);
  const double ceiling_tok_s = ceiling * 1e9 / step_flops;
  state.counters["tok_s"] = single_rate;
  state.counters["ceiling_tok_s"] = ceiling_tok_s;
  state.counters["of_matmul"] = single_rate / ceiling_tok_s;
  state.counters["batch4_x"] = batch_rate;
}

// {threads, matrix weight type}
BENCHMARK_CAPTURE(BM_LmDecode, Qwen3Asr, std::string("qwen3_asr"))
    ->Args({8, GGML_TYPE_Q8_0})
    ->Args({2, GGML_TYPE_Q8_0})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LmDecode, FunAsrNano, std::string("funasr_nano"))
    ->Args({8, GGML_TYPE_Q8_0})
    ->Args({2, GGML_TYPE_Q8_0})
    ->Args({2, GGML_TYPE_Q4_K})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
