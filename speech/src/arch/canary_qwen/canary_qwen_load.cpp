// Canary-qwen's keys and their checks, the chat prompt, its tensors and the load with its rewrites.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "audio_lm.h"
#include "canary_qwen.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/causal_lm_names.h"
#include "names/tensor_names.h"
#include "tensor_binder.h"

namespace transcribe {
namespace canary_qwen {

namespace {

constexpr AudioLmDecoderSizeKeys kDecoderSizeKeys{
    Key::CanaryQwenDecoderNLayers, Key::CanaryQwenDecoderHiddenSize, Key::CanaryQwenDecoderIntermediateSize,
    Key::CanaryQwenDecoderNHeads,  Key::CanaryQwenDecoderNKvHeads,   Key::CanaryQwenDecoderHeadDim};

transcribe_status validate(const CanaryQwenHParams& hp) {
  // A zero head count would divide by zero below and make a degenerate cache; refuse it by name.
  if (hp.dec_n_heads <= 0 || hp.n_kv_heads <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: dec.n_heads (%d) and dec.n_kv_heads (%d) must be positive",
                            kFamily, hp.dec_n_heads, hp.n_kv_heads);
  if (hp.dec_n_heads % hp.n_kv_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)",
                            kFamily, hp.dec_n_heads, hp.n_kv_heads);
  if (static_cast<int64_t>(hp.dec_n_heads) * hp.head_dim != hp.hidden_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kFamily,
                            hp.dec_n_heads, hp.head_dim, hp.hidden_size);
  if (hp.output_dim != hp.hidden_size)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream", kFamily,
        hp.output_dim, hp.hidden_size);
  if (hp.audio_locator_id < 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: audio_locator_id must be >= 0", kFamily);
  // The locator stands in the prompt, whose ids index the token embedding.
  if (hp.audio_locator_id >= hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: audio_locator_id %d outside the vocabulary (%d)", kFamily,
                            hp.audio_locator_id, hp.vocab_size);
  if (hp.subsampling_factor != 8 || hp.num_mels != 128)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)",
                            kFamily, hp.subsampling_factor, hp.num_mels);
  return TRANSCRIBE_OK;
}

// The same-shape F32 copies of `list` on the primary backend; the slots then refer to the copies.
transcribe_status promote_f32(const BackendSet& backends, const std::vector<ggml_tensor**>& list, ggml_type from,
                              const char* alloc_error, const char* no_trait, const char* done, DerivedTensors& out) {
  if (list.empty() || backends.primary == nullptr) return TRANSCRIBE_OK;
  ggml_init_params ip{};
  ip.mem_size = list.size() * ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  out.ctx = ggml_init(ip);
  if (out.ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<ggml_tensor*> made;
  for (ggml_tensor** slot : list) {
    ggml_tensor* t = ggml_new_tensor(out.ctx, GGML_TYPE_F32, ggml_n_dims(*slot), (*slot)->ne);
    if (t == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_set_name(t, ggml_get_name(*slot));
    made.push_back(t);
  }
  out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backends.primary);
  if (out.buffer == nullptr) return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", alloc_error);
  ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const auto* traits = ggml_get_type_traits(from);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(kLogWarn, "%s", no_trait);
    out.release();
    return TRANSCRIBE_OK;
  }
  std::vector<uint8_t> raw;
  std::vector<float> values;
  for (size_t i = 0; i < list.size(); ++i) {
    ggml_tensor* src = *list[i];
    raw.resize(ggml_nbytes(src));
    ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
    values.resize(static_cast<size_t>(ggml_nelements(src)));
    traits->to_float(raw.data(), values.data(), ggml_nelements(src));
    ggml_backend_tensor_set(made[i], values.data(), 0, values.size() * sizeof(float));
    *list[i] = made[i];
  }
  log_printf(kLogInfo, done, list.size());
  return TRANSCRIBE_OK;
}

// On the CPU the encoder graph widens the point-wise kernels itself, so only the small depthwise kernels get
// copies there.
transcribe_status promote_conv_f16(CanaryQwenModel& m) {
  const bool widened = m.weights.backends.primary_kind == kDeviceCpu;
  std::vector<ggml_tensor**> list;
  for (EncDecEncoderBlock& b : m.w.enc) {
    if (b.depthwise_w->type == GGML_TYPE_F16) list.push_back(&b.depthwise_w);
    if (widened) continue;
    for (ggml_tensor** slot : {&b.pointwise1_w, &b.pointwise2_w})
      if ((*slot)->type == GGML_TYPE_F16) list.push_back(slot);
  }
  return promote_f32(m.weights.backends, list, GGML_TYPE_F16,
                     "canary_qwen: conv F16->F32 promotion buffer alloc failed",
                     "canary_qwen: no f16 to_float trait — skipping conv promotion",
                     "canary_qwen: promoted %zu F16 conv weights to F32", m.conv_f32);
}

// BF16 products are slow on the CPU backend; elsewhere the device handles them.
transcribe_status promote_linear_bf16(CanaryQwenModel& m) {
  if (m.weights.backends.primary_kind != kDeviceCpu) return TRANSCRIBE_OK;
  std::vector<ggml_tensor**> all{&m.w.pre.out.w};
  for (EncDecEncoderBlock& b : m.w.enc)
    all.insert(all.end(), {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.linear_q_w, &b.linear_k_w, &b.linear_v_w,
                           &b.linear_out_w, &b.linear_pos_w, &b.ff2_linear1_w, &b.ff2_linear2_w});
  all.push_back(&m.w.proj_w);
  all.push_back(&m.w.token_embd);
  for (CanaryQwenDecoderBlock& b : m.w.dec) all.insert(all.end(), {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down});
  std::vector<ggml_tensor**> list;
  for (ggml_tensor** slot : all)
    if (*slot != nullptr && (*slot)->type == GGML_TYPE_BF16) list.push_back(slot);
  return promote_f32(m.weights.backends, list, GGML_TYPE_BF16,
                     "canary_qwen: BF16→F32 linear promotion buffer alloc failed",
                     "canary_qwen: no bf16 to_float trait — skipping linear promotion",
                     "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend", m.linear_f32);
}

// The advertised longest audio and the decoder figures of a run. Both hold back a fixed prompt allowance, not the
// tokenized prompt, so the figure does not move with the chat template; the run checks the real prompt.
void set_context_figures(CanaryQwenModel& m) {
  const CanaryQwenHParams& hp = m.hp;
  const int64_t S = hp.subsampling_factor, hop = hp.hop_length, sr = hp.sample_rate;
  if (S < 1 || hop < 1 || sr < 1 || hp.max_position_embeddings < 1) return;
  const int64_t audio_tokens = hp.max_position_embeddings - kPromptAllowance - kOutputReserve;
  if (audio_tokens > 0) m.caps.max_audio_ms = audio_tokens * S * hop * 1000 / sr;
  m.decoder_budget =
      audio_lm_budget(hp.max_position_embeddings, kPromptAllowance, kOutputReserve,
                      static_cast<double>(hop) * static_cast<double>(S) * 1000.0 / static_cast<double>(sr), hp.head_dim,
                      hp.n_kv_heads, hp.dec_n_layers);
}

}  // namespace

CausalLmLayer canary_qwen_layer(const CanaryQwenDecoderBlock& b) { return audio_lm_causal_layer(b); }

CausalLmHParams canary_qwen_attn(const CanaryQwenHParams& hp) { return audio_lm_block_hparams(audio_lm_geometry(hp)); }

transcribe_status canary_qwen_read_hparams(const gguf_context* g, CanaryQwenHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::CanaryQwenEncoderNLayers, &hp.n_layers},
                                               {Key::CanaryQwenEncoderDModel, &hp.d_model},
                                               {Key::CanaryQwenEncoderNHeads, &hp.n_heads},
                                               {Key::CanaryQwenEncoderDFf, &hp.d_ff},
                                               {Key::CanaryQwenEncoderConvKernel, &hp.conv_kernel},
                                               {Key::CanaryQwenEncoderSubsamplingFactor, &hp.subsampling_factor},
                                               {Key::CanaryQwenEncoderSubsamplingChannels, &hp.subsampling_channels},
                                               {Key::CanaryQwenEncoderPosEmbMaxLen, &hp.pos_emb_max_len}});
      st != TRANSCRIBE_OK)
    return st;
  // Absent or of another type, the width is taken from the decoder below.
  uint32_t output_dim = 0;
  (void)gguf_try_u32(g, Key::CanaryQwenPerceptionOutputDim, output_dim);
  hp.output_dim = static_cast<int32_t>(output_dim);
  if (gguf_try_int(g, Key::CanaryQwenPerceptionAudioLocatorId, hp.audio_locator_id) != kProbeRead) {
    hp.audio_locator_id = -1;
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: missing or invalid %s", kFamily,
                            key_name(Key::CanaryQwenPerceptionAudioLocatorId));
  }
  if (transcribe_status st =
          gguf_read_all(g, kFamily,
                        {KeyRead::rows(audio_lm_decoder_size_rows(kDecoderSizeKeys, hp)),
                         {Key::CanaryQwenDecoderMaxPositionEmbeddings, &hp.max_position_embeddings},
                         {Key::CanaryQwenDecoderVocabSize, &hp.vocab_size},
                         {Key::CanaryQwenDecoderRmsNormEps, &hp.rms_norm_eps},
                         {Key::CanaryQwenDecoderRopeTheta, &hp.rope_theta},
                         KeyRead::optional(Key::CanaryQwenDecoderTieWordEmbeddings, &hp.tie_word_embeddings, 1),
                         {Key::FrontendSampleRate, &hp.sample_rate},
                         {Key::FrontendNumMels, &hp.num_mels},
                         {Key::FrontendNFft, &hp.n_fft},
                         {Key::FrontendWinLength, &hp.win_length},
                         {Key::FrontendHopLength, &hp.hop_length},
                         {Key::FrontendPreEmphasis, &hp.pre_emphasis},
                         {Key::FrontendFMin, &hp.f_min},
                         {Key::FrontendFMax, &hp.f_max},
                         {Key::FrontendPadMode, &hp.pad_mode},
                         {Key::FrontendNormalize, &hp.normalize}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (hp.output_dim == 0) hp.output_dim = hp.hidden_size;
  return validate(hp);
}

transcribe_status canary_qwen_tokenize_prompt(CanaryQwenModel& m) {
  if (!tokenizer_can_encode(m.tok))
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time");
  std::vector<int32_t> ids;
  m.prefix = {m.im_start_id};
  if (transcribe_status st = m.tok.encode("user\nTranscribe the following: ", ids); st != TRANSCRIBE_OK) {
    log_printf(kLogError, "canary_qwen: prefix BPE encode failed");
    return st;
  }
  m.prefix.insert(m.prefix.end(), ids.begin(), ids.end());
  m.suffix = {m.im_end_id};
  if (transcribe_status st = m.tok.encode("\n", ids); st != TRANSCRIBE_OK) return st;
  m.suffix.insert(m.suffix.end(), ids.begin(), ids.end());
  m.suffix.push_back(m.im_start_id);
  if (transcribe_status st = m.tok.encode("assistant\n", ids); st != TRANSCRIBE_OK) return st;
  m.suffix.insert(m.suffix.end(), ids.begin(), ids.end());
  return TRANSCRIBE_OK;
}

transcribe_status canary_qwen_bind_weights(ggml_context* weights, const CanaryQwenHParams& hp, CanaryQwenWeights& w) {
  if (transcribe_status st = encdec_encoder_bind(weights, hp, kFamily, w.pre, w.enc); st != TRANSCRIBE_OK) return st;
  w.dec.assign(static_cast<size_t>(hp.dec_n_layers), CanaryQwenDecoderBlock{});
  const std::vector<ggml_type>& matrix = weights_matrix_types();
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const int64_t D = hp.d_model, P = hp.output_dim, Hd = hp.hidden_size, V = hp.vocab_size;
  namespace c = causal_lm_names;
  TensorBinder need{weights, kFamily};
  need(w.proj_w, encdec_names::kEncProjW, matrix, {D, P});
  need(w.proj_b, encdec_names::kEncProjB, f32, {P});
  need(w.token_embd, c::kTokenEmbd, matrix, {Hd, V});
  need(w.output_norm, c::kOutputNorm, f32, {Hd});
  for (size_t i = 0; i < w.dec.size() && need.ok; ++i)
    need.ok = audio_lm_bind_layer_record(weights, c::kLayers, static_cast<int32_t>(i), audio_lm_geometry(hp),
                                         hp.intermediate_size, matrix, kFamily, w.dec[i]) == TRANSCRIBE_OK;
  return need.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

CanaryQwenModel::~CanaryQwenModel() {
  folded.release();
  conv_f32.release();
  linear_f32.release();
  // A packed tensor may share the weights' buffer: it goes before them.
  gate_up_storage_free(gate_up);
  if (frontend_built) mel_frontend_destroy(frontend);
}

transcribe_status canary_qwen_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<CanaryQwenModel> m;
  if (transcribe_status st =
          model_open_load(lc, kCanaryQwenArch, "canary-qwen-2.5b", out, t0, m, &CanaryQwenModel::tok);
      st != TRANSCRIBE_OK)
    return st;
  CanaryQwenHParams& hp = m->hp;
  if (transcribe_status st = canary_qwen_read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;

  if (transcribe_status st =
          audio_lm_tokenizer_ids(m->tok, kFamily, hp.vocab_size, true, hp.tokenizer_vocab, hp.bos_id, hp.eos_id);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = audio_lm_piece_ids(m->tok, kFamily, "chat-template piece",
                                                {{"<|im_start|>", &m->im_start_id},
                                                 {"<|im_end|>", &m->im_end_id},
                                                 {"user", &m->user_id},
                                                 {"assistant", &m->assistant_id}});
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = canary_qwen_tokenize_prompt(*m); st != TRANSCRIBE_OK) return st;
  set_context_figures(*m);

  if (transcribe_status st = encdec_frontend_from(lc, hp, kFamily, m->frontend); st != TRANSCRIBE_OK) return st;
  m->frontend_built = true;

  if (transcribe_status st = model_weights_load(lc, params, kFamily, *m, m->weights,
                                                [&] { return canary_qwen_bind_weights(m->weights.ctx, hp, m->w); });
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = conformer_fold_batch_norm(m->w.enc, m->weights.backends, m->folded); st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = promote_conv_f16(*m); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = promote_linear_bf16(*m); st != TRANSCRIBE_OK) return st;
  std::vector<GateUpEntry> entries;
  for (CanaryQwenDecoderBlock& b : m->w.dec) entries.push_back({b.gate, b.up, &b.gate_up});
  if (transcribe_status st =
          pack_gate_up(m->weights.backends.primary, hp.hidden_size, hp.intermediate_size, entries, m->gate_up, kFamily);
      st != TRANSCRIBE_OK) {
    gate_up_storage_free(m->gate_up);
    return st;
  }
  return model_finish_load(std::move(m), t0, out);
}

}  // namespace canary_qwen
}  // namespace transcribe
