// ECAPA-TDNN language identification at the shape of the shipped 107-language model (60 mel bands from
// 25 ms windows every 10 ms, 1024 channels, kernels 5-3-3-3-1 with dilations 1-2-3-4-1, 128 squeeze and
// attention channels, a 256-wide embedding, a 512-wide classifier) with random Q8_0 linear weights,
// written as a GGUF file into a temporary folder when the benchmark starts and loaded through the public
// interface. BM_EcapaLangid times one transcribe_langid_run on 10 s of audio; "frontend_ms" and
// "graph_ms" split it into the mel features and the network.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "session.h"
#include "transcribe.h"
#include "vory/testing/gguf_builder.h"
#include "vory/testing/temp_dir.h"

namespace {

using vory::testing::GgufBuilder;
using vory::testing::random_floats;

constexpr int32_t kMels = 60, kNfft = 400, kHop = 160, kC = 1024, kSe = 128, kAttention = 128, kEmb = 256,
                  kHidden = 512, kLabels = 107;
const std::vector<int32_t> kKernels{5, 3, 3, 3, 1};
const std::vector<int32_t> kDilations{1, 2, 3, 4, 1};
constexpr int64_t kSeconds = 10;
constexpr int64_t kSamples = 16000 * kSeconds;

GgufBuilder ecapa_builder() {
  GgufBuilder b;
  b.set_string("general.architecture", "ecapa_tdnn");
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", kNfft);
  b.set_u32("stt.frontend.hop_length", kHop);
  b.set_u32("stt.frontend.win_length", kNfft);
  b.set_u32("stt.frontend.num_mels", kMels);
  b.set_string("stt.frontend.window", "hamming_periodic");
  b.set_string("stt.frontend.pad_mode", "constant");
  b.set_f32("stt.frontend.log_clamp_min", 1e-10f);
  b.set_f32("stt.frontend.top_db", 80.0f);
  b.set_string("stt.frontend.normalize", "sentence_mean");
  b.set_array_i32("stt.ecapa_tdnn.channels", {kC, kC, kC, kC, 3 * kC});
  b.set_array_i32("stt.ecapa_tdnn.kernel_sizes", kKernels);
  b.set_array_i32("stt.ecapa_tdnn.dilations", kDilations);
  b.set_u32("stt.ecapa_tdnn.res2net_scale", 8);
  b.set_u32("stt.ecapa_tdnn.se_channels", kSe);
  b.set_u32("stt.ecapa_tdnn.attention_channels", kAttention);
  b.set_f32("stt.ecapa_tdnn.asp_eps", 1e-12f);
  b.set_u32("stt.ecapa_tdnn.embedding_dim", kEmb);
  b.set_u32("stt.ecapa_tdnn.classifier_hidden", kHidden);
  b.set_f32("stt.ecapa_tdnn.classifier_leaky_slope", 0.01f);
  std::vector<std::string> codes, names;
  for (int i = 0; i < kLabels; ++i) {
    char code[8];
    std::snprintf(code, sizeof code, "l%03d", i);
    codes.emplace_back(code);
    names.push_back(std::string("Language ") + code);
  }
  b.set_array_string("stt.langid.labels.codes", codes);
  b.set_array_string("stt.langid.labels.names", names);

  uint64_t seed = 200;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale, bool linear = false) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v = random_floats(static_cast<size_t>(n), ++seed, scale);
    b.add_tensor(name, shape, linear ? GGML_TYPE_Q8_0 : GGML_TYPE_F32, v);
  };
  auto bn = [&](const std::string& p, int64_t ch) {
    std::vector<float> scale = random_floats(static_cast<size_t>(ch), ++seed, 0.3f);
    for (float& v : scale) v += 1.0f;
    b.add_tensor(p + ".bn.scale", {ch}, GGML_TYPE_F32, scale);
    add(p + ".bn.shift", {ch}, 0.2f);
  };
  const int64_t C = kC, Cm = 3 * kC, wd = kC / 8, Bn = kNfft / 2 + 1;
  auto fan = [](int64_t in) { return 1.0f / std::sqrt(static_cast<float>(in)); };
  std::vector<float> fb = random_floats(static_cast<size_t>(Bn * kMels), ++seed, 0.5f);
  for (float& v : fb) v = std::fabs(v) + 0.01f;
  b.add_tensor("frontend.mel_filterbank", {Bn, kMels}, GGML_TYPE_F32, fb);
  add("blk.0.conv.weight", {kMels, C, kKernels[0]}, fan(kMels * kKernels[0]));
  add("blk.0.conv.bias", {C}, 0.1f);
  bn("blk.0", C);
  for (int n = 1; n <= 3; ++n) {
    const std::string p = "blk." + std::to_string(n);
    for (const char* part : {".tdnn1", ".tdnn2"}) {
      add(p + part + ".weight", {C, C}, fan(C), true);
      add(p + part + ".bias", {C}, 0.1f);
      bn(p + part, C);
    }
    for (int j = 0; j < 7; ++j) {
      const std::string q = p + ".res2." + std::to_string(j);
      add(q + ".conv.weight", {wd, wd, kKernels[static_cast<size_t>(n)]}, fan(wd * kKernels[static_cast<size_t>(n)]));
      add(q + ".conv.bias", {wd}, 0.1f);
      bn(q, wd);
    }
    add(p + ".se.c1.weight", {C, kSe}, fan(C), true);
    add(p + ".se.c1.bias", {kSe}, 0.1f);
    add(p + ".se.c2.weight", {kSe, C}, fan(kSe), true);
    add(p + ".se.c2.bias", {C}, 0.1f);
  }
  for (int i = 1; i <= 3; ++i) add("mfa.w" + std::to_string(i) + ".weight", {C, Cm}, fan(3 * C), true);
  add("mfa.bias", {Cm}, 0.1f);
  bn("mfa", Cm);
  for (const char* part : {"x", "mean", "std"}) {
    add(std::string("asp.tdnn.") + part + ".weight", {Cm, kAttention}, fan(3 * Cm), true);
  }
  add("asp.tdnn.bias", {kAttention}, 0.1f);
  bn("asp.tdnn", kAttention);
  add("asp.attn.weight", {kAttention, Cm}, fan(kAttention), true);
  add("asp.attn.bias", {Cm}, 0.5f);
  add("fc.weight", {2 * Cm, kEmb}, fan(2 * Cm), true);
  add("fc.bias", {kEmb}, 0.1f);
  add("cls.l1.weight", {kEmb, kHidden}, fan(kEmb), true);
  add("cls.l1.bias", {kHidden}, 0.1f);
  add("cls.out.weight", {kHidden, kLabels}, fan(kHidden), true);
  add("cls.out.bias", {kLabels}, 0.1f);
  return b;
}

std::vector<float> audio() {
  std::vector<float> v(static_cast<size_t>(kSamples));
  uint32_t s = 777;
  for (int64_t i = 0; i < kSamples; ++i) {
    s = s * 1664525u + 1013904223u;
    const float t = static_cast<float>(i) / 16000.0f;
    v[static_cast<size_t>(i)] = 0.3f * std::sin(6.2831853f * (160.0f + 90.0f * std::sin(2.0f * t)) * t) *
                                    (0.6f + 0.4f * std::sin(5.0f * t)) +
                                0.02f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

// Warnings and errors only: the per-run scheduler notes would drown the table.
void quiet_log(int level, const char* text, void*) {
  if (level == 2 || level == 3) std::fprintf(stderr, "%s\n", text);
}

struct EcapaModel {
  vory::testing::TempDir dir{"ecapa-bench"};
  transcribe_model* model = nullptr;
  std::vector<float> samples = audio();

  EcapaModel() {
    transcribe_log_set_callback(quiet_log, nullptr);
    const auto path = dir / "ecapa-bench.gguf";
    ecapa_builder().write(path);
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != 0) throw std::runtime_error("load failed");
  }
  ~EcapaModel() { transcribe_model_free(model); }
};

EcapaModel& shared_model() {
  static EcapaModel m;
  return m;
}

void BM_EcapaLangid(benchmark::State& state) {
  EcapaModel& m = shared_model();
  transcribe_langid_session_params sp{};
  sp.struct_size = sizeof sp;
  sp.n_threads = static_cast<int32_t>(state.range(0));
  transcribe_langid_session* s = nullptr;
  if (transcribe_langid_session_init(m.model, &sp, &s) != 0) {
    state.SkipWithError("session failed");
    return;
  }
  transcribe_langid_params p{};
  p.struct_size = sizeof p;
  int st = transcribe_langid_run(s, m.samples.data(), static_cast<int32_t>(kSamples), &p);  // warm-up
  int64_t frontend_us = 0, graph_us = 0;
  for (auto _ : state) {
    if (st != 0) break;
    st = transcribe_langid_run(s, m.samples.data(), static_cast<int32_t>(kSamples), &p);
    frontend_us += s->frontend_us;
    graph_us += s->encoder_us;
  }
  if (st != 0) state.SkipWithError("run failed");
  const double n = static_cast<double>(std::max<int64_t>(1, static_cast<int64_t>(state.iterations())));
  state.counters["frontend_ms"] = static_cast<double>(frontend_us) / n / 1000.0;
  state.counters["graph_ms"] = static_cast<double>(graph_us) / n / 1000.0;
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  transcribe_langid_session_free(s);
}

BENCHMARK(BM_EcapaLangid)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
