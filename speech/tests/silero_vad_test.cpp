// The Silero voice-activity family: hyper-parameter and tensor checks, the legacy .bin container, the
// batched graph and host recurrence against a plain reference computation, and the run loop's state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "arch/silero/silero_vad.h"
#include "test_support.h"
#include "vory/testing/speech_model_builders.h"
#include "vad.h"

namespace transcribe::test {
namespace {

namespace sv = silero_vad;

// A small geometry that passes every check: T = 5, 5, 3, 2, 1 and a 16-unit LSTM (two 32-gate tiles).
using Geom = vory::testing::TinySilero;

// The real geometry of the shipped models.
Geom real_geom() {
  Geom g;
  g.n_fft = 256;
  g.hop = 128;
  g.frame = 512;
  g.context = 64;
  g.reflect = 64;
  g.channels = {129, 128, 64, 64, 128};
  g.strides = {1, 2, 2, 1};
  g.hidden = 128;
  return g;
}

sv::Hparams hparams_of(const Geom& g) {
  sv::Hparams hp;
  vory::testing::silero_hparams(g, hp);
  EXPECT_EQ(sv::silero_vad_check_hparams(hp), TRANSCRIBE_OK);
  return hp;
}

using WeightMap = std::map<int, std::vector<float>>;

int64_t count_of(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

WeightMap random_weights(const sv::Hparams& hp, uint64_t seed) {
  WeightMap w;
  for (int slot = 0; slot < sv::kTensorCount; ++slot) {
    const auto shape = sv::tensor_shape(slot, hp);
    float scale = 0.4f;
    if (slot == sv::kStftBasis) scale = 0.25f;
    if (slot >= sv::kConvWeight0 && slot < sv::kConvWeight0 + 4)
      scale = 1.2f / std::sqrt(3.0f * hp.encoder_channels[slot - sv::kConvWeight0]);
    if (slot == sv::kLstmWeightIh || slot == sv::kLstmWeightHh) scale = 1.5f / std::sqrt(float(hp.lstm_hidden));
    w[slot] = random_floats(static_cast<size_t>(count_of(shape)), seed + static_cast<uint64_t>(slot), scale);
  }
  return w;
}

GgufBuilder silero_builder(const Geom& g, const WeightMap& w, ggml_type type = GGML_TYPE_F32) {
  GgufBuilder b;
  vory::testing::silero_keys(b, g);
  sv::Hparams hp = hparams_of(g);
  for (const auto& [slot, values] : w) b.add_tensor(sv::tensor_name(slot), sv::tensor_shape(slot, hp), type, values);
  return b;
}

// Independent reference: direct STFT dot products, strided kernel-3 convolutions, and an LSTM in double
// precision with the library's exponential replaced by std::exp.
struct Reference {
  sv::Hparams hp;
  WeightMap w;
  std::vector<float> context;
  std::vector<double> h, c;

  Reference(const sv::Hparams& p, WeightMap weights) : hp(p), w(std::move(weights)) { reset(); }
  void reset() {
    context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    h.assign(static_cast<size_t>(hp.lstm_hidden), 0.0);
    c.assign(static_cast<size_t>(hp.lstm_hidden), 0.0);
  }

  // Gate inputs of one frame (input projection plus both biases), advancing the context.
  std::vector<double> gates_in(const float* frame) {
    const int N = hp.n_fft, B = hp.n_bins, X = hp.context_samples, F = hp.frame_samples;
    std::vector<float> buf(context);
    buf.insert(buf.end(), frame, frame + F);
    const int L = static_cast<int>(buf.size());
    for (int j = 0; j < hp.reflect_pad; ++j) buf.push_back(buf[static_cast<size_t>(L - 2 - j)]);
    context.assign(buf.begin() + F, buf.begin() + F + X);
    // x[t][ch]
    std::vector<std::vector<double>> x(static_cast<size_t>(hp.stage_steps[0]),
                                       std::vector<double>(static_cast<size_t>(B)));
    const auto& basis = w[sv::kStftBasis];
    for (int t = 0; t < hp.stage_steps[0]; ++t) {
      for (int k = 0; k < B; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < N; ++n) {
          const double s = buf[static_cast<size_t>(t * hp.hop_length + n)];
          re += basis[static_cast<size_t>(k * N + n)] * s;
          im += basis[static_cast<size_t>((B + k) * N + n)] * s;
        }
        x[static_cast<size_t>(t)][static_cast<size_t>(k)] = std::sqrt(re * re + im * im);
      }
    }
    for (int i = 0; i < 4; ++i) {
      const int cin = hp.encoder_channels[i], cout = hp.encoder_channels[i + 1];
      const auto& wt = w[sv::kConvWeight0 + i];
      const auto& bs = w[sv::kConvBias0 + i];
      std::vector<std::vector<double>> y(static_cast<size_t>(hp.stage_steps[i + 1]),
                                         std::vector<double>(static_cast<size_t>(cout)));
      for (int t = 0; t < hp.stage_steps[i + 1]; ++t) {
        for (int o = 0; o < cout; ++o) {
          double acc = bs[static_cast<size_t>(o)];
          for (int q = 0; q < 3; ++q) {
            const int u = t * hp.encoder_strides[i] - 1 + q;
            if (u < 0 || u >= hp.stage_steps[i]) continue;
            for (int k = 0; k < cin; ++k)
              acc += wt[static_cast<size_t>(q + 3 * (k + cin * o))] * x[static_cast<size_t>(u)][static_cast<size_t>(k)];
          }
          y[static_cast<size_t>(t)][static_cast<size_t>(o)] = std::max(acc, 0.0);
        }
      }
      x = std::move(y);
    }
    const int G = 4 * hp.lstm_hidden, C4 = hp.encoder_channels[4];
    std::vector<double> g(static_cast<size_t>(G));
    for (int r = 0; r < G; ++r) {
      double acc = w[sv::kLstmBiasIh][static_cast<size_t>(r)] + w[sv::kLstmBiasHh][static_cast<size_t>(r)];
      for (int k = 0; k < C4; ++k)
        acc += w[sv::kLstmWeightIh][static_cast<size_t>(r * C4 + k)] * x[0][static_cast<size_t>(k)];
      g[static_cast<size_t>(r)] = acc;
    }
    return g;
  }

  double step(const float* frame) {
    std::vector<double> g = gates_in(frame);
    const int H = hp.lstm_hidden;
    for (int r = 0; r < 4 * H; ++r) {
      for (int k = 0; k < H; ++k)
        g[static_cast<size_t>(r)] += w[sv::kLstmWeightHh][static_cast<size_t>(r * H + k)] * h[static_cast<size_t>(k)];
    }
    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    double sum = w[sv::kHeadBias][0];
    for (int k = 0; k < H; ++k) {
      const size_t u = static_cast<size_t>(k);
      const double i = sig(g[u]), f = sig(g[u + H]), cc = std::tanh(g[u + 2 * H]), o = sig(g[u + 3 * H]);
      c[u] = f * c[u] + i * cc;
      h[u] = o * std::tanh(c[u]);
      sum += std::max(h[u], 0.0) * w[sv::kHeadWeight][u];
    }
    return sig(sum);
  }
};

std::vector<float> test_signal(size_t n, uint64_t seed) {
  std::vector<float> s = random_floats(n, seed, 0.3f);
  for (size_t i = 0; i < n; ++i) s[i] += 0.5f * std::sin(0.37f * static_cast<float>(i));
  return s;
}

struct VadSession {
  transcribe_vad_session* s = nullptr;
  // One thread unless a test asks for more: a shared machine makes ggml's spinning workers slow.
  explicit VadSession(transcribe_model* m, int32_t threads = 1) {
    transcribe_vad_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = threads;
    EXPECT_EQ(transcribe_vad_session_init(m, &p, &s), TRANSCRIBE_OK);
  }
  ~VadSession() { transcribe_vad_session_free(s); }
  sv::Session& impl() { return *static_cast<sv::Session*>(s); }
};

// ---------------------------------------------------------------------------------------------------

TEST(SileroVad, FastExpfRecipe) {
  // The same recipe written out independently: two-step reduction, Horner polynomial, ldexp scaling.
  auto reference = [](float x) {
    x = x < -87.0f ? -87.0f : x;
    x = x > 88.0f ? 88.0f : x;
    const float n = std::rint(x * 1.442695f);
    float r = std::fmaf(n, -0.693359375f, x);
    r = std::fmaf(n, 0.00021219444f, r);
    float p = 0.00019875691f;
    for (float k : {0.0013981999f, 0.008333452f, 0.041665796f, 0.16666666f, 0.5f}) p = std::fmaf(p, r, k);
    return std::ldexp(std::fmaf(p * r, r, r) + 1.0f, static_cast<int>(n));
  };
  EXPECT_EQ(sv::fast_expf(0.0f), 1.0f);
  EXPECT_EQ(sv::fast_expf(-100.0f), sv::fast_expf(-87.0f));
  EXPECT_EQ(sv::fast_expf(1000.0f), sv::fast_expf(88.0f));
  double worst = 0.0;
  for (int i = -87000; i <= 88000; i += 7) {
    const float x = static_cast<float>(i) / 1000.0f + 0.000123f;
    const float got = sv::fast_expf(x);
    uint32_t a, b;
    const float want = reference(x);
    std::memcpy(&a, &got, 4);
    std::memcpy(&b, &want, 4);
    ASSERT_EQ(a, b) << "x=" << x;
    if (x <= 88.0f) worst = std::max(worst, std::fabs(got / std::exp(static_cast<double>(x)) - 1.0));
  }
  EXPECT_LT(worst, 1e-6);
}

TEST(SileroVad, HyperParameterRejections) {
  TempDir dir;
  const Geom base;
  const WeightMap w = random_weights(hparams_of(base), 11);
  const std::vector<FileEdit> cases = {
      {"rate", [](GgufBuilder& b) { b.set_u32("stt.frontend.sample_rate", 8000); },
       "silero_vad: invalid hparams: stt.frontend.sample_rate must be 16000"},
      {"n_fft int32", [](GgufBuilder& b) { b.set_i32("stt.frontend.n_fft", 16); },
       "silero_vad: required KV \"stt.frontend.n_fft\" missing or wrong type"},
      {"odd n_fft", [](GgufBuilder& b) { b.set_u32("stt.frontend.n_fft", 15); },
       "invalid hparams: n_fft must be even and positive, 0 < hop_length <= n_fft"},
      {"hop above n_fft", [](GgufBuilder& b) { b.set_u32("stt.frontend.hop_length", 17); },
       "invalid hparams: n_fft must be even and positive, 0 < hop_length <= n_fft"},
      {"no frame", [](GgufBuilder& b) { b.set_u32("stt.vad.frame_samples", 0); },
       "invalid hparams: 0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
      {"context above frame", [](GgufBuilder& b) { b.set_u32("stt.silero_vad.context_samples", 33); },
       "invalid hparams: 0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
      {"reflect = L", [](GgufBuilder& b) { b.set_u32("stt.silero_vad.reflect_pad", 40); },
       "invalid hparams: reflect_pad must be in [0, context + frame)"},
      {"short padded frame", [](GgufBuilder& b) { b.set_u32("stt.frontend.n_fft", 64); },
       "invalid hparams: padded frame shorter than n_fft"},
      {"hidden 132", [](GgufBuilder& b) { b.set_u32("stt.silero_vad.lstm_hidden", 132); },
       "invalid hparams: lstm_hidden must be a positive multiple of 8"},
      {"channels[0]",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.silero_vad.encoder_channels", {10, 8, 6, 6, 8});
       },
       "invalid hparams: encoder_channels[0] must equal n_fft / 2 + 1"},
      {"zero channels",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.silero_vad.encoder_channels", {9, 8, 0, 6, 8});
       },
       "invalid hparams: encoder channels and strides must be positive"},
      {"zero stride",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.silero_vad.encoder_strides", {1, 0, 2, 2});
       },
       "invalid hparams: encoder channels and strides must be positive"},
      {"two final steps",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.silero_vad.encoder_strides", {1, 2, 2, 1});
       },
       "invalid hparams: the encoder must end on a single time step"},
      {"three strides",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.silero_vad.encoder_strides", {1, 2, 2});
       },
       "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
      {"u32 channels",
       [](GgufBuilder& b) {
         b.set_array_u32("stt.silero_vad.encoder_channels", {9, 8, 6, 6, 8});
       },
       "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
  };
  expect_each_refused([&] { return silero_builder(base, w); }, cases, dir / "m.gguf");
}

TEST(SileroVad, TensorChecksAndVariant) {
  TempDir dir;
  const Geom g;
  const sv::Hparams hp = hparams_of(g);
  const WeightMap w = random_weights(hp, 3);
  {
    WeightMap missing = w;
    missing.erase(sv::kLstmWeightHh);
    silero_builder(g, missing).write(dir / "a.gguf");
    LogCapture log;
    LoadedModel m;
    EXPECT_EQ(load(dir / "a.gguf", m), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains("lstm.weight_hh")) << "the missing tensor is named";
  }
  {
    WeightMap rest = w;
    rest.erase(sv::kConvWeight0 + 1);
    GgufBuilder b = silero_builder(g, rest);
    b.add_tensor(sv::tensor_name(sv::kConvWeight0 + 1), {3, 8, 5}, GGML_TYPE_F32, random_floats(3 * 8 * 5, 1));
    b.write(dir / "b.gguf");
    LogCapture log;
    LoadedModel m;
    EXPECT_EQ(load(dir / "b.gguf", m), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains("enc.1.conv.weight")) << "the mis-shaped tensor is named";
  }
  {
    silero_builder(g, w, GGML_TYPE_F16).write(dir / "c.gguf");
    LogCapture log;
    LoadedModel m;
    EXPECT_EQ(load(dir / "c.gguf", m), TRANSCRIBE_ERR_GGUF) << "only F32 weights are accepted";
  }
  {
    silero_builder(g, w).write(dir / "d.gguf");
    LoadedModel m;
    ASSERT_EQ(load(dir / "d.gguf", m), TRANSCRIBE_OK);
    EXPECT_STREQ(m.m->variant.c_str(), "silero-vad-v6.2");
    EXPECT_EQ(m.m->roles, TRANSCRIBE_ROLE_VAD);
    EXPECT_STREQ(transcribe_model_backend_name(m.m), "CPU");
    EXPECT_EQ(transcribe_vad_session_init(m.m, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  }
  {
    GgufBuilder b = silero_builder(g, w);
    b.set_string("stt.variant", "custom-vad");
    b.set_u32("stt.silero_vad.reflect_pad", 0);  // no reflection is a valid geometry
    b.write(dir / "e.gguf");
    LoadedModel m;
    ASSERT_EQ(load(dir / "e.gguf", m), TRANSCRIBE_OK);
    EXPECT_EQ(m.m->variant, "custom-vad");
  }
  {
    silero_builder(g, w).write_with_defect(dir / "f.gguf", GgufDefect::TruncatedTensorData);
    LoadedModel m;
    EXPECT_EQ(load(dir / "f.gguf", m), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(m.m, nullptr);
  }
}

// A model of geometry `g` with the random weights of `seed`, written into a folder of its own and loaded;
// `status` is the load's.
struct RandomModel {
  TempDir dir;
  Geom g;
  sv::Hparams hp;
  WeightMap w;
  LoadedModel m;
  int status;
  RandomModel(const Geom& geom, uint64_t seed) : g(geom), hp(hparams_of(g)), w(random_weights(hp, seed)) {
    silero_builder(g, w).write(dir / "m.gguf");
    status = load(dir / "m.gguf", m);
  }
};

TEST(SileroVad, GraphAndDecodeMatchReference) {
  const RandomModel r(Geom{}, 21);
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  VadSession s(r.m.m);

  // The batched graph's gate inputs, frame by frame (7 frames on a graph of 7).
  const int32_t n = 7;
  const std::vector<float> audio = test_signal(static_cast<size_t>(n * r.g.frame) + 20, 5);
  sv::Session& impl = s.impl();
  std::vector<float> windows(static_cast<size_t>(r.hp.stage_steps[0] * r.hp.n_fft * n));
  sv::silero_vad_frame_windows(impl, r.hp, audio.data(), n, windows.data());
  std::vector<float> gates(static_cast<size_t>(4 * r.hp.lstm_hidden * n));
  ASSERT_EQ(sv::silero_vad_compute_gates(impl, *static_cast<sv::Model*>(r.m.m), windows.data(), n, n, gates.data()),
            TRANSCRIBE_OK);
  Reference ref(r.hp, r.w);
  double worst_gate = 0.0;
  for (int32_t f = 0; f < n; ++f) {
    const std::vector<double> want = ref.gates_in(audio.data() + f * r.g.frame);
    for (size_t k = 0; k < want.size(); ++k) {
      worst_gate = std::max(worst_gate, std::fabs(want[k] - gates[static_cast<size_t>(f) * want.size() + k]));
    }
  }
  EXPECT_LT(worst_gate, 1e-4);
  impl.release_run_state();
  sv::silero_vad_release_graph(impl);

  // The whole interface: 7 whole frames and a zero-padded last one.
  ASSERT_EQ(transcribe_vad_run(s.s, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
  transcribe_vad_result info{};
  info.struct_size = sizeof info;
  ASSERT_EQ(transcribe_vad_result_info(s.s, &info), TRANSCRIBE_OK);
  ASSERT_EQ(info.n_probs, n + 1);
  const float* probs = transcribe_vad_probs(s.s);
  ref.reset();
  std::vector<float> last(static_cast<size_t>(r.g.frame), 0.0f);
  std::copy(audio.begin() + n * r.g.frame, audio.end(), last.begin());
  double worst = 0.0;
  for (int32_t f = 0; f <= n; ++f) {
    const double want = ref.step(f < n ? audio.data() + f * r.g.frame : last.data());
    worst = std::max(worst, std::fabs(want - probs[f]));
  }
  // Tolerance: F32 graph products against double sums, and the fast exponential against std::exp.
  EXPECT_LT(worst, 2e-5);
}

// The decode may use processor-specific code; it must give the portable loop's bits. 24 hidden units
// make 96 gates: one full 64-gate pass and a shorter rest. Gate values up to +-40 reach the clamps.
TEST(SileroVad, DecodeSameBitsOnEveryPath) {
  Geom g;
  g.hidden = 24;
  const RandomModel r(g, 31);
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  const auto& model = *static_cast<sv::Model*>(r.m.m);
  VadSession a(r.m.m), b(r.m.m);
  const int32_t n = 40;
  std::vector<float> gates = random_floats(static_cast<size_t>(4 * r.hp.lstm_hidden * n), 77, 6.0f);
  for (size_t i = 0; i < gates.size(); i += 13) gates[i] *= 7.0f;
  std::vector<float> pa(n), pb(n);
  sv::silero_vad_decode(a.impl(), model, gates.data(), n, pa.data());
  sv::silero_vad_decode_portable(b.impl(), model, gates.data(), n, pb.data());
  EXPECT_EQ(std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.impl().h.data(), b.impl().h.data(), a.impl().h.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(a.impl().c.data(), b.impl().c.data(), a.impl().c.size() * sizeof(float)), 0);
}

TEST(SileroVad, BatchingAndStateCarry) {
  const RandomModel r(Geom{}, 33);
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  const std::vector<float> audio = test_signal(static_cast<size_t>(300 * r.g.frame), 8);

  Reference ref(r.hp, r.w);
  std::vector<double> want(300);
  for (int f = 0; f < 300; ++f) want[static_cast<size_t>(f)] = ref.step(audio.data() + f * r.g.frame);

  VadSession s(r.m.m, 2);
  sv::Session& impl = s.impl();
  std::vector<float> probs(300, -1.0f);
  // 300 frames: a batch of 256 and one of 44; the last graph stays compiled for 44 frames.
  ASSERT_EQ(sv::silero_vad_run(s.s, audio.data(), 300, probs.data()), TRANSCRIBE_OK);
  EXPECT_EQ(impl.graph_frames, 44);
  double worst = 0.0;
  for (int f = 0; f < 300; ++f)
    worst = std::max(worst, std::fabs(want[static_cast<size_t>(f)] - probs[static_cast<size_t>(f)]));
  EXPECT_LT(worst, 2e-5);

  // Split runs continue each other: 2 frames (on a graph of 4), then 1, then the rest.
  sv::silero_vad_session_reset(s.s);
  std::vector<float> parts(300, -1.0f);
  ASSERT_EQ(sv::silero_vad_run(s.s, audio.data(), 2, parts.data()), TRANSCRIBE_OK);
  EXPECT_EQ(impl.graph_frames, 4);
  ASSERT_EQ(sv::silero_vad_run(s.s, audio.data() + 2 * r.g.frame, 1, parts.data() + 2), TRANSCRIBE_OK);
  ASSERT_EQ(sv::silero_vad_run(s.s, audio.data() + 3 * r.g.frame, 297, parts.data() + 3), TRANSCRIBE_OK);
  for (int f = 0; f < 300; ++f) EXPECT_NEAR(parts[static_cast<size_t>(f)], probs[static_cast<size_t>(f)], 1e-6) << f;

  // After a reset a frame starts from zero context and state: the same frame scores differently.
  sv::silero_vad_session_reset(s.s);
  float fresh = -1.0f;
  ASSERT_EQ(sv::silero_vad_run(s.s, audio.data() + 150 * r.g.frame, 1, &fresh), TRANSCRIBE_OK);
  Reference ref2(r.hp, r.w);
  EXPECT_NEAR(fresh, ref2.step(audio.data() + 150 * r.g.frame), 2e-5);
  EXPECT_GT(std::fabs(fresh - probs[150]), 1e-4);

  // Zero frames compute nothing.
  float untouched = -1.0f;
  EXPECT_EQ(sv::silero_vad_run(s.s, audio.data(), 0, &untouched), TRANSCRIBE_OK);
  EXPECT_EQ(untouched, -1.0f);

  // An abort before the first batch: 13, nothing written, the session marked.
  impl.abort_callback = [](void*) { return true; };
  std::vector<float> none(4, -1.0f);
  EXPECT_EQ(sv::silero_vad_run(s.s, audio.data(), 4, none.data()), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(impl.aborted);
  EXPECT_EQ(none[0], -1.0f);
  impl.abort_callback = nullptr;
}

// A model whose head ignores the LSTM: the bias alone decides speech.
TEST(SileroVad, AlwaysAndNeverSpeech) {
  TempDir dir;
  const Geom g;
  const sv::Hparams hp = hparams_of(g);
  const std::vector<float> audio = test_signal(16000, 4);
  for (float bias : {20.0f, -20.0f}) {
    SCOPED_TRACE(bias);
    WeightMap w = random_weights(hp, 9);
    w[sv::kHeadWeight].assign(w[sv::kHeadWeight].size(), 0.0f);
    w[sv::kHeadBias] = {bias};
    silero_builder(g, w).write(dir / "m.gguf");
    LoadedModel m;
    ASSERT_EQ(load(dir / "m.gguf", m), TRANSCRIBE_OK);
    VadSession s(m.m);
    ASSERT_EQ(transcribe_vad_run(s.s, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
    transcribe_vad_result info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(transcribe_vad_result_info(s.s, &info), TRANSCRIBE_OK);
    EXPECT_EQ(info.n_probs, 500);
    if (bias > 0) {
      ASSERT_EQ(info.n_segments, 1);
      transcribe_vad_segment_info seg{};
      seg.struct_size = sizeof seg;
      ASSERT_EQ(transcribe_vad_segment(s.s, 0, &seg), TRANSCRIBE_OK);
      EXPECT_EQ(seg.start, 0);
      EXPECT_EQ(seg.end, 16000);
    } else {
      EXPECT_EQ(info.n_segments, 0);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// The legacy container.

struct BinTensor {
  std::string name;
  std::vector<uint32_t> dims;
  uint32_t type;
  std::vector<float> values;
};

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> bin_bytes(const std::vector<uint32_t>& version, const std::vector<uint32_t>& geometry,
                               const std::vector<BinTensor>& tensors) {
  std::vector<uint8_t> out;
  put32(out, 0x67676D6Cu);
  put32(out, 10);
  for (char ch : std::string("silero-16k")) out.push_back(static_cast<uint8_t>(ch));
  for (uint32_t v : version) put32(out, v);
  for (uint32_t v : geometry) put32(out, v);
  for (const BinTensor& t : tensors) {
    put32(out, static_cast<uint32_t>(t.dims.size()));
    put32(out, static_cast<uint32_t>(t.name.size()));
    put32(out, t.type);
    for (uint32_t d : t.dims) put32(out, d);
    out.insert(out.end(), t.name.begin(), t.name.end());
    for (float v : t.values) {
      if (t.type == 1) {
        const ggml_fp16_t h = ggml_fp32_to_fp16(v);
        out.push_back(static_cast<uint8_t>(h & 0xFF));
        out.push_back(static_cast<uint8_t>(h >> 8));
      } else {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put32(out, bits);
      }
    }
  }
  return out;
}

const std::vector<uint32_t> kGeometry = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};

std::vector<BinTensor> bin_tensors(const sv::Hparams& hp, const WeightMap& w, uint32_t type) {
  std::vector<BinTensor> out;
  for (int slot = 0; slot < sv::kTensorCount; ++slot) {
    BinTensor t;
    t.name = sv::tensor_bin_name(slot);
    for (int64_t d : sv::tensor_shape(slot, hp)) t.dims.push_back(static_cast<uint32_t>(d));
    if (slot == sv::kStftBasis) t.dims = {256, 1, 258};
    if (slot == sv::kHeadBias) t.dims.clear();
    t.type = type;
    t.values = w.at(slot);
    out.push_back(std::move(t));
  }
  return out;
}

TEST(SileroVad, LegacyBinMatchesGguf) {
  TempDir dir;
  const Geom g = real_geom();
  const sv::Hparams hp = hparams_of(g);
  WeightMap w = random_weights(hp, 77);
  // F16 storage: the GGUF twin gets the same rounded values.
  for (auto& [slot, values] : w) {
    for (float& v : values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
  }
  vory::testing::write_file_bytes(dir / "v5.bin", bin_bytes({5, 1, 2}, kGeometry, bin_tensors(hp, w, 1)));
  vory::testing::write_file_bytes(dir / "v6.bin", bin_bytes({6, 2, 0}, kGeometry, bin_tensors(hp, w, 0)));
  silero_builder(g, w).write(dir / "twin.gguf");

  const std::vector<float> audio = test_signal(20 * 512, 12);
  std::vector<std::vector<float>> results;
  for (const char* file : {"v5.bin", "v6.bin", "twin.gguf"}) {
    SCOPED_TRACE(file);
    LoadedModel m;
    ASSERT_EQ(load(dir / file, m), TRANSCRIBE_OK);
    if (std::string(file) == "v5.bin") {
      EXPECT_EQ(m.m->variant, "silero-vad-v5.1.2");
      EXPECT_EQ(m.m->metadata.at("general.version"), "5.1.2");
    }
    if (std::string(file) == "v6.bin") {
      EXPECT_EQ(m.m->metadata.at("stt.variant"), "silero-vad-v6.2.0");
    }
    EXPECT_STREQ(transcribe_model_backend_name(m.m), "CPU");
    VadSession s(m.m);
    ASSERT_EQ(transcribe_vad_run(s.s, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
    results.emplace_back(transcribe_vad_probs(s.s), transcribe_vad_probs(s.s) + 20);
  }
  Reference ref(hp, w);
  for (int f = 0; f < 20; ++f) {
    const double want = ref.step(audio.data() + f * 512);
    EXPECT_NEAR(results[0][static_cast<size_t>(f)], want, 2e-5);
    EXPECT_EQ(results[0][static_cast<size_t>(f)], results[1][static_cast<size_t>(f)]);
    EXPECT_EQ(results[0][static_cast<size_t>(f)], results[2][static_cast<size_t>(f)]);
  }
}

TEST(SileroVad, LegacyBinRejections) {
  TempDir dir;
  const sv::Hparams hp = hparams_of(real_geom());
  WeightMap w = random_weights(hp, 5);
  const std::vector<BinTensor> good = bin_tensors(hp, w, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"version 6.1.0", bin_bytes({6, 1, 0}, kGeometry, good)});
  {
    auto geo = kGeometry;
    geo[7] = 65;
    cases.push_back({"geometry", bin_bytes({6, 2, 0}, geo, good)});
  }
  {
    auto t = good;
    t.push_back(good[3]);
    cases.push_back({"tensor twice", bin_bytes({6, 2, 0}, kGeometry, t)});
  }
  {
    auto t = good;
    t.erase(t.begin() + 10);
    cases.push_back({"tensor missing", bin_bytes({6, 2, 0}, kGeometry, t)});
  }
  {
    auto t = good;
    t.push_back({"_model.extra", {1}, 0, {0.0f}});
    cases.push_back({"unknown name", bin_bytes({6, 2, 0}, kGeometry, t)});
  }
  {
    auto t = good;
    t.push_back({std::string(129, 'x'), {1}, 0, {0.0f}});
    cases.push_back({"name of 129 bytes", bin_bytes({6, 2, 0}, kGeometry, t)});
  }
  {
    auto t = good;
    t[9].dims = {128, 512, 1, 1};
    cases.push_back({"four dimensions", bin_bytes({6, 2, 0}, kGeometry, t)});
  }
  {
    auto t = good;
    t[9].dims = {512, 128};
    cases.push_back({"transposed dimensions", bin_bytes({6, 2, 0}, kGeometry, t)});
  }
  {
    auto t = good;
    t[2].type = 2;
    cases.push_back({"type 2", bin_bytes({6, 2, 0}, kGeometry, t)});
  }
  {
    auto t = good;
    t[4].values[17] = std::nanf("");
    cases.push_back({"NaN weight", bin_bytes({6, 2, 0}, kGeometry, t)});
  }
  {
    auto t = good;
    t[5].type = 1;
    t[5].values[0] = INFINITY;
    cases.push_back({"infinite F16 weight", bin_bytes({5, 1, 2}, kGeometry, t)});
  }
  {
    auto b = bin_bytes({6, 2, 0}, kGeometry, good);
    b.push_back(0);
    b.push_back(0);
    cases.push_back({"two stray bytes", b});
  }
  {
    auto b = bin_bytes({6, 2, 0}, kGeometry, good);
    b.resize(b.size() - 3);
    cases.push_back({"cut inside the last tensor", b});
  }
  cases.push_back({"header only", bin_bytes({6, 2, 0}, kGeometry, {})});
  {
    auto b = bin_bytes({6, 2, 0}, kGeometry, {});
    b.resize(40);
    cases.push_back({"cut header", b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vory::testing::write_file_bytes(dir / "m.bin", c.bytes);
    LogCapture log;
    LoadedModel m;
    EXPECT_EQ(load(dir / "m.bin", m), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(m.m, nullptr);
    EXPECT_TRUE(log.contains_at(kLogError, "silero_vad: invalid or unsupported Silero .bin"));
  }
}

}  // namespace
}  // namespace transcribe::test
