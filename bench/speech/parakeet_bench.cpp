// Parakeet at the shape of a 0.6B-parameter FastConformer (d_model 1024, 24 layers, 8 heads, ff 4096,
// conv kernel 9, 8x subsampling with 256 channels, 128 mel bins, 1024 tokens + blank, a 2-layer 640-unit
// predictor and a 640-unit joint) with random weights. Each model is written as a GGUF file into a
// temporary folder when a benchmark first needs it, loaded through the public interface, and its file is
// deleted as soon as the next model is wanted, so at most one large file is on disk at a time.
//
// BM_ParakeetTdtOffline/{type}/{threads}: 60 s of 16 kHz audio through one transcribe_run of a TDT model
// with regular (local-window) attention. type 0 is Q8_0 matrices, 1 is F16 (norms, biases and the
// convolution kernels are F32/F16 in both, as the loader wants). Counters: "rtf" is wall time over audio
// time (below 1 is faster than real time), "x_realtime" its inverse, "encoder_share" and "decoder_share"
// the parts in the encoder graph and in the greedy decode, "peak_rss_mib" the process's resident high-water mark during the run (reset just before
// it), "model_rss_mib" the resident size before the run, "tokens" what the random head emitted.
//
// BM_ParakeetBatch/{batched}: eight 5 s utterances of the offline Q8_0 model on 8 threads, either through
// one run_batch (batched 1: one padded encoder pass, then a decode per utterance) or as eight single runs
// (batched 0). "ms_per_utterance" is the wall time over eight.
//
// BM_ParakeetCacheStream/{threads}: cache-aware streaming of the same encoder (chunked_limited attention,
// left context 70, right 0, so one encoder frame per 80 ms chunk), Q8_0. The cache-aware stream decodes
// with the streaming RNN-T decoder only, so this model carries an RNN-T head of the same size; a TDT head
// is refused by that decoder. BM_ParakeetCacheStreamF16/{threads} is the same stream with F16 matrices.
// Each 1280-sample feed is timed: "median_ms" and "worst_ms" per chunk,
// "over_budget" the chunks slower than 80 ms; "encoder_ms", "decoder_ms" and "frontend_ms" split the mean.
// The first chunks of a stream build graphs and the position memo; "steady_median_ms", "steady_p99_ms" and
// "steady_worst_ms" leave out the first three feeds of each pass, "first_ms" is the first feed of the first
// pass (scheduler, decoder graphs and thread pool included), "graph_builds" the chunk graphs built in all,
// "pred_steps" and "pred_reused" the predictor steps per chunk computed and answered from the previous one.
// With BENCH_CHUNK_LOG set, each feed prints a line to standard error: its milliseconds in all, in the
// encoder graph and in the decoder, its page faults and context switches (all threads of the process),
// the jiffies stolen by the hypervisor from the processors the process may run on and the microseconds its
// threads (those alive before and after the feed) waited in a run queue, and a hash of the encoder frames and
// tokens so far, which two trees can compare chunk by chunk.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/resource.h>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_cache_stream.h"
#include "bench_support.h"
#include "session.h"
#include "transcribe.h"
#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"
#include "vory/testing/temp_dir.h"

namespace {

using transcribe_bench::quiet_log;

using vory::testing::GgufBuilder;

constexpr int32_t kD = 1024, kLayers = 24, kHeads = 8, kFf = 4096, kKernel = 9, kChannels = 256, kMels = 128;
constexpr int32_t kTokens = 1024, kPredHidden = 640, kPredLayers = 2, kJointHidden = 640;
const std::vector<int32_t> kDurations{0, 1, 2, 3, 4};
constexpr int64_t kSeconds = 60;
constexpr int64_t kSamples = 16000 * kSeconds;
constexpr int32_t kChunkSamples = 1280;  // 80 ms

enum class Kind { TdtQ8, TdtF16, StreamRnntQ8, StreamRnntF16 };

GgufBuilder parakeet_builder(Kind kind) {
  const bool stream = kind == Kind::StreamRnntQ8 || kind == Kind::StreamRnntF16;
  std::vector<std::string> pieces{"<unk>"};
  pieces.reserve(kTokens);
  while (static_cast<int32_t>(pieces.size()) < kTokens)
    pieces.push_back("\xE2\x96\x81w" + std::to_string(pieces.size()));
  // No attention keys for the offline model: the full-attention checkpoint runs with its 256-frame local
  // window. Weights scaled by their fan-in keep the activations of 24 random layers finite in F16.
  const bool f16 = kind == Kind::TdtF16 || kind == Kind::StreamRnntF16;
  const vory::testing::TinyParakeet s{.head = stream ? "rnnt" : "tdt",
                                      .d = kD,
                                      .heads = kHeads,
                                      .dff = kFf,
                                      .kernel = kKernel,
                                      .channels = kChannels,
                                      .mels = kMels,
                                      .layers = kLayers,
                                      .pred_h = kPredHidden,
                                      .pred_layers = kPredLayers,
                                      .pred_v = kTokens + 1,
                                      .joint_h = kJointHidden,
                                      .durations = kDurations,
                                      .style = stream ? "chunked_limited" : "regular",
                                      .left = stream ? 70 : -1,
                                      .right = stream ? 0 : -1,
                                      .pieces = std::move(pieces),
                                      .seed = 1000,
                                      .matrix_type = f16 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0};
  GgufBuilder b = vory::testing::parakeet_builder(s);
  const std::string enc = "stt.parakeet.encoder.";
  b.set_bool(enc + "xscaling", false);
  if (stream) {
    b.set_array_i32(enc + "att_context_size_choices", {70, 0});
    b.set_i32(enc + "conv_context_left", kKernel - 1);
    b.set_i32(enc + "conv_context_right", 0);
  }
  return b;
}

std::vector<float> audio() { return transcribe_bench::bursts_over_noise(kSamples); }

// A /proc/self/status field in KiB, or -1.
int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stoll(line.substr(n + 1));
  }
  return -1;
}

// Jiffies of steal time (/proc/stat) summed over the processors this process may run on.
int64_t stolen_jiffies() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  std::ifstream in("/proc/stat");
  std::string line;
  int64_t total = 0;
  while (std::getline(in, line)) {
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    int64_t v[8] = {};
    fields >> cpu;
    for (int64_t& x : v) fields >> x;
    if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &set)) total += v[7];
  }
  return total;
}

// Each thread's nanoseconds spent waiting in a run queue (/proc/self/task/*/schedstat), by thread id.
std::map<std::string, int64_t> run_delays() {
  std::map<std::string, int64_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    int64_t on_cpu = 0, waited = 0;
    if (in >> on_cpu >> waited) out[task.path().filename().string()] = waited;
  }
  return out;
}

// Microseconds of run-queue wait between two readings, over the threads present in both.
double run_delay_us(const std::map<std::string, int64_t>& before, const std::map<std::string, int64_t>& after) {
  int64_t ns = 0;
  for (const auto& [tid, waited] : after) {
    if (const auto it = before.find(tid); it != before.end()) ns += waited - it->second;
  }
  return static_cast<double>(ns) * 1e-3;
}

// Resets VmHWM to the current resident size (Linux 4.0 and later).
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The one model on disk and in memory; asking for another kind frees and deletes the previous one.
class ModelSlot {
 public:
  transcribe_model* get(Kind kind) {
    if (model_ != nullptr && kind_ == kind) return model_;
    release();
    transcribe_log_set_callback(quiet_log, nullptr);
    dir_ = std::make_unique<vory::testing::TempDir>("parakeet-bench");
    path_ = *dir_ / "parakeet-0.6b.gguf";
    const auto t0 = std::chrono::steady_clock::now();
    parakeet_builder(kind).write(path_);
    const auto t1 = std::chrono::steady_clock::now();
    file_mib_ = static_cast<double>(std::filesystem::file_size(path_)) / (1024.0 * 1024.0);
    if (transcribe_model_load_file(path_.c_str(), nullptr, &model_) != 0) {
      model_ = nullptr;
      throw std::runtime_error("load failed");
    }
    const auto t2 = std::chrono::steady_clock::now();
    std::fprintf(stderr, "parakeet bench: wrote %.0f MiB in %.1f s, loaded in %.1f s\n", file_mib_,
                 std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
    kind_ = kind;
    return model_;
  }
  double file_mib() const { return file_mib_; }
  ~ModelSlot() { release(); }

 private:
  void release() {
    if (model_ != nullptr) transcribe_model_free(model_);
    model_ = nullptr;
    dir_.reset();  // removes the file
  }
  transcribe_model* model_ = nullptr;
  Kind kind_ = Kind::TdtQ8;
  std::unique_ptr<vory::testing::TempDir> dir_;
  std::filesystem::path path_;
  double file_mib_ = 0.0;
};

ModelSlot& slot() {
  static ModelSlot s;
  return s;
}

const std::vector<float>& samples() {
  static const std::vector<float> v = audio();
  return v;
}

struct Session {
  transcribe_session* s = nullptr;
  Session(transcribe_model* m, int32_t threads) {
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.n_threads = threads;
    if (transcribe_session_init(m, &p, &s) != 0) throw std::runtime_error("session failed");
  }
  ~Session() { transcribe_session_free(s); }
};

constexpr double kMiB = 1024.0;

// {type: 0 Q8_0, 1 F16; threads}
void BM_ParakeetTdtOffline(benchmark::State& state) {
  transcribe_model* model = nullptr;
  try {
    model = slot().get(state.range(0) == 0 ? Kind::TdtQ8 : Kind::TdtF16);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::vector<float>& pcm = samples();
  Session sess(model, static_cast<int32_t>(state.range(1)));
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  const double model_rss = static_cast<double>(status_kib("VmRSS")) / kMiB;
  double peak = 0.0;
  int64_t encoder_us = 0, decoder_us = 0, total_us = 0;
  for (auto _ : state) {
    const bool reset = reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    if (transcribe_run(sess.s, pcm.data(), static_cast<int32_t>(pcm.size()), &params) != 0) {
      state.SkipWithError("run failed");
      return;
    }
    total_us += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    encoder_us += sess.s->encoder_us;
    decoder_us += sess.s->decoder_us;
    if (reset) peak = std::max(peak, static_cast<double>(status_kib("VmHWM")) / kMiB);
  }
  const double wall_s = static_cast<double>(total_us) * 1e-6 / static_cast<double>(state.iterations());
  state.counters["rtf"] = wall_s / static_cast<double>(kSeconds);
  state.counters["x_realtime"] = static_cast<double>(kSeconds) / wall_s;
  state.counters["encoder_share"] =
      total_us > 0 ? static_cast<double>(encoder_us) / static_cast<double>(total_us) : 0.0;
  state.counters["decoder_share"] =
      total_us > 0 ? static_cast<double>(decoder_us) / static_cast<double>(total_us) : 0.0;
  state.counters["peak_rss_mib"] = peak;
  state.counters["model_rss_mib"] = model_rss;
  state.counters["file_mib"] = slot().file_mib();
  state.counters["tokens"] = transcribe_result_token_count(sess.s);
}

// {batched}
void BM_ParakeetBatch(benchmark::State& state) {
  transcribe_model* model = nullptr;
  try {
    model = slot().get(Kind::TdtQ8);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  constexpr int32_t kUtterances = 8;
  constexpr int32_t kUtteranceSamples = 5 * 16000;
  const std::vector<float>& pcm = samples();
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts(kUtterances, kUtteranceSamples);
  for (int32_t i = 0; i < kUtterances; ++i) ptrs.push_back(pcm.data() + static_cast<size_t>(i) * kUtteranceSamples);
  Session sess(model, 8);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  const bool batched = state.range(0) != 0;
  int64_t total_us = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (batched) {
      auto* core = static_cast<transcribe::parakeet::Session*>(sess.s);
      core->batch_results.clear();
      if (model->ops->run_batch(sess.s, ptrs.data(), counts.data(), kUtterances, params) != 0) {
        state.SkipWithError("batch failed");
        return;
      }
    } else {
      for (int32_t i = 0; i < kUtterances; ++i) {
        if (transcribe_run(sess.s, ptrs[static_cast<size_t>(i)], kUtteranceSamples, &params) != 0) {
          state.SkipWithError("run failed");
          return;
        }
      }
    }
    total_us += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["ms_per_utterance"] =
      static_cast<double>(total_us) / 1000.0 / static_cast<double>(state.iterations()) / kUtterances;
}

void cache_stream(benchmark::State& state, Kind kind) {
  transcribe_model* model = nullptr;
  try {
    model = slot().get(kind);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::vector<float>& pcm = samples();
  const int64_t chunks = kSamples / kChunkSamples / 3;  // 20 s of audio per pass
  Session sess(model, static_cast<int32_t>(state.range(0)));
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  std::vector<double> ms, steady;
  int64_t enc_us = 0, dec_us = 0, fe_us = 0;
  for (auto _ : state) {
    if (transcribe_stream_begin(sess.s, &params, nullptr) != 0) {
      state.SkipWithError("stream_begin failed");
      return;
    }
    transcribe_stream_update up;
    transcribe_segment_init(&up);
    const int64_t enc0 = sess.s->encoder_us, dec0 = sess.s->decoder_us, fe0 = sess.s->frontend_us;
    for (int64_t i = 0; i < chunks; ++i) {
      static const bool chunk_log = std::getenv("BENCH_CHUNK_LOG") != nullptr;
      rusage r0{};
      int64_t steal0 = 0;
      std::map<std::string, int64_t> delay0;
      if (chunk_log) {
        getrusage(RUSAGE_SELF, &r0);
        steal0 = stolen_jiffies();
        delay0 = run_delays();
      }
      const int64_t e0 = sess.s->encoder_us, d0 = sess.s->decoder_us;
      const auto t0 = std::chrono::steady_clock::now();
      if (transcribe_stream_feed(sess.s, pcm.data() + i * kChunkSamples, kChunkSamples, &up) != 0) {
        state.SkipWithError("stream_feed failed");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (chunk_log) {
        rusage r1{};
        getrusage(RUSAGE_SELF, &r1);
        const auto* ps = static_cast<const transcribe::parakeet::Session*>(sess.s);
        uint64_t hash = 1469598103934665603ull;  // FNV-1a over the frames' bits, then the token ids
        const auto mix = [&](uint32_t u) { hash = (hash ^ u) * 1099511628211ull; };
        for (float f : ps->enc) mix(std::bit_cast<uint32_t>(f));
        for (const auto& r : ps->records) mix(static_cast<uint32_t>(r.token));
        std::fprintf(stderr,
                     "chunk %lld ms %.2f enc %.2f dec %.2f minflt %ld majflt %ld nivcsw %ld nvcsw %ld steal %lld "
                     "runq_us %.0f hash %016llx\n",
                     static_cast<long long>(i), ms.back(), static_cast<double>(sess.s->encoder_us - e0) * 1e-3,
                     static_cast<double>(sess.s->decoder_us - d0) * 1e-3, r1.ru_minflt - r0.ru_minflt,
                     r1.ru_majflt - r0.ru_majflt, r1.ru_nivcsw - r0.ru_nivcsw, r1.ru_nvcsw - r0.ru_nvcsw,
                     static_cast<long long>(stolen_jiffies() - steal0), run_delay_us(delay0, run_delays()),
                     static_cast<unsigned long long>(hash));
      }
      if (i >= 3) steady.push_back(ms.back());
    }
    enc_us += sess.s->encoder_us - enc0;
    dec_us += sess.s->decoder_us - dec0;
    fe_us += sess.s->frontend_us - fe0;
    if (transcribe_stream_finalize(sess.s, &up) != 0) {
      state.SkipWithError("stream_finalize failed");
      return;
    }
  }
  // The first feed of a pass builds the scheduler; it is counted in the worst case.
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  state.counters["median_ms"] = sorted[sorted.size() / 2];
  state.counters["p99_ms"] = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  state.counters["worst_ms"] = sorted.back();
  state.counters["over_budget"] =
      static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double x) { return x > 80.0; }));
  state.counters["chunks"] = static_cast<double>(ms.size());
  const double first = ms.front();
  std::sort(steady.begin(), steady.end());
  if (!steady.empty()) {
    state.counters["steady_median_ms"] = steady[steady.size() / 2];
    state.counters["steady_p99_ms"] = steady[std::min(steady.size() - 1, steady.size() * 99 / 100)];
    state.counters["steady_worst_ms"] = steady.back();
  }
  state.counters["first_ms"] = first;
  const auto* ps = static_cast<const transcribe::parakeet::Session*>(sess.s);
  if (ps->cache_stream.rt != nullptr) {
    state.counters["graph_builds"] = static_cast<double>(ps->cache_stream.rt->graph_builds);
    // Predictor steps run and answered from the last step, per chunk: the random head emits on most frames.
    const double chunks = static_cast<double>(ms.size());
    state.counters["pred_steps"] = static_cast<double>(ps->cache_stream.rt->pred_steps) / chunks;
    state.counters["pred_reused"] = static_cast<double>(ps->cache_stream.rt->pred_reused) / chunks;
  }
  // Means per chunk of the encoder graph, the decoder and the mel front end; the rest is graph building,
  // scheduler reservation and copies.
  const double n = static_cast<double>(ms.size());
  state.counters["encoder_ms"] = static_cast<double>(enc_us) * 1e-3 / n;
  state.counters["decoder_ms"] = static_cast<double>(dec_us) * 1e-3 / n;
  state.counters["frontend_ms"] = static_cast<double>(fe_us) * 1e-3 / n;
}

// {threads}
void BM_ParakeetCacheStream(benchmark::State& state) { cache_stream(state, Kind::StreamRnntQ8); }
void BM_ParakeetCacheStreamF16(benchmark::State& state) { cache_stream(state, Kind::StreamRnntF16); }

// One run each: a 60 s run takes seconds, and model generation dominates the bench's time.
// All Q8_0 runs before the F16 ones, so each model is generated once.
BENCHMARK(BM_ParakeetTdtOffline)
    ->ArgsProduct({{0}, {1, 2, 4, 8}})
    ->ArgNames({"f16", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ParakeetBatch)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"batched"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ParakeetTdtOffline)
    ->ArgsProduct({{1}, {1, 2, 4, 8}})
    ->ArgNames({"f16", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
void stream_args(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(2)->ArgNames({"threads"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_ParakeetCacheStream)->Apply(stream_args);
BENCHMARK(BM_ParakeetCacheStreamF16)->Apply(stream_args);

}  // namespace
