// The voxtral family on tiny generated models: load refusals and capabilities, window geometry, the window
// encoder and projector against a plain C++ reference and the batched graph, prompts, known outputs, chunked
// prefill, the context check and batches.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "arch/voxtral/voxtral.h"
#include "lm_asr_test_support.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/tensor_names.h"
#include "test_support.h"
#include "vory/testing/lm_asr_model_builders.h"

namespace transcribe::test {
namespace {

namespace an = audio_lm_names;
namespace cl = causal_lm_names;

using namespace vory::testing;
using voxtral::VoxtralModel;
using voxtral::VoxtralSession;

struct Vox : LmFamily<VoxtralModel, VoxtralSession> {};

int load(const TempDir& dir, const TinyVoxtral& s, Vox& v, int32_t n_ctx = 0) {
  return load_lm(dir, voxtral_builder(s), v, n_ctx);
}

TEST(VoxtralLoad, CapabilitiesAndBudget) {
  TempDir dir;
  TinyVoxtral big;
  big.positions = 1500;
  big.downsample = 4;
  big.window_samples = 0;
  Vox v;
  ASSERT_EQ(load(dir, big, v), TRANSCRIBE_OK);
  EXPECT_EQ(v.m().variant, "voxtral-mini-3b-2507");
  EXPECT_EQ(v.m().caps.max_audio_ms, 290560);
  EXPECT_TRUE(v.m().caps.translate);
  EXPECT_EQ(v.m().features & 0x208, 0x208u);
  EXPECT_DOUBLE_EQ(v.m().decoder_budget.ms_per_token, 80.0);
  EXPECT_EQ(v.m().decoder_budget.kv_values_per_token, 2 * 1 * 2 * 8);
  EXPECT_EQ(v.s().kv.capacity, 4096);
  const auto win = voxtral::voxtral_windows(v.m().hp, 1);
  EXPECT_EQ(win.samples, 480000);
  EXPECT_EQ(win.frames, 3000);
  EXPECT_EQ(win.audio, 375);

  GgufBuilder b = voxtral_builder(TinyVoxtral{});
  b.remove_key("stt.frontend.nb_max_frames");
  Vox v2;
  ASSERT_EQ(load_lm(dir, b, v2), TRANSCRIBE_OK);
  EXPECT_EQ(v2.m().caps.max_audio_ms, 0);
  EXPECT_FALSE(v2.m().decoder_budget.present);
}

TEST(VoxtralLoad, EveryRefusalNamesItsCause) {
  TempDir dir;
  const std::string e = "stt.voxtral.encoder.", d = "stt.voxtral.decoder.";
  const KeyEdits keys{[] { return voxtral_builder(TinyVoxtral{}); }};
  auto without = [](const std::string& piece) {
    return [piece](GgufBuilder& b) {
      std::vector<std::string> p = tiny_voxtral_pieces();
      for (auto& x : p)
        if (x == piece) x = "gone";
      b.set_array_string("tokenizer.ggml.tokens", p);
    };
  };
  const std::vector<FileCase> cases{
      {"key dropped", keys([e](GgufBuilder& b) { b.remove_key(e + "ffn_dim"); }),
       "voxtral: required KV \"stt.voxtral.encoder.ffn_dim\" missing or wrong type"},
      {"head_dim", keys([e](GgufBuilder& b) { b.set_u32(e + "head_dim", 4); }),
       "voxtral: encoder head_dim (4) != d_model/n_heads (8)"},
      {"input_dim", keys([](GgufBuilder& b) { b.set_u32("stt.voxtral.projector.input_dim", 48); }),
       "voxtral: projector input_dim (48) != enc_d_model*downsample (32)"},
      {"downsample divides", keys([e](GgufBuilder& b) { b.set_u32(e + "max_source_positions", 51); }),
       "voxtral: max_source_positions (51) not divisible by downsample (2)"},
      {"capital silu", keys([d](GgufBuilder& b) { b.set_string(d + "hidden_act", "SiLU"); }),
       "voxtral: unsupported decoder hidden_act \"SiLU\" (only silu/swish)"},
      {"projector act", keys([](GgufBuilder& b) { b.set_string("stt.voxtral.projector.hidden_act", "relu"); }),
       "voxtral: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"chunk_length retyped", keys([](GgufBuilder& b) { b.set_string("stt.frontend.chunk_length", "30"); }),
       "voxtral: \"stt.frontend.chunk_length\" has wrong type"},
      {"no sample rate", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.sample_rate", 0); }),
       "voxtral: sample_rate (0) and hop_length (160) must be positive"},
      {"window past 32 bits", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.n_samples", 0x80000000u); }),
       "voxtral: a window of 2147483648 samples"},
      {"vocab off by one", keys([d](GgufBuilder& b) { b.set_u32(d + "vocab_size", kTinyVoxVocab + 1); }),
       "voxtral: tokenizer vocab (265) != decoder vocab_size (266)"},
      {"no [TRANSCRIBE]", keys(without("[TRANSCRIBE]")), "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
      {"no bos", keys([](GgufBuilder& b) { b.remove_key("tokenizer.ggml.bos_token_id"); }),
       "voxtral: tokenizer missing bos/eos id"},
      {"gate/up types",
       [] {
         return assemble_model([](GgufBuilder& b) { voxtral_keys(b, TinyVoxtral{}); },
                               [](const auto& sink) { voxtral_tensors(TinyVoxtral{}, sink); },
                               [](TensorValues& t) {
                                 if (t.name == layer_tensor_name(cl::kLayers, 0, cl::kGate)) t.type = GGML_TYPE_F16;
                               });
       },
       "voxtral: ffn gate/up dtype mismatch at layer 0 (1 vs 0)"},
  };
  expect_lm_refused(dir, cases);
  GgufBuilder b = voxtral_builder(TinyVoxtral{});
  b.set_string(d + "hidden_act", "swish");
  b.set_u32("stt.frontend.chunk_length", 1);
  Vox ok;
  EXPECT_EQ(load_lm(dir, b, ok), TRANSCRIBE_OK);
}

// A plain C++ window encoder and projector over the builder's own values.
struct Reference {
  std::map<std::string, std::vector<float>> w;
  TinyVoxtral s;
  explicit Reference(const TinyVoxtral& spec) : s(spec) {
    voxtral_tensors(s, [&](TensorValues t) { w[t.name] = t.values; });
  }
  // x [T][in] -> [T][out]
  std::vector<float> linear(const std::vector<float>& x, int64_t in, const std::string& wn, const std::string& bn) {
    return reference_linear(x, in, w.at(wn), bn.empty() ? nullptr : &w.at(bn));
  }
  std::vector<float> norm(std::vector<float> x, int64_t d, const std::string& p) {
    return reference_layer_norm(std::move(x), d, w.at(p + ".weight"), w.at(p + ".bias"));
  }
  // conv1d with kernel 3, padding 1: in [T][cin] -> [T'][cout]; weight [cout][cin][3].
  std::vector<float> conv(const std::vector<float>& x, int64_t cin, int stride, const std::string& n) {
    return reference_conv3_gelu(x, cin, w.at(n + ".weight"), w.at(n + ".bias"), stride, 1, 1);
  }
  // mel [F][M] -> embeddings [P / ds][H]
  std::vector<float> window(const std::vector<float>& mel) {
    const int64_t D = s.d, Hh = s.heads;
    std::vector<float> x = conv(conv(mel, s.mels, 1, "enc.conv.0"), D, 2, "enc.conv.1");
    for (size_t i = 0; i < x.size(); ++i) x[i] += w.at(an::kPosEmb)[i];
    for (int32_t l = 0; l < s.enc_layers; ++l) {
      const std::string p = layer_tensor_name(an::kBlocks, l, "");
      auto y = norm(x, D, p + "norm_attn");
      auto q = linear(y, D, p + an::kQW, p + an::kQB);
      auto k = linear(y, D, p + an::kKW, "");
      auto v = linear(y, D, p + an::kVW, p + an::kVB);
      const std::vector<float> a = reference_attention(q, k, v, D, Hh);
      auto o = linear(a, D, p + an::kOutW, p + an::kOutB);
      for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
      auto f = linear(norm(x, D, p + "norm_ffn"), D, p + an::kFc1W, p + an::kFc1B);
      for (float& z : f) z = gelu_erf(z);
      auto g = linear(f, s.ffn, p + an::kFc2W, p + an::kFc2B);
      for (size_t i = 0; i < x.size(); ++i) x[i] += g[i];
    }
    x = norm(x, D, "enc.ln_post");
    auto z = linear(x, D * s.downsample, an::kProj1, "");
    for (float& t : z) t = gelu_erf(t);
    return linear(z, s.hidden, an::kProj2, "");
  }
};

TEST(VoxtralEncoder, WindowMatchesReferenceAndBatchedGraph) {
  TinyVoxtral spec;
  spec.enc_layers = 2;
  LoadedInDir<Vox> v(spec);
  ASSERT_EQ(v.status, TRANSCRIBE_OK);
  auto& s = v.s();
  auto& m = v.m();
  const int32_t F = 100, M = spec.mels;
  auto encode = [&](const std::vector<float>& mel, bool flash) {
    EXPECT_EQ(session_compute_ctx_reset(&s, 32), TRANSCRIBE_OK);
    auto g = voxtral::voxtral_build_encoder_graph(s.graph_ctx, m.w, m.hp, F, flash);
    EXPECT_NE(g.graph, nullptr);
    EXPECT_EQ(voxtral::voxtral_graph_alloc(&s, m, g.graph, nullptr, 1, F), TRANSCRIBE_OK);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> out = tensor_floats(g.out);
    return out;
  };
  const std::vector<float> a = random_floats(static_cast<size_t>(F * M), 41, 1.0f);
  const std::vector<float> b = random_floats(static_cast<size_t>(F * M), 42, 1.0f);
  Reference ref(spec);
  const std::vector<float> want = ref.window(a);
  EXPECT_LT(max_diff(encode(a, false), want), 1e-2f);  // the im2col convolutions unfold in F16
  EXPECT_LT(max_diff(encode(a, true), want), 1e-2f);

  ASSERT_EQ(session_compute_ctx_reset(&s, 64), TRANSCRIBE_OK);
  auto g = voxtral::voxtral_build_batched_encoder_graph(s.graph_ctx, m.w, m.hp, F, 2, true);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_EQ(voxtral::voxtral_graph_alloc(&s, m, g.graph, nullptr, 1, 2), TRANSCRIBE_OK);
  std::vector<float> both = b;
  both.insert(both.end(), a.begin(), a.end());
  ggml_backend_tensor_set(g.mel_in, both.data(), 0, both.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
  const std::vector<float> out = tensor_floats(g.out);
  std::vector<float> second(out.begin() + static_cast<ptrdiff_t>(out.size() / 2), out.end());
  EXPECT_LT(max_diff(second, want), 1e-2f);

  // Odd window frame counts never build.
  LogCapture log;
  ASSERT_EQ(session_compute_ctx_reset(&s, 32), TRANSCRIBE_OK);
  EXPECT_EQ(voxtral::voxtral_build_encoder_graph(s.graph_ctx, m.w, m.hp, 101, true).graph, nullptr);
  EXPECT_TRUE(log.contains("voxtral encoder: invalid n_mel_frames=101 (must be positive even)"));
}

TEST(VoxtralPrompt, TranscriptionTranslationAndInstruction) {
  LoadedInDir<Vox> v(TinyVoxtral{});
  ASSERT_EQ(v.status, TRANSCRIBE_OK);
  const auto& m = v.m();
  std::vector<int32_t> ids;
  int32_t prefix = 0, suffix = 0;
  ASSERT_EQ(voxtral::voxtral_build_transcribe_prompt(m, nullptr, 2, ids, prefix, suffix), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{kTinyVoxBos, kTinyVoxInst, kTinyVoxBeginAudio, kTinyVoxAudio, kTinyVoxAudio,
                                       kTinyVoxInstEnd, kTinyVoxTranscribe}));
  EXPECT_EQ(prefix, 3);
  EXPECT_EQ(suffix, 2);
  ASSERT_EQ(voxtral::voxtral_build_transcribe_prompt(m, "de", 1, ids, prefix, suffix), TRANSCRIBE_OK);
  EXPECT_EQ(tokenizer_decode(m.tok, ids.data() + 5, static_cast<int64_t>(ids.size()) - 6), "lang:de");
  EXPECT_EQ(ids.back(), kTinyVoxTranscribe);
  {
    LogCapture log;
    EXPECT_EQ(voxtral::voxtral_build_transcribe_prompt(m, "x[INST]", 1, ids, prefix, suffix),
              TRANSCRIBE_ERR_INVALID_ARG);
  }
  struct Case {
    int32_t task;
    const char* target;
    const char* prompt;
    const char* text;
  };
  for (const Case& c : {Case{TRANSCRIBE_TASK_TRANSLATE, "fr", nullptr, "Translate this to French."},
                        Case{TRANSCRIBE_TASK_TRANSLATE, "FR", nullptr, "Translate this to FR."},
                        Case{TRANSCRIBE_TASK_TRANSLATE, nullptr, nullptr, "Translate this to English."},
                        Case{TRANSCRIBE_TASK_INSTRUCT, nullptr, "Summarise.", "Summarise."},
                        Case{TRANSCRIBE_TASK_TRANSCRIBE, "fr", nullptr, ""}}) {
    transcribe_run_params p = params();
    p.task = c.task;
    p.target_language = c.target;
    p.prompt = c.prompt;
    EXPECT_EQ(voxtral::voxtral_instruction_text(&p), c.text);
  }
  ASSERT_EQ(voxtral::voxtral_build_instruct_prompt(m, "Go.", 1, ids, prefix, suffix), TRANSCRIBE_OK);
  EXPECT_EQ(ids.back(), kTinyVoxInstEnd);
  EXPECT_EQ(tokenizer_decode(m.tok, ids.data() + 4, static_cast<int64_t>(ids.size()) - 5), "Go.");
  LogCapture log;
  EXPECT_EQ(voxtral::voxtral_build_instruct_prompt(m, "a [INST] b", 1, ids, prefix, suffix),
            TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(log.contains("voxtral: failed to encode instruction text"));
  // A tokenizer that cannot encode gives its own status, not the control-token check's.
  v.m().tok.merge_ranks.clear();
  LogCapture broken;
  EXPECT_EQ(voxtral::voxtral_build_instruct_prompt(m, "Go.", 1, ids, prefix, suffix), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(broken.contains("voxtral: failed to encode instruction text"));
}

TEST(VoxtralRun, KnownOutputsWindowsAndBatches) {
  TempDir dir;
  // One sample is one window; a window and one sample are two.
  expect_steered_outcomes<Vox>(TinyVoxtral{}, kTinyVoxEos, kTinyVoxHello,
                               [&](const TinyVoxtral& s, Vox& v) { return load(dir, s, v); },
                               {{{0.25f}, 25u * 32u}, {speechy(16001), 50u * 32u}});
}

TEST(VoxtralRun, APieceOnceThenTheEnd) {
  TinyVoxtral s;
  s.constant_piece = "the";
  s.once = true;
  LoadedInDir<Vox> v(s);
  ASSERT_EQ(v.status, TRANSCRIBE_OK);
  EXPECT_EQ(run(v, speechy(16000)), (Outcome{0, "the", "", 1}));
}

TEST(VoxtralRun, ContextCheckAndRandomWeights) {
  TempDir dir;
  Vox v;
  // 25 audio tokens + 5 prompt + 448 = 478 positions.
  ASSERT_EQ(load(dir, TinyVoxtral{}, v, 477), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run(v, speechy(16000)).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(
      log.contains("voxtral run: input too long — 25 audio tokens + 5 prompt exceed the 477-token context "
                   "(need 478 incl. generation reserve)"));
  ASSERT_EQ(v.open(478), TRANSCRIBE_OK);
  const std::vector<std::vector<float>> items{speechy(12000, 1), speechy(30000, 2)};
  const auto serial = run_each(v, items);
  EXPECT_NE(serial[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  const auto batch = run_batch(v, items);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].status, serial[0].status);
  EXPECT_EQ(batch[0].text, serial[0].text);
  // The 30000-sample utterance needs 2 windows: 55 prompt rows + 448 exceed 478.
  EXPECT_EQ(batch[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

TEST(VoxtralRun, ChunkedPrefillMatchesOneShot) {
  LoadedInDir<Vox> v(TinyVoxtral{});
  ASSERT_EQ(v.status, TRANSCRIBE_OK);
  const auto audio = speechy(30000, 7);
  const Outcome whole = run(v, audio);
  ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", "7");
  LogCapture log;
  EXPECT_EQ(run(v, audio), whole);
  EXPECT_TRUE(log.contains("voxtral prefill: 55 tokens in 8 chunks of 7"));
}

TEST(VoxtralRun, AbortBeforeTheWorkAndTwoSessionsAgree) {
  LoadedInDir<Vox> v(TinyVoxtral{});
  ASSERT_EQ(v.status, TRANSCRIBE_OK);
  const auto audio = speechy(20000, 5);
  const Outcome want = run(v, audio);
  EXPECT_EQ(run_after_an_abort(v, audio), want);
  const auto [a, b] = run_in_two_sessions(v, audio);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, want.text);
}

// A file whose window is 2^31 - 1 samples long: the encoder reads its 2 x P frames of each window only, so a
// short clip is padded that far and no further, and decodes as with the usual window.
TEST(VoxtralRun, AHugeWindowIsPaddedOnlyAsFarAsTheEncoderReads) {
  TinyVoxtral s;
  s.steer = kTinyVoxHello;
  LoadedInDir<Vox> usual(s);
  ASSERT_EQ(usual.status, TRANSCRIBE_OK);
  const Outcome want = run(usual, speechy(8000));
  s.window_samples = 0x7fffffff;
  LoadedInDir<Vox> huge(s);
  ASSERT_EQ(huge.status, TRANSCRIBE_OK);
  EXPECT_EQ(run(huge, speechy(8000)), want);
  // 100 frames and the few the analysis window adds, not 13 million.
  EXPECT_LT(huge.s().mel.size(), 16u * 110u);
  const auto batch = run_batch(huge, {speechy(8000), speechy(4000)});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0], want);
}

// Random weights, so the audio decides every token: each utterance of a batch gets what its single run gets,
// with flash attention on and off, with batches of two and of four cuts of 1.5 to 5 s.
// Speech-like audio: a run of 120 ms syllables, each two tones of its own pitch under a rising and falling
// envelope, so the encoder's output changes along the clip.
std::vector<float> syllables(int32_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> pitch(120.0f, 900.0f);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> v(static_cast<size_t>(n));
  constexpr int32_t kSyllable = 1920;
  float f1 = 0, f2 = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (i % kSyllable == 0) f1 = pitch(g), f2 = 2.5f * pitch(g);
    const float t = static_cast<float>(i) / 16000.0f;
    const float env = std::sin(3.14159265f * static_cast<float>(i % kSyllable) / kSyllable);
    v[static_cast<size_t>(i)] =
        env * (0.4f * std::sin(6.2831853f * f1 * t) + 0.2f * std::sin(6.2831853f * f2 * t)) + noise(g);
  }
  return v;
}

TEST(VoxtralRun, BatchedResultsEqualTheSingleRuns) {
  const std::vector<std::vector<float>> items{syllables(72000, 11), syllables(24000, 12), syllables(56000, 13),
                                              syllables(40000, 14), syllables(38000, 15), syllables(60000, 16)};
  for (const char* no_flash : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(no_flash == nullptr ? "flash" : "no flash");
    ScopedEnv env("TRANSCRIBE_NO_FLASH", no_flash);
    LoadedInDir<Vox> v(TinyVoxtral{});
    ASSERT_EQ(v.status, TRANSCRIBE_OK);
    std::vector<Outcome> single;
    std::set<std::string> texts;
    for (const auto& a : items) {
      single.push_back(run(v, a));
      texts.insert(single.back().text);
    }
    EXPECT_GT(texts.size(), 2u);  // the outputs depend on the audio
    const auto four = run_batch(v, items);
    ASSERT_EQ(four.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(four[i], single[i]) << i;
    const auto two = run_batch(v, {items[0], items[1]});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], single[0]);
    EXPECT_EQ(two[1], single[1]);
  }
}

// Run in a process of its own with TRANSCRIBE_NO_REPETITION_GUARD=1: a constant piece runs to the budget,
// 448 tokens for a clip of fewer audio tokens.
TEST(VoxtralNoGuard, ConstantPieceRunsToTheBudget) {
  if (!env_flag("TRANSCRIBE_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs TRANSCRIBE_NO_REPETITION_GUARD=1";
  LoadedInDir<Vox> v(steered_to<TinyVoxtral>(kTinyVoxHello));
  ASSERT_EQ(v.status, TRANSCRIBE_OK);
  expect_piece_to_the_budget(v, speechy(16000), "hello", 448);
}

}  // namespace
}  // namespace transcribe::test
