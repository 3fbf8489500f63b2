// What every family of the registry promises, run on each family's tiny model: it loads with its role and
// capabilities, refuses a file without a required key or tensor by naming it, runs silence and clips too
// short or too long with honest statuses, gives batched runs the token ids of single runs (flash on and
// off), stops a piece that repeats with the repetition status, and computes the same run with dumps on.
// A family added to the registry without a row here fails EveryRegistryFamilyHasARow.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "arch/silero/silero_vad.h"
#include "backend.h"
#include "dump.h"
#include "ggml.h"
#include "gguf.h"
#include "lm_asr_test_support.h"
#include "model.h"
#include "session.h"
#include "test_support.h"
#include "vory/testing/speech_model_builders.h"
#include "vory/testing/tiny_speech_models.h"

namespace transcribe::test {
namespace {

using vory::testing::TinyBehaviour;
using vory::testing::TinySpeechOptions;

// Silero's tensor shapes come from the library's own table, which the toolkit does not include.
GgufBuilder silero_model(const TinySpeechOptions&) {
  const vory::testing::TinySilero g;
  GgufBuilder b;
  vory::testing::silero_keys(b, g);
  silero_vad::Hparams hp;
  vory::testing::silero_hparams(g, hp);
  silero_vad::silero_vad_check_hparams(hp);
  for (int slot = 0; slot < silero_vad::kTensorCount; ++slot) {
    const std::vector<int64_t> shape = silero_vad::tensor_shape(slot, hp);
    b.add_tensor(
        silero_vad::tensor_name(slot), shape, GGML_TYPE_F32,
        vory::testing::random_floats(static_cast<size_t>(vory::testing::element_count(shape)), 40 + slot, 0.3f));
  }
  return b;
}

struct Row {
  const char* family;
  int32_t role;  // the TRANSCRIBE_ROLE_ bit the model serves
  // A required key and a required tensor, and the error each one's absence logs.
  const char* key;
  const char* key_message;
  const char* tensor;
  const char* tensor_message;
  // Recognition families only. The status of a clip of 160 samples (10 ms), below what most families can
  // encode: never a load error for a model that loaded.
  int short_status = TRANSCRIBE_ERR_INVALID_ARG;
  // The constant-piece model repeats its piece until the guard stops it (19); false where the family
  // emits the piece once (CTC heads, scripted decoders) and the run ends normally.
  bool guard = false;
  // A clip twice the advertised max_audio_ms (the decoder families' refusals count their real prompt and
  // text, where the advertised figure assumes fixed allowances): refused as too long, or where the family goes on past
  // it (a warning, or a decode that stops at its position cap) the status it ends with.
  int long_status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  // Sizes of the family's tiny shape for every case, and for the too-long clip alone: those keep the
  // advertised limit small enough to exceed in a test.
  std::vector<std::pair<std::string, int32_t>> dims{};
  std::vector<std::pair<std::string, int32_t>> long_dims{};
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.family; }

const std::vector<Row>& rows() {
  static const std::vector<Row> r{
      {.family = "parakeet",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.parakeet.encoder.d_model",
       .key_message = "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type",
       .tensor = "pred.lstm.0.Wh",
       .tensor_message = "parakeet: missing tensor \"pred.lstm.0.Wh\""},
      {.family = "ecapa_tdnn",
       .role = TRANSCRIBE_ROLE_LANGID,
       .key = "stt.frontend.hop_length",
       .key_message = "ecapa_tdnn: required KV \"stt.frontend.hop_length\" missing or wrong type",
       .tensor = "asp.attn.bias",
       .tensor_message = "ecapa_tdnn: missing tensor \"asp.attn.bias\"",
       .short_status = TRANSCRIBE_ERR_AUDIO_TOO_SHORT},
      {.family = "silero_vad",
       .role = TRANSCRIBE_ROLE_VAD,
       .key = "stt.silero_vad.lstm_hidden",
       .key_message = "silero_vad: required KV \"stt.silero_vad.lstm_hidden\" missing or wrong type",
       .tensor = "lstm.weight_hh",
       .tensor_message = "silero_vad: missing tensor \"lstm.weight_hh\"",
       .short_status = TRANSCRIBE_OK},
      {.family = "whisper",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.whisper.encoder.n_layers",
       .key_message = "whisper: required KV \"stt.whisper.encoder.n_layers\" missing or wrong type",
       .tensor = "dec.blocks.0.cross_attn.v.weight",
       .tensor_message = "whisper: missing tensor \"dec.blocks.0.cross_attn.v.weight\"",
       .short_status = TRANSCRIBE_OK,
       .dims = {{"dec_positions", 64}}},
      {.family = "moonshine",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.moonshine.encoder.n_layers",
       .key_message = "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type",
       .tensor = "dec.blocks.0.cross_attn.v.weight",
       .tensor_message = "moonshine: missing tensor \"dec.blocks.0.cross_attn.v.weight\"",
       .short_status = TRANSCRIBE_ERR_REPETITION,
       .guard = true,
       .long_status = TRANSCRIBE_ERR_TRUNCATED,
       .dims = {{"max_positions", 100}},
       .long_dims = {{"max_positions", 40}}},
      {.family = "canary",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.canary.encoder.n_layers",
       .key_message = "canary: required KV \"stt.canary.encoder.n_layers\" missing or wrong type",
       .tensor = "dec.embed.token.weight",
       .tensor_message = "canary: missing tensor \"dec.embed.token.weight\"",
       .guard = true,
       .long_dims = {{"pos_emb_max_len", 100}}},
      {.family = "cohere_asr",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.cohere.decoder.inner_size",
       .key_message = "cohere: required KV \"stt.cohere.decoder.inner_size\" missing or wrong type",
       .tensor = "dec.blocks.0.cross_attn.k.bias",
       .tensor_message = "cohere: missing tensor \"dec.blocks.0.cross_attn.k.bias\"",
       .guard = true,
       .long_dims = {{"pos_emb_max_len", 100}}},
      {.family = "gigaam",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.gigaam.joint.hidden",
       .key_message = "gigaam: required KV \"stt.gigaam.joint.hidden\" missing or wrong type",
       .tensor = "pred.lstm.0.Wx",
       .tensor_message = "gigaam: missing tensor \"pred.lstm.0.Wx\""},
      {.family = "sensevoice",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.frontend.dither",
       .key_message = "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type",
       .tensor = "enc.encoders0.0.attn.out.weight",
       .tensor_message = "sensevoice: missing tensor \"enc.encoders0.0.attn.out.weight\"",
       .long_status = TRANSCRIBE_OK},
      {.family = "medasr",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.medasr.encoder.hidden",
       .key_message = "medasr: required KV \"stt.medasr.encoder.hidden\" missing or wrong type",
       .tensor = "enc.out_norm.weight",
       .tensor_message = "medasr: missing tensor \"enc.out_norm.weight\"",
       .long_status = TRANSCRIBE_OK},
      {.family = "moonshine_streaming",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.moonshine_streaming.encoder.n_layers",
       .key_message =
           "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.n_layers\" missing or wrong type",
       .tensor = "dec.blocks.0.cross_attn.v.weight",
       .tensor_message = "moonshine_streaming: missing tensor \"dec.blocks.0.cross_attn.v.weight\"",
       .short_status = TRANSCRIBE_ERR_TRUNCATED},
      {.family = "granite_speech5_ctc",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.frontend.dither",
       .key_message = "granite5_ctc: required KV \"stt.frontend.dither\" missing or wrong type",
       .tensor = "enc.ctc_proj.weight",
       .tensor_message = "granite5_ctc: missing tensor \"enc.ctc_proj.weight\""},
      {.family = "granite_speech",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.granite.encoder.context_size",
       .key_message = "granite: required KV \"stt.granite.encoder.context_size\" missing or wrong type",
       .tensor = "enc.ctc_proj.weight",
       .tensor_message = "granite: missing tensor \"enc.ctc_proj.weight\"",
       .guard = true},
      {.family = "granite_speech_nar",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.granite_nar.encoder.n_layers",
       .key_message = "granite_nar: required KV \"stt.granite_nar.encoder.n_layers\" missing or wrong type",
       .tensor = "enc.ctc_bpe.weight",
       .tensor_message = "granite_nar: missing tensor \"enc.ctc_bpe.weight\""},
      {.family = "sortformer",
       .role = TRANSCRIBE_ROLE_DIARIZE,
       .key = "stt.sortformer.transformer.d_model",
       .key_message = "sortformer: missing KV stt.sortformer.transformer.d_model",
       .tensor = "tf.blocks.0.ff.out.bias",
       .tensor_message = "sortformer: missing tensor tf.blocks.0.ff.out.bias"},
      {.family = "qwen3_asr",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.qwen3_asr.encoder.n_window",
       .key_message = "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_window\" missing or wrong type",
       .tensor = "dec.token_embd.weight",
       .tensor_message = "qwen3_asr: missing tensor \"dec.token_embd.weight\"",
       .guard = true,
       .long_dims = {{"max_positions", 400}}},
      {.family = "voxtral",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.voxtral.encoder.n_layers",
       .key_message = "voxtral: required KV \"stt.voxtral.encoder.n_layers\" missing or wrong type",
       .tensor = "dec.token_embd.weight",
       .tensor_message = "voxtral: missing tensor \"dec.token_embd.weight\"",
       .short_status = TRANSCRIBE_ERR_REPETITION,
       .guard = true,
       .long_dims = {{"max_positions", 600}}},
      {.family = "canary_qwen",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.canary_qwen.encoder.n_layers",
       .key_message = "canary_qwen: required KV \"stt.canary_qwen.encoder.n_layers\" missing or wrong type",
       .tensor = "enc.proj.bias",
       .tensor_message = "canary_qwen: missing tensor \"enc.proj.bias\"",
       .guard = true},
      {.family = "voxtral_realtime",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.voxtral_realtime.encoder.n_layers",
       .key_message = "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.n_layers\" missing or wrong type",
       .tensor = "dec.token_embd.weight",
       .tensor_message = "voxtral_realtime: missing tensor \"dec.token_embd.weight\"",
       .short_status = TRANSCRIBE_OK},
      {.family = "funasr_nano",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.funasr_nano.decoder.n_layers",
       .key_message = "funasr_nano: required KV \"stt.funasr_nano.decoder.n_layers\" missing or wrong type",
       .tensor = "dec.token_embd.weight",
       .tensor_message = "funasr_nano: missing tensor \"dec.token_embd.weight\"",
       .guard = true,
       .long_dims = {{"max_positions", 320}}},
      {.family = "moss",
       .role = TRANSCRIBE_ROLE_ASR,
       .key = "stt.moss.digit_tokens",
       .key_message = "moss: missing required KV stt.moss.digit_tokens",
       .tensor = "dec.token_embd.weight",
       .tensor_message = "moss: missing tensor \"dec.token_embd.weight\"",
       .short_status = TRANSCRIBE_ERR_REPETITION,
       .guard = true},
  };
  return r;
}

std::vector<Row> rows_where(const std::function<bool(const Row&)>& keep) {
  std::vector<Row> out;
  for (const Row& r : rows())
    if (keep(r)) out.push_back(r);
  return out;
}
bool recognises(const Row& r) { return r.role == TRANSCRIBE_ROLE_ASR; }

GgufBuilder model_of(const Row& r, TinySpeechOptions o = {}) {
  if (std::string(r.family) == "silero_vad") return silero_model(o);
  const vory::testing::TinySpeechFamily* f = vory::testing::tiny_speech_family(r.family);
  if (f == nullptr) throw std::logic_error(std::string("no tiny model of ") + r.family);
  if (o.dims.empty()) o.dims = r.dims;
  return f->build(o);
}

// The file `b` writes, without the tensor `name`.
void write_without_tensor(const GgufBuilder& b, const std::filesystem::path& path, const std::string& name) {
  const std::filesystem::path full = path.string() + ".full";
  b.write(full);
  ggml_context* meta = nullptr;
  gguf_init_params ip{};
  ip.no_alloc = false;
  ip.ctx = &meta;
  gguf_context* src = gguf_init_from_file(full.c_str(), ip);
  ASSERT_NE(src, nullptr);
  gguf_context* dst = gguf_init_empty();
  gguf_set_kv(dst, src);
  bool found = false;
  for (int64_t i = 0; i < gguf_get_n_tensors(src); ++i) {
    const char* n = gguf_get_tensor_name(src, i);
    if (name == n) {
      found = true;
      continue;
    }
    gguf_add_tensor(dst, ggml_get_tensor(meta, n));
  }
  EXPECT_TRUE(found) << "the tiny model has no tensor " << name;
  EXPECT_TRUE(gguf_write_to_file(dst, path.c_str(), false));
  gguf_free(dst);
  gguf_free(src);
  ggml_free(meta);
}

std::string errors_of(const LogCapture& log) {
  std::string out;
  for (const LogLine& l : log.lines())
    if (l.level == kLogError) out += "\n  " + l.text;
  return out;
}

void expect_refused_file(const std::filesystem::path& path, const std::string& message) {
  LogCapture log;
  LoadedModel m;
  EXPECT_EQ(load(path, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(m.m, nullptr);
  EXPECT_TRUE(log.contains_at(kLogError, message)) << message << " not among the errors:" << errors_of(log);
}

// A model of the library's own CPU backend.
using Loaded = LmLoaded;

transcribe_status load_model(const GgufBuilder& b, const TempDir& dir, Loaded& l, const char* name = "m.gguf") {
  b.write(dir / name);
  transcribe_model_params mp{};
  mp.struct_size = sizeof mp;
  mp.backend = TRANSCRIBE_BACKEND_CPU;
  return transcribe_model_load_file((dir / name).c_str(), &mp, &l.model);
}

// A model with a session, or a fatal failure.
void ready(const GgufBuilder& b, const TempDir& dir, Loaded& l, const char* name = "m.gguf") {
  ASSERT_EQ(load_model(b, dir, l, name), TRANSCRIBE_OK);
  ASSERT_EQ(l.open(), TRANSCRIBE_OK);
}

// Whisper decodes greedily here: its temperature fallback samples, seeded per batch item.
transcribe_run_params run_params(const Row& r) {
  static const transcribe_whisper_run_ext greedy = [] {
    transcribe_whisper_run_ext e{};
    transcribe_whisper_run_ext_init(&e);
    e.temperature_increment = 0.0f;
    e.seed = 1;
    return e;
  }();
  transcribe_run_params p = default_run_params();
  if (std::string(r.family) == "whisper") p.ext = &greedy;
  return p;
}

struct Result {
  int status = -1;
  std::vector<int32_t> ids;
  std::string text, raw;
  std::string errors;
};

Result run_one(const Row& r, Loaded& l, const std::vector<float>& pcm) {
  const transcribe_run_params p = run_params(r);
  LogCapture log;
  Result o;
  o.status = transcribe_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
  o.ids = token_ids(l.session->tokens);
  o.text = transcribe_result_text(l.session);
  o.raw = transcribe_result_raw_text(l.session);
  o.errors = errors_of(log);
  return o;
}

// ---- every family ----

TEST(Contract, EveryRegistryFamilyHasARow) {
  for (const ArchOps* ops : registry_families()) {
    bool found = false;
    for (const Row& r : rows()) found = found || std::string(r.family) == ops->name;
    EXPECT_TRUE(found) << "family " << ops->name << " has no row in the contract suite";
  }
  for (const Row& r : rows()) EXPECT_NE(arch_ops(r.family), nullptr) << r.family << " is not in the registry";
}

class ContractLoad : public ::testing::TestWithParam<Row> {};

TEST_P(ContractLoad, LoadsWithItsRoleAndCapabilities) {
  const Row& r = GetParam();
  TempDir dir;
  Loaded l;
  ASSERT_EQ(load_model(model_of(r), dir, l), TRANSCRIBE_OK);
  EXPECT_EQ(l.model->ops, arch_ops(r.family));
  EXPECT_NE(l.model->roles & r.role, 0) << "roles " << l.model->roles;
  transcribe_capabilities caps{};
  caps.struct_size = sizeof caps;
  if (r.role != TRANSCRIBE_ROLE_ASR) {
    // The other roles have sessions of their own.
    EXPECT_EQ(transcribe_model_capabilities(l.model, &caps), TRANSCRIBE_ERR_WRONG_ROLE);
    return;
  }
  ASSERT_EQ(transcribe_model_capabilities(l.model, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_GE(caps.max_audio_ms, 0);
  // A model that says it streams has the hooks to do so.
  if (caps.streaming != 0) {
    EXPECT_NE(l.model->ops->stream_begin, nullptr);
    EXPECT_NE(l.model->ops->stream_feed, nullptr);
    EXPECT_NE(l.model->ops->stream_finalize, nullptr);
  }
  EXPECT_EQ(l.open(), TRANSCRIBE_OK);
}

TEST_P(ContractLoad, RefusesAFileWithoutARequiredKeyOrTensor) {
  const Row& r = GetParam();
  TempDir dir;
  {
    SCOPED_TRACE(std::string("without key ") + r.key);
    GgufBuilder b = model_of(r);
    ASSERT_TRUE(b.remove_key(r.key)) << "the tiny model has no key " << r.key;
    b.write(dir / "k.gguf");
    expect_refused_file(dir / "k.gguf", r.key_message);
  }
  {
    SCOPED_TRACE(std::string("without tensor ") + r.tensor);
    write_without_tensor(model_of(r), dir / "t.gguf", r.tensor);
    expect_refused_file(dir / "t.gguf", r.tensor_message);
  }
}

std::string family_name(const ::testing::TestParamInfo<Row>& i) { return i.param.family; }

INSTANTIATE_TEST_SUITE_P(Families, ContractLoad, ::testing::ValuesIn(rows()), family_name);

// ---- voice activity, language identification and diarization ----

// The role's own session around one run: its status.
int run_in_role(const Row& r, transcribe_model* m, const std::vector<float>& pcm) {
  const auto n = static_cast<int32_t>(pcm.size());
  int st = TRANSCRIBE_ERR_INVALID_ARG;
  if (r.role == TRANSCRIBE_ROLE_VAD) {
    transcribe_vad_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 1;
    transcribe_vad_session* s = nullptr;
    if ((st = transcribe_vad_session_init(m, &p, &s)) == TRANSCRIBE_OK)
      st = transcribe_vad_run(s, pcm.data(), n, nullptr);
    transcribe_vad_session_free(s);
  } else if (r.role == TRANSCRIBE_ROLE_LANGID) {
    transcribe_langid_session_params p{};
    p.struct_size = sizeof p;
    p.n_threads = 1;
    transcribe_langid_session* s = nullptr;
    if ((st = transcribe_langid_session_init(m, &p, &s)) == TRANSCRIBE_OK)
      st = transcribe_langid_run(s, pcm.data(), n, nullptr);
    transcribe_langid_session_free(s);
  } else if (r.role == TRANSCRIBE_ROLE_DIARIZE) {
    transcribe_diarize_session* s = nullptr;
    if ((st = transcribe_diarize_session_init(m, nullptr, &s)) == TRANSCRIBE_OK)
      st = transcribe_diarize_run(s, pcm.data(), n, nullptr);
    transcribe_diarize_session_free(s);
  }
  return st;
}

class ContractRole : public ::testing::TestWithParam<Row> {};

TEST_P(ContractRole, SilenceAndATooShortClip) {
  const Row& r = GetParam();
  TempDir dir;
  Loaded l;
  ASSERT_EQ(load_model(model_of(r), dir, l), TRANSCRIBE_OK);
  LogCapture log;
  // Half a second: the shortest clip language identification takes.
  EXPECT_EQ(run_in_role(r, l.model, std::vector<float>(8000, 0.0f)), TRANSCRIBE_OK)
      << "half a second of silence" << errors_of(log);
  log.clear();
  EXPECT_EQ(run_in_role(r, l.model, speechy(160, 1)), r.short_status) << "10 ms" << errors_of(log);
}

INSTANTIATE_TEST_SUITE_P(Families, ContractRole,
                         ::testing::ValuesIn(rows_where([](const Row& r) { return !recognises(r); })), family_name);

// ---- recognition families ----

class ContractRun : public ::testing::TestWithParam<Row> {};

TEST_P(ContractRun, SilenceAndClipsTooShortOrTooLong) {
  const Row& r = GetParam();
  TempDir dir;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(ready(model_of(r), dir, l));
  {
    SCOPED_TRACE("one second of silence");
    const Result o = run_one(r, l, std::vector<float>(16000, 0.0f));
    EXPECT_TRUE(o.status == TRANSCRIBE_OK || o.status == TRANSCRIBE_ERR_TRUNCATED ||
                o.status == TRANSCRIBE_ERR_REPETITION)
        << "status " << o.status;
  }
  {
    SCOPED_TRACE("10 ms");
    const Result o = run_one(r, l, speechy(160, 1));
    EXPECT_EQ(o.status, r.short_status) << o.errors;
  }
  transcribe_capabilities caps{};
  caps.struct_size = sizeof caps;
  ASSERT_EQ(transcribe_model_capabilities(l.model, &caps), TRANSCRIBE_OK);
  Loaded small;
  if (!r.long_dims.empty()) {
    TinySpeechOptions o;
    o.dims = r.long_dims;
    ASSERT_NO_FATAL_FAILURE(ready(model_of(r, o), dir, small, "small.gguf"));
    ASSERT_EQ(transcribe_model_capabilities(small.model, &caps), TRANSCRIBE_OK);
  }
  if (caps.max_audio_ms > 0) {
    SCOPED_TRACE("twice the advertised " + std::to_string(caps.max_audio_ms) + " ms");
    ASSERT_LT(caps.max_audio_ms, 120000) << "set the row's sizes so the limit can be exceeded in a test";
    const Result o =
        run_one(r, r.long_dims.empty() ? l : small, speechy(static_cast<int32_t>(caps.max_audio_ms * 2 * 16), 2));
    EXPECT_EQ(o.status, r.long_status) << o.errors;
  }
}

// Batched runs must give each utterance the token ids its single run gives, with flash attention on and
// off, on the batched forms a GPU-class device takes. A difference is a fault unless it sits at a near tie
// (top-two logit gap below 1e-3 in the logits dump); none of these random models has one.
class ContractBatch : public ::testing::TestWithParam<Row> {};

TEST_P(ContractBatch, EqualsSingleRuns) {
  const Row& r = GetParam();
  TempDir dir;
  const std::vector<std::vector<float>> audio{speechy(12000, 3), speechy(20000, 4), speechy(7000, 5)};
  for (const char* no_flash : {"0", "1"}) {
    // Several families read the switch when they load.
    ScopedEnv flash("TRANSCRIBE_NO_FLASH", no_flash);
    Loaded l;
    ASSERT_NO_FATAL_FAILURE(ready(model_of(r), dir, l));
    for (int32_t kind : {int32_t{kDeviceCpu}, int32_t{kDeviceCuda}}) {
      SCOPED_TRACE(std::string("TRANSCRIBE_NO_FLASH=") + no_flash + " device kind " + std::to_string(kind));
      device_kind_override_for_testing(kind);
      std::vector<Result> alone;
      for (const auto& a : audio) alone.push_back(run_one(r, l, a));
      auto [ptrs, ns] = batch_input(audio);
      const transcribe_run_params p = run_params(r);
      const int st = transcribe_run_batch(l.session, ptrs.data(), ns.data(), static_cast<int32_t>(audio.size()), &p);
      device_kind_override_for_testing(0);
      ASSERT_EQ(st, TRANSCRIBE_OK);
      ASSERT_EQ(l.session->batch_results.size(), audio.size());
      for (size_t i = 0; i < audio.size(); ++i) {
        const UtteranceResult& b = l.session->batch_results[i];
        EXPECT_EQ(b.status, alone[i].status) << "utterance " << i;
        // Batch records keep the tokens only where the family's batched path records them.
        if (!b.tokens.empty()) {
          EXPECT_EQ(token_ids(b.tokens), alone[i].ids) << "utterance " << i;
        }
        EXPECT_EQ(b.raw_text, alone[i].raw) << "utterance " << i;
        EXPECT_EQ(b.text, alone[i].text) << "utterance " << i;
      }
    }
  }
}

class ContractGuard : public ::testing::TestWithParam<Row> {};

TEST_P(ContractGuard, StopsARepeatedPiece) {
  const Row& r = GetParam();
  TempDir dir;
  TinySpeechOptions o;
  o.behaviour = TinyBehaviour::ConstantPiece;
  o.text = "hi";
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(ready(model_of(r, o), dir, l));
  LogCapture log;
  const Result out = run_one(r, l, speechy(16000, 6));
  EXPECT_EQ(out.status, TRANSCRIBE_ERR_REPETITION);
  EXPECT_EQ(out.text, "hi");
}

// Dumps read tensors out; they must not change what the run computes.
TEST_P(ContractRun, ARunWithDumpsComputesTheSameTokens) {
  const Row& r = GetParam();
  TempDir dir;
  Loaded l;
  ASSERT_NO_FATAL_FAILURE(ready(model_of(r), dir, l));
  const std::vector<float> audio = speechy(16000, 7);
  const Result plain = run_one(r, l, audio);
  Result dumped;
  {
    ScopedEnv env("TRANSCRIBE_DUMP_DIR", (dir / "dumps").c_str());
    std::filesystem::create_directories(dir / "dumps");
    dump_reset_for_testing();
    dumped = run_one(r, l, audio);
  }
  dump_reset_for_testing();
  EXPECT_FALSE(std::filesystem::is_empty(dir / "dumps")) << "no tensor was dumped";
  EXPECT_EQ(dumped.status, plain.status);
  EXPECT_EQ(dumped.ids, plain.ids);
  EXPECT_EQ(dumped.text, plain.text);
}

INSTANTIATE_TEST_SUITE_P(Families, ContractRun, ::testing::ValuesIn(rows_where(recognises)), family_name);
INSTANTIATE_TEST_SUITE_P(Families, ContractBatch, ::testing::ValuesIn(rows_where([](const Row& r) {
                           return recognises(r) && arch_ops(r.family)->run_batch != nullptr;
                         })),
                         family_name);
INSTANTIATE_TEST_SUITE_P(Families, ContractGuard, ::testing::ValuesIn(rows_where([](const Row& r) { return r.guard; })),
                         family_name);

}  // namespace
}  // namespace transcribe::test
