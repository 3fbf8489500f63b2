// granite_speech5_ctc at our estimate of the published 470M shape, random weights (matrices Q8_0), written by the
// shared builder and loaded through the library, CPU backend: 16 blocks of 1024, 8 heads of 128, ff 4096, kernel
// 15, attention blocks of 200 frames, 80 mels with deltas stacked in pairs (input 320), subsampling after blocks 3
// and 7, vocabulary 4096, on 60 s of speech-like audio.
//
// Reports x_realtime (audio seconds per wall second), the encoder's rate with block-local attention counted as
// T * C against ggml's own matrix product on the same linear shapes in the same process ("of_matmul", goal 0.6),
// the file size and the growth of the resident set from before the load to after the run.
//
// granite_speech_nar at our estimate of the published 2B shape, random weights (matrices Q8_0): the same encoder
// (16 blocks of 1024, 8 heads of 128, ff 4096, kernel 15, blocks of 200, input 160 = 80 mels stacked in pairs)
// capturing 4 layers, BPE windows of 8 frames over a 49161-class head, a 2-layer projector of 1024 with 16 heads
// (ff 4096, window 15, rate 5), and the decoder (40 layers of 2048, 32 heads, 8 key heads, ff 8192, vocabulary
// 49160) run once over the audio and the proposal's slots without a mask. Besides the counters above it reports
// the decoder pass's rate against ggml's matrix product at the same widths ("dec_of_matmul", goal 0.6).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite_nar/granite_nar.h"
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

Model& granite_nar_2b() {
  static std::unique_ptr<Model> m;
  if (!m) {
    m = std::make_unique<Model>();
    m->path = std::filesystem::temp_directory_path() / ("granite-nar-bench-" + std::to_string(getpid()) + ".gguf");
    {
      vory::testing::TinyGraniteNar s;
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
      s.bpe_window = 8;
      s.layer_indices = {4, 8, 12, -1};
      s.prj_layers = 2;
      s.prj_hidden = 1024;
      s.prj_heads = 16;
      s.prj_mlp_ratio = 4;
      s.block = 15;
      s.rate = 5;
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
      vory::testing::granite_nar_builder(s).write(m->path);
    }
    m->file_mib = static_cast<double>(std::filesystem::file_size(m->path)) / (1024.0 * 1024.0);
    m->rss_before_load = resident_mib();
    log_set_callback(&transcribe_bench::quiet_log, nullptr);
    if (transcribe_model_load_file(m->path.c_str(), nullptr, &m->model) != TRANSCRIBE_OK) std::abort();
  }
  return *m;
}

void BM_GraniteNar2b_60s(benchmark::State& state) {
  Model& m = granite_nar_2b();
  const auto& hp = static_cast<const granite_nar::GraniteNarModel*>(m.model)->hp;
  const auto pcm = transcribe_bench::bursts_over_noise(60 * 16000);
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
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p) != TRANSCRIBE_OK)
      state.SkipWithError("run");
    const double sec = static_cast<double>(now_us() - t0) / 1e6;
    state.SetIterationTime(sec);
    wall += sec;
    encoder += static_cast<double>(s->encoder_us) / 1e6;
    decoder += static_cast<double>(s->decoder_us) / 1e6;
    ++runs;
  }
  const auto* ns = static_cast<const granite_nar::GraniteNarSession*>(s);
  const int64_t T = ns->frames, n_audio = ns->n_audio, n_text = ns->n_text, S = n_audio + n_text;
  const double rss_after = resident_mib();
  transcribe_session_free(s);
  if (runs == 0 || S == 0) return;
  const int threads = static_cast<int>(state.range(0));
  const int64_t h = hp.enc_hidden, a = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t f = static_cast<int64_t>(hp.feedforward_mult) * h, i = static_cast<int64_t>(hp.conv_expansion) * h;
  std::vector<MatmulShape> enc{{hp.enc_input_dim, h, T}};
  double enc_attention = 0;
  for (int32_t b = 0; b < hp.enc_n_layers; ++b) {
    for (const auto& [in, out] : std::vector<std::pair<int64_t, int64_t>>{
             {h, f}, {f, h}, {h, a}, {h, 2 * a}, {a, h}, {h, 2 * i}, {i, h}, {h, f}, {f, h}})
      enc.push_back({in, out, T});
    // Content and position scores and the weighted values: T x C per head dimension, three products.
    enc_attention += 2.0 * 3.0 * static_cast<double>(T) * hp.context_size * static_cast<double>(a);
  }
  enc.push_back({h, hp.enc_output_dim, T});
  enc.push_back({hp.enc_output_dim, h, T});
  enc.push_back({h, hp.bpe_output_dim, (T + hp.bpe_pool_window - 1) / hp.bpe_pool_window});
  const int64_t hd = hp.dec_hidden, q = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
  const int64_t kv = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim, di = hp.dec_intermediate;
  std::vector<MatmulShape> dec;
  for (int32_t l = 0; l < hp.dec_n_layers; ++l)
    for (const auto& [in, out] :
         std::vector<std::pair<int64_t, int64_t>>{{hd, q}, {hd, kv}, {hd, kv}, {q, hd}, {hd, di}, {hd, di}, {di, hd}})
      dec.push_back({in, out, S});
  dec.push_back({hd, hp.vocab_size, n_text});
  const double dec_attention = 2.0 * 2.0 * static_cast<double>(S) * static_cast<double>(S) * q * hp.dec_n_layers;
  const double enc_ceiling = transcribe_bench::matmul_ceiling_gflops(enc, threads, GGML_TYPE_Q8_0);
  const double dec_ceiling = transcribe_bench::matmul_ceiling_gflops(dec, threads, GGML_TYPE_Q8_0);
  const double enc_rate = (transcribe_bench::matmul_flops(enc) + enc_attention) * runs / encoder / 1e9;
  const double dec_rate = (transcribe_bench::matmul_flops(dec) + dec_attention) * runs / decoder / 1e9;
  state.counters["x_realtime"] = 60.0 * runs / wall;
  state.counters["enc_GFLOPS"] = enc_rate;
  state.counters["of_matmul"] = enc_rate / enc_ceiling;
  state.counters["dec_GFLOPS"] = dec_rate;
  state.counters["dec_of_matmul"] = dec_rate / dec_ceiling;
  state.counters["dec_positions"] = static_cast<double>(S);
  state.counters["file_MiB"] = m.file_mib;
  state.counters["rss_growth_MiB"] = rss_after - m.rss_before_load;
}

}  // namespace

BENCHMARK(BM_Granite5Ctc470m_60s)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GraniteNar2b_60s)->Arg(8)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
