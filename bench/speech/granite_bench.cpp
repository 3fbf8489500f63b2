// The granite families at our estimates of the published shapes (not read from the published files), random
// weights (matrices Q8_0), written by the shared builders in a child process and loaded through the library, CPU
// backend, on 60 s of speech-like audio. Every case reports the file size and the process's peak resident set
// from the load on ("peak_MiB"; alone in a process, --benchmark_filter, it is the case's own) against 1.3 x the
// file plus the KV cache ("peak_limit_MiB").
//
// granite_speech5_ctc (470M): 16 blocks of 1024, 8 heads of 128, ff 4096, kernel 15, attention blocks of 200
// frames, 80 mels with deltas stacked in pairs (input 320), subsampling after blocks 3 and 7, vocabulary 4096.
// Reports x_realtime (audio seconds per wall second) and the encoder's rate, block-local attention counted as
// T * C, against ggml's own matrix product on the same linear shapes and types in the same process ("of_matmul",
// goal 0.6).
//
// granite_speech (2B): the same encoder over 80 mels stacked in pairs (input 160), no captured layers; a 2-layer
// Q-Former of 1024 with 16 heads (ff 4096, window 15, rate 5); a 40-layer decoder of 2048 (32 heads, 8 key
// heads, ff 8192, vocabulary 49160, untied head). BM_GraniteSpeech2b_60s runs the whole model; the stage cases
// time the encoder and the Q-Former graphs against the matrix product at their shapes, and 256 decoder steps
// behind the 60 s prompt against the one-column ceiling (goal 0.6 each).
//
// granite_speech_nar (2B): the same encoder capturing 4 layers, BPE windows of 8 frames over a 49161-class head,
// a 2-layer projector of 1024 with 16 heads (ff 4096, window 15, rate 5), and the decoder above run once over
// the audio and the proposal's slots without a mask. Besides the encoder's rate it reports the decoder pass's
// rate against ggml's matrix product at the same widths ("dec_of_matmul", goal 0.6).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "arch/granite/granite.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite_nar/granite_nar.h"
#include "bench_support.h"
#include "core.h"
#include "run_loops.h"
#include "vory/testing/granite_model_builders.h"

namespace {

using namespace transcribe;
using transcribe_bench::MatmulShape;

constexpr int32_t kSeconds = 60;
constexpr int32_t kSteps = 256;

struct Model {
  transcribe_model* model = nullptr;
  double file_mib = 0;
  ~Model() { transcribe_model_free(model); }
};

std::unique_ptr<Model> load_model(const char* name, const std::function<void(const std::filesystem::path&)>& write) {
  auto m = std::make_unique<Model>();
  log_set_callback(&transcribe_bench::quiet_log, nullptr);
  m->model = transcribe_bench::load_written_in_child(name, write, m->file_mib);
  if (m->model == nullptr) std::abort();
  return m;
}

// The encoder's products at T frames per block (granite's blocks all keep T; granite5_ctc halves it after the
// listed blocks), with the block-local attention's three products over C keys as extra FLOPs.
struct EncoderWork {
  std::vector<MatmulShape> shapes;
  double attention = 0;
};

EncoderWork conformer_work(int64_t input, int64_t h, int64_t a, int64_t f, int64_t i, int64_t C, int32_t layers,
                           int64_t T, ggml_type pointwise, const std::function<int64_t(int32_t, int64_t)>& next_t) {
  EncoderWork w;
  int64_t t = T;
  w.shapes.push_back({input, h, t});
  for (int32_t b = 0; b < layers; ++b) {
    for (const auto& [in, out] : std::vector<std::pair<int64_t, int64_t>>{{h, f}, {f, h}, {h, a}, {h, 2 * a}, {a, h}})
      w.shapes.push_back({in, out, t});
    w.shapes.push_back({h, 2 * i, t, pointwise});
    // Content and position scores and the weighted values: T x C per head dimension, three products.
    w.attention += 2.0 * 3.0 * static_cast<double>(t) * static_cast<double>(C) * static_cast<double>(a);
    // A strided depth-wise convolution shortens the rest of the block.
    t = next_t(b, t);
    w.shapes.push_back({i, h, t, pointwise});
    w.shapes.push_back({h, f, t});
    w.shapes.push_back({f, h, t});
  }
  return w;
}

// `peak_mib` is read right after the runs: the ceilings measured afterwards allocate buffers of their own.
void report_peak(benchmark::State& state, const Model& m, double peak_mib, double kv_mib) {
  state.counters["file_MiB"] = m.file_mib;
  state.counters["peak_MiB"] = peak_mib;
  state.counters["peak_limit_MiB"] = 1.3 * m.file_mib + kv_mib;
}

Model& granite5_470m() {
  static std::unique_ptr<Model> m;
  if (!m)
    m = load_model("granite5-bench", [](const std::filesystem::path& path) {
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
      vory::testing::granite5_ctc_builder(s).write(path);
    });
  return *m;
}

void BM_Granite5Ctc470m_60s(benchmark::State& state) {
  Model& m = granite5_470m();
  const auto& hp = static_cast<const granite5_ctc::Granite5CtcModel*>(m.model)->hp;
  const auto pcm = transcribe_bench::bursts_over_noise(kSeconds * 16000);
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
    if (const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
        st != TRANSCRIBE_OK)
      state.SkipWithError(transcribe_bench::run_error(st).c_str());
    const double sec = static_cast<double>(now_us() - t0) / 1e6;
    state.SetIterationTime(sec);
    wall += sec;
    encoder += static_cast<double>(s->encoder_us) / 1e6;
    ++runs;
  }
  const double peak = transcribe_bench::peak_resident_mib();
  transcribe_session_free(s);
  if (runs == 0) return;
  const int64_t h = hp.enc_hidden, a = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  // 3000 stacked frames, halved after blocks 3 and 7; the point-wise convolutions are matrices of the file's type.
  EncoderWork w =
      conformer_work(hp.enc_input_dim, h, a, hp.intermediate, static_cast<int64_t>(hp.conv_expansion) * h,
                     hp.context_size, hp.enc_n_layers, kSeconds * 16000 / hp.hop_length / 2, GGML_TYPE_COUNT,
                     [](int32_t b, int64_t t) { return b == 3 || b == 7 ? (t + 1) / 2 : t; });
  int64_t t = kSeconds * 16000 / hp.hop_length / 2;
  for (int32_t b = 0; b < hp.enc_n_layers; ++b) {
    if (b == 3 || b == 7) t = (t + 1) / 2;
    if (b + 1 == hp.self_cond_layer) {
      w.shapes.push_back({h, hp.enc_output_dim, t});
      w.shapes.push_back({hp.enc_output_dim, h, t});
    }
  }
  w.shapes.push_back({h, hp.enc_output_dim, t});
  const double ceiling =
      transcribe_bench::matmul_ceiling_gflops(w.shapes, static_cast<int>(state.range(0)), GGML_TYPE_Q8_0);
  const double rate = (transcribe_bench::matmul_flops(w.shapes) + w.attention) * runs / encoder / 1e9;
  state.counters["x_realtime"] = kSeconds * runs / wall;
  state.counters["enc_GFLOPS"] = rate;
  state.counters["matmul_GFLOPS"] = ceiling;
  state.counters["of_matmul"] = rate / ceiling;
  report_peak(state, m, peak, 0.0);
}

// The decoder at our estimate of the published 2B models, shared by granite_speech and granite_nar.
template <class Spec>
void decoder_2b(Spec& s) {
  s.dec_layers = 40;
  s.dec_hidden = 2048;
  s.dec_heads = 32;
  s.dec_kv_heads = 8;
  s.dec_head_dim = 64;
  s.dec_ff = 8192;
  s.max_positions = 4096;
  std::vector<std::string> pieces = vory::testing::tiny_granite_pieces();
  for (size_t i = pieces.size(); i < 49160; ++i) pieces.push_back("<f" + std::to_string(i) + ">");
  s.pieces = pieces;
  s.matrix_type = GGML_TYPE_Q8_0;
}

// The encoder at our estimate of the published 2B models and the projector's common sizes, shared by
// granite_speech and granite_nar.
template <class Spec>
void encoder_2b(Spec& s) {
  s.enc_layers = 16;
  s.enc_hidden = 1024;
  s.enc_heads = 8;
  s.enc_head_dim = 128;
  s.ff_mult = 4;
  s.kernel = 15;
  s.context = 200;
  s.max_pos = 512;
  s.mels = 80;
  s.ctc_classes = 256;
  s.prj_layers = 2;
  s.prj_hidden = 1024;
  s.prj_heads = 16;
  s.rate = 5;
}

// granite_speech's encoder and Q-Former at our 2B estimate; `full` adds the 2B decoder, else it is one layer of
// that width over the tiny vocabulary (the stage cases never enter it).
vory::testing::TinyGranite granite_2b_spec(bool full) {
  vory::testing::TinyGranite s;
  encoder_2b(s);
  s.cat_layers = {};
  s.prj_ff = 4096;
  s.window = 15;
  decoder_2b(s);
  if (!full) {
    s.dec_layers = 1;
    s.pieces.clear();
  }
  return s;
}

Model& granite_2b() {
  static std::unique_ptr<Model> m;
  if (!m)
    m = load_model("granite-bench", [](const std::filesystem::path& path) {
      vory::testing::granite_builder(granite_2b_spec(true)).write(path);
    });
  return *m;
}

Model& granite_2b_stages() {
  static std::unique_ptr<Model> m;
  if (!m)
    m = load_model("granite-stages-bench", [](const std::filesystem::path& path) {
      vory::testing::granite_builder(granite_2b_spec(false)).write(path);
    });
  return *m;
}

const granite::GraniteModel& granite_stages() {
  return *static_cast<const granite::GraniteModel*>(granite_2b_stages().model);
}

EncoderWork granite_encoder_work(const granite::GraniteHParams& hp, int64_t T) {
  const int64_t h = hp.enc_hidden, a = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  EncoderWork w = conformer_work(hp.enc_input_dim, h, a, static_cast<int64_t>(hp.feedforward_mult) * h,
                                 static_cast<int64_t>(hp.conv_expansion) * h, hp.context_size, hp.enc_n_layers, T,
                                 GGML_TYPE_F32, [](int32_t, int64_t t) { return t; });
  // The mid-stack character head and its bypass back into the stack.
  w.shapes.push_back({h, hp.enc_output_dim, T});
  w.shapes.push_back({hp.enc_output_dim, h, T});
  return w;
}

// The Q-Former's products over W windows: self-attention on the queries, cross-attention from the queries to
// the window's frames, the feed-forward, and the projection into the decoder's width.
std::vector<MatmulShape> qformer_shapes(const granite::GraniteHParams& hp, int64_t windows) {
  const int64_t q = windows * granite::kQueriesPerWindow, frames = windows * hp.window_size;
  const int64_t d = hp.prj_hidden, e = hp.prj_encoder_hidden_size;
  std::vector<MatmulShape> v;
  for (int32_t l = 0; l < hp.prj_n_layers; ++l) {
    for (int k = 0; k < 6; ++k) v.push_back({d, d, q});
    v.push_back({e, d, frames});
    v.push_back({e, d, frames});
    v.push_back({d, hp.prj_intermediate, q});
    v.push_back({hp.prj_intermediate, d, q});
  }
  v.push_back({d, hp.hidden_size, q});
  return v;
}

// The stacked features of 60 s.
std::vector<float> granite_features(const granite::GraniteModel& m, int32_t& frames) {
  const auto pcm = transcribe_bench::bursts_over_noise(kSeconds * 16000);
  std::vector<float> features;
  if (granite::granite_compute_stacked_mel(m.frontend, pcm.data(), static_cast<int32_t>(pcm.size()), 4, features,
                                           frames) != TRANSCRIBE_OK)
    std::abort();
  return features;
}

struct GraniteBenchSession {
  transcribe_session* s = nullptr;
  GraniteBenchSession(const Model& m, int threads) {
    transcribe_session_params sp{};
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    if (transcribe_session_init(m.model, &sp, &s) != TRANSCRIBE_OK) s = nullptr;
  }
  ~GraniteBenchSession() { transcribe_session_free(s); }
  granite::GraniteSession& gs() { return *static_cast<granite::GraniteSession*>(s); }
};

void BM_GraniteSpeech2b_60s(benchmark::State& state) {
  Model& model = granite_2b();
  GraniteBenchSession b(model, static_cast<int>(state.range(0)));
  if (b.s == nullptr) return state.SkipWithError("session");
  const auto pcm = transcribe_bench::bursts_over_noise(kSeconds * 16000);
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  double wall = 0;
  int runs = 0, tokens = 0;
  for (auto _ : state) {
    const int64_t t0 = now_us();
    const transcribe_status st = transcribe_run(b.s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_TRUNCATED && st != TRANSCRIBE_ERR_REPETITION)
      state.SkipWithError(transcribe_bench::run_error(st).c_str());
    const double sec = static_cast<double>(now_us() - t0) / 1e6;
    state.SetIterationTime(sec);
    wall += sec;
    tokens = transcribe_result_token_count(b.s);
    ++runs;
  }
  if (runs == 0) return;
  state.counters["x_realtime"] = kSeconds * runs / wall;
  state.counters["tokens"] = tokens;
  state.counters["encoder_s"] = static_cast<double>(b.s->encoder_us) / 1e6;
  state.counters["decoder_s"] = static_cast<double>(b.s->decoder_us) / 1e6;
  const double kv =
      b.gs().kv.buffer != nullptr ? static_cast<double>(ggml_backend_buffer_get_size(b.gs().kv.buffer)) : 0.0;
  report_peak(state, model, transcribe_bench::peak_resident_mib(), kv / (1024.0 * 1024.0));
}

void BM_GraniteSpeech2bEncoder(benchmark::State& state) {
  const granite::GraniteModel& m = granite_stages();
  GraniteBenchSession b(granite_2b_stages(), static_cast<int>(state.range(0)));
  if (b.s == nullptr) return state.SkipWithError("session");
  int32_t frames = 0;
  const std::vector<float> features = granite_features(m, frames);
  std::vector<float> enc;
  int32_t T_enc = 0;
  int64_t us = 0;
  for (auto _ : state) {
    const int64_t before = us;
    if (granite::granite_run_encoder(&b.gs(), m, features, frames, enc, T_enc, us, "bench") != TRANSCRIBE_OK)
      return state.SkipWithError("encoder");
    state.SetIterationTime(static_cast<double>(us - before) / 1e6);
  }
  const EncoderWork w = granite_encoder_work(m.hp, frames);
  const double ceiling =
      transcribe_bench::matmul_ceiling_gflops(w.shapes, static_cast<int>(state.range(0)), GGML_TYPE_Q8_0);
  const double rate = (transcribe_bench::matmul_flops(w.shapes) + w.attention) *
                      static_cast<double>(state.iterations()) / (us / 1e6) / 1e9;
  state.counters["frames"] = frames;
  state.counters["GFLOPS"] = rate;
  state.counters["matmul_GFLOPS"] = ceiling;
  state.counters["of_matmul"] = rate / ceiling;
}

void BM_GraniteSpeech2bQFormer(benchmark::State& state) {
  const granite::GraniteModel& m = granite_stages();
  GraniteBenchSession b(granite_2b_stages(), static_cast<int>(state.range(0)));
  if (b.s == nullptr) return state.SkipWithError("session");
  const int32_t T_enc = kSeconds * 16000 / m.hp.hop_length / 2;
  std::vector<float> enc(static_cast<size_t>(m.hp.prj_encoder_hidden_size) * static_cast<size_t>(T_enc));
  for (size_t i = 0; i < enc.size(); ++i) enc[i] = std::sin(0.37f * static_cast<float>(i));
  std::vector<float> audio;
  int32_t n_audio = 0;
  int64_t us = 0;
  for (auto _ : state) {
    const int64_t before = us;
    if (granite::granite_run_projector(&b.gs(), m, enc, T_enc, audio, n_audio, us, "bench") != TRANSCRIBE_OK)
      return state.SkipWithError("projector");
    state.SetIterationTime(static_cast<double>(us - before) / 1e6);
  }
  const int64_t windows = (T_enc + m.hp.window_size - 1) / m.hp.window_size;
  const std::vector<MatmulShape> shapes = qformer_shapes(m.hp, windows);
  const double ceiling =
      transcribe_bench::matmul_ceiling_gflops(shapes, static_cast<int>(state.range(0)), GGML_TYPE_Q8_0);
  const double rate =
      transcribe_bench::matmul_flops(shapes) * static_cast<double>(state.iterations()) / (us / 1e6) / 1e9;
  state.counters["audio_tokens"] = n_audio;
  state.counters["GFLOPS"] = rate;
  state.counters["matmul_GFLOPS"] = ceiling;
  state.counters["of_matmul"] = rate / ceiling;
}

// 256 steps behind the prompt of 60 s (600 audio tokens and the chat text), the argmax read back each step.
// Besides the rate over the 256 steps it reports the rate of the median step (a shared machine stalls single
// steps) and the ceiling of one-column products over the model's own weights ("own_"): on our 16-core VM those
// read about a fifth slower than the shared ceiling's weights, so the shared ceiling lies above what a step
// over this model's weights reaches.
void BM_GraniteSpeech2bDecoderStep(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const granite::GraniteModel& m = *static_cast<const granite::GraniteModel*>(granite_2b().model);
  const granite::GraniteHParams& hp = m.hp;
  const int64_t hd = hp.hidden_size, q = static_cast<int64_t>(hp.dec_n_heads) * hp.head_dim;
  const int64_t kv = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim, id = hp.intermediate_size;
  std::vector<MatmulShape> matrices;
  for (int32_t l = 0; l < hp.dec_n_layers; ++l)
    matrices.insert(matrices.end(), {{hd, q, 1}, {hd, kv, 1}, {hd, kv, 1}, {q, hd, 1}, {hd, 2 * id, 1}, {id, hd, 1}});
  matrices.push_back({hd, hp.vocab_size, 1});
  const double ceiling = transcribe_bench::one_column_ceiling_tokens_per_s(matrices, threads, GGML_TYPE_Q8_0);
  GraniteBenchSession b(granite_2b(), threads);
  if (b.s == nullptr) return state.SkipWithError("session");
  granite::GraniteSession& s = b.gs();
  const int32_t prompt = kSeconds * 16000 / hp.hop_length / 2 / hp.window_size * granite::kQueriesPerWindow + 20;
  const int32_t window = 1024;
  if (!kv_init(s.kv, m.primary_backend, window, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, kKvTypeF16))
    return state.SkipWithError("cache");
  if (session_compute_ctx_reset(&s, 32) != TRANSCRIBE_OK) return state.SkipWithError("context");
  granite::GraniteStepGraph g = granite::build_granite_step_graph(s.graph_ctx, m.w, hp, s.kv, window, true);
  if (g.graph == nullptr ||
      session_sched_alloc(&s, m.weights.backends.backends, 32768, g.graph, "bench", 1, window) != TRANSCRIBE_OK)
    return state.SkipWithError("graph");
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
  for (int32_t i = 0; i < prompt; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  double rate = 0.0;
  std::vector<double> step_s;
  for (auto _ : state) {
    int32_t token = 0;
    step_s.clear();
    const auto t0 = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < kSteps; ++i) {
      const auto s0 = std::chrono::steady_clock::now();
      const int32_t pos = prompt + i;
      const int64_t row = pos;
      mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS)
        return state.SkipWithError("compute");
      ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
      step_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count());
    }
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(sec);
    rate = kSteps / sec;
  }
  if (step_s.empty()) return;
  std::nth_element(step_s.begin(), step_s.begin() + static_cast<long>(step_s.size() / 2), step_s.end());
  const double median_rate = 1.0 / step_s[step_s.size() / 2];
  std::vector<ggml_tensor*> own;
  for (const granite::GraniteDecoderBlockWeights& d : m.w.decoder)
    own.insert(own.end(), {d.q, d.k, d.v, d.o, d.gate_up, d.down});
  own.push_back(m.w.output != nullptr ? m.w.output : m.w.token_embd);
  const double own_ceiling = 1.0 / transcribe_bench::products_best_s(own, std::vector<int64_t>(own.size(), 1), threads);
  state.counters["tokens_per_s"] = rate;
  state.counters["median_tokens_per_s"] = median_rate;
  state.counters["ceiling_tokens_per_s"] = ceiling;
  state.counters["of_ceiling"] = rate / ceiling;
  state.counters["median_of_ceiling"] = median_rate / ceiling;
  state.counters["own_ceiling_tokens_per_s"] = own_ceiling;
  state.counters["of_own_ceiling"] = rate / own_ceiling;
}

Model& granite_nar_2b() {
  static std::unique_ptr<Model> m;
  if (!m)
    m = load_model("granite-nar-bench", [](const std::filesystem::path& path) {
      vory::testing::TinyGraniteNar s;
      encoder_2b(s);
      s.bpe_window = 8;
      s.layer_indices = {4, 8, 12, -1};
      s.prj_mlp_ratio = 4;
      s.block = 15;
      decoder_2b(s);
      vory::testing::granite_nar_builder(s).write(path);
    });
  return *m;
}

void BM_GraniteNar2b_60s(benchmark::State& state) {
  Model& m = granite_nar_2b();
  const auto& hp = static_cast<const granite_nar::GraniteNarModel*>(m.model)->hp;
  const auto pcm = transcribe_bench::bursts_over_noise(kSeconds * 16000);
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  transcribe_session* s = nullptr;
  if (transcribe_session_init(m.model, &sp, &s) != TRANSCRIBE_OK) return state.SkipWithError("session");
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  double wall = 0, encoder = 0, decoder = 0;
  int runs = 0;
  for (auto _ : state) {
    const int64_t t0 = now_us();
    if (const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
        st != TRANSCRIBE_OK)
      state.SkipWithError(transcribe_bench::run_error(st).c_str());
    const double sec = static_cast<double>(now_us() - t0) / 1e6;
    state.SetIterationTime(sec);
    wall += sec;
    encoder += static_cast<double>(s->encoder_us) / 1e6;
    decoder += static_cast<double>(s->decoder_us) / 1e6;
    ++runs;
  }
  const auto* ns = static_cast<const granite_nar::GraniteNarSession*>(s);
  const int64_t T = ns->frames, n_audio = ns->n_audio, n_text = ns->n_text, S = n_audio + n_text;
  const double peak = transcribe_bench::peak_resident_mib();
  transcribe_session_free(s);
  if (runs == 0 || S == 0) return;
  const int threads = static_cast<int>(state.range(0));
  const int64_t h = hp.enc_hidden, a = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  EncoderWork enc = conformer_work(hp.enc_input_dim, h, a, static_cast<int64_t>(hp.feedforward_mult) * h,
                                   static_cast<int64_t>(hp.conv_expansion) * h, hp.context_size, hp.enc_n_layers, T,
                                   GGML_TYPE_F32, [](int32_t, int64_t t) { return t; });
  enc.shapes.push_back({h, hp.enc_output_dim, T});
  enc.shapes.push_back({hp.enc_output_dim, h, T});
  enc.shapes.push_back({h, hp.bpe_output_dim, (T + hp.bpe_pool_window - 1) / hp.bpe_pool_window});
  const int64_t hd = hp.hidden_size, q = static_cast<int64_t>(hp.dec_n_heads) * hp.head_dim;
  const int64_t kv = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim, di = hp.intermediate_size;
  std::vector<MatmulShape> dec;
  for (int32_t l = 0; l < hp.dec_n_layers; ++l)
    for (const auto& [in, out] :
         std::vector<std::pair<int64_t, int64_t>>{{hd, q}, {hd, kv}, {hd, kv}, {q, hd}, {hd, di}, {hd, di}, {di, hd}})
      dec.push_back({in, out, S});
  dec.push_back({hd, hp.vocab_size, n_text});
  const double dec_attention = 2.0 * 2.0 * static_cast<double>(S) * static_cast<double>(S) * q * hp.dec_n_layers;
  const double enc_ceiling = transcribe_bench::matmul_ceiling_gflops(enc.shapes, threads, GGML_TYPE_Q8_0);
  const double dec_ceiling = transcribe_bench::matmul_ceiling_gflops(dec, threads, GGML_TYPE_Q8_0);
  const double enc_rate = (transcribe_bench::matmul_flops(enc.shapes) + enc.attention) * runs / encoder / 1e9;
  const double dec_rate = (transcribe_bench::matmul_flops(dec) + dec_attention) * runs / decoder / 1e9;
  state.counters["x_realtime"] = kSeconds * runs / wall;
  state.counters["enc_GFLOPS"] = enc_rate;
  state.counters["of_matmul"] = enc_rate / enc_ceiling;
  state.counters["dec_GFLOPS"] = dec_rate;
  state.counters["dec_of_matmul"] = dec_rate / dec_ceiling;
  state.counters["dec_positions"] = static_cast<double>(S);
  report_peak(state, m, peak, 0.0);
}

}  // namespace

BENCHMARK(BM_Granite5Ctc470m_60s)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GraniteSpeech2b_60s)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GraniteSpeech2bEncoder)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GraniteSpeech2bQFormer)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GraniteSpeech2bDecoderStep)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GraniteNar2b_60s)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
