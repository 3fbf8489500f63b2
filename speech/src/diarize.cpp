// The diarize interface: sessions on a diarizer model, one run over a whole recording, and its per-frame
// speaker probabilities.
#include "diarize.h"

#include "core.h"

namespace transcribe {
namespace {

const DiarizeOps* diarize_ops_of(const transcribe_model* m) {
  return m != nullptr && m->ops != nullptr ? m->ops->diarize_ops : nullptr;
}

transcribe_status diarize_init(transcribe_model* model, const transcribe_diarize_session_params* caller,
                               transcribe_diarize_session** out) {
  return role_session_init(model, TRANSCRIBE_ROLE_DIARIZE, diarize_ops_of, caller, out,
                           [](const DiarizeOps& ops) { return ops.session_new(); });
}

transcribe_status diarize_run(transcribe_diarize_session* s, const float* samples, int32_t n,
                              const transcribe_diarize_params* caller) {
  if (s == nullptr || (samples == nullptr && n != 0) || n < 0) return TRANSCRIBE_ERR_INVALID_ARG;
  if (!samples_finite(samples, n)) return TRANSCRIBE_ERR_INVALID_ARG;
  const DiarizeOps* ops = diarize_ops_of(s->model);
  if (ops == nullptr) return TRANSCRIBE_ERR_WRONG_ROLE;
  DiarizeRunParams p;
  transcribe_diarize_params local{};
  local.struct_size = sizeof local;
  if (transcribe_status st = read_input_record(caller, sizeof local, local); st != TRANSCRIBE_OK) return st;
  p.struct_size = local.struct_size;
  p.ext = local.ext;
  if (transcribe_status st = ops->validate_ext(p); st != TRANSCRIBE_OK) return st;
  s->has_result = false;
  s->aborted = false;
  const transcribe_status st = ops->run(s, samples, n, p, s->result);
  s->release_run_state();
  if (st != TRANSCRIBE_OK) {
    s->result = DiarizeResult{};
    return st;
  }
  s->has_result = true;
  return TRANSCRIBE_OK;
}

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_diarize_session_init(transcribe_model* model,
                                                  const transcribe_diarize_session_params* params,
                                                  transcribe_diarize_session** out) {
  return api_guard_init(
      "transcribe_diarize_session_init", out, [&] { return diarize_init(model, params, out); },
      transcribe_diarize_session_free);
}

void transcribe_diarize_session_free(transcribe_diarize_session* session) {
  api_guard_teardown("transcribe_diarize_session_free", [&] { delete session; });
}

void transcribe_diarize_session_set_abort(transcribe_diarize_session* session, transcribe_abort_callback callback,
                                          void* user_data) {
  session_set_abort(session, callback, user_data);
}

transcribe_status transcribe_diarize_run(transcribe_diarize_session* session, const float* samples, int32_t n_samples,
                                         const transcribe_diarize_params* params) {
  return api_guard("transcribe_diarize_run", [&] { return diarize_run(session, samples, n_samples, params); });
}

transcribe_status transcribe_diarize_result_info(const transcribe_diarize_session* s, transcribe_diarize_result* out) {
  return output_record_accessor("transcribe_diarize_result_info", s != nullptr, out, sizeof(transcribe_diarize_result),
                                [&](transcribe_diarize_result& local) {
                                  if (!s->has_result) return;
                                  local.n_frames = s->result.n_frames;
                                  local.n_speakers = s->result.n_speakers;
                                  local.frame_hop_ms = s->result.frame_hop_ms;
                                });
}

const float* transcribe_diarize_probs(const transcribe_diarize_session* s) {
  return s != nullptr && s->has_result && !s->result.probs.empty() ? s->result.probs.data() : nullptr;
}

}  // extern "C"
