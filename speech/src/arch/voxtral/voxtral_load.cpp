// voxtral's keys and their checks, its tensors, control tokens, the load and the session.
#include <cstdio>
#include <memory>

#include "encdec/encdec.h"
#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/tensor_names.h"
#include "tensor_binder.h"
#include "voxtral.h"

namespace transcribe {
namespace voxtral {

namespace {

constexpr AudioLmEncoderKeys kEncoderKeys{Key::VoxtralEncoderNLayers,    Key::VoxtralEncoderDModel,
                                          Key::VoxtralEncoderNHeads,     Key::VoxtralEncoderFfnDim,
                                          Key::VoxtralEncoderNumMelBins, Key::VoxtralEncoderMaxSourcePositions,
                                          Key::VoxtralEncoderActivation};
constexpr AudioLmDecoderKeys kDecoderKeys{
    Key::VoxtralDecoderNLayers,           Key::VoxtralDecoderHiddenSize,
    Key::VoxtralDecoderIntermediateSize,  Key::VoxtralDecoderNHeads,
    Key::VoxtralDecoderNKvHeads,          Key::VoxtralDecoderHeadDim,
    Key::VoxtralDecoderHiddenAct,         Key::VoxtralDecoderRmsNormEps,
    Key::VoxtralDecoderRopeTheta,         Key::VoxtralDecoderMaxPositionEmbeddings,
    Key::VoxtralDecoderTieWordEmbeddings, Key::VoxtralDecoderVocabSize};

transcribe_status validate(const VoxtralHparams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.num_mel_bins <= 0 || hp.max_source_positions <= 0)
    return log_gguf_error("voxtral: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return log_gguf_error("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                          hp.enc_n_heads);
  if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads)
    return log_gguf_error("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                          hp.enc_d_model / hp.enc_n_heads);
  if (hp.downsample_factor <= 0 || hp.proj_input_dim <= 0)
    return log_gguf_error("voxtral: projector hparams must be positive");
  if (hp.proj_input_dim != hp.enc_d_model * hp.downsample_factor)
    return log_gguf_error("voxtral: projector input_dim (%d) != enc_d_model*downsample (%d)", hp.proj_input_dim,
                          hp.enc_d_model * hp.downsample_factor);
  if (hp.max_source_positions % hp.downsample_factor != 0)
    return log_gguf_error("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                          hp.max_source_positions, hp.downsample_factor);
  if (transcribe_status st = audio_lm_check_decoder(kFamily, hp); st != TRANSCRIBE_OK) return st;
  if (hp.enc_activation != "gelu")
    return log_gguf_error("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.proj_hidden_act != "gelu")
    return log_gguf_error("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
  if (hp.fe.type != "mel") return log_gguf_error("voxtral: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status voxtral_read_hparams(const gguf_context* g, VoxtralHparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  // The encoder's head_dim stands after its n_heads.
  const std::array<KeyRead, 7> enc = audio_lm_encoder_rows(kEncoderKeys, hp);
  if (transcribe_status st =
          gguf_read_all(g, kFamily,
                        {KeyRead::rows(std::span(enc).first(3)),
                         {Key::VoxtralEncoderHeadDim, &hp.enc_head_dim},
                         KeyRead::rows(std::span(enc).subspan(3)),
                         {Key::VoxtralProjectorDownsampleFactor, &hp.downsample_factor},
                         {Key::VoxtralProjectorInputDim, &hp.proj_input_dim},
                         {Key::VoxtralProjectorHiddenAct, &hp.proj_hidden_act},
                         KeyRead::rows(audio_lm_decoder_rows(kDecoderKeys, 0, hp.tie_word_embeddings, hp)),
                         {Key::VoxtralAudioTokenId, &hp.audio_token_id}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = audio_lm_read_frontend_keys(g, kFamily, hp.fe); st != TRANSCRIBE_OK) return st;
  return validate(hp);
}

transcribe_status voxtral_bind_weights(ggml_context* weights, const VoxtralHparams& hp, VoxtralWeights& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type>& mat = weights_matrix_types();
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const int64_t D = hp.proj_input_dim, H = hp.hidden_size, V = hp.vocab_size;
  namespace a = audio_lm_names;
  namespace c = causal_lm_names;
  TensorBinder need{weights, kFamily};
  audio_lm_bind_conv_encoder(need, hp, mat, a::kLnPostW, a::kLnPostB, w);
  need(w.proj1, a::kProj1, mat, {D, H});
  need(w.proj2, a::kProj2, mat, {H, H});
  need(w.token_embd, c::kTokenEmbd, mat, {H, V});
  need(w.output, c::kOutput, mat, {H, V});
  if (!need.ok) return TRANSCRIBE_ERR_GGUF;
  return audio_lm_bind_decoder_stack(need, c::kLayers, hp, mat, w, true);
}

int32_t voxtral_tokens_per_window(const VoxtralHparams& hp) {
  return hp.max_source_positions > 0 && hp.downsample_factor > 0 ? hp.max_source_positions / hp.downsample_factor : 0;
}

transcribe_status voxtral_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<VoxtralModel> m;
  if (transcribe_status st = model_open_load(lc, kVoxtralArch, "voxtral-mini-3b-2507", out, t0, m, &VoxtralModel::tok,
                                             [](VoxtralModel& x) {
                                               x.caps.translate = 1;
                                               x.features |= 0x208;
                                             });
      st != TRANSCRIBE_OK)
    return st;
  VoxtralHparams& hp = m->hp;
  if (transcribe_status st = voxtral_read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  const int32_t tpw = voxtral_tokens_per_window(hp);
  const int64_t frames = hp.fe.nb_max_frames, hop = hp.fe.hop_length, rate = hp.fe.sample_rate;
  if (tpw > 0 && frames > 0 && hop > 0 && rate > 0 && hp.max_position_embeddings > 0) {
    if (hp.max_position_embeddings > 464)
      m->caps.max_audio_ms = frames * hop * 1000 / rate * (hp.max_position_embeddings - 464) / tpw;
    m->decoder_budget = audio_lm_budget(hp.max_position_embeddings, 16, kReserve,
                                        static_cast<double>(frames) * hop * 1000.0 / rate / tpw, hp.head_dim,
                                        hp.n_kv_heads, hp.dec_n_layers);
  }
  if (transcribe_status st =
          audio_lm_tokenizer_ids(m->tok, kFamily, hp.vocab_size, true, hp.tokenizer_vocab, hp.bos_id, hp.eos_id);
      st != TRANSCRIBE_OK)
    return st;
  VoxtralControlIds& c = m->ids;
  if (transcribe_status st = audio_lm_piece_ids(m->tok, kFamily, "control token",
                                                {{"[INST]", &c.inst},
                                                 {"[BEGIN_AUDIO]", &c.begin_audio},
                                                 {"[/INST]", &c.inst_end},
                                                 {"[TRANSCRIBE]", &c.transcribe}});
      st != TRANSCRIBE_OK)
    return st;
  c.bos = hp.bos_id;
  c.eos = hp.eos_id;
  if (c.bos < 0 || c.eos < 0) return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral: tokenizer missing bos/eos id");
  // The prompt starts with the bos id, which indexes the token embedding.
  if (c.bos >= hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral: tokenizer bos id %d outside the vocabulary (%d)", c.bos,
                            hp.vocab_size);
  // The placeholder id indexes the token embedding.
  if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral: audio token id %d outside the vocabulary (%d)",
                            hp.audio_token_id, hp.vocab_size);
  if (transcribe_status st = audio_lm_mel_load_weights(
          lc, params, kFamily, *m, hp.fe, m->w, [&] { return voxtral_bind_weights(m->weights.ctx, hp, m->w); },
          hp.hidden_size, hp.intermediate_size, &VoxtralWeights::output, audio_lm_geometry(hp));
      st != TRANSCRIBE_OK)
    return st;
  return model_finish_load(std::move(m), t0, out);
}

transcribe_status voxtral_init_context(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out) {
  return audio_lm_session_init<VoxtralSession, VoxtralModel>(model, kVoxtralArch, params, out, kInitialKvPositions,
                                                             kFamily);
}

}  // namespace voxtral
}  // namespace transcribe
