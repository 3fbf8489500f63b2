// The sortformer diarizer on tiny generated models: key and tensor rejections, the SFDR record, the stream
// geometry and its overrides, the streaming memory and speaker-cache compression on small fixtures, speaker
// turns, the transformer layer against a plain reference, and whole runs through the diarize interface.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/sortformer/sortformer.h"
#include "diarize.h"
#include "dump.h"
#include "ggml-cpu.h"
#include "names/conformer_names.h"
#include "names/sortformer_names.h"
#include "names/tensor_names.h"
#include "test_support.h"
#include "vory/testing/sortformer_model_builders.h"
#include "vory/testing/speech_model_builders.h"

namespace transcribe::test {
namespace {

namespace cn = conformer_names;
namespace so = sortformer_names;

namespace sf = sortformer;
using vory::testing::TinySortformer;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// ---- keys and tensors

TEST(SortformerLoad, RefusesEveryMissingOrBrokenKey) {
  TempDir dir;
  auto valid = [] { return vory::testing::sortformer_builder(TinySortformer{}); };
  std::vector<FileEdit> edits;
  for (const char* key : {"stt.sortformer.max_speakers", "stt.sortformer.frame_hop", "stt.sortformer.encoder.n_layers",
                          "stt.sortformer.encoder.conv_norm_type", "stt.sortformer.transformer.d_ff",
                          "stt.sortformer.transformer.activation", "stt.frontend.window", "stt.frontend.pre_emphasis",
                          "stt.sortformer.stream.chunk_len", "stt.sortformer.stream.spkcache_len",
                          "stt.sortformer.stream.fifo_len", "stt.sortformer.stream.spkcache_update_period"}) {
    edits.push_back({key, [key](GgufBuilder& b) { b.remove_key(key); }, std::string("sortformer: missing KV ") + key});
  }
  // Sizes the graphs and the stream divide by or shape tensors with.
  for (const char* key :
       {"stt.sortformer.max_speakers", "stt.sortformer.frame_hop", "stt.sortformer.encoder.d_model",
        "stt.sortformer.encoder.n_heads", "stt.sortformer.encoder.d_ff", "stt.sortformer.encoder.conv_kernel",
        "stt.sortformer.encoder.subsampling_factor", "stt.sortformer.encoder.subsampling_channels",
        "stt.sortformer.transformer.d_model", "stt.sortformer.transformer.d_ff"}) {
    edits.push_back({key, [key](GgufBuilder& b) { b.set_u32(key, 0); },
                     std::string("sortformer: KV ") + key + " must be positive (got 0)"});
  }
  edits.push_back({"size past 32 bits",
                   [](GgufBuilder& b) { b.set_u32("stt.sortformer.stream.fifo_len", 0x80000000u); },
                   "sortformer: KV stt.sortformer.stream.fifo_len = 2147483648 does not fit 32 bits"});
  edits.push_back({"encoder heads not dividing", [](GgufBuilder& b) { b.set_u32("stt.sortformer.encoder.n_heads", 3); },
                   "sortformer: enc_d_model 16 not divisible by enc_n_heads 3"});
  edits.push_back({"pre_ln true", [](GgufBuilder& b) { b.set_bool("stt.sortformer.transformer.pre_ln", true); },
                   "sortformer: pre_ln=true transformer not supported (post-LN only)"});
  edits.push_back({"no heads", [](GgufBuilder& b) { b.set_u32("stt.sortformer.transformer.n_heads", 0); },
                   "sortformer: tf_d_model 8 not divisible by tf_n_heads 0"});
  edits.push_back({"heads not dividing", [](GgufBuilder& b) { b.set_u32("stt.sortformer.transformer.n_heads", 3); },
                   "sortformer: tf_d_model 8 not divisible by tf_n_heads 3"});
  edits.push_back({"string where a number belongs",
                   [](GgufBuilder& b) { b.set_string("stt.sortformer.frame_hop", "1280"); },
                   "sortformer: KV stt.sortformer.frame_hop has another type"});
  edits.push_back({"number where a string belongs", [](GgufBuilder& b) { b.set_u32("stt.frontend.normalize", 1); },
                   "sortformer: KV stt.frontend.normalize has another type"});
  edits.push_back({"missing batch-norm variance",
                   [](GgufBuilder& b) {
                     b = vory::testing::sortformer_builder(TinySortformer{}, [](TensorValues& t) {
                       if (t.name == layer_tensor_name(cn::kBlocks, 0, cn::kBnVar)) t.name = "unused.tensor";
                     });
                   },
                   "sortformer: missing conformer tensor enc.blocks.0.conv.bn.running_var"});
  edits.push_back({"swapped head weight",
                   [](GgufBuilder& b) {
                     b = vory::testing::sortformer_builder(TinySortformer{}, [](TensorValues& t) {
                       if (t.name == so::kSingleSpkHeadW) t.shape = {4, 8};
                     });
                   },
                   "sortformer: tensor diar.single_spk_head.weight shape mismatch: have [4,8] want [8,4]"});
  expect_each_refused(valid, edits, dir / "bad.gguf");
}

TEST(SortformerLoad, LoadsAsDiarizerWithItsDefaults) {
  TempDir dir;
  TinySortformer s;
  GgufBuilder b = vory::testing::sortformer_builder(s);
  b.set_string("stt.frontend.window", "hamming");
  b.set_u32("stt.sortformer.encoder.pos_emb_max_len", 77);
  b.write(dir / "sf.gguf");
  LoadedModel m;
  ASSERT_EQ(load(dir / "sf.gguf", m), TRANSCRIBE_OK);
  auto* model = static_cast<sf::SortformerModel*>(m.m);
  EXPECT_EQ(model->roles, TRANSCRIBE_ROLE_DIARIZE);
  EXPECT_EQ(model->variant, "diar_streaming_sortformer_4spk-v2.1");
  EXPECT_EQ(model->mel.cfg.window, "hann_symmetric");  // the file's window key is not used
  EXPECT_TRUE(model->mel.cfg.ceil_frames);
  EXPECT_FALSE(model->params.hp.pre_ln);
  EXPECT_EQ(model->params.encoder.pos_emb_max_len, 77);
  EXPECT_TRUE(model->params.encoder.xscaling);
  ASSERT_EQ(model->params.pre_encode.blocks.size(), 1u);
  EXPECT_NE(model->params.pre_encode.blocks[0].bn_scale, nullptr);
  EXPECT_TRUE(model->ops->accepts_ext(m.m, kExtDiarize, sf::kTagSfdr));
  EXPECT_FALSE(model->ops->accepts_ext(m.m, kExtRun, sf::kTagSfdr));
  EXPECT_FALSE(model->ops->accepts_ext(nullptr, kExtDiarize, sf::kTagSfdr));
  transcribe_session* asr = nullptr;
  EXPECT_EQ(transcribe_session_init(m.m, nullptr, &asr), TRANSCRIBE_ERR_WRONG_ROLE);
}

TEST(SortformerLoad, BatchNormFoldMatchesItsFormula) {
  TempDir dir;
  std::vector<float> gamma, beta, mean, var;
  GgufBuilder b = vory::testing::sortformer_builder(TinySortformer{}, [&](TensorValues& t) {
    if (t.name == layer_tensor_name(cn::kBlocks, 0, cn::kBnW)) gamma = t.values;
    if (t.name == layer_tensor_name(cn::kBlocks, 0, cn::kBnB)) beta = t.values;
    if (t.name == layer_tensor_name(cn::kBlocks, 0, cn::kBnMean)) mean = t.values;
    if (t.name == layer_tensor_name(cn::kBlocks, 0, cn::kBnVar)) var = t.values;
  });
  b.write(dir / "sf.gguf");
  LoadedModel m;
  ASSERT_EQ(load(dir / "sf.gguf", m), TRANSCRIBE_OK);
  const auto& blk = static_cast<sf::SortformerModel*>(m.m)->params.pre_encode.blocks[0];
  std::vector<float> scale(gamma.size()), shift(gamma.size());
  ggml_backend_tensor_get(blk.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
  ggml_backend_tensor_get(blk.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
  for (size_t k = 0; k < gamma.size(); ++k) {
    const float want = gamma[k] / std::sqrt(var[k] + 1e-5f);
    EXPECT_NEAR(scale[k], want, 1e-6f);
    EXPECT_NEAR(shift[k], beta[k] - mean[k] * want, 1e-6f);
  }
}

// A host file holding the diarizer behind a prefix: every name is looked up with it.
TEST(SortformerEmbedded, BindsBehindThePrefixAndNamesItInErrors) {
  TinySortformer s;
  GgufBuilder b;
  b.set_string("general.architecture", "host");
  vory::testing::sortformer_keys(b, s);
  bool dropped = false;
  vory::testing::sortformer_tensors(s, "sortformer.", [&](TensorValues t) {
    if (t.name == "sortformer.enc.blocks.0.conv.bn.running_var" && dropped) return;
    b.add_tensor(t.name, t.shape, t.type, t.values);
  });
  TempDir dir;
  auto open = [&](ggml_context** wctx) {
    b.write(dir / "host.gguf");
    gguf_init_params ip{};
    ip.no_alloc = true;
    ip.ctx = wctx;
    return gguf_init_from_file((dir / "host.gguf").c_str(), ip);
  };
  {
    ggml_context* wctx = nullptr;
    gguf_context* g = open(&wctx);
    ASSERT_NE(g, nullptr);
    sf::DiarizerParams p;
    EXPECT_EQ(sf::sortformer_prepare_embedded(g, wctx, "sortformer.", p), TRANSCRIBE_OK);
    EXPECT_NE(p.heads.spk_head_b, nullptr);
    EXPECT_EQ(sf::sortformer_prepare_embedded(nullptr, wctx, "sortformer.", p), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(sf::sortformer_prepare_embedded(g, nullptr, "sortformer.", p), TRANSCRIBE_ERR_INVALID_ARG);
    gguf_free(g);
    ggml_free(wctx);
  }
  b = GgufBuilder{};
  b.set_string("general.architecture", "host");
  vory::testing::sortformer_keys(b, s);
  dropped = true;
  vory::testing::sortformer_tensors(s, "sortformer.", [&](TensorValues t) {
    if (t.name == "sortformer.enc.blocks.0.conv.bn.running_var") return;
    b.add_tensor(t.name, t.shape, t.type, t.values);
  });
  ggml_context* wctx = nullptr;
  gguf_context* g = open(&wctx);
  ASSERT_NE(g, nullptr);
  LogCapture log;
  sf::DiarizerParams p;
  EXPECT_EQ(sf::sortformer_prepare_embedded(g, wctx, "sortformer.", p), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains("sortformer: missing conformer tensor sortformer.enc.blocks.0.conv.bn.running_var"));
  gguf_free(g);
  ggml_free(wctx);
}

// ---- SFDR

TEST(SortformerExt, ChecksSizeTagAndLatencyMode) {
  struct Case {
    uint64_t size;
    uint32_t tag;
    uint32_t mode;
    int want;
  };
  const uint32_t sfdr = sf::kTagSfdr;
  const Case cases[] = {
      {24, sfdr, 0, 0},
      {24, sfdr, 3, 0},
      {32, sfdr, 1, 0},
      {24, sfdr, 4, 1},
      {24, TRANSCRIBE_TAG('W', 'H', 'R', 'N'), 0, 1},
      {20, sfdr, 0, 14},
      {23, sfdr, 0, 14},
      {16, sfdr, 0, 14},
      {8, sfdr, 0, 14},
      {0, sfdr, 0, 14},
      {24, sfdr, 0xFFFFFFFEu, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.mode));
    uint8_t rec[32] = {};
    std::memcpy(rec, &c.size, 8);
    std::memcpy(rec + 8, &c.tag, 4);
    std::memcpy(rec + 16, &c.mode, 4);
    DiarizeRunParams p;
    p.ext = rec;
    EXPECT_EQ(kSortformerArch.diarize_ops->validate_ext(p), c.want);
  }
  EXPECT_EQ(kSortformerArch.diarize_ops->validate_ext(DiarizeRunParams{}), TRANSCRIBE_OK);
}

// ---- stream geometry

sf::SortformerStreamConfig config_of(const sf::SortformerHparams& hp, int32_t preset) {
  sf::SortformerStreamConfig c;
  return sf::sortformer_stream_config(c, hp, preset);
}

TEST(SortformerStreamConfig, DefaultsPresetsAndOverrides) {
  sf::SortformerHparams zeros;  // chunk, cache and period 0
  sf::SortformerHparams model;
  model.chunk_len = 50;
  model.spkcache_len = 60;
  model.fifo_len = 70;
  model.spkcache_update_period = 80;
  struct Expect {
    int32_t chunk, lc, rc, fifo, period, cache;
  };
  struct Case {
    const char* what;
    const sf::SortformerHparams* hp;
    int32_t preset;
    std::vector<std::pair<const char*, const char*>> env;
    Expect want;
  };
  const Case cases[] = {
      {"zeros", &zeros, 0, {}, {188, 1, 1, 0, 188, 188}},
      {"model", &model, 0, {}, {50, 1, 1, 70, 80, 60}},
      {"very high", &model, 1, {}, {340, 1, 40, 40, 300, 188}},
      {"high", &model, 2, {}, {124, 1, 1, 124, 124, 188}},
      {"low", &model, 3, {}, {6, 1, 7, 188, 144, 188}},
      {"unknown preset number", &model, 7, {}, {50, 1, 1, 70, 80, 60}},
      {"small over preset 1", &model, 1, {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small"}}, {20, 1, 1, 10, 20, 24}},
      {"name in other case", &model, 0, {{"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "Small"}}, {50, 1, 1, 70, 80, 60}},
      {"digits then text", &model, 0, {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "12abc"}}, {12, 1, 1, 70, 80, 60}},
      {"blanks and sign", &model, 0, {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "  +9"}}, {9, 1, 1, 70, 80, 60}},
      {"no digits", &model, 0, {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "abc"}}, {50, 1, 1, 70, 80, 60}},
      {"negative", &model, 3, {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "-5"}}, {6, 1, 7, 188, 144, 188}},
      {"zero size", &model, 0, {{"TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "0"}}, {50, 1, 1, 70, 80, 60}},
      {"too large", &model, 0, {{"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "99999999999"}}, {50, 1, 1, 70, 80, 60}},
      {"every field",
       &model,
       2,
       {{"TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", "3"},
        {"TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", "4"},
        {"TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", "5"},
        {"TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "6"},
        {"TRANSCRIBE_SORTFORMER_STREAM_RC", "0"},
        {"TRANSCRIBE_SORTFORMER_STREAM_LC", "2"}},
       {3, 2, 0, 4, 6, 5}},
      {"negative context", &model, 0, {{"TRANSCRIBE_SORTFORMER_STREAM_LC", "-1"}}, {50, 1, 1, 70, 80, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    LogCapture log;
    const sf::SortformerStreamConfig g = config_of(*c.hp, c.preset);
    EXPECT_EQ(g.chunk_len, c.want.chunk);
    EXPECT_EQ(g.left_context, c.want.lc);
    EXPECT_EQ(g.right_context, c.want.rc);
    EXPECT_EQ(g.fifo_len, c.want.fifo);
    EXPECT_EQ(g.spkcache_update_period, c.want.period);
    EXPECT_EQ(g.spkcache_len, c.want.cache);
    const bool refused = std::string(c.what) == "negative" || std::string(c.what) == "zero size" ||
                         std::string(c.what) == "too large" || std::string(c.what) == "negative context";
    EXPECT_EQ(log.contains_at(kLogWarn, "refused"), refused);
    EXPECT_EQ(sf::sortformer_stream_config_check(g), TRANSCRIBE_OK);
  }
}

// ---- streaming memory

// One chunk of C new frames (no context) with the given prediction for every frame of the inference.
void feed_chunk(sf::SortformerStreamState& st, const sf::SortformerStreamConfig& c, int32_t C, float p0, float p1) {
  const int32_t S = 2, E = 2;
  std::vector<float> embs(static_cast<size_t>(C) * E, 1.0f);
  const int32_t M = st.spkcache_frames + st.fifo_frames + C;
  std::vector<float> preds(static_cast<size_t>(M) * S);
  for (int32_t f = 0; f < M; ++f) {
    preds[static_cast<size_t>(f) * S] = p0;
    preds[static_cast<size_t>(f) * S + 1] = p1;
  }
  sf::sortformer_streaming_update(st, c, S, E, embs.data(), C, preds.data(), M, 0, 0);
}

TEST(SortformerStreamMemory, PresetsPopAndCompressOnSchedule) {
  struct Case {
    int32_t preset;
    int32_t chunks;
    int32_t first_pop_chunk;  // 1-based chunk after which the cache first fills
    int32_t first_pop;        // cache frames then
    int32_t first_compress_chunk;
  };
  const Case cases[] = {{2, 3, 2, 124, 3}, {3, 56, 32, 144, 56}};
  sf::SortformerHparams hp;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.preset);
    const sf::SortformerStreamConfig c = config_of(hp, k.preset);
    sf::SortformerStreamState st;
    sf::sortformer_stream_state_reset(st, 2);
    int32_t pop_chunk = 0, compress_chunk = 0;
    for (int32_t i = 1; i <= k.chunks; ++i) {
      feed_chunk(st, c, c.chunk_len, 0.9f, 0.1f);
      if (pop_chunk == 0 && st.spkcache_frames > 0) {
        pop_chunk = i;
        EXPECT_EQ(st.spkcache_frames, k.first_pop);
      }
      if (compress_chunk == 0 && st.compress_count > 0) compress_chunk = i;
      EXPECT_LE(st.fifo_frames, c.fifo_len);
      EXPECT_LE(st.spkcache_frames, c.spkcache_len);
    }
    EXPECT_EQ(pop_chunk, k.first_pop_chunk);
    EXPECT_EQ(compress_chunk, k.first_compress_chunk);
    EXPECT_EQ(st.spkcache_frames, 188);
    EXPECT_TRUE(st.spkcache_preds_valid);
    EXPECT_EQ(st.out_frames, k.chunks * c.chunk_len);
    EXPECT_EQ(st.out_preds.size(), static_cast<size_t>(st.out_frames) * 2);
  }
}

TEST(SortformerStreamMemory, ContextRowsAreInferredButNotEmitted) {
  sf::SortformerStreamConfig c;
  c.fifo_len = 100;
  sf::SortformerStreamState st;
  sf::sortformer_stream_state_reset(st, 1);
  // H = 5 rows: one left-context row, three new, one right-context row.
  const float embs[] = {10, 11, 12, 13, 14};
  const float preds[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  sf::sortformer_streaming_update(st, c, 1, 1, embs, 5, preds, 5, 1, 1);
  EXPECT_EQ(st.fifo_embs, (std::vector<float>{11, 12, 13}));
  EXPECT_EQ(st.out_preds, (std::vector<float>{0.2f, 0.3f, 0.4f}));
  // The FIFO's predictions are replaced by the next inference's.
  const float embs2[] = {20};
  const float preds2[] = {0.7f, 0.7f, 0.7f, 0.9f};
  sf::sortformer_streaming_update(st, c, 1, 1, embs2, 1, preds2, 4, 0, 0);
  EXPECT_EQ(st.fifo_preds, (std::vector<float>{0.7f, 0.7f, 0.7f, 0.9f}));
}

TEST(SortformerStreamMemory, ZeroFifoPopsEveryChunkAndSilenceProfileAverages) {
  sf::SortformerStreamConfig c;
  c.fifo_len = 0;
  c.spkcache_update_period = 2;
  c.spkcache_len = 100;
  sf::SortformerStreamState st;
  sf::sortformer_stream_state_reset(st, 2);
  // Three new frames: the period (2) is below C (3), so all three leave the FIFO.
  const float embs[] = {1, 2, 3, 4, 5, 6};
  const float preds[] = {0.05f, 0.05f, 0.5f, 0.5f, 0.1f, 0.05f};  // frames 0 and 2 are silent (sum < 0.2)
  sf::sortformer_streaming_update(st, c, 2, 2, embs, 3, preds, 3, 0, 0);
  EXPECT_EQ(st.fifo_frames, 0);
  EXPECT_EQ(st.spkcache_frames, 3);
  EXPECT_EQ(st.silence_frames, 2);
  EXPECT_FLOAT_EQ(st.silence_mean[0], 3.0f);  // (1 + 5) / 2
  EXPECT_FLOAT_EQ(st.silence_mean[1], 4.0f);  // (2 + 6) / 2
  // A frame summing to exactly 0.2 is not silent; the mean stays.
  const float embs2[] = {100, 100};
  // The predictions cover the three cached frames, then the new one.
  const float preds2[] = {0, 0, 0, 0, 0, 0, 0.1f, 0.1f};
  sf::sortformer_streaming_update(st, c, 2, 2, embs2, 1, preds2, 4, 0, 0);
  EXPECT_EQ(st.silence_frames, 2);
  EXPECT_FLOAT_EQ(st.silence_mean[0], 3.0f);
}

TEST(SortformerCompression, ScoresMatchHandComputation) {
  // By hand with the floor 0.25, ln 0.5 = -0.693147:
  //   (0.9, 0.1, 0.1, 0.1): Σ ln max(.25, 1-p) = ln .25 + 3 ln .9 = -1.702369;
  //     s0 = ln .9 - ln .25 - 1.702369 + 0.693147 = 0.271708.
  //   (0.6, 0.7, 0.1, 0.1): Σ = ln .4 + ln .3 + 2 ln .9 = -2.330981;
  //     s0 = ln .6 - ln .4 - 2.330981 + 0.693147 = -1.232369; s1 = ln .7 - ln .3 - 2.330981 + 0.693147 = -0.790536.
  const float p[] = {0.9f, 0.1f, 0.1f, 0.1f, 0.6f, 0.7f, 0.1f, 0.1f};
  std::vector<float> scores;
  sf::sortformer_spkcache_scores(p, 2, 4, 0.25f, scores);
  EXPECT_NEAR(scores[0], 0.271708f, 1e-5f);
  EXPECT_NEAR(scores[4], -1.232369f, 1e-5f);
  EXPECT_NEAR(scores[5], -0.790536f, 1e-5f);
  // Not above 0.5: minus infinity. With one positive frame enough, speakers 0 and 1 drop their negative ones.
  sf::sortformer_disable_low_scores(p, scores.data(), 2, 4, 0);
  EXPECT_NEAR(scores[0], 0.271708f, 1e-5f);
  for (int i : {1, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(scores[static_cast<size_t>(i)], kNegInf) << i;
  // Speaker 1 has no positive frame: with a quota of one its negative frame stays.
  sf::sortformer_spkcache_scores(p, 2, 4, 0.25f, scores);
  sf::sortformer_disable_low_scores(p, scores.data(), 2, 4, 1);
  EXPECT_EQ(scores[4], kNegInf);
  EXPECT_NEAR(scores[5], -0.790536f, 1e-5f);
}

TEST(SortformerCompression, BoostRanksPerSpeakerWithTiesToTheEarlierFrame) {
  std::vector<float> s = {1.0f, 5.0f, 1.0f, kNegInf, 1.0f, 2.0f};  // 3 frames × 2 speakers
  sf::sortformer_boost_topk(s.data(), 3, 2, 2, 1.0f);
  const float l2 = std::log(2.0f);
  EXPECT_FLOAT_EQ(s[0], 1.0f + l2);
  EXPECT_FLOAT_EQ(s[2], 1.0f + l2);
  EXPECT_FLOAT_EQ(s[4], 1.0f);
  EXPECT_FLOAT_EQ(s[1], 5.0f + l2);
  EXPECT_EQ(s[3], kNegInf);
  EXPECT_FLOAT_EQ(s[5], 2.0f + l2);
  std::vector<float> before = s;
  sf::sortformer_boost_topk(s.data(), 3, 2, 0, 2.0f);
  EXPECT_EQ(s, before);
}

// Twelve cache frames, speaker 0 active on 0–5 and speaker 1 on 6–11, compressed to ten slots of two
// speakers: quota 10/2 - 3 = 2, strong 1, weak 3, positive 1. Each active frame scores 2 ln .9 + ln 2;
// the recent boost lifts frames 10 and 11 (past the cache length), so speaker 1 keeps those, speaker 0 its
// first two (the boosts break ties toward earlier frames), and each speaker its three silence slots.
TEST(SortformerCompression, KeepsSpeakerOrderedFramesAndSilenceSlots) {
  sf::SortformerStreamConfig c;
  c.spkcache_len = 10;
  sf::SortformerStreamState st;
  st.spkcache_frames = 12;
  for (int32_t f = 0; f < 12; ++f) {
    st.spkcache_embs.push_back(static_cast<float>(f));
    st.spkcache_preds.push_back(f < 6 ? 0.9f : 0.1f);
    st.spkcache_preds.push_back(f < 6 ? 0.1f : 0.9f);
  }
  st.silence_mean = {-7.0f};
  sf::sortformer_select_spkcache(st, c, 2, 1);
  EXPECT_EQ(st.spkcache_frames, 10);
  EXPECT_EQ(st.compress_count, 1);
  EXPECT_EQ(st.spkcache_embs, (std::vector<float>{0, 1, -7, -7, -7, 10, 11, -7, -7, -7}));
  const std::vector<float> want_preds = {0.9f, 0.1f, 0.9f, 0.1f, 0, 0, 0, 0, 0, 0,
                                         0.1f, 0.9f, 0.1f, 0.9f, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(st.spkcache_preds, want_preds);
  // A speaker who never passes 0.5 keeps only its silence slots; unused slots are disabled.
  sf::SortformerStreamState quiet;
  quiet.spkcache_frames = 2;
  quiet.spkcache_embs = {1, 2};
  quiet.spkcache_preds = {0.9f, 0.1f, 0.9f, 0.1f};
  quiet.silence_mean = {0.5f};
  sf::sortformer_select_spkcache(quiet, c, 2, 1);
  EXPECT_EQ(quiet.spkcache_embs, (std::vector<float>{1, 2, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(quiet.spkcache_preds[4], 0.0f);
}

// The disabled marker lies beyond every candidate, so a cache longer than the marker never turns a real
// frame into a disabled slot.
TEST(SortformerCompression, LargeCacheKeepsRealFramesPastTheMarker) {
  sf::SortformerStreamConfig c;
  c.spkcache_len = 4;
  c.silence_frames_per_speaker = 0;
  c.recent_boost = 0.0f;
  c.disabled_index = 5;  // below S · (T + Z) = 8
  sf::SortformerStreamState st;
  st.spkcache_frames = 8;
  for (int32_t f = 0; f < 8; ++f) {
    st.spkcache_embs.push_back(static_cast<float>(f));
    st.spkcache_preds.push_back(f == 5 ? 0.95f : 0.1f);
  }
  st.silence_mean = {-1.0f};
  sf::sortformer_select_spkcache(st, c, 1, 1);
  EXPECT_EQ(st.spkcache_embs[0], 5.0f);
}

// ---- speaker turns

TEST(SortformerTurns, RunsAboveOneHalf) {
  struct Case {
    const char* what;
    std::vector<float> probs;
    int32_t T, S;
    std::vector<std::array<int64_t, 3>> want;  // start, end, speaker
  };
  const std::vector<Case> cases = {
      {"no speakers", {0.9f}, 1, 0, {}},
      {"no frames", {}, 0, 2, {}},
      {"always", {0.9f, 0.9f, 0.9f}, 3, 1, {{0, 240, 1}}},
      {"exactly one half", {0.5f, 0.6f}, 2, 1, {{80, 160, 1}}},
      {"frames 3 to 5", {0, 0, 0, 1, 1, 1, 0}, 7, 1, {{240, 480, 1}}},
      {"one gap", {1, 0, 1}, 3, 1, {{0, 80, 1}, {160, 240, 1}}},
      {"two speakers, grouped by speaker", {0.9f, 0.1f, 0.9f, 0.9f, 0.1f, 0.9f}, 3, 2, {{0, 160, 1}, {80, 240, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SpeakerTurnEntry> out(1);  // earlier contents stay
    sf::sortformer_activity_turns(c.probs.empty() ? nullptr : c.probs.data(), c.T, c.S, 80.0, out);
    ASSERT_EQ(out.size(), c.want.size() + 1);
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(out[i + 1].start_ms, c.want[i][0]);
      EXPECT_EQ(out[i + 1].end_ms, c.want[i][1]);
      EXPECT_EQ(out[i + 1].speaker, c.want[i][2]);
      EXPECT_TRUE(std::isnan(out[i + 1].confidence));
    }
  }
  std::vector<SpeakerTurnEntry> half;
  const float p[] = {1, 1, 0};
  sf::sortformer_activity_turns(p, 3, 1, 12.5, half);  // 25 ms rounds half away from zero
  ASSERT_EQ(half.size(), 1u);
  EXPECT_EQ(half[0].end_ms, 25);
}

// ---- graphs

// One post-norm transformer layer in plain C++: the graph must agree within 1e-4.
std::vector<float> reference_layer(const std::vector<std::vector<float>>& w, const std::vector<float>& x, int d, int H,
                                   int F, int T) {
  auto lin = [&](const std::vector<float>& W, const std::vector<float>& b, const std::vector<float>& in, int n_in,
                 int n_out) {
    std::vector<float> out(static_cast<size_t>(n_out) * T);
    for (int t = 0; t < T; ++t)
      for (int o = 0; o < n_out; ++o) {
        double acc = b[static_cast<size_t>(o)];
        for (int i = 0; i < n_in; ++i)
          acc += W[static_cast<size_t>(o * n_in + i)] * in[static_cast<size_t>(t * n_in + i)];
        out[static_cast<size_t>(t * n_out + o)] = static_cast<float>(acc);
      }
    return out;
  };
  auto norm = [&](std::vector<float> v, const std::vector<float>& g, const std::vector<float>& b) {
    return reference_layer_norm(std::move(v), d, g, b);
  };
  const std::vector<float> q = lin(w[2], w[3], x, d, d), k = lin(w[4], w[5], x, d, d), v = lin(w[6], w[7], x, d, d);
  const std::vector<float> a = reference_attention(q, k, v, d, H);
  std::vector<float> y = lin(w[8], w[9], a, d, d);
  for (size_t i = 0; i < y.size(); ++i) y[i] += x[i];
  y = norm(y, w[0], w[1]);
  std::vector<float> z = lin(w[12], w[13], y, d, F);
  for (float& e : z) e = std::max(e, 0.0f);
  z = lin(w[14], w[15], z, F, d);
  for (size_t i = 0; i < z.size(); ++i) z[i] += y[i];
  return norm(z, w[10], w[11]);
}

// Small shapes, and the real head width of 24 with column counts off, on and past the padding blocks.
class SortformerLayerShapes : public ::testing::TestWithParam<std::array<int, 3>> {};

TEST_P(SortformerLayerShapes, TransformerLayerMatchesPlainReference) {
  const int d = GetParam()[0], H = GetParam()[1], T = GetParam()[2], F = 12;
  ggml_init_params ip{64 * 1024 * 1024, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  ASSERT_NE(ctx, nullptr);
  sf::SortformerBlockTensors b;
  ggml_tensor** slots[] = {&b.norm1_w, &b.norm1_b, &b.q_w,      &b.q_b,     &b.k_w,     &b.k_b,
                           &b.v_w,     &b.v_b,     &b.out_w,    &b.out_b,   &b.norm2_w, &b.norm2_b,
                           &b.ff_in_w, &b.ff_in_b, &b.ff_out_w, &b.ff_out_b};
  const std::vector<std::vector<int64_t>> shapes = {{d},    {d}, {d, d}, {d}, {d, d}, {d}, {d, d}, {d},
                                                    {d, d}, {d}, {d},    {d}, {d, F}, {F}, {F, d}, {d}};
  std::vector<std::vector<float>> values;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const auto& sh = shapes[i];
    ggml_tensor* t = sh.size() == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, sh[0])
                                    : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, sh[0], sh[1]);
    values.push_back(vory::testing::random_floats(static_cast<size_t>(ggml_nelements(t)), 40 + i, 0.5f));
    if (i == 0 || i == 10)
      for (float& v : values.back()) v += 1.0f;
    std::memcpy(t->data, values.back().data(), values.back().size() * sizeof(float));
    *slots[i] = t;
  }
  const std::vector<float> x = vory::testing::random_floats(static_cast<size_t>(d * T), 7, 1.0f);
  ggml_tensor* xt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T);
  std::memcpy(xt->data, x.data(), x.size() * sizeof(float));
  ggml_tensor* y = sf::sortformer_transformer_layer(ctx, b, xt, d, H, T);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, 1), GGML_STATUS_SUCCESS);
  const std::vector<float> want = reference_layer(values, x, d, H, F, T);
  const float* got = static_cast<const float*>(y->data);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4f) << i;
  ggml_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(SortformerGraph, SortformerLayerShapes,
                         ::testing::Values(std::array<int, 3>{8, 2, 5}, std::array<int, 3>{48, 2, 16},
                                           std::array<int, 3>{48, 2, 37}));

TEST(SortformerGraph, RelativePositionTableRunsFromPlusCentreDown) {
  std::vector<float> t;
  sf::sortformer_rel_pos_table(t, 5, 4);
  ASSERT_EQ(t.size(), 20u);
  // Row 0 is relative position +2, row 4 is -2; column 0 is sin at frequency 1, column 3 cos at 1/100.
  EXPECT_NEAR(t[0], std::sin(2.0f), 1e-6f);
  EXPECT_NEAR(t[4 * 4], std::sin(-2.0f), 1e-6f);
  EXPECT_NEAR(t[2 * 4 + 1], 1.0f, 1e-6f);
  EXPECT_NEAR(t[3], std::cos(0.02f), 1e-6f);
}

// ---- whole runs through the diarize interface

struct Diarizer {
  TempDir dir;
  LoadedModel m;
  transcribe_diarize_session* s = nullptr;
  explicit Diarizer(const TinySortformer& t) {
    vory::testing::sortformer_builder(t).write(dir / "sf.gguf");
    EXPECT_EQ(load(dir / "sf.gguf", m), TRANSCRIBE_OK);
    transcribe_diarize_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 2;
    EXPECT_EQ(transcribe_diarize_session_init(m.m, &p, &s), TRANSCRIBE_OK);
  }
  ~Diarizer() { transcribe_diarize_session_free(s); }
  transcribe_status run(const std::vector<float>& pcm, const void* ext = nullptr) {
    transcribe_diarize_params p{};
    p.struct_size = sizeof p;
    p.ext = ext;
    return transcribe_diarize_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  }
  transcribe_diarize_result info() {
    transcribe_diarize_result r{};
    r.struct_size = sizeof r;
    EXPECT_EQ(transcribe_diarize_result_info(s, &r), TRANSCRIBE_OK);
    return r;
  }
  std::vector<float> probs() {
    const transcribe_diarize_result r = info();
    const float* p = transcribe_diarize_probs(s);
    return p == nullptr ? std::vector<float>{} : std::vector<float>(p, p + r.n_frames * r.n_speakers);
  }
};

std::vector<float> tone(int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] =
        0.3f * std::sin(0.05f * static_cast<float>(i)) + 0.01f * std::sin(0.71f * static_cast<float>(i * i % 977));
  return v;
}

TEST(SortformerRun, PinnedSpeakersGiveKnownProbabilitiesOnAn80MsGrid) {
  TinySortformer t;
  t.pinned = {1, -1, 0, 0};
  Diarizer dz(t);
  ASSERT_NE(dz.s, nullptr);
  ASSERT_EQ(dz.run(tone(32000)), TRANSCRIBE_OK);  // two seconds: 200 mel frames, 25 output frames
  const transcribe_diarize_result r = dz.info();
  EXPECT_EQ(r.n_frames, 25);
  EXPECT_EQ(r.n_speakers, 4);
  EXPECT_DOUBLE_EQ(r.frame_hop_ms, 80.0);
  const std::vector<float> p = dz.probs();
  ASSERT_EQ(p.size(), 100u);
  for (int f = 0; f < r.n_frames; ++f) {
    EXPECT_GT(p[static_cast<size_t>(f * 4)], 0.999f) << f;
    EXPECT_LT(p[static_cast<size_t>(f * 4 + 1)], 0.001f) << f;
    for (int sp = 2; sp < 4; ++sp) {
      EXPECT_TRUE(std::isfinite(p[static_cast<size_t>(f * 4 + sp)]));
      EXPECT_GT(p[static_cast<size_t>(f * 4 + sp)], 0.0f);
      EXPECT_LT(p[static_cast<size_t>(f * 4 + sp)], 1.0f);
    }
  }
  // Runs are independent: the same audio again gives the same numbers, whatever ran in between.
  ASSERT_EQ(dz.run(tone(9000)), TRANSCRIBE_OK);
  ASSERT_EQ(dz.run(tone(32000)), TRANSCRIBE_OK);
  EXPECT_EQ(dz.probs(), p);
}

TEST(SortformerRun, FrameCountEdgesAndLatencyModes) {
  Diarizer dz(TinySortformer{});
  // 33 mel frames with factor 8 round up to 5 output frames.
  ASSERT_EQ(dz.run(tone(32 * 160 + 1)), TRANSCRIBE_OK);
  EXPECT_EQ(dz.info().n_frames, 5);
  ASSERT_EQ(dz.run({}), TRANSCRIBE_OK);
  EXPECT_EQ(dz.info().n_frames, 0);
  EXPECT_EQ(transcribe_diarize_probs(dz.s), nullptr);
  uint8_t ext[24] = {};
  transcribe_session_params_init(ext);
  const uint32_t tag = TRANSCRIBE_TAG('S', 'F', 'D', 'R');
  std::memcpy(ext + 8, &tag, 4);
  for (uint32_t mode : {1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    std::memcpy(ext + 16, &mode, 4);
    ASSERT_EQ(dz.run(tone(48000), ext), TRANSCRIBE_OK);
    EXPECT_EQ(dz.info().n_frames, 38);
  }
  const uint32_t bad = 4;
  std::memcpy(ext + 16, &bad, 4);
  EXPECT_EQ(dz.run(tone(1600), ext), TRANSCRIBE_ERR_INVALID_ARG);
  std::vector<float> nan = tone(1600);
  nan[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(dz.run(nan), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(transcribe_diarize_run(nullptr, nan.data(), 1, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_diarize_result small{};
  small.struct_size = 16;
  EXPECT_EQ(transcribe_diarize_result_info(dz.s, &small), TRANSCRIBE_ERR_STRUCT_SIZE);
}

// The speaker-cache compression is dumped after the chunk's scope has closed: under its own names, not
// glued to the chunk prefix.
TEST(SortformerRun, CompressionDumpsCarryTheirOwnNames) {
  TempDir dumps;
  Diarizer dz(TinySortformer{});
  uint8_t ext[24] = {};
  transcribe_session_params_init(ext);
  const uint32_t tag = TRANSCRIBE_TAG('S', 'F', 'D', 'R'), mode = 2;
  std::memcpy(ext + 8, &tag, 4);
  std::memcpy(ext + 16, &mode, 4);
  {
    ScopedEnv dir("TRANSCRIBE_DUMP_DIR", dumps.path().c_str());
    ScopedEnv compress("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "1");
    dump_reset_for_testing();
    testing::internal::CaptureStderr();  // the dumping line
    ASSERT_EQ(dz.run(tone(16000 * 20), ext), TRANSCRIBE_OK);
    testing::internal::GetCapturedStderr();
  }
  dump_reset_for_testing();
  dump_init_from_env();
  ASSERT_FALSE(dump_enabled());
  std::vector<std::string> compress;
  for (const auto& e : std::filesystem::directory_iterator(dumps.path())) {
    const std::string name = e.path().filename().string();
    if (name.find("compress.") != std::string::npos) compress.push_back(name);
  }
  ASSERT_FALSE(compress.empty());
  for (const std::string& name : compress) EXPECT_EQ(name.rfind("compress.", 0), 0u) << name;
  EXPECT_TRUE(std::filesystem::exists(dumps / "compress.000.input_preds.f32"));
}

TEST(SortformerRun, StreamOverridesChangeChunkingNotTheRunsContract) {
  Diarizer dz(TinySortformer{});
  // One long chunk and chunks of one frame must both cover every output frame.
  for (const char* chunk : {"1", "400"}) {
    SCOPED_TRACE(chunk);
    ScopedEnv env("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", chunk);
    ASSERT_EQ(dz.run(tone(16000)), TRANSCRIBE_OK);
    EXPECT_EQ(dz.info().n_frames, 13);
  }
  ScopedEnv aligned_rc("TRANSCRIBE_SORTFORMER_STREAM_RC", "0");
  ScopedEnv aligned_lc("TRANSCRIBE_SORTFORMER_STREAM_LC", "0");
  ASSERT_EQ(dz.run(tone(16000)), TRANSCRIBE_OK);
  EXPECT_EQ(dz.info().n_frames, 13);
}

struct AbortAfter {
  int polls = 0;
  int limit = 0;
  static bool cb(void* u) {
    auto* a = static_cast<AbortAfter*>(u);
    return ++a->polls >= a->limit;
  }
};

TEST(SortformerRun, AbortAtEachPollReturns13AndTheSessionStaysUsable) {
  Diarizer dz(TinySortformer{});
  const std::vector<float> pcm = tone(16000);  // 100 mel frames, four chunks of 32
  ASSERT_EQ(dz.run(pcm), TRANSCRIBE_OK);
  const std::vector<float> clean = dz.probs();
  // Poll 1 is the run's own, polls 2 to 5 are the chunks'.
  for (int limit = 1; limit <= 5; ++limit) {
    SCOPED_TRACE(limit);
    AbortAfter a{0, limit};
    transcribe_diarize_session_set_abort(dz.s, &AbortAfter::cb, &a);
    EXPECT_EQ(dz.run(pcm), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(dz.info().n_frames, 0);
    transcribe_diarize_session_set_abort(dz.s, nullptr, nullptr);
    ASSERT_EQ(dz.run(pcm), TRANSCRIBE_OK);
    EXPECT_EQ(dz.probs(), clean);
  }
}

// The stream walk itself keeps what the chunks before an abort produced.
TEST(SortformerRun, StreamInferKeepsOutputOfChunksBeforeAnAbort) {
  Diarizer dz(TinySortformer{});
  auto* m = static_cast<sf::SortformerModel*>(dz.m.m);
  auto* s = static_cast<sf::SortformerSession*>(dz.s);
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  const std::vector<float> pcm = tone(16000);
  ASSERT_EQ(m->mel.compute(pcm.data(), static_cast<int64_t>(pcm.size()), mel, mels, frames), TRANSCRIBE_OK);
  sf::SortformerStreamConfig cfg;
  sf::sortformer_stream_config(cfg, m->params.hp, 0);
  std::vector<ggml_backend_t> b = m->weights.backends.backends;
  if (s->sched == nullptr) s->sched = session_sched_new(s, b, sf::kGraphNodes);
  ASSERT_NE(s->sched, nullptr);
  AbortAfter a{0, 3};
  s->abort_callback = &AbortAfter::cb;
  s->abort_user_data = &a;
  EXPECT_EQ(sf::sortformer_stream_infer(s->stream, m->params, m->backend_name.c_str(), s->sched, 1, cfg, mel.data(),
                                        mels, frames, s),
            TRANSCRIBE_ERR_ABORTED);
  // Chunks of 4 frames with one frame of context each side: the first emits 4, the second 4.
  EXPECT_EQ(s->stream.out_frames, 8);
  s->abort_callback = nullptr;
  cfg.first_chunk_mel_frames = 32;
  EXPECT_EQ(sf::sortformer_stream_infer(s->stream, m->params, m->backend_name.c_str(), s->sched, 1, cfg, mel.data(),
                                        mels, frames, s),
            TRANSCRIBE_ERR_INVALID_ARG);  // aligned chunks with context
  cfg.left_context = cfg.right_context = 0;
  cfg.mel_overlap_frames = 16;
  cfg.drop_frames = 2;
  ASSERT_EQ(sf::sortformer_stream_infer(s->stream, m->params, m->backend_name.c_str(), s->sched, 1, cfg, mel.data(),
                                        mels, frames, s),
            TRANSCRIBE_OK);
  // First chunk 32 mel frames (4 out); later chunks of 32 new frames start 16 earlier and drop 2: 4 each, and
  // the last, with 4 new frames plus 16 of overlap, 3 pre-encoded frames less 2.
  EXPECT_EQ(s->stream.out_frames, 4 + 4 + 4 + 1);
  s->release_run_state();
}

TEST(SortformerRun, SessionNeedsTheDiarizeRole) {
  TempDir dir;
  vory::testing::TinyParakeet pk;
  vory::testing::parakeet_builder(pk).write(dir / "pk.gguf");
  LoadedModel m;
  ASSERT_EQ(load(dir / "pk.gguf", m), TRANSCRIBE_OK);
  transcribe_diarize_session* s = nullptr;
  EXPECT_EQ(transcribe_diarize_session_init(m.m, nullptr, &s), TRANSCRIBE_ERR_WRONG_ROLE);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(transcribe_diarize_session_init(nullptr, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG);
}

// ---- parakeet with an embedded diarizer

struct MultitalkerCase {
  TempDir dir;
  LoadedModel m;
  transcribe_session* s = nullptr;
  explicit MultitalkerCase(const vory::testing::TinyParakeet& pk) {
    GgufBuilder b = vory::testing::parakeet_builder(pk);
    if (pk.style == "chunked_limited") vory::testing::parakeet_cache_aware_keys(b, pk);
    b.write(dir / "pk.gguf");
    EXPECT_EQ(load(dir / "pk.gguf", m), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    if (m.m != nullptr) {
      EXPECT_EQ(transcribe_session_init(m.m, &sp, &s), TRANSCRIBE_OK);
    }
  }
  ~MultitalkerCase() { transcribe_session_free(s); }
  transcribe_status run(int32_t diarize, int32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO) {
    transcribe_run_params p = default_run_params();
    p.diarize = diarize;
    p.timestamps = timestamps;
    const std::vector<float> pcm = tone(16000);
    return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  }
};  // Runs `check` over a case of `spec` in each multitalker mode: the default (gather) and "masked".
void in_both_modes(const vory::testing::TinyParakeet& spec, const std::function<void(MultitalkerCase&)>& check) {
  for (const char* mode : {static_cast<const char*>(nullptr), "masked"}) {
    SCOPED_TRACE(mode != nullptr ? mode : "gather");
    ScopedEnv env("TRANSCRIBE_MULTITALKER_MODE", mode);
    MultitalkerCase c(spec);
    ASSERT_NE(c.s, nullptr);
    check(c);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

vory::testing::TinyParakeet multitalker_model() {
  vory::testing::TinyParakeet pk;
  pk.head = "ctc";
  pk.favour_token = true;
  pk.speaker = true;
  pk.diarizer = {1, -1, 1, -1};
  return pk;
}

TEST(ParakeetMultitalker, LoadsTheEmbeddedDiarizer) {
  MultitalkerCase c(multitalker_model());
  ASSERT_NE(c.m.m, nullptr);
  EXPECT_TRUE(transcribe_model_supports(c.m.m, TRANSCRIBE_FEATURE_DIARIZATION));
  const auto* pm = static_cast<const parakeet::Model*>(c.m.m);
  ASSERT_NE(pm->diarizer, nullptr);
  EXPECT_EQ(pm->diarizer->hp.max_speakers, 4);
  EXPECT_NE(pm->diarizer->pre_encode.blocks[0].bn_scale, nullptr);
  vory::testing::TinyParakeet plain;
  MultitalkerCase p(plain);
  EXPECT_FALSE(transcribe_model_supports(p.m.m, TRANSCRIBE_FEATURE_DIARIZATION));
}

TEST(ParakeetMultitalker, DiarizeOnGivesSpeakerSegmentsInStartOrderAndTurnsInBothModes) {
  in_both_modes(multitalker_model(), [](MultitalkerCase& c) {
    ASSERT_EQ(c.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_result_segment_count(c.s), 2);
    int64_t last_start = -1;
    for (int32_t i = 0; i < 2; ++i) {
      transcribe_segment_info seg;
      transcribe_capabilities_init(&seg);
      ASSERT_EQ(transcribe_result_segment(c.s, i, &seg), TRANSCRIBE_OK);
      EXPECT_EQ(seg.speaker, i == 0 ? 1 : 3);
      EXPECT_GE(seg.start_ms, last_start);
      last_start = seg.start_ms;
      EXPECT_STREQ(seg.text, "the");
    }
    EXPECT_STREQ(transcribe_result_text(c.s), "the the");
    ASSERT_EQ(transcribe_result_speaker_turn_count(c.s), 2);
    for (int32_t i = 0; i < 2; ++i) {
      transcribe_speaker_turn_info t;
      transcribe_info32_init(&t);
      ASSERT_EQ(transcribe_result_speaker_turn(c.s, i, &t), TRANSCRIBE_OK);
      EXPECT_EQ(t.speaker, i == 0 ? 1 : 3);
      EXPECT_EQ(t.start_ms, 0);
      EXPECT_EQ(t.end_ms, 13 * 80);  // 100 mel frames: 13 diarizer frames of 80 ms
      EXPECT_TRUE(std::isnan(t.confidence));
    }
    // Segment granularity drops tokens and words but keeps the speakers.
    ASSERT_EQ(c.run(TRANSCRIBE_CONTROL_ON, TRANSCRIBE_TIMESTAMPS_SEGMENT), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_result_token_count(c.s), 0);
    EXPECT_EQ(transcribe_result_word_count(c.s), 0);
    EXPECT_EQ(transcribe_result_segment_count(c.s), 2);
    // Without diarize ON the run is single-speaker.
    ASSERT_EQ(c.run(TRANSCRIBE_CONTROL_DEFAULT), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_result_speaker_turn_count(c.s), 0);
    EXPECT_STREQ(transcribe_result_text(c.s), "the");
  });
}

// Batches stay single-speaker: diarize ON is reported, not ignored in silence.
TEST(ParakeetMultitalker, DiarizeOnInABatchWarnsAndDecodesSingleSpeaker) {
  MultitalkerCase c(multitalker_model());
  ASSERT_NE(c.s, nullptr);
  LogCapture logs;
  transcribe_run_params p = default_run_params();
  p.diarize = TRANSCRIBE_CONTROL_ON;
  const std::vector<float> pcm = tone(16000);
  const float* items[2] = {pcm.data(), pcm.data()};
  const int32_t counts[2] = {16000, 16000};
  ASSERT_EQ(transcribe_run_batch(c.s, items, counts, 2, &p), TRANSCRIBE_OK);
  EXPECT_TRUE(logs.contains_at(2, "parakeet: diarize=ON is not yet supported in transcribe_run_batch"));
  for (int32_t i = 0; i < 2; ++i) EXPECT_STREQ(transcribe_batch_result_text(c.s, i), "the");
}

TEST(ParakeetMultitalker, NoActiveSpeakerGivesAnEmptyResultAndGatherNeedsASpeakerKernel) {
  vory::testing::TinyParakeet quiet = multitalker_model();
  quiet.diarizer = {-1, -1};
  MultitalkerCase q(quiet);
  ASSERT_EQ(q.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_result_segment_count(q.s), 0);
  EXPECT_EQ(transcribe_result_speaker_turn_count(q.s), 0);
  EXPECT_STREQ(transcribe_result_text(q.s), "");
  vory::testing::TinyParakeet no_kernel = multitalker_model();
  no_kernel.speaker = false;
  MultitalkerCase n(no_kernel);
  LogCapture log;
  EXPECT_EQ(n.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(log.contains("speaker supervision requested but model has no spk kernel"));
  ScopedEnv masked("TRANSCRIBE_MULTITALKER_MODE", "masked");
  EXPECT_EQ(n.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_result_segment_count(n.s), 2);
}

// A cache-aware RNN-T model whose head emits token 1 at every step (ten symbols a frame): its transcript
// counts the encoder frames each speaker was transcribed over.
vory::testing::TinyParakeet streaming_multitalker_model() {
  vory::testing::TinyParakeet pk = multitalker_model();
  pk.head = "rnnt";
  pk.style = "chunked_limited";
  pk.left = 4;
  pk.right = 1;
  return pk;
}

struct SpeakerView {
  int32_t speaker = 0;
  std::string text;
  int64_t start = 0, end = 0;
  std::vector<int64_t> token_starts;
};

std::vector<SpeakerView> speaker_views(const transcribe_session* s) {
  std::vector<SpeakerView> out;
  for (int32_t i = 0; i < transcribe_result_segment_count(s); ++i) {
    transcribe_segment_info seg;
    transcribe_capabilities_init(&seg);
    EXPECT_EQ(transcribe_result_segment(s, i, &seg), TRANSCRIBE_OK);
    SpeakerView v{seg.speaker, seg.text, seg.start_ms, seg.end_ms, {}};
    for (int32_t k = 0; k < seg.n_tokens; ++k) {
      transcribe_token_info t;
      transcribe_segment_init(&t);
      EXPECT_EQ(transcribe_result_token(s, seg.first_token + k, &t), TRANSCRIBE_OK);
      v.token_starts.push_back(t.start_ms);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Both strategies see the same kept frames: offline keeps a window of R + 1 frames where the speaker talks
// in it or the one before, the stream advances the speaker's stream over the same chunks.
TEST(ParakeetMultitalker, StreamingStrategyAgreesWithTheOfflineOneInBothModes) {
  in_both_modes(streaming_multitalker_model(), [](MultitalkerCase& c) {
    ASSERT_TRUE(parakeet::multitalker_can_stream(static_cast<const parakeet::Model*>(c.m.m)));
    ASSERT_EQ(c.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_OK);
    const std::vector<SpeakerView> streamed = speaker_views(c.s);
    std::vector<SpeakerView> offline;
    {
      ScopedEnv off("TRANSCRIBE_MULTITALKER_OFFLINE", "");
      ASSERT_EQ(c.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_OK);
      offline = speaker_views(c.s);
    }
    ASSERT_EQ(streamed.size(), 2u);
    ASSERT_EQ(offline.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(streamed[i].speaker, i == 0 ? 1 : 3);
      EXPECT_EQ(streamed[i].speaker, offline[i].speaker);
      EXPECT_EQ(streamed[i].start, offline[i].start);
      EXPECT_FALSE(streamed[i].text.empty());
      EXPECT_EQ(streamed[i].text.substr(0, 3), "the");
    }
    ASSERT_EQ(transcribe_result_speaker_turn_count(c.s), 2);
  });
}

// A speaker who talks in a few chunks only: the stream transcribes those chunks and the one after each, and
// its tokens sit at those chunks on the clip's timeline, as the offline pass over the kept frames puts them.
TEST(ParakeetMultitalker, StreamingStrategyFollowsEachSpeakersTalk) {
  MultitalkerCase c(streaming_multitalker_model());
  ASSERT_NE(c.s, nullptr);
  auto* s = static_cast<parakeet::Session*>(c.s);
  const auto* m = static_cast<const parakeet::Model*>(c.m.m);
  const std::vector<float> pcm = tone(16000);  // 100 mel frames: 13 encoder frames, chunks of 2
  parakeet::SpeakerActivity act;
  act.frames = 13;
  act.speakers = 2;
  act.frame_ms = 80.0;
  act.p.assign(static_cast<size_t>(act.frames * act.speakers), 0.0f);
  for (int32_t f = 0; f < 2; ++f) act.p[static_cast<size_t>(f * 2)] = 0.9f;       // speaker 0: chunk 0
  for (int32_t f = 8; f < 10; ++f) act.p[static_cast<size_t>(f * 2 + 1)] = 0.9f;  // speaker 1: chunk 4
  act.active = {0, 1};
  for (const bool gather : {true, false}) {
    SCOPED_TRACE(gather ? "gather" : "masked");
    std::vector<parakeet::SpeakerResult> streamed, offline;
    parakeet::MultitalkerTimes times;
    const size_t own_records = s->records.size();
    ASSERT_EQ(parakeet::multitalker_stream(s, m, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr, act, gather,
                                           streamed, times),
              TRANSCRIBE_OK);
    ASSERT_EQ(streamed.size(), 2u);
    // The session's own decoded records are its own again.
    EXPECT_EQ(s->records.size(), own_records);
    // Speaker 0 is transcribed over chunks 0 and 1 (frames 0..3), speaker 1 over chunks 4 and 5 (8..11).
    const std::pair<int64_t, int64_t> spans[2] = {{0, 4 * 80}, {8 * 80, 12 * 80}};
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(streamed[k].speaker, static_cast<int32_t>(k));
      ASSERT_FALSE(streamed[k].tokens.empty());
      for (const TokenEntry& t : streamed[k].tokens) {
        EXPECT_GE(t.start_ms, spans[k].first);
        EXPECT_LT(t.start_ms, spans[k].second);
      }
      EXPECT_EQ(streamed[k].tokens.front().start_ms, spans[k].first);
      EXPECT_EQ(streamed[k].tokens.back().start_ms, spans[k].second - 80);
    }
    if (!gather) continue;
    ASSERT_EQ(parakeet::multitalker_offline(s, m, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr, act, gather,
                                            offline, times),
              TRANSCRIBE_OK);
    ASSERT_EQ(offline.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      ASSERT_EQ(offline[k].tokens.size(), streamed[k].tokens.size());
      for (size_t i = 0; i < offline[k].tokens.size(); ++i) {
        EXPECT_EQ(offline[k].tokens[i].start_ms, streamed[k].tokens[i].start_ms) << k << " " << i;
      }
    }
  }
}

// An abort at each poll of a streaming run (before the run, in the diarizer's chunks, in the speakers' chunks)
// ends it with 13 and no result; the session then runs as before.
TEST(ParakeetMultitalker, AnAbortAtEachPollOfAStreamingRunKeepsTheSessionUsable) {
  MultitalkerCase c(streaming_multitalker_model());
  ASSERT_NE(c.s, nullptr);
  ASSERT_EQ(c.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_OK);
  const std::vector<SpeakerView> want = speaker_views(c.s);
  AbortCounter poll;
  poll.install(c.s);
  int aborted = 0;
  for (poll.at = 1; poll.at < 100; ++poll.at) {
    poll.calls = 0;
    const int st = c.run(TRANSCRIBE_CONTROL_ON);
    if (st == TRANSCRIBE_OK) break;
    ASSERT_EQ(st, TRANSCRIBE_ERR_ABORTED) << poll.at;
    EXPECT_EQ(transcribe_result_segment_count(c.s), 0) << poll.at;
    ++aborted;
  }
  EXPECT_GT(aborted, 3);  // the run's own poll, the diarizer's chunks and the speakers' chunks
  transcribe_session_set_abort(c.s, nullptr, nullptr);
  ASSERT_EQ(c.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_OK);
  const std::vector<SpeakerView> again = speaker_views(c.s);
  ASSERT_EQ(again.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(again[i].text, want[i].text);
    EXPECT_EQ(again[i].token_starts, want[i].token_starts);
  }
}

}  // namespace
}  // namespace transcribe::test
