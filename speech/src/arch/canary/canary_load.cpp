// Canary's keys and their checks, its tensors and the GGUF load.
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "canary.h"
#include "names/canary_names.h"
#include "core.h"
#include "gguf_keys.h"
#include "tensor_binder.h"

namespace transcribe {
namespace canary {

namespace {

constexpr ConformerEncoderKeys kEncoderKeys{Key::CanaryEncoderNLayers,
                                            Key::CanaryEncoderDModel,
                                            Key::CanaryEncoderNHeads,
                                            Key::CanaryEncoderDFf,
                                            Key::CanaryEncoderConvKernel,
                                            Key::CanaryEncoderSubsamplingFactor,
                                            Key::CanaryEncoderSubsamplingChannels,
                                            Key::CanaryEncoderPosEmbMaxLen,
                                            Key::CanaryEncoderUseBias,
                                            0};

int read_int_list(const gguf_context* g, Key key, std::vector<int32_t>& out) {
  int r = gguf_try_number_array(g, key, GGUF_TYPE_INT32, nullptr, &out);
  if (r == kProbeWrongType) r = gguf_try_number_array(g, key, GGUF_TYPE_UINT32, nullptr, &out);
  return r;
}

struct SpecialKey {
  Special slot;
  Key key;
  bool required;
};

const SpecialKey kSpecialKeys[] = {
    {kStartOfTranscript, Key::CanarySpecialStartoftranscriptId, true},
    {kEndOfText, Key::CanarySpecialEndoftextId, true},
    {kPad, Key::CanarySpecialPadId, true},
    {kStartOfContext, Key::CanarySpecialStartofcontextId, false},
    {kNoSpeech, Key::CanarySpecialNospeechId, false},
    {kPnc, Key::CanarySpecialPncId, false},
    {kNoPnc, Key::CanarySpecialNopncId, false},
    {kItn, Key::CanarySpecialItnId, false},
    {kNoItn, Key::CanarySpecialNoitnId, false},
    {kTimestamp, Key::CanarySpecialTimestampId, false},
    {kNoTimestamp, Key::CanarySpecialNotimestampId, false},
    {kDiarize, Key::CanarySpecialDiarizeId, false},
    {kNoDiarize, Key::CanarySpecialNodiarizeId, false},
    {kSpkChange, Key::CanarySpecialSpkchangeId, false},
    {kAudioSeparator, Key::CanarySpecialAudioseparatorId, false},
    {kTranscribe, Key::CanarySpecialTranscribeId, false},
    {kTranslate, Key::CanarySpecialTranslateId, false},
};

// The prompt embeds these ids: one past the vocabulary would index the embedding out of range (-1 is absent).
transcribe_status check_id(const CanaryHparams& hp, const char* key, int32_t id) {
  if (id >= -1 && id < hp.vocab_size) return TRANSCRIBE_OK;
  return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: %s = %d outside the vocabulary (%d)", kFamily, key, id,
                          hp.vocab_size);
}

transcribe_status read_specials(const gguf_context* g, CanaryHparams& hp) {
  for (const SpecialKey& k : kSpecialKeys) {
    int32_t v = -1;
    const int r = gguf_try_int(g, k.key, v);
    if (r == kProbeRead) {
      if (transcribe_status st = check_id(hp, key_name(k.key), v); st != TRANSCRIBE_OK) return st;
      hp.special[k.slot] = v;
    } else if (r == kProbeWrongType) {
      return log_error_status(
          TRANSCRIBE_ERR_GGUF,
          k.required ? "%s: special-token KV %s has wrong type" : "%s: optional special-token KV %s has wrong type",
          kFamily, key_name(k.key));
    } else if (k.required) {
      return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: required special-token KV missing: %s", kFamily,
                              key_name(k.key));
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_languages(const gguf_context* g, CanaryHparams& hp) {
  std::vector<std::string> general;
  if (gguf_read_string_array(g, Key::GeneralLanguages, general) != kProbeRead) general.clear();
  std::vector<std::string> all = hp.lang_codes;
  all.insert(all.end(), general.begin(), general.end());
  for (const std::string& code : all) {
    bool seen = false;
    for (const std::string& c : hp.languages) seen = seen || c == code;
    if (seen) continue;
    const std::string key = key_name(KeyPattern::CanarySpecialLangId, code);
    int32_t id = -1;
    const int r = gguf_try_int(g, key.c_str(), id);
    if (r == kProbeWrongType) return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: %s wrong type", kFamily, key.c_str());
    if (r != kProbeRead) continue;
    if (transcribe_status st = check_id(hp, key.c_str(), id); st != TRANSCRIBE_OK) return st;
    hp.languages.push_back(code);
    hp.language_ids.push_back(id);
  }
  const int r = gguf_read_string_array(g, Key::TranslationPairs, hp.pairs);
  if (r == kProbeWrongType)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "%s: %s wrong type", kFamily, key_name(Key::TranslationPairs));
  if (r != kProbeRead) hp.pairs.clear();
  return TRANSCRIBE_OK;
}

transcribe_status validate(const CanaryHparams& hp) {
  if (transcribe_status st = encdec_check_encoder(hp, kFamily); st != TRANSCRIBE_OK) return st;
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_d_ff <= 0 || hp.max_position <= 0 ||
      hp.vocab_size <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "canary: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "canary: decoder d_model (%d) not divisible by n_heads (%d)",
                            hp.dec_d_model, hp.dec_n_heads);
  if (transcribe_status st = encdec_check_activation(hp.activation, kFamily); st != TRANSCRIBE_OK) return st;
  // Without the projection the decoder reads the encoder output as it is; widths that differ would fail
  // inside the first cross-attention graph instead of here.
  if (!hp.encoder_decoder_proj && hp.d_model != hp.dec_d_model)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "canary: encoder d_model (%d) != decoder d_model (%d) without encoder_decoder_proj",
                            hp.d_model, hp.dec_d_model);
  if (hp.fe_type != "mel")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "canary: unsupported frontend type \"%s\" (only \"mel\")",
                            hp.fe_type.c_str());
  if (hp.window != "hann")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "canary: unsupported frontend window \"%s\" (only \"hann\")",
                            hp.window.c_str());
  if (hp.normalize != "per_feature")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
  if ((hp.n_fft & (hp.n_fft - 1)) != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
  // The prefix is encoded within each language's token range: a range beyond the vocabulary would give ids the
  // decoder cannot embed, and offset + size must not overflow.
  for (size_t i = 0; i < hp.lang_offsets.size() && i < hp.lang_sizes.size(); ++i) {
    const int64_t first = hp.lang_offsets[i], size = hp.lang_sizes[i];
    if (first < 0 || size < 0 || first + size > hp.vocab_size)
      return log_error_status(TRANSCRIBE_ERR_GGUF,
                              "canary: stt.canary.tokenizer.lang_offsets/lang_sizes entry %zu ([%lld, %lld + %lld)) "
                              "lies outside the vocabulary (%d)",
                              i, static_cast<long long>(first), static_cast<long long>(first),
                              static_cast<long long>(size), hp.vocab_size);
  }
  if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                            hp.prompt_format.c_str());
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status canary_read_hparams(const gguf_context* g, CanaryHparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = gguf_require_conformer(g, kFamily, kEncoderKeys, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::CanaryDecoderNLayers, &hp.dec_n_layers},
                                               {Key::CanaryDecoderDModel, &hp.dec_d_model},
                                               {Key::CanaryDecoderNHeads, &hp.dec_n_heads},
                                               {Key::CanaryDecoderDFf, &hp.dec_d_ff},
                                               {Key::CanaryDecoderMaxPosition, &hp.max_position},
                                               {Key::CanaryDecoderVocabSize, &hp.vocab_size}});
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gguf_require_string(g, Key::CanaryDecoderActivation, kFamily, hp.activation); st != 0)
    return st;
  if (transcribe_status st = gguf_optional_bool(g, Key::CanaryDecoderPreLn, kFamily, 1, hp.pre_ln); st != 0) return st;
  if (transcribe_status st =
          gguf_optional_bool(g, Key::CanaryDecoderLearnPositionalEncodings, kFamily, 0, hp.learn_positional_encodings);
      st != 0)
    return st;
  if (transcribe_status st =
          gguf_optional_bool(g, Key::CanaryDecoderEncoderDecoderProj, kFamily, 0, hp.encoder_decoder_proj);
      st != 0)
    return st;
  if (transcribe_status st = gguf_require_string(g, Key::CanaryTokenizerPromptFormat, kFamily, hp.prompt_format);
      st != 0)
    return st;
  if (transcribe_status st = gguf_optional_bool(g, Key::CanaryTokenizerSingleSp, kFamily, 0, hp.single_sp); st != 0)
    return st;
  if (!hp.single_sp) {
    // An aggregate tokenizer's three lists are kept only together.
    const bool codes = gguf_read_string_array(g, Key::CanaryTokenizerLangCodes, hp.lang_codes) == kProbeRead;
    const bool offsets = read_int_list(g, Key::CanaryTokenizerLangOffsets, hp.lang_offsets) == kProbeRead;
    const bool sizes = read_int_list(g, Key::CanaryTokenizerLangSizes, hp.lang_sizes) == kProbeRead;
    if (!codes || !offsets || !sizes || hp.lang_codes.size() != hp.lang_offsets.size() ||
        hp.lang_codes.size() != hp.lang_sizes.size()) {
      hp.lang_codes.clear();
      hp.lang_offsets.clear();
      hp.lang_sizes.clear();
    }
  }
  if (transcribe_status st = read_specials(g, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = read_languages(g, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_require_mel_frontend(g, kFamily, hp.fe_type, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_optional_string(g, Key::FrontendPadMode, kFamily, "reflect", hp.pad_mode); st != 0)
    return st;
  return validate(hp);
}

transcribe_status canary_bind_weights(ggml_context* weights, const CanaryHparams& hp, CanaryWeights& w) {
  if (transcribe_status st = encdec_encoder_bind(weights, hp, kFamily, w.pre, w.enc); st != TRANSCRIBE_OK) return st;
  const std::vector<ggml_type>& matrix = weights_matrix_types();
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const int64_t d = hp.d_model, D = hp.dec_d_model, F = hp.dec_d_ff, V = hp.vocab_size, P = hp.max_position;
  TensorBinder need{weights, kFamily};
  if (hp.encoder_decoder_proj) {
    need(w.enc_proj_w, encdec_names::kEncProjW, matrix, {d, D});
    need(w.enc_proj_b, encdec_names::kEncProjB, f32, {D});
  }
  if (!need.ok) return TRANSCRIBE_ERR_GGUF;
  EncDecDecoderWeights& dec = w.dec;
  dec.token_emb = ggml_get_tensor(weights, encdec_names::kTokenEmbW);
  if (dec.token_emb == nullptr)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "canary: missing tensor \"%s\"", encdec_names::kTokenEmbW);
  if (dec.token_emb->ne[0] != D || dec.token_emb->ne[1] != V || dec.token_emb->ne[2] != 1 || dec.token_emb->ne[3] != 1)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "canary: %s shape [%lld,%lld] expected [%lld,%lld]",
                            encdec_names::kTokenEmbW, static_cast<long long>(dec.token_emb->ne[0]),
                            static_cast<long long>(dec.token_emb->ne[1]), static_cast<long long>(D),
                            static_cast<long long>(V));
  need.ok = encdec_decoder_bind(weights, canary_names::kLayers, canary_names::kFinalNorm, D, F, P, hp.dec_n_layers,
                                kFamily, dec);
  need(dec.head_w, canary_names::kHeadW, matrix, {D, V});
  need(dec.head_b, canary_names::kHeadB, f32, {V});
  return need.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status canary_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  auto m = model_begin_load<CanaryModel>(lc, kCanaryArch, kFamily, out, t0);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  model_capability_defaults(m.get());
  m->caps.translate = 1;
  m->features |= TRANSCRIBE_FEATURE_PNC;
  if (transcribe_status st = model_read_common(lc, *m, m->tok); st != TRANSCRIBE_OK) return st;
  CanaryHparams& hp = m->hp;
  if (transcribe_status st = canary_read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty()))
    m->features |= TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
  encdec_context_figures(*m, hp.max_position, 0, hp.dec_d_model);
  const auto pieces = static_cast<int32_t>(m->tok.tokens.size());
  if (pieces > 0 && pieces != hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
                            pieces, hp.vocab_size);
  hp.eos_id = m->tok.eos_token_id >= 0 ? m->tok.eos_token_id : hp.special[kEndOfText];
  if (hp.eos_id < 0)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");

  if (transcribe_status st =
          encdec_load_weights(lc, params, kFamily, *m, [&] { return canary_bind_weights(m->weights.ctx, hp, m->w); });
      st != TRANSCRIBE_OK)
    return st;
  return model_finish_load(std::move(m), t0, out);
}

}  // namespace canary
}  // namespace transcribe
