// The cohere_asr family: keys and checks, tensors, the load-time rewrites, the encoder graph, sessions, runs
// and the registry record.
#include "arch/cohere/cohere.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "core.h"
#include "dump.h"
#include "gguf_keys.h"
#include "tensor_binder.h"
#include "names/cohere_names.h"

namespace transcribe {
namespace cohere {

namespace {

constexpr ConformerEncoderKeys kEncoderKeys{Key::CohereEncoderNLayers,
                                            Key::CohereEncoderDModel,
                                            Key::CohereEncoderNHeads,
                                            Key::CohereEncoderDFf,
                                            Key::CohereEncoderConvKernel,
                                            Key::CohereEncoderSubsamplingFactor,
                                            Key::CohereEncoderSubsamplingChannels,
                                            Key::CohereEncoderPosEmbMaxLen,
                                            Key::CohereEncoderUseBias,
                                            1};

constexpr EncDecSites kSites{753, 960, 997, 1166, 1285, 1417, 1650, 1707};

transcribe_status validate(const CohereHParams& hp) {
  if (transcribe_status st = encdec_check_encoder(hp, kFamily); st != TRANSCRIBE_OK) return st;
  if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_n_heads <= 0 || hp.dec_inner <= 0 || hp.max_seq_len <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "cohere: decoder hparams must be positive");
  if (hp.dec_hidden % hp.dec_n_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "cohere: decoder hidden (%d) not divisible by n_heads (%d)",
                            hp.dec_hidden, hp.dec_n_heads);
  if (transcribe_status st = encdec_check_activation(hp.activation, kFamily); st != TRANSCRIBE_OK) return st;
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "cohere: frontend dimensions must be positive");
  if (hp.win_length > hp.n_fft)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length,
                            hp.n_fft);
  if (!(hp.f_min >= 0.0f) || !(hp.f_min < hp.f_max))
    return log_error_status(TRANSCRIBE_ERR_GGUF, "cohere: frontend mel band invalid: f_min=%f f_max=%f",
                            static_cast<double>(hp.f_min), static_cast<double>(hp.f_max));
  if (hp.fe_type != "mel")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "cohere: unsupported frontend type \"%s\" (only \"mel\")",
                            hp.fe_type.c_str());
  if (hp.window != "hann")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                            hp.window.c_str());
  if (hp.normalize != "per_feature")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                            hp.normalize.c_str());
  if ((hp.n_fft & (hp.n_fft - 1)) != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
        hp.pad_mode.c_str());
  return TRANSCRIBE_OK;
}

const EncDecTexts kTexts{
    .no_frontend = "cohere run: model has no MelFrontend (load skipped?)",
    .encoder_ctx = "cohere run: ggml_init for compute_ctx failed — out of memory.",
    .encoder_ctx_batch = "cohere encode_one_to_host: ggml_init failed — out of memory.",
    .encoder_compute = "cohere run: encoder graph compute failed (%d)",
    .step_ctx = "cohere run: new_compute_ctx failed (step) — out of memory.",
    .step_compute_fixed = "cohere run: step compute failed (%d, n_past=%d)",
    .cache_full_each = nullptr,
    .cache_full_fixed = nullptr,
    .kv_alloc =
        "cohere run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
        "shorten the audio.",
    .cross_ctx = "cohere run: ggml_init for cross_kv failed — out of memory.",
    .cross_alloc = "cohere run: cross_kv graph allocation failed — out of memory.",
    .prompt_ctx = "cohere run: ggml_init for decoder prompt failed — out of memory.",
    .prompt_alloc = "cohere run: decoder prompt graph allocation failed — out of memory.",
    .truncated =
        "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
        "transcript may be incomplete.",
    .batch_kv_alloc = "cohere run_batch: batched KV cache allocation failed — out of memory.",
    .batch_cross_ctx = "cohere run_batch: ggml_init for cross_kv failed — out of memory.",
    .batch_cross_alloc = "cohere run_batch: cross_kv graph allocation failed — out of memory.",
};

EncDecFamily family_of(const CohereModel& m) {
  EncDecFamily f = encdec_family_of(m, kFamily, kTexts, kSites, m.hp.dec_hidden, m.hp.max_seq_len);
  f.dims.log_softmax = m.hp.log_softmax != 0;
  f.dims.taps = DecoderTaps::Blocks;
  f.filter_special = false;
  f.times_for_refused = true;
  f.build_encoder = encdec_encoder_of(m, cohere_build_encoder_graph);
  auto language = [](const transcribe_run_params& p) { return std::string(p.language != nullptr ? p.language : "en"); };
  f.build_prompt = [&m, language](CohereSession*, const transcribe_run_params& p, std::vector<int32_t>& prompt,
                                  std::vector<int32_t>&) { return cohere_prompt(m, language(p), false, prompt); };
  // The batched path logs an unknown piece as the single run does, so both paths explain a refusal.
  f.build_batch_prompt = [&m, language](const transcribe_run_params& p, std::vector<int32_t>& prompt) {
    return cohere_prompt(m, language(p), false, prompt);
  };
  return f;
}

}  // namespace

transcribe_status cohere_read_hparams(const gguf_context* g, CohereHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = gguf_require_conformer(g, kFamily, kEncoderKeys, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::CohereDecoderNLayers, &hp.dec_n_layers},
                                               {Key::CohereDecoderHiddenSize, &hp.dec_hidden},
                                               {Key::CohereDecoderNHeads, &hp.dec_n_heads},
                                               {Key::CohereDecoderInnerSize, &hp.dec_inner},
                                               {Key::CohereDecoderMaxSeqLen, &hp.max_seq_len},
                                               {Key::CohereDecoderActivation, &hp.activation},
                                               {Key::CohereDecoderStartTokenId, &hp.decoder_start_token_id}});
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gguf_optional_bool(g, Key::CohereHeadLogSoftmax, kFamily, 1, hp.log_softmax); st != 0)
    return st;
  if (transcribe_status st = gguf_optional_bool(g, Key::CohereHeadTiedWeights, kFamily, 1, hp.tied_weights); st != 0)
    return st;
  if (transcribe_status st = gguf_require_mel_frontend(g, kFamily, hp.fe_type, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_optional_string(g, Key::FrontendPadMode, kFamily, "reflect", hp.pad_mode); st != 0)
    return st;
  return validate(hp);
}

transcribe_status cohere_bind_weights(ggml_context* weights, const CohereHParams& hp, CohereWeights& w) {
  if (transcribe_status st = encdec_encoder_bind(weights, hp, kFamily, w.pre, w.enc); st != TRANSCRIBE_OK) return st;
  const std::vector<ggml_type>& matrix = weights_matrix_types();
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const int64_t D = hp.d_model, Hd = hp.dec_hidden, I = hp.dec_inner, L = hp.max_seq_len;
  TensorBinder need{weights, kFamily};
  need(w.enc_dec_proj_w, cohere_names::kEncDecProjW, matrix, {D, Hd});
  need(w.enc_dec_proj_b, cohere_names::kEncDecProjB, f32, {Hd});
  if (!need.ok) return TRANSCRIBE_ERR_GGUF;
  EncDecDecoderWeights& dec = w.dec;
  dec.token_emb = ggml_get_tensor(weights, encdec_names::kTokenEmbW);
  if (dec.token_emb == nullptr)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "cohere: missing tensor \"%s\"", encdec_names::kTokenEmbW);
  if (dec.token_emb->ne[0] != Hd)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "cohere: %s ne[0]=%lld, expected %lld", encdec_names::kTokenEmbW,
                            static_cast<long long>(dec.token_emb->ne[0]), static_cast<long long>(Hd));
  const int64_t V = dec.token_emb->ne[1];
  dec.head_w = dec.token_emb;
  need.ok = encdec_decoder_bind(weights, cohere_names::kLayers, cohere_names::kFinalNorm, Hd, I, L, hp.dec_n_layers,
                                kFamily, dec);
  need(dec.head_b, cohere_names::kHeadB, f32, {V});
  return need.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status cohere_fuse_pos_bias(CohereModel& m) {
  std::vector<CohereEncoderBlock>& blocks = m.w.enc;
  if (blocks.empty()) return TRANSCRIBE_OK;
  ggml_init_params ip{};
  ip.mem_size = 2 * blocks.size() * ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  m.fused.ctx = ggml_init(ip);
  if (m.fused.ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<std::pair<ggml_tensor*, ggml_tensor*>> made;
  for (CohereEncoderBlock& b : blocks) {
    ggml_tensor* u = ggml_dup_tensor(m.fused.ctx, b.pos_bias_u);
    ggml_tensor* v = ggml_dup_tensor(m.fused.ctx, b.pos_bias_v);
    ggml_set_name(u, ggml_get_name(b.pos_bias_u));
    ggml_set_name(v, ggml_get_name(b.pos_bias_v));
    made.emplace_back(u, v);
  }
  m.fused.buffer = ggml_backend_alloc_ctx_tensors(m.fused.ctx, m.weights.backends.primary);
  if (m.fused.buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_buffer_set_usage(m.fused.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const auto n = static_cast<size_t>(m.hp.d_model);
  std::vector<float> q(n), u(n), v(n);
  for (size_t i = 0; i < blocks.size(); ++i) {
    CohereEncoderBlock& b = blocks[i];
    ggml_backend_tensor_get(b.linear_q_b, q.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(b.pos_bias_u, u.data(), 0, n * sizeof(float));
    ggml_backend_tensor_get(b.pos_bias_v, v.data(), 0, n * sizeof(float));
    for (size_t k = 0; k < n; ++k) {
      u[k] += q[k];
      v[k] += q[k];
    }
    ggml_backend_tensor_set(made[i].first, u.data(), 0, n * sizeof(float));
    ggml_backend_tensor_set(made[i].second, v.data(), 0, n * sizeof(float));
    b.pos_bias_u = made[i].first;
    b.pos_bias_v = made[i].second;
    b.linear_q_b = nullptr;
  }
  log_printf(kLogInfo, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", blocks.size());
  return TRANSCRIBE_OK;
}

CohereModel::~CohereModel() { fused.release(); }

transcribe_status cohere_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<CohereModel> m;
  if (transcribe_status st = model_open_load(lc, kCohereArch, "cohere-asr", out, t0, m, &CohereModel::tok);
      st != TRANSCRIBE_OK)
    return st;
  CohereHParams& hp = m->hp;
  if (transcribe_status st = cohere_read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  // Validated above: the framing is positive, so every figure is set.
  encdec_context_figures(*m, hp.max_seq_len, 10, hp.dec_hidden);
  hp.vocab_size = static_cast<int32_t>(m->tok.tokens.size());
  hp.bos_id = m->tok.bos_token_id;
  hp.eos_id = m->tok.eos_token_id;
  if (hp.eos_id < 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
  if (transcribe_status st =
          encdec_load_weights(lc, params, kFamily, *m, [&] { return cohere_bind_weights(m->weights.ctx, hp, m->w); });
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = cohere_fuse_pos_bias(*m); st != TRANSCRIBE_OK) return st;
  return model_finish_load(std::move(m), t0, out);
}

transcribe_status cohere_prompt(const CohereModel& m, const std::string& language, bool quiet,
                                std::vector<int32_t>& out) {
  const std::string lang = "<|" + language + "|>";
  const std::string pieces[] = {
      "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
      "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
  out.clear();
  for (const std::string& p : pieces) {
    const int32_t id = tokenizer_token_id(m.tok, p);
    if (id < 0) {
      if (!quiet) log_printf(kLogError, "cohere run: unknown prompt token '%s'", p.c_str());
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
    out.push_back(id);
  }
  return TRANSCRIBE_OK;
}

EncoderPass cohere_build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                       int32_t n_mel_frames, int32_t kv_request, bool flash, const char* backend_name) {
  const std::string name = backend_name != nullptr ? backend_name : "";
  const bool dw_default = name.find("Vulkan") != std::string::npos || name.find("CUDA") != std::string::npos;
  const bool dw = env_flag_either("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", dw_default);
  ConformerStackOptions o = encdec_stack_options(backend_name, kv_request, flash, kFamily);
  o.conv.b[1] = 1;
  o.conv.b[2] = o.conv.b[3] = dw ? 1 : 0;
  o.mid_index = hp.n_layers / 2 - 1 >= 1 ? hp.n_layers / 2 - 1 : -1;
  ConformerStackGraph st =
      encdec_encoder_graph(ctx, w.pre, w.enc, encdec_encoder_dims(hp), o, n_mel_frames, " (only 8/128 implemented)");
  if (st.out == nullptr) return {};
  EncoderPass g = encdec_pass_of(st);
  if (st.block0 != nullptr) g.dumps.push_back({"enc.block.0.out", {"encoder.block0.out", st.block0}});
  char tap[48];
  if (st.mid != nullptr) {
    std::snprintf(tap, sizeof tap, "enc.block.%d.out", st.mid_index);
    g.dumps.push_back({tap, {"encoder.block_mid.out", st.mid}});
  }
  if (st.last != nullptr) {
    std::snprintf(tap, sizeof tap, "enc.block.%d.out", st.last_index);
    g.dumps.push_back({tap, {"encoder.block_last.out", st.last}});
  }
  ggml_tensor* x = encdec_pass_tap(g, st.out, "enc.final", "encoder.final");
  return encdec_pass_finish(ctx, std::move(g), linear(ctx, x, {w.enc_dec_proj_w, w.enc_dec_proj_b}), "enc_dec_proj.out",
                            "encoder.enc_dec_proj", kFamily);
}

transcribe_status cohere_init_context(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out) {
  return encdec_init_context<CohereModel, CohereSession>(kCohereArch, model, params, out);
}

transcribe_status cohere_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p) {
  return encdec_run_of<CohereModel, CohereSession>(kCohereArch, family_of, s, pcm, n, p);
}

transcribe_status cohere_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                   const transcribe_run_params& p) {
  return encdec_run_batch_of<CohereModel, CohereSession>(kCohereArch, family_of, s, pcm, n, count, p);
}

}  // namespace cohere

const ArchOps kCohereArch{
    .name = "cohere_asr",
    .load = cohere::cohere_load,
    .init_context = cohere::cohere_init_context,
    .run = cohere::cohere_run,
    .run_batch = cohere::cohere_run_batch,
};

}  // namespace transcribe
