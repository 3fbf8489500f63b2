#include "audio_lm_batch.h"

#include <algorithm>

#include "core.h"
#include "run_loops.h"

namespace transcribe {

namespace {

transcribe_status phase_context(transcribe_session* s, size_t mib, const AudioLmBatchPhases& f, const char* phase) {
  const transcribe_status st = session_compute_ctx_reset(s, mib);
  if (st != TRANSCRIBE_OK && f.init_failed != nullptr) return log_error_status(st, f.init_failed, phase);
  return st;
}

// A phase's compute context, its graph (the family's, else the shared one behind the shared check) and the
// scheduler reserved for it; `out` is the graph's result, missing when it could not be built.
template <class Graph, class Shared>
transcribe_status phase_graph(transcribe_session* s, const AudioLmBatchPhases& f, bool step, int32_t extent,
                              int32_t count, const std::function<Graph(ggml_context*, int32_t)>& own, Shared&& shared,
                              ggml_tensor* Graph::*out, Graph& g) {
  const char* phase = step ? "step" : "prefill";
  if (transcribe_status st = phase_context(s, step ? f.step_mib : f.prefill_mib, f, phase); st != TRANSCRIBE_OK)
    return st;
  if (own) {
    g = own(s->graph_ctx, extent);
  } else if (const KvCache& kv = *f.kv;
             extent <= 0 || count <= 0 || !f.flash || kv.k == nullptr || kv.n_seq != count || kv.capacity < extent) {
    log_printf(kLogError, "%s %s(batched): invalid arg", f.family, phase);
  } else {
    g = shared(s->graph_ctx);
  }
  if (g.graph == nullptr || g.*out == nullptr) return TRANSCRIBE_ERR_GGUF;
  return f.alloc(g.graph, step, extent);
}

}  // namespace

transcribe_status audio_lm_batched_decode(transcribe_session* s, const std::vector<AudioLmBatchRow>& rows,
                                          const AudioLmBatchShape& shape, const AudioLmBatchPhases& f,
                                          AudioLmBatchDecoded& out) {
  const auto count = static_cast<int32_t>(rows.size());
  const int64_t t0 = now_us();
  DecodeBatchState state;
  std::vector<std::vector<int32_t>>& outputs = out.outputs;
  outputs.assign(rows.size(), {});
  {
    AudioLmBatchedPrefillGraph g;
    if (transcribe_status st = phase_graph(
            s, f, false, shape.rows, count, f.build_prefill,
            [&](ggml_context* c) { return audio_lm_build_prefill_batched(c, *f.dec, *f.kv, shape.rows, count); },
            &AudioLmBatchedPrefillGraph::argmax, g);
        st != TRANSCRIBE_OK)
      return st;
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
      return f.prefill_failed != nullptr
                 ? log_error_status(TRANSCRIBE_ERR_BACKEND, "%s (%d)", f.prefill_failed, static_cast<int>(cs))
                 : log_error_status(TRANSCRIBE_ERR_BACKEND, "%s run_batch: prefill compute failed (%d)", f.family,
                                    static_cast<int>(cs));
    std::vector<int32_t> first(rows.size());
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    for (size_t i = 0; i < rows.size(); ++i)
      audio_lm_batch_seed(state, outputs, i, rows[i].active, first[i],
                          rows[i].prompt != nullptr ? static_cast<int32_t>(rows[i].prompt->size()) : 0);
  }
  out.prefill_us = now_us() - t0;
  DecodeStepInputs in;
  if (transcribe_status st = phase_graph(
          s, f, true, shape.n_kv, count, f.build_step,
          [&](ggml_context* c) { return audio_lm_build_step_batched(c, *f.dec, *f.kv, shape.n_kv, count); },
          &DecodeStepInputs::next_tokens, in);
      st != TRANSCRIBE_OK)
    return st;
  return causal_lm_decode_batched(s, s->sched, in, count, shape.n_kv, shape.eos, shape.budget, state, outputs,
                                  &out.stats, out.outcomes);
}

bool audio_lm_batch_args_ok(const transcribe_session* base, const float* const* pcm, const int32_t* n, int32_t count,
                            const ArchOps& ops) {
  return base != nullptr && pcm != nullptr && n != nullptr && count >= 1 && base->model != nullptr &&
         base->model->ops == &ops;
}

void audio_lm_text_segment(UtteranceResult& r, int64_t end_ms) {
  SegmentEntry seg;
  seg.text = r.text;
  seg.end_ms = end_ms;
  r.segments.push_back(seg);
}

AudioLmBatchSpan audio_lm_batch_span(const std::vector<AudioLmBatchRow>& rows) {
  AudioLmBatchSpan span;
  for (const AudioLmBatchRow& r : rows) {
    if (!r.active) continue;
    span.rows = std::max(span.rows, static_cast<int32_t>(r.prompt->size()));
    span.audio = std::max(span.audio, r.audio_tokens);
    ++span.active;
  }
  return span;
}

int32_t audio_lm_batch_positions(int64_t need) {
  int64_t v = 1024;
  while (v < need) v *= 2;
  return v > 0x40000000 ? 0x40000000 : static_cast<int32_t>(v);
}

}  // namespace transcribe
