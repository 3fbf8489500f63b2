// Moonshine's hyper-parameters and their checks, the tensor catalogue and the GGUF load.
#include <cstdio>
#include <memory>

#include "conformer.h"
#include "core.h"
#include "gguf_keys.h"
#include "names/audio_lm_names.h"
#include "names/causal_lm_names.h"
#include "names/moonshine_names.h"
#include "names/seq2seq_names.h"
#include "names/tensor_names.h"
#include "moonshine.h"
#include "tensor_binder.h"

namespace transcribe {
namespace moonshine {

namespace {

constexpr MoonshineTokenKeys kTokenKeys{Key::MoonshineBosTokenId, Key::MoonshineEosTokenId, Key::MoonshinePadTokenId,
                                        Key::MoonshineDecoderStartTokenId};

// Decoder positions: the released models have a few hundred.
constexpr int32_t kMaxDecoderPositions = 65536;

transcribe_status validate(const MoonshineHParams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine: encoder hparams must be positive");
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine: enc d_model (%d) not divisible by n_heads (%d)",
                            hp.enc_d_model, hp.enc_n_heads);
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
      hp.max_position_embeddings <= 0 || hp.vocab_size <= 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine: decoder hparams must be positive");
  // Every run's self cache holds max_position_embeddings positions, however short its audio.
  if (hp.max_position_embeddings > kMaxDecoderPositions)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine: %s = %d exceeds %d",
                            key_name(Key::MoonshineDecoderMaxPositionEmbeddings), hp.max_position_embeddings,
                            kMaxDecoderPositions);
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine: dec d_model (%d) not divisible by n_heads (%d)",
                            hp.dec_d_model, hp.dec_n_heads);
  if (hp.enc_d_model != hp.dec_d_model)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                            hp.enc_d_model, hp.dec_d_model);
  if (hp.enc_activation != "gelu")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                            hp.enc_activation.c_str());
  if (hp.dec_activation != "silu")
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                            hp.dec_activation.c_str());
  if (hp.tie_word_embeddings == 0)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
  if (hp.attention_bias != 0)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  // Written so that NaN fails too.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                            static_cast<double>(hp.partial_rotary_factor));
  if (hp.frontend_type != "raw")
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine: unsupported frontend type \"%s\" (only \"raw\")",
                            hp.frontend_type.c_str());
  if (hp.sample_rate != 16000)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine: unsupported sample_rate=%d (only 16000 Hz)",
                            hp.sample_rate);
  if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
    return log_error_status(
        TRANSCRIBE_ERR_GGUF,
        "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
        hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
  if (hp.conv_channels[0] != hp.enc_d_model || hp.conv_channels[2] != hp.enc_d_model)
    return log_error_status(TRANSCRIBE_ERR_GGUF,
                            "moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d",
                            hp.conv_channels[0], hp.conv_channels[1], hp.conv_channels[2], hp.enc_d_model);
  if (hp.groupnorm_num_groups != 1)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine: only num_groups=1 GroupNorm is supported (got %d)",
                            hp.groupnorm_num_groups);
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine: special token IDs must be set");
  // The first decoder step embeds the start id; the others are compared, never embedded.
  if (hp.decoder_start_token_id >= hp.vocab_size)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moonshine: decoder_start_token_id (%d) outside the vocabulary (%d)",
                            hp.decoder_start_token_id, hp.vocab_size);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status moonshine_read_hparams(const gguf_context* g, MoonshineHParams& hp) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::MoonshineEncoderNLayers, &hp.enc_n_layers},
                                               {Key::MoonshineEncoderDModel, &hp.enc_d_model},
                                               {Key::MoonshineEncoderNHeads, &hp.enc_n_heads}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The head counts are the defaults of the key-value head counts, so each is read before its row is made.
  if (transcribe_status st =
          gguf_read_all(g, kFamily,
                        {KeyRead::optional(Key::MoonshineEncoderNKvHeads, &hp.enc_n_kv_heads, hp.enc_n_heads),
                         {Key::MoonshineEncoderFfnDim, &hp.enc_ffn_dim},
                         {Key::MoonshineEncoderActivation, &hp.enc_activation},
                         {Key::MoonshineDecoderNLayers, &hp.dec_n_layers},
                         {Key::MoonshineDecoderDModel, &hp.dec_d_model},
                         {Key::MoonshineDecoderNHeads, &hp.dec_n_heads}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  hp.bos_token_id = hp.eos_token_id = hp.pad_token_id = hp.decoder_start_token_id = -1;
  if (transcribe_status st =
          gguf_read_all(g, kFamily,
                        {KeyRead::optional(Key::MoonshineDecoderNKvHeads, &hp.dec_n_kv_heads, hp.dec_n_heads),
                         {Key::MoonshineDecoderFfnDim, &hp.dec_ffn_dim},
                         {Key::MoonshineDecoderMaxPositionEmbeddings, &hp.max_position_embeddings},
                         {Key::MoonshineDecoderVocabSize, &hp.vocab_size},
                         {Key::MoonshineDecoderActivation, &hp.dec_activation},
                         KeyRead::optional(Key::MoonshineDecoderTieWordEmbeddings, &hp.tie_word_embeddings, 1),
                         KeyRead::rows(moonshine_token_rows(kTokenKeys, hp)),
                         KeyRead::optional(Key::MoonshinePartialRotaryFactor, &hp.partial_rotary_factor, 0.9f),
                         KeyRead::optional(Key::MoonshineRopeTheta, &hp.rope_theta, 10000.0f),
                         KeyRead::optional(Key::MoonshineAttentionBias, &hp.attention_bias, 0),
                         KeyRead::optional(Key::MoonshinePadHeadDimToMultipleOf, &hp.pad_head_dim_to_multiple_of, 0),
                         {Key::MoonshineConvStemChannels, &hp.conv_channels},
                         {Key::MoonshineConvStemKernelSizes, &hp.conv_kernel_sizes},
                         {Key::MoonshineConvStemStrides, &hp.conv_strides},
                         KeyRead::optional(Key::MoonshineConvStemGroupnormNumGroups, &hp.groupnorm_num_groups, 1),
                         KeyRead::optional(Key::MoonshineConvStemGroupnormEps, &hp.groupnorm_eps, 1e-5f),
                         {Key::FrontendType, &hp.frontend_type},
                         {Key::FrontendSampleRate, &hp.sample_rate},
                         KeyRead::optional(Key::CapabilityLangDetect, &hp.lang_detect, 0),
                         KeyRead::optional(Key::CapabilityTranslate, &hp.translate, 0),
                         KeyRead::optional(Key::CapabilityTimestamps, &hp.timestamps, 0)});
      st != TRANSCRIBE_OK) {
    return st;
  }
  return validate(hp);
}

bool moonshine_bind_decoder_blocks(ggml_context* weights, int64_t d, int64_t f, const char* owner,
                                   MoonshineWeights& w) {
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const std::vector<ggml_type>& matrix = weights_matrix_types();
  namespace a = audio_lm_names;
  namespace s2s = seq2seq_names;
  TensorBinder need{weights, owner};
  for (size_t i = 0; i < w.dec.size() && need.ok; ++i) {
    MoonshineDecoderBlock& b = w.dec[i];
    auto block = [&](ggml_tensor*& slot, const char* suffix, const std::vector<ggml_type>& types,
                     const std::vector<int64_t>& shape) {
      need(slot, layer_tensor_name(s2s::kDecBlocks, static_cast<int32_t>(i), suffix), types, shape);
    };
    block(b.norm_self_w, s2s::kNormSelfW, f32, {d});
    block(b.self_q_w, s2s::kSelfQW, matrix, {d, d});
    block(b.self_k_w, s2s::kSelfKW, matrix, {d, d});
    block(b.self_v_w, s2s::kSelfVW, matrix, {d, d});
    block(b.self_o_w, s2s::kSelfOutW, matrix, {d, d});
    block(b.norm_cross_w, s2s::kNormCrossW, f32, {d});
    block(b.cross_q_w, s2s::kCrossQW, matrix, {d, d});
    block(b.cross_k_w, s2s::kCrossKW, matrix, {d, d});
    block(b.cross_v_w, s2s::kCrossVW, matrix, {d, d});
    block(b.cross_o_w, s2s::kCrossOutW, matrix, {d, d});
    block(b.norm_ffn_w, a::kNormFfnW, f32, {d});
    block(b.fc1_w, a::kFc1W, matrix, {d, 2 * f});
    block(b.fc1_b, a::kFc1B, f32, {2 * f});
    block(b.fc2_w, a::kFc2W, matrix, {f, d});
    block(b.fc2_b, a::kFc2B, f32, {d});
  }
  return need.ok;
}

bool moonshine_bind_encoder_blocks(ggml_context* weights, int64_t d, int64_t a, int64_t f, const char* owner,
                                   std::vector<MoonshineEncoderBlock>& blocks) {
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const std::vector<ggml_type>& matrix = weights_matrix_types();
  namespace an = audio_lm_names;
  TensorBinder need{weights, owner};
  for (size_t i = 0; i < blocks.size() && need.ok; ++i) {
    MoonshineEncoderBlock& b = blocks[i];
    auto pre = [&](const char* suffix) { return layer_tensor_name(an::kBlocks, static_cast<int32_t>(i), suffix); };
    need(b.norm_attn_w, pre(an::kNormAttnW), f32, {d});
    need(b.q_w, pre(an::kQW), matrix, {d, a});
    need(b.k_w, pre(an::kKW), matrix, {d, a});
    need(b.v_w, pre(an::kVW), matrix, {d, a});
    need(b.o_w, pre(an::kOutW), matrix, {a, d});
    need(b.norm_ffn_w, pre(an::kNormFfnW), f32, {d});
    need(b.fc1_w, pre(an::kFc1W), matrix, {d, f});
    need(b.fc1_b, pre(an::kFc1B), f32, {f});
    need(b.fc2_w, pre(an::kFc2W), matrix, {f, d});
    need(b.fc2_b, pre(an::kFc2B), f32, {d});
  }
  return need.ok;
}

transcribe_status moonshine_bind_weights(ggml_context* weights, const MoonshineHParams& hp, MoonshineWeights& w) {
  if (weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const std::vector<ggml_type> f32{GGML_TYPE_F32};
  const std::vector<ggml_type> conv{GGML_TYPE_F32, GGML_TYPE_F16};
  const std::vector<ggml_type>& matrix = weights_matrix_types();
  const int64_t d = hp.enc_d_model, e = hp.enc_ffn_dim, f = hp.dec_ffn_dim, v = hp.vocab_size;
  const int64_t c0 = hp.conv_channels[0], c1 = hp.conv_channels[1], c2 = hp.conv_channels[2];
  const int64_t k0 = hp.conv_kernel_sizes[0], k1 = hp.conv_kernel_sizes[1], k2 = hp.conv_kernel_sizes[2];
  w.enc.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineEncoderBlock{});
  w.dec.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineDecoderBlock{});
  namespace a = audio_lm_names;
  namespace o = moonshine_names;
  TensorBinder req{weights, kFamily};
  auto conv_name = [](int32_t i, const char* part) { return layer_tensor_name(a::kConv, i, part); };
  req(w.conv0_w, conv_name(0, a::kWeight), conv, {k0, 1, c0});
  req(w.conv1_w, conv_name(1, a::kWeight), conv, {k1, c0, c1});
  req(w.conv1_b, conv_name(1, a::kBias), f32, {c1});
  req(w.conv2_w, conv_name(2, a::kWeight), conv, {k2, c1, c2});
  req(w.conv2_b, conv_name(2, a::kBias), f32, {c2});
  req(w.conv_norm_w, o::kConvNormW, f32, {d});
  req(w.conv_norm_b, o::kConvNormB, f32, {d});
  req(w.enc_final_norm, a::kFinalNormW, f32, {d});
  if (req.ok) req.ok = moonshine_bind_encoder_blocks(weights, d, d, e, kFamily, w.enc);
  req(w.token_embd, causal_lm_names::kTokenEmbd, matrix, {d, v});
  req(w.dec_final_norm, seq2seq_names::kDecFinalNormW, f32, {d});
  if (req.ok) req.ok = moonshine_bind_decoder_blocks(weights, d, f, kFamily, w);
  return req.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

MoonshineModel::~MoonshineModel() = default;

transcribe_status moonshine_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  int64_t t0 = 0;
  auto m = model_begin_load<MoonshineModel>(lc, kMoonshineArch, kFamily, out, t0);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  // No front end: the encoder reads the samples themselves, always at 16 kHz.
  m->caps.sample_rate = 16000;
  m->caps.timestamps = 0;
  m->caps.translate = 0;
  if (transcribe_status st = model_read_common(lc, *m, m->tok); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = moonshine_read_hparams(lc.gguf, m->hp); st != TRANSCRIBE_OK) return st;
  m->caps.max_audio_ms =
      m->hp.max_position_embeddings > 0 ? static_cast<int64_t>(m->hp.max_position_embeddings) * kMsPerPosition : 0;
  if (transcribe_status st = model_weights_load(lc, params, kFamily, *m, m->weights,
                                                [&] { return moonshine_bind_weights(m->weights.ctx, m->hp, m->w); });
      st != TRANSCRIBE_OK) {
    return st;
  }
  m->device_kind = m->weights.backends.primary_kind;
  return model_finish_load(std::move(m), t0, out);
}

}  // namespace moonshine
}  // namespace transcribe
