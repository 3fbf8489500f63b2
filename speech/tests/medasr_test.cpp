// The medasr family: key and tensor checks, the batch-norm fusion, geometry, greedy CTC, the conformer block
// against plain C++ loops, runs and padded batches, on tiny generated models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "arch/medasr/medasr.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "names/conformer_names.h"
#include "names/medasr_names.h"
#include "names/tensor_names.h"
#include "run_loops.h"
#include "test_support.h"
#include "vory/testing/medasr_model_builders.h"

namespace transcribe::test {
namespace {

namespace cn = conformer_names;
namespace ma = medasr_names;

using medasr::MedAsrModel;
using medasr::MedAsrSession;
using vory::testing::medasr_builder;
using vory::testing::TinyMedAsr;

struct Loaded : FamilySession<MedAsrModel, MedAsrSession> {};

int load_builder(const TempDir& dir, const GgufBuilder& b, Loaded& out) {
  return load_session(dir / "ma.gguf", b, out, 2);
}
int load(const TempDir& dir, const TinyMedAsr& s, Loaded& out) { return load_builder(dir, medasr_builder(s), out); }

std::vector<float> noise(int64_t n, uint32_t seed = 9) { return noisy_sine(n, seed, 0.3f, 0.05f, 0.05f); }

transcribe_status run(Loaded& l, const std::vector<float>& pcm) { return run_status(l.session, pcm); }

transcribe_status run_batch(Loaded& l, const std::vector<std::vector<float>>& items) {
  l.s().batch_results.clear();
  return run_batch_status(l.session, items);
}

// ---- keys, tensors and the load ----

TEST(MedAsrLoad, RefusesBadFilesWithTheirMessages) {
  TempDir dir;
  const std::string sub = "medasr: unsupported subsampling shape (n_layers=";
  const std::vector<FileEdit> edits = {
      {"heads", key_u32("stt.medasr.encoder.n_heads", 3),
       "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=3)"},
      {"no heads", key_u32("stt.medasr.encoder.n_heads", 0),
       "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
      {"three convs", key_u32("stt.medasr.encoder.sub_n_layers", 3), sub + "3, stride=2) — only 2 stride-2 convs"},
      {"stride 4", key_u32("stt.medasr.encoder.sub_stride", 4), sub + "2, stride=4) — only 2 stride-2 convs"},
      {"rope case", key_str("stt.medasr.encoder.rope_type", "Default"),
       "medasr: unsupported rope_type=Default (expected default)"},
      {"rope space", key_str("stt.medasr.encoder.rope_type", "default "),
       "medasr: unsupported rope_type=default  (expected default)"},
      {"rope before ctc keys",
       [](GgufBuilder& b) {
         b.set_string("stt.medasr.encoder.rope_type", "yarn");
         b.remove_key("stt.medasr.ctc.vocab_size");
         b.remove_key("stt.medasr.ctc.blank_id");
       },
       "medasr: unsupported rope_type=yarn (expected default)"},
      {"signed key", [](GgufBuilder& b) { b.set_i32("stt.medasr.encoder.hidden", 16); },
       "medasr: required KV \"stt.medasr.encoder.hidden\" missing or wrong type"},
      {"missing frontend key", [](GgufBuilder& b) { b.remove_key("stt.frontend.mel_upper_hz"); },
       "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
      {"mel widths", key_u32("stt.medasr.encoder.num_mel_bins", 10),
       "medasr: num_mel_bins (10) must equal stt.frontend.num_mels (8)"},
      {"blank", key_u32("stt.medasr.ctc.blank_id", 12), "medasr: blank_id 12 outside the 12 CTC classes"},
      {"zero hop", key_u32("stt.frontend.hop_length", 0), "medasr: mel front end: hop_length must be positive"},
      {"window past fft", key_u32("stt.frontend.win_length", 600), "frontend.window"},
  };
  expect_each_refused([] { return medasr_builder(TinyMedAsr{}); }, edits, dir / "ma.gguf");
  // Tensors: the CTC projection keeps its unit axis; convolution kernels refuse quantised types.
  const struct {
    const char* name;
    std::function<void(TensorValues&)> edit;
  } tensors[] = {
      {"ctc.proj.weight",
       [](TensorValues& t) {
         t.shape = {t.shape[1], t.shape[2]};
       }},
      {"enc.blocks.0.conv_pointwise1.weight", [](TensorValues& t) { t.type = GGML_TYPE_BF16; }},
      {"enc.subsampling.conv_0.weight", [](TensorValues& t) { t.type = GGML_TYPE_BF16; }},
      {"enc.blocks.0.conv_bn.running_var", [](TensorValues& t) { t.type = GGML_TYPE_F16; }},
  };
  for (const auto& c : tensors) {
    TinyMedAsr s;
    expect_refused(medasr_builder(s,
                                  [&](TensorValues& t) {
                                    if (t.name == c.name) c.edit(t);
                                  }),
                   dir / "t.gguf", c.name);
  }
  // No layers: nothing to fuse, and such a model never loads.
  TinyMedAsr none;
  none.layers = 0;
  Loaded l;
  EXPECT_EQ(load(dir, none, l), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(MedAsrLoad, CapabilitiesVariantAndQuantisedMatrices) {
  TempDir dir;
  struct Case {
    int32_t hop, max_pos;
    int64_t max_audio_ms;
  };
  for (const Case c : {Case{160, 750, 30000}, Case{320, 1000, 80000}, Case{160, 0, 0}}) {
    TinyMedAsr s;
    s.hop_length = c.hop;
    s.max_pos_emb = c.max_pos;
    Loaded l;
    ASSERT_EQ(load(dir, s, l), TRANSCRIBE_OK);
    transcribe_capabilities caps;
    ASSERT_EQ(read_capabilities(l.model, caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms) << c.hop;
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(l.m().variant, "medasr");
  }
  for (const char* variant : {"", "medasr-v1"}) {
    auto b = medasr_builder(TinyMedAsr{});
    b.set_string("stt.variant", variant);
    b.set_u32("stt.frontend.sample_rate", 8000);  // the capability says 16000 whatever the file says
    Loaded l;
    ASSERT_EQ(load_builder(dir, b, l), TRANSCRIBE_OK);
    EXPECT_EQ(l.m().variant, variant[0] == '\0' ? "medasr" : variant);
    transcribe_capabilities caps;
    ASSERT_EQ(read_capabilities(l.model, caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
  }
  TinyMedAsr q;
  q.hidden = 32;
  q.intermediate = 64;
  q.sub_channels = 32;
  q.matrix_type = GGML_TYPE_Q8_0;  // ff1_up and dense_1 among them: dense_1 is cast in the graph
  Loaded l;
  ASSERT_EQ(load(dir, q, l), TRANSCRIBE_OK);
  EXPECT_EQ(l.m().w.dense1_w->type, GGML_TYPE_Q8_0);
  EXPECT_EQ(run(l, noise(16000)), TRANSCRIBE_OK);
}

TEST(MedAsrLoad, FusesBatchNormWithItsOwnEpsilon) {
  TempDir dir;
  std::vector<float> gamma, beta, mean, var;
  auto b = medasr_builder(TinyMedAsr{}, [&](TensorValues& t) {
    if (t.name == layer_tensor_name(cn::kBlocks, 0, ma::kBnVar)) t.values[3] = 0.0f;
    if (t.name == layer_tensor_name(cn::kBlocks, 0, ma::kBnW)) gamma = t.values;
    if (t.name == layer_tensor_name(cn::kBlocks, 0, ma::kBnB)) beta = t.values;
    if (t.name == layer_tensor_name(cn::kBlocks, 0, ma::kBnMean)) mean = t.values;
    if (t.name == layer_tensor_name(cn::kBlocks, 0, ma::kBnVar)) var = t.values;
  });
  Loaded l;
  ASSERT_EQ(load_builder(dir, b, l), TRANSCRIBE_OK);
  ASSERT_EQ(l.m().w.bn_scale.size(), 1u);
  for (size_t c = 0; c < gamma.size(); ++c) {
    const float scale = gamma[c] / std::sqrt(var[c] + 1e-5f);
    EXPECT_FLOAT_EQ(l.m().w.bn_scale[0][c], scale) << c;
    EXPECT_FLOAT_EQ(l.m().w.bn_bias[0][c], beta[c] - mean[c] * scale) << c;
  }
  EXPECT_FLOAT_EQ(l.m().w.bn_scale[0][3], gamma[3] / std::sqrt(1e-5f));
  medasr::MedAsrHparams hp = l.m().hp;
  std::vector<medasr::RawBatchNorm> wrong(2);
  LogCapture log;
  EXPECT_EQ(medasr::fuse_batch_norm(hp, l.m().w, wrong), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains("medasr fuse_batch_norm: raw BN catalog size 2 != n_layers 1"));
  std::vector<medasr::RawBatchNorm> empty(1);
  EXPECT_EQ(medasr::fuse_batch_norm(hp, l.m().w, empty), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains("medasr fuse_batch_norm: missing raw BN tensor at layer 0"));
}

// ---- geometry and decoding ----

TEST(MedAsrDecode, GeometryAndGreedyCtc) {
  medasr::MedAsrHparams hp;
  hp.sub_kernel = 3;
  hp.sub_stride = 2;
  hp.sub_n_layers = 2;
  hp.hop_length = 160;
  hp.sample_rate = 16000;
  for (const auto& [mel, enc] : std::vector<std::pair<int32_t, int32_t>>{{100, 24}, {7, 1}, {6, 0}, {2998, 748}})
    EXPECT_EQ(medasr::medasr_encoder_frames(hp, mel), enc) << mel;
  EXPECT_EQ(medasr::medasr_frame_ms(hp), 40);

  const int32_t v = 9;
  auto logits = [&](const std::vector<int32_t>& best) {
    std::vector<float> out(best.size() * v, 0.0f);
    for (size_t f = 0; f < best.size(); ++f) out[f * v + static_cast<size_t>(best[f])] = 1.0f;
    return out;
  };
  struct Case {
    std::vector<int32_t> best;
    int32_t blank;
    std::vector<std::pair<int32_t, int32_t>> emitted;  // (id, frame)
  };
  const Case cases[] = {
      {{0, 7, 7, 0, 7, 2, 7}, 0, {{7, 1}, {7, 4}, {7, 6}}},
      {{5, 3, 5}, 0, {{5, 0}, {5, 2}}},
      {{5, 5, 5}, 0, {{5, 0}}},
      {{0, 1, 2, 3, 1, 0}, 1, {{0, 0}, {0, 5}}},
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    const auto lg = logits(c.best);
    const auto out = medasr::medasr_ctc_decode(lg.data(), v, static_cast<int32_t>(c.best.size()), c.blank);
    std::vector<std::pair<int32_t, int32_t>> got;
    for (const auto& t : out) got.emplace_back(t.id, t.frame);
    EXPECT_EQ(got, c.emitted) << c.best.size();
  }
  // Equal maxima: the first wins; NaN never replaces.
  const float tie[6] = {0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 2.0f};
  const auto first = medasr::medasr_ctc_decode(tie, 6, 1, 0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, 4);
  const float nan[6] = {0.0f, 0.0f, 0.0f, 0.0f, NAN, 1.0f};
  const auto past_nan = medasr::medasr_ctc_decode(nan, 6, 1, 0);
  ASSERT_EQ(past_nan.size(), 1u);
  EXPECT_EQ(past_nan[0].id, 5);
}

// ---- the block against plain loops ----

// Reference of one block for a single utterance, x [T][H] row-major.
struct RefBlock {
  int32_t h = 0, heads = 0, inter = 0, k = 0;
  float eps = 0, ff0 = 0, ff1 = 0, cv0 = 0, cv1 = 0, theta = 0;
  std::vector<float> n_ff1, up1, down1, n_attn, q, kk, vv, o, n_conv, pw1, dw, scale, bias, pw2, n_ff2, up2, down2,
      n_post;

  std::vector<float> ln(const std::vector<float>& x, const std::vector<float>& w, int32_t t) const {
    std::vector<float> y(x.size());
    for (int32_t r = 0; r < t; ++r) {
      double m = 0, s = 0;
      for (int32_t c = 0; c < h; ++c) m += x[r * h + c];
      m /= h;
      for (int32_t c = 0; c < h; ++c) s += (x[r * h + c] - m) * (x[r * h + c] - m);
      const double inv = 1.0 / std::sqrt(s / h + eps);
      for (int32_t c = 0; c < h; ++c) y[r * h + c] = static_cast<float>((x[r * h + c] - m) * inv) * w[c];
    }
    return y;
  }
  // w is ggml [in, out]: out row o holds `in` values.
  static std::vector<float> mm(const std::vector<float>& x, const std::vector<float>& w, int32_t t, int32_t in,
                               int32_t out) {
    std::vector<float> y(static_cast<size_t>(t) * out, 0.0f);
    for (int32_t r = 0; r < t; ++r)
      for (int32_t j = 0; j < out; ++j) {
        double s = 0;
        for (int32_t i = 0; i < in; ++i) s += static_cast<double>(x[r * in + i]) * w[j * in + i];
        y[r * out + j] = static_cast<float>(s);
      }
    return y;
  }
  static float silu(float v) { return v / (1.0f + std::exp(-v)); }
  std::vector<float> ff(const std::vector<float>& x, const std::vector<float>& up, const std::vector<float>& down,
                        int32_t t) const {
    auto a = mm(x, up, t, h, inter);
    for (float& v : a) v = silu(v);
    return mm(a, down, t, inter, h);
  }
  std::vector<float> forward(std::vector<float> x, int32_t t) const {
    auto add = [](const std::vector<float>& a, float wa, const std::vector<float>& b, float wb) {
      std::vector<float> y(a.size());
      for (size_t i = 0; i < a.size(); ++i) y[i] = wa * a[i] + wb * b[i];
      return y;
    };
    x = add(x, ff0, ff(ln(x, n_ff1, t), up1, down1, t), ff1);
    const auto a = ln(x, n_attn, t);
    auto qq = mm(a, q, t, h, h), kq = mm(a, kk, t, h, h), vq = mm(a, vv, t, h, h);
    reference_rope_neox(qq, heads, h / heads, theta);
    reference_rope_neox(kq, heads, h / heads, theta);
    const std::vector<float> att = reference_attention(qq, kq, vq, h, heads);
    x = add(x, 1.0f, mm(att, o, t, h, h), 1.0f);
    const auto cn = ln(x, n_conv, t);
    const auto p1 = mm(cn, pw1, t, h, 2 * h);
    std::vector<float> g(static_cast<size_t>(t) * h);
    for (int32_t r = 0; r < t; ++r)
      for (int32_t c = 0; c < h; ++c) g[r * h + c] = p1[r * 2 * h + c] / (1.0f + std::exp(-p1[r * 2 * h + h + c]));
    std::vector<float> dwo(g.size(), 0.0f);
    const int32_t left = (k - 1) / 2;
    for (int32_t r = 0; r < t; ++r)
      for (int32_t c = 0; c < h; ++c) {
        double acc = 0;
        for (int32_t j = 0; j < k; ++j) {
          const int32_t src = r + j - left;
          if (src >= 0 && src < t) acc += dw[c * k + j] * g[src * h + c];
        }
        dwo[r * h + c] = silu(static_cast<float>(acc) * scale[c] + bias[c]);
      }
    x = add(x, cv0, mm(dwo, pw2, t, h, h), cv1);
    x = add(x, ff0, ff(ln(x, n_ff2, t), up2, down2, t), ff1);
    return ln(x, n_post, t);
  }
};

TEST(MedAsrGraph, BlockMatchesPlainLoops) {
  constexpr int32_t h = 16, heads = 2, inter = 24, k = 5, t = 11;
  ggml_init_params ip{64 * 1024 * 1024, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 0.3f);
  auto tensor = [&](std::vector<float>& host, std::vector<int64_t> ne, float offset = 0.0f) {
    ggml_tensor* x = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    host.resize(static_cast<size_t>(ggml_nelements(x)));
    for (float& v : host) v = nd(rng) + offset;
    std::memcpy(x->data, host.data(), ggml_nbytes(x));
    return x;
  };
  RefBlock r;
  r.h = h;
  r.heads = heads;
  r.inter = inter;
  r.k = k;
  r.eps = 1e-5f;
  r.ff0 = 1.0f;  // the feed-forward step is x + 0.5 FF(x)
  r.ff1 = 0.5f;
  r.cv0 = 0.8f;  // both convolution terms weighted
  r.cv1 = 1.0f;
  r.theta = 10000.0f;
  medasr::MedAsrBlockWeights b;
  b.norm_ff1 = tensor(r.n_ff1, {h}, 1.0f);
  b.ff1_up = tensor(r.up1, {h, inter});
  b.ff1_down = tensor(r.down1, {inter, h});
  b.norm_attn = tensor(r.n_attn, {h}, 1.0f);
  b.attn_q = tensor(r.q, {h, h});
  b.attn_k = tensor(r.kk, {h, h});
  b.attn_v = tensor(r.vv, {h, h});
  b.attn_o = tensor(r.o, {h, h});
  b.norm_conv = tensor(r.n_conv, {h}, 1.0f);
  b.conv_pointwise1 = tensor(r.pw1, {1, h, 2 * h});
  b.conv_depthwise = tensor(r.dw, {k, 1, h});
  ggml_tensor* scale = tensor(r.scale, {h}, 1.0f);
  ggml_tensor* bias = tensor(r.bias, {h});
  b.conv_pointwise2 = tensor(r.pw2, {1, h, h});
  b.norm_ff2 = tensor(r.n_ff2, {h}, 1.0f);
  b.ff2_up = tensor(r.up2, {h, inter});
  b.ff2_down = tensor(r.down2, {inter, h});
  b.norm_post = tensor(r.n_post, {h}, 1.0f);
  std::vector<float> xin;
  ggml_tensor* x = tensor(xin, {h, t, 1});
  ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t);
  for (int32_t i = 0; i < t; ++i) static_cast<int32_t*>(pos->data)[i] = i;
  medasr::MedAsrHparams hp;
  hp.hidden = h;
  hp.n_heads = heads;
  hp.intermediate = inter;
  hp.conv_kernel = k;
  hp.layer_norm_eps = r.eps;
  hp.ff_residual_w0 = r.ff0;
  hp.ff_residual_w1 = r.ff1;
  hp.conv_residual_w0 = r.cv0;
  hp.conv_residual_w1 = r.cv1;
  hp.rope_theta = r.theta;
  hp.max_pos_emb = 100;
  const std::vector<float> want = r.forward(xin, t);
  for (const bool flash : {false, true}) {
    for (const bool direct : {false, true}) {
      ggml_tensor* y =
          medasr::medasr_conformer_block(ctx, x, pos, b, scale, bias, hp, direct, flash, nullptr, nullptr, nullptr);
      ggml_cgraph* g = ggml_new_graph_custom(ctx, 4096, false);
      ggml_build_forward_expand(g, y);
      ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, 2), GGML_STATUS_SUCCESS);
      const float tol = flash ? 1e-2f : 1e-4f;
      for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(ggml_get_f32_1d(y, static_cast<int>(i)), want[i], tol) << i;
    }
  }
  ggml_free(ctx);
}

// ---- runs and batches ----

TEST(MedAsrRun, ScriptedHeadsTimesAndShortAudio) {
  TinyMedAsr s;
  s.favour = vory::testing::kMedAsrAllBlank;
  LoadedInDir<Loaded> blank(s);
  ASSERT_EQ(blank.status, TRANSCRIBE_OK);
  ASSERT_EQ(run(blank, noise(16000)), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(blank.session), "");
  EXPECT_TRUE(blank.s().tokens.empty());
  EXPECT_EQ(blank.s().timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);
  s.favour = vory::testing::kMedAsrThe;
  LoadedInDir<Loaded> one(s);
  ASSERT_EQ(one.status, TRANSCRIBE_OK);
  ASSERT_EQ(run(one, noise(16000)), TRANSCRIBE_OK);
  ASSERT_TRUE(expect_lone_the(one.session, one.s().tokens));
  EXPECT_EQ(one.s().tokens[0].word, -1);
  // Seven mel frames (400 + 6 × 160 samples) give one encoder frame; six give none.
  ASSERT_EQ(run(one, noise(400 + 6 * 160)), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(one.session), "the");
  LogCapture log;
  EXPECT_EQ(run(one, noise(400 + 5 * 160)), TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
  EXPECT_TRUE(log.contains("medasr run: input audio too short (6 mel frames give no encoder frame)"));
  EXPECT_EQ(run(one, noise(399)), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(MedAsrRun, WarnsBeyondTheRopeRangeAndStillTranscribes) {
  TinyMedAsr s;
  s.favour = vory::testing::kMedAsrThe;
  s.max_pos_emb = 500;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  LogCapture log;
  ASSERT_EQ(run(l, noise(480000)), TRANSCRIBE_OK);
  EXPECT_TRUE(
      log.contains_at(kLogWarn, "medasr run: audio is 29.9 s (748 encoder frames), beyond the 500-frame RoPE range"));
  EXPECT_STREQ(transcribe_result_text(l.session), "the");
}

TEST(MedAsrRun, PaddedBatchGivesEachUtteranceItsSingleRunTokens) {
  LoadedInDir<Loaded> l(TinyMedAsr{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> items{noise(32000, 1), noise(80000, 2), noise(32000, 3)};
  std::vector<std::vector<int32_t>> single;
  std::vector<std::vector<int64_t>> times;
  for (const auto& it : items) {
    ASSERT_EQ(run(l, it), TRANSCRIBE_OK);
    single.push_back(token_ids(l.s().tokens));
    ASSERT_FALSE(single.back().empty());
  }
  ASSERT_EQ(run_batch(l, items), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(token_ids(l.s().batch_results[i].tokens), single[i]) << i;
    for (const TokenEntry& t : l.s().batch_results[i].tokens)
      EXPECT_LT(t.start_ms, static_cast<int64_t>(items[i].size()) * 1000 / 16000) << i;
  }
  // An utterance without samples sends every utterance through its own run.
  ASSERT_EQ(run_batch(l, {items[0], {}, items[2]}), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(token_ids(l.s().batch_results[2].tokens), single[2]);
  // Abort before the first serial utterance: 13 and no results.
  transcribe_session_set_abort(
      l.session, [](void*) { return true; }, nullptr);
  EXPECT_EQ(run_batch(l, {items[0], {}}), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s().batch_results.empty());
}

}  // namespace
}  // namespace transcribe::test
