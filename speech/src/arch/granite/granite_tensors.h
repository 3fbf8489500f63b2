// What the three granite families share: tensor rows, graph inputs, type sets, and the steps of their loads and
// sessions that read alike.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "audio_lm.h"
#include "audio_lm_hparams.h"
#include "causal_lm.h"
#include "dump.h"
#include "arch/granite/granite_conformer.h"
#include "ggml.h"
#include "gguf_keys.h"
#include "mel.h"
#include "model.h"
#include "names/granite_names.h"

namespace transcribe {

// F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K, Q5_K, Q6_K: the matrix types, in message order.
const std::vector<ggml_type>& granite_matrix_types();

// One tensor to bind: its slot, its name after the caller's prefix, the types it may have and its shape.
struct GraniteTensorRow {
  ggml_tensor** slot;
  std::string name;
  const std::vector<ggml_type>* types;
  std::vector<int64_t> shape;
};

// Binds the rows in order with require_tensor under `family`; false at the first refusal (already logged).
bool granite_bind_rows(ggml_context* weights, const std::string& prefix, const char* family,
                       std::initializer_list<GraniteTensorRow> rows);

// A space, tab or line end.
bool granite_blank(char c);
// `s` without its leading and trailing blanks.
std::string granite_trimmed(const std::string& s);

// The encoder's input projection [input_dim -> h], its mid-stack CTC head [h -> out] and the bypass back
// [out -> h], in the order the CTC granite families store them under "enc."; false at the first refusal.
template <class W>
bool granite_bind_ctc_io(ggml_context* weights, const char* family, int64_t input_dim, int64_t h, int64_t out, W& w) {
  namespace gn = granite_names;
  const std::vector<ggml_type> v{GGML_TYPE_F32};
  const std::vector<ggml_type>& m = granite_matrix_types();
  return granite_bind_rows(weights, gn::kEnc, family,
                           {{&w.input_w, gn::kInputLinear + std::string(gn::kWeight), &m, {input_dim, h}},
                            {&w.input_b, gn::kInputLinear + std::string(gn::kBias), &v, {h}},
                            {&w.ctc_w, gn::kCtcProj + std::string(gn::kWeight), &m, {h, out}},
                            {&w.ctc_b, gn::kCtcProj + std::string(gn::kBias), &v, {out}},
                            {&w.bypass_w, gn::kCtcBypass + std::string(gn::kWeight), &m, {out, h}},
                            {&w.bypass_b, gn::kCtcBypass + std::string(gn::kBias), &v, {h}}});
}

// Mel frames stacked in pairs: frame t of the result holds mel frames 2t and 2t + 1 side by side
// [stacked, 2 * mels]; an odd last frame is dropped. TRANSCRIBE_ERR_INVALID_ARG when no pair is left,
// TRANSCRIBE_ERR_GGUF ("<family>: mel buffer
// stride ...") when the front end's buffer is shorter than its frame count.
transcribe_status granite_stack_mel_pairs(const MelFrontend& fe, const float* samples, int32_t n, int32_t threads,
                                          const char* family, std::vector<float>& out, int32_t& T);

// A front-end configuration from the framing the granite families read: no pre-emphasis, f_max at half the
// sample rate, and the file's padding, window and normalisation.
template <class H>
MelFrontendConfig granite_frontend_config(const H& hp) {
  MelFrontendConfig cfg = mel_frontend_framing(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  cfg.pre_emphasis = 0.0f;
  cfg.f_max = static_cast<float>(hp.sample_rate) / 2.0f;
  cfg.pad_mode = hp.pad_mode;
  cfg.window = hp.window;
  cfg.normalize = hp.normalize;
  return cfg;
}

// The weights of a granite family's load once its front end is set up: the tensors declared and bound by `bind`
// and placed, then every encoder block's batch norm folded over `channels` values. The first failing status.
template <class M>
transcribe_status granite_load_blocks(const LoadContext& lc, const transcribe_model_params& params, const char* family,
                                      M& m, const std::function<transcribe_status()>& bind, int64_t channels) {
  if (transcribe_status st = model_weights_load(lc, params, family, m, m.weights, bind); st != TRANSCRIBE_OK) return st;
  return granite_fold_batchnorm(m.w.blocks, channels, m.weights.backends, family, m.folded);
}

// The start of a granite load (model_begin_load): the model record of `ops` with no backend named yet, the
// family's capability `defaults` without languages (the file names them), then the file's capability keys.
template <class M>
transcribe_status granite_load_start(const LoadContext& lc, const ArchOps& ops, const char* variant,
                                     void (*defaults)(transcribe_model*), transcribe_model** out, int64_t& t0,
                                     std::unique_ptr<M>& m) {
  m = model_begin_load<M>(lc, ops, variant, out, t0);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  m->backend_name.clear();
  defaults(m.get());
  m->caps.n_languages = 0;
  m->caps.languages = nullptr;
  return gguf_read_capabilities(lc.gguf, m->caps);
}

// A granite session `S` of a model `M` of `ops`: the shared request fields, the encoder without flash attention
// and the decoder with it unless the environment says otherwise.
template <class S, class M>
transcribe_status granite_session_init(transcribe_model* model, const ArchOps& ops,
                                       const transcribe_session_params* params, transcribe_session** out) {
  return audio_lm_init_context<S, M>(model, ops, params, out, [](S& s, const M&) {
    s.flash_encoder = false;
    s.flash_decoder = true;
    causal_lm_flash_enabled(s.flash_encoder, s.flash_decoder);
    return TRANSCRIBE_OK;
  });
}

// The opening of a single run of the granite family `family` (`ops`, whose models are `M`): the arguments, then
// the dumps as the environment sets them, then a model with its front end ("<family> run: model has no
// MelFrontend") and its backends. TRANSCRIBE_OK, else TRANSCRIBE_ERR_INVALID_ARG.
template <class M>
transcribe_status granite_run_ready(const transcribe_session* base, const float* pcm, int32_t n, const ArchOps& ops,
                                    const char* family) {
  if (!audio_lm_run_args_ok(base, pcm, n, ops)) return TRANSCRIBE_ERR_INVALID_ARG;
  const auto& m = *static_cast<const M*>(base->model);
  dump_init_from_env();
  if (!m.has_frontend) return log_error_status(TRANSCRIBE_ERR_INVALID_ARG, "%s run: model has no MelFrontend", family);
  if (m.weights.backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
  return TRANSCRIBE_OK;
}

// The sizes and scales of a granite text decoder, which both granite families read through
// granite_read_text_keys; each keeps tie_word_embeddings, whose default differs, in its own record.
struct GraniteTextHParams : AudioLmDecoderShape {
  float embedding_multiplier = 0.0f, logits_scaling = 0.0f, attention_multiplier = 0.0f, residual_multiplier = 0.0f;
};

// The keys of a granite text decoder, which the families store under their own prefixes: the shared decoder
// keys, then the scales.
struct GraniteTextKeys {
  AudioLmDecoderKeys decoder;
  Key embedding_multiplier, logits_scaling, attention_multiplier, residual_multiplier;
  uint8_t tie_default;
};

// Reads the text decoder's keys in the order above: the shared decoder shape, then embedding_multiplier ...
// residual_multiplier; the first missing or mistyped key refuses.
template <class H>
transcribe_status granite_read_text_keys(const gguf_context* g, const char* family, const GraniteTextKeys& k, H& hp) {
  return gguf_read_all(g, family,
                       {KeyRead::rows(audio_lm_decoder_rows(k.decoder, k.tie_default, hp.tie_word_embeddings, hp)),
                        {k.embedding_multiplier, &hp.embedding_multiplier},
                        {k.logits_scaling, &hp.logits_scaling},
                        {k.attention_multiplier, &hp.attention_multiplier},
                        {k.residual_multiplier, &hp.residual_multiplier}});
}

// The front end's optional padding ("reflect") and mel norm ("htk").
template <class H>
transcribe_status granite_read_mel_options(const gguf_context* g, const char* family, H& hp) {
  if (transcribe_status st = gguf_optional_string(g, Key::FrontendPadMode, family, "reflect", hp.pad_mode);
      st != TRANSCRIBE_OK)
    return st;
  return gguf_optional_string(g, Key::FrontendMelNorm, family, "htk", hp.mel_norm);
}

}  // namespace transcribe
