// moss's keys and their checks, its tensors, the load and the session.
#include <cstdio>
#include <memory>

#include "encdec/encdec.h"
#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/moss_names.h"
#include "names/tensor_names.h"
#include "moss.h"
#include "tensor_binder.h"

namespace transcribe {
namespace moss {

namespace {

constexpr AudioLmEncoderKeys kEncoderKeys{Key::MossEncoderNLayers,    Key::MossEncoderDModel,
                                          Key::MossEncoderNHeads,     Key::MossEncoderFfnDim,
                                          Key::MossEncoderNumMelBins, Key::MossEncoderMaxSourcePositions,
                                          Key::MossEncoderActivation};
constexpr AudioLmDecoderKeys kDecoderKeys{Key::MossDecoderNLayers,           Key::MossDecoderHiddenSize,
                                          Key::MossDecoderIntermediateSize,  Key::MossDecoderNHeads,
                                          Key::MossDecoderNKvHeads,          Key::MossDecoderHeadDim,
                                          Key::MossDecoderHiddenAct,         Key::MossDecoderRmsNormEps,
                                          Key::MossDecoderRopeTheta,         Key::MossDecoderMaxPositionEmbeddings,
                                          Key::MossDecoderTieWordEmbeddings, Key::MossDecoderVocabSize};

transcribe_status read_i32_array(const gguf_context* g, Key key, std::vector<int32_t>& out) {
  const int r = gguf_read_i32_array(g, key, out);
  if (r == kProbeAbsent) return log_gguf_error("moss: missing required KV %s", key_name(key));
  if (r == kProbeWrongType) return log_gguf_error("moss: KV %s has wrong type (want i32 array)", key_name(key));
  if (out.empty()) return log_gguf_error("moss: KV %s is an empty array", key_name(key));
  return TRANSCRIBE_OK;
}

transcribe_status validate(const MossHparams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 || hp.num_mel_bins <= 0)
    return log_gguf_error("moss: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return log_gguf_error("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  if (hp.enc_activation != "gelu")
    return log_gguf_error("moss: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  if (hp.audio_merge_size <= 0 || int64_t{hp.audio_merge_size} * hp.hidden_size != hp.adaptor_input_dim)
    return log_gguf_error("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim,
                          hp.hidden_size, hp.audio_merge_size);
  if (transcribe_status st = audio_lm_check_decoder(kFamily, hp); st != TRANSCRIBE_OK) return st;
  if (hp.fe.type != "mel") return log_gguf_error("moss: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (hp.tie_word_embeddings == 0)
    return log_gguf_error("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  // The adaptor reads audio_merge_size encoder frames per token: with another encoder width it would read
  // past them.
  if (hp.enc_d_model != hp.hidden_size)
    return log_gguf_error("moss: adaptor input (%d x encoder d_model %d) != adaptor_input_dim (%d)",
                          hp.audio_merge_size, hp.enc_d_model, hp.adaptor_input_dim);
  return TRANSCRIBE_OK;
}

// Every id the prompt can hold indexes the token embedding.
transcribe_status check_ids(const MossHparams& hp) {
  auto in_range = [&](int32_t id) { return id >= 0 && id < hp.vocab_size; };
  if (!in_range(hp.audio_token_id))
    return log_gguf_error("moss: %s %d outside the vocabulary (%d)", key_name(Key::MossAudioTokenId), hp.audio_token_id,
                          hp.vocab_size);
  for (auto [key, list] : {std::pair{Key::MossPromptPrefixTokens, &hp.prompt_prefix_tokens},
                           {Key::MossPromptSuffixTokens, &hp.prompt_suffix_tokens},
                           {Key::MossDigitTokens, &hp.digit_tokens},
                           {Key::MossPromptInstructionHeadTokens, &hp.instruction_head_tokens},
                           {Key::MossPromptInstructionTailTokens, &hp.instruction_tail_tokens}})
    for (int32_t id : *list)
      if (!in_range(id))
        return log_gguf_error("moss: %s holds id %d outside the vocabulary (%d)", key_name(key), id, hp.vocab_size);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status moss_read_hparams(const gguf_context* g, MossHparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st =
          gguf_read_all(g, kFamily,
                        {KeyRead::rows(audio_lm_encoder_rows(kEncoderKeys, hp)),
                         {Key::MossAdaptorInputDim, &hp.adaptor_input_dim},
                         {Key::MossAudioMergeSize, &hp.audio_merge_size},
                         KeyRead::rows(audio_lm_decoder_rows(kDecoderKeys, 1, hp.tie_word_embeddings, hp)),
                         {Key::MossAudioTokenId, &hp.audio_token_id},
                         {Key::MossAudioTokensPerSecond, &hp.audio_tokens_per_second},
                         {Key::MossTimeMarkerEverySeconds, &hp.time_marker_every_seconds},
                         KeyRead::optional(Key::MossEnableTimeMarker, &hp.enable_time_marker, 1)});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = read_i32_array(g, Key::MossPromptPrefixTokens, hp.prompt_prefix_tokens); st != 0)
    return st;
  if (transcribe_status st = read_i32_array(g, Key::MossPromptSuffixTokens, hp.prompt_suffix_tokens); st != 0)
    return st;
  if (transcribe_status st = read_i32_array(g, Key::MossDigitTokens, hp.digit_tokens); st != 0) return st;
  if (transcribe_status st = gguf_optional_string(g, Key::MossPromptInstruction, kFamily, "", hp.prompt_instruction);
      st != 0)
    return st;
  // An instruction without both of its token arrays cannot carry hot words: it is dropped.
  const bool head =
      gguf_read_i32_array(g, Key::MossPromptInstructionHeadTokens, hp.instruction_head_tokens) == kProbeRead;
  const bool tail =
      head && gguf_read_i32_array(g, Key::MossPromptInstructionTailTokens, hp.instruction_tail_tokens) == kProbeRead;
  if (!head || !tail) {
    hp.prompt_instruction.clear();
    hp.instruction_head_tokens.clear();
    hp.instruction_tail_tokens.clear();
  }
  if (hp.digit_tokens.size() != 10)
    return log_gguf_error("moss: %s must have 10 entries, got %zu", key_name(Key::MossDigitTokens),
                          hp.digit_tokens.size());
  if (transcribe_status st = audio_lm_read_frontend_keys(g, kFamily, hp.fe); st != TRANSCRIBE_OK) return st;
  return validate(hp);
}

transcribe_status moss_bind_weights(ggml_context* weights, const MossHparams& hp, MossWeights& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type>& mat = weights_matrix_types();
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const int64_t A = hp.adaptor_input_dim, H = hp.hidden_size, V = hp.vocab_size;
  TensorBinder need{weights, kFamily};
  namespace a = audio_lm_names;
  namespace c = causal_lm_names;
  namespace o = moss_names;
  audio_lm_bind_conv_encoder(need, hp, mat, a::kFinalNormW, a::kFinalNormB, w);
  need(w.fc1_w, o::kFc1W, mat, {A, H});
  need(w.fc1_b, o::kFc1B, f32, {H});
  need(w.fc2_w, o::kFc2W, mat, {H, H});
  need(w.fc2_b, o::kFc2B, f32, {H});
  need(w.norm_out_w, o::kNormOutW, f32, {H});
  need(w.norm_out_b, o::kNormOutB, f32, {H});
  if (!need.ok) return TRANSCRIBE_ERR_GGUF;
  w.token_embd = ggml_get_tensor(weights, c::kTokenEmbd);
  if (w.token_embd == nullptr) return log_gguf_error("moss: missing tensor \"%s\"", c::kTokenEmbd);
  if (w.token_embd->ne[0] != H || w.token_embd->ne[1] != V || w.token_embd->ne[2] != 1 || w.token_embd->ne[3] != 1)
    return log_gguf_error("moss: %s shape [%lld,%lld], expected [%lld,%lld]", c::kTokenEmbd,
                          static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(w.token_embd->ne[1]),
                          static_cast<long long>(H), static_cast<long long>(V));
  return audio_lm_bind_decoder_stack(need, c::kLayers, hp, mat, w);
}

bool moss_vocabulary_supported(const MossModel& m) {
  const MossHparams& hp = m.hp;
  if (hp.prompt_instruction.empty() || !tokenizer_can_encode(m.tok)) return false;
  std::vector<int32_t> ids;
  if (m.tok.encode(hp.prompt_instruction, ids) != TRANSCRIBE_OK) return false;
  std::vector<int32_t> joined = hp.instruction_head_tokens;
  joined.insert(joined.end(), ids.begin(), ids.end());
  joined.insert(joined.end(), hp.instruction_tail_tokens.begin(), hp.instruction_tail_tokens.end());
  return joined == hp.prompt_suffix_tokens;
}

transcribe_status moss_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<MossModel> m;
  if (transcribe_status st = model_open_load(lc, kMossArch, kDefaultVariant, out, t0, m, &MossModel::tok,
                                             [](MossModel& x) {
                                               x.caps.timestamps = 2;
                                               x.features |= 0x48;
                                             });
      st != TRANSCRIBE_OK)
    return st;
  gguf_optional_string(lc.gguf, Key::TokenizerChatTemplate, kFamily, "", m->chat_template);
  MossHparams& hp = m->hp;
  if (transcribe_status st = moss_read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  if (moss_vocabulary_supported(*m))
    m->features |= 0x80;
  else
    m->features &= ~0x80;
  if (transcribe_status st =
          audio_lm_tokenizer_ids(m->tok, kFamily, hp.vocab_size, true, hp.tokenizer_vocab, hp.bos_id, hp.eos_id);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = check_ids(hp); st != TRANSCRIBE_OK) return st;
  if (hp.max_position_embeddings > 0 && hp.fe.hop_length > 0 && hp.fe.sample_rate > 0)
    m->decoder_budget =
        audio_lm_budget(hp.max_position_embeddings,
                        static_cast<int32_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size()), kReserve,
                        static_cast<double>(hp.fe.hop_length) * 2.0 * hp.audio_merge_size * 1000.0 / hp.fe.sample_rate,
                        hp.head_dim, hp.n_kv_heads, hp.dec_n_layers);
  if (transcribe_status st = audio_lm_mel_load_weights(
          lc, params, kFamily, *m, hp.fe, m->w, [&] { return moss_bind_weights(m->weights.ctx, hp, m->w); },
          hp.hidden_size, hp.intermediate_size, nullptr, audio_lm_geometry(hp));
      st != TRANSCRIBE_OK)
    return st;
  m->dec.step_refusals_merged = true;
  return model_finish_load(std::move(m), t0, out);
}

transcribe_status moss_init_context(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out) {
  return audio_lm_init_context<MossSession, MossModel>(
      model, kMossArch, params, out, [](MossSession& s, const MossModel& m) -> transcribe_status {
        causal_lm_flash_enabled(s.encoder_flash, s.decoder_flash);
        const MossHparams& hp = m.hp;
        if (!kv_init(s.kv, m.primary_backend, kInitialKvPositions, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers,
                     audio_lm_kv_type(&s)))
          return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moss init_context: KV cache allocation failed");
        return TRANSCRIBE_OK;
      });
}

}  // namespace moss
}  // namespace transcribe
