// The canary family on tiny generated models: the load refusals, prompts and languages, known outputs on
// every decoding form, batches, bad input, aborts, and the decoder graphs against a plain C++ reference.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include <malloc.h>

#include "arch/canary/canary.h"
#include "arch/canary_qwen/canary_qwen.h"
#include "arch/cohere/cohere.h"
#include "dump.h"
#include "names/canary_names.h"
#include "names/causal_lm_names.h"
#include "names/cohere_names.h"
#include "names/conformer_names.h"
#include "names/encdec_names.h"
#include "names/frontend_names.h"
#include "names/tensor_names.h"
#include "run_loops.h"
#include "test_support.h"
#include "vory/testing/conformer_asr_model_builders.h"

namespace transcribe::test {
namespace {

namespace ca = canary_names;
namespace cl = causal_lm_names;
namespace cn = conformer_names;
namespace co = cohere_names;
namespace en = encdec_names;
namespace fe = frontend_names;

using vory::testing::canary_builder;
using vory::testing::canary_keys;
using vory::testing::canary_tensors;
using vory::testing::kSteerEos;
using vory::testing::kTinyCanaryHello;
using vory::testing::TinyCanary;

struct Loaded : FamilySession<canary::CanaryModel, canary::CanarySession> {
  transcribe_status new_session(int32_t kv_type = 0, int32_t n_ctx = 0) { return open_session(1, kv_type, n_ctx); }
};

// Keys and tensors of `s`; `edit` may change or drop (return false) a tensor on its way in.
GgufBuilder builder_with(const TinyCanary& s, const std::function<bool(TensorValues&)>& edit = {}) {
  return vory::testing::keys_and_tensors(s, canary_keys, canary_tensors, edit);
}

int load(const TempDir& dir, const GgufBuilder& b, Loaded& out, int32_t kv_type = 0, int32_t n_ctx = 0) {
  return load_session(dir / "c.gguf", b, out, 1, kv_type, n_ctx);
}

std::vector<float> speechy(int32_t n, uint32_t seed = 5) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i)) + d(g);
  return v;
}

int load(const TempDir& dir, const TinyCanary& s, Loaded& out, int32_t kv_type = 0, int32_t n_ctx = 0) {
  return load(dir, canary_builder(s), out, kv_type, n_ctx);
}

transcribe_run_params params() { return default_run_params(); }

struct Outcome {
  int status;
  std::string text, raw;
  int32_t segments;
  bool operator==(const Outcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{" << o.status << ", \"" << o.text << "\", " << o.segments << "}";
}

Outcome run(Loaded& l, const std::vector<float>& pcm, const transcribe_run_params& p = params()) {
  const int st = transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  return {st, transcribe_result_text(l.session), transcribe_result_raw_text(l.session),
          transcribe_result_segment_count(l.session)};
}

std::vector<Outcome> run_batch(Loaded& l, const std::vector<std::vector<float>>& items,
                               const transcribe_run_params& p = params(), int* batch_status = nullptr) {
  auto [pcm, n] = batch_input(items);
  const int st = transcribe_run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(items.size()), &p);
  if (batch_status != nullptr) *batch_status = st;
  std::vector<Outcome> out;
  for (int32_t i = 0; i < transcribe_batch_result_count(l.session); ++i)
    out.push_back({transcribe_batch_result_status(l.session, i), transcribe_batch_result_text(l.session, i),
                   transcribe_batch_result_raw_text(l.session, i),
                   transcribe_batch_result_segment_count(l.session, i)});
  return out;
}

// ---- loading ----

TEST(CanaryLoad, EveryRefusalNamesItsCause) {
  TempDir dir;
  const TinyCanary base;
  const KeyEdits keys{[base] { return builder_with(base); }};
  auto tensors = [&](TinyCanary s, std::function<bool(TensorValues&)> edit) {
    return [s, edit] { return builder_with(s, edit); };
  };
  TinyCanary aggregate = base;
  aggregate.single_sp = false;
  const KeyEdits aggregate_keys{[aggregate] { return builder_with(aggregate); }};
  TinyCanary other_width = base;
  other_width.d = 24;
  TinyCanary wide_vocab = base;
  const std::vector<FileCase> cases{
      {"key retyped", keys([](GgufBuilder& b) { b.set_string("stt.canary.decoder.d_model", "16"); }),
       "canary: required KV \"stt.canary.decoder.d_model\" missing or wrong type"},
      {"encoder heads", keys([](GgufBuilder& b) { b.set_u32("stt.canary.encoder.n_heads", 3); }),
       "canary: encoder d_model (16) not divisible by n_heads (3)"},
      {"encoder zero", keys([](GgufBuilder& b) { b.set_u32("stt.canary.encoder.conv_kernel", 0); }),
       "canary: encoder hparams must be positive"},
      {"decoder zero", keys([](GgufBuilder& b) { b.set_u32("stt.canary.decoder.max_position", 0); }),
       "canary: decoder hparams must be positive"},
      {"decoder heads", keys([](GgufBuilder& b) { b.set_u32("stt.canary.decoder.n_heads", 5); }),
       "canary: decoder d_model (16) not divisible by n_heads (5)"},
      {"activation", keys([](GgufBuilder& b) { b.set_string("stt.canary.decoder.activation", "gelu"); }),
       "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"front-end type", keys([](GgufBuilder& b) { b.set_string("stt.frontend.type", "raw"); }),
       "canary: unsupported frontend type \"raw\" (only \"mel\")"},
      {"window", keys([](GgufBuilder& b) { b.set_string("stt.frontend.window", "hamming"); }),
       "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
      {"normalize", keys([](GgufBuilder& b) { b.set_string("stt.frontend.normalize", "none"); }),
       "canary: unsupported frontend normalize \"none\""},
      {"language range past the vocabulary", aggregate_keys([](GgufBuilder& b) {
         b.set_array_i32("stt.canary.tokenizer.lang_offsets", {0, 2147483600});
       }),
       "canary: stt.canary.tokenizer.lang_offsets/lang_sizes entry 1 ([2147483600, 2147483600 + "},
      {"negative language offset", aggregate_keys([](GgufBuilder& b) {
         b.set_array_i32("stt.canary.tokenizer.lang_offsets", {-1, 0});
       }),
       "canary: stt.canary.tokenizer.lang_offsets/lang_sizes entry 0 ([-1, -1 + "},
      {"negative language size", aggregate_keys([](GgufBuilder& b) {
         b.set_array_i32("stt.canary.tokenizer.lang_sizes", {4, -4});
       }),
       "canary: stt.canary.tokenizer.lang_offsets/lang_sizes entry 1 ([0, 0 + -4)) lies outside the vocabulary"},
      {"n_fft", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.n_fft", 500); }),
       "canary: frontend n_fft (500) must be a power of 2"},
      {"n_fft 0", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.n_fft", 0); }),
       "canary: mel front end: n_fft must be in 2..65536"},
      {"window above n_fft", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.win_length", 600); }),
       "canary: mel front end: win_length must be in 1..n_fft"},
      {"hop 0", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.hop_length", 0); }),
       "canary: mel front end: hop_length must be positive"},
      {"pad mode", keys([](GgufBuilder& b) { b.set_string("stt.frontend.pad_mode", "edge"); }),
       "canary: unsupported frontend pad_mode \"edge\""},
      {"prompt format", keys([](GgufBuilder& b) { b.set_string("stt.canary.tokenizer.prompt_format", "x"); }),
       "canary: unsupported prompt_format \"x\" (only \"canary\" and \"canary2\")"},
      {"required special", keys([](GgufBuilder& b) { b.remove_key("stt.canary.special.startoftranscript_id"); }),
       "canary: required special-token KV missing: stt.canary.special.startoftranscript_id"},
      {"special retyped", keys([](GgufBuilder& b) { b.set_string("stt.canary.special.pad_id", "4"); }),
       "canary: special-token KV stt.canary.special.pad_id has wrong type"},
      {"optional special retyped", keys([](GgufBuilder& b) { b.set_f32("stt.canary.special.nopnc_id", 6.0f); }),
       "canary: optional special-token KV stt.canary.special.nopnc_id has wrong type"},
      {"language id retyped", keys([](GgufBuilder& b) { b.set_string("stt.canary.special.lang.de_id", "17"); }),
       "canary: stt.canary.special.lang.de_id wrong type"},
      {"no eos", keys([](GgufBuilder& b) {
         b.remove_key("tokenizer.ggml.eos_token_id");
         b.set_i32("stt.canary.special.endoftext_id", -1);
       }),
       "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id"},
      {"piece count", keys([](GgufBuilder& b) { b.set_u32("stt.canary.decoder.vocab_size", 40); }),
       "canary: tokenizer vocab (32) != stt.canary.decoder.vocab_size (40)"},
      {"widths without projection", keys([](GgufBuilder& b) { b.set_u32("stt.canary.decoder.d_model", 24); }),
       "canary: encoder d_model (16) != decoder d_model (24) without encoder_decoder_proj"},
      {"filterbank size",
       keys([](GgufBuilder& b) { b.add_tensor(fe::kMelFilterbank, {7}, GGML_TYPE_F32, std::vector<float>(7)); }),
       "canary: tensor \"frontend.mel_filterbank\" has 7 elements, expected 32896"},
      {"window type",
       keys([](GgufBuilder& b) { b.add_tensor(fe::kWindow, {400}, GGML_TYPE_F16, std::vector<float>(400)); }),
       "canary: tensor \"frontend.window\" has type 1, expected F32 (0)"},
      {"tensor dropped",
       tensors(base,
               [](TensorValues& t) {
                 return t.name != std::string(ca::kLayers.prefix) + "0." + ca::kLayers.up + en::kBias;
               }),
       "canary: missing tensor \"dec.layer.0.ffn.up.bias\""},
      {"tensor reshaped",
       tensors(base,
               [](TensorValues& t) {
                 if (t.name == layer_tensor_name(cn::kBlocks, 0, cn::kLinearQW))
                   t.shape = {16, 8}, t.values.resize(128);
                 return true;
               }),
       "canary: tensor \"enc.blocks.0.attn.linear_q.weight\" shape mismatch: expected ne[1]=16, got 8"},
      {"tensor retyped",
       tensors(base,
               [](TensorValues& t) {
                 if (t.name == std::string(en::kEmbedNorm) + en::kWeight) t.type = GGML_TYPE_F16;
                 return true;
               }),
       "canary: tensor \"dec.embed.norm.weight\" type mismatch"},
      {"pre-encode retyped",
       tensors(base,
               [](TensorValues& t) {
                 if (t.name == cn::kPreConv3W) t.type = GGML_TYPE_Q8_0, t.shape = {32, 1, 1, 1}, t.values.resize(32);
                 return true;
               }),
       "canary: tensor \"enc.pre_encode.conv.3.weight\" type mismatch"},
      {"token embedding reshaped",
       tensors(base,
               [](TensorValues& t) {
                 if (t.name == en::kTokenEmbW) t.shape = {16, 31}, t.values.resize(16 * 31);
                 return true;
               }),
       "canary: dec.embed.token.weight shape [16,31] expected [16,32]"},
  };
  expect_files_refused(cases, dir / "bad.gguf");
}

TEST(CanaryLoad, CapabilitiesFeaturesAndBudget) {
  TempDir dir;
  Loaded l;
  TinyCanary s;
  s.enc.pos_emb_max_len = 50;
  s.encoder_decoder_proj = true;
  s.d = 24;
  s.heads = 3;
  ASSERT_EQ(load(dir, s, l), TRANSCRIBE_OK);
  transcribe_capabilities caps{};
  caps.struct_size = sizeof caps;
  ASSERT_EQ(transcribe_model_capabilities(l.model, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.max_audio_ms, 50 * 8 * 160 * 1000 / 16000);
  EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_PNC));
  EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX));
  EXPECT_FALSE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_ITN));
  const DecoderContextBudget& b = l.model->decoder_budget;
  EXPECT_TRUE(b.present && b.cross_attention);
  EXPECT_EQ(b.max_context, 128);
  EXPECT_EQ(b.reserve_tokens, 512);
  EXPECT_DOUBLE_EQ(b.ms_per_token, 80.0);
  EXPECT_EQ(b.kv_values_per_token, 2 * 24);
  EXPECT_EQ(l.m().hp.languages, (std::vector<std::string>{"en", "de", "fr"}));

  // The aggregate tokenizer's lists are kept only together; without them the prefix bit is off.
  TinyCanary agg;
  agg.single_sp = false;
  GgufBuilder partial = builder_with(agg);
  partial.remove_key("stt.canary.tokenizer.lang_sizes");
  partial.write(dir / "p.gguf");
  Loaded p;
  ASSERT_EQ(transcribe_model_load_file((dir / "p.gguf").c_str(), nullptr, &p.model), TRANSCRIBE_OK);
  EXPECT_TRUE(p.m().hp.lang_codes.empty());
  EXPECT_FALSE(transcribe_model_supports(p.model, TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX));
}

// ---- prompts ----

TEST(CanaryPrompt, LayoutsLanguagesAndPairs) {
  TempDir dir;
  Loaded l;
  TinyCanary s;
  s.translation_pairs = {"en>de"};
  ASSERT_EQ(load(dir, s, l), TRANSCRIBE_OK);
  const canary::CanaryModel& m = l.m();
  const int32_t en = canary::canary_language_id(m.hp, "en"), de = canary::canary_language_id(m.hp, "de");
  EXPECT_EQ(en, vory::testing::kTinyCanaryEn);
  EXPECT_EQ(canary::canary_language_id(m.hp, "EN"), -1);
  EXPECT_EQ(canary::canary_language_id(m.hp, nullptr), -1);
  EXPECT_TRUE(canary::canary_pair_advertised(m.hp, "en", "de"));
  EXPECT_FALSE(canary::canary_pair_advertised(m.hp, "de", "en"));
  EXPECT_FALSE(canary::canary_pair_advertised(m.hp, "", "de"));
  // single_sp: "▁", then context, transcript, emotion, languages, punctuation and the three "no" switches.
  EXPECT_EQ(canary::canary_build_prompt_v2(m, en, de, true, {}),
            (std::vector<int32_t>{19, 3, 2, 13, en, de, 5, 8, 10, 12}));
  EXPECT_EQ(canary::canary_build_prompt_v2(m, en, en, false, {20}),
            (std::vector<int32_t>{19, 3, 2, 13, en, en, 6, 8, 10, 12, 20}));
  // The first layout picks the translate token whenever the languages differ.
  EXPECT_EQ(canary::canary_build_prompt_v1(m, en, de, false, true), (std::vector<int32_t>{2, en, 15, de, 5}));
  EXPECT_EQ(canary::canary_build_prompt_v1(m, en, en, false, false), (std::vector<int32_t>{2, en, 14, en, 6}));
  std::vector<int32_t> prefix;
  EXPECT_EQ(canary::canary_encode_prefix(m, "", "en", prefix), TRANSCRIBE_OK);
  EXPECT_TRUE(prefix.empty());
  EXPECT_EQ(canary::canary_encode_prefix(m, "hello", "en", prefix), TRANSCRIBE_OK);
  EXPECT_EQ(prefix, (std::vector<int32_t>{kTinyCanaryHello}));

  // Without single_sp the prefix needs its language's tokenizer.
  TinyCanary agg;
  agg.single_sp = false;
  Loaded a;
  TempDir dir2;
  ASSERT_EQ(load(dir2, agg, a), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(canary::canary_encode_prefix(a.m(), "hello", "fr", prefix), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.contains("canary run: no tokenizer for prefix language 'fr'"));
  EXPECT_EQ(canary::canary_encode_prefix(a.m(), "hello", "de", prefix), TRANSCRIBE_OK);
}

// ---- runs ----

TEST(CanaryRun, KnownOutputsOnEveryDecodingForm) {
  for (int32_t kind : {kDeviceCpu, kDeviceGpu}) {
    SCOPED_TRACE(kind);
    DeviceKindOverride device(kind);
    TinyCanary eos;
    eos.steer = kSteerEos;
    LoadedInDir<Loaded> e(eos);
    ASSERT_EQ(e.status, TRANSCRIBE_OK);
    const auto audio = speechy(8000);
    EXPECT_EQ(run(e, audio), (Outcome{0, "", "", 0}));
    // Decoded together, an utterance ended by its first token still has its (empty) segment.
    const int32_t batched_segments = kind == kDeviceGpu ? 1 : 0;
    EXPECT_EQ(run_batch(e, {audio, speechy(6000, 2)}), (std::vector<Outcome>(2, Outcome{0, "", "", batched_segments})));

    TinyCanary hello;
    hello.constant_piece = "\xE2\x96\x81hi";
    LoadedInDir<Loaded> h(hello);
    ASSERT_EQ(h.status, TRANSCRIBE_OK);
    EXPECT_EQ(run(h, audio), (Outcome{TRANSCRIBE_ERR_REPETITION, "hi", " hi", 1}));
    EXPECT_TRUE(h.session->truncated);
    EXPECT_EQ(run_batch(h, {audio, speechy(5000, 3), speechy(9000, 4)}),
              (std::vector<Outcome>(3, Outcome{TRANSCRIBE_ERR_REPETITION, "hi", " hi", 1})));
  }
}

TEST(CanaryRun, ADecoderDeeperThanSixtyFourLayersRuns) {
  TinyCanary s;
  s.dec_layers = 66;
  s.constant_piece = "\xE2\x96\x81hi";
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(run(l, speechy(4000)), (Outcome{TRANSCRIBE_ERR_REPETITION, "hi", " hi", 1}));
  // Taps sit at layers 0, n/2 and the last, but only up to layer 63: the last layer (65) has none.
  ASSERT_EQ(session_compute_ctx_reset(l.session, 4), TRANSCRIBE_OK);
  EncDecDecoderDims dims;
  dims.d = s.d;
  dims.heads = s.heads;
  dims.taps = DecoderTaps::Sublayers;
  dims.label = "test";
  const EncDecDecoderGraph g = encdec_build_decoder_graph_kv(l.session->graph_ctx, l.m().w.dec, dims, l.s().kv, 3, 0,
                                                             l.s().kv.t_enc, true, true);
  ASSERT_NE(g.graph, nullptr);
  std::vector<std::string> names;
  for (const auto& tap : g.layer_taps) names.push_back(tap.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dec.layer.0.self_attn.out", "dec.layer.0.cross_attn.out",
                                             "dec.layer.0.ffn.out", "dec.layer.33.self_attn.out",
                                             "dec.layer.33.cross_attn.out", "dec.layer.33.ffn.out"}));
}

TEST(CanaryRun, RandomWeightsDecodeAlikeOnEveryFormAndInBatches) {
  TinyCanary s;
  s.enc.layers = 2;
  s.dec_layers = 2;
  s.max_position = 64;
  LoadedInDir<Loaded> l(s, /*kv_type=*/2);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> audio{speechy(7000, 1), speechy(12000, 2), speechy(4000, 3)};
  std::vector<Outcome> alone;
  for (const auto& a : audio) alone.push_back(run(l, a));
  for (const Outcome& o : alone) EXPECT_FALSE(o.raw.empty());
  DeviceKindOverride gpu(kDeviceVulkan);
  ASSERT_EQ(l.new_session(2), TRANSCRIBE_OK);
  for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(run(l, audio[i]), alone[i]) << "fixed window, utterance " << i;
  const auto batched = run_batch(l, audio);
  ASSERT_EQ(batched.size(), alone.size());
  for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(batched[i].raw, alone[i].raw) << "batched, utterance " << i;
}

TEST(CanaryRun, FailedRunsLeaveNoEarlierText) {
  TinyCanary s;
  s.constant_piece = "\xE2\x96\x81hi";
  s.enc.pos_emb_max_len = 10;  // 80 mel frames: 0.8 s
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(run(l, speechy(4000)).text, "hi");
  LogCapture log;
  // 10 encoder frames are 73..80 mel frames: 73 hops of 160 samples plus the window's centre padding.
  const Outcome exact = run(l, speechy(79 * 160));
  EXPECT_EQ(exact.status, TRANSCRIBE_ERR_REPETITION);
  const Outcome too_long = run(l, speechy(81 * 160));
  EXPECT_EQ(too_long, (Outcome{TRANSCRIBE_ERR_AUDIO_TOO_LONG, "", "", 0}));
  EXPECT_TRUE(log.contains("canary run: input too long — 11 encoder frames exceed the 10 the model supports"));
  transcribe_run_params p = params();
  p.language = "EN";
  EXPECT_EQ(run(l, speechy(4000), p), (Outcome{TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "", "", 0}));
}

// On the batched path an utterance too long for the position table is refused alone, with its index; a batch
// with nothing left to decode still answers one record per utterance.
TEST(CanaryRun, ABatchRefusesOnlyTheUtterancesItCannotEncode) {
  TinyCanary s;
  s.constant_piece = "\xE2\x96\x81hi";
  s.enc.pos_emb_max_len = 10;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> short_one = speechy(4000), long_one = speechy(81 * 160);
  const Outcome alone = run(l, short_one);
  ASSERT_EQ(alone.text, "hi");
  const Outcome too_long{TRANSCRIBE_ERR_AUDIO_TOO_LONG, "", "", 0}, missing{TRANSCRIBE_ERR_INVALID_ARG, "", "", 0};
  struct Case {
    std::vector<std::vector<float>> items;
    std::vector<Outcome> want;
  };
  const std::vector<Case> cases{
      {{short_one, long_one, {}}, {alone, too_long, missing}},
      {{{}, long_one}, {missing, too_long}},
  };
  DeviceKindOverride gpu(kDeviceVulkan);
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    LogCapture log;
    int st = -1;
    EXPECT_EQ(run_batch(l, cases[c].items, params(), &st), cases[c].want);
    EXPECT_EQ(st, TRANSCRIBE_OK);
    EXPECT_TRUE(
        log.contains("canary run_batch: utterance 1 too long — 11 encoder frames exceed the 10 the model supports"));
  }
}

TEST(CanaryRun, BadInputAndRunOptions) {
  TinyCanary s;
  s.steer = kTinyCanaryHello;
  s.translation_pairs = {"en>de"};
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  struct Audio {
    const char* what;
    std::vector<float> pcm;
  };
  std::vector<float> square(16000);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 40) % 2 ? 1.0f : -1.0f;
  for (const Audio& a : {Audio{"one sample", {0.5f}}, Audio{"under a frame", std::vector<float>(100, 0.1f)},
                         Audio{"silence", std::vector<float>(16000, 0.0f)}, Audio{"square", square}}) {
    SCOPED_TRACE(a.what);
    const Outcome o = run(l, a.pcm);
    EXPECT_TRUE(o.status == TRANSCRIBE_ERR_REPETITION || o.status == TRANSCRIBE_ERR_GGUF ||
                o.status == TRANSCRIBE_ERR_INVALID_ARG)
        << o;
    if (o.status == TRANSCRIBE_ERR_REPETITION) {
      EXPECT_EQ(o.text, "hello");
    }
  }
  struct Option {
    const char* what;
    std::function<void(transcribe_run_params&)> set;
    int status;
    const char* message;
  };
  const std::vector<Option> options{
      {"unknown language", [](auto& p) { p.language = "xx"; }, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, nullptr},
      {"upper case", [](auto& p) { p.language = "EN"; }, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, nullptr},
      {"pair not advertised",
       [](auto& p) {
         p.task = TRANSCRIBE_TASK_TRANSLATE;
         p.language = "de";
         p.target_language = "en";
       },
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, nullptr},
      {"control token in prefix", [](auto& p) { p.transcript_prefix = "so <|endoftext|>"; }, TRANSCRIBE_ERR_INVALID_ARG,
       "contains the control token"},
      // The boost record a caller builds for parakeet: this family takes no run record.
      {"another family's record",
       [](auto& p) {
         static const transcribe_ext_header boost{48, TRANSCRIBE_TAG('P', 'K', 'V', 'B'), 0};
         p.ext = &boost;
       },
       TRANSCRIBE_ERR_INVALID_ARG, "transcribe_run: the canary family takes no run extension record tagged \"PKVB\""},
      {"advertised pair",
       [](auto& p) {
         p.task = TRANSCRIBE_TASK_TRANSLATE;
         p.target_language = "de";
       },
       TRANSCRIBE_ERR_REPETITION, nullptr},
  };
  for (const Option& o : options) {
    SCOPED_TRACE(o.what);
    LogCapture log;
    transcribe_run_params p = params();
    o.set(p);
    EXPECT_EQ(run(l, speechy(4000), p).status, o.status);
    if (o.message != nullptr) {
      EXPECT_TRUE(log.contains(o.message));
    }
  }
  // A one-token context holds no prompt; a context above the model's is the model's.
  ASSERT_EQ(l.new_session(0, 1), TRANSCRIBE_OK);
  {
    LogCapture log;
    EXPECT_EQ(run(l, speechy(4000)).status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains("canary run: a 10-token decoder prompt does not fit the 1-token decoder context"));
  }
  ASSERT_EQ(l.new_session(0, 100000), TRANSCRIBE_OK);
  EXPECT_EQ(run(l, speechy(4000)).status, TRANSCRIBE_ERR_REPETITION);
  EXPECT_EQ(l.s().kv.n_ctx, 128);
  // A prefix leads the raw text; the shown text leaves nothing special in.
  transcribe_run_params p = params();
  p.transcript_prefix = "world";
  const Outcome o = run(l, speechy(4000), p);
  EXPECT_EQ(o.raw.rfind(" world hello", 0), 0u) << o.raw;
}

TEST(CanaryRun, AbortAtEachStageThenAFreshResult) {
  TinyCanary s;
  s.constant_piece = "\xE2\x96\x81hi";
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto audio = speechy(6000);
  const Outcome fresh = run(l, audio);
  for (int at : {1, 2, 3, 12}) {
    SCOPED_TRACE(at);
    AbortCounter c{0, at, true};
    c.install(l.session);
    EXPECT_EQ(run(l, audio).status, TRANSCRIBE_ERR_ABORTED);
    transcribe_session_set_abort(l.session, nullptr, nullptr);
    EXPECT_EQ(run(l, audio), fresh);
  }
}

TEST(CanaryRun, TwoSessionsInTwoThreadsAgreeAndTheCacheIsReused) {
  TinyCanary s;
  s.max_position = 64;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ExtraSession other(l.model, 1);
  ASSERT_EQ(other.status, TRANSCRIBE_OK);
  const auto audio = speechy(9000);
  auto raw_of = [&](transcribe_session* session) {
    run_status(session, audio, params());
    return std::string(transcribe_result_raw_text(session));
  };
  const std::string alone = raw_of(l.session);
  EXPECT_EQ(raw_of(other.session), alone);
  const auto [a, b] = in_two_threads(l.session, other.session, raw_of);
  EXPECT_FALSE(alone.empty());
  EXPECT_EQ(a, alone);
  EXPECT_EQ(b, alone);
  LogCapture log;
  const int32_t allocations = l.s().kv.allocations;
  for (int i = 0; i < 20; ++i) run(l, audio);
  EXPECT_EQ(l.s().kv.allocations, allocations);
  EXPECT_FALSE(log.contains("kv_cache: allocated"));
}

// ---- cohere_asr: the same decoder behind a fixed prompt and a tied head ----

using vory::testing::cohere_builder;
using vory::testing::cohere_keys;
using vory::testing::cohere_tensors;
using vory::testing::TinyCohere;

GgufBuilder cohere_with(const TinyCohere& s, const std::function<bool(TensorValues&)>& edit = {}) {
  return vory::testing::keys_and_tensors(s, cohere_keys, cohere_tensors, edit);
}

TEST(CohereLoad, EveryRefusalNamesItsCause) {
  TempDir dir;
  const TinyCohere base;
  const KeyEdits keys{[base] { return cohere_with(base); }};
  auto tensors = [&](std::function<bool(TensorValues&)> edit) {
    return [base, edit] { return cohere_with(base, edit); };
  };
  const std::vector<FileCase> cases{
      {"key retyped", keys([](GgufBuilder& b) { b.set_f32("stt.frontend.n_fft", 512.0f); }),
       "cohere: required KV \"stt.frontend.n_fft\" missing or wrong type"},
      {"encoder heads", keys([](GgufBuilder& b) { b.set_u32("stt.cohere.encoder.n_heads", 3); }),
       "cohere: encoder d_model (16) not divisible by n_heads (3)"},
      {"decoder zero", keys([](GgufBuilder& b) { b.set_u32("stt.cohere.decoder.n_layers", 0); }),
       "cohere: decoder hparams must be positive"},
      {"decoder heads", keys([](GgufBuilder& b) { b.set_u32("stt.cohere.decoder.n_heads", 3); }),
       "cohere: decoder hidden (16) not divisible by n_heads (3)"},
      {"activation", keys([](GgufBuilder& b) { b.set_string("stt.cohere.decoder.activation", "tanh"); }),
       "cohere: unsupported decoder activation \"tanh\""},
      {"front-end zero", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.hop_length", 0); }),
       "cohere: frontend dimensions must be positive"},
      {"window above n_fft", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.win_length", 1024); }),
       "cohere: frontend win_length (1024) > n_fft (512)"},
      {"band", keys([](GgufBuilder& b) { b.set_f32("stt.frontend.f_min", 9000.0f); }),
       "cohere: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
      {"window", keys([](GgufBuilder& b) { b.set_string("stt.frontend.window", "hamming"); }),
       "cohere: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
      {"pad mode", keys([](GgufBuilder& b) { b.set_string("stt.frontend.pad_mode", "edge"); }),
       "cohere: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\" are implemented)"},
      {"no eos", keys([](GgufBuilder& b) { b.remove_key("tokenizer.ggml.eos_token_id"); }),
       "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
      {"head bias reshaped", tensors([](TensorValues& t) {
         if (t.name == co::kHeadB) t.shape = {31}, t.values.resize(31);
         return true;
       }),
       "cohere: tensor \"head.bias\" shape mismatch: expected ne[0]=32, got 31"},
      {"embedding width", tensors([](TensorValues& t) {
         if (t.name == en::kTokenEmbW) t.shape = {8, 64};
         return true;
       }),
       "cohere: dec.embed.token.weight ne[0]=8, expected 16"},
  };
  expect_files_refused(cases, dir / "bad.gguf");
}

TEST(CohereLoad, PositionBiasesCarryTheQueryBias) {
  TempDir dir;
  TinyCohere s;
  s.enc.layers = 2;
  GgufBuilder b = cohere_builder(s);
  Loaded l;
  LogCapture log;
  ASSERT_EQ(load(dir, b, l), TRANSCRIBE_OK);
  EXPECT_TRUE(log.contains("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks"));
  auto& m = *static_cast<cohere::CohereModel*>(l.model);
  for (const auto& blk : m.w.enc) EXPECT_EQ(blk.linear_q_b, nullptr);
  // The file's values: block 0's Q bias and pos_bias_u, summed.
  std::vector<float> q, u;
  cohere_tensors(s, [&](TensorValues t) {
    if (t.name == layer_tensor_name(cn::kBlocks, 0, cn::kLinearQB)) q = t.values;
    if (t.name == layer_tensor_name(cn::kBlocks, 0, cn::kPosBiasU)) u = t.values;
  });
  std::vector<float> fused(q.size());
  ggml_backend_tensor_get(m.w.enc[0].pos_bias_u, fused.data(), 0, fused.size() * sizeof(float));
  for (size_t i = 0; i < q.size(); ++i) EXPECT_FLOAT_EQ(fused[i], q[i] + u[i]);
  EXPECT_EQ(l.model->caps.max_audio_ms, int64_t{5000} * 8 * 160 * 1000 / 16000);
  EXPECT_EQ(l.model->decoder_budget.prompt_tokens, 10);
}

TEST(CohereRun, KnownOutputsFormsAndBatches) {
  const auto audio = speechy(8000);
  for (int32_t kind : {kDeviceCpu, kDeviceCuda}) {
    SCOPED_TRACE(kind);
    DeviceKindOverride device(kind);
    TinyCohere eos;
    eos.steer = kSteerEos;
    LoadedInDir<Loaded> e(cohere_builder(eos));
    ASSERT_EQ(e.status, TRANSCRIBE_OK);
    EXPECT_EQ(run(e, audio), (Outcome{0, "", "", 0}));
    TinyCohere hi;
    hi.constant_piece = "\xE2\x96\x81hi";
    LoadedInDir<Loaded> h(cohere_builder(hi));
    ASSERT_EQ(h.status, TRANSCRIBE_OK);
    EXPECT_EQ(run(h, audio), (Outcome{TRANSCRIBE_ERR_REPETITION, "hi", " hi", 1}));
    EXPECT_EQ(run_batch(h, {audio, speechy(5000, 2)}),
              (std::vector<Outcome>(2, Outcome{TRANSCRIBE_ERR_REPETITION, "hi", " hi", 1})));
  }
  // Random weights: the per-token, fixed-window and batched forms agree.
  TinyCohere r;
  r.dec_layers = 2;
  r.max_seq_len = 48;
  LoadedInDir<Loaded> l(cohere_builder(r), 2);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> many{speechy(6000, 3), speechy(11000, 4)};
  std::vector<Outcome> alone;
  for (const auto& a : many) alone.push_back(run(l, a));
  DeviceKindOverride gpu(kDeviceGpu);
  ASSERT_EQ(l.new_session(2), TRANSCRIBE_OK);
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(run(l, many[i]), alone[i]);
  const auto batched = run_batch(l, many);
  ASSERT_EQ(batched.size(), alone.size());
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(batched[i].raw, alone[i].raw);
  // A language without its piece cannot be prompted, on either path.
  transcribe_run_params p = params();
  p.language = "it";
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    LogCapture log;
    int st = 0;
    if (batch)
      run_batch(l, many, p, &st);
    else
      st = run(l, audio, p).status;
    EXPECT_EQ(st, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains("cohere run: unknown prompt token '<|it|>'"));
  }
}

// ---- the decoder graphs against plain loops ----

// y = W x (+ b) for W [in, out] in ggml order.
std::vector<float> affine(const ggml_tensor* w, const ggml_tensor* b, const std::vector<float>& x) {
  const std::vector<float> W = tensor_floats(w);
  const int64_t in = w->ne[0], out = w->ne[1];
  std::vector<float> y(static_cast<size_t>(out), 0.0f);
  const std::vector<float> B = b != nullptr ? tensor_floats(b) : std::vector<float>(static_cast<size_t>(out), 0.0f);
  for (int64_t o = 0; o < out; ++o) {
    double acc = B[static_cast<size_t>(o)];
    for (int64_t i = 0; i < in; ++i) acc += double(W[static_cast<size_t>(o * in + i)]) * x[static_cast<size_t>(i)];
    y[static_cast<size_t>(o)] = static_cast<float>(acc);
  }
  return y;
}

std::vector<float> norm_ref(const std::vector<float>& x, const ConformerLinear& n) {
  const auto [mean, var] = row_moments(x.data(), x.size());
  const std::vector<float> w = tensor_floats(n.w), b = tensor_floats(n.b);
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = float((x[i] - mean) / std::sqrt(var + 1e-5)) * w[i] + b[i];
  return y;
}

// Multi-head attention of one query over keys and values (each a list of D-wide rows).
std::vector<float> attend_ref(const std::vector<float>& q, const std::vector<std::vector<float>>& k,
                              const std::vector<std::vector<float>>& v, int32_t heads) {
  return reference_attention_frames({q}, k, v, heads, static_cast<int>(q.size()) / heads)[0];
}

// Raw logits of the last prompt token, computed with loops from the model's F32 weights.
std::vector<float> decoder_ref(const EncDecDecoderWeights& w, int32_t heads, bool relu, const std::vector<int32_t>& ids,
                               const std::vector<float>& enc, int64_t t_enc) {
  const int64_t d = w.token_emb->ne[0];
  const std::vector<float> emb = tensor_floats(w.token_emb), pos = tensor_floats(w.pos_enc);
  std::vector<std::vector<float>> x;
  for (size_t t = 0; t < ids.size(); ++t) {
    std::vector<float> row(static_cast<size_t>(d));
    for (int64_t i = 0; i < d; ++i)
      row[static_cast<size_t>(i)] =
          emb[static_cast<size_t>(ids[t] * d + i)] + pos[static_cast<size_t>(int64_t(t) * d + i)];
    x.push_back(norm_ref(row, w.embed_norm));
  }
  for (const EncDecDecoderLayer& L : w.layers) {
    std::vector<std::vector<float>> ks, vs, ck, cv;
    for (auto& row : x) {
      const auto h = norm_ref(row, L.norm_self);
      ks.push_back(affine(L.self.k_w, L.self.k_b, h));
      vs.push_back(affine(L.self.v_w, L.self.v_b, h));
    }
    for (int64_t t = 0; t < t_enc; ++t) {
      const std::vector<float> e(enc.begin() + t * d, enc.begin() + (t + 1) * d);
      ck.push_back(affine(L.cross.k_w, L.cross.k_b, e));
      cv.push_back(affine(L.cross.v_w, L.cross.v_b, e));
    }
    for (size_t t = 0; t < x.size(); ++t) {
      const std::vector<std::vector<float>> kp(ks.begin(), ks.begin() + t + 1), vp(vs.begin(), vs.begin() + t + 1);
      auto a = affine(L.self.o_w, L.self.o_b,
                      attend_ref(affine(L.self.q_w, L.self.q_b, norm_ref(x[t], L.norm_self)), kp, vp, heads));
      for (int64_t i = 0; i < d; ++i) x[t][static_cast<size_t>(i)] += a[static_cast<size_t>(i)];
      auto c = affine(L.cross.o_w, L.cross.o_b,
                      attend_ref(affine(L.cross.q_w, L.cross.q_b, norm_ref(x[t], L.norm_cross)), ck, cv, heads));
      for (int64_t i = 0; i < d; ++i) x[t][static_cast<size_t>(i)] += c[static_cast<size_t>(i)];
      auto f = affine(L.up.w, L.up.b, norm_ref(x[t], L.norm_ff));
      for (float& v : f) v = relu ? std::max(v, 0.0f) : v / (1.0f + std::exp(-v));
      f = affine(L.down.w, L.down.b, f);
      for (int64_t i = 0; i < d; ++i) x[t][static_cast<size_t>(i)] += f[static_cast<size_t>(i)];
    }
  }
  return affine(w.head_w, w.head_b, norm_ref(x.back(), w.final_norm));
}

// The prompt's raw logits through the graphs: cross keys and values, then the decoder over the prompt.
std::vector<float> decoder_graph(canary::CanarySession& s, const EncDecFamily& f, const std::vector<int32_t>& ids,
                                 const std::vector<float>& enc, int32_t t_enc, bool flash) {
  if (s.sched == nullptr) {
    std::vector<ggml_backend_t> b = f.backends->backends;
    s.sched = ggml_backend_sched_new(b.data(), nullptr, static_cast<int>(b.size()), 16384, false, true);
  }
  cohere_kv_free(s.kv);
  EXPECT_TRUE(cohere_kv_init(s.kv, f.backends->primary, 64, t_enc, f.dims.d, f.dec_layers, GGML_TYPE_F32, "test"));
  EXPECT_EQ(session_compute_ctx_reset(&s, 4), TRANSCRIBE_OK);
  EncDecDecoderGraph cg = encdec_build_cross_kv_graph(s.graph_ctx, *f.dec, f.dims, s.kv, t_enc);
  EXPECT_TRUE(session_graph_alloc(&s, cg.graph, "test", 0, t_enc));
  ggml_backend_tensor_set(cg.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
  EXPECT_TRUE(session_graph_compute(&s, cg.graph));
  EXPECT_EQ(session_compute_ctx_reset(&s, 4), TRANSCRIBE_OK);
  const auto n = static_cast<int32_t>(ids.size());
  EncDecDecoderGraph g = encdec_build_decoder_graph_kv(s.graph_ctx, *f.dec, f.dims, s.kv, n, 0, t_enc, false, flash);
  EXPECT_TRUE(session_graph_alloc(&s, g.graph, "test", 0, n));
  ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  upload_positions(g.pos_ids, 0, n);
  std::vector<float> mask(static_cast<size_t>(n * n));
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) mask[static_cast<size_t>(i * n + j)] = j > i ? -1e9f : 0.0f;
  ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  EXPECT_TRUE(session_graph_compute(&s, g.graph));
  const std::vector<float> all = tensor_floats(g.logits_raw);
  return std::vector<float>(all.end() - g.logits_raw->ne[0], all.end());
}

TEST(EncDecGraph, PromptDecoderMatchesPlainLoopsOnBothAttentionPaths) {
  TinyCanary s;
  s.dec_layers = 2;
  s.activation = "silu";
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  canary::CanaryModel& m = l.m();
  EncDecFamily f;
  f.backends = &m.weights.backends;
  f.dec = &m.w.dec;
  f.dims.d = m.hp.dec_d_model;
  f.dims.heads = m.hp.dec_n_heads;
  f.dims.relu = false;
  f.dims.label = "test";
  f.dec_layers = m.hp.dec_n_layers;
  const int32_t t_enc = 7;
  const std::vector<float> enc = vory::testing::random_floats(static_cast<size_t>(t_enc * s.d), 3, 1.0f);
  const std::vector<int32_t> ids{19, 3, 2, 13, 16, 16, 5, 8};
  const std::vector<float> want = decoder_ref(m.w.dec, s.heads, false, ids, enc, t_enc);
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash);
    const std::vector<float> got = decoder_graph(l.s(), f, ids, enc, t_enc, flash);
    ASSERT_EQ(got.size(), want.size());
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    // Flash attention reads the cache as F16.
    EXPECT_LT(worst, flash ? 1e-2f : 1e-4f);
  }
}

// Run by the guard-off ctest case (the switch is read once per process).
TEST(EncDecNoGuard, AConstantPieceRunsToTheBudget) {
  if (!env_flag("TRANSCRIBE_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs TRANSCRIBE_NO_REPETITION_GUARD=1";
  TinyCanary s;
  s.constant_piece = "\xE2\x96\x81hi";
  s.max_position = 20;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  LogCapture log;
  const Outcome o = run(l, speechy(6000));
  EXPECT_EQ(o.status, TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_EQ(o.text, "hi hi hi hi hi hi hi hi hi hi");  // 20 positions less the 10 of the prompt
  EXPECT_TRUE(log.contains("canary run: output truncated at 10 tokens"));
  TinyCohere c;
  c.constant_piece = "\xE2\x96\x81hi";
  c.max_seq_len = 12;
  LoadedInDir<Loaded> k(cohere_builder(c));
  ASSERT_EQ(k.status, TRANSCRIBE_OK);
  EXPECT_EQ(run(k, speechy(6000)), (Outcome{TRANSCRIBE_ERR_TRUNCATED, "hi hi", " hi hi", 1}));
  EXPECT_TRUE(
      log.contains("cohere run: output truncated at 2 tokens — decode reached the context/budget before "
                   "end-of-stream; transcript may be incomplete."));
}

// The shared run speaks each family's own wording.
TEST(EncDecRun, EachFamilyNamesAMissingFrontEndInItsOwnWords) {
  TempDir dir, other;
  Loaded c, k;
  ASSERT_EQ(load(dir, TinyCanary{}, c), TRANSCRIBE_OK);
  ASSERT_EQ(load(other, cohere_builder(TinyCohere{}), k), TRANSCRIBE_OK);
  c.m().frontend_built = false;
  static_cast<cohere::CohereModel*>(k.model)->frontend_built = false;
  LogCapture log;
  EXPECT_EQ(run(c, speechy(6000)).status, TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(run(k, speechy(6000)).status, TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(log.contains_at(kLogError, "canary run: model has no MelFrontend"));
  EXPECT_TRUE(log.contains_at(kLogError, "cohere run: model has no MelFrontend (load skipped?)"));
  EXPECT_FALSE(log.contains("canary run: model has no MelFrontend (load skipped?)"));
}

// The stage a decoder dump carries, read from its description file.
std::string dumped_stage(const TempDir& dumps, const std::string& name) {
  std::ifstream in(dumps / (name + ".json"));
  const std::string json{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string key = "\"stage\": \"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "<no stage in " + name + ">";
  return json.substr(at + key.size(), json.find('"', at + key.size()) - at - key.size());
}

// Decoder dumps carry the stage names of each family's reference dumps, not the graph's tap names.
TEST(EncDecRun, DecoderDumpsCarryTheFamiliesStageNames) {
  TinyCanary canary;
  canary.dec_layers = 3;
  TinyCohere cohere;
  cohere.dec_layers = 2;
  struct Case {
    const char* family;
    GgufBuilder file;
    std::vector<std::pair<std::string, std::string>> want;  // (dump, stage)
  };
  const Case cases[] = {
      {"canary",
       canary_builder(canary),
       {{"dec.layer.0.self_attn.out", "decoder.layer0.self_attn"},
        {"dec.layer.0.cross_attn.out", "decoder.layer0.cross_attn"},
        {"dec.layer.1.ffn.out", "decoder.layer1.ffn"},
        {"dec.layer.2.self_attn.out", "decoder.layer2.self_attn"}}},
      {"cohere",
       cohere_builder(cohere),
       {{"dec.block.0.out", "decoder.block0.out"},
        {"dec.block.1.out", "decoder.block1.out"},
        {"dec.logits", "decoder.logits"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    LoadedInDir<Loaded> l(c.file);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    TempDir dumps;
    {
      ScopedEnv env("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
      dump_reset_for_testing();
      testing::internal::CaptureStderr();  // the dumping line
      run(l, speechy(6000));
      testing::internal::GetCapturedStderr();
    }
    dump_reset_for_testing();
    for (const auto& [name, stage] : c.want) EXPECT_EQ(dumped_stage(dumps, name), stage) << name;
  }
}

// On the batched path a transcript prefix is left out of the shared prompt and the batch stays batched; a
// decoded utterance always has its result, and cohere's refused ones still get their share of the times.
TEST(EncDecRun, BatchesKeepAPrefixOutAndMarkEveryDecodedUtterance) {
  DeviceKindOverride gpu(kDeviceVulkan);
  TinyCanary hi;
  hi.constant_piece = "\xE2\x96\x81hi";
  LoadedInDir<Loaded> h(hi);
  ASSERT_EQ(h.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> two{speechy(6000, 1), speechy(7000, 2)};
  transcribe_run_params p = params();
  p.transcript_prefix = "world";
  EXPECT_EQ(run(h, two[0], p).raw.rfind(" world", 0), 0u) << "the single run keeps the prefix";
  EXPECT_EQ(run_batch(h, two, p), run_batch(h, two));
  EXPECT_EQ(run_batch(h, two, p), (std::vector<Outcome>(2, Outcome{TRANSCRIBE_ERR_REPETITION, "hi", " hi", 1})));

  TinyCanary eos;
  eos.steer = kSteerEos;
  TinyCohere ceos;
  ceos.steer = kSteerEos;
  ceos.enc.pos_emb_max_len = 10;
  struct Case {
    const char* family;
    GgufBuilder file;
    bool refused_times;
  };
  TinyCanary canary_eos = eos;
  canary_eos.enc.pos_emb_max_len = 10;
  const Case cases[] = {{"canary", canary_builder(canary_eos), false}, {"cohere", cohere_builder(ceos), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    LoadedInDir<Loaded> l(c.file);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(run(l, speechy(4000)), (Outcome{0, "", "", 0})) << "the single run writes no segment";
    const Outcome decoded{0, "", "", 1}, too_long{TRANSCRIBE_ERR_AUDIO_TOO_LONG, "", "", 0};
    EXPECT_EQ(run_batch(l, {speechy(4000), speechy(81 * 160), speechy(5000, 3)}),
              (std::vector<Outcome>{decoded, too_long, decoded}));
    const auto& r = l.session->batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_GT(r[0].encoder_us, 0);
    EXPECT_EQ(r[1].encoder_us, c.refused_times ? r[0].encoder_us : 0);
    EXPECT_EQ(r[1].frontend_us, c.refused_times ? r[0].frontend_us : 0);
  }
}

// The texts of the encoder-decoder families where their wording differs.
TEST(EncDecRun, CacheRefusalsInEachFamilysWords) {
  LoadedInDir<Loaded> l(TinyCanary{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const canary::CanaryModel& m = l.m();
  struct Case {
    const char* label;
    const char* want;
  };
  for (const Case& c : {Case{"cohere", "cohere kv_cache: unsupported kv_type=8 (only F16/F32)"},
                        Case{"canary", "canary kv_cache: unsupported kv_type=8"}}) {
    SCOPED_TRACE(c.label);
    EncDecKvCache kv;
    LogCapture log;
    EXPECT_FALSE(cohere_kv_init(kv, m.weights.backends.primary, 16, 4, m.hp.dec_d_model, m.hp.dec_n_layers,
                                GGML_TYPE_Q8_0, c.label));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, c.want);
  }
}

// ---- canary_qwen: the conformer encoder feeding a Qwen-style language model ----

using vory::testing::canary_qwen_builder;
using vory::testing::canary_qwen_keys;
using vory::testing::canary_qwen_tensors;
using vory::testing::TinyCanaryQwen;

GgufBuilder qwen_with(const TinyCanaryQwen& s, const std::function<bool(TensorValues&)>& edit = {}) {
  return vory::testing::keys_and_tensors(s, canary_qwen_keys, canary_qwen_tensors, edit);
}

canary_qwen::CanaryQwenModel& qwen_model(Loaded& l) { return *static_cast<canary_qwen::CanaryQwenModel*>(l.model); }
canary_qwen::CanaryQwenSession& qwen_session(Loaded& l) {
  return *static_cast<canary_qwen::CanaryQwenSession*>(l.session);
}

TEST(CanaryQwenLoad, EveryRefusalNamesItsCause) {
  TempDir dir;
  const TinyCanaryQwen base;
  const KeyEdits keys{[base] { return qwen_with(base); }};
  auto tensors = [&](std::function<bool(TensorValues&)> edit) {
    return [base, edit] { return qwen_with(base, edit); };
  };
  std::vector<std::string> no_user = vory::testing::tiny_qwen_pieces(base);
  no_user[vory::testing::kTinyCanaryQwenUser] = "usr";
  const std::vector<FileCase> cases{
      {"key retyped", keys([](GgufBuilder& b) { b.set_string("stt.canary_qwen.decoder.rope_theta", "1e6"); }),
       "canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type"},
      {"locator missing", keys([](GgufBuilder& b) { b.remove_key("stt.canary_qwen.perception.audio_locator_id"); }),
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"locator retyped",
       keys([](GgufBuilder& b) { b.set_string("stt.canary_qwen.perception.audio_locator_id", "1"); }),
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"locator negative", keys([](GgufBuilder& b) { b.set_i32("stt.canary_qwen.perception.audio_locator_id", -2); }),
       "canary_qwen: audio_locator_id must be >= 0"},
      {"no kv heads", keys([](GgufBuilder& b) { b.set_u32("stt.canary_qwen.decoder.n_kv_heads", 0); }),
       "canary_qwen: dec.n_heads (2) and dec.n_kv_heads (0) must be positive"},
      {"no heads", keys([](GgufBuilder& b) { b.set_u32("stt.canary_qwen.decoder.n_heads", 0); }),
       "canary_qwen: dec.n_heads (0) and dec.n_kv_heads (1) must be positive"},
      {"grouping", keys([](GgufBuilder& b) { b.set_u32("stt.canary_qwen.decoder.n_kv_heads", 3); }),
       "canary_qwen: dec.n_heads (2) must be divisible by dec.n_kv_heads (3)"},
      {"head width", keys([](GgufBuilder& b) { b.set_u32("stt.canary_qwen.decoder.head_dim", 4); }),
       "canary_qwen: dec.n_heads(2) * dec.head_dim(4) != dec.hidden(16)"},
      {"projector width", keys([](GgufBuilder& b) { b.set_u32("stt.canary_qwen.perception.output_dim", 8); }),
       "canary_qwen: perception.output_dim(8) must equal dec.hidden(16) for direct concat into LM embedding stream"},
      {"subsampling", keys([](GgufBuilder& b) { b.set_u32("stt.canary_qwen.encoder.subsampling_factor", 4); }),
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
      {"mels", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.num_mels", 80); }),
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
      {"piece count", keys([](GgufBuilder& b) { b.set_u32("stt.canary_qwen.decoder.vocab_size", 300); }),
       "canary_qwen: tokenizer vocab (272) != decoder vocab_size (300)"},
      {"no eos", keys([](GgufBuilder& b) { b.remove_key("tokenizer.ggml.eos_token_id"); }),
       "canary_qwen: GGUF tokenizer has no eos_token_id"},
      {"chat piece", keys([no_user](GgufBuilder& b) { b.set_array_string("tokenizer.ggml.tokens", no_user); }),
       "canary_qwen: chat-template piece \"user\" not in tokenizer"},
      {"no merges", keys([](GgufBuilder& b) { b.remove_key("tokenizer.ggml.merges"); }),
       "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time"},
      {"n_fft 0", keys([](GgufBuilder& b) { b.set_u32("stt.frontend.n_fft", 0); }),
       "canary_qwen: mel front end: n_fft must be in 2..65536"},
      {"window type",
       keys([](GgufBuilder& b) { b.add_tensor(fe::kWindow, {400}, GGML_TYPE_F16, std::vector<float>(400)); }),
       "canary_qwen: tensor \"frontend.window\" has type 1, expected F32 (0)"},
      {"tensor dropped",
       tensors([](TensorValues& t) { return t.name != layer_tensor_name(cl::kLayers, 0, cl::kKNorm); }),
       "canary_qwen: missing tensor \"dec.blocks.0.attn.k_norm.weight\""},
      {"tensor reshaped", tensors([](TensorValues& t) {
         if (t.name == layer_tensor_name(cl::kLayers, 0, cl::kK)) t.shape = {16, 16}, t.values.resize(256);
         return true;
       }),
       "canary_qwen: tensor \"dec.blocks.0.attn.k.weight\" shape mismatch: expected ne[1]=8, got 16"},
      {"tensor retyped", tensors([](TensorValues& t) {
         if (t.name == cl::kOutputNorm) t.type = GGML_TYPE_F16;
         return true;
       }),
       "canary_qwen: tensor \"dec.output_norm.weight\" type mismatch"},
  };
  expect_files_refused(cases, dir / "bad.gguf");
}

TEST(CanaryQwenLoad, CapabilitiesBudgetAndOptionalKeys) {
  struct Case {
    int32_t positions;
    std::function<void(GgufBuilder&)> edit;
    int64_t max_audio_ms;
  };
  const std::vector<Case> cases{
      // 288 positions are held back (a 32-token prompt allowance and a 256-token output reserve); one audio
      // token is 8 hops of 10 ms.
      {289, [](GgufBuilder&) {}, 80},
      {288, [](GgufBuilder&) {}, 0},
      {1288, [](GgufBuilder&) {}, 80000},
      {2048, [](GgufBuilder&) {}, 140800},
      {1024, [](GgufBuilder& b) { b.remove_key("stt.canary_qwen.perception.output_dim"); }, 58880},
      {1024, [](GgufBuilder& b) { b.set_i32("stt.canary_qwen.perception.audio_locator_id", 261); }, 58880},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.positions);
    TinyCanaryQwen s;
    s.max_positions = c.positions;
    GgufBuilder b = qwen_with(s);
    c.edit(b);
    LoadedInDir<Loaded> l(b);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    transcribe_capabilities caps{};
    caps.struct_size = sizeof caps;
    ASSERT_EQ(transcribe_model_capabilities(l.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms);
    EXPECT_EQ(caps.translate, 0);
    const canary_qwen::CanaryQwenModel& m = qwen_model(l);
    EXPECT_EQ(m.hp.output_dim, 16);
    EXPECT_EQ(m.hp.audio_locator_id, vory::testing::kTinyCanaryQwenAudio);
    const DecoderContextBudget& d = m.decoder_budget;
    EXPECT_TRUE(d.present);
    EXPECT_FALSE(d.cross_attention);
    EXPECT_EQ(d.max_context, c.positions);
    EXPECT_EQ(d.prompt_tokens, 32);
    EXPECT_EQ(d.reserve_tokens, 256);
    EXPECT_DOUBLE_EQ(d.ms_per_token, 80.0);
    EXPECT_EQ(d.kv_values_per_token, 8 * 1 * 1 * 2);
    // "<|im_start|>" and the bytes of "user\nTranscribe the following: "; then "<|im_end|>", "\n",
    // "<|im_start|>" and the bytes of "assistant\n".
    ASSERT_EQ(m.prefix.size(), 32u);
    EXPECT_EQ(m.prefix[0], vory::testing::kTinyCanaryQwenImStart);
    ASSERT_EQ(m.suffix.size(), 13u);
    EXPECT_EQ(m.suffix[0], vory::testing::kTinyCanaryQwenImEnd);
    EXPECT_EQ(m.suffix[2], vory::testing::kTinyCanaryQwenImStart);
  }
}

TEST(CanaryQwenRun, KnownOutputsAloneAndInBatches) {
  const auto audio = speechy(8000);
  TinyCanaryQwen eos;
  eos.steer = vory::testing::kTinyCanaryQwenEos;
  LoadedInDir<Loaded> e(qwen_with(eos));
  ASSERT_EQ(e.status, TRANSCRIBE_OK);
  EXPECT_EQ(run(e, audio), (Outcome{0, "", "", 1}));
  EXPECT_EQ(qwen_session(e).segments.at(0).end_ms, 500);
  EXPECT_EQ(run_batch(e, {audio, speechy(6000, 2)}), (std::vector<Outcome>(2, Outcome{0, "", "", 1})));

  TinyCanaryQwen hi;
  hi.constant_piece = "hi";
  LoadedInDir<Loaded> h(qwen_with(hi));
  ASSERT_EQ(h.status, TRANSCRIBE_OK);
  EXPECT_EQ(run(h, audio), (Outcome{TRANSCRIBE_ERR_REPETITION, "hi", "hi", 1}));
  EXPECT_TRUE(h.session->truncated);
  EXPECT_EQ(run_batch(h, {audio}), (std::vector<Outcome>{{TRANSCRIBE_ERR_REPETITION, "hi", "hi", 1}}));
  int batch_status = -1;
  const std::vector<float> none;
  EXPECT_EQ(run_batch(h, {audio, none, speechy(5000, 3)}, params(), &batch_status),
            (std::vector<Outcome>{{TRANSCRIBE_ERR_REPETITION, "hi", "hi", 1},
                                  {TRANSCRIBE_ERR_INVALID_ARG, "", "", 0},
                                  {TRANSCRIBE_ERR_REPETITION, "hi", "hi", 1}}));
  EXPECT_EQ(batch_status, 0);
  EXPECT_EQ(qwen_session(h).batched_n, 3);
}

TEST(CanaryQwenRun, LimitsAbortsAndFailedRuns) {
  TempDir dir;
  TinyCanaryQwen s;
  s.constant_piece = "hi";
  Loaded l;
  // 32 prefix and 13 suffix tokens: 310 positions leave room for 9 audio tokens and the 256 of output.
  ASSERT_EQ(load(dir, qwen_with(s), l, 0, 310), TRANSCRIBE_OK);
  const auto fits = speechy(71 * 160), over = speechy(79 * 160);
  EXPECT_EQ(run(l, fits).text, "hi");
  LogCapture log;
  EXPECT_EQ(run(l, over), (Outcome{TRANSCRIBE_ERR_AUDIO_TOO_LONG, "", "", 0}));
  EXPECT_TRUE(
      log.contains("canary_qwen run: input too long — 10 audio + 45 prompt tokens leave no room for output "
                   "within the 310-token context (need 311)"));
  int batch_status = -1;
  EXPECT_EQ(run_batch(l, {over, over, over, over}, params(), &batch_status),
            (std::vector<Outcome>(4, Outcome{TRANSCRIBE_ERR_AUDIO_TOO_LONG, "", "", 0})));
  EXPECT_EQ(batch_status, 0);
  EXPECT_TRUE(log.contains("canary_qwen run_batch: utterance 3 input too long — 10 audio + 45 prompt tokens"));
  {
    // A model of 310 positions advertises (310 - 288) audio tokens of 80 ms, a fixed 32-token prompt allowance;
    // the tiny prompt is 45 tokens, so the longest clip that runs is 719 ms, and a second beyond the advertised
    // length is refused before any compute memory is taken.
    TempDir other;
    TinyCanaryQwen tight = s;
    tight.max_positions = 310;
    Loaded t;
    ASSERT_EQ(load(other, qwen_with(tight), t), TRANSCRIBE_OK);
    transcribe_capabilities caps{};
    caps.struct_size = sizeof caps;
    ASSERT_EQ(transcribe_model_capabilities(t.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.max_audio_ms, 1760);
    const auto longest = speechy(719 * 16);
    EXPECT_EQ(run(t, longest).text, "hi");
    EXPECT_EQ(run(l, longest).text, "hi");
    const auto beyond = speechy(static_cast<int32_t>(caps.max_audio_ms + 1000) * 16);
    compute_alloc_fail_for_testing(1);
    EXPECT_EQ(run(t, beyond).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(run_batch(t, {beyond, beyond}),
              (std::vector<Outcome>(2, Outcome{TRANSCRIBE_ERR_AUDIO_TOO_LONG, "", "", 0})));
    EXPECT_EQ(compute_alloc_fail_for_testing(0), 1);
  }
  EXPECT_EQ(run(l, std::vector<float>(1, 0.5f)).status, TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(log.contains("canary_qwen run: MelFrontend::compute failed"));
  EXPECT_EQ(run(l, std::vector<float>(fits.size(), 0.0f)).text, "hi");
  std::vector<float> square(fits.size());
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 40) % 2 == 0 ? 1.0f : -1.0f;
  EXPECT_EQ(run(l, square).text, "hi");

  const Outcome fresh = run(l, fits);
  for (int at : {1, 2, 12}) {
    SCOPED_TRACE(at);
    AbortCounter c{0, at, true};
    c.install(l.session);
    EXPECT_EQ(run(l, fits), (Outcome{TRANSCRIBE_ERR_ABORTED, "", "", 0}));
    transcribe_session_set_abort(l.session, nullptr, nullptr);
    EXPECT_EQ(run(l, fits), fresh);
  }
  // A one-token context holds no prompt; a context above the model's is the model's.
  ASSERT_EQ(l.new_session(0, 1), TRANSCRIBE_OK);
  EXPECT_EQ(run(l, fits).status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  ASSERT_EQ(l.new_session(0, 100000), TRANSCRIBE_OK);
  EXPECT_EQ(run(l, speechy(32000)).text, "hi");
  EXPECT_EQ(qwen_session(l).kv.capacity, 2048);  // the session's first cache is big enough and kept
}

TEST(CanaryQwenRun, RandomWeightsBatchEqualsAloneAndThreadsAgree) {
  TinyCanaryQwen s;
  s.enc.layers = 2;
  s.dec_layers = 2;
  s.max_positions = 400;
  LoadedInDir<Loaded> l(qwen_with(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> audio{speechy(7000, 1), speechy(12000, 2), speechy(4000, 3)};
  std::vector<Outcome> alone;
  for (const auto& a : audio) alone.push_back(run(l, a));
  const auto batched = run_batch(l, audio);
  ASSERT_EQ(batched.size(), alone.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_FALSE(alone[i].raw.empty());
    EXPECT_EQ(batched[i].raw, alone[i].raw) << "utterance " << i;
  }
  ExtraSession other(l.model, 1);
  ASSERT_EQ(other.status, TRANSCRIBE_OK);
  const auto [a, b] = in_two_threads(l.session, other.session, [&](transcribe_session* session) {
    run_status(session, audio[1], params());
    return std::string(transcribe_result_raw_text(session));
  });
  EXPECT_EQ(a, alone[1].raw);
  EXPECT_EQ(b, alone[1].raw);
}

// The prefill's last logits for a prompt against (a) the same prompt with some rows handed in as audio
// embeddings, and (b) a shorter prefill followed by one step graph per remaining token.
TEST(CanaryQwenGraph, AudioSpliceAndStepsMatchOnePrefill) {
  TinyCanaryQwen s;
  s.dec_layers = 2;
  LoadedInDir<Loaded> l(qwen_with(s), /*kv_type=*/1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const canary_qwen::CanaryQwenModel& m = qwen_model(l);
  canary_qwen::CanaryQwenSession& cs = qwen_session(l);
  const std::vector<int32_t> prompt{257, 117, 115, 101, 114, 10, 300 % 272, 150, 12, 258, 10, 257, 97, 100};
  const auto T = static_cast<int32_t>(prompt.size());
  const int32_t hd = m.hp.hidden_size;
  auto prefill = [&](int32_t t_audio, int32_t prefix_len, bool flash, int32_t length) {
    EXPECT_EQ(session_compute_ctx_reset(l.session, 32), TRANSCRIBE_OK);
    canary_qwen::CanaryQwenPrefillGraph g =
        canary_qwen::canary_qwen_build_prefill_graph(l.session->graph_ctx, m.w, m.hp, cs.kv, length, t_audio,
                                                     prefix_len, length - prefix_len - t_audio, flash, true);
    EXPECT_NE(g.graph, nullptr);
    EXPECT_EQ(session_sched_alloc(l.session, m.weights.backends.backends, 16384, g.graph, "test", 1, length),
              TRANSCRIBE_OK);
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, static_cast<size_t>(length) * sizeof(int32_t));
    if (g.audio_in != nullptr) {
      // The embedding rows of the tokens the audio stands in for.
      std::vector<float> rows(static_cast<size_t>(hd * t_audio));
      for (int32_t k = 0; k < t_audio; ++k)
        ggml_backend_tensor_get(m.w.token_embd, rows.data() + static_cast<size_t>(k * hd),
                                static_cast<size_t>(prompt[static_cast<size_t>(prefix_len + k)]) * hd * sizeof(float),
                                static_cast<size_t>(hd) * sizeof(float));
      ggml_backend_tensor_set(g.audio_in, rows.data(), 0, rows.size() * sizeof(float));
    }
    upload_positions(g.positions, 0, length);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(length * length));
    for (int32_t i = 0; i < length; ++i)
      for (int32_t j = 0; j < length; ++j)
        mask[static_cast<size_t>(i * length + j)] = ggml_fp32_to_fp16(j <= i ? 0.0f : -INFINITY);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    EXPECT_TRUE(session_graph_compute(l.session, g.graph));
    return tensor_floats(g.logits);
  };
  auto worst = [](const std::vector<float>& a, const std::vector<float>& b) {
    float w = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) w = std::max(w, std::fabs(a[i] - b[i]));
    return w;
  };
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash);
    const float tolerance = flash ? 1e-2f : 1e-4f;
    const std::vector<float> whole = prefill(0, 0, flash, T);
    ASSERT_EQ(whole.size(), 272u);
    for (auto [t_audio, prefix_len] : {std::pair{4, 6}, {4, 0}, {5, T - 5}}) {
      SCOPED_TRACE(prefix_len);
      EXPECT_LT(worst(prefill(t_audio, prefix_len, flash, T), whole), tolerance);
    }
    const int32_t head = 9;
    prefill(0, 0, flash, head);
    ASSERT_EQ(session_compute_ctx_reset(l.session, 16), TRANSCRIBE_OK);
    canary_qwen::CanaryQwenStepGraph g =
        canary_qwen::canary_qwen_build_step_graph(l.session->graph_ctx, m.w, m.hp, cs.kv, 32, flash);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_EQ(session_sched_alloc(l.session, m.weights.backends.backends, 16384, g.graph, "test", 2, 32),
              TRANSCRIBE_OK);
    std::vector<ggml_fp16_t> mask(32, ggml_fp32_to_fp16(-INFINITY));
    for (int32_t i = 0; i < head; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    std::vector<float> last;
    for (int32_t pos = head; pos < T; ++pos) {
      const int64_t row = pos;
      mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.input_id, &prompt[static_cast<size_t>(pos)], 0, sizeof(int32_t));
      ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      ASSERT_TRUE(session_graph_compute(l.session, g.graph));
      last = tensor_floats(g.logits);
    }
    EXPECT_LT(worst(last, whole), tolerance);
    int32_t argmax = -1;
    ggml_backend_tensor_get(g.argmax, &argmax, 0, sizeof argmax);
    EXPECT_EQ(argmax, argmax_f32(whole.data(), 272));
  }
  LogCapture log;
  ASSERT_EQ(session_compute_ctx_reset(l.session, 16), TRANSCRIBE_OK);
  EXPECT_EQ(
      canary_qwen::canary_qwen_build_step_graph(l.session->graph_ctx, m.w, m.hp, cs.kv, cs.kv.capacity + 1, true).graph,
      nullptr);
  EXPECT_TRUE(log.contains("canary_qwen step: max_n_kv=2049 exceeds kv_cache.n_ctx=2048"));
  EXPECT_EQ(
      canary_qwen::canary_qwen_build_prefill_graph(l.session->graph_ctx, m.w, m.hp, cs.kv, 10, 3, 4, 4, true, true)
          .graph,
      nullptr);
  EXPECT_TRUE(log.contains("canary_qwen decoder: prefix_len(4) + T_audio(3) + suffix_len(4) != T_prompt(10)"));
  EXPECT_EQ(
      canary_qwen::canary_qwen_build_step_graph_batched(l.session->graph_ctx, m.w, m.hp, cs.kv, 16, 1, false).graph,
      nullptr);
  EXPECT_TRUE(log.contains("canary_qwen step(batched): invalid arg"));
}

// The perception projector on the encoder's own output: every audio embedding against W * frame + b in plain loops.
TEST(CanaryQwenGraph, ProjectorMatchesPlainLoops) {
  TinyCanaryQwen s;
  s.enc.layers = 2;
  s.hidden = 24;
  s.head_dim = 12;
  LoadedInDir<Loaded> l(qwen_with(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const canary_qwen::CanaryQwenModel& m = qwen_model(l);
  canary_qwen::CanaryQwenSession& cs = qwen_session(l);
  const auto audio = speechy(9000, 4);
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  ASSERT_EQ(m.frontend.compute(audio.data(), static_cast<int64_t>(audio.size()), mel, mels, frames), TRANSCRIBE_OK);
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash);
    ASSERT_EQ(session_compute_ctx_reset(l.session, 32), TRANSCRIBE_OK);
    canary_qwen::CanaryQwenEncoderGraph g = canary_qwen::canary_qwen_build_encoder_graph(
        l.session->graph_ctx, m.w, m.hp, frames, 0, flash, m.backend_name.c_str());
    ASSERT_NE(g.graph, nullptr);
    ggml_tensor* encoded = nullptr;  // [T, D], the encoder's output before the projector
    for (const auto& d : g.dumps)
      if (d.first == "enc.final") encoded = d.second.second;
    ASSERT_NE(encoded, nullptr);
    ggml_set_output(encoded);
    ggml_build_forward_expand(g.graph, encoded);
    ASSERT_EQ(session_sched_alloc(l.session, m.weights.backends.backends, 16384, g.graph, "test", 3, frames),
              TRANSCRIBE_OK);
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
    if (g.pos_emb_in != nullptr) {
      canary_qwen::canary_qwen_rel_pos_table(cs.pos, cs.inv_freq, m.hp.d_model,
                                             static_cast<int32_t>((g.pos_emb_in->ne[1] + 1) / 2));
      ggml_backend_tensor_set(g.pos_emb_in, cs.pos.data(), 0, ggml_nbytes(g.pos_emb_in));
    }
    ASSERT_TRUE(session_graph_compute(l.session, g.graph));
    const auto T = static_cast<size_t>(encoded->ne[0]), D = static_cast<size_t>(encoded->ne[1]);
    const auto P = static_cast<size_t>(m.hp.output_dim);
    ASSERT_EQ(D, 16u);
    ASSERT_EQ(P, 24u);
    ASSERT_EQ(g.out->ne[0], static_cast<int64_t>(P));
    ASSERT_EQ(g.out->ne[1], static_cast<int64_t>(T));
    std::vector<float> x(T * D), y(P * T), w(D * P), b(P);
    ggml_backend_tensor_get(encoded, x.data(), 0, x.size() * sizeof(float));
    ggml_backend_tensor_get(g.out, y.data(), 0, y.size() * sizeof(float));
    ggml_backend_tensor_get(m.w.proj_w, w.data(), 0, w.size() * sizeof(float));
    ggml_backend_tensor_get(m.w.proj_b, b.data(), 0, b.size() * sizeof(float));
    float worst = 0.0f, largest = 0.0f;
    for (size_t t = 0; t < T; ++t)
      for (size_t p = 0; p < P; ++p) {
        double acc = b[p];
        for (size_t d = 0; d < D; ++d) acc += static_cast<double>(w[p * D + d]) * x[d * T + t];
        worst = std::max(worst, std::fabs(static_cast<float>(acc) - y[t * P + p]));
        largest = std::max(largest, std::fabs(static_cast<float>(acc)));
      }
    EXPECT_GT(largest, 0.1f);
    EXPECT_LT(worst, 1e-4f * std::max(1.0f, largest));
  }
}

template <class M>
std::vector<EncDecEncoderBlock>& encoder_blocks(transcribe_model* m) {
  return static_cast<M*>(m)->w.enc;
}
template <class M>
const BackendSet& model_backends(transcribe_model* m) {
  return static_cast<M*>(m)->weights.backends;
}

// The bytes of "enc.final" from one run of `audio`, dumped into a folder of its own.
std::string encoder_output(Loaded& l, const std::vector<float>& audio) {
  TempDir dumps;
  {
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
    dump_reset_for_testing();
    testing::internal::CaptureStderr();  // the dumping line
    run(l, audio);
    testing::internal::GetCapturedStderr();
  }
  dump_reset_for_testing();
  std::ifstream in(dumps / "enc.final.f32", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// F16 point-wise kernels on the CPU: the model keeps the file's kernels (no F32 copies beside them) and the
// encoder gives, bit for bit, what the same model gives with F32 copies of the kernels in their slots.
TEST(EncDecLoad, HalfPointwiseKernelsStayHalfAndEncodeAsTheirF32Copies) {
  struct Family {
    const char* name;
    GgufBuilder file;
    std::vector<EncDecEncoderBlock>& (*blocks)(transcribe_model*);
    const BackendSet& (*backends)(transcribe_model*);
  };
  TinyCanary canary;
  canary.matrix_type = GGML_TYPE_F16;
  TinyCohere cohere;
  cohere.matrix_type = GGML_TYPE_F16;
  TinyCanaryQwen qwen;
  qwen.matrix_type = GGML_TYPE_F16;
  const Family families[] = {
      {"canary", canary_builder(canary), encoder_blocks<canary::CanaryModel>, model_backends<canary::CanaryModel>},
      {"cohere_asr", cohere_builder(cohere), encoder_blocks<cohere::CohereModel>, model_backends<cohere::CohereModel>},
      {"canary_qwen", canary_qwen_builder(qwen), encoder_blocks<canary_qwen::CanaryQwenModel>,
       model_backends<canary_qwen::CanaryQwenModel>},
  };
  const auto audio = speechy(9000, 4);
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    std::vector<std::string> encoded;
    for (bool copies : {false, true}) {
      TempDir dir;
      DerivedTensors made;  // declared first: the model goes before the copies it refers to
      Loaded l;
      ASSERT_EQ(load(dir, f.file, l), TRANSCRIBE_OK);
      std::vector<EncDecEncoderBlock>& blocks = f.blocks(l.model);
      ASSERT_FALSE(blocks.empty());
      for (const EncDecEncoderBlock& b : blocks) {
        EXPECT_EQ(b.pointwise1_w->type, GGML_TYPE_F16);
        EXPECT_EQ(b.pointwise2_w->type, GGML_TYPE_F16);
      }
      if (copies) {
        std::vector<std::pair<ggml_tensor**, ggml_tensor*>> list;
        for (EncDecEncoderBlock& b : blocks)
          for (ggml_tensor** slot : {&b.pointwise1_w, &b.pointwise2_w}) list.emplace_back(slot, *slot);
        ASSERT_EQ(weights_promote_conv_pw_f32(f.backends(l.model), list, "test", &made.ctx, &made.buffer),
                  TRANSCRIBE_OK);
        ASSERT_EQ(blocks[0].pointwise1_w->type, GGML_TYPE_F32);
      }
      encoded.push_back(encoder_output(l, audio));
      ASSERT_FALSE(encoded.back().empty());
    }
    EXPECT_TRUE(encoded[0] == encoded[1]) << "the encoder's output differs from the F32 copies' output";
  }
}

// Q8_0 block weights on the CPU, widened in the encoder stack the families share: the encoder gives, bit for
// bit, what the same model gives with F16 copies of the dequantised weights in their slots, and something
// else when the widening is switched off.
TEST(EncDecLoad, WidenedQ8WeightsEncodeAsTheirHalfCopies) {
  TinyCohere cohere;
  cohere.matrix_type = GGML_TYPE_Q8_0;
  cohere.enc.d = 32;  // Q8_0 rows are whole blocks of 32
  cohere.enc.d_ff = 64;
  cohere.hidden = 32;
  cohere.inner = 64;
  const GgufBuilder file = cohere_builder(cohere);
  const auto audio = speechy(9000, 4);
  struct Config {
    bool copies;
    const char* widen;
  };
  std::vector<std::string> encoded;
  for (const Config cfg : {Config{false, "1"}, Config{true, "1"}, Config{false, nullptr}}) {
    SCOPED_TRACE(::testing::Message() << "copies=" << cfg.copies << " widen=" << (cfg.widen ? "on" : "off"));
    ScopedEnv on("TRANSCRIBE_Q8_WIDEN", cfg.widen);
    ScopedEnv off("TRANSCRIBE_NO_Q8_WIDEN", cfg.widen ? nullptr : "1");
    TempDir dir;
    DerivedTensors made;  // declared first: the model goes before the copies it refers to
    Loaded l;
    ASSERT_EQ(load(dir, file, l), TRANSCRIBE_OK);
    std::vector<ggml_tensor**> slots;
    for (EncDecEncoderBlock& b : encoder_blocks<cohere::CohereModel>(l.model)) {
      for (ggml_tensor** slot : {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.linear_q_w, &b.linear_k_w, &b.linear_v_w,
                                 &b.linear_out_w, &b.linear_pos_w, &b.ff2_linear1_w, &b.ff2_linear2_w}) {
        ASSERT_EQ((*slot)->type, GGML_TYPE_Q8_0);
        slots.push_back(slot);
      }
    }
    if (cfg.copies) {
      ggml_init_params ip{ggml_tensor_overhead() * slots.size(), nullptr, true};
      made.ctx = ggml_init(ip);
      std::vector<ggml_tensor*> halves;
      for (ggml_tensor** slot : slots) halves.push_back(ggml_new_tensor(made.ctx, GGML_TYPE_F16, 2, (*slot)->ne));
      made.buffer = ggml_backend_alloc_ctx_tensors_from_buft(made.ctx, ggml_backend_cpu_buffer_type());
      ASSERT_NE(made.buffer, nullptr);
      for (size_t i = 0; i < slots.size(); ++i) {
        const int64_t n = ggml_nelements(*slots[i]);
        std::vector<uint8_t> q(ggml_nbytes(*slots[i]));
        ggml_backend_tensor_get(*slots[i], q.data(), 0, q.size());
        std::vector<float> exact(static_cast<size_t>(n));
        ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), exact.data(), n);
        std::vector<ggml_fp16_t> half(static_cast<size_t>(n));
        ggml_fp32_to_fp16_row(exact.data(), half.data(), n);
        ggml_backend_tensor_set(halves[i], half.data(), 0, half.size() * sizeof(ggml_fp16_t));
        *slots[i] = halves[i];
      }
    }
    encoded.push_back(encoder_output(l, audio));
    ASSERT_FALSE(encoded.back().empty());
  }
  EXPECT_TRUE(encoded[0] == encoded[1]) << "the widened encoder differs from the F16 copies' encoder";
  EXPECT_FALSE(encoded[0] == encoded[2]) << "the encoder did not widen its Q8_0 weights";
}

// Bytes the process holds from malloc (every arena, mapped blocks included): unlike the resident size it
// does not move with what the allocator keeps cached.
int64_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks) + static_cast<int64_t>(mi.hblkhd);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep their own heap and run many times slower: fewer runs, and no heap bound.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// 200 runs on one session of each family: memory stays flat after the first few, the caches are made once.
TEST(EncDecLongRun, TwoHundredRunsKeepMemoryFlat) {
  const int runs = kSanitized ? 30 : 200;
  TinyCanary c;
  c.constant_piece = "\xE2\x96\x81hi";
  TinyCohere k;
  k.constant_piece = "\xE2\x96\x81hi";
  TinyCanaryQwen q;
  q.constant_piece = "hi";
  const std::vector<std::pair<const char*, GgufBuilder>> files = [&] {
    std::vector<std::pair<const char*, GgufBuilder>> v;
    v.emplace_back("canary", canary_builder(c));
    v.emplace_back("cohere", cohere_builder(k));
    v.emplace_back("canary_qwen", qwen_with(q));
    return v;
  }();
  const auto audio = speechy(8000);
  for (const auto& [family, file] : files) {
    SCOPED_TRACE(family);
    LoadedInDir<Loaded> l(file);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    LogCapture log;
    const Outcome first = run(l, audio);
    for (int i = 0; i < 19; ++i) run(l, audio);
    const int64_t settled = heap_in_use();
    const bool qwen = std::string(family) == "canary_qwen";
    const ggml_backend_buffer_t cache = qwen ? qwen_session(l).kv.buffer : nullptr;
    for (int i = 20; i < runs; ++i) ASSERT_EQ(run(l, audio), first) << "run " << i;
    if (qwen) {
      EXPECT_EQ(qwen_session(l).kv.buffer, cache);
    }
    // The log capture keeps a line per run; anything per run beyond that is a leak.
    if (!kSanitized) {
      EXPECT_LT(heap_in_use() - settled, 256 * 1024) << "bytes held after 180 more runs";
    }
    int allocations = 0;
    for (const LogLine& line : log.lines()) allocations += line.text.find("kv_cache: allocated") != std::string::npos;
    EXPECT_LE(allocations, 1);
  }
}

TEST(EncDecNoGuard, CanaryQwenConstantPieceRunsToTheBudget) {
  if (!env_flag("TRANSCRIBE_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs TRANSCRIBE_NO_REPETITION_GUARD=1";
  TinyCanaryQwen s;
  s.constant_piece = "hi";
  LoadedInDir<Loaded> l(qwen_with(s));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  LogCapture log;
  const Outcome o = run(l, speechy(6000));
  EXPECT_EQ(o.status, TRANSCRIBE_ERR_TRUNCATED);
  std::string want;
  for (int i = 0; i < 256; ++i) want += "hi";
  EXPECT_EQ(o.text, want);
  EXPECT_TRUE(log.contains("canary_qwen run: output truncated at 256 tokens"));
}

}  // namespace
}  // namespace transcribe::test
