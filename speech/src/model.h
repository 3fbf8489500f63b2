// The model base every family derives from, the family registry record and the load context.
//
// A family lives in src/arch/<family>/ and offers one ArchOps record with its hooks; the registry
// (registry.cpp) is the only code that lists the families. Each family's load hook, in order: start its
// model (model_start_load), read its hyper-parameters (the key table and its readers, gguf_keys.h), then
// through model_load_tensors declare its tensors in a no-alloc ggml context and bind them with
// require_tensor (conformer.h), choose backends and load the weights (weights_load_tensors); its run hooks
// build their graphs from the shared blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend.h"
#include "core.h"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe {

struct Tokenizer;
struct SessionCore;
struct LangidOps;
struct VadOps;
struct DiarizeOps;

// What the library hands a family's load hook for a GGUF file. It owns the GGUF handle.
struct LoadContext {
  std::string path;
  std::string architecture;
  std::string variant;
  std::map<std::string, std::string> metadata;  // every string-valued key; the first value wins
  gguf_context* gguf = nullptr;

  LoadContext() = default;
  LoadContext(const LoadContext&) = delete;
  LoadContext& operator=(const LoadContext&) = delete;
  ~LoadContext();
};

// Record kinds for accepts_ext.
constexpr int32_t kExtRun = 0;
constexpr int32_t kExtStream = 1;
constexpr int32_t kExtDiarize = 2;

// The family registry record: fifteen slots, any of which may be NULL, plus the loader of the family's
// legacy binary container (whisper and Silero ".bin" files), which the container recognition routes to.
// Records are written with designated initialisers, so a family lists only the hooks it has.
// How a stream settles its text while it runs: by the counters the family keeps (stable segments, finalized
// words and segments) or by recent transcripts agreeing.
enum class StreamRule { kHistory, kCounters };

struct ArchOps {
  const char* name = nullptr;
  transcribe_status (*load)(LoadContext& ctx, const transcribe_model_params& params, transcribe_model** out) = nullptr;
  transcribe_status (*init_context)(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out) = nullptr;
  transcribe_status (*run)(transcribe_session* s, const float* pcm, int32_t n,
                           const transcribe_run_params& params) = nullptr;
  transcribe_status (*run_batch)(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                 const transcribe_run_params& params) = nullptr;
  transcribe_status (*stream_validate)(transcribe_session* s, const transcribe_run_params& params,
                                       const transcribe_stream_params& stream_params) = nullptr;
  transcribe_status (*stream_begin)(transcribe_session* s, const transcribe_run_params& params,
                                    const transcribe_stream_params& stream_params) = nullptr;
  transcribe_status (*stream_feed)(transcribe_session* s, const float* pcm, int32_t n,
                                   transcribe_stream_update* update) = nullptr;
  transcribe_status (*stream_finalize)(transcribe_session* s, transcribe_stream_update* update) = nullptr;
  void (*stream_reset)(transcribe_session* s) = nullptr;
  StreamRule stream_rule = StreamRule::kHistory;
  bool (*accepts_ext)(const transcribe_model* model, int32_t kind, uint32_t tag) = nullptr;
  transcribe_status (*validate_run)(transcribe_session* s, const transcribe_run_params& params) = nullptr;
  const DiarizeOps* diarize_ops = nullptr;
  const LangidOps* langid_ops = nullptr;
  const VadOps* vad_ops = nullptr;
  // Legacy container loader: (path, the library's copy of the load parameters, out model) -> status.
  transcribe_status (*load_bin)(const char* path, const transcribe_model_params& params,
                                transcribe_model** out) = nullptr;
};

// The 48 bytes of transcribe_capabilities after struct_size.
struct CapabilityBlock {
  int32_t sample_rate = 0;
  int32_t n_languages = 0;
  const char* const* languages = nullptr;
  int32_t timestamps = 0;
  uint8_t lang_detect = 0;
  uint8_t translate = 0;
  uint8_t streaming = 0;
  uint8_t pad0 = 0;
  int64_t max_audio_ms = 0;
  int32_t n_target_languages = 0;
  int32_t pad1 = 0;
  const char* const* target_languages = nullptr;
};
static_assert(sizeof(CapabilityBlock) == 48, "capability block layout");

// What a family with a token decoder tells about its context at load; absent for the others.
struct DecoderContextBudget {
  bool present = false;
  bool cross_attention = false;  // an encoder-decoder model: the audio sits in the cross cache, not the context
  int32_t max_context = 0;       // decoder positions
  int32_t prompt_tokens = 0;     // fixed prompt allowance
  int32_t reserve_tokens = 0;    // tokens kept free for the output
  double ms_per_token = 0.0;     // audio milliseconds per encoder frame or audio token
  int64_t kv_values_per_token = 0;
};

}  // namespace transcribe

// Base of every family's model; handed out as the opaque transcribe_model.
struct transcribe_model {
  const transcribe::ArchOps* ops = nullptr;
  int32_t roles = 0;
  std::string variant;
  std::map<std::string, std::string> metadata;
  std::string backend_name = "NULL";
  ggml_backend_t primary_backend = nullptr;
  transcribe::CapabilityBlock caps;
  uint64_t features = 0;
  int64_t load_us = 0;
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  std::vector<std::string> target_languages;
  std::vector<const char*> target_language_ptrs;
  std::vector<std::string> translation_pairs;
  transcribe::DecoderContextBudget decoder_budget;

  transcribe_model() = default;
  transcribe_model(const transcribe_model&) = delete;
  transcribe_model& operator=(const transcribe_model&) = delete;
  virtual ~transcribe_model() = default;
  virtual const transcribe::Tokenizer* tokenizer() const { return nullptr; }
};

namespace transcribe {

// Registry lookup by exact name; NULL for NULL or an unknown name.
const ArchOps* arch_ops(const char* name);
// The registry's families in its own order, without those registered for testing.
std::vector<const ArchOps*> registry_families();
transcribe_status validate_arch_roles(transcribe_model* model);
void model_set_languages(transcribe_model* model, std::vector<std::string> languages);
void model_set_target_languages(transcribe_model* model, std::vector<std::string> languages);
void model_set_translation_pairs(transcribe_model* model, std::vector<std::string> pairs);
// Sets the sample rate 16000, no timestamps, no translation and feature bit 0x8.
void model_capability_defaults(transcribe_model* model);

// The head of every family's load: a fresh model of the family's type with its record and variant.
template <class M>
std::unique_ptr<M> model_start_load(const LoadContext& lc, const ArchOps& ops, const char* default_variant) {
  auto m = std::make_unique<M>();
  m->ops = &ops;
  m->variant = lc.variant.empty() ? default_variant : lc.variant;
  return m;
}

// The tail of every family's load after its hyper-parameters: reopens the file so ggml declares its
// tensors (no data) in `*weights`, lets the family bind them (`bind`), chooses the backends the caller
// asked for (filling the model's primary backend and its name) and lets the family give the tensors
// memory and data from the reopened file (`place`). Returns the first failing status.
transcribe_status model_load_tensors(const LoadContext& lc, const transcribe_model_params& params, const char* label,
                                     transcribe_model& model, ggml_context** weights, BackendSet& backends,
                                     const std::function<transcribe_status()>& bind,
                                     const std::function<transcribe_status(const gguf_context*)>& place);

// Test scaffolding only: registers a family beside the fixed registry for the life of the process (or
// until unregistered). Not part of the function interface; the library itself registers nothing here.
void registry_register_for_testing(const ArchOps* ops);
void registry_unregister_for_testing(const ArchOps* ops);

// Test scaffolding only: makes families that pick their decoding form by device see `kind` (a DeviceKind)
// as their primary device's kind, so a CPU-only machine reaches the GPU-class forms. 0 restores the real one.
void device_kind_override_for_testing(int32_t kind);
// The primary device kind a family decides by: the override when set, else the backend set's own.
int32_t effective_device_kind(const BackendSet& set);
// Where one fixed-width step graph per utterance pays off and batches decode on the device.
bool device_kind_gpu_class(int32_t kind);

// What a family reads of its file before its own keys, in this order: the capability flags, the language
// lists and the tokenizer. The first failing status.
transcribe_status model_read_common(const LoadContext& lc, transcribe_model& model, Tokenizer& tok);

// The tail of a family's load: the model, its load time since `t0` stamped, passes to the caller.
void model_stamp_load_time(transcribe_model& model, int64_t t0);
template <class M>
transcribe_status model_finish_load(std::unique_ptr<M> m, int64_t t0, transcribe_model** out) {
  model_stamp_load_time(*m, t0);
  *out = m.release();
  return TRANSCRIBE_OK;
}

// The same tail for a loader that hands its model to an owner.
template <class M, class Base>
transcribe_status model_finish_load(std::unique_ptr<M> m, int64_t t0, std::unique_ptr<Base>& out) {
  model_stamp_load_time(*m, t0);
  out = std::move(m);
  return TRANSCRIBE_OK;
}

// The head of a load hook that hands its model out through `out`: nothing handed out yet, the start time
// `t0` for model_finish_load taken, and a fresh model as model_start_load makes it; none for a context without
// a file, which the hook refuses with TRANSCRIBE_ERR_INVALID_ARG.
template <class M>
std::unique_ptr<M> model_begin_load(const LoadContext& lc, const ArchOps& ops, const char* default_variant,
                                    transcribe_model** out, int64_t& t0) {
  *out = nullptr;
  t0 = now_us();
  if (lc.gguf == nullptr) return nullptr;
  return model_start_load<M>(lc, ops, default_variant);
}

// The head of a load hook through its common reads: model_begin_load, the shared capability defaults, the
// family's own settings (`settings`, which the file's capability flags may then override) and model_read_common
// into the tokenizer `tok` of the model. Leaves the model in `m`; the first failing status.
template <class M>
transcribe_status model_open_load(const LoadContext& lc, const ArchOps& ops, const char* default_variant,
                                  transcribe_model** out, int64_t& t0, std::unique_ptr<M>& m,
                                  std::type_identity_t<Tokenizer M::*> tok,
                                  const std::type_identity_t<std::function<void(M&)>>& settings = {}) {
  m = model_begin_load<M>(lc, ops, default_variant, out, t0);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  model_capability_defaults(m.get());
  if (settings) settings(*m);
  return model_read_common(lc, *m, (*m).*tok);
}

// The tail of a load whose model also holds weights derived from the file's: `derive` makes them (a failure
// logged as "<label>: derived weight allocation failed"), then the model takes its role `role` and passes to
// the caller as model_finish_load hands it.
template <class M, class Out, class Derive>
transcribe_status model_finish_derived(std::unique_ptr<M> m, Derive derive, int32_t role, const char* label, int64_t t0,
                                       Out& out) {
  if (transcribe_status st = derive(*m); st != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s: derived weight allocation failed", label);
    return st;
  }
  m->roles = role;
  return model_finish_load(std::move(m), t0, out);
}

}  // namespace transcribe
