// qwen3_asr's prompt (chat frame, language hint, context tokens), its prefill and step graphs, the run of
// one utterance and the parsing of the decoded text.
#include <cmath>
#include <cstring>

#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "prompt.h"
#include "qwen3_asr.h"
#include "run_loops.h"

namespace transcribe {
namespace qwen3_asr {

namespace {

constexpr int kSitePrefill = 2103;
constexpr int kSiteStep = 2104;
constexpr const char* kAsrText = "<asr_text>";
constexpr size_t kAsrTextLen = 10;

const std::pair<const char*, const char*> kLanguageNames[] = {
    {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"}};

const char* code_of_name(const std::string& name) {
  for (const auto& [code, n] : kLanguageNames)
    if (name == n) return code;
  return nullptr;
}

}  // namespace

const char* qwen3_asr_language_name(const std::string& code) {
  for (const auto& [c, name] : kLanguageNames)
    if (code == c) return name;
  return nullptr;
}

transcribe_status qwen3_asr_language_hint(const Tokenizer& t, const std::string& code, std::vector<int32_t>& out) {
  out.clear();
  if (code.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
  const char* name = qwen3_asr_language_name(code);
  if (name == nullptr)
    return log_error_status(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
                            "qwen3_asr: no canonical publisher name for language=\"%s\"", code.c_str());
  if (!tokenizer_can_encode(t))
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
  const int32_t marker = tokenizer_token_id(t, kAsrText);
  if (marker < 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
  const transcribe_status st = t.encode(std::string("language ") + name, out);
  if (st == TRANSCRIBE_OK) out.push_back(marker);
  return st;
}

transcribe_status qwen3_asr_context_tokens(const Tokenizer& t, const transcribe_run_params* p, int32_t budget,
                                           std::vector<int32_t>& out) {
  out.clear();
  if (p == nullptr) return TRANSCRIBE_OK;
  const std::vector<std::string> terms = run_params_vocabulary(p);
  std::string text = p->prompt != nullptr ? p->prompt : "";
  if (!terms.empty() && !text.empty()) text = " " + text;
  const PromptParts parts{"", " ", ""};
  AssembledPrompt a;
  const transcribe_status st = prompt_assemble(t, terms, parts, text, budget < 0 ? 0 : budget, "qwen3_asr run", a);
  if (st != TRANSCRIBE_OK) return st;
  out = a.vocabulary_ids;
  out.insert(out.end(), a.context_ids.begin(), a.context_ids.end());
  return TRANSCRIBE_OK;
}

void qwen3_asr_prompt_tokens(const QwenAsrHParams& hp, const AudioLmChatIds& c, int32_t t_enc,
                             const std::vector<int32_t>& context, const std::vector<int32_t>* hint,
                             std::vector<int32_t>& out, std::vector<int64_t>& audio_positions) {
  out.clear();
  audio_positions.clear();
  out.insert(out.end(), {c.im_start, c.system, c.newline});
  out.insert(out.end(), context.begin(), context.end());
  out.insert(out.end(), {c.im_end, c.newline, c.im_start, c.user, c.newline, hp.audio_start_token_id});
  for (int32_t i = 0; i < t_enc; ++i) {
    audio_positions.push_back(static_cast<int64_t>(out.size()));
    out.push_back(hp.audio_token_id);
  }
  out.insert(out.end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
  if (hint != nullptr) out.insert(out.end(), hint->begin(), hint->end());
}

QwenAsrPrefillGraph qwen3_asr_build_prefill_graph(ggml_context* ctx, const QwenAsrModel& m, const KvCache& kv,
                                                  int32_t p, int32_t t_enc, int32_t prefix, int32_t suffix, bool flash,
                                                  bool last_row_only) {
  if (ctx == nullptr || p <= 0 || t_enc <= 0) {
    log_printf(kLogError, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", p, t_enc);
    return {};
  }
  if (prefix < 0 || suffix < 0 || prefix + t_enc + suffix != p) {
    log_printf(kLogError, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", prefix,
               t_enc, suffix, p);
    return {};
  }
  if (!causal_lm_cache_holds(kv, "qwen3_asr decoder", "T_prompt", p)) return {};
  return audio_lm_build_prefill(ctx, m.dec, kv, p, t_enc, prefix, flash, last_row_only, false);
}

QwenAsrStepGraph qwen3_asr_build_step_graph(ggml_context* ctx, const QwenAsrModel& m, const KvCache& kv, int32_t n_kv,
                                            bool flash) {
  return audio_lm_build_step(ctx, m.dec, kv, n_kv, flash);
}

QwenAsrParsed qwen3_asr_parse_output(const std::string& raw, bool hint_given) {
  QwenAsrParsed r;
  const size_t m = raw.size() < kAsrTextLen ? std::string::npos : raw.find(kAsrText);
  if (m == std::string::npos) {
    r.text = raw;
    return r;
  }
  if (!hint_given) {
    const size_t l = raw.find("language ");
    if (l != std::string::npos && l < m) {
      std::string name = raw.substr(l + 9, m - (l + 9));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
      if (const char* code = code_of_name(name)) r.language = code;
    }
  }
  r.text = raw.substr(m + kAsrTextLen);
  return r;
}

transcribe_status qwen3_asr_run(transcribe_session* base, const float* pcm, int32_t n, const transcribe_run_params& p) {
  if (!audio_lm_run_args_ok(base, pcm, n, kQwen3AsrArch)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<QwenAsrSession*>(base);
  const auto& m = *static_cast<const QwenAsrModel*>(s->model);
  const QwenAsrHParams& hp = m.hp;
  if (m.weights.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  std::vector<int32_t> hint;
  const bool has_hint = p.language != nullptr && p.language[0] != '\0';
  if (has_hint) {
    if (transcribe_status st = qwen3_asr_language_hint(m.tok, p.language, hint); st != TRANSCRIBE_OK) return st;
  }
  dump_init_from_env();
  if (!m.mel_built) return log_error_status(TRANSCRIBE_ERR_INVALID_ARG, "qwen3_asr run: model has no MelFrontend");

  const int64_t t_mel = now_us();
  int32_t mels = 0, frames = 0;
  if (transcribe_status st = m.mel.compute(pcm, n, s->mel, mels, frames, backend_thread_count(s->n_threads));
      st != TRANSCRIBE_OK)
    return log_error_status(st, "qwen3_asr run: MelFrontend::compute failed (%s)", status_name(st));
  s->frontend_us = now_us() - t_mel;
  if (dump_enabled()) {
    const int64_t shape[2] = {mels, frames};
    dump_host_f32("enc.mel.in", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2, "frontend.mel.norm");
  }
  const QwenAsrChunkPlan plan = qwen3_asr_chunk_plan(frames, hp);
  if (plan.n_chunks <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)",
                            frames);
  const int32_t n_ctx = audio_lm_n_ctx(s, hp.max_position_embeddings);
  const auto L = static_cast<int32_t>(hint.size());
  auto too_long = [&](int32_t audio, int32_t prompt, int32_t need) {
    return log_error_status(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                            "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output "
                            "within the %d-token context (need %d). Shorten the audio (see "
                            "transcribe_capabilities.max_audio_ms) or split it into segments.",
                            audio, prompt, n_ctx, need);
  };
  if (static_cast<int64_t>(L) + plan.valid_tokens + kRoomNeeded > n_ctx)
    return too_long(plan.valid_tokens, L + kFixedPromptTokens, L + plan.valid_tokens + kRoomNeeded);

  int32_t t_enc = 0;
  s->perf = QwenAsrPerf{};
  if (transcribe_status st = qwen3_asr_encode(s, m, plan, t_enc); st != TRANSCRIBE_OK) return st;
  const int64_t t_dec = now_us();
  QwenAsrPerf& perf = s->perf;

  std::vector<int32_t> context;
  if (transcribe_status st = qwen3_asr_context_tokens(m.tok, &p, n_ctx - L - t_enc - kRoomNeeded, context);
      st != TRANSCRIBE_OK)
    return st;
  std::vector<int32_t> prompt;
  std::vector<int64_t> audio_pos;
  qwen3_asr_prompt_tokens(hp, m.chat, t_enc, context, has_hint ? &hint : nullptr, prompt, audio_pos);
  const auto P = static_cast<int32_t>(prompt.size());
  if (P + kMinOutputTokens > n_ctx) return too_long(t_enc, P - t_enc, P + kMinOutputTokens);
  const int32_t prefix = static_cast<int32_t>(audio_pos.front());
  const int32_t suffix = P - prefix - t_enc;
  int32_t B = audio_token_budget(t_enc, m.decoder_budget.ms_per_token);
  if (B < kMinOutputTokens) B = kMinOutputTokens;
  if (B > n_ctx - P) B = n_ctx - P;
  if (B < 0) B = 0;

  int32_t S = 1024;
  while (S < P + B) S *= 2;
  if (S > n_ctx) S = n_ctx;
  if (transcribe_status st = audio_lm_run_kv(s->kv, m.primary_backend, S, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers,
                                             audio_lm_kv_type(s), "qwen3_asr run");
      st != TRANSCRIBE_OK)
    return st;

  if (transcribe_status st = qwen3_asr_compute_ctx_reset(s, 16); st != TRANSCRIBE_OK) return st;
  QwenAsrPrefillGraph pg = qwen3_asr_build_prefill_graph(s->graph_ctx, m, s->kv, P, t_enc, prefix, suffix,
                                                         s->decoder_flash, !dump_enabled());
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st =
          qwen3_asr_graph_alloc(s, m, pg.graph, audio_lm_prefill_oom("qwen3_asr run", P).c_str(), kSitePrefill, P);
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(pg.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio, s->audio_embeddings.data(), 0, s->audio_embeddings.size() * sizeof(float));
  audio_lm_upload_causal(pg.positions, pg.mask, P);
  const int64_t t_prefill = now_us();
  perf.prefill_build = t_prefill - t_dec;
  if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, pg.graph); cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "qwen3_asr run: prefill graph compute failed (%d)",
                            static_cast<int>(cs));
  const int64_t t_logits = now_us();
  perf.prefill_compute = t_logits - t_prefill;
  s->kv.n_used = s->kv.n_extra = P;
  for (const auto& [label, t] : pg.dumps) dump_tensor(ggml_get_name(t), t, label.c_str());
  dump_tensor("dec.logits_raw", pg.logits, "dec.logits_raw");
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<int32_t> tokens{argmax_f32(logits.data(), hp.vocab_size)};
  const int64_t t_loop = now_us();
  perf.prefill_logits = t_loop - t_logits;

  int32_t n_kv = 1024;
  while (n_kv < P + B) n_kv *= 2;
  if (n_kv > s->kv.capacity) n_kv = s->kv.capacity;
  bool repeated = false;
  int32_t steps = 0;  // computed, whatever the repetition guard cuts away afterwards
  if (tokens.back() != hp.eos_id && B > 1) {
    int64_t t = now_us();
    // Adds the time since the last mark to `bucket` and moves the mark.
    auto lap = [&t](int64_t& bucket) {
      const int64_t now = now_us();
      bucket += now - t;
      t = now;
    };
    if (session_compute_ctx_reset(s, 8) != TRANSCRIBE_OK)
      return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                              "qwen3_asr step: compute context allocation failed — out of memory.");
    QwenAsrStepGraph sg = qwen3_asr_build_step_graph(s->graph_ctx, m, s->kv, n_kv, s->decoder_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (transcribe_status st =
            qwen3_asr_graph_alloc(s, m, sg.graph,
                                  "qwen3_asr step: decode graph allocation failed — out of memory. Lower "
                                  "transcribe_session_params.n_ctx or shorten the audio.",
                                  kSiteStep, n_kv);
        st != TRANSCRIBE_OK)
      return st;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    lap(perf.graph_build);
    for (int32_t pos = P; tokens.back() != hp.eos_id; ++pos) {
      if (static_cast<int32_t>(tokens.size()) >= B || pos + 1 > n_kv) break;
      lap(perf.tensor_get);
      audio_lm_upload_step(sg, tokens, pos, P, mask, mask.size());
      lap(perf.tensor_set);
      if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, sg.graph); cs != GGML_STATUS_SUCCESS)
        return log_error_status(TRANSCRIBE_ERR_BACKEND, "qwen3_asr step: graph compute failed (%d)",
                                static_cast<int>(cs));
      lap(perf.compute);
      ++steps;
      if (audio_lm_take_step(sg, s->kv, pos, tokens) == hp.eos_id) break;
      if (repetition_trim(tokens, "qwen3_asr run", kLogWarn)) {
        repeated = true;
        break;
      }
    }
    lap(perf.tensor_get);
  }
  perf.step_loop = now_us() - t_loop;
  s->repeated = repeated;
  s->truncated = audio_lm_finish_greedy(tokens, hp.eos_id, repeated, "qwen3_asr run",
                                        "qwen3_asr run: output truncated at %d tokens — decode reached the generation "
                                        "budget before end-of-stream; the transcript may be incomplete.");
  s->raw_text = tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size()));
  QwenAsrParsed parsed = qwen3_asr_parse_output(s->raw_text, has_hint);
  s->decoder_us = now_us() - t_dec;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
    auto per = [&](int64_t us) { return steps > 0 ? ms(us) / steps : 0.0; };
    const int64_t sum =
        perf.ctx_reset + perf.graph_build + perf.sched_alloc + perf.tensor_set + perf.compute + perf.tensor_get;
    log_printf(kLogDebug,
               "qwen3_asr perf breakdown: mel=%.2f enc_build=%.2f enc_compute=%.2f enc_d2h=%.2f (%lld floats) "
               "prefill_build=%.2f prefill_compute=%.2f (T_prompt=%d) prefill_logits=%.2f (vocab=%d) step_loop=%.2f "
               "(steps=%d, %.3f ms/step) ctx_reset=%.2f (%.3f/step) graph_build=%.2f (%.3f/step) sched_alloc=%.2f "
               "(%.3f/step) tensor_set=%.2f (%.3f/step) compute=%.2f (%.3f/step) tensor_get=%.2f (%.3f/step) "
               "sum=%.2f",
               ms(s->frontend_us), ms(perf.enc_build), ms(perf.enc_compute), ms(perf.enc_d2h),
               static_cast<long long>(perf.enc_d2h_floats), ms(perf.prefill_build), ms(perf.prefill_compute), P,
               ms(perf.prefill_logits), hp.vocab_size, ms(perf.step_loop), steps, per(perf.step_loop),
               ms(perf.ctx_reset), per(perf.ctx_reset), ms(perf.graph_build), per(perf.graph_build),
               ms(perf.sched_alloc), per(perf.sched_alloc), ms(perf.tensor_set), per(perf.tensor_set), ms(perf.compute),
               per(perf.compute), ms(perf.tensor_get), per(perf.tensor_get), ms(sum));
  }
  s->text = parsed.text;
  s->language = parsed.language;
  s->timestamps = 0;
  return audio_lm_single_result(s, static_cast<int64_t>(n) * 1000 / hp.fe.sample_rate);
}

}  // namespace qwen3_asr
}  // namespace transcribe
