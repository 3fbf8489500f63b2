// The qwen3_asr and moss decoders at the width of a Qwen3-1.7B decoder (hidden 2048, 16 query and 8 key/value heads of
// 128, feed-forward 6144; our estimate of both models' decoders) with two layers, the voxtral decoder at the width of
// voxtral-mini-3b-2507's (hidden 3072, 32 query and 8 key/value heads of 128, feed-forward 8192, untied head) with two
// layers, and the funasr_nano decoder at the width of a Qwen3-0.6B decoder (hidden 1024, 16 and 8 heads of 128,
// feed-forward 3072) with four layers, each with the tiny model's vocabulary, random weights written by the shared
// builders and loaded through the library, CPU backend: an estimate of the per-layer step rate, not the full model. 256
// greedy steps per run (the end-of-stream row of the tied embedding zeroed, the repetition guard off) after the prompt
// of 1 s of speech-like audio.
//
// "tok_s" is generated tokens per second of decoder time (the prefill included); the ceiling is ggml's own
// one-column matrix product over the step's shapes (q, k, v, o, packed gate/up, down per layer, and the
// head), measured in the same process with the same threads and weight type; "of_matmul" is their ratio
// (goal: 0.6). funasr_nano also reports the step loop's own rate after the prefill ("step_tok_s", "steps" per
// run, "step_of_matmul"). "batch4_x" is the aggregate rate of a batch of 4 over 4 single runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "arch/funasr_nano/funasr_nano.h"
#include "arch/moss/moss.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/voxtral/voxtral.h"
#include "bench_support.h"
#include "core.h"
#include "names/causal_lm_names.h"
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

vory::testing::TinyVoxtral voxtral_shape(ggml_type type) {
  vory::testing::TinyVoxtral s;
  s.hidden = 3072;
  s.dec_heads = 32;
  s.kv_heads = 8;
  s.head_dim = 128;
  s.inter = 8192;
  s.dec_layers = 2;
  s.matrix_type = type;
  return s;
}

vory::testing::TinyMoss moss_shape(ggml_type type) {
  vory::testing::TinyMoss s;
  s.hidden = 2048;
  s.dec_heads = 16;
  s.kv_heads = 8;
  s.head_dim = 128;
  s.inter = 6144;
  s.dec_layers = 2;
  s.matrix_type = type;
  return s;
}

using Loaded = transcribe_bench::GeneratedModel;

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
    // Q4_K is for the decoder's matrices; the encoder's keep Q8_0 (F32 where a row is not whole blocks).
    auto zero_eos = [](int64_t H, int32_t eos, const char* head = causal_lm_names::kTokenEmbd) {
      return [H, eos, head](vory::testing::TensorValues& t) {
        if (t.type == GGML_TYPE_Q4_K && t.name.rfind("dec.", 0) != 0)
          t.type = t.shape[0] % ggml_blck_size(GGML_TYPE_Q8_0) == 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
        if (t.type == GGML_TYPE_Q8_0 && t.shape[0] % ggml_blck_size(GGML_TYPE_Q8_0) != 0) t.type = GGML_TYPE_F32;
        if (t.name != head) return;
        for (int64_t j = 0; j < H; ++j) t.values[static_cast<size_t>(eos * H + j)] = 0.0f;
      };
    };
    if (family == "qwen3_asr")
      vory::testing::qwen3_asr_builder(decoder_shape(type), zero_eos(2048, vory::testing::kTinyQwenEos))
          .write(slot->path);
    else if (family == "voxtral")
      vory::testing::voxtral_builder(voxtral_shape(type),
                                     zero_eos(3072, vory::testing::kTinyVoxEos, causal_lm_names::kOutput))
          .write(slot->path);
    else if (family == "moss")
      vory::testing::moss_builder(moss_shape(type), zero_eos(2048, vory::testing::kTinyMossEos)).write(slot->path);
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

const AudioLmDecoderShape& decoder_shape(const std::string& family, const transcribe_model* model) {
  if (family == "qwen3_asr") return static_cast<const qwen3_asr::QwenAsrModel*>(model)->hp;
  if (family == "voxtral") return static_cast<const voxtral::VoxtralModel*>(model)->hp;
  if (family == "moss") return static_cast<const moss::MossModel*>(model)->hp;
  return static_cast<const funasr_nano::FunAsrNanoModel*>(model)->hp;
}

std::vector<MatmulShape> step_shapes(const std::string& family, transcribe_model* model) {
  const AudioLmDecoderShape& hp = decoder_shape(family, model);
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
  double decoder_s = 0, steps_s = 0;
  int64_t steps = 0, loop_steps = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    decode(s, {audio});
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(sec);
    decoder_s += static_cast<double>(s->decoder_us) / 1e6;
    steps += 256;
    if (family == "funasr_nano") {
      const auto* fs = static_cast<const funasr_nano::FunAsrNanoSession*>(s);
      steps_s += static_cast<double>(fs->steps_us) / 1e6;
      loop_steps += fs->steps;
    }
  }
  const double single_rate = static_cast<double>(steps) / decoder_s;
  // The step loop's own rate, without the prefill (funasr_nano's session keeps that time apart).
  const double step_rate = steps_s > 0 ? static_cast<double>(loop_steps) / steps_s : 0.0;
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
  if (step_rate > 0) {
    state.counters["step_tok_s"] = step_rate;
    state.counters["steps"] = static_cast<double>(loop_steps) / static_cast<double>(state.iterations());
    state.counters["step_of_matmul"] = step_rate / ceiling_tok_s;
  }
  state.counters["batch4_x"] = batch_rate;
}

// voxtral's window encoder and projector at voxtral-mini-3b-2507's width (1280 wide, 20 heads, feed-forward
// 5120, 128 mels, 1500 positions, projector 5120 -> 3072) with two of its 32 layers, Q8_0, over 30 s and 120 s
// (one and four windows); the decoder ends at once. "enc_gflops" counts the linear layers' products only, against
// ggml's own matrix product over those shapes in the same run ("of_matmul", goal 0.6). "rtf_2_layers" is the
// encoder time over the audio time of this two-layer model.
void BM_VoxtralEncoder(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int32_t seconds = static_cast<int32_t>(state.range(1));
  static std::unique_ptr<Loaded> slot;
  if (!slot) {
    slot = std::make_unique<Loaded>();
    slot->path = std::filesystem::temp_directory_path() / ("voxtral-enc-bench-" + std::to_string(getpid()) + ".gguf");
    vory::testing::TinyVoxtral v = voxtral_shape(GGML_TYPE_Q8_0);
    v.d = 1280;
    v.heads = 20;
    v.ffn = 5120;
    v.mels = 128;
    v.enc_layers = 2;
    v.positions = 1500;
    v.downsample = 4;
    v.window_samples = 480000;
    v.dec_layers = 1;
    v.steer = vory::testing::kTinyVoxEos;
    vory::testing::voxtral_builder(v).write(slot->path);
    log_set_callback(&transcribe_bench::quiet_log, nullptr);
    if (transcribe_model_load_file(slot->path.c_str(), nullptr, &slot->model) != TRANSCRIBE_OK) std::abort();
  }
  std::vector<MatmulShape> shapes;
  for (int l = 0; l < 2; ++l) {
    for (int k = 0; k < 4; ++k) shapes.push_back({1280, 1280, 1500});
    shapes.push_back({1280, 5120, 1500});
    shapes.push_back({5120, 1280, 1500});
  }
  shapes.push_back({5120, 3072, 375});
  shapes.push_back({3072, 3072, 375});
  const double ceiling = transcribe_bench::matmul_ceiling_gflops(shapes, threads, GGML_TYPE_Q8_0);
  const double window_flops = transcribe_bench::matmul_flops(shapes);
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  if (transcribe_session_init(slot->model, &sp, &s) != TRANSCRIBE_OK) return state.SkipWithError("session");
  const std::vector<float> audio = transcribe_bench::bursts_over_noise(int64_t{seconds} * 16000);
  decode(s, {audio});  // warm-up
  double enc_s = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    decode(s, {audio});
    const double sec = static_cast<double>(s->encoder_us) / 1e6;
    state.SetIterationTime(sec);
    enc_s += sec;
    ++runs;
  }
  transcribe_session_free(s);
  const double windows = (seconds + 29) / 30;
  const double rate = window_flops * windows * static_cast<double>(runs) / enc_s / 1e9;
  state.counters["enc_gflops"] = rate;
  state.counters["ceiling_gflops"] = ceiling;
  state.counters["of_matmul"] = rate / ceiling;
  state.counters["rtf_2_layers"] = enc_s / static_cast<double>(runs) / seconds;
}

// {threads, seconds}
BENCHMARK(BM_VoxtralEncoder)
    ->Args({8, 30})
    ->Args({8, 120})
    ->Args({2, 30})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// {threads, matrix weight type}
BENCHMARK_CAPTURE(BM_LmDecode, Qwen3Asr, std::string("qwen3_asr"))
    ->Args({8, GGML_TYPE_Q8_0})
    ->Args({2, GGML_TYPE_Q8_0})
    ->Args({8, GGML_TYPE_Q4_K})
    ->Args({2, GGML_TYPE_Q4_K})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LmDecode, Voxtral, std::string("voxtral"))
    ->Args({8, GGML_TYPE_Q8_0})
    ->Args({2, GGML_TYPE_Q8_0})
    ->Args({8, GGML_TYPE_Q4_K})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LmDecode, Moss, std::string("moss"))
    ->Args({8, GGML_TYPE_Q8_0})
    ->Args({2, GGML_TYPE_Q8_0})
    ->Args({8, GGML_TYPE_Q4_K})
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
