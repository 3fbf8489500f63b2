// The granite_speech5_ctc family: its refusals at load, the stacked front end, the encoder's levels and masks,
// one subsampling block against plain loops, greedy CTC and the result, runs, batches and aborts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "granite_reference.h"
#include "test_support.h"
#include "vory/testing/granite_model_builders.h"

namespace transcribe::test {
namespace {

using granite5_ctc::Granite5CtcModel;
using granite5_ctc::Granite5CtcSession;
using vory::testing::granite5_ctc_builder;
using vory::testing::kGraniteAllBlank;
using vory::testing::TinyGranite5Ctc;
namespace ref = granite_ref;

struct Loaded : FamilySession<Granite5CtcModel, Granite5CtcSession> {};

int load(const TempDir& dir, const TinyGranite5Ctc& s, Loaded& out,
         const std::function<void(GgufBuilder&)>& edit = {}) {
  GgufBuilder b = granite5_ctc_builder(s);
  if (edit) edit(b);
  return load_session(dir / "g5.gguf", b, out, 2);
}

std::vector<float> speechlike(int32_t n, uint32_t seed = 5) { return sweep(n, seed); }

transcribe_status run(Loaded& l, const std::vector<float>& pcm) { return run_status(l.session, pcm); }

// ---- loading ----

TEST(Granite5CtcLoad, LoadsWithItsCapabilitiesAndSortedSubsampling) {
  TinyGranite5Ctc s;
  s.layers = 3;
  s.subsample = {2, 0};
  s.self_cond = 3;  // after the last block is allowed
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  transcribe_capabilities caps;
  ASSERT_EQ(read_capabilities(l.model, caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.max_audio_ms, 0);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(l.m().variant, "granite-speech-5.0-470m-turboctc");
  EXPECT_EQ(l.m().hp.subsample_layers, (std::vector<int32_t>{0, 2}));
  EXPECT_NE(l.m().features & 0x8, 0u);
  for (const auto& b : l.m().w.blocks) ASSERT_NE(b.bn_scale, nullptr);
  EXPECT_EQ(run(l, speechlike(16000)), TRANSCRIBE_OK);
}

TEST(Granite5CtcLoad, RefusesBadKeysWithTheirMessages) {
  TempDir dir;
  auto valid = [] { return granite5_ctc_builder(TinyGranite5Ctc{}); };
  std::vector<FileEdit> edits;
  add_required_key_edits(edits, "granite5_ctc",
                         {"stt.granite5_ctc.encoder.n_layers",
                          "stt.granite5_ctc.encoder.hidden",
                          "stt.granite5_ctc.encoder.n_heads",
                          "stt.granite5_ctc.encoder.head_dim",
                          "stt.granite5_ctc.encoder.intermediate",
                          "stt.granite5_ctc.encoder.input_dim",
                          "stt.granite5_ctc.encoder.output_dim",
                          "stt.granite5_ctc.encoder.conv_kernel_size",
                          "stt.granite5_ctc.encoder.conv_expansion",
                          "stt.granite5_ctc.encoder.context_size",
                          "stt.granite5_ctc.encoder.max_pos_emb",
                          "stt.granite5_ctc.encoder.self_cond_layer",
                          "stt.granite5_ctc.blank_id",
                          "stt.frontend.sample_rate",
                          "stt.frontend.num_mels",
                          "stt.frontend.n_fft",
                          "stt.frontend.win_length",
                          "stt.frontend.hop_length",
                          "stt.frontend.delta_win_length",
                          "stt.frontend.stack_factor"},
                         [](const std::string& k) { return key_str(k, "8"); });
  add_required_key_edits(edits, "granite5_ctc",
                         {"stt.frontend.type", "stt.frontend.window", "stt.frontend.normalize", "stt.frontend.dither",
                          "stt.frontend.logmel_floor_db"});
  edits.push_back({"dither as text", key_str("stt.frontend.dither", "0"),
                   "granite5_ctc: required KV \"stt.frontend.dither\" missing or wrong type"});
  edits.push_back({"window as number", key_u32("stt.frontend.window", 1),
                   "granite5_ctc: required KV \"stt.frontend.window\" missing or wrong type"});
  add_mistyped_optional_key_edits(edits, "granite5_ctc",
                                  {"stt.frontend.pad_mode", "stt.frontend.mel_norm", "stt.frontend.deltas"});
  const std::vector<FileEdit> checks = {
      {"subsample type", [](GgufBuilder& b) { b.set_array_u32("stt.granite5_ctc.encoder.subsample_layers", {0}); },
       "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
      {"subsample range",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.granite5_ctc.encoder.subsample_layers", {2, 0});
       },
       "granite5_ctc: subsample_layers entry 2 out of range [0, 2)"},
      {"negative subsample", [](GgufBuilder& b) { b.set_array_i32("stt.granite5_ctc.encoder.subsample_layers", {-1}); },
       "granite5_ctc: subsample_layers entry -1 out of range [0, 2)"},
      {"normalize", key_str("stt.frontend.normalize", "per_feature"),
       "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"window", key_str("stt.frontend.window", "hann_symmetric"),
       "granite5_ctc: unsupported frontend window \"hann_symmetric\" (only \"hann_periodic\")"},
      {"mel norm", key_str("stt.frontend.mel_norm", "slaney"),
       "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"stack", key_u32("stt.frontend.stack_factor", 3), "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
      {"delta window", key_u32("stt.frontend.delta_win_length", 5),
       "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel is the win_length=3 "
       "special case)"},
      {"input dim", key_u32("stt.granite5_ctc.encoder.input_dim", 17),
       "granite5_ctc: frontend produces 32 features (8 mel x 2 delta x 2 stack) but encoder.input_dim is 17"},
      {"no deltas", [](GgufBuilder& b) { b.set_bool("stt.frontend.deltas", false); },
       "granite5_ctc: frontend produces 16 features (8 mel x 1 delta x 2 stack) but encoder.input_dim is 32"},
      {"even kernel", key_u32("stt.granite5_ctc.encoder.conv_kernel_size", 4),
       "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
      {"context 0", key_u32("stt.granite5_ctc.encoder.context_size", 0),
       "granite5_ctc: context_size must be positive, got 0"},
      {"self cond", key_u32("stt.granite5_ctc.encoder.self_cond_layer", 3),
       "granite5_ctc: self_cond_layer 3 out of range [0, 2]"},
      {"positions", key_u32("stt.granite5_ctc.encoder.context_size", 10),
       "granite5_ctc: context_size 10 needs max_pos_emb >= 9, got 8"},
      {"zero heads", key_u32("stt.granite5_ctc.encoder.n_heads", 0),
       "granite5_ctc: encoder and front-end sizes must be positive"},
      {"hop 0", key_u32("stt.frontend.hop_length", 0), "granite5_ctc: mel front end: hop_length must be positive"},
  };
  edits.insert(edits.end(), checks.begin(), checks.end());
  expect_each_refused(valid, edits, dir / "k.gguf");
}

TEST(Granite5CtcLoad, RefusesEveryMissingReshapedOrMistypedTensor) {
  TempDir dir;
  expect_each_tensor_refused(
      [](const std::function<void(TensorValues&)>& adjust) { return granite5_ctc_builder(TinyGranite5Ctc{}, adjust); },
      {"granite5_ctc", true, [](const std::string& name) { return name.find("depthwise") != std::string::npos; }},
      dir / "t.gguf");
}

TEST(Granite5CtcLoad, QuantisedMatricesLoadAndRun) {
  TinyGranite5Ctc s;
  s.hidden = 32;
  s.heads = 1;
  s.head_dim = 32;
  s.ff = 64;
  s.mels = 16;
  s.matrix_type = GGML_TYPE_Q8_0;
  s.favour = 2;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(run(l, speechlike(8000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().text, "cat");
}

// ---- front end ----

TEST(Granite5CtcFeatures, PadsToWholeStacksAndLaysOutDeltas) {
  LoadedInDir<Loaded> l(TinyGranite5Ctc{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto& m = l.m();
  std::vector<float> out;
  int32_t frames = -1;
  for (const auto& [n, want] : std::vector<std::pair<int32_t, int32_t>>{{16000, 50}, {16100, 50}, {16160, 51}}) {
    const auto pcm = speechlike(n);
    ASSERT_EQ(granite5_ctc::granite5_ctc_compute_features(m.frontend, m.hp, pcm.data(), n, 2, out, frames),
              TRANSCRIBE_OK)
        << n;
    EXPECT_EQ(frames, want) << n;
    EXPECT_EQ(out.size(), static_cast<size_t>(want) * 32) << n;
  }
  const auto pcm = speechlike(159);
  EXPECT_EQ(granite5_ctc::granite5_ctc_compute_features(m.frontend, m.hp, pcm.data(), 159, 1, out, frames),
            TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(granite5_ctc::granite5_ctc_compute_features(m.frontend, m.hp, nullptr, 1600, 1, out, frames),
            TRANSCRIBE_ERR_INVALID_ARG);
  // Layout: stacked frame i holds frames 2i and 2i + 1, each its mels and then its deltas.
  const auto speech = speechlike(16000);
  ASSERT_EQ(granite5_ctc::granite5_ctc_compute_features(m.frontend, m.hp, speech.data(), 16000, 2, out, frames),
            TRANSCRIBE_OK);
  std::vector<float> mel;
  int32_t mels = 0, count = 0;
  ASSERT_EQ(m.frontend.compute(speech.data(), 16000, mel, mels, count, 2, 100), TRANSCRIBE_OK);
  ASSERT_EQ(count, 100);
  for (int32_t t : {0, 1, 2, 57, 98, 99}) {
    const float* dst = out.data() + static_cast<size_t>(t / 2) * 32 + static_cast<size_t>(t % 2) * 16;
    for (int32_t b = 0; b < 8; ++b) {
      const float* row = mel.data() + static_cast<size_t>(b) * 100;
      EXPECT_FLOAT_EQ(dst[b], row[t]);
      EXPECT_FLOAT_EQ(dst[8 + b], (row[std::min(t + 1, 99)] - row[std::max(t - 1, 0)]) * 0.5f);
    }
  }
}

// ---- graph pieces ----

TEST(Granite5CtcGraph, LevelsFollowTheSubsamplingLayers) {
  TinyGranite5Ctc s;
  s.layers = 16;
  s.subsample = {3, 7};
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ggml_context* ctx = ggml_init({size_t{16} << 20, nullptr, true});
  granite5_ctc::Granite5CtcEncoderGraph g;
  granite5_ctc::build_granite5_ctc_encoder_graph(g, ctx, l.m().w, l.m().hp, 100, {100, 60});
  ASSERT_NE(g.graph, nullptr);
  ASSERT_EQ(g.levels.size(), 3u);
  EXPECT_EQ(g.levels[0].length, 100);
  EXPECT_EQ(g.levels[1].length, 50);
  EXPECT_EQ(g.levels[2].length, 25);
  for (const auto& lv : g.levels) EXPECT_NE(lv.frame_mask, nullptr);
  EXPECT_EQ(g.levels[0].zero_pad, nullptr);  // 100 frames fill 25 blocks of 4
  EXPECT_NE(g.levels[1].zero_pad, nullptr);
  EXPECT_EQ(g.block_level[3], 0u);
  EXPECT_EQ(g.block_level[4], 1u);
  EXPECT_EQ(g.block_level[8], 2u);
  EXPECT_EQ(g.ctc_logits->ne[1], 25);
  EXPECT_EQ(g.out_lengths, (std::vector<int32_t>{25, 15}));
  // A batch of equal lengths needs no frame masks.
  granite5_ctc::build_granite5_ctc_encoder_graph(g, ctx, l.m().w, l.m().hp, 100, {100, 100});
  EXPECT_EQ(g.levels[0].frame_mask, nullptr);
  ggml_free(ctx);
}

TEST(Granite5CtcGraph, RefusesAudioThatCollapsesToNoFrames) {
  TinyGranite5Ctc s;
  s.subsample = {0, 1};
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ggml_context* ctx = ggml_init({size_t{16} << 20, nullptr, true});
  LogCapture log;
  granite5_ctc::Granite5CtcEncoderGraph g;
  granite5_ctc::build_granite5_ctc_encoder_graph(g, ctx, l.m().w, l.m().hp, 3, {});
  EXPECT_EQ(g.graph, nullptr);
  EXPECT_TRUE(log.contains_at(kLogError,
                              "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at "
                              "subsampling block 1 (T_enc=3)"));
  ggml_free(ctx);
  // Through a run: 320 samples make one stacked frame, which the first subsampling block halves to none.
  LogCapture run_log;
  EXPECT_EQ(run(l, speechlike(320)), TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
  EXPECT_TRUE(run_log.contains("subsampling block 0 (T_enc=1)"));
  EXPECT_EQ(run(l, speechlike(16000)), TRANSCRIBE_OK);
}

TEST(Granite5CtcGraph, MasksMarkInvalidKeysAndFrames) {
  const float x = granite5_ctc::kMaskedScore;
  // Blocks of 2 over 3 frames; utterance 0 has all 3, utterance 1 only its first.
  EXPECT_EQ(granite5_ctc::build_chunk_pad_mask(2, 3, {3, 1}),
            (std::vector<float>{0, 0, 0, 0, 0, x, 0, x, 0, x, 0, x, x, x, x, x}));
  EXPECT_EQ(granite5_ctc::build_chunk_pad_mask(2, 3, {}), (std::vector<float>{0, 0, 0, 0, 0, x, 0, x}));
  EXPECT_EQ(granite5_ctc::build_frame_mask(3, {3, 1}), (std::vector<float>{1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(granite5_ctc::build_frame_mask(2, {}), (std::vector<float>{1, 1}));
}

// One subsampling block with self-conditioning after it, on 7 frames: pooled residual of 3 frames, the stride-2
// convolution's fourth frame cut, then the CTC logits.
TEST(Granite5CtcGraph, SubsamplingBlockMatchesLoops) {
  TinyGranite5Ctc s;
  s.layers = 1;
  s.subsample = {0};
  s.self_cond = 1;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  auto& m = l.m();
  auto& ss = l.s();
  const int T = 7, D = s.hidden, C = s.context;
  const std::vector<float> features = vory::testing::random_floats(static_cast<size_t>(T) * 32, 77, 1.0f);
  ss.features = features;
  granite5_ctc::Granite5CtcEncoderGraph g;
  ASSERT_EQ(granite5_ctc::granite5_ctc_encode(&ss, &m, T, {}, g), TRANSCRIBE_OK);
  ASSERT_EQ(g.frames, 3);
  EXPECT_TRUE(ss.features.empty());  // uploaded, then given back
  const auto got = ref::host(g.ctc_logits);

  const auto& b = m.w.blocks[0];
  ref::Frames x = ref::linear(ref::split(features, 32), m.w.input_w, m.w.input_b);
  ref::Frames a = ref::ff_half(x, b.ff1);
  ref::Frames r =
      ref::add(a, ref::shaw_attention(a, b.attn_norm_w, b.attn_norm_b, b.q_w, b.kv_w, b.rel_pos_emb, b.attn_out_w,
                                      b.attn_out_b, s.heads, s.head_dim, C, s.max_pos, ref::block_valid(T, C, T)));
  ref::Frames conv = ref::conv_module(r, b.conv_norm_w, b.conv_norm_b, b.pw1_w, b.pw1_b, b.dw_w, ref::host(b.bn_scale),
                                      ref::host(b.bn_shift), b.pw2_w, b.pw2_b, s.kernel, s.expansion * D, 2);
  ASSERT_EQ(conv.size(), 4u);
  ref::Frames pooled(3, std::vector<float>(static_cast<size_t>(D)));
  for (size_t t = 0; t < 3; ++t)
    for (int i = 0; i < D; ++i) pooled[t][i] = 0.5f * (r[2 * t][i] + r[2 * t + 1][i]);
  conv.resize(3);
  ref::Frames c = ref::add(pooled, conv);
  ref::Frames d = ref::ff_half(c, b.ff2);
  x = ref::layer_norm(d, b.post_norm_w, b.post_norm_b);
  ref::Frames mid = ref::linear(x, m.w.ctc_w, m.w.ctc_b);
  for (auto& row : mid) {
    const float mx = *std::max_element(row.begin(), row.end());
    double sum = 0;
    for (float& v : row) sum += (v = std::exp(v - mx));
    for (float& v : row) v = static_cast<float>(v / sum);
  }
  x = ref::add(x, ref::linear(mid, m.w.bypass_w, m.w.bypass_b));
  const auto want = ref::join(ref::linear(x, m.w.ctc_w, m.w.ctc_b));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f) << i;
}

// ---- decoding and the result ----

TEST(Granite5CtcDecode, GreedyCollapsesRepeatsAndBlanks) {
  const int V = 8, blank = 0;
  const int seq[] = {0, 5, 5, 0, 5, 7, 7};
  std::vector<float> logits(7 * V, 0.0f);
  for (int t = 0; t < 7; ++t) logits[t * V + seq[t]] = 4.0f;
  std::vector<granite5_ctc::CtcHit> hits;
  granite5_ctc::granite5_ctc_greedy_decode(logits.data(), 7, V, blank, hits);
  ASSERT_EQ(hits.size(), 3u);
  const int want_id[] = {5, 5, 7}, want_frame[] = {1, 4, 5};
  const float p = static_cast<float>(1.0 / (1.0 + 7.0 * std::exp(-4.0)));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[i].id, want_id[i]);
    EXPECT_EQ(hits[i].frame, want_frame[i]);
    EXPECT_FLOAT_EQ(hits[i].p, p);
  }
  // Equal maxima pick the lowest id; no logits give nothing.
  const std::vector<float> tie{0, 3, 3, 1};
  granite5_ctc::granite5_ctc_greedy_decode(tie.data(), 1, 4, 0, hits);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 1);
  granite5_ctc::granite5_ctc_greedy_decode(nullptr, 3, 4, 0, hits);
  EXPECT_TRUE(hits.empty());
}

TEST(Granite5CtcDecode, WhitespaceCollapses) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"  one \n\t two  ", "one two"}, {"", ""}, {" \t\r\n", ""}, {"a", "a"}, {"a   b c ", "a b c"}}) {
    std::string s = in;
    granite5_ctc::collapse_whitespace(s);
    EXPECT_EQ(s, out) << in;
  }
}

TEST(Granite5CtcDecode, ResultKeepsTheRawTextAndOneSegment) {
  TinyGranite5Ctc s;
  s.pieces = {"<unk>", "\xE2\x96\x81\xE2\x96\x81one", "\xE2\x96\x81\xE2\x96\x81\xE2\x96\x81two", "x", "y", "<blank>"};
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  granite5_ctc::store_granite5_ctc_result(l.session, l.m().tok, {{1, 0.5f, 0}, {2, 0.25f, 3}}, 1234);
  EXPECT_EQ(l.s().text, "one two");
  EXPECT_NE(l.s().raw_text, l.s().text);
  ASSERT_EQ(l.s().tokens.size(), 2u);
  EXPECT_EQ(l.s().tokens[1].p, 0.25f);
  EXPECT_EQ(l.s().tokens[1].word, -1);
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].end_ms, 1234);
  EXPECT_EQ(l.s().segments[0].n_tokens, 2);
  granite5_ctc::store_granite5_ctc_result(l.session, l.m().tok, {}, 1234);
  EXPECT_TRUE(l.s().has_result);
  EXPECT_TRUE(l.s().text.empty());
  EXPECT_TRUE(l.s().segments.empty());
  EXPECT_TRUE(l.s().tokens.empty());
}

// ---- runs ----

TEST(Granite5CtcRun, ScriptedHeadsGiveKnownOutputs) {
  for (int32_t favour : {1, kGraniteAllBlank}) {
    SCOPED_TRACE(favour);
    TinyGranite5Ctc s;
    s.favour = favour;
    LoadedInDir<Loaded> l(s);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    ASSERT_EQ(run(l, speechlike(12000)), TRANSCRIBE_OK);
    if (favour == 1) {
      EXPECT_EQ(l.s().text, "the");
      EXPECT_EQ(token_ids(l.s().tokens), (std::vector<int32_t>{1}));
      ASSERT_EQ(l.s().segments.size(), 1u);
      EXPECT_EQ(l.s().segments[0].end_ms, 750);
    } else {
      EXPECT_TRUE(l.s().text.empty());
      EXPECT_TRUE(l.s().segments.empty());
      EXPECT_TRUE(l.s().has_result);
    }
  }
}

TEST(Granite5CtcRun, ShortAudioNamesItsSeconds) {
  LoadedInDir<Loaded> l(TinyGranite5Ctc{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run(l, speechlike(159)), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(log.contains_at(kLogError,
                              "granite5_ctc run: frontend failed on 159 samples (0.01 s) — the clip is too short to "
                              "produce an encoder frame."));
}

// Every poll of a run and of a padded batch: stopping there returns TRANSCRIBE_ERR_ABORTED, and the next run equals a
// fresh one.
TEST(Granite5CtcRun, AbortAtEveryPollStopsAndTheSessionStaysUsable) {
  TinyGranite5Ctc s;
  s.favour = 1;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto pcm = speechlike(8000);
  const float* ptrs[] = {pcm.data(), pcm.data()};
  const int32_t counts[] = {8000, 8000};
  transcribe_run_params p = default_run_params();
  AbortCounter c;
  c.install(l.session);
  // Counted without stopping: the start, after the features and after the encoder; the batch polls after the
  // features and before each utterance's decoding.
  ASSERT_EQ(run(l, pcm), TRANSCRIBE_OK);
  EXPECT_EQ(c.calls, 3);
  const std::vector<int32_t> fresh = token_ids(l.s().tokens);
  ASSERT_FALSE(fresh.empty());
  c.calls = 0;
  ASSERT_EQ(transcribe_run_batch(l.session, ptrs, counts, 2, &p), TRANSCRIBE_OK);
  EXPECT_EQ(c.calls, 3);
  for (int at = 1; at <= 3; ++at) {
    SCOPED_TRACE(at);
    c = AbortCounter{0, at};
    EXPECT_EQ(run(l, pcm), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(l.s().aborted);
    c = AbortCounter{0, at};
    EXPECT_EQ(transcribe_run_batch(l.session, ptrs, counts, 2, &p), TRANSCRIBE_ERR_ABORTED);
    // Utterances decoded before the stop keep their results.
    EXPECT_EQ(transcribe_batch_result_count(l.session), at == 3 ? 1 : 0);
    c = AbortCounter{};
    ASSERT_EQ(run(l, pcm), TRANSCRIBE_OK);
    EXPECT_EQ(token_ids(l.s().tokens), fresh);
  }
  transcribe_session_set_abort(l.session, nullptr, nullptr);
  EXPECT_EQ(run(l, pcm), TRANSCRIBE_OK);
  EXPECT_EQ(token_ids(l.s().tokens), fresh);
}

// Ragged lengths in one padded graph give every utterance the tokens of its own run.
TEST(Granite5CtcBatch, RaggedBatchMatchesSingleRuns) {
  TinyGranite5Ctc s;
  s.layers = 3;
  s.subsample = {0, 1};
  s.self_cond = 2;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> audio{speechlike(16000, 1), speechlike(32000, 2), speechlike(8000, 3)};
  std::vector<std::vector<int32_t>> single;
  std::vector<std::string> texts;
  std::vector<std::vector<float>> logits;
  transcribe_run_params p = default_run_params();
  for (const auto& a : audio) {
    ASSERT_EQ(run(l, a), TRANSCRIBE_OK);
    single.push_back(token_ids(l.s().tokens));
    texts.push_back(l.s().text);
    // A single run keeps no logits; a batch of one leaves its unpadded logits.
    EXPECT_TRUE(l.s().logits.empty());
    const float* one[] = {a.data()};
    const int32_t n[] = {static_cast<int32_t>(a.size())};
    ASSERT_EQ(transcribe_run_batch(l.session, one, n, 1, &p), TRANSCRIBE_OK);
    EXPECT_EQ(token_ids(l.s().batch_results.at(0).tokens), single.back());
    logits.push_back(l.s().logits);
  }
  const float* ptrs[] = {audio[0].data(), audio[1].data(), audio[2].data()};
  const int32_t counts[] = {16000, 32000, 8000};
  ASSERT_EQ(transcribe_run_batch(l.session, ptrs, counts, 3, &p), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  const int64_t ends[] = {1000, 2000, 500};
  const size_t stride = logits[1].size();      // the longest utterance sets the padded length
  ASSERT_EQ(l.s().logits.size(), 3 * stride);  // one padded pass, not three runs
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The padded frames of the shorter utterances must not reach their valid frames' logits.
    for (size_t k = 0; k < logits[i].size(); ++k) ASSERT_NEAR(l.s().logits[i * stride + k], logits[i][k], 1e-4f) << k;
    const auto& r = l.s().batch_results[i];
    EXPECT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(token_ids(r.tokens), single[i]);
    EXPECT_EQ(r.text, texts[i]);
    if (!r.segments.empty()) {
      EXPECT_EQ(r.segments[0].end_ms, ends[i]);
    }
  }
  // A missing utterance sends the batch down the sequential road; the others keep their results.
  const float* holes[] = {audio[0].data(), nullptr, audio[2].data()};
  ASSERT_EQ(transcribe_run_batch(l.session, holes, counts, 3, &p), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_FALSE(l.s().batch_results[1].has_result);
  EXPECT_EQ(token_ids(l.s().batch_results[2].tokens), single[2]);
}

TEST(Granite5CtcRun, TwoSessionsOnOneModelAgree) {
  LoadedInDir<Loaded> l(TinyGranite5Ctc{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  expect_two_sessions_agree(l, speechlike(24000, 9), [](transcribe_session* session) {
    return token_ids(static_cast<Granite5CtcSession*>(session)->tokens);
  });
}

}  // namespace
}  // namespace transcribe::test

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dump.h"

namespace transcribe::test {
namespace {

// The logits dump is written frame after frame, so its shape reads (frames, classes).
TEST(Granite5CtcRun, LogitsDumpIsFramesByClasses) {
  TempDir dir, dumps;
  Loaded l;
  ASSERT_EQ(load(dir, TinyGranite5Ctc{}, l), TRANSCRIBE_OK);
  {
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
    dump_reset_for_testing();
    testing::internal::CaptureStderr();  // the dumping line
    EXPECT_EQ(run(l, speechlike(16000)), TRANSCRIBE_OK);
    testing::internal::GetCapturedStderr();
  }
  dump_reset_for_testing();
  std::ifstream j(dumps / "dec.ctc_logits.json");
  ASSERT_TRUE(j);
  std::stringstream text;
  text << j.rdbuf();
  const std::string json = text.str();
  const size_t at = json.find("\"shape\": [");
  ASSERT_NE(at, std::string::npos);
  long long frames = 0, classes = 0;
  ASSERT_EQ(std::sscanf(json.c_str() + at, "\"shape\": [%lld, %lld]", &frames, &classes), 2);
  const auto values = std::filesystem::file_size(dumps / "dec.ctc_logits.f32") / sizeof(float);
  const auto vocab = static_cast<long long>(l.m().w.ctc_w->ne[1]);
  EXPECT_EQ(classes, vocab);
  EXPECT_GT(frames, 1);
  EXPECT_EQ(static_cast<unsigned long long>(frames * classes), values);
}

}  // namespace
}  // namespace transcribe::test
