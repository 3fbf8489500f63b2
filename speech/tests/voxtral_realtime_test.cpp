// The realtime voxtral family: key and tensor refusals, graph argument checks, the delay table against a
// host computation, offline runs with and without speculation, batched runs against single runs, and the
// stream with its extension record, on tiny generated models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "dump.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/tensor_names.h"
#include "names/voxtral_realtime_names.h"
#include "test_support.h"
#include "vory/testing/voxtral_realtime_model_builders.h"

namespace transcribe::test {
namespace {

namespace an = audio_lm_names;
namespace cl = causal_lm_names;
namespace vr = voxtral_realtime_names;

using namespace transcribe::voxtral_realtime;
using vory::testing::kTinyVrEos;
using vory::testing::kTinyVrHello;
using vory::testing::TinyVoxtralRealtime;
using vory::testing::voxtral_realtime_builder;

struct Loaded : FamilySession<Model, Session> {
  transcribe_status new_session(int32_t kv_type = 0) { return open_session(2, kv_type); }
};

int load(const TempDir& dir, const GgufBuilder& b, Loaded& out) { return load_session(dir / "vr.gguf", b, out, 2); }

TinyVoxtralRealtime steered(int32_t token, bool once) {
  TinyVoxtralRealtime s;
  s.steer = token;
  s.once = once;
  return s;
}

std::vector<float> noise(int32_t n, uint32_t seed = 5) { return noisy_sine(n, seed, 0.3f, 0.03f, 0.1f); }

transcribe_run_params run_params(int32_t speculative = -1) {
  transcribe_run_params p = default_run_params();
  p.speculative_tokens = speculative;
  return p;
}

struct RunOut {
  int status;
  std::string text, raw;
};

RunOut run(Loaded& l, const std::vector<float>& pcm, int32_t speculative = -1) {
  const transcribe_run_params p = run_params(speculative);
  const int st = transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  return {st, transcribe_result_text(l.session), transcribe_result_raw_text(l.session)};
}

TEST(VoxtralRealtimeLoad, RefusesBadHyperParameters) {
  TempDir dir;
  const std::string e = "stt.voxtral_realtime.encoder.", p = "stt.voxtral_realtime.projector.",
                    d = "stt.voxtral_realtime.decoder.";
  const std::vector<FileEdit> edits{
      {"zero encoder window", [&](GgufBuilder& b) { b.set_u32(e + "sliding_window", 0); },
       "voxtral_realtime: encoder hparams must be positive"},
      {"encoder kv heads", [&](GgufBuilder& b) { b.set_u32(e + "n_kv_heads", 1); },
       "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
      {"projector width", [&](GgufBuilder& b) { b.set_u32(p + "input_dim", 31); },
       "voxtral_realtime: projector input_dim (31) != enc_d_model*downsample (32)"},
      {"zero decoder heads", [&](GgufBuilder& b) { b.set_u32(d + "n_heads", 0); },
       "voxtral_realtime: decoder hparams must be positive"},
      {"heads not divisible", [&](GgufBuilder& b) { b.set_u32(d + "n_kv_heads", 3); },
       "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
      {"untied head", [&](GgufBuilder& b) { b.set_bool(d + "tie_word_embeddings", false); },
       "voxtral_realtime: decoder expects tied lm_head"},
      {"decoder act", [&](GgufBuilder& b) { b.set_string(d + "hidden_act", "SiLU"); },
       "voxtral_realtime: unsupported decoder hidden_act \"SiLU\""},
      {"encoder act", [&](GgufBuilder& b) { b.set_string(e + "hidden_act", "gelu"); },
       "voxtral_realtime: unsupported encoder hidden_act \"gelu\""},
      {"projector act", [&](GgufBuilder& b) { b.set_string(p + "hidden_act", "silu"); },
       "voxtral_realtime: unsupported projector hidden_act \"silu\""},
      {"time embed dim", [&](GgufBuilder& b) { b.set_u32("stt.voxtral_realtime.time.embed_dim", 30); },
       "voxtral_realtime: time_embed_dim (30) != dec_hidden (32)"},
      {"front end", [&](GgufBuilder& b) { b.set_string("stt.frontend.type", "raw"); },
       "voxtral_realtime: unsupported frontend type \"raw\""},
      {"pad id type", [&](GgufBuilder& b) { b.set_string("stt.voxtral_realtime.streaming_pad_token_id", "x"); },
       "voxtral_realtime: streaming_pad_token_id wrong type"},
      {"vocab size", [&](GgufBuilder& b) { b.set_u32(d + "vocab_size", 259); },
       "voxtral_realtime: tokenizer vocab (260) != decoder vocab_size (259)"},
      {"missing key", [&](GgufBuilder& b) { b.remove_key(d + "sliding_window"); }, "sliding_window"},
      {"no start token", [&](GgufBuilder& b) { b.remove_key("tokenizer.ggml.bos_token_id"); },
       "voxtral_realtime: tokenizer missing bos/eos id"},
      {"no end token", [&](GgufBuilder& b) { b.remove_key("tokenizer.ggml.eos_token_id"); },
       "voxtral_realtime: tokenizer missing bos/eos id"},
      // The pad id indexes the token embedding: the vocabulary size is one past the last row.
      {"pad id past vocabulary", [&](GgufBuilder& b) { b.set_u32("stt.voxtral_realtime.streaming_pad_token_id", 260); },
       "voxtral_realtime: invalid streaming_pad token id"},
      {"zero audio token length", [&](GgufBuilder& b) { b.set_u32(p + "audio_length_per_tok", 0); },
       "voxtral_realtime: audio token length must be positive"},
      // Counts are signed 32-bit values, and the stream divides by the downsample factor and sizes its caches
      // from the windows.
      {"count past 32 bits", [&](GgufBuilder& b) { b.set_u32(p + "downsample_factor", 0x80000000u); },
       "voxtral_realtime: stt.voxtral_realtime.projector.downsample_factor (2147483648) does not fit 32 bits"},
      {"zero downsample",
       [&](GgufBuilder& b) {
         b.set_u32(p + "downsample_factor", 0);
         b.set_u32(p + "input_dim", 0);
       },
       "voxtral_realtime: projector downsample_factor (0) must be positive"},
      {"encoder window and chunk past 32 bits",
       [&](GgufBuilder& b) { b.set_u32(e + "sliding_window", 0x7fffffffu - 511); },
       "voxtral_realtime: encoder sliding_window (2147483136) plus a 512-position chunk does not fit 32 bits"},
      {"encoder cache past 63 bits",
       [&](GgufBuilder& b) {
         b.set_u32(e + "sliding_window", 0x7fffffffu - 512);
         b.set_u32(e + "n_heads", 65536);
         b.set_u32(e + "n_kv_heads", 65536);
         b.set_u32(e + "head_dim", 65536);
       },
       "voxtral_realtime: encoder sliding_window (2147483135) sizes a key/value cache past 63 bits"},
      {"zero decoder window", [&](GgufBuilder& b) { b.set_u32(d + "sliding_window", 0); },
       "voxtral_realtime: decoder sliding_window (0) must be positive"},
      {"zero position cap", [&](GgufBuilder& b) { b.set_u32(d + "max_position_embeddings", 0); },
       "voxtral_realtime: decoder max_position_embeddings (0) must be positive"},
      {"decoder ring past 63 bits",
       [&](GgufBuilder& b) {
         b.set_u32(d + "sliding_window", 0x7fffffffu);
         b.set_u32(d + "head_dim", 0x7fffffffu);
       },
       "voxtral_realtime: decoder sliding_window (2147483647) sizes a key/value cache past 63 bits"},
  };
  expect_each_refused([] { return voxtral_realtime_builder(TinyVoxtralRealtime{}); }, edits, dir / "bad.gguf");
}

TEST(VoxtralRealtimeLoad, RefusesTensorTypesOutsideTheTable) {
  TempDir dir;
  struct Case {
    std::string name;
    ggml_type type;
    const char* message;
  };
  for (const Case& c :
       {Case{layer_tensor_name(cl::kLayers, 0, cl::kUp), GGML_TYPE_F16, "dec ffn gate/up dtype mismatch at layer 0"},
        Case{layer_tensor_name(an::kBlocks, 0, cl::kUp), GGML_TYPE_F16, "enc ffn gate/up dtype mismatch at layer 0"},
        Case{layer_tensor_name(an::kConv, 0, an::kBias), GGML_TYPE_F16, "enc.conv.0.bias"},
        Case{layer_tensor_name(an::kConv, 1, an::kWeight), GGML_TYPE_BF16, "enc.conv.1.weight"}}) {
    SCOPED_TRACE(c.name);
    const GgufBuilder b = voxtral_realtime_builder(TinyVoxtralRealtime{}, [&](TensorValues& t) {
      if (t.name == c.name) t.type = c.type;
    });
    expect_refused(b, dir / "bad.gguf", c.message);
  }
}

TEST(VoxtralRealtimeLoad, DefaultsAndAcceptedSpellings) {
  GgufBuilder b = voxtral_realtime_builder(TinyVoxtralRealtime{});
  b.remove_key("stt.voxtral_realtime.decoder.tie_word_embeddings");
  b.set_string("stt.voxtral_realtime.encoder.hidden_act", "swish");
  LoadedInDir<Loaded> l(b);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.m().variant, "voxtral-mini-4b-realtime-2602");
  EXPECT_EQ(l.m().prompt_ids[1], vory::testing::kTinyVrPad);
  EXPECT_EQ(l.m().prompt_ids[3], 32);
  transcribe_capabilities caps{};
  caps.struct_size = sizeof caps;
  ASSERT_EQ(transcribe_model_capabilities(l.model, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.streaming, 1);
  EXPECT_EQ(caps.pad0, 1);
  EXPECT_EQ(caps.timestamps, 0);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.max_audio_ms, 0);
  EXPECT_EQ(l.s().dec_kv.k->type, GGML_TYPE_F16);
  ASSERT_EQ(l.new_session(1), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().dec_kv.k->type, GGML_TYPE_F32);

  GgufBuilder no_pad = voxtral_realtime_builder(TinyVoxtralRealtime{});
  no_pad.remove_key("stt.voxtral_realtime.streaming_pad_token_id");
  LoadedInDir<Loaded> l2(no_pad);
  ASSERT_EQ(l2.status, TRANSCRIBE_OK);
  EXPECT_EQ(l2.m().prompt_ids[1], 32);
}

// Graph builders refuse bad geometry without building anything.
TEST(VoxtralRealtimeGraph, BuildersRefuseBadArguments) {
  LoadedInDir<Loaded> l(voxtral_realtime_builder(TinyVoxtralRealtime{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const Model& m = l.m();
  ggml_init_params ip{64u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  LogCapture logs;
  EXPECT_EQ(voxtral_realtime_build_encoder(ctx, m.weights, m.hparams, 4, false).graph, nullptr);
  EXPECT_TRUE(logs.contains("voxtral_realtime encoder: invalid n_mel_frames=4"));
  // 5 frames give T_enc 2: one token at ds 2.
  EXPECT_NE(voxtral_realtime_build_encoder(ctx, m.weights, m.hparams, 5, false).graph, nullptr);
  for (int32_t n : {1, 3, 0})
    EXPECT_EQ(voxtral_realtime_build_embedder_chunk(ctx, m.weights, m.hparams, n).graph, nullptr);
  EmbedderChunkGraph one = voxtral_realtime_build_embedder_chunk(ctx, m.weights, m.hparams, 2);
  ASSERT_NE(one.graph, nullptr);
  EXPECT_EQ(one.n_out, 1);
  KvCache enc;
  ASSERT_TRUE(kv_init(enc, m.primary_backend, 64, m.hparams.enc_head_dim, m.hparams.enc_n_heads, m.hparams.enc_n_layers,
                      kKvTypeF32));
  logs.clear();
  EXPECT_EQ(voxtral_realtime_build_encoder_chunk(ctx, m.weights, m.hparams, enc, 3, 0, 0, 3, false).graph, nullptr);
  EXPECT_TRUE(logs.contains("(n_new=3 write_slot=0 read_start=0 read_len=3 n_ctx=64)"));
  EXPECT_EQ(voxtral_realtime_build_encoder_chunk(ctx, m.weights, m.hparams, enc, 4, 62, 0, 4, false).graph, nullptr);
  EXPECT_NE(voxtral_realtime_build_encoder_chunk(ctx, m.weights, m.hparams, enc, 4, 60, 50, 14, false).graph, nullptr);
  const KvCache& dec = l.s().dec_kv;
  EXPECT_EQ(
      voxtral_realtime_build_prefill(ctx, m.weights, m.hparams, dec, nullptr, dec.capacity + 1, true, false).graph,
      nullptr);
  EXPECT_NE(voxtral_realtime_build_prefill(ctx, m.weights, m.hparams, dec, nullptr, 8, true, false).graph, nullptr);
  KvCache two;
  ASSERT_TRUE(kv_init_batched(two, m.primary_backend, 64, m.hparams.dec_head_dim, m.hparams.dec_n_kv_heads,
                              m.hparams.dec_n_layers, kKvTypeF16, 2));
  EXPECT_EQ(voxtral_realtime_build_prefill_batched(ctx, m.weights, m.hparams, two, nullptr, 8, 2, false).graph,
            nullptr);
  EXPECT_EQ(voxtral_realtime_build_step_batched(ctx, m.weights, m.hparams, two, nullptr, 8, 2, false).graph, nullptr);
  EXPECT_NE(voxtral_realtime_build_step_batched(ctx, m.weights, m.hparams, two, nullptr, 8, 2, true).graph, nullptr);
  EXPECT_EQ(voxtral_realtime_build_step_batched(ctx, m.weights, m.hparams, two, nullptr, 8, 3, true).graph, nullptr);
  EXPECT_EQ(voxtral_realtime_build_verify(ctx, m.weights, m.hparams, dec, nullptr, 0, 8, true).graph, nullptr);
  causal_lm_kv_free_batched(two);
  causal_lm_kv_free(enc);
  ggml_free(ctx);
}

// The encoder and projector of a whole clip as plain loops over the file's weights: the causal convolutions
// (two frames of left padding, then one at stride 2), pre-norm layers of rotary (NEOX) sliding-window
// attention and a SwiGLU feed-forward, the final norm and the projector over `downsample` stacked frames.
struct EncoderReference {
  std::map<std::string, std::vector<float>> w;
  TinyVoxtralRealtime s;
  explicit EncoderReference(const TinyVoxtralRealtime& spec) : s(spec) {
    vory::testing::voxtral_realtime_tensors(s, [&](TensorValues t) { w[t.name] = t.values; });
  }
  // x [T][in] -> [T][out]; the weight is [out][in].
  std::vector<float> linear(const std::vector<float>& x, int64_t in, const std::string& wn,
                            const std::string& bn = {}) const {
    return reference_linear(x, in, w.at(wn), bn.empty() ? nullptr : &w.at(bn));
  }
  std::vector<float> rms(std::vector<float> x, int64_t d, const std::string& wn) const {
    for (size_t t = 0; t < x.size() / static_cast<size_t>(d); ++t) {
      double ss = 0;
      for (int64_t i = 0; i < d; ++i) ss += double(x[t * d + i]) * x[t * d + i];
      const double scale = 1.0 / std::sqrt(ss / static_cast<double>(d) + 1e-5);
      for (int64_t i = 0; i < d; ++i) x[t * d + i] = static_cast<float>(x[t * d + i] * scale * w.at(wn)[i]);
    }
    return x;
  }
  // Kernel 3 with `pad` frames of zeros before the input: [T][cin] -> [T'][cout], GELU after the bias.
  std::vector<float> causal_conv(const std::vector<float>& x, int64_t cin, int stride, int pad,
                                 const std::string& n) const {
    return reference_conv3_gelu(x, cin, w.at(n + ".weight"), w.at(n + ".bias"), stride, pad, 0);
  }
  // mel [F][mels] -> audio tokens [n_tok][hidden]
  std::vector<float> encode(const std::vector<float>& mel) const {
    const int64_t D = s.d, H = s.heads, hd = D / H;
    std::vector<float> x = causal_conv(causal_conv(mel, s.mels, 1, 2, "enc.conv.0"), D, 2, 1, "enc.conv.1");
    const int64_t T = static_cast<int64_t>(x.size()) / D;
    for (int32_t l = 0; l < s.enc_layers; ++l) {
      const std::string p = layer_tensor_name(an::kBlocks, l, "");
      const std::vector<float> y = rms(x, D, p + an::kNormAttnW);
      std::vector<float> q = linear(y, D, p + an::kQW, p + an::kQB);
      std::vector<float> k = linear(y, D, p + an::kKW);
      const std::vector<float> v = linear(y, D, p + an::kVW, p + an::kVB);
      reference_rope_neox(q, H, hd, 1000000.0);
      reference_rope_neox(k, H, hd, 1000000.0);
      const std::vector<float> a = reference_attention(q, k, v, D, H, s.window);
      const std::vector<float> o = linear(a, D, p + an::kOutW, p + an::kOutB);
      for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
      const std::vector<float> z = rms(x, D, p + an::kNormFfnW);
      std::vector<float> g = linear(z, D, p + cl::kGate);
      const std::vector<float> u = linear(z, D, p + cl::kUp);
      for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
      const std::vector<float> f = linear(g, s.ffn, p + cl::kDown, p + vr::kDownB);
      for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
    }
    x = rms(x, D, an::kFinalNormW);
    const int64_t tokens = T / s.downsample;
    x.resize(static_cast<size_t>(tokens * s.downsample * D));  // frames laid side by side, ds per token
    std::vector<float> h = linear(x, D * s.downsample, an::kProj1);
    for (float& e : h) e = gelu_erf(e);
    return linear(h, s.hidden, an::kProj2);
  }
};

// The clip encoder against the loops with a window shorter than the clip, so the sliding mask closes keys;
// flash and plain attention alike (1e-2 of the largest value: the convolutions unfold in F16).
TEST(VoxtralRealtimeGraph, ClipEncoderAndProjectorMatchPlainLoops) {
  TinyVoxtralRealtime s;
  s.enc_layers = 2;
  s.window = 8;
  LoadedInDir<Loaded> l(voxtral_realtime_builder(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  Session& vs = l.s();
  const Model& m = l.m();
  const int32_t F = 44;  // 22 encoder frames, 11 audio tokens
  std::mt19937 gen(17);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> mel(static_cast<size_t>(F) * s.mels);
  for (float& v : mel) v = nd(gen);
  const std::vector<float> want = EncoderReference(s).encode(mel);
  ASSERT_EQ(want.size(), 11u * static_cast<size_t>(s.hidden));
  float scale = 1.0f;
  for (float v : want) scale = std::max(scale, std::fabs(v));
  for (const bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    ASSERT_EQ(session_compute_ctx_reset(&vs, 64), TRANSCRIBE_OK);
    EncoderGraph g = voxtral_realtime_build_encoder(vs.graph_ctx, m.weights, m.hparams, F, flash);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_EQ(voxtral_realtime_graph_alloc(&vs, m, g.graph, nullptr, 1, F), TRANSCRIBE_OK);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
    for (int32_t i = 0; i < g.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask;
    voxtral_realtime_window_mask(mask, g.t_enc, g.t_enc, 0, 0, s.window);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_EQ(ggml_backend_sched_graph_compute(vs.sched, g.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> got = tensor_floats(g.out);
    ASSERT_EQ(got.size(), want.size());
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LT(worst / scale, 1e-2f);
  }
}

// The delay table against a plain host computation (F32 weights; tolerance 1e-4 relative).
TEST(VoxtralRealtimeRun, AdaTableMatchesHostComputation) {
  TinyVoxtralRealtime s;
  s.dec_layers = 2;
  LoadedInDir<Loaded> l(voxtral_realtime_builder(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const Model& m = l.m();
  ASSERT_EQ(voxtral_realtime_update_ada_scale(&l.s(), m, 7), TRANSCRIBE_OK);
  const std::vector<float> table = tensor_floats(l.s().ada_table);
  const int32_t E = s.hidden, A = s.ada_hidden, half = E / 2;
  const std::vector<float> inv = tensor_floats(m.weights.time_inv_freq);
  std::vector<double> e(static_cast<size_t>(E), 0.0);
  for (int32_t i = 0; i < half; ++i) {
    e[static_cast<size_t>(i)] = static_cast<float>(std::cos(7.0 * inv[static_cast<size_t>(i)]));
    e[static_cast<size_t>(half + i)] = static_cast<float>(std::sin(7.0 * inv[static_cast<size_t>(i)]));
  }
  for (int32_t layer = 0; layer < 2; ++layer) {
    const DecoderLayer& dl = m.weights.dec_layers[static_cast<size_t>(layer)];
    const std::vector<float> w1 = tensor_floats(dl.ada1), w2 = tensor_floats(dl.ada2),
                             norm = tensor_floats(dl.norm_ffn);
    std::vector<double> h(static_cast<size_t>(A));
    for (int32_t a = 0; a < A; ++a) {
      double acc = 0;
      for (int32_t j = 0; j < E; ++j) acc += w1[static_cast<size_t>(a) * E + j] * e[static_cast<size_t>(j)];
      h[static_cast<size_t>(a)] = gelu_erf(static_cast<float>(acc));
    }
    for (int32_t j = 0; j < E; ++j) {
      double acc = 0;
      for (int32_t a = 0; a < A; ++a) acc += w2[static_cast<size_t>(j) * A + a] * h[static_cast<size_t>(a)];
      const double want = (1.0 + acc) * norm[static_cast<size_t>(j)];
      EXPECT_NEAR(table[static_cast<size_t>(layer) * E + j], want, 1e-4 * std::max(1.0, std::fabs(want)));
    }
  }
  // Built once per delay: the same delay keeps the table.
  ggml_tensor* before = l.s().ada_table;
  ASSERT_EQ(voxtral_realtime_update_ada_scale(&l.s(), m, 7), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().ada_table, before);
}

TEST(VoxtralRealtimeRun, SteeredModelsGiveTheirKnownOutput) {
  LoadedInDir<Loaded> hello(voxtral_realtime_builder(steered(kTinyVrHello, true)));
  ASSERT_EQ(hello.status, TRANSCRIBE_OK);
  for (int32_t spec : {-1, 0, 3}) {
    SCOPED_TRACE(spec);
    const RunOut r = run(hello, noise(16000), spec);
    EXPECT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(r.text, "hello");
    ASSERT_EQ(transcribe_result_segment_count(hello.session), 1);
    transcribe_segment_info seg{};
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_result_segment(hello.session, 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.end_ms, 1000);
  }
  LoadedInDir<Loaded> eos(voxtral_realtime_builder(steered(kTinyVrEos, false)));
  ASSERT_EQ(eos.status, TRANSCRIBE_OK);
  const RunOut r = run(eos, noise(8000));
  EXPECT_EQ(r.status, TRANSCRIBE_OK);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.raw, "</s>");
}

// Speculation only changes how many positions a pass commits: on a random model every setting gives the
// greedy tokens, also for clips whose end falls inside a verify pass.
TEST(VoxtralRealtimeRun, SpeculationGivesGreedyTokens) {
  LoadedInDir<Loaded> l(voxtral_realtime_builder(TinyVoxtralRealtime{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  for (int32_t n : {4000, 9000, 12321}) {
    SCOPED_TRACE(n);
    const std::vector<float> pcm = noise(n, static_cast<uint32_t>(n));
    const RunOut greedy = run(l, pcm, 0);
    ASSERT_EQ(greedy.status, TRANSCRIBE_OK);
    EXPECT_FALSE(greedy.raw.empty());
    for (int32_t spec : {-1, 2, 8, 20}) EXPECT_EQ(run(l, pcm, spec).raw, greedy.raw) << spec;
  }
}

// A dumped run feeds its prompt and output back through the decoder in one pass over every audio position
// and writes that pass's taps and the logits of positions P - 1 and P + 7; the result is the plain run's.
TEST(VoxtralRealtimeRun, ADumpedRunWritesTheTailForwardPass) {
  TempDir dir, dumps;
  TinyVoxtralRealtime t = steered(kTinyVrHello, true);
  t.dec_layers = 3;
  Loaded l;
  ASSERT_EQ(load(dir, voxtral_realtime_builder(t), l), TRANSCRIBE_OK);
  const RunOut plain = run(l, noise(16000));
  ASSERT_EQ(plain.status, TRANSCRIBE_OK);
  {
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
    dump_reset_for_testing();
    testing::internal::CaptureStderr();  // the dumping line
    const RunOut dumped = run(l, noise(16000));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dumped.status, plain.status);
    EXPECT_EQ(dumped.text, plain.text);
  }
  dump_reset_for_testing();
  dump_init_from_env();
  ASSERT_FALSE(dump_enabled());
  auto floats = [&](const char* name) -> int64_t {
    const auto f = dumps / (std::string(name) + ".f32");
    return std::filesystem::exists(f) ? static_cast<int64_t>(std::filesystem::file_size(f) / sizeof(float)) : -1;
  };
  const int64_t n_audio = floats("dec.token_emb") / t.hidden;
  EXPECT_GT(n_audio, static_cast<int64_t>(voxtral_realtime_prompt(l.m(), kOfflineDelay).size()) + 8);
  for (const char* name :
       {"dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.block.2.out", "dec.out_before_head"})
    EXPECT_EQ(floats(name), n_audio * t.hidden) << name;
  const int64_t vocab = l.m().hparams.vocab_size;
  EXPECT_EQ(floats("dec.logits_raw"), vocab);
  EXPECT_EQ(floats("dec.logits_raw.gen8"), vocab);
}

TEST(VoxtralRealtimeRun, RefusesClipsPastThePositionCap) {
  TinyVoxtralRealtime s;
  s.max_positions = 100;
  LoadedInDir<Loaded> l(voxtral_realtime_builder(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  LogCapture logs;
  EXPECT_EQ(run(l, noise(32000)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(logs.contains("> model max 100 (dec_max_position"));
  EXPECT_EQ(run(l, noise(4000)).status, TRANSCRIBE_OK);
}

TEST(VoxtralRealtimeBatch, EqualsSingleRuns) {
  TinyVoxtralRealtime s;
  s.max_positions = 200;
  LoadedInDir<Loaded> l(voxtral_realtime_builder(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> clips{noise(6000, 1), noise(11000, 2), {}, noise(3000, 3), noise(96000, 4)};
  std::vector<std::string> single;
  for (const auto& c : clips) single.push_back(c.empty() ? "" : run(l, c, 0).raw);
  auto [ptrs, counts] = batch_input(clips);
  const transcribe_run_params p = run_params();
  ASSERT_EQ(transcribe_run_batch(l.session, ptrs.data(), counts.data(), static_cast<int32_t>(clips.size()), &p),
            TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_batch_result_count(l.session), 5);
  for (int32_t i : {0, 1, 3}) {
    EXPECT_EQ(transcribe_batch_result_status(l.session, i), TRANSCRIBE_OK) << i;
    EXPECT_EQ(transcribe_batch_result_raw_text(l.session, i), single[static_cast<size_t>(i)]) << i;
  }
  EXPECT_EQ(transcribe_batch_result_status(l.session, 2), TRANSCRIBE_ERR_INVALID_ARG);
  // 6 s is more audio tokens than the 200-position cap.
  EXPECT_EQ(transcribe_batch_result_status(l.session, 4), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

// ---- streams ----

transcribe_voxtral_realtime_stream_ext ext(int32_t delay, int32_t interval) {
  transcribe_voxtral_realtime_stream_ext e{};
  transcribe_voxtral_realtime_stream_ext_init(&e);
  e.num_delay_tokens = delay;
  e.step_interval_ms = interval;
  return e;
}

transcribe_status begin(Loaded& l, const void* e) {
  transcribe_stream_params sp{};
  transcribe_session_params_init(&sp);
  sp.ext = e;
  const transcribe_run_params p = run_params();
  return transcribe_stream_begin(l.session, &p, &sp);
}

transcribe_stream_update update() {
  transcribe_stream_update u{};
  transcribe_segment_init(&u);
  return u;
}

std::string stream_text(Loaded& l) { return stream_texts(l.session).text; }

struct Fed {
  int32_t revision;
  StreamTexts texts;
};

// Feeds `pcm` in pieces of `chunk` samples; the revision and the stream texts after each feed.
std::vector<Fed> feed_all(Loaded& l, const std::vector<float>& pcm, int32_t chunk) {
  std::vector<Fed> fed;
  for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(chunk)) {
    const auto n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(chunk), pcm.size() - at));
    transcribe_stream_update u = update();
    EXPECT_EQ(transcribe_stream_feed(l.session, pcm.data() + at, n, &u), TRANSCRIBE_OK);
    fed.push_back({u.revision, stream_texts(l.session)});
  }
  return fed;
}

TEST(VoxtralRealtimeStream, ExtensionRecordChecks) {
  LoadedInDir<Loaded> l(voxtral_realtime_builder(steered(kTinyVrHello, true)));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  struct Case {
    const char* what;
    transcribe_voxtral_realtime_stream_ext e;
    int status;
  };
  auto sized = [](uint64_t size) {
    transcribe_voxtral_realtime_stream_ext e = ext(-1, -1);
    e.struct_size = size;
    return e;
  };
  transcribe_voxtral_realtime_stream_ext foreign = ext(-1, -1);
  foreign.tag = TRANSCRIBE_TAG('M', 'S', 'S', 'T');
  const Case cases[] = {
      {"size 0", sized(0), TRANSCRIBE_ERR_STRUCT_SIZE},
      {"size 16", sized(16), TRANSCRIBE_ERR_STRUCT_SIZE},
      {"size 23", sized(23), TRANSCRIBE_ERR_STRUCT_SIZE},
      {"foreign tag", foreign, TRANSCRIBE_ERR_INVALID_ARG},
      {"delay 0", ext(0, -1), TRANSCRIBE_ERR_INVALID_ARG},
      {"delay 16", ext(16, -1), TRANSCRIBE_ERR_INVALID_ARG},
      {"delay -2", ext(-2, -1), TRANSCRIBE_ERR_INVALID_ARG},
      {"interval -2", ext(-1, -2), TRANSCRIBE_ERR_INVALID_ARG},
      {"delay 15", ext(15, -1), TRANSCRIBE_OK},
      {"delay 30", ext(30, 0), TRANSCRIBE_OK},
      {"defaults", ext(-1, -1), TRANSCRIBE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(begin(l, &c.e), c.status);
    transcribe_stream_reset(l.session);
  }
  EXPECT_EQ(begin(l, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().delay_tokens, 6);  // the model's default
  EXPECT_EQ(l.s().step_interval_ms, 1000);
  EXPECT_EQ(begin(l, nullptr), TRANSCRIBE_ERR_INVALID_ARG);  // a stream is active
  const float nan = std::nanf("");
  EXPECT_EQ(transcribe_stream_feed(l.session, &nan, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(transcribe_stream_feed(l.session, nullptr, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(VoxtralRealtimeStream, StreamsTheKnownOutput) {
  LoadedInDir<Loaded> l(voxtral_realtime_builder(steered(kTinyVrHello, true)));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const transcribe_voxtral_realtime_stream_ext e = ext(-1, 0);
  ASSERT_EQ(begin(l, &e), TRANSCRIBE_OK);
  // Delay 6: nothing is decoded before 39 audio tokens (32 of them silence), about 0.28 s of audio here.
  transcribe_stream_update u = update();
  const std::vector<float> pcm = noise(32000);
  ASSERT_EQ(transcribe_stream_feed(l.session, pcm.data(), 1600, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.audio_ms, 100);
  EXPECT_FALSE(l.s().prefilled);
  const std::vector<Fed> fed = feed_all(l, std::vector<float>(pcm.begin() + 1600, pcm.end()), 1600);
  EXPECT_TRUE(l.s().prefilled);
  EXPECT_EQ(stream_text(l), "hello");
  EXPECT_GE(fed.back().revision, 1);
  // The text shows as a tentative tail at once, and is committed only after three feeds have agreed on it.
  const auto first = std::find_if(fed.begin(), fed.end(), [](const Fed& f) { return !f.texts.text.empty(); });
  ASSERT_GE(std::distance(first, fed.end()), 3);
  for (auto f = first; f != fed.end(); ++f) {
    SCOPED_TRACE(f - fed.begin());
    EXPECT_EQ(f->texts.committed + f->texts.tentative, "hello");
    const bool agreed = f - first >= 2;
    EXPECT_EQ(f->texts.committed, agreed ? "hello" : "");
    EXPECT_EQ(f->texts.tentative, agreed ? "" : "hello");
  }
  // Memory stays bounded: samples and audio tokens already consumed are gone, also after end-of-stream.
  EXPECT_TRUE(l.s().ended);
  EXPECT_LT(l.s().pcm.size(), 4000u);
  EXPECT_LE(l.s().stream_embeds.size(), static_cast<size_t>(8 * 32));
  u = update();
  ASSERT_EQ(transcribe_stream_finalize(l.session, &u), TRANSCRIBE_OK);
  EXPECT_TRUE(u.changed);
  EXPECT_EQ(u.audio_ms, 2000);
  EXPECT_EQ(u.committed_ms, 2000);
  EXPECT_EQ(stream_text(l), "hello");
  EXPECT_EQ(stream_texts(l.session).committed, "hello");
  EXPECT_EQ(stream_texts(l.session).tentative, "");
  EXPECT_EQ(transcribe_stream_feed(l.session, pcm.data(), 10, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(VoxtralRealtimeStream, FinalizeRightAfterBegin) {
  LoadedInDir<Loaded> l(voxtral_realtime_builder(steered(kTinyVrEos, false)));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(begin(l, nullptr), TRANSCRIBE_OK);
  transcribe_stream_update u = update();
  ASSERT_EQ(transcribe_stream_finalize(l.session, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.revision, 1);
  EXPECT_TRUE(u.changed);
  EXPECT_EQ(stream_text(l), "");
}

// At delay 30 a stream sees the audio the offline run sees: the chunked embedder and the cached encoder
// reproduce the offline encoder, and the decoder ring its cache. (1.5 s never fills the 1536-position encoder
// cache, so its compaction is not reached here.)
TEST(VoxtralRealtimeStream, MatchesTheOfflineRunAtDelay30) {
  TinyVoxtralRealtime s;
  s.window = 24;
  LoadedInDir<Loaded> l(voxtral_realtime_builder(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  for (int32_t interval : {0, 300}) {
    SCOPED_TRACE(interval);
    const std::vector<float> pcm = noise(24000, 9);
    const RunOut offline = run(l, pcm, 0);
    ASSERT_EQ(offline.status, TRANSCRIBE_OK);
    const transcribe_voxtral_realtime_stream_ext e = ext(30, interval);
    ASSERT_EQ(begin(l, &e), TRANSCRIBE_OK);
    feed_all(l, pcm, 1600);
    ASSERT_EQ(transcribe_stream_finalize(l.session, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(stream_text(l), offline.text);
    EXPECT_FALSE(offline.text.empty());
  }
}

// Past 1536 encoder positions the stream compacts its encoder cache to the last window. A stream on a cache
// large enough never to compact attends over the same keys in the same order, so its audio tokens and its
// text are the very same.
TEST(VoxtralRealtimeStream, CompactingTheEncoderCacheKeepsItsKeysAndPositions) {
  TempDir dir, dumps;
  Loaded l;
  ASSERT_EQ(load(dir, voxtral_realtime_builder(TinyVoxtralRealtime{}), l), TRANSCRIBE_OK);
  const std::vector<float> pcm = noise(16000 * 34, 12);
  struct Stream {
    std::vector<float> embeds;
    std::string text;
    int32_t dropped, tokens;
  };
  auto stream = [&](int32_t cache) {
    const transcribe_voxtral_realtime_stream_ext e = ext(-1, 2000);
    EXPECT_EQ(begin(l, &e), TRANSCRIBE_OK);
    Session& s = l.s();
    if (cache > s.enc_kv.capacity) {
      const HParams& hp = l.m().hparams;
      causal_lm_kv_free(s.enc_kv);
      EXPECT_TRUE(kv_init(s.enc_kv, l.m().primary_backend, cache, hp.enc_head_dim, hp.enc_n_heads, hp.enc_n_layers,
                          kKvTypeF32));
      ggml_backend_buffer_clear(s.enc_kv.buffer, 0);
    }
    testing::internal::CaptureStderr();  // the dumping line
    feed_all(l, pcm, 16000);
    EXPECT_EQ(transcribe_stream_finalize(l.session, nullptr), TRANSCRIBE_OK);
    testing::internal::GetCapturedStderr();
    Stream out{s.stream_embeds, stream_text(l), s.enc_kv_dropped, s.audio_tokens};
    transcribe_stream_reset(l.session);
    return out;
  };
  Stream compacted, whole;
  {
    // While dumping the stream keeps every audio token.
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
    dump_reset_for_testing();
    compacted = stream(0);
    whole = stream(4096);
  }
  dump_reset_for_testing();
  dump_init_from_env();
  ASSERT_FALSE(dump_enabled());
  EXPECT_GT(compacted.dropped, 0);
  EXPECT_EQ(whole.dropped, 0);
  EXPECT_EQ(compacted.tokens, whole.tokens);
  ASSERT_EQ(compacted.embeds.size(), whole.embeds.size());
  ASSERT_EQ(compacted.embeds.size(), static_cast<size_t>(whole.tokens) * l.m().hparams.dec_hidden_size);
  double worst = 0.0;
  for (size_t i = 0; i < whole.embeds.size(); ++i)
    worst = std::max(worst, static_cast<double>(std::fabs(compacted.embeds[i] - whole.embeds[i])));
  EXPECT_EQ(worst, 0.0);
  EXPECT_EQ(compacted.text, whole.text);
  EXPECT_FALSE(whole.text.empty());
}

TEST(VoxtralRealtimeStream, ResetThenBeginGivesAFreshStream) {
  LoadedInDir<Loaded> l(voxtral_realtime_builder(TinyVoxtralRealtime{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> pcm = noise(16000, 4);
  const transcribe_voxtral_realtime_stream_ext e = ext(6, 0);
  auto whole = [&] {
    EXPECT_EQ(begin(l, &e), TRANSCRIBE_OK);
    feed_all(l, pcm, 1600);
    EXPECT_EQ(transcribe_stream_finalize(l.session, nullptr), TRANSCRIBE_OK);
    return stream_text(l);
  };
  const std::string fresh = whole();
  ASSERT_EQ(begin(l, &e), TRANSCRIBE_OK);
  feed_all(l, noise(8000, 11), 1600);
  transcribe_stream_reset(l.session);
  EXPECT_EQ(whole(), fresh);
}

TEST(VoxtralRealtimeStream, AbortAtEachPollKeepsTheSessionUsable) {
  LoadedInDir<Loaded> l(voxtral_realtime_builder(steered(kTinyVrHello, true)));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> pcm = noise(16000, 6);
  int polls = 0, stop_at = 0;
  auto cb = [](void* ud) {
    auto* c = static_cast<std::pair<int*, int*>*>(ud);
    return ++*c->first == *c->second;
  };
  std::pair<int*, int*> ud{&polls, &stop_at};
  bool aborted_once = false;
  for (stop_at = 1; stop_at < 40; stop_at += 3) {
    polls = 0;
    transcribe_session_set_abort(l.session, cb, &ud);
    const transcribe_voxtral_realtime_stream_ext e = ext(-1, 0);
    ASSERT_EQ(begin(l, &e), TRANSCRIBE_OK);
    int st = TRANSCRIBE_OK;
    for (size_t at = 0; at < pcm.size() && st == TRANSCRIBE_OK; at += 1600)
      st = transcribe_stream_feed(l.session, pcm.data() + at, 1600, nullptr);
    if (st == TRANSCRIBE_OK) st = transcribe_stream_finalize(l.session, nullptr);
    EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_ABORTED) << st;
    aborted_once |= st == TRANSCRIBE_ERR_ABORTED;
    transcribe_stream_reset(l.session);
    transcribe_session_set_abort(l.session, nullptr, nullptr);
    ASSERT_EQ(begin(l, &e), TRANSCRIBE_OK);
    feed_all(l, pcm, 1600);
    ASSERT_EQ(transcribe_stream_finalize(l.session, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(stream_text(l), "hello");
    transcribe_stream_reset(l.session);
  }
  EXPECT_TRUE(aborted_once);
}

TEST(VoxtralRealtimeStream, WarnsOnceAtThePositionCap) {
  TinyVoxtralRealtime s = steered(kTinyVrHello, false);
  s.max_positions = 80;
  LoadedInDir<Loaded> l(voxtral_realtime_builder(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  LogCapture logs;
  const transcribe_voxtral_realtime_stream_ext e = ext(-1, 0);
  ASSERT_EQ(begin(l, &e), TRANSCRIBE_OK);
  feed_all(l, noise(48000), 1600);
  ASSERT_EQ(transcribe_stream_finalize(l.session, nullptr), TRANSCRIBE_OK);
  int warnings = 0;
  for (const LogLine& line : logs.lines())
    warnings += line.text.find("output truncated at the 80-token context cap") != std::string::npos ? 1 : 0;
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(l.s().dec_pos, 80);
  EXPECT_FALSE(stream_text(l).empty());
}

// A decoder window wider than the stream can reach sizes no larger a ring, and decodes as a narrower one does.
TEST(VoxtralRealtimeStream, TheDecoderRingHoldsOnlyReachablePositions) {
  std::string texts[2];
  for (int32_t i = 0; i < 2; ++i) {
    TinyVoxtralRealtime s = steered(kTinyVrHello, false);
    s.max_positions = 80;
    s.dec_window = i == 0 ? 256 : 1 << 20;
    LoadedInDir<Loaded> l(voxtral_realtime_builder(s));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const transcribe_voxtral_realtime_stream_ext e = ext(-1, 0);
    ASSERT_EQ(begin(l, &e), TRANSCRIBE_OK);
    EXPECT_LE(l.s().dec_kv.capacity, kInitialKvPositions);
    feed_all(l, noise(48000), 1600);
    ASSERT_EQ(transcribe_stream_finalize(l.session, nullptr), TRANSCRIBE_OK);
    texts[i] = stream_text(l);
  }
  EXPECT_FALSE(texts[0].empty());
  EXPECT_EQ(texts[1], texts[0]);
}

// Past the position cap the encoder keeps turning audio into tokens the decoder never reads: they are dropped
// as they come, and the transcript stays what it was at the cap.
TEST(VoxtralRealtimeStream, MemoryStaysBoundedPastThePositionCap) {
  TinyVoxtralRealtime s = steered(kTinyVrHello, false);
  s.max_positions = 80;
  LoadedInDir<Loaded> l(voxtral_realtime_builder(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const transcribe_voxtral_realtime_stream_ext e = ext(-1, 0);
  ASSERT_EQ(begin(l, &e), TRANSCRIBE_OK);
  const std::vector<float> pcm = noise(16000 * 10, 8);
  const size_t row = static_cast<size_t>(l.m().hparams.dec_hidden_size);
  size_t most = 0;
  std::string at_cap;
  for (size_t at = 0; at < pcm.size(); at += 1600) {
    ASSERT_EQ(transcribe_stream_feed(l.session, pcm.data() + at, 1600, nullptr), TRANSCRIBE_OK);
    if (!l.s().prefilled) continue;
    most = std::max(most, l.s().stream_embeds.size());
    if (at_cap.empty() && l.s().dec_pos >= 80) at_cap = stream_text(l);
  }
  EXPECT_EQ(l.s().dec_pos, 80);
  EXPECT_GT(l.s().audio_tokens, 3 * 80);
  EXPECT_LE(most, 8 * row);
  ASSERT_EQ(transcribe_stream_finalize(l.session, nullptr), TRANSCRIBE_OK);
  EXPECT_LE(l.s().stream_embeds.size(), 8 * row);
  EXPECT_FALSE(at_cap.empty());
  EXPECT_EQ(stream_text(l), at_cap);
}

}  // namespace
}  // namespace transcribe::test
