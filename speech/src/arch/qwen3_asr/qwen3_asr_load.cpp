// qwen3_asr's keys and their checks, its tensors, the load and the session.
#include <cstdio>
#include <memory>

#include "encdec/encdec.h"
#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/qwen3_asr_names.h"
#include "names/tensor_names.h"
#include "qwen3_asr.h"
#include "tensor_binder.h"

namespace transcribe {
namespace qwen3_asr {

namespace {

constexpr AudioLmEncoderKeys kEncoderKeys{Key::Qwen3AsrEncoderNLayers,    Key::Qwen3AsrEncoderDModel,
                                          Key::Qwen3AsrEncoderNHeads,     Key::Qwen3AsrEncoderFfnDim,
                                          Key::Qwen3AsrEncoderNumMelBins, Key::Qwen3AsrEncoderMaxSourcePositions,
                                          Key::Qwen3AsrEncoderActivation};
constexpr AudioLmDecoderKeys kDecoderKeys{
    Key::Qwen3AsrDecoderNLayers,           Key::Qwen3AsrDecoderHiddenSize,
    Key::Qwen3AsrDecoderIntermediateSize,  Key::Qwen3AsrDecoderNHeads,
    Key::Qwen3AsrDecoderNKvHeads,          Key::Qwen3AsrDecoderHeadDim,
    Key::Qwen3AsrDecoderHiddenAct,         Key::Qwen3AsrDecoderRmsNormEps,
    Key::Qwen3AsrDecoderRopeTheta,         Key::Qwen3AsrDecoderMaxPositionEmbeddings,
    Key::Qwen3AsrDecoderTieWordEmbeddings, Key::Qwen3AsrDecoderVocabSize};

// A chunk of 2 x 32768 frames is 655 s of 10 ms frames, far past any real window (50 in the released models).
constexpr int32_t kMaxNWindow = 32768;

transcribe_status validate(const QwenAsrHParams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.enc_downsample_hidden <= 0 || hp.enc_output_dim <= 0 || hp.num_mel_bins <= 0)
    return log_gguf_error("qwen3_asr: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return log_gguf_error("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                          hp.enc_n_heads);
  if (transcribe_status st = audio_lm_check_decoder(kFamily, hp); st != TRANSCRIBE_OK) return st;
  if (hp.enc_activation != "gelu")
    return log_gguf_error("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.fe.type != "mel") return log_gguf_error("qwen3_asr: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (!hp.tie_word_embeddings)
    return log_gguf_error(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
  const int32_t sections = hp.mrope_t + hp.mrope_h + hp.mrope_w;
  if (sections != hp.head_dim / 2)
    return log_gguf_error(
        "qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
        sections, hp.head_dim / 2);
  if (!hp.mrope_interleaved)
    return log_gguf_error(
        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved "
        "MRoPE layout");
  if (hp.enc_output_dim != hp.hidden_size)
    return log_gguf_error("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                          hp.enc_output_dim, hp.hidden_size);
  // Every run fills whole chunks of 2 x n_window frames, however short its audio: a window no real model
  // comes near would size that buffer (and overflow the doubled count) from the file alone.
  if (hp.enc_n_window > kMaxNWindow)
    return log_gguf_error("qwen3_asr: %s = %d exceeds %d", key_name(Key::Qwen3AsrEncoderNWindow), hp.enc_n_window,
                          kMaxNWindow);
  // The chunk buffer is laid out with the front end's bin count and read with the encoder's.
  if (hp.fe.num_mels != hp.num_mel_bins)
    return log_gguf_error("qwen3_asr: %s (%d) != encoder num_mel_bins (%d)", key_name(Key::FrontendNumMels),
                          hp.fe.num_mels, hp.num_mel_bins);
  return TRANSCRIBE_OK;
}

const std::vector<ggml_type>& matrix_types() { return weights_matrix_types(); }

}  // namespace

transcribe_status qwen3_asr_read_hparams(const gguf_context* g, QwenAsrHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  // The encoder reads keys of its own after num_mel_bins, among which max_source_positions and activation stand.
  const std::array<KeyRead, 7> enc = audio_lm_encoder_rows(kEncoderKeys, hp);
  const std::array<KeyRead, 12> dec = audio_lm_decoder_rows(kDecoderKeys, 1, hp.tie_word_embeddings, hp);
  if (transcribe_status st =
          gguf_read_all(g, kFamily,
                        {KeyRead::rows(std::span(enc).first(5)),
                         {Key::Qwen3AsrEncoderDownsampleHidden, &hp.enc_downsample_hidden},
                         {Key::Qwen3AsrEncoderOutputDim, &hp.enc_output_dim},
                         {Key::Qwen3AsrEncoderMaxSourcePositions, &hp.max_source_positions},
                         {Key::Qwen3AsrEncoderNWindow, &hp.enc_n_window},
                         {Key::Qwen3AsrEncoderNWindowInfer, &hp.enc_n_window_infer},
                         {Key::Qwen3AsrEncoderConvChunksize, &hp.enc_conv_chunksize},
                         {Key::Qwen3AsrEncoderActivation, &hp.enc_activation},
                         KeyRead::rows(std::span(dec).first(kDecoderLayoutRows)),
                         {Key::Qwen3AsrDecoderRopeMropeSectionT, &hp.mrope_t},
                         {Key::Qwen3AsrDecoderRopeMropeSectionH, &hp.mrope_h},
                         {Key::Qwen3AsrDecoderRopeMropeSectionW, &hp.mrope_w},
                         KeyRead::optional(Key::Qwen3AsrDecoderRopeMropeInterleaved, &hp.mrope_interleaved, 1),
                         KeyRead::rows(std::span(dec).subspan(kDecoderLayoutRows)),
                         {Key::Qwen3AsrAudioTokenId, &hp.audio_token_id},
                         {Key::Qwen3AsrAudioStartTokenId, &hp.audio_start_token_id},
                         {Key::Qwen3AsrAudioEndTokenId, &hp.audio_end_token_id}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = audio_lm_read_frontend_keys(g, kFamily, hp.fe); st != TRANSCRIBE_OK) return st;
  return validate(hp);
}

transcribe_status qwen3_asr_bind_weights(ggml_context* weights, const QwenAsrHParams& hp, QwenAsrWeights& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type>& mat = matrix_types();
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const std::vector<ggml_type> conv{GGML_TYPE_F32, GGML_TYPE_F16};
  const int64_t D = hp.enc_d_model, C = hp.enc_downsample_hidden, F = hp.enc_ffn_dim, O = hp.enc_output_dim;
  const int64_t H = hp.hidden_size, V = hp.vocab_size;
  const int64_t Mp = qwen3_asr_aftercnn_length(hp.num_mel_bins);
  namespace a = audio_lm_names;
  namespace q = qwen3_asr_names;
  TensorBinder need{weights, kFamily};
  for (int i = 0; i < 3; ++i) {
    const int64_t in = i == 0 ? 1 : C;
    need(w.conv_w[i], layer_tensor_name(a::kConv, i, a::kWeight), conv, {3, 3, in, C});
    need(w.conv_b[i], layer_tensor_name(a::kConv, i, a::kBias), f32, {C});
  }
  need(w.conv_out, q::kConvOut, mat, {C * Mp, D});
  w.enc.assign(static_cast<size_t>(hp.enc_n_layers), QwenAsrEncoderLayer{});
  for (int i = 0; i < hp.enc_n_layers && need.ok; ++i)
    need.ok = audio_lm_bind_encoder_block(weights, a::kBlocks, i, D, F, mat, kFamily, w.enc[static_cast<size_t>(i)]);
  need(w.ln_post_w, a::kLnPostW, f32, {D});
  need(w.ln_post_b, a::kLnPostB, f32, {D});
  need(w.proj1_w, q::kProj1W, mat, {D, D});
  need(w.proj1_b, q::kProj1B, f32, {D});
  need(w.proj2_w, q::kProj2W, mat, {D, O});
  need(w.proj2_b, q::kProj2B, f32, {O});
  if (!need.ok) return TRANSCRIBE_ERR_GGUF;
  const char* embd = causal_lm_names::kTokenEmbd;
  w.token_embd = ggml_get_tensor(weights, embd);
  if (w.token_embd == nullptr) return log_error_status(TRANSCRIBE_ERR_GGUF, "qwen3_asr: missing tensor \"%s\"", embd);
  if (w.token_embd->ne[0] != H)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "qwen3_asr: %s ne[0]=%lld, expected %lld", embd,
                            static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(H));
  if (w.token_embd->ne[1] != V)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "qwen3_asr: %s ne[1]=%lld, expected %lld", embd,
                            static_cast<long long>(w.token_embd->ne[1]), static_cast<long long>(V));
  return audio_lm_bind_decoder_stack(need, causal_lm_names::kLayers, hp, mat, w, true);
}

transcribe_status qwen3_asr_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<QwenAsrModel> m;
  if (transcribe_status st = model_open_load(lc, kQwen3AsrArch, "qwen3-asr", out, t0, m, &QwenAsrModel::tok,
                                             [](QwenAsrModel& x) {
                                               x.caps.translate = 0;
                                               x.features |= 0x188;
                                             });
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gguf_optional_string(lc.gguf, Key::TokenizerChatTemplate, kFamily, "", m->chat_template);
      st != 0)
    return st;
  if (transcribe_status st = audio_lm_chat_ids(m->tok, kFamily, m->chat); st != TRANSCRIBE_OK) return st;
  QwenAsrHParams& hp = m->hp;
  if (transcribe_status st = qwen3_asr_read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  const bool timing = hp.max_position_embeddings > 0 && hp.fe.hop_length > 0 && hp.fe.sample_rate > 0;
  if (timing && hp.max_position_embeddings > 304)
    m->caps.max_audio_ms =
        static_cast<int64_t>(hp.max_position_embeddings - 304) * hp.fe.hop_length * 8000 / hp.fe.sample_rate;
  if (timing)
    m->decoder_budget = audio_lm_budget(hp.max_position_embeddings, 48, 256,
                                        static_cast<double>(hp.fe.hop_length) * 8.0 * 1000.0 / hp.fe.sample_rate,
                                        hp.head_dim, hp.n_kv_heads, hp.dec_n_layers);
  if (transcribe_status st =
          audio_lm_tokenizer_ids(m->tok, kFamily, hp.vocab_size, true, hp.tokenizer_vocab, hp.bos_id, hp.eos_id);
      st != TRANSCRIBE_OK)
    return st;
  // Placeholder and frame ids index the token embedding.
  for (int32_t id : {hp.audio_token_id, hp.audio_start_token_id, hp.audio_end_token_id})
    if (id < 0 || id >= hp.vocab_size)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "qwen3_asr: audio token id %d outside the vocabulary (%d)", id,
                              hp.vocab_size);

  if (transcribe_status st = audio_lm_mel_load_weights(
          lc, params, kFamily, *m, hp.fe, m->w, [&] { return qwen3_asr_bind_weights(m->weights.ctx, hp, m->w); },
          hp.hidden_size, hp.intermediate_size, nullptr, audio_lm_geometry(hp));
      st != TRANSCRIBE_OK)
    return st;
  return model_finish_load(std::move(m), t0, out);
}

transcribe_status qwen3_asr_init_context(transcribe_model* model, const transcribe_session_params* params,
                                         transcribe_session** out) {
  return audio_lm_session_init<QwenAsrSession, QwenAsrModel>(model, kQwen3AsrArch, params, out, kInitialKvPositions,
                                                             kFamily);
}

}  // namespace qwen3_asr
}  // namespace transcribe
