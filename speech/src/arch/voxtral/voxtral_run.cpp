// voxtral's prompts (transcription, translation and free instructions), the prefill in one graph or in
// chunks, the greedy decode loop with a view that doubles as the output grows, and the run of one utterance.
#include <cmath>
#include <cstring>

#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "graph_tensors.h"
#include "prompt.h"
#include "run_loops.h"
#include "voxtral.h"

namespace transcribe {
namespace voxtral {

namespace {

constexpr int kSitePrefill = 2202;
constexpr int kSiteChunk = 2203;
constexpr int kSiteStep = 2204;

const std::pair<const char*, const char*> kTargetNames[] = {{"en", "English"}, {"fr", "French"},  {"de", "German"},
                                                            {"es", "Spanish"}, {"it", "Italian"}, {"pt", "Portuguese"},
                                                            {"nl", "Dutch"},   {"hi", "Hindi"}};

struct ChunkGraph {
  ggml_tensor *ids = nullptr, *audio = nullptr, *positions = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

// One prefill chunk of `l` rows (p prefix ids, a audio rows, s suffix ids) attending to n_kv positions.
ChunkGraph build_chunk_graph(ggml_context* ctx, const VoxtralModel& m, const KvCache& kv, int32_t l, int32_t n_kv,
                             int32_t p, int32_t a, int32_t s, bool flash, bool is_last) {
  if (l <= 0 || n_kv < l) {
    log_printf(kLogError, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", l, n_kv);
    return {};
  }
  if (p < 0 || a < 0 || s < 0 || p + a + s != l) {
    log_printf(kLogError, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", p, a, s, l);
    return {};
  }
  if (!causal_lm_cache_holds(kv, "voxtral decoder", "max_n_kv", n_kv)) return {};
  const AudioLmDecoder& d = m.dec;
  ChunkGraph g;
  if (p + s > 0) g.ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, l), "dec.chunk.input_ids");
  if (a > 0) g.audio = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d.hidden, a), "dec.chunk.enc_out");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, l), "dec.chunk.positions");
  g.kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, l), "dec.chunk.kv_idx");
  g.mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, l), "dec.chunk.attn_mask");
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) return {};
  ggml_tensor* emb = g.ids != nullptr ? ggml_get_rows(ctx, d.token_embd, g.ids) : nullptr;
  ggml_tensor* x = g.audio;
  if (p > 0) {
    ggml_tensor* head = ggml_view_2d(ctx, emb, emb->ne[0], p, emb->nb[1], 0);
    x = x != nullptr ? ggml_concat(ctx, head, x, 1) : head;
  }
  if (s > 0) {
    ggml_tensor* tail = ggml_view_2d(ctx, emb, emb->ne[0], s, emb->nb[1], emb->nb[1] * static_cast<size_t>(p + a));
    x = x != nullptr ? ggml_concat(ctx, x, tail, 1) : tail;
  }
  x = ggml_cont(ctx, x);
  for (size_t i = 0; i < d.layers.size(); ++i) {
    x = causal_lm_block_kv_view(ctx, g.graph, x, d.layers[i], d.hp, kv, static_cast<int32_t>(i), l, n_kv, g.mask,
                                g.positions, g.kv_idx, flash);
    if (x == nullptr) return {};
  }
  if (is_last) {
    ggml_tensor* last = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], x->nb[1] * (l - 1)));
    g.logits = tensor_set_name(ggml_reshape_1d(ctx, audio_lm_logits(ctx, d, last), d.vocab), "dec.logits_raw");
    dump_mark_output(g.logits);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
  } else {
    ggml_build_forward_expand(g.graph, x);
  }
  return g;
}

transcribe_status prefill_single(VoxtralSession* s, const VoxtralModel& m, const std::vector<int32_t>& prompt,
                                 int32_t a, std::vector<float>& logits) {
  const auto T = static_cast<int32_t>(prompt.size());
  const int32_t suffix = T - kPrefixTokens - a;
  if (T <= 0 || a <= 0) {
    log_printf(kLogError, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T, a);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (suffix < 0) {
    log_printf(kLogError, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", kPrefixTokens, a, suffix,
               T);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (s->kv.capacity < T) {
    log_printf(kLogError, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, s->kv.capacity);
    return TRANSCRIBE_ERR_GGUF;
  }
  AudioLmPrefillGraph g =
      audio_lm_build_prefill(s->graph_ctx, m.dec, s->kv, T, a, kPrefixTokens, s->decoder_flash, !dump_enabled(), true);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = voxtral_graph_alloc(s, m, g.graph,
                                                 "voxtral run: prefill graph allocation failed — out of memory. Lower "
                                                 "transcribe_session_params.n_ctx or shorten the audio.",
                                                 kSitePrefill, T);
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(g.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio, s->audio_embeddings.data(), 0, s->audio_embeddings.size() * sizeof(float));
  audio_lm_upload_causal(g.positions, g.mask, T);
  if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral run: prefill compute failed (%d)", static_cast<int>(cs));
  s->kv.n_used = s->kv.n_extra = T;
  for (const auto& [label, t] : g.dumps) dump_tensor(ggml_get_name(t), t, label.c_str());
  dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

transcribe_status step_graph_prepare(VoxtralSession* s, const VoxtralModel& m, int32_t n_kv, AudioLmStepGraph& g) {
  if (session_compute_ctx_reset(s, 16) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: ggml_init (step) failed — out of memory.");
  g = audio_lm_build_step(s->graph_ctx, m.dec, s->kv, n_kv, s->decoder_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
  return voxtral_graph_alloc(s, m, g.graph,
                             "voxtral run: step graph allocation failed — out of memory. Lower "
                             "transcribe_session_params.n_ctx or shorten the audio.",
                             kSiteStep, n_kv);
}

int32_t pow2_from_1024(int64_t need) {
  int64_t v = 1024;
  while (v < need) v *= 2;
  return v > 0x40000000 ? 0x40000000 : static_cast<int32_t>(v);
}

std::string trimmed(const std::string& t) {
  const char* ws = " \t\n\v\f\r";
  const size_t b = t.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return t.substr(b, t.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::string voxtral_instruction_text(const transcribe_run_params* p) {
  if (p == nullptr) return {};
  if (p->task == TRANSCRIBE_TASK_TRANSLATE) {
    std::string name = "English";
    if (p->target_language != nullptr && p->target_language[0] != '\0') {
      name = p->target_language;
      for (const auto& [code, n] : kTargetNames)
        if (name == code) {
          name = n;
          break;
        }
    }
    return "Translate this to " + name + ".";
  }
  if (p->task == TRANSCRIBE_TASK_INSTRUCT && p->prompt != nullptr) return p->prompt;
  return {};
}

transcribe_status voxtral_build_transcribe_prompt(const VoxtralModel& m, const char* language, int32_t a,
                                                  std::vector<int32_t>& out, int32_t& prefix, int32_t& suffix) {
  const VoxtralControlIds& c = m.ids;
  out = {c.bos, c.inst, c.begin_audio};
  out.insert(out.end(), static_cast<size_t>(a), m.hp.audio_token_id);
  out.push_back(c.inst_end);
  if (language != nullptr && language[0] != '\0') {
    const std::string text = std::string("lang:") + language;
    // The language is caller text: a control piece inside it would reach the decoder as that token.
    if (transcribe_status st = prompt_reject_control_tokens(m.tok, language, "language"); st != TRANSCRIBE_OK)
      return st;
    std::vector<int32_t> ids;
    if (transcribe_status st = m.tok.encode(text, ids); st != TRANSCRIBE_OK)
      return log_error_status(st, "voxtral: failed to encode \"%s\"", text.c_str());
    out.insert(out.end(), ids.begin(), ids.end());
  }
  out.push_back(c.transcribe);
  prefix = kPrefixTokens;
  suffix = static_cast<int32_t>(out.size()) - kPrefixTokens - a;
  return TRANSCRIBE_OK;
}

transcribe_status voxtral_build_instruct_prompt(const VoxtralModel& m, const std::string& text, int32_t a,
                                                std::vector<int32_t>& out, int32_t& prefix, int32_t& suffix) {
  const VoxtralControlIds& c = m.ids;
  std::vector<int32_t> ids;
  if (transcribe_status st = prompt_encode_checked(m.tok, text, ids, "instruction"); st != TRANSCRIBE_OK)
    return log_error_status(st, "voxtral: failed to encode instruction text");
  out = {c.bos, c.inst, c.begin_audio};
  out.insert(out.end(), static_cast<size_t>(a), m.hp.audio_token_id);
  out.insert(out.end(), ids.begin(), ids.end());
  out.push_back(c.inst_end);
  prefix = kPrefixTokens;
  suffix = static_cast<int32_t>(out.size()) - kPrefixTokens - a;
  return TRANSCRIBE_OK;
}

transcribe_status voxtral_prefill_chunked(VoxtralSession* s, const VoxtralModel& m, const std::vector<int32_t>& prompt,
                                          int32_t a, int32_t chunk, std::vector<float>& logits) {
  const auto T = static_cast<int32_t>(prompt.size());
  const int32_t chunks = (T + chunk - 1) / chunk, P = kPrefixTokens, H = m.hp.hidden_size;
  log_printf(kLogDebug, "voxtral prefill: %d tokens in %d chunks of %d", T, chunks, chunk);
  for (int32_t i = 0; i < chunks; ++i) {
    const int32_t past = i * chunk, L = std::min(T - past, chunk), n_kv = past + L;
    const int32_t p = std::max(0, std::min(P, n_kv) - past);
    const int32_t av = std::max(0, std::min(P + a, n_kv) - std::max(past, P));
    const int32_t sv = L - p - av;
    if (session_compute_ctx_reset(s, 64) != TRANSCRIBE_OK)
      return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral prefill: ggml_init failed — out of memory.");
    const bool last = i + 1 == chunks;
    ChunkGraph g = build_chunk_graph(s->graph_ctx, m, s->kv, L, n_kv, p, av, sv, s->decoder_flash, last);
    if (g.graph == nullptr || (last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF;
    char what[96];
    std::snprintf(what, sizeof what, "voxtral prefill: chunk %d/%d graph alloc failed — out of memory.", i + 1, chunks);
    if (transcribe_status st = voxtral_graph_alloc(s, m, g.graph, what, kSiteChunk, n_kv); st != TRANSCRIBE_OK)
      return st;
    if (g.ids != nullptr) ggml_backend_tensor_set(g.ids, prompt.data() + past, 0, static_cast<size_t>(L) * 4);
    if (g.audio != nullptr)
      ggml_backend_tensor_set(g.audio, s->audio_embeddings.data() + static_cast<size_t>(std::max(past, P) - P) * H, 0,
                              static_cast<size_t>(av) * H * sizeof(float));
    upload_positions(g.positions, past, L);
    std::vector<int64_t> slots(static_cast<size_t>(L));
    for (int32_t r = 0; r < L; ++r) slots[static_cast<size_t>(r)] = past + r;
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * L);
    causal_lm_prefill_mask(mask.data(), n_kv, L, past);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral prefill: chunk %d/%d compute failed (%d)", i + 1, chunks,
                              static_cast<int>(cs));
    audio_lm_prefill_chunk_done(s->kv, n_kv, g.logits, last, logits);
  }
  return TRANSCRIBE_OK;
}

transcribe_status voxtral_run(transcribe_session* base, const float* pcm, int32_t n, const transcribe_run_params& p) {
  if (!audio_lm_run_args_ok(base, pcm, n, kVoxtralArch)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<VoxtralSession*>(base);
  const auto& m = *static_cast<const VoxtralModel*>(s->model);
  const VoxtralHparams& hp = m.hp;
  if (m.weights.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  const std::string instruction = voxtral_instruction_text(&p);
  if (!m.mel_built) return log_error_status(TRANSCRIBE_ERR_INVALID_ARG, "voxtral run: model has no MelFrontend");
  VoxtralWindows win;
  if (transcribe_status st = voxtral_encode(s, m, pcm, n, win); st != TRANSCRIBE_OK) return st;
  const int32_t A = win.audio;
  std::vector<int32_t> prompt;
  int32_t prefix = 0, suffix = 0;
  if (transcribe_status st = instruction.empty()
                                 ? voxtral_build_transcribe_prompt(m, p.language, A, prompt, prefix, suffix)
                                 : voxtral_build_instruct_prompt(m, instruction, A, prompt, prefix, suffix);
      st != TRANSCRIBE_OK)
    return st;
  const auto T = static_cast<int32_t>(prompt.size());
  const int32_t ctx = audio_lm_n_ctx(s, hp.max_position_embeddings);
  if (T + kReserve > ctx)
    return log_error_status(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                            "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context "
                            "(need %d incl. generation reserve). Shorten the audio (see "
                            "transcribe_capabilities.max_audio_ms) or split it into segments.",
                            A, T - A, ctx, T + kReserve);
  const int32_t B = std::max(0, std::min(std::max(A, kReserve), ctx - T));
  const int32_t cap = p.task == TRANSCRIBE_TASK_INSTRUCT ? ctx - T : B;
  const int32_t size = causal_lm_kv_capacity(T + B, ctx);
  if (s->kv.capacity < size) {
    causal_lm_kv_free(s->kv);  // a failed allocation leaves the cache empty, so the next run allocates again
    if (!kv_init(s->kv, m.primary_backend, size, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, audio_lm_kv_type(s)))
      return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                              "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                              "transcribe_session_params.n_ctx or shorten the audio.",
                              size);
  }
  const int64_t t_dec = now_us();
  ggml_backend_buffer_clear(s->kv.buffer, 0);
  s->kv.n_used = s->kv.n_extra = 0;
  if (session_compute_ctx_reset(s, 64) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: ggml_init (prefill) failed — out of memory.");
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  const int32_t chunk = causal_lm_prefill_chunk();
  if (chunk < T) {
    if (dump_enabled())
      log_printf(kLogWarn,
                 "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                 "(per-chunk hidden states have no single-shot counterpart)",
                 T, chunk);
    if (transcribe_status st = voxtral_prefill_chunked(s, m, prompt, A, chunk, logits); st != TRANSCRIBE_OK) return st;
  } else if (transcribe_status st = prefill_single(s, m, prompt, A, logits); st != TRANSCRIBE_OK) {
    return st;
  }
  std::vector<int32_t> tokens{argmax_f32(logits.data(), hp.vocab_size)};
  bool repeated = false;
  if (tokens.back() != hp.eos_id) {
    int32_t n_kv = std::min(pow2_from_1024(int64_t{T} + std::min(B, cap)), s->kv.capacity);
    AudioLmStepGraph g;
    if (transcribe_status st = step_graph_prepare(s, m, n_kv, g); st != TRANSCRIBE_OK) return st;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t pos = T; static_cast<int32_t>(tokens.size()) < cap; ++pos) {
      if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
      if (pos + 1 > n_kv) {
        if (n_kv >= ctx) break;
        n_kv = std::min(2 * n_kv, ctx);
        if (s->kv.capacity < n_kv && !causal_lm_kv_grow(s->kv, m.primary_backend, causal_lm_kv_capacity(n_kv, ctx),
                                                        hp.head_dim, hp.n_kv_heads, hp.dec_n_layers))
          return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                                  "voxtral run: KV cache growth to %d positions failed — out of memory. Lower "
                                  "transcribe_session_params.n_ctx.",
                                  n_kv);
        if (transcribe_status st = step_graph_prepare(s, m, n_kv, g); st != TRANSCRIBE_OK) return st;
        mask.resize(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
      }
      audio_lm_upload_step(g, tokens, pos, T, mask, mask.size());
      if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
        return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral run: step compute failed (%d)", static_cast<int>(cs));
      if (dump_enabled() && pos == T + 7) dump_tensor("dec.logits_raw.gen8", g.logits, "dec.step");
      if (audio_lm_take_step(g, s->kv, pos, tokens) == hp.eos_id) break;
      if (repetition_trim(tokens, "voxtral run", kLogWarn)) {
        repeated = true;
        break;
      }
    }
  }
  s->decoder_us = now_us() - t_dec;
  s->repeated = repeated;
  s->truncated = audio_lm_finish_greedy(tokens, hp.eos_id, repeated, "voxtral run",
                                        "voxtral run: output truncated at %d tokens — decode reached the generation "
                                        "budget before end-of-stream; the transcript may be incomplete.");
  s->raw_text = tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size()));
  s->text = trimmed(s->raw_text);
  return audio_lm_single_result(s, static_cast<int64_t>(n) * 1000 / hp.fe.sample_rate);
}

}  // namespace voxtral
}  // namespace transcribe
