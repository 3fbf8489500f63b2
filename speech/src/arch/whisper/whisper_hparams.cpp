// Whisper's hyper-parameters and their checks, the tensor catalogue, the front end and the GGUF load.
#include <cmath>
#include <cstring>
#include <memory>

#include "audio_lm.h"
#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/seq2seq_names.h"
#include "names/tensor_names.h"
#include "names/whisper_names.h"
#include "whisper.h"
#include "tensor_binder.h"
#include "weights.h"

namespace transcribe {
namespace whisper {

namespace {

constexpr AudioLmEncoderKeys kEncoderKeys{Key::WhisperEncoderNLayers,    Key::WhisperEncoderDModel,
                                          Key::WhisperEncoderNHeads,     Key::WhisperEncoderFfnDim,
                                          Key::WhisperEncoderNumMelBins, Key::WhisperEncoderMaxSourcePositions,
                                          Key::WhisperEncoderActivation};

transcribe_status optional_token(const gguf_context* g, Key k, int32_t& out) {
  uint32_t v = 0;
  const bool present = gguf_has_key(g, k);
  if (transcribe_status st = gguf_optional_u32(g, k, kFamily, 0, v); st != TRANSCRIBE_OK) return st;
  out = present ? static_cast<int32_t>(v) : -1;
  return TRANSCRIBE_OK;
}

transcribe_status optional_i32_array(const gguf_context* g, Key k, std::vector<int32_t>& out) {
  out.clear();
  const int r = gguf_read_i32_array(g, k, out);
  if (r == kProbeWrongType) {
    log_printf(kLogError, "%s: KV %s has wrong type (expected int32 array)", kFamily, key_name(k));
    return TRANSCRIBE_ERR_GGUF;
  }
  return TRANSCRIBE_OK;
}

transcribe_status optional_positive_u32(const gguf_context* g, Key k, int32_t def_below_one, int32_t& out) {
  uint32_t v = 0;
  if (transcribe_status st = gguf_optional_u32(g, k, kFamily, 0, v); st != TRANSCRIBE_OK) return st;
  out = (static_cast<int32_t>(v) < 1) ? def_below_one : static_cast<int32_t>(v);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_hparams(const gguf_context* g, HParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st =
          gguf_read_all(g, kFamily,
                        {KeyRead::rows(audio_lm_encoder_rows(kEncoderKeys, hp)),
                         {Key::WhisperDecoderNLayers, &hp.dec_layers},
                         {Key::WhisperDecoderDModel, &hp.dec_d},
                         {Key::WhisperDecoderNHeads, &hp.dec_heads},
                         {Key::WhisperDecoderFfnDim, &hp.dec_ffn},
                         {Key::WhisperDecoderMaxTargetPositions, &hp.dec_positions},
                         {Key::WhisperDecoderVocabSize, &hp.vocab},
                         {Key::WhisperDecoderActivation, &hp.dec_activation},
                         KeyRead::optional(Key::WhisperDecoderTieWordEmbeddings, &hp.tie_embeddings, 1),
                         KeyRead::optional(Key::WhisperDecoderScaleEmbedding, &hp.scale_embedding, 0),
                         {Key::WhisperDecoderStartTokenId, &hp.decoder_start},
                         {Key::WhisperNoTimestampsTokenId, &hp.no_timestamps}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = optional_token(g, Key::WhisperSotTokenId, hp.sot); st != 0) return st;
  if (hp.sot < 0) hp.sot = hp.decoder_start;
  if (transcribe_status st = optional_token(g, Key::WhisperTranscribeTokenId, hp.transcribe); st != 0) return st;
  if (transcribe_status st = optional_token(g, Key::WhisperTranslateTokenId, hp.translate); st != 0) return st;
  if (transcribe_status st = optional_token(g, Key::WhisperPrevSotTokenId, hp.prev_sot); st != 0) return st;
  if (transcribe_status st = optional_i32_array(g, Key::WhisperSuppressTokens, hp.suppress); st != 0) return st;
  if (transcribe_status st = optional_i32_array(g, Key::WhisperBeginSuppressTokens, hp.begin_suppress); st != 0)
    return st;
  if (transcribe_status st = gguf_require_frontend_framing(g, kFamily, hp.fe_type, hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_read_all(g, kFamily,
                                           {KeyRead::optional(Key::FrontendDither, &hp.dither, 0.0f),
                                            KeyRead::optional(Key::FrontendPreEmphasis, &hp.pre_emphasis, 0.0f),
                                            KeyRead::optional(Key::FrontendFMin, &hp.f_min, 0.0f),
                                            KeyRead::optional(Key::FrontendFMax, &hp.f_max, 8000.0f),
                                            KeyRead::optional(Key::FrontendPadMode, &hp.pad_mode, "reflect"),
                                            KeyRead::optional(Key::FrontendCenter, &hp.center, 1),
                                            KeyRead::optional(Key::FrontendMelNorm, &hp.mel_norm, "slaney"),
                                            KeyRead::optional(Key::FrontendChunkLength, &hp.chunk_length, 0)});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = optional_positive_u32(g, Key::FrontendNSamples, 480000, hp.n_samples); st != 0) return st;
  if (transcribe_status st = optional_positive_u32(g, Key::FrontendNbMaxFrames, 3000, hp.n_frames); st != 0) return st;
  if (transcribe_status st = gguf_read_all(g, kFamily,
                                           {KeyRead::optional(Key::CapabilityLangDetect, &hp.cap_lang_detect, 0),
                                            KeyRead::optional(Key::CapabilityTranslate, &hp.cap_translate, 0),
                                            KeyRead::optional(Key::CapabilityTimestamps, &hp.cap_timestamps, 0)});
      st != TRANSCRIBE_OK) {
    return st;
  }
  return validate_hparams(hp);
}

transcribe_status validate_hparams(const HParams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.num_mel_bins <= 0 || hp.max_source_positions <= 0) {
    return log_error_status(TRANSCRIBE_ERR_GGUF, "whisper: encoder hparams must be positive");
  }
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "whisper: encoder d_model (%d) not divisible by n_heads (%d)",
                            hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_layers <= 0 || hp.dec_d <= 0 || hp.dec_heads <= 0 || hp.dec_ffn <= 0 || hp.dec_positions <= 0 ||
      hp.vocab <= 0) {
    return log_error_status(TRANSCRIBE_ERR_GGUF, "whisper: decoder hparams must be positive");
  }
  if (hp.dec_d % hp.dec_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "whisper: decoder d_model (%d) not divisible by n_heads (%d)",
                            hp.dec_d, hp.dec_heads);
  if (hp.enc_d_model != hp.dec_d)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                            hp.enc_d_model, hp.dec_d);
  if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                            hp.enc_activation.c_str(), hp.dec_activation.c_str());
  if (hp.tie_embeddings == 0)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
        "catalog)");
  if (hp.scale_embedding != 0)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
        "sqrt(d_model) embed scale)");
  if (hp.decoder_start < 0 || hp.no_timestamps < 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  // The prompt embeds these ids: one past the vocabulary would index the token embedding out of range.
  for (auto [key, id] : {std::pair{Key::WhisperDecoderStartTokenId, hp.decoder_start},
                         {Key::WhisperSotTokenId, hp.sot},
                         {Key::WhisperNoTimestampsTokenId, hp.no_timestamps},
                         {Key::WhisperTranscribeTokenId, hp.transcribe},
                         {Key::WhisperTranslateTokenId, hp.translate},
                         {Key::WhisperPrevSotTokenId, hp.prev_sot}})
    if (id >= hp.vocab)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "whisper: %s = %d outside the vocabulary (%d)", key_name(key), id,
                              hp.vocab);
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "whisper: frontend dimensions must be positive");
  if (hp.win_length != hp.n_fft)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                            hp.win_length, hp.n_fft);
  if (hp.num_mels != hp.num_mel_bins)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)",
                            hp.num_mels, hp.num_mel_bins);
  if (hp.fe_type != "mel")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "whisper: unsupported frontend type \"%s\" (only \"mel\")",
                            hp.fe_type.c_str());
  if (hp.window != "hann" && hp.window != "hann_periodic")
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
        hp.window.c_str());
  if (hp.normalize != "whisper_logmel")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                            hp.normalize.c_str());
  if (hp.mel_norm != "slaney")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                            hp.mel_norm.c_str());
  if (hp.pad_mode != "reflect")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                            hp.pad_mode.c_str());
  if (hp.center == 0) return log_error_status(TRANSCRIBE_ERR_GGUF, "whisper: non-centered STFT is not supported");
  // -0.0 compares equal to 0 and passes; NaN compares unequal and fails.
  if (!(hp.dither == 0.0f))
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
        static_cast<double>(hp.dither));
  return TRANSCRIBE_OK;
}

transcribe_status bind_tensors(ggml_context* weights, const HParams& hp, Tensors& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const std::vector<ggml_type>& matrix = weights_matrix_types();
  const int64_t d = hp.enc_d_model, m = hp.num_mel_bins, n_fft = hp.n_fft;
  TensorBinder req{weights, kFamily};
  namespace a = audio_lm_names;
  namespace n = whisper_names;
  namespace s2s = seq2seq_names;
  req(w.mel_filterbank, n::kMelFilterbank, f32, {n_fft / 2 + 1, m});
  req(w.window, n::kWindow, f32, {n_fft});
  if (req.ok) req.ok = audio_lm_bind_conv_stem(weights, m, d, kFamily, w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b);
  req(w.enc_pos, a::kPosEmb, f32, {d, hp.max_source_positions});
  req(w.enc_norm_w, a::kFinalNormW, f32, {d});
  req(w.enc_norm_b, a::kFinalNormB, f32, {d});
  w.enc.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  for (int32_t i = 0; i < hp.enc_n_layers && req.ok; ++i) {
    EncoderLayer& l = w.enc[static_cast<size_t>(i)];
    auto p = [&](const char* suffix) { return layer_tensor_name(a::kBlocks, i, suffix); };
    const int64_t f = hp.enc_ffn_dim;
    req(l.norm_attn_w, p(a::kNormAttnW), f32, {d});
    req(l.norm_attn_b, p(a::kNormAttnB), f32, {d});
    req(l.q_w, p(a::kQW), matrix, {d, d});
    req(l.k_w, p(a::kKW), matrix, {d, d});
    req(l.v_w, p(a::kVW), matrix, {d, d});
    req(l.out_w, p(a::kOutW), matrix, {d, d});
    req(l.q_b, p(a::kQB), f32, {d});
    req(l.v_b, p(a::kVB), f32, {d});
    req(l.out_b, p(a::kOutB), f32, {d});
    req(l.norm_ffn_w, p(a::kNormFfnW), f32, {d});
    req(l.norm_ffn_b, p(a::kNormFfnB), f32, {d});
    req(l.fc1_w, p(a::kFc1W), matrix, {d, f});
    req(l.fc1_b, p(a::kFc1B), f32, {f});
    req(l.fc2_w, p(a::kFc2W), matrix, {f, d});
    req(l.fc2_b, p(a::kFc2B), f32, {d});
  }
  w.dec.assign(static_cast<size_t>(hp.dec_layers), DecoderLayer{});
  for (int32_t i = 0; i < hp.dec_layers && req.ok; ++i) {
    DecoderLayer& l = w.dec[static_cast<size_t>(i)];
    auto p = [&](const char* suffix) { return layer_tensor_name(s2s::kDecBlocks, i, suffix); };
    const int64_t f = hp.dec_ffn;
    req(l.norm_self_w, p(s2s::kNormSelfW), f32, {d});
    req(l.norm_self_b, p(s2s::kNormSelfB), f32, {d});
    req(l.norm_cross_w, p(s2s::kNormCrossW), f32, {d});
    req(l.norm_cross_b, p(s2s::kNormCrossB), f32, {d});
    req(l.norm_ffn_w, p(a::kNormFfnW), f32, {d});
    req(l.norm_ffn_b, p(a::kNormFfnB), f32, {d});
    req(l.self_q_w, p(s2s::kSelfQW), matrix, {d, d});
    req(l.self_k_w, p(s2s::kSelfKW), matrix, {d, d});
    req(l.self_v_w, p(s2s::kSelfVW), matrix, {d, d});
    req(l.self_o_w, p(s2s::kSelfOutW), matrix, {d, d});
    req(l.cross_q_w, p(s2s::kCrossQW), matrix, {d, d});
    req(l.cross_k_w, p(s2s::kCrossKW), matrix, {d, d});
    req(l.cross_v_w, p(s2s::kCrossVW), matrix, {d, d});
    req(l.cross_o_w, p(s2s::kCrossOutW), matrix, {d, d});
    req(l.self_q_b, p(s2s::kSelfQB), f32, {d});
    req(l.self_v_b, p(s2s::kSelfVB), f32, {d});
    req(l.self_o_b, p(s2s::kSelfOutB), f32, {d});
    req(l.cross_q_b, p(s2s::kCrossQB), f32, {d});
    req(l.cross_v_b, p(s2s::kCrossVB), f32, {d});
    req(l.cross_o_b, p(s2s::kCrossOutB), f32, {d});
    req(l.fc1_w, p(a::kFc1W), matrix, {d, f});
    req(l.fc1_b, p(a::kFc1B), f32, {f});
    req(l.fc2_w, p(a::kFc2W), matrix, {f, d});
    req(l.fc2_b, p(a::kFc2B), f32, {d});
  }
  req(w.token_embd, causal_lm_names::kTokenEmbd, matrix, {d, hp.vocab});
  req(w.dec_pos, n::kDecPosEmb, f32, {d, hp.dec_positions});
  req(w.dec_norm_w, s2s::kDecFinalNormW, f32, {d});
  req(w.dec_norm_b, s2s::kDecFinalNormB, f32, {d});
  return req.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status frontend_setup(WhisperModel& m, std::vector<float> filterbank, std::vector<float> window) {
  const HParams& hp = m.hp;
  if (hp.normalize != "whisper_logmel" && hp.normalize != "per_utterance") {
    log_printf(kLogError, "whisper: unsupported fe_normalize='%s'", hp.normalize.c_str());
    return TRANSCRIBE_ERR_GGUF;
  }
  if (m.frontend_built) mel_frontend_destroy(m.frontend);
  MelFrontendConfig cfg = mel_frontend_framing(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  cfg.pre_emphasis = hp.pre_emphasis;
  cfg.f_min = hp.f_min;
  cfg.f_max = hp.f_max;
  cfg.pad_mode = hp.pad_mode;
  cfg.window = hp.window;
  cfg.mel_filterbank = std::move(filterbank);
  cfg.window_samples = std::move(window);
  cfg.normalize = "per_utterance";
  if (transcribe_status st = mel_frontend_config_check(cfg, kFamily); st != TRANSCRIBE_OK) return st;
  mel_frontend_setup(m.frontend, cfg);
  m.frontend_built = true;
  return TRANSCRIBE_OK;
}

void set_capabilities(WhisperModel& m) {
  m.caps.sample_rate = 16000;
  m.caps.lang_detect = 1;
  m.caps.translate = 1;
  m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  m.features |= 0x58f;
}

WhisperModel::~WhisperModel() {
  if (packed_buf != nullptr) ggml_backend_buffer_free(packed_buf);
  if (packed_ctx != nullptr) ggml_free(packed_ctx);
  if (frontend_built) mel_frontend_destroy(frontend);
}

namespace {

transcribe_status read_f32_tensor(const LoadContext& lc, const char* name, size_t expected, std::vector<float>& out) {
  const int r = weights_read_f32_file(lc.gguf, lc.path.c_str(), name, expected, kFamily, out);
  if (r == kReadF32Ok || r == kReadF32Absent) return TRANSCRIBE_OK;
  return TRANSCRIBE_ERR_GGUF;
}

}  // namespace

transcribe_status build_language_tables(WhisperModel& m) {
  m.lang_codes.clear();
  m.lang_ids.clear();
  const std::vector<std::string> listed = m.languages;
  for (const std::string& code : listed) {
    if (code.empty()) continue;
    m.lang_codes.push_back(code);
    if (!m.multilingual()) continue;
    const std::string piece = "<|" + code + "|>";
    const int32_t id = tokenizer_token_id(m.tok, piece);
    if (id < 0) {
      log_printf(kLogError, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(), piece.c_str());
      return TRANSCRIBE_ERR_GGUF;
    }
    m.lang_ids.push_back(id);
  }
  return TRANSCRIBE_OK;
}

transcribe_status load_gguf(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  auto m = model_begin_load<WhisperModel>(lc, kWhisperArch, kFamily, out, t0);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = read_hparams(lc.gguf, m->hp); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = m->tok.load(lc.gguf); st != TRANSCRIBE_OK) return st;
  m->tok.pre = "gpt2";
  const HParams& hp = m->hp;
  std::vector<float> filterbank, window;
  if (transcribe_status st = read_f32_tensor(lc, whisper_names::kMelFilterbank,
                                             size_t(hp.n_fft / 2 + 1) * size_t(hp.num_mels), filterbank);
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = read_f32_tensor(lc, whisper_names::kWindow, static_cast<size_t>(hp.n_fft), window);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // An absent front-end tensor leaves its array empty; binding the tensors below refuses the file naming it.
  if (!filterbank.empty() && !window.empty()) {
    if (transcribe_status st = frontend_setup(*m, std::move(filterbank), std::move(window)); st != TRANSCRIBE_OK)
      return st;
  }
  if (transcribe_status st = model_weights_load(lc, params, kFamily, *m, m->weights,
                                                [&] { return bind_tensors(m->weights.ctx, m->hp, m->w); });
      st != TRANSCRIBE_OK) {
    return st;
  }
  m->device_kind = m->weights.backends.primary_kind;
  set_capabilities(*m);
  m->languages.clear();
  if (transcribe_status st = gguf_read_capabilities(lc.gguf, m->caps); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_read_languages(lc.gguf, m.get()); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = build_language_tables(*m); st != TRANSCRIBE_OK) return st;
  pack_self_qkv(*m);
  return model_finish_load(std::move(m), t0, out);
}

}  // namespace whisper
}  // namespace transcribe
