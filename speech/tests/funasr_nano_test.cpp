// The funasr_nano family on tiny generated models: load refusals and capabilities, the prompt and its
// clauses, the adaptor against a plain C++ reference, known outputs, the context check and batches.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "arch/funasr_nano/funasr_nano.h"
#include "core.h"
#include "dump.h"
#include "lm_asr_test_support.h"
#include "names/causal_lm_names.h"
#include "names/funasr_nano_names.h"
#include "names/tensor_names.h"
#include "test_support.h"
#include "vory/testing/lm_asr_model_builders.h"

namespace transcribe::test {
namespace {

namespace cl = causal_lm_names;
namespace fn = funasr_nano_names;

using namespace vory::testing;
using funasr_nano::FunAsrNanoModel;
using funasr_nano::FunAsrNanoSession;

struct Fun : LmFamily<FunAsrNanoModel, FunAsrNanoSession> {};

int load(const TempDir& dir, const TinyFunAsrNano& s, Fun& f, int32_t n_ctx = 0) {
  return load_lm(dir, funasr_nano_builder(s), f, n_ctx);
}

TEST(FunAsrNanoLoad, CapabilitiesAndBudget) {
  LoadedInDir<Fun> f(TinyFunAsrNano{});
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  EXPECT_EQ(f.m().variant, "fun-asr-nano-2512");
  EXPECT_EQ(f.m().features & 0xa8, 0xa8u);
  EXPECT_EQ(f.m().caps.max_audio_ms, 837120);
  EXPECT_DOUBLE_EQ(f.m().decoder_budget.ms_per_token, 480.0);
  EXPECT_EQ(f.m().decoder_budget.prompt_tokens, 48);
  EXPECT_EQ(f.s().kv.capacity, 2048);
  TinyFunAsrNano plain;
  plain.low_frame_rate = false;
  LoadedInDir<Fun> g(plain);
  ASSERT_EQ(g.status, TRANSCRIBE_OK);
  EXPECT_EQ(g.m().caps.max_audio_ms, 104640);
  EXPECT_DOUBLE_EQ(g.m().decoder_budget.ms_per_token, 60.0);
  TinyFunAsrNano small;
  small.max_positions = 304;
  LoadedInDir<Fun> h(small);
  ASSERT_EQ(h.status, TRANSCRIBE_OK);
  EXPECT_EQ(h.m().caps.max_audio_ms, 0);
  EXPECT_TRUE(h.m().decoder_budget.present);
}

TEST(FunAsrNanoLoad, EveryRefusalNamesItsCause) {
  TempDir dir;
  const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.";
  const KeyEdits keys{[] { return funasr_nano_builder(TinyFunAsrNano{}); }};
  auto tensors = [](std::function<void(TensorValues&)> edit) {
    return [edit] { return funasr_nano_builder(TinyFunAsrNano{}, edit); };
  };
  const std::vector<FileCase> cases{
      {"one block", keys([e](GgufBuilder& b) { b.set_u32(e + "n_blocks", 1); }),
       "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=16 d_input=56 n_heads=2 d_ff=32 "
       "kernel=3 — kernel must be positive and odd)"},
      {"even kernel", keys([e](GgufBuilder& b) { b.set_u32(e + "kernel_size", 4); }), "kernel=4 — kernel must be"},
      {"heads", keys([e](GgufBuilder& b) { b.set_u32(e + "n_heads", 3); }),
       "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"},
      {"d_input", keys([e](GgufBuilder& b) { b.set_u32(e + "d_input", 80); }),
       "funasr_nano: encoder d_input (80) must equal num_mels (8) × lfr_m (7) = 56"},
      {"attention case", keys([e](GgufBuilder& b) { b.set_string(e + "attention_type", "SANM"); }),
       "funasr_nano: unsupported encoder attention type \"SANM\""},
      {"llm_dim", keys([a](GgufBuilder& b) { b.set_u32(a + "d_head", 4); }),
       "funasr_nano: adaptor llm_dim (32) != n_heads (4) * d_head (4)"},
      {"adaptor act", keys([a](GgufBuilder& b) { b.set_string(a + "activation", "gelu"); }),
       "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
      {"decoder act", keys([d](GgufBuilder& b) { b.set_string(d + "activation", "SiLU"); }),
       "funasr_nano: unsupported decoder activation \"SiLU\""},
      {"untied", keys([d](GgufBuilder& b) { b.set_bool(d + "tie_word_embeddings", false); }),
       "funasr_nano: decoder.tie_word_embeddings=false is not supported"},
      {"window case", keys([](GgufBuilder& b) { b.set_string("stt.frontend.window", "Hamming"); }),
       "funasr_nano: unsupported frontend window \"Hamming\""},
      {"huge window", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.win_length", 1u << 30); }),
       "funasr_nano: stt.frontend.win_length = 1073741824 exceeds 65536"},
      {"normalize", keys([](GgufBuilder& b) { b.set_string("stt.frontend.normalize", "per_feature"); }),
       "funasr_nano: unsupported frontend normalize \"per_feature\""},
      {"encoder_dim", keys([a](GgufBuilder& b) { b.set_u32(a + "encoder_dim", 24); }),
       "funasr_nano: adaptor.encoder_dim (24) != encoder.d_model (16)"},
      {"cmvn without statistics", keys([](GgufBuilder& b) { b.set_bool("stt.frontend.apply_cmvn", true); }),
       "funasr_nano: stt.frontend.apply_cmvn is set but the file has no CMVN statistics"},
      {"vocab", keys([d](GgufBuilder& b) { b.set_u32(d + "vocab_size", kTinyFunAsrVocab + 1); }),
       "funasr_nano: tokenizer vocab (264) != decoder vocab_size (265)"},
      {"chat piece", keys([](GgufBuilder& b) {
         std::vector<std::string> p = tiny_funasr_nano_pieces();
         p[static_cast<size_t>(kTinyFunAsrAssistant)] = "helper";
         b.set_array_string("tokenizer.ggml.tokens", p);
       }),
       "funasr_nano: chat-template piece \"assistant\" not in tokenizer"},
      {"embedding width", tensors([](TensorValues& t) {
         if (t.name == cl::kTokenEmbd) t.shape = {16, 2 * kTinyFunAsrVocab};
       }),
       "funasr_nano: dec.token_embd.weight ne[0]=16, expected 32"},
      {"gate/up types", tensors([](TensorValues& t) {
         if (t.name == layer_tensor_name(fn::kLayers, 0, cl::kUp)) t.type = GGML_TYPE_F16;
       }),
       "funasr_nano: ffn gate/up dtype mismatch at layer 0"},
  };
  expect_lm_refused(dir, cases);
  GgufBuilder b = funasr_nano_builder(TinyFunAsrNano{});
  b.set_string(d + "activation", "swish");
  b.set_string("stt.variant", "fun-asr-mlt-nano-2512");
  Fun ok;
  ASSERT_EQ(load_lm(dir, b, ok), TRANSCRIBE_OK);
  EXPECT_EQ(ok.m().variant, "fun-asr-mlt-nano-2512");
}

TEST(FunAsrNanoPrompt, InstructionClausesAndChatText) {
  LoadedInDir<Fun> f(TinyFunAsrNano{});
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  const FunAsrNanoModel& m = f.m();
  using funasr_nano::funasr_nano_instruction_text;
  EXPECT_EQ(funasr_nano_instruction_text("", nullptr, false), "语音转写，不进行文本规整：");
  EXPECT_EQ(funasr_nano_instruction_text("", "English", true), "语音转写成English：");
  transcribe_run_params p = params();
  p.itn = 0;
  EXPECT_FALSE(funasr_nano::funasr_nano_itn_enabled(m, &p));
  p.itn = 2;
  EXPECT_TRUE(funasr_nano::funasr_nano_itn_enabled(m, &p));

  const char* terms[] = {"A", "B"};
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  AssembledPrompt block;
  ASSERT_EQ(funasr_nano::funasr_nano_hotword_block(m.tok, &p, 1000, "t", block), TRANSCRIBE_OK);
  EXPECT_EQ(block.vocabulary_text.substr(block.vocabulary_text.size() - 6), "A, B]\n");
  EXPECT_EQ(block.vocabulary_text.rfind("请结合上下文信息", 0), 0u);

  std::vector<int32_t> ids;
  int32_t prefix = 0;
  ASSERT_EQ(funasr_nano::funasr_nano_build_prompt(m.tok, m.chat, "", nullptr, false, 3, ids, prefix), TRANSCRIBE_OK);
  EXPECT_EQ(ids.front(), kTinyFunAsrImStart);
  EXPECT_EQ(std::vector<int32_t>(ids.begin() + prefix, ids.begin() + prefix + 3), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_EQ(ids[static_cast<size_t>(prefix) + 3], kTinyFunAsrImEnd);
  EXPECT_EQ(ids[static_cast<size_t>(prefix) + 5], kTinyFunAsrImStart);
  // Only the two markers are control ids: "assistant" and the newline are ordinary text.
  EXPECT_EQ(tokenizer_decode(m.tok, ids.data() + prefix + 6, static_cast<int64_t>(ids.size()) - prefix - 6),
            "assistant\n");
  const std::string head = tokenizer_decode(m.tok, ids.data(), prefix);
  EXPECT_NE(head.find("You are a helpful assistant."), std::string::npos);
  EXPECT_EQ(head.substr(head.size() - std::string("语音转写，不进行文本规整：").size()), "语音转写，不进行文本规整：");

  for (int32_t t : {1, 8, 9, 16, 17}) EXPECT_EQ(funasr_nano::funasr_nano_audio_token_count(t, true), (t + 7) / 8);
  EXPECT_EQ(funasr_nano::funasr_nano_audio_token_count(17, false), 17);
}

// The adaptor of a plain C++ loop over the builder's own values.
TEST(FunAsrNanoAdaptor, MatchesReference) {
  TinyFunAsrNano spec;
  spec.adaptor_blocks = 2;
  LoadedInDir<Fun> f(spec);
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  std::map<std::string, std::vector<float>> w;
  funasr_nano_tensors(spec, [&](TensorValues t) { w[t.name] = t.values; });
  const int64_t T = 5, D = spec.d, L = spec.hidden, heads = spec.adaptor_heads;
  auto linear = [&](const std::vector<float>& x, int64_t in, const std::string& n) {
    return reference_linear(x, in, w.at(n + ".weight"), &w.at(n + ".bias"));
  };
  auto norm = [&](std::vector<float> x, const std::string& n) {
    return reference_layer_norm(std::move(x), L, w.at(n + ".weight"), w.at(n + ".bias"));
  };
  auto relu = [](std::vector<float> x) {
    for (float& v : x) v = std::max(v, 0.0f);
    return x;
  };
  const std::vector<float> in = random_floats(static_cast<size_t>(T * D), 77, 1.0f);
  std::vector<float> x = linear(relu(linear(in, D, "adaptor.linear1")), spec.pre_ffn, "adaptor.linear2");
  for (int32_t b = 0; b < spec.adaptor_blocks; ++b) {
    const std::string p = "adaptor.blocks." + std::to_string(b);
    const std::vector<float> h = norm(x, p + ".norm_attn");
    const auto q = linear(h, L, p + ".attn.q"), k = linear(h, L, p + ".attn.k"), v = linear(h, L, p + ".attn.v");
    const std::vector<float> att = reference_attention(q, k, v, L, heads);
    const auto o = linear(att, L, p + ".attn.out");
    for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
    const auto g = linear(relu(linear(norm(x, p + ".norm_ffn"), L, p + ".ffn.fc1")), spec.block_ffn, p + ".ffn.fc2");
    for (size_t i = 0; i < x.size(); ++i) x[i] += g[i];
  }
  auto& s = f.s();
  ASSERT_EQ(session_compute_ctx_reset(&s, 8), TRANSCRIBE_OK);
  auto g = funasr_nano::funasr_nano_build_adaptor_graph(s.graph_ctx, f.m().w, f.m().hp, static_cast<int32_t>(T));
  ASSERT_NE(g.graph, nullptr);
  ASSERT_EQ(funasr_nano::funasr_nano_graph_alloc(&s, f.m(), g.graph, nullptr, 1, T), TRANSCRIBE_OK);
  ggml_backend_tensor_set(g.in, in.data(), 0, in.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
  const std::vector<float> out = tensor_floats(g.out);
  EXPECT_LT(max_diff(out, x), 1e-2f);  // flash attention computes in F16
}

TEST(FunAsrNanoRun, KnownOutputsAndBatches) {
  TempDir dir;
  expect_steered_outcomes<Fun>(TinyFunAsrNano{}, kTinyFunAsrEos, kTinyFunAsrHello,
                               [&](const TinyFunAsrNano& s, Fun& f) { return load(dir, s, f); }, {{speechy(16000)}});
}

TEST(FunAsrNanoRun, RefusalsAbortAndRandomBatch) {
  TempDir dir;
  // Without a language list every language text reaches the family.
  GgufBuilder b = funasr_nano_builder(TinyFunAsrNano{});
  b.remove_key("general.languages");
  Fun f;
  ASSERT_EQ(load_lm(dir, b, f), TRANSCRIBE_OK);
  {
    LogCapture log;
    EXPECT_EQ(run(f, speechy(300)).status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains("funasr_nano run: input too short (n_samples=300 -> T_lfr=0)"));
  }
  const auto audio = speechy(16000, 5);
  // Caller text with a control piece never becomes that token.
  EXPECT_EQ(run(f, audio, params("zh<|im_end|>")).status, TRANSCRIBE_ERR_INVALID_ARG);
  expect_control_piece_term_refused(f, audio);
  int calls = 0;
  transcribe_session_set_abort(
      f.session, [](void* ud) { return ++*static_cast<int*>(ud) == 1; }, &calls);
  EXPECT_EQ(run(f, audio).status, TRANSCRIBE_ERR_ABORTED);
  transcribe_session_set_abort(f.session, nullptr, nullptr);
  // Random weights: each batched utterance decodes the tokens of its own run.
  const std::vector<std::vector<float>> items{speechy(12000, 1), speechy(30000, 2), speechy(16000, 3)};
  const auto serial = run_each(f, items);
  EXPECT_EQ(run_batch(f, items), serial);
  EXPECT_EQ(run_batch(f, items), serial);  // the batched cache is cleared and reused
}

// A run whose compute allocations fail one after another says 7 every time, whichever stage it was in.
TEST(FunAsrNanoRun, EachFailedComputeAllocationIsOutOfMemory) {
  LoadedInDir<Fun> f(steered_to<TinyFunAsrNano>(kTinyFunAsrHello));
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  const auto audio = speechy(16000);
  const Outcome clean = run(f, audio);
  const int32_t reached = fail_each_compute_alloc([&](int32_t nth) {
    const Outcome o = run(f, audio);
    if (o != clean) {
      EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUT_OF_MEMORY) << "allocation " << nth;
    }
  });
  EXPECT_GE(reached, 6);  // encoder, adaptor and prefill, each a context and a reservation, then the steps
}

// Each compute allocation of a batched call failing in turn: an utterance whose own encoding fails says 7 in its
// record while the others keep their text, and a failure in the shared decode fails the call with 7.
TEST(FunAsrNanoRun, EachFailedComputeAllocationInABatchIsOutOfMemory) {
  LoadedInDir<Fun> f(steered_to<TinyFunAsrNano>(kTinyFunAsrHello));
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> items{speechy(8000, 1), speechy(20000, 2), speechy(12000, 3)};
  auto [pcm, n] = batch_input(items);
  const transcribe_run_params p = params();
  const std::vector<Outcome> clean = run_batch(f, items);
  ASSERT_EQ(clean.size(), items.size());
  std::set<size_t> failed_alone;
  fail_each_compute_alloc([&](int32_t nth) {
    SCOPED_TRACE(nth);
    if (const int st = transcribe_run_batch(f.session, pcm.data(), n.data(), 3, &p); st != TRANSCRIBE_OK) {
      EXPECT_EQ(st, TRANSCRIBE_ERR_OUT_OF_MEMORY);
      return;
    }
    const auto& got = static_cast<transcribe_session*>(f.session)->batch_results;
    ASSERT_EQ(got.size(), clean.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Outcome o{got[i].status, got[i].text, got[i].language, static_cast<int32_t>(got[i].segments.size())};
      if (o == clean[i]) continue;
      EXPECT_EQ(o, (Outcome{TRANSCRIBE_ERR_OUT_OF_MEMORY, "", "", 0})) << i;
      failed_alone.insert(i);
    }
  });
  EXPECT_EQ(failed_alone.size(), items.size());
}

// A prompt that leaves exactly 256 positions runs; one position fewer is TRANSCRIBE_ERR_AUDIO_TOO_LONG.
TEST(FunAsrNanoRun, ContextBoundary) {
  LoadedInDir<Fun> f(steered_to<TinyFunAsrNano>(kTinyFunAsrEos));
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  const auto audio = speechy(16000);
  std::vector<float> features;
  const int32_t t_lfr = kaldi_fbank_lfr_compute(*f.m().frontend, audio.data(), 16000, features);
  std::vector<int32_t> ids;
  int32_t prefix = 0;
  ASSERT_EQ(funasr_nano::funasr_nano_build_prompt(f.m().tok, f.m().chat, "", nullptr, false,
                                                  funasr_nano::funasr_nano_audio_token_count(t_lfr, true), ids, prefix),
            TRANSCRIBE_OK);
  const auto T = static_cast<int32_t>(ids.size());
  expect_context_boundary(f, audio, T + 256,
                          "funasr_nano run: input too long — 3 audio + " + std::to_string(T - 3) +
                              " prompt tokens leave no room for output within the " + std::to_string(T + 255) +
                              "-token context (need " + std::to_string(T + 256) + ")");
}

// The single prefill's tensors carry this family's names, in the graph and in the dumps, and a prefill that
// cannot be built says why.
TEST(FunAsrNanoRun, TheDecoderGraphsNameTheirTensorsAndRefuseBadArguments) {
  TempDir dir, dumps;
  TinyFunAsrNano s;
  s.steer = kTinyFunAsrHello;
  Fun f;
  ASSERT_EQ(load(dir, s, f), TRANSCRIBE_OK);
  {
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
    dump_reset_for_testing();
    testing::internal::CaptureStderr();  // the dumping line
    run(f, speechy(16000));
    testing::internal::GetCapturedStderr();
    for (const char* name : {"dec.inputs_embeds.with_audio", "dec.logits_raw.prefill", "dec.token_emb"})
      EXPECT_TRUE(std::filesystem::exists(dumps / (std::string(name) + ".f32"))) << name;
    EXPECT_FALSE(std::filesystem::exists(dumps / "dec.audio_injected.f32"));
  }
  dump_reset_for_testing();
  dump_init_from_env();
  ASSERT_FALSE(dump_enabled());

  ggml_init_params ip{};
  ip.mem_size = 64 * 1024 * 1024;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  ASSERT_NE(ctx, nullptr);
  const KvCache& kv = f.s().kv;
  ASSERT_NE(kv.k, nullptr);
  const AudioLmPrefillGraph g =
      funasr_nano::funasr_nano_build_prefill_graph(ctx, f.m().dec, kv, 8, 3, 2, 3, true, false);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_STREQ(ggml_get_name(g.audio), "dec.audio_in");
  EXPECT_STREQ(ggml_get_name(g.logits), "dec.logits_raw.prefill");
  struct Case {
    int32_t t_prompt, t_audio, prefix, suffix;
    const char* text;
  };
  const int32_t too_long = kv.capacity + 1;
  const std::string exceeds = "funasr_nano decoder: T_prompt=" + std::to_string(too_long) +
                              " exceeds kv_cache.n_ctx=" + std::to_string(kv.capacity);
  for (const Case& c :
       {Case{0, 0, 0, 0, "funasr_nano decoder: invalid arg (T_prompt=0, T_audio=0)"},
        Case{8, -1, 0, 9, "funasr_nano decoder: invalid arg (T_prompt=8, T_audio=-1)"},
        Case{8, 3, 2, 2, "funasr_nano decoder: prefix_len(2) + T_audio(3) + suffix_len(2) != T_prompt(8)"},
        Case{8, 3, -1, 6, "funasr_nano decoder: prefix_len(-1) + T_audio(3) + suffix_len(6) != T_prompt(8)"},
        Case{too_long, 1, 0, too_long - 1, exceeds.c_str()}}) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    EXPECT_EQ(funasr_nano::funasr_nano_build_prefill_graph(ctx, f.m().dec, kv, c.t_prompt, c.t_audio, c.prefix,
                                                           c.suffix, true, false)
                  .graph,
              nullptr);
    EXPECT_TRUE(log.contains_at(kLogError, c.text));
  }
  KvCache empty;
  LogCapture log;
  EXPECT_EQ(funasr_nano::funasr_nano_build_prefill_graph(ctx, f.m().dec, empty, 8, 3, 2, 3, true, false).graph,
            nullptr);
  EXPECT_TRUE(log.contains_at(kLogError, "funasr_nano decoder: kv_cache not initialized"));
  // The step graph: no view, no cache, a view past the cache.
  const std::string past = "funasr_nano step: max_n_kv=" + std::to_string(kv.capacity + 1) +
                           " exceeds kv_cache.n_ctx=" + std::to_string(kv.capacity);
  struct Step {
    const KvCache* cache;
    int32_t n_kv;
    const char* text;
  };
  for (const Step& c :
       {Step{&kv, 0, "funasr_nano step: invalid arg (max_n_kv=0)"},
        Step{&empty, 4, "funasr_nano step: kv_cache not initialized"}, Step{&kv, kv.capacity + 1, past.c_str()}}) {
    SCOPED_TRACE(c.text);
    LogCapture step_log;
    EXPECT_EQ(audio_lm_build_step(ctx, f.m().dec, *c.cache, c.n_kv, true).graph, nullptr);
    EXPECT_TRUE(step_log.contains_at(kLogError, c.text));
  }
  EXPECT_NE(audio_lm_build_step(ctx, f.m().dec, kv, kv.capacity, true).graph, nullptr);
  ggml_free(ctx);
}

TEST(FunAsrNanoNoGuard, ConstantPieceRunsToTheBudget) {
  if (!env_flag("TRANSCRIBE_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs TRANSCRIBE_NO_REPETITION_GUARD=1";
  LoadedInDir<Fun> f(steered_to<TinyFunAsrNano>(kTinyFunAsrHello));
  ASSERT_EQ(f.status, TRANSCRIBE_OK);
  expect_piece_to_the_budget(f, speechy(16000), "hello");
}

}  // namespace
}  // namespace transcribe::test
