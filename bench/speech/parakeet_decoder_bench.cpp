// The parakeet transducer decoder alone, at the shape of the 0.6B TDT model's head (a 2-layer 640-unit
// predictor, a 640-unit joint, 1024 tokens + blank and 5 durations, encoder width 1024), random weights.
//
// BM_ParakeetDecoderSteps/{threads}: one predictor step and one joint step, the pair every emitted token
// costs, as a decode with that session thread count runs them (the host steps shared by
// decoder_crew_threads of them), each after a token the decode has not seen before. "us_per_step" is the
// mean of 500 pairs, "pred_us" and "joint_us" its parts, "crew_threads" the threads that shared them.
// BM_ParakeetTdtDecode/{threads}: greedy TDT decoding of 750 random encoder frames (60 s of audio) with
// that session thread count: the projection uses them, the step graphs use decoder_step_threads of them.
// "x_realtime" is 60 s over the wall time of the decode.
// BM_ParakeetDecoderStepsQ8_0/{threads}, BM_ParakeetTdtDecodeQ8_0/{threads}: the same with the predictor's
// LSTM matrices and the joint's stored as Q8_0, as a quantised model file holds them; the F16 cases as an
// F16 file holds them.
// BM_ParakeetTreeDecode/{terms}: the vocabulary-biased search of an RNN-T head of the same shape over the
// same 750 frames with that many two-piece terms. The random joint is nearly flat, so term pieces stay within
// the search's margins and its beams run full: a worst case rather than a typical one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_vocab.h"
#include "vory/testing/gguf_builder.h"

namespace {

namespace pk = transcribe::parakeet;
using vory::testing::random_floats;

constexpr int32_t kD = 1024, kH = 640, kL = 2, kV = 1025, kJ = 640, kDur = 5, kFrames = 750;

struct BenchDecoder {
  ggml_context* ctx = nullptr;
  ggml_backend_t be = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  pk::Decoder dec;
  bool ok = false;

  explicit BenchDecoder(bool rnnt = false, ggml_type lstm_type = GGML_TYPE_F32) {
    const int32_t dur = rnnt ? 0 : kDur;
    pk::Hparams hp;
    hp.head_kind = rnnt ? pk::kHeadRnnt : pk::kHeadTdt;
    hp.d_model = kD;
    hp.pred_hidden = kH;
    hp.pred_layers = kL;
    hp.pred_vocab = kV;
    hp.joint_hidden = kJ;
    hp.joint_extra_outputs = dur;
    hp.joint_activation = "relu";
    if (!rnnt) hp.tdt_durations = {0, 1, 2, 3, 4};
    hp.max_symbols = 10;
    ggml_init_params ip{};
    ip.mem_size = 32 * ggml_tensor_overhead();
    ip.no_alloc = true;
    ctx = ggml_init(ip);
    pk::Weights w;
    w.pred_embed = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kH, kV);
    w.lstm.resize(kL);
    for (auto& l : w.lstm) {
      l.wx = ggml_new_tensor_2d(ctx, lstm_type, kH, 4 * kH);
      l.wh = ggml_new_tensor_2d(ctx, lstm_type, kH, 4 * kH);
      l.bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4 * kH);
    }
    w.joint_enc_w = ggml_new_tensor_2d(ctx, lstm_type, kD, kJ);
    w.joint_enc_b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kJ);
    w.joint_pred_w = ggml_new_tensor_2d(ctx, lstm_type, kH, kJ);
    w.joint_pred_b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kJ);
    w.joint_out_w = ggml_new_tensor_2d(ctx, lstm_type, kJ, kV + dur);
    w.joint_out_b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kV + dur);
    be = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    buf = ggml_backend_alloc_ctx_tensors(ctx, be);
    uint64_t seed = 7;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
      const std::vector<float> v = random_floats(static_cast<size_t>(ggml_nelements(t)), seed++, 0.05f);
      std::vector<uint8_t> data(ggml_nbytes(t));
      ggml_quantize_chunk(t->type, v.data(), data.data(), 0, t->ne[1], t->ne[0], nullptr);
      ggml_backend_tensor_set(t, data.data(), 0, data.size());
    }
    ok = pk::decoder_bind_weights(hp, w, dec) == 0;
  }
  ~BenchDecoder() {
    if (buf != nullptr) ggml_backend_buffer_free(buf);
    if (be != nullptr) ggml_backend_free(be);
    if (ctx != nullptr) ggml_free(ctx);
  }
};

BenchDecoder& decoder() {
  static BenchDecoder d;
  return d;
}

BenchDecoder& q8_decoder() {
  static BenchDecoder d(false, GGML_TYPE_Q8_0);
  return d;
}

BenchDecoder& f16_decoder() {
  static BenchDecoder d(false, GGML_TYPE_F16);
  return d;
}

BenchDecoder& rnnt_decoder() {
  static BenchDecoder d(true);
  return d;
}

// Runs `decode` (TRANSCRIBE_OK on success, records into its argument) once per iteration: "decode_ms" per
// decode of the minute of frames, "x_realtime" its inverse over the audio, "tokens" what it emitted.
template <class Decode>
void time_decodes(benchmark::State& state, const Decode& decode) {
  double ms = 0.0;
  size_t tokens = 0;
  for (auto _ : state) {
    std::vector<pk::TokenRecord> out;
    const auto t0 = std::chrono::steady_clock::now();
    if (decode(out) != 0) {
      state.SkipWithError("decode failed");
      return;
    }
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    tokens = out.size();
  }
  const double per = ms / static_cast<double>(state.iterations());
  state.counters["decode_ms"] = per;
  state.counters["x_realtime"] = 60000.0 / per;
  state.counters["tokens"] = static_cast<double>(tokens);
}

// {terms}
void BM_ParakeetTreeDecode(benchmark::State& state) {
  BenchDecoder& d = rnnt_decoder();
  if (!d.ok) {
    state.SkipWithError("decoder binding failed");
    return;
  }
  transcribe::Tokenizer tok;
  std::vector<std::string> pieces{"<unk>"};
  while (static_cast<int32_t>(pieces.size()) < kV - 1)
    pieces.push_back("\xE2\x96\x81w" + std::to_string(pieces.size()));
  transcribe::SpecialIds ids;
  ids.unknown = 0;
  transcribe::tokenizer_build_index(tok, pieces, ids);
  pk::Vocabulary v;
  v.boost = 2.5f;
  v.token_class.assign(pieces.size(), pk::kClassWordStart);
  v.token_class[0] = pk::kClassOther;
  for (int32_t i = 0; i < static_cast<int32_t>(state.range(0)); ++i) {
    const std::vector<int32_t> p{1 + (i * 37) % (kV - 2), 1 + (i * 91 + 5) % (kV - 2)};
    v.terms.push_back({"term" + std::to_string(i), p, "term" + std::to_string(i), "trm"});
    pk::vocab_trie_insert(v.trie, p, i);
  }
  const std::vector<float> enc = random_floats(static_cast<size_t>(kFrames) * kD, 11, 1.0f);
  time_decodes(state, [&](std::vector<pk::TokenRecord>& out) {
    return pk::decode_tree(d.dec, tok, enc.data(), kFrames, kD, 2, 1.5f, 2.5f, v, out, nullptr);
  });
}

void run_decoder_steps(benchmark::State& state, BenchDecoder& d) {
  if (!d.ok) {
    state.SkipWithError("decoder binding failed");
    return;
  }
  pk::PredictorStepGraph pg;
  pk::JointGraph jg;
  const auto threads = static_cast<int32_t>(state.range(0));
  if (!pk::build_step_graphs(d.dec, threads, pg, jg)) {
    state.SkipWithError("graph build failed");
    return;
  }
  const std::vector<float> e = random_floats(kJ, 3, 0.5f);
  pk::LstmState a, b;
  pk::lstm_state_init(a, kL, kH);
  pk::lstm_state_init(b, kL, kH);
  std::vector<float> row;
  constexpr int kPairs = 500;
  double us = 0.0, pred_us = 0.0;
  bool ok = true;
  for (auto _ : state) {
    // Every token of a pass new to the step graph, which keeps a token's first-layer rows once made: the
    // figure is that of steps after a new token, the dearer kind.
    pg.token_row_at.clear();
    // As a decode runs them: the crew of the session's thread count, started once per decode.
    const auto t0 = std::chrono::steady_clock::now();
    pk::with_step_crew(threads, pg, jg, [&] {
      for (int i = 0; ok && i < kPairs; ++i) {
        const auto p0 = std::chrono::steady_clock::now();
        const float* g = pk::predictor_step(d.dec.pred, pg, i % (kV - 1), a, b);
        pred_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - p0).count();
        ok = g != nullptr && pk::joint_step(d.dec.joint, jg, e.data(), g, row);
        std::swap(a, b);
      }
    });
    us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError("step failed");
      return;
    }
  }
  const double pairs = static_cast<double>(state.iterations()) * kPairs;
  state.counters["us_per_step"] = us / pairs;
  state.counters["pred_us"] = pred_us / pairs;
  state.counters["joint_us"] = (us - pred_us) / pairs;
  state.counters["crew_threads"] = pk::decoder_crew_threads(threads);
}

// {threads}
void BM_ParakeetDecoderSteps(benchmark::State& state) { run_decoder_steps(state, decoder()); }
void BM_ParakeetDecoderStepsQ8_0(benchmark::State& state) { run_decoder_steps(state, q8_decoder()); }
void BM_ParakeetDecoderStepsF16(benchmark::State& state) { run_decoder_steps(state, f16_decoder()); }

void run_tdt_decode(benchmark::State& state, BenchDecoder& d) {
  if (!d.ok) {
    state.SkipWithError("decoder binding failed");
    return;
  }
  const std::vector<float> enc = random_floats(static_cast<size_t>(kFrames) * kD, 11, 1.0f);
  const int32_t threads = static_cast<int32_t>(state.range(0));
  time_decodes(state, [&](std::vector<pk::TokenRecord>& out) {
    return pk::decode_tdt(d.dec, enc.data(), kFrames, kD, threads, out, nullptr, nullptr);
  });
}

// {threads}
void BM_ParakeetTdtDecode(benchmark::State& state) { run_tdt_decode(state, decoder()); }
void BM_ParakeetTdtDecodeQ8_0(benchmark::State& state) { run_tdt_decode(state, q8_decoder()); }
void BM_ParakeetTdtDecodeF16(benchmark::State& state) { run_tdt_decode(state, f16_decoder()); }

// The session thread counts each step case runs at.
void step_threads(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgNames({"threads"})->Iterations(3)->UseRealTime();
}

// The same for the whole decodes of the quantised and F16 heads.
void decode_threads(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(8)->ArgNames({"threads"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ParakeetDecoderSteps)->Apply(step_threads);
BENCHMARK(BM_ParakeetDecoderStepsQ8_0)->Apply(step_threads);
BENCHMARK(BM_ParakeetDecoderStepsF16)->Apply(step_threads);
BENCHMARK(BM_ParakeetTreeDecode)
    ->Arg(4)
    ->Arg(64)
    ->ArgNames({"terms"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ParakeetTdtDecode)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->ArgNames({"threads"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ParakeetTdtDecodeQ8_0)->Apply(decode_threads);
BENCHMARK(BM_ParakeetTdtDecodeF16)->Apply(decode_threads);

}  // namespace
