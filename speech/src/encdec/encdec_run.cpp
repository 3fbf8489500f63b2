// The single and batched runs of the conformer encoder-decoder families: features, the encoder, cross keys
// and values, the prompt prefill and greedy decoding, and the result.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "batched_cross.h"
#include "causal_lm.h"
#include "ggml-cpu.h"
#include "core.h"
#include "dump.h"
#include "encdec.h"
#include "run_loops.h"

namespace transcribe {

namespace {

constexpr size_t kEncoderMiB = 8;
constexpr size_t kCrossMiB = 4;
constexpr size_t kPrefillMiB = 4;
constexpr size_t kStepMiB = 8;
constexpr size_t kEachStepMiB = 4;
constexpr size_t kBatchedCrossMiB = 8;
constexpr size_t kBatchedStepMiB = 16;

int32_t pow2_window(int32_t need, int32_t cap) {
  int64_t w = 1024;
  while (w < need && w < (int64_t{1} << 30)) w *= 2;
  return static_cast<int32_t>(std::min<int64_t>(w, cap));
}

int32_t decode_budget(int32_t room, int32_t t_enc, double ms_per_frame) {
  return std::max(0, std::min(room, std::max(512, audio_token_budget(t_enc, ms_per_frame))));
}

std::string without_leading_space(const std::string& t) { return !t.empty() && t[0] == ' ' ? t.substr(1) : t; }

// Text and raw text of decoded tokens; the text leaves special tokens out when the family filters them
// and the caller does not keep them.
void decode_texts(const EncDecFamily& f, const transcribe_run_params& p, const std::vector<int32_t>& prefix,
                  const std::vector<int32_t>& tokens, std::string& text, std::string& raw) {
  std::vector<int32_t> shown;
  for (int32_t t : tokens)
    if (!f.filter_special || p.keep_special_tokens != 0 || !tokenizer_is_special(*f.tok, t)) shown.push_back(t);
  text = without_leading_space(tokenizer_decode(*f.tok, shown.data(), static_cast<int64_t>(shown.size())));
  std::vector<int32_t> all = prefix;
  all.insert(all.end(), tokens.begin(), tokens.end());
  raw = tokenizer_decode(*f.tok, all.data(), static_cast<int64_t>(all.size()));
}

// The encoder over one utterance's features into `host` [width, T]; with `dumps` its taps are written.
transcribe_status encode_to_host(const EncDecFamily& f, EncDecSession* s, const std::vector<float>& mel, int32_t frames,
                                 const char* what, int site, bool dumps, std::vector<float>& host, int32_t& t_out,
                                 int64_t& encoder_us) {
  if (frames < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  s->enc_out = nullptr;
  if (session_compute_ctx_reset(s, kEncoderMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s", std::strcmp(what, "run") == 0 ? f.texts->encoder_ctx : f.texts->encoder_ctx_batch);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncoderPass g = f.build_encoder(s, frames);
  if (g.graph == nullptr || g.mel_in == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (session_ensure_sched(s, *f.backends, 16384) != TRANSCRIBE_OK) {
    if (dumps) log_printf(kLogError, "%s %s: ggml_backend_sched_new failed", f.label, what);
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (!session_graph_alloc(s, g.graph, f.label, site, frames)) {
    log_printf(kLogError, "%s %s: encoder graph allocation failed — out of memory.", f.label, what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
  if (dumps) dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  if (g.pos_emb_in != nullptr) {
    const int64_t rows = g.pos_emb_in->ne[1];
    pos_table(g.pos_emb_in->ne[0], rows, static_cast<double>((rows + 1) / 2 - 1), s->pos);
    ggml_backend_tensor_set(g.pos_emb_in, s->pos.data(), 0, s->pos.size() * sizeof(float));
    if (dumps) dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
  }
  backend_set_threads(s->sched, s->n_threads);
  const int64_t t0 = now_us();
  if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
    if (dumps) log_printf(kLogError, f.texts->encoder_compute, static_cast<int>(cs));
    return TRANSCRIBE_ERR_BACKEND;
  }
  encoder_us += now_us() - t0;
  if (dumps)
    for (const auto& d : g.dumps) dump_tensor(d.first.c_str(), d.second.second, d.second.first.c_str());
  const int64_t width = g.out->ne[0], t = g.out->ne[1];
  if (width < 1 || t < 1) {
    log_printf(kLogError, "%s %s: encoder output has degenerate shape [%d, %d]", f.label, what, static_cast<int>(width),
               static_cast<int>(t));
    return TRANSCRIBE_ERR_GGUF;
  }
  s->enc_out = g.out;
  host.resize(static_cast<size_t>(width * t));
  ggml_backend_tensor_get(g.out, host.data(), 0, host.size() * sizeof(float));
  t_out = static_cast<int32_t>(t);
  return TRANSCRIBE_OK;
}

// The state of one utterance's decoding.
struct Decode {
  const EncDecFamily* f = nullptr;
  EncDecSession* s = nullptr;
  int32_t token = 0;
  std::vector<int32_t> tokens;
  int32_t produced = 0;
  int32_t max_new = 0;
};

// Appends a non-final token; true when the repetition guard cut the output.
bool accept(Decode& d) {
  if (d.token == d.f->eos_id) return false;
  d.tokens.push_back(d.token);
  char tag[48];
  std::snprintf(tag, sizeof tag, "%s run", d.f->label);
  if (!repetition_trim(d.tokens, tag, kLogWarn)) return false;
  d.s->truncated = d.s->repeated = true;
  return true;
}

// A computed step: its position joins the cache and its token is the next input; true when the repetition
// guard cut the output.
bool step_taken(Decode& d, const ggml_tensor* argmax) {
  d.s->kv.n_past += 1;
  ggml_backend_tensor_get(argmax, &d.token, 0, sizeof(int32_t));
  ++d.produced;
  return accept(d);
}

bool keep_decoding(const Decode& d) { return d.token != d.f->eos_id && d.produced < d.max_new && !d.s->repeated; }

// Per-token graphs over exactly n_past + 1 positions after one worst-case reservation; a status.
transcribe_status decode_each_step(Decode& d) {
  const EncDecFamily& f = *d.f;
  EncDecSession* s = d.s;
  EncDecKvCache& kv = s->kv;
  if (session_compute_ctx_reset(s, kEachStepMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s run: decoder step ggml_init failed", f.label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncDecDecoderGraph worst = encdec_build_decoder_graph_kv(s->graph_ctx, *f.dec, f.dims, kv, 1, kv.n_ctx - 1, s->enc_t,
                                                           true, s->flash_decoder);
  if (worst.graph != nullptr) {
    ggml_backend_sched_reset(s->sched);
    sched_reserve_logged(s->sched, worst.graph, f.label, f.sites.step_each, kv.n_ctx);
  }
  while (keep_decoding(d)) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (kv.n_ctx < kv.n_past + 1) {
      if (f.texts->cache_full_each != nullptr) log_printf(kLogWarn, f.texts->cache_full_each, kv.n_past);
      break;
    }
    if (session_compute_ctx_reset(s, kEachStepMiB) != TRANSCRIBE_OK) {
      log_printf(kLogError, "%s run: decoder step ggml_init failed", f.label);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    EncDecDecoderGraph g =
        encdec_build_decoder_graph_kv(s->graph_ctx, *f.dec, f.dims, kv, 1, kv.n_past, s->enc_t, true, s->flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
      log_printf(kLogError, "%s run: decoder step graph build failed", f.label);
      return TRANSCRIBE_ERR_GGUF;
    }
    if (!session_graph_alloc(s, g.graph, f.label, f.sites.step_each, kv.n_past + 1)) {
      log_printf(kLogError, "%s run: step graph allocation failed — out of memory.", f.label);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.token_ids, &d.token, 0, sizeof(int32_t));
    upload_positions(g.pos_ids, kv.n_past, 1);
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
      log_printf(kLogError, "%s run: decoder step compute failed (%d)", f.label, static_cast<int>(cs));
      return TRANSCRIBE_ERR_BACKEND;
    }
    if (step_taken(d, g.argmax)) break;
  }
  return TRANSCRIBE_OK;
}

// One step graph over a power-of-two window, built once; only its inputs change per token.
transcribe_status decode_fixed_window(Decode& d) {
  const EncDecFamily& f = *d.f;
  EncDecSession* s = d.s;
  EncDecKvCache& kv = s->kv;
  const int32_t prompt_len = kv.n_past;
  const int32_t max_n_kv = pow2_window(prompt_len + d.max_new, kv.n_ctx);
  if (session_compute_ctx_reset(s, kStepMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s", f.texts->step_ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncDecStepGraph g = encdec_build_step_graph(s->graph_ctx, *f.dec, f.dims, kv, max_n_kv, s->enc_t, s->flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) {
    log_printf(kLogError, "%s run: build_step_graph failed", f.label);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (!session_graph_alloc(s, g.graph, f.label, f.sites.step_fixed, max_n_kv)) {
    log_printf(kLogError, "%s run: step graph allocation failed — out of memory.", f.label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<ggml_fp16_t> mask = kv_step_mask(max_n_kv, prompt_len);
  while (keep_decoding(d)) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (max_n_kv < kv.n_past + 1) {
      if (f.texts->cache_full_fixed != nullptr) log_printf(kLogWarn, f.texts->cache_full_fixed, max_n_kv, kv.n_past);
      break;
    }
    kv_step_upload(g, d.token, kv.n_past, mask);
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
      log_printf(kLogError, f.texts->step_compute_fixed, static_cast<int>(cs), kv.n_past);
      return TRANSCRIBE_ERR_BACKEND;
    }
    if (step_taken(d, g.argmax)) break;
  }
  return TRANSCRIBE_OK;
}

bool gpu_decoding(const EncDecFamily& f) {
  return device_kind_gpu_class(effective_device_kind(*f.backends)) && !dump_enabled();
}

}  // namespace

EncDecSession::~EncDecSession() {
  cohere_kv_free(kv);
  release_run_state();
}

int32_t encdec_effective_context(const transcribe_session* s, int32_t max_position) {
  const int32_t model_ctx = max_position > 0 ? max_position : 1024;
  return s->n_ctx > 0 && s->n_ctx < model_ctx ? s->n_ctx : model_ctx;
}

transcribe_status encdec_init_session(EncDecSession* s, transcribe_model* model,
                                      const transcribe_session_params* params, const BackendSet& backends) {
  session_base_init(s);
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    s->n_ctx = record_size(params) >= 20 ? params->n_ctx : 0;
  }
  s->flash_encoder = effective_device_kind(backends) != kDeviceMetal;
  s->flash_decoder = true;
  causal_lm_flash_enabled(s->flash_encoder, s->flash_decoder);
  return TRANSCRIBE_OK;
}

transcribe_status encdec_run(const EncDecFamily& f, EncDecSession* s, const float* pcm, int32_t n,
                             const transcribe_run_params& p) {
  if (s == nullptr || pcm == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  if (f.backends == nullptr || f.backends->primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  if (f.frontend == nullptr) {
    log_printf(kLogError, "%s", f.texts->no_frontend);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  s->frontend_us = s->encoder_us = s->decoder_us = 0;
  s->truncated = s->repeated = false;
  const int64_t t_mel = now_us();
  int32_t mels = 0, frames = 0;
  if (transcribe_status st = f.frontend->compute(pcm, n, s->mel, mels, frames); st != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s run: MelFrontend::compute failed (%s)", f.label, status_name(st));
    return st;
  }
  s->frontend_us = now_us() - t_mel;
  if (f.pos_emb_max_len > 0 && frames > 0 && f.subsampling_factor > 0) {
    const int32_t t = subsampled_frames(frames, f.subsampling_factor);
    if (t > f.pos_emb_max_len) {
      log_printf(kLogError,
                 "%s run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                 "transcribe_capabilities.max_audio_ms.",
                 f.label, t, f.pos_emb_max_len, static_cast<double>(f.model->caps.max_audio_ms) / 1000.0);
      return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
  }
  if (frames < 1) {
    log_printf(kLogError, "%s run: audio too short for the encoder (%d samples give no feature frame)", f.label, n);
    return TRANSCRIBE_ERR_GGUF;
  }
  int64_t enc_us = 0;
  if (transcribe_status st =
          encode_to_host(f, s, s->mel, frames, "run", f.sites.encoder, true, s->enc_host, s->enc_t, enc_us);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->encoder_us = enc_us;

  std::vector<int32_t> prompt, prefix;
  if (transcribe_status st = f.build_prompt(s, p, prompt, prefix); st != TRANSCRIBE_OK) return st;
  const int32_t n_ctx = encdec_effective_context(s, f.max_position);
  const auto n_prompt = static_cast<int32_t>(prompt.size());
  if (n_prompt > n_ctx) {
    log_printf(kLogError,
               "%s run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the transcript "
               "prefix or raise transcribe_session_params.n_ctx",
               f.label, n_prompt, n_ctx);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }

  EncDecKvCache& kv = s->kv;
  if (kv.buffer != nullptr && (kv.t_enc != s->enc_t || kv.n_seq != 1 || kv.n_ctx != n_ctx)) cohere_kv_free(kv);
  if (kv.buffer != nullptr) {
    kv.n_past = 0;
    kv.cross_ready = false;
  } else if (!cohere_kv_init(kv, f.backends->primary, n_ctx, s->enc_t, f.dims.d, f.dec_layers,
                             encdec_kv_type(s->kv_type), f.label)) {
    log_printf(kLogError, f.texts->kv_alloc, n_ctx, s->enc_t, f.dims.d, f.dec_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }

  const int64_t t_dec0 = now_us();
  if (session_compute_ctx_reset(s, kCrossMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s", f.texts->cross_ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncDecDecoderGraph cg = encdec_build_cross_kv_graph(s->graph_ctx, *f.dec, f.dims, kv, s->enc_t);
  if (cg.graph == nullptr) {
    log_printf(kLogError, "%s run: build_cross_kv_graph failed", f.label);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (!session_graph_alloc(s, cg.graph, f.label, f.sites.cross, s->enc_t)) {
    log_printf(kLogError, "%s", f.texts->cross_alloc);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(cg.encoder_out, s->enc_host.data(), 0, ggml_nbytes(cg.encoder_out));
  if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, cg.graph); cs != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "%s run: cross_kv compute failed (%d)", f.label, static_cast<int>(cs));
    return TRANSCRIBE_ERR_BACKEND;
  }
  kv.cross_ready = true;

  const bool dumping = dump_enabled();
  if (session_compute_ctx_reset(s, kPrefillMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s", f.texts->prompt_ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncDecDecoderGraph pg = encdec_build_decoder_graph_kv(s->graph_ctx, *f.dec, f.dims, kv, n_prompt, 0, s->enc_t,
                                                        !dumping, s->flash_decoder);
  if (pg.graph == nullptr || pg.logits == nullptr) {
    log_printf(kLogError, "%s run: build_decoder_graph_kv (prompt) failed", f.label);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (!session_graph_alloc(s, pg.graph, f.label, f.sites.prefill, n_prompt)) {
    log_printf(kLogError, "%s", f.texts->prompt_alloc);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  upload_positions(pg.pos_ids, 0, n_prompt);
  if (pg.causal_mask != nullptr) {
    std::vector<float> m(static_cast<size_t>(n_prompt) * static_cast<size_t>(n_prompt));
    for (int32_t i = 0; i < n_prompt; ++i)
      for (int32_t j = 0; j < n_prompt; ++j) m[static_cast<size_t>(i) * n_prompt + j] = j > i ? -1e9f : 0.0f;
    ggml_backend_tensor_set(pg.causal_mask, m.data(), 0, m.size() * sizeof(float));
  }
  if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, pg.graph); cs != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "%s run: decoder prompt compute failed (%d)", f.label, static_cast<int>(cs));
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (dumping) {
    dump_tensor("dec.token_emb", pg.token_emb, "decoder.embedding");
    dump_tensor("dec.pos_emb", pg.pos_emb, "decoder.position_embedding");
    dump_tensor("dec.embed_norm", pg.embed_norm, "decoder.embed_norm");
    for (const auto& tap : pg.layer_taps) dump_tensor(tap.name.c_str(), tap.tensor, tap.stage.c_str());
    dump_tensor("dec.out_before_head", pg.out_before_head, "decoder.out_before_head");
    dump_tensor("dec.logits_raw", pg.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", pg.logits, "decoder.logits");
  }
  kv.n_past = n_prompt;
  session_result_reset(s);

  Decode d;
  d.f = &f;
  d.s = s;
  d.max_new = decode_budget(kv.n_ctx - n_prompt, s->enc_t, f.ms_per_frame);
  d.token = kv_last_row_token(pg.argmax, pg.logits, n_prompt);
  d.produced = 1;
  if (d.token != f.eos_id) d.tokens.push_back(d.token);

  const transcribe_status st = gpu_decoding(f) ? decode_fixed_window(d) : decode_each_step(d);
  if (st == TRANSCRIBE_ERR_ABORTED) s->aborted = true;
  if (st == TRANSCRIBE_OK && !s->repeated && d.token != f.eos_id) {
    s->truncated = true;
    log_printf(kLogWarn, f.texts->truncated, static_cast<int>(d.tokens.size()), kv.n_ctx);
    char tag[48];
    std::snprintf(tag, sizeof tag, "%s run", f.label);
    repetition_trim_budget_stop(d.tokens, tag);
  }
  s->decoder_us = now_us() - t_dec0;
  if (!d.tokens.empty()) {
    decode_texts(f, p, prefix, d.tokens, s->text, s->raw_text);
    SegmentEntry seg;
    seg.text = s->text;
    s->segments.push_back(seg);
    s->has_result = true;
  }
  if (st != TRANSCRIBE_OK) return st;
  if (s->repeated) return TRANSCRIBE_ERR_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status encdec_run_batch(const EncDecFamily& f, EncDecSession* s, const float* const* pcm, const int32_t* n,
                                   int32_t count, const transcribe_run_params& p) {
  if (s == nullptr || pcm == nullptr || n == nullptr || count < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  if (f.backends == nullptr || f.backends->primary == nullptr || f.frontend == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARG;
  auto sequential = [&] {
    return session_run_batch_sequential(s, pcm, n, count,
                                        [&](const float* x, int32_t k) { return encdec_run(f, s, x, k, p); });
  };
  // The shared batched prompt carries no transcript prefix: a batch with one stays batched and leaves it out.
  if (count == 1 || !s->flash_decoder || !device_kind_gpu_class(effective_device_kind(*f.backends)) || dump_enabled())
    return sequential();
  dump_init_from_env();
  std::vector<int32_t> prompt;
  if (transcribe_status st = f.build_batch_prompt(p, prompt); st != TRANSCRIBE_OK) return st;
  const auto n_prompt = static_cast<int32_t>(prompt.size());
  const int32_t n_ctx = encdec_effective_context(s, f.max_position);
  if (n_prompt > n_ctx) return sequential();

  using Utterance = BatchUtterance;
  std::vector<Utterance> u(static_cast<size_t>(count));
  const int64_t t_mel = now_us();
  const int32_t workers = s->n_threads > 0 ? s->n_threads : resolve_thread_count(kDefaultMaxBackendThreads);
  parallel_for(count, workers, [&](int32_t i) {
    Utterance& it = u[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n[i] < 1) return true;
    int32_t mels = 0, frames = 0;
    if (f.frontend->compute(pcm[i], n[i], it.features, mels, frames, 1) == TRANSCRIBE_OK && frames >= 1) {
      it.frames = frames;
      it.active = true;
    }
    return true;
  });
  const int64_t mel_us = now_us() - t_mel;
  int64_t enc_us = 0;
  int32_t t_max = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (session_poll_abort(s)) {
      s->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    Utterance& it = u[static_cast<size_t>(i)];
    if (!it.active) continue;
    const int32_t frames = subsampled_frames(it.frames, f.subsampling_factor);
    if (f.pos_emb_max_len > 0 && frames > f.pos_emb_max_len) {
      log_printf(kLogError,
                 "%s run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports (~%.0f s "
                 "max). See transcribe_capabilities.max_audio_ms.",
                 f.label, i, frames, f.pos_emb_max_len, static_cast<double>(f.model->caps.max_audio_ms) / 1000.0);
      it.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      it.active = false;
      continue;
    }
    if (encode_to_host(f, s, it.features, it.frames, "encode_one_to_host", f.sites.encode_one, false, it.audio,
                       it.n_audio, enc_us) != TRANSCRIBE_OK ||
        it.n_audio < 1) {
      it.active = false;
      continue;
    }
    t_max = std::max(t_max, it.n_audio);
  }
  if (t_max < 1) {
    batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  const int32_t budget = decode_budget(n_ctx - n_prompt, t_max, f.ms_per_frame);
  const int32_t kv_cap = pow2_window(n_prompt + budget, n_ctx);
  EncDecKvCache& kv = s->kv;
  if (kv.buffer != nullptr && (kv.n_seq != count || kv.t_enc != t_max || kv.n_ctx != kv_cap)) cohere_kv_free(kv);
  if (kv.buffer != nullptr) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = 0;
    kv.cross_ready = false;
  } else if (!cohere_kv_init_batched(kv, f.backends->primary, kv_cap, t_max, f.dims.d, f.dec_layers, count,
                                     encdec_kv_type(s->kv_type), f.label)) {
    log_printf(kLogError, f.texts->batch_kv_alloc, kv_cap, t_max, f.dims.d, f.dec_layers, count);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const int64_t t_dec0 = now_us();
  if (session_compute_ctx_reset(s, kBatchedCrossMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s", f.texts->batch_cross_ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  EncDecDecoderGraph cg = encdec_build_cross_kv_graph_batched(s->graph_ctx, *f.dec, f.dims, kv, t_max, count);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!session_graph_alloc(s, cg.graph, f.label, f.sites.cross_batched, int64_t{t_max} * count)) {
    log_printf(kLogError, "%s", f.texts->batch_cross_alloc);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const BatchedCrossInputs cross = batched_cross_inputs(count, t_max, static_cast<size_t>(f.dims.d), [&](int32_t j) {
    const Utterance& it = u[static_cast<size_t>(j)];
    return BatchedCrossRow{it.active ? &it.audio : nullptr, it.n_audio, it.active};
  });
  const std::vector<ggml_fp16_t>& cross_mask = cross.mask;
  ggml_backend_tensor_set(cg.encoder_out, cross.padded.data(), 0, cross.padded.size() * sizeof(float));
  if (!session_graph_compute(s, cg.graph)) return TRANSCRIBE_ERR_BACKEND;
  kv.cross_ready = true;

  BatchedStepHolder holder;
  holder.build = [&](int32_t width, BatchedStepGraph& out) -> transcribe_status {
    if (session_compute_ctx_reset(s, kBatchedStepMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    EncDecBatchedStepGraph g =
        encdec_build_step_graph_batched(s->graph_ctx, *f.dec, f.dims, kv, width, t_max, count, s->flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!session_graph_alloc(s, g.graph, f.label, f.sites.step_batched, width)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    out = batched_step_view(g);
    return TRANSCRIBE_OK;
  };
  int32_t window = 1;
  for (int32_t w : {64, 32, 16, 8, 4, 2, 1}) {
    if (w <= kv_cap) {
      window = w;
      break;
    }
  }
  std::vector<uint8_t> active(static_cast<size_t>(count));
  int32_t n_ok = 0;
  for (int32_t j = 0; j < count; ++j) {
    active[static_cast<size_t>(j)] = u[static_cast<size_t>(j)].active ? 1 : 0;
    n_ok += active[static_cast<size_t>(j)];
  }
  std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(count));
  std::vector<uint8_t> outcomes;
  BatchedDecodeParams bp;
  bp.kv_capacity = window;
  bp.step_budget = budget;
  bp.position_cap = kv_cap;
  bp.eos_id = f.eos_id;
  bp.rows = count;
  bp.active = active.data();
  bp.outputs = &outputs;
  bp.outcomes = &outcomes;
  if (transcribe_status st = batched_greedy_decode(s, s->sched, holder, prompt.data(), n_prompt, bp);
      st != TRANSCRIBE_OK) {
    if (st == TRANSCRIBE_ERR_ABORTED) s->aborted = true;
    return st;
  }
  const int64_t decode_us = now_us() - t_dec0;
  const int64_t share = std::max(n_ok, 1);
  for (int32_t j = 0; j < count; ++j) {
    const Utterance& it = u[static_cast<size_t>(j)];
    UtteranceResult r;
    auto stage_times = [&] {
      r.frontend_us = mel_us / share;
      r.encoder_us = enc_us / share;
      r.decoder_us = decode_us / share;
    };
    if (!it.active) {
      r.status = it.status;
      if (f.times_for_refused) stage_times();
      s->batch_results.push_back(std::move(r));
      continue;
    }
    // A decoded utterance has its result even when its first token ended it: an empty text in one segment.
    decode_texts(f, p, {}, outputs[static_cast<size_t>(j)], r.text, r.raw_text);
    SegmentEntry seg;
    seg.text = r.text;
    r.segments.push_back(seg);
    r.has_result = true;
    const uint8_t o = outcomes.empty() ? 0 : outcomes[static_cast<size_t>(j)];
    r.status = o == 2 ? TRANSCRIBE_ERR_REPETITION : (o == 1 ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK);
    if (o != 0) s->truncated = true;
    stage_times();
    s->batch_results.push_back(std::move(r));
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    log_printf(kLogDebug,
               "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  "
               "decode=%.1fms (batched)",
               f.label, count, t_max, kv_cap, n_prompt, static_cast<double>(mel_us) / 1000.0,
               static_cast<double>(enc_us) / 1000.0, count, static_cast<double>(decode_us) / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
