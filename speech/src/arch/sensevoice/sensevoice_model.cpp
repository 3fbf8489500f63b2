// sensevoice hyper-parameters, weights and the load.
#include <cstdio>
#include <memory>

#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/sensevoice_names.h"
#include "sensevoice.h"
#include "weights.h"

namespace transcribe {
namespace sensevoice {

namespace {

transcribe_status check_hparams(const SenseVoiceHparams& hp) {
  if (transcribe_status st = sanm_check_encoder_hparams(kFamily, hp); st != TRANSCRIBE_OK) return st;
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 ||
      hp.lfr_m <= 0 || hp.lfr_n <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "sensevoice: frontend dimensions must be positive");
  if (transcribe_status st = kaldi_fbank_check_sizes("sensevoice", hp.num_mels, hp.win_length); st != TRANSCRIBE_OK)
    return st;
  if (static_cast<int64_t>(hp.d_input) != static_cast<int64_t>(hp.num_mels) * hp.lfr_m)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF, "sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
        hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(hp.num_mels) * static_cast<long long>(hp.lfr_m));
  const struct {
    const std::string& value;
    const char* expected;
    const char* format;
  } texts[] = {
      {hp.attention_type, "sanm", "sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)"},
      {hp.frontend_type, "kaldi_fbank_lfr",
       "sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)"},
      {hp.window, "hamming", "sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)"},
      {hp.normalize, "per_feature",
       "sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)"},
      {hp.fbank_style, "kaldi_htk", "sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)"},
  };
  for (const auto& t : texts) {
    if (t.value != t.expected) {
      log_printf(kLogError, t.format, t.value.c_str());
      return TRANSCRIBE_ERR_GGUF;
    }
  }
  // The special values index the 16-row prefix table: a larger one would read past it.
  const struct {
    const char* name;
    int32_t row;
  } rows[] = {{"lang_auto", hp.lang_auto},         {"lang_zh", hp.lang_zh}, {"lang_en", hp.lang_en},
              {"lang_yue", hp.lang_yue},           {"lang_ja", hp.lang_ja}, {"lang_ko", hp.lang_ko},
              {"lang_nospeech", hp.lang_nospeech}, {"withitn", hp.withitn}, {"woitn", hp.woitn}};
  for (const auto& r : rows) {
    if (r.row < 0 || r.row >= kPrefixRows)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "sensevoice: special %s row %d out of range [0, %d)", r.name, r.row,
                              kPrefixRows);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status sensevoice_read_hparams(const gguf_context* g, SenseVoiceHparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = sanm_read_encoder_hparams(
          g, kFamily,
          {Key::SensevoiceEncoderNBlocks, Key::SensevoiceEncoderTpBlocks, Key::SensevoiceEncoderDModel,
           Key::SensevoiceEncoderDInput, Key::SensevoiceEncoderNHeads, Key::SensevoiceEncoderDFf,
           Key::SensevoiceEncoderKernelSize, Key::SensevoiceEncoderSanmShift, Key::SensevoiceEncoderAttentionType,
           Key::SensevoiceEncoderNormalizeBefore},
          hp);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = gguf_read_all(g, kFamily,
                                           {{Key::SensevoiceSpecialLangAuto, &hp.lang_auto},
                                            {Key::SensevoiceSpecialLangZh, &hp.lang_zh},
                                            {Key::SensevoiceSpecialLangEn, &hp.lang_en},
                                            {Key::SensevoiceSpecialLangYue, &hp.lang_yue},
                                            {Key::SensevoiceSpecialLangJa, &hp.lang_ja},
                                            {Key::SensevoiceSpecialLangKo, &hp.lang_ko},
                                            {Key::SensevoiceSpecialLangNospeech, &hp.lang_nospeech},
                                            {Key::SensevoiceSpecialWithitn, &hp.withitn},
                                            {Key::SensevoiceSpecialWoitn, &hp.woitn}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = sanm_read_lfr_frontend(g, kFamily, hp.frontend_type, hp); st != TRANSCRIBE_OK) return st;
  return check_hparams(hp);
}

transcribe_status build_sensevoice_weights(ggml_context* weights, const SenseVoiceHparams& hp, SenseVoiceWeights& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (hp.vocab_size <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                            hp.vocab_size);
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const std::vector<ggml_type>& mat = weights_matrix_types();
  auto req = [&](ggml_tensor*& slot, const char* name, const std::vector<ggml_type>& types,
                 const std::vector<int64_t>& shape) {
    slot = require_tensor(weights, name, types, shape, kFamily);
    return slot != nullptr;
  };
  namespace n = sensevoice_names;
  const int64_t d = hp.d_model;
  if (!req(w.cmvn_shift, n::kCmvnShift, f32, {hp.d_input}) || !req(w.cmvn_scale, n::kCmvnScale, f32, {hp.d_input}) ||
      !req(w.embed, n::kEmbed, f32, {hp.d_input, kPrefixRows}))
    return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = bind_sanm_stack_weights(weights, hp.n_blocks, hp.tp_blocks, hp.d_input, hp.d_model,
                                                     hp.d_ff, hp.kernel_size, kFamily, w.stack);
      st != TRANSCRIBE_OK)
    return st;
  if (!req(w.ctc_w, n::kCtcHeadW, mat, {d, hp.vocab_size}) || !req(w.ctc_b, n::kCtcHeadB, f32, {hp.vocab_size}))
    return TRANSCRIBE_ERR_GGUF;
  return TRANSCRIBE_OK;
}

transcribe_status sensevoice_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  std::unique_ptr<SenseVoiceModel> m;
  if (transcribe_status st = model_open_load(lc, kSenseVoiceArch, kDefaultVariant, out, t0, m, &SenseVoiceModel::tok,
                                             [](SenseVoiceModel& x) { x.features |= 0x20; });
      st != TRANSCRIBE_OK)
    return st;
  SenseVoiceHparams& hp = m->hp;
  if (transcribe_status st = sensevoice_read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  hp.vocab_size = static_cast<int32_t>(m->tok.tokens.size());
  m->caps.max_audio_ms = kTrainedWindowMs;
  if (transcribe_status st = model_weights_load(lc, params, kFamily, *m, m->weights,
                                                [&] { return build_sensevoice_weights(m->weights.ctx, hp, m->w); });
      st != TRANSCRIBE_OK) {
    return st;
  }
  KaldiFbankConfig cfg = kaldi_fbank_config_of(hp);
  cfg.apply_cmvn = true;
  cfg.cmvn_shift.resize(static_cast<size_t>(hp.d_input));
  cfg.cmvn_scale.resize(static_cast<size_t>(hp.d_input));
  ggml_backend_tensor_get(m->w.cmvn_shift, cfg.cmvn_shift.data(), 0, cfg.cmvn_shift.size() * sizeof(float));
  ggml_backend_tensor_get(m->w.cmvn_scale, cfg.cmvn_scale.data(), 0, cfg.cmvn_scale.size() * sizeof(float));
  m->frontend = kaldi_fbank_frontend_init(std::move(cfg));
  return model_finish_load(std::move(m), t0, out);
}

transcribe_status sensevoice_init_context(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  const transcribe_status st = session_create<SenseVoiceSession>(model, kSenseVoiceArch, params, out);
  if (st == TRANSCRIBE_OK && params != nullptr) (*out)->n_ctx = params->n_ctx;
  return st;
}

}  // namespace sensevoice
}  // namespace transcribe
