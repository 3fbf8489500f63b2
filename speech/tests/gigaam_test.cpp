// The gigaam family: loading and its refusals, the host front end against a double-precision reference,
// the encoder graph against plain C++ loops, the host CTC and RNN-T decoders, windows, runs and batches.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>

#include "arch/gigaam/gigaam.h"
#include "names/transducer_names.h"
#include "test_support.h"
#include "vory/testing/gigaam_model_builders.h"

namespace transcribe::test {
namespace {

namespace tn = transducer_names;

using gigaam::GigaamModel;
using gigaam::GigaamSession;
using vory::testing::gigaam_builder;
using vory::testing::kGigaamAllBlank;
using vory::testing::TinyGigaam;

struct Loaded : FamilySession<GigaamModel, GigaamSession> {};

int load(const TempDir& dir, const TinyGigaam& s, Loaded& out, const std::function<void(TensorValues&)>& adjust = {}) {
  return load_session(dir / "g.gguf", gigaam_builder(s, adjust), out, 2);
}

std::vector<float> noise(int32_t n, uint32_t seed = 5) { return noisy_sine(n, seed, 0.4f, 0.03f, 0.2f); }

transcribe_status run(Loaded& l, const std::vector<float>& pcm) { return run_status(l.session, pcm); }

// ---- loading ----

TEST(GigaamLoad, BothHeadsLoadWithTheirCapabilities) {
  for (const char* head : {"rnnt", "ctc"}) {
    SCOPED_TRACE(head);
    TinyGigaam s;
    s.head = head;
    s.pred_layers = 2;
    LoadedInDir<Loaded> l(s);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    transcribe_capabilities caps;
    ASSERT_EQ(read_capabilities(l.model, caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(caps.translate, 0);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(l.m().variant, "gigaam-v3-e2e-rnnt");
    EXPECT_EQ(l.m().features & 0xC, 0xCu);
    const auto& h = l.m().host;
    if (std::string(head) == "rnnt") {
      EXPECT_EQ(h.lstm_wx.size(), 2u);
      EXPECT_EQ(h.pred_embed.size(), static_cast<size_t>(s.pred_h * s.classes));
      EXPECT_TRUE(h.ctc_w.empty());
    } else {
      EXPECT_EQ(h.ctc_w.size(), static_cast<size_t>(s.d * s.classes));
      EXPECT_TRUE(h.pred_embed.empty());
    }
  }
}

TEST(GigaamLoad, F16EmbeddingBecomesItsF32Conversion) {
  TempDir dir;
  TinyGigaam s;
  std::vector<float> expected;
  Loaded l;
  ASSERT_EQ(load(dir, s, l,
                 [&](TensorValues& t) {
                   if (t.name != tn::kPredEmbedW) return;
                   t.type = GGML_TYPE_F16;
                   for (float v : t.values) expected.push_back(ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)));
                 }),
            TRANSCRIBE_OK);
  EXPECT_EQ(l.m().host.pred_embed, expected);
}

TEST(GigaamLoad, RefusesBadFilesWithTheirMessages) {
  TempDir dir;
  auto valid = [](const char* head) {
    return [head] {
      TinyGigaam s;
      s.head = head;
      return gigaam_builder(s);
    };
  };
  const std::vector<FileEdit> rnnt = {
      {"tdt head", key_str("stt.gigaam.head_kind", "tdt"), "gigaam: unsupported stt.gigaam.head_kind=tdt"},
      {"head kind case", key_str("stt.gigaam.head_kind", "RNNT"), "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
      {"zero heads", key_u32("stt.gigaam.encoder.n_heads", 0),
       "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
      {"indivisible heads", key_u32("stt.gigaam.encoder.n_heads", 3),
       "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=3)"},
      {"attention", key_str("stt.gigaam.encoder.self_attention_model", "rel_pos"),
       "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
      {"conv norm", key_str("stt.gigaam.encoder.conv_norm_type", "batch_norm"),
       "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
      {"even subsampling kernel", key_u32("stt.gigaam.encoder.subs_kernel_size", 4),
       "gigaam: subs_kernel_size must be odd (got 4)"},
      {"vocab", key_u32("stt.gigaam.predictor.vocab", 7), "gigaam: pred_vocab (7) != joint_n_classes (6)"},
      {"missing clamp", [](auto& b) { b.remove_key("stt.frontend.log_clamp_min"); },
       "gigaam: required KV \"stt.frontend.log_clamp_min\" missing or wrong type"},
      {"hop 0", key_u32("stt.frontend.hop_length", 0), "gigaam: invalid front-end framing"},
      {"win 0", key_u32("stt.frontend.win_length", 0), "gigaam: invalid front-end framing"},
      {"n_fft 0", key_u32("stt.frontend.n_fft", 0), "gigaam: invalid front-end framing"},
      {"win above n_fft", key_u32("stt.frontend.n_fft", 256), "gigaam: invalid front-end framing"},
      {"feat_in", key_u32("stt.gigaam.encoder.feat_in", 9), "gigaam: encoder.feat_in (9) != frontend num_mels (8)"},
      {"missing tensor", [](auto& b) { b.set_u32("stt.gigaam.predictor.n_layers", 2); }, "pred.lstm.1.Wx"},
  };
  expect_each_refused(valid("rnnt"), rnnt, dir / "r.gguf");
  const std::vector<FileEdit> ctc = {
      {"feat_in", key_u32("stt.gigaam.head.feat_in", 8), "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
      {"missing classes", [](auto& b) { b.remove_key("stt.gigaam.head.num_classes"); },
       "gigaam: required KV \"stt.gigaam.head.num_classes\" missing or wrong type"},
  };
  expect_each_refused(valid("ctc"), ctc, dir / "c.gguf");
}

TEST(GigaamLoad, HeadKeysOfTheOtherKindAndTheCentreKeyAreNotNeeded) {
  TempDir dir;
  TinyGigaam s;
  s.head = "ctc";
  GgufBuilder b = gigaam_builder(s);
  b.remove_key("stt.frontend.center");
  b.write(dir / "c.gguf");
  LoadedModel m;
  EXPECT_EQ(transcribe_model_load_file((dir / "c.gguf").c_str(), nullptr, &m.m), TRANSCRIBE_OK);
}

// ---- front end ----

gigaam::GigaamFrontend frontend(int32_t n_fft, int32_t win, int32_t hop, int32_t mels) {
  gigaam::GigaamFrontend fe;
  fe.n_fft = n_fft;
  fe.win_length = win;
  fe.hop_length = hop;
  fe.num_mels = mels;
  fe.n_bins = n_fft / 2 + 1;
  fe.window = vory::testing::random_floats(static_cast<size_t>(win), 3, 1.0f);
  fe.filterbank = vory::testing::random_floats(static_cast<size_t>(fe.n_bins * mels), 4, 1.0f);
  for (float& v : fe.filterbank) v = std::fabs(v);
  return fe;
}

TEST(GigaamFrontend, FramesFollowWindowAndHop) {
  const auto fe = frontend(512, 400, 160, 4);
  const std::vector<float> pcm(600, 0.1f);
  std::vector<float> out;
  for (const auto& [n, frames, status] : std::vector<std::tuple<int, int, int>>{
           {400, 1, 0}, {559, 1, 0}, {560, 2, 0}, {399, 0, TRANSCRIBE_ERR_INVALID_ARG}}) {
    int32_t got = -1;
    EXPECT_EQ(gigaam::gigaam_log_mel(fe, pcm.data(), n, out, got, 8), status) << n;
    EXPECT_EQ(got, frames) << n;
  }
  int32_t got = -1;
  EXPECT_EQ(gigaam::gigaam_log_mel(fe, nullptr, 600, out, got, 1), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(GigaamFrontend, MatchesDoublePrecisionReference) {
  for (const auto& [n_fft, win] : std::vector<std::pair<int, int>>{{400, 400}, {512, 400}, {320, 300}}) {
    SCOPED_TRACE(n_fft);
    const int hop = 160, mels = 6;
    const auto fe = frontend(n_fft, win, hop, mels);
    const std::vector<float> pcm = noise(16000);
    std::vector<float> out;
    int32_t frames = 0;
    ASSERT_EQ(gigaam::gigaam_log_mel(fe, pcm.data(), static_cast<int64_t>(pcm.size()), out, frames, 3), TRANSCRIBE_OK);
    const int bins = n_fft / 2 + 1;
    double worst = 0.0;
    for (int f = 0; f < frames; f += 7) {
      std::vector<double> power(static_cast<size_t>(bins));
      for (int k = 0; k < bins; ++k) {
        std::complex<double> acc = 0.0;
        for (int i = 0; i < win; ++i) {
          const double x =
              static_cast<double>(pcm[static_cast<size_t>(f * hop + i)]) * fe.window[static_cast<size_t>(i)];
          acc += x * std::polar(1.0, -2.0 * M_PI * k * i / n_fft);
        }
        power[static_cast<size_t>(k)] = std::norm(acc);
      }
      for (int m = 0; m < mels; ++m) {
        double e = 0.0;
        for (int k = 0; k < bins; ++k)
          e += fe.filterbank[static_cast<size_t>(m * bins + k)] * power[static_cast<size_t>(k)];
        const double ref = std::log(std::min(std::max(e, 1e-9), 1e9));
        worst = std::max(worst, std::fabs(ref - out[static_cast<size_t>(m * frames + f)]));
      }
    }
    EXPECT_LT(worst, 1e-4);
  }
}

TEST(GigaamFrontend, ClampsBothEnds) {
  auto fe = frontend(64, 64, 32, 2);
  std::vector<float> out;
  int32_t frames = 0;
  const std::vector<float> zeros(200, 0.0f);
  ASSERT_EQ(gigaam::gigaam_log_mel(fe, zeros.data(), 200, out, frames, 2), TRANSCRIBE_OK);
  for (float v : out) EXPECT_NEAR(v, std::log(1e-9f), 1e-5f);
  const std::vector<float> loud(200, 1e4f);
  ASSERT_EQ(gigaam::gigaam_log_mel(fe, loud.data(), 200, out, frames, 2), TRANSCRIBE_OK);
  for (float v : out) EXPECT_NEAR(v, std::log(1e9f), 1e-4f);
}

TEST(GigaamFrontend, AWorkerFailureSurfacesAfterAllWorkersRan) {
  std::atomic<int> ran{0};
  EXPECT_THROW(gigaam::run_workers(4,
                                   [&](int32_t w) {
                                     ++ran;
                                     if (w == 2) throw std::runtime_error("worker 2");
                                   }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 4);
}

// ---- windows ----

TEST(GigaamWindows, BoundsSplitLongInputsEvenly) {
  EXPECT_TRUE(gigaam::gigaam_window_bounds(625).empty());
  EXPECT_EQ(gigaam::gigaam_window_bounds(626), (std::vector<int32_t>{0, 313, 626}));
  EXPECT_EQ(gigaam::gigaam_window_bounds(1050), (std::vector<int32_t>{0, 525, 1050}));
  EXPECT_EQ(gigaam::gigaam_window_bounds(1051), (std::vector<int32_t>{0, 350, 700, 1051}));
}

// ---- host decoders ----

gigaam::GigaamHParams ctc_hparams(int32_t d, int32_t q) {
  gigaam::GigaamHParams hp;
  hp.head_kind = gigaam::kHeadCtc;
  hp.d_model = d;
  hp.head_n_classes = q;
  return hp;
}

TEST(GigaamDecode, CtcCollapsesRepeatsAndBlanksAndPrefersTheLowerClassOnTies) {
  // Identity head over 4 classes (blank 3): each row names its class directly.
  gigaam::GigaamHostDecoder dec;
  dec.ctc_w.assign(16, 0.0f);
  for (int i = 0; i < 4; ++i) dec.ctc_w[static_cast<size_t>(i * 4 + i)] = 1.0f;
  dec.ctc_b.assign(4, 0.0f);
  const auto hp = ctc_hparams(4, 4);
  auto rows_of = [](const std::vector<std::vector<float>>& frames) {
    std::vector<float> r;
    for (const auto& f : frames) r.insert(r.end(), f.begin(), f.end());
    return r;
  };
  const std::vector<float> k{0, 5, 0, 0}, blank{0, 0, 0, 5}, tie{0, 4, 4, 0};
  struct Case {
    std::vector<std::vector<float>> frames;
    std::vector<int32_t> ids, at;
  };
  for (const Case& c : std::vector<Case>{
           {{k, k, blank, k}, {1, 1}, {0, 3}}, {{k, k, k}, {1}, {0}}, {{blank, blank}, {}, {}}, {{tie}, {1}, {0}}}) {
    const std::vector<float> rows = rows_of(c.frames);
    std::vector<int32_t> ids, at;
    ASSERT_EQ(gigaam::gigaam_decode_ctc(dec, hp, rows.data(), static_cast<int32_t>(c.frames.size()), 4, ids, at),
              TRANSCRIBE_OK);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(at, c.at);
  }
  LogCapture log;
  dec.ctc_w.resize(15);
  std::vector<int32_t> ids, at;
  const std::vector<float> rows = rows_of({k});
  EXPECT_EQ(gigaam::gigaam_decode_ctc(dec, hp, rows.data(), 1, 4, ids, at), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(
      log.contains("gigaam decoder (ctc): host head shape mismatch (ctc_w=15 expected=16, ctc_b=4 expected=4)"));
}

TEST(GigaamDecode, LstmCellMatchesItsFormula) {
  const int p = 3;
  const auto x = vory::testing::random_floats(p, 1), h = vory::testing::random_floats(p, 2),
             c = vory::testing::random_floats(p, 3), wx = vory::testing::random_floats(4 * p * p, 4),
             wh = vory::testing::random_floats(4 * p * p, 5), b = vory::testing::random_floats(4 * p, 6);
  std::vector<float> h2(p), c2(p), gates(4 * p);
  gigaam::lstm_cell_step(x.data(), h.data(), c.data(), wx.data(), wh.data(), b.data(), p, h2.data(), c2.data(),
                         gates.data());
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  for (int k = 0; k < p; ++k) {
    double z[4];
    for (int g = 0; g < 4; ++g) {
      const int row = g * p + k;
      z[g] = b[static_cast<size_t>(row)];
      for (int j = 0; j < p; ++j)
        z[g] += static_cast<double>(wx[static_cast<size_t>(row * p + j)]) * x[static_cast<size_t>(j)] +
                static_cast<double>(wh[static_cast<size_t>(row * p + j)]) * h[static_cast<size_t>(j)];
    }
    const double cn = sig(z[1]) * c[static_cast<size_t>(k)] + sig(z[0]) * std::tanh(z[2]);
    EXPECT_NEAR(c2[static_cast<size_t>(k)], cn, 1e-5);
    EXPECT_NEAR(h2[static_cast<size_t>(k)], sig(z[3]) * std::tanh(cn), 1e-5);
  }
}

// A one-unit RNN-T head: the joint's class follows the sign of the prediction output through a table.
struct ScriptedRnnt {
  gigaam::GigaamHParams hp;
  gigaam::GigaamHostDecoder dec;
  ScriptedRnnt(int32_t classes, bool always_emit) {
    hp.head_kind = gigaam::kHeadRnnt;
    hp.d_model = 1;
    hp.pred_hidden = 1;
    hp.joint_hidden = 2;
    hp.joint_n_classes = classes;
    dec.pred_embed.assign(static_cast<size_t>(classes), 1.0f);
    // in and out gates open, the cell takes the input: h' = 0 from the zero start, ~0.76 after a token.
    dec.lstm_wx = {{0, 0, 10, 0}};
    dec.lstm_wh = {{0, 0, 0, 0}};
    dec.lstm_bias = {{10, 0, 0, 10}};
    dec.joint_enc_w = {0, 0};
    dec.joint_enc_b = {1, 0};
    dec.joint_pred_w = {0, 10};
    dec.joint_pred_b = {0, 0};
    dec.joint_out_w.assign(static_cast<size_t>(2 * classes), 0.0f);
    dec.joint_out_b.assign(static_cast<size_t>(classes), 0.0f);
    dec.joint_out_w[2 * 1] = 10.0f;                                                         // class 1 from unit 0
    if (!always_emit) dec.joint_out_w[static_cast<size_t>(2 * (classes - 1) + 1)] = 10.0f;  // blank after a token
  }
};

TEST(GigaamDecode, RnntEmitsAtMostTenSymbolsPerFrame) {
  ScriptedRnnt once(4, false), always(4, true);
  const std::vector<float> rows(3, 0.5f);
  std::vector<int32_t> ids, at;
  ASSERT_EQ(gigaam::gigaam_decode_rnnt(once.dec, once.hp, rows.data(), 3, 10, ids, at), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{1}));
  EXPECT_EQ(at, (std::vector<int32_t>{0}));
  ASSERT_EQ(gigaam::gigaam_decode_rnnt(always.dec, always.hp, rows.data(), 3, 10, ids, at), TRANSCRIBE_OK);
  EXPECT_EQ(ids, std::vector<int32_t>(30, 1));
  EXPECT_EQ(std::count(at.begin(), at.end(), 0), 10);
  EXPECT_EQ(std::count(at.begin(), at.end(), 2), 10);
}

// ---- encoder graph against plain loops ----

struct HostTensor {
  std::vector<float> v;
  explicit HostTensor(const ggml_tensor* t) : v(static_cast<size_t>(ggml_nelements(t))) {
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  }
  float operator[](size_t i) const { return v[i]; }
};

using Frames = std::vector<std::vector<double>>;  // [t][channel]

std::vector<double> layer_norm_ref(const std::vector<double>& x, const HostTensor& w, const HostTensor& b) {
  const auto [mean, var] = row_moments(x.data(), x.size());
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
  return y;
}

std::vector<double> linear_ref(const std::vector<double>& x, const HostTensor& w, const HostTensor& b) {
  const size_t out = b.v.size(), in = x.size();
  std::vector<double> y(out);
  for (size_t o = 0; o < out; ++o) {
    double acc = b[o];
    for (size_t i = 0; i < in; ++i) acc += static_cast<double>(w[o * in + i]) * x[i];
    y[o] = acc;
  }
  return y;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

Frames conv_stride2(const Frames& x, const HostTensor& w, const HostTensor& b, int k, int t_out) {
  const int c_in = static_cast<int>(x[0].size()), c_out = static_cast<int>(b.v.size()), pad = (k - 1) / 2;
  Frames y(static_cast<size_t>(t_out), std::vector<double>(static_cast<size_t>(c_out)));
  for (int t = 0; t < t_out; ++t)
    for (int o = 0; o < c_out; ++o) {
      double acc = b[static_cast<size_t>(o)];
      for (int c = 0; c < c_in; ++c)
        for (int j = 0; j < k; ++j) {
          const int src = 2 * t + j - pad;
          if (src < 0 || src >= static_cast<int>(x.size())) continue;
          acc += static_cast<double>(w[static_cast<size_t>(j + k * (c + c_in * o))]) *
                 x[static_cast<size_t>(src)][static_cast<size_t>(c)];
        }
      y[static_cast<size_t>(t)][static_cast<size_t>(o)] = std::max(acc, 0.0);
    }
  return y;
}

Frames encoder_ref(const GigaamModel& m, const std::vector<float>& mel, int32_t n_frames) {
  const auto& hp = m.hp;
  const auto& w = m.w;
  Frames x(static_cast<size_t>(n_frames), std::vector<double>(static_cast<size_t>(hp.num_mels)));
  for (int f = 0; f < n_frames; ++f)
    for (int b = 0; b < hp.num_mels; ++b)
      x[static_cast<size_t>(f)][static_cast<size_t>(b)] = mel[static_cast<size_t>(b * n_frames + f)];
  const int t1 = (n_frames - 1) / 2 + 1, t = (n_frames - 1) / 4 + 1;
  x = conv_stride2(x, HostTensor(w.pre_conv0_w), HostTensor(w.pre_conv0_b), hp.subs_kernel_size, t1);
  x = conv_stride2(x, HostTensor(w.pre_conv2_w), HostTensor(w.pre_conv2_b), hp.subs_kernel_size, t);
  const int d = hp.d_model, h = hp.n_heads, hd = d / h, k = hp.conv_kernel;
  auto ff = [&](const Frames& in, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2,
                ggml_tensor* b2) {
    Frames out = in;
    for (size_t i = 0; i < in.size(); ++i) {
      auto u = linear_ref(layer_norm_ref(in[i], HostTensor(nw), HostTensor(nb)), HostTensor(w1), HostTensor(b1));
      for (double& v : u) v = silu(v);
      const auto dn = linear_ref(u, HostTensor(w2), HostTensor(b2));
      for (int c = 0; c < d; ++c) out[i][static_cast<size_t>(c)] += 0.5 * dn[static_cast<size_t>(c)];
    }
    return out;
  };
  for (const auto& b : w.blocks) {
    Frames r1 = ff(x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_l1_w, b.ff1_l1_b, b.ff1_l2_w, b.ff1_l2_b);
    Frames q(static_cast<size_t>(t)), kk(static_cast<size_t>(t)), v(static_cast<size_t>(t));
    for (int i = 0; i < t; ++i) {
      const auto a = layer_norm_ref(r1[static_cast<size_t>(i)], HostTensor(b.norm_attn_w), HostTensor(b.norm_attn_b));
      std::vector<double> rot = a;
      for (int hh = 0; hh < h; ++hh)
        for (int j = 0; j < hd / 2; ++j) {
          const double theta = i * std::pow(5000.0, -2.0 * j / hd);
          const size_t i0 = static_cast<size_t>(hh * hd + j), i1 = i0 + static_cast<size_t>(hd / 2);
          rot[i0] = a[i0] * std::cos(theta) - a[i1] * std::sin(theta);
          rot[i1] = a[i0] * std::sin(theta) + a[i1] * std::cos(theta);
        }
      q[static_cast<size_t>(i)] = linear_ref(rot, HostTensor(b.q_w), HostTensor(b.q_b));
      kk[static_cast<size_t>(i)] = linear_ref(rot, HostTensor(b.k_w), HostTensor(b.k_b));
      v[static_cast<size_t>(i)] = linear_ref(a, HostTensor(b.v_w), HostTensor(b.v_b));
    }
    Frames r2 = r1;
    const Frames att = reference_attention_rows(q, 0, kk, 0, v, 0, d, h);
    for (int i = 0; i < t; ++i) {
      const auto o = linear_ref(att[static_cast<size_t>(i)], HostTensor(b.out_w), HostTensor(b.out_b));
      for (int c = 0; c < d; ++c) r2[static_cast<size_t>(i)][static_cast<size_t>(c)] += o[static_cast<size_t>(c)];
    }
    Frames glu(static_cast<size_t>(t));
    for (int i = 0; i < t; ++i) {
      const auto cn = layer_norm_ref(r2[static_cast<size_t>(i)], HostTensor(b.norm_conv_w), HostTensor(b.norm_conv_b));
      const auto p1 = linear_ref(cn, HostTensor(b.pw1_w), HostTensor(b.pw1_b));
      glu[static_cast<size_t>(i)].resize(static_cast<size_t>(d));
      for (int c = 0; c < d; ++c)
        glu[static_cast<size_t>(i)][static_cast<size_t>(c)] =
            p1[static_cast<size_t>(c)] / (1.0 + std::exp(-p1[static_cast<size_t>(c + d)]));
    }
    const HostTensor dw(b.dw_w), dwb(b.dw_b);
    Frames r3 = r2;
    for (int i = 0; i < t; ++i) {
      std::vector<double> y(static_cast<size_t>(d));
      for (int c = 0; c < d; ++c) {
        double acc = dwb[static_cast<size_t>(c)];
        for (int j = 0; j < k; ++j) {
          const int src = i + j - (k - 1) / 2;
          if (src >= 0 && src < t)
            acc += static_cast<double>(dw[static_cast<size_t>(c * k + j)]) *
                   glu[static_cast<size_t>(src)][static_cast<size_t>(c)];
        }
        y[static_cast<size_t>(c)] = acc;
      }
      y = layer_norm_ref(y, HostTensor(b.conv_ln_w), HostTensor(b.conv_ln_b));
      for (double& e : y) e = silu(e);
      const auto p2 = linear_ref(y, HostTensor(b.pw2_w), HostTensor(b.pw2_b));
      for (int c = 0; c < d; ++c) r3[static_cast<size_t>(i)][static_cast<size_t>(c)] += p2[static_cast<size_t>(c)];
    }
    Frames r4 = ff(r3, b.norm_ff2_w, b.norm_ff2_b, b.ff2_l1_w, b.ff2_l1_b, b.ff2_l2_w, b.ff2_l2_b);
    for (int i = 0; i < t; ++i)
      x.at(static_cast<size_t>(i)) =
          layer_norm_ref(r4[static_cast<size_t>(i)], HostTensor(b.norm_out_w), HostTensor(b.norm_out_b));
    x.resize(static_cast<size_t>(t));
  }
  return x;
}

TEST(GigaamEncoder, GraphMatchesPlainLoops) {
  TinyGigaam s;
  s.head = "ctc";
  s.layers = 2;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  for (int32_t n : {400 + 160 * 36, 400 + 160 * 38}) {  // 37 and 39 mel frames: both halvings round up
    SCOPED_TRACE(n);
    ASSERT_EQ(run(l, noise(n)), TRANSCRIBE_OK);
    const int32_t frames = (n - 400) / 160 + 1;
    const Frames ref = encoder_ref(l.m(), l.s().features, frames);
    const auto t = static_cast<int32_t>(ref.size());
    ASSERT_EQ(l.s().rows.size(), static_cast<size_t>(t * s.d));
    double worst = 0.0;
    for (int i = 0; i < t; ++i)
      for (int c = 0; c < s.d; ++c)
        worst = std::max(worst, std::fabs(ref[static_cast<size_t>(i)][static_cast<size_t>(c)] -
                                          l.s().rows[static_cast<size_t>(i * s.d + c)]));
    EXPECT_LT(worst, 1e-4);
  }
}

// ---- runs ----

TEST(GigaamRun, ScriptedHeadsGiveKnownResults) {
  for (const char* head : {"rnnt", "ctc"}) {
    SCOPED_TRACE(head);
    TinyGigaam s;
    s.head = head;
    s.favour = kGigaamAllBlank;
    LoadedInDir<Loaded> blank(s);
    ASSERT_EQ(blank.status, TRANSCRIBE_OK);
    ASSERT_EQ(run(blank, noise(16000)), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_result_text(blank.session), "");
    EXPECT_EQ(transcribe_result_timestamps(blank.session), TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(transcribe_result_token_count(blank.session), 0);
    s.favour = 1;
    LoadedInDir<Loaded> one(s);
    ASSERT_EQ(one.status, TRANSCRIBE_OK);
    ASSERT_EQ(run(one, noise(16000)), TRANSCRIBE_OK);
    ASSERT_TRUE(expect_lone_the(one.session, one.s().tokens));
    EXPECT_EQ(one.s().tokens[0].id, 1);
  }
}

TEST(GigaamRun, ShortAudioAndAbortAreRefused) {
  LoadedInDir<Loaded> l(TinyGigaam{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(run(l, noise(399)), TRANSCRIBE_ERR_INVALID_ARG);
  struct Counter {
    int calls = 0;
  } counter;
  // The second poll comes before the second window: 626 encoder frames need two.
  transcribe_session_set_abort(
      l.session, [](void* u) { return ++static_cast<Counter*>(u)->calls >= 3; }, &counter);
  EXPECT_EQ(run(l, noise(400 + 160 * (626 * 4 - 1))), TRANSCRIBE_ERR_ABORTED);
}

TEST(GigaamRun, WindowedRunGivesOneRowPerEncoderFrame) {
  TinyGigaam s;
  s.head = "ctc";
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  // 2503 mel frames: 626 encoder frames in two windows, the last one taking the three extra mel frames.
  ASSERT_EQ(run(l, noise(400 + 160 * 2502)), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().rows.size(), static_cast<size_t>(626 * s.d));
  for (const TokenEntry& t : l.s().tokens) EXPECT_LT(t.start_ms, 626 * 40);
  l.s().reset();
  EXPECT_GE(l.s().rows.capacity(), 10016u) << "small buffers stay for the next run";
  l.s().features.resize(gigaam::kKeepBufferFloats + 1);
  l.s().reset();
  EXPECT_EQ(l.s().features.capacity(), 0u) << "buffers above 4 MiB go back";
}

TEST(GigaamRun, PaddedBatchGivesEachUtteranceItsSingleRunTokens) {
  for (const char* head : {"ctc", "rnnt"}) {
    SCOPED_TRACE(head);
    TinyGigaam s;
    s.head = head;
    LoadedInDir<Loaded> l(s);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const std::vector<std::vector<float>> items{noise(16000, 1), noise(9000, 2), noise(16000, 3)};
    std::vector<std::vector<int32_t>> single;
    for (const auto& it : items) {
      ASSERT_EQ(run(l, it), TRANSCRIBE_OK);
      single.push_back(token_ids(l.s().tokens));
    }
    auto [pcm, n] = batch_input(items);
    transcribe_run_params p = default_run_params();
    ASSERT_EQ(transcribe_run_batch(l.session, pcm.data(), n.data(), 3, &p), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(token_ids(l.s().batch_results[i].tokens), single[i]) << i;
      for (const TokenEntry& t : l.s().batch_results[i].tokens)
        EXPECT_LT(t.start_ms, ((static_cast<int64_t>(n[i]) - 400) / 160 / 4 + 1) * 40);
    }
    // An empty item sends every item through its own run.
    pcm[1] = nullptr;
    l.s().batch_results.clear();
    ASSERT_EQ(transcribe_run_batch(l.session, pcm.data(), n.data(), 3, &p), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(token_ids(l.s().batch_results[2].tokens), single[2]);
  }
}

TEST(GigaamRun, TwoSessionsOnOneModelAgreeAcrossThreads) {
  TinyGigaam s;
  s.head = "ctc";
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ExtraSession other(l.model, 2);
  ASSERT_EQ(other.status, TRANSCRIBE_OK);
  const auto pcm = noise(20000);
  const auto [a, b] = in_two_threads(l.session, other.session, [&](transcribe_session* session) {
    return run_status(session, pcm) == TRANSCRIBE_OK ? std::string(transcribe_result_raw_text(session)) : "";
  });
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace transcribe::test
