// The streaming moonshine family: hyper-parameter refusals, geometry, encoder windows, runs, batched runs and
// the stream with its extension, on tiny generated models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "dump.h"
#include "names/audio_lm_names.h"
#include "names/moonshine_names.h"
#include "names/tensor_names.h"
#include "test_support.h"
#include "vory/testing/moonshine_streaming_model_builders.h"

namespace transcribe::test {
namespace {

namespace an = audio_lm_names;
namespace mo = moonshine_names;

using namespace transcribe::moonshine_streaming;
using vory::testing::kTinyMoonshineHello;
using vory::testing::kTinyMoonshineWorld;
using vory::testing::moonshine_streaming_builder;
using vory::testing::TinyMoonshineStreaming;

struct Loaded : FamilySession<MoonshineStreamingModel, MoonshineStreamingSession> {
  transcribe_status new_session() { return open_session(2); }
};

TinyMoonshineStreaming hello_world() {
  TinyMoonshineStreaming s;
  s.script = {kTinyMoonshineHello, kTinyMoonshineWorld};
  return s;
}

int load(const TempDir& dir, const GgufBuilder& b, Loaded& out) { return load_session(dir / "m.gguf", b, out, 2); }

std::vector<float> noise(int32_t n, uint32_t seed = 3) { return noisy_sine(n, seed, 0.3f, 0.05f, 0.2f); }

transcribe_run_params params() { return default_run_params(); }

transcribe_status run(Loaded& l, const std::vector<float>& pcm) { return run_status(l.session, pcm); }

// ---- hyper-parameters and loading ----

TEST(MoonshineStreamingHparams, EveryCheckRefusesWithItsMessage) {
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> edit;
    const char* message;
  };
  const std::string p = "stt.moonshine_streaming.";
  const std::vector<Case> cases = {
      {"encoder width zero", [&](GgufBuilder& b) { b.set_u32(p + "encoder.n_layers", 0); },
       "encoder hparams must be positive"},
      {"encoder heads too wide", [&](GgufBuilder& b) { b.set_u32(p + "encoder.head_dim", 64); },
       "encoder d_model (32) < n_heads (2) * head_dim (64)"},
      {"decoder vocabulary zero", [&](GgufBuilder& b) { b.set_u32(p + "decoder.vocab_size", 0); },
       "decoder hparams must be positive"},
      {"decoder heads disagree", [&](GgufBuilder& b) { b.set_u32(p + "decoder.head_dim", 8); },
       "decoder d_model (32) != n_heads (2) * head_dim (8)"},
      {"encoder activation", [&](GgufBuilder& b) { b.set_string(p + "encoder.activation", "relu"); },
       "only \"gelu\" encoder activation supported (got \"relu\")"},
      {"decoder activation", [&](GgufBuilder& b) { b.set_string(p + "decoder.activation", "gelu"); },
       "only \"silu\" decoder activation supported"},
      {"tied head", [&](GgufBuilder& b) { b.set_bool(p + "decoder.tie_word_embeddings", true); },
       "tie_word_embeddings=true is not supported"},
      {"attention bias", [&](GgufBuilder& b) { b.set_bool(p + "attention_bias", true); },
       "attention_bias=true is not supported"},
      {"rotary factor", [&](GgufBuilder& b) { b.set_f32(p + "partial_rotary_factor", 1.5f); },
       "invalid partial_rotary_factor=1.5"},
      {"front end", [&](GgufBuilder& b) { b.set_string("stt.frontend.type", "mel"); },
       "unsupported frontend type \"mel\""},
      {"sample rate", [&](GgufBuilder& b) { b.set_u32("stt.frontend.sample_rate", 8000); },
       "unsupported sample_rate=8000"},
      {"frame length", [&](GgufBuilder& b) { b.set_u32(p + "encoder.frame_len", 0); }, "invalid encoder frame_len=0"},
      {"window count",
       [&](GgufBuilder& b) {
         b.set_array_u32(p + "encoder.sliding_windows", {16, 4, 16, 4});
       },
       "encoder.sliding_windows length 4 != 2 * n_layers (1)"},
      {"hidden size", [&](GgufBuilder& b) { b.set_u32(p + "encoder_hidden_size", 16); },
       "encoder_hidden_size (16) disagrees with encoder.d_model (32)"},
      {"rope theta integer", [&](GgufBuilder& b) { b.set_u32(p + "rope_theta", 10000); },
       "moonshine_streaming: KV stt.moonshine_streaming.rope_theta has wrong type"},
      {"windows of floats",
       [&](GgufBuilder& b) {
         b.set_array_f32(p + "encoder.sliding_windows", {16.0f, 4.0f});
       },
       "array element type is not u32/i32 (got 6)"},
      // A converter that writes an unset id as -1 into an unsigned key.
      {"unset start token", [&](GgufBuilder& b) { b.set_u32(p + "decoder_start_token_id", 0xffffffffu); },
       "moonshine_streaming: special token IDs must be set"},
      {"streaming flag typed", [&](GgufBuilder& b) { b.set_u32("stt.capability.streaming", 1); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    GgufBuilder b = moonshine_streaming_builder(hello_world());
    c.edit(b);
    LogCapture log;
    Loaded l;
    EXPECT_EQ(load(dir, b, l), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(l.model, nullptr);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message));
    }
  }
}

TEST(MoonshineStreamingLoad, DefaultsCapabilitiesAndVariant) {
  LoadedInDir<Loaded> l(moonshine_streaming_builder(hello_world()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const MoonshineStreamingHparams& hp = l.m().hparams;
  EXPECT_EQ(hp.enc_n_kv_heads, hp.enc_n_heads);
  EXPECT_FLOAT_EQ(hp.rope_theta, 10000.0f);
  EXPECT_EQ(l.model->variant, "moonshine-streaming");
  EXPECT_EQ(l.model->caps.streaming, 1);
  EXPECT_EQ(l.model->caps.sample_rate, 16000);
  EXPECT_EQ(l.model->caps.max_audio_ms, compute_max_audio_ms(hp));

  MoonshineStreamingHparams big;
  big.max_positions = 448;
  big.frame_len = 80;
  EXPECT_EQ(compute_max_audio_ms(big), 8960);
  big.frame_len = 0;
  EXPECT_EQ(compute_max_audio_ms(big), 0);

  // A projection-less adapter between different widths loads, and every adapter call then fails.
  TinyMoonshineStreaming s = hello_world();
  s.dec_d = 16;
  TempDir dir2;
  Loaded l2;
  ASSERT_EQ(load(dir2, moonshine_streaming_builder(s), l2), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run(l2, noise(16000)), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains("adapter: enc_h (32) != dec_h (16) but adapter_has_proj=false"));
  // A missing head tensor is named.
  TempDir dir3;
  Loaded l3;
  LogCapture log3;
  GgufBuilder b = moonshine_streaming_builder(hello_world(), [](vory::testing::TensorValues& t) {
    if (t.name == mo::kLmHead) t.name = "dec.head.weight";
  });
  EXPECT_EQ(load(dir3, b, l3), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log3.contains("dec.lm_head.weight"));
}

// ---- geometry ----

TEST(MoonshineStreamingGeometry, FramesWindowsIntervalsBudgetsAndAgreement) {
  MoonshineStreamingHparams hp;
  hp.frame_len = 80;
  EXPECT_EQ(encoder_frame_count(hp, 12800), 40);
  EXPECT_EQ(encoder_frame_count(hp, 81 * 80), 21);
  EXPECT_EQ(encoder_frame_count(hp, 79), 0);
  for (int i = 0; i < 6; ++i) hp.sliding_windows.insert(hp.sliding_windows.end(), {16, 4});
  EXPECT_EQ(receptive_left(hp) + kGuardFrames, 94);
  EXPECT_EQ(receptive_right(hp), 18);

  EXPECT_EQ(interval_frames_for(240, 320), 12);
  EXPECT_EQ(interval_frames_for(250, 320), 13);
  EXPECT_EQ(interval_frames_for(0, 320), 1);

  hp.max_positions = 448;
  EXPECT_EQ(token_budget(hp, 100), 37);
  EXPECT_EQ(token_budget(hp, 4000), 448);

  for (auto [value, want] : std::vector<std::pair<const char*, int32_t>>{
           {"0", 1024}, {"abc", 1024}, {"2000000", 1024}, {"12x", 12}, {"64", 64}}) {
    ScopedEnv env("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW", value);
    EXPECT_EQ(encoder_window_from_env(), want) << value;
  }

  std::vector<float> mask(16);
  swa_mask_fill(4, 2, 2, mask.data());
  const float inf = std::numeric_limits<float>::infinity();
  // Row 1 (query 1) sees itself, one earlier and one later frame.
  EXPECT_EQ(std::vector<float>(mask.begin() + 4, mask.begin() + 8), (std::vector<float>{0, 0, 0, -inf}));
  EXPECT_EQ(std::vector<float>(mask.begin(), mask.begin() + 4), (std::vector<float>{0, 0, -inf, -inf}));

  std::vector<size_t> chosen;
  for (size_t i = 0; i < 12; ++i)
    if (dump_block_selected(i, 12)) chosen.push_back(i);
  EXPECT_EQ(chosen, (std::vector<size_t>{0, 3, 6, 8, 11}));  // 2.75, 5.5 (ties to even), 8.25

  std::deque<std::vector<int32_t>> h;
  EXPECT_EQ(stream_stable_prefix(h, 1, {5, 6, 7}), 3);
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(stream_stable_prefix(h, 3, {5, 6, 7}), 0);
  EXPECT_EQ(stream_stable_prefix(h, 3, {5, 6, 8}), 0);
  EXPECT_EQ(stream_stable_prefix(h, 3, {5, 6, 8, 9}), 2);
  EXPECT_EQ(stream_stable_prefix(h, 3, {5, 6, 8, 9}), 3);  // the oldest list bounds it
  EXPECT_EQ(stream_stable_prefix(h, 3, {5, 6, 8, 9}), 4);
  EXPECT_EQ(h.size(), 3u);
}

// Windowed encoding keeps exactly the frames of one pass, and the flash and plain attention paths agree.
TEST(MoonshineStreamingGraph, WindowsAndAttentionPathsGiveTheSameFrames) {
  TinyMoonshineStreaming s = hello_world();
  s.enc_layers = 2;
  s.windows = {3, 2, 4, 1};
  s.max_positions = 256;
  s.pad_head_dim = 24;
  LoadedInDir<Loaded> l(moonshine_streaming_builder(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> pcm = noise(320 * 120);
  std::vector<float> whole, windowed, plain;
  int32_t t1 = 0, t2 = 0, t3 = 0;
  ASSERT_EQ(encode_window(&l.s(), l.m(), pcm.data(), static_cast<int32_t>(pcm.size()), false, whole, t1),
            TRANSCRIBE_OK);
  // Windows are compared on the F32 path: flash attention rounds keys and values to F16, and how far that
  // moves a frame depends on how many keys its window holds.
  l.s().flash_encoder = false;
  {
    ScopedEnv env("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW", "16");
    ASSERT_EQ(encode_windowed(&l.s(), l.m(), pcm.data(), static_cast<int32_t>(pcm.size()), false, windowed, t2),
              TRANSCRIBE_OK);
  }
  ASSERT_EQ(encode_window(&l.s(), l.m(), pcm.data(), static_cast<int32_t>(pcm.size()), false, plain, t3),
            TRANSCRIBE_OK);
  ASSERT_EQ(t1, 120);
  ASSERT_EQ(t2, t1);
  ASSERT_EQ(t3, t1);
  float worst_window = 0.0f, worst_path = 0.0f;
  for (size_t i = 0; i < whole.size(); ++i) {
    ASSERT_TRUE(std::isfinite(whole[i]));
    worst_window = std::max(worst_window, std::fabs(plain[i] - windowed[i]));
    worst_path = std::max(worst_path, std::fabs(whole[i] - plain[i]));
  }
  EXPECT_LT(worst_window, 1e-4f);
  EXPECT_LT(worst_path, 2e-2f);  // flash attention reads F16 keys and values
  // A sample count off the frame length is refused.
  EXPECT_EQ(encode_window(&l.s(), l.m(), pcm.data(), 100, false, whole, t1), TRANSCRIBE_ERR_INVALID_ARG);
}

// ---- the encoder against a plain C++ reference ----

using Weights = std::map<std::string, std::vector<float>>;
using Mat = std::vector<std::vector<float>>;  // [time][channel]

float silu(float x) { return x / (1.0f + std::exp(-x)); }

Mat layer_norm(const Mat& x, const std::vector<float>& w, float eps) {
  Mat out = x;
  for (auto& row : out) {
    const auto [mean, var] = row_moments(row.data(), row.size());
    for (size_t c = 0; c < row.size(); ++c)
      row[c] = static_cast<float>((row[c] - mean) / std::sqrt(var + eps)) * (w.empty() ? 1.0f : w[c]);
  }
  return out;
}

// y[t][o] = sum_i W[i + in*o] x[t][i]  (GGUF ne = (in, out))
Mat linear(const Mat& x, const std::vector<float>& w, size_t out) {
  Mat y(x.size(), std::vector<float>(out, 0.0f));
  const size_t in = x.empty() ? 0 : x[0].size();
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t o = 0; o < out; ++o) {
      double acc = 0;
      for (size_t i = 0; i < in; ++i) acc += static_cast<double>(w[i + in * o]) * x[t][i];
      y[t][o] = static_cast<float>(acc);
    }
  return y;
}

// Kernel 5, stride 2, four zero frames before the input; weight ne (5, C_in, C_out).
Mat causal_conv(const Mat& x, const std::vector<float>& w, const std::vector<float>& b, size_t c_out) {
  const size_t c_in = x[0].size();
  const int64_t t_in = static_cast<int64_t>(x.size()), t_out = (t_in + 4 - 5) / 2 + 1;
  Mat y(static_cast<size_t>(t_out), std::vector<float>(c_out, 0.0f));
  for (int64_t t = 0; t < t_out; ++t)
    for (size_t o = 0; o < c_out; ++o) {
      double acc = b[o];
      for (int64_t k = 0; k < 5; ++k) {
        const int64_t src = 2 * t + k - 4;
        if (src < 0 || src >= t_in) continue;
        for (size_t c = 0; c < c_in; ++c)
          acc += static_cast<double>(w[static_cast<size_t>(k) + 5 * (c + c_in * o)]) * x[static_cast<size_t>(src)][c];
      }
      y[static_cast<size_t>(t)][o] = static_cast<float>(acc);
    }
  return y;
}

Mat reference_encoder(const Weights& w, const TinyMoonshineStreaming& s, const std::vector<float>& pcm) {
  const size_t l = static_cast<size_t>(s.frame_len), d = static_cast<size_t>(s.enc_d);
  Mat frames(pcm.size() / l, std::vector<float>(l));
  for (size_t f = 0; f < frames.size(); ++f)
    for (size_t j = 0; j < l; ++j) frames[f][j] = pcm[f * l + j];
  frames = layer_norm(frames, {}, 1e-6f);
  const float k = std::exp(w.at("enc.embedder.comp.log_k")[0]);
  for (auto& row : frames)
    for (float& v : row) v = std::asinh(k * v);
  Mat x = linear(frames, w.at(mo::kEmbedLinear), d);
  for (auto& row : x)
    for (float& v : row) v = silu(v);
  x = causal_conv(x, w.at(mo::kEmbedConv1W), w.at(mo::kEmbedConv1B), 2 * d);
  for (auto& row : x)
    for (float& v : row) v = silu(v);
  x = causal_conv(x, w.at(mo::kEmbedConv2W), w.at(mo::kEmbedConv2B), d);
  const size_t t = x.size(), heads = static_cast<size_t>(s.enc_heads), hd = static_cast<size_t>(s.enc_head_dim);
  for (int32_t layer = 0; layer < s.enc_layers; ++layer) {
    const std::string p = layer_tensor_name(an::kBlocks, layer, "");
    const int32_t left = s.windows[2 * static_cast<size_t>(layer)],
                  right = s.windows[2 * static_cast<size_t>(layer) + 1];
    const Mat h = layer_norm(x, w.at(p + an::kNormAttnW), 1e-5f);
    const Mat q = linear(h, w.at(p + an::kQW), heads * hd), kk = linear(h, w.at(p + an::kKW), heads * hd),
              v = linear(h, w.at(p + an::kVW), heads * hd);
    Mat att(t, std::vector<float>(heads * hd, 0.0f));
    for (size_t hh = 0; hh < heads; ++hh)
      for (size_t i = 0; i < t; ++i) {
        std::vector<double> score(t, -1e300);
        double top = -1e300;
        for (size_t j = 0; j < t; ++j) {
          const int64_t back = static_cast<int64_t>(i) - static_cast<int64_t>(j);
          if (!((back >= 0 && back < left) || (back < 0 && -back < right))) continue;
          double dot = 0;
          for (size_t c = 0; c < hd; ++c) dot += static_cast<double>(q[i][hh * hd + c]) * kk[j][hh * hd + c];
          score[j] = dot / std::sqrt(static_cast<double>(hd));
          top = std::max(top, score[j]);
        }
        double sum = 0;
        for (double& sc : score) sum += sc = sc > -1e299 ? std::exp(sc - top) : 0.0;
        for (size_t j = 0; j < t; ++j)
          for (size_t c = 0; c < hd; ++c) att[i][hh * hd + c] += static_cast<float>(score[j] / sum * v[j][hh * hd + c]);
      }
    const Mat o = linear(att, w.at(p + an::kOutW), d);
    for (size_t i = 0; i < t; ++i)
      for (size_t c = 0; c < d; ++c) x[i][c] += o[i][c];
    Mat f = linear(layer_norm(x, w.at(p + an::kNormFfnW), 1e-5f), w.at(p + an::kFc1W), static_cast<size_t>(s.enc_ffn));
    for (auto& row : f)
      for (size_t c = 0; c < row.size(); ++c) {
        const float u = row[c] + w.at(p + an::kFc1B)[c];
        row[c] = gelu_erf(u);
      }
    const Mat g = linear(f, w.at(p + an::kFc2W), d);
    for (size_t i = 0; i < t; ++i)
      for (size_t c = 0; c < d; ++c) x[i][c] += g[i][c] + w.at(p + an::kFc2B)[c];
  }
  return layer_norm(x, w.at(an::kFinalNormW), 1e-5f);
}

// Both attention paths against the reference on a two-layer encoder whose heads are narrower than the width.
TEST(MoonshineStreamingGraph, EncoderMatchesThePlainReference) {
  TinyMoonshineStreaming s = hello_world();
  s.enc_d = 16;
  s.enc_heads = 2;
  s.enc_head_dim = 6;
  s.enc_ffn = 24;
  s.frame_len = 16;
  s.enc_layers = 2;
  s.windows = {3, 2, 2, 1};
  Weights w;
  GgufBuilder b = moonshine_streaming_builder(s, [&](vory::testing::TensorValues& t) { w[t.name] = t.values; });
  LoadedInDir<Loaded> l(b);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> pcm = noise(16 * 4 * 9);  // 36 frames of 16 samples: 9 encoder frames
  const Mat want = reference_encoder(w, s, pcm);
  ASSERT_EQ(want.size(), 9u);
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash);
    l.s().flash_encoder = flash;
    std::vector<float> got;
    int32_t t = 0;
    ASSERT_EQ(encode_window(&l.s(), l.m(), pcm.data(), static_cast<int32_t>(pcm.size()), false, got, t), TRANSCRIBE_OK);
    ASSERT_EQ(t, 9);
    float worst = 0;
    for (size_t i = 0; i < want.size(); ++i)
      for (size_t c = 0; c < want[i].size(); ++c)
        worst = std::max(worst, std::fabs(got[i * want[i].size() + c] - want[i][c]));
    // F32 everywhere on the plain path; flash attention reads F16 keys and values.
    EXPECT_LT(worst, flash ? 2e-2f : 1e-3f);
  }
}

// ---- runs ----

TEST(MoonshineStreamingRun, KnownOutputsLimitsAndFlags) {
  LoadedInDir<Loaded> l(moonshine_streaming_builder(hello_world()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(run(l, noise(16000)), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(l.session), "hello world");
  EXPECT_EQ(transcribe_result_token_count(l.session), 2);
  EXPECT_EQ(transcribe_result_segment_count(l.session), 1);
  // Zero samples are refused by the core.
  const transcribe_run_params p = params();
  const float one = 0.0f;
  EXPECT_EQ(transcribe_run(l.session, &one, 0, &p), TRANSCRIBE_ERR_INVALID_ARG);
  // 64 positions of 320 samples: 64 frames fit, 65 do not.
  EXPECT_EQ(run(l, noise(64 * 320)), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run(l, noise(65 * 320)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains("65 encoder frames exceed the model's 64-frame limit"));

  // One token forever: the in-loop guard stops it (19); without a guard-sized tail the budget does (18).
  TinyMoonshineStreaming rep = hello_world();
  rep.repeat_last = true;
  rep.max_positions = 448;
  TempDir dir2;
  Loaded l2;
  ASSERT_EQ(load(dir2, moonshine_streaming_builder(rep), l2), TRANSCRIBE_OK);
  EXPECT_EQ(run(l2, noise(16000 * 8)), TRANSCRIBE_ERR_REPETITION);
  EXPECT_STREQ(transcribe_result_text(l2.session), "hello world");
  LogCapture log2;
  // One second: a budget of 30 tokens stops the decode before the guard's 64-token span.
  EXPECT_EQ(run(l2, noise(16000)), TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_TRUE(log2.contains("generation budget (30)"));
}

// Every step of the decode names this family in its failures, and a dumped run writes the raw logits of
// position 20.
TEST(MoonshineStreamingRun, TheDecoderStepsSpeakForTheFamilyAndDumpPositionTwenty) {
  TempDir dir, dumps;
  TinyMoonshineStreaming s = hello_world();
  s.repeat_last = true;
  s.max_positions = 448;
  Loaded l;
  ASSERT_EQ(load(dir, moonshine_streaming_builder(s), l), TRANSCRIBE_OK);
  std::set<std::string> lines;
  fail_each_compute_alloc([&](int32_t) {
    LogCapture log;
    if (run(l, noise(16000)) != TRANSCRIBE_ERR_OUT_OF_MEMORY) return;
    for (const char* t :
         {"moonshine_streaming decode: compute context allocation failed (step) — out of memory.", "moonshine run:"}) {
      if (log.contains(t)) lines.insert(t);
    }
  });
  EXPECT_EQ(lines, std::set<std::string>{
                       "moonshine_streaming decode: compute context allocation failed (step) — out of memory."});
  {
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
    dump_reset_for_testing();
    testing::internal::CaptureStderr();  // the dumping line
    EXPECT_EQ(run(l, noise(16000)), TRANSCRIBE_ERR_TRUNCATED);
    testing::internal::GetCapturedStderr();
    for (const char* f : {"dec.logits_raw.gen20", "dec.logits_raw", "dec.token_emb"})
      EXPECT_TRUE(std::filesystem::exists(dumps / (std::string(f) + ".f32"))) << f;
  }
  dump_reset_for_testing();
  dump_init_from_env();
  ASSERT_FALSE(dump_enabled());
}

TEST(MoonshineStreamingRun, AbortBeforeDecodingLeavesTheSessionUsable) {
  LoadedInDir<Loaded> l(moonshine_streaming_builder(hello_world()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  int calls = 0;
  struct Ctx {
    int* calls;
    int stop_at;
  } ctx{&calls, 3};
  transcribe_session_set_abort(
      l.session, [](void* u) { return ++*static_cast<Ctx*>(u)->calls >= static_cast<Ctx*>(u)->stop_at; }, &ctx);
  EXPECT_EQ(run(l, noise(16000)), TRANSCRIBE_ERR_ABORTED);
  transcribe_session_set_abort(l.session, nullptr, nullptr);
  ASSERT_EQ(run(l, noise(16000)), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(l.session), "hello world");
}

TEST(MoonshineStreamingBatch, BatchedEqualsSingleRunsOnEveryTier) {
  TinyMoonshineStreaming s;
  s.scripted = false;  // the audio decides the tokens
  s.max_positions = 48;
  LoadedInDir<Loaded> l(moonshine_streaming_builder(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> items{noise(8000, 1), {}, noise(12000, 2), noise(49 * 320, 4), noise(5000, 3)};
  std::vector<std::pair<int, std::string>> single;
  for (const auto& v : items) {
    if (v.empty()) {
      single.emplace_back(TRANSCRIBE_ERR_INVALID_ARG, "");
      continue;
    }
    const int st = run(l, v);
    single.emplace_back(st, st == TRANSCRIBE_OK || st >= 18 ? transcribe_result_text(l.session) : "");
  }
  EXPECT_EQ(single[3].first, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  for (int32_t kind : {kDeviceCpu, kDeviceVulkan}) {
    SCOPED_TRACE(kind);
    DeviceKindOverride device(kind);
    auto [pcm, n] = batch_input(items);
    const transcribe_run_params p = params();
    ASSERT_EQ(transcribe_run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(items.size()), &p),
              TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_batch_result_count(l.session), static_cast<int32_t>(items.size()));
    for (int32_t i = 0; i < static_cast<int32_t>(items.size()); ++i) {
      EXPECT_EQ(transcribe_batch_result_status(l.session, i), single[static_cast<size_t>(i)].first) << i;
      EXPECT_EQ(std::string(transcribe_batch_result_text(l.session, i)), single[static_cast<size_t>(i)].second) << i;
    }
  }
}

// The batched decode's self window starts at 64 (halved below a smaller cap) and doubles as positions are
// used, never past min(max_positions, 2048); the messages are the family's own.
TEST(MoonshineStreamingBatch, TheWindowGrowsFromItsStartUpToTheCap) {
  struct Case {
    int32_t max_positions;
    std::vector<int32_t> samples;
    const char* perf;
    std::vector<int> statuses;
  };
  // 8 s: the guard needs a 64-token span, so the decode passes position 64 and the window doubles to 128.
  // 1 s: its budget of 30 tokens keeps it inside the first window. At cap 48 the window starts at 32.
  const std::vector<Case> cases{
      {448, {16000 * 8, 16000}, "moonshine_streaming run_batch: n=2 T_enc_max=400 kv_window=128 (cap 448)", {19, 18}},
      {48, {12800, 8000}, "moonshine_streaming run_batch: n=2 T_enc_max=40 kv_window=32 (cap 48)", {18, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_positions);
    TinyMoonshineStreaming s = hello_world();
    s.repeat_last = true;
    s.max_positions = c.max_positions;
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load(dir, moonshine_streaming_builder(s), l), TRANSCRIBE_OK);
    std::vector<std::vector<float>> items;
    std::vector<std::string> texts;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      items.push_back(noise(c.samples[i], static_cast<uint32_t>(i + 1)));
      EXPECT_EQ(run(l, items.back()), c.statuses[i]) << i;
      texts.emplace_back(transcribe_result_text(l.session));
    }
    DeviceKindOverride device(kDeviceVulkan);
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    auto [pcm, n] = batch_input(items);
    const transcribe_run_params p = params();
    LogCapture log;
    ASSERT_EQ(transcribe_run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(items.size()), &p),
              TRANSCRIBE_OK);
    for (int32_t i = 0; i < static_cast<int32_t>(items.size()); ++i) {
      EXPECT_EQ(transcribe_batch_result_status(l.session, i), c.statuses[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(std::string(transcribe_batch_result_text(l.session, i)), texts[static_cast<size_t>(i)]) << i;
    }
    EXPECT_TRUE(log.contains_at(kLogDebug, c.perf));
    const int capped = static_cast<int>(std::count(c.statuses.begin(), c.statuses.end(), 18));
    char truncated[160];
    std::snprintf(truncated, sizeof truncated,
                  "moonshine run_batch: %d of 2 utterances truncated — decode reached the position cap (%d) before "
                  "end-of-stream; those transcripts may be incomplete.",
                  capped, c.max_positions);
    EXPECT_TRUE(log.contains_at(kLogWarn, truncated));
    if (c.statuses[0] == 19) {
      EXPECT_TRUE(log.contains_at(kLogWarn, "moonshine_streaming run_batch: output began repeating"));
    }
    EXPECT_FALSE(log.contains("batched decode"));
  }
}

// Each compute allocation of a batched call failing in turn: an utterance whose own encoding fails says 7 in its
// record while the others keep their text, and a failure in the shared decode fails the call with 7.
TEST(MoonshineStreamingBatch, EachFailedComputeAllocationIsOutOfMemory) {
  LoadedInDir<Loaded> l(moonshine_streaming_builder(hello_world()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  DeviceKindOverride device(kDeviceVulkan);
  const std::vector<std::vector<float>> items{noise(8000, 1), noise(12000, 2), noise(5000, 3)};
  auto [pcm, n] = batch_input(items);
  const transcribe_run_params p = params();
  auto batch = [&](std::vector<std::pair<int, std::string>>& out) {
    const int st = transcribe_run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(items.size()), &p);
    out.clear();
    for (int32_t i = 0; i < transcribe_batch_result_count(l.session); ++i)
      out.emplace_back(transcribe_batch_result_status(l.session, i), transcribe_batch_result_text(l.session, i));
    return st;
  };
  std::vector<std::pair<int, std::string>> clean, got;
  ASSERT_EQ(batch(clean), TRANSCRIBE_OK);
  ASSERT_EQ(clean.size(), items.size());
  std::set<size_t> failed_alone;
  fail_each_compute_alloc([&](int32_t nth) {
    SCOPED_TRACE(nth);
    if (const int st = batch(got); st != TRANSCRIBE_OK) {
      EXPECT_EQ(st, TRANSCRIBE_ERR_OUT_OF_MEMORY);
      return;
    }
    ASSERT_EQ(got.size(), clean.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == clean[i]) continue;
      EXPECT_EQ(got[i], std::make_pair(static_cast<int>(TRANSCRIBE_ERR_OUT_OF_MEMORY), std::string())) << i;
      failed_alone.insert(i);
    }
  });
  EXPECT_EQ(failed_alone.size(), items.size());
}

// A stop asked for at any one poll of a batched call, also inside an utterance's windowed encoding, ends the
// call with 13; the session then runs the batch as before.
TEST(MoonshineStreamingBatch, AStopAtAnyPollEndsTheCall) {
  LoadedInDir<Loaded> l(moonshine_streaming_builder(hello_world()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  DeviceKindOverride device(kDeviceVulkan);
  const std::vector<float> a = noise(16000, 1), b = noise(6000, 2);
  const float* pcm[] = {a.data(), b.data()};
  const int32_t n[] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size())};
  const transcribe_run_params p = params();
  AbortCounter stop;
  stop.install(l.session);
  for (stop.at = 1;; ++stop.at) {
    SCOPED_TRACE(stop.at);
    stop.calls = 0;
    const int st = transcribe_run_batch(l.session, pcm, n, 2, &p);
    if (stop.calls < stop.at) {
      EXPECT_EQ(st, TRANSCRIBE_OK);
      break;
    }
    EXPECT_EQ(st, TRANSCRIBE_ERR_ABORTED);
  }
  EXPECT_GT(stop.at, 3);  // the first utterance's encoding polls between its windows
  EXPECT_STREQ(transcribe_batch_result_text(l.session, 0), "hello world");
  EXPECT_STREQ(transcribe_batch_result_text(l.session, 1), "hello world");
}

// ---- the stream ----

struct Stream {
  Loaded& l;
  transcribe_stream_update u{};
  Stream(Loaded& loaded) : l(loaded) { transcribe_segment_init(&u); }
  transcribe_status begin(const void* ext = nullptr, uint32_t history = 0) {
    transcribe_stream_params sp{};
    transcribe_session_params_init(&sp);
    sp.ext = ext;
    sp.history = history;
    const transcribe_run_params p = params();
    return transcribe_stream_begin(l.session, &p, &sp);
  }
  transcribe_status feed(const float* pcm, int32_t n) { return transcribe_stream_feed(l.session, pcm, n, &u); }
  transcribe_status finalize() { return transcribe_stream_finalize(l.session, &u); }
  // Feeds `pcm` in pieces of `chunk` samples; the stream texts after each feed.
  std::vector<StreamTexts> feed_all(const std::vector<float>& pcm, int32_t chunk) {
    std::vector<StreamTexts> texts;
    for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(chunk)) {
      const auto n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(chunk), pcm.size() - at));
      EXPECT_EQ(feed(pcm.data() + at, n), TRANSCRIBE_OK);
      texts.push_back(stream_texts(l.session));
    }
    return texts;
  }
};

TEST(MoonshineStreamingStream, ExtensionRecordsAndStateErrors) {
  LoadedInDir<Loaded> l(moonshine_streaming_builder(hello_world()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  Stream st(l);
  struct Case {
    uint64_t size;
    uint32_t tag;
    int32_t interval;
    int want;
  };
  const uint32_t msst = kStreamTag, vrst = TRANSCRIBE_TAG('V', 'R', 'S', 'T');
  for (const Case& c : std::vector<Case>{{0, msst, -1, 14},
                                         {16, msst, -1, 14},
                                         {20, msst, -1, 14},
                                         {23, msst, -1, 14},
                                         {24, vrst, -1, 1},
                                         {24, msst, -2, 1},
                                         {24, msst, 0, 0},
                                         {24, msst, 16, 0},
                                         {32, msst, -1, 0}}) {
    SCOPED_TRACE(c.size);
    SCOPED_TRACE(c.interval);
    unsigned char raw[32] = {};
    transcribe_moonshine_streaming_stream_ext e;
    transcribe_moonshine_streaming_stream_ext_init(&e);
    e.struct_size = c.size;
    e.tag = c.tag;
    e.decode_interval_ms = c.interval;
    std::memcpy(raw, &e, sizeof e);
    EXPECT_EQ(st.begin(raw), c.want);
    transcribe_stream_reset(l.session);
  }
  transcribe_moonshine_streaming_stream_ext e;
  transcribe_moonshine_streaming_stream_ext_init(&e);
  EXPECT_EQ(e.struct_size, 24u);
  EXPECT_EQ(e.decode_interval_ms, -1);
  ASSERT_EQ(st.begin(&e), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().interval_frames, 12);
  EXPECT_EQ(st.begin(&e), TRANSCRIBE_ERR_INVALID_ARG);  // already active
  const float nan = std::nanf("");
  EXPECT_EQ(st.feed(&nan, 1), TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_stream_reset(l.session);
  ASSERT_EQ(st.begin(), TRANSCRIBE_OK);
  const std::vector<float> pcm = noise(1600);
  ASSERT_EQ(st.feed(pcm.data(), 0), TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_stream_reset(l.session);
  ASSERT_EQ(st.begin(), TRANSCRIBE_OK);
  ASSERT_EQ(st.feed(pcm.data(), 1600), TRANSCRIBE_OK);
  EXPECT_EQ(st.u.audio_ms, 100);
  // Finalize right after begin: revision 1, nothing transcribed.
  transcribe_stream_reset(l.session);
  ASSERT_EQ(st.begin(), TRANSCRIBE_OK);
  ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
  EXPECT_EQ(st.u.revision, 1);
  EXPECT_STREQ(transcribe_result_text(l.session), "");
  EXPECT_EQ(st.feed(pcm.data(), 1600), TRANSCRIBE_ERR_INVALID_ARG);  // after finalize
}

TEST(MoonshineStreamingStream, CommitsByAgreementAndEndsWithTheOfflineText) {
  LoadedInDir<Loaded> l(moonshine_streaming_builder(hello_world()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> pcm = noise(16000 * 2);
  for (uint32_t history : {1u, 0u}) {
    SCOPED_TRACE(history);
    Stream st(l);
    transcribe_moonshine_streaming_stream_ext e;
    transcribe_moonshine_streaming_stream_ext_init(&e);
    e.decode_interval_ms = 0;
    ASSERT_EQ(st.begin(&e, history), TRANSCRIBE_OK);
    const std::vector<StreamTexts> texts = st.feed_all(pcm, 1600);
    for (const StreamTexts& t : texts) EXPECT_EQ(t.committed + t.tentative, t.text);
    // No frame is committed before the right lookahead (3 frames) plus one are buffered: the first feed
    // of 1600 samples holds 5 frames, so it decodes at once.
    ASSERT_GE(texts.size(), 3u);
    if (history == 1) {
      EXPECT_EQ(texts[0].committed, "hello world");
      EXPECT_EQ(texts[0].tentative, "");
    } else {
      // Until three decodes agree the whole transcript is shown, but only as the tentative tail.
      for (size_t i : {0u, 1u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(texts[i].committed, "");
        EXPECT_EQ(texts[i].tentative, "hello world");
      }
      EXPECT_EQ(texts[2].committed, "hello world");
      EXPECT_EQ(texts[2].tentative, "");
    }
    EXPECT_GT(st.u.revision, 0);
    ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_result_text(l.session), "hello world");
    EXPECT_EQ(stream_texts(l.session).committed, "hello world");
    EXPECT_EQ(stream_texts(l.session).tentative, "");
    EXPECT_EQ(st.u.audio_ms, 2000);
    EXPECT_EQ(st.u.committed_ms, 2000);
    EXPECT_EQ(st.u.pending_ms, 0);
    transcribe_stream_reset(l.session);
  }
}

TEST(MoonshineStreamingStream, CapResetAndAbort) {
  TinyMoonshineStreaming s;
  s.scripted = false;
  s.max_positions = 40;
  LoadedInDir<Loaded> l(moonshine_streaming_builder(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> pcm = noise(16000);  // 50 frames, past the 40-position table
  Stream st(l);
  ASSERT_EQ(st.begin(), TRANSCRIBE_OK);
  LogCapture log;
  st.feed_all(pcm, 1600);
  EXPECT_EQ(st.u.pending_ms, 0);
  EXPECT_EQ(st.u.audio_ms, 1000);
  ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
  int warnings = 0;
  for (const auto& line : log.lines())
    warnings += line.text.find("input reached the model's 40-frame limit") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  EXPECT_LE(l.s().pcm.capacity(), 0u);
  const std::string capped = transcribe_result_text(l.session);

  // Reset mid-stream, begin again: the same as a fresh session.
  transcribe_stream_reset(l.session);
  ASSERT_EQ(st.begin(), TRANSCRIBE_OK);
  st.feed_all(std::vector<float>(pcm.begin(), pcm.begin() + 8000), 1600);
  transcribe_stream_reset(l.session);
  ASSERT_EQ(st.begin(), TRANSCRIBE_OK);
  st.feed_all(pcm, 1600);
  ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_result_text(l.session), capped);

  // An abort at a poll point of the feed gives 13 and fails the stream; the session streams again after reset.
  transcribe_stream_reset(l.session);
  ASSERT_EQ(st.begin(), TRANSCRIBE_OK);
  transcribe_session_set_abort(
      l.session, [](void*) { return true; }, nullptr);
  EXPECT_EQ(st.feed(pcm.data(), 1600), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(transcribe_stream_state(l.session), TRANSCRIBE_STREAM_FAILED);
  transcribe_session_set_abort(l.session, nullptr, nullptr);
  transcribe_stream_reset(l.session);
  ASSERT_EQ(st.begin(), TRANSCRIBE_OK);
  st.feed_all(pcm, 1600);
  ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_result_text(l.session), capped);
}

// Each stream slice encodes only the frames its audio adds, from the frames every block held back from the
// slices before: fed in pieces of odd sizes, the committed cross keys and values are those of encoding the
// same frames at once. Cases: windows whose reaches differ per block (one block reaching no frame on either
// side), the default windows, and a stream past its position table.
TEST(MoonshineStreamingStream, SlicesCommitTheFramesOfOneEncoding) {
  struct Case {
    std::vector<int32_t> windows;
    int32_t max_positions;
  };
  for (const Case& c : std::vector<Case>{{{5, 3, 1, 1, 7, 4}, 256}, {{}, 256}, {{3, 2, 16, 4}, 40}}) {
    SCOPED_TRACE(c.windows.size());
    TempDir dir;
    TinyMoonshineStreaming s;
    s.scripted = false;
    s.enc_layers = c.windows.empty() ? 2 : static_cast<int32_t>(c.windows.size() / 2);
    s.windows = c.windows;
    s.max_positions = c.max_positions;
    Loaded l;
    ASSERT_EQ(load(dir, moonshine_streaming_builder(s), l), TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(320 * 61 + 123, 11);
    for (bool flash : {false, true}) {
      SCOPED_TRACE(flash);
      MoonshineStreamingSession& ms = l.s();
      ms.flash_encoder = flash;
      Stream st(l);
      transcribe_moonshine_streaming_stream_ext e;
      transcribe_moonshine_streaming_stream_ext_init(&e);
      e.decode_interval_ms = 1000;
      ASSERT_EQ(st.begin(&e), TRANSCRIBE_OK);
      const int32_t pieces[] = {1, 37, 333, 1600, 5, 4000, 319, 2};
      int32_t committed = 0;
      for (size_t at = 0, i = 0; at < pcm.size(); ++i) {
        const auto n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(pieces[i % 8]), pcm.size() - at));
        ASSERT_EQ(st.feed(pcm.data() + at, n), TRANSCRIBE_OK);
        at += static_cast<size_t>(n);
        EXPECT_GE(ms.committed_frames, committed);
        committed = ms.committed_frames;
        // Buffered audio is what the next slice's stem reads, and the fed piece.
        EXPECT_LE(static_cast<int64_t>(ms.pcm.size()),
                  (ms.guard_frames + ms.right_lookahead + 2) * ms.frame_samples + 4000);
      }
      ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
      // The finalize encodes the 61 whole frames there are (or stops at the position table).
      const int32_t frames = std::min(61, c.max_positions);
      ASSERT_EQ(ms.committed_frames, frames);
      std::vector<float> encoded, adapted;
      int32_t t_enc = 0;
      ASSERT_EQ(encode_window(&ms, l.m(), pcm.data(), 320 * 61, false, encoded, t_enc), TRANSCRIBE_OK);
      ASSERT_EQ(t_enc, 61);
      ASSERT_EQ(run_adapter(&ms, l.m(), encoded.data(), frames, 0, false, adapted), TRANSCRIBE_OK);
      std::vector<std::vector<float>> k(ms.xkv_k.size()), v(ms.xkv_v.size());
      ASSERT_EQ(cross_kv_proj(&ms, l.m(), adapted.data(), frames, k, v), TRANSCRIBE_OK);
      float worst = 0.0f;
      for (size_t layer = 0; layer < k.size(); ++layer) {
        ASSERT_EQ(ms.xkv_k[layer].size(), k[layer].size());
        ASSERT_EQ(ms.xkv_v[layer].size(), v[layer].size());
        for (size_t i = 0; i < k[layer].size(); ++i) {
          worst = std::max(worst, std::fabs(ms.xkv_k[layer][i] - k[layer][i]));
          worst = std::max(worst, std::fabs(ms.xkv_v[layer][i] - v[layer][i]));
        }
      }
      // F32 attention differs only in the order of its sums; flash attention rounds keys and values to F16,
      // and how far that moves a frame depends on how many keys its window holds.
      EXPECT_LT(worst, flash ? 2e-2f : 1e-4f);
      transcribe_stream_reset(l.session);
    }
  }
}

}  // namespace
}  // namespace transcribe::test

namespace transcribe::test {
namespace {

// ---- the decoder pass and drafted decodes ----

// Every column of one pass over many tokens holds the bits of the single steps over the same tokens, so
// the arg-max of a drafted prediction is the step's own even at a near tie. Cases: a pass longer than one
// attention group, F16 and F32 products, a cross range and cache width past 512 keys, and heads of 52
// values, which the pass reads from the zero-padded copy of the cross half (of an F16 and an F32 cache).
TEST(MoonshineStreamingDecode, PassColumnsHoldTheBitsOfSingleSteps) {
  struct Case {
    ggml_type type;
    int32_t width, heads, max_positions, frames, n, kv_type;
  };
  for (const Case& c : std::vector<Case>{{GGML_TYPE_F16, 64, 4, 128, 60, 100, 0},
                                         {GGML_TYPE_F32, 32, 2, 640, 520, 64, 0},
                                         {GGML_TYPE_F16, 104, 2, 128, 60, 40, 2},
                                         {GGML_TYPE_F32, 104, 2, 128, 60, 40, 0}}) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, kv type " << c.kv_type << ", width " << c.width);
    TempDir dir;
    TinyMoonshineStreaming s;
    s.scripted = false;
    s.matrix_type = c.type;
    s.enc_d = s.dec_d = c.width;
    s.enc_heads = c.width / s.enc_head_dim;
    s.dec_heads = c.heads;
    s.dec_ffn = 2 * c.width;
    s.dec_layers = 2;
    s.max_positions = c.max_positions;
    Loaded l;
    ASSERT_EQ(load(dir, moonshine_streaming_builder(s), l), TRANSCRIBE_OK);
    ASSERT_EQ(l.open_session(2, c.kv_type), TRANSCRIBE_OK);
    const int st = run(l, noise(c.frames * 320));
    ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_TRUNCATED || st == TRANSCRIBE_ERR_REPETITION) << st;
    MoonshineStreamingSession& ms = l.s();
    ASSERT_TRUE(ms.kv.cross_ready);
    std::mt19937 g(5);
    std::vector<int32_t> tokens{l.m().hparams.decoder_start_token_id};
    while (static_cast<int32_t>(tokens.size()) < c.n) tokens.push_back(static_cast<int32_t>(g() % 64));
    const int32_t width = pass_width(c.max_positions, ms.kv.n_ctx);
    std::vector<int32_t> all_ids, one_id;
    std::vector<float> all, one;
    ASSERT_EQ(decoder_pass(&ms, l.m(), tokens, 0, width, all_ids, &all), TRANSCRIBE_OK);
    const size_t vocab = all.size() / tokens.size();
    for (size_t i = 0; i < tokens.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(decoder_pass(&ms, l.m(), {tokens[i]}, static_cast<int32_t>(i), width, one_id, &one), TRANSCRIBE_OK);
      ASSERT_EQ(one.size(), vocab);
      EXPECT_EQ(std::memcmp(one.data(), all.data() + i * vocab, vocab * sizeof(float)), 0);
      EXPECT_EQ(one_id[0], all_ids[i]);
      // The arg-max is the lowest index of the largest logit, as the host rule takes it.
      const float* row = all.data() + i * vocab;
      EXPECT_EQ(all_ids[i], static_cast<int32_t>(std::max_element(row, row + vocab) - row));
    }
    // A lookahead pass of eight tokens from a later position, over the rows the single steps wrote.
    const std::vector<int32_t> later(tokens.begin() + 10, tokens.begin() + 18);
    ASSERT_EQ(decoder_pass(&ms, l.m(), later, 10, width, one_id, &one), TRANSCRIBE_OK);
    EXPECT_EQ(std::memcmp(one.data(), all.data() + 10 * vocab, 8 * vocab * sizeof(float)), 0);
    EXPECT_EQ(ms.padded.buffer != nullptr, (c.width / c.heads) % 16 != 0);
    // The padded copy changes only the order of the attention's sums; an F16 cache's attention sums its
    // values in F16, where a score moved in its last bits can round a sum the other way.
    ms.pad_cross = false;
    ASSERT_EQ(decoder_pass(&ms, l.m(), tokens, 0, width, one_id, &one), TRANSCRIBE_OK);
    ms.pad_cross = true;
    EXPECT_EQ(ms.padded.buffer, nullptr);
    float worst = 0.0f, top = 0.0f;
    for (size_t i = 0; i < all.size(); ++i) {
      worst = std::max(worst, std::fabs(one[i] - all[i]));
      top = std::max(top, std::fabs(all[i]));
    }
    EXPECT_LT(worst, (c.kv_type == 2 ? 2e-3f : 1e-5f) * top) << top;
  }
}

// A stream's decodes with and without the previous transcript as their draft: the same token lists, flags
// and messages after every feed, with many predictions taken from the first pass.
TEST(MoonshineStreamingStream, DraftedDecodesEqualThePlainLoop) {
  struct Trace {
    std::vector<std::vector<int32_t>> decodes;
    std::vector<int> flags;
    std::vector<std::string> lines;
    std::string final_text;
    int64_t taken = 0, stepped = 0;
  };
  for (int32_t kv_type : {0, 2}) {
    SCOPED_TRACE(kv_type);
    TempDir dir;
    TinyMoonshineStreaming s;
    s.scripted = false;
    s.enc_d = s.dec_d = 64;
    s.enc_heads = s.dec_heads = 4;
    s.dec_layers = 2;
    s.matrix_type = GGML_TYPE_F16;
    s.max_positions = 96;
    Loaded l;
    ASSERT_EQ(load(dir, moonshine_streaming_builder(s), l), TRANSCRIBE_OK);
    ASSERT_EQ(l.open_session(2, kv_type), TRANSCRIBE_OK);
    const std::vector<float> pcm = noise(16000 * 2, 9);
    Trace traces[2];
    for (bool drafted : {false, true}) {
      Trace& t = traces[drafted];
      l.s().use_draft = drafted;
      Stream st(l);
      transcribe_moonshine_streaming_stream_ext e;
      transcribe_moonshine_streaming_stream_ext_init(&e);
      e.decode_interval_ms = 40;
      ASSERT_EQ(st.begin(&e), TRANSCRIBE_OK);
      LogCapture log;
      for (size_t at = 0; at + 800 <= pcm.size(); at += 800) {
        const int32_t before = l.s().decoded_frames;
        ASSERT_EQ(st.feed(pcm.data() + at, 800), TRANSCRIBE_OK);
        if (l.s().decoded_frames == before) continue;
        std::vector<int32_t> ids;
        for (const TokenEntry& e : l.s().tokens) ids.push_back(e.id);
        t.decodes.push_back(ids);
        t.flags.push_back(l.s().truncated * 2 + l.s().repeated);
        t.taken += l.s().draft_taken;
        t.stepped += l.s().decode_steps;
      }
      ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
      t.final_text = transcribe_result_text(l.session);
      // The scheduler's buffer lines, and the allocator's that an unoptimised ggml adds, tell how its
      // buffers grew in this session, not what a decode did.
      for (const auto& line : log.lines())
        if (line.text.find("sched buffer") == std::string::npos && line.text.find("reallocating") == std::string::npos)
          t.lines.push_back(line.text);
      transcribe_stream_reset(l.session);
    }
    ASSERT_GE(traces[0].decodes.size(), 10u);
    EXPECT_EQ(traces[1].decodes, traces[0].decodes);
    EXPECT_EQ(traces[1].flags, traces[0].flags);
    EXPECT_EQ(traces[1].lines, traces[0].lines);
    EXPECT_EQ(traces[1].final_text, traces[0].final_text);
    EXPECT_EQ(traces[0].taken, 0);
    EXPECT_GT(traces[1].taken, traces[1].stepped);  // most tokens came from the first pass
  }
}

}  // namespace
}  // namespace transcribe::test
