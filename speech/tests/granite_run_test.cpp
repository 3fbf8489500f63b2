// granite_speech through the library: load figures and refusals, prompts and run checks, the [T:n] and speaker
// tags in results, runs and batches with steered and random decoders, aborts, caches and concurrent sessions.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "arch/granite/granite.h"
#include "core.h"
#include "lm_asr_test_support.h"
#include "run_loops.h"
#include "vory/testing/granite_model_builders.h"

namespace transcribe::test {
namespace {

using granite::GraniteModel;
using granite::GraniteSession;
using vory::testing::granite_builder;
using vory::testing::kTinyGraniteEos;
using vory::testing::TinyGranite;

struct Granite : LmLoaded {
  const GraniteModel& m() const { return *static_cast<const GraniteModel*>(model); }
  GraniteSession& s() { return *static_cast<GraniteSession*>(session); }
};

int load(const TempDir& dir, const TinyGranite& s, Granite& g, int32_t n_ctx = 0) {
  return load_lm(dir, granite_builder(s), g, n_ctx);
}

TinyGranite steered(const char* piece) {
  TinyGranite s;
  s.constant_piece = piece;
  return s;
}

std::string decode(const GraniteModel& m, const std::vector<int32_t>& ids) {
  return tokenizer_decode(m.tok, ids.data(), static_cast<int64_t>(ids.size()));
}

std::vector<int32_t> encode(const GraniteModel& m, const std::string& text) {
  std::vector<int32_t> ids;
  EXPECT_EQ(m.tok.encode(text, ids), TRANSCRIBE_OK);
  return ids;
}

TEST(GraniteLoad, CapabilitiesAndContextFigures) {
  struct Case {
    int32_t window, rate, positions;
    int64_t max_audio_ms;
    double ms_per_token;
  };
  for (const Case& c : {Case{15, 5, 4096, 377400, 100.0}, Case{6, 2, 1024, 28080, 40.0}, Case{6, 2, 320, 0, 40.0}}) {
    SCOPED_TRACE(c.positions);
    TinyGranite s;
    s.window = c.window;
    s.rate = c.rate;
    s.max_positions = c.positions;
    LoadedInDir<Granite> g(s);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    transcribe_capabilities caps;
    ASSERT_EQ(read_capabilities(g.model, caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms);
    EXPECT_EQ(caps.timestamps, 0);  // the file does not advertise word times
    EXPECT_DOUBLE_EQ(g.m().decoder_budget.ms_per_token, c.ms_per_token);
    EXPECT_EQ(g.m().decoder_budget.max_context, c.positions);
    EXPECT_EQ(g.m().variant, "granite-speech");
  }
  TinyGranite s;
  s.word_timestamps = s.speaker_diarization = true;
  s.chat_template.clear();
  LoadedInDir<Granite> g(s);
  ASSERT_EQ(g.status, TRANSCRIBE_OK);
  EXPECT_EQ(g.m().caps.timestamps, TRANSCRIBE_TIMESTAMPS_WORD);
  EXPECT_NE(g.m().features & granite::kFeatureDiarize, 0u);
  EXPECT_EQ(g.m().features & granite::kFeatureVocabulary, 0u);
  EXPECT_EQ(g.m().chat_template, "");
  EXPECT_EQ(g.m().audio_id, vory::testing::kTinyGraniteAudio);
  EXPECT_EQ(g.m().start_of_role_id, vory::testing::kTinyGraniteStartRole);
}

TEST(GraniteLoad, RefusalsNameTheirCause) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<void(vory::testing::GgufBuilder&)> edit;
    std::function<void(TensorValues&)> tensors;
    const char* message;
  };
  auto pieces_without = [](const char* piece) {
    auto p = vory::testing::tiny_granite_pieces();
    for (auto& x : p)
      if (x == piece) x = "gone";
    return p;
  };
  const Case cases[] = {
      {"no pad piece",
       [&](auto& b) { b.set_array_string("tokenizer.ggml.tokens", pieces_without("<|pad|>")); },
       {},
       "granite: tokenizer missing required piece \"<|pad|>\""},
      {"vocab one short",
       [](auto& b) { b.set_u32("stt.granite.decoder.vocab_size", 265); },
       {},
       "granite: tokenizer vocab (266) != decoder vocab_size (265)"},
      {"retyped capability",
       [](auto& b) { b.set_u32("stt.capability.word_timestamps", 1); },
       {},
       "stt.capability.word_timestamps"},
      {"retyped filterbank",
       {},
       [](TensorValues& t) {
         if (t.name == "frontend.window") t.values.resize(t.values.size() - 1), t.shape = {t.shape[0] - 1};
       },
       "frontend.window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = granite_builder(TinyGranite{}, c.tensors);
    if (c.edit) c.edit(b);
    Granite g;
    LogCapture log;
    EXPECT_EQ(load_lm(dir, b, g), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(g.model, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << (log.lines().empty() ? "" : log.lines().back().text);
  }
  // Without the role markers the file still loads.
  auto p = pieces_without("<|start_of_role|>");
  TinyGranite s;
  s.pieces = p;
  Granite g;
  EXPECT_EQ(load(dir, s, g), TRANSCRIBE_OK);
  EXPECT_EQ(g.m().start_of_role_id, -1);
}

TEST(GranitePrompt, LanguagesLayoutsAndKeywords) {
  EXPECT_STREQ(granite::granite_language_name("ZH-CN"), "Mandarin");
  EXPECT_STREQ(granite::granite_language_name("ger"), "German");
  EXPECT_EQ(granite::granite_language_name("en-us"), nullptr);

  TinyGranite plain_spec;
  plain_spec.chat_template.clear();
  LoadedInDir<Granite> plain(plain_spec);
  ASSERT_EQ(plain.status, TRANSCRIBE_OK);
  std::vector<int32_t> prefix, suffix;
  transcribe_run_params p = params();
  ASSERT_EQ(granite::granite_build_prompt(plain.m(), &p, 100, prefix, suffix, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(prefix, encode(plain.m(), "USER: "));
  EXPECT_EQ(suffix, encode(plain.m(), "can you transcribe the speech into a written format?\n ASSISTANT:"));
  {
    // The plain layout cannot carry a transcript prefix: it says so.
    p.transcript_prefix = "So";
    LogCapture log;
    ASSERT_EQ(granite::granite_build_prompt(plain.m(), &p, 100, prefix, suffix, nullptr), TRANSCRIBE_OK);
    EXPECT_TRUE(log.contains_at(kLogWarn, "transcript prefix cannot be carried"));
    p.transcript_prefix = nullptr;
  }

  LoadedInDir<Granite> roles(TinyGranite{});
  ASSERT_EQ(roles.status, TRANSCRIBE_OK);
  const GraniteModel& m = roles.m();
  ASSERT_EQ(granite::granite_build_prompt(m, &p, 100, prefix, suffix, nullptr), TRANSCRIBE_OK);
  ASSERT_GE(prefix.size(), 3u);
  EXPECT_EQ(prefix.front(), m.start_of_role_id);
  EXPECT_EQ(prefix.back(), m.end_of_role_id);
  EXPECT_NE(decode(m, prefix).find("You are a helpful assistant. Please ensure responses are professional"),
            std::string::npos);
  EXPECT_EQ(suffix.back(), m.end_of_role_id);
  EXPECT_NE(decode(m, suffix).find("can you transcribe the speech into a written format?"), std::string::npos);

  struct Case {
    int32_t task;
    const char* target;
    std::vector<const char*> terms;
    int want;
    const char* instruction;  // found in the decoded suffix, or the logged message
  };
  const Case cases[] = {
      {TRANSCRIBE_TASK_TRANSLATE, "ZH-CN", {}, 0, "translate the speech to Mandarin."},
      {TRANSCRIBE_TASK_TRANSLATE, "en-us", {}, 1, "granite: target_language 'en-us' is not advertised"},
      {TRANSCRIBE_TASK_TRANSLATE, "", {}, 1, "granite: translate task requires --target-language"},
      {TRANSCRIBE_TASK_TRANSLATE, "fr", {"alpha"}, 0, "ignoring 1 term(s)"},
      {TRANSCRIBE_TASK_TRANSCRIBE, nullptr, {"alpha", "beta"}, 0, " Keywords: alpha, beta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instruction);
    transcribe_run_params q = params();
    q.task = c.task;
    q.target_language = c.target;
    q.vocabulary = c.terms.data();
    q.n_vocabulary = static_cast<int32_t>(c.terms.size());
    int32_t keywords = -1;
    LogCapture log;
    ASSERT_EQ(granite::granite_build_prompt(m, &q, 100, prefix, suffix, &keywords), c.want);
    if (c.want == 0 && c.terms.size() != 1) {
      EXPECT_NE(decode(m, suffix).find(c.instruction), std::string::npos) << decode(m, suffix);
    } else {
      EXPECT_TRUE(log.contains(c.instruction));
    }
    if (c.terms.size() == 2) {
      EXPECT_EQ(keywords, static_cast<int32_t>(encode(m, " Keywords: alpha, beta").size()));
    }
  }
  // A transcript prefix joins the suffix; control tokens in it are refused.
  p.transcript_prefix = "So";
  ASSERT_EQ(granite::granite_build_prompt(m, &p, 100, prefix, suffix, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(decode(m, suffix).substr(decode(m, suffix).size() - 2), "So");
  p.transcript_prefix = "<|end_of_text|>";
  EXPECT_EQ(granite::granite_build_prompt(m, &p, 100, prefix, suffix, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(GranitePrompt, PlusVariantKeywordsAndTaskInstructions) {
  TempDir dir;
  TinyGranite s;
  s.word_timestamps = s.speaker_diarization = true;
  auto b = granite_builder(s);
  b.set_string("stt.variant", "granite-speech-4.1-2b-plus");
  Granite g;
  ASSERT_EQ(load_lm(dir, b, g), TRANSCRIBE_OK);
  const GraniteModel& m = g.m();
  std::vector<int32_t> prefix, suffix;
  const char* terms[] = {"alpha", "beta"};
  transcribe_run_params p = params();
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  ASSERT_EQ(granite::granite_build_prompt(m, &p, 100, prefix, suffix, nullptr), TRANSCRIBE_OK);
  EXPECT_NE(decode(m, suffix).find(" Can you transcribe the speech into a written format? Keywords: alpha, beta"),
            std::string::npos);
  EXPECT_NE(decode(m, prefix).find("You are Granite, developed by IBM."), std::string::npos);
  // Keywords beside word timestamps are dropped with a warning.
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  {
    LogCapture log;
    ASSERT_EQ(granite::granite_build_prompt(m, &p, 100, prefix, suffix, nullptr), TRANSCRIBE_OK);
    EXPECT_TRUE(log.contains_at(kLogWarn, "vocabulary applies to plain transcription only"));
    EXPECT_NE(decode(m, suffix).find("add a timestamp tag showing the end time in centiseconds"), std::string::npos);
    EXPECT_EQ(decode(m, suffix).find("Keywords"), std::string::npos);
  }
  p.diarize = TRANSCRIBE_CONTROL_ON;
  EXPECT_EQ(granite::granite_build_prompt(m, &p, 100, prefix, suffix, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  p.n_vocabulary = 0;
  ASSERT_EQ(granite::granite_build_prompt(m, &p, 100, prefix, suffix, nullptr), TRANSCRIBE_OK);
  EXPECT_NE(decode(m, suffix).find("[Speaker 1]: and [Speaker 2]: tags"), std::string::npos);
  // Budgets: 12 tokens per second of audio, tripled for word times.
  p.diarize = 0;
  EXPECT_EQ(granite::granite_output_budget(m, &p, 250), 120);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(granite::granite_output_budget(m, &p, 250), 360);
  EXPECT_EQ(granite::granite_output_budget(m, &p, 0), 0);
}

TEST(GraniteValidate, RefusedCombinations) {
  TinyGranite s;
  s.word_timestamps = s.speaker_diarization = s.transcript_prefix = true;
  LoadedInDir<Granite> g(s);
  ASSERT_EQ(g.status, TRANSCRIBE_OK);
  struct Case {
    int32_t task, timestamps, diarize;
    const char* prefix;
    int want;
  };
  for (const Case& c : {Case{0, TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_CONTROL_ON, "So", 1},
                        Case{0, TRANSCRIBE_TIMESTAMPS_WORD, 0, "So", 1},
                        Case{0, TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_CONTROL_ON, nullptr, 12},
                        Case{1, TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_CONTROL_ON, nullptr, 1},
                        Case{0, TRANSCRIBE_TIMESTAMPS_AUTO, TRANSCRIBE_CONTROL_ON, nullptr, 0},
                        Case{0, TRANSCRIBE_TIMESTAMPS_NONE, 0, "So", 0}}) {
    transcribe_run_params p = params();
    p.task = c.task;
    p.timestamps = c.timestamps;
    p.diarize = c.diarize;
    p.transcript_prefix = c.prefix;
    EXPECT_EQ(granite::granite_validate_run(g.session, p), c.want) << c.task << " " << c.timestamps;
  }
  // Through the library the refusal comes before any audio is read.
  transcribe_run_params p = params();
  p.diarize = TRANSCRIBE_CONTROL_ON;
  p.transcript_prefix = "So";
  EXPECT_EQ(run(g, speechy(8000), p).status, TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(GraniteResult, WordTimestampTags) {
  struct Word {
    std::string text;
    int64_t start, end;
    bool operator==(const Word&) const = default;
  };
  struct Case {
    const char* text;
    int64_t duration;
    const char* joined;
    std::vector<Word> words;
  };
  const Case cases[] = {
      {"hello [T:45] world [T:82]", 1000, "hello world", {{"hello", 0, 450}, {"world", 450, 820}}},
      {"hello [T:45] world [T:82]!", 1000, "hello world !", {{"hello", 0, 450}, {"world", 450, 820}, {"!", 820, 1000}}},
      {"a [T:990] b [T:15]", 0, "a b", {{"a", 0, 9900}, {"b", 9900, 10150}}},
      {"_ [T:10] go [T:20]", 0, "go", {{"go", 100, 200}}},
      {"x [T:] y [T:5", 300, "x [T:] y [T:5", {{"x [T:] y [T:5", 0, 300}}},
      {"x [T: 7 ] y", 300, "x y", {{"x", 0, 70}, {"y", 70, 300}}},
      // A number past 32 bits stays text and cannot wrap.
      {"x [T:99999999999] y", 500, "x [T:99999999999] y", {{"x [T:99999999999] y", 0, 500}}},
      {"", 500, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    EXPECT_EQ(granite::granite_parse_word_timestamps(c.text, c.duration, words, segments), c.joined);
    std::vector<Word> got;
    for (const WordEntry& w : words) got.push_back({w.text, w.start_ms, w.end_ms});
    EXPECT_EQ(got, c.words);
    ASSERT_EQ(segments.size(), c.words.empty() ? 0u : 1u);
    if (!c.words.empty()) {
      EXPECT_EQ(segments[0].text, c.joined);
      EXPECT_EQ(segments[0].start_ms, c.words.front().start);
      EXPECT_EQ(segments[0].end_ms, c.words.back().end);
      EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
    }
  }
}

TEST(GraniteRun, KnownOutputs) {
  const auto audio = speechy(16000);
  struct Case {
    TinyGranite spec;
    Outcome want;
  };
  TinyGranite eos;
  eos.steer = kTinyGraniteEos;
  for (const Case& c : {Case{eos, {0, "", "", 1}}, Case{steered("hi"), {TRANSCRIBE_ERR_REPETITION, "hi", "", 1}}}) {
    LoadedInDir<Granite> g(c.spec);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    EXPECT_EQ(run(g, audio), c.want);
    transcribe_segment_info seg{};
    seg.struct_size = sizeof seg;
    ASSERT_EQ(transcribe_result_segment(g.session, 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.end_ms, 1000);
    const auto batch = run_batch(g, {audio, speechy(8000, 9)});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0], c.want);
    EXPECT_EQ(batch[1], c.want);
  }
  // Word times from the tags the model writes.
  TinyGranite words = steered("hello [T:45]");
  words.word_timestamps = true;
  LoadedInDir<Granite> g(words);
  ASSERT_EQ(g.status, TRANSCRIBE_OK);
  transcribe_run_params p = params();
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(run(g, audio, p), (Outcome{TRANSCRIBE_ERR_REPETITION, "hello", "", 1}));
  EXPECT_EQ(transcribe_result_timestamps(g.session), TRANSCRIBE_TIMESTAMPS_WORD);
  EXPECT_STREQ(transcribe_result_raw_text(g.session), "hello [T:45]");
  ASSERT_EQ(transcribe_result_word_count(g.session), 1);
  transcribe_word_info w{};
  w.struct_size = sizeof w;
  ASSERT_EQ(transcribe_result_word(g.session, 0, &w), TRANSCRIBE_OK);
  EXPECT_EQ(w.start_ms, 0);
  EXPECT_EQ(w.end_ms, 450);
  const auto batch = run_batch(g, {audio, audio}, p);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1], (Outcome{TRANSCRIBE_ERR_REPETITION, "hello", "", 1}));
  // Speaker turns with diarization asked for; plain text otherwise.
  TinyGranite speakers = steered("[Speaker 2]: hi");
  speakers.speaker_diarization = true;
  LoadedInDir<Granite> d(speakers);
  ASSERT_EQ(d.status, TRANSCRIBE_OK);
  EXPECT_EQ(run(d, audio), (Outcome{TRANSCRIBE_ERR_REPETITION, "[Speaker 2]: hi", "", 1}));
  EXPECT_EQ(transcribe_result_speaker_turn_count(d.session), 0);
  p = params();
  p.diarize = TRANSCRIBE_CONTROL_ON;
  EXPECT_EQ(run(d, audio, p), (Outcome{TRANSCRIBE_ERR_REPETITION, "hi", "", 1}));
  EXPECT_EQ(transcribe_result_speaker_turn_count(d.session), 1);
  transcribe_segment_info seg{};
  seg.struct_size = sizeof seg;
  ASSERT_EQ(transcribe_result_segment(d.session, 0, &seg), TRANSCRIBE_OK);
  EXPECT_EQ(seg.speaker, 2);
}

// The single run trims the continuation and leads its raw text with the prefix; a batch keeps the prefix in
// its shared prompt, stays batched and gives the continuations as they come.
TEST(GraniteRun, TranscriptPrefixSingleAndBatched) {
  TinyGranite s = steered(" hi");
  s.transcript_prefix = true;
  LoadedInDir<Granite> g(s);
  ASSERT_EQ(g.status, TRANSCRIBE_OK);
  transcribe_run_params p = params();
  p.transcript_prefix = "So";
  const auto audio = speechy(12000);
  EXPECT_EQ(run(g, audio, p), (Outcome{TRANSCRIBE_ERR_REPETITION, "hi", "", 1}));
  EXPECT_STREQ(transcribe_result_raw_text(g.session), "So hi");
  LogCapture log;
  const auto batch = run_batch(g, {audio, audio}, p);
  ASSERT_EQ(batch.size(), 2u);
  for (size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batch[i], (Outcome{TRANSCRIBE_ERR_REPETITION, " hi", "", 1}));
    EXPECT_EQ(g.session->batch_results[i].raw_text, " hi");
  }
  // The batched prefill ran (its reservation site), and the per-utterance encodes report their own sites.
  EXPECT_TRUE(log.contains("granite@1785:"));
  EXPECT_TRUE(log.contains("granite@1484:"));
  EXPECT_FALSE(log.contains("granite@947:"));
}

TEST(GraniteRun, BadInputAbortAndCache) {
  TinyGranite s;
  s.steer = kTinyGraniteEos;
  LoadedInDir<Granite> g(s);
  ASSERT_EQ(g.status, TRANSCRIBE_OK);
  {
    LogCapture log;
    EXPECT_EQ(run(g, speechy(100)).status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains("granite run: mel/stack failed (invalid argument)"));
  }
  EXPECT_EQ(run_after_an_abort(g, speechy(8000)).status, TRANSCRIBE_OK);
  // 8 s need more than 512 positions; a shorter run then keeps that cache.
  EXPECT_EQ(run(g, speechy(8 * 16000)).status, TRANSCRIBE_OK);
  const int32_t big = g.s().kv.capacity;
  EXPECT_EQ(big % 256, 0);
  EXPECT_GT(big, 512);
  EXPECT_EQ(run(g, speechy(8000)).status, TRANSCRIBE_OK);
  EXPECT_EQ(g.s().kv.capacity, big);
}

// A vocabulary padded past the tiny pieces keeps the pieces' types and merge, so its prompt encodes; a file whose
// tokenizer cannot encode loads (nothing at load needs it) but a run fails with 4 and logs why; a batch refuses
// its prompt with 1 after the same line.
TEST(GraniteRun, APromptThatCannotBeEncodedFailsNamingWhy) {
  const auto audio = speechy(8000);
  TinyGranite padded;
  padded.steer = kTinyGraniteEos;
  padded.pieces = vory::testing::tiny_granite_pieces();
  for (size_t i = padded.pieces.size(); i < 300; ++i) padded.pieces.push_back("<f" + std::to_string(i) + ">");
  {
    LoadedInDir<Granite> g(padded);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    EXPECT_TRUE(tokenizer_can_encode(g.m().tok));
    EXPECT_EQ(run(g, audio), (Outcome{0, "", "", 1}));
  }
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain layout" : "role layout");
    TinyGranite odd = padded;
    odd.pieces[265] = "l\xC4\xA0";  // not the tiny set any more: written without types or merges
    if (plain) odd.chat_template.clear();
    LoadedInDir<Granite> g(odd);
    ASSERT_EQ(g.status, TRANSCRIBE_OK);
    EXPECT_FALSE(tokenizer_can_encode(g.m().tok));
    const char* why = "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable";
    {
      LogCapture log;
      EXPECT_EQ(run(g, audio).status, TRANSCRIBE_ERR_GGUF);
      EXPECT_TRUE(log.contains(why));
      if (plain) {
        EXPECT_TRUE(log.contains("granite: tokenize(prefix) failed"));
      }
    }
    LogCapture log;
    const float* pcm[] = {audio.data(), audio.data()};
    const int32_t n[] = {static_cast<int32_t>(audio.size()), static_cast<int32_t>(audio.size())};
    transcribe_run_params p = params();
    EXPECT_EQ(transcribe_run_batch(g.session, pcm, n, 2, &p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(why));
  }
}

// Stops asked for after the features, after the encoder and within the decoding each give 13, and the session
// then runs as before; a batch stopped before its encoders appends nothing.
TEST(GraniteRun, AbortAtEachStageLeavesTheSessionUsable) {
  LoadedInDir<Granite> g(steered("hi"));
  ASSERT_EQ(g.status, TRANSCRIBE_OK);
  const auto audio = speechy(8000);
  const Outcome clean = run(g, audio);
  for (int at : {1, 2, 3, 20}) {
    SCOPED_TRACE(at);
    AbortCounter c{0, at};
    c.install(g.session);
    EXPECT_EQ(run(g, audio).status, TRANSCRIBE_ERR_ABORTED);
    transcribe_session_set_abort(g.session, nullptr, nullptr);
    EXPECT_EQ(run(g, audio), clean);
  }
  transcribe_session_set_abort(
      g.session, [](void*) { return true; }, nullptr);
  const float* pcm[] = {audio.data(), audio.data()};
  const int32_t n[] = {static_cast<int32_t>(audio.size()), static_cast<int32_t>(audio.size())};
  const auto p = params();
  EXPECT_EQ(transcribe_run_batch(g.session, pcm, n, 2, &p), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(transcribe_batch_result_count(g.session), 0);
}

// 1 s gives 50 stacked frames, 9 windows and 27 audio tokens.
TEST(GraniteRun, ContextBoundary) {
  LoadedInDir<Granite> g(steered_to<TinyGranite>(kTinyGraniteEos));
  ASSERT_EQ(g.status, TRANSCRIBE_OK);
  const auto audio = speechy(16000);
  ASSERT_EQ(run(g, audio).status, TRANSCRIBE_OK);
  ASSERT_EQ(g.s().n_audio, 27);
  std::vector<int32_t> prefix, suffix;
  const auto p = params();
  ASSERT_EQ(granite::granite_build_prompt(g.m(), &p, 0, prefix, suffix, nullptr), TRANSCRIBE_OK);
  const auto P = static_cast<int32_t>(prefix.size() + suffix.size()) + 27;
  char want[160];
  std::snprintf(want, sizeof want,
                "granite run: input too long — 27 audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d)",
                P - 27, P + 255, P + 256);
  expect_context_boundary(g, audio, P + 256, want);
  // In a batch only the utterance that does not fit is refused.
  LogCapture log;
  const auto out = run_batch(g, {speechy(4000), audio, {}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(out[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(out[2].status, TRANSCRIBE_ERR_INVALID_ARG);
  std::snprintf(want, sizeof want,
                "granite run_batch: utterance 1 input too long — 27 audio + %d prompt tokens leave no room for output "
                "within the %d-token context (need %d)",
                P - 27, P + 255, P + 256);
  EXPECT_TRUE(log.contains(want));
}

// Keywords that fit the context but not beside an utterance's audio send the whole batch down the single-run
// path, which drops what does not fit, instead of refusing the utterance for a prompt it never needed.
TEST(GraniteRun, KeywordsThatNoLongerFitBesideTheAudioRunTheBatchOneByOne) {
  TempDir dir;
  TinyGranite s;
  s.steer = kTinyGraniteEos;
  auto b = granite_builder(s);
  b.set_bool("stt.capability.vocabulary", true);
  Granite g;
  ASSERT_EQ(load_lm(dir, b, g), TRANSCRIBE_OK);
  // One long term: 110 byte pieces after " Keywords: ".
  const std::string term(110, 'q');
  const std::vector<const char*> terms{term.c_str()};
  transcribe_run_params p = params();
  p.vocabulary = terms.data();
  p.n_vocabulary = static_cast<int32_t>(terms.size());
  std::vector<int32_t> prefix, suffix;
  int32_t keywords = 0;
  ASSERT_EQ(granite::granite_build_prompt(g.m(), &p, 100000, prefix, suffix, &keywords), TRANSCRIBE_OK);
  const auto with_keywords = static_cast<int32_t>(prefix.size() + suffix.size());
  const transcribe_run_params plain = params();
  ASSERT_EQ(granite::granite_build_prompt(g.m(), &plain, 0, prefix, suffix, nullptr), TRANSCRIBE_OK);
  const auto bare = static_cast<int32_t>(prefix.size() + suffix.size());
  // The keywords fit the context less the reserve (320) but not beside 27 audio tokens, so the single run leaves
  // them out; the bare prompt fits beside the audio, the prompt with keywords does not.
  const int32_t n_ctx = bare + 27 + 256;
  ASSERT_LE(keywords + 320, n_ctx);
  ASSERT_GT(keywords + 320 + 27, n_ctx);
  ASSERT_GT(with_keywords + 27 + 256, n_ctx);
  ASSERT_EQ(g.open(n_ctx), TRANSCRIBE_OK);
  const std::vector<std::vector<float>> items{speechy(16000, 1), speechy(16000, 2)};
  std::vector<Outcome> single;
  for (const auto& a : items) single.push_back(run(g, a, p));
  ASSERT_EQ(g.open(n_ctx), TRANSCRIBE_OK);
  const auto batch = run_batch(g, items, p);
  ASSERT_EQ(batch.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(single[i].status, TRANSCRIBE_OK) << i;
    EXPECT_EQ(batch[i].status, single[i].status) << i;
    EXPECT_EQ(batch[i].text, single[i].text) << i;
  }
  EXPECT_EQ(g.s().batched_n, 0);
}

TEST(GraniteRun, RandomWeightsBatchEqualsSerialAndSessionsAgree) {
  LoadedInDir<Granite> g(TinyGranite{});
  ASSERT_EQ(g.status, TRANSCRIBE_OK);
  expect_batch_as_serial_and_sessions_agree(g, [&] { EXPECT_EQ(g.s().batched_n, 3); });
}

// Run in a process of its own with TRANSCRIBE_NO_REPETITION_GUARD=1: a constant piece runs to the budget.
TEST(GraniteNoGuard, ConstantPieceRunsToTheBudget) {
  if (!env_flag("TRANSCRIBE_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs TRANSCRIBE_NO_REPETITION_GUARD=1";
  LoadedInDir<Granite> g(steered("hi"));
  ASSERT_EQ(g.status, TRANSCRIBE_OK);
  expect_piece_to_the_budget(g, speechy(16000), "hi");
}

}  // namespace
}  // namespace transcribe::test
