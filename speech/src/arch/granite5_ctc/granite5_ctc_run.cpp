// granite5_ctc sessions: one utterance or one padded batch through the encoder, greedy CTC per utterance; the
// registry record.
#include <algorithm>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "batch_features.h"
#include "core.h"
#include "dump.h"
#include "run_loops.h"

namespace transcribe {

namespace granite5_ctc {

namespace {

bool ready(const transcribe_session* s) {
  if (s == nullptr || s->model == nullptr) return false;
  const auto* m = static_cast<const Granite5CtcModel*>(s->model);
  return !m->weights.backends.backends.empty() && m->has_frontend;
}

int64_t duration_ms(const Granite5CtcModel* m, int32_t n) {
  const int32_t rate = m->hp.sample_rate;
  return rate < 1 ? 0 : static_cast<int64_t>(n) * 1000 / rate;
}

transcribe_status frontend(Granite5CtcSession* s, const Granite5CtcModel* m, const float* pcm, int32_t n,
                           int32_t threads, std::vector<float>& out, int32_t& frames) {
  const transcribe_status st = granite5_ctc_compute_features(m->frontend, m->hp, pcm, n, threads, out, frames);
  if (st != TRANSCRIBE_OK) {
    const double seconds = static_cast<double>(n) / std::max(m->hp.sample_rate, 1);
    log_printf(kLogError,
               "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too short to produce an encoder "
               "frame.",
               n, seconds);
  }
  (void)s;
  return st;
}

void set_f32(ggml_tensor* t, const std::vector<float>& v) {
  if (t != nullptr) ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

void set_zero(ggml_tensor* t) {
  if (t == nullptr) return;
  const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  set_f32(t, zeros);
}

}  // namespace

transcribe_status granite5_ctc_init_context(transcribe_model* model, const transcribe_session_params* params,
                                            transcribe_session** out) {
  return session_create<Granite5CtcSession>(model, kGranite5CtcArch, params, out);
}

transcribe_status granite5_ctc_encode(Granite5CtcSession* s, const Granite5CtcModel* m, int32_t T,
                                      const std::vector<int32_t>& lengths, Granite5CtcEncoderGraph& g) {
  if (session_compute_ctx_reset(s, kComputeCtxMiB) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "granite5_ctc: compute context allocation failed — out of memory. Split long audio into "
                            "shorter segments, or use a smaller batch.");
  build_granite5_ctc_encoder_graph(g, s->graph_ctx, m->w, m->hp, T, lengths);
  if (g.too_short) return TRANSCRIBE_ERR_AUDIO_TOO_SHORT;
  if (g.graph == nullptr || g.mel_in == nullptr || g.ctc_logits == nullptr) return TRANSCRIBE_ERR_GGUF;
  const transcribe_status st =
      session_sched_alloc(s, m->weights.backends.backends, kGraphNodes, g.graph, kFamily, kSchedSite, T);
  if (st == TRANSCRIBE_ERR_BACKEND) return log_error_status(st, "granite5_ctc: ggml_backend_sched_new failed");
  if (st != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "granite5_ctc: encoder graph allocation failed — out of memory. Split long audio into "
                            "shorter segments, or use a smaller batch.");
  ggml_backend_tensor_set(g.mel_in, s->features.data(), 0, ggml_nbytes(g.mel_in));
  // The graph holds its own copy now; the host one would only add to the compute's peak.
  std::vector<float>().swap(s->features);
  const std::vector<int32_t> rows = build_rel_pos_rows(m->hp.context_size, m->hp.max_pos_emb);
  ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
  for (const Granite5CtcLevel& lv : g.levels) {
    // Each utterance's length at this level: halved as often as the level's length was.
    std::vector<int32_t> valid;
    if (g.batch > 1) {
      valid = lengths;
      for (int32_t d = T; lv.length < d; d /= 2)
        for (int32_t& v : valid) v /= 2;
    }
    set_f32(lv.pad_mask, build_chunk_pad_mask(m->hp.context_size, lv.length, valid));
    set_zero(lv.zero_pad);
    if (lv.frame_mask != nullptr) set_f32(lv.frame_mask, build_frame_mask(lv.length, valid));
  }
  const int64_t t0 = now_us();
  if (!session_graph_compute(s, g.graph))
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "granite5_ctc: graph_compute failed");
  s->encoder_us = now_us() - t0;
  if (dump_enabled())
    for (const auto& [name, t] : g.dumps) dump_tensor(name.c_str(), t, "encoder");
  return TRANSCRIBE_OK;
}

void granite5_ctc_decode(Granite5CtcSession* s, const Granite5CtcModel* m, const float* logits, int32_t frames,
                         int32_t V, int64_t duration, int32_t index) {
  const int64_t t0 = now_us();
  if (dump_enabled()) {
    const int64_t shape[2] = {frames, V};  // frame after frame
    const std::string name = index < 0 ? "dec.ctc_logits" : "dec.ctc_logits.b" + std::to_string(index);
    dump_host_f32(name.c_str(), logits, static_cast<int64_t>(frames) * V, shape, 2, "decoder.ctc_logits");
  }
  std::vector<CtcHit> hits;
  granite5_ctc_greedy_decode(logits, frames, V, m->hp.blank_id, hits);
  store_granite5_ctc_result(s, m->tok, hits, duration);
  s->decoder_us = now_us() - t0;
}

transcribe_status granite5_ctc_run_one(Granite5CtcSession* s, const Granite5CtcModel* m, const float* pcm, int32_t n) {
  const int64_t t_fe = now_us();
  int32_t frames = 0;
  if (transcribe_status st = frontend(s, m, pcm, n, s->n_threads, s->features, frames); st != TRANSCRIBE_OK) return st;
  s->frontend_us = now_us() - t_fe;
  // Each stage can take seconds on long audio: a stop request is honoured between them.
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  Granite5CtcEncoderGraph g;
  if (transcribe_status st = granite5_ctc_encode(s, m, frames, {}, g); st != TRANSCRIBE_OK) return st;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  const auto V = static_cast<int32_t>(g.ctc_logits->ne[0]);
  std::vector<float>().swap(s->logits);
  if (dump_enabled()) {
    s->logits.resize(static_cast<size_t>(V) * static_cast<size_t>(g.frames));
    ggml_backend_tensor_get(g.ctc_logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
    granite5_ctc_decode(s, m, s->logits.data(), g.frames, V, duration_ms(m, n), -1);
    return TRANSCRIBE_OK;
  }
  // The logits are read from the graph a slice of frames at a time: a host copy of all of them would sit
  // beside the compute buffer at the run's peak.
  const int64_t t0 = now_us();
  constexpr int32_t kSlice = 256;
  std::vector<float> slice(static_cast<size_t>(V) * static_cast<size_t>(std::min(kSlice, g.frames)));
  std::vector<CtcHit> hits;
  int32_t prev = -1;
  for (int32_t first = 0; first < g.frames; first += kSlice) {
    const int32_t count = std::min(kSlice, g.frames - first);
    const size_t row = static_cast<size_t>(V) * sizeof(float);
    ggml_backend_tensor_get(g.ctc_logits, slice.data(), static_cast<size_t>(first) * row, count * row);
    granite5_ctc_greedy_frames(slice.data(), first, count, V, m->hp.blank_id, prev, hits);
  }
  store_granite5_ctc_result(s, m->tok, hits, duration_ms(m, n));
  s->decoder_us = now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status granite5_ctc_run(transcribe_session* session, const float* pcm, int32_t n,
                                   const transcribe_run_params& /*p*/) {
  if (pcm == nullptr || n < 1 || !ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<Granite5CtcSession*>(session);
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  return granite5_ctc_run_one(s, static_cast<const Granite5CtcModel*>(s->model), pcm, n);
}

transcribe_status granite5_ctc_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n,
                                         int32_t count, const transcribe_run_params& /*p*/) {
  if (pcm == nullptr || n == nullptr || count < 1 || !ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<Granite5CtcSession*>(session);
  const auto* m = static_cast<const Granite5CtcModel*>(s->model);
  dump_init_from_env();
  const BatchWorkers w = batch_workers(s->n_threads, count);
  const auto items = static_cast<size_t>(count);
  const BatchFeatures b = batch_features(pcm, n, count, w.workers, [&](int32_t i, std::vector<float>& feats) {
    int32_t frames = 0;
    return frontend(s, m, pcm[i], n[i], w.per_worker, feats, frames) == TRANSCRIBE_OK ? frames : 0;
  });
  const std::vector<std::vector<float>>& feats = b.features;
  const std::vector<int32_t>& frames = b.frames;
  const int64_t frontend_us = b.frontend_us;
  if (b.longest > 0) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t T = b.longest;
    const auto width = static_cast<size_t>(m->hp.enc_input_dim);
    s->features.assign(items * width * static_cast<size_t>(T), 0.0f);
    for (size_t u = 0; u < items; ++u)
      std::copy(feats[u].begin(), feats[u].end(), s->features.begin() + static_cast<std::ptrdiff_t>(u * width * T));
    Granite5CtcEncoderGraph g;
    if (granite5_ctc_encode(s, m, T, frames, g) == TRANSCRIBE_OK) {
      const auto V = static_cast<int32_t>(g.ctc_logits->ne[0]);
      const int64_t stride = static_cast<int64_t>(g.frames) * V;
      s->logits.resize(static_cast<size_t>(stride) * items);
      ggml_backend_tensor_get(g.ctc_logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
      const int64_t encoder_us = s->encoder_us;
      return session_run_chunked(s, count, s->logits.data(), stride, encoder_us, frontend_us,
                                 [&](int32_t i, const float* rows) {
                                   const int32_t len = std::min(g.frames, g.out_lengths[static_cast<size_t>(i)]);
                                   granite5_ctc_decode(s, m, rows, len, V, duration_ms(m, n[i]), i);
                                   return TRANSCRIBE_OK;
                                 });
    }
    s->batch_results.clear();
  }
  return session_run_batch_sequential(s, pcm, n, count, [&](const float* p, int32_t c) {
    if (!ready(s)) return TRANSCRIBE_ERR_INVALID_ARG;
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    return granite5_ctc_run_one(s, m, p, c);
  });
}

}  // namespace granite5_ctc

const ArchOps kGranite5CtcArch{
    .name = "granite_speech5_ctc",
    .load = granite5_ctc::granite5_ctc_load,
    .init_context = granite5_ctc::granite5_ctc_init_context,
    .run = granite5_ctc::granite5_ctc_run,
    .run_batch = granite5_ctc::granite5_ctc_run_batch,
};

}  // namespace transcribe
