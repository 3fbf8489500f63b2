// funasr_nano's encoder and adaptor graphs, its chat prompt (vocabulary block, language and normalisation
// clause) and the run of one utterance: front end, encoder, adaptor, prefill and greedy decoding.
#include <cmath>
#include <cstring>

#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "funasr_nano.h"
#include "graph_tensors.h"
#include "run_loops.h"

namespace transcribe {
namespace funasr_nano {

namespace {

constexpr int kSiteEncoder = 2301;
constexpr int kSiteAdaptor = 2302;
constexpr int kSitePrefill = 2303;
constexpr int kSiteStep = 2304;

constexpr const char* kSystemHead = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
constexpr const char* kAssistantHead = "<|im_end|>\n<|im_start|>assistant\n";
constexpr const char* kVocabularyHeader =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**"
    "\n\n\n热词列表：[";

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  x = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
  return b != nullptr ? ggml_add(ctx, x, b) : x;
}

void dump_taps(const std::vector<std::pair<ggml_tensor*, const char*>>& taps) {
  for (const auto& [t, label] : taps)
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, label);
}

}  // namespace

FunAsrNanoEncoderGraph funasr_nano_build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                       const FunAsrNanoHParams& hp, int32_t t_lfr) {
  if (ctx == nullptr || t_lfr <= 0) {
    log_printf(kLogError, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)", static_cast<void*>(ctx), t_lfr);
    return {};
  }
  FunAsrNanoEncoderGraph g;
  g.features = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_input, t_lfr), "frontend.in");
  graph_tap(g.features, "frontend.fbank.lfr.cmvn.out");
  g.positions = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_input, t_lfr), "pe.in");
  SanmAttentionParams p;
  p.n_heads = hp.n_heads;
  p.d_model = hp.d_model;
  p.kernel_size = hp.kernel_size;
  p.use_flash = true;
  g.out = sanm_stack(ctx, g.features, g.positions, w.encoder, p, &g.taps);
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, 8192, "funasr_nano encoder", {g.out});
  if (g.graph == nullptr) return {};
  return g;
}

ggml_tensor* funasr_nano_adaptor_attention(ggml_context* ctx, ggml_tensor* h, const AdaptorBlockWeights& b,
                                           int32_t n_heads, int32_t d_head, int32_t llm_dim) {
  const int64_t t = h->ne[1];
  auto heads = [&](ggml_tensor* x) {
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, x, d_head, n_heads, t, 1), 0, 2, 1, 3));
  };
  ggml_tensor* q = heads(linear(ctx, b.q_w, h, b.q_b));
  ggml_tensor* k = heads(linear(ctx, b.k_w, h, b.k_b));
  ggml_tensor* v = heads(linear(ctx, b.v_w, h, b.v_b));
  const float scale = 1.0f / std::sqrt(static_cast<float>(d_head));
  ggml_tensor* a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
  a = ggml_reshape_2d(ctx, ggml_cont(ctx, a), llm_dim, t);
  return linear(ctx, b.out_w, a, b.out_b);
}

FunAsrNanoAdaptorGraph funasr_nano_build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                       const FunAsrNanoHParams& hp, int32_t t) {
  if (ctx == nullptr || t <= 0) {
    log_printf(kLogError, "funasr_nano adaptor: invalid arg (T_in=%d)", t);
    return {};
  }
  FunAsrNanoAdaptorGraph g;
  g.in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.ad_encoder_dim, t), "adaptor.enc_in");
  ggml_tensor* x = g.linear1 = graph_tap(linear(ctx, w.linear1_w, g.in, w.linear1_b), "adaptor.linear1.out");
  x = g.linear2 = graph_tap(linear(ctx, w.linear2_w, ggml_relu(ctx, x), w.linear2_b), "adaptor.linear2.out");
  for (size_t i = 0; i < w.adaptor.size(); ++i) {
    const AdaptorBlockWeights& b = w.adaptor[i];
    ggml_tensor* h = norm(ctx, x, b.norm_attn_w, b.norm_attn_b, hp.ad_eps);
    x = ggml_add(ctx, x, funasr_nano_adaptor_attention(ctx, h, b, hp.ad_n_heads, hp.ad_d_head, hp.llm_dim));
    ggml_tensor* u = norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b, hp.ad_eps);
    x = ggml_add(ctx, x, linear(ctx, b.fc2_w, ggml_relu(ctx, linear(ctx, b.fc1_w, u, b.fc1_b)), b.fc2_b));
    if (i == 0) g.block0 = graph_tap(x, "adaptor.blocks.0.out");
  }
  if (x == g.linear2) x = ggml_cont(ctx, x);  // the output keeps its own name beside the linear2 tap
  g.out = graph_tap(x, "adaptor.out");
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, 2048, "funasr_nano adaptor", {g.out});
  if (g.graph == nullptr) return {};
  return g;
}

int32_t funasr_nano_audio_token_count(int32_t t_lfr, bool use_low_frame_rate) {
  return use_low_frame_rate ? (t_lfr - 1) / kLowFrameRateGroup + 1 : t_lfr;
}

bool funasr_nano_itn_enabled(const FunAsrNanoModel& m, const transcribe_run_params* p) {
  if (p != nullptr && p->itn == 1) return false;
  if (p != nullptr && p->itn == 2) return true;
  return m.variant == kMultilingualVariant;
}

std::string funasr_nano_instruction_text(const std::string& vocabulary_block, const char* language, bool itn) {
  std::string text = vocabulary_block;
  if (language != nullptr && language[0] != '\0')
    text += std::string("语音转写成") + language;
  else
    text += "语音转写";
  if (!itn) text += "，不进行文本规整";
  return text + "：";
}

transcribe_status funasr_nano_hotword_block(const Tokenizer& t, const transcribe_run_params* p, int32_t budget,
                                            const char* owner, AssembledPrompt& out) {
  out = {};
  return prompt_assemble(t, run_params_vocabulary(p), PromptParts{kVocabularyHeader, ", ", "]\n"}, std::string(),
                         budget, owner, out);
}

transcribe_status funasr_nano_encode_chat_text(const Tokenizer& t, const AudioLmChatIds& chat, const std::string& text,
                                               std::vector<int32_t>& out) {
  static const std::string start = "<|im_start|>", end = "<|im_end|>";
  size_t pos = 0;
  auto encode = [&](const std::string& piece) {
    if (piece.empty()) return TRANSCRIBE_OK;
    std::vector<int32_t> ids;
    const transcribe_status st = t.encode(piece, ids);
    out.insert(out.end(), ids.begin(), ids.end());
    return st;
  };
  while (true) {
    const size_t a = text.find(start, pos), b = text.find(end, pos);
    if (a == std::string::npos && b == std::string::npos) return encode(text.substr(pos));
    const bool is_start = a < b;
    const size_t at = is_start ? a : b;
    if (transcribe_status st = encode(text.substr(pos, at - pos)); st != TRANSCRIBE_OK) return st;
    out.push_back(is_start ? chat.im_start : chat.im_end);
    pos = at + (is_start ? start.size() : end.size());
  }
}

transcribe_status funasr_nano_build_prompt(const Tokenizer& t, const AudioLmChatIds& chat,
                                           const std::string& vocabulary_block, const char* language, bool itn,
                                           int32_t t_audio, std::vector<int32_t>& out, int32_t& prefix_len) {
  out.clear();
  prefix_len = 0;
  if (transcribe_status st = funasr_nano_encode_chat_text(
          t, chat, kSystemHead + funasr_nano_instruction_text(vocabulary_block, language, itn), out);
      st != TRANSCRIBE_OK)
    return st;
  prefix_len = static_cast<int32_t>(out.size());
  out.insert(out.end(), static_cast<size_t>(std::max(t_audio, 0)), 0);
  return funasr_nano_encode_chat_text(t, chat, kAssistantHead, out);
}

transcribe_status funasr_nano_graph_alloc(FunAsrNanoSession* s, const FunAsrNanoModel& m, ggml_cgraph* graph,
                                          const char* what, int site, int64_t extent) {
  return audio_lm_graph_alloc(s, m.weights.backends.backends, graph, kFamily, what, "funasr_nano run", site, extent);
}

namespace {

// One pass of the encoder side (`what`: "encoder" or "adaptor") on its graph: the scheduler reserved, the inputs
// set by `upload`, the compute, whose time is added to `us`.
template <class Upload>
transcribe_status compute_encoder_pass(FunAsrNanoSession* s, const FunAsrNanoModel& m, ggml_cgraph* graph,
                                       const char* what, int site, int32_t t_lfr, int64_t& us, Upload&& upload) {
  const std::string alloc_failed =
      std::string("funasr_nano run: ") + what + " graph allocation failed — out of memory.";
  if (transcribe_status st = funasr_nano_graph_alloc(s, m, graph, alloc_failed.c_str(), site, t_lfr);
      st != TRANSCRIBE_OK)
    return st;
  upload();
  const int64_t t0 = now_us();
  if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, graph); cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "funasr_nano run: %s graph compute failed (%d)", what,
                            static_cast<int>(cs));
  us += now_us() - t0;
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status funasr_nano_encode_features(FunAsrNanoSession* s, const FunAsrNanoModel& m,
                                              const std::vector<float>& features, int32_t t_lfr, bool dumps,
                                              int64_t& encoder_us) {
  const FunAsrNanoHParams& hp = m.hp;
  if (t_lfr < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_compute_ctx_reset(s, 32) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
  FunAsrNanoEncoderGraph eg = funasr_nano_build_encoder_graph(s->graph_ctx, m.w, hp, t_lfr);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = compute_encoder_pass(s, m, eg.graph, "encoder", kSiteEncoder, t_lfr, encoder_us,
                                                  [&] {
                                                    ggml_backend_tensor_set(
                                                        eg.features, features.data(), 0,
                                                        static_cast<size_t>(t_lfr) * hp.d_input * sizeof(float));
                                                    sinusoidal_position_table(s->position_table, hp.d_input, t_lfr);
                                                    ggml_backend_tensor_set(eg.positions, s->position_table.data(), 0,
                                                                            s->position_table.size() * sizeof(float));
                                                  });
      st != TRANSCRIBE_OK)
    return st;
  if (dumps) {
    const SanmStackTaps& k = eg.taps;
    dump_taps({{k.embed, "encoder.embed.pos_added"},
               {k.first, "encoder.encoders0.0"},
               {k.enc_first, "encoder.encoders.0"},
               {k.enc_mid, "encoder.encoders.mid"},
               {k.enc_last, "encoder.encoders.last"},
               {k.after_norm, "encoder.after_norm"},
               {k.tp_first, "encoder.tp_encoders.0"},
               {k.tp_mid, "encoder.tp_encoders.mid"},
               {k.tp_last, "encoder.tp_encoders.last"},
               {k.tp_norm, "encoder.tp_norm"}});
  }
  s->encoder_out.resize(static_cast<size_t>(t_lfr) * hp.d_model);
  ggml_backend_tensor_get(eg.out, s->encoder_out.data(), 0, s->encoder_out.size() * sizeof(float));

  if (session_compute_ctx_reset(s, 8) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  FunAsrNanoAdaptorGraph ag = funasr_nano_build_adaptor_graph(s->graph_ctx, m.w, hp, t_lfr);
  if (ag.graph == nullptr || ag.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = compute_encoder_pass(
          s, m, ag.graph, "adaptor", kSiteAdaptor, t_lfr, encoder_us,
          [&] { ggml_backend_tensor_set(ag.in, s->encoder_out.data(), 0, s->encoder_out.size() * sizeof(float)); });
      st != TRANSCRIBE_OK)
    return st;
  if (dumps)
    dump_taps({{ag.linear1, "adaptor.linear1"},
               {ag.linear2, "adaptor.linear2"},
               {ag.block0, "adaptor.blocks.0"},
               {ag.out, "adaptor.out"}});
  s->adaptor_out.resize(static_cast<size_t>(t_lfr) * hp.llm_dim);
  ggml_backend_tensor_get(ag.out, s->adaptor_out.data(), 0, s->adaptor_out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

AudioLmPrefillGraph funasr_nano_build_prefill_graph(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv,
                                                    int32_t t_prompt, int32_t t_audio, int32_t prefix, int32_t suffix,
                                                    bool flash, bool last_row_only) {
  if (ctx == nullptr || t_prompt <= 0 || t_audio < 0) {
    log_printf(kLogError, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt, t_audio);
    return {};
  }
  if (prefix < 0 || suffix < 0 || static_cast<int64_t>(prefix) + t_audio + suffix != t_prompt) {
    log_printf(kLogError, "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", prefix,
               t_audio, suffix, t_prompt);
    return {};
  }
  if (!causal_lm_cache_holds(kv, "funasr_nano decoder", "T_prompt", t_prompt)) return {};
  return audio_lm_build_prefill(ctx, d, kv, t_prompt, t_audio, prefix, flash, last_row_only, false);
}

int32_t funasr_nano_budget(const FunAsrNanoModel& m, int32_t t_audio, int32_t ctx, int32_t prompt_len) {
  return std::max(
      0, std::min(std::max(kReserve, audio_token_budget(t_audio, m.decoder_budget.ms_per_token)), ctx - prompt_len));
}

transcribe_status funasr_nano_run(transcribe_session* base, const float* pcm, int32_t n,
                                  const transcribe_run_params& p) {
  if (!audio_lm_run_args_ok(base, pcm, n, kFunAsrNanoArch)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<FunAsrNanoSession*>(base);
  const auto& m = *static_cast<const FunAsrNanoModel*>(s->model);
  const FunAsrNanoHParams& hp = m.hp;
  if (m.weights.backends.backends.empty() || !m.frontend) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  session_result_reset(s);
  const bool dumps = dump_enabled();
  const int64_t t_fe = now_us();
  const int32_t t_lfr = kaldi_fbank_lfr_compute(*m.frontend, pcm, n, s->features);
  s->frontend_us = now_us() - t_fe;
  if (t_lfr < 1)
    return log_error_status(TRANSCRIBE_ERR_INVALID_ARG, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)",
                            n);
  if (dumps) {
    const int64_t shape[2] = {t_lfr, hp.d_input};
    dump_host_f32("frontend.fbank.lfr.cmvn.out", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                  "frontend.lfr.cmvn");
  }
  s->encoder_us = 0;
  if (transcribe_status st = funasr_nano_encode_features(s, m, s->features, t_lfr, dumps, s->encoder_us);
      st != TRANSCRIBE_OK)
    return st;
  const int32_t t_audio = funasr_nano_audio_token_count(t_lfr, hp.use_low_frame_rate != 0);
  const int32_t ctx = audio_lm_n_ctx(s, hp.max_position_embeddings);
  const bool itn = funasr_nano_itn_enabled(m, &p);
  AssembledPrompt block;
  if (transcribe_status st =
          funasr_nano_hotword_block(m.tok, &p, ctx - t_audio - kPromptAllowance - kReserve, "funasr_nano run", block);
      st != TRANSCRIBE_OK)
    return st;
  // The language is caller text: a control piece inside it would reach the decoder as that token.
  if (p.language != nullptr && p.language[0] != '\0') {
    if (transcribe_status st = prompt_reject_control_tokens(m.tok, p.language, "language"); st != TRANSCRIBE_OK)
      return st;
  }
  std::vector<int32_t> prompt;
  int32_t prefix = 0;
  if (transcribe_status st =
          funasr_nano_build_prompt(m.tok, m.chat, block.vocabulary_text, p.language, itn, t_audio, prompt, prefix);
      st != TRANSCRIBE_OK)
    return st;
  const auto T = static_cast<int32_t>(prompt.size());
  if (ctx < T + kReserve)
    return log_error_status(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                            "funasr_nano run: input too long — %d audio + %d prompt tokens leave no room for output "
                            "within the %d-token context (need %d). Shorten the audio (see "
                            "transcribe_capabilities.max_audio_ms) or split it into segments.",
                            t_audio, T - t_audio, ctx, T + kReserve);
  const int32_t B = funasr_nano_budget(m, t_audio, ctx, T);
  int32_t cap = 1024;
  while (cap < T + B) cap *= 2;
  const int32_t kv_ctx = std::min(cap, ctx);
  if (transcribe_status st = audio_lm_run_kv(s->kv, m.primary_backend, kv_ctx, hp.head_dim, hp.n_kv_heads,
                                             hp.dec_n_layers, audio_lm_kv_type(s), "funasr_nano run");
      st != TRANSCRIBE_OK)
    return st;
  const int64_t t_dec = now_us();
  if (session_compute_ctx_reset(s, 16) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "funasr_nano run: ggml_init for compute_ctx failed");
  AudioLmPrefillGraph g = funasr_nano_build_prefill_graph(s->graph_ctx, m.dec, s->kv, T, t_audio, prefix,
                                                          T - prefix - t_audio, s->decoder_flash, !dumps);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st =
          funasr_nano_graph_alloc(s, m, g.graph, audio_lm_prefill_oom("funasr_nano run", T).c_str(), kSitePrefill, T);
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(g.ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio, s->adaptor_out.data(), 0, static_cast<size_t>(t_audio) * hp.llm_dim * sizeof(float));
  audio_lm_upload_causal(g.positions, g.mask, T);
  if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "funasr_nano run: prefill graph compute failed (%d)",
                            static_cast<int>(cs));
  s->kv.n_used = s->kv.n_extra = T;
  if (dumps) {
    for (const auto& [label, t] : g.dumps) dump_tensor(ggml_get_name(t), t, label.c_str());
    dump_tensor("dec.logits_raw.prefill", g.logits, "decoder.logits.prefill");
  }
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<int32_t> tokens{argmax_f32(logits.data(), hp.vocab_size)};

  AudioLmDecodeSpec spec;
  spec.prompt_len = T;
  spec.n_kv = std::min(cap, s->kv.capacity);
  spec.budget = B;
  spec.eos = hp.eos_id;
  spec.flash = s->decoder_flash;
  spec.run_label = "funasr_nano run";
  spec.step_failed = "funasr_nano run: step graph compute failed (%d)";
  spec.truncated =
      "funasr_nano run: output truncated at %d tokens — decode reached the generation budget before end-of-stream; "
      "the transcript may be incomplete.";
  spec.gen8_label = "decoder.logits.gen8";
  spec.alloc = [&](ggml_cgraph* graph) {
    return funasr_nano_graph_alloc(s, m, graph,
                                   "funasr_nano step: decode graph allocation failed — out of memory. Lower "
                                   "transcribe_session_params.n_ctx or shorten the audio.",
                                   kSiteStep, spec.n_kv);
  };
  AudioLmDecodeOutcome outcome;
  const int64_t t_steps = now_us();
  s->steps_us = 0;
  s->steps = 0;
  if (transcribe_status st = audio_lm_decode_greedy(s, m.dec, s->kv, spec, tokens, outcome); st != TRANSCRIBE_OK)
    return st;
  s->steps_us = now_us() - t_steps;
  s->steps = outcome.steps;
  s->text = s->raw_text = tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size()));
  s->decoder_us = now_us() - t_dec;
  s->truncated = outcome.truncated;
  s->repeated = outcome.repeated;
  s->timestamps = 0;
  return audio_lm_single_result(s, static_cast<int64_t>(n) * 1000 / hp.sample_rate);
}

}  // namespace funasr_nano
}  // namespace transcribe
