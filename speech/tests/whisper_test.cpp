// The whisper family: hyper-parameter checks, loading, the host-side token rules, segments, runs and the
// graph paths, on tiny generated models.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include "arch/whisper/whisper.h"
#include "attention.h"
#include "ggml-cpu.h"
#include "names/seq2seq_names.h"
#include "names/tensor_names.h"
#include "test_support.h"
#include "vory/testing/whisper_model_builders.h"

namespace transcribe::test {
namespace {

namespace s2 = seq2seq_names;

using vory::testing::tiny_whisper_ids;
using vory::testing::TinyWhisper;
using vory::testing::whisper_gguf_builder;

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Loaded : FamilySession<whisper::WhisperModel, transcribe_session> {};

int load(const TempDir& dir, const TinyWhisper& s, Loaded& out, const char* name = "w.gguf", int32_t kv_type = 0,
         int32_t threads = 1) {
  // Tiny graphs: more threads only wait on each other.
  return load_session(dir / name, whisper_gguf_builder(s), out, threads, kv_type);
}

std::vector<float> tone(double seconds, uint32_t seed = 3) {
  return noisy_sine(static_cast<int64_t>(seconds * 16000), seed, 0.3f, 0.05f, 0.1f);
}

// A random model whose greedy choices the audio decides, with clear margins among the favoured rows.
TinyWhisper audio_decided() {
  TinyWhisper s;
  s.scripted = false;
  s.favoured_scale = 1.8f;
  s.dec_positions = 48;
  return s;
}

transcribe_run_params plain_params() {
  transcribe_run_params p = default_run_params();
  p.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  return p;
}

// Plain run parameters that carry a whisper extension record, its temperature stepping by `increment` per
// attempt (0: one attempt). `p.ext` points at `e`, so the pair is not copied.
struct ExtParams {
  transcribe_run_params p = plain_params();
  transcribe_whisper_run_ext e{};
  explicit ExtParams(float increment = 0.0f) {
    transcribe_whisper_run_ext_init(&e);
    e.temperature_increment = increment;
    p.ext = &e;
  }
  ExtParams(const ExtParams&) = delete;
  ExtParams& operator=(const ExtParams&) = delete;
};

int32_t tok(char c) { return vory::testing::whisper_byte_token(static_cast<unsigned char>(c)); }

// ---- hyper-parameters ----

TEST(WhisperHparams, EveryCheckRefusesWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(vory::testing::GgufBuilder&)> edit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"missing encoder layers", [](auto& b) { b.remove_key("stt.whisper.encoder.n_layers"); },
       "whisper: required KV \"stt.whisper.encoder.n_layers\" missing or wrong type"},
      {"zero encoder positions", [](auto& b) { b.set_u32("stt.whisper.encoder.max_source_positions", 0); },
       "whisper: encoder hparams must be positive"},
      {"encoder heads",
       [](auto& b) {
         b.set_u32("stt.whisper.encoder.n_heads", 6);
         b.set_u32("stt.whisper.encoder.d_model", 512);
       },
       "whisper: encoder d_model (512) not divisible by n_heads (6)"},
      {"zero vocabulary", [](auto& b) { b.set_u32("stt.whisper.decoder.vocab_size", 0); },
       "whisper: decoder hparams must be positive"},
      {"decoder heads", [](auto& b) { b.set_u32("stt.whisper.decoder.n_heads", 5); },
       "whisper: decoder d_model (32) not divisible by n_heads (5)"},
      {"widths differ", [](auto& b) { b.set_u32("stt.whisper.decoder.d_model", 64); },
       "whisper: encoder d_model (32) != decoder d_model (64); cross-attention would mismatch"},
      {"activation", [](auto& b) { b.set_string("stt.whisper.decoder.activation", "relu"); },
       "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
      {"untied", [](auto& b) { b.set_bool("stt.whisper.decoder.tie_word_embeddings", false); },
       "tie_word_embeddings=false is not supported"},
      {"scaled", [](auto& b) { b.set_bool("stt.whisper.decoder.scale_embedding", true); },
       "scale_embedding=true is not supported"},
      // A u32 id past the 32-bit signed range reads as negative, the value that means unset.
      {"no-timestamps token unset", [](auto& b) { b.set_u32("stt.whisper.no_timestamps_token_id", 0xFFFFFFFFu); },
       "whisper: decoder_start_token_id / no_timestamps_token_id must be set"},
      {"front-end zero hop", [](auto& b) { b.set_u32("stt.frontend.hop_length", 0); },
       "whisper: frontend dimensions must be positive"},
      {"short window", [](auto& b) { b.set_u32("stt.frontend.win_length", 320); },
       "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
      {"mel bins differ", [](auto& b) { b.set_u32("stt.frontend.num_mels", 16); },
       "whisper: frontend num_mels (16) != encoder num_mel_bins (8)"},
      {"front-end type", [](auto& b) { b.set_string("stt.frontend.type", "mfcc"); },
       "whisper: unsupported frontend type \"mfcc\" (only \"mel\")"},
      {"symmetric window", [](auto& b) { b.set_string("stt.frontend.window", "hann_symmetric"); },
       "whisper: unsupported frontend window \"hann_symmetric\""},
      {"normalisation", [](auto& b) { b.set_string("stt.frontend.normalize", "per_feature"); },
       "whisper: unsupported frontend normalize \"per_feature\""},
      {"mel norm", [](auto& b) { b.set_string("stt.frontend.mel_norm", "htk"); },
       "whisper: unsupported frontend mel_norm \"htk\""},
      {"pad mode", [](auto& b) { b.set_string("stt.frontend.pad_mode", "constant"); },
       "whisper: unsupported frontend pad_mode \"constant\""},
      {"not centred", [](auto& b) { b.set_bool("stt.frontend.center", false); },
       "whisper: non-centered STFT is not supported"},
      {"dither", [](auto& b) { b.set_f32("stt.frontend.dither", 0.5f); },
       "whisper: stt.frontend.dither=0.5 is not supported"},
      {"NaN dither", [](auto& b) { b.set_f32("stt.frontend.dither", std::nanf("")); }, "stt.frontend.dither=nan"},
      {"string suppress list", [](auto& b) { b.set_array_string("stt.whisper.suppress_tokens", {"a"}); },
       "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
      {"mistyped sot", [](auto& b) { b.set_string("stt.whisper.sot_token_id", "x"); },
       "whisper: KV stt.whisper.sot_token_id has wrong type"},
      {"mistyped dither", [](auto& b) { b.set_u32("stt.frontend.dither", 1); },
       "whisper: KV stt.frontend.dither has wrong type"},
      {"mistyped centre", [](auto& b) { b.set_u32("stt.frontend.center", 1); },
       "whisper: optional KV \"stt.frontend.center\" has wrong type"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = whisper_gguf_builder(TinyWhisper{});
    c.edit(b);
    b.write(dir / "bad.gguf");
    LogCapture log;
    transcribe_model* m = nullptr;
    EXPECT_EQ(transcribe_model_load_file((dir / "bad.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message));
  }
}

TEST(WhisperHparams, NegativeZeroDitherAndMissingSotPass) {
  TempDir dir;
  auto b = whisper_gguf_builder(TinyWhisper{});
  b.set_f32("stt.frontend.dither", -0.0f);
  b.write(dir / "w.gguf");
  transcribe_model* m = nullptr;
  ASSERT_EQ(transcribe_model_load_file((dir / "w.gguf").c_str(), nullptr, &m), TRANSCRIBE_OK);
  const auto& wm = *static_cast<whisper::WhisperModel*>(m);
  EXPECT_EQ(wm.hp.sot, wm.hp.decoder_start);  // no sot key: the decoder start
  EXPECT_EQ(wm.variant, "whisper");
  EXPECT_NE(transcribe_model_supports(m, 0x400), 0);
  EXPECT_NE(transcribe_model_supports(m, 0x100), 0);
  EXPECT_NE(transcribe_model_supports(m, 0x80), 0);
  EXPECT_EQ(wm.caps.lang_detect, 0);  // the file says English-only
  EXPECT_EQ(wm.caps.timestamps, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  EXPECT_EQ(wm.tok.pre, "gpt2");
  transcribe_model_free(m);
}

TEST(WhisperLoad, LanguageTablesFollowTheCapability) {
  TempDir dir;
  TinyWhisper s;
  s.multilingual = true;
  {
    Loaded l;
    ASSERT_EQ(load(dir, s, l), TRANSCRIBE_OK);
    const auto ids = tiny_whisper_ids(s);
    EXPECT_EQ(l.m().lang_codes, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(l.m().lang_ids, (std::vector<int32_t>{ids.en, ids.de}));
  }
  auto b = whisper_gguf_builder(s);
  b.set_array_string("general.languages", {"en", "fr"});
  b.write(dir / "fr.gguf");
  LogCapture log;
  transcribe_model* m = nullptr;
  EXPECT_EQ(transcribe_model_load_file((dir / "fr.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains("whisper: language 'fr' has no '<|fr|>' token in tokenizer vocab"));
  b.set_bool("stt.capability.lang_detect", false);
  b.write(dir / "fr2.gguf");
  ASSERT_EQ(transcribe_model_load_file((dir / "fr2.gguf").c_str(), nullptr, &m), TRANSCRIBE_OK);
  EXPECT_EQ(static_cast<whisper::WhisperModel*>(m)->lang_codes, (std::vector<std::string>{"en", "fr"}));
  EXPECT_TRUE(static_cast<whisper::WhisperModel*>(m)->lang_ids.empty());
  transcribe_model_free(m);
}

TEST(WhisperLoad, MissingTensorIsRefused) {
  TempDir dir;
  auto b = whisper_gguf_builder(TinyWhisper{}, [](vory::testing::TensorValues& t) {
    if (t.name == layer_tensor_name(s2::kDecBlocks, 0, s2::kCrossKW)) t.name.clear();
  });
  b.write(dir / "w.gguf");
  transcribe_model* m = nullptr;
  EXPECT_EQ(transcribe_model_load_file((dir / "w.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
  // A front-end tensor is refused by the binding, in its words.
  for (const char* name : {"frontend.window", "frontend.mel_filterbank"}) {
    SCOPED_TRACE(name);
    auto without = whisper_gguf_builder(TinyWhisper{}, [name](vory::testing::TensorValues& t) {
      if (t.name == name) t.name.clear();
    });
    without.write(dir / "f.gguf");
    LogCapture log;
    EXPECT_EQ(transcribe_model_load_file((dir / "f.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains_at(kLogError, std::string("whisper: missing tensor \"") + name + "\""));
    EXPECT_FALSE(log.contains("lacks frontend"));
  }
}

// ---- token rules ----

TEST(WhisperTokens, TimestampRules) {
  const int32_t eot = 10, notimestamps = 12, ts = 13, n = 20;
  auto run = [&](std::vector<int32_t> tokens, int32_t max_initial) {
    std::vector<float> l(n, 0.0f);
    for (int32_t i = 0; i < ts; ++i) l[static_cast<size_t>(i)] = 5.0f;  // text dominates the mass test
    whisper::apply_timestamp_rules(l.data(), tokens, true, notimestamps, ts, n, eot, max_initial);
    return l;
  };
  // First step: every text id and the timestamps past the initial limit are out.
  auto first = run({}, 2);
  for (int32_t i = 0; i < ts; ++i) EXPECT_EQ(first[static_cast<size_t>(i)], -kInf) << i;
  for (int32_t i = ts; i <= ts + 2; ++i) EXPECT_EQ(first[static_cast<size_t>(i)], 0.0f) << i;
  for (int32_t i = ts + 3; i < n; ++i) EXPECT_EQ(first[static_cast<size_t>(i)], -kInf) << i;
  // Text then one timestamp: no text, timestamps from that one on.
  auto lone = run({1, ts + 4}, -1);
  for (int32_t i = 0; i < eot; ++i) EXPECT_EQ(lone[static_cast<size_t>(i)], -kInf);
  EXPECT_EQ(lone[static_cast<size_t>(ts + 3)], -kInf);
  EXPECT_EQ(lone[static_cast<size_t>(ts + 4)], 0.0f);
  // Two timestamps in a row: no timestamp.
  auto pair = run({ts, 1, ts + 4, ts + 4}, -1);
  for (int32_t i = ts; i < n; ++i) EXPECT_EQ(pair[static_cast<size_t>(i)], -kInf);
  EXPECT_EQ(pair[1], 5.0f);
  EXPECT_EQ(pair[static_cast<size_t>(notimestamps)], -kInf);
  // Timestamp mass beats every text logit: text is forbidden.
  std::vector<float> l(n, 0.0f);
  l[0] = 1.0f;
  whisper::apply_timestamp_rules(l.data(), {ts, 1}, true, notimestamps, ts, n, eot, -1);
  EXPECT_EQ(l[0], -kInf);
  // Timestamps off: nothing changes.
  std::vector<float> off(n, 1.0f);
  whisper::apply_timestamp_rules(off.data(), {}, false, notimestamps, ts, n, eot, 0);
  for (float v : off) EXPECT_EQ(v, 1.0f);
}

TEST(WhisperTokens, ChoiceAndScores) {
  std::vector<float> l{1.0f, 3.0f, 3.0f, -2.0f};
  float lp = 0;
  float margin = -1.0f;
  EXPECT_EQ(whisper::pick_greedy(l.data(), 4, &lp, &margin), 1);
  EXPECT_EQ(margin, 0.0f);  // a tie: the first of the two, with no lead
  EXPECT_NEAR(lp, whisper::token_logprob(l.data(), 4, 1, 0.0f), 1e-6);
  const std::vector<float> lead{4.0f, 1.0f, -kInf, 2.5f};
  EXPECT_EQ(whisper::pick_greedy(lead.data(), 4, nullptr, &margin), 0);
  EXPECT_EQ(margin, 1.5f);
  // Scored under the sampling distribution, the logits divided by the temperature.
  const double z = std::exp(1.0 / 0.5) + 2 * std::exp(3.0 / 0.5) + std::exp(-2.0 / 0.5);
  EXPECT_NEAR(whisper::token_logprob(l.data(), 4, 1, 0.5f), 3.0 / 0.5 - std::log(z), 1e-5);
  EXPECT_EQ(whisper::token_logprob(l.data(), 4, 4, 1.0f), -kInf);
  std::vector<float> dead(4, -kInf);
  std::mt19937 g(1);
  EXPECT_EQ(whisper::sample_token(dead.data(), 4, 0.7f, g, nullptr), 0);
  whisper::pick_greedy(dead.data(), 4, &lp, &margin);
  EXPECT_EQ(lp, -kInf);
  EXPECT_EQ(margin, kInf);
  // Sampling from one finite logit always gives it.
  std::vector<float> one{-kInf, 2.0f, -kInf};
  EXPECT_EQ(whisper::pick_greedy(one.data(), 3, nullptr, &margin), 1);
  EXPECT_EQ(margin, kInf);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(whisper::sample_token(one.data(), 3, 1.0f, g, nullptr), 1);
  std::vector<int32_t> same(100, 50000), distinct(100);
  for (int i = 0; i < 100; ++i) distinct[static_cast<size_t>(i)] = i * 397 % 51865;
  EXPECT_GT(whisper::compression_ratio(same, 51865), 5.0f);
  EXPECT_LT(whisper::compression_ratio(distinct, 51865), 1.5f);
  EXPECT_EQ(whisper::compression_ratio({}, 51865), 0.0f);
}

TEST(WhisperSegments, SplitTable) {
  TinyWhisper s;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto ids = tiny_whisper_ids(s);
  const int32_t b = ids.ts_begin;
  const auto& t = l.m().tok;
  const std::vector<int32_t> hello{tok('H'), tok('e'), tok('l'), tok('l'), tok('o')};
  auto cat = [](std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  whisper::Split sp;
  whisper::split_segments(sp, cat({{b}, hello, {b + 60, b + 60}, {tok('w')}, {b + 100}}), t, 1000, 3000, true, b,
                          ids.vocab, ids.eot);
  ASSERT_EQ(sp.segments.size(), 2u);
  EXPECT_EQ(sp.segments[0].text, "Hello");
  EXPECT_EQ(sp.segments[0].start_ms, 1000);
  EXPECT_EQ(sp.segments[0].end_ms, 2200);
  EXPECT_EQ(sp.segments[1].text, "w");
  EXPECT_EQ(sp.segments[1].start_ms, 2200);
  EXPECT_EQ(sp.segments[1].end_ms, 3000);
  EXPECT_EQ(sp.seek_advance, 3000);
  whisper::split_segments(sp, cat({{b}, hello, {b + 60, b + 60}, {tok('w')}}), t, 0, 3000, true, b, ids.vocab, ids.eot);
  ASSERT_EQ(sp.segments.size(), 1u);
  EXPECT_EQ(sp.segments[0].text, "Hello");
  EXPECT_EQ(sp.seek_advance, 120);
  whisper::split_segments(sp, hello, t, 0, 3000, true, b, ids.vocab, ids.eot);
  ASSERT_EQ(sp.segments.size(), 1u);
  EXPECT_EQ(sp.segments[0].end_ms, 30000);
  whisper::split_segments(sp, {b, b + 5, b + 5, b + 9, b + 9}, t, 0, 3000, true, b, ids.vocab, ids.eot);
  EXPECT_TRUE(sp.segments.empty());
  EXPECT_FALSE(sp.token_slices.empty());
  EXPECT_EQ(whisper::trim(" \t\r\n "), "");
  EXPECT_EQ(whisper::timestamped_text(t, cat({{b}, hello, {b + 60}}), b), "<|0.00|>Hello<|1.20|>");
}

// ---- runs ----

TEST(WhisperRun, ShortAndLongFormGiveTheScriptedText) {
  TinyWhisper s;
  s.script = {tok('h'), tok('i')};
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  auto p = plain_params();
  for (double seconds : {5.0, 29.9}) {
    const auto pcm = tone(seconds);
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_result_text(l.session), "hi");
    EXPECT_EQ(static_cast<whisper::WhisperSession*>(l.session)->windows.size(), 1u);
    EXPECT_EQ(transcribe_result_segment_count(l.session), 1);
  }
  const auto longer = tone(40.0);
  ASSERT_EQ(transcribe_run(l.session, longer.data(), static_cast<int32_t>(longer.size()), &p), TRANSCRIBE_OK);
  EXPECT_EQ(static_cast<whisper::WhisperSession*>(l.session)->windows.size(), 2u);
  EXPECT_STREQ(transcribe_result_text(l.session), "hihi");
}

TEST(WhisperRun, TimestampsCutSegmentsAndDriveTheSeek) {
  TinyWhisper s;
  const auto ids = tiny_whisper_ids(s);
  s.want_timestamps = true;
  // <|0.00|> h i <|25.00|> <|25.00|> o : the window ends inside a segment, so the next starts at 25.00 s.
  s.script = {ids.ts_begin, tok('h'), tok('i'), ids.ts_begin + 1250, ids.ts_begin + 1250, tok('o')};
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  auto p = plain_params();
  p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  const auto pcm = tone(31.0);
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
  auto* ws = static_cast<whisper::WhisperSession*>(l.session);
  ASSERT_EQ(ws->windows.size(), 2u);  // 0 s, then 25.00 s (covers the rest)
  EXPECT_EQ(ws->windows[1].seek, 2500);
  EXPECT_EQ(ws->windows[1].frames, 600);
  EXPECT_EQ(ws->windows[1].first_token, ws->windows[0].n_tokens);
  ASSERT_GE(transcribe_result_segment_count(l.session), 2);
  transcribe_segment_info seg{};
  transcribe_capabilities_init(&seg);
  ASSERT_EQ(transcribe_result_segment(l.session, 0, &seg), TRANSCRIBE_OK);
  EXPECT_STREQ(seg.text, "hi");
  EXPECT_EQ(seg.start_ms, 0);
  EXPECT_EQ(seg.end_ms, 25000);
  ASSERT_EQ(transcribe_result_segment(l.session, 1, &seg), TRANSCRIBE_OK);
  EXPECT_EQ(seg.start_ms, 25000);
  EXPECT_EQ(transcribe_result_timestamps(l.session), TRANSCRIBE_TIMESTAMPS_SEGMENT);
  EXPECT_NE(std::string(transcribe_result_raw_text(l.session)).find("<|25.00|>"), std::string::npos);

  // 29.9 s is one short-form window, however its timestamps end, and no segment runs past the audio.
  for (double seconds : {29.9, 3.0}) {
    SCOPED_TRACE(seconds);
    LogCapture log;
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    const auto short_pcm = tone(seconds);
    ASSERT_EQ(transcribe_run(l.session, short_pcm.data(), static_cast<int32_t>(short_pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(ws->windows.size(), 1u);
    EXPECT_TRUE(log.contains("[whisper-perf] chunks=1  encs=1"));
    const auto audio_ms = static_cast<int64_t>(short_pcm.size()) * 1000 / 16000;
    for (int32_t i = 0; i < transcribe_result_segment_count(l.session); ++i) {
      ASSERT_EQ(transcribe_result_segment(l.session, i, &seg), TRANSCRIBE_OK);
      EXPECT_LE(seg.end_ms, audio_ms) << i;
      EXPECT_LE(seg.start_ms, seg.end_ms) << i;
    }
  }
}

TEST(WhisperRun, MultilingualDetectsTheLanguageOnce) {
  TinyWhisper s;
  s.multilingual = true;
  const auto ids = tiny_whisper_ids(s);
  s.script = {tok('j'), tok('a')};
  s.steer = {{0, ids.de}};  // the start token's logits choose "<|de|>"
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  auto p = plain_params();
  const auto pcm = tone(3.0);
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_result_language(l.session), "de");
  EXPECT_STREQ(transcribe_result_text(l.session), "ja");
  p.language = "xx";  // the library refuses a language outside the model's list before the family runs
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p),
            TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

// Logits fifty times larger rank the languages the same: detection still picks one, though the language
// tokens' log-probabilities all underflow to minus infinity.
TEST(WhisperRun, LanguageDetectionSurvivesLargeLogits) {
  TempDir dir;
  TinyWhisper s;
  s.multilingual = true;
  s.script = {tok('j'), tok('a')};
  const auto pcm = tone(3.0);
  auto p = plain_params();
  std::string want;
  for (float gain : {1.0f, 50.0f}) {
    SCOPED_TRACE(gain);
    const auto name = "w" + std::to_string(static_cast<int>(gain)) + ".gguf";
    whisper_gguf_builder(s, [gain](vory::testing::TensorValues& t) {
      if (t.name == s2::kDecFinalNormW)
        for (float& v : t.values) v = gain;
    }).write(dir / name);
    Loaded l;
    ASSERT_EQ(transcribe_model_load_file((dir / name).c_str(), nullptr, &l.model), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_session_init(l.model, nullptr, &l.session), TRANSCRIBE_OK);
    LogCapture log;
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_FALSE(log.contains("could not resolve a decoder language token"));
    if (want.empty()) want = transcribe_result_language(l.session);
    EXPECT_EQ(transcribe_result_language(l.session), want);
    EXPECT_FALSE(want.empty());
  }
}

TEST(WhisperRun, RefusedInputs) {
  TinyWhisper s;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto ids = tiny_whisper_ids(s);
  auto pcm = tone(1.0);
  const auto n = static_cast<int32_t>(pcm.size());
  transcribe_whisper_run_ext e{};
  transcribe_whisper_run_ext_init(&e);
  EXPECT_EQ(e.struct_size, 80u);
  EXPECT_EQ(e.tag, 0x4E524857u);
  struct Case {
    const char* name;
    std::function<void(transcribe_run_params&, transcribe_whisper_run_ext&)> edit;
    int status;
  };
  static const int32_t with_prev[] = {ids.prev, 5};
  static const int32_t past_vocab[] = {5, 1 << 20};
  static const int32_t negative[] = {-3};
  static const char* terms[] = {"Kubernetes"};
  // The run extension with `n` prompt ids from `ids`.
  auto prompt = [](const int32_t* ids, int32_t n) {
    return [ids, n](transcribe_run_params& p, transcribe_whisper_run_ext& x) {
      x.prompt_tokens = ids;
      x.n_prompt_tokens = n;
      p.ext = &x;
    };
  };
  const std::vector<Case> cases = {
      {"record of 72 bytes",
       [](auto& p, auto& x) {
         x.struct_size = 72;
         p.ext = &x;
       },
       TRANSCRIBE_ERR_STRUCT_SIZE},
      {"another tag",
       [](auto& p, auto& x) {
         x.tag = TRANSCRIBE_TAG('P', 'K', 'V', 'B');
         p.ext = &x;
       },
       TRANSCRIBE_ERR_INVALID_ARG},
      {"word timestamps", [](auto& p, auto&) { p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD; }, TRANSCRIBE_ERR_TIMESTAMPS},
      // Language and task are refused by the library's own checks against the capabilities first.
      {"German on English-only", [](auto& p, auto&) { p.language = "de"; }, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"translate on English-only", [](auto& p, auto&) { p.task = TRANSCRIBE_TASK_TRANSLATE; },
       TRANSCRIBE_ERR_UNSUPPORTED_TASK},
      {"prompt ids with startofprev", prompt(with_prev, 2), TRANSCRIBE_ERR_INVALID_ARG},
      {"prompt id past the vocabulary", prompt(past_vocab, 2), TRANSCRIBE_ERR_INVALID_ARG},
      {"negative prompt id", prompt(negative, 1), TRANSCRIBE_ERR_INVALID_ARG},
      {"all segments without conditioning",
       [](auto& p, auto& x) {
         x.prompt_condition = 1;
         p.ext = &x;
       },
       TRANSCRIBE_ERR_INVALID_ARG},
      {"language token in the initial prompt",
       [](auto& p, auto& x) {
         x.initial_prompt = "say <|notimestamps|>";
         p.ext = &x;
       },
       TRANSCRIBE_ERR_INVALID_ARG},
      {"prefix with segment timestamps",
       [](auto& p, auto&) {
         p.transcript_prefix = "hello";
         p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
       },
       TRANSCRIBE_ERR_INVALID_ARG},
      {"vocabulary with an initial prompt",
       [](auto& p, auto& x) {
         x.initial_prompt = "hi";
         p.ext = &x;
         p.vocabulary = terms;
         p.n_vocabulary = 1;
       },
       TRANSCRIBE_ERR_INVALID_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plain_params();
    transcribe_whisper_run_ext x{};
    transcribe_whisper_run_ext_init(&x);
    c.edit(p, x);
    EXPECT_EQ(transcribe_run(l.session, pcm.data(), n, &p), c.status);
  }
  auto p = plain_params();
  std::string prefix;
  for (int i = 0; i < 10000; ++i) prefix += "ab ";
  p.transcript_prefix = prefix.c_str();
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), n, &p), TRANSCRIBE_ERR_INVALID_ARG);
  p = plain_params();
  std::vector<float> zeros(16000, 0.0f);
  EXPECT_EQ(transcribe_run(l.session, zeros.data(), 16000, &p), TRANSCRIBE_OK);
  pcm[10] = std::nanf("");
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), n, &p), TRANSCRIBE_ERR_INVALID_ARG);
  // A bracketed piece that is no vocabulary token is plain text; a blank prompt is no prompt.
  pcm[10] = 0.0f;
  transcribe_whisper_run_ext x{};
  transcribe_whisper_run_ext_init(&x);
  x.initial_prompt = "a <|zz|> a";
  p.ext = &x;
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), n, &p), TRANSCRIBE_OK);
  x.initial_prompt = "  \t ";
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), n, &p), TRANSCRIBE_OK);
}

struct AbortAt {
  int at = 0;
  int calls = 0;
  static bool cb(void* u) {
    auto* a = static_cast<AbortAt*>(u);
    return ++a->calls == a->at;
  }
};

TEST(WhisperRun, AbortAtEachPollPointLeavesTheSessionUsable) {
  TinyWhisper s;
  s.script = {tok('o'), tok('k')};
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  auto p = plain_params();
  const auto pcm = tone(2.0);
  AbortAt counter;
  transcribe_session_set_abort(l.session, &AbortAt::cb, &counter);
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
  const int polls = counter.calls;
  ASSERT_GE(polls, 3);  // the start, the window, each step
  for (int at = 1; at <= polls; ++at) {
    SCOPED_TRACE(at);
    AbortAt a{at, 0};
    transcribe_session_set_abort(l.session, &AbortAt::cb, &a);
    EXPECT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_ERR_ABORTED);
    transcribe_session_set_abort(l.session, nullptr, nullptr);
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_result_text(l.session), "ok");
  }
}

// The paths a GPU device takes (a reusable step graph), flash against plain attention, F16 against F32
// caches and the CPU's threaded steps (flash over cache rows, packed projections) decode the same tokens of a
// random model, where the audio decides every token.
TEST(WhisperRun, DecodingPathsAgree) {
  TempDir dir;
  const TinyWhisper s = audio_decided();
  auto tokens_of = [&](int32_t kv_type, bool gpu, bool flash, int32_t threads = 1) {
    Loaded l;
    EXPECT_EQ(load(dir, s, l, "r.gguf", kv_type, threads), TRANSCRIBE_OK);
    if (l.session == nullptr) return std::string();
    if (gpu) l.m().device_kind = kDeviceGpu;
    auto* ws = static_cast<whisper::WhisperSession*>(l.session);
    ws->flash_encoder = ws->flash_decoder = flash;
    const ExtParams w;
    const auto pcm = tone(4.0, 9);
    EXPECT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &w.p), TRANSCRIBE_OK);
    return std::string(transcribe_result_raw_text(l.session));
  };
  const std::string base = tokens_of(1, false, true);
  EXPECT_GE(std::set<char>(base.begin(), base.end()).size(), 2u) << base;  // the audio picks varied tokens
  EXPECT_EQ(tokens_of(1, true, true), base);
  EXPECT_EQ(tokens_of(1, false, false), base);
  EXPECT_EQ(tokens_of(2, false, true), base);
  EXPECT_EQ(tokens_of(2, true, true), base);
  EXPECT_EQ(tokens_of(2, false, true, 3), base);
  EXPECT_EQ(tokens_of(1, false, true, 3), base);
}

// The raw logits of one token (100) at position 5 on the session's caches as the last run left them: through
// the reusable step graph (a window of 16 rows) or through the per-pass graph. Both write the same row of the
// self-attention cache first. Empty when a graph could not be built or computed.
std::vector<float> step_logits(whisper::WhisperSession* ws, whisper::WhisperModel& m, bool step_graph) {
  std::vector<float> out;
  if (!whisper::compute_ctx_recreate(ws, 8u << 20) || whisper::ensure_sched(ws, m) != TRANSCRIBE_OK) return out;
  const int32_t n_kv = 16, pos = 5, token = 100;
  const int64_t row = pos;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* logits = nullptr;
  std::function<void()> inputs;
  whisper::StepGraph sg;
  whisper::DecoderGraph pg;
  if (step_graph) {
    sg = whisper::build_step_graph(ws->graph_ctx, m.w, m.hp, ws->kv, n_kv, ws->kv.n_audio, true);
    if (sg.graph == nullptr || sg.cross_mask != nullptr) return out;
    graph = sg.graph, logits = sg.logits;
    inputs = [&] {
      std::vector<ggml_fp16_t> mask(n_kv, ggml_fp32_to_fp16(-INFINITY));
      for (int32_t c = 0; c <= pos; ++c) mask[static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(sg.token_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(sg.pos_id, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    };
  } else {
    pg = whisper::build_decoder_kv_graph(ws->graph_ctx, m.w, m.hp, ws->kv, 1, pos, ws->kv.n_audio, 0, true, true);
    if (pg.graph == nullptr || pg.causal_mask != nullptr || pg.cross_mask != nullptr) return out;
    graph = pg.graph, logits = pg.logits;
    inputs = [&] {
      ggml_backend_tensor_set(pg.token_ids, &token, 0, sizeof token);
      ggml_backend_tensor_set(pg.pos_ids, &pos, 0, sizeof pos);
    };
  }
  ggml_backend_sched_reset(ws->sched);
  if (!ggml_backend_sched_alloc_graph(ws->sched, graph)) return out;
  inputs();
  if (ggml_backend_sched_graph_compute(ws->sched, graph) != GGML_STATUS_SUCCESS) return out;
  return tensor_floats(logits);
}

// The largest difference of two rows of logits, as a share of the reference's largest magnitude.
float relative_gap(const std::vector<float>& got, const std::vector<float>& ref) {
  float scale = 0.0f, worst = 0.0f;
  for (size_t i = 0; i < ref.size() && i < got.size(); ++i) {
    scale = std::max(scale, std::fabs(ref[i]));
    worst = std::max(worst, std::fabs(got[i] - ref[i]));
  }
  return scale > 0.0f ? worst / scale : kInf;
}

// A step with the self-attention's packed projections gives the logits the three products give. The tokens
// alone would not show a fault there: a tiny model's first choice comes from the prompt pass, and its
// self-attention's share of the later logits is small.
TEST(WhisperRun, PackedSelfProjectionsGiveTheSameStep) {
  const TinyWhisper s = audio_decided();
  LoadedInDir<Loaded> l(s, "r.gguf", 2, 3);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  auto p = plain_params();
  const auto pcm = tone(4.0, 9);
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
  auto& m = l.m();
  auto* ws = static_cast<whisper::WhisperSession*>(l.session);
  ASSERT_FALSE(ws->kv.self_v_transposed);  // the threaded CPU steps' layout
  for (const auto& layer : m.w.dec) ASSERT_NE(layer.self_qkv_w, nullptr);
  const std::vector<float> packed = step_logits(ws, m, true);
  std::vector<std::pair<ggml_tensor*, ggml_tensor*>> kept;
  for (auto& layer : m.w.dec) {
    kept.emplace_back(layer.self_qkv_w, layer.self_qkv_b);
    layer.self_qkv_w = layer.self_qkv_b = nullptr;
  }
  const std::vector<float> apart = step_logits(ws, m, true);
  for (size_t i = 0; i < kept.size(); ++i) std::tie(m.w.dec[i].self_qkv_w, m.w.dec[i].self_qkv_b) = kept[i];
  ASSERT_FALSE(packed.empty());
  ASSERT_EQ(packed.size(), apart.size());
  EXPECT_LE(relative_gap(packed, apart), 1e-5f);
}

// The reusable step graph of each CPU layout gives the logits the per-pass graph gives on the same caches:
// one thread keeps the audio's cache transposed and head by head under the step graph's flash self-attention,
// more threads read both caches as rows. The window's masked rows and the per-pass graph's exact rows sum in
// different orders, so the two agree to float rounding, not bit for bit.
TEST(WhisperRun, StepGraphGivesThePerPassStep) {
  TinyWhisper s = audio_decided();
  s.dec_layers = 2;  // a layer's rows read from another's would show
  s.cross_gain = 4.0f;
  for (const int32_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    LoadedInDir<Loaded> l(s, "r.gguf", 2, threads);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    auto p = plain_params();
    const auto pcm = tone(4.0, 9);
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    auto* ws = static_cast<whisper::WhisperSession*>(l.session);
    ASSERT_FALSE(ws->kv.self_v_transposed);
    EXPECT_EQ(ws->kv.cross_v_transposed, threads == 1);
    EXPECT_EQ(ws->kv.cross_k_by_head, threads == 1);
    const std::vector<float> per_pass = step_logits(ws, l.m(), false);
    const std::vector<float> stepped = step_logits(ws, l.m(), true);
    ASSERT_FALSE(per_pass.empty());
    ASSERT_EQ(stepped.size(), per_pass.size());
    EXPECT_LE(relative_gap(stepped, per_pass), 1e-5f);
  }
}

// One session run again and again on inputs of different lengths (one window, two windows) gives what a fresh
// session gives each time: nothing of a run's caches, layouts or encoder output leaks into the next.
TEST(WhisperRun, AReusedSessionMatchesFreshSessions) {
  TempDir dir;
  const TinyWhisper s = audio_decided();
  whisper_gguf_builder(s).write(dir / "r.gguf");
  const ExtParams w;
  const std::vector<std::vector<float>> inputs{tone(4.0, 5), tone(41.0, 6), tone(12.0, 7)};
  auto run_on = [&](transcribe_session* session, const std::vector<float>& pcm) {
    EXPECT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &w.p), TRANSCRIBE_OK);
    return std::string(transcribe_result_raw_text(session));
  };
  std::vector<std::string> fresh;
  for (const auto& pcm : inputs) {
    Loaded l;
    EXPECT_EQ(transcribe_model_load_file((dir / "r.gguf").c_str(), nullptr, &l.model), TRANSCRIBE_OK);
    ASSERT_EQ(l.open_session(1), TRANSCRIBE_OK);
    fresh.push_back(run_on(l.session, pcm));
  }
  EXPECT_NE(fresh[0], fresh[2]);  // the audio decides, so a stale cache would show
  Loaded l;
  ASSERT_EQ(load(dir, s, l, "r.gguf"), TRANSCRIBE_OK);
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(run_on(l.session, inputs[i]), fresh[i]) << round << " " << i;
}

// The margin builder: every choice is the position's ranking (with half a step for the previous token's own
// row), and leads its runner-up by far more than rounding could move a logit, whatever the audio.
TEST(WhisperRun, MarginModelPicksTheRankedTokensWithClearLeads) {
  TinyWhisper s;
  s.scripted = false;
  s.embedding_scale = 0.001f;
  s.quiet_specials = true;
  s.margin_step = 24.0f;
  s.dec_positions = 48;
  s.end_position = 40;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const ExtParams ext;
  for (uint32_t seed : {3u, 9u}) {
    const auto pcm = tone(4.0, seed);
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &ext.p), TRANSCRIBE_OK);
    const auto* ws = static_cast<whisper::WhisperSession*>(l.session);
    ASSERT_EQ(ws->windows.size(), 1u);
    const whisper::WindowRecord& w = ws->windows[0];
    EXPECT_GT(w.min_margin, 1.0f);
    // Choices at positions 1 ... 39, then end-of-text at 40.
    ASSERT_EQ(w.n_tokens, 39);
    int32_t prev = -1;
    std::set<int32_t> seen;
    for (int32_t i = 0; i < w.n_tokens; ++i) {
      transcribe_token_info t{};
      transcribe_segment_init(&t);
      ASSERT_EQ(transcribe_result_token(l.session, w.first_token + i, &t), TRANSCRIBE_OK);
      // The prompt is start and no-timestamps: the first choice is made at position 1.
      const std::array<int32_t, 16> rank = vory::testing::whisper_favoured_ranks(s, 1 + i);
      int32_t best = 0;
      auto value = [&](int32_t k) { return 2 * rank[static_cast<size_t>(k)] + (k == prev ? 1 : 0); };
      for (int32_t k = 1; k < 16; ++k)
        if (value(k) > value(best)) best = k;
      EXPECT_EQ(t.id, vory::testing::kWhisperFavouredFirst + best) << "token " << i;
      prev = t.id - vory::testing::kWhisperFavouredFirst;
      seen.insert(t.id);
    }
    EXPECT_GE(seen.size(), 8u);
  }
}

// ---- graphs against a plain reference ----

TEST(WhisperGraph, EncoderAttentionMatchesAReference) {
  const int d = 8, h = 2, n = 5;
  auto q = vory::testing::random_floats(d * d, 1, 0.5f), k = vory::testing::random_floats(d * d, 2, 0.5f),
       v = vory::testing::random_floats(d * d, 3, 0.5f), o = vory::testing::random_floats(d * d, 4, 0.5f),
       qb = vory::testing::random_floats(d, 5, 0.2f), vb = vory::testing::random_floats(d, 6, 0.2f),
       ob = vory::testing::random_floats(d, 7, 0.2f), x = vory::testing::random_floats(d * n, 8, 1.0f);
  // Reference: weights [in, out] row-major as ggml stores [d_in, d_out] (w[o*d + i]).
  auto mat = [&](const std::vector<float>& w, const std::vector<float>& b, const float* in, float* out) {
    for (int r = 0; r < d; ++r) {
      double acc = b.empty() ? 0.0 : b[static_cast<size_t>(r)];
      for (int i = 0; i < d; ++i) acc += double(w[static_cast<size_t>(r * d + i)]) * in[i];
      out[r] = static_cast<float>(acc);
    }
  };
  std::vector<float> Q(d * n), K(d * n), V(d * n), A(d * n), ref(d * n);
  for (int t = 0; t < n; ++t) {
    mat(q, qb, &x[static_cast<size_t>(t * d)], &Q[static_cast<size_t>(t * d)]);
    mat(k, {}, &x[static_cast<size_t>(t * d)], &K[static_cast<size_t>(t * d)]);
    mat(v, vb, &x[static_cast<size_t>(t * d)], &V[static_cast<size_t>(t * d)]);
  }
  A = reference_attention(Q, K, V, d, h);
  for (int t = 0; t < n; ++t) mat(o, ob, &A[static_cast<size_t>(t * d)], &ref[static_cast<size_t>(t * d)]);

  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash);
    ggml_init_params ip{64u << 20, nullptr, false};
    ggml_context* ctx = ggml_init(ip);
    auto tensor = [&](const std::vector<float>& vals, int64_t a, int64_t b) {
      ggml_tensor* t = b > 1 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b) : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a);
      std::memcpy(t->data, vals.data(), vals.size() * sizeof(float));
      return t;
    };
    AttentionWeights w{tensor(q, d, d),  tensor(qb, d, 1), tensor(k, d, d), tensor(v, d, d),
                       tensor(vb, d, 1), tensor(o, d, d),  tensor(ob, d, 1)};
    ggml_tensor* out = whisper_build_encoder_attention(ctx, tensor(x, d, n), w, h, d, flash);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ggml_graph_compute_with_ctx(ctx, g, 1);
    const auto* got = static_cast<const float*>(out->data);
    // Flash attention rounds keys and values to F16.
    for (int i = 0; i < d * n; ++i) EXPECT_NEAR(got[i], ref[static_cast<size_t>(i)], flash ? 2e-2 : 1e-4) << i;
    ggml_free(ctx);
  }
}

}  // namespace
}  // namespace transcribe::test

namespace transcribe::test {
namespace {

using vory::testing::WhisperBin;

std::vector<uint8_t> le(int32_t v) {
  std::vector<uint8_t> out(4);
  for (int k = 0; k < 4; ++k) out[static_cast<size_t>(k)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k));
  return out;
}

const transcribe_session_params& one_thread() {
  static transcribe_session_params p = [] {
    transcribe_session_params v{};
    transcribe_session_params_init(&v);
    v.n_threads = 1;
    return v;
  }();
  return p;
}

WhisperBin tiny_bin() {
  WhisperBin b;
  b.model.d = 16;
  b.ftype = 1;
  b.model.mels = 80;
  b.model.script = {'h', 'i'};
  return b;
}

// Offset of the first tensor record (after header, filters and vocabulary).
size_t first_tensor_offset(const WhisperBin& b) {
  const size_t filters = 4 + 44 + 8 + size_t(b.model.mels) * 201 * 4;
  const auto ids = vory::testing::whisper_bin_ids(b.n_vocab);
  size_t vocab = 4;
  for (int32_t i = 0; i <= ids.eot; ++i) vocab += 4 + (i < 256 ? 1 : std::to_string(i).size() + 3);
  return filters + vocab;
}

transcribe_status load_bytes(const TempDir& dir, const std::vector<uint8_t>& bytes, transcribe_model** m) {
  vory::testing::write_file_bytes(dir / "m.bin", bytes);
  return transcribe_model_load_file((dir / "m.bin").c_str(), nullptr, m);
}

TEST(WhisperBin, LoadsAndTranscribesLikeTheGgufModel) {
  TempDir dir;
  WhisperBin b = tiny_bin();
  b.model.enc_layers = 4;
  vory::testing::write_whisper_bin(dir / "tiny.bin", b);
  transcribe_model* m = nullptr;
  ASSERT_EQ(transcribe_model_load_file((dir / "tiny.bin").c_str(), nullptr, &m), TRANSCRIBE_OK);
  auto& wm = *static_cast<whisper::WhisperModel*>(m);
  EXPECT_EQ(wm.variant, "whisper-tiny.en");
  EXPECT_EQ(wm.eot(), 50256);
  EXPECT_EQ(wm.hp.no_timestamps, 50362);
  EXPECT_EQ(tokenizer_token_id(wm.tok, "<|0.00|>"), 50363);
  EXPECT_EQ(wm.lang_codes, std::vector<std::string>{"en"});
  EXPECT_EQ(wm.caps.lang_detect, 0);
  EXPECT_EQ(wm.caps.translate, 0);
  EXPECT_EQ(wm.hp.suppress.size(), 84u + 6u);
  transcribe_session* s = nullptr;
  ASSERT_EQ(transcribe_session_init(m, &one_thread(), &s), TRANSCRIBE_OK);
  auto p = plain_params();
  for (double seconds : {3.0, 35.0}) {
    const auto pcm = tone(seconds);
    ASSERT_EQ(transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_result_text(s), seconds < 30 ? "hi" : "hihi");
  }
  transcribe_session_free(s);
  transcribe_model_free(m);
}

TEST(WhisperBin, LargeV3TurboGeometry) {
  TempDir dir;
  WhisperBin b;
  b.n_vocab = 51866;
  b.model.mels = 128;
  b.model.enc_layers = 32;
  b.model.dec_layers = 4;
  b.model.d = 16;
  vory::testing::write_whisper_bin(dir / "turbo.bin", b);
  transcribe_model* m = nullptr;
  ASSERT_EQ(transcribe_model_load_file((dir / "turbo.bin").c_str(), nullptr, &m), TRANSCRIBE_OK);
  auto& wm = *static_cast<whisper::WhisperModel*>(m);
  EXPECT_EQ(wm.variant, "whisper-large-v3-turbo");
  ASSERT_EQ(wm.lang_codes.size(), 100u);
  EXPECT_EQ(tokenizer_token_id(wm.tok, "<|yue|>"), 50358);
  EXPECT_EQ(wm.hp.translate, 50359);
  EXPECT_EQ(wm.hp.transcribe, 50360);
  EXPECT_EQ(wm.hp.prev_sot, 50362);
  EXPECT_EQ(wm.hp.no_timestamps, 50364);
  EXPECT_EQ(tokenizer_token_id(wm.tok, "<|0.00|>"), 50365);
  EXPECT_EQ(wm.caps.lang_detect, 1);
  transcribe_model_free(m);
}

TEST(WhisperBin, RejectionTable) {
  TempDir dir;
  const WhisperBin b = tiny_bin();
  const std::vector<uint8_t> good = vory::testing::whisper_bin_bytes(b);
  const size_t t0 = first_tensor_offset(b);
  auto with = [&](size_t at, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> v = good;
    std::copy(bytes.begin(), bytes.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    return v;
  };
  auto appended = [&](const std::vector<uint8_t>& record) {
    std::vector<uint8_t> v = good;
    v.insert(v.end(), record.begin(), record.end());
    return v;
  };
  auto record = [&](int32_t n_dims, int32_t name_len, int32_t type, std::vector<int32_t> ne, std::string name,
                    size_t data) {
    std::vector<uint8_t> r;
    for (int32_t v : {n_dims, name_len, type}) {
      auto x = le(v);
      r.insert(r.end(), x.begin(), x.end());
    }
    for (int32_t e : ne) {
      auto x = le(e);
      r.insert(r.end(), x.begin(), x.end());
    }
    r.insert(r.end(), name.begin(), name.end());
    r.resize(r.size() + data, 0);
    return r;
  };
  auto cut = [&](size_t n) {
    return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
  };
  const size_t filters = 56, vocab = filters + 80 * 201 * 4;
  // A tensor whose stored name no catalogue pair expects leaves its canonical tensor missing.
  std::vector<uint8_t> renamed = good;
  const std::string ln = "decoder.ln.weight";
  auto hit = std::search(renamed.begin(), renamed.end(), ln.begin(), ln.end());
  ASSERT_NE(hit, renamed.end());
  *(hit + static_cast<std::ptrdiff_t>(ln.size()) - 1) = 'x';
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int status;
    std::string message;
    bool direct = false;  // the core sends only files with the ggml magic here: call the reader itself
  };
  const std::vector<Case> cases = {
      {"short magic", cut(2), 4, "whisper-bin: short read on magic", true},
      {"bad magic", std::vector<uint8_t>{'G', 'G', 'U', 'F', 3, 0, 0, 0}, 4,
       "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c for legacy whisper.cpp .bin)", true},
      {"short hparams", std::vector<uint8_t>(good.begin(), good.begin() + 20), 4, "whisper-bin: short read on hparams"},
      {"unknown geometry", with(4, le(50000)), 5,
       "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=1 n_text_layer=1 n_mels=80 "
       "n_vocab=50000) — refusing to load as Whisper"},
      {"short filter dims", cut(filters - 2), 4, "whisper-bin: short read on mel filter dims"},
      {"filter bins disagree", with(48, le(81)), 4, "mel filter n_mel=81 disagrees with hparams n_mels=80"},
      {"no filter columns", with(52, le(0)), 4, "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
      {"filter fft", with(52, le(200)), 4,
       "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load"},
      {"short filterbank", cut(filters + 100), 4, "whisper-bin: short read on mel filterbank (16080 floats)"},
      {"short vocabulary count", cut(vocab + 2), 4, "whisper-bin: short read on vocab count"},
      {"empty vocabulary", with(vocab, le(0)), 4, "whisper-bin: implausible vocab count 0 (hparams n_vocab=51864)"},
      {"vocabulary + 65", with(vocab, le(51864 + 65)), 4, "implausible vocab count 51929"},
      {"short token length", cut(vocab + 6), 4, "whisper-bin: short read on vocab token 0 length"},
      {"token too long", with(vocab + 4, le(5000)), 4, "vocab token 0 claims absurd length 5000"},
      {"short token body", cut(vocab + 8), 4, "whisper-bin: short read on vocab token 0 body"},
      {"n_dims", with(t0, le(5)), 4, "tensor n_dims=5 out of range"},
      {"name of 257 bytes", with(t0 + 4, le(257)), 4, "tensor name_len=257 out of range"},
      {"unknown type", with(t0 + 8, le(4)), 4, "unknown ttype 4"},
      {"zero extent", with(t0 + 12, le(0)), 4, "whisper-bin: tensor dim ne[0]=0 non-positive"},
      {"missing extent", appended(record(2, 3, 0, {4}, "", 0)), 4, "whisper-bin: truncated tensor dims"},
      {"short name", appended(record(1, 5, 0, {4}, "ab", 0)), 4, "whisper-bin: truncated tensor name"},
      {"last payload cut short", appended(record(1, 4, 0, {16}, "tail", 8)), 4,
       "whisper-bin: tensor \"tail\" payload runs past end of file (offset=" + std::to_string(good.size() + 20) +
           " nbytes=64) — file is truncated"},
      {"extents that wrap", appended(record(4, 3, 0, {2147483647, 2147483647, 2147483647, 2147483647}, "big", 0)), 4,
       "payload runs past end of file"},
      {"extent of 2^31-1", appended(record(1, 3, 0, {2147483647}, "big", 16)), 4,
       "\"big\" payload runs past end of file"},
      {"not a block multiple", appended(record(1, 1, 8, {33}, "q", 0)), 4, "has 0 nbytes (type=q8_0"},
      {"name of 256 bytes", appended(record(1, 256, 0, {1}, std::string(256, 'x'), 4)), 4, "unconsumed .bin tensor"},
      {"duplicate tensor", appended(record(1, 15, 0, {32}, "decoder.ln.bias", 128)), 4,
       "whisper-bin: duplicate tensor \"decoder.ln.bias\" in .bin"},
      {"missing tensor", renamed, 4,
       "whisper-bin: missing tensor \"decoder.ln.weight\" (canonical \"dec.final_norm.weight\") — .bin is "
       "incomplete or not a whisper model"},
      {"truncated header", appended({1, 0, 0}), 4, "truncated tensor header"},
      {"no tensors", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(t0)), 4,
       "file declares no tensors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    transcribe_model* m = nullptr;
    if (c.direct) {
      vory::testing::write_file_bytes(dir / "m.bin", c.bytes);
      EXPECT_EQ(whisper::load_bin((dir / "m.bin").c_str(), transcribe_model_params{}, &m), c.status);
    } else {
      EXPECT_EQ(load_bytes(dir, c.bytes, &m), c.status);
    }
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << c.message;
  }
  // The vocabulary may hold up to 64 entries beyond n_vocab.
  {
    transcribe_model* m = nullptr;
    LogCapture log;
    load_bytes(dir, with(vocab, le(51864 + 64)), &m);
    EXPECT_FALSE(log.contains("implausible vocab count"));
    transcribe_model_free(m);
  }
  // A missing path is 3; a truncated file is refused at every cut, never accepted.
  transcribe_model* m = nullptr;
  EXPECT_EQ(whisper::load_bin((dir / "absent.bin").c_str(), transcribe_model_params{}, &m),
            TRANSCRIBE_ERR_FILE_NOT_FOUND);
  std::vector<size_t> cuts;
  for (size_t i = 4; i < 80; ++i) cuts.push_back(i);
  for (size_t i = t0 - 8; i < t0 + 120; ++i) cuts.push_back(i);
  for (size_t i = t0; i < good.size(); i += 4099) cuts.push_back(i);
  cuts.push_back(good.size() - 1);
  for (size_t cut : cuts) {
    const int st =
        load_bytes(dir, std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)), &m);
    EXPECT_TRUE(st == 4 || st == 5) << cut << " gave " << st;
    EXPECT_EQ(m, nullptr);
  }
}

}  // namespace
}  // namespace transcribe::test

namespace transcribe::test {
namespace {

transcribe_status run_batch(transcribe_session* s, const std::vector<std::vector<float>>& audio,
                            const transcribe_run_params& p) {
  auto [ptrs, counts] = batch_input(audio);
  s->batch_results.clear();
  return s->model->ops->run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), p);
}

// A random model the audio decides (48 decoder positions), loaded with F16 caches, and plain run parameters
// of one attempt.
class WhisperBatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(l.status, TRANSCRIBE_OK); }

  LoadedInDir<Loaded> l{audio_decided(), "w.gguf", 2};
  ExtParams w;
};

// The batched tier (GPU-class devices, reached here through the device-kind override) gives each short
// utterance what the single run gives it; long, empty and prefixed requests take the single run.
TEST_F(WhisperBatch, TiersAgreeWithTheSingleRun) {
  const std::vector<std::vector<float>> audio = {tone(3.0, 21), tone(6.0, 22), {}, tone(31.0, 23)};
  std::vector<std::string> single;
  for (const auto& a : audio) {
    if (a.empty()) {
      single.emplace_back();
      continue;
    }
    ASSERT_EQ(transcribe_run(l.session, a.data(), static_cast<int32_t>(a.size()), &w.p), TRANSCRIBE_OK);
    single.emplace_back(transcribe_result_raw_text(l.session));
  }
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu);
    l.m().device_kind = gpu ? kDeviceGpu : kDeviceCpu;
    LogCapture log;
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    ASSERT_EQ(run_batch(l.session, audio, w.p), TRANSCRIBE_OK);
    const auto& r = l.session->batch_results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_INVALID_ARG);
    for (size_t i : {0u, 1u, 3u}) {
      EXPECT_EQ(r[i].status, TRANSCRIBE_OK) << i;
      EXPECT_EQ(r[i].raw_text, single[i]) << i;
    }
    // Only the GPU path batches the two short utterances; the long one runs alone (and a short one whose
    // tokens end inside a segment is decided by the single run's seeking).
    EXPECT_EQ(log.contains("whisper run_batch: n=4 batched=2 serial="), gpu);
  }
  // A transcript prefix sends the call to the single run.
  w.p.transcript_prefix = "a";
  LogCapture log;
  ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
  ASSERT_EQ(run_batch(l.session, {audio[0], audio[1]}, w.p), TRANSCRIBE_OK);
  EXPECT_FALSE(log.contains("whisper run_batch: n="));
  EXPECT_EQ(l.session->batch_results.size(), 2u);
}

// A 10 s, a 40 s and an empty utterance: the 10 s one is batched on its own, the 40 s one takes the single
// run, the empty one gets 1. With seed 0 the batched tier seeds item i with a fixed base plus i, so a sampled
// output repeats from call to call.
TEST_F(WhisperBatch, ALoneShortUtteranceIsBatched) {
  l.m().device_kind = kDeviceGpu;
  const std::vector<std::vector<float>> audio = {tone(10.0, 31), tone(40.0, 32), {}};
  std::vector<std::string> single;
  for (size_t i : {0u, 1u}) {
    ASSERT_EQ(transcribe_run(l.session, audio[i].data(), static_cast<int32_t>(audio[i].size()), &w.p), TRANSCRIBE_OK);
    single.emplace_back(transcribe_result_raw_text(l.session));
  }
  {
    LogCapture log;
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    ASSERT_EQ(run_batch(l.session, audio, w.p), TRANSCRIBE_OK);
    const auto& r = l.session->batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(r[0].raw_text, single[0]);
    EXPECT_EQ(r[1].status, TRANSCRIBE_OK);
    EXPECT_EQ(r[1].raw_text, single[1]);
    EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_INVALID_ARG);
    // T_max, the window W (48 positions cap it), the first window C and the input length (start, no-timestamps).
    EXPECT_TRUE(log.contains(
        "whisper run_batch: n=3 batched=1 serial=1 tiers=1 want_ts=0 T_enc_max=1500 kv_window=48 (cap 32) prompt=2"));
  }
  w.e.temperature = 0.9f;
  std::vector<std::string> sampled;
  for (int call = 0; call < 2; ++call) {
    ASSERT_EQ(run_batch(l.session, audio, w.p), TRANSCRIBE_OK);
    ASSERT_EQ(l.session->batch_results.size(), 3u);
    ASSERT_EQ(l.session->batch_results[0].status, TRANSCRIBE_OK);
    sampled.push_back(l.session->batch_results[0].raw_text);
  }
  EXPECT_EQ(sampled[0], sampled[1]);
}

// The shared prompt goes through the batched decoder once per call, not once per temperature attempt:
// thresholds that no attempt meets run every temperature, and the decode still polls (once per compute)
// fewer times than the prompt's length times the attempts.
TEST_F(WhisperBatch, ThePromptIsFedOnceForEveryAttempt) {
  l.m().device_kind = kDeviceGpu;
  w.e.temperature_increment = 0.2f;  // six attempts
  w.e.logprob_threshold = 1e9f;
  w.e.no_speech_threshold = 2.0f;
  w.e.max_prompt_tokens = 100;
  const std::vector<int32_t> ids(37, tok('a'));  // with prev, start and no-timestamps: 40 positions
  w.e.prompt_tokens = ids.data();
  w.e.n_prompt_tokens = ids.size();
  const std::vector<std::vector<float>> audio = {tone(3.0, 21), tone(6.0, 22)};
  AbortAt counter;
  transcribe_session_set_abort(l.session, &AbortAt::cb, &counter);
  LogCapture log;
  ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
  ASSERT_EQ(run_batch(l.session, audio, w.p), TRANSCRIBE_OK);
  ASSERT_TRUE(log.contains("whisper run_batch: n=2 batched=2 serial=0 tiers=6 want_ts=0"));
  for (const auto& r : l.session->batch_results) EXPECT_EQ(r.status, TRANSCRIBE_OK);
  // Two encoder polls, the prompt, then per attempt at most 48 - 40 steps and the poll that ends them; a
  // prompt fed per attempt alone would poll 6 x 40 times.
  EXPECT_LE(counter.calls, 2 + 40 + 6 * 9);
  transcribe_session_set_abort(l.session, nullptr, nullptr);
}

// A prompt that fills the decoder context is refused per utterance as the single run refuses it, on the
// batched tier too (its window would otherwise stop at the context and the steps write past it).
TEST_F(WhisperBatch, APromptAsLongAsTheContextIsRefusedPerUtterance) {
  l.m().device_kind = kDeviceGpu;
  w.e.max_prompt_tokens = 500;
  const std::vector<int32_t> ids(60, tok('a'));
  w.e.prompt_tokens = ids.data();
  w.e.n_prompt_tokens = ids.size();
  const std::vector<std::vector<float>> audio = {tone(3.0, 21), tone(6.0, 22)};
  const auto& a = audio[0];
  LogCapture single;
  EXPECT_EQ(transcribe_run(l.session, a.data(), static_cast<int32_t>(a.size()), &w.p), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(single.contains("whisper run: prefix length 63 exceeds decoder context 48"));
  LogCapture log;
  ASSERT_EQ(run_batch(l.session, audio, w.p), TRANSCRIBE_OK);
  const auto& r = l.session->batch_results;
  ASSERT_EQ(r.size(), 2u);
  for (const auto& item : r) EXPECT_EQ(item.status, TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(log.contains("whisper run: prefix length 63 exceeds decoder context 48"));
}

}  // namespace
}  // namespace transcribe::test

namespace transcribe::test {
namespace {

// Byte-level tokens of a text the tiny vocabulary has no merge for.
std::vector<int32_t> bytes_of(const std::string& text) {
  std::vector<int32_t> v;
  for (char c : text) v.push_back(tok(c));
  return v;
}

// The prompt pieces: the glossary and context within the budget, the initial prompt's tail, the prefix.
TEST(WhisperPrompts, PieceTable) {
  LoadedInDir<Loaded> l(TinyWhisper{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const whisper::WhisperModel& m = l.m();
  const int32_t prev = tiny_whisper_ids(TinyWhisper{}).prev;
  static const char* terms[] = {"Kubernetes", "gRPC"};
  const std::vector<int32_t> ten{10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  auto concat = [](std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<int32_t> glossary = bytes_of(" Glossary: Kubernetes, gRPC");  // 27 tokens
  struct Case {
    const char* name;
    const char* prompt;
    int n_terms;
    int32_t startofprev, budget;
    int status;
    std::vector<int32_t> want;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"two terms, no text", nullptr, 2, prev, 100, 0, glossary, nullptr},
      {"terms then context", "  hi ", 2, prev, 100, 0, concat(glossary, bytes_of(" hi")), nullptr},
      {"blank text is no context", "   ", 0, prev, 100, 0, ten, nullptr},
      {"budget keeps the tail", nullptr, 0, prev, 3, 0, {17, 18, 19}, nullptr},
      {"negative budget", nullptr, 0, prev, -1, 0, {}, nullptr},
      {"glossary over budget drops terms", nullptr, 2, prev, 22, 0, bytes_of(" Glossary: Kubernetes"),
       "dropped 1 of 2 vocabulary terms"},
      {"context cut beside the glossary", "one two", 2, prev, 31, 0, concat(glossary, bytes_of(" two")),
       "kept the last 4 of 8 context tokens"},
      {"no startofprev", nullptr, 2, -1, 100, TRANSCRIBE_ERR_GGUF, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plain_params();
    p.prompt = c.prompt;
    p.vocabulary = c.n_terms > 0 ? terms : nullptr;
    p.n_vocabulary = static_cast<uint64_t>(c.n_terms);
    LogCapture log;
    std::vector<int32_t> out{99};
    EXPECT_EQ(whisper::prompt_tokens(m, p, c.startofprev, ten, c.budget, out), c.status);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(out, c.want);
    }
    if (c.status == TRANSCRIBE_ERR_GGUF) {
      EXPECT_TRUE(log.contains("model has no <|startofprev|> token"));
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.contains(c.warning));
    }
  }
  struct Prefix {
    const char* text;
    int status;
    std::vector<int32_t> want;
  };
  const std::vector<Prefix> prefixes = {
      {"  hello \t", 0, bytes_of(" hello")},
      {" \t ", 0, {}},
      {nullptr, 0, {}},
      {"say <|endoftext|>", TRANSCRIBE_ERR_INVALID_ARG, {}},
  };
  for (const Prefix& c : prefixes) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
    std::vector<int32_t> out{99};
    EXPECT_EQ(whisper::prefix_tokens(m, c.text, out), c.status);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(out, c.want);
    }
  }
}

// Frame counts through the encoder builder and pass, the masks the decoder builders add, and the cache and
// compute-context sizes.
TEST(WhisperGraph, FrameCountsMasksAndCaches) {
  LoadedInDir<Loaded> l(TinyWhisper{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  whisper::WhisperModel& m = l.m();
  auto* s = static_cast<whisper::WhisperSession*>(l.session);
  ggml_init_params ip{64u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  struct Frames {
    int32_t frames, t_enc;  // 0: refused
    const char* message;
  };
  for (const Frames& c : std::vector<Frames>{{3000, 1500, nullptr},
                                             {200, 100, nullptr},  // the first 100 position rows only
                                             {2999, 0, "n_mel_frames=2999 must be even"},
                                             {0, 0, "invalid arg"}}) {
    SCOPED_TRACE(c.frames);
    LogCapture log;
    ggml_reset(ctx);
    const whisper::EncoderGraph g = whisper::build_encoder_graph(ctx, m.w, m.hp, c.frames, false);
    if (c.t_enc == 0) {
      EXPECT_EQ(g.graph, nullptr);
      EXPECT_TRUE(log.contains(c.message));
    } else {
      ASSERT_NE(g.out, nullptr);
      EXPECT_EQ(g.out->ne[0], m.hp.enc_d_model);
      EXPECT_EQ(g.out->ne[1], c.t_enc);
    }
  }

  ggml_backend_t cpu = m.weights.backends.backends.front();
  struct Cache {
    int32_t t_enc, n_batch, kv_type, cap;  // cap 0: refused
  };
  for (const Cache& c : std::vector<Cache>{
           {1500, 1, 1, 1536}, {1536, 1, 0, 1536}, {1, 1, 1, 256}, {1500, 2, 1, 1500}, {1, 1, 2, 0}, {1500, 2, 2, 0}}) {
    SCOPED_TRACE(std::to_string(c.t_enc) + " x" + std::to_string(c.n_batch) + " type " + std::to_string(c.kv_type));
    LogCapture log;
    whisper::KvCache kv;
    const bool ok = whisper::kv_cache_init_batched(kv, cpu, 16, c.t_enc, m.hp.dec_d, 1, c.n_batch, c.kv_type);
    EXPECT_EQ(ok, c.cap > 0);
    if (ok) {
      EXPECT_EQ(kv.n_audio_cap, c.cap);
      EXPECT_EQ(kv.n_batch, c.n_batch);
      EXPECT_EQ(ggml_nelements(kv.cross_k), int64_t(c.cap) * m.hp.dec_d * c.n_batch);
    } else {
      EXPECT_EQ(kv.buffer, nullptr);  // refused before any allocation
      EXPECT_TRUE(log.contains("unsupported kv_type=2"));
    }
    whisper::kv_cache_release(kv);
  }

  // The cached pass: a causal mask only for several tokens or padded columns, a cross mask only for a cache
  // padded beyond the encoder length, and normalised logits unless raw ones are asked for.
  struct Pass {
    int32_t n_tokens, n_past, t_enc, pad;
    bool raw, causal, cross;
  };
  for (const Pass& c : std::vector<Pass>{{1, 3, 256, 0, true, false, false},
                                         {3, 0, 256, 0, false, true, false},
                                         {1, 3, 256, 32, true, true, false},
                                         {1, 0, 100, 0, false, false, true}}) {
    SCOPED_TRACE(std::to_string(c.n_tokens) + " tokens, t_enc " + std::to_string(c.t_enc) + " pad " +
                 std::to_string(c.pad));
    whisper::KvCache kv;
    ASSERT_TRUE(whisper::kv_cache_init(kv, cpu, 16, c.t_enc, m.hp.dec_d, m.hp.dec_layers, 0));
    ggml_reset(ctx);
    const whisper::DecoderGraph g =
        whisper::build_decoder_kv_graph(ctx, m.w, m.hp, kv, c.n_tokens, c.n_past, c.t_enc, c.pad, c.raw, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.causal_mask != nullptr, c.causal);
    EXPECT_EQ(g.cross_mask != nullptr, c.cross);
    if (c.cross) {
      EXPECT_EQ(g.cross_mask->ne[0], 256);
    }
    EXPECT_STREQ(ggml_get_name(g.logits), c.raw ? "dec.logits_raw" : "dec.logits");
    whisper::kv_cache_release(kv);
  }
  ggml_free(ctx);

  // The compute context grows, is reused for smaller requests, and after the reset hook is rebuilt at any size.
  ASSERT_TRUE(whisper::ensure_compute_ctx(s, 8u << 20));
  ggml_context* first = s->graph_ctx;
  ASSERT_TRUE(whisper::ensure_compute_ctx(s, 4u << 20));
  EXPECT_EQ(s->graph_ctx, first);
  EXPECT_EQ(s->compute_ctx_bytes, 8u << 20);
  ASSERT_TRUE(whisper::ensure_compute_ctx(s, 16u << 20));
  EXPECT_EQ(s->compute_ctx_bytes, 16u << 20);
  s->reset();
  ASSERT_TRUE(whisper::ensure_compute_ctx(s, 4u << 20));
  EXPECT_EQ(s->compute_ctx_bytes, 4u << 20);

  // The encoder pass keeps its output tensor while the frame count stays and replaces it when it changes.
  ASSERT_EQ(whisper::ensure_sched(s, m), TRANSCRIBE_OK);
  std::vector<float> mel(size_t(3000) * static_cast<size_t>(m.hp.num_mel_bins), 0.1f);
  int32_t t_enc = 0;
  ASSERT_EQ(whisper::encode_window(s, m, mel.data(), m.hp.num_mel_bins, 3000, false, t_enc), TRANSCRIBE_OK);
  EXPECT_EQ(t_enc, 1500);
  EXPECT_EQ(s->last_t_enc, 1500);
  ggml_backend_buffer_t buffer = s->enc_out_buf;
  ASSERT_EQ(whisper::encode_window(s, m, mel.data(), m.hp.num_mel_bins, 3000, false, t_enc), TRANSCRIBE_OK);
  EXPECT_EQ(s->enc_out_buf, buffer);
  ASSERT_EQ(whisper::encode_window(s, m, mel.data(), m.hp.num_mel_bins, 200, false, t_enc), TRANSCRIBE_OK);
  EXPECT_EQ(t_enc, 100);
  EXPECT_EQ(s->enc_out_t, 100);
  EXPECT_EQ(s->enc_out->ne[1], 100);
}

// The [whisper-perf] report: six lines, nine with the host-work split, none when off; an empty bucket
// averages to 0.
TEST(WhisperRun, PerfReportLines) {
  TinyWhisper quiet;  // end-of-text first: no decoding steps
  LoadedInDir<Loaded> l(quiet);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  auto p = plain_params();
  const auto pcm = tone(1.0);
  struct Case {
    const char* value;
    size_t lines;
  };
  for (const Case& c : std::vector<Case>{{"1", 6}, {"cpu", 9}, {"all", 9}, {"0", 0}, {nullptr, 0}}) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    ScopedEnv env("TRANSCRIBE_PERF_DEBUG", c.value);
    LogCapture log;
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.text.find("[whisper-perf]") != std::string::npos ? 1 : 0;
    EXPECT_EQ(n, c.lines);
    if (c.lines > 0) {
      EXPECT_TRUE(log.contains("[whisper-perf] chunks=1  encs=1"));
      EXPECT_TRUE(log.contains("[whisper-perf] step avg us  build=   0.0  alloc=   0.0  compute=   0.0"));
    }
  }
}

}  // namespace
}  // namespace transcribe::test

#include "dump.h"

namespace transcribe::test {
namespace {

// With debug dumps on, the first window's encoder taps are written under their names, and no later window's.
TEST(WhisperRun, DumpsTheFirstWindowsEncoderTaps) {
  TempDir out;
  TinyWhisper s;
  s.enc_layers = 2;
  s.script = {tok('o')};
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  {
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", out.path().c_str());
    dump_reset_for_testing();
    testing::internal::CaptureStderr();
    auto p = plain_params();
    const auto pcm = tone(40.0);
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(transcribe_result_text(l.session), "oo");
  }
  dump_reset_for_testing();
  const int64_t frames = 3000, t_enc = 1500, d = s.d;
  const std::vector<std::pair<const char*, int64_t>> taps = {
      {"enc.mel.in", frames * s.mels}, {"enc.conv1.out", frames * d}, {"enc.conv2.out", t_enc * d},
      {"enc.pos_emb", t_enc * d},      {"enc.embed.out", t_enc * d},  {"enc.block.0.out", t_enc * d},
      {"enc.block.1.out", t_enc * d},  {"enc.final", t_enc * d}};
  for (const auto& [name, count] : taps) {
    SCOPED_TRACE(name);
    const auto f32 = out / (std::string(name) + ".f32");
    ASSERT_TRUE(std::filesystem::exists(f32));
    EXPECT_EQ(std::filesystem::file_size(f32), static_cast<uintmax_t>(count) * 4u);
    EXPECT_TRUE(std::filesystem::exists(out / (std::string(name) + ".json")));
  }
  // The mel tap holds the first window's frames, so the second window wrote nothing over it.
  std::vector<float> mel(static_cast<size_t>(frames * s.mels));
  std::FILE* f = std::fopen((out / "enc.mel.in.f32").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fread(mel.data(), sizeof(float), mel.size(), f), mel.size());
  std::fclose(f);
  const auto& whole = static_cast<whisper::WhisperSession*>(l.session)->mel;
  ASSERT_GE(whole.size(), mel.size());
  EXPECT_TRUE(std::equal(mel.begin(), mel.end(), whole.begin()));
}

}  // namespace
}  // namespace transcribe::test
