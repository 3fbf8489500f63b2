// The realtime voxtral decoder at the width of a 4B model: our estimate of voxtral-mini-4b-realtime's
// dimensions is an encoder of 32 layers of 1280 (32 heads of 64, feed-forward 5120; about 0.63B) and a decoder
// of 26 layers of 3072 (32 query and 8 key/value heads of 128, feed-forward 9216, tied 131072-token head; about
// 3.4B). The benchmark runs two decoder layers at that width (and one small encoder layer) with the tiny
// model's vocabulary, Q8_0 random weights written by the shared builder and loaded through the library, CPU
// backend: an estimate of the per-layer step rate, not the full model.
//
// An offline run of 8 s of speech-like audio decodes one step per audio token (12.5 a second) with the
// end-of-stream row zeroed. "step_ms" is decoder time per step (the prompt's prefill left out);
// "floor_ms" is the step's decoder weight bytes over the machine's read bandwidth measured in the same run with
// the same threads; "of_bandwidth" is floor / step (goal: 0.7). "full_step_ms" scales the step to 26 layers
// (the head is the tiny one), and "keeps_up" is 1 when that fits in the 80 ms of one audio token.
// "spec_over_greedy" is the decoder time with prompt-lookup speculation (4 tokens) over greedy decoding
// (goal: at most 1).
//
// BM_VoxtralRealtimeStream/{threads}: the same model as a stream, 30 s of audio fed in 80 ms pieces with a step
// interval of 80 ms, so each feed encodes and decodes about one audio token. Timed per feed once the prompt is in
// (the prefill feed apart): "feed_ms" the mean and "worst_feed_ms" the slowest, against the 80 ms of audio
// each brings; "dec_ms_per_token" and "enc_ms_per_token" the stream's own decoder and encoder time per
// decoded token. "full_feed_ms" puts the decoder part at 26 layers (the encoder part stays the bench's small
// one) and "keeps_up_4b" is 1 when that fits in 80 ms; "floor_26_ms" is 26 layers' weight bytes over the read
// bandwidth, the least any decoder step at that width can take here.
//
// BM_VoxtralRealtimeStreamHour/{threads}: one hour of 100 ms feeds into one stream of a narrower model (decoder
// 2 layers of 512, its ring of 8192 positions wrapping five times, the position cap past the hour), the audio
// reused: the resident memory after the first minute and at the hour ("rss_at_1min_mib", "rss_at_1h_mib";
// goal: within 5 %), the tokens decoded and the warnings the library logged.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "bench_support.h"
#include "core.h"
#include "names/causal_lm_names.h"
#include "vory/testing/voxtral_realtime_model_builders.h"

namespace {

using namespace transcribe;

constexpr int32_t kBenchLayers = 2;
constexpr int32_t kFullLayers = 26;

using Loaded = transcribe_bench::GeneratedModel;

// Writes a Q8_0 model of the shape, with the end-of-stream row of the token table zeroed so that random weights
// never end the decode, and loads it; false when the library refused it.
bool write_and_load(const vory::testing::TinyVoxtralRealtime& shape, const std::string& name, Loaded& slot) {
  slot.path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".gguf");
  vory::testing::voxtral_realtime_builder(shape, [&](vory::testing::TensorValues& t) {
    if (t.type == GGML_TYPE_Q8_0 && t.shape[0] % 32 != 0) t.type = GGML_TYPE_F32;
    if (t.name != causal_lm_names::kTokenEmbd) return;
    for (int64_t j = 0; j < shape.hidden; ++j)
      t.values[static_cast<size_t>(vory::testing::kTinyVrEos * shape.hidden + j)] = 0.0f;
  }).write(slot.path);
  return transcribe_model_load_file(slot.path.c_str(), nullptr, &slot.model) == TRANSCRIBE_OK;
}

transcribe_model* model_4b() {
  static std::unique_ptr<Loaded> slot;
  if (!slot) {
    slot = std::make_unique<Loaded>();
    log_set_callback(&transcribe_bench::quiet_log, nullptr);
    const vory::testing::TinyVoxtralRealtime shape{.d = 256,
                                                   .heads = 4,
                                                   .ffn = 512,
                                                   .window = 750,
                                                   .dec_layers = kBenchLayers,
                                                   .hidden = 3072,
                                                   .dec_heads = 32,
                                                   .kv_heads = 8,
                                                   .head_dim = 128,
                                                   .inter = 9216,
                                                   .ada_hidden = 32,
                                                   .dec_window = 8192,
                                                   .matrix_type = GGML_TYPE_Q8_0};
    if (!write_and_load(shape, "voxtral-realtime-bench", *slot)) std::abort();
  }
  return slot->model;
}

// The bytes one decoder step reads: every layer's matrices and the head.
double step_weight_bytes(const voxtral_realtime::Model& m) {
  double bytes = static_cast<double>(ggml_nbytes(m.weights.token_embd));
  for (const voxtral_realtime::DecoderLayer& l : m.weights.dec_layers) {
    for (const ggml_tensor* t : {l.q, l.k, l.v, l.o, l.down}) bytes += static_cast<double>(ggml_nbytes(t));
    if (l.gate_up != nullptr) {
      bytes += static_cast<double>(ggml_nbytes(l.gate_up));
    } else {
      bytes += static_cast<double>(ggml_nbytes(l.gate) + ggml_nbytes(l.up));
    }
  }
  return bytes;
}

// Decoder seconds and steps of one offline run.
std::pair<double, int64_t> offline(transcribe_session* s, const voxtral_realtime::Model& m,
                                   const std::vector<float>& audio, int32_t speculative) {
  transcribe_run_params p{};
  transcribe_run_params_init(&p);
  p.speculative_tokens = speculative;
  transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), &p);
  auto* vs = static_cast<voxtral_realtime::Session*>(s);
  const auto audio_tokens =
      static_cast<int64_t>(vs->audio_embeds.size() / static_cast<size_t>(m.hparams.dec_hidden_size));
  const auto prompt =
      static_cast<int64_t>(voxtral_realtime::voxtral_realtime_prompt(m, voxtral_realtime::kOfflineDelay).size());
  return {static_cast<double>(s->decoder_us) / 1e6, std::max<int64_t>(1, audio_tokens - prompt)};
}

// Decoder seconds of the last offline run's steps alone, without its prompt pass.
double steps_only(transcribe_session* s) {
  const auto* vs = static_cast<voxtral_realtime::Session*>(s);
  return static_cast<double>(vs->decoder_us - vs->prefill_us) / 1e6;
}

// A session of the bench model on the given threads, with the repetition guard off (random weights repeat),
// or null when it cannot be made.
transcribe_session* open_session(transcribe_model* model, int threads) {
  setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* s = nullptr;
  return transcribe_session_init(model, &sp, &s) == TRANSCRIBE_OK ? s : nullptr;
}

void BM_VoxtralRealtimeStep(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  transcribe_model* model = model_4b();
  const auto& m = *static_cast<const voxtral_realtime::Model*>(model);
  transcribe_session* s = open_session(model, threads);
  if (s == nullptr) return state.SkipWithError("session");
  const std::vector<float> audio = transcribe_bench::bursts_over_noise(8 * 16000);
  offline(s, m, audio, 0);  // warm-up
  double greedy_s = 0;
  int64_t steps = 0;
  for (auto _ : state) {
    const auto [sec, n] = offline(s, m, audio, 0);
    state.SetIterationTime(sec);
    greedy_s += steps_only(s);
    steps += n;
  }
  const double spec_s = offline(s, m, audio, 4).first;
  const double greedy_one = offline(s, m, audio, 0).first;
  transcribe_session_free(s);
  const double bandwidth = transcribe_bench::read_bandwidth_gbs(threads);
  const double step_ms = greedy_s / static_cast<double>(steps) * 1e3;
  const double floor_ms = step_weight_bytes(m) / (bandwidth * 1e9) * 1e3;
  const double full_ms = step_ms * kFullLayers / kBenchLayers;
  state.counters["step_ms"] = step_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["of_bandwidth"] = floor_ms / step_ms;
  state.counters["read_GBs"] = bandwidth;
  state.counters["full_step_ms"] = full_ms;
  state.counters["keeps_up"] = full_ms < 80.0 ? 1 : 0;
  state.counters["spec_over_greedy"] = spec_s / greedy_one;
}

void BM_VoxtralRealtimeStream(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  transcribe_model* model = model_4b();
  const auto& m = *static_cast<const voxtral_realtime::Model*>(model);
  transcribe_session* s = open_session(model, threads);
  if (s == nullptr) return state.SkipWithError("session");
  auto* vs = static_cast<voxtral_realtime::Session*>(s);
  const std::vector<float> audio = transcribe_bench::bursts_over_noise(30 * 16000);
  constexpr int32_t kFeed = 1280;
  double feed_sum = 0, worst = 0;
  int64_t feeds = 0, tokens = 0, dec_us = 0, enc_us = 0;
  for (auto _ : state) {
    transcribe_voxtral_realtime_stream_ext e{};
    transcribe_voxtral_realtime_stream_ext_init(&e);
    e.step_interval_ms = 80;
    transcribe_stream_params stp{};
    transcribe_session_params_init(&stp);
    stp.ext = &e;
    transcribe_run_params rp{};
    transcribe_run_params_init(&rp);
    if (transcribe_stream_begin(s, &rp, &stp) != TRANSCRIBE_OK) return state.SkipWithError("begin");
    int32_t first_pos = -1;
    int64_t dec0 = 0, enc0 = 0;
    double total = 0;
    for (size_t at = 0; at + kFeed <= audio.size(); at += kFeed) {
      const bool was_prefilled = vs->prefilled;
      transcribe_stream_update u{};
      transcribe_segment_init(&u);
      const auto t0 = std::chrono::steady_clock::now();
      if (transcribe_stream_feed(s, audio.data() + at, kFeed, &u) != TRANSCRIBE_OK) return state.SkipWithError("feed");
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      total += ms;
      if (!was_prefilled) {
        if (vs->prefilled) {
          first_pos = vs->dec_pos;
          dec0 = vs->t_dec;
          enc0 = vs->t_enc + vs->t_conv + vs->t_mel;
        }
        continue;
      }
      feed_sum += ms;
      worst = std::max(worst, ms);
      ++feeds;
    }
    if (first_pos >= 0) {
      tokens += vs->dec_pos - first_pos;
      dec_us += vs->t_dec - dec0;
      enc_us += vs->t_enc + vs->t_conv + vs->t_mel - enc0;
    }
    state.SetIterationTime(total / 1e3);
    transcribe_stream_update u{};
    transcribe_segment_init(&u);
    transcribe_stream_finalize(s, &u);
    transcribe_stream_reset(s);
  }
  transcribe_session_free(s);
  if (feeds == 0 || tokens == 0) return state.SkipWithError("no steady feeds");
  const double bandwidth = transcribe_bench::read_bandwidth_gbs(threads);
  const double feed_ms = feed_sum / static_cast<double>(feeds);
  const double dec_tok = static_cast<double>(dec_us) / 1e3 / static_cast<double>(tokens);
  const double enc_tok = static_cast<double>(enc_us) / 1e3 / static_cast<double>(tokens);
  const double full = feed_ms + dec_tok * (kFullLayers - kBenchLayers) / kBenchLayers;
  const double per_layer_bytes =
      (step_weight_bytes(m) - static_cast<double>(ggml_nbytes(m.weights.token_embd))) / kBenchLayers;
  state.counters["feed_ms"] = feed_ms;
  state.counters["worst_feed_ms"] = worst;
  state.counters["feeds"] = static_cast<double>(feeds);
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["dec_ms_per_token"] = dec_tok;
  state.counters["enc_ms_per_token"] = enc_tok;
  state.counters["full_feed_ms"] = full;
  state.counters["keeps_up_4b"] = full < 80.0 ? 1 : 0;
  state.counters["read_GBs"] = bandwidth;
  state.counters["floor_26_ms"] = per_layer_bytes * kFullLayers / (bandwidth * 1e9) * 1e3;
}

int hour_warnings = 0;

void BM_VoxtralRealtimeStreamHour(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  log_set_callback(
      [](int level, const char* text, void*) {
        if (level == 2) ++hour_warnings;
        transcribe_bench::quiet_log(level, text, nullptr);
      },
      nullptr);
  Loaded loaded;
  const vory::testing::TinyVoxtralRealtime shape{.d = 128,
                                                 .heads = 2,
                                                 .ffn = 256,
                                                 .window = 750,
                                                 .dec_layers = 2,
                                                 .hidden = 512,
                                                 .dec_heads = 8,
                                                 .kv_heads = 2,
                                                 .head_dim = 64,
                                                 .inter = 1024,
                                                 .dec_window = 8192,
                                                 .max_positions = 131072,
                                                 .matrix_type = GGML_TYPE_Q8_0};
  if (!write_and_load(shape, "voxtral-realtime-hour", loaded)) return state.SkipWithError("load");
  transcribe_session* s = open_session(loaded.model, threads);
  if (s == nullptr) return state.SkipWithError("session");
  auto* vs = static_cast<voxtral_realtime::Session*>(s);
  const std::vector<float> audio = transcribe_bench::bursts_over_noise(10 * 16000);
  constexpr int32_t kFeed = 1600;
  constexpr int kFeeds = 36000;
  double rss_minute = 0, rss_hour = 0;
  int32_t positions = 0;
  for (auto _ : state) {
    transcribe_voxtral_realtime_stream_ext e{};
    transcribe_voxtral_realtime_stream_ext_init(&e);
    transcribe_stream_params stp{};
    transcribe_session_params_init(&stp);
    stp.ext = &e;
    transcribe_run_params rp{};
    transcribe_run_params_init(&rp);
    if (transcribe_stream_begin(s, &rp, &stp) != TRANSCRIBE_OK) return state.SkipWithError("begin");
    const auto t0 = std::chrono::steady_clock::now();
    for (int feed = 0; feed < kFeeds; ++feed) {
      const size_t at = (static_cast<size_t>(feed) * kFeed) % (audio.size() - kFeed);
      transcribe_stream_update u{};
      transcribe_segment_init(&u);
      if (transcribe_stream_feed(s, audio.data() + at, kFeed, &u) != TRANSCRIBE_OK) return state.SkipWithError("feed");
      if (feed == 600) rss_minute = transcribe_bench::resident_mib();
    }
    rss_hour = transcribe_bench::resident_mib();
    positions = vs->dec_pos;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    transcribe_stream_update u{};
    transcribe_segment_init(&u);
    transcribe_stream_finalize(s, &u);
    transcribe_stream_reset(s);
  }
  transcribe_session_free(s);
  log_set_callback(&transcribe_bench::quiet_log, nullptr);
  state.counters["rss_at_1min_mib"] = rss_minute;
  state.counters["rss_at_1h_mib"] = rss_hour;
  state.counters["rss_growth"] = rss_minute > 0 ? rss_hour / rss_minute - 1.0 : 0;
  state.counters["decoder_positions"] = positions;
  state.counters["warnings"] = hour_warnings;
}

// {threads}
BENCHMARK(BM_VoxtralRealtimeStreamHour)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoxtralRealtimeStream)->Arg(8)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoxtralRealtimeStep)->Arg(8)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
