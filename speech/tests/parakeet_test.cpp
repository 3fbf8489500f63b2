// The parakeet family on tiny generated models: every rejection of the key reader and the binder, the
// encoder layer against a plain reference computation, results, and whole runs through transcribe_run.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "test_support.h"

namespace transcribe {
namespace {

namespace pk = parakeet;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;
using vory::testing::GgufBuilder;
using vory::testing::random_floats;

struct Spec {
  std::string head = "tdt";
  int32_t d = 16, heads = 2, dff = 32, kernel = 3, channels = 4, mels = 16, layers = 1;
  int32_t pred_h = 8, pred_v = 6, joint_h = 8;
  std::vector<int32_t> durations{0, 1, 2};
  std::string style = "regular";
  int32_t left = -1, right = -1;  // -1: key absent
  bool use_bias = true;
  std::string conv_norm = "batch_norm";
  bool favour_token = false;  // the head always picks token 1 (and duration index `favour_duration`)
  int32_t favour_duration = 1;
  int vad = 0;                // a voice-activity head: 1 always hears speech, -1 never
  bool prompt = false;        // a two-locale language prompt
  bool speaker = false;       // a layer-0 speaker kernel with a background kernel
};

struct TensorSpec {
  std::string name;
  std::vector<int64_t> shape;
  ggml_type type = GGML_TYPE_F32;
  std::vector<float> values;
};

struct TinyFile {
  GgufBuilder b;
  std::vector<TensorSpec> tensors;

  TensorSpec* find(const std::string& name) {
    for (auto& t : tensors) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }
  void drop(const std::string& name) {
    tensors.erase(std::remove_if(tensors.begin(), tensors.end(), [&](const TensorSpec& t) { return t.name == name; }),
                  tensors.end());
  }
  void reshape(const std::string& name, std::vector<int64_t> shape) {
    TensorSpec* t = find(name);
    ASSERT_NE(t, nullptr) << name;
    int64_t n = 1;
    for (int64_t e : shape) n *= e;
    t->shape = std::move(shape);
    t->values.resize(static_cast<size_t>(n), 0.1f);
  }
  void write(const std::filesystem::path& path) {
    for (const auto& t : tensors) b.add_tensor(t.name, t.shape, t.type, t.values);
    b.write(path);
  }
};

int64_t count_of(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t e : shape) n *= e;
  return n;
}

TinyFile tiny_file(const Spec& s) {
  TinyFile f;
  GgufBuilder& b = f.b;
  b.set_string("general.architecture", "parakeet");
  b.set_string("tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces{"<unk>", "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "s", "<en-US>"};
  while (static_cast<int32_t>(pieces.size()) < std::max(s.pred_v, 6)) pieces.push_back("<b" + std::to_string(pieces.size()) + ">");
  b.set_array_string("tokenizer.ggml.tokens", pieces);
  const char* enc = "stt.parakeet.encoder.";
  auto key = [&](const char* k) { return std::string(enc) + k; };
  b.set_string("stt.parakeet.head_kind", s.head);
  b.set_u32(key("n_layers"), static_cast<uint32_t>(s.layers));
  b.set_u32(key("d_model"), static_cast<uint32_t>(s.d));
  b.set_u32(key("n_heads"), static_cast<uint32_t>(s.heads));
  b.set_u32(key("d_ff"), static_cast<uint32_t>(s.dff));
  b.set_u32(key("conv_kernel"), static_cast<uint32_t>(s.kernel));
  b.set_u32(key("subsampling_factor"), 8);
  b.set_u32(key("subsampling_channels"), static_cast<uint32_t>(s.channels));
  b.set_u32(key("pos_emb_max_len"), 5000);
  b.set_bool(key("use_bias"), s.use_bias);
  b.set_string(key("att_context_style"), s.style);
  b.set_string(key("conv_norm_type"), s.conv_norm);
  if (s.left >= 0) b.set_i32(key("att_context_left"), s.left);
  if (s.right >= 0) b.set_i32(key("att_context_right"), s.right);
  if (s.head != "ctc") {
    b.set_u32("stt.parakeet.predictor.hidden", static_cast<uint32_t>(s.pred_h));
    b.set_u32("stt.parakeet.predictor.n_layers", 1);
    b.set_u32("stt.parakeet.predictor.vocab", static_cast<uint32_t>(s.pred_v));
    b.set_u32("stt.parakeet.joint.hidden", static_cast<uint32_t>(s.joint_h));
    const uint32_t extra = s.head == "tdt" ? static_cast<uint32_t>(s.durations.size()) : 0;
    b.set_u32("stt.parakeet.joint.num_extra_outputs", extra);
    b.set_string("stt.parakeet.joint.activation", "relu");
    if (s.head == "tdt") b.set_array_i32("stt.parakeet.tdt.durations", s.durations);
  }
  b.set_string("stt.frontend.type", "mel");
  b.set_u32("stt.frontend.num_mels", static_cast<uint32_t>(s.mels));
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", 512);
  b.set_u32("stt.frontend.win_length", 400);
  b.set_u32("stt.frontend.hop_length", 160);
  b.set_string("stt.frontend.window", "hann");
  b.set_string("stt.frontend.normalize", "per_feature");
  b.set_f32("stt.frontend.dither", 0.0f);
  b.set_f32("stt.frontend.pre_emphasis", 0.97f);
  b.set_f32("stt.frontend.f_min", 0.0f);
  b.set_f32("stt.frontend.f_max", 8000.0f);

  uint64_t seed = 100;
  auto add = [&](const std::string& name, std::vector<int64_t> shape, float scale = 0.3f, float offset = 0.0f) {
    std::vector<float> v = random_floats(static_cast<size_t>(count_of(shape)), seed++, scale);
    for (float& x : v) x += offset;
    f.tensors.push_back({name, std::move(shape), GGML_TYPE_F32, std::move(v)});
  };
  const int64_t d = s.d, c = s.channels;
  const bool chunked = s.style == "chunked_limited";
  int64_t fp = (s.mels - 1) / 8 + 1;
  if (chunked) fp = ((s.mels / 2 + 1) / 2 + 1) / 2 + 1;
  for (const char* conv : {"0", "2", "5"}) {
    add(std::string("enc.pre_encode.conv.") + conv + ".weight", {3, 3, 1, c});
    add(std::string("enc.pre_encode.conv.") + conv + ".bias", {c}, 0.1f);
  }
  for (const char* conv : {"3", "6"}) {
    add(std::string("enc.pre_encode.conv.") + conv + ".weight", {1, 1, c, c});
    add(std::string("enc.pre_encode.conv.") + conv + ".bias", {c}, 0.1f);
  }
  add("enc.pre_encode.out.weight", {c * fp, d});
  add("enc.pre_encode.out.bias", {d}, 0.1f);
  for (int il = 0; il < s.layers; ++il) {
    const std::string p = "enc.blocks." + std::to_string(il) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      add(p + n + ".weight", {d}, 0.1f, 1.0f);
      add(p + n + ".bias", {d}, 0.1f);
    }
    add(p + "ff1.linear1.weight", {d, s.dff});
    add(p + "ff1.linear2.weight", {s.dff, d});
    add(p + "ff2.linear1.weight", {d, s.dff});
    add(p + "ff2.linear2.weight", {s.dff, d});
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
      add(p + "attn." + n + ".weight", {d, d});
    }
    add(p + "attn.pos_bias_u", {d / s.heads, s.heads}, 0.1f);
    add(p + "attn.pos_bias_v", {d / s.heads, s.heads}, 0.1f);
    add(p + "conv.pointwise1.weight", {1, d, 2 * d});
    add(p + "conv.depthwise.weight", {s.kernel, 1, d});
    add(p + "conv.pointwise2.weight", {1, d, d});
    add(p + "conv.bn.weight", {d}, 0.1f, 1.0f);
    add(p + "conv.bn.bias", {d}, 0.1f);
    if (s.conv_norm == "batch_norm") {
      add(p + "conv.bn.running_mean", {d}, 0.1f);
      add(p + "conv.bn.running_var", {d}, 0.2f, 1.0f);
    }
    if (s.use_bias) {
      add(p + "ff1.linear1.bias", {s.dff}, 0.1f);
      add(p + "ff2.linear1.bias", {s.dff}, 0.1f);
      for (const char* n : {"ff1.linear2.bias", "attn.linear_q.bias", "attn.linear_k.bias", "attn.linear_v.bias",
                            "attn.linear_out.bias", "conv.depthwise.bias", "conv.pointwise2.bias", "ff2.linear2.bias"}) {
        add(p + n, {d}, 0.1f);
      }
      add(p + "conv.pointwise1.bias", {2 * d}, 0.1f);
    }
  }
  if (s.speaker) {
    b.set_array_i32("stt.parakeet.encoder.spk_kernel_layers", {0});
    b.set_string("stt.parakeet.encoder.spk_kernel_type", "ff");
    b.set_bool("stt.parakeet.encoder.add_bg_spk_kernel", true);
    for (const char* k : {"enc.spk_kernel.0", "enc.bg_spk_kernel.0"}) {
      add(std::string(k) + ".0.weight", {d, d});
      add(std::string(k) + ".0.bias", {d}, 0.3f);
      add(std::string(k) + ".3.weight", {d, d});
      add(std::string(k) + ".3.bias", {d}, 0.3f);
    }
  }
  if (s.prompt) {
    b.set_u32("stt.parakeet.prompt.num_prompts", 2);
    b.set_u32("stt.parakeet.prompt.hidden", 8);
    b.set_string("stt.parakeet.prompt.field", "target_lang");
    b.set_string("stt.parakeet.prompt.activation", "relu");
    b.set_array_string("stt.parakeet.prompt.dictionary.locales", {"en-US", "de-DE"});
    b.set_array_i32("stt.parakeet.prompt.dictionary.indices", {0, 1});
    add("prompt.mlp.0.weight", {d + 2, 8});
    add("prompt.mlp.0.bias", {8}, 0.1f);
    add("prompt.mlp.2.weight", {8, d});
    add("prompt.mlp.2.bias", {d}, 0.1f);
  }
  if (s.vad != 0) {
    const int64_t hv = 4, kv = 3;
    b.set_u32("stt.parakeet.vad.hidden", static_cast<uint32_t>(hv));
    b.set_u32("stt.parakeet.vad.context_kernel", static_cast<uint32_t>(kv));
    b.set_string("stt.parakeet.vad.activation", "silu");
    b.set_f32("stt.parakeet.vad.speech_threshold", 0.5f);
    b.set_f32("stt.parakeet.vad.min_speech_seconds", 0.1f);
    b.set_f32("stt.parakeet.vad.min_gap_seconds", 0.1f);
    b.set_f32("stt.parakeet.segmenter.max_segment_seconds", 2.0f);
    b.set_f32("stt.parakeet.segmenter.min_segment_seconds", 0.5f);
    b.set_f32("stt.parakeet.segmenter.min_pause_seconds", 0.2f);
    b.set_f32("stt.parakeet.segmenter.scan_block_seconds", 4.0f);
    add("vad.proj.weight", {1, d, hv});
    add("vad.proj.bias", {hv}, 0.1f);
    add("vad.ctx.weight", {kv, hv, hv});
    add("vad.ctx.bias", {hv}, 0.1f);
    add("vad.out.weight", {1, hv, 1}, 0.01f);
    add("vad.out.bias", {1}, 0.0f, s.vad > 0 ? 20.0f : -20.0f);
  }
  if (s.head == "ctc") {
    const int64_t v = 6;
    add("head.ctc.weight", {1, d, v}, s.favour_token ? 0.001f : 0.3f);
    add("head.ctc.bias", {v}, 0.1f);
    if (s.favour_token) f.find("head.ctc.bias")->values[1] = 30.0f;
  } else {
    const int64_t h = s.pred_h, hj = s.joint_h;
    const int64_t extra = s.head == "tdt" ? static_cast<int64_t>(s.durations.size()) : 0;
    add("pred.embed.weight", {h, s.pred_v});
    add("pred.lstm.0.Wx", {h, 4 * h});
    add("pred.lstm.0.Wh", {h, 4 * h});
    add("pred.lstm.0.bias", {4 * h}, 0.1f);
    add("joint.enc.weight", {d, hj});
    add("joint.enc.bias", {hj}, 0.1f);
    add("joint.pred.weight", {h, hj});
    add("joint.pred.bias", {hj}, 0.1f);
    add("joint.out.weight", {hj, s.pred_v + extra}, s.favour_token ? 0.001f : 0.3f);
    add("joint.out.bias", {s.pred_v + extra}, 0.1f);
    if (s.favour_token) {
      auto& bias = f.find("joint.out.bias")->values;
      bias[1] = 30.0f;
      if (extra > 1) bias[static_cast<size_t>(s.pred_v + s.favour_duration)] = 30.0f;
    }
  }
  return f;
}

transcribe_model* load(TinyFile& f, const TempDir& dir, int* status, const char* name = "tiny.gguf") {
  f.write(dir / name);
  transcribe_model* m = nullptr;
  *status = transcribe_model_load_file((dir / name).c_str(), nullptr, &m);
  return m;
}

// ---------------------------------------------------------------------------------------------------
// Loading

TEST(ParakeetLoad, TinyModelsOfEveryHeadLoad) {
  TempDir dir;
  for (const char* head : {"tdt", "rnnt", "ctc"}) {
    SCOPED_TRACE(head);
    Spec s;
    s.head = head;
    TinyFile f = tiny_file(s);
    int st = -1;
    LogCapture log;
    transcribe_model* m = load(f, dir, &st, (std::string(head) + ".gguf").c_str());
    ASSERT_EQ(st, TRANSCRIBE_OK);
    ASSERT_NE(m, nullptr);
    const auto* pm = static_cast<const pk::Model*>(m);
    EXPECT_EQ(pm->variant, "tdt-0.6b-v2");
    // No attention keys and no length masking: the full-attention checkpoint runs with a local window.
    EXPECT_EQ(pm->hp.att_context_left, 256);
    EXPECT_TRUE(log.contains_at(kLogInfo, "parakeet: full-attention checkpoint; using local attention [256, 256]"));
    if (std::string(head) == "ctc") {
      EXPECT_EQ(pm->hp.ctc_vocab, 6);
      EXPECT_EQ(pm->hp.max_symbols, 0);
      EXPECT_EQ(pm->decoder.blank_id, 5);
      EXPECT_FALSE(pm->decoder.pred.ready);
    } else {
      EXPECT_EQ(pm->hp.max_symbols, 10);
      EXPECT_TRUE(pm->decoder.pred.ready);
      EXPECT_TRUE(pm->decoder.joint.ready);
      EXPECT_EQ(pm->decoder.joint.joint_n, 6 + (std::string(head) == "tdt" ? 3 : 0));
    }
    ASSERT_NE(pm->w.blocks[0].bn_scale, nullptr);  // batch norm folded at load
    transcribe_model_free(m);
  }
}

TEST(ParakeetLoad, AcceptedVariations) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(Spec&)> spec;
    std::function<void(TinyFile&)> edit;
    std::function<void(const pk::Hparams&)> check;
  };
  const std::vector<Case> cases = {
      {"chunked_limited without contexts keeps (-1,-1)", [](Spec& s) { s.style = "chunked_limited"; }, nullptr,
       [](const pk::Hparams& hp) {
         EXPECT_EQ(hp.att_context_left, -1);
         ASSERT_EQ(hp.att_context_size_choices.size(), 1u);
         EXPECT_EQ(hp.att_context_size_choices[0].first, -1);
       }},
      {"kestrel masking keeps the contexts", nullptr,
       [](TinyFile& f) { f.b.set_string("stt.parakeet.encoder.length_masking", "kestrel"); },
       [](const pk::Hparams& hp) {
         EXPECT_EQ(hp.att_context_left, -1);
         EXPECT_TRUE(hp.length_masking_on);
       }},
      {"choice pairs", [](Spec& s) { s.left = 70; s.right = 13; },
       [](TinyFile& f) { f.b.set_array_i32("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 6}); },
       [](const pk::Hparams& hp) {
         ASSERT_EQ(hp.att_context_size_choices.size(), 2u);
         EXPECT_EQ(hp.att_context_size_choices[1].second, 6);
       }},
      {"biases present but unused", [](Spec& s) { s.use_bias = true; },
       [](TinyFile& f) { f.b.set_bool("stt.parakeet.encoder.use_bias", false); },
       [](const pk::Hparams& hp) { EXPECT_FALSE(hp.use_bias); }},
      {"empty speaker list reads no speaker key", nullptr,
       [](TinyFile& f) {
         f.b.set_array_i32("stt.parakeet.encoder.spk_kernel_layers", {});
         f.b.set_string("stt.parakeet.encoder.spk_kernel_type", "other");
       },
       [](const pk::Hparams& hp) { EXPECT_FALSE(hp.speaker_kernel); }},
      {"layer norm in the convolution module", [](Spec& s) { s.conv_norm = "layer_norm"; }, nullptr,
       [](const pk::Hparams& hp) { EXPECT_EQ(hp.conv_norm_layer, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s;
    if (c.spec) c.spec(s);
    TinyFile f = tiny_file(s);
    if (c.edit) c.edit(f);
    int st = -1;
    transcribe_model* m = load(f, dir, &st);
    ASSERT_EQ(st, TRANSCRIBE_OK);
    c.check(static_cast<const pk::Model*>(m)->hp);
    transcribe_model_free(m);
  }
}

TEST(ParakeetLoad, EveryRejectionNamesItsCause) {
  TempDir dir;
  struct Case {
    std::function<void(Spec&)> spec;
    std::function<void(TinyFile&)> edit;
    const char* message;
  };
  auto vad = [](TinyFile& f, uint32_t kernel, float max_seg, float min_seg, float block) {
    f.b.set_u32("stt.parakeet.vad.hidden", 4);
    f.b.set_u32("stt.parakeet.vad.context_kernel", kernel);
    f.b.set_string("stt.parakeet.vad.activation", "silu");
    f.b.set_f32("stt.parakeet.vad.speech_threshold", 0.5f);
    f.b.set_f32("stt.parakeet.vad.min_speech_seconds", 0.1f);
    f.b.set_f32("stt.parakeet.vad.min_gap_seconds", 0.1f);
    f.b.set_f32("stt.parakeet.segmenter.max_segment_seconds", max_seg);
    f.b.set_f32("stt.parakeet.segmenter.min_segment_seconds", min_seg);
    f.b.set_f32("stt.parakeet.segmenter.min_pause_seconds", 0.2f);
    f.b.set_f32("stt.parakeet.segmenter.scan_block_seconds", block);
  };
  const std::vector<Case> cases = {
      {nullptr, [](TinyFile& f) { f.b.remove_key("stt.parakeet.encoder.d_model"); },
       "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
      {nullptr, [](TinyFile& f) { f.b.set_i32("stt.parakeet.encoder.n_layers", 1); },
       "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
      {nullptr, [](TinyFile& f) { f.b.set_u32("stt.parakeet.encoder.use_bias", 1); },
       "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
      {nullptr, [](TinyFile& f) { f.b.set_array_u32("stt.parakeet.encoder.att_context_size_choices", {1, 2}); },
       "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
      {nullptr, [](TinyFile& f) { f.b.set_array_i32("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70}); },
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
      {[](Spec& s) { s.left = 70; s.right = 6; },
       [](TinyFile& f) { f.b.set_array_i32("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 6}); },
       "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (70, 6); GGUF is inconsistent"},
      {nullptr, [](TinyFile& f) { f.b.set_string("stt.parakeet.encoder.att_chunk_left_choices", "x"); },
       "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
      {[](Spec& s) { s.style = "bogus"; }, nullptr,
       "parakeet: unsupported att_context_style \"bogus\" (allowed: regular, chunked_limited, chunked_limited_with_rc)"},
      {[](Spec& s) { s.style = "chunked_limited_with_rc"; },
       [](TinyFile& f) { f.b.set_array_i32("stt.parakeet.encoder.att_chunk_left_choices", {70}); },
       "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
       "arrays in the GGUF; got 1/0/0 entries"},
      {[](Spec& s) { s.conv_norm = "group_norm"; }, nullptr,
       "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
      {[](Spec& s) { s.head = "las"; }, nullptr, "parakeet: unsupported head_kind \"las\" (allowed: tdt, rnnt, ctc)"},
      {nullptr, [](TinyFile& f) { f.b.remove_key("stt.parakeet.joint.activation"); },
       "parakeet: required KV \"stt.parakeet.joint.activation\" missing or wrong type"},
      {nullptr, [](TinyFile& f) { f.b.remove_key("stt.parakeet.tdt.durations"); },
       "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
      {nullptr, [](TinyFile& f) { f.b.set_i32("stt.parakeet.tdt.max_symbols", 5); },
       "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
      {nullptr, [](TinyFile& f) { f.b.remove_key("stt.frontend.hop_length"); },
       "parakeet: required KV \"stt.frontend.hop_length\" missing or wrong type"},
      {nullptr, [](TinyFile& f) { f.b.set_u32("stt.frontend.f_min", 0); },
       "parakeet: required KV \"stt.frontend.f_min\" missing or wrong type"},
      {nullptr,
       [](TinyFile& f) {
         f.b.set_u32("stt.parakeet.prompt.num_prompts", 2);
         f.b.set_u32("stt.parakeet.prompt.hidden", 4);
         f.b.set_string("stt.parakeet.prompt.field", "lang");
         f.b.set_string("stt.parakeet.prompt.activation", "relu");
       },
       "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
      {nullptr,
       [](TinyFile& f) {
         f.b.set_u32("stt.parakeet.prompt.num_prompts", 2);
         f.b.set_u32("stt.parakeet.prompt.hidden", 4);
         f.b.set_string("stt.parakeet.prompt.field", "lang");
         f.b.set_string("stt.parakeet.prompt.activation", "relu");
         f.b.set_array_string("stt.parakeet.prompt.dictionary.locales", {"en", "de"});
         f.b.set_array_i32("stt.parakeet.prompt.dictionary.indices", {0, 2});
       },
       "parakeet: prompt dictionary index 2 out of range [0, 2)"},
      {nullptr,
       [](TinyFile& f) {
         f.b.set_u32("stt.parakeet.prompt.num_prompts", 2);
         f.b.set_u32("stt.parakeet.prompt.hidden", 4);
         f.b.set_string("stt.parakeet.prompt.field", "lang");
         f.b.set_string("stt.parakeet.prompt.activation", "gelu");
         f.b.set_array_string("stt.parakeet.prompt.dictionary.locales", {"en"});
         f.b.set_array_i32("stt.parakeet.prompt.dictionary.indices", {0, 1});
       },
       "parakeet: prompt dictionary locales/indices length mismatch (1 vs 2)"},
      {nullptr, [](TinyFile& f) { f.b.set_string("stt.parakeet.encoder.length_masking", "half"); },
       "parakeet: unsupported encoder.length_masking \"half\""},
      {nullptr, [](TinyFile& f) { f.b.set_string("stt.parakeet.tdt.symbol_budget", "sometimes"); },
       "parakeet: unsupported tdt.symbol_budget \"sometimes\""},
      {nullptr, [&](TinyFile& f) { vad(f, 4, 30.0f, 1.0f, 120.0f); },
       "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 4)"},
      {nullptr, [&](TinyFile& f) { vad(f, 3, 40.0f, 1.0f, 30.0f); },
       "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 3)"},
      {nullptr, [&](TinyFile& f) { vad(f, 3, 30.0f, 30.0f, 120.0f); },
       "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 3)"},
      // A plan that could never advance is refused instead of scanning forever.
      {nullptr, [&](TinyFile& f) { vad(f, 3, 0.3f, 0.1f, 0.4f); }, "parakeet: segmenter cannot make progress: scan block"},
      {nullptr, [&](TinyFile& f) { vad(f, 3, 30.0f, 0.00001f, 120.0f); },
       "parakeet: segmenter cannot make progress: minimum segment"},
      {[](Spec& s) { s.style = "chunked_limited"; },
       [](TinyFile& f) { f.b.set_string("stt.parakeet.encoder.length_masking", "kestrel"); },
       "parakeet: kestrel masking / VAD head require regular attention"},
      {[](Spec& s) { s.head = "rnnt"; },
       [](TinyFile& f) { f.b.set_string("stt.parakeet.tdt.symbol_budget", "global"); },
       "parakeet: tdt.symbol_budget=global requires a TDT head"},
      {nullptr,
       [](TinyFile& f) {
         f.b.set_array_i32("stt.parakeet.encoder.spk_kernel_layers", {0});
         f.b.set_string("stt.parakeet.encoder.spk_kernel_type", "conv");
       },
       "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
      {nullptr,
       [](TinyFile& f) {
         f.b.set_array_i32("stt.parakeet.encoder.spk_kernel_layers", {1});
         f.b.set_string("stt.parakeet.encoder.spk_kernel_type", "ff");
       },
       "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)"},
      {nullptr, [](TinyFile& f) { f.b.set_u32("stt.parakeet.encoder.d_ff", 0); },
       "parakeet: encoder hparams must be positive"},
      {nullptr, [](TinyFile& f) { f.b.set_u32("stt.parakeet.encoder.n_heads", 3); },
       "parakeet: encoder d_model (16) not divisible by n_heads (3)"},
      {nullptr, [](TinyFile& f) { f.b.set_u32("stt.parakeet.predictor.vocab", 1); },
       "parakeet: predictor hparams must be positive"},
      {nullptr, [](TinyFile& f) { f.b.set_u32("stt.parakeet.joint.hidden", 0); }, "parakeet: joint hparams invalid"},
      {nullptr, [](TinyFile& f) { f.b.set_string("stt.parakeet.joint.activation", "gelu"); },
       "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
      {nullptr, [](TinyFile& f) { f.b.set_array_i32("stt.parakeet.tdt.durations", {}); },
       "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
      {nullptr, [](TinyFile& f) { f.b.set_array_i32("stt.parakeet.tdt.durations", {0, 1}); },
       "parakeet: stt.parakeet.tdt.durations length (2) must equal joint.num_extra_outputs (3)"},
      {nullptr, [](TinyFile& f) { f.b.set_array_i32("stt.parakeet.tdt.durations", {0, -1, 2}); },
       "parakeet: stt.parakeet.tdt.durations contains negative value -1"},
      {[](Spec& s) { s.head = "rnnt"; },
       [](TinyFile& f) { f.b.set_u32("stt.parakeet.joint.num_extra_outputs", 2); },
       "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 2)"},
      {nullptr, [](TinyFile& f) { f.b.set_u32("stt.frontend.sample_rate", 0); },
       "parakeet: frontend dimensions must be positive"},
      {nullptr, [](TinyFile& f) { f.b.set_u32("stt.frontend.win_length", 600); },
       "parakeet: frontend win_length (600) > n_fft (512)"},
      {nullptr, [](TinyFile& f) { f.b.set_f32("stt.frontend.f_min", 8000.0f); },
       "parakeet: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
      {nullptr, [](TinyFile& f) { f.b.set_f32("stt.frontend.dither", -1.0f); },
       "parakeet: frontend dither must be >= 0 (got -1.000000)"},
      {nullptr, [](TinyFile& f) { f.b.set_string("stt.frontend.type", "mfcc"); },
       "parakeet: unsupported frontend type \"mfcc\" (only \"mel\")"},
      {nullptr, [](TinyFile& f) { f.b.set_string("stt.frontend.window", "hamming"); },
       "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
      {nullptr, [](TinyFile& f) { f.b.set_string("stt.frontend.normalize", "global"); },
       "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
      {nullptr,
       [](TinyFile& f) {
         f.b.set_u32("stt.frontend.n_fft", 400);
         f.b.set_u32("stt.frontend.win_length", 400);
       },
       "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
      // Tensors.
      {nullptr, [](TinyFile& f) { f.drop("enc.blocks.0.ff1.linear1.bias"); },
       "parakeet: missing tensor \"enc.blocks.0.ff1.linear1.bias\""},
      {nullptr, [](TinyFile& f) { f.reshape("enc.pre_encode.out.weight", {12, 16}); },
       "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=8, got 12"},
      {nullptr, [](TinyFile& f) { f.reshape("enc.blocks.0.conv.depthwise.weight", {3, 16}); },
       "parakeet: tensor \"enc.blocks.0.conv.depthwise.weight\" shape mismatch: expected ne[1]=1, got 16"},
      {nullptr, [](TinyFile& f) { f.reshape("enc.blocks.0.norm_out.bias", {16, 2}); },
       "parakeet: tensor \"enc.blocks.0.norm_out.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {nullptr, [](TinyFile& f) { f.find("enc.blocks.0.conv.pointwise2.weight")->type = GGML_TYPE_BF16; },
       "parakeet: tensor \"enc.blocks.0.conv.pointwise2.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {nullptr, [](TinyFile& f) { f.drop("enc.blocks.0.conv.bn.running_var"); },
       "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
      {nullptr, [](TinyFile& f) { f.reshape("joint.out.weight", {8, 10}); },
       "parakeet: tensor \"joint.out.weight\" shape mismatch: expected ne[1]=9, got 10"},
      {nullptr, [](TinyFile& f) { f.drop("pred.lstm.0.Wh"); }, "parakeet: missing tensor \"pred.lstm.0.Wh\""},
      {[](Spec& s) { s.head = "ctc"; }, [](TinyFile& f) { f.reshape("head.ctc.weight", {1, 16, 1}); },
       "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
      {[](Spec& s) { s.head = "ctc"; }, [](TinyFile& f) { f.drop("head.ctc.weight"); },
       "parakeet: missing tensor \"head.ctc.weight\""},
      {[](Spec& s) { s.head = "ctc"; }, [](TinyFile& f) { f.reshape("head.ctc.bias", {5}); },
       "parakeet: tensor \"head.ctc.bias\" shape mismatch: expected ne[0]=6, got 5"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Spec s;
    if (c.spec) c.spec(s);
    TinyFile f = tiny_file(s);
    if (c.edit) c.edit(f);
    LogCapture log;
    int st = -1;
    transcribe_model* m = load(f, dir, &st, ("bad" + std::to_string(index++) + ".gguf").c_str());
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains_at(kLogError, c.message));
    if (m != nullptr) transcribe_model_free(m);
  }
}

// ---------------------------------------------------------------------------------------------------
// The encoder layer against a plain computation

using Rows = std::vector<float>;  // frames x width, frame-major

Rows host(const ggml_tensor* t) {
  Rows v;
  EXPECT_TRUE(pk::read_tensor_to_f32(t, v));
  return v;
}

Rows linear(const Rows& x, int64_t t, int64_t in, const ggml_tensor* w, const ggml_tensor* b) {
  const Rows wv = host(w);
  const int64_t out = static_cast<int64_t>(wv.size()) / in;
  const Rows bv = b != nullptr ? host(b) : Rows(static_cast<size_t>(out), 0.0f);
  Rows y(static_cast<size_t>(t * out));
  for (int64_t f = 0; f < t; ++f) {
    for (int64_t o = 0; o < out; ++o) {
      double acc = bv[static_cast<size_t>(o)];
      for (int64_t i = 0; i < in; ++i) acc += static_cast<double>(wv[static_cast<size_t>(o * in + i)]) * x[static_cast<size_t>(f * in + i)];
      y[static_cast<size_t>(f * out + o)] = static_cast<float>(acc);
    }
  }
  return y;
}

Rows layer_norm(const Rows& x, int64_t t, int64_t d, const ggml_tensor* w, const ggml_tensor* b) {
  const Rows wv = host(w), bv = host(b);
  Rows y(x.size());
  for (int64_t f = 0; f < t; ++f) {
    double mean = 0, var = 0;
    for (int64_t i = 0; i < d; ++i) mean += x[static_cast<size_t>(f * d + i)];
    mean /= static_cast<double>(d);
    for (int64_t i = 0; i < d; ++i) var += std::pow(x[static_cast<size_t>(f * d + i)] - mean, 2);
    var /= static_cast<double>(d);
    for (int64_t i = 0; i < d; ++i) {
      y[static_cast<size_t>(f * d + i)] =
          static_cast<float>((x[static_cast<size_t>(f * d + i)] - mean) / std::sqrt(var + 1e-5) * wv[static_cast<size_t>(i)] +
                             bv[static_cast<size_t>(i)]);
    }
  }
  return y;
}

float silu(float v) { return v / (1.0f + std::exp(-v)); }

Rows feed_forward(const Rows& x, int64_t t, int64_t d, int64_t dff, const pk::BlockWeights& b, bool second) {
  const Rows h = layer_norm(x, t, d, second ? b.norm_ff2_w : b.norm_ff1_w, second ? b.norm_ff2_b : b.norm_ff1_b);
  Rows u = linear(h, t, d, second ? b.ff2_linear1_w : b.ff1_linear1_w, second ? b.ff2_linear1_b : b.ff1_linear1_b);
  for (float& v : u) v = silu(v);
  const Rows o = linear(u, t, dff, second ? b.ff2_linear2_w : b.ff1_linear2_w, second ? b.ff2_linear2_b : b.ff1_linear2_b);
  Rows y = x;
  for (size_t i = 0; i < y.size(); ++i) y[i] += 0.5f * o[i];
  return y;
}

// One block as the model defines it; `visible(i, j)` says whether query frame i may attend to key frame j.
Rows reference_block(const Rows& x0, int64_t t, const pk::Hparams& hp, const pk::BlockWeights& b,
                     const std::function<bool(int64_t, int64_t)>& visible) {
  const int64_t d = hp.d_model, heads = hp.n_heads, dh = d / heads, k = hp.conv_kernel;
  Rows x1 = feed_forward(x0, t, d, hp.d_ff, b, false);
  const Rows h = layer_norm(x1, t, d, b.norm_attn_w, b.norm_attn_b);
  const Rows q = linear(h, t, d, b.linear_q_w, b.linear_q_b);
  const Rows kk = linear(h, t, d, b.linear_k_w, b.linear_k_b);
  const Rows v = linear(h, t, d, b.linear_v_w, b.linear_v_b);
  const Rows u = host(b.pos_bias_u), vb = host(b.pos_bias_v);
  // Sinusoids of the relative distance r = i - j, projected without bias.
  const int64_t n_rel = 2 * t - 1;
  Rows pe(static_cast<size_t>(n_rel * d));
  for (int64_t m = 0; m < n_rel; ++m) {
    const double r = static_cast<double>(t - 1 - m);
    for (int64_t i = 0; i < d / 2; ++i) {
      const double f = std::exp(-std::log(10000.0) * 2.0 * static_cast<double>(i) / static_cast<double>(d));
      pe[static_cast<size_t>(m * d + 2 * i)] = static_cast<float>(std::sin(r * f));
      pe[static_cast<size_t>(m * d + 2 * i + 1)] = static_cast<float>(std::cos(r * f));
    }
  }
  const Rows p = linear(pe, n_rel, d, b.linear_pos_w, nullptr);
  Rows ctx(static_cast<size_t>(t * d), 0.0f);
  const double scale = 1.0 / std::sqrt(static_cast<double>(dh));
  for (int64_t hh = 0; hh < heads; ++hh) {
    for (int64_t i = 0; i < t; ++i) {
      std::vector<double> s(static_cast<size_t>(t), -INFINITY);
      double mx = -INFINITY;
      for (int64_t j = 0; j < t; ++j) {
        if (!visible(i, j)) continue;
        const int64_t m = t - 1 - (i - j);
        double ac = 0, bd = 0;
        for (int64_t c = 0; c < dh; ++c) {
          const size_t qi = static_cast<size_t>(i * d + hh * dh + c);
          ac += (q[qi] + u[static_cast<size_t>(hh * dh + c)]) * kk[static_cast<size_t>(j * d + hh * dh + c)];
          bd += (q[qi] + vb[static_cast<size_t>(hh * dh + c)]) * p[static_cast<size_t>(m * d + hh * dh + c)];
        }
        s[static_cast<size_t>(j)] = (ac + bd) * scale;
        mx = std::max(mx, s[static_cast<size_t>(j)]);
      }
      double z = 0;
      for (double& e : s) {
        e = std::isinf(e) ? 0.0 : std::exp(e - mx);
        z += e;
      }
      for (int64_t j = 0; j < t; ++j) {
        for (int64_t c = 0; c < dh; ++c) {
          ctx[static_cast<size_t>(i * d + hh * dh + c)] +=
              static_cast<float>(s[static_cast<size_t>(j)] / z * v[static_cast<size_t>(j * d + hh * dh + c)]);
        }
      }
    }
  }
  const Rows att = linear(ctx, t, d, b.linear_out_w, b.linear_out_b);
  Rows x2 = x1;
  for (size_t i = 0; i < x2.size(); ++i) x2[i] += att[i];
  // Convolution module.
  const Rows hc = layer_norm(x2, t, d, b.norm_conv_w, b.norm_conv_b);
  const Rows pw1 = linear(hc, t, d, b.pointwise1_w, b.pointwise1_b);
  Rows glu(static_cast<size_t>(t * d));
  for (int64_t f = 0; f < t; ++f) {
    for (int64_t c = 0; c < d; ++c) {
      const float a = pw1[static_cast<size_t>(f * 2 * d + c)], g = pw1[static_cast<size_t>(f * 2 * d + d + c)];
      glu[static_cast<size_t>(f * d + c)] = a / (1.0f + std::exp(-g));
    }
  }
  const Rows dw = host(b.depthwise_w);
  const Rows dwb = b.depthwise_b != nullptr ? host(b.depthwise_b) : Rows(static_cast<size_t>(d), 0.0f);
  const Rows gamma = host(b.bn_w), beta = host(b.bn_b), mean = host(b.bn_mean), var = host(b.bn_var);
  Rows y(static_cast<size_t>(t * d));
  const int64_t pad = (k - 1) / 2;
  for (int64_t f = 0; f < t; ++f) {
    for (int64_t c = 0; c < d; ++c) {
      double acc = dwb[static_cast<size_t>(c)];
      for (int64_t j = 0; j < k; ++j) {
        const int64_t src = f + j - pad;
        if (src >= 0 && src < t) acc += dw[static_cast<size_t>(c * k + j)] * glu[static_cast<size_t>(src * d + c)];
      }
      const double bn = (acc - mean[static_cast<size_t>(c)]) / std::sqrt(var[static_cast<size_t>(c)] + 1e-5) *
                            gamma[static_cast<size_t>(c)] +
                        beta[static_cast<size_t>(c)];
      y[static_cast<size_t>(f * d + c)] = silu(static_cast<float>(bn));
    }
  }
  const Rows pw2 = linear(y, t, d, b.pointwise2_w, b.pointwise2_b);
  Rows x3 = x2;
  for (size_t i = 0; i < x3.size(); ++i) x3[i] += pw2[i];
  const Rows x4 = feed_forward(x3, t, d, hp.d_ff, b, true);
  return layer_norm(x4, t, d, b.norm_out_w, b.norm_out_b);
}

struct EncodedLayer {
  Rows pre, out;
  int64_t t = 0;
  pk::EncoderGraph g;
};

EncodedLayer encode(const pk::Model* m, int32_t frames) {
  EncodedLayer r;
  ggml_init_params ip{};
  ip.mem_size = 4u << 20;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  r.g = pk::build_encoder_graph(ctx, m->w, m->hp, frames, kKvCastNone, "CPU", nullptr, 1, false, false, 0);
  EXPECT_NE(r.g.graph, nullptr);
  if (r.g.graph == nullptr) {
    ggml_free(ctx);
    return r;
  }
  ggml_set_output(r.g.pre_encoded);
  std::vector<ggml_backend_t> backends = m->backends.backends;
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                                      pk::kEncoderGraphNodes, false, true);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, r.g.graph));
  const Rows mel = random_floats(static_cast<size_t>(frames) * m->hp.num_mels, 7);
  ggml_backend_tensor_set(r.g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
  r.t = r.g.output->ne[1];
  std::vector<float> pos, mask;
  pk::fill_pos_emb(r.g, m->hp, r.g.pos_emb_in->ne[1], pos);
  ggml_backend_tensor_set(r.g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
  if (r.g.chunked_mask_in != nullptr) {
    pk::fill_attention_mask(r.g, m->hp, static_cast<int32_t>(r.t), 1, {static_cast<int32_t>(r.t)}, mask);
    ggml_backend_tensor_set(r.g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched, r.g.graph), GGML_STATUS_SUCCESS);
  r.pre.resize(static_cast<size_t>(ggml_nelements(r.g.pre_encoded)));
  ggml_backend_tensor_get(r.g.pre_encoded, r.pre.data(), 0, r.pre.size() * sizeof(float));
  r.out.resize(static_cast<size_t>(ggml_nelements(r.g.output)));
  ggml_backend_tensor_get(r.g.output, r.out.data(), 0, r.out.size() * sizeof(float));
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  return r;
}

TEST(ParakeetEncoder, OneLayerMatchesThePlainComputation) {
  ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
  TempDir dir;
  struct Geometry {
    const char* name;
    const char* style;
    int32_t left, right, frames;
    int32_t expect_block;  // block size the builder should choose
    bool full;
    std::function<bool(int64_t, int64_t)> visible;
  };
  const std::vector<Geometry> cases = {
      {"full attention", "regular", 64, 64, 120, 0, true, [](int64_t, int64_t) { return true; }},
      {"local window, no blocks", "regular", 2, 3, 120, 0, false,
       [](int64_t i, int64_t j) { return j >= i - 2 && j <= i + 3; }},
      {"local window, blocked", "regular", 2, 2, 200, 16, false,
       [](int64_t i, int64_t j) { return j >= i - 2 && j <= i + 2; }},
      {"chunked limited", "chunked_limited", 4, 1, 120, 0, false,
       [](int64_t i, int64_t j) {
         const int64_t c = 2, lc = 2;
         return j >= std::max<int64_t>(i / c - lc, 0) * c && j <= (i / c + 1) * c - 1;
       }},
  };
  for (const Geometry& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s;
    s.style = c.style;
    s.left = c.left;
    s.right = c.right;
    TinyFile f = tiny_file(s);
    int st = -1;
    transcribe_model* model = load(f, dir, &st, (std::string(c.name) + ".gguf").c_str());
    ASSERT_EQ(st, TRANSCRIBE_OK);
    const auto* m = static_cast<const pk::Model*>(model);
    const EncodedLayer e = encode(m, c.frames);
    ASSERT_GT(e.t, 0);
    EXPECT_EQ(e.g.block_size, c.expect_block);
    EXPECT_EQ(e.g.full_attention, c.full ? 1 : 0);
    const Rows ref = reference_block(e.pre, e.t, m->hp, m->w.blocks[0], c.visible);
    ASSERT_EQ(ref.size(), e.out.size());
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(ref[i]) - e.out[i]));
    EXPECT_LT(worst, 2e-4);  // float32 graph against a double-accumulating reference
    transcribe_model_free(model);
  }
}

TEST(ParakeetEncoder, GeometryOfTheAttentionLayouts) {
  // The builder's choice only depends on the hyper-parameters and the frame count.
  pk::Hparams hp;
  hp.d_model = 16;
  hp.n_heads = 2;
  hp.subsampling_factor = 8;
  hp.num_mels = 16;
  struct Case {
    int32_t style, left, right, frames_enc;
    int32_t block, span;
    int64_t mask0, mask3, positions;
  };
  const std::vector<Case> cases = {
      {pk::kStyleRegular, 256, 256, 3000, 128, 640, 640, 24, 767},
      {pk::kStyleRegular, 64, 32, 3000, 16, 112, 112, 188, 127},
      {pk::kStyleRegular, 64, 64, 3000, 32, 160, 160, 94, 191},
      {pk::kStyleRegular, 10, 20, 3000, 0, 0, -1, -1, 31},
      {pk::kStyleChunkedLimited, 70, 13, 2000, 14, 84, 84, 143, 97},
      {pk::kStyleChunkedLimited, 70, 13, 1000, 0, 0, 1000, 1, 1999},
  };
  // A graph over a ready-made pre-encoded input is not needed: the geometry is checked by building the real
  // graph on a tiny model of the same style.
  TempDir dir;
  for (const Case& c : cases) {
    Spec s;
    s.style = c.style == pk::kStyleRegular ? "regular" : "chunked_limited";
    s.left = c.left;
    s.right = c.right;
    TinyFile f = tiny_file(s);
    int st = -1;
    transcribe_model* model = load(f, dir, &st, ("geo" + std::to_string(c.frames_enc) + ".gguf").c_str());
    ASSERT_EQ(st, TRANSCRIBE_OK);
    const auto* m = static_cast<const pk::Model*>(model);
    // Mel frames that pre-encode to the wanted count: 8 per encoder frame.
    const int32_t frames = c.frames_enc * 8 - (c.style == pk::kStyleRegular ? 7 : 14);
    ggml_init_params ip{};
    ip.mem_size = 16u << 20;
    ip.no_alloc = true;
    ggml_context* ctx = ggml_init(ip);
    const pk::EncoderGraph g =
        pk::build_encoder_graph(ctx, m->w, m->hp, frames, kKvCastNone, "CPU", nullptr, 1, false, false, 0);
    ASSERT_NE(g.graph, nullptr);
    SCOPED_TRACE(testing::Message() << "context [" << c.left << ", " << c.right << "], T=" << g.output->ne[1]);
    EXPECT_EQ(g.output->ne[1], c.frames_enc);
    EXPECT_EQ(g.block_size, c.block);
    EXPECT_EQ(g.span, c.span);
    EXPECT_EQ(g.pos_emb_in->ne[1], c.positions);
    if (c.mask0 < 0) {
      EXPECT_EQ(g.chunked_mask_in, nullptr);
    } else {
      ASSERT_NE(g.chunked_mask_in, nullptr);
      EXPECT_EQ(g.chunked_mask_in->ne[0], c.mask0);
      EXPECT_EQ(g.chunked_mask_in->ne[3], c.mask3);
    }
    ggml_free(ctx);
    transcribe_model_free(model);
  }
  (void)hp;
}

TEST(ParakeetEncoder, RefusesMelBandsThatDoNotSubsample) {
  TempDir dir;
  Spec s;
  TinyFile f = tiny_file(s);
  int st = -1;
  transcribe_model* model = load(f, dir, &st);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  pk::Hparams hp = static_cast<const pk::Model*>(model)->hp;
  hp.num_mels = 100;
  ggml_init_params ip{};
  ip.mem_size = 1u << 20;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  LogCapture log;
  const pk::EncoderGraph g = pk::build_encoder_graph(ctx, static_cast<const pk::Model*>(model)->w, hp, 50, 0, "CPU",
                                                     nullptr, 1, false, false, 0);
  EXPECT_EQ(g.graph, nullptr);
  EXPECT_TRUE(log.contains("parakeet encoder: n_mels=100 not divisible by subsampling_factor=8"));
  ggml_free(ctx);
  transcribe_model_free(model);
}

TEST(ParakeetDecoderGraphs, PredictorAndJointMatchThePlainComputation) {
  TempDir dir;
  Spec s;  // TDT: 6 token outputs and 3 durations
  TinyFile f = tiny_file(s);
  int st = -1;
  transcribe_model* model = load(f, dir, &st);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  const auto* m = static_cast<const pk::Model*>(model);
  const pk::Decoder& dec = m->decoder;
  const int64_t h = m->hp.pred_hidden, hj = m->hp.joint_hidden, d = m->hp.d_model, jn = dec.joint.joint_n;
  const Rows emb = host(m->w.pred_embed), wx = host(m->w.lstm[0].wx), wh = host(m->w.lstm[0].wh),
             bias = host(m->w.lstm[0].bias);
  // Reference LSTM step: gates i, f, g, o in blocks of h rows.
  auto lstm = [&](const Rows& x, const Rows& h0, const Rows& c0, Rows& h1, Rows& c1) {
    Rows z(static_cast<size_t>(4 * h));
    for (int64_t r = 0; r < 4 * h; ++r) {
      double acc = bias[static_cast<size_t>(r)];
      for (int64_t k = 0; k < h; ++k) {
        acc += wx[static_cast<size_t>(r * h + k)] * x[static_cast<size_t>(k)] +
               wh[static_cast<size_t>(r * h + k)] * h0[static_cast<size_t>(k)];
      }
      z[static_cast<size_t>(r)] = static_cast<float>(acc);
    }
    auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
    h1.resize(static_cast<size_t>(h));
    c1.resize(static_cast<size_t>(h));
    for (int64_t k = 0; k < h; ++k) {
      const float ig = sig(z[static_cast<size_t>(k)]), fg = sig(z[static_cast<size_t>(h + k)]);
      const float gg = std::tanh(z[static_cast<size_t>(2 * h + k)]), og = sig(z[static_cast<size_t>(3 * h + k)]);
      c1[static_cast<size_t>(k)] = fg * c0[static_cast<size_t>(k)] + ig * gg;
      h1[static_cast<size_t>(k)] = og * std::tanh(c1[static_cast<size_t>(k)]);
    }
  };
  pk::PredictorStepGraph pg;
  ASSERT_TRUE(pk::decoder_init_threads(pg, dec.pred, 1));
  pk::LstmState s0, s1, s2;
  pk::lstm_state_init(s0, 1, static_cast<int32_t>(h));
  ASSERT_NE(pk::predictor_step(dec.pred, pg, -1, s0, s1), nullptr);
  ASSERT_NE(pk::predictor_step(dec.pred, pg, 2, s1, s2), nullptr);
  Rows rh1, rc1, rh2, rc2;
  lstm(Rows(static_cast<size_t>(h), 0.0f), s0.h[0], s0.c[0], rh1, rc1);  // no token: a zero input
  lstm(Rows(emb.begin() + 2 * h, emb.begin() + 3 * h), rh1, rc1, rh2, rc2);
  for (int64_t k = 0; k < h; ++k) {
    EXPECT_NEAR(s1.h[0][static_cast<size_t>(k)], rh1[static_cast<size_t>(k)], 1e-5);
    EXPECT_NEAR(s2.h[0][static_cast<size_t>(k)], rh2[static_cast<size_t>(k)], 1e-5);
    EXPECT_NEAR(s2.c[0][static_cast<size_t>(k)], rc2[static_cast<size_t>(k)], 1e-5);
  }
  // Joint: relu(enc_w e + enc_b + pred_w g + pred_b), then out_w and out_b.
  const int32_t frames = 3;
  const Rows enc = random_floats(static_cast<size_t>(frames * d), 11);
  Rows proj;
  ASSERT_TRUE(pk::enc_project(dec.joint, pg.backend, enc.data(), frames, static_cast<int32_t>(d), proj));
  const Rows e_ref = linear(enc, frames, d, m->w.joint_enc_w, m->w.joint_enc_b);
  for (size_t i = 0; i < proj.size(); ++i) EXPECT_NEAR(proj[i], e_ref[i], 1e-5);
  const Rows g_ref = linear(s2.h[0], 1, h, m->w.joint_pred_w, m->w.joint_pred_b);
  Rows act(static_cast<size_t>(frames * hj));
  for (int64_t t = 0; t < frames; ++t) {
    for (int64_t k = 0; k < hj; ++k) {
      act[static_cast<size_t>(t * hj + k)] = std::max(0.0f, e_ref[static_cast<size_t>(t * hj + k)] + g_ref[static_cast<size_t>(k)]);
    }
  }
  const Rows logits_ref = linear(act, frames, hj, m->w.joint_out_w, m->w.joint_out_b);
  pk::JointGraph step, batch;
  ASSERT_TRUE(pk::joint_graph_build(step, dec.joint, pg.backend, 1));
  ASSERT_TRUE(pk::joint_graph_build(batch, dec.joint, pg.backend, frames));
  Rows row, rows;
  for (int64_t t = 0; t < frames; ++t) {
    ASSERT_TRUE(pk::joint_step(dec.joint, step, proj.data() + t * hj, s2.h[0].data(), row));
    for (int64_t k = 0; k < jn; ++k) EXPECT_NEAR(row[static_cast<size_t>(k)], logits_ref[static_cast<size_t>(t * jn + k)], 1e-5);
  }
  ASSERT_TRUE(pk::joint_step(dec.joint, batch, proj.data(), s2.h[0].data(), rows));
  for (size_t i = 0; i < logits_ref.size(); ++i) EXPECT_NEAR(rows[i], logits_ref[i], 1e-5);
  transcribe_model_free(model);
}

TEST(ParakeetEncoder, SpeakerKernelsWithoutMasksAddTheBackgroundConstant) {
  TempDir dir;
  Spec s;
  s.speaker = true;
  TinyFile f = tiny_file(s);
  int st = -1;
  transcribe_model* model = load(f, dir, &st);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  const auto* m = static_cast<const pk::Model*>(model);
  ASSERT_EQ(m->w.speaker_kernels.size(), 1u);
  const pk::SpeakerKernel& k = m->w.speaker_kernels[0];
  ggml_init_params ip{};
  ip.mem_size = 4u << 20;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  const int32_t frames = 60;
  pk::EncoderGraph g = pk::build_encoder_graph(ctx, m->w, m->hp, frames, kKvCastNone, "CPU", nullptr, 1, false, false, 0);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.spk_mask_in, nullptr);  // no speaker flag: no mask inputs
  ggml_tensor* injected = ggml_graph_get_tensor(g.graph, "enc.pre_encode.spk_injected");
  ASSERT_NE(injected, nullptr);
  ggml_set_output(injected);
  ggml_set_output(g.pre_encoded);
  std::vector<ggml_backend_t> backends = m->backends.backends;
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                                      pk::kEncoderGraphNodes, false, true);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
  const Rows mel = random_floats(static_cast<size_t>(frames) * m->hp.num_mels, 3);
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
  std::vector<float> pos, mask;
  pk::fill_pos_emb(g, m->hp, g.pos_emb_in->ne[1], pos);
  ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
  const int64_t d = m->hp.d_model, t = g.pre_encoded->ne[1];
  Rows x(static_cast<size_t>(d * t)), y(static_cast<size_t>(d * t));
  ggml_backend_tensor_get(g.pre_encoded, x.data(), 0, x.size() * sizeof(float));
  ggml_backend_tensor_get(injected, y.data(), 0, y.size() * sizeof(float));
  Rows hidden = linear(x, t, d, k.w0, k.b0);
  for (float& v : hidden) v = std::max(v, 0.0f);
  const Rows h = linear(hidden, t, d, k.w3, k.b3);
  Rows bg0 = host(k.bg_b0);
  for (float& v : bg0) v = std::max(v, 0.0f);
  const Rows bg = linear(bg0, 1, d, k.bg_w3, k.bg_b3);
  for (int64_t f2 = 0; f2 < t; ++f2) {
    for (int64_t c = 0; c < d; ++c) {
      const size_t i = static_cast<size_t>(f2 * d + c);
      EXPECT_NEAR(y[i], x[i] + h[i] + bg[static_cast<size_t>(c)], 1e-4);
    }
  }
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  transcribe_model_free(model);
}

// ---------------------------------------------------------------------------------------------------
// Results

TEST(ParakeetResult, TokensWordsSegmentAndGranularity) {
  TempDir dir;
  Spec s;
  TinyFile f = tiny_file(s);
  int st = -1;
  transcribe_model* model = load(f, dir, &st);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  const auto* m = static_cast<const pk::Model*>(model);
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &raw), TRANSCRIBE_OK);
  auto* sess = static_cast<pk::Session*>(raw);
  // ▁the ▁cat s, a language tag, and a TDT record of duration 0.
  sess->records = {{1, 0.9f, 12, 2}, {4, 1.0f, 14, 1}, {2, 0.8f, 15, 1}, {3, 0.7f, 16, 0}};
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  ASSERT_EQ(pk::build_result(sess, m, &p), TRANSCRIBE_OK);
  ASSERT_EQ(sess->tokens.size(), 3u);  // the tag is hidden
  EXPECT_EQ(sess->tokens[0].start_ms, 960);
  EXPECT_EQ(sess->tokens[0].end_ms, 1120);
  EXPECT_EQ(sess->tokens[2].start_ms, sess->tokens[2].end_ms);
  ASSERT_EQ(sess->words.size(), 2u);
  EXPECT_EQ(sess->words[0].text, "the");
  EXPECT_EQ(sess->words[1].text, "cats");
  EXPECT_EQ(sess->words[1].first_token, 1);
  EXPECT_EQ(sess->words[1].n_tokens, 2);
  EXPECT_EQ(sess->tokens[2].word, 1);
  EXPECT_EQ(sess->text, "the cats");
  EXPECT_NE(sess->raw_text.find("<en-US>"), std::string::npos);
  ASSERT_EQ(sess->segments.size(), 1u);
  EXPECT_EQ(sess->segments[0].start_ms, 960);
  EXPECT_EQ(sess->segments[0].end_ms, 16 * 80);
  EXPECT_EQ(sess->timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN);

  session_result_reset(sess);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  p.keep_special_tokens = 1;
  ASSERT_EQ(pk::build_result(sess, m, &p), TRANSCRIBE_OK);
  EXPECT_TRUE(sess->tokens.empty());
  ASSERT_EQ(sess->words.size(), 2u);
  EXPECT_EQ(sess->words[0].text, "the<en-US>");  // a kept tag stays inside the word it follows
  EXPECT_EQ(sess->words[1].text, "cats");
  EXPECT_EQ(sess->words[1].n_tokens, 0);
  EXPECT_EQ(sess->words[0].start_ms, 960);

  // An all-hidden decode leaves no result at all.
  session_result_reset(sess);
  sess->records = {{4, 1.0f, 0, 1}};
  ASSERT_EQ(pk::build_result(sess, m, nullptr), TRANSCRIBE_OK);
  EXPECT_FALSE(sess->has_result);
  transcribe_session_free(raw);
  transcribe_model_free(model);
}

TEST(ParakeetResult, HiddenTokensAndSpaces) {
  Tokenizer t;
  SpecialIds ids;
  ASSERT_EQ(tokenizer_build_index(t, {"<en-US>", "<pt-BR>", "<eng-Latn>", "<EN-US>", "<e-US>", "<en>", "a"}, ids),
            TRANSCRIBE_OK);
  EXPECT_TRUE(pk::is_hidden_token(t, 0));
  EXPECT_TRUE(pk::is_hidden_token(t, 1));
  EXPECT_TRUE(pk::is_hidden_token(t, 2));
  EXPECT_FALSE(pk::is_hidden_token(t, 3));
  EXPECT_FALSE(pk::is_hidden_token(t, 4));
  EXPECT_FALSE(pk::is_hidden_token(t, 5));
  EXPECT_FALSE(pk::is_hidden_token(t, 6));
  std::string s = "  a   b\t c  ";
  pk::normalize_spaces(s);
  EXPECT_EQ(s, "a b\t c");
}

// ---------------------------------------------------------------------------------------------------
// Whole runs

std::vector<float> tone(int32_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return v;
}

// Tiny graphs gain nothing from a thread pool; one thread keeps the runs quick on a busy machine.
transcribe_session* one_thread_session(transcribe_model* model) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;
  transcribe_session* sess = nullptr;
  return transcribe_session_init(model, &sp, &sess) == TRANSCRIBE_OK ? sess : nullptr;
}

TEST(ParakeetRun, HeadsThatAlwaysEmitOneTokenGiveKnownTranscripts) {
  TempDir dir;
  struct Case {
    const char* head;
    size_t tokens_per_frame;  // 0: one token for the whole run
  };
  for (const Case& c : {Case{"tdt", 1}, Case{"rnnt", 10}, Case{"ctc", 0}}) {
    SCOPED_TRACE(c.head);
    Spec s;
    s.head = c.head;
    s.favour_token = true;
    TinyFile f = tiny_file(s);
    int st = -1;
    transcribe_model* model = load(f, dir, &st, (std::string("run_") + c.head + ".gguf").c_str());
    ASSERT_EQ(st, TRANSCRIBE_OK);
    transcribe_session* sess = one_thread_session(model);
    ASSERT_NE(sess, nullptr);
    const std::vector<float> pcm = tone(16000);  // 1 s: 101 mel frames, 13 encoder frames
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    const int32_t n = transcribe_result_token_count(sess);
    const size_t frames = 13;
    EXPECT_EQ(static_cast<size_t>(n), c.tokens_per_frame == 0 ? 1 : frames * c.tokens_per_frame);
    int64_t last_start = -1;
    for (int32_t i = 0; i < n; ++i) {
      transcribe_token_info info;
      transcribe_segment_init(&info);
      ASSERT_EQ(transcribe_result_token(sess, i, &info), TRANSCRIBE_OK);
      EXPECT_EQ(info.id, 1);
      EXPECT_STREQ(info.text, " the");
      EXPECT_GE(info.start_ms, last_start);
      EXPECT_GE(info.end_ms, info.start_ms);
      EXPECT_GT(info.p, 0.9f);
      last_start = info.start_ms;
      if (c.tokens_per_frame == 1) {
        EXPECT_EQ(info.start_ms, i * 80);
        EXPECT_EQ(info.end_ms, (i + 1) * 80);
      }
    }
    // Every "▁the" starts a word; the segment spans every token.
    EXPECT_EQ(transcribe_result_word_count(sess), n);
    ASSERT_EQ(transcribe_result_segment_count(sess), 1);
    std::string expect;
    for (int32_t i = 0; i < n; ++i) expect += i == 0 ? "the" : " the";
    EXPECT_EQ(std::string(transcribe_result_text(sess)), expect);
    transcribe_session_free(sess);
    transcribe_model_free(model);
  }
}

TEST(ParakeetRun, TheLanguagePromptSteersTheEncoder) {
  TempDir dir;
  Spec s;
  s.prompt = true;
  s.favour_token = true;
  TinyFile f = tiny_file(s);
  int st = -1;
  transcribe_model* model = load(f, dir, &st);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  transcribe_session* sess = one_thread_session(model);
  ASSERT_NE(sess, nullptr);
  const auto* ps = static_cast<const pk::Session*>(sess);
  const std::vector<float> pcm = tone(16000);
  auto run = [&](const char* lang) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = lang;
    return transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  };
  ASSERT_EQ(run("en-US"), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_result_token_count(sess), 13);
  const std::vector<float> en = ps->enc;
  ASSERT_EQ(run(nullptr), TRANSCRIBE_OK);  // no language: the first dictionary entry
  EXPECT_EQ(ps->enc, en);
  ASSERT_EQ(run("de-DE"), TRANSCRIBE_OK);
  EXPECT_NE(ps->enc, en);
  LogCapture log;
  EXPECT_EQ(run("EN-US"), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);  // locales compare case-sensitively
  EXPECT_TRUE(log.contains("parakeet run: language \"EN-US\" not in prompt dictionary"));
  transcribe_session_free(sess);
  transcribe_model_free(model);
}

TEST(ParakeetRun, AnExhaustedSymbolBudgetIsReportedAsTruncation) {
  TempDir dir;
  Spec s;
  s.favour_token = true;
  s.favour_duration = 0;  // token 1 of duration 0 forever: only the budget stops the decode
  TinyFile f = tiny_file(s);
  f.b.set_string("stt.parakeet.tdt.symbol_budget", "global");
  f.b.set_u32("stt.parakeet.tdt.max_symbols", 2);
  int st = -1;
  transcribe_model* model = load(f, dir, &st);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  transcribe_session* sess = one_thread_session(model);
  ASSERT_NE(sess, nullptr);
  const std::vector<float> pcm = tone(16000);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  LogCapture log;
  EXPECT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_EQ(transcribe_result_token_count(sess), 13 * 2);  // the partial transcript is kept
  EXPECT_TRUE(log.contains_at(kLogWarn, "symbol budget exhausted"));
  transcribe_session_free(sess);
  transcribe_model_free(model);
}

TEST(ParakeetRun, LengthMaskingDecodesTheValidFrames) {
  TempDir dir;
  // 15360 samples: the centred framing gives 97 mel frames and 13 encoder frames, but only 96 frames of
  // real audio (15360 / 160), which subsample to 12 valid frames; without masking all 13 are decoded.
  for (const char* masking : {"none", "kestrel", "transformers"}) {
    SCOPED_TRACE(masking);
    Spec s;
    s.favour_token = true;
    TinyFile f = tiny_file(s);
    f.b.set_string("stt.parakeet.encoder.length_masking", masking);
    int st = -1;
    transcribe_model* model = load(f, dir, &st, (std::string(masking) + ".gguf").c_str());
    ASSERT_EQ(st, TRANSCRIBE_OK);
    transcribe_session* sess = one_thread_session(model);
    ASSERT_NE(sess, nullptr);
    const std::vector<float> pcm = tone(15360);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_result_token_count(sess), std::string(masking) == "none" ? 13 : 12);
    transcribe_session_free(sess);
    transcribe_model_free(model);
  }
}

TEST(ParakeetRun, RandomWeightsGiveAWellFormedResultAndBoostRecordsAreChecked) {
  TempDir dir;
  Spec s;
  TinyFile f = tiny_file(s);
  int st = -1;
  transcribe_model* model = load(f, dir, &st);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  transcribe_session* sess = one_thread_session(model);
  ASSERT_NE(sess, nullptr);
  const std::vector<float> pcm = tone(24000);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
  const int32_t n = transcribe_result_token_count(sess);
  int32_t covered = 0;
  for (int32_t w = 0; w < transcribe_result_word_count(sess); ++w) {
    transcribe_word_info info;
    transcribe_segment_init(&info);
    ASSERT_EQ(transcribe_result_word(sess, w, &info), TRANSCRIBE_OK);
    EXPECT_EQ(info.first_token, covered);
    covered += info.n_tokens;
    EXPECT_LE(info.start_ms, info.end_ms);
    EXPECT_LE(info.end_ms, 1500 + 160);  // never past the audio (plus the last token's duration)
  }
  EXPECT_EQ(covered, n);

  // The boost record: size checked, tag checked, alias arrays checked.
  struct Pkvb {
    uint64_t size;
    uint32_t tag, reserved;
    float boost;
    uint32_t pad;
    const char* const* aliases;
    const int32_t* alias_terms;
    int32_t n_aliases, pad2;
  } rec{48, TRANSCRIBE_TAG('P', 'K', 'V', 'B'), 0, -1.0f, 0, nullptr, nullptr, 0, 0};
  static_assert(sizeof(Pkvb) == 48, "record layout");
  p.ext = &rec;
  EXPECT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
  rec.size = 40;
  EXPECT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_ERR_STRUCT_SIZE);
  rec.size = 48;
  rec.n_aliases = 2;
  EXPECT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_ERR_INVALID_ARG);
  rec.n_aliases = 0;
  rec.tag = TRANSCRIBE_TAG('P', 'K', 'S', 'T');
  EXPECT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_session_free(sess);
  transcribe_model_free(model);
}

TEST(ParakeetRun, LongAudioIsCutWhereTheVoiceActivityHeadAllows) {
  TempDir dir;
  for (int vad : {1, -1}) {
    SCOPED_TRACE(vad > 0 ? "always speech" : "never speech");
    Spec s;
    s.vad = vad;
    s.favour_token = true;
    TinyFile f = tiny_file(s);
    int st = -1;
    transcribe_model* model = load(f, dir, &st, vad > 0 ? "vad_on.gguf" : "vad_off.gguf");
    ASSERT_EQ(st, TRANSCRIBE_OK);
    const auto* m = static_cast<const pk::Model*>(model);
    EXPECT_FALSE(pk::wants_longform(m, 32000));  // exactly the 2 s maximum stays one pass
    EXPECT_TRUE(pk::wants_longform(m, 32001));
    transcribe_session* sess = one_thread_session(model);
    ASSERT_NE(sess, nullptr);
    const std::vector<float> pcm = tone(80000);  // 5 s: segments of 2 s, 2 s and 1 s when all is speech
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    if (vad < 0) {
      EXPECT_EQ(transcribe_result_segment_count(sess), 0);
      EXPECT_STREQ(transcribe_result_text(sess), "");
    } else {
      ASSERT_EQ(transcribe_result_segment_count(sess), 3);
      const int32_t n = transcribe_result_token_count(sess);
      EXPECT_EQ(n, 26 + 26 + 13);
      int64_t prev = -1;
      for (int32_t i = 0; i < n; ++i) {
        transcribe_token_info info;
        transcribe_segment_init(&info);
        ASSERT_EQ(transcribe_result_token(sess, i, &info), TRANSCRIBE_OK);
        EXPECT_GE(info.start_ms, prev);
        EXPECT_LE(info.end_ms, 5000);
        EXPECT_EQ(info.segment, i < 26 ? 0 : (i < 52 ? 1 : 2));
        prev = info.start_ms;
        if (i == 25) {
          EXPECT_EQ(info.end_ms, 2000);  // clamped to its segment's end
        }
        if (i == 26) {
          EXPECT_EQ(info.start_ms, 2000);
        }
      }
      transcribe_segment_info seg;
      transcribe_segment_init(&seg);
      ASSERT_EQ(transcribe_result_segment(sess, 2, &seg), TRANSCRIBE_OK);
      EXPECT_EQ(seg.first_token, 52);
      EXPECT_EQ(seg.start_ms, 4000);
    }
    transcribe_session_free(sess);
    transcribe_model_free(model);
  }
}

// ---------------------------------------------------------------------------------------------------
// Buffered streaming

TinyFile buffered_file(bool favour) {
  Spec s;
  s.head = "rnnt";
  s.style = "chunked_limited_with_rc";
  s.favour_token = favour;
  TinyFile f = tiny_file(s);
  f.b.set_array_i32("stt.parakeet.encoder.att_chunk_left_choices", {0, 2});
  f.b.set_array_i32("stt.parakeet.encoder.att_chunk_chunk_choices", {2});
  f.b.set_array_i32("stt.parakeet.encoder.att_chunk_right_choices", {1});
  return f;
}

struct Pkbs {
  uint64_t size = 32;
  uint32_t tag = TRANSCRIBE_TAG('P', 'K', 'B', 'S');
  uint32_t reserved = 0;
  int32_t left_ms = -1, chunk_ms = -1, right_ms = -1, pad = 0;
};

TEST(ParakeetStream, WindowsResolveAgainstTheMenus) {
  TempDir dir;
  TinyFile f = buffered_file(false);
  int st = -1;
  transcribe_model* model = load(f, dir, &st);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  const auto* m = static_cast<const pk::Model*>(model);
  transcribe_stream_params sp;
  transcribe_session_params_init(&sp);
  Pkbs rec;
  sp.ext = &rec;
  int32_t l = -9, c = -9, r = -9;
  ASSERT_EQ(pk::resolve_buffered_window(m, &sp, l, c, r), TRANSCRIBE_OK);
  EXPECT_EQ(l, 2);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(r, 1);
  rec.left_ms = 0;
  ASSERT_EQ(pk::resolve_buffered_window(m, &sp, l, c, r), TRANSCRIBE_OK);
  EXPECT_EQ(l, 0);
  LogCapture log;
  rec.chunk_ms = 40;
  EXPECT_EQ(pk::resolve_buffered_window(m, &sp, l, c, r), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(log.contains("parakeet buffered: requested (L, C, R)_ms = (0, 40, -1) is invalid."));
  EXPECT_TRUE(log.contains("multiple of the 80 ms encoder frame."));
  rec.chunk_ms = 240;
  EXPECT_EQ(pk::resolve_buffered_window(m, &sp, l, c, r), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(log.contains(
      "parakeet buffered: requested (L, C, R) = (0, 3, 1) encoder frames not in model menu. Allowed L=0,2, C=2, R=1,"));
  rec.size = 24;
  EXPECT_EQ(pk::resolve_buffered_window(m, &sp, l, c, r), TRANSCRIBE_ERR_STRUCT_SIZE);
  transcribe_model_free(model);
}

TEST(ParakeetStream, BufferedStreamDecodesEveryFrameOnceWithinTheClock) {
  TempDir dir;
  TinyFile f = buffered_file(true);
  int st = -1;
  transcribe_model* model = load(f, dir, &st);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  transcribe_session* sess = one_thread_session(model);
  ASSERT_NE(sess, nullptr);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  ASSERT_EQ(transcribe_stream_begin(sess, &p, nullptr), TRANSCRIBE_OK);
  const std::vector<float> pcm = tone(16000);
  transcribe_stream_update up;
  transcribe_segment_init(&up);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(transcribe_stream_feed(sess, pcm.data() + i * 4000, 4000, &up), TRANSCRIBE_OK);
  }
  EXPECT_EQ(up.audio_ms, 1000);
  // Five windows of two chunk frames each; the look-ahead frame is held back.
  EXPECT_EQ(up.committed_ms, 800);
  EXPECT_EQ(transcribe_result_token_count(sess), 10 * 10);
  ASSERT_EQ(transcribe_stream_finalize(sess, &up), TRANSCRIBE_OK);
  const auto* ps = static_cast<const pk::Session*>(sess);
  // The final window adds the held-back frame, the rest and the padded tail: its left context of 2.5 frames
  // is skipped as 2, so 5 more frames.
  EXPECT_EQ(ps->decoded_frames, 15);
  const int32_t n = transcribe_result_token_count(sess);
  ASSERT_EQ(n, 150);
  for (int32_t i = 0; i < n; ++i) {
    transcribe_token_info info;
    transcribe_segment_init(&info);
    ASSERT_EQ(transcribe_result_token(sess, i, &info), TRANSCRIBE_OK);
    EXPECT_EQ(info.id, 1);
    const int64_t frame = i / 10;  // ten symbols per frame, every frame exactly once, in order
    EXPECT_EQ(info.end_ms, std::min<int64_t>((frame + 1) * 80, 1000));
    EXPECT_EQ(info.start_ms, std::min<int64_t>(frame * 80, info.end_ms));
  }
  transcribe_session_free(sess);
  transcribe_model_free(model);
}

TEST(ParakeetStream, LongStreamsKeepOnlyTheAudioAWindowCanReach) {
  TempDir dir;
  TinyFile f = buffered_file(false);
  int st = -1;
  transcribe_model* model = load(f, dir, &st);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  transcribe_session* sess = one_thread_session(model);
  ASSERT_NE(sess, nullptr);
  ASSERT_EQ(transcribe_stream_begin(sess, nullptr, nullptr), TRANSCRIBE_OK);
  const std::vector<float> pcm = tone(1600);
  const auto* ps = static_cast<const pk::Session*>(sess);
  size_t largest = 0;
  for (int i = 0; i < 100; ++i) {  // 10 s
    ASSERT_EQ(transcribe_stream_feed(sess, pcm.data(), 1600, nullptr), TRANSCRIBE_OK);
    largest = std::max(largest, ps->pending.size());
  }
  EXPECT_EQ(ps->samples_received, 160000);
  EXPECT_LT(largest, 30000u);  // left context, chunk, look-ahead, one feed and the trim slack
  ASSERT_EQ(transcribe_stream_finalize(sess, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(ps->decoded_frames, 125 + 2);
  transcribe_session_free(sess);
  transcribe_model_free(model);
}

TEST(ParakeetStream, CacheAwareStreamEncodesEachChunkOnce) {
  TempDir dir;
  Spec s;
  s.head = "rnnt";
  s.style = "chunked_limited";
  s.left = 4;
  s.right = 1;
  s.favour_token = true;
  TinyFile f = tiny_file(s);
  f.b.set_i32("stt.parakeet.encoder.conv_context_left", 2);
  f.b.set_i32("stt.parakeet.encoder.conv_context_right", 0);
  f.b.set_array_i32("stt.parakeet.encoder.att_context_size_choices", {4, 1, 4, 0});
  int st = -1;
  transcribe_model* model = load(f, dir, &st);
  ASSERT_EQ(st, TRANSCRIBE_OK);
  const auto* m = static_cast<const pk::Model*>(model);
  {
    LogCapture log;
    transcribe_stream_params sp;
    transcribe_session_params_init(&sp);
    struct Pkst {
      uint64_t size = 24;
      uint32_t tag = TRANSCRIBE_TAG('P', 'K', 'S', 'T');
      uint32_t reserved = 0;
      int32_t right = 5, pad = 0;
    } rec;
    sp.ext = &rec;
    int32_t l = 0, r = 0;
    EXPECT_EQ(pk::resolve_att_context_right(m, &sp, l, r), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains("parakeet: requested att_context_right=5 not in model's training menu; available: 1 0 "));
    rec.right = 0;
    ASSERT_EQ(pk::resolve_att_context_right(m, &sp, l, r), TRANSCRIBE_OK);
    EXPECT_EQ(l, 4);
    EXPECT_EQ(r, 0);
  }
  transcribe_session* sess = one_thread_session(model);
  ASSERT_NE(sess, nullptr);
  ASSERT_EQ(transcribe_stream_begin(sess, nullptr, nullptr), TRANSCRIBE_OK);
  const std::vector<float> pcm = tone(16000);
  transcribe_stream_update up;
  transcribe_segment_init(&up);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(transcribe_stream_feed(sess, pcm.data() + i * 4000, 4000, &up), TRANSCRIBE_OK);
  }
  const auto* ps = static_cast<const pk::Session*>(sess);
  // 101 mel frames: a first chunk of 16 frames, then chunks of 16 while two frames of margin remain.
  EXPECT_EQ(ps->cache_stream.mel_consumed, 96);
  EXPECT_EQ(ps->decoded_frames, 3 + 5 * 2);
  EXPECT_EQ(up.committed_ms, 960);
  ASSERT_EQ(transcribe_stream_finalize(sess, &up), TRANSCRIBE_OK);
  EXPECT_EQ(ps->cache_stream.mel_consumed, 101);
  EXPECT_EQ(ps->decoded_frames, 14);
  EXPECT_EQ(ps->cache_stream.channel_len, 4);
  const int32_t n = transcribe_result_token_count(sess);
  ASSERT_EQ(n, 140);
  for (int32_t i = 0; i < n; ++i) {
    transcribe_token_info info;
    transcribe_segment_init(&info);
    ASSERT_EQ(transcribe_result_token(sess, i, &info), TRANSCRIBE_OK);
    EXPECT_EQ(info.id, 1);
    EXPECT_EQ(info.start_ms, (i / 10) * 80);
  }
  EXPECT_LT(ps->pending.size(), 16000u);  // audio behind the caches is dropped as the stream goes
  transcribe_session_free(sess);
  transcribe_model_free(model);
}

TEST(ParakeetStream, StylesWithoutAStreamingModeAreRefused) {
  TempDir dir;
  for (const char* style : {"regular", "chunked_limited"}) {
    SCOPED_TRACE(style);
    Spec s;
    s.head = "rnnt";
    s.style = style;
    TinyFile f = tiny_file(s);
    int st = -1;
    transcribe_model* model = load(f, dir, &st, (std::string(style) + ".gguf").c_str());
    ASSERT_EQ(st, TRANSCRIBE_OK);
    transcribe_session* sess = one_thread_session(model);
    ASSERT_NE(sess, nullptr);
    EXPECT_EQ(transcribe_stream_begin(sess, nullptr, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    transcribe_session_free(sess);
    transcribe_model_free(model);
  }
}

// Vocabulary terms through transcribe_run: an RNN-T head decodes with the tree search, a TDT head is rescored
// after its greedy decode, a CTC head neither advertises nor builds a vocabulary.
TEST(ParakeetRun, VocabularyTermsTakeTheirHeadsPath) {
  TempDir dir;
  for (const char* head : {"rnnt", "tdt", "ctc"}) {
    SCOPED_TRACE(head);
    Spec s;
    s.head = head;
    s.favour_token = true;  // every frame says "the"
    s.pred_v = 9;
    TinyFile f = tiny_file(s);
    // Pieces from which "cat" and "the" can be encoded.
    f.b.set_array_string("tokenizer.ggml.tokens", {"<unk>", "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "s", "<en-US>",
                                                   "\xE2\x96\x81t", "\xE2\x96\x81th", "\xE2\x96\x81" "c",
                                                   "\xE2\x96\x81" "ca"});
    int st = -1;
    transcribe_model* model = load(f, dir, &st, (std::string("vocab_") + head + ".gguf").c_str());
    ASSERT_EQ(st, TRANSCRIBE_OK);
    const bool ctc = std::string(head) == "ctc";
    EXPECT_EQ((static_cast<pk::Model*>(model)->features & 0x80) != 0, !ctc);
    transcribe_session* sess = one_thread_session(model);
    ASSERT_NE(sess, nullptr);
    const std::vector<float> pcm = tone(16000);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    const char* terms[] = {"cat", "c#t"};
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    // "the" stands for "cat", so every heard word is a candidate, but the joint never lets "cat" win.
    const char* alias_texts[] = {"the"};
    const int32_t alias_terms[] = {0};
    struct Pkvb {
      uint64_t size;
      uint32_t tag, reserved;
      float boost;
      uint32_t pad;
      const char* const* aliases;
      const int32_t* alias_terms;
      int32_t n_aliases, pad2;
    } rec{48, TRANSCRIBE_TAG('P', 'K', 'V', 'B'), 0, -1.0f, 0, alias_texts, alias_terms, 1, 0};
    if (!ctc) p.ext = &rec;
    LogCapture log;
    ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(log.contains("\"c#t\" has characters the model cannot write"), !ctc);
    EXPECT_EQ(log.contains("decoder (rnnt tree): 130 tokens"), std::string(head) == "rnnt");
    EXPECT_EQ(log.contains("parakeet vocabulary: 13 candidates, 13 scored, 0 replaced"), std::string(head) == "tdt");
    const int32_t n = transcribe_result_token_count(sess);
    EXPECT_EQ(n, std::string(head) == "rnnt" ? 130 : ctc ? 1 : 13);
    for (int32_t i = 0; i < n; ++i) {
      transcribe_token_info info;
      transcribe_segment_init(&info);
      ASSERT_EQ(transcribe_result_token(sess, i, &info), TRANSCRIBE_OK);
      EXPECT_EQ(info.id, 1);
    }
    transcribe_session_free(sess);
    transcribe_model_free(model);
  }
}

// The vocabulary of a stream: both streaming modes collect the decoder's trace and rescore the whole
// stream once at finalize; without terms nothing is rescored.
TEST(ParakeetStream, VocabularyTermsAreRescoredAtFinalize) {
  TempDir dir;
  for (const char* style : {"chunked_limited_with_rc", "chunked_limited"}) {
    SCOPED_TRACE(style);
    TinyFile f = std::string(style) == "chunked_limited" ? [] {
      Spec s;
      s.head = "rnnt";
      s.style = "chunked_limited";
      s.left = 4;
      s.right = 1;
      s.favour_token = true;
      s.pred_v = 9;
      TinyFile t = tiny_file(s);
      t.b.set_i32("stt.parakeet.encoder.conv_context_left", 2);
      t.b.set_i32("stt.parakeet.encoder.conv_context_right", 0);
      t.b.set_array_i32("stt.parakeet.encoder.att_context_size_choices", {4, 1, 4, 0});
      return t;
    }() : [] {
      Spec s;
      s.head = "rnnt";
      s.style = "chunked_limited_with_rc";
      s.favour_token = true;
      s.pred_v = 9;
      TinyFile t = tiny_file(s);
      t.b.set_array_i32("stt.parakeet.encoder.att_chunk_left_choices", {0, 2});
      t.b.set_array_i32("stt.parakeet.encoder.att_chunk_chunk_choices", {2});
      t.b.set_array_i32("stt.parakeet.encoder.att_chunk_right_choices", {1});
      return t;
    }();
    f.b.set_array_string("tokenizer.ggml.tokens", {"<unk>", "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "s", "<en-US>",
                                                   "\xE2\x96\x81t", "\xE2\x96\x81th", "\xE2\x96\x81" "c",
                                                   "\xE2\x96\x81" "ca"});
    int st = -1;
    transcribe_model* model = load(f, dir, &st, (std::string("stream_vocab_") + style + ".gguf").c_str());
    ASSERT_EQ(st, TRANSCRIBE_OK);
    const std::vector<float> pcm = tone(16000);
    for (const bool with_terms : {true, false}) {
      SCOPED_TRACE(with_terms ? "terms" : "no terms");
      transcribe_session* sess = one_thread_session(model);
      ASSERT_NE(sess, nullptr);
      transcribe_run_params p;
      transcribe_run_params_init(&p);
      const char* terms[] = {"cat"};
      const char* alias_texts[] = {"the"};
      const int32_t alias_terms[] = {0};
      struct Pkvb {
        uint64_t size;
        uint32_t tag, reserved;
        float boost;
        uint32_t pad;
        const char* const* aliases;
        const int32_t* alias_terms;
        int32_t n_aliases, pad2;
      } rec{48, TRANSCRIBE_TAG('P', 'K', 'V', 'B'), 0, -1.0f, 0, alias_texts, alias_terms, 1, 0};
      if (with_terms) {
        p.vocabulary = terms;
        p.n_vocabulary = 1;
        p.ext = &rec;
      }
      LogCapture log;
      ASSERT_EQ(transcribe_stream_begin(sess, &p, nullptr), TRANSCRIBE_OK);
      transcribe_stream_update up;
      transcribe_segment_init(&up);
      for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(transcribe_stream_feed(sess, pcm.data() + i * 4000, 4000, &up), TRANSCRIBE_OK);
      }
      EXPECT_FALSE(log.contains("parakeet vocabulary:")) << "rescoring waits for the whole stream";
      ASSERT_EQ(transcribe_stream_finalize(sess, &up), TRANSCRIBE_OK);
      // Every heard "the" is a candidate for "cat", and the joint never lets "cat" win.
      EXPECT_EQ(log.contains("parakeet vocabulary:"), with_terms);
      EXPECT_EQ(log.contains(" replaced"), with_terms);
      EXPECT_FALSE(log.contains("parakeet vocabulary: 0 candidates"));
      const int32_t n = transcribe_result_token_count(sess);
      ASSERT_GT(n, 0);
      for (int32_t i = 0; i < n; ++i) {
        transcribe_token_info info;
        transcribe_segment_init(&info);
        ASSERT_EQ(transcribe_result_token(sess, i, &info), TRANSCRIBE_OK);
        EXPECT_EQ(info.id, 1);
      }
      transcribe_session_free(sess);
    }
    transcribe_model_free(model);
  }
}

}  // namespace
}  // namespace transcribe
