// Moonshine's session, caches, the single-utterance run with greedy decoding, the batched run and the
// registry record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "batched_cross.h"
#include "causal_lm.h"
#include "core.h"
#include "dump.h"
#include "moonshine.h"
#include "run_loops.h"

namespace transcribe {
namespace moonshine {

namespace {

constexpr size_t kEncoderMiB = 8;
constexpr size_t kCrossMiB = 4;
constexpr size_t kDecoderMiB = 4;
constexpr size_t kStepMiB = 8;
constexpr size_t kBatchedCrossMiB = 8;
constexpr size_t kBatchedStepMiB = 16;

bool kv_alloc(MoonshineKvCache& c, ggml_backend_t backend, ggml_type type, int64_t self_n, int64_t cross_n,
              const char* label) {
  if (!kv_tensors_alloc(c, backend, type, self_n, cross_n, {"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"},
                        label))
    return false;
  ++c.allocations;
  return true;
}

// The session's cache request: 2 selects F16, anything else F32 (ggml type numbers).
int32_t cache_type_of(const transcribe_session* s) { return s->kv_type == 2 ? 1 : 0; }

transcribe_status ensure_sched(MoonshineSession* s, const MoonshineModel& m) { return moonshine_ensure_sched(s, m); }

// One leading space of the decoded text is the tokenizer's word marker, not part of the transcript.
std::string shortened(const std::string& text) { return !text.empty() && text[0] == ' ' ? text.substr(1) : text; }

using Decode = MoonshineDecode;

int32_t position_cap(const MoonshineHParams& hp) { return hp.max_position_embeddings; }

int32_t step_width(const MoonshineHParams& hp) {
  int32_t w = 64;
  while (w < hp.max_position_embeddings && w < (1 << 29)) w *= 2;
  return w;
}

}  // namespace

transcribe_status moonshine_ensure_sched(MoonshineSession* s, const MoonshineModel& m) {
  return session_ensure_sched(s, m.weights.backends, 16384);
}

void moonshine_fill_result(UtteranceResult& r, const Tokenizer& tok, const std::vector<int32_t>& tokens) {
  r.raw_text = tokenizer_decode(tok, tokens.data(), static_cast<int64_t>(tokens.size()));
  r.text = shortened(r.raw_text);
  SegmentEntry seg;
  seg.text = r.text;
  r.segments.push_back(seg);
  r.has_result = true;
}

// ---- caches and sessions ---------------------------------------------------------------------------

bool moonshine_kv_init(MoonshineKvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d_model,
                       int32_t n_layers, int32_t kv_type) {
  if (kv_type < 0 || kv_type > 1) {
    log_printf(kLogError, "moonshine kv_cache: unsupported kv_type=%d (only F16/F32)", kv_type);
    return false;
  }
  const ggml_type type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  if (!kv_alloc(c, backend, type, int64_t(n_ctx) * n_layers * d_model, int64_t(t_enc) * n_layers * d_model,
                "moonshine kv_cache")) {
    return false;
  }
  c.n_ctx = n_ctx;
  c.t_enc = t_enc;
  c.head = c.used = 0;
  c.cross_ready = false;
  return true;
}

bool moonshine_kv_init_batched(MoonshineKvCache& c, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                               int32_t d_model, int32_t n_layers, int32_t n_seq, int32_t kv_type) {
  const ggml_type type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const int64_t per = int64_t(n_layers) * d_model * n_seq;
  if (!kv_alloc(c, backend, type, per * n_ctx, per * t_enc, "moonshine kv_cache(batched)")) return false;
  c.n_ctx = n_ctx;
  c.t_enc = t_enc;
  c.n_seq = n_seq;
  c.head = c.used = 0;
  c.cross_ready = false;
  return true;
}

void moonshine_kv_free(MoonshineKvCache& c) {
  kv_tensors_free(c);
  c.head = c.used = 0;
  c.t_enc = 0;
  c.cross_ready = false;
  c.n_seq = 1;
}

MoonshineSession::~MoonshineSession() { moonshine_kv_free(kv); }

transcribe_status moonshine_init_context(transcribe_model* model, const transcribe_session_params* params,
                                         transcribe_session** out) {
  return session_create<MoonshineSession>(model, kMoonshineArch, params, out, [&](MoonshineSession& s) {
    s.flash_encoder = true;
    // Metal's flash kernel lacks the decoder's head sizes at one query.
    s.flash_decoder = static_cast<const MoonshineModel*>(model)->device_kind != kDeviceMetal;
    causal_lm_flash_enabled(s.flash_encoder, s.flash_decoder);
  });
}

// ---- the single run --------------------------------------------------------------------------------

transcribe_status moonshine_decode_step(MoonshineDecode& d, int32_t n_tokens, bool taps, const char* gen_tap) {
  MoonshineSession* s = d.s;
  const MoonshineModel& m = *d.m;
  if (session_compute_ctx_reset(s, kDecoderMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s: compute context allocation failed (step) — out of memory.", d.label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  MoonshineDecoderGraph g = moonshine_build_decoder_kv_graph(s->graph_ctx, m.w, m.hp, s->kv, n_tokens, d.n_past,
                                                             s->enc_t, !taps, s->flash_decoder);
  if (g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!session_graph_alloc(s, g.graph, kFamily, 511, d.n_past + n_tokens)) {
    log_printf(kLogError, "%s: step graph allocation failed — out of memory.", d.label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<int32_t> ids(static_cast<size_t>(n_tokens), 0);
  ids[0] = d.token;
  ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  upload_positions(g.pos_ids, d.n_past, n_tokens);
  if (n_tokens > 1) {
    ggml_tensor* mask = ggml_get_tensor(s->graph_ctx, "dec.causal_mask");
    const int32_t n_kv = d.n_past + n_tokens;
    std::vector<float> values(static_cast<size_t>(n_kv) * static_cast<size_t>(n_tokens));
    for (int32_t i = 0; i < n_tokens; ++i)
      for (int32_t j = 0; j < n_kv; ++j) values[static_cast<size_t>(i) * n_kv + j] = j <= d.n_past + i ? 0.0f : -1e9f;
    if (mask != nullptr) ggml_backend_tensor_set(mask, values.data(), 0, values.size() * sizeof(float));
  }
  if (!session_graph_compute(s, g.graph)) {
    log_printf(kLogError, "%s: decoder compute failed (n_past=%d)", d.label, d.n_past);
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (taps) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    for (size_t i = 0; i < g.blocks.size(); ++i) dump_block_output("dec", "decoder", i, g.blocks[i]);
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
  } else if (gen_tap != nullptr) {
    dump_tensor(gen_tap, g.logits_raw, "decoder.logits_raw.gen");
  }
  d.token = kv_last_row_token(g.argmax, g.output, n_tokens);
  d.n_past += n_tokens;
  s->kv.head = s->kv.used = d.n_past;
  return TRANSCRIBE_OK;
}

namespace {

// Appends the token; true when the repetition guard stopped decoding.
bool append_token(Decode& d, int32_t token) {
  d.tokens.push_back(token);
  if (!repetition_trim(d.tokens, d.guard_label, d.level)) return false;
  d.s->truncated = d.s->repeated = true;
  return true;
}

// Decoding loops: 0 ended on end-of-stream, 1 hit the position cap, 2 stopped on repetition; or a status
// (negative: -status).
}  // namespace

int moonshine_decode_per_token(MoonshineDecode& d, int32_t cap) {
  const MoonshineHParams& hp = d.m->hp;
  while (d.token != hp.eos_token_id) {
    if (d.n_past >= cap) return 1;
    if (session_poll_abort(d.s)) return -TRANSCRIBE_ERR_ABORTED;
    if (transcribe_status st = moonshine_decode_step(d, 1, false, d.n_past == 20 ? "dec.logits_raw.gen20" : nullptr);
        st != TRANSCRIBE_OK)
      return -st;
    if (d.token == hp.eos_token_id) break;
    if (append_token(d, d.token)) return 2;
  }
  return 0;
}

int moonshine_decode_steps(MoonshineDecode& d, int32_t cap) {
  MoonshineSession* s = d.s;
  const MoonshineModel& m = *d.m;
  const MoonshineHParams& hp = m.hp;
  const int32_t max_n_kv = std::min(step_width(hp), s->kv.n_ctx);
  if (session_compute_ctx_reset(s, kStepMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s: compute context allocation failed (step) — out of memory.", d.label);
    return -TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  MoonshineStepGraph g = moonshine_build_step_graph(s->graph_ctx, m.w, hp, s->kv, max_n_kv, s->enc_t, s->flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) {
    log_printf(kLogError, "%s: build_step_graph failed", d.label);
    return -TRANSCRIBE_ERR_GGUF;
  }
  if (!session_graph_alloc(s, g.graph, kFamily, 652, max_n_kv)) {
    log_printf(kLogError, "%s: step graph allocation failed — out of memory.", d.label);
    return -TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<ggml_fp16_t> mask = kv_step_mask(max_n_kv, d.n_past);
  while (d.token != hp.eos_token_id) {
    if (d.n_past >= cap) return 1;
    if (session_poll_abort(s)) return -TRANSCRIBE_ERR_ABORTED;
    if (max_n_kv < d.n_past + 1) {
      log_printf(kLogInfo, "%s: hit max_n_kv=%d at n_past=%d", d.label, max_n_kv, d.n_past);
      return 1;
    }
    kv_step_upload(g, d.token, d.n_past, mask);
    if (!session_graph_compute(s, g.graph)) {
      log_printf(kLogError, "%s: %s (n_past=%d)", d.label, d.step_compute_text, d.n_past);
      return -TRANSCRIBE_ERR_BACKEND;
    }
    d.n_past += 1;
    s->kv.head = s->kv.used = d.n_past;
    ggml_backend_tensor_get(g.argmax, &d.token, 0, sizeof(int32_t));
    if (d.token == hp.eos_token_id) break;
    if (append_token(d, d.token)) return 2;
  }
  return 0;
}

namespace {

// The encoder graph's memory (reported at `site`; `what` names the refusal), its samples and positions, and
// the session's threads.
transcribe_status encoder_inputs(MoonshineSession* s, const MoonshineEncoderGraph& g, const float* pcm, int32_t n,
                                 int site, const char* what) {
  if (!session_graph_alloc(s, g.graph, kFamily, site, n)) {
    log_printf(kLogError, "%s — out of memory.", what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.audio_in, pcm, 0, static_cast<size_t>(n) * sizeof(float));
  upload_positions(g.pos_ids, 0, g.t_enc);
  backend_set_threads(s->sched, s->n_threads);
  return TRANSCRIBE_OK;
}

// The encoder over the samples into the session's host copy; a status.
transcribe_status encode_into_session(MoonshineSession* s, const MoonshineModel& m, const float* pcm, int32_t n) {
  if (session_compute_ctx_reset(s, kEncoderMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "moonshine run: compute context allocation failed (encoder) — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  MoonshineEncoderGraph g = moonshine_build_encoder_graph(s->graph_ctx, m.w, m.hp, n, s->flash_encoder);
  if (g.audio_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (ensure_sched(s, m) != TRANSCRIBE_OK) {
    log_printf(kLogError, "moonshine run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (transcribe_status st = encoder_inputs(s, g, pcm, n, 383, "moonshine run: encoder graph allocation failed");
      st != TRANSCRIBE_OK)
    return st;
  if (!session_graph_compute(s, g.graph)) {
    log_printf(kLogError, "moonshine run: encoder compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  dump_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
  dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
  dump_tensor("enc.groupnorm.out", g.groupnorm, "encoder.groupnorm");
  dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
  dump_tensor("enc.conv3.out", g.conv3, "encoder.conv3");
  for (size_t i = 0; i < g.blocks.size(); ++i) dump_block_output("enc", "encoder", i, g.blocks[i]);
  dump_tensor("enc.final", g.out, "encoder.final");
  s->enc_t = g.t_enc;
  s->enc_out_host.resize(static_cast<size_t>(m.hp.enc_d_model) * static_cast<size_t>(g.t_enc));
  ggml_backend_tensor_get(g.out, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status moonshine_prepare_cache(MoonshineSession* s, const MoonshineModel& m, const char* label) {
  MoonshineKvCache& kv = s->kv;
  if (kv.buffer != nullptr && kv.t_enc != s->enc_t) moonshine_kv_free(kv);
  if (kv.buffer != nullptr) {
    kv.head = kv.used = 0;
    kv.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  const int32_t n_ctx = m.hp.max_position_embeddings > 0 ? m.hp.max_position_embeddings : 512;
  if (!moonshine_kv_init(kv, m.weights.backends.primary, n_ctx, s->enc_t, m.hp.dec_d_model, m.hp.dec_n_layers,
                         cache_type_of(s))) {
    log_printf(kLogError, "%s: KV cache allocation failed — out of memory.", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

transcribe_status moonshine_project_cross(MoonshineSession* s, const MoonshineModel& m, const char* label) {
  if (session_compute_ctx_reset(s, kCrossMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s: compute context allocation failed (cross_kv) — out of memory.", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  MoonshineDecoderGraph g = moonshine_build_cross_kv_graph(s->graph_ctx, m.w, m.hp, s->kv, s->enc_t);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!session_graph_alloc(s, g.graph, kFamily, 467, s->enc_t)) {
    log_printf(kLogError, "%s: cross_kv graph allocation failed — out of memory.", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.encoder_out, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));
  if (!session_graph_compute(s, g.graph)) {
    log_printf(kLogError, "%s: cross_kv compute failed", label);
    return TRANSCRIBE_ERR_BACKEND;
  }
  s->kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

transcribe_status moonshine_run(transcribe_session* session, const float* pcm, int32_t n,
                                const transcribe_run_params&) {
  if (session == nullptr || pcm == nullptr || n <= 0 || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<MoonshineSession*>(session);
  const auto& m = *static_cast<const MoonshineModel*>(session->model);
  if (m.weights.backends.primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  session_result_reset(s);
  s->frontend_us = s->encoder_us = s->decoder_us = 0;
  s->truncated = s->repeated = false;
  const int64_t t_enc0 = now_us();
  if (transcribe_status st = encode_into_session(s, m, pcm, n); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = moonshine_prepare_cache(s, m, "moonshine run"); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = moonshine_project_cross(s, m, "moonshine run"); st != TRANSCRIBE_OK) return st;
  s->encoder_us = now_us() - t_enc0;
  const int64_t t_dec0 = now_us();
  Decode d;
  d.s = s;
  d.m = &m;
  d.token = m.hp.decoder_start_token_id;
  if (transcribe_status st = moonshine_decode_step(d, 1, true, nullptr); st != TRANSCRIBE_OK) return st;
  int outcome = 0;
  if (d.token != m.hp.eos_token_id && append_token(d, d.token)) outcome = 2;
  if (outcome == 0)
    outcome = (m.gpu_device() && !dump_enabled()) ? moonshine_decode_steps(d, position_cap(m.hp))
                                                  : moonshine_decode_per_token(d, position_cap(m.hp));
  if (outcome < 0) return static_cast<transcribe_status>(-outcome);
  if (outcome == 1) {
    s->truncated = true;
    log_printf(kLogWarn,
               "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
               "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
               "transcribe_capabilities.max_audio_ms.",
               static_cast<int>(d.tokens.size()), m.hp.max_position_embeddings);
    repetition_trim_budget_stop(d.tokens, "moonshine run");
  }
  s->decoder_us = now_us() - t_dec0;
  if (!d.tokens.empty()) {
    UtteranceResult r;
    moonshine_fill_result(r, m.tok, d.tokens);
    s->raw_text = r.raw_text;
    s->text = r.text;
    s->segments = std::move(r.segments);
    s->has_result = true;
  }
  if (s->repeated) return TRANSCRIBE_ERR_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

// ---- the batched run -------------------------------------------------------------------------------

namespace {

using Utterance = MoonshineBatchItem;

transcribe_status moonshine_encode(MoonshineSession* s, const MoonshineModel& m, const float* pcm, int32_t n,
                                   Utterance& u, int64_t& encode_us) {
  if (pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  // Too short for one encoder frame is the caller's input, as a missing utterance is, not the model file.
  if (encoder_frames(m.hp, n) < 1) {
    log_printf(kLogError, "moonshine encode: input too short (n_samples=%d produces T_enc<=0)", n);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  if (session_compute_ctx_reset(s, kEncoderMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "moonshine encode: compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  MoonshineEncoderGraph g = moonshine_build_encoder_graph(s->graph_ctx, m.w, m.hp, n, s->flash_encoder);
  if (g.audio_in == nullptr || g.out == nullptr || g.graph == nullptr || g.t_enc < 1) return TRANSCRIBE_ERR_GGUF;
  if (ensure_sched(s, m) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  if (transcribe_status st = encoder_inputs(s, g, pcm, n, 828, "moonshine encode: encoder graph allocation failed");
      st != TRANSCRIBE_OK)
    return st;
  const int64_t t0 = now_us();
  if (!session_graph_compute(s, g.graph)) return TRANSCRIBE_ERR_BACKEND;
  encode_us += now_us() - t0;
  u.t_enc = g.t_enc;
  u.enc.resize(static_cast<size_t>(m.hp.enc_d_model) * static_cast<size_t>(g.t_enc));
  ggml_backend_tensor_get(g.out, u.enc.data(), 0, u.enc.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

transcribe_status prepare_batched_cache(MoonshineSession* s, const MoonshineModel& m, int32_t n, int32_t t_max,
                                        int32_t width, const char* label) {
  MoonshineKvCache& kv = s->kv;
  if (kv.buffer != nullptr && (kv.n_seq != n || kv.t_enc != t_max || kv.n_ctx != width)) moonshine_kv_free(kv);
  if (kv.buffer != nullptr) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.head = kv.used = 0;
    kv.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  if (!moonshine_kv_init_batched(kv, m.weights.backends.primary, width, t_max, m.hp.dec_d_model, m.hp.dec_n_layers, n,
                                 cache_type_of(s))) {
    log_printf(kLogError, "%s: batched KV cache allocation failed — out of memory.", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status moonshine_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n,
                                      int32_t count, const transcribe_run_params& params) {
  if (session == nullptr || pcm == nullptr || n == nullptr || count <= 0 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<MoonshineSession*>(session);
  const auto& m = *static_cast<const MoonshineModel*>(session->model);
  if (m.weights.backends.primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (count == 1 || !m.gpu_device() || dump_enabled()) {
    return session_run_batch_sequential(s, pcm, n, count,
                                        [&](const float* p, int32_t k) { return moonshine_run(s, p, k, params); });
  }
  dump_init_from_env();
  std::vector<Utterance> u(static_cast<size_t>(count));
  int64_t encode_us = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    Utterance& it = u[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n[i] <= 0) continue;
    it.status = moonshine_encode(s, m, pcm[i], n[i], it, encode_us);
    it.encoded = it.status == TRANSCRIBE_OK;
  }
  return moonshine_decode_batch(s, m, u, encode_us, "moonshine run_batch");
}

transcribe_status moonshine_decode_batch(MoonshineSession* s, const MoonshineModel& m,
                                         std::vector<MoonshineBatchItem>& u, int64_t encode_us, const char* label,
                                         MoonshineBatchShape shape) {
  const auto count = static_cast<int32_t>(u.size());
  const MoonshineHParams& hp = m.hp;
  const int32_t d_model = hp.dec_d_model;
  int32_t t_max = 0;
  for (const Utterance& it : u) {
    if (it.encoded) t_max = std::max(t_max, it.t_enc);
  }
  if (t_max < 1) {
    batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  const bool growing = shape == MoonshineBatchShape::Growing;
  // The cache holds every position the decode may reach; the step graph first sees only `window` of them.
  const int32_t width = growing ? std::min(position_cap(hp), 2048) : step_width(hp);
  int32_t window = width;
  if (growing) {
    window = 64;
    while (window > width) window /= 2;
    if (window < 1) window = width;
  }
  if (transcribe_status st = prepare_batched_cache(s, m, count, t_max, width, label); st != TRANSCRIBE_OK) return st;
  const int64_t t_dec0 = now_us();
  if (session_compute_ctx_reset(s, kBatchedCrossMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s: compute context allocation failed (cross_kv) — out of memory.", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  MoonshineDecoderGraph cg = moonshine_build_cross_kv_graph_batched(s->graph_ctx, m.w, hp, s->kv, t_max, count);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!session_graph_alloc(s, cg.graph, kFamily, 972, int64_t(t_max) * count)) {
    log_printf(kLogError, "%s: cross_kv graph allocation failed — out of memory.", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const BatchedCrossInputs cross = batched_cross_inputs(count, t_max, static_cast<size_t>(d_model), [&](int32_t j) {
    const Utterance& it = u[static_cast<size_t>(j)];
    return BatchedCrossRow{&it.enc, it.t_enc, it.encoded};
  });
  const std::vector<ggml_fp16_t>& cross_mask = cross.mask;
  ggml_backend_tensor_set(cg.encoder_out, cross.padded.data(), 0, cross.padded.size() * sizeof(float));
  if (!session_graph_compute(s, cg.graph)) return TRANSCRIBE_ERR_BACKEND;
  s->kv.cross_ready = true;

  BatchedStepHolder holder;
  holder.build = [&](int32_t w, BatchedStepGraph& out) -> transcribe_status {
    if (session_compute_ctx_reset(s, kBatchedStepMiB) != TRANSCRIBE_OK) {
      log_printf(kLogError, "%s: compute context allocation failed (step) — out of memory.", label);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    MoonshineBatchedStepGraph g =
        moonshine_build_step_graph_batched(s->graph_ctx, m.w, hp, s->kv, w, t_max, count, true);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!session_graph_alloc(s, g.graph, kFamily, 1020, w)) {
      log_printf(kLogError, "%s: step graph allocation failed — out of memory.", label);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    out = batched_step_view(g);
    return TRANSCRIBE_OK;
  };
  std::vector<uint8_t> active(static_cast<size_t>(count));
  for (int32_t j = 0; j < count; ++j) active[static_cast<size_t>(j)] = u[static_cast<size_t>(j)].encoded ? 1 : 0;
  std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(count));
  std::vector<uint8_t> outcomes;
  BatchedDecodeParams p;
  p.kv_capacity = window;
  p.step_budget = growing ? width : position_cap(hp);
  p.position_cap = width;
  p.eos_id = hp.eos_token_id;
  p.rows = count;
  p.active = active.data();
  p.outputs = &outputs;
  p.outcomes = &outcomes;
  if (growing) p.guard_label = label;
  std::vector<int32_t> budgets;
  for (const Utterance& it : u) budgets.push_back(it.budget);
  if (std::any_of(budgets.begin(), budgets.end(), [](int32_t b) { return b > 0; })) p.row_budgets = budgets.data();
  const int32_t start = hp.decoder_start_token_id;
  if (transcribe_status st = batched_greedy_decode(s, s->sched, holder, &start, 1, p); st != TRANSCRIBE_OK) return st;
  const int64_t decode_us = now_us() - t_dec0;
  int32_t cut = 0, capped = 0, encoded = 0;
  for (int32_t j = 0; j < count; ++j) {
    if (outcomes[static_cast<size_t>(j)] != 0) ++cut;
    if (outcomes[static_cast<size_t>(j)] == 1) ++capped;
    if (u[static_cast<size_t>(j)].encoded) ++encoded;
  }
  if (growing) {
    if (cut > 0) s->truncated = true;
    if (capped > 0) {
      log_printf(kLogWarn,
                 "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                 "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
                 "See transcribe_capabilities.max_audio_ms.",
                 capped, count, width);
    }
  } else if (cut > 0) {
    s->truncated = true;
    log_printf(kLogWarn,
               "%s: %d of %d utterances truncated — decode reached the position cap (%d) or began "
               "repeating before end-of-stream; those transcripts may be incomplete. This model is intended for short "
               "utterances. See transcribe_capabilities.max_audio_ms.",
               label, cut, count, hp.max_position_embeddings);
  }
  const int64_t share = std::max(encoded, 1);
  for (int32_t j = 0; j < count; ++j) {
    UtteranceResult r;
    if (u[static_cast<size_t>(j)].encoded) {
      moonshine_fill_result(r, m.tok, outputs[static_cast<size_t>(j)]);
      const uint8_t o = outcomes[static_cast<size_t>(j)];
      r.status = o == 2 ? TRANSCRIBE_ERR_REPETITION : (o == 1 ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK);
      r.encoder_us = encode_us / share;
      r.decoder_us = decode_us / share;
    } else {
      r.status = u[static_cast<size_t>(j)].status;
    }
    s->batch_results.push_back(std::move(r));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG") && growing) {
    log_printf(
        kLogDebug,
        "%s: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial x%d)  decode=%.1fms (batched)",
        label, count, t_max, p.kv_capacity, width, static_cast<double>(encode_us) / 1000.0, count,
        static_cast<double>(decode_us) / 1000.0);
  } else if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    log_printf(kLogDebug, "%s: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               label, count, t_max, width, static_cast<double>(encode_us) / 1000.0, count,
               static_cast<double>(decode_us) / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace moonshine

const ArchOps kMoonshineArch{
    .name = moonshine::kFamily,
    .load = moonshine::moonshine_load,
    .init_context = moonshine::moonshine_init_context,
    .run = moonshine::moonshine_run,
    .run_batch = moonshine::moonshine_run_batch,
};

}  // namespace transcribe
