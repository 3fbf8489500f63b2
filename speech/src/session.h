// Sessions: the working state of one conversation on a model, the result every family fills, and the
// stream bookkeeping that splits a transcript into committed and tentative text.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core.h"
#include "ggml-backend.h"
#include "model.h"

namespace transcribe {

struct TokenEntry {
  int32_t id = 0;
  std::string text;
  float p = 0.0f;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t segment = 0;
  int32_t word = -1;
};

struct WordEntry {
  std::string text;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t segment = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
};

struct SegmentEntry {
  std::string text;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t first_word = 0;
  int32_t n_words = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
  int32_t speaker = 0;
};

struct SpeakerTurnEntry {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int32_t speaker = 0;
  float confidence = 0.0f;
};

// The result of one utterance of a batch run.
struct UtteranceResult {
  std::vector<TokenEntry> tokens;
  std::vector<WordEntry> words;
  std::vector<SegmentEntry> segments;
  std::vector<SpeakerTurnEntry> speaker_turns;
  std::string text;
  std::string raw_text;
  std::string language;
  int32_t timestamps = 0;
  bool has_result = false;
  int32_t status = 0;
  int64_t frontend_us = 0;
  int64_t encoder_us = 0;
  int64_t decoder_us = 0;
};

// Base of every session of the library. The scheduler and graph context exist only during a run.
struct SessionCore {
  transcribe_model* model = nullptr;
  int32_t n_threads = 0;
  int64_t frontend_us = 0;
  int64_t encoder_us = 0;
  int64_t decoder_us = 0;
  transcribe_abort_callback abort_callback = nullptr;
  void* abort_user_data = nullptr;
  bool aborted = false;
  ggml_backend_sched_t sched = nullptr;
  ggml_context* graph_ctx = nullptr;
  // The session's own CPU backend in place of the model's (session_sched_alloc): ggml's CPU backend keeps one
  // work buffer, so sessions computing at once must not share one.
  ggml_backend_t own_cpu = nullptr;
  // The worker threads of own_cpu, kept from graph to graph: without them ggml starts and joins a new set of
  // threads for every computation, which a decoder step or a stream chunk pays each time.
  ggml_threadpool_t own_threads = nullptr;
  int32_t own_threads_n = 0;
  // ggml's polling level for those threads (0: they sleep as soon as a graph ends). A family that computes
  // many small graphs back to back sets it before its scheduler exists, so the workers are still awake when
  // the next graph starts instead of each waiting for a wake-up at its first barrier.
  uint32_t own_threads_poll = 0;

  SessionCore() = default;
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;
  virtual ~SessionCore();
  // Called after every run: families drop per-run graph state here.
  virtual void reset() {}
  // Releases the scheduler and graph context.
  void release_run_state();
};

bool session_poll_abort(SessionCore* s);

// Frees the session's graph context and makes a new metadata-only one of `mib` MiB;
// TRANSCRIBE_OK or TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status session_compute_ctx_reset(SessionCore* s, size_t mib);

// A scheduler over `backends` (default buffer types, `nodes` graph nodes, offload on) in which a CPU backend is
// replaced by the session's own; NULL when ggml refuses either. The caller owns it.
ggml_backend_sched_t session_sched_new(SessionCore* s, std::vector<ggml_backend_t> backends, int nodes);

// Creates the session's scheduler over `backends` on first use, a CPU backend replaced by the session's own
// (TRANSCRIBE_ERR_BACKEND when ggml refuses either), then resets it, reserves it for `graph` through
// sched_reserve_logged and allocates the graph (TRANSCRIBE_ERR_OUT_OF_MEMORY when either fails), and gives the backends
// the session's thread count. The caller logs its own message for a failure.
transcribe_status session_sched_alloc(SessionCore* s, const std::vector<ggml_backend_t>& backends, int nodes,
                                      ggml_cgraph* graph, const char* label, int site, int64_t extent);

// The session's scheduler on first use, over a model's backends in scheduler order (its primary alone when the
// set lists none); TRANSCRIBE_ERR_BACKEND when ggml refuses. An existing scheduler is kept as it is.
transcribe_status session_ensure_sched(SessionCore* s, const BackendSet& b, int nodes);

// An encoder run's compute context and scheduler as the two calls above make them, each failure logged with
// the advice to split long audio: "<family> run: compute context allocation failed — out of memory. ...",
// "<family> run: ggml_backend_sched_new failed", "<family> run: encoder graph allocation failed — ...".
transcribe_status session_run_ctx_reset(SessionCore* s, size_t mib, const char* family);
transcribe_status session_run_sched_alloc(SessionCore* s, const std::vector<ggml_backend_t>& backends, int nodes,
                                          ggml_cgraph* graph, const char* family, int64_t extent);

// A session of one of a model's other roles (voice activity, language identification, diarization): the
// model must serve `role` with operations (`ops_of(model)`), the caller's record gives the thread count,
// and `make(ops)` makes the session.
template <typename Session, typename Params, typename OpsOf, typename Make>
transcribe_status role_session_init(transcribe_model* model, int32_t role, OpsOf ops_of, const Params* caller,
                                    Session** out, Make make) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  *out = nullptr;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const auto* ops = ops_of(model);
  if ((model->roles & role) == 0 || ops == nullptr) return TRANSCRIBE_ERR_WRONG_ROLE;
  Params p{};
  p.struct_size = sizeof p;
  if (transcribe_status st = read_input_record(caller, 12, p); st != TRANSCRIBE_OK) return st;
  if (p.n_threads < 0) return TRANSCRIBE_ERR_INVALID_ARG;
  Session* s = make(*ops);
  if (s == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  s->model = model;
  s->n_threads = p.n_threads;
  *out = s;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe

// Base of every speech-recognition family's session.
struct transcribe_session : transcribe::SessionCore {
  int32_t n_ctx = 0;
  int32_t kv_type = 0;

  std::vector<transcribe::TokenEntry> tokens;
  std::vector<transcribe::WordEntry> words;
  std::vector<transcribe::SegmentEntry> segments;
  std::vector<transcribe::SpeakerTurnEntry> speaker_turns;
  std::string text;
  std::string raw_text;
  std::vector<transcribe::UtteranceResult> batch_results;
  std::string language;
  int32_t timestamps = 0;
  bool has_result = false;

  bool truncated = false;
  bool repeated = false;

  int32_t stream_state = 0;
  int32_t revision = 0;
  int32_t finalized_segments = 0;
  int32_t finalized_words = 0;
  int32_t stable_segments = 0;
  // Tokens of the transcript a family counts as settled (the token-agreement rule of its stream).
  int32_t committed_tokens = 0;
  int32_t failure_status = 0;
  int64_t stream_clock_us = 0;
  int64_t committed_us = 0;
  int32_t stream_mode = 0;
  int32_t history_depth = 0;
  std::string stream_language;
  std::string stream_target_language;
  std::vector<std::string> stream_vocabulary;
  std::vector<const char*> stream_vocabulary_ptrs;
  std::string stream_prompt;
  std::string committed;
  std::string tentative;
  size_t stable_len = 0;
  std::deque<std::string> history;
};

namespace transcribe {

// Constructs the transcribe_session part (all empty); every family's init_context calls it, with
// placement or in its own constructor.
void session_base_init(transcribe_session* s);
void session_result_reset(transcribe_session* s);
void session_copy_result(const transcribe_session* s, UtteranceResult& out, int32_t status);

// The init_context of a family whose session `S` takes nothing from the parameters but the thread count and
// the KV-type request: 1 (and no session) for a model of another family.
template <class S>
transcribe_status session_create(transcribe_model* model, const ArchOps& ops, const transcribe_session_params* params,
                                 transcribe_session** out) {
  *out = nullptr;
  if (model == nullptr || model->ops != &ops) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = new S();
  session_base_init(s);
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
  }
  *out = s;
  return TRANSCRIBE_OK;
}

// The same with the family's own settings, made by `setup(S&)` before the caller sees the session.
template <class S, class Setup>
transcribe_status session_create(transcribe_model* model, const ArchOps& ops, const transcribe_session_params* params,
                                 transcribe_session** out, Setup&& setup) {
  *out = nullptr;
  transcribe_session* made = nullptr;
  if (transcribe_status st = session_create<S>(model, ops, params, &made); st != TRANSCRIBE_OK) return st;
  std::unique_ptr<S> s(static_cast<S*>(made));
  setup(*s);
  *out = s.release();
  return TRANSCRIBE_OK;
}

// The parameter checks of a run against the model (shared by runs and streams); returns the first
// failing status. Logs with the "transcribe_run: " prefix.
transcribe_status run_params_check(const transcribe_model* model, const transcribe_run_params& p);
// The extension-record check of runs (kind kExtRun) and streams (kExtStream): TRANSCRIBE_ERR_STRUCT_SIZE for a record
// under the header's size, TRANSCRIBE_ERR_INVALID_ARG for a tag the family does not take. A refusal is logged under
// `caller`, naming the tag and the family, since a caller sees only the status.
transcribe_status ext_record_check(const transcribe_model* model, const void* ext, int32_t kind, const char* caller);
// Control warnings, the translate check and the adjustments of the copy, then the control-token check.
transcribe_status run_params_adjust(const transcribe_model* model, transcribe_run_params& p, bool check_translate);

}  // namespace transcribe

// Voice-activity and language-identification sessions derive from the core directly.
struct transcribe_vad_session : transcribe::SessionCore {
  std::vector<float> probs;
  std::vector<std::pair<int64_t, int64_t>> segments;
  int64_t reserved = 0;
};

struct transcribe_langid_session : transcribe::SessionCore {
  struct Entry {
    int32_t label;
    float prob;
    float logit;
  };
  std::vector<Entry> results;
  float allowed_mass = 0.0f;
};

namespace transcribe {

// One utterance of a batched run on its way to the decoder: its features, the encoder's output for it, its
// prompt, and whether it still takes part; one that drops out keeps the status its result reports.
struct BatchUtterance {
  bool active = false;
  int32_t status = TRANSCRIBE_ERR_INVALID_ARG;
  std::vector<float> features;
  int32_t frames = 0;
  std::vector<float> audio;
  int32_t n_audio = 0;
  std::vector<int32_t> prompt;
};

// Every utterance's status alone (field status), for a batch in which none is left to decode.
template <class Utterance>
void batch_statuses(transcribe_session* s, const std::vector<Utterance>& u) {
  for (const Utterance& x : u) {
    UtteranceResult r;
    r.status = x.status;
    s->batch_results.push_back(std::move(r));
  }
}

// A batch run one utterance at a time through the single run of the session's family (for the cases a
// family's batched run does not take, or a family with none).
transcribe_status session_run_serial(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                     const transcribe_run_params& p);

// The abort callback a session's runs poll (NULL session: nothing).
void session_set_abort(SessionCore* s, transcribe_abort_callback callback, void* user_data);

}  // namespace transcribe
