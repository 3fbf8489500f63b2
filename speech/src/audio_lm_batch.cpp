#include "audio_lm_batch.h"

#include "core.h"

namespace transcribe {

namespace {

transcribe_status phase_context(transcribe_session* s, size_t mib, const AudioLmBatchPhases& f, const char* phase) {
  const transcribe_status st = session_compute_ctx_reset(s, mib);
  if (st != TRANSCRIBE_OK && f.init_failed != nullptr) return log_error_status(st, f.init_failed, phase);
  return st;
}

}  // namespace

int audio_lm_batched_decode(transcribe_session* s, const std::vector<AudioLmBatchRow>& rows,
                            const AudioLmBatchShape& shape, const AudioLmBatchPhases& f, AudioLmBatchDecoded& out) {
  const auto count = static_cast<int32_t>(rows.size());
  const int64_t t0 = now_us();
  DecodeBatchState state;
  std::vector<std::vector<int32_t>>& outputs = out.outputs;
  outputs.assign(rows.size(), {});
  {
    if (transcribe_status st = phase_context(s, f.prefill_mib, f, "prefill"); st != TRANSCRIBE_OK) return st;
    AudioLmBatchedPrefillGraph g = f.build_prefill(s->graph_ctx, shape.rows);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = f.alloc(g.graph, false, shape.rows); st != TRANSCRIBE_OK) return st;
    std::vector<std::vector<int32_t>> ids(rows.size());
    std::vector<const std::vector<float>*> audio(rows.size());
    std::vector<int32_t> prefix(rows.size(), 0), a(rows.size(), 0);
    std::vector<const std::vector<int32_t>*> at(rows.size(), nullptr);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].active) continue;
      ids[i] = *rows[i].prompt;
      audio[i] = rows[i].audio;
      prefix[i] = rows[i].prefix;
      a[i] = rows[i].audio_tokens;
      at[i] = rows[i].at;
    }
    audio_lm_upload_prefill_batched(g, shape.hidden, shape.rows, ids, audio, prefix, a, at);
    if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "%s (%d)", f.prefill_failed, static_cast<int>(cs));
    std::vector<int32_t> first(rows.size());
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    for (size_t i = 0; i < rows.size(); ++i)
      audio_lm_batch_seed(state, outputs, i, rows[i].active, first[i],
                          rows[i].prompt != nullptr ? static_cast<int32_t>(rows[i].prompt->size()) : 0);
  }
  out.prefill_us = now_us() - t0;
  if (transcribe_status st = phase_context(s, f.step_mib, f, "step"); st != TRANSCRIBE_OK) return st;
  DecodeStepInputs in = f.build_step(s->graph_ctx, shape.n_kv);
  if (in.graph == nullptr || in.next_tokens == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (int st = f.alloc(in.graph, true, shape.n_kv); st != TRANSCRIBE_OK) return st;
  return causal_lm_decode_batched(s, s->sched, in, count, shape.n_kv, shape.eos, shape.budget, state, outputs, &out.stats,
                                  out.outcomes);
}

}  // namespace transcribe
