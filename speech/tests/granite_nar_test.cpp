// The granite_speech_nar family: its refusals at load, the context figures, the stacked front end, the encoder,
// projector and one-pass decoder against plain loops, the window tokens and slot collapse, and runs through the
// library with scripted heads, the context limit, short audio, aborts and two sessions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "arch/granite_nar/granite_nar.h"
#include "ggml-cpu.h"
#include "granite_reference.h"
#include "test_support.h"
#include "vory/testing/granite_model_builders.h"

namespace transcribe::test {
namespace {

using granite_nar::GraniteNarHParams;
using granite_nar::GraniteNarModel;
using granite_nar::GraniteNarSession;
using granite_nar::GraniteNarWeights;
using vory::testing::granite_nar_builder;
using vory::testing::kGraniteAllBlank;
using vory::testing::kTinyGraniteEos;
using vory::testing::kTinyGraniteHi;
using vory::testing::TinyGraniteNar;
namespace gn = granite_names;
namespace ref = granite_ref;

struct Loaded : FamilySession<GraniteNarModel, GraniteNarSession> {};

int load(const TempDir& dir, const TinyGraniteNar& s, Loaded& out, int32_t n_ctx = 0,
         const std::function<void(GgufBuilder&)>& edit = {}) {
  GgufBuilder b = granite_nar_builder(s);
  if (edit) edit(b);
  return load_session(dir / "gn.gguf", b, out, 2, 0, n_ctx);
}

std::vector<float> speechlike(int32_t n, uint32_t seed = 5) { return sweep(n, seed); }

transcribe_status run(Loaded& l, const std::vector<float>& pcm) { return run_status(l.session, pcm); }

// ---- loading ----

TEST(GraniteNarLoad, LoadsWithItsCapabilitiesAndContextFigures) {
  struct Case {
    int32_t block, rate, positions;
    int64_t max_audio_ms;
    double ms_per_token;
  };
  // 15 / 5 at 4096 positions: 1280 windows of 15 encoder frames, 6.4 minutes; 256 positions leave no room.
  for (const Case& c : {Case{15, 5, 4096, 384000, 100.0}, Case{15, 5, 256, 0, 100.0}, Case{6, 2, 1024, 30720, 40.0}}) {
    SCOPED_TRACE(c.positions);
    TinyGraniteNar s;
    s.block = c.block;
    s.rate = c.rate;
    s.max_positions = c.positions;
    LoadedInDir<Loaded> l(s);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    transcribe_capabilities caps;
    ASSERT_EQ(read_capabilities(l.model, caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms);
    EXPECT_EQ(caps.translate, 0);
    const auto& b = l.m().decoder_budget;
    EXPECT_TRUE(b.present);
    EXPECT_EQ(b.max_context, c.positions);
    EXPECT_EQ(b.prompt_tokens, 0);
    EXPECT_EQ(b.reserve_tokens, 256);
    EXPECT_DOUBLE_EQ(b.ms_per_token, c.ms_per_token);
    EXPECT_EQ(b.kv_values_per_token, 1 * 8 * 2 * 2);
    EXPECT_EQ(l.m().variant, "granite-speech-nar");
    EXPECT_EQ(l.m().hp.eos_id, kTinyGraniteEos);
    for (const auto& blk : l.m().w.blocks) ASSERT_NE(blk.bn_scale, nullptr);
  }
  LoadedInDir<Loaded> named(TinyGraniteNar{}, 0, [](GgufBuilder& b) { b.set_string("stt.variant", "nar-x"); });
  ASSERT_EQ(named.status, TRANSCRIBE_OK);
  EXPECT_EQ(named.m().variant, "nar-x");
}

TEST(GraniteNarLoad, SessionTakesNCtxOnlyFromAFullRecord) {
  LoadedInDir<Loaded> l(TinyGraniteNar{}, 300);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.s().n_ctx, 300);
  EXPECT_EQ(granite_nar::granite_nar_context_limit(&l.s(), l.m().hp), 300);
  const transcribe_session_params sp = session_record_before_n_ctx(300);
  {
    ExtraSession old(l.model, sp);
    ASSERT_EQ(old.status, TRANSCRIBE_OK);
    auto* s = static_cast<GraniteNarSession*>(old.session);
    EXPECT_EQ(s->n_ctx, 0);
    EXPECT_EQ(granite_nar::granite_nar_context_limit(s, l.m().hp), 1024);
  }
  // Another family's model is refused without a session.
  transcribe_session* none = nullptr;
  EXPECT_EQ(granite_nar::granite_nar_init_context(nullptr, &sp, &none), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(none, nullptr);
}

TEST(GraniteNarLoad, RefusesBadKeysWithTheirMessages) {
  TempDir dir;
  auto valid = [] { return granite_nar_builder(TinyGraniteNar{}); };
  std::vector<FileEdit> edits;
  const char* numbers[] = {"encoder.n_layers",
                           "encoder.hidden",
                           "encoder.n_heads",
                           "encoder.head_dim",
                           "encoder.input_dim",
                           "encoder.output_dim",
                           "encoder.bpe_output_dim",
                           "encoder.bpe_pool_window",
                           "encoder.self_cond_layer",
                           "encoder.feedforward_mult",
                           "encoder.conv_kernel_size",
                           "encoder.conv_expansion",
                           "encoder.max_pos_emb",
                           "encoder.context_size",
                           "projector.n_layers",
                           "projector.hidden",
                           "projector.mlp_ratio",
                           "projector.n_heads",
                           "projector.encoder_dim",
                           "projector.num_encoder_layers",
                           "projector.block_size",
                           "projector.downsample_rate",
                           "projector.llm_dim",
                           "projector.layernorm_eps",
                           "text.n_layers",
                           "text.hidden",
                           "text.intermediate",
                           "text.n_heads",
                           "text.n_kv_heads",
                           "text.head_dim",
                           "text.hidden_act",
                           "text.rms_norm_eps",
                           "text.rope_theta",
                           "text.max_position_embeddings",
                           "text.vocab_size",
                           "text.embedding_multiplier",
                           "text.logits_scaling",
                           "text.attention_multiplier",
                           "text.residual_multiplier",
                           "text.bos_id",
                           "text.eos_id",
                           "text.pad_id"};
  std::vector<std::string> required;
  for (const char* k : numbers) required.push_back(std::string("stt.granite_nar.") + k);
  for (const char* k : {"type", "sample_rate", "num_mels", "n_fft", "win_length", "hop_length", "window", "normalize"})
    required.push_back(std::string("stt.frontend.") + k);
  // Every one of them is a number or a text; a boolean is neither.
  add_required_key_edits(edits, "granite_nar", required, [](const std::string& k) { return key_bool(k, true); });
  add_mistyped_optional_key_edits(
      edits, "granite_nar",
      {"stt.granite_nar.projector.attn_bias", "stt.granite_nar.projector.mlp_bias",
       "stt.granite_nar.scale_projected_embeddings", "stt.granite_nar.text.tie_word_embeddings",
       "stt.frontend.pad_mode", "stt.frontend.mel_norm"});
  const std::vector<FileEdit> checks = {
      {"indices as u32", [](GgufBuilder& b) { b.set_array_u32("stt.granite_nar.encoder.layer_indices", {1}); },
       "granite_nar: encoder.layer_indices wrong type"},
      {"indices as text", [](GgufBuilder& b) { b.set_array_string("stt.granite_nar.encoder.layer_indices", {"1"}); },
       "granite_nar: encoder.layer_indices wrong type"},
      {"chars", key_u32("stt.granite_nar.ctc_chars", 1), "granite_nar: ctc_chars wrong type"},
      {"capture count", key_u32("stt.granite_nar.projector.num_encoder_layers", 3),
       "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
      {"llm width", key_u32("stt.granite_nar.projector.llm_dim", 24),
       "granite_nar: dec_hidden (16) != prj_llm_dim (24)"},
      {"zero heads", key_u32("stt.granite_nar.encoder.n_heads", 0), "granite_nar: encoder sizes must be positive"},
      {"wrapped hidden", key_u32("stt.granite_nar.encoder.hidden", 0x80000000u),
       "granite_nar: encoder sizes must be positive"},
      {"projector heads", key_u32("stt.granite_nar.projector.n_heads", 0),
       "granite_nar: projector sizes must be positive"},
      {"kv heads", key_u32("stt.granite_nar.text.n_kv_heads", 0), "granite_nar: decoder sizes must be positive"},
      // Refused at load beyond the reader's own checks, each with the fault it prevents.
      {"empty indices",
       [](GgufBuilder& b) {
         b.set_array_i32("stt.granite_nar.encoder.layer_indices", {});
         b.set_u32("stt.granite_nar.projector.num_encoder_layers", 0);
       },
       "granite_nar: encoder.layer_indices is empty; the projector would have no input"},
      {"ragged window", key_u32("stt.granite_nar.projector.block_size", 5),
       "granite_nar: projector.block_size (5) must be a positive multiple of projector.downsample_rate (2)"},
      {"zero rate", key_u32("stt.granite_nar.projector.downsample_rate", 0),
       "granite_nar: projector.block_size (6) must be a positive multiple of projector.downsample_rate (0)"},
      {"capture width", key_u32("stt.granite_nar.projector.encoder_dim", 8),
       "granite_nar: projector.encoder_dim (8) != encoder.hidden (16)"},
      {"input dim", key_u32("stt.granite_nar.encoder.input_dim", 17),
       "granite_nar: encoder.input_dim (17) != 2 * frontend num_mels (8)"},
      {"positions", key_u32("stt.granite_nar.encoder.context_size", 10),
       "granite_nar: context_size 10 needs max_pos_emb >= 9, got 8"},
      {"even kernel", key_u32("stt.granite_nar.encoder.conv_kernel_size", 4),
       "granite_nar: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
      {"gqa", key_u32("stt.granite_nar.text.n_kv_heads", 3),
       "granite_nar: text n_heads (2) not divisible by n_kv_heads (3)"},
      {"sample rate", key_u32("stt.frontend.sample_rate", 0),
       "granite_nar: stt.frontend.sample_rate must be positive, got 0"},
      {"hop 0", key_u32("stt.frontend.hop_length", 0), "granite_nar: mel front end: hop_length must be positive"},
      {"no eos", [](GgufBuilder& b) { b.remove_key("tokenizer.ggml.eos_token_id"); },
       "granite_nar: tokenizer has no eos_token_id"},
      {"vocab", key_u32("stt.granite_nar.text.vocab_size", 265),
       "granite_nar: tokenizer vocab (266) != dec_vocab_size (265)"},
  };
  edits.insert(edits.end(), checks.begin(), checks.end());
  expect_each_refused(valid, edits, dir / "k.gguf");
}

TEST(GraniteNarLoad, KeyDefaultsAndTolerances) {
  TempDir dir;
  {
    // Without a blank id the reader says so and the blank is class 0.
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load(dir, TinyGraniteNar{}, l, 0,
                   [](GgufBuilder& b) {
                     b.remove_key("stt.granite_nar.encoder.bpe_blank_id");
                     b.remove_key("stt.frontend.pad_mode");
                     b.set_array_string("stt.granite_nar.ctc_chars", {"_", "a"});
                   }),
              TRANSCRIBE_OK);
    EXPECT_TRUE(
        log.contains("granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"));
    EXPECT_EQ(l.m().hp.bpe_blank_id, 0);
    EXPECT_EQ(l.m().hp.pad_mode, "reflect");
    EXPECT_EQ(l.m().hp.ctc_chars, (std::vector<std::string>{"_", "a"}));
  }
  {
    // Absent indices capture the last block alone.
    TinyGraniteNar s;
    s.layer_indices = {-1};
    Loaded l;
    ASSERT_EQ(load(dir, s, l, 0, [](GgufBuilder& b) { b.remove_key("stt.granite_nar.encoder.layer_indices"); }),
              TRANSCRIBE_OK);
    EXPECT_EQ(l.m().hp.layer_indices, (std::vector<int32_t>{-1}));
    EXPECT_EQ(run(l, speechlike(8000)), TRANSCRIBE_OK);
  }
  {
    // Without a BPE head its tensors are not looked up, even when the file has them, and nothing is proposed.
    Loaded l;
    ASSERT_EQ(load(dir, TinyGraniteNar{}, l, 0,
                   [](GgufBuilder& b) { b.set_u32("stt.granite_nar.encoder.bpe_output_dim", 0); }),
              TRANSCRIBE_OK);
    EXPECT_EQ(l.m().w.bpe_w, nullptr);
    ASSERT_EQ(run(l, speechlike(8000)), TRANSCRIBE_OK);
    EXPECT_TRUE(l.s().text.empty());
    ASSERT_EQ(l.s().segments.size(), 1u);
  }
}

TEST(GraniteNarLoad, RefusesEveryMissingReshapedOrMistypedTensor) {
  TempDir dir;
  const TinyGraniteNar s;
  expect_each_tensor_refused(
      [&](const std::function<void(TensorValues&)>& adjust) { return granite_nar_builder(s, adjust); },
      {"granite_nar", false,
       [](const std::string& name) {
         return name.find("conv_") != std::string::npos && name.find(".weight") != std::string::npos &&
                name.find("conv_bn") == std::string::npos;
       }},
      dir / "t.gguf");
  // A point-wise convolution stored as a plain matrix is not this family's layout.
  expect_refused(granite_nar_builder(s,
                                     [](TensorValues& t) {
                                       if (t.name == std::string(gn::kGraniteNarBlocks.prefix) + "0." +
                                                         gn::kGraniteNarBlocks.conv + gn::kPointwise1 + gn::kWeight)
                                         t.shape = {16, 64};
                                     }),
                 dir / "t.gguf", "granite_nar: tensor \"enc.blocks.0.conv_pointwise1.weight\" shape mismatch");
}

TEST(GraniteNarLoad, QueryTypesAndQuantisedMatrices) {
  TempDir dir;
  TinyGraniteNar s;
  s.enc_hidden = s.prj_hidden = s.dec_hidden = 32;
  s.enc_heads = s.dec_heads = 2;
  s.enc_head_dim = s.dec_head_dim = 16;
  s.dec_ff = 64;
  s.mels = 16;
  s.matrix_type = GGML_TYPE_Q8_0;
  s.propose = kTinyGraniteHi;
  s.steer = kTinyGraniteHi;
  for (ggml_type type : {GGML_TYPE_BF16, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    const auto path = dir / "q.gguf";
    granite_nar_builder(s, [&](TensorValues& t) {
      if (t.name == "prj.query") t.type = type;
    }).write(path);
    transcribe_model* m = nullptr;
    LogCapture log;
    const int st = transcribe_model_load_file(path.c_str(), nullptr, &m);
    if (type == GGML_TYPE_Q8_0) {
      EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF);
      EXPECT_TRUE(
          log.contains("granite_nar: tensor \"prj.query\" type mismatch: expected one of {f32,bf16,f16}, got q8_0"));
      continue;
    }
    ASSERT_EQ(st, TRANSCRIBE_OK);
    transcribe_model_free(m);
  }
  Loaded l;
  ASSERT_EQ(load(dir, s, l), TRANSCRIBE_OK);
  ASSERT_EQ(run(l, speechlike(8000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().text, "hi");
}

// ---- host steps ----

TEST(GraniteNarHost, WindowTokensDropBlanksAndRepeats) {
  struct Case {
    std::vector<int32_t> ids;
    std::vector<float> masses;
    int32_t blank;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {{5, 5, 5, 9}, {0.5f, 1e-10f, 0.7f, 0.9f}, 0, {4, 4, 8}},  // the low-mass window parts the two 5s
      {{5, 5, 0, 5}, {1, 1, 1, 1}, 0, {4, 4}},                   // so does a blank class
      {{3, 7, 7}, {1, 1, 1}, 3, {7}},                            // another blank id: no shift
      {{1, 2}, {1e-9f, 1}, 0, {1}},                              // exactly 1e-9 counts as blank
      {{}, {}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> got{42};
    EXPECT_TRUE(granite_nar::granite_nar_window_tokens(c.ids, c.masses, c.blank, got));
    EXPECT_EQ(got, c.want);
  }
  std::vector<int32_t> got{42};
  EXPECT_FALSE(granite_nar::granite_nar_window_tokens({1, 2}, {1}, 0, got));
  EXPECT_TRUE(got.empty());
}

TEST(GraniteNarHost, TextSlotsAndCollapse) {
  const int32_t e = 99;
  std::vector<int32_t> ids;
  granite_nar::build_granite_nar_text_ids({1, 2}, e, ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{e, 1, e, 2, e, e, e, e}));
  granite_nar::build_granite_nar_text_ids({1, 2, 3}, e, ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{e, 1, e, 2, e, 3, e, e}));
  granite_nar::build_granite_nar_text_ids({1, 2, 3, 4, 5}, e, ids);
  EXPECT_EQ(ids, (std::vector<int32_t>{e, 1, e, 2, e, 3, e, 4, e, 5, e}));
  granite_nar::build_granite_nar_text_ids(std::vector<int32_t>(10, 7), e, ids);
  EXPECT_EQ(ids.size(), 21u);
  granite_nar::build_granite_nar_text_ids({}, e, ids);
  EXPECT_EQ(ids, std::vector<int32_t>(8, e));

  const std::pair<std::vector<int32_t>, std::vector<int32_t>> collapses[] = {
      {{e, 1, 1, e, 2, e, 2}, {1, 2, 2}}, {{e, 1, 1, e, 2, 2, 1}, {1, 2, 1}}, {{1, e, 1}, {1, 1}}, {{e, e}, {}}};
  for (const auto& [in, want] : collapses) {
    std::vector<int32_t> got{42};
    granite_nar::collapse_granite_nar_ids(in, e, got);
    EXPECT_EQ(got, want);
  }
  // From logits: the first maximum of each slot, then the same collapse; one class always picks 0.
  const std::vector<float> logits{0, 3, 3, 0, /**/ 0, 3, 1, 0, /**/ 5, 0, 0, 0, /**/ 0, 0, 1, 0};
  std::vector<int32_t> got;
  granite_nar::decode_granite_nar_logits(logits.data(), 4, 4, 0, got);
  EXPECT_EQ(got, (std::vector<int32_t>{1, 2}));
  const std::vector<float> one{1, 2, 3};
  granite_nar::decode_granite_nar_logits(one.data(), 1, 3, 5, got);
  EXPECT_EQ(got, (std::vector<int32_t>{0}));
}

TEST(GraniteNarHost, StackedMelPairsFramesAndDropsAnOddOne) {
  LoadedInDir<Loaded> l(TinyGraniteNar{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto& fe = l.m().frontend;
  const auto pcm = speechlike(16000);
  std::vector<float> mel, out;
  int32_t mels = 0, frames = 0, T = 0;
  ASSERT_EQ(fe.compute(pcm.data(), 16000, mel, mels, frames, 1, 0), TRANSCRIBE_OK);
  ASSERT_EQ(granite_nar::granite_nar_compute_stacked_mel(fe, pcm.data(), 16000, 2, out, T), TRANSCRIBE_OK);
  EXPECT_EQ(T, frames / 2);
  EXPECT_EQ(T, 50);
  const size_t stride = mel.size() / static_cast<size_t>(mels);
  for (int t : {0, 1, T - 1})
    for (int j = 0; j < mels; ++j) {
      EXPECT_EQ(out[static_cast<size_t>(t * 2 * mels + j)], mel[j * stride + 2 * t]);
      EXPECT_EQ(out[static_cast<size_t>(t * 2 * mels + mels + j)], mel[j * stride + 2 * t + 1]);
    }
  // 7 frames make 3 stacked ones; a single frame none.
  ASSERT_EQ(fe.compute(pcm.data(), 1120, mel, mels, frames, 1, 0), TRANSCRIBE_OK);
  ASSERT_EQ(frames, 7);
  ASSERT_EQ(granite_nar::granite_nar_compute_stacked_mel(fe, pcm.data(), 1120, 1, out, T), TRANSCRIBE_OK);
  EXPECT_EQ(T, 3);
  EXPECT_EQ(out.size(), static_cast<size_t>(3 * 2 * mels));
  EXPECT_EQ(granite_nar::granite_nar_compute_stacked_mel(fe, pcm.data(), 100, 1, out, T), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(T, 0);
  EXPECT_EQ(granite_nar::granite_nar_compute_stacked_mel(fe, nullptr, 100, 1, out, T), TRANSCRIBE_ERR_INVALID_ARG);
}

// ---- graphs against loops ----

// A written file opened with its data in a context; batch norms folded on the host.
struct HostModel {
  TempDir dir;
  gguf_context* g = nullptr;
  ggml_context* data = nullptr;
  ggml_context* folded = nullptr;
  GraniteNarHParams hp;
  GraniteNarWeights w;
  explicit HostModel(const TinyGraniteNar& s) {
    granite_nar_builder(s).write(dir / "gn.gguf");
    g = gguf_init_from_file((dir / "gn.gguf").c_str(), {false, &data});
    EXPECT_EQ(granite_nar::read_granite_nar_hparams(g, hp), TRANSCRIBE_OK);
    hp.eos_id = kTinyGraniteEos;
    EXPECT_EQ(granite_nar::bind_granite_nar_weights(data, hp, w), TRANSCRIBE_OK);
    folded = ggml_init({size_t{1} << 20, nullptr, false});
    ref::fold_batch_norms(folded, w.blocks);
  }
  ~HostModel() {
    ggml_free(folded);
    gguf_free(g);
    ggml_free(data);
  }
};

struct Ctx {
  ggml_context* c = ggml_init({size_t{128} << 20, nullptr, false});
  ~Ctx() { ggml_free(c); }
};

void set(ggml_tensor* t, const void* v) { std::memcpy(t->data, v, ggml_nbytes(t)); }
void zero(ggml_tensor* t) {
  if (t != nullptr) std::memset(t->data, 0, ggml_nbytes(t));
}
void compute(ggml_context* ctx, ggml_cgraph* gf) {
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
}

std::vector<int32_t> host_ids(const std::vector<ggml_tensor*>& chunks) {
  std::vector<int32_t> ids;
  for (ggml_tensor* t : chunks) {
    const auto* p = static_cast<const int32_t*>(t->data);
    ids.insert(ids.end(), p, p + ggml_nelements(t));
  }
  return ids;
}

int32_t argmax(const std::vector<float>& v) {
  return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

struct EncoderRef {
  ref::Frames cat, ctc_logits;
  std::vector<float> masses;
  std::vector<int32_t> ids;
};

EncoderRef encoder_ref(const HostModel& m, const std::vector<float>& feats, int T) {
  const auto& hp = m.hp;
  const int C = hp.context_size, H = hp.enc_hidden, nL = hp.enc_n_layers, W = hp.bpe_pool_window;
  EncoderRef r;
  ref::Frames x = ref::linear(ref::split(feats, static_cast<size_t>(hp.enc_input_dim)), m.w.input_w, m.w.input_b);
  std::vector<ref::Frames> caps(hp.layer_indices.size());
  ref::Frames probs;
  for (int i = 0; i < nL; ++i) {
    const auto& b = m.w.blocks[static_cast<size_t>(i)];
    ref::Frames a = ref::ff_half(x, b.ff1);
    ref::Frames pb = ref::add(a, ref::shaw_attention(a, b.attn_norm_w, b.attn_norm_b, b.q_w, b.kv_w, b.rel_pos_emb,
                                                     b.attn_out_w, b.attn_out_b, hp.enc_n_heads, hp.enc_head_dim, C,
                                                     hp.max_pos_emb, ref::block_valid(T, C, T)));
    ref::Frames pc = ref::add(
        pb, ref::conv_module(pb, b.conv_norm_w, b.conv_norm_b, b.pw1_w, b.pw1_b, b.dw_w, ref::host(b.bn_scale),
                             ref::host(b.bn_shift), b.pw2_w, b.pw2_b, hp.conv_kernel_size, hp.conv_expansion * H, 1));
    ref::Frames pd = ref::ff_half(pc, b.ff2);
    x = ref::layer_norm(pd, b.post_norm_w, b.post_norm_b);
    if (i + 1 == nL / 2) {
      r.ctc_logits = ref::linear(x, m.w.ctc_w, m.w.ctc_b);
      probs = ref::softmax_rows(r.ctc_logits);
      x = ref::add(x, ref::linear(probs, m.w.bypass_w, m.w.bypass_b));
    }
    for (size_t c = 0; c < caps.size(); ++c) {
      const int e = hp.layer_indices[c];
      if ((e >= 1 ? e - 1 : e == 0 ? 0 : nL + e) == i) caps[c] = x;
    }
  }
  for (int t = 0; t < T; ++t) {
    std::vector<float> row;
    for (const auto& c : caps) row.insert(row.end(), c[t].begin(), c[t].end());
    r.cat.push_back(row);
  }
  const int K = (T + W - 1) / W;
  ref::Frames pooled;
  for (int k = 0; k < K; ++k) {
    double mass = 0;
    for (int j = 0; j < W; ++j)
      if (k * W + j < T) mass += 1.0 - probs[static_cast<size_t>(k * W + j)][0];
    r.masses.push_back(static_cast<float>(mass));
    std::vector<float> p(static_cast<size_t>(H), 0.0f);
    for (int j = 0; j < W && k * W + j < T; ++j) {
      const double wgt = (1.0 - probs[static_cast<size_t>(k * W + j)][0]) / std::max(mass, 1e-9);
      for (int d = 0; d < H; ++d) p[static_cast<size_t>(d)] += static_cast<float>(wgt * x[k * W + j][d]);
    }
    pooled.push_back(p);
  }
  for (const auto& row : ref::linear(pooled, m.w.bpe_w, m.w.bpe_b)) r.ids.push_back(argmax(row));
  return r;
}

// 10 frames in attention blocks of 4 (a partial last block) and BPE windows of 4 (the last with two zero frames);
// captures of the last block and block 0, the latter after the self-conditioning that follows it.
TEST(GraniteNarGraph, EncoderMatchesLoops) {
  HostModel m(TinyGraniteNar{});
  const auto& hp = m.hp;
  const int T = 10, C = hp.context_size;
  Ctx ctx;
  granite_nar::GraniteNarEncoderGraph g;
  granite_nar::build_granite_nar_encoder_graph(g, ctx.c, m.w, hp, T);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.n_blocks, 3);
  EXPECT_EQ(g.last_valid, 2);
  EXPECT_EQ(g.n_windows, 3);
  ASSERT_NE(g.zero_pad, nullptr);
  ASSERT_EQ(g.cat_out->ne[0], 2 * hp.enc_hidden);
  const auto feats = random_floats(static_cast<size_t>(T) * hp.enc_input_dim, 31, 1.0f);
  set(g.mel_in, feats.data());
  const auto rows = build_rel_pos_rows(C, hp.max_pos_emb);
  set(g.pos_rows, rows.data());
  std::vector<float> mask(static_cast<size_t>(C * C * g.n_blocks), 0.0f);
  const auto last = build_last_block_mask(C, g.last_valid);
  std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
  set(g.last_block_mask, mask.data());
  zero(g.zero_pad);
  compute(ctx.c, g.graph);
  const EncoderRef want = encoder_ref(m, feats, T);
  expect_near(ref::host(g.cat_out), ref::join(want.cat), 1e-4f);
  expect_near(ref::host(g.ctc_logits), ref::join(want.ctc_logits), 1e-4f);
  expect_near(ref::host(g.window_mass), want.masses, 1e-4f);
  EXPECT_EQ(host_ids(g.window_ids), want.ids);
}

TEST(GraniteNarGraph, CapturesFollowTheLayerIndices) {
  TinyGraniteNar s;
  s.enc_layers = 4;
  HostModel m(s);
  struct Case {
    std::vector<int32_t> indices;
    int64_t width;
  };
  for (const Case& c : {Case{{-1, 2}, 32}, Case{{0}, 16}, Case{{1}, 16}, Case{{-4, 4, 2}, 48}}) {
    GraniteNarHParams hp = m.hp;
    hp.layer_indices = c.indices;
    Ctx ctx;
    granite_nar::GraniteNarEncoderGraph g;
    granite_nar::build_granite_nar_encoder_graph(g, ctx.c, m.w, hp, 8);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.cat_out->ne[0], c.width);
    EXPECT_EQ(g.zero_pad, nullptr);  // 8 frames fill two blocks
  }
  for (int32_t bad : {5, -5}) {
    GraniteNarHParams hp = m.hp;
    hp.layer_indices = {-1, bad};
    Ctx ctx;
    LogCapture log;
    granite_nar::GraniteNarEncoderGraph g;
    granite_nar::build_granite_nar_encoder_graph(g, ctx.c, m.w, hp, 8);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(
        log.contains_at(kLogError, "granite_nar encoder: missing capture for layer index " + std::to_string(bad)));
  }
  // Without a pool window there are no windows to propose from.
  GraniteNarHParams hp = m.hp;
  hp.bpe_pool_window = 0;
  Ctx ctx;
  granite_nar::GraniteNarEncoderGraph g;
  granite_nar::build_granite_nar_encoder_graph(g, ctx.c, m.w, hp, 8);
  EXPECT_EQ(g.window_mass, nullptr);
  EXPECT_TRUE(g.window_ids.empty());
}

// The same capture of block 0 and last block, but block nL / 2 - 1 = 0's debug tap holds x before the feedback.
TEST(GraniteNarGraph, TapBeforeFeedbackAndCaptureAfterIt) {
  HostModel m(TinyGraniteNar{});
  GraniteNarHParams hp = m.hp;
  hp.layer_indices = {1};
  Ctx ctx;
  granite_nar::GraniteNarEncoderGraph g;
  granite_nar::build_granite_nar_encoder_graph(g, ctx.c, m.w, hp, 8);
  ASSERT_NE(g.graph, nullptr);
  const auto feats = random_floats(static_cast<size_t>(8) * hp.enc_input_dim, 3, 1.0f);
  set(g.mel_in, feats.data());
  const auto rows = build_rel_pos_rows(hp.context_size, hp.max_pos_emb);
  set(g.pos_rows, rows.data());
  zero(g.last_block_mask);
  compute(ctx.c, g.graph);
  ggml_tensor* tap = nullptr;
  for (const auto& [name, t] : g.dumps)
    if (name == "enc.block.0.out") tap = t;
  ASSERT_NE(tap, nullptr);
  const auto before = ref::host(tap), after = ref::host(g.cat_out);
  ASSERT_EQ(before.size(), after.size());
  float diff = 0;
  for (size_t i = 0; i < before.size(); ++i) diff = std::max(diff, std::fabs(before[i] - after[i]));
  EXPECT_GT(diff, 1e-3f);
}

ref::Frames projector_ref(const HostModel& m, const ref::Frames& enc) {
  const auto& hp = m.hp;
  const int T = static_cast<int>(enc.size()), E = hp.prj_encoder_dim, L = hp.prj_num_encoder_layers;
  const int B = hp.block_size, R = hp.downsample_rate, Q = B / R, Hp = hp.prj_hidden;
  const int nh = hp.prj_n_heads, hd = Hp / nh, nw = (T + B - 1) / B;
  const double eps = hp.prj_layernorm_eps;
  ref::Frames cat(static_cast<size_t>(T));
  for (int i = 0; i < L; ++i) {
    ref::Frames slice;
    for (const auto& row : enc) slice.emplace_back(row.begin() + i * E, row.begin() + (i + 1) * E);
    slice =
        ref::layer_norm(slice, m.w.layer_norm_w[static_cast<size_t>(i)], m.w.layer_norm_b[static_cast<size_t>(i)], eps);
    for (int t = 0; t < T; ++t) cat[t].insert(cat[t].end(), slice[t].begin(), slice[t].end());
  }
  ref::Frames h = ref::linear(cat, m.w.layer_proj_w, m.w.layer_proj_b);
  for (auto& row : h)
    for (float& v : row) v = static_cast<float>(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
  h.resize(static_cast<size_t>(nw * B), std::vector<float>(static_cast<size_t>(Hp), 0.0f));
  const auto wpos = ref::host(m.w.window_positions), query = ref::host(m.w.query);
  ref::Frames out;
  for (int wi = 0; wi < nw; ++wi) {
    ref::Frames kv(h.begin() + wi * B, h.begin() + (wi + 1) * B), kvp = kv, x(static_cast<size_t>(Q));
    for (int j = 0; j < B; ++j)
      for (int d = 0; d < Hp; ++d) kvp[j][d] += wpos[static_cast<size_t>(j * Hp + d)];
    for (int qi = 0; qi < Q; ++qi) {
      x[qi].assign(static_cast<size_t>(Hp), 0.0f);
      for (int d = 0; d < Hp; ++d) {
        double s = 0;
        for (int r = 0; r < R; ++r) s += kv[qi * R + r][d];
        x[qi][d] = static_cast<float>(s / R) + query[static_cast<size_t>(qi * Hp + d)];
      }
    }
    for (const auto& b : m.w.projector) {
      const ref::Frames q = ref::linear(ref::layer_norm(x, b.norm_attn_w, b.norm_attn_b, eps), b.q_w, b.q_b);
      const ref::Frames k = ref::linear(kvp, b.k_w, b.k_b), v = ref::linear(kvp, b.v_w, b.v_b);
      ref::Frames u = ref::add(x, ref::linear(reference_attention_frames(q, k, v, nh, hd), b.out_w, b.out_b));
      ref::Frames f = ref::linear(ref::layer_norm(u, b.norm_ffn_w, b.norm_ffn_b, eps), b.fc1_w, b.fc1_b);
      for (auto& row : f)
        for (float& val : row) val = ref::silu(val);
      x = ref::add(u, ref::linear(f, b.fc2_w, b.fc2_b));
    }
    for (const auto& row :
         ref::linear(ref::layer_norm(x, m.w.out_norm_w, m.w.out_norm_b, eps), m.w.out_linear_w, m.w.out_linear_b))
      out.push_back(row);
  }
  return out;
}

// 23 frames in windows of 6: four windows, the last padded with one zero frame, twelve embeddings.
TEST(GraniteNarGraph, ProjectorMatchesLoops) {
  HostModel m(TinyGraniteNar{});
  const auto& hp = m.hp;
  const int T = 23, width = hp.prj_encoder_dim * hp.prj_num_encoder_layers;
  Ctx ctx;
  granite_nar::GraniteNarProjectorGraph g;
  granite_nar::build_granite_nar_projector_graph(g, ctx.c, m.w, hp, T);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.n_windows, 4);
  EXPECT_EQ(g.pad, 1);
  EXPECT_EQ(g.n_outputs, 12);
  ASSERT_NE(g.t_pad_zero, nullptr);
  const auto enc = random_floats(static_cast<size_t>(T) * width, 41, 1.0f);
  set(g.enc_in, enc.data());
  zero(g.t_pad_zero);
  compute(ctx.c, g.graph);
  expect_near(ref::host(g.out), ref::join(projector_ref(m, ref::split(enc, static_cast<size_t>(width)))), 1e-4f);
  // Windows of 15 at rate 5 over 23 frames: two windows, seven padding frames, six queries.
  TinyGraniteNar ws;
  ws.block = 15;
  ws.rate = 5;
  HostModel wide(ws);
  granite_nar::build_granite_nar_projector_graph(g, ctx.c, wide.w, wide.hp, T);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.n_windows, 2);
  EXPECT_EQ(g.pad, 7);
  EXPECT_EQ(g.n_outputs, 6);
  GraniteNarHParams odd = hp;
  odd.prj_n_heads = 3;
  LogCapture log;
  granite_nar::build_granite_nar_projector_graph(g, ctx.c, m.w, odd, T);
  EXPECT_EQ(g.graph, nullptr);
  EXPECT_EQ(g.out, nullptr);
  EXPECT_TRUE(log.contains_at(kLogError, "granite_nar projector: prj_hidden (16) % n_heads (3) != 0"));
}

// The decoder pass: logits of the text slots, [n_text][vocab].
ref::Frames decoder_ref(const HostModel& m, const ref::Frames& audio, const std::vector<int32_t>& slots) {
  const auto& hp = m.hp;
  const int nh = hp.dec_n_heads, nkv = hp.n_kv_heads, hd = hp.head_dim, Hd = hp.hidden_size;
  const auto table = ref::host(m.w.token_embd);
  ref::Frames x = audio;
  for (int32_t id : slots) x.emplace_back(table.begin() + id * Hd, table.begin() + (id + 1) * Hd);
  for (auto& r : x)
    for (float& v : r) v *= hp.embedding_multiplier;
  for (const auto& l : m.w.decoder) {
    const ref::Frames y = ref::rms_norm(x, l.norm_attn, hp.rms_norm_eps);
    ref::Frames q = ref::linear(y, l.q, nullptr), k = ref::linear(y, l.k, nullptr), v = ref::linear(y, l.v, nullptr);
    ref::rope(q, nh, hd, hp.rope_theta);
    ref::rope(k, nkv, hd, hp.rope_theta);
    const ref::Frames o = ref::grouped_attention(q, k, v, nh, nkv, hd, hp.attention_multiplier, false);
    x = ref::add(x, ref::linear(o, l.o, nullptr), hp.residual_multiplier);
    const ref::Frames f = ref::rms_norm(x, l.norm_ffn, hp.rms_norm_eps);
    x = ref::add(x, ref::swiglu(f, l.gate, l.up, l.down), hp.residual_multiplier);
  }
  ref::Frames t = ref::rms_norm(ref::Frames(x.begin() + static_cast<std::ptrdiff_t>(audio.size()), x.end()),
                                m.w.output_norm, hp.rms_norm_eps);
  ref::Frames logits = ref::linear(t, m.w.token_embd, nullptr);
  for (auto& r : logits)
    for (float& val : r) val /= hp.logits_scaling;
  return logits;
}

// Twelve audio embeddings and the eight slots of a three-token proposal, with grouped key heads: the logits and
// the device arg-max against the loops, without flash attention (F32) and with it (keys and values in F16).
TEST(GraniteNarGraph, DecoderPassMatchesLoops) {
  HostModel m(TinyGraniteNar{});
  const auto& hp = m.hp;
  const int A = 12;
  std::vector<int32_t> slots;
  granite_nar::build_granite_nar_text_ids({kTinyGraniteHi, 7, 200}, kTinyGraniteEos, slots);
  ASSERT_EQ(slots.size(), 8u);
  const auto audio = random_floats(static_cast<size_t>(A) * hp.hidden_size, 51, 0.5f);
  const ref::Frames want = decoder_ref(m, ref::split(audio, static_cast<size_t>(hp.hidden_size)), slots);
  std::vector<int32_t> want_ids;
  for (const auto& r : want) want_ids.push_back(argmax(r));
  std::vector<int32_t> positions(static_cast<size_t>(A) + slots.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    for (bool dumping : {true, false}) {
      Ctx ctx;
      granite_nar::GraniteNarDecoderGraph g;
      granite_nar::build_granite_nar_decoder_graph(g, ctx.c, m.w, hp, A, static_cast<int32_t>(slots.size()), flash,
                                                   dumping);
      ASSERT_NE(g.graph, nullptr);
      EXPECT_EQ(g.n_total, A + 8);
      set(g.audio_in, audio.data());
      set(g.text_ids, slots.data());
      set(g.positions, positions.data());
      compute(ctx.c, g.graph);
      if (dumping) {
        ASSERT_NE(g.text_logits, nullptr);
        EXPECT_TRUE(g.argmax_ids.empty());
        expect_near(ref::host(g.text_logits), ref::join(want), flash ? 1e-2f : 1e-4f);
      } else {
        ASSERT_EQ(g.text_logits, nullptr);
        EXPECT_EQ(host_ids(g.argmax_ids), want_ids);
      }
    }
  }
}

TEST(GraniteNarGraph, DecoderChunksAndRefusals) {
  HostModel m(TinyGraniteNar{});
  Ctx ctx;
  granite_nar::GraniteNarDecoderGraph g;
  granite_nar::build_granite_nar_decoder_graph(g, ctx.c, m.w, m.hp, 4, 600, true, false);
  ASSERT_NE(g.graph, nullptr);
  ASSERT_EQ(g.argmax_ids.size(), 3u);
  EXPECT_EQ(g.argmax_ids[0]->ne[0], 256);
  EXPECT_EQ(g.argmax_ids[1]->ne[0], 256);
  EXPECT_EQ(g.argmax_ids[2]->ne[0], 88);
  for (const auto& [a, n] : std::vector<std::pair<int, int>>{{0, 8}, {4, 0}}) {
    LogCapture log;
    granite_nar::build_granite_nar_decoder_graph(g, ctx.c, m.w, m.hp, a, n, true, false);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(log.contains_at(kLogError, "granite_nar decoder: invalid (n_audio=" + std::to_string(a) +
                                               ", n_text=" + std::to_string(n) + ")"));
  }
}

// ---- runs ----

TEST(GraniteNarRun, ScriptedHeadsGiveKnownOutputs) {
  struct Case {
    const char* what;
    int32_t propose, steer;
    std::string piece, want;
  };
  const Case cases[] = {
      {"steered", kTinyGraniteHi, kTinyGraniteHi, "", "hi"},
      {"constant piece", 7, -1, "hello there", "hello there"},
      {"end of text everywhere", kTinyGraniteHi, kTinyGraniteEos, "", ""},
      {"nothing proposed", kGraniteAllBlank, kTinyGraniteHi, "", ""},
  };
  const auto a = speechlike(12000, 1), b = speechlike(20000, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TinyGraniteNar s;
    s.propose = c.propose;
    s.steer = c.steer;
    s.constant_piece = c.piece;
    LoadedInDir<Loaded> l(s);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    ASSERT_EQ(run(l, a), TRANSCRIBE_OK);
    EXPECT_EQ(l.s().text, c.want);
    EXPECT_EQ(l.s().raw_text, c.want);
    EXPECT_TRUE(l.s().has_result);
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].text, c.want);
    EXPECT_EQ(l.s().segments[0].start_ms, 0);
    EXPECT_EQ(l.s().segments[0].end_ms, 750);
    // A batch runs utterance by utterance with the same results.
    const float* ptrs[] = {a.data(), b.data()};
    const int32_t counts[] = {12000, 20000};
    transcribe_run_params p = default_run_params();
    ASSERT_EQ(transcribe_run_batch(l.session, ptrs, counts, 2, &p), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const auto& r = l.s().batch_results[i];
      EXPECT_EQ(r.status, TRANSCRIBE_OK);
      EXPECT_EQ(r.text, c.want);
      ASSERT_EQ(r.segments.size(), 1u);
      EXPECT_EQ(r.segments[0].end_ms, i == 0 ? 750 : 1250);
    }
  }
}

TEST(GraniteNarRun, RandomModelRunsAndRepeats) {
  LoadedInDir<Loaded> l(TinyGraniteNar{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto pcm = speechlike(16000, 3);
  ASSERT_EQ(run(l, pcm), TRANSCRIBE_OK);
  const std::string first = l.s().text;
  EXPECT_EQ(l.s().frames, 50);
  EXPECT_EQ(l.s().n_audio, 25);  // min(3 * 9 windows, 50 / 2)
  EXPECT_GT(l.s().encoder_us, 0);
  EXPECT_GT(l.s().decoder_us, 0);
  ASSERT_EQ(run(l, pcm), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().text, first);
  ASSERT_EQ(l.s().segments.size(), 1u);
}

TEST(GraniteNarRun, ContextLimitNamesItsNumbers) {
  TinyGraniteNar s;
  s.propose = kTinyGraniteHi;
  LoadedInDir<Loaded> l(s, 30);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run(l, speechlike(16000)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains_at(kLogError,
                              "granite_nar run: input too long — 25 audio + 8 text tokens exceed the 30-token context. "
                              "Shorten audio or see transcribe_capabilities.max_audio_ms."));
  EXPECT_FALSE(l.s().has_result);
  EXPECT_EQ(run(l, speechlike(8000)), TRANSCRIBE_OK);  // 12 + 8 fit
  EXPECT_EQ(l.s().n_audio, 12);
  EXPECT_EQ(l.s().n_text, 8);
}

TEST(GraniteNarRun, ShortAudio) {
  TinyGraniteNar s;
  s.propose = kTinyGraniteHi;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  {
    LogCapture log;
    EXPECT_EQ(run(l, speechlike(100)), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains_at(kLogError, "granite_nar run: mel/stack failed (invalid argument)"));
  }
  {
    // One stacked frame is fewer than the two each audio token needs: valid audio, too short for the decoder.
    LogCapture log;
    EXPECT_EQ(run(l, speechlike(320)), TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
    EXPECT_TRUE(
        log.contains_at(kLogError, "granite_nar run: input audio too short (1 stacked frames give no audio token)"));
    EXPECT_FALSE(log.contains("granite_nar decoder: invalid"));
  }
  EXPECT_EQ(transcribe_run(l.session, nullptr, 100, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(run(l, speechlike(8000)), TRANSCRIBE_OK);
}

TEST(GraniteNarRun, AbortBetweenStagesKeepsTheSessionUsable) {
  TinyGraniteNar s;
  s.propose = kTinyGraniteHi;
  s.steer = kTinyGraniteHi;
  LoadedInDir<Loaded> l(s);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto pcm = speechlike(8000);
  AbortCounter c{0, 0, true};
  c.install(l.session);
  int aborted = 0;
  for (int stop_at = 1; stop_at <= 8; ++stop_at) {
    c.calls = 0;
    c.at = stop_at;
    const int st = run(l, pcm);
    if (st == TRANSCRIBE_ERR_ABORTED) {
      ++aborted;
      continue;
    }
    EXPECT_EQ(st, TRANSCRIBE_OK) << stop_at;
    EXPECT_EQ(l.s().text, "hi");
    break;
  }
  EXPECT_GE(aborted, 4);  // before the front end, the encoder, the projector and the decoder
  transcribe_session_set_abort(l.session, nullptr, nullptr);
  ASSERT_EQ(run(l, pcm), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().text, "hi");
}

TEST(GraniteNarRun, TwoSessionsOnOneModelAgree) {
  LoadedInDir<Loaded> l(TinyGraniteNar{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  expect_two_sessions_agree(l, speechlike(24000, 9),
                            [](transcribe_session* session) { return static_cast<GraniteNarSession*>(session)->text; });
}

}  // namespace
}  // namespace transcribe::test
