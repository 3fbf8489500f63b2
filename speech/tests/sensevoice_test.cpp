// The sensevoice family with its two shared pieces: the Kaldi filterbank with LFR and CMVN against a
// double-precision reference, the SAN-M stack against plain C++ loops (single, flash and padded), loading and
// its refusals, the CTC result, runs and batches.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>

#include "arch/sensevoice/sensevoice.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "kaldi_fbank.h"
#include "names/sensevoice_names.h"
#include "run_loops.h"
#include "sanm.h"
#include "test_support.h"
#include "vory/testing/sensevoice_model_builders.h"

namespace transcribe::test {
namespace {

namespace sn = sensevoice_names;

using sensevoice::SenseVoiceModel;
using sensevoice::SenseVoiceSession;
using vory::testing::sensevoice_builder;
using vory::testing::TinySenseVoice;

struct Loaded : FamilySession<SenseVoiceModel, SenseVoiceSession> {};

int load(const TempDir& dir, const TinySenseVoice& s, Loaded& out) {
  return load_session(dir / "sv.gguf", sensevoice_builder(s), out, 2);
}

std::vector<float> noise(int64_t n, uint32_t seed = 9) { return noisy_sine(n, seed, 0.2f, 0.05f, 0.05f); }

transcribe_run_params run_params() { return default_run_params(); }

transcribe_status run(Loaded& l, const std::vector<float>& pcm, const transcribe_run_params& p = run_params()) {
  return run_status(l.session, pcm, p);
}

// ---- Kaldi filterbank ----

KaldiFbankFrontend fbank(int32_t win, int32_t lfr_m, int32_t lfr_n, bool upscale = true) {
  KaldiFbankConfig c;
  c.num_mels = 6;
  c.sample_rate = 16000;
  c.win_length = win;
  c.hop_length = 160;
  c.lfr_m = lfr_m;
  c.lfr_n = lfr_n;
  c.d_input = c.num_mels * lfr_m;
  c.upscale_samples = upscale;
  return kaldi_fbank_frontend_init(std::move(c));
}

TEST(KaldiFbank, FramingFftSizeAndStacking) {
  EXPECT_EQ(fbank(400, 1, 1).n_fft, 512);
  EXPECT_EQ(fbank(512, 1, 1).n_fft, 512);
  const auto fe = fbank(400, 7, 6);
  const auto pcm = noise(400 + 160 * 9);  // ten analysis frames
  std::vector<float> out;
  EXPECT_EQ(kaldi_fbank_lfr_compute(fe, pcm.data(), 399, out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(kaldi_fbank_lfr_compute(fe, nullptr, 4000, out), 0);
  ASSERT_EQ(kaldi_fbank_lfr_compute(fe, pcm.data(), 400, out), 1);
  for (int o = 1; o < 7; ++o)
    for (int k = 0; k < 6; ++k) EXPECT_EQ(out[static_cast<size_t>(o * 6 + k)], out[static_cast<size_t>(k)]);
  std::vector<float> single;
  ASSERT_EQ(kaldi_fbank_lfr_compute(fbank(400, 1, 1), pcm.data(), static_cast<int64_t>(pcm.size()), single), 10);
  ASSERT_EQ(kaldi_fbank_lfr_compute(fe, pcm.data(), static_cast<int64_t>(pcm.size()), out), 2);
  const int expect[2][7] = {{0, 0, 0, 0, 1, 2, 3}, {3, 4, 5, 6, 7, 8, 9}};
  for (int m = 0; m < 2; ++m)
    for (int o = 0; o < 7; ++o)
      for (int k = 0; k < 6; ++k)
        EXPECT_EQ(out[static_cast<size_t>(m * 42 + o * 6 + k)], single[static_cast<size_t>(expect[m][o] * 6 + k)]);
}

TEST(KaldiFbank, SilenceHitsTheFloorAndCmvnShiftsThenScales) {
  KaldiFbankConfig c;
  c.num_mels = 4;
  c.sample_rate = 16000;
  c.win_length = 400;
  c.hop_length = 160;
  c.d_input = 4;
  c.apply_cmvn = true;
  c.cmvn_shift = {1, 2, 3, 4};
  c.cmvn_scale = {2, 2, 0.5f, 1};
  const auto fe = kaldi_fbank_frontend_init(std::move(c));
  std::vector<float> out;
  const std::vector<float> zeros(400, 0.0f);
  ASSERT_EQ(kaldi_fbank_lfr_compute(fe, zeros.data(), 400, out), 1);
  const float floor = std::log(1.1920929e-07f);
  EXPECT_NEAR(floor, -15.942385f, 1e-5f);
  const float expect[4] = {(floor + 1) * 2, (floor + 2) * 2, (floor + 3) * 0.5f, floor + 4};
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(out[static_cast<size_t>(k)], expect[k]);
}

TEST(KaldiFbank, FilterTrianglesPeakAtTheirCentres) {
  // 1000 Hz falls exactly on bin 32 of a 512-point FFT at 16 kHz; a filter whose centre is there weighs it 1.
  const auto fb = kaldi_mel_filterbank(16000, 512, 3, 0.0f, 2000.0f);
  for (float w : fb) {
    EXPECT_GE(w, 0.0f);
    EXPECT_LE(w, 1.0f);
  }
  const double lo = 0, hi = 1127.0 * std::log(1.0 + 2000.0 / 700.0), delta = (hi - lo) / 4;
  for (int i = 0; i < 3; ++i) {
    const double left = 700.0 * (std::exp((lo + i * delta) / 1127.0) - 1);
    const double right = 700.0 * (std::exp((lo + (i + 2) * delta) / 1127.0) - 1);
    for (int j = 0; j <= 256; ++j) {
      const double f = j * 31.25;
      if (f <= left || f >= right) {
        EXPECT_EQ(fb[static_cast<size_t>(i * 257 + j)], 0.0f) << i << " " << j;
      }
    }
  }
}

TEST(KaldiFbank, MatchesDoublePrecisionReference) {
  for (bool upscale : {true, false}) {
    const auto fe = fbank(400, 1, 1, upscale);
    const auto pcm = noise(8000, 3);
    std::vector<float> out;
    const int32_t frames = kaldi_fbank_lfr_compute(fe, pcm.data(), static_cast<int64_t>(pcm.size()), out);
    ASSERT_EQ(frames, 48);
    double worst = 0.0;
    for (int t = 0; t < frames; t += 5) {
      std::vector<double> s(400);
      double mean = 0.0;
      for (int i = 0; i < 400; ++i)
        mean += (s[static_cast<size_t>(i)] = pcm[static_cast<size_t>(t * 160 + i)] * (upscale ? 32768.0 : 1.0));
      mean /= 400;
      for (double& v : s) v -= mean;
      for (int i = 399; i >= 1; --i) s[static_cast<size_t>(i)] -= 0.97 * s[static_cast<size_t>(i - 1)];
      s[0] *= 1.0 - 0.97;
      for (int m = 0; m < 6; ++m) {
        double e = 0.0;
        for (int j = 0; j <= 256; ++j) {
          std::complex<double> acc = 0.0;
          for (int i = 0; i < 400; ++i)
            acc += s[static_cast<size_t>(i)] * (0.54 - 0.46 * std::cos(2 * M_PI * i / 399)) *
                   std::polar(1.0, -2 * M_PI * j * i / 512);
          e += fe.mel_filterbank[static_cast<size_t>(m * 257 + j)] * std::norm(acc);
        }
        worst = std::max(worst, std::fabs(std::log(std::max(e, 1.1920929e-07)) - out[static_cast<size_t>(t * 6 + m)]));
      }
    }
    EXPECT_LT(worst, 1e-4) << upscale;
  }
}

// ---- SAN-M ----

TEST(Sanm, PositionTable) {
  std::vector<float> pe;
  sinusoidal_position_table(pe, 4, 1);
  ASSERT_EQ(pe.size(), 4u);
  EXPECT_FLOAT_EQ(pe[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(pe[1], static_cast<float>(std::sin(1e-4)));
  EXPECT_FLOAT_EQ(pe[2], std::cos(1.0f));
  EXPECT_FLOAT_EQ(pe[3], static_cast<float>(std::cos(1e-4)));
  sinusoidal_position_table(pe, 3, 2);
  EXPECT_EQ(pe, std::vector<float>(6, 0.0f));
}

struct Host {
  std::vector<float> v;
  explicit Host(const ggml_tensor* t) : v(t != nullptr ? static_cast<size_t>(ggml_nelements(t)) : 0) {
    if (t == nullptr) return;
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    if (t->type == GGML_TYPE_F32)
      std::memcpy(v.data(), raw.data(), raw.size());
    else
      ggml_get_type_traits(t->type)->to_float(raw.data(), v.data(), static_cast<int64_t>(v.size()));
  }
};
using Frames = std::vector<std::vector<double>>;

std::vector<double> ln_ref(const std::vector<double>& x, const ggml_tensor* w, const ggml_tensor* b) {
  const Host hw(w), hb(b);
  const auto [mean, var] = row_moments(x.data(), x.size());
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-12) * hw.v[i] + (b ? hb.v[i] : 0.0);
  return y;
}

std::vector<double> lin_ref(const std::vector<double>& x, const ggml_tensor* w, const ggml_tensor* b) {
  const Host hw(w), hb(b);
  const size_t out = hb.v.size(), in = x.size();
  std::vector<double> y(out);
  for (size_t o = 0; o < out; ++o) {
    double acc = hb.v[o];
    for (size_t i = 0; i < in; ++i) acc += hw.v[o * in + i] * x[i];
    y[o] = acc;
  }
  return y;
}

Frames attention_ref(const Frames& x, const SanmBlockWeights& b, int d, int heads, int kernel) {
  const int t = static_cast<int>(x.size());
  Frames q(static_cast<size_t>(t)), v(static_cast<size_t>(t)), out(static_cast<size_t>(t));
  for (int i = 0; i < t; ++i) q[static_cast<size_t>(i)] = lin_ref(x[static_cast<size_t>(i)], b.qkv_w, b.qkv_b);
  const Host fsmn(b.fsmn_w);
  const size_t dd = static_cast<size_t>(d);
  const Frames att = reference_attention_rows(q, 0, q, dd, q, 2 * dd, d, heads);
  for (int i = 0; i < t; ++i) {
    std::vector<double> mem(dd, 0.0);
    for (int c = 0; c < d; ++c) {
      double acc = q[static_cast<size_t>(i)][static_cast<size_t>(2 * d + c)];
      for (int k = 0; k < kernel; ++k) {
        const int src = i + k - (kernel - 1) / 2;
        if (src >= 0 && src < t)
          acc +=
              fsmn.v[static_cast<size_t>(c * kernel + k)] * q[static_cast<size_t>(src)][static_cast<size_t>(2 * d + c)];
      }
      mem[static_cast<size_t>(c)] = acc;
    }
    out[static_cast<size_t>(i)] = lin_ref(att[static_cast<size_t>(i)], b.out_w, b.out_b);
    for (int c = 0; c < d; ++c) out[static_cast<size_t>(i)][static_cast<size_t>(c)] += mem[static_cast<size_t>(c)];
  }
  return out;
}

Frames block_ref(const Frames& x, const SanmBlockWeights& b, int d, int heads, int kernel, bool residual) {
  Frames n(x.size());
  for (size_t i = 0; i < x.size(); ++i) n[i] = ln_ref(x[i], b.norm_attn_w, b.norm_attn_b);
  Frames y = attention_ref(n, b, d, heads, kernel);
  for (size_t i = 0; i < x.size(); ++i) {
    if (residual)
      for (int c = 0; c < d; ++c) y[i][static_cast<size_t>(c)] += x[i][static_cast<size_t>(c)];
    auto h = lin_ref(ln_ref(y[i], b.norm_ffn_w, b.norm_ffn_b), b.fc1_w, b.fc1_b);
    for (double& e : h) e = std::max(e, 0.0);
    const auto f = lin_ref(h, b.fc2_w, b.fc2_b);
    for (int c = 0; c < d; ++c) y[i][static_cast<size_t>(c)] += f[static_cast<size_t>(c)];
  }
  return y;
}

Frames stack_ref(const Frames& x, const std::vector<float>& pe, const SanmStackWeights& w, int d, int heads, int k) {
  const size_t din = x[0].size();
  Frames e = x;
  for (size_t i = 0; i < e.size(); ++i)
    for (size_t c = 0; c < din; ++c) e[i][c] = e[i][c] * std::sqrt(static_cast<float>(d)) + pe[i * din + c];
  Frames y = block_ref(e, w.first, d, heads, k, false);
  for (const auto& b : w.encoders) y = block_ref(y, b, d, heads, k, true);
  for (auto& f : y) f = ln_ref(f, w.after_norm_w, w.after_norm_b);
  for (const auto& b : w.tp_encoders) y = block_ref(y, b, d, heads, k, true);
  for (auto& f : y) f = ln_ref(f, w.tp_norm_w, w.tp_norm_b);
  return y;
}

// The stack over B inputs of T frames (row i valid for lengths[i]), computed on the CPU.
std::vector<float> stack_graph(const SenseVoiceModel& m, const std::vector<float>& x, int t, int batch,
                               const std::vector<int32_t>& lengths, bool flash) {
  ggml_init_params ip{64 * 1024 * 1024, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const int din = m.hp.d_input;
  ggml_tensor* in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, din, t, batch);
  ggml_tensor* pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, din, t);
  SanmAttentionParams p;
  p.n_heads = m.hp.n_heads;
  p.d_model = m.hp.d_model;
  p.kernel_size = m.hp.kernel_size;
  p.use_flash = flash;
  const bool masks = batch > 1;
  if (masks) {
    p.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, 1, 1, batch);
    p.conv_pad_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, t, batch);
  }
  ggml_tensor* y = sanm_stack(ctx, in, pe, m.w.stack, p, nullptr);
  ggml_cgraph* g = ggml_new_graph_custom(ctx, 8192, false);
  ggml_build_forward_expand(g, y);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
  std::vector<float> table;
  sinusoidal_position_table(table, din, t);
  ggml_backend_tensor_set(pe, table.data(), 0, table.size() * sizeof(float));
  if (masks) {
    std::vector<float> a(static_cast<size_t>(t * batch)), c(a.size());
    mask_pad_fill_additive(a.data(), lengths.data(), t, batch);
    mask_pad_fill_multiplicative(c.data(), lengths.data(), t, batch);
    ggml_backend_tensor_set(p.attn_pad_mask, a.data(), 0, a.size() * sizeof(float));
    ggml_backend_tensor_set(p.conv_pad_mask, c.data(), 0, c.size() * sizeof(float));
  }
  EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
  const std::vector<float> out = tensor_floats(y);
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return out;
}

// Short inputs take the flash kernel's row-by-row path, 70 frames its tiled one; F16 weights (the kernel of
// the memory too) are converted on the way.
TEST(Sanm, StackMatchesPlainLoopsSingleFlashAndPadded) {
  const struct {
    ggml_type matrices;
    int t;
    double tol;
  } cases[] = {{GGML_TYPE_F32, 9, 1e-4}, {GGML_TYPE_F32, 70, 1e-4}, {GGML_TYPE_F16, 70, 5e-3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << ggml_type_name(c.matrices) << ", " << c.t << " frames");
    TempDir dir;
    TinySenseVoice s;
    s.d = 32;
    s.kernel = 5;
    s.blocks = 3;
    s.matrix_type = c.matrices;
    Loaded l;
    ASSERT_EQ(load(dir, s, l), TRANSCRIBE_OK);
    const SenseVoiceModel& m = l.m();
    if (c.matrices != GGML_TYPE_F32) {
      ASSERT_EQ(m.w.stack.first.fsmn_w->type, GGML_TYPE_F16);
    }
    const int t = c.t, din = m.hp.d_input, d = m.hp.d_model;
    const std::vector<float> x = vory::testing::random_floats(static_cast<size_t>(2 * t * din), 77, 0.5f);
    auto ref_of = [&](int item, int len) {
      Frames f(static_cast<size_t>(len), std::vector<double>(static_cast<size_t>(din)));
      for (int i = 0; i < len; ++i)
        for (int k = 0; k < din; ++k)
          f[static_cast<size_t>(i)][static_cast<size_t>(k)] = x[static_cast<size_t>((item * t + i) * din + k)];
      std::vector<float> pe;
      sinusoidal_position_table(pe, din, len);
      return stack_ref(f, pe, m.w.stack, d, m.hp.n_heads, m.hp.kernel_size);
    };
    auto worst = [&](const std::vector<float>& got, int item, const Frames& ref) {
      double w = 0;
      for (size_t i = 0; i < ref.size(); ++i)
        for (int k = 0; k < d; ++k)
          w = std::max(w, std::fabs(ref[i][static_cast<size_t>(k)] - got[(item * t + i) * d + k]));
      return w;
    };
    const Frames ref0 = ref_of(0, t), ref1 = ref_of(1, t - 3);
    const std::vector<float> first(x.begin(), x.begin() + t * din);
    EXPECT_LT(worst(stack_graph(m, first, t, 1, {t}, false), 0, ref0), c.tol);
    EXPECT_LT(worst(stack_graph(m, first, t, 1, {t}, true), 0, ref0), c.tol);
    const std::vector<float> padded = stack_graph(m, x, t, 2, {t, t - 3}, false);
    EXPECT_LT(worst(padded, 0, ref0), c.tol);
    EXPECT_LT(worst(padded, 1, ref1), c.tol) << "the padded frames reach no real frame";
  }
}

// ---- loading ----

TEST(SenseVoiceLoad, LoadsWithItsCapabilities) {
  TinySenseVoice s;
  s.tp_blocks = 0;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  transcribe_capabilities caps;
  ASSERT_EQ(read_capabilities(l.model, caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.max_audio_ms, 30000);
  EXPECT_EQ(caps.timestamps, 0);
  EXPECT_EQ(l.m().variant, "sensevoice-small");
  EXPECT_EQ(l.m().features & 0x28, 0x28u);
  EXPECT_EQ(l.m().frontend->n_fft, 512);
}

TEST(SenseVoiceLoad, RefusesBadFilesWithTheirMessages) {
  TempDir dir;
  const char* invalid = "sensevoice: encoder hparams invalid";
  const std::vector<FileEdit> edits = {
      {"one block", key_u32("stt.sensevoice.encoder.n_blocks", 1), invalid},
      {"even kernel", key_u32("stt.sensevoice.encoder.kernel_size", 10), invalid},
      {"heads", key_u32("stt.sensevoice.encoder.n_heads", 3),
       "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
      {"lfr", key_u32("stt.frontend.lfr_m", 6),
       "sensevoice: encoder d_input (56) must equal num_mels (8) × lfr_m (6) = 48"},
      {"zero hop", key_u32("stt.frontend.hop_length", 0), "sensevoice: frontend dimensions must be positive"},
      // The filterbank would take about 172 GB.
      {"huge window", key_u32("stt.frontend.win_length", 1u << 30),
       "sensevoice: stt.frontend.win_length = 1073741824 exceeds 65536"},
      {"attention", key_str("stt.sensevoice.encoder.attention_type", "SANM"),
       "sensevoice: unsupported attention type \"SANM\" (only \"sanm\" is implemented)"},
      {"frontend", key_str("stt.frontend.type", "mel"),
       "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
      {"window", key_str("stt.frontend.window", "Hamming"),
       "sensevoice: unsupported frontend window \"Hamming\" (only \"hamming\" is implemented)"},
      {"normalize", key_str("stt.frontend.normalize", "none"),
       "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
      {"fbank style", key_str("stt.frontend.fbank_style", "kaldi"),
       "sensevoice: unsupported fbank_style \"kaldi\" (only \"kaldi_htk\" is implemented)"},
      {"prefix row", key_u32("stt.sensevoice.special.woitn", 16),
       "sensevoice: special woitn row 16 out of range [0, 16)"},
      {"missing block", key_u32("stt.sensevoice.encoder.tp_blocks", 2), "enc.tp_encoders.1.norm_attn.weight"},
  };
  expect_each_refused([] { return sensevoice_builder(TinySenseVoice{}); }, edits, dir / "sv.gguf");
  for (int64_t rows : {15, 17}) {
    TinySenseVoice s;
    expect_refused(sensevoice_builder(s,
                                      [rows](TensorValues& t) {
                                        if (t.name != sn::kEmbed) return;
                                        t.shape[1] = rows;
                                        t.values.resize(static_cast<size_t>(t.shape[0] * rows));
                                      }),
                   dir / "e.gguf", "enc.embed.weight");
  }
}

// ---- result ----

TEST(SenseVoiceDecode, CollapsesTagsLanguageAndSpecialTokens) {
  LoadedInDir<Loaded> l(TinySenseVoice{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const int32_t v = l.m().hp.vocab_size;
  auto rows = [v](const std::vector<int32_t>& best) {
    std::vector<float> lp(best.size() * static_cast<size_t>(v), -10.0f);
    for (size_t f = 0; f < best.size(); ++f) lp[f * static_cast<size_t>(v) + static_cast<size_t>(best[f])] = 0.0f;
    return lp;
  };
  auto decode = [&](const std::vector<int32_t>& best, const char* lang, bool keep) {
    transcribe_run_params p = run_params();
    p.keep_special_tokens = keep ? 1 : 0;
    session_result_reset(&l.s());
    const auto lp = rows(best);
    return sensevoice::sensevoice_decode_result(&l.s(), &l.m(), &p, lp.data(), static_cast<int32_t>(best.size()), v,
                                                lang, 16000);
  };
  ASSERT_EQ(decode({5, 5, 0, 5, 7, 7}, nullptr, false), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().ids, (std::vector<int32_t>{5, 5, 7}));
  ASSERT_EQ(decode({0, 0, 0}, nullptr, false), TRANSCRIBE_OK);
  EXPECT_FALSE(l.s().has_result);
  EXPECT_TRUE(l.s().segments.empty());
  const std::vector<int32_t> tagged{vory::testing::kSenseVoiceEn,      0,
                                    vory::testing::kSenseVoiceNeutral, 0,
                                    vory::testing::kSenseVoiceThe,     vory::testing::kSenseVoiceCat};
  ASSERT_EQ(decode(tagged, "auto", false), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().language, "en");
  EXPECT_EQ(l.s().text, "the cat");
  EXPECT_EQ(l.s().raw_text, "<|en|><|NEUTRAL|> the cat");
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].end_ms, 1000);
  EXPECT_EQ(l.s().segments[0].n_tokens, 4);
  ASSERT_EQ(decode(tagged, "en", true), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().language, "") << "a requested language is not reported";
  EXPECT_EQ(l.s().text, "<|en|><|NEUTRAL|> the cat");
  ASSERT_EQ(decode({vory::testing::kSenseVoiceThe, vory::testing::kSenseVoiceEn}, nullptr, false), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().language, "") << "the first token is no tag";
}

TEST(SenseVoiceDecode, LanguageTextChoosesThePrefixRow) {
  sensevoice::SenseVoiceHparams hp;
  hp.lang_auto = 0;
  hp.lang_zh = 3;
  hp.lang_en = 4;
  hp.lang_nospeech = 13;
  for (const auto& [lang, row] : std::vector<std::pair<const char*, int32_t>>{
           {nullptr, 0}, {"", 0}, {"auto", 0}, {"en", 4}, {"EN", 0}, {"zh", 3}, {"nospeech", 13}, {"de", 0}})
    EXPECT_EQ(sensevoice::sensevoice_language_token(hp, lang), row) << (lang ? lang : "null");
}

// ---- runs ----

TEST(SenseVoiceRun, ScriptedHeadsAndShortAudio) {
  TinySenseVoice s;
  s.favour = vory::testing::kSenseVoiceAllBlank;
  LoadedInDir<Loaded> blank(s);
  ASSERT_EQ(blank.status, TRANSCRIBE_OK);
  ASSERT_EQ(run(blank, noise(16000)), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(blank.session), "");
  s.favour = vory::testing::kSenseVoiceThe;
  LoadedInDir<Loaded> one(s);
  ASSERT_EQ(one.status, TRANSCRIBE_OK);
  ASSERT_EQ(run(one, noise(16000)), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_text(one.session), "the");
  EXPECT_EQ(transcribe_result_segment_count(one.session), 1);
  LogCapture log;
  EXPECT_EQ(run(one, noise(399)), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)"));
}

TEST(SenseVoiceRun, WarnsBeyondThirtySeconds) {
  TinySenseVoice s;
  s.favour = vory::testing::kSenseVoiceThe;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  for (const auto& [n, warned] : std::vector<std::pair<int64_t, bool>>{{480001, false}, {480016, true}}) {
    LogCapture log;
    ASSERT_EQ(run(l, noise(n)), TRANSCRIBE_OK);
    EXPECT_EQ(log.contains_at(kLogWarn, "beyond the ~30 s window"), warned) << n;
  }
}

TEST(SenseVoiceRun, PaddedBatchGivesEachUtteranceItsSingleRunTokens) {
  LoadedInDir<Loaded> l(TinySenseVoice{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> items{noise(16000, 1), noise(9000, 2), noise(16000, 3)};
  std::vector<std::vector<int32_t>> single;
  for (const auto& it : items) {
    ASSERT_EQ(run(l, it), TRANSCRIBE_OK);
    single.push_back(l.s().ids);
  }
  auto [pcm, n] = batch_input(items);
  const transcribe_run_params p = run_params();
  ASSERT_EQ(transcribe_run_batch(l.session, pcm.data(), n.data(), 3, &p), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<int32_t> ids;
    for (const TokenEntry& t : l.s().batch_results[i].tokens) ids.push_back(t.id);
    EXPECT_EQ(ids, single[i]) << i;
  }
  n[1] = 300;  // shorter than a window: every utterance runs alone
  l.s().batch_results.clear();
  ASSERT_EQ(transcribe_run_batch(l.session, pcm.data(), n.data(), 3, &p), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(l.s().batch_results[2].status, TRANSCRIBE_OK);
}

}  // namespace
}  // namespace transcribe::test
