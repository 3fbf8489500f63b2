// Sessions, offline runs with every check the library makes before a family sees the audio, and the
// result accessors.
#include "session.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "backend.h"
#include "ggml-cpu.h"
#include "core.h"
#include "prompt.h"
#include "run_loops.h"
#include "tokenizer.h"

namespace transcribe {

SessionCore::~SessionCore() {
  release_run_state();
  if (own_cpu != nullptr) teardown_backend_free(own_cpu);
  if (own_threads != nullptr) ggml_threadpool_free(own_threads);
}

namespace {

// Gives the session's CPU backend a thread pool of the session's thread count (a smaller count set per graph
// uses part of it). Workers sleep between graphs, after the family's polling time if it set one, so an idle
// stream costs no CPU. Without a pool (its creation failed) ggml's own per-graph threads are used, as before.
void session_cpu_threads(SessionCore* s) {
  if (s->own_cpu == nullptr) return;
  const int32_t n = backend_thread_count(s->n_threads);
  if (s->own_threads != nullptr && s->own_threads_n >= n) return;
  ggml_threadpool_params tp = ggml_threadpool_params_default(n);
  tp.poll = s->own_threads_poll;
  ggml_threadpool_t pool = ggml_threadpool_new(&tp);
  if (pool == nullptr) return;
  ggml_backend_cpu_set_threadpool(s->own_cpu, pool);
  if (s->own_threads != nullptr) ggml_threadpool_free(s->own_threads);
  s->own_threads = pool;
  s->own_threads_n = n;
}

}  // namespace

void SessionCore::release_run_state() { teardown_sched_free(&sched, &graph_ctx); }

bool session_poll_abort(SessionCore* s) {
  if (s == nullptr || s->abort_callback == nullptr) return false;
  if (s->abort_callback(s->abort_user_data)) {
    s->aborted = true;
    return true;
  }
  return false;
}

void session_set_abort(SessionCore* s, transcribe_abort_callback callback, void* user_data) {
  if (s == nullptr) return;
  s->abort_callback = callback;
  s->abort_user_data = user_data;
}

transcribe_status session_compute_ctx_reset(SessionCore* s, size_t mib) {
  if (s->graph_ctx != nullptr) {
    ggml_free(s->graph_ctx);
    s->graph_ctx = nullptr;
  }
  if (compute_alloc_fault()) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_init_params ip{};
  ip.mem_size = mib * 1048576u;
  ip.no_alloc = true;
  s->graph_ctx = ggml_init(ip);
  return s->graph_ctx != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

ggml_backend_sched_t session_sched_new(SessionCore* s, std::vector<ggml_backend_t> backends, int nodes) {
  for (ggml_backend_t& b : backends) {
    if (ggml_backend_dev_type(ggml_backend_get_device(b)) != GGML_BACKEND_DEVICE_TYPE_CPU) continue;
    if (s->own_cpu == nullptr) s->own_cpu = ggml_backend_cpu_init();
    if (s->own_cpu == nullptr) return nullptr;
    session_cpu_threads(s);
    b = s->own_cpu;
  }
  return backend_sched_new(std::move(backends), nodes);
}

transcribe_status session_sched_alloc(SessionCore* s, const std::vector<ggml_backend_t>& backends, int nodes,
                                      ggml_cgraph* graph, const char* label, int site, int64_t extent) {
  if (s->sched == nullptr) {
    s->sched = session_sched_new(s, backends, nodes);
    if (s->sched == nullptr) return TRANSCRIBE_ERR_BACKEND;
  }
  ggml_backend_sched_reset(s->sched);
  if (!sched_reserve_logged(s->sched, graph, label, site, extent) || !ggml_backend_sched_alloc_graph(s->sched, graph))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  session_cpu_threads(s);
  backend_set_threads(s->sched, s->n_threads);
  return TRANSCRIBE_OK;
}

transcribe_status session_ensure_sched(SessionCore* s, const BackendSet& b, int nodes) {
  if (s->sched != nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_backend_t> list = b.backends;
  if (list.empty()) list.push_back(b.primary);
  s->sched = session_sched_new(s, std::move(list), nodes);
  return s->sched != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
}

transcribe_status session_run_ctx_reset(SessionCore* s, size_t mib, const char* family) {
  if (session_compute_ctx_reset(s, mib) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "%s run: compute context allocation failed — out of memory. Split long audio into "
                            "shorter segments (see transcribe_capabilities.max_audio_ms).",
                            family);
  return TRANSCRIBE_OK;
}

transcribe_status session_run_sched_alloc(SessionCore* s, const std::vector<ggml_backend_t>& backends, int nodes,
                                          ggml_cgraph* graph, const char* family, int64_t extent) {
  const transcribe_status st = session_sched_alloc(s, backends, nodes, graph, family, 0, extent);
  if (st == TRANSCRIBE_ERR_BACKEND) log_printf(kLogError, "%s run: ggml_backend_sched_new failed", family);
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY)
    log_printf(kLogError,
               "%s run: encoder graph allocation failed — out of memory. Split long audio into shorter segments "
               "(see transcribe_capabilities.max_audio_ms).",
               family);
  return st;
}

void session_base_init(transcribe_session* s) {
  session_result_reset(s);
  s->batch_results.clear();
  s->truncated = s->repeated = false;
  s->stream_state = TRANSCRIBE_STREAM_IDLE;
}

void session_result_reset(transcribe_session* s) {
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->speaker_turns.clear();
  s->text.clear();
  s->raw_text.clear();
  s->language.clear();
  s->timestamps = 0;
  s->has_result = false;
  s->revision = 0;
  s->finalized_segments = s->finalized_words = s->stable_segments = s->committed_tokens = 0;
  s->failure_status = 0;
  s->stream_clock_us = 0;
  s->committed_us = 0;
  s->stream_mode = 0;
  s->history_depth = 0;
  s->committed.clear();
  s->tentative.clear();
  s->stable_len = 0;
  s->history.clear();
}

void session_copy_result(const transcribe_session* s, UtteranceResult& out, int32_t status) {
  out.tokens = s->tokens;
  out.words = s->words;
  out.segments = s->segments;
  out.speaker_turns = s->speaker_turns;
  out.text = s->text;
  out.raw_text = s->raw_text;
  out.language = s->language;
  out.timestamps = s->timestamps;
  out.has_result = s->has_result;
  out.status = status;
  out.frontend_us = s->frontend_us;
  out.encoder_us = s->encoder_us;
  out.decoder_us = s->decoder_us;
}

namespace {

int rank_timestamps(int32_t v) {
  switch (v) {
    case 0:
      return 0;
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    default:
      return -1;
  }
}

bool listed(const char* value, int32_t n, const char* const* list) {
  for (int32_t i = 0; i < n; ++i) {
    if (list[i] != nullptr && std::strcmp(list[i], value) == 0) return true;
  }
  return false;
}

transcribe_status run_error(const char* message) {
  log_printf(kLogError, "transcribe_run: %s", message);
  return TRANSCRIBE_ERR_INVALID_ARG;
}

const char* on_off(int32_t v) { return v == 2 ? "ON" : "OFF"; }

}  // namespace

transcribe_status ext_record_check(const transcribe_model* model, const void* ext, int32_t kind, const char* caller) {
  if (ext == nullptr) return TRANSCRIBE_OK;
  const uint64_t size = record_size(ext);
  if (size < sizeof(transcribe_ext_header)) {
    log_printf(kLogError, "%s: the extension record is %llu bytes, under its %zu-byte header", caller,
               static_cast<unsigned long long>(size), sizeof(transcribe_ext_header));
    return TRANSCRIBE_ERR_STRUCT_SIZE;
  }
  const uint32_t tag = static_cast<const transcribe_ext_header*>(ext)->tag;
  if (model->ops->accepts_ext != nullptr && model->ops->accepts_ext(model, kind, tag)) return TRANSCRIBE_OK;
  // The tag's letters are shown as they are when printable, so a record meant for another family reads
  // as that family's tag.
  char letters[5] = {};
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(tag >> (8 * i));
    letters[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  log_printf(kLogError, "%s: the %s family takes no %s extension record tagged \"%s\" (0x%08x)", caller,
             model->ops->name != nullptr ? model->ops->name : "model's", kind == kExtStream ? "stream" : "run", letters,
             static_cast<unsigned>(tag));
  return TRANSCRIBE_ERR_INVALID_ARG;
}

transcribe_status run_params_check(const transcribe_model* model, const transcribe_run_params& p) {
  if (p.task < 0 || p.task > 2 || p.timestamps < 0 || p.timestamps > 4 || p.pnc < 0 || p.pnc > 2 || p.itn < 0 ||
      p.itn > 2 || p.diarize < 0 || p.diarize > 2) {
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  if (p.timestamps != TRANSCRIBE_TIMESTAMPS_AUTO) {
    const int want = rank_timestamps(p.timestamps);
    const int have = rank_timestamps(model->caps.timestamps);
    if (want > have) return TRANSCRIBE_ERR_TIMESTAMPS;
  }
  // The family never sees a language its model does not list, so the refusal names it here.
  auto refused = [](const char* what, const std::string& code) {
    log_printf(kLogError, "transcribe_run: unsupported %s '%s' (not in the model's list)", what, code.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  };
  if (p.language != nullptr && model->caps.n_languages > 0 && model->caps.languages != nullptr) {
    if (!listed(p.language, model->caps.n_languages, model->caps.languages)) return refused("language", p.language);
  }
  if (p.task == TRANSCRIBE_TASK_TRANSLATE) {
    if (p.target_language != nullptr && model->caps.n_target_languages > 0 && model->caps.target_languages != nullptr &&
        !listed(p.target_language, model->caps.n_target_languages, model->caps.target_languages)) {
      return refused("target language", p.target_language);
    }
    if (p.language != nullptr && p.target_language != nullptr && !model->translation_pairs.empty()) {
      const std::string pair = std::string(p.language) + ">" + p.target_language;
      bool found = false;
      for (const std::string& s : model->translation_pairs) found = found || s == pair;
      if (!found) return refused("translation pair", pair);
    }
  }
  if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && p.vocabulary == nullptr)) {
    return run_error("vocabulary is NULL or n_vocabulary is negative");
  }
  for (int32_t i = 0; i < p.n_vocabulary; ++i) {
    if (p.vocabulary[i] == nullptr) return run_error("vocabulary has a NULL entry");
  }
  const bool has_prefix = p.transcript_prefix != nullptr && p.transcript_prefix[0] != '\0';
  if (p.task == TRANSCRIBE_TASK_INSTRUCT) {
    if ((model->features & TRANSCRIBE_FEATURE_INSTRUCT) == 0) {
      log_printf(kLogError, "transcribe_run: %s",
                 "this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)");
      return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    }
    if (p.prompt == nullptr || p.prompt[0] == '\0')
      return run_error("TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt");
    if (p.target_language != nullptr) return run_error("TRANSCRIBE_TASK_INSTRUCT does not take a target_language");
    if (p.timestamps > 1) return run_error("TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only");
    if (has_prefix) return run_error("a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT");
  } else if (has_prefix && (model->features & TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX) == 0) {
    return run_error("this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)");
  }
  return TRANSCRIBE_OK;
}

transcribe_status run_params_adjust(const transcribe_model* model, transcribe_run_params& p, bool check_translate) {
  const char* name = model->ops != nullptr && model->ops->name != nullptr ? model->ops->name : "(unknown)";
  const char* variant = model->variant.empty() ? "(unknown)" : model->variant.c_str();
  char line[512];
  struct Control {
    int32_t value;
    uint64_t bit;
    const char* key;
    const char* what;
    const char* feature;
  };
  const Control controls[] = {
      {p.pnc, TRANSCRIBE_FEATURE_PNC, "pnc", "pnc control", "TRANSCRIBE_FEATURE_PNC"},
      {p.itn, TRANSCRIBE_FEATURE_ITN, "itn", "itn control", "TRANSCRIBE_FEATURE_ITN"},
      {p.diarize, TRANSCRIBE_FEATURE_DIARIZATION, "diarize", "diarization control", "TRANSCRIBE_FEATURE_DIARIZATION"},
  };
  for (const Control& c : controls) {
    if (c.value == 0 || (model->features & c.bit) != 0) continue;
    std::snprintf(line, sizeof line,
                  "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; output "
                  "will use the model's default behavior. Use transcribe_model_supports(model, %s) to pre-check.",
                  c.key, on_off(c.value), name, variant, c.what, c.feature);
    log_printf(kLogWarn, "%s", line);
  }
  if (check_translate && p.task == TRANSCRIBE_TASK_TRANSLATE && model->caps.translate == 0) {
    return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
  }
  if (p.n_vocabulary > 0 && (model->features & TRANSCRIBE_FEATURE_VOCABULARY) == 0) {
    log_printf(kLogWarn,
               "transcribe_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
               "transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) to pre-check.",
               name, p.n_vocabulary);
    p.vocabulary = nullptr;
    p.n_vocabulary = 0;
  }
  if (p.task != TRANSCRIBE_TASK_INSTRUCT && p.prompt != nullptr && p.prompt[0] != '\0' &&
      (model->features & TRANSCRIBE_FEATURE_CONTEXT_PROMPT) == 0) {
    log_printf(kLogWarn,
               "transcribe_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
               "transcribe_model_supports(model, TRANSCRIBE_FEATURE_CONTEXT_PROMPT) to pre-check, or "
               "TRANSCRIBE_TASK_INSTRUCT on models with TRANSCRIBE_FEATURE_INSTRUCT.",
               name);
    p.prompt = nullptr;
  }
  if (p.prompt != nullptr && p.prompt[0] == '\0') p.prompt = nullptr;
  if (p.transcript_prefix != nullptr && p.transcript_prefix[0] == '\0') p.transcript_prefix = nullptr;
  if (const Tokenizer* tok = model->tokenizer()) {
    for (int32_t i = 0; i < p.n_vocabulary; ++i) {
      if (transcribe_status st = prompt_reject_control_tokens(*tok, p.vocabulary[i], "vocabulary"); st != TRANSCRIBE_OK)
        return st;
    }
    if (p.prompt != nullptr) {
      if (transcribe_status st = prompt_reject_control_tokens(*tok, p.prompt, "prompt"); st != TRANSCRIBE_OK) return st;
    }
    if (p.transcript_prefix != nullptr) {
      if (transcribe_status st = prompt_reject_control_tokens(*tok, p.transcript_prefix, "prefix"); st != TRANSCRIBE_OK)
        return st;
    }
  }
  return TRANSCRIBE_OK;
}

namespace {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* caller,
                               transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  *out = nullptr;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if ((model->roles & TRANSCRIBE_ROLE_ASR) == 0) return TRANSCRIBE_ERR_WRONG_ROLE;
  transcribe_session_params defaults{};
  transcribe_session_params_init(&defaults);
  const transcribe_session_params* p = caller != nullptr ? caller : &defaults;
  const uint64_t size = record_size(p);
  if (size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (p->n_threads < 0) return TRANSCRIBE_ERR_INVALID_ARG;
  if (p->kv_type < 0 || p->kv_type > 2) return TRANSCRIBE_ERR_INVALID_ARG;
  if (size >= 20 && p->n_ctx < 0) return TRANSCRIBE_ERR_INVALID_ARG;
  if (model->ops == nullptr || model->ops->init_context == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  return model->ops->init_context(model, p, out);
}

// Releases per-run state after the family returned or threw.
struct RunStateRelease {
  transcribe_session* s;
  bool armed = false;
  ~RunStateRelease() {
    if (!armed) return;
    s->release_run_state();
    s->reset();
  }
};

// The checks every run makes before a family sees it, and the state it starts from; fills `p`.
transcribe_status prepare_run(transcribe_session* s, const transcribe_run_params* caller, transcribe_run_params& p) {
  transcribe_run_params_init(&p);
  if (transcribe_status st = read_input_record(caller, 68, p); st != TRANSCRIBE_OK) return st;
  p.struct_size = sizeof p;
  if (s->stream_state == TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_ARG;
  transcribe_model* model = s->model;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (model->ops != nullptr) {
    if (transcribe_status st = ext_record_check(model, p.ext, kExtRun, "transcribe_run"); st != TRANSCRIBE_OK)
      return st;
  }
  if (transcribe_status st = run_params_check(model, p); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = run_params_adjust(model, p, true); st != TRANSCRIBE_OK) return st;
  if (model->ops != nullptr && model->ops->validate_run != nullptr) {
    if (transcribe_status st = model->ops->validate_run(s, p); st != TRANSCRIBE_OK) return st;
  }
  session_result_reset(s);
  s->frontend_us = s->encoder_us = s->decoder_us = 0;
  s->aborted = s->truncated = s->repeated = false;
  s->stream_state = TRANSCRIBE_STREAM_IDLE;
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* s, const float* samples, int32_t n, const transcribe_run_params* caller) {
  if (samples != nullptr && n > 0 && !samples_finite(samples, n)) return TRANSCRIBE_ERR_INVALID_ARG;
  if (s != nullptr && samples != nullptr && n > 0) s->batch_results.clear();
  if (s == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  transcribe_run_params p{};
  if (transcribe_status st = prepare_run(s, caller, p); st != TRANSCRIBE_OK) return st;
  RunStateRelease release{s, true};
  transcribe_model* model = s->model;
  if (model->ops == nullptr || model->ops->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  return model->ops->run(s, samples, n, p);
}

// A missing or empty utterance is the family's to refuse (one result with TRANSCRIBE_ERR_INVALID_ARG); a
// non-finite sample anywhere refuses the call, as a single run does.
transcribe_status run_batch(transcribe_session* s, const float* const* samples, const int32_t* n, int32_t count,
                            const transcribe_run_params* caller) {
  if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  s->batch_results.clear();
  if (samples == nullptr || n == nullptr || count <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  for (int32_t i = 0; i < count; ++i) {
    if (samples[i] != nullptr && n[i] > 0 && !samples_finite(samples[i], n[i])) return TRANSCRIBE_ERR_INVALID_ARG;
  }
  transcribe_run_params p{};
  if (transcribe_status st = prepare_run(s, caller, p); st != TRANSCRIBE_OK) return st;
  RunStateRelease release{s, true};
  transcribe_model* model = s->model;
  if (model->ops == nullptr || model->ops->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  if (model->ops->run_batch != nullptr) return model->ops->run_batch(s, samples, n, count, p);
  return session_run_serial(s, samples, n, count, p);
}

const UtteranceResult* batch_item(const transcribe_session* s, int32_t index) {
  if (s == nullptr || index < 0 || static_cast<size_t>(index) >= s->batch_results.size()) return nullptr;
  return &s->batch_results[static_cast<size_t>(index)];
}

bool in_range(const transcribe_session* s, int32_t index, size_t count) {
  return s != nullptr && s->has_result && index >= 0 && static_cast<size_t>(index) < count;
}

// The fixed-size records are written whole up to the caller's size, as their minimum is their size.
static_assert(sizeof(transcribe_token_info) == 48 && sizeof(transcribe_word_info) == 48 &&
              sizeof(transcribe_speaker_turn_info) == 32);

// The index-th entry of one of the result's lists into the caller's record: a record below `min_size` is
// refused; an index out of range (or no result) leaves it zeroed. Either way the caller's struct_size stays
// and no byte past it or past the record is written.
template <typename Record, typename Entry, typename Fill>
transcribe_status result_entry(const char* name, const transcribe_session* s, int32_t index,
                               std::vector<Entry> transcribe_session::*list, uint64_t min_size, Record* out,
                               Fill fill) {
  return output_record_accessor(name, true, out, min_size, [&](Record& local) {
    if (in_range(s, index, s != nullptr ? (s->*list).size() : 0)) fill((s->*list)[static_cast<size_t>(index)], local);
  });
}

}  // namespace

transcribe_status session_run_serial(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                     const transcribe_run_params& p) {
  return session_run_batch_sequential(s, pcm, n, count,
                                      [&](const float* x, int32_t k) { return s->model->ops->run(s, x, k, p); });
}

}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  return api_guard_init(
      "transcribe_session_init", out, [&] { return session_init(model, params, out); }, transcribe_session_free);
}

void transcribe_session_free(transcribe_session* session) {
  api_guard_teardown("transcribe_session_free", [&] { delete session; });
}

void transcribe_session_set_abort(transcribe_session* session, transcribe_abort_callback callback, void* user_data) {
  session_set_abort(session, callback, user_data);
}

transcribe_status transcribe_run(transcribe_session* session, const float* samples, int32_t n_samples,
                                 const transcribe_run_params* params) {
  return api_guard("transcribe_run", [&] { return run(session, samples, n_samples, params); });
}

transcribe_status transcribe_run_batch(transcribe_session* session, const float* const* samples,
                                       const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  return api_guard("transcribe_run_batch", [&] { return run_batch(session, samples, n_samples, n, params); });
}

int32_t transcribe_batch_result_count(const transcribe_session* s) {
  return s != nullptr ? static_cast<int32_t>(s->batch_results.size()) : 0;
}
transcribe_status transcribe_batch_result_status(const transcribe_session* s, int32_t index) {
  const UtteranceResult* r = batch_item(s, index);
  return static_cast<transcribe_status>(r != nullptr ? r->status : TRANSCRIBE_ERR_INVALID_ARG);
}
const char* transcribe_batch_result_text(const transcribe_session* s, int32_t index) {
  const UtteranceResult* r = batch_item(s, index);
  return r != nullptr && r->has_result ? r->text.c_str() : "";
}
const char* transcribe_batch_result_raw_text(const transcribe_session* s, int32_t index) {
  const UtteranceResult* r = batch_item(s, index);
  return r != nullptr && r->has_result ? r->raw_text.c_str() : "";
}
int32_t transcribe_batch_result_segment_count(const transcribe_session* s, int32_t index) {
  const UtteranceResult* r = batch_item(s, index);
  return r != nullptr && r->has_result ? static_cast<int32_t>(r->segments.size()) : 0;
}

const char* transcribe_result_text(const transcribe_session* s) {
  return s != nullptr && s->has_result ? s->text.c_str() : "";
}
const char* transcribe_result_raw_text(const transcribe_session* s) {
  return s != nullptr && s->has_result ? s->raw_text.c_str() : "";
}
const char* transcribe_result_language(const transcribe_session* s) {
  return s != nullptr && s->has_result ? s->language.c_str() : "";
}
int32_t transcribe_result_timestamps(const transcribe_session* s) {
  return s != nullptr && s->has_result ? s->timestamps : 0;
}
int32_t transcribe_result_token_count(const transcribe_session* s) {
  return s != nullptr && s->has_result ? static_cast<int32_t>(s->tokens.size()) : 0;
}
int32_t transcribe_result_word_count(const transcribe_session* s) {
  return s != nullptr && s->has_result ? static_cast<int32_t>(s->words.size()) : 0;
}
int32_t transcribe_result_segment_count(const transcribe_session* s) {
  return s != nullptr && s->has_result ? static_cast<int32_t>(s->segments.size()) : 0;
}
int32_t transcribe_result_speaker_turn_count(const transcribe_session* s) {
  return s != nullptr && s->has_result ? static_cast<int32_t>(s->speaker_turns.size()) : 0;
}

transcribe_status transcribe_result_token(const transcribe_session* s, int32_t index, transcribe_token_info* out) {
  return result_entry("transcribe_result_token", s, index, &transcribe_session::tokens, 48, out,
                      [](const TokenEntry& e, transcribe_token_info& local) {
                        local.id = e.id;
                        local.p = e.p;
                        local.start_ms = e.start_ms;
                        local.end_ms = e.end_ms;
                        local.segment = e.segment;
                        local.word = e.word;
                        local.text = e.text.c_str();
                      });
}

transcribe_status transcribe_result_word(const transcribe_session* s, int32_t index, transcribe_word_info* out) {
  return result_entry("transcribe_result_word", s, index, &transcribe_session::words, 48, out,
                      [](const WordEntry& e, transcribe_word_info& local) {
                        local.start_ms = e.start_ms;
                        local.end_ms = e.end_ms;
                        local.segment = e.segment;
                        local.first_token = e.first_token;
                        local.n_tokens = e.n_tokens;
                        local.text = e.text.c_str();
                      });
}

transcribe_status transcribe_result_segment(const transcribe_session* s, int32_t index, transcribe_segment_info* out) {
  return result_entry("transcribe_result_segment", s, index, &transcribe_session::segments, 48, out,
                      [](const SegmentEntry& e, transcribe_segment_info& local) {
                        local.start_ms = e.start_ms;
                        local.end_ms = e.end_ms;
                        local.first_word = e.first_word;
                        local.n_words = e.n_words;
                        local.first_token = e.first_token;
                        local.n_tokens = e.n_tokens;
                        local.text = e.text.c_str();
                        local.speaker = e.speaker;
                      });
}

transcribe_status transcribe_result_speaker_turn(const transcribe_session* s, int32_t index,
                                                 transcribe_speaker_turn_info* out) {
  return result_entry("transcribe_result_speaker_turn", s, index, &transcribe_session::speaker_turns, 32, out,
                      [](const SpeakerTurnEntry& e, transcribe_speaker_turn_info& local) {
                        local.start_ms = e.start_ms;
                        local.end_ms = e.end_ms;
                        local.speaker = e.speaker;
                        local.confidence = e.confidence;
                      });
}

transcribe_status transcribe_result_timings(const transcribe_session* s, transcribe_timings* out) {
  return output_record_accessor("transcribe_result_timings", s != nullptr, out, 24, [&](transcribe_timings& local) {
    local.load_ms = s->model != nullptr ? static_cast<float>(static_cast<double>(s->model->load_us) / 1000.0) : 0.0f;
    local.frontend_ms = static_cast<float>(static_cast<double>(s->frontend_us) / 1000.0);
    local.encoder_ms = static_cast<float>(static_cast<double>(s->encoder_us) / 1000.0);
    local.decoder_ms = static_cast<float>(static_cast<double>(s->decoder_us) / 1000.0);
  });
}

}  // extern "C"
