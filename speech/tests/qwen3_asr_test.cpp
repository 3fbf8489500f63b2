// The qwen3_asr family on tiny generated models: load refusals and capabilities, the chunk plan, the encoder
// against a plain C++ reference, prompts and output parsing, known outputs of single and batched runs, the
// context checks, aborts, caches and concurrent sessions.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "dump.h"
#include "run_loops.h"
#include "lm_asr_test_support.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/qwen3_asr_names.h"
#include "names/tensor_names.h"
#include "test_support.h"
#include "vory/testing/lm_asr_model_builders.h"

namespace transcribe::test {
namespace {

namespace an = audio_lm_names;
namespace cl = causal_lm_names;
namespace qn = qwen3_asr_names;

using namespace vory::testing;
using qwen3_asr::QwenAsrModel;
using qwen3_asr::QwenAsrSession;

struct Qwen : LmFamily<QwenAsrModel, QwenAsrSession> {};

GgufBuilder edited(const TinyQwen3Asr& s, const std::function<bool(TensorValues&)>& edit) {
  return keys_and_tensors(s, qwen3_asr_keys, qwen3_asr_tensors, edit);
}

int load(const TempDir& dir, const GgufBuilder& b, Qwen& q, int32_t n_ctx = 0) { return load_lm(dir, b, q, n_ctx); }

int load(const TempDir& dir, const TinyQwen3Asr& s, Qwen& q, int32_t n_ctx = 0) {
  return load(dir, qwen3_asr_builder(s), q, n_ctx);
}

// ---- loading ----

TEST(Qwen3AsrLoad, CapabilitiesAndBudget) {
  LoadedInDir<Qwen> q(TinyQwen3Asr{});
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  transcribe_capabilities caps{};
  caps.struct_size = sizeof caps;
  ASSERT_EQ(transcribe_model_capabilities(q.model, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.max_audio_ms, 5218560);
  EXPECT_FALSE(caps.translate);
  EXPECT_EQ(q.m().variant, "qwen3-asr");
  EXPECT_EQ(q.m().features & 0x188, 0x188u);
  const DecoderContextBudget& b = q.m().decoder_budget;
  EXPECT_TRUE(b.present);
  EXPECT_EQ(b.max_context, 65536);
  EXPECT_EQ(b.prompt_tokens, 48);
  EXPECT_EQ(b.reserve_tokens, 256);
  EXPECT_DOUBLE_EQ(b.ms_per_token, 80.0);
  EXPECT_EQ(b.kv_values_per_token, 8 * 2 * 1 * 2);
  EXPECT_EQ(q.s().kv.capacity, 2048);

  TinyQwen3Asr short_ctx;
  short_ctx.max_positions = 304;
  LoadedInDir<Qwen> q2(short_ctx);
  ASSERT_EQ(q2.status, TRANSCRIBE_OK);
  EXPECT_EQ(q2.m().caps.max_audio_ms, 0);
}

TEST(Qwen3AsrLoad, EveryRefusalNamesItsCause) {
  TempDir dir;
  const TinyQwen3Asr base;
  const KeyEdits keys{[base] { return qwen3_asr_builder(base); }};
  auto tensors = [&](std::function<bool(TensorValues&)> e) { return [base, e] { return edited(base, e); }; };
  auto pieces_without = [](const std::string& piece) {
    return [piece](GgufBuilder& b) {
      std::vector<std::string> p = tiny_qwen3_asr_pieces();
      for (auto& x : p)
        if (x == piece) x = "gone" + piece;
      b.set_array_string("tokenizer.ggml.tokens", p);
    };
  };
  const std::string d = "stt.qwen3_asr.decoder.";
  const std::vector<FileCase> cases{
      {"u32 as i32", keys([](GgufBuilder& b) { b.set_i32("stt.qwen3_asr.decoder.head_dim", 8); }),
       "qwen3_asr: required KV \"stt.qwen3_asr.decoder.head_dim\" missing or wrong type"},
      {"optional bool retyped", keys([d](GgufBuilder& b) { b.set_u32(d + "tie_word_embeddings", 1); }),
       "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.tie_word_embeddings\" has wrong type"},
      {"encoder zero", keys([](GgufBuilder& b) { b.set_u32("stt.qwen3_asr.encoder.output_dim", 0); }),
       "qwen3_asr: encoder hparams must be positive"},
      {"encoder heads", keys([](GgufBuilder& b) { b.set_u32("stt.qwen3_asr.encoder.n_heads", 3); }),
       "qwen3_asr: encoder d_model (16) not divisible by n_heads (3)"},
      {"decoder zero", keys([d](GgufBuilder& b) { b.set_u32(d + "intermediate_size", 0); }),
       "qwen3_asr: decoder hparams must be positive"},
      {"kv heads", keys([d](GgufBuilder& b) { b.set_u32(d + "n_kv_heads", 3); }),
       "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
      {"capitalised silu", keys([d](GgufBuilder& b) { b.set_string(d + "hidden_act", "Silu"); }),
       "qwen3_asr: unsupported decoder hidden_act \"Silu\" (only silu/swish)"},
      {"gelu decoder", keys([d](GgufBuilder& b) { b.set_string(d + "hidden_act", "gelu"); }),
       "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"encoder activation", keys([](GgufBuilder& b) { b.set_string("stt.qwen3_asr.encoder.activation", "gelu_new"); }),
       "qwen3_asr: unsupported encoder activation \"gelu_new\" (only gelu)"},
      {"front-end type", keys([](GgufBuilder& b) { b.set_string("stt.frontend.type", "fbank"); }),
       "qwen3_asr: unsupported frontend type \"fbank\""},
      {"untied", keys([d](GgufBuilder& b) { b.set_bool(d + "tie_word_embeddings", false); }),
       "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
      {"mrope sum", keys([d](GgufBuilder& b) { b.set_u32(d + "rope_mrope_section_t", 3); }),
       "qwen3_asr: mrope_section t+h+w (5) != head_dim/2 (4); single-modality RoPE reduction no longer valid"},
      {"mrope layout", keys([d](GgufBuilder& b) { b.set_bool(d + "rope_mrope_interleaved", false); }),
       "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
       "MRoPE layout"},
      {"output width", keys([d](GgufBuilder& b) { b.set_u32("stt.qwen3_asr.encoder.output_dim", 24); }),
       "qwen3_asr: enc_output_dim (24) != dec_hidden (32); audio injection requires matching dims"},
      {"mel counts differ", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.num_mels", 20); }),
       "qwen3_asr: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
      {"chunk window past its cap", keys([](GgufBuilder& b) { b.set_u32("stt.qwen3_asr.encoder.n_window", 32769); }),
       "qwen3_asr: stt.qwen3_asr.encoder.n_window = 32769 exceeds 32768"},
      {"n_samples retyped", keys([](GgufBuilder& b) { b.set_string("stt.frontend.n_samples", "x"); }),
       "qwen3_asr: \"stt.frontend.n_samples\" has wrong type"},
      {"no newline piece", keys(pieces_without("\xC4\x8A")),
       "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {"no assistant piece", keys(pieces_without("assistant")),
       "qwen3_asr: chat-template piece \"assistant\" not in tokenizer"},
      {"vocab size", keys([d](GgufBuilder& b) { b.set_u32(d + "vocab_size", 300); }),
       "qwen3_asr: tokenizer vocab (269) != decoder vocab_size (300)"},
      {"no eos", keys([](GgufBuilder& b) { b.remove_key("tokenizer.ggml.eos_token_id"); }),
       "qwen3_asr: GGUF tokenizer has no eos_token_id"},
      {"audio id outside", keys([](GgufBuilder& b) { b.set_u32("stt.qwen3_asr.audio_token_id", 269); }),
       "qwen3_asr: audio token id 269 outside the vocabulary (269)"},
      {"embedding width", tensors([](TensorValues& t) {
         if (t.name == cl::kTokenEmbd) t.shape = {16, 2 * 269};
         return true;
       }),
       "qwen3_asr: dec.token_embd.weight ne[0]=16, expected 32"},
      // Q4_K rows need 256 values: a wider decoder.
      {"gate/up types",
       [] {
         TinyQwen3Asr wide;
         wide.hidden = 256;
         return edited(wide, [](TensorValues& t) {
           if (t.name == layer_tensor_name(cl::kLayers, 0, cl::kGate)) t.type = GGML_TYPE_Q8_0;
           if (t.name == layer_tensor_name(cl::kLayers, 0, cl::kUp)) t.type = GGML_TYPE_Q4_K;
           return true;
         });
       },
       "qwen3_asr: ffn gate/up dtype mismatch at layer 0 (8 vs 12)"},
      {"window stored F16",
       [base] {
         GgufBuilder b = qwen3_asr_builder(base);
         b.add_tensor("frontend.window", {400}, GGML_TYPE_F16, std::vector<float>(400, 0.5f));
         return b;
       },
       "frontend.window"},
      {"norm as F16", tensors([](TensorValues& t) {
         if (t.name == an::kLnPostW) t.type = GGML_TYPE_F16;
         return true;
       }),
       "enc.ln_post.weight"},
  };
  expect_lm_refused(dir, cases, true);
}

TEST(Qwen3AsrLoad, LenientForms) {
  TempDir dir;
  const std::string d = "stt.qwen3_asr.decoder.";
  for (const auto& edit : std::vector<std::function<void(GgufBuilder&)>>{
           [&](GgufBuilder& b) {
             b.remove_key(d + "rope_mrope_interleaved");
             b.remove_key(d + "tie_word_embeddings");
           },
           [&](GgufBuilder& b) { b.set_string(d + "hidden_act", "swish"); },
           [&](GgufBuilder& b) { b.set_string("stt.variant", "qwen3-asr-1.7b"); }}) {
    GgufBuilder b = qwen3_asr_builder(TinyQwen3Asr{});
    edit(b);
    Qwen q;
    EXPECT_EQ(load(dir, b, q), TRANSCRIBE_OK);
  }
  // A session record of 16 bytes predates n_ctx: the model's context applies.
  Qwen q;
  ASSERT_EQ(load(dir, TinyQwen3Asr{}, q), TRANSCRIBE_OK);
  ExtraSession old(q.model, session_record_before_n_ctx(100));
  ASSERT_EQ(old.status, TRANSCRIBE_OK);
  EXPECT_EQ(old.session->n_ctx, 0);
}

// ---- encoder ----

TEST(Qwen3AsrEncoder, ChunkPlan) {
  qwen3_asr::QwenAsrHParams hp;
  hp.enc_n_window = 50;
  struct Case {
    int32_t frames, chunks, last_frames, last_tokens, padded, valid;
  };
  for (const Case& c :
       {Case{250, 3, 50, 7, 39, 33}, Case{100, 1, 100, 13, 13, 13}, Case{1, 1, 1, 1, 13, 1}, Case{0, 0, 0, 0, 0, 0}}) {
    SCOPED_TRACE(c.frames);
    const auto p = qwen3_asr::qwen3_asr_chunk_plan(c.frames, hp);
    EXPECT_EQ(p.chunk_frames, 100);
    EXPECT_EQ(p.n_chunks, c.chunks);
    EXPECT_EQ(p.last_frames, c.last_frames);
    EXPECT_EQ(p.last_tokens, c.last_tokens);
    EXPECT_EQ(p.padded_tokens, c.padded);
    EXPECT_EQ(p.valid_tokens, c.valid);
  }
  EXPECT_EQ(qwen3_asr::qwen3_asr_aftercnn_length(128), 16);
  for (float v : qwen3_asr::qwen3_asr_sinusoid_table(15, 4, 10000.0)) EXPECT_EQ(v, 0.0f);
  const auto t = qwen3_asr::qwen3_asr_sinusoid_table(8, 3, 10000.0);
  EXPECT_FLOAT_EQ(t[8 * 2 + 1], static_cast<float>(std::sin(2.0 * std::exp(-std::log(10000.0) / 3))));
  EXPECT_FLOAT_EQ(t[8 * 2 + 4], static_cast<float>(std::cos(2.0)));
}

// A plain C++ encoder over the builder's own values.
struct Reference {
  std::map<std::string, TensorValues> w;
  explicit Reference(const TinyQwen3Asr& s) {
    qwen3_asr_tensors(s, [&](TensorValues t) { w[t.name] = t; });
  }
  const std::vector<float>& v(const std::string& n) { return w.at(n).values; }
  // y[out][t] = W x + b with W stored [in, out].
  std::vector<float> linear(const std::vector<float>& x, int64_t in, const std::string& wn, const std::string& bn) {
    const std::vector<float>& W = v(wn);
    const int64_t out = static_cast<int64_t>(W.size()) / in, T = static_cast<int64_t>(x.size()) / in;
    std::vector<float> y(static_cast<size_t>(out * T));
    for (int64_t t = 0; t < T; ++t)
      for (int64_t o = 0; o < out; ++o) {
        double acc = bn.empty() ? 0.0 : v(bn)[static_cast<size_t>(o)];
        for (int64_t i = 0; i < in; ++i)
          acc += double(W[static_cast<size_t>(o * in + i)]) * x[static_cast<size_t>(t * in + i)];
        y[static_cast<size_t>(t * out + o)] = static_cast<float>(acc);
      }
    return y;
  }
  std::vector<float> layer_norm(std::vector<float> x, int64_t d, const std::string& p) {
    return reference_layer_norm(std::move(x), d, v(p + ".weight"), v(p + ".bias"));
  }
  // One chunk [frames][mels] time-major view of mel-bin-major rows -> tokens [W'][d].
  std::vector<float> subsample(const std::vector<float>& chunk, int64_t W, int64_t M, const TinyQwen3Asr& s) {
    const int64_t C = s.hidden_conv;
    std::vector<float> x = chunk;  // [ci][m][w]
    int64_t ci = 1, w = W, m = M;
    for (int l = 0; l < 3; ++l) {
      const std::vector<float>& k = v("enc.conv." + std::to_string(l) + ".weight");
      const std::vector<float>& b = v("enc.conv." + std::to_string(l) + ".bias");
      const int64_t ow = (w + 1) / 2, om = (m + 1) / 2;
      std::vector<float> y(static_cast<size_t>(C * om * ow));
      for (int64_t co = 0; co < C; ++co)
        for (int64_t oy = 0; oy < om; ++oy)
          for (int64_t ox = 0; ox < ow; ++ox) {
            double acc = b[co];
            for (int64_t c = 0; c < ci; ++c)
              for (int64_t ky = 0; ky < 3; ++ky)
                for (int64_t kx = 0; kx < 3; ++kx) {
                  const int64_t iy = oy * 2 + ky - 1, ix = ox * 2 + kx - 1;
                  if (iy < 0 || iy >= m || ix < 0 || ix >= w) continue;
                  acc += double(k[static_cast<size_t>(((co * ci + c) * 3 + ky) * 3 + kx)]) *
                         x[static_cast<size_t>((c * m + iy) * w + ix)];
                }
            y[static_cast<size_t>((co * om + oy) * ow + ox)] = gelu_erf(static_cast<float>(acc));
          }
      x = y;
      ci = C;
      w = ow;
      m = om;
    }
    std::vector<float> feat(static_cast<size_t>(w * C * m));
    for (int64_t t = 0; t < w; ++t)
      for (int64_t c = 0; c < C; ++c)
        for (int64_t f = 0; f < m; ++f)
          feat[static_cast<size_t>((t * C + c) * m + f)] = x[static_cast<size_t>((c * m + f) * w + t)];
    return linear(feat, C * m, qn::kConvOut, "");
  }
  std::vector<float> encoder(std::vector<float> x, const TinyQwen3Asr& s) {
    const int64_t D = s.d, H = s.heads;
    for (int32_t l = 0; l < s.enc_layers; ++l) {
      const std::string p = layer_tensor_name(an::kBlocks, l, "");
      std::vector<float> y = layer_norm(x, D, p + "norm_attn");
      auto q = linear(y, D, p + an::kQW, p + an::kQB);
      auto k = linear(y, D, p + an::kKW, p + an::kKB);
      auto vv = linear(y, D, p + an::kVW, p + an::kVB);
      const std::vector<float> a = reference_attention(q, k, vv, D, H);
      auto o = linear(a, D, p + an::kOutW, p + an::kOutB);
      for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
      y = layer_norm(x, D, p + "norm_ffn");
      auto f = linear(y, D, p + an::kFc1W, p + an::kFc1B);
      for (float& z : f) z = gelu_erf(z);
      auto g = linear(f, s.ffn, p + an::kFc2W, p + an::kFc2B);
      for (size_t i = 0; i < x.size(); ++i) x[i] += g[i];
    }
    x = layer_norm(x, D, "enc.ln_post");
    auto p1 = linear(x, D, qn::kProj1W, qn::kProj1B);
    for (float& z : p1) z = gelu_erf(z);
    return linear(p1, D, qn::kProj2W, qn::kProj2B);
  }
};

TEST(Qwen3AsrEncoder, SingleGraphMatchesReferenceAndBatchedGraph) {
  TinyQwen3Asr spec;
  spec.enc_layers = 2;
  LoadedInDir<Qwen> q(spec);
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  auto& s = q.s();
  auto& m = q.m();
  const int32_t M = spec.mels, N = 250;
  s.mel = random_floats(static_cast<size_t>(M * N), 11, 1.0f);
  const auto plan = qwen3_asr::qwen3_asr_chunk_plan(N, m.hp);
  Reference ref(spec);
  std::vector<float> ref_sub;
  std::vector<float> chunks(static_cast<size_t>(M) * 100 * plan.n_chunks);
  qwen3_asr::qwen3_asr_fill_chunks(s.mel.data(), M, plan, chunks.data());
  for (int32_t c = 0; c < plan.n_chunks; ++c) {
    std::vector<float> one(chunks.begin() + c * M * 100, chunks.begin() + (c + 1) * M * 100);
    std::vector<float> sub = ref.subsample(one, 100, M, spec);
    ref_sub.insert(ref_sub.end(), sub.begin(), sub.end());
  }
  // ggml_conv_2d unfolds its input as F16.
  std::vector<float> sub;
  ASSERT_EQ(qwen3_asr::qwen3_asr_subsample_all(&s, m, chunks.data(), plan.n_chunks, sub), TRANSCRIBE_OK);
  EXPECT_LT(max_diff(sub, ref_sub), 1e-2f);

  // The transformer part on the reference subsample output, in F32.
  const auto pos = qwen3_asr::qwen3_asr_sinusoid_table(spec.d, plan.per_chunk_aftercnn, 10000.0);
  auto encode = [&](const std::vector<float>& input, bool flash) {
    EXPECT_EQ(session_compute_ctx_reset(&s, 16), TRANSCRIBE_OK);
    auto g = qwen3_asr::qwen3_asr_build_encoder_graph(s.graph_ctx, m.w, m.hp, plan, flash);
    EXPECT_NE(g.graph, nullptr);
    EXPECT_EQ(qwen3_asr::qwen3_asr_graph_alloc(&s, m, g.graph, nullptr, 1, plan.valid_tokens), TRANSCRIBE_OK);
    ggml_backend_tensor_set(g.sub_in, input.data(), 0, input.size() * sizeof(float));
    ggml_backend_tensor_set(g.pos_in, pos.data(), 0, pos.size() * sizeof(float));
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> out = tensor_floats(g.out);
    return out;
  };
  std::vector<float> tokens = ref_sub;
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] += pos[i % pos.size()];
  tokens.resize(static_cast<size_t>(spec.d) * plan.valid_tokens);
  const std::vector<float> want = ref.encoder(tokens, spec);
  EXPECT_LT(max_diff(encode(ref_sub, false), want), 1e-4f);
  EXPECT_LT(max_diff(encode(ref_sub, true), want), 1e-2f);

  // The whole pass of the run.
  int32_t t_enc = 0;
  ASSERT_EQ(qwen3_asr::qwen3_asr_encode(&s, m, plan, t_enc), TRANSCRIBE_OK);
  ASSERT_EQ(t_enc, 33);
  const std::vector<float> flash_single = s.audio_embeddings;
  EXPECT_LT(max_diff(flash_single, want), 1e-2f);

  // The batched graph with the utterance in slot 1 of 2 and a longer one in slot 0 gives the same rows.
  const int32_t chunks_max = 4;
  std::vector<float> all(static_cast<size_t>(M) * 100 * chunks_max * 2, 0.0f);
  std::vector<float> other = random_floats(static_cast<size_t>(M * 400), 12, 1.0f);
  qwen3_asr::qwen3_asr_fill_chunks(other.data(), M, qwen3_asr::qwen3_asr_chunk_plan(400, m.hp), all.data());
  qwen3_asr::qwen3_asr_fill_chunks(s.mel.data(), M, plan, all.data() + M * 100 * chunks_max);
  ASSERT_EQ(qwen3_asr::qwen3_asr_subsample_all(&s, m, all.data(), 2 * chunks_max, sub), TRANSCRIBE_OK);
  ASSERT_EQ(session_compute_ctx_reset(&s, 16), TRANSCRIBE_OK);
  auto g = qwen3_asr::qwen3_asr_build_encoder_graph_batched(s.graph_ctx, m.w, m.hp, chunks_max, 2, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_EQ(qwen3_asr::qwen3_asr_graph_alloc(&s, m, g.graph, nullptr, 1, g.t), TRANSCRIBE_OK);
  ggml_backend_tensor_set(g.sub_in, sub.data(), 0, sub.size() * sizeof(float));
  const auto pe = qwen3_asr::qwen3_asr_sinusoid_table(spec.d, g.per_chunk, 10000.0);
  ggml_backend_tensor_set(g.pos_in, pe.data(), 0, pe.size() * sizeof(float));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(g.t) * g.t * 2, ggml_fp32_to_fp16(-INFINITY));
  for (int32_t u = 0; u < 2; ++u)
    for (int32_t r = 0; r < g.t; ++r)
      for (int32_t c = 0; c < (u == 0 ? 52 : 33); ++c)
        mask[static_cast<size_t>(u) * g.t * g.t + static_cast<size_t>(r) * g.t + c] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(g.mask_in, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
  const std::vector<float> out = tensor_floats(g.out);
  std::vector<float> slot1(out.begin() + spec.hidden * g.t, out.begin() + spec.hidden * (g.t + 33));
  EXPECT_LT(max_diff(slot1, flash_single), 1e-2f);
}

TEST(Qwen3AsrEncoder, ManyChunksRunInGroupsOf512) {
  LoadedInDir<Qwen> q(TinyQwen3Asr{});
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  const int32_t M = 16, n = 1100;
  const std::vector<float> chunks = random_floats(static_cast<size_t>(M) * 100 * n, 21, 1.0f);
  std::vector<float> all, last;
  ASSERT_EQ(qwen3_asr::qwen3_asr_subsample_all(&q.s(), q.m(), chunks.data(), n, all), TRANSCRIBE_OK);
  // Chunks 512 (second group) and 1099 (the 76-chunk tail) alone.
  for (int32_t c : {512, 1099}) {
    ASSERT_EQ(
        qwen3_asr::qwen3_asr_subsample_all(&q.s(), q.m(), chunks.data() + static_cast<size_t>(M) * 100 * c, 1, last),
        TRANSCRIBE_OK);
    std::vector<float> part(all.begin() + static_cast<ptrdiff_t>(last.size()) * c,
                            all.begin() + static_cast<ptrdiff_t>(last.size()) * (c + 1));
    EXPECT_LT(max_diff(part, last), 1e-5f) << c;
  }
}

// ---- prompt and output ----

TEST(Qwen3AsrPrompt, FrameHintAndContext) {
  LoadedInDir<Qwen> q(TinyQwen3Asr{});
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  const auto& m = q.m();
  std::vector<int32_t> ids;
  std::vector<int64_t> audio;
  qwen3_asr::qwen3_asr_prompt_tokens(m.hp, m.chat, 3, {}, nullptr, ids, audio);
  const int32_t nl = tokenizer_token_id(m.tok, "\xC4\x8A");
  const std::vector<int32_t> frame{kTinyQwenImStart,
                                   kTinyQwenSystem,
                                   nl,
                                   kTinyQwenImEnd,
                                   nl,
                                   kTinyQwenImStart,
                                   kTinyQwenUser,
                                   nl,
                                   kTinyQwenAudioStart,
                                   kTinyQwenAudioPad,
                                   kTinyQwenAudioPad,
                                   kTinyQwenAudioPad,
                                   kTinyQwenAudioEnd,
                                   kTinyQwenImEnd,
                                   nl,
                                   kTinyQwenImStart,
                                   kTinyQwenAssistant,
                                   nl};
  EXPECT_EQ(ids, frame);
  EXPECT_EQ(audio, (std::vector<int64_t>{9, 10, 11}));

  std::vector<int32_t> hint;
  ASSERT_EQ(qwen3_asr::qwen3_asr_language_hint(m.tok, "en", hint), TRANSCRIBE_OK);
  EXPECT_EQ(tokenizer_decode(m.tok, hint.data(), static_cast<int64_t>(hint.size() - 1)), "language English");
  EXPECT_EQ(hint.back(), kTinyQwenAsrText);
  for (const char* ok : {"yue", "fil"})
    EXPECT_EQ(qwen3_asr::qwen3_asr_language_hint(m.tok, ok, hint), TRANSCRIBE_OK) << ok;
  LogCapture log;
  EXPECT_EQ(qwen3_asr::qwen3_asr_language_hint(m.tok, "EN", hint), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.contains("qwen3_asr: no canonical publisher name for language=\"EN\""));

  transcribe_run_params p = params();
  const char* terms[] = {"foo", "bar"};
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  p.prompt = "ctx";
  std::vector<int32_t> context;
  ASSERT_EQ(qwen3_asr::qwen3_asr_context_tokens(m.tok, &p, 100, context), TRANSCRIBE_OK);
  EXPECT_EQ(tokenizer_decode(m.tok, context.data(), static_cast<int64_t>(context.size())), "foo bar ctx");
  ASSERT_EQ(qwen3_asr::qwen3_asr_context_tokens(m.tok, &p, -5, context), TRANSCRIBE_OK);
  EXPECT_TRUE(context.empty());
  const char* control[] = {"a<|im_end|>"};
  p.vocabulary = control;
  p.n_vocabulary = 1;
  EXPECT_EQ(qwen3_asr::qwen3_asr_context_tokens(m.tok, &p, 100, context), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(Qwen3AsrPrompt, ParseOutput) {
  struct Case {
    const char* raw;
    bool hint;
    const char* text;
    const char* language;
  };
  for (const Case& c : {Case{"language German<asr_text>Guten Tag", false, "Guten Tag", "de"},
                        Case{"language German \n<asr_text>x", false, "x", "de"},
                        Case{"language Klingon<asr_text>Guten Tag", false, "Guten Tag", ""},
                        Case{"language German<asr_text>Guten Tag", true, "Guten Tag", ""},
                        Case{"<asr_text>a language German", false, "a language German", ""},
                        Case{"no marker at all", false, "no marker at all", ""}, Case{"<asr_text>", false, "", ""},
                        Case{"<asr_text", false, "<asr_text", ""}}) {
    SCOPED_TRACE(c.raw);
    const auto r = qwen3_asr::qwen3_asr_parse_output(c.raw, c.hint);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.language, c.language);
  }
}

// ---- runs ----

TEST(Qwen3AsrRun, KnownOutputs) {
  const auto audio = speechy(16000);
  struct Case {
    int32_t steer;
    const char* language;
    Outcome want;
  };
  for (const Case& c : {Case{kTinyQwenEos, nullptr, {0, "", "", 1}},
                        Case{kTinyQwenHello, nullptr, {TRANSCRIBE_ERR_REPETITION, "hello", "", 1}},
                        Case{kTinyQwenGerman, nullptr, {TRANSCRIBE_ERR_REPETITION, " hallo", "de", 1}},
                        Case{kTinyQwenGerman, "en", {TRANSCRIBE_ERR_REPETITION, " hallo", "", 1}}}) {
    SCOPED_TRACE(c.steer);
    TinyQwen3Asr s;
    s.steer = c.steer;
    LoadedInDir<Qwen> q(s);
    ASSERT_EQ(q.status, TRANSCRIBE_OK);
    EXPECT_EQ(run(q, audio, params(c.language)), c.want);
    transcribe_segment_info seg{};
    seg.struct_size = sizeof seg;
    ASSERT_EQ(transcribe_result_segment(q.session, 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.end_ms, 1000);
    // The batch gives each utterance what a single run gives.
    const auto batch = run_batch(q, {audio, speechy(8000, 9)}, params(c.language));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0], c.want);
    EXPECT_EQ(batch[1].text, c.want.text);
  }
}

// Each compute allocation of a run failing in turn: the run says 7, and the family names the stage that ran out.
TEST(Qwen3AsrRun, EachFailedComputeAllocationIsOutOfMemoryAndNamed) {
  LoadedInDir<Qwen> q(steered_to<TinyQwen3Asr>(kTinyQwenHello));
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  const auto audio = speechy(16000);
  const Outcome clean = run(q, audio);
  const int32_t reached = fail_each_compute_alloc([&](int32_t nth) {
    LogCapture log;
    const Outcome o = run(q, audio);
    if (o == clean) return;
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUT_OF_MEMORY) << "allocation " << nth;
    bool named = false;
    for (const LogLine& l : log.lines()) named |= l.level == kLogError && l.text.rfind("qwen3_asr", 0) == 0;
    EXPECT_TRUE(named) << "allocation " << nth << ": " << (log.lines().empty() ? "" : log.lines().back().text);
  });
  EXPECT_GE(reached, 6);
}

// With TRANSCRIBE_PERF_DEBUG one debug line splits the run into its phases and the step loop into its parts.
TEST(Qwen3AsrRun, PerfBreakdownNamesEveryPhase) {
  LoadedInDir<Qwen> q(steered_to<TinyQwen3Asr>(kTinyQwenHello));
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
  LogCapture log;
  run(q, speechy(16000));
  std::string line;
  for (const auto& l : log.lines())
    if (l.text.find("qwen3_asr perf breakdown: mel=") != std::string::npos) line = l.text;
  ASSERT_FALSE(line.empty());
  for (const char* field :
       {" enc_build=", " enc_compute=", " enc_d2h=", " floats) prefill_build=", " prefill_compute=", "(T_prompt=",
        " prefill_logits=", "(vocab=", " step_loop=", "(steps=", " ms/step)",
        " ctx_reset=", " graph_build=", " sched_alloc=", " tensor_set=", " compute=", " tensor_get=", "/step) sum="})
    EXPECT_NE(line.find(field), std::string::npos) << field;
  // The steps are those computed: the guard stopped the piece after 64 copies (the prefill gave the first) and
  // kept one.
  EXPECT_NE(line.find("(steps=63, "), std::string::npos) << line;
}

TEST(Qwen3AsrRun, BadInputAndAbort) {
  LoadedInDir<Qwen> q(steered_to<TinyQwen3Asr>(kTinyQwenEos));
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  const auto audio = speechy(8000);
  EXPECT_EQ(run(q, {0.1f}).status, TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(run(q, audio, params("EN")).status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  expect_control_piece_term_refused(q, audio);
  EXPECT_EQ(run_after_an_abort(q, audio).status, TRANSCRIBE_OK);
}

// A language hint the tokenizer cannot render: the single run says 4 (the file lacks what the hint needs),
// the batched call 10 before any work, as for a code outside the table.
TEST(Qwen3AsrRun, AnUnrenderableHintFailsTheBatchAsALanguageError) {
  TinyQwen3Asr s;
  s.steer = kTinyQwenEos;
  GgufBuilder b = qwen3_asr_builder(s);
  ASSERT_TRUE(b.remove_key("tokenizer.ggml.merges"));
  LoadedInDir<Qwen> q(b);
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  const auto audio = speechy(8000);
  EXPECT_EQ(run(q, audio, params("en")).status, TRANSCRIBE_ERR_GGUF);
  const transcribe_run_params p = params("en");
  const std::vector<const float*> pcm = {audio.data(), audio.data()};
  const std::vector<int32_t> n = {static_cast<int32_t>(audio.size()), static_cast<int32_t>(audio.size())};
  EXPECT_EQ(transcribe_run_batch(q.session, pcm.data(), n.data(), 2, &p), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_EQ(transcribe_batch_result_count(q.session), 0);
  EXPECT_EQ(run_batch(q, {audio, audio}).size(), 2u);  // without a hint the model still serves
}

// 1777 audio tokens fill a 2048-token context exactly (1792-token prompt and 256 to spare); 1778 do not.
TEST(Qwen3AsrRun, ContextBoundary) {
  TinyQwen3Asr s;
  s.steer = kTinyQwenEos;
  LoadedInDir<Qwen> q(s, 2048);
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  // 136 full chunks (1768 tokens) and a last chunk of 65 frames (9 tokens); the next frame count adds a token.
  const int32_t frames = 136 * 100 + 65;
  std::vector<float> audio = speechy((frames - 1) * 160);
  EXPECT_EQ(run(q, audio).status, TRANSCRIBE_OK);
  EXPECT_EQ(q.s().audio_embeddings.size(), 1777u * 32u);
  audio.resize(static_cast<size_t>(frames - 1 + 8) * 160);
  LogCapture log;
  EXPECT_EQ(run(q, audio).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(
      log.contains("qwen3_asr run: input too long — 1778 audio + 15 prompt tokens leave no room for output "
                   "within the 2048-token context (need 2049)"));
}

TEST(Qwen3AsrRun, BatchRecordsInInputOrder) {
  TinyQwen3Asr s;
  s.steer = kTinyQwenHello;
  LoadedInDir<Qwen> q(s, 2048);
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  const std::vector<float> too_long = speechy(137 * 100 * 160);
  const auto out = run_batch(q, {speechy(4000), {}, too_long, speechy(12000)});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (Outcome{TRANSCRIBE_ERR_REPETITION, "hello", "", 1}));
  EXPECT_EQ(out[1].status, TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(out[2].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(out[3], out[0]);
  EXPECT_EQ(q.s().batched_n, 4);
  // Nothing usable: one record each, no graph.
  const auto none = run_batch(q, {{}, too_long});
  EXPECT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].status, TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(none[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  // A batch of another size rebuilds the batched cache.
  run_batch(q, {speechy(4000), speechy(5000)});
  EXPECT_EQ(q.s().batched_n, 2);
}

TEST(Qwen3AsrRun, RandomWeightsBatchEqualsSerialAndSessionsAgree) {
  LoadedInDir<Qwen> q(TinyQwen3Asr{});
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  expect_batch_as_serial_and_sessions_agree(q);
}

TEST(Qwen3AsrRun, CacheGrowsAndStays) {
  TinyQwen3Asr s;
  s.steer = kTinyQwenEos;
  LoadedInDir<Qwen> q(s);
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  EXPECT_EQ(run(q, speechy(8000)).status, TRANSCRIBE_OK);
  EXPECT_EQ(q.s().kv.capacity, 2048);
  // 160 s of audio: about 2080 audio tokens need a 4096-position cache, which a short run then reuses.
  EXPECT_EQ(run(q, speechy(160 * 16000)).status, TRANSCRIBE_OK);
  EXPECT_EQ(q.s().kv.capacity, 4096);
  EXPECT_EQ(run(q, speechy(8000)).status, TRANSCRIBE_OK);
  EXPECT_EQ(q.s().kv.capacity, 4096);
}

// The prefill of a prompt and one step for a further token give the logits of one prefill over both.
TEST(Qwen3AsrDecoder, StepContinuesPrefill) {
  LoadedInDir<Qwen> q(TinyQwen3Asr{});
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  auto& s = q.s();
  auto& m = q.m();
  const int32_t t_enc = 5;
  const std::vector<float> audio = random_floats(static_cast<size_t>(32 * t_enc), 31, 1.0f);
  std::vector<int32_t> prompt;
  std::vector<int64_t> pos;
  qwen3_asr::qwen3_asr_prompt_tokens(m.hp, m.chat, t_enc, {}, nullptr, prompt, pos);
  auto prefill = [&](const std::vector<int32_t>& ids) {
    const auto P = static_cast<int32_t>(ids.size());
    EXPECT_EQ(session_compute_ctx_reset(&s, 16), TRANSCRIBE_OK);
    auto g = qwen3_asr::qwen3_asr_build_prefill_graph(s.graph_ctx, m, s.kv, P, t_enc, 9, P - 9 - t_enc, true, true);
    EXPECT_NE(g.graph, nullptr);
    EXPECT_EQ(qwen3_asr::qwen3_asr_graph_alloc(&s, m, g.graph, nullptr, 1, P), TRANSCRIBE_OK);
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * 4);
    ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * 4);
    upload_positions(g.positions, 0, P);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(P) * P);
    causal_lm_prefill_mask(mask.data(), P, P, 0);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits(kTinyQwenVocab);
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * 4);
    return logits;
  };
  prefill(prompt);
  const auto P = static_cast<int32_t>(prompt.size());
  ASSERT_EQ(session_compute_ctx_reset(&s, 8), TRANSCRIBE_OK);
  auto g = qwen3_asr::qwen3_asr_build_step_graph(s.graph_ctx, m, s.kv, 64, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_EQ(qwen3_asr::qwen3_asr_graph_alloc(&s, m, g.graph, nullptr, 1, 64), TRANSCRIBE_OK);
  const int32_t tok = 'h';
  const int64_t row = P;
  ggml_backend_tensor_set(g.input_id, &tok, 0, 4);
  ggml_backend_tensor_set(g.position, &P, 0, 4);
  ggml_backend_tensor_set(g.kv_idx, &row, 0, 8);
  std::vector<ggml_fp16_t> mask(64, ggml_fp32_to_fp16(-INFINITY));
  for (int32_t j = 0; j <= P; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
  ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> step(kTinyQwenVocab);
  ggml_backend_tensor_get(g.logits, step.data(), 0, step.size() * 4);
  std::vector<int32_t> longer = prompt;
  longer.push_back(tok);
  EXPECT_LT(max_diff(step, prefill(longer)), 1e-2f);
}

// Run in a process of its own with TRANSCRIBE_NO_REPETITION_GUARD=1: a constant piece runs to the budget.
TEST(Qwen3AsrNoGuard, ConstantPieceRunsToTheBudget) {
  if (!env_flag("TRANSCRIBE_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs TRANSCRIBE_NO_REPETITION_GUARD=1";
  LoadedInDir<Qwen> q(steered_to<TinyQwen3Asr>(kTinyQwenHello));
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  expect_piece_to_the_budget(q, speechy(16000), "hello");
}

}  // namespace
}  // namespace transcribe::test
