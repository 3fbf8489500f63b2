// The parakeet family on tiny generated models: every rejection of the key reader and the binder, the
// encoder layer against a plain reference computation, results, and whole runs through transcribe_run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "cpu_simd.h"
#include "dump.h"
#include "names/conformer_names.h"
#include "names/tensor_names.h"
#include "names/transducer_names.h"
#include "parakeet_reference.h"
#include "run_loops.h"
#include "test_support.h"
#include "vory/testing/speech_model_builders.h"

namespace transcribe::test {
namespace {

namespace cn = conformer_names;
namespace pk = parakeet;
namespace tn = transducer_names;

using Tiny = vory::testing::TinyParakeet;

struct TinyFile {
  GgufBuilder b;
  std::vector<TensorValues> tensors;

  TensorValues* find(const std::string& name) {
    for (auto& t : tensors) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }
  void drop(const std::string& name) {
    tensors.erase(std::remove_if(tensors.begin(), tensors.end(), [&](const TensorValues& t) { return t.name == name; }),
                  tensors.end());
  }
  void reshape(const std::string& name, std::vector<int64_t> shape) {
    TensorValues* t = find(name);
    ASSERT_NE(t, nullptr) << name;
    t->values.resize(static_cast<size_t>(vory::testing::element_count(shape)), 0.1f);
    t->shape = std::move(shape);
  }
  void write(const std::filesystem::path& path) {
    for (const auto& t : tensors) b.add_tensor(t.name, t.shape, t.type, t.values);
    b.write(path);
  }
};

TinyFile tiny_file(const Tiny& s) {
  TinyFile f;
  vory::testing::parakeet_keys(f.b, s);
  vory::testing::parakeet_tensors(s, [&](TensorValues t) { f.tensors.push_back(std::move(t)); });
  return f;
}

transcribe_model* load(TinyFile& f, const TempDir& dir, int* status, const char* name = "tiny.gguf") {
  f.write(dir / name);
  transcribe_model* m = nullptr;
  *status = transcribe_model_load_file((dir / name).c_str(), nullptr, &m);
  return m;
}

// A model or session freed at the end of the test's scope, however the test leaves it; it passes for the
// raw pointer.
template <class T, void (*Free)(T*)>
class Owned {
 public:
  explicit Owned(T* p) : p_(p) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p_ != nullptr) Free(p_);
  }
  operator T*() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_;
};
using OwnedModel = Owned<transcribe_model, transcribe_model_free>;
using OwnedSession = Owned<transcribe_session, transcribe_session_free>;

// The model of a file that must load; null (with the failure recorded) when it does not.
OwnedModel load_ok(TinyFile& f, const TempDir& dir, const char* name = "tiny.gguf") {
  int st = -1;
  transcribe_model* m = load(f, dir, &st, name);
  EXPECT_EQ(st, TRANSCRIBE_OK);
  if (st != TRANSCRIBE_OK && m != nullptr) {
    transcribe_model_free(m);
    m = nullptr;
  }
  return OwnedModel(m);
}

// ---------------------------------------------------------------------------------------------------
// Loading

TEST(ParakeetLoad, TinyModelsOfEveryHeadLoad) {
  TempDir dir;
  for (const char* head : {"tdt", "rnnt", "ctc"}) {
    SCOPED_TRACE(head);
    Tiny s;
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
    std::function<void(Tiny&)> spec;
    std::function<void(TinyFile&)> edit;
    std::function<void(const pk::Hparams&)> check;
  };
  const std::vector<Case> cases = {
      {"chunked_limited without contexts keeps (-1,-1)", [](Tiny& s) { s.style = "chunked_limited"; }, nullptr,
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
      {"choice pairs",
       [](Tiny& s) {
         s.left = 70;
         s.right = 13;
       },
       [](TinyFile& f) {
         f.b.set_array_i32("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 6});
       },
       [](const pk::Hparams& hp) {
         ASSERT_EQ(hp.att_context_size_choices.size(), 2u);
         EXPECT_EQ(hp.att_context_size_choices[1].second, 6);
       }},
      {"biases present but unused", [](Tiny& s) { s.use_bias = true; },
       [](TinyFile& f) { f.b.set_bool("stt.parakeet.encoder.use_bias", false); },
       [](const pk::Hparams& hp) { EXPECT_FALSE(hp.use_bias); }},
      {"empty speaker list reads no speaker key", nullptr,
       [](TinyFile& f) {
         f.b.set_array_i32("stt.parakeet.encoder.spk_kernel_layers", {});
         f.b.set_string("stt.parakeet.encoder.spk_kernel_type", "other");
       },
       [](const pk::Hparams& hp) { EXPECT_FALSE(hp.speaker_kernel); }},
      {"layer norm in the convolution module", [](Tiny& s) { s.conv_norm = "layer_norm"; }, nullptr,
       [](const pk::Hparams& hp) { EXPECT_EQ(hp.conv_norm_layer, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tiny s;
    if (c.spec) c.spec(s);
    TinyFile f = tiny_file(s);
    if (c.edit) c.edit(f);
    const OwnedModel m = load_ok(f, dir);
    ASSERT_NE(m, nullptr);
    c.check(static_cast<const pk::Model*>(m.get())->hp);
  }
}

TEST(ParakeetLoad, EveryRejectionNamesItsCause) {
  TempDir dir;
  struct Case {
    std::function<void(Tiny&)> spec;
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
  auto prompt = [](TinyFile& f, const char* activation) {
    f.b.set_u32("stt.parakeet.prompt.num_prompts", 2);
    f.b.set_u32("stt.parakeet.prompt.hidden", 4);
    f.b.set_string("stt.parakeet.prompt.field", "lang");
    f.b.set_string("stt.parakeet.prompt.activation", activation);
  };
  const std::vector<Case> cases = {
      {nullptr, [](TinyFile& f) { f.b.set_i32("stt.parakeet.encoder.n_layers", 1); },
       "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
      {nullptr, [](TinyFile& f) { f.b.set_u32("stt.parakeet.encoder.use_bias", 1); },
       "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
      {nullptr,
       [](TinyFile& f) {
         f.b.set_array_u32("stt.parakeet.encoder.att_context_size_choices", {1, 2});
       },
       "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
      {nullptr,
       [](TinyFile& f) {
         f.b.set_array_i32("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70});
       },
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
      {[](Tiny& s) {
         s.left = 70;
         s.right = 6;
       },
       [](TinyFile& f) {
         f.b.set_array_i32("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 6});
       },
       "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (70, 6); GGUF is inconsistent"},
      {nullptr, [](TinyFile& f) { f.b.set_string("stt.parakeet.encoder.att_chunk_left_choices", "x"); },
       "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
      {[](Tiny& s) { s.style = "bogus"; }, nullptr,
       "parakeet: unsupported att_context_style \"bogus\" (allowed: regular, chunked_limited, "
       "chunked_limited_with_rc)"},
      {[](Tiny& s) { s.style = "chunked_limited_with_rc"; },
       [](TinyFile& f) { f.b.set_array_i32("stt.parakeet.encoder.att_chunk_left_choices", {70}); },
       "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
       "arrays in the GGUF; got 1/0/0 entries"},
      {[](Tiny& s) { s.conv_norm = "group_norm"; }, nullptr,
       "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
      {[](Tiny& s) { s.head = "las"; }, nullptr, "parakeet: unsupported head_kind \"las\" (allowed: tdt, rnnt, ctc)"},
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
      {nullptr, [&](TinyFile& f) { prompt(f, "relu"); },
       "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
      {nullptr,
       [&](TinyFile& f) {
         prompt(f, "relu");
         f.b.set_array_string("stt.parakeet.prompt.dictionary.locales", {"en", "de"});
         f.b.set_array_i32("stt.parakeet.prompt.dictionary.indices", {0, 2});
       },
       "parakeet: prompt dictionary index 2 out of range [0, 2)"},
      {nullptr,
       [&](TinyFile& f) {
         prompt(f, "gelu");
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
      {nullptr, [&](TinyFile& f) { vad(f, 3, 0.3f, 0.1f, 0.4f); },
       "parakeet: segmenter cannot make progress: scan block"},
      {nullptr, [&](TinyFile& f) { vad(f, 3, 30.0f, 0.00001f, 120.0f); },
       "parakeet: segmenter cannot make progress: minimum segment"},
      {[](Tiny& s) { s.style = "chunked_limited"; },
       [](TinyFile& f) { f.b.set_string("stt.parakeet.encoder.length_masking", "kestrel"); },
       "parakeet: kestrel masking / VAD head require regular attention"},
      {[](Tiny& s) { s.head = "rnnt"; },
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
      {nullptr,
       [](TinyFile& f) {
         f.b.set_array_i32("stt.parakeet.tdt.durations", {0, 1});
       },
       "parakeet: stt.parakeet.tdt.durations length (2) must equal joint.num_extra_outputs (3)"},
      {nullptr,
       [](TinyFile& f) {
         f.b.set_array_i32("stt.parakeet.tdt.durations", {0, -1, 2});
       },
       "parakeet: stt.parakeet.tdt.durations contains negative value -1"},
      {[](Tiny& s) { s.head = "rnnt"; }, [](TinyFile& f) { f.b.set_u32("stt.parakeet.joint.num_extra_outputs", 2); },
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
      {nullptr, [](TinyFile& f) { f.drop(layer_tensor_name(cn::kBlocks, 0, cn::kFf1Linear1B)); },
       "parakeet: missing tensor \"enc.blocks.0.ff1.linear1.bias\""},
      {nullptr,
       [](TinyFile& f) {
         f.reshape(cn::kPreOutW, {12, 16});
       },
       "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=8, got 12"},
      {nullptr,
       [](TinyFile& f) {
         f.reshape(layer_tensor_name(cn::kBlocks, 0, cn::kDepthwiseW), {3, 16});
       },
       "parakeet: tensor \"enc.blocks.0.conv.depthwise.weight\" shape mismatch: expected ne[1]=1, got 16"},
      {nullptr,
       [](TinyFile& f) {
         f.reshape(layer_tensor_name(cn::kBlocks, 0, cn::kNormOutB), {16, 2});
       },
       "parakeet: tensor \"enc.blocks.0.norm_out.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {nullptr, [](TinyFile& f) { f.find(layer_tensor_name(cn::kBlocks, 0, cn::kPointwise2W))->type = GGML_TYPE_BF16; },
       "parakeet: tensor \"enc.blocks.0.conv.pointwise2.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {nullptr, [](TinyFile& f) { f.drop(layer_tensor_name(cn::kBlocks, 0, cn::kBnVar)); },
       "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
      {nullptr,
       [](TinyFile& f) {
         f.reshape(tn::kJointOutW, {8, 10});
       },
       "parakeet: tensor \"joint.out.weight\" shape mismatch: expected ne[1]=9, got 10"},
      {[](Tiny& s) { s.head = "ctc"; },
       [](TinyFile& f) {
         f.reshape(tn::kCtcW, {1, 16, 1});
       },
       "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
      {[](Tiny& s) { s.head = "ctc"; }, [](TinyFile& f) { f.drop(tn::kCtcW); },
       "parakeet: missing tensor \"head.ctc.weight\""},
      {[](Tiny& s) { s.head = "ctc"; }, [](TinyFile& f) { f.reshape(tn::kCtcB, {5}); },
       "parakeet: tensor \"head.ctc.bias\" shape mismatch: expected ne[0]=6, got 5"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Tiny s;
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
  std::vector<ggml_backend_t> backends = m->weights.backends.backends;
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
    Tiny s;
    s.style = c.style;
    s.left = c.left;
    s.right = c.right;
    TinyFile f = tiny_file(s);
    const OwnedModel model = load_ok(f, dir, (std::string(c.name) + ".gguf").c_str());
    ASSERT_NE(model, nullptr);
    const auto* m = static_cast<const pk::Model*>(model.get());
    const EncodedLayer e = encode(m, c.frames);
    ASSERT_GT(e.t, 0);
    EXPECT_EQ(e.g.block_size, c.expect_block);
    EXPECT_EQ(e.g.full_attention, c.full ? 1 : 0);
    const Rows ref = reference_block(e.pre, e.t, m->hp, m->w.blocks[0], c.visible, (m->hp.conv_kernel - 1) / 2);
    ASSERT_EQ(ref.size(), e.out.size());
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(ref[i]) - e.out[i]));
    EXPECT_LT(worst, 2e-4);  // float32 graph against a double-accumulating reference
  }
}

TEST(ParakeetEncoder, SubsamplingInPiecesEqualsOnePass) {
  // Long clips run the subsampling piece by piece; the seams must not show, for the symmetric and the causal
  // (chunked_limited) padding, and whether or not the clip ends on the subsampling grid.
  TempDir dir;
  for (const char* style : {"regular", "chunked_limited"}) {
    Tiny t;
    t.style = style;
    t.left = std::string(style) == "regular" ? -1 : 4;
    t.right = std::string(style) == "regular" ? -1 : 1;
    TinyFile f = tiny_file(t);
    const OwnedModel model = load_ok(f, dir, (std::string(style) + ".gguf").c_str());
    ASSERT_NE(model, nullptr);
    const auto* m = static_cast<const pk::Model*>(model.get());
    transcribe_session* raw = nullptr;
    ASSERT_EQ(transcribe_session_init(model, nullptr, &raw), TRANSCRIBE_OK);
    const OwnedSession session(raw);
    auto* s = static_cast<pk::Session*>(raw);
    for (int32_t frames : {pk::kPreEncodePiece * 8 * 2 + 40, pk::kPreEncodePiece * 8 * 3 + 3}) {
      SCOPED_TRACE(std::string(style) + ", " + std::to_string(frames) + " frames");
      s->mel = random_floats(static_cast<size_t>(frames) * m->hp.num_mels, 11);
      std::vector<float> pieces;
      int32_t piece_frames = 0;
      ASSERT_EQ(pk::pre_encode_in_pieces(s, m, frames, pieces, piece_frames), TRANSCRIBE_OK);

      ggml_init_params ip{};
      ip.mem_size = 4u << 20;
      ip.no_alloc = true;
      ggml_context* ctx = ggml_init(ip);
      const pk::PreEncodeGraph g = pk::build_pre_encode_graph(ctx, m->w, m->hp, frames, "CPU");
      ASSERT_NE(g.graph, nullptr);
      std::vector<ggml_backend_t> backends = m->weights.backends.backends;
      ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                                          pk::kEncoderGraphNodes, false, true);
      ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
      ggml_backend_tensor_set(g.mel_in, s->mel.data(), 0, s->mel.size() * sizeof(float));
      ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
      std::vector<float> whole(static_cast<size_t>(ggml_nelements(g.output)));
      ggml_backend_tensor_get(g.output, whole.data(), 0, whole.size() * sizeof(float));
      const int64_t whole_frames = g.output->ne[1];
      ggml_backend_sched_free(sched);
      ggml_free(ctx);

      EXPECT_EQ(piece_frames, whole_frames);
      ASSERT_EQ(pieces.size(), whole.size());
      size_t differing = 0;
      for (size_t i = 0; i < whole.size(); ++i) differing += pieces[i] != whole[i] ? 1 : 0;
      EXPECT_EQ(differing, 0u);
    }
  }
}

// One encoder pass over `batch` random clips of `frames` mel frames (the second one's attention cut 5 frames
// short), with blocked attention in passes of `pass_frames` query frames (local attention over up to
// `band_frames` frames takes a band mask instead).
Rows encode_batch(const pk::Model* m, int32_t frames, int32_t batch, int32_t kv, int32_t pass_frames, int64_t* passes,
                  int32_t band_frames = 0, int64_t* joins = nullptr) {
  ggml_init_params ip{};
  ip.mem_size = 16u << 20;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  const pk::EncoderGraph g = pk::build_encoder_graph(ctx, m->w, m->hp, frames, kv, "CPU", nullptr, batch, false, false,
                                                     0, 0, pass_frames, band_frames);
  EXPECT_NE(g.graph, nullptr);
  if (g.graph == nullptr) {
    ggml_free(ctx);
    return {};
  }
  *passes = 0;
  for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) *passes += ggml_graph_node(g.graph, i)->op == GGML_OP_SET;
  if (joins != nullptr) {  // concatenations along the frames: whole-clip attention's passes joined
    *joins = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
      const ggml_tensor* n = ggml_graph_node(g.graph, i);
      *joins += n->op == GGML_OP_CONCAT && n->op_params[0] == 1;
    }
  }
  std::vector<ggml_backend_t> backends = m->weights.backends.backends;
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                                      pk::kEncoderGraphNodes, false, true);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
  const Rows mel = random_floats(static_cast<size_t>(frames) * m->hp.num_mels * batch, 5);
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
  const int32_t t = static_cast<int32_t>(g.output->ne[1]);
  std::vector<int32_t> valid(static_cast<size_t>(batch), t);
  if (batch > 1) valid[1] = t - 5;
  std::vector<float> pos, mask;
  pk::fill_pos_emb(g, m->hp, g.pos_emb_in->ne[1], pos);
  ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
  if (g.chunked_mask_in != nullptr) {
    pk::fill_attention_mask(g, m->hp, t, batch, valid, mask);
    ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  pk::set_band_mask(g, m->hp);
  backend_set_threads(sched, 2);  // rows split between threads, without spinning on a loaded machine
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
  Rows out(static_cast<size_t>(ggml_nelements(g.output)));
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  return out;
}

TEST(ParakeetEncoder, AttentionInPassesEqualsOnePass) {
  // Long clips run the blocked attention a few query blocks at a time; the passes must give the very values
  // of one pass over every block, at the clip's edges, across the padding after the last frame, for each
  // sequence of a batch, with and without flash attention and F16 key windows.
  TempDir dir;
  struct Geometry {
    const char* style;
    int32_t left, right, frames, block;
  };
  // 246 encoder frames in 16-frame blocks; 188 in 2-frame chunks.
  for (const Geometry& c : {Geometry{"regular", 20, 20, 1968, 16}, Geometry{"chunked_limited", 4, 1, 1504, 2}}) {
    Tiny s;
    s.style = c.style;
    s.left = c.left;
    s.right = c.right;
    s.layers = 2;
    TinyFile f = tiny_file(s);
    const OwnedModel model = load_ok(f, dir, (std::string(c.style) + ".gguf").c_str());
    ASSERT_NE(model, nullptr);
    const auto* m = static_cast<const pk::Model*>(model.get());
    for (const bool flash : {false, true}) {
      ScopedEnv env(flash ? "TRANSCRIBE_FORCE_FLASH" : "TRANSCRIBE_NO_FLASH", "1");
      for (const int32_t kv : {kKvCastNone, kKvCastF16}) {
        for (const int32_t batch : {1, 2}) {
          SCOPED_TRACE(testing::Message()
                       << c.style << (flash ? ", flash" : "") << ", kv " << kv << ", batch " << batch);
          int64_t one = 0, many = 0;
          const Rows whole = encode_batch(m, c.frames, batch, kv, 0, &one);
          const Rows passes = encode_batch(m, c.frames, batch, kv, 3 * c.block, &many);
          // Passes of 3 blocks, at most 8 per layer over the batch: one is the output, the others are set into it.
          const int64_t n_passes = batch == 1 && c.block == 16 ? 6 : 8;
          EXPECT_EQ(one, 0);
          EXPECT_EQ(many, s.layers * (n_passes - 1));
          ASSERT_EQ(passes.size(), whole.size());
          ASSERT_FALSE(whole.empty());
          // Bit patterns, so the frames past the shorter sequence's end, which see no key, compare too.
          EXPECT_EQ(std::memcmp(passes.data(), whole.data(), whole.size() * sizeof(float)), 0);
        }
      }
    }
  }
}

TEST(ParakeetEncoder, WholeClipAttentionInPassesEqualsOnePass) {
  // Attention over the whole clip takes its queries in passes too: 200 encoder frames in passes of 64 are
  // three per layer (the last 72 frames long), joined along the frames, with the one-pass values bit for bit.
  // Heads 32 wide, so one sequence takes the own position-score and flash kernels where the processor has
  // them; a batch takes ggml's.
  TempDir dir;
  Tiny s;
  s.d = 64;
  s.layers = 2;
  TinyFile f = tiny_file(s);
  const OwnedModel model = load_ok(f, dir, "whole.gguf");
  ASSERT_NE(model, nullptr);
  const auto* m = static_cast<const pk::Model*>(model.get());
  ScopedEnv env("TRANSCRIBE_FORCE_FLASH", "1");
  for (const int32_t kv : {kKvCastNone, kKvCastF16}) {
    for (const int32_t batch : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "kv " << kv << ", batch " << batch);
      int64_t sets = 0, one = 0, many = 0;
      const Rows whole = encode_batch(m, 1600, batch, kv, 0, &sets, 0, &one);
      const Rows passes = encode_batch(m, 1600, batch, kv, 64, &sets, 0, &many);
      EXPECT_EQ(one, 0);
      EXPECT_EQ(many, s.layers * 2);
      ASSERT_EQ(passes.size(), whole.size());
      ASSERT_FALSE(whole.empty());
      EXPECT_EQ(std::memcmp(passes.data(), whole.data(), whole.size() * sizeof(float)), 0);
    }
  }
}

TEST(ParakeetEncoder, BandMaskMatchesBlockedAttention) {
  // Short clips attend over all keys with a band mask where longer ones window their keys per block: both
  // must give the same frames, up to the order of the sums (the flash kernel's tiles differ).
  TempDir dir;
  Tiny s;
  s.style = "regular";
  s.left = 20;
  s.right = 12;
  s.layers = 2;
  TinyFile f = tiny_file(s);
  const OwnedModel model = load_ok(f, dir);
  ASSERT_NE(model, nullptr);
  const auto* m = static_cast<const pk::Model*>(model.get());
  ScopedEnv env("TRANSCRIBE_FORCE_FLASH", "1");
  for (const int32_t kv : {kKvCastNone, kKvCastF16}) {
    SCOPED_TRACE(testing::Message() << "kv " << kv);
    int64_t passes = 0;
    const Rows blocked = encode_batch(m, 1968, 1, kv, 0, &passes, 0);
    const Rows banded = encode_batch(m, 1968, 1, kv, 0, &passes, 1024);
    ASSERT_EQ(banded.size(), blocked.size());
    ASSERT_FALSE(blocked.empty());
    double worst = 0.0, scale = 0.0;
    for (size_t i = 0; i < blocked.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(banded[i] - blocked[i])));
      scale = std::max(scale, static_cast<double>(std::fabs(blocked[i])));
    }
    // With F16 keys and values the flash kernel also sums the weighted values in F16, so the two orders can
    // part by a few F16 steps (2^-10 relative), more or fewer with the machine's vector width; a wrong mask
    // moves frames by their whole size.
    const double tolerance = kv == kKvCastF16 ? 4e-3 : 1e-4;
    EXPECT_LT(worst, tolerance * scale) << "largest difference " << worst << " of values up to " << scale;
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
    Tiny s;
    s.style = c.style == pk::kStyleRegular ? "regular" : "chunked_limited";
    s.left = c.left;
    s.right = c.right;
    TinyFile f = tiny_file(s);
    const OwnedModel model = load_ok(f, dir, ("geo" + std::to_string(c.frames_enc) + ".gguf").c_str());
    ASSERT_NE(model, nullptr);
    const auto* m = static_cast<const pk::Model*>(model.get());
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
  }
  (void)hp;
}

TEST(ParakeetEncoder, RefusesMelBandsThatDoNotSubsample) {
  TempDir dir;
  Tiny s;
  TinyFile f = tiny_file(s);
  const OwnedModel model = load_ok(f, dir);
  ASSERT_NE(model, nullptr);
  pk::Hparams hp = static_cast<const pk::Model*>(model.get())->hp;
  hp.num_mels = 100;
  ggml_init_params ip{};
  ip.mem_size = 1u << 20;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  LogCapture log;
  const pk::EncoderGraph g = pk::build_encoder_graph(ctx, static_cast<const pk::Model*>(model.get())->w, hp, 50, 0,
                                                     "CPU", nullptr, 1, false, false, 0);
  EXPECT_EQ(g.graph, nullptr);
  EXPECT_TRUE(log.contains("parakeet encoder: n_mels=100 not divisible by subsampling_factor=8"));
  ggml_free(ctx);
}

TEST(ParakeetDecoderGraphs, PredictorAndJointMatchThePlainComputation) {
  TempDir dir;
  Tiny s;  // TDT: 6 token outputs and 3 durations
  TinyFile f = tiny_file(s);
  const OwnedModel model = load_ok(f, dir);
  ASSERT_NE(model, nullptr);
  const auto* m = static_cast<const pk::Model*>(model.get());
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
  const Rows e_ref = linear(enc, d, m->w.joint_enc_w, m->w.joint_enc_b);
  for (size_t i = 0; i < proj.size(); ++i) EXPECT_NEAR(proj[i], e_ref[i], 1e-5);
  const Rows g_ref = linear(s2.h[0], h, m->w.joint_pred_w, m->w.joint_pred_b);
  Rows act(static_cast<size_t>(frames * hj));
  for (int64_t t = 0; t < frames; ++t) {
    for (int64_t k = 0; k < hj; ++k) {
      act[static_cast<size_t>(t * hj + k)] =
          std::max(0.0f, e_ref[static_cast<size_t>(t * hj + k)] + g_ref[static_cast<size_t>(k)]);
    }
  }
  const Rows logits_ref = linear(act, hj, m->w.joint_out_w, m->w.joint_out_b);
  pk::JointGraph step, batch;
  ASSERT_TRUE(pk::joint_graph_build(step, dec.joint, pg.backend, 1));
  ASSERT_TRUE(pk::joint_graph_build(batch, dec.joint, pg.backend, frames));
  Rows row, rows;
  for (int64_t t = 0; t < frames; ++t) {
    ASSERT_TRUE(pk::joint_step(dec.joint, step, proj.data() + t * hj, s2.h[0].data(), row));
    for (int64_t k = 0; k < jn; ++k)
      EXPECT_NEAR(row[static_cast<size_t>(k)], logits_ref[static_cast<size_t>(t * jn + k)], 1e-5);
  }
  ASSERT_TRUE(pk::joint_step(dec.joint, batch, proj.data(), s2.h[0].data(), rows));
  for (size_t i = 0; i < logits_ref.size(); ++i) EXPECT_NEAR(rows[i], logits_ref[i], 1e-5);
}

TEST(ParakeetEncoder, SpeakerKernelsWithoutMasksAddTheBackgroundConstant) {
  TempDir dir;
  Tiny s;
  s.speaker = true;
  TinyFile f = tiny_file(s);
  const OwnedModel model = load_ok(f, dir);
  ASSERT_NE(model, nullptr);
  const auto* m = static_cast<const pk::Model*>(model.get());
  ASSERT_EQ(m->w.speaker_kernels.size(), 1u);
  const pk::SpeakerKernel& k = m->w.speaker_kernels[0];
  ggml_init_params ip{};
  ip.mem_size = 4u << 20;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  const int32_t frames = 60;
  pk::EncoderGraph g =
      pk::build_encoder_graph(ctx, m->w, m->hp, frames, kKvCastNone, "CPU", nullptr, 1, false, false, 0);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.spk_mask_in, nullptr);  // no speaker flag: no mask inputs
  ggml_tensor* injected = ggml_graph_get_tensor(g.graph, "enc.pre_encode.spk_injected");
  ASSERT_NE(injected, nullptr);
  ggml_set_output(injected);
  ggml_set_output(g.pre_encoded);
  std::vector<ggml_backend_t> backends = m->weights.backends.backends;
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
  Rows hidden = linear(x, d, k.w0, k.b0);
  for (float& v : hidden) v = std::max(v, 0.0f);
  const Rows h = linear(hidden, d, k.w3, k.b3);
  Rows bg0 = host(k.bg_b0);
  for (float& v : bg0) v = std::max(v, 0.0f);
  const Rows bg = linear(bg0, d, k.bg_w3, k.bg_b3);
  for (int64_t f2 = 0; f2 < t; ++f2) {
    for (int64_t c = 0; c < d; ++c) {
      const size_t i = static_cast<size_t>(f2 * d + c);
      EXPECT_NEAR(y[i], x[i] + h[i] + bg[static_cast<size_t>(c)], 1e-4);
    }
  }
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
}

// ---------------------------------------------------------------------------------------------------
// Results

TEST(ParakeetResult, TokensWordsSegmentAndGranularity) {
  TempDir dir;
  Tiny s;
  TinyFile f = tiny_file(s);
  const OwnedModel model = load_ok(f, dir);
  ASSERT_NE(model, nullptr);
  const auto* m = static_cast<const pk::Model*>(model.get());
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &raw), TRANSCRIBE_OK);
  auto* sess = static_cast<pk::Session*>(raw);
  // ▁the ▁cat s, a language tag, and a TDT record of duration 0.
  sess->records = {{1, 0.9f, 12, 2}, {4, 1.0f, 14, 1}, {2, 0.8f, 15, 1}, {3, 0.7f, 16, 0}};
  transcribe_run_params p = default_run_params();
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

// Token i of the session's result.
transcribe_token_info token_at(transcribe_session* sess, int32_t i) {
  transcribe_token_info info;
  transcribe_segment_init(&info);
  EXPECT_EQ(transcribe_result_token(sess, i, &info), TRANSCRIBE_OK);
  return info;
}

// The vocabulary-boost record of the run parameters' extension chain.
struct Pkvb {
  uint64_t size;
  uint32_t tag, reserved;
  float boost;
  uint32_t pad;
  const char* const* aliases;
  const int32_t* alias_terms;
  int32_t n_aliases, pad2;
};
static_assert(sizeof(Pkvb) == 48, "record layout");

// Pieces from which "cat" and "the" can be encoded.
std::vector<std::string> term_pieces() {
  return {"<unk>",
          "\xE2\x96\x81the",
          "\xE2\x96\x81"
          "cat",
          "s",
          "<en-US>",
          "\xE2\x96\x81t",
          "\xE2\x96\x81th",
          "\xE2\x96\x81"
          "c",
          "\xE2\x96\x81"
          "ca"};
}

// Tiny graphs gain nothing from a thread pool; one thread keeps the runs quick on a busy machine.
OwnedSession one_thread_session(transcribe_model* model) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;
  transcribe_session* sess = nullptr;
  return OwnedSession(transcribe_session_init(model, &sp, &sess) == TRANSCRIBE_OK ? sess : nullptr);
}

// A file's model (as load_ok) with a one-thread session over it; the session is null when either failed.
struct TinySession {
  OwnedModel model;
  OwnedSession sess;
  TinySession(TinyFile& f, const TempDir& dir, const char* name)
      : model(load_ok(f, dir, name)), sess(model != nullptr ? one_thread_session(model) : OwnedSession(nullptr)) {
    EXPECT_NE(model, nullptr);
  }
};
TinySession open_tiny(TinyFile& f, const TempDir& dir, const char* name = "tiny.gguf") { return {f, dir, name}; }

TEST(ParakeetRun, HeadsThatAlwaysEmitOneTokenGiveKnownTranscripts) {
  TempDir dir;
  struct Case {
    const char* head;
    size_t tokens_per_frame;  // 0: one token for the whole run
  };
  for (const Case& c : {Case{"tdt", 1}, Case{"rnnt", 10}, Case{"ctc", 0}}) {
    SCOPED_TRACE(c.head);
    Tiny s;
    s.head = c.head;
    s.favour_token = true;
    TinyFile f = tiny_file(s);
    const auto [model, sess] = open_tiny(f, dir, (std::string("run_") + c.head + ".gguf").c_str());
    ASSERT_NE(sess, nullptr);
    const std::vector<float> pcm = tone(16000);  // 1 s: 101 mel frames, 13 encoder frames
    transcribe_run_params p = default_run_params();
    ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    const int32_t n = transcribe_result_token_count(sess);
    const size_t frames = 13;
    EXPECT_EQ(static_cast<size_t>(n), c.tokens_per_frame == 0 ? 1 : frames * c.tokens_per_frame);
    int64_t last_start = -1;
    for (int32_t i = 0; i < n; ++i) {
      const transcribe_token_info info = token_at(sess, i);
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
  }
}

TEST(ParakeetRun, LongClipsSizeTheSubsamplingPiecesBufferOnce) {
  // A clip long enough for the subsampling in pieces: the pieces size the scheduler's buffer once, for the
  // widest of them, and only the encoder grows it after them; each reservation that fails gives the run's
  // error, and the session runs again afterwards.
  TempDir dir;
  Tiny t;
  t.favour_token = true;
  TinyFile f = tiny_file(t);
  const auto [model, sess] = open_tiny(f, dir);
  ASSERT_NE(sess, nullptr);
  const int32_t mel_frames = pk::kPreEncodePiece * 8 * 2 + 40;
  const std::vector<float> pcm = tone(mel_frames * 160);
  transcribe_run_params p = default_run_params();
  const auto count_sizes = [](const LogCapture& cap) {
    size_t n = 0;
    for (const LogLine& l : cap.lines()) n += l.text.find("parakeet@0: sched buffer") != std::string::npos ? 1 : 0;
    return n;
  };
  int32_t tokens = 0;
  {
    LogCapture cap;
    ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(count_sizes(cap), 2u);
    tokens = transcribe_result_token_count(sess);
    EXPECT_GT(tokens, 0);
  }
  std::vector<int> status;
  const int32_t reached = fail_each_compute_alloc(
      [&](int32_t) { status.push_back(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p)); });
  ASSERT_EQ(status.size(), static_cast<size_t>(reached) + 1);
  for (int32_t i = 0; i < reached; ++i) EXPECT_EQ(status[static_cast<size_t>(i)], TRANSCRIBE_ERR_OUT_OF_MEMORY) << i;
  EXPECT_EQ(status.back(), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_result_token_count(sess), tokens);
  EXPECT_GE(reached, 3);  // the widest piece's sizing, each piece's own, and the encoder's
}

// Utterances of different lengths padded into one encoder pass decode as they do one at a time: the
// pad and stage masks keep the padding out of every shorter utterance.
TEST(ParakeetRun, ABatchOfUnequalUtterancesMatchesSingleRuns) {
  TempDir dir;
  struct Case {
    const char* head;
    const char* masking;
  };
  for (const Case& c : {Case{"tdt", "none"}, Case{"rnnt", "none"}, Case{"ctc", "none"}, Case{"tdt", "kestrel"}}) {
    SCOPED_TRACE(std::string(c.head) + " " + c.masking);
    Tiny s;
    s.head = c.head;
    TinyFile f = tiny_file(s);
    f.b.set_string("stt.parakeet.encoder.length_masking", c.masking);
    const auto [model, sess] = open_tiny(f, dir, (std::string("batch_") + c.head + c.masking + ".gguf").c_str());
    ASSERT_NE(sess, nullptr);
    transcribe_run_params p = default_run_params();
    const std::vector<std::vector<float>> pcm = {tone(16000), tone(11200), tone(7040)};
    auto* core = static_cast<transcribe::parakeet::Session*>(sess.get());
    std::vector<std::vector<transcribe_token_info>> single;
    std::vector<std::vector<float>> single_enc;
    for (const std::vector<float>& u : pcm) {
      ASSERT_EQ(transcribe_run(sess, u.data(), static_cast<int32_t>(u.size()), &p), TRANSCRIBE_OK);
      single.emplace_back();
      for (int32_t i = 0; i < transcribe_result_token_count(sess); ++i) single.back().push_back(token_at(sess, i));
      single_enc.push_back(core->enc);
    }
    const float* ptrs[] = {pcm[0].data(), pcm[1].data(), pcm[2].data()};
    const int32_t counts[] = {16000, 11200, 7040};
    core->batch_results.clear();
    ASSERT_EQ(model.get()->ops->run_batch(sess, ptrs, counts, 3, p), TRANSCRIBE_OK);
    ASSERT_EQ(core->batch_results.size(), 3u);
    // The longest utterance sets the padded width; each shorter one's rows match its own pass.
    const size_t stride = single_enc[0].size();
    ASSERT_EQ(core->enc.size(), 3 * stride);
    for (size_t u = 0; u < 3; ++u) {
      SCOPED_TRACE(u);
      const size_t valid = c.masking == std::string("none") ? single_enc[u].size() : single_enc[u].size() - s.d;
      for (size_t k = 0; k < valid; ++k) {
        ASSERT_NEAR(core->enc[u * stride + k], single_enc[u][k], 1e-4f) << "value " << k;
      }
      const transcribe::UtteranceResult& r = core->batch_results[u];
      EXPECT_EQ(r.status, TRANSCRIBE_OK);
      ASSERT_EQ(r.tokens.size(), single[u].size());
      for (size_t i = 0; i < r.tokens.size(); ++i) {
        EXPECT_EQ(r.tokens[i].id, single[u][i].id) << "token " << i;
        EXPECT_EQ(r.tokens[i].start_ms, single[u][i].start_ms) << "token " << i;
      }
    }
  }
}

// The quantised layout the benchmarks write at full size: Q8_0 matrices, F16 convolution kernels and
// weights scaled by their fan-in still load, and the favoured head still decides every frame.
TEST(ParakeetRun, QuantisedMatricesLoadAndDecode) {
  TempDir dir;
  Tiny s;
  s.head = "rnnt";
  s.d = 32;
  s.dff = 64;
  s.channels = 16;  // 16 channels of 2 bands: rows of 32, one Q8_0 block
  s.pred_h = 32;
  s.joint_h = 32;
  s.favour_token = true;
  s.matrix_type = GGML_TYPE_Q8_0;
  TinyFile f = tiny_file(s);
  EXPECT_EQ(f.find(layer_tensor_name(cn::kBlocks, 0, cn::kFf1Linear1W))->type, GGML_TYPE_Q8_0);
  EXPECT_EQ(f.find(layer_tensor_name(cn::kBlocks, 0, cn::kDepthwiseW))->type, GGML_TYPE_F16);
  EXPECT_EQ(f.find(layer_tensor_name(cn::kBlocks, 0, cn::kPosBiasU))->type, GGML_TYPE_F32);
  const auto [model, sess] = open_tiny(f, dir);
  ASSERT_NE(sess, nullptr);
  const std::vector<float> pcm = tone(16000);
  ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_OK);
  const int32_t n = transcribe_result_token_count(sess);
  EXPECT_EQ(n, 13 * 10);  // the symbol limit on each of the 13 frames
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(token_at(sess, i).id, 1);
}

TEST(ParakeetRun, TheLanguagePromptSteersTheEncoder) {
  TempDir dir;
  Tiny s;
  s.prompt = true;
  s.favour_token = true;
  TinyFile f = tiny_file(s);
  const auto [model, sess] = open_tiny(f, dir);
  ASSERT_NE(sess, nullptr);
  const auto* ps = static_cast<const pk::Session*>(sess.get());
  const std::vector<float> pcm = tone(16000);
  auto run = [&](const char* lang) {
    transcribe_run_params p = default_run_params();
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
}

TEST(ParakeetRun, AnExhaustedSymbolBudgetIsReportedAsTruncation) {
  TempDir dir;
  Tiny s;
  s.favour_token = true;
  s.favour_duration = 0;  // token 1 of duration 0 forever: only the budget stops the decode
  TinyFile f = tiny_file(s);
  f.b.set_string("stt.parakeet.tdt.symbol_budget", "global");
  f.b.set_u32("stt.parakeet.tdt.max_symbols", 2);
  const auto [model, sess] = open_tiny(f, dir);
  ASSERT_NE(sess, nullptr);
  const std::vector<float> pcm = tone(16000);
  transcribe_run_params p = default_run_params();
  LogCapture log;
  EXPECT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_EQ(transcribe_result_token_count(sess), 13 * 2);  // the partial transcript is kept
  EXPECT_TRUE(log.contains_at(kLogWarn, "symbol budget exhausted"));
}

TEST(ParakeetRun, LengthMaskingDecodesTheValidFrames) {
  TempDir dir;
  // 15360 samples: the centred framing gives 97 mel frames and 13 encoder frames, but only 96 frames of
  // real audio (15360 / 160), which subsample to 12 valid frames; without masking all 13 are decoded.
  for (const char* masking : {"none", "kestrel", "transformers"}) {
    SCOPED_TRACE(masking);
    Tiny s;
    s.favour_token = true;
    TinyFile f = tiny_file(s);
    f.b.set_string("stt.parakeet.encoder.length_masking", masking);
    const auto [model, sess] = open_tiny(f, dir, (std::string(masking) + ".gguf").c_str());
    ASSERT_NE(sess, nullptr);
    const std::vector<float> pcm = tone(15360);
    transcribe_run_params p = default_run_params();
    ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_result_token_count(sess), std::string(masking) == "none" ? 13 : 12);
  }
}

TEST(ParakeetRun, RandomWeightsGiveAWellFormedResultAndBoostRecordsAreChecked) {
  TempDir dir;
  Tiny s;
  TinyFile f = tiny_file(s);
  const auto [model, sess] = open_tiny(f, dir);
  ASSERT_NE(sess, nullptr);
  const std::vector<float> pcm = tone(24000);
  transcribe_run_params p = default_run_params();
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
  Pkvb rec{48, TRANSCRIBE_TAG('P', 'K', 'V', 'B'), 0, -1.0f, 0, nullptr, nullptr, 0, 0};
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
}

TEST(ParakeetRun, LongAudioIsCutWhereTheVoiceActivityHeadAllows) {
  TempDir dir;
  for (int vad : {1, -1}) {
    SCOPED_TRACE(vad > 0 ? "always speech" : "never speech");
    Tiny s;
    s.vad = vad;
    s.favour_token = true;
    TinyFile f = tiny_file(s);
    const OwnedModel model = load_ok(f, dir, vad > 0 ? "vad_on.gguf" : "vad_off.gguf");
    ASSERT_NE(model, nullptr);
    const auto* m = static_cast<const pk::Model*>(model.get());
    EXPECT_FALSE(pk::wants_longform(m, 32000));  // exactly the 2 s maximum stays one pass
    EXPECT_TRUE(pk::wants_longform(m, 32001));
    const OwnedSession sess = one_thread_session(model);
    ASSERT_NE(sess, nullptr);
    const std::vector<float> pcm = tone(80000);  // 5 s: segments of 2 s, 2 s and 1 s when all is speech
    transcribe_run_params p = default_run_params();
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
        const transcribe_token_info info = token_at(sess, i);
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
  }
}

// ---------------------------------------------------------------------------------------------------
// Buffered streaming

TinyFile buffered_file(bool favour, int32_t pred_v = 6) {
  Tiny s;
  s.head = "rnnt";
  s.style = "chunked_limited_with_rc";
  s.favour_token = favour;
  s.pred_v = pred_v;
  TinyFile f = tiny_file(s);
  f.b.set_array_i32("stt.parakeet.encoder.att_chunk_left_choices", {0, 2});
  f.b.set_array_i32("stt.parakeet.encoder.att_chunk_chunk_choices", {2});
  f.b.set_array_i32("stt.parakeet.encoder.att_chunk_right_choices", {1});
  return f;
}

// A cache-aware streaming model: chunked attention over 4 frames back and 1 ahead (or none ahead), and a
// causal convolution.
TinyFile cache_aware_file(bool favour, int32_t pred_v = 6, int32_t layers = 1) {
  Tiny s;
  s.head = "rnnt";
  s.style = "chunked_limited";
  s.left = 4;
  s.right = 1;
  s.favour_token = favour;
  s.pred_v = pred_v;
  s.layers = layers;
  TinyFile f = tiny_file(s);
  f.b.set_i32("stt.parakeet.encoder.conv_context_left", 2);
  f.b.set_i32("stt.parakeet.encoder.conv_context_right", 0);
  f.b.set_array_i32("stt.parakeet.encoder.att_context_size_choices", {4, 1, 4, 0});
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
  const OwnedModel model = load_ok(f, dir);
  ASSERT_NE(model, nullptr);
  const auto* m = static_cast<const pk::Model*>(model.get());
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
}

TEST(ParakeetStream, BufferedStreamDecodesEveryFrameOnceWithinTheClock) {
  TempDir dir;
  TinyFile f = buffered_file(true);
  const auto [model, sess] = open_tiny(f, dir);
  ASSERT_NE(sess, nullptr);
  transcribe_run_params p = default_run_params();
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
  const auto* ps = static_cast<const pk::Session*>(sess.get());
  // The final window adds the held-back frame, the rest and the padded tail: its left context of 2.5 frames
  // is skipped as 2, so 5 more frames.
  EXPECT_EQ(ps->decoded_frames, 15);
  const int32_t n = transcribe_result_token_count(sess);
  ASSERT_EQ(n, 150);
  for (int32_t i = 0; i < n; ++i) {
    const transcribe_token_info info = token_at(sess, i);
    EXPECT_EQ(info.id, 1);
    const int64_t frame = i / 10;  // ten symbols per frame, every frame exactly once, in order
    EXPECT_EQ(info.end_ms, std::min<int64_t>((frame + 1) * 80, 1000));
    EXPECT_EQ(info.start_ms, std::min<int64_t>(frame * 80, info.end_ms));
  }
  // The stream's words are an offline result's: every " the" starts one and spans its token.
  ASSERT_EQ(transcribe_result_word_count(sess), n);
  for (int32_t w = 0; w < n; ++w) {
    transcribe_word_info info;
    transcribe_segment_init(&info);
    ASSERT_EQ(transcribe_result_word(sess, w, &info), TRANSCRIBE_OK);
    EXPECT_EQ(info.first_token, w);
    EXPECT_EQ(info.n_tokens, 1);
    EXPECT_EQ(info.end_ms, token_at(sess, w).end_ms);
  }
}

TEST(ParakeetStream, LongStreamsKeepOnlyTheAudioAWindowCanReach) {
  TempDir dir;
  TinyFile f = buffered_file(false);
  const auto [model, sess] = open_tiny(f, dir);
  ASSERT_NE(sess, nullptr);
  ASSERT_EQ(transcribe_stream_begin(sess, nullptr, nullptr), TRANSCRIBE_OK);
  const std::vector<float> pcm = tone(1600);
  const auto* ps = static_cast<const pk::Session*>(sess.get());
  size_t largest = 0;
  for (int i = 0; i < 100; ++i) {  // 10 s
    ASSERT_EQ(transcribe_stream_feed(sess, pcm.data(), 1600, nullptr), TRANSCRIBE_OK);
    largest = std::max(largest, ps->pending.size());
  }
  EXPECT_EQ(ps->samples_received, 160000);
  EXPECT_LT(largest, 30000u);  // left context, chunk, look-ahead, one feed and the trim slack
  ASSERT_EQ(transcribe_stream_finalize(sess, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(ps->decoded_frames, 125 + 2);
}

TEST(ParakeetStream, CacheAwareStreamEncodesEachChunkOnce) {
  TempDir dir;
  TinyFile f = cache_aware_file(true);
  const OwnedModel model = load_ok(f, dir);
  ASSERT_NE(model, nullptr);
  const auto* m = static_cast<const pk::Model*>(model.get());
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
  const OwnedSession sess = one_thread_session(model);
  ASSERT_NE(sess, nullptr);
  ASSERT_EQ(transcribe_stream_begin(sess, nullptr, nullptr), TRANSCRIBE_OK);
  const std::vector<float> pcm = tone(16000);
  transcribe_stream_update up;
  transcribe_segment_init(&up);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(transcribe_stream_feed(sess, pcm.data() + i * 4000, 4000, &up), TRANSCRIBE_OK);
  }
  const auto* ps = static_cast<const pk::Session*>(sess.get());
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
    const transcribe_token_info info = token_at(sess, i);
    EXPECT_EQ(info.id, 1);
    EXPECT_EQ(info.start_ms, (i / 10) * 80);
  }
  EXPECT_LT(ps->pending.size(), 16000u);  // audio behind the caches is dropped as the stream goes
}

TEST(ParakeetStream, StylesWithoutAStreamingModeAreRefused) {
  TempDir dir;
  for (const char* style : {"regular", "chunked_limited"}) {
    SCOPED_TRACE(style);
    Tiny s;
    s.head = "rnnt";
    s.style = style;
    TinyFile f = tiny_file(s);
    const auto [model, sess] = open_tiny(f, dir, (std::string(style) + ".gguf").c_str());
    ASSERT_NE(sess, nullptr);
    EXPECT_EQ(transcribe_stream_begin(sess, nullptr, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  }
}

// Vocabulary terms through transcribe_run: an RNN-T head decodes with the tree search, a TDT head is rescored
// after its greedy decode, a CTC head neither advertises nor builds a vocabulary.
TEST(ParakeetRun, VocabularyTermsTakeTheirHeadsPath) {
  TempDir dir;
  for (const char* head : {"rnnt", "tdt", "ctc"}) {
    SCOPED_TRACE(head);
    Tiny s;
    s.head = head;
    s.favour_token = true;  // every frame says "the"
    s.pred_v = 9;
    TinyFile f = tiny_file(s);
    f.b.set_array_string("tokenizer.ggml.tokens", term_pieces());
    const OwnedModel model = load_ok(f, dir, (std::string("vocab_") + head + ".gguf").c_str());
    ASSERT_NE(model, nullptr);
    const bool ctc = std::string(head) == "ctc";
    EXPECT_EQ((static_cast<pk::Model*>(model.get())->features & 0x80) != 0, !ctc);
    const OwnedSession sess = one_thread_session(model);
    ASSERT_NE(sess, nullptr);
    const std::vector<float> pcm = tone(16000);
    transcribe_run_params p = default_run_params();
    const char* terms[] = {"cat", "c#t"};
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    // "the" stands for "cat", so every heard word is a candidate, but the joint never lets "cat" win.
    const char* alias_texts[] = {"the"};
    const int32_t alias_terms[] = {0};
    Pkvb rec{48, TRANSCRIBE_TAG('P', 'K', 'V', 'B'), 0, -1.0f, 0, alias_texts, alias_terms, 1, 0};
    if (!ctc) p.ext = &rec;
    LogCapture log;
    ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    EXPECT_EQ(log.contains("\"c#t\" has characters the model cannot write"), !ctc);
    EXPECT_EQ(log.contains("decoder (rnnt tree): 130 tokens"), std::string(head) == "rnnt");
    EXPECT_EQ(log.contains("parakeet vocabulary: 13 candidates, 13 scored, 0 replaced"), std::string(head) == "tdt");
    const int32_t n = transcribe_result_token_count(sess);
    EXPECT_EQ(n, std::string(head) == "rnnt" ? 130 : ctc ? 1 : 13);
    for (int32_t i = 0; i < n; ++i) {
      const transcribe_token_info info = token_at(sess, i);
      EXPECT_EQ(info.id, 1);
    }
  }
}

// The vocabulary of a stream: both streaming modes collect the decoder's trace and rescore the whole
// stream once at finalize; without terms nothing is rescored.
TEST(ParakeetStream, VocabularyTermsAreRescoredAtFinalize) {
  TempDir dir;
  for (const char* style : {"chunked_limited_with_rc", "chunked_limited"}) {
    SCOPED_TRACE(style);
    TinyFile f = std::string(style) == "chunked_limited" ? cache_aware_file(true, 9) : buffered_file(true, 9);
    f.b.set_array_string("tokenizer.ggml.tokens", term_pieces());
    const OwnedModel model = load_ok(f, dir, (std::string("stream_vocab_") + style + ".gguf").c_str());
    ASSERT_NE(model, nullptr);
    const std::vector<float> pcm = tone(16000);
    for (const bool with_terms : {true, false}) {
      SCOPED_TRACE(with_terms ? "terms" : "no terms");
      const OwnedSession sess = one_thread_session(model);
      ASSERT_NE(sess, nullptr);
      transcribe_run_params p = default_run_params();
      const char* terms[] = {"cat"};
      const char* alias_texts[] = {"the"};
      const int32_t alias_terms[] = {0};
      Pkvb rec{48, TRANSCRIBE_TAG('P', 'K', 'V', 'B'), 0, -1.0f, 0, alias_texts, alias_terms, 1, 0};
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
        const transcribe_token_info info = token_at(sess, i);
        EXPECT_EQ(info.id, 1);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Debug dumps

// A dump pair read back: the side file's name, stage and shape, and the values.
struct DumpRead {
  bool found = false;
  std::string name, stage;
  std::vector<int64_t> shape;
  Rows values;
};

DumpRead read_dump(const std::filesystem::path& dir, const std::string& file) {
  DumpRead r;
  std::ifstream j(dir / (file + ".json"));
  if (!j) return r;
  std::stringstream text;
  text << j.rdbuf();
  const std::string json = text.str();
  auto string_of = [&](const char* key) {
    const std::string k = std::string("\"") + key + "\": \"";
    const size_t at = json.find(k);
    if (at == std::string::npos) return std::string();
    const size_t from = at + k.size();
    return json.substr(from, json.find('"', from) - from);
  };
  r.name = string_of("name");
  r.stage = string_of("stage");
  const size_t at = json.find("\"shape\": [");
  if (at == std::string::npos) return r;
  std::stringstream dims(json.substr(at + 10, json.find(']', at) - at - 10));
  for (std::string dim; std::getline(dims, dim, ',');) r.shape.push_back(std::stoll(dim));
  std::ifstream f(dir / (file + ".f32"), std::ios::binary);
  r.values.resize(static_cast<size_t>(std::filesystem::file_size(dir / (file + ".f32")) / sizeof(float)));
  f.read(reinterpret_cast<char*>(r.values.data()), static_cast<std::streamsize>(r.values.size() * sizeof(float)));
  r.found = static_cast<bool>(f);
  return r;
}

// Dumping switched on for one scope, and off again after it.
class DumpScope {
 public:
  DumpScope() : env_("TRANSCRIBE_DUMP_DIR", dir_.path().c_str()) {
    dump_reset_for_testing();
    testing::internal::CaptureStderr();  // the dumping line and any refused dump
    dump_init_from_env();
  }
  ~DumpScope() {
    if (!stderr_read_) testing::internal::GetCapturedStderr();
    dump_reset_for_testing();
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // What the dump code printed beside the dumping line; empty when every dump went through.
  std::string complaints() {
    stderr_read_ = true;
    std::string err = testing::internal::GetCapturedStderr(), out;
    std::stringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("transcribe-debug:") != std::string::npos && line.find("dumping tensors to") == std::string::npos)
        out += line + "\n";
    }
    return out;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
  bool stderr_read_ = false;
};

// The tiny shape of the position-projection tests, two blocks of `type` matrices.
Tiny position_shape(ggml_type type) {
  Tiny s;
  s.d = 32;  // one Q8_0 block a row
  s.dff = 64;
  s.channels = 16;
  s.pred_h = 32;
  s.joint_h = 32;
  s.layers = 2;
  s.matrix_type = type;
  return s;
}

// A clip's whole-clip position projections are computed once per loaded model: a shorter clip reads the middle
// of a longer one's, and sessions running side by side share them; every encoder output is that of a run that
// computes its own (a dumped run, the reference, keeps no cache).
TEST(ParakeetRun, HeldPositionProjectionsGiveTheComputedEncoderOutput) {
  TempDir dir;
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    TinyFile f = tiny_file(position_shape(type));
    const auto [model, sess] = open_tiny(f, dir, type == GGML_TYPE_F16 ? "held_f16.gguf" : "held_q8.gguf");
    ASSERT_NE(sess, nullptr);
    const auto* pm = static_cast<const pk::Model*>(model.get());
    const std::vector<float> one = tone(16000), two = tone(32000);  // 13 and 26 encoder frames
    auto encode = [&](transcribe_session* on, const std::vector<float>& pcm) {
      EXPECT_EQ(transcribe_run(on, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_OK);
      return static_cast<const pk::Session*>(on)->enc;
    };
    std::vector<float> want_one, want_two;
    {
      DumpScope dumps;
      want_one = encode(sess, one);
      want_two = encode(sess, two);
    }
    EXPECT_EQ(pm->pos_cache.frames(), 0);
    EXPECT_EQ(encode(sess, one), want_one);  // fills
    EXPECT_EQ(encode(sess, two), want_two);  // fills again, for more frames
    EXPECT_EQ(encode(sess, one), want_one);  // reads the middle
    const bool own = transcribe::ggml_kernel_path() != transcribe::CpuKernelPath::None;
    EXPECT_EQ(pm->pos_cache.frames(), own ? 26 : 0);
    OwnedSession other = one_thread_session(model);
    ASSERT_NE(other, nullptr);
    std::thread beside([&] {
      for (int k = 0; k < 3; ++k) EXPECT_EQ(encode(other, k % 2 == 0 ? two : one), k % 2 == 0 ? want_two : want_one);
    });
    for (int k = 0; k < 3; ++k) EXPECT_EQ(encode(sess, k % 2 == 0 ? one : two), k % 2 == 0 ? want_one : want_two);
    beside.join();
  }
}

// A file whose blocks' position weights are not all of one type: the blocks whose products are kernels of our
// own write their projections into the buffer the graph reads them from, the others do not, so nothing can be
// kept, and the buffer still has to live until the graph has run.
TEST(ParakeetRun, PositionProjectionsOfMixedTypesAreComputedAndNotKept) {
  TempDir dir;
  TinyFile f = tiny_file(position_shape(GGML_TYPE_F16));
  f.find(layer_tensor_name(cn::kBlocks, 1, cn::kLinearPosW))->type = GGML_TYPE_F32;
  const auto [model, sess] = open_tiny(f, dir, "held_mixed.gguf");
  ASSERT_NE(sess, nullptr);
  const auto* pm = static_cast<const pk::Model*>(model.get());
  const std::vector<float> clip = tone(32000);
  transcribe_session* on = sess;
  auto encode = [&] {
    EXPECT_EQ(transcribe_run(on, clip.data(), static_cast<int32_t>(clip.size()), nullptr), TRANSCRIBE_OK);
    return static_cast<const pk::Session*>(on)->enc;
  };
  std::vector<float> want;
  {
    DumpScope dumps;
    want = encode();
  }
  for (int k = 0; k < 3; ++k) EXPECT_EQ(encode(), want) << k;
  EXPECT_EQ(pm->pos_cache.frames(), 0);
}

void expect_dump(const DumpRead& d, const std::string& what, const std::vector<int64_t>& shape, const char* stage) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(d.found);
  EXPECT_EQ(d.shape, shape);
  int64_t n = 1;
  for (int64_t k : shape) n *= k;
  EXPECT_EQ(static_cast<int64_t>(d.values.size()), n);
  EXPECT_EQ(d.stage, stage);
}

TEST(ParakeetDump, TheSinglePassAndTheBatchWriteEveryDumpPoint) {
  TempDir dir;
  for (const bool prompt : {false, true}) {
    SCOPED_TRACE(prompt ? "with a language prompt" : "plain");
    Tiny s;
    s.layers = 3;
    s.left = s.right = 2;  // local attention: a band mask for the single pass, blocks for the batch
    s.prompt = prompt;
    TinyFile f = tiny_file(s);
    const auto [model, sess] = open_tiny(f, dir, prompt ? "dump_prompt.gguf" : "dump.gguf");
    ASSERT_NE(sess, nullptr);
    const auto* ps = static_cast<const pk::Session*>(sess.get());
    const std::vector<float> pcm = tone(32000);  // 201 mel frames, 26 encoder frames
    const int64_t frames = 201, t = 26, d = s.d;
    transcribe_run_params p = default_run_params();
    DumpScope dumps;
    ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
    const auto& dd = dumps.dir();
    const DumpRead mel = read_dump(dd, "enc.mel.in");
    expect_dump(mel, "mel", {s.mels, frames}, "encoder.mel");
    EXPECT_EQ(mel.values, ps->mel);
    EXPECT_EQ(mel.name, "enc.mel.in");
    expect_dump(read_dump(dd, "enc.pos_emb"), "positions", {2 + 2 + 1, d}, "encoder.pos_emb");
    expect_dump(read_dump(dd, "enc.attn.band_mask"), "mask", {t, t}, "encoder.attn.band_mask");
    expect_dump(read_dump(dd, "enc.pre_encode.out"), "subsampling", {t, d}, "encoder.pre_encode");
    for (const char* stage : {"ff1", "attn", "conv", "ff2", "out"}) {
      expect_dump(read_dump(dd, std::string("enc.block.0.") + stage), stage, {t, d},
                  (std::string("encoder.block0.") + stage).c_str());
    }
    expect_dump(read_dump(dd, "enc.block.1.out"), "middle block", {t, d}, "encoder.block.mid.out");
    const DumpRead last = read_dump(dd, "enc.block.2.out");
    expect_dump(last, "last block", {t, d}, "encoder.block.last.out");
    const DumpRead final_out = read_dump(dd, "enc.final");
    expect_dump(final_out, "final", {t, d}, "encoder.final");
    EXPECT_EQ(final_out.values, last.values);
    // What the decoder read is what the session kept.
    const DumpRead decoded = read_dump(dd, prompt ? "dec.enc_out_prompted" : "dec.enc_out");
    expect_dump(decoded, "decoder input", {t, d}, prompt ? "decoder.enc_out_prompted" : "decoder.enc_out");
    EXPECT_EQ(decoded.values, ps->enc);
    if (prompt) {
      expect_dump(read_dump(dd, "enc.prompted"), "prompted", {t, d}, "encoder.prompted");
      expect_dump(read_dump(dd, "dec.enc_out"), "before the prompt", {t, d}, "decoder.enc_out");
      EXPECT_EQ(read_dump(dd, "dec.enc_out").values, final_out.values);
    } else {
      EXPECT_FALSE(read_dump(dd, "enc.prompted").found);
    }
    // A batch dumps each utterance's decoder input under its index, over its own length.
    const std::vector<float> shorter = tone(16000);
    const float* ptrs[] = {pcm.data(), shorter.data()};
    const int32_t counts[] = {32000, 16000};
    ASSERT_EQ(model.get()->ops->run_batch(sess, ptrs, counts, 2, p), TRANSCRIBE_OK);
    const char* stem = prompt ? "dec.enc_out_prompted.b" : "dec.enc_out.b";
    const DumpRead b0 = read_dump(dd, std::string(stem) + "0");
    expect_dump(b0, "utterance 0", {t, d}, prompt ? "decoder.enc_out_prompted" : "decoder.enc_out");
    EXPECT_EQ(b0.values, Rows(ps->enc.begin(), ps->enc.begin() + t * d));
    expect_dump(read_dump(dd, std::string(stem) + "1"), "utterance 1", {13, d},
                prompt ? "decoder.enc_out_prompted" : "decoder.enc_out");
    if (prompt)
      expect_dump(read_dump(dd, "dec.enc_out.b1"), "utterance 1 before the prompt", {13, d}, "decoder.enc_out");
    EXPECT_EQ(dumps.complaints(), "");
  }
}

TEST(ParakeetDump, LongFormDumpsItsScansItsPlanAndEachSegment) {
  TempDir dir;
  Tiny s;
  s.vad = 1;
  s.favour_token = true;
  TinyFile f = tiny_file(s);
  const auto [model, sess] = open_tiny(f, dir);
  ASSERT_NE(sess, nullptr);
  const std::vector<float> pcm = tone(80000);  // segments of 2 s, 2 s and 1 s
  transcribe_run_params p = default_run_params();
  DumpScope dumps;
  ASSERT_EQ(transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_OK);
  const auto& dd = dumps.dir();
  const DumpRead plan = read_dump(dd, "longform.segments");
  expect_dump(plan, "segments", {3, 2}, "longform.segments");
  EXPECT_EQ(plan.values, (Rows{0, 32000, 32000, 32000, 64000, 16000}));
  // Each scanned block: its features, its graph's stages and its probabilities, which the run collects.
  Rows collected;
  int32_t blocks = 0;
  for (; read_dump(dd, "vad.b" + std::to_string(blocks) + ".prob").found; ++blocks) {
    const std::string b = "vad.b" + std::to_string(blocks) + ".";
    const DumpRead mel = read_dump(dd, b + "mel");
    ASSERT_TRUE(mel.found);
    EXPECT_EQ(mel.shape.size(), 2u);
    EXPECT_EQ(mel.shape[0], s.mels);
    EXPECT_EQ(mel.name, b + "mel");
    EXPECT_EQ(mel.stage, "vad.mel");
    for (const char* stage : {"pre_encode", "proj", "ctx"}) {
      const DumpRead g = read_dump(dd, b + stage);
      ASSERT_TRUE(g.found) << b << stage;
      EXPECT_EQ(g.stage, std::string("vad.") + stage);
    }
    const DumpRead prob = read_dump(dd, b + "prob");
    for (float v : prob.values) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
    collected.insert(collected.end(), prob.values.begin(), prob.values.end());
  }
  EXPECT_GE(blocks, 1);
  const DumpRead all = read_dump(dd, "vad.prob");
  expect_dump(all, "probabilities", {static_cast<int64_t>(collected.size())}, "vad.prob");
  EXPECT_EQ(all.values, collected);
  // Every segment's single pass dumps under its own prefix: the files carry it, a tensor's name does not,
  // a host array's does.
  for (int k = 0; k < 3; ++k) {
    const std::string seg = "seg." + std::to_string(k) + ".";
    const DumpRead fin = read_dump(dd, seg + "enc.final");
    ASSERT_TRUE(fin.found) << seg;
    EXPECT_EQ(fin.name, "enc.final");
    EXPECT_EQ(fin.shape[0], k < 2 ? 26 : 13);
    const DumpRead dec = read_dump(dd, seg + "dec.enc_out");
    ASSERT_TRUE(dec.found) << seg;
    EXPECT_EQ(dec.name, seg + "dec.enc_out");
    EXPECT_EQ(dec.values, fin.values);
  }
  EXPECT_EQ(dumps.complaints(), "");
}

// A stream begun and fed one second of tone in four pieces.
void stream_one_second(transcribe_session* sess) {
  ASSERT_EQ(transcribe_stream_begin(sess, nullptr, nullptr), TRANSCRIBE_OK);
  const std::vector<float> pcm = tone(16000);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(transcribe_stream_feed(sess, pcm.data() + i * 4000, 4000, nullptr), TRANSCRIBE_OK);
  }
}

TEST(ParakeetDump, CacheAwareStreamsDumpEachChunkAndItsCaches) {
  TempDir dir;
  TinyFile f = cache_aware_file(false, 6, 3);
  const auto [model, sess] = open_tiny(f, dir);
  ASSERT_NE(sess, nullptr);
  DumpScope dumps;
  stream_one_second(sess);
  const auto* ps = static_cast<const pk::Session*>(sess.get());
  const int32_t chunks = ps->cache_stream.chunks;
  ASSERT_GE(chunks, 3);
  const auto& dd = dumps.dir();
  const int64_t d = 16;  // the tiny model's width
  for (int32_t c = 0; c < chunks; ++c) {
    SCOPED_TRACE(testing::Message() << "chunk " << c);
    const std::string chunk = "stream.chunk." + std::to_string(c) + ".";
    const DumpRead mel = read_dump(dd, chunk + "mel_in");
    ASSERT_TRUE(mel.found);
    EXPECT_EQ(mel.shape[0], Tiny{}.mels);
    const DumpRead enc = read_dump(dd, chunk + "enc_out");
    ASSERT_TRUE(enc.found);
    EXPECT_EQ(enc.shape.back(), d);
    EXPECT_EQ(enc.stage, "streaming.enc_out");
    const DumpRead len = read_dump(dd, chunk + "channel_len");
    ASSERT_TRUE(len.found);
    ASSERT_EQ(len.values.size(), 1u);
    // The first, middle and last layer's caches: what one chunk leaves is what the next one reads.
    for (int layer : {0, 1, 2}) {
      for (const char* cache : {"cache_lc_", "cache_lt_"}) {
        const std::string in = chunk + cache + "in_" + std::to_string(layer);
        const std::string out = chunk + cache + "out_" + std::to_string(layer);
        const DumpRead before = read_dump(dd, in), after = read_dump(dd, out);
        ASSERT_TRUE(before.found) << in;
        ASSERT_TRUE(after.found) << out;
        EXPECT_EQ(before.stage, "streaming.cache_in");
        EXPECT_EQ(after.stage, "streaming.cache_out");
        EXPECT_EQ(before.shape, after.shape);
        EXPECT_EQ(before.shape.back(), d);
        if (c + 1 < chunks) {
          const std::string next =
              "stream.chunk." + std::to_string(c + 1) + "." + cache + "in_" + std::to_string(layer);
          EXPECT_EQ(read_dump(dd, next).values, after.values) << next;
        }
      }
    }
    EXPECT_FALSE(read_dump(dd, chunk + "cache_lc_in_3").found);
  }
  EXPECT_EQ(dumps.complaints(), "");
}

TEST(ParakeetDump, BufferedStreamsDumpEachWindow) {
  TempDir dir;
  TinyFile f = buffered_file(false);
  const auto [model, sess] = open_tiny(f, dir);
  ASSERT_NE(sess, nullptr);
  DumpScope dumps;
  stream_one_second(sess);
  ASSERT_EQ(transcribe_stream_finalize(sess, nullptr), TRANSCRIBE_OK);
  const auto& dd = dumps.dir();
  const int64_t d = 16;
  int32_t windows = 0, with_mask = 0;
  for (; read_dump(dd, "stream.chunk." + std::to_string(windows) + ".audio_in").found; ++windows) {
    SCOPED_TRACE(testing::Message() << "window " << windows);
    const std::string w = "stream.chunk." + std::to_string(windows) + ".";
    const DumpRead audio = read_dump(dd, w + "audio_in");
    EXPECT_EQ(audio.name, w + "audio_in");
    EXPECT_EQ(audio.stage, "buffered_streaming.audio_in");
    const DumpRead mel = read_dump(dd, w + "enc.mel.in");
    ASSERT_TRUE(mel.found);
    EXPECT_EQ(mel.name, "enc.mel.in");
    for (const char* tap : {"enc.pre_encode.out", "enc.block.0.attn", "enc.block.0.out"}) {
      EXPECT_TRUE(read_dump(dd, w + tap).found) << tap;
    }
    const DumpRead fin = read_dump(dd, w + "enc.final");
    ASSERT_TRUE(fin.found);
    ASSERT_EQ(fin.shape.size(), 2u);
    EXPECT_EQ(fin.shape[1], d);
    EXPECT_EQ(fin.name, w + "enc.final");  // the host copy, written after the graph's tap
    const DumpRead mask = read_dump(dd, w + "enc.conv.pad_mask");
    if (mask.found) {
      ++with_mask;
      EXPECT_EQ(mask.stage, "encoder.conv.pad_mask");
      EXPECT_EQ(mask.shape, (std::vector<int64_t>{fin.shape[0]}));
    }
    // The rows past the skipped left context, the last rows of the window's output.
    const DumpRead rows = read_dump(dd, w + "enc_out");
    if (rows.found) {
      EXPECT_EQ(rows.stage, "buffered_streaming.enc_out");
      ASSERT_LE(rows.values.size(), fin.values.size());
      EXPECT_EQ(rows.values,
                Rows(fin.values.end() - static_cast<std::ptrdiff_t>(rows.values.size()), fin.values.end()));
    }
  }
  EXPECT_GE(windows, 5);
  EXPECT_GE(with_mask, 1);  // the final window is padded past its own frames
  EXPECT_EQ(dumps.complaints(), "");
}

}  // namespace
}  // namespace transcribe::test
