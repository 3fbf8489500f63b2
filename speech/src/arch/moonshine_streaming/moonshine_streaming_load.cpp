// Streaming moonshine's hyper-parameters and their checks, the tensor table and the GGUF load.
#include <string>

#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/moonshine_names.h"
#include "names/seq2seq_names.h"
#include "names/tensor_names.h"
#include "moonshine_streaming.h"
#include "tensor_binder.h"

namespace transcribe {
namespace moonshine_streaming {

namespace {

constexpr moonshine::MoonshineTokenKeys kTokenKeys{Key::MoonshineStreamingBosTokenId, Key::MoonshineStreamingEosTokenId,
                                                   Key::MoonshineStreamingPadTokenId,
                                                   Key::MoonshineStreamingDecoderStartTokenId};

transcribe_status check(const MoonshineStreamingHparams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_head_dim <= 0 || hp.enc_ffn_dim <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine_streaming: encoder hparams must be positive");
  if (static_cast<int64_t>(hp.enc_d_model) < static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                            hp.enc_n_heads, hp.enc_head_dim);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_head_dim <= 0 ||
      hp.dec_ffn_dim <= 0 || hp.max_positions <= 0 || hp.vocab_size <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine_streaming: decoder hparams must be positive");
  if (static_cast<int64_t>(hp.dec_d_model) != static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                            hp.dec_n_heads, hp.dec_head_dim);
  if (hp.enc_activation != "gelu")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                            hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                            hp.dec_activation.c_str());
  if (hp.tie_word_embeddings != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries "
                            "a separate proj_out.weight)");
  if (hp.attention_bias != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine_streaming: attention_bias=true is not supported");
  // Written so that NaN fails too.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                            static_cast<double>(hp.partial_rotary_factor));
  if (hp.frontend_type != "raw")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                            hp.frontend_type.c_str());
  if (hp.sample_rate != 16000)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)",
                            hp.sample_rate);
  if (hp.frame_len <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
  if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                            hp.sliding_windows.size(), hp.enc_n_layers);
  if (hp.encoder_hidden_size != hp.enc_d_model)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                            hp.encoder_hidden_size, hp.enc_d_model);
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine_streaming: special token IDs must be set");
  // The first decoder step embeds the start id; the others are compared, never embedded.
  if (hp.decoder_start_token_id >= hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine_streaming: decoder_start_token_id (%d) outside the vocabulary (%d)",
                            hp.decoder_start_token_id, hp.vocab_size);
  return TRANSCRIBE_OK;
}

// The decoder geometry in the moonshine record, so its decoder graphs serve this family unchanged.
moonshine::MoonshineHParams decoder_hparams(const MoonshineStreamingHparams& hp) {
  moonshine::MoonshineHParams d;
  d.enc_n_layers = hp.enc_n_layers;
  d.enc_d_model = hp.dec_d_model;  // the adapted frames the cross projection reads
  d.enc_n_heads = hp.enc_n_heads;
  d.dec_n_layers = hp.dec_n_layers;
  d.dec_d_model = hp.dec_d_model;
  d.dec_n_heads = hp.dec_n_heads;
  d.dec_n_kv_heads = hp.dec_n_kv_heads;
  d.dec_ffn_dim = hp.dec_ffn_dim;
  d.max_position_embeddings = hp.max_positions;
  d.vocab_size = hp.vocab_size;
  d.tie_word_embeddings = 0;
  static_cast<moonshine::MoonshineSpecialTokens&>(d) = hp;
  d.partial_rotary_factor = hp.partial_rotary_factor;
  d.rope_theta = hp.rope_theta;
  d.pad_head_dim_to_multiple_of = hp.pad_head_dim_to_multiple_of;
  d.sample_rate = hp.sample_rate;
  return d;
}

}  // namespace

transcribe_status load_hparams(const gguf_context* g, MoonshineStreamingHparams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::MoonshineStreamingEncoderNLayers, &hp.enc_n_layers},
                                               {Key::MoonshineStreamingEncoderDModel, &hp.enc_d_model},
                                               {Key::MoonshineStreamingEncoderNHeads, &hp.enc_n_heads}});
      st != TRANSCRIBE_OK)
    return st;
  // The head counts and the encoder width are defaults of later keys, so each is read before its row is made.
  if (transcribe_status st =
          gguf_read_all(g, kFamily,
                        {KeyRead::optional(Key::MoonshineStreamingEncoderNKvHeads, &hp.enc_n_kv_heads, hp.enc_n_heads),
                         {Key::MoonshineStreamingEncoderHeadDim, &hp.enc_head_dim},
                         {Key::MoonshineStreamingEncoderFfnDim, &hp.enc_ffn_dim},
                         {Key::MoonshineStreamingEncoderActivation, &hp.enc_activation},
                         {Key::MoonshineStreamingEncoderFrameMs, &hp.frame_ms},
                         {Key::MoonshineStreamingEncoderFrameLen, &hp.frame_len},
                         {Key::MoonshineStreamingEncoderSlidingWindows, &hp.sliding_windows},
                         {Key::MoonshineStreamingDecoderNLayers, &hp.dec_n_layers},
                         {Key::MoonshineStreamingDecoderDModel, &hp.dec_d_model},
                         {Key::MoonshineStreamingDecoderNHeads, &hp.dec_n_heads}});
      st != TRANSCRIBE_OK)
    return st;
  hp.bos_token_id = hp.eos_token_id = hp.pad_token_id = hp.decoder_start_token_id = -1;
  // The capability flags are read for their type only.
  uint8_t typed = 0;
  if (transcribe_status st = gguf_read_all(
          g, kFamily,
          {KeyRead::optional(Key::MoonshineStreamingDecoderNKvHeads, &hp.dec_n_kv_heads, hp.dec_n_heads),
           {Key::MoonshineStreamingDecoderHeadDim, &hp.dec_head_dim},
           {Key::MoonshineStreamingDecoderFfnDim, &hp.dec_ffn_dim},
           {Key::MoonshineStreamingDecoderActivation, &hp.dec_activation},
           {Key::MoonshineStreamingDecoderVocabSize, &hp.vocab_size},
           {Key::MoonshineStreamingDecoderMaxPositionEmbeddings, &hp.max_positions},
           KeyRead::optional(Key::MoonshineStreamingDecoderTieWordEmbeddings, &hp.tie_word_embeddings, 0),
           KeyRead::rows(moonshine::moonshine_token_rows(kTokenKeys, hp)),
           KeyRead::optional(Key::MoonshineStreamingPartialRotaryFactor, &hp.partial_rotary_factor, 0.8f),
           KeyRead::optional(Key::MoonshineStreamingRopeTheta, &hp.rope_theta, 10000.0f),
           KeyRead::optional(Key::MoonshineStreamingAttentionBias, &hp.attention_bias, 0),
           KeyRead::optional(Key::MoonshineStreamingPadHeadDimToMultipleOf, &hp.pad_head_dim_to_multiple_of, 0),
           KeyRead::optional(Key::MoonshineStreamingCmvnEps, &hp.cmvn_eps, 1e-6f),
           KeyRead::optional(Key::MoonshineStreamingEncoderHiddenSize, &hp.encoder_hidden_size, hp.enc_d_model),
           KeyRead::optional(Key::MoonshineStreamingAdapterHasProj, &hp.adapter_has_proj, 0),
           {Key::FrontendType, &hp.frontend_type},
           {Key::FrontendSampleRate, &hp.sample_rate},
           KeyRead::optional(Key::CapabilityLangDetect, &typed, 0),
           KeyRead::optional(Key::CapabilityTranslate, &typed, 0),
           KeyRead::optional(Key::CapabilityTimestamps, &typed, 0),
           KeyRead::optional(Key::CapabilityStreaming, &typed, 1)});
      st != TRANSCRIBE_OK)
    return st;
  return check(hp);
}

int64_t compute_max_audio_ms(const MoonshineStreamingHparams& hp) {
  if (hp.max_positions <= 0 || hp.frame_len <= 0) return 0;
  const int64_t by_frames = static_cast<int64_t>(hp.max_positions) * hp.frame_len * 4000 / 16000;
  const int64_t by_positions = static_cast<int64_t>(hp.max_positions) * 250;
  return by_frames < by_positions ? by_frames : by_positions;
}

transcribe_status bind_tensors(ggml_context* weights, const MoonshineStreamingHparams& hp, MoonshineStreamingTensors& t,
                               moonshine::MoonshineWeights& dec) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const std::vector<ggml_type> conv{GGML_TYPE_F32, GGML_TYPE_F16};
  const std::vector<ggml_type>& matrix = weights_matrix_types();
  const int64_t d = hp.enc_d_model, f = hp.enc_ffn_dim, a = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t g = hp.dec_d_model, h = hp.dec_ffn_dim, v = hp.vocab_size, p = hp.max_positions, l = hp.frame_len;
  t.enc.assign(static_cast<size_t>(hp.enc_n_layers), EncoderBlock{});
  dec.dec.assign(static_cast<size_t>(hp.dec_n_layers), moonshine::MoonshineDecoderBlock{});
  TensorBinder req{weights, kFamily};
  namespace an = audio_lm_names;
  namespace o = moonshine_names;
  req(t.comp_log_k, o::kCompLogK, f32, {1});
  req(t.embed_linear, o::kEmbedLinear, matrix, {l, d});
  req(t.conv1_w, o::kEmbedConv1W, conv, {5, d, 2 * d});
  req(t.conv1_b, o::kEmbedConv1B, f32, {2 * d});
  req(t.conv2_w, o::kEmbedConv2W, conv, {5, 2 * d, d});
  req(t.conv2_b, o::kEmbedConv2B, f32, {d});
  req(t.enc_final_norm, an::kFinalNormW, f32, {d});
  if (req.ok) req.ok = moonshine::moonshine_bind_encoder_blocks(weights, d, a, f, kFamily, t.enc);
  req(t.pos_emb, o::kAdapterPosEmb, matrix, {d, p});
  if (hp.adapter_has_proj != 0) req(t.adapter_proj, o::kAdapterProj, matrix, {d, g});
  req(dec.token_embd, causal_lm_names::kTokenEmbd, matrix, {g, v});
  req(dec.dec_final_norm, seq2seq_names::kDecFinalNormW, f32, {g});
  req(dec.lm_head, o::kLmHead, matrix, {g, v});
  if (req.ok) req.ok = moonshine::moonshine_bind_decoder_blocks(weights, g, h, kFamily, dec);
  return req.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status moonshine_streaming_load(LoadContext& lc, const transcribe_model_params& params,
                                           transcribe_model** out) {
  int64_t t0 = 0;
  auto m = model_begin_load<MoonshineStreamingModel>(lc, kMoonshineStreamingArch, "moonshine-streaming", out, t0);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  m->caps.sample_rate = 16000;
  m->caps.translate = 0;
  m->caps.streaming = 1;
  m->caps.timestamps = 0;
  m->caps.lang_detect = 0;
  m->features |= 0x8;
  if (transcribe_status st = model_read_common(lc, *m, m->tok); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = load_hparams(lc.gguf, m->hparams); st != TRANSCRIBE_OK) return st;
  m->hp = decoder_hparams(m->hparams);
  m->caps.max_audio_ms = compute_max_audio_ms(m->hparams);
  if (transcribe_status st =
          model_weights_load(lc, params, kFamily, *m, m->weights,
                             [&] { return bind_tensors(m->weights.ctx, m->hparams, m->tensors, m->w); });
      st != TRANSCRIBE_OK)
    return st;
  m->device_kind = m->weights.backends.primary_kind;
  return model_finish_load(std::move(m), t0, out);
}

}  // namespace moonshine_streaming
}  // namespace transcribe
