// The gigaam and sensevoice families at their full shapes with random weights (matrices Q8_0), written by
// the shared builders and loaded through the library, CPU backend, and their two host front ends.
//
// sensevoice-small: 80 mels, LFR 7/6 (input 560), SAN-M 512 wide, 4 heads, ff 2048, kernel 11, 50 blocks
// plus 20 tp blocks, vocab 25055, on 30 s of speech-like audio (its advertised limit) and on 60 s for the
// memory past it. gigaam-v3 (our estimate of its shape):
// 16 blocks of 768, 16 heads, ff 3072, 64 mels, predictor and joint 320, vocab 1025, RNN-T head, on 60 s.
//
// Each run reports x_realtime (audio seconds per wall second of the whole run), the encoder's matrix-product
// rate against ggml's own matrix product on the same linear shapes in the same process ("of_matmul", goal
// 0.6), and for gigaam the share of the run spent in the host RNN-T decode. medasr (our estimate of its
// shape): 17 blocks of 512, 8 heads, ff 2048, kernel 31, 128 mels, vocab 512, on 60 s. Each also reports the
// file's size and the process's peak resident set over the case ("peak_MiB"). The front ends' x_realtime is
// audio seconds per wall second.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "arch/gigaam/gigaam.h"
#include "arch/medasr/medasr.h"
#include "arch/sensevoice/sensevoice.h"
#include "bench_support.h"
#include "core.h"
#include "kaldi_fbank.h"
#include "vory/testing/gigaam_model_builders.h"
#include "vory/testing/medasr_model_builders.h"
#include "vory/testing/sensevoice_model_builders.h"

namespace {

using namespace transcribe;
using transcribe_bench::MatmulShape;

// Each model file is written once per process by a child (the builder's copies stay out of this process's
// resident set) and loaded here. The peak resident set is reset as each case starts (the mapped model stays in
// it), so a case's "peak_MiB" is its own and not the high-water mark of an earlier case or of its ceiling's
// buffers.
struct Loaded {
  transcribe_model* model = nullptr;
  double file_mib = 0;
  ~Loaded() { transcribe_model_free(model); }
};

Loaded& load_once(const char* name, const std::function<void(const std::filesystem::path&)>& write) {
  static std::map<std::string, std::unique_ptr<Loaded>> models;
  auto& slot = models[name];
  if (!slot) {
    slot = std::make_unique<Loaded>();
    log_set_callback(&transcribe_bench::quiet_log, nullptr);
    slot->model = transcribe_bench::load_written_in_child(std::string(name) + "-bench", write, slot->file_mib);
    if (slot->model == nullptr) std::abort();
  }
  return *slot;
}

Loaded& sensevoice_small() {
  return load_once("sensevoice", [](const std::filesystem::path& p) {
    vory::testing::TinySenseVoice s;
    s.d = 512;
    s.heads = 4;
    s.dff = 2048;
    s.kernel = 11;
    s.blocks = 50;
    s.tp_blocks = 20;
    s.mels = 80;
    s.vocab = 25055;
    s.matrix_type = GGML_TYPE_Q8_0;
    vory::testing::sensevoice_builder(s).write(p);
  });
}

Loaded& gigaam_v3() {
  return load_once("gigaam", [](const std::filesystem::path& p) {
    vory::testing::TinyGigaam s;
    s.d = 768;
    s.heads = 16;
    s.dff = 3072;
    s.kernel = 5;
    s.subs_kernel = 5;
    s.layers = 16;
    s.mels = 64;
    s.n_fft = 320;
    s.win = 320;
    s.pred_h = 320;
    s.joint_h = 320;
    s.classes = 1025;
    s.matrix_type = GGML_TYPE_Q8_0;
    vory::testing::gigaam_builder(s).write(p);
  });
}

struct Run {
  double wall_s = 0, encoder_s = 0, decoder_s = 0, peak_mib = 0;
  int iterations = 0;
};

void run_case(benchmark::State& state, transcribe_model* model, const std::vector<float>& pcm, Run& r) {
  transcribe_bench::reset_peak_resident();
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  transcribe_session* s = nullptr;
  if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_OK) return state.SkipWithError("session");
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  // A fresh session's first run allocates its compute buffers and faults them in. The matrix-product
  // ceiling is taken warm, so the timed runs are too.
  const int warm = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  if (warm != TRANSCRIBE_OK && warm != TRANSCRIBE_ERR_TRUNCATED && warm != TRANSCRIBE_ERR_REPETITION) {
    transcribe_session_free(s);
    return state.SkipWithError(transcribe_bench::run_error(warm).c_str());
  }
  for (auto _ : state) {
    const int64_t t0 = now_us();
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_TRUNCATED && st != TRANSCRIBE_ERR_REPETITION)
      state.SkipWithError(transcribe_bench::run_error(st).c_str());
    const double sec = static_cast<double>(now_us() - t0) / 1e6;
    state.SetIterationTime(sec);
    r.wall_s += sec;
    r.encoder_s += static_cast<double>(s->encoder_us) / 1e6;
    r.decoder_s += static_cast<double>(s->decoder_us) / 1e6;
    ++r.iterations;
  }
  // Read before the ceiling's own buffers exist.
  r.peak_mib = transcribe_bench::peak_resident_mib();
  transcribe_session_free(s);
}

void report(benchmark::State& state, const Loaded& model, const Run& r, double audio_s, double encoder_flops,
            const std::vector<MatmulShape>& shapes) {
  if (r.iterations == 0) return;
  state.counters["file_MiB"] = model.file_mib;
  state.counters["peak_MiB"] = r.peak_mib;
  const double ceiling =
      transcribe_bench::matmul_ceiling_gflops(shapes, static_cast<int>(state.range(0)), GGML_TYPE_Q8_0);
  const double rate = encoder_flops * r.iterations / r.encoder_s / 1e9;
  state.counters["x_realtime"] = audio_s * r.iterations / r.wall_s;
  state.counters["enc_GFLOPS"] = rate;
  state.counters["matmul_GFLOPS"] = ceiling;
  state.counters["of_matmul"] = rate / ceiling;
  state.counters["decode_share"] = r.decoder_s / r.wall_s;
}

// {threads, seconds}: 30 s is the advertised limit; past it the attention (and its memory) grows quadratically.
void BM_SenseVoiceSmall(benchmark::State& state) {
  Loaded& model = sensevoice_small();
  const auto* m = static_cast<const sensevoice::SenseVoiceModel*>(model.model);
  const auto seconds = static_cast<int32_t>(state.range(1));
  const auto pcm = transcribe_bench::bursts_over_noise(int64_t{seconds} * 16000);
  Run r;
  run_case(state, model.model, pcm, r);
  const auto& hp = m->hp;
  const int64_t t = (int64_t{seconds} * 16000 - 400) / 160 + 1, frames = (t + 5) / 6 + 4, d = hp.d_model;
  std::vector<MatmulShape> shapes{{hp.d_input, 3 * d, frames}};
  for (int i = 0; i < hp.n_blocks + hp.tp_blocks; ++i) {
    if (i > 0) shapes.push_back({d, 3 * d, frames});
    shapes.push_back({d, d, frames});
    shapes.push_back({d, hp.d_ff, frames});
    shapes.push_back({hp.d_ff, d, frames});
  }
  shapes.push_back({d, hp.vocab_size, frames});
  const double attention = 4.0 * static_cast<double>(frames) * frames * d * (hp.n_blocks + hp.tp_blocks);
  report(state, model, r, seconds, transcribe_bench::matmul_flops(shapes) + attention, shapes);
}

void BM_GigaamV3_60s(benchmark::State& state) {
  Loaded& model = gigaam_v3();
  const auto* m = static_cast<const gigaam::GigaamModel*>(model.model);
  const auto pcm = transcribe_bench::bursts_over_noise(60 * 16000);
  Run r;
  run_case(state, model.model, pcm, r);
  const auto& hp = m->hp;
  const int64_t mel = (60 * 16000 - hp.win_length) / hp.hop_length + 1, t1 = (mel - 1) / 2 + 1, t = (mel - 1) / 4 + 1,
                d = hp.d_model;
  // Windows of 525 frames with 50 of context each side: about (t / 525) * 625 frames pass the blocks.
  const int64_t tb = (t + 524) / 525 * 625 > t ? std::min<int64_t>(t + 100 * ((t + 524) / 525), t * 2) : t;
  std::vector<MatmulShape> shapes{{hp.subs_kernel_size * hp.num_mels, d, t1, GGML_TYPE_F16},
                                  {hp.subs_kernel_size * d, d, t, GGML_TYPE_F16}};
  for (int i = 0; i < hp.n_layers; ++i) {
    for (int k = 0; k < 4; ++k) shapes.push_back({d, d, tb});
    for (int k = 0; k < 2; ++k) {
      shapes.push_back({d, hp.d_ff, tb});
      shapes.push_back({hp.d_ff, d, tb});
    }
    shapes.push_back({d, 2 * d, tb, GGML_TYPE_F16});
    shapes.push_back({d, d, tb, GGML_TYPE_F16});
  }
  const double attention = 4.0 * 625.0 * 625.0 * d * hp.n_layers * ((t + 524) / 525);
  report(state, model, r, 60.0, transcribe_bench::matmul_flops(shapes) + attention, shapes);
}

Loaded& medasr_estimate() {
  return load_once("medasr", [](const std::filesystem::path& p) {
    vory::testing::TinyMedAsr s;
    s.hidden = 512;
    s.heads = 8;
    s.intermediate = 2048;
    s.kernel = 31;
    s.layers = 17;
    s.mels = 128;
    s.sub_channels = 512;
    s.vocab = 512;
    s.max_pos_emb = 1500;
    s.matrix_type = GGML_TYPE_Q8_0;
    vory::testing::medasr_builder(s).write(p);
  });
}

void BM_MedAsr60s(benchmark::State& state) {
  Loaded& model = medasr_estimate();
  const auto* m = static_cast<const medasr::MedAsrModel*>(model.model);
  const auto pcm = transcribe_bench::bursts_over_noise(60 * 16000);
  Run r;
  run_case(state, model.model, pcm, r);
  const auto& hp = m->hp;
  const int64_t mel = (60 * 16000 - hp.win_length) / hp.hop_length + 1, h = hp.hidden;
  const int64_t t1 = (mel - hp.sub_kernel) / 2 + 1, t = medasr::medasr_encoder_frames(hp, static_cast<int32_t>(mel));
  std::vector<MatmulShape> shapes{{hp.num_mels, h, mel},
                                  {hp.sub_kernel * h, h, t1, GGML_TYPE_F16},
                                  {hp.sub_kernel * h, hp.sub_channels, t, GGML_TYPE_F16},
                                  {hp.sub_channels, h, t}};
  for (int i = 0; i < hp.n_layers; ++i) {
    for (int k = 0; k < 4; ++k) shapes.push_back({h, h, t});
    for (int k = 0; k < 2; ++k) {
      shapes.push_back({h, hp.intermediate, t});
      shapes.push_back({hp.intermediate, h, t});
    }
    shapes.push_back({h, 2 * h, t, GGML_TYPE_F16});
    shapes.push_back({h, h, t, GGML_TYPE_F16});
  }
  shapes.push_back({h, hp.vocab_size, t, GGML_TYPE_F16});
  const double attention = 4.0 * static_cast<double>(t) * t * h * hp.n_layers;
  report(state, model, r, 60.0, transcribe_bench::matmul_flops(shapes) + attention, shapes);
}

// The two host front ends on 60 s of audio.
void BM_GigaamLogMel(benchmark::State& state) {
  gigaam::GigaamFrontend fe;
  fe.n_fft = fe.win_length = 320;
  fe.hop_length = 160;
  fe.num_mels = 64;
  fe.n_bins = 161;
  fe.window.assign(320, 0.5f);
  fe.filterbank.assign(161 * 64, 0.01f);
  const auto pcm = transcribe_bench::bursts_over_noise(60 * 16000);
  std::vector<float> out;
  int32_t frames = 0;
  for (auto _ : state) {
    gigaam::gigaam_log_mel(fe, pcm.data(), static_cast<int64_t>(pcm.size()), out, frames,
                           static_cast<int32_t>(state.range(0)));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_KaldiFbankLfrCmvn(benchmark::State& state) {
  KaldiFbankConfig c;
  c.num_mels = 80;
  c.sample_rate = 16000;
  c.win_length = 400;
  c.hop_length = 160;
  c.lfr_m = 7;
  c.lfr_n = 6;
  c.d_input = 560;
  c.apply_cmvn = true;
  c.cmvn_shift.assign(560, -10.0f);
  c.cmvn_scale.assign(560, 0.3f);
  const KaldiFbankFrontend fe = kaldi_fbank_frontend_init(std::move(c));
  const auto pcm = transcribe_bench::bursts_over_noise(60 * 16000);
  std::vector<float> out;
  for (auto _ : state) {
    kaldi_fbank_lfr_compute(fe, pcm.data(), static_cast<int64_t>(pcm.size()), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_SenseVoiceSmall)
    ->Args({8, 30})
    ->Args({2, 30})
    ->Args({2, 60})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_GigaamV3_60s)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_MedAsr60s)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GigaamLogMel)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
// The filterbank is one pass per utterance; sensevoice's batch runs one utterance per worker, so its threads
// show as independent calls at once (x_realtime summed over them).
BENCHMARK(BM_KaldiFbankLfrCmvn)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
