// granite_nar runs: features, the encoder and its BPE proposal, the projector, one decoder pass over the audio and
// the proposal's slots, the collapse to text; the registry record.
#include <algorithm>
#include <memory>

#include "arch/granite_nar/granite_nar.h"
#include "core.h"
#include "dump.h"
#include "run_loops.h"

namespace transcribe {

namespace granite_nar {

namespace {

struct ContextGuard {
  ggml_context* ctx;
  ~ContextGuard() {
    if (ctx != nullptr) ggml_free(ctx);
  }
};

void set_zero(ggml_tensor* t) {
  if (t == nullptr) return;
  const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  ggml_backend_tensor_set(t, zeros.data(), 0, ggml_nbytes(t));
}

// The scheduler is the session's; `oom` is logged when the graph does not fit.
transcribe_status alloc(GraniteNarSession* s, const GraniteNarModel& m, ggml_cgraph* graph, int site, int64_t extent,
                        const char* oom) {
  const transcribe_status st =
      session_sched_alloc(s, m.weights.backends.backends, kSchedNodes, graph, "granite_nar", site, extent);
  if (st == TRANSCRIBE_ERR_BACKEND) return log_error_status(st, "granite_nar run: sched_new failed");
  if (st != TRANSCRIBE_OK) return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", oom);
  return TRANSCRIBE_OK;
}

std::vector<int32_t> read_ids(const std::vector<ggml_tensor*>& chunks) {
  std::vector<int32_t> ids;
  for (ggml_tensor* t : chunks) {
    const size_t from = ids.size();
    ids.resize(from + static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, ids.data() + from, 0, ggml_nbytes(t));
  }
  return ids;
}

void store_result(GraniteNarSession* s, const GraniteNarModel& m, const std::string& text, int32_t n) {
  s->text = text;
  s->raw_text = text;
  SegmentEntry seg{};
  seg.text = text;
  seg.start_ms = 0;
  seg.end_ms = m.hp.sample_rate > 0 ? static_cast<int64_t>(n) * 1000 / m.hp.sample_rate : 0;
  s->segments.push_back(std::move(seg));
  s->has_result = true;
}

// Encoder, BPE proposal and layer captures into the session.
transcribe_status encode(GraniteNarSession* s, const GraniteNarModel& m, std::vector<int32_t>& hypothesis,
                         bool& has_windows) {
  const GraniteNarHParams& hp = m.hp;
  if (session_compute_ctx_reset(s, kEncoderCtxMiB) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "granite_nar run: compute context allocation failed — out of memory.");
  GraniteNarEncoderGraph g;
  build_granite_nar_encoder_graph(g, s->graph_ctx, m.w, hp, s->frames);
  if (g.graph == nullptr || g.cat_out == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = alloc(s, m, g.graph, kSiteEncoder, s->frames,
                                   "granite_nar run: encoder graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK)
    return st;
  const int32_t C = hp.context_size;
  ggml_backend_tensor_set(g.mel_in, s->features.data(), 0, ggml_nbytes(g.mel_in));
  const std::vector<int32_t> rows = build_rel_pos_rows(C, hp.max_pos_emb);
  ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
  std::vector<float> mask(static_cast<size_t>(C) * C * static_cast<size_t>(g.n_blocks), 0.0f);
  if (g.last_valid >= 1 && g.last_valid < C) {
    const std::vector<float> last = build_last_block_mask(C, g.last_valid);
    std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
  }
  ggml_backend_tensor_set(g.last_block_mask, mask.data(), 0, mask.size() * sizeof(float));
  set_zero(g.zero_pad);
  backend_set_threads(s->sched, s->n_threads);
  const int64_t t0 = now_us();
  if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "granite_nar run: encoder compute failed (%d)",
                            static_cast<int>(cs));
  s->encoder_us = now_us() - t0;
  if (dump_enabled())
    for (const auto& [name, t] : g.dumps) dump_tensor(name.c_str(), t, "encoder");
  s->captures.resize(static_cast<size_t>(ggml_nelements(g.cat_out)));
  ggml_backend_tensor_get(g.cat_out, s->captures.data(), 0, s->captures.size() * sizeof(float));
  hypothesis.clear();
  has_windows = g.window_mass != nullptr && g.n_windows > 0;
  if (!has_windows) return TRANSCRIBE_OK;
  std::vector<float> masses(static_cast<size_t>(ggml_nelements(g.window_mass)));
  ggml_backend_tensor_get(g.window_mass, masses.data(), 0, masses.size() * sizeof(float));
  const std::vector<int32_t> ids = read_ids(g.window_ids);
  if (!granite_nar_window_tokens(ids, masses, hp.bpe_blank_id, hypothesis))
    return log_error_status(TRANSCRIBE_ERR_BACKEND,
                            "granite_nar run: BPE head emitted %zu window ids but %zu window masses", ids.size(),
                            masses.size());
  return TRANSCRIBE_OK;
}

transcribe_status project(GraniteNarSession* s, const GraniteNarModel& m) {
  const GraniteNarHParams& hp = m.hp;
  ContextGuard guard{ggml_init({kProjectorCtxMiB << 20, nullptr, true})};
  if (guard.ctx == nullptr)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "granite_nar run: projector compute context allocation failed — out of memory.");
  GraniteNarProjectorGraph g;
  build_granite_nar_projector_graph(g, guard.ctx, m.w, hp, s->frames);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = alloc(s, m, g.graph, kSiteProjector, s->frames,
                                   "granite_nar run: projector graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(g.enc_in, s->captures.data(), 0, ggml_nbytes(g.enc_in));
  set_zero(g.t_pad_zero);
  if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "granite_nar run: projector compute failed (%d)",
                            static_cast<int>(cs));
  if (dump_enabled()) {
    dump_tensor("proj.qformer.out", g.qformer_out, "projector");
    dump_tensor("proj.out", g.out, "projector");
  }
  s->n_audio = std::min(g.n_outputs, s->frames / hp.downsample_rate);
  s->audio.resize(static_cast<size_t>(s->n_audio) * static_cast<size_t>(hp.llm_dim));
  ggml_backend_tensor_get(g.out, s->audio.data(), 0, s->audio.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

transcribe_status decode(GraniteNarSession* s, const GraniteNarModel& m, const std::vector<int32_t>& slots,
                         std::vector<int32_t>& tokens) {
  const GraniteNarHParams& hp = m.hp;
  ContextGuard guard{ggml_init({kDecoderCtxMiB << 20, nullptr, true})};
  if (guard.ctx == nullptr)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "granite_nar run: decoder compute context allocation failed — out of memory.");
  const auto n_text = static_cast<int32_t>(slots.size());
  const bool dumping = dump_enabled();
  GraniteNarDecoderGraph g;
  build_granite_nar_decoder_graph(g, guard.ctx, m.w, hp, s->n_audio, n_text, s->flash_decoder, dumping);
  if (g.graph == nullptr || (g.text_logits == nullptr && g.argmax_ids.empty())) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = alloc(s, m, g.graph, kSiteDecoder, g.n_total,
                                   "granite_nar run: decoder graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(g.audio_in, s->audio.data(), 0, ggml_nbytes(g.audio_in));
  ggml_backend_tensor_set(g.text_ids, slots.data(), 0, ggml_nbytes(g.text_ids));
  upload_positions(g.positions, 0, g.n_total);
  const int64_t t0 = now_us();
  if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "granite_nar run: decoder compute failed (%d)",
                            static_cast<int>(cs));
  if (dumping) {
    dump_tensor("dec.flat_embeds", g.flat_embeds, "decoder");
    dump_tensor("dec.text_logits", g.text_logits, "decoder");
  }
  if (g.text_logits != nullptr) {
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.text_logits)));
    ggml_backend_tensor_get(g.text_logits, logits.data(), 0, logits.size() * sizeof(float));
    decode_granite_nar_logits(logits.data(), hp.vocab_size, n_text, hp.eos_id, tokens);
  } else {
    collapse_granite_nar_ids(read_ids(g.argmax_ids), hp.eos_id, tokens);
  }
  s->decoder_us = now_us() - t0;
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status granite_nar_run(transcribe_session* base, const float* pcm, int32_t n,
                                  const transcribe_run_params& /*p*/) {
  if (transcribe_status st = granite_run_ready<GraniteNarModel>(base, pcm, n, kGraniteNarArch, kFamily);
      st != TRANSCRIBE_OK)
    return st;
  auto* s = static_cast<GraniteNarSession*>(base);
  const auto& m = *static_cast<const GraniteNarModel*>(s->model);
  const GraniteNarHParams& hp = m.hp;
  session_result_reset(s);
  s->n_audio = s->n_text = 0;
  s->frontend_us = s->encoder_us = s->decoder_us = 0;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;

  const int64_t t_fe = now_us();
  if (transcribe_status st = granite_nar_compute_stacked_mel(m.frontend, pcm, n, backend_thread_count(s->n_threads),
                                                             s->features, s->frames);
      st != TRANSCRIBE_OK)
    return log_error_status(st, "granite_nar run: mel/stack failed (%s)", status_name(st));
  s->frontend_us = now_us() - t_fe;
  if (dump_enabled()) {
    const int64_t shape[2] = {s->frames, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2, "encoder");
  }
  // Each audio token pools R stacked frames: audio shorter than that is valid but gives the decoder nothing.
  if (hp.downsample_rate > 0 && s->frames / hp.downsample_rate < 1)
    return log_error_status(TRANSCRIBE_ERR_AUDIO_TOO_SHORT,
                            "granite_nar run: input audio too short (%d stacked frames give no audio token)",
                            s->frames);
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;

  std::vector<int32_t> hypothesis;
  bool has_windows = false;
  if (transcribe_status st = encode(s, m, hypothesis, has_windows); st != TRANSCRIBE_OK) return st;
  if (hypothesis.empty()) {
    store_result(s, m, "", n);
    return TRANSCRIBE_OK;
  }
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  if (transcribe_status st = project(s, m); st != TRANSCRIBE_OK) return st;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;

  std::vector<int32_t> slots;
  build_granite_nar_text_ids(hypothesis, hp.eos_id, slots);
  const auto n_text = static_cast<int32_t>(slots.size());
  s->n_text = n_text;
  const int32_t limit = granite_nar_context_limit(s, hp);
  if (static_cast<int64_t>(s->n_audio) + n_text > limit)
    return log_error_status(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                            "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. "
                            "Shorten audio or see transcribe_capabilities.max_audio_ms.",
                            s->n_audio, n_text, limit);
  // The decoder scales every input embedding, the audio ones included.
  if (hp.embedding_multiplier > 0.0f)
    for (float& v : s->audio) v /= hp.embedding_multiplier;
  std::vector<int32_t> tokens;
  if (transcribe_status st = decode(s, m, slots, tokens); st != TRANSCRIBE_OK) return st;
  const std::string text = tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size()));
  store_result(s, m, text, n);
  return TRANSCRIBE_OK;
}

}  // namespace granite_nar

const ArchOps kGraniteNarArch{
    .name = "granite_speech_nar",
    .load = granite_nar::granite_nar_load,
    .init_context = granite_nar::granite_nar_init_context,
    .run = granite_nar::granite_nar_run,
};

}  // namespace transcribe
