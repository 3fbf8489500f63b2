// funasr_nano's keys and their checks, its tensors, the chat pieces, the load and the session.
#include <cstdio>
#include <memory>

#include "encdec/encdec.h"
#include "conformer.h"
#include "core.h"
#include "funasr_nano.h"
#include "gguf_keys.h"
#include "names/causal_lm_names.h"
#include "names/funasr_nano_names.h"
#include "tensor_binder.h"

namespace transcribe {
namespace funasr_nano {

namespace {

constexpr AudioLmDecoderSizeKeys kDecoderSizeKeys{
    Key::FunasrNanoDecoderNLayers, Key::FunasrNanoDecoderHiddenSize, Key::FunasrNanoDecoderIntermediateSize,
    Key::FunasrNanoDecoderNHeads,  Key::FunasrNanoDecoderNKvHeads,   Key::FunasrNanoDecoderHeadDim};

transcribe_status validate(const FunAsrNanoHParams& hp) {
  if (transcribe_status st = sanm_check_encoder_hparams(kFamily, hp); st != TRANSCRIBE_OK) return st;
  if (int64_t{hp.d_input} != int64_t{hp.num_mels} * hp.lfr_m)
    return log_gguf_error("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %d", hp.d_input,
                          hp.num_mels, hp.lfr_m, static_cast<int>(int64_t{hp.num_mels} * hp.lfr_m));
  if (hp.attention_type != "sanm")
    return log_gguf_error("funasr_nano: unsupported encoder attention type \"%s\"", hp.attention_type.c_str());
  if (hp.ad_n_heads < 1 || hp.ad_d_head < 1 || int64_t{hp.llm_dim} != int64_t{hp.ad_n_heads} * hp.ad_d_head)
    return log_gguf_error("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.llm_dim, hp.ad_n_heads,
                          hp.ad_d_head);
  if (hp.ad_activation != "relu")
    return log_gguf_error("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                          hp.ad_activation.c_str());
  if (hp.dec_n_layers < 1 || hp.hidden_size < 1 || hp.dec_n_heads < 1 || hp.n_kv_heads < 1 || hp.head_dim < 1 ||
      hp.intermediate_size < 1)
    return log_gguf_error("funasr_nano: decoder hparams must be positive");
  if (hp.dec_n_heads % hp.n_kv_heads != 0)
    return log_gguf_error("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                          hp.n_kv_heads);
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
    return log_gguf_error("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_hidden_act.c_str());
  if (hp.tie_word_embeddings == 0)
    return log_gguf_error(
        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
        "lm_head)");
  if (hp.llm_dim != hp.hidden_size)
    return log_gguf_error("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.llm_dim, hp.hidden_size);
  if (hp.fe_type != "kaldi_fbank_lfr")
    return log_gguf_error("funasr_nano: unsupported frontend type \"%s\"", hp.fe_type.c_str());
  if (hp.window != "hamming")
    return log_gguf_error("funasr_nano: unsupported frontend window \"%s\"", hp.window.c_str());
  if (hp.normalize != "none")
    return log_gguf_error(
        "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at "
        "convert)",
        hp.normalize.c_str());
  if (hp.fbank_style != "kaldi_htk")
    return log_gguf_error("funasr_nano: unsupported fbank_style \"%s\"", hp.fbank_style.c_str());
  // The adaptor reads the encoder's output rows: another width would read past them.
  if (hp.ad_encoder_dim != hp.d_model)
    return log_gguf_error("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)", hp.ad_encoder_dim,
                          hp.d_model);
  // The file carries no statistics to normalise with.
  if (hp.apply_cmvn != 0)
    return log_gguf_error("funasr_nano: stt.frontend.apply_cmvn is set but the file has no CMVN statistics");
  if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.win_length < 1 || hp.hop_length < 1 || hp.lfr_m < 1 || hp.lfr_n < 1)
    return log_gguf_error("funasr_nano: frontend dimensions must be positive");
  if (transcribe_status st = kaldi_fbank_check_sizes("funasr_nano", hp.num_mels, hp.win_length); st != TRANSCRIBE_OK)
    return st;
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status funasr_nano_read_hparams(const gguf_context* g, FunAsrNanoHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = sanm_read_encoder_hparams(
          g, kFamily,
          {Key::FunasrNanoEncoderNBlocks, Key::FunasrNanoEncoderTpBlocks, Key::FunasrNanoEncoderDModel,
           Key::FunasrNanoEncoderDInput, Key::FunasrNanoEncoderNHeads, Key::FunasrNanoEncoderDFf,
           Key::FunasrNanoEncoderKernelSize, Key::FunasrNanoEncoderSanmShift, Key::FunasrNanoEncoderAttentionType,
           Key::FunasrNanoEncoderNormalizeBefore},
          hp);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st =
          gguf_read_all(g, kFamily,
                        {{Key::FunasrNanoAdaptorNBlocks, &hp.ad_n_blocks},
                         {Key::FunasrNanoAdaptorEncoderDim, &hp.ad_encoder_dim},
                         {Key::FunasrNanoAdaptorLlmDim, &hp.llm_dim},
                         {Key::FunasrNanoAdaptorPreFfnDim, &hp.pre_ffn_dim},
                         {Key::FunasrNanoAdaptorBlockFfnDim, &hp.block_ffn_dim},
                         {Key::FunasrNanoAdaptorNHeads, &hp.ad_n_heads},
                         {Key::FunasrNanoAdaptorDHead, &hp.ad_d_head},
                         {Key::FunasrNanoAdaptorLayerNormEps, &hp.ad_eps},
                         {Key::FunasrNanoAdaptorActivation, &hp.ad_activation},
                         {Key::FunasrNanoAdaptorDownsampleRate, &hp.downsample_rate},
                         KeyRead::optional(Key::FunasrNanoAdaptorUseLowFrameRate, &hp.use_low_frame_rate, 1),
                         KeyRead::rows(audio_lm_decoder_size_rows(kDecoderSizeKeys, hp)),
                         {Key::FunasrNanoDecoderVocabSize, &hp.vocab_size},
                         {Key::FunasrNanoDecoderMaxPositionEmbeddings, &hp.max_position_embeddings},
                         {Key::FunasrNanoDecoderRmsNormEps, &hp.rms_norm_eps},
                         {Key::FunasrNanoDecoderRopeTheta, &hp.rope_theta},
                         KeyRead::optional(Key::FunasrNanoDecoderTieWordEmbeddings, &hp.tie_word_embeddings, 1),
                         {Key::FunasrNanoDecoderActivation, &hp.dec_hidden_act}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = sanm_read_lfr_frontend(g, kFamily, hp.fe_type, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_read_all(g, kFamily, {KeyRead::optional(Key::FrontendApplyCmvn, &hp.apply_cmvn, 0)});
      st != TRANSCRIBE_OK)
    return st;
  return validate(hp);
}

transcribe_status funasr_nano_bind_weights(ggml_context* weights, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type>& mat = weights_matrix_types();
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  TensorBinder need{weights, kFamily};
  const int64_t L = hp.llm_dim, H = hp.hidden_size;
  if (transcribe_status st = bind_sanm_stack_weights(weights, hp.n_blocks, hp.tp_blocks, hp.d_input, hp.d_model,
                                                     hp.d_ff, hp.kernel_size, kFamily, w.encoder);
      st != TRANSCRIBE_OK)
    return st;
  namespace c = causal_lm_names;
  namespace f = funasr_nano_names;
  need(w.linear1_w, f::kLinear1W, mat, {hp.ad_encoder_dim, hp.pre_ffn_dim});
  need(w.linear1_b, f::kLinear1B, f32, {hp.pre_ffn_dim});
  need(w.linear2_w, f::kLinear2W, mat, {hp.pre_ffn_dim, L});
  need(w.linear2_b, f::kLinear2B, f32, {L});
  w.adaptor.assign(static_cast<size_t>(hp.ad_n_blocks), {});
  for (size_t i = 0; i < w.adaptor.size() && need.ok; ++i)
    need.ok = audio_lm_bind_encoder_block(weights, f::kAdaptorBlocks, static_cast<int32_t>(i), L, hp.block_ffn_dim, mat,
                                          kFamily, w.adaptor[i]);
  if (!need.ok) return TRANSCRIBE_ERR_GGUF;
  w.token_embd = ggml_get_tensor(weights, c::kTokenEmbd);
  if (w.token_embd == nullptr) return log_gguf_error("funasr_nano: missing tensor \"%s\"", c::kTokenEmbd);
  if (w.token_embd->ne[0] != H)
    return log_gguf_error("funasr_nano: %s ne[0]=%lld, expected %lld", c::kTokenEmbd,
                          static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(H));
  if (w.token_embd->ne[1] != hp.vocab_size || w.token_embd->ne[2] != 1 || w.token_embd->ne[3] != 1)
    return log_gguf_error("funasr_nano: %s ne[1]=%lld, expected %lld", c::kTokenEmbd,
                          static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(hp.vocab_size));
  return audio_lm_bind_decoder_stack(need, f::kLayers, hp, mat, w);
}

FunAsrNanoModel::~FunAsrNanoModel() { gate_up_storage_free(gate_up); }

transcribe_status funasr_nano_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<FunAsrNanoModel> m;
  if (transcribe_status st = model_open_load(lc, kFunAsrNanoArch, kDefaultVariant, out, t0, m, &FunAsrNanoModel::tok,
                                             [](FunAsrNanoModel& x) { x.features |= 0xa8; });
      st != TRANSCRIBE_OK)
    return st;
  gguf_optional_string(lc.gguf, Key::TokenizerChatTemplate, kFamily, "", m->chat_template);
  if (transcribe_status st = audio_lm_chat_ids(m->tok, kFamily, m->chat); st != TRANSCRIBE_OK) return st;
  FunAsrNanoHParams& hp = m->hp;
  if (transcribe_status st = funasr_nano_read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  const int64_t rate = hp.sample_rate, hop = hp.hop_length, lfr_n = hp.lfr_n, P = hp.max_position_embeddings;
  const int64_t group = hp.use_low_frame_rate != 0 ? kLowFrameRateGroup : 1;
  if (P > 0 && hop > 0 && rate > 0 && lfr_n > 0) {
    if (P > kPromptAllowance + kReserve)
      m->caps.max_audio_ms = (P - kPromptAllowance - kReserve) * lfr_n * group * hop * 1000 / rate;
    m->decoder_budget = audio_lm_budget(hp.max_position_embeddings, kPromptAllowance, kReserve,
                                        static_cast<double>(lfr_n * group * hop) * 1000.0 / static_cast<double>(rate),
                                        hp.head_dim, hp.n_kv_heads, hp.dec_n_layers);
  }
  if (transcribe_status st =
          audio_lm_tokenizer_ids(m->tok, kFamily, hp.vocab_size, true, hp.tokenizer_vocab, hp.bos_id, hp.eos_id);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = audio_lm_load_tensors(
          lc, params, kFamily, *m, &m->weights.ctx, m->weights.backends, m->weights.store, m->gate_up,
          [&] { return funasr_nano_bind_weights(m->weights.ctx, hp, m->w); }, m->w.dec, hp.hidden_size,
          hp.intermediate_size);
      st != TRANSCRIBE_OK)
    return st;
  m->frontend = kaldi_fbank_frontend_init(kaldi_fbank_config_of(hp));
  audio_lm_decoder_bind(m->dec, m->w.dec, m->w.token_embd, nullptr, m->w.output_norm, audio_lm_geometry(hp), kFamily);
  m->dec.audio_name = "dec.audio_in";
  m->dec.spliced_name = "dec.inputs_embeds.with_audio";
  m->dec.prefill_logits_name = "dec.logits_raw.prefill";
  return model_finish_load(std::move(m), t0, out);
}

transcribe_status funasr_nano_init_context(transcribe_model* model, const transcribe_session_params* params,
                                           transcribe_session** out) {
  return audio_lm_init_context<FunAsrNanoSession, FunAsrNanoModel>(
      model, kFunAsrNanoArch, params, out, [](FunAsrNanoSession& s, const FunAsrNanoModel& m) -> transcribe_status {
        bool unused = true;
        causal_lm_flash_enabled(unused, s.decoder_flash);
        const FunAsrNanoHParams& hp = m.hp;
        return kv_init_for_session(s.kv, m.primary_backend, kInitialKvPositions, hp.head_dim, hp.n_kv_heads,
                                   hp.dec_n_layers, audio_lm_kv_type(&s), kFamily);
      });
}

}  // namespace funasr_nano
}  // namespace transcribe
