// The moss family on tiny generated models: load refusals and capabilities, the audio block with its time
// markers, hot words, the time and speaker tag parser, the adaptor against a plain C++ reference, known
// outputs, chunked prefill, the context check, aborts and batches.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "arch/moss/moss.h"
#include "core.h"
#include "lm_asr_test_support.h"
#include "names/causal_lm_names.h"
#include "names/moss_names.h"
#include "names/tensor_names.h"
#include "test_support.h"
#include "vory/testing/lm_asr_model_builders.h"

namespace transcribe::test {
namespace {

namespace cl = causal_lm_names;
namespace mn = moss_names;

using namespace vory::testing;
using moss::MossHparams;
using moss::MossModel;
using moss::MossSession;

struct Moss : LmFamily<MossModel, MossSession> {};

int load(const TempDir& dir, const TinyMoss& s, Moss& q, int32_t n_ctx = 0) {
  return load_lm(dir, moss_builder(s), q, n_ctx);
}

TEST(MossLoad, CapabilitiesAndBudget) {
  TempDir dir;
  Moss q;
  ASSERT_EQ(load(dir, TinyMoss{}, q), TRANSCRIBE_OK);
  EXPECT_EQ(q.m().variant, "moss-transcribe-diarize");
  EXPECT_EQ(q.m().caps.timestamps, 2);
  EXPECT_EQ(q.m().caps.max_audio_ms, 0);
  EXPECT_EQ(q.m().features & 0xc8, 0xc8u);  // diarization and, the instruction reproducing the suffix, hot words
  const DecoderContextBudget& b = q.m().decoder_budget;
  EXPECT_DOUBLE_EQ(b.ms_per_token, 80.0);
  EXPECT_EQ(b.prompt_tokens, 1 + static_cast<int32_t>(tiny_moss_suffix("Transcribe.").size()));
  EXPECT_EQ(b.max_context, 4096);
  EXPECT_EQ(q.s().kv.capacity, 2048);

  // An instruction that differs from the suffix by one token loads without hot words.
  GgufBuilder off = moss_builder(TinyMoss{});
  off.set_string("stt.moss.prompt_instruction", "Transcribe!");
  Moss o;
  ASSERT_EQ(load_lm(dir, off, o), TRANSCRIBE_OK);
  EXPECT_EQ(o.m().features & 0x80, 0u);
  GgufBuilder tailless = moss_builder(TinyMoss{});
  tailless.remove_key("stt.moss.prompt_instruction_tail_tokens");
  Moss t;
  ASSERT_EQ(load_lm(dir, tailless, t), TRANSCRIBE_OK);
  EXPECT_TRUE(t.m().hp.prompt_instruction.empty());
  EXPECT_EQ(t.m().features & 0x80, 0u);
  GgufBuilder nobudget = moss_builder(TinyMoss{});
  nobudget.set_u32("stt.moss.decoder.max_position_embeddings", 0);
  nobudget.set_string("stt.moss.decoder.hidden_act", "swish");
  nobudget.set_u32("stt.frontend.nb_max_frames", 3000);
  Moss n;
  ASSERT_EQ(load_lm(dir, nobudget, n), TRANSCRIBE_OK);
  EXPECT_FALSE(n.m().decoder_budget.present);
}

TEST(MossLoad, EveryRefusalNamesItsCause) {
  TempDir dir;
  const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.", k = "stt.moss.";
  const KeyEdits keys{[] { return moss_builder(TinyMoss{}); }};
  const std::vector<FileCase> cases{
      {"digits of 11", keys([k](GgufBuilder& b) { b.set_array_i32(k + "digit_tokens", std::vector<int32_t>(11, 48)); }),
       "moss: stt.moss.digit_tokens must have 10 entries, got 11"},
      {"u32 prefix", keys([k](GgufBuilder& b) { b.set_array_u32(k + "prompt_prefix_tokens", {257}); }),
       "moss: KV stt.moss.prompt_prefix_tokens has wrong type (want i32 array)"},
      {"empty suffix", keys([k](GgufBuilder& b) { b.set_array_i32(k + "prompt_suffix_tokens", {}); }),
       "moss: KV stt.moss.prompt_suffix_tokens is an empty array"},
      {"encoder act", keys([e](GgufBuilder& b) { b.set_string(e + "activation", "relu"); }),
       "moss: unsupported encoder activation \"relu\" (only gelu)"},
      {"adaptor input", keys([k](GgufBuilder& b) { b.set_u32(k + "adaptor.input_dim", 96); }),
       "moss: adaptor_input_dim (96) != dec_hidden (32) * merge (4)"},
      {"encoder width", keys([e](GgufBuilder& b) { b.set_u32(e + "d_model", 16); }),
       "moss: adaptor input (4 x encoder d_model 16) != adaptor_input_dim (128)"},
      {"gelu decoder", keys([d](GgufBuilder& b) { b.set_string(d + "hidden_act", "gelu"); }),
       "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"capital silu", keys([d](GgufBuilder& b) { b.set_string(d + "hidden_act", "SILU"); }),
       "moss: unsupported decoder hidden_act \"SILU\" (only silu/swish)"},
      {"frontend type", keys([](GgufBuilder& b) { b.set_string("stt.frontend.type", "mel "); }),
       "moss: unsupported frontend type \"mel \""},
      {"untied", keys([d](GgufBuilder& b) { b.set_bool(d + "tie_word_embeddings", false); }),
       "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
      {"nb_max_frames retyped", keys([](GgufBuilder& b) { b.set_string("stt.frontend.nb_max_frames", "3000"); }),
       "moss: \"stt.frontend.nb_max_frames\" has wrong type"},
      {"vocab", keys([d](GgufBuilder& b) { b.set_u32(d + "vocab_size", kTinyMossVocab - 1); }),
       "moss: tokenizer vocab (262) != decoder vocab_size (261)"},
      {"audio id", keys([k](GgufBuilder& b) { b.set_u32(k + "audio_token_id", kTinyMossVocab); }),
       "moss: stt.moss.audio_token_id 262 outside the vocabulary (262)"},
      {"digit id", keys([k](GgufBuilder& b) {
         std::vector<int32_t> digits(10, 48);
         digits[9] = -1;
         b.set_array_i32(k + "digit_tokens", digits);
       }),
       "moss: stt.moss.digit_tokens holds id -1 outside the vocabulary (262)"},
      {"embedding rows",
       [] {
         return moss_builder(TinyMoss{}, [](TensorValues& t) {
           if (t.name == cl::kTokenEmbd) {
             t.shape = {32, kTinyMossVocab + 1};
             t.values.resize(32 * (kTinyMossVocab + 1));
           }
         });
       },
       "moss: dec.token_embd.weight shape [32,263], expected [32,262]"},
      {"gate/up types",
       [] {
         return moss_builder(TinyMoss{}, [](TensorValues& t) {
           if (t.name == layer_tensor_name(cl::kLayers, 0, cl::kGate)) t.type = GGML_TYPE_F16;
         });
       },
       "moss: ffn gate/up dtype mismatch at layer 0"},
  };
  expect_lm_refused(dir, cases);
}

MossHparams marker_hparams(float per_second, int32_t every, bool on = true) {
  MossHparams hp;
  hp.audio_token_id = 7;
  hp.audio_tokens_per_second = per_second;
  hp.time_marker_every_seconds = every;
  hp.enable_time_marker = on ? 1 : 0;
  for (int32_t i = 0; i < 10; ++i) hp.digit_tokens.push_back(100 + i);
  hp.prompt_prefix_tokens = {1};
  hp.prompt_suffix_tokens = {2, 3};
  return hp;
}

// The block as runs of placeholders (their count) and marker digits (100 + digit).
std::vector<int32_t> shape(const std::vector<int32_t>& tokens) {
  std::vector<int32_t> out;
  int32_t run = 0;
  for (int32_t t : tokens) {
    if (t == 7) {
      ++run;
      continue;
    }
    if (run > 0) out.push_back(run);
    run = 0;
    out.push_back(t);
  }
  if (run > 0) out.push_back(run);
  return out;
}

TEST(MossPrompt, AudioBlockMarkers) {
  std::vector<int32_t> tokens, audio;
  moss::moss_append_audio_block(marker_hparams(12.5f, 2), 60, tokens, audio);
  EXPECT_EQ(shape(tokens), (std::vector<int32_t>{25, 102, 25, 104, 10}));
  EXPECT_EQ(audio.size(), 60u);
  moss::moss_append_audio_block(marker_hparams(12.5f, 2), 50, tokens, audio);
  EXPECT_EQ(shape(tokens), (std::vector<int32_t>{25, 102, 25, 104}));
  moss::moss_append_audio_block(marker_hparams(12.5f, 1), 30, tokens, audio);
  EXPECT_EQ(shape(tokens), (std::vector<int32_t>{12, 101, 12, 102, 6}));
  moss::moss_append_audio_block(marker_hparams(10.0f, 10), 99, tokens, audio);
  EXPECT_EQ(shape(tokens), (std::vector<int32_t>{99}));
  moss::moss_append_audio_block(marker_hparams(1.0f, 120), 121, tokens, audio);
  EXPECT_EQ(shape(tokens), (std::vector<int32_t>{120, 101, 102, 100, 1}));
  moss::moss_append_audio_block(marker_hparams(12.5f, 1, false), 30, tokens, audio);
  EXPECT_EQ(shape(tokens), (std::vector<int32_t>{30}));
  std::vector<int32_t> prompt, positions;
  moss::moss_build_prompt(marker_hparams(12.5f, 1), 0, nullptr, prompt, positions);
  EXPECT_EQ(prompt, (std::vector<int32_t>{1, 2, 3}));
  moss::moss_build_prompt(marker_hparams(12.5f, 1), 13, nullptr, prompt, positions);
  EXPECT_EQ(positions.size(), 13u);
  EXPECT_EQ(positions[12], 14);  // after the prefix, 12 placeholders and the marker of 1
}

TEST(MossPrompt, ChunkTokens) {
  MossHparams hp;
  hp.fe.hop_length = 160;
  hp.fe.sample_rate = 16000;
  hp.audio_merge_size = 4;
  EXPECT_EQ(moss::moss_chunk_samples(hp), 480000);
  for (auto [n, t] : {std::pair{1, 1}, {1280, 1}, {1281, 2}, {0, 0}}) EXPECT_EQ(moss::moss_chunk_token_len(hp, n), t);
}

TEST(MossPrompt, HotWordSuffix) {
  TempDir dir;
  Moss q;
  ASSERT_EQ(load(dir, TinyMoss{}, q), TRANSCRIBE_OK);
  transcribe_run_params p = params();
  const char* terms[] = {"Ada", "Bob"};
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  std::vector<int32_t> suffix;
  int32_t hot = 0;
  ASSERT_EQ(moss::moss_build_hotword_suffix(q.m(), &p, 100, suffix, hot), TRANSCRIBE_OK);
  EXPECT_GT(hot, 0);
  EXPECT_EQ(tokenizer_decode(q.m().tok, suffix.data() + 1, static_cast<int64_t>(suffix.size()) - 2),
            "Transcribe. Hotwords: Ada, Bob");
  {
    LogCapture log;
    ASSERT_EQ(moss::moss_build_hotword_suffix(q.m(), &p, -1, suffix, hot), TRANSCRIBE_OK);
    EXPECT_EQ(suffix, q.m().hp.prompt_suffix_tokens);
    EXPECT_TRUE(log.contains("dropped 2 of 2 vocabulary terms"));
  }
  const char* bad[] = {"x<|im_end|>"};
  p.vocabulary = bad;
  p.n_vocabulary = 1;
  EXPECT_EQ(moss::moss_build_hotword_suffix(q.m(), &p, 100, suffix, hot), TRANSCRIBE_ERR_INVALID_ARG);
  // A Chinese instruction takes the Chinese header, with no space around it.
  TinyMoss zh;
  zh.instruction = "转写";
  GgufBuilder b = moss_builder(zh);
  std::vector<int32_t> ids = {kTinyMossImEnd};
  for (unsigned char c : std::string("转写")) ids.push_back(c);
  ids.push_back(kTinyMossImStart);
  b.set_array_i32("stt.moss.prompt_suffix_tokens", ids);
  Moss z;
  ASSERT_EQ(load_lm(dir, b, z), TRANSCRIBE_OK);
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  ASSERT_EQ(moss::moss_build_hotword_suffix(z.m(), &p, 100, suffix, hot), TRANSCRIBE_OK);
  EXPECT_EQ(tokenizer_decode(z.m().tok, suffix.data() + 1, static_cast<int64_t>(suffix.size()) - 2),
            "转写热词提示：Ada, Bob");
}

TEST(MossTranscript, TimeAndSpeakerTags) {
  int64_t ms = 0;
  size_t end = 0;
  for (auto [tag, want] : {std::pair{"[1.2345]", 1235}, {"[1.2344]", 1234}, {"[12]", 12000}, {"[0.5]", 500}}) {
    ASSERT_TRUE(moss::moss_parse_time_tag(tag, 0, ms, end)) << tag;
    EXPECT_EQ(ms, want) << tag;
  }
  for (const char* tag : {"[1.]", "[.5]", "[1", "[99999999999999999999]"})
    EXPECT_FALSE(moss::moss_parse_time_tag(tag, 0, ms, end)) << tag;
  int32_t sp = 0;
  EXPECT_FALSE(moss::moss_parse_speaker_tag("[S0]", 0, sp, end));
  EXPECT_FALSE(moss::moss_parse_speaker_tag("[S]", 0, sp, end));
  EXPECT_FALSE(moss::moss_parse_speaker_tag("[S2147483648]", 0, sp, end));

  struct Want {
    std::string text;
    int64_t start, end;
    int32_t speaker;
    bool operator==(const Want&) const = default;
  };
  auto segments = [](const UtteranceResult& r) {
    std::vector<Want> out;
    for (const auto& s : r.segments) out.push_back({s.text, s.start_ms, s.end_ms, s.speaker});
    return out;
  };
  const std::string two = "[0.00][S1]Hello.[1.52][1.80][S2]Hi![2.40]";
  transcribe_run_params p = params();
  p.diarize = 2;
  p.timestamps = 1;
  UtteranceResult r;
  moss::moss_store_utterance_result(r, &p, two, 3000);
  EXPECT_EQ(segments(r), (std::vector<Want>{{"Hello.", 0, 1520, 1}, {"Hi!", 1800, 2400, 2}}));
  ASSERT_EQ(r.speaker_turns.size(), 2u);
  EXPECT_EQ(r.speaker_turns[1].start_ms, 1800);
  EXPECT_EQ(r.text, "Hello. Hi!");
  EXPECT_EQ(r.raw_text, two);
  EXPECT_EQ(r.timestamps, 2);
  p.diarize = 0;
  r = {};
  moss::moss_store_utterance_result(r, &p, two, 3000);
  EXPECT_EQ(segments(r), (std::vector<Want>{{"Hello.", 0, 1520, 0}, {"Hi!", 1800, 2400, 0}}));
  EXPECT_TRUE(r.speaker_turns.empty());
  p.timestamps = 0;
  r = {};
  moss::moss_store_utterance_result(r, &p, two, 3000);
  EXPECT_EQ(segments(r), (std::vector<Want>{{"Hello.", 0, 0, 0}, {"Hi!", 0, 0, 0}}));
  EXPECT_EQ(r.timestamps, 0);

  p.diarize = 2;
  p.timestamps = 1;
  r = {};
  moss::moss_store_utterance_result(r, &p, "Intro [S1]hi[S2]there", 5000);
  EXPECT_EQ(segments(r), (std::vector<Want>{{"Intro", 0, 0, 0}, {"hi", 0, 0, 1}, {"there", 0, 5000, 2}}));
  EXPECT_EQ(r.speaker_turns.size(), 2u);
  EXPECT_EQ(r.text, "Intro hi there");
  r = {};
  moss::moss_store_utterance_result(r, &p, "[S1]a [3.5] b", 5000);
  EXPECT_EQ(segments(r), (std::vector<Want>{{"a [3.5] b", 0, 5000, 1}}));
  r = {};
  moss::moss_store_utterance_result(r, &p, "[1.0] no speakers [S0]", 4000);
  EXPECT_EQ(segments(r), (std::vector<Want>{{"[1.0] no speakers [S0]", 0, 4000, 0}}));
  EXPECT_EQ(r.timestamps, 0);
}

// The adaptor of a plain C++ loop over the builder's own values.
TEST(MossAdaptor, MatchesReference) {
  TinyMoss spec;
  LoadedInDir<Moss> q(spec);
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  std::map<std::string, std::vector<float>> w;
  moss_tensors(spec, [&](TensorValues t) { w[t.name] = t.values; });
  const int64_t tokens = 3, merge = spec.merge, H = spec.hidden, A = merge * H;
  const std::vector<float> in = random_floats(static_cast<size_t>(tokens * A), 91, 1.0f);
  auto linear = [&](const std::vector<float>& x, int64_t n_in, const std::string& name) {
    return reference_linear(x, n_in, w.at(name + ".weight"), &w.at(name + ".bias"));
  };
  std::vector<float> h = linear(in, A, "adaptor.fc1");
  for (float& v : h) v = v / (1.0f + std::exp(-v));
  h = linear(h, H, "adaptor.fc2");
  h = reference_layer_norm(std::move(h), H, w.at(mn::kNormOutW), w.at(mn::kNormOutB), 1e-6);
  auto& s = q.s();
  ASSERT_EQ(session_compute_ctx_reset(&s, 16), TRANSCRIBE_OK);
  auto g = moss::moss_build_adaptor_graph(s.graph_ctx, q.m().w, q.m().hp, static_cast<int32_t>(tokens * merge));
  ASSERT_NE(g.graph, nullptr);
  ASSERT_EQ(moss::moss_graph_alloc(&s, q.m(), g.graph, 1, tokens), TRANSCRIBE_OK);
  ggml_backend_tensor_set(g.in, in.data(), 0, in.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
  const std::vector<float> out = tensor_floats(g.out);
  EXPECT_LT(max_diff(out, h), 1e-4f);
  LogCapture log;
  ASSERT_EQ(session_compute_ctx_reset(&s, 16), TRANSCRIBE_OK);
  EXPECT_EQ(moss::moss_build_adaptor_graph(s.graph_ctx, q.m().w, q.m().hp, 6).graph, nullptr);
  EXPECT_TRUE(log.contains("moss adaptor: invalid T_trim=6 (merge=4)"));
}

TEST(MossRun, KnownOutputsChunksAndBatches) {
  TempDir dir;
  // One sample is one token; a chunk and one sample are two chunks, the second of one token.
  expect_steered_outcomes<Moss>(TinyMoss{}, kTinyMossEos, kTinyMossHello,
                                [&](const TinyMoss& s, Moss& q) { return load(dir, s, q); },
                                {{{0.25f}, 1u * 32u}, {speechy(12801), 11u * 32u}});
}

TEST(MossRun, TaggedPieceGivesSegmentsAndTurns) {
  TinyMoss s;
  s.constant_piece = "[0.00][S1]Hi.[0.40][S2]Yo.";
  LoadedInDir<Moss> q(s);
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  transcribe_run_params p = params();
  p.diarize = 2;
  const auto audio = speechy(16000);
  EXPECT_EQ(transcribe_run(q.session, audio.data(), 16000, &p), TRANSCRIBE_ERR_REPETITION);
  const transcribe_session& r = q.s();
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].text, "Hi.");
  EXPECT_EQ(r.segments[0].speaker, 1);
  EXPECT_EQ(r.segments[1].start_ms, 400);
  EXPECT_EQ(r.segments[1].end_ms, 1000);
  EXPECT_EQ(r.speaker_turns.size(), 2u);
  EXPECT_EQ(r.text, "Hi. Yo.");
}

TEST(MossRun, RandomWeightsChunkedPrefillBatchAndAbort) {
  LoadedInDir<Moss> q(TinyMoss{});
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> items{speechy(12000, 1), speechy(30000, 2), speechy(16000, 3)};
  const auto serial = run_each(q, items);
  {
    // Step-by-step and chunked prefill give the tokens of the one-shot prefill.
    ScopedEnv one("TRANSCRIBE_PREFILL_CHUNK", "1");
    EXPECT_EQ(run(q, items[1]), serial[1]);
  }
  {
    ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", "7");
    LogCapture log;
    EXPECT_EQ(run(q, items[1]), serial[1]);
    // 1 prefix + 24 audio tokens and the marker of 1 + 13 suffix ids.
    EXPECT_TRUE(log.contains("moss prefill: 39 tokens in 6 chunks of 7"));
  }
  EXPECT_EQ(run_batch(q, items), serial);
  EXPECT_EQ(run_batch(q, items), serial);
  // An abort after a decode step ends the run; the session stays usable.
  int calls = 0;
  transcribe_session_set_abort(
      q.session, [](void* ud) { return ++*static_cast<int*>(ud) == 3; }, &calls);
  EXPECT_EQ(run(q, items[0]).status, TRANSCRIBE_ERR_ABORTED);
  transcribe_session_set_abort(q.session, nullptr, nullptr);
  EXPECT_EQ(run(q, items[0]), serial[0]);
}

// A prompt that leaves exactly 256 positions runs; one more position of prompt is TRANSCRIBE_ERR_AUDIO_TOO_LONG.
// The prefill builders refuse what cannot make a graph, each naming its cause, and the batched prefill's audio
// inputs carry their names.
TEST(MossRun, ThePrefillBuildersRefuseBadArgumentsAndNameTheirInputs) {
  LoadedInDir<Moss> q(steered_to<TinyMoss>(kTinyMossHello));
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  ASSERT_EQ(run(q, speechy(8000)).status, TRANSCRIBE_ERR_REPETITION);
  const KvCache& kv = q.s().kv;
  ASSERT_NE(kv.k, nullptr);
  ggml_init_params ip{};
  ip.mem_size = 64 * 1024 * 1024;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  ASSERT_NE(ctx, nullptr);
  const int32_t cap = kv.capacity;
  struct Case {
    int32_t rows, n_kv, past;
    std::string text;
  };
  const std::vector<Case> cases{
      {0, 0, 0, "moss decoder: invalid T_prompt=0"},
      {cap + 1, cap + 1, 0,
       "moss decoder: T_prompt=" + std::to_string(cap + 1) + " exceeds n_ctx=" + std::to_string(cap)},
      {0, 4, 4, "moss decoder: invalid chunk (T_chunk=0 max_n_kv=4)"},
      {4, 3, 1, "moss decoder: invalid chunk (T_chunk=4 max_n_kv=3)"},
      {4, cap + 4, cap, "moss decoder: max_n_kv=" + std::to_string(cap + 4) + " exceeds n_ctx=" + std::to_string(cap)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    EXPECT_EQ(audio_lm_build_prefill_keep(ctx, q.m().dec, kv, c.rows, c.n_kv, c.past, true, false, true).graph,
              nullptr);
    EXPECT_TRUE(log.contains_at(kLogError, c.text));
  }
  {
    KvCache empty;
    LogCapture log;
    EXPECT_EQ(audio_lm_build_prefill_keep(ctx, q.m().dec, empty, 4, 4, 0, true, false, true).graph, nullptr);
    EXPECT_TRUE(log.contains_at(kLogError, "moss decoder: kv_cache not initialized"));
  }
  ASSERT_NE(audio_lm_build_prefill_keep(ctx, q.m().dec, kv, 4, 4, 0, true, false, true).graph, nullptr);
  // The step graph names every cause in its one argument text.
  {
    KvCache empty;
    const KvCache* none = &empty;
    for (const auto& [cache, n_kv] : {std::pair{&kv, 0}, std::pair{none, 4}, std::pair{&kv, cap + 1}}) {
      SCOPED_TRACE(n_kv);
      LogCapture log;
      EXPECT_EQ(audio_lm_build_step(ctx, q.m().dec, *cache, n_kv, true).graph, nullptr);
      EXPECT_TRUE(log.contains_at(kLogError, "moss step: invalid arg (max_n_kv=" + std::to_string(n_kv) + ")"));
    }
  }
  ggml_free(ctx);
  // The batched graph's inputs, built on a batched cache of two sequences.
  ASSERT_EQ(run_batch(q, {speechy(8000), speechy(4000)}).size(), 2u);
  ctx = ggml_init(ip);
  ASSERT_NE(ctx, nullptr);
  const AudioLmBatchedPrefillGraph g =
      moss::moss_build_prefill_batched_graph(ctx, q.m().dec, q.s().kv_batched, 8, 2, true);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_STREQ(ggml_get_name(g.audio), "prefill.audio_dense");
  EXPECT_STREQ(ggml_get_name(g.keep), "prefill.keep_mask");
  const KvCache& two = q.s().kv_batched;
  struct Batched {
    int32_t extent, n;
    bool flash;
    const char *prefill, *step;
  };
  const char* arg = "moss prefill(batched): invalid arg (requires use_flash)";
  const char* mismatch = "moss prefill(batched): kv_cache mismatch";
  const char* step = "moss step(batched): invalid arg (requires use_flash)";
  for (const Batched& c :
       {Batched{8, 2, false, arg, step}, Batched{0, 2, true, arg, step}, Batched{8, 0, true, arg, step},
        Batched{8, 3, true, mismatch, step}, Batched{two.capacity + 1, 2, true, mismatch, step}}) {
    SCOPED_TRACE(testing::Message() << c.extent << " " << c.n << " " << c.flash);
    LogCapture log;
    EXPECT_EQ(moss::moss_build_prefill_batched_graph(ctx, q.m().dec, two, c.extent, c.n, c.flash).graph, nullptr);
    EXPECT_TRUE(log.contains_at(kLogError, c.prefill));
    EXPECT_EQ(moss::moss_build_step_batched_graph(ctx, q.m().dec, two, c.extent, c.n, c.flash).graph, nullptr);
    EXPECT_TRUE(log.contains_at(kLogError, c.step));
  }
  ggml_free(ctx);
}

TEST(MossRun, ContextBoundary) {
  LoadedInDir<Moss> q(steered_to<TinyMoss>(kTinyMossEos));
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  std::vector<int32_t> prompt, positions;
  moss::moss_build_prompt(q.m().hp, 10, nullptr, prompt, positions);
  const auto T = static_cast<int32_t>(prompt.size());
  expect_context_boundary(q, speechy(12800), T + 256,
                          "moss run: input too long — " + std::to_string(T) + " prompt + 256 generation exceed the " +
                              std::to_string(T + 255) + "-token context.");
}

// A chunk of 2^31 - 1 samples cannot fit the encoder's 40 positions: the run says so, having padded the clip
// only as far as the encoder could read, not to the chunk's length.
TEST(MossRun, AHugeChunkFailsWithoutPaddingToIt) {
  TinyMoss s;
  s.chunk_samples = 0x7fffffff;
  LoadedInDir<Moss> q(s);
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run(q, speechy(12800)).status, TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains("exceeds max_source_positions=40"));
  EXPECT_LT(q.s().mel.size(), 16u * 100u);
}

TEST(MossNoGuard, ConstantPieceRunsToTheBudget) {
  if (!env_flag("TRANSCRIBE_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs TRANSCRIBE_NO_REPETITION_GUARD=1";
  LoadedInDir<Moss> q(steered_to<TinyMoss>(kTinyMossHello));
  ASSERT_EQ(q.status, TRANSCRIBE_OK);
  expect_piece_to_the_budget(q, speechy(12800), "hello");
}

// A decode to the budget crosses several 256-slot widths of the cache, yet builds its step graph once, over
// the run's whole view: one compute context and one reservation more than a decode that ends at its first
// token. Over those 256 steps random weights give the tokens of the batched decode, which attends over every
// position of its cache.
TEST(MossNoGuard, TheStepGraphIsBuiltOnceForTheRun) {
  if (!env_flag("TRANSCRIBE_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs TRANSCRIBE_NO_REPETITION_GUARD=1";
  TempDir dir;
  auto allocations = [&](const TinyMoss& s) {
    Moss q;
    EXPECT_EQ(load(dir, s, q), TRANSCRIBE_OK);
    compute_alloc_fail_for_testing(1 << 30);
    const Outcome o = run(q, speechy(12800));
    const int32_t count = (1 << 30) - compute_alloc_fail_for_testing(0);
    return std::pair{o, count};
  };
  TinyMoss hello, eos;
  hello.steer = kTinyMossHello;
  eos.steer = kTinyMossEos;
  const auto [long_run, long_count] = allocations(hello);
  const auto [short_run, short_count] = allocations(eos);
  EXPECT_EQ(long_run.status, TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_EQ(short_run.status, TRANSCRIBE_OK);
  EXPECT_EQ(long_count, short_count + 2);

  Moss q;
  ASSERT_EQ(load(dir, TinyMoss{}, q), TRANSCRIBE_OK);
  const std::vector<std::vector<float>> items{speechy(12000, 1), speechy(30000, 2)};
  const auto serial = run_each(q, items);
  EXPECT_EQ(serial[0].status, TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_EQ(run_batch(q, items), serial);
}

}  // namespace
}  // namespace transcribe::test
