// The ECAPA-TDNN language identifier: key and label checks, Q8_0 widening, and the network against a plain
// reference computation over the same features and random weights.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "arch/ecapa/ecapa_tdnn.h"
#include "langid.h"
#include "names/ecapa_names.h"
#include "names/tensor_names.h"
#include "test_support.h"
#include "vory/testing/speech_model_builders.h"

namespace transcribe::test {
namespace {

namespace ec = ecapa_names;
namespace et = ecapa_tdnn;

using Geom = vory::testing::TinyEcapa;
using Weights = vory::testing::EcapaWeights;

Weights random_weights(const Geom& g, uint64_t seed) { return vory::testing::ecapa_random_weights(g, seed); }
using vory::testing::ecapa_builder;

// The network in double precision, straight from the definitions: direct dilated convolutions with
// reflection, non-centred pooled statistics with the attention bias included.
std::vector<double> reference_logits(const Geom& g, const Weights& W, const std::vector<float>& feat_tm, int T) {
  using Mat = std::vector<std::vector<double>>;  // [t][ch]
  auto val = [&](const std::string& n) -> const std::vector<float>& { return W.at(n).values; };
  auto refl = [&](int h) { return h < 0 ? -h : (h >= T ? 2 * (T - 1) - h : h); };
  auto bn_relu = [&](double v, const std::string& p, int ch) {
    return std::max(v, 0.0) * val(p + ".bn.scale")[static_cast<size_t>(ch)] +
           val(p + ".bn.shift")[static_cast<size_t>(ch)];
  };
  auto dense = [&](const Mat& x, const std::string& wn, int in, int out) {  // weight [in, out]
    Mat y(x.size(), std::vector<double>(static_cast<size_t>(out), 0.0));
    const auto& w = val(wn);
    for (size_t t = 0; t < x.size(); ++t)
      for (int o = 0; o < out; ++o)
        for (int i = 0; i < in; ++i)
          y[t][static_cast<size_t>(o)] += w[static_cast<size_t>(i + in * o)] * x[t][static_cast<size_t>(i)];
    return y;
  };
  const int M = g.mels, C = g.C, Cm = 3 * C, wd = C / 8;
  Mat x(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(C)));
  {
    const int K = g.kernels[0], D = g.dilations[0], P = (K - 1) * D / 2;
    const auto& w = val(layer_tensor_name(ec::kBlocks, 0, ec::kConvW));
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < C; ++c) {
        double acc = val(layer_tensor_name(ec::kBlocks, 0, ec::kConvB))[static_cast<size_t>(c)];
        for (int j = 0; j < K; ++j)
          for (int m = 0; m < M; ++m)
            acc +=
                w[static_cast<size_t>(m + M * (c + C * j))] * feat_tm[static_cast<size_t>(refl(t + j * D - P) * M + m)];
        x[static_cast<size_t>(t)][static_cast<size_t>(c)] = bn_relu(acc, "blk.0", c);
      }
  }
  std::vector<Mat> outs;
  for (int n = 1; n <= 3; ++n) {
    const std::string p = "blk." + std::to_string(n);
    auto lin_bn = [&](const Mat& in, const std::string& q) {
      Mat y = dense(in, q + ".weight", C, C);
      for (auto& row : y)
        for (int c = 0; c < C; ++c)
          row[static_cast<size_t>(c)] =
              bn_relu(row[static_cast<size_t>(c)] + val(q + ".bias")[static_cast<size_t>(c)], q, c);
      return y;
    };
    Mat y = lin_bn(x, p + ".tdnn1");
    const int K = g.kernels[static_cast<size_t>(n)], D = g.dilations[static_cast<size_t>(n)], P = (K - 1) * D / 2;
    Mat prev;
    for (int k = 1; k < 8; ++k) {
      Mat u(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(wd)));
      for (int t = 0; t < T; ++t)
        for (int a = 0; a < wd; ++a)
          u[static_cast<size_t>(t)][static_cast<size_t>(a)] =
              y[static_cast<size_t>(t)][static_cast<size_t>(k * wd + a)] +
              (k >= 2 ? prev[static_cast<size_t>(t)][static_cast<size_t>(a)] : 0.0);
      const std::string q = p + ".res2." + std::to_string(k - 1);
      const auto& w = val(q + ".conv.weight");
      Mat r(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(wd)));
      for (int t = 0; t < T; ++t)
        for (int o = 0; o < wd; ++o) {
          double acc = val(q + ".conv.bias")[static_cast<size_t>(o)];
          for (int j = 0; j < K; ++j)
            for (int a = 0; a < wd; ++a)
              acc += w[static_cast<size_t>(a + wd * (o + wd * j))] *
                     u[static_cast<size_t>(refl(t + j * D - P))][static_cast<size_t>(a)];
          r[static_cast<size_t>(t)][static_cast<size_t>(o)] = bn_relu(acc, q, o);
        }
      for (int t = 0; t < T; ++t)
        for (int o = 0; o < wd; ++o)
          y[static_cast<size_t>(t)][static_cast<size_t>(k * wd + o)] =
              r[static_cast<size_t>(t)][static_cast<size_t>(o)];
      prev = r;
    }
    y = lin_bn(y, p + ".tdnn2");
    std::vector<double> s(static_cast<size_t>(C), 0.0);
    for (const auto& row : y)
      for (int c = 0; c < C; ++c) s[static_cast<size_t>(c)] += row[static_cast<size_t>(c)] / T;
    Mat s1 = dense({s}, p + ".se.c1.weight", C, g.se);
    for (int i = 0; i < g.se; ++i)
      s1[0][static_cast<size_t>(i)] =
          std::max(0.0, s1[0][static_cast<size_t>(i)] + val(p + ".se.c1.bias")[static_cast<size_t>(i)]);
    Mat s2 = dense(s1, p + ".se.c2.weight", g.se, C);
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < C; ++c) {
        const double gate =
            1.0 / (1.0 + std::exp(-(s2[0][static_cast<size_t>(c)] + val(p + ".se.c2.bias")[static_cast<size_t>(c)])));
        x[static_cast<size_t>(t)][static_cast<size_t>(c)] += y[static_cast<size_t>(t)][static_cast<size_t>(c)] * gate;
      }
    outs.push_back(x);
  }
  Mat gm = dense(outs[0], std::string(ec::kMfaW) + "1." + ec::kWeight, C, Cm);
  {
    Mat b2 = dense(outs[1], std::string(ec::kMfaW) + "2." + ec::kWeight, C, Cm),
        b3 = dense(outs[2], std::string(ec::kMfaW) + "3." + ec::kWeight, C, Cm);
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < Cm; ++c) {
        const size_t ut = static_cast<size_t>(t), uc = static_cast<size_t>(c);
        gm[ut][uc] = bn_relu(gm[ut][uc] + b2[ut][uc] + b3[ut][uc] + val("mfa.bias")[uc], "mfa", c);
      }
  }
  const double eps = 1e-12;
  std::vector<double> mu(static_cast<size_t>(Cm), 0.0), sd(static_cast<size_t>(Cm), 0.0);
  for (int c = 0; c < Cm; ++c) {
    for (int t = 0; t < T; ++t) mu[static_cast<size_t>(c)] += gm[static_cast<size_t>(t)][static_cast<size_t>(c)] / T;
    for (int t = 0; t < T; ++t)
      sd[static_cast<size_t>(c)] +=
          std::pow(gm[static_cast<size_t>(t)][static_cast<size_t>(c)] - mu[static_cast<size_t>(c)], 2) / T;
    sd[static_cast<size_t>(c)] = std::sqrt(std::max(sd[static_cast<size_t>(c)], eps));
  }
  Mat ctx_mean = dense({mu}, ec::kAspTdnnMean, Cm, g.attention);
  Mat ctx_std = dense({sd}, ec::kAspTdnnStd, Cm, g.attention);
  Mat a = dense(gm, ec::kAspTdnnX, Cm, g.attention);
  for (auto& row : a)
    for (int i = 0; i < g.attention; ++i) {
      const size_t ui = static_cast<size_t>(i);
      row[ui] = std::tanh(
          bn_relu(row[ui] + ctx_mean[0][ui] + ctx_std[0][ui] + val(std::string(ec::kAspTdnn) + "." + ec::kBias)[ui],
                  "asp.tdnn", i));
    }
  Mat att = dense(a, ec::kAspAttnW, g.attention, Cm);
  std::vector<double> pooled(static_cast<size_t>(2 * Cm));
  for (int c = 0; c < Cm; ++c) {
    const size_t uc = static_cast<size_t>(c);
    double mx = -1e300;
    for (int t = 0; t < T; ++t) mx = std::max(mx, att[static_cast<size_t>(t)][uc] + val(ec::kAspAttnB)[uc]);
    double z = 0, m1 = 0, m2 = 0;
    for (int t = 0; t < T; ++t) z += std::exp(att[static_cast<size_t>(t)][uc] + val(ec::kAspAttnB)[uc] - mx);
    for (int t = 0; t < T; ++t) {
      const double al = std::exp(att[static_cast<size_t>(t)][uc] + val(ec::kAspAttnB)[uc] - mx) / z;
      m1 += al * gm[static_cast<size_t>(t)][uc];
      m2 += al * gm[static_cast<size_t>(t)][uc] * gm[static_cast<size_t>(t)][uc];
    }
    pooled[uc] = m1;
    pooled[uc + static_cast<size_t>(Cm)] = std::sqrt(std::max(m2 - m1 * m1, eps));
  }
  auto leaky = [](double v) { return v > 0 ? v : 0.01 * v; };
  Mat e = dense({pooled}, ec::kFcW, 2 * Cm, g.emb);
  for (int i = 0; i < g.emb; ++i)
    e[0][static_cast<size_t>(i)] = leaky(e[0][static_cast<size_t>(i)] + val(ec::kFcB)[static_cast<size_t>(i)]);
  Mat h = dense(e, ec::kClsL1W, g.emb, g.hidden);
  for (int i = 0; i < g.hidden; ++i)
    h[0][static_cast<size_t>(i)] = leaky(h[0][static_cast<size_t>(i)] + val(ec::kClsL1B)[static_cast<size_t>(i)]);
  const int L = static_cast<int>(g.codes.size());
  Mat out = dense(h, ec::kClsOutW, g.hidden, L);
  std::vector<double> logits(static_cast<size_t>(L));
  for (int l = 0; l < L; ++l)
    logits[static_cast<size_t>(l)] = out[0][static_cast<size_t>(l)] + val(ec::kClsOutB)[static_cast<size_t>(l)];
  return logits;
}

std::vector<float> speechy(size_t n, uint64_t seed) {
  std::vector<float> s = random_floats(n, seed, 0.05f);
  for (size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    s[i] += 0.3f * std::sin(2 * 3.14159265f * (220.0f + 300.0f * t) * t) * (0.6f + 0.4f * std::sin(7.0f * t));
  }
  return s;
}

struct LangidSession {
  transcribe_langid_session* s = nullptr;
  explicit LangidSession(transcribe_model* m) {
    transcribe_langid_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 1;
    EXPECT_EQ(transcribe_langid_session_init(m, &p, &s), TRANSCRIBE_OK);
  }
  ~LangidSession() { transcribe_langid_session_free(s); }
  et::Session& impl() { return *static_cast<et::Session*>(s); }
};

// The label-ordered logits of the session's last run.
std::vector<float> logits_by_label(const LangidSession& s, size_t L) {
  std::vector<float> out(L, NAN);
  transcribe_langid_result info{};
  info.struct_size = sizeof info;
  EXPECT_EQ(transcribe_langid_result_info(s.s, &info), TRANSCRIBE_OK);
  for (uint32_t i = 0; i < info.n_results; ++i) {
    transcribe_langid_label lab{};
    lab.struct_size = sizeof lab;
    EXPECT_EQ(transcribe_langid_label_info(s.s, static_cast<int32_t>(i), &lab), TRANSCRIBE_OK);
    out[static_cast<size_t>(lab.label)] = lab.logit;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------

TEST(EcapaTdnn, ReflectionAndFirstLayerInput) {
  std::vector<int32_t> idx;
  et::reflect_index_fill(5, 2, idx);
  EXPECT_EQ(idx, (std::vector<int32_t>{2, 1, 0, 1, 2, 3, 4, 3, 2}));
  et::Hparams hp;
  hp.num_mels = 2;
  hp.kernel_sizes = {3, 3, 3, 3, 1};
  hp.dilations = {2, 1, 1, 1, 1};
  const std::vector<float> feat = {0, 10, 1, 11, 2, 12};  // T = 3 frames of 2 bands
  std::vector<float> dst;
  et::ecapa_tdnn_im2col_input(hp, feat, 3, dst);
  ASSERT_EQ(dst.size(), 3u * 32u);
  // Frame 0 with taps at -2, 0, +2: reflected frames 2, 0, 2; padding columns stay zero.
  EXPECT_EQ(std::vector<float>(dst.begin(), dst.begin() + 7), (std::vector<float>{2, 12, 0, 10, 2, 12, 0}));
}

TEST(EcapaTdnn, HyperParameterRejections) {
  TempDir dir;
  const Geom g;
  const Weights w = random_weights(g, 1);
  const std::vector<FileEdit> cases = {
      {"rate", [](GgufBuilder& b) { b.set_u32("stt.frontend.sample_rate", 8000); },
       "ecapa_tdnn: stt.frontend.sample_rate is 8000; only 16000 is supported"},
      {"slope as u32", [](GgufBuilder& b) { b.set_u32("stt.ecapa_tdnn.classifier_leaky_slope", 1); },
       "ecapa_tdnn: required KV \"stt.ecapa_tdnn.classifier_leaky_slope\" missing or wrong type"},
      {"zero mels", [](GgufBuilder& b) { b.set_u32("stt.frontend.num_mels", 0); },
       "frontend dimensions must be positive (n_fft=256 hop_length=160 win_length=256 num_mels=0)"},
      {"long window", [](GgufBuilder& b) { b.set_u32("stt.frontend.win_length", 300); },
       "ecapa_tdnn: frontend win_length (300) > n_fft (256)"},
      {"hann", [](GgufBuilder& b) { b.set_string("stt.frontend.window", "hann_periodic"); },
       "ecapa_tdnn: unsupported front end (window=hann_periodic pad_mode=constant normalize=sentence_mean)"},
      {"kernels 5,3,3,3,3",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 3});
       },
       "ecapa_tdnn: MFA stage must be k=1 d=1, got k=3 d=1"},
      {"kernels 5,3,4,3,1",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.ecapa_tdnn.kernel_sizes", {5, 3, 4, 3, 1});
       },
       "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=4 d=3)"},
      {"zero dilation",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.ecapa_tdnn.dilations", {1, 2, 0, 4, 1});
       },
       "ecapa_tdnn: stage 2 needs an odd kernel and positive dilation (k=3 d=0)"},
      {"channels differ",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.ecapa_tdnn.channels", {32, 32, 40, 32, 96});
       },
       "ecapa_tdnn: channels[2] = 40 differs from channels[0] = 32"},
      {"MFA channels",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.ecapa_tdnn.channels", {512, 512, 512, 512, 1024});
       },
       "ecapa_tdnn: MFA channels 1024 must equal 3 x block channels 512"},
      {"scale 4", [](GgufBuilder& b) { b.set_u32("stt.ecapa_tdnn.res2net_scale", 4); },
       "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 4, 32)"},
      {"C not a multiple of 8",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.ecapa_tdnn.channels", {12, 12, 12, 12, 36});
       },
       "ecapa_tdnn: res2net_scale must be 8 and divide channels[0] (got 8, 12)"},
      {"four kernels",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3});
       },
       "ecapa_tdnn: KV \"stt.ecapa_tdnn.kernel_sizes\" has 4 entries, expected 5"},
      {"float dilations",
       [](GgufBuilder& b) {
         b.set_array_f32("stt.ecapa_tdnn.dilations", {1, 2, 3, 4, 1});
       },
       "ecapa_tdnn: required KV \"stt.ecapa_tdnn.dilations\" missing or not an int32 array"},
      {"names missing", [](GgufBuilder& b) { b.remove_key("stt.langid.labels.names"); },
       "ecapa_tdnn: stt.langid.labels.codes / names missing or not string arrays"},
      {"aliases not strings", [](GgufBuilder& b) { b.set_array_i32("stt.langid.labels.aliases", {1}); },
       "ecapa_tdnn: stt.langid.labels.aliases is not a string array"},
      {"too few names",
       [](GgufBuilder& b) {
         b.set_array_string("stt.langid.labels.names", {"English", "German"});
       },
       "ecapa_tdnn: label table: 3 codes vs 2 names"},
      {"no filterbank", [](GgufBuilder& b) { b.set_u32("stt.frontend.num_mels", 9); },
       "ecapa_tdnn: frontend.mel_filterbank missing or unreadable (expected 1161 f32 values)"},
  };
  expect_each_refused([&] { return ecapa_builder(g, w); }, cases, dir / "m.gguf");
}

TEST(EcapaTdnn, LabelAliases) {
  TempDir dir;
  Geom g;
  g.codes = {"en", "fr"};
  const Weights w = random_weights(g, 2);
  struct Case {
    std::vector<std::string> aliases;
    std::string message;  // empty: loads
  };
  const std::vector<Case> cases = {
      {{"xx=en"}, ""},
      {{"=en"}, "label table: malformed alias (want alias=code) '=en'"},
      {{"xx="}, "label table: malformed alias (want alias=code) 'xx='"},
      {{"xx"}, "label table: malformed alias (want alias=code) 'xx'"},
      {{""}, "label table: malformed alias (want alias=code) ''"},
      {{"en=fr"}, "label table: alias collides with a code or another alias 'en=fr'"},
      {{"xx=en", "zz=xx"}, "label table: alias names an unknown code 'zz=xx'"},
      {{"xx=en", "xx=fr"}, "label table: alias collides with a code or another alias 'xx=fr'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aliases.back());
    GgufBuilder b = ecapa_builder(g, w);
    b.set_array_string("stt.langid.labels.aliases", c.aliases);
    b.write(dir / "m.gguf");
    LogCapture log;
    LoadedModel m;
    if (c.message.empty()) {
      ASSERT_EQ(load(dir / "m.gguf", m), TRANSCRIBE_OK);
      EXPECT_EQ(static_cast<et::Model*>(m.m)->labels.index.at("xx"), 0);
    } else {
      EXPECT_EQ(load(dir / "m.gguf", m), TRANSCRIBE_ERR_GGUF);
      EXPECT_TRUE(log.contains_at(kLogError, "ecapa_tdnn: " + c.message)) << c.message;
    }
  }
  GgufBuilder b = ecapa_builder(g, w);
  b.set_array_string("stt.langid.labels.codes", {"en", "en"});
  b.set_array_string("stt.langid.labels.names", {"a", "b"});
  b.write(dir / "dup.gguf");
  LogCapture log;
  LoadedModel m;
  EXPECT_EQ(load(dir / "dup.gguf", m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains("ecapa_tdnn: label table: duplicate code 'en'"));
}

TEST(EcapaTdnn, NetworkMatchesReference) {
  TempDir dir;
  const Geom g;
  const Weights w = random_weights(g, 40);
  ecapa_builder(g, w).write(dir / "m.gguf");
  LoadedModel m;
  ASSERT_EQ(load(dir / "m.gguf", m), TRANSCRIBE_OK);
  EXPECT_EQ(m.m->variant, "lang-id-voxlingua107-ecapa");
  EXPECT_EQ(m.m->roles, TRANSCRIBE_ROLE_LANGID);
  LangidSession s(m.m);
  const std::vector<float> audio = speechy(12000, 3);
  ASSERT_EQ(transcribe_langid_run(s.s, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
  const std::vector<float> got = logits_by_label(s, 3);
  const int T = 12000 / g.hop + 1;
  ASSERT_EQ(s.impl().features_tm.size(), static_cast<size_t>(T * g.mels));
  const std::vector<double> want = reference_logits(g, w, s.impl().features_tm, T);
  double spread = 0;
  for (int l = 0; l < 3; ++l) spread = std::max(spread, std::fabs(want[static_cast<size_t>(l)]));
  ASSERT_GT(spread, 0.05) << "the reference logits must not be trivially zero";
  // Tolerance: F32 graph arithmetic (centred statistics) against the double reference.
  for (int l = 0; l < 3; ++l)
    EXPECT_NEAR(got[static_cast<size_t>(l)], want[static_cast<size_t>(l)], 2e-3 * (1 + spread)) << l;

  // A second run of the same audio on the same session gives the same logits.
  const std::vector<float> other = speechy(9000, 9);
  ASSERT_EQ(transcribe_langid_run(s.s, other.data(), static_cast<int32_t>(other.size()), nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_langid_run(s.s, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(logits_by_label(s, 3), got);

  // An abort requested before the run stops it before the features.
  s.impl().abort_callback = [](void*) { return true; };
  s.impl().features_tm.clear();
  EXPECT_EQ(transcribe_langid_run(s.s, audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(s.impl().features_tm.empty());
}

TEST(EcapaTdnn, BiasedClassifierPicksItsLabel) {
  TempDir dir;
  const Geom g;
  Weights w = random_weights(g, 5);
  w[ec::kClsOutW].values.assign(w[ec::kClsOutW].values.size(), 0.0f);
  w[ec::kClsOutB].values = {0.0f, 12.0f, 0.0f};
  ecapa_builder(g, w).write(dir / "m.gguf");
  LoadedModel m;
  ASSERT_EQ(load(dir / "m.gguf", m), TRANSCRIBE_OK);
  LangidSession s(m.m);
  const std::vector<float> audio = speechy(16000, 4);
  ASSERT_EQ(transcribe_langid_run(s.s, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
  transcribe_langid_label top{};
  top.struct_size = sizeof top;
  ASSERT_EQ(transcribe_langid_label_info(s.s, 0, &top), TRANSCRIBE_OK);
  EXPECT_STREQ(top.code, "de");
  EXPECT_GT(top.prob, 0.999f);
}

TEST(EcapaTdnn, QuantisedWeightsAreWidened) {
  TempDir dir;
  const Geom g;
  const Weights w = random_weights(g, 6);
  ecapa_builder(g, w).write(dir / "f32.gguf");
  ecapa_builder(g, w, GGML_TYPE_Q8_0).write(dir / "q8.gguf");
  ecapa_builder(g, w, GGML_TYPE_F16).write(dir / "f16.gguf");
  const std::vector<float> audio = speechy(10000, 2);
  std::map<std::string, std::vector<float>> logits;
  for (const char* file : {"f32.gguf", "q8.gguf", "f16.gguf"}) {
    SCOPED_TRACE(file);
    LogCapture log;
    LoadedModel m;
    ASSERT_EQ(load(dir / file, m), TRANSCRIBE_OK);
    int widen_lines = 0;
    for (const auto& l : log.lines()) widen_lines += l.text.find("Q8_0 weights widened to F16") != std::string::npos;
    EXPECT_EQ(widen_lines, std::string(file) == "q8.gguf" ? 1 : 0);
    if (std::string(file) == "q8.gguf") {
      // Every linear weight: 3 blocks x (tdnn1, tdnn2, se.c1, se.c2), 3 mfa, 4 asp, fc, cls.l1, cls.out.
      EXPECT_TRUE(log.contains_at(kLogInfo, "ecapa_tdnn: 22 Q8_0 weights widened to F16 at load"));
      EXPECT_EQ(static_cast<et::Model*>(m.m)->w.fc_weight->type, GGML_TYPE_F16);
    }
    LangidSession s(m.m);
    ASSERT_EQ(transcribe_langid_run(s.s, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
    logits[file] = logits_by_label(s, 3);
  }
  for (int l = 0; l < 3; ++l) {
    EXPECT_NEAR(logits["q8.gguf"][static_cast<size_t>(l)], logits["f32.gguf"][static_cast<size_t>(l)], 0.05);
    EXPECT_NEAR(logits["f16.gguf"][static_cast<size_t>(l)], logits["f32.gguf"][static_cast<size_t>(l)], 0.02);
  }

  // The first convolution accepts only F32 and F16 (32 bands, so its rows can be stored as Q8_0).
  Geom wide = g;
  wide.mels = 32;
  Weights bad = random_weights(wide, 8);
  bad[layer_tensor_name(ec::kBlocks, 0, ec::kConvW)].linear = true;
  GgufBuilder b = ecapa_builder(wide, bad, GGML_TYPE_Q8_0);
  b.write(dir / "bad.gguf");
  LogCapture log;
  LoadedModel m;
  EXPECT_EQ(load(dir / "bad.gguf", m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains("blk.0.conv.weight"));
}

TEST(EcapaTdnn, ShortAudioAndBrokenFiles) {
  TempDir dir;
  Geom g;
  g.dilations = {1, 2, 3, 51, 1};  // block 3 pads 51 frames on each side
  const Weights w = random_weights(g, 7);
  ecapa_builder(g, w).write(dir / "m.gguf");
  LoadedModel m;
  ASSERT_EQ(load(dir / "m.gguf", m), TRANSCRIBE_OK);
  LangidSession s(m.m);
  const std::vector<float> audio = speechy(8000, 1);
  LogCapture log;
  EXPECT_EQ(transcribe_langid_run(s.s, audio.data(), 8000, nullptr), TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
  EXPECT_TRUE(log.contains_at(kLogError, "ecapa_tdnn run: T=51 is too short for reflect padding 51"));

  ecapa_builder(g, w).write_with_defect(dir / "cut.gguf", GgufDefect::TruncatedTensorData);
  LoadedModel broken;
  EXPECT_EQ(load(dir / "cut.gguf", broken), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(broken.m, nullptr);
}

}  // namespace
}  // namespace transcribe::test
