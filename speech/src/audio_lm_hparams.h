// The hyper-parameters the audio-LM families hold alike: each stores them under its own keys, so a family gives
// its keys in a small record and the readers here take them in the one order these families read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio_lm.h"
#include "gguf.h"
#include "gguf_keys.h"
#include "names/causal_lm_names.h"
#include "tensor_binder.h"

namespace transcribe {

// The text decoder's sizes.
struct AudioLmDecoderSizes {
  int32_t dec_n_layers = 0, hidden_size = 0, intermediate_size = 0, dec_n_heads = 0, n_kv_heads = 0, head_dim = 0;
};

// The sizes with the norm and rotary settings, the positions and the vocabulary: what the geometry reads.
struct AudioLmDecoderDims : AudioLmDecoderSizes {
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t max_position_embeddings = 0, vocab_size = 0;
};

// The dimensions and the activation.
struct AudioLmDecoderShape : AudioLmDecoderDims {
  std::string dec_hidden_act;
};

// The decoder's shape, with 4 and "<family>: decoder hparams must be positive", "<family>: n_heads (%d) not
// divisible by n_kv_heads (%d)" or "<family>: unsupported decoder hidden_act \"%s\" (only silu/swish)" at the
// first check that fails.
transcribe_status audio_lm_check_decoder(const char* family, const AudioLmDecoderShape& hp);

// A family's keys for the sizes.
struct AudioLmDecoderSizeKeys {
  Key n_layers, hidden_size, intermediate_size, n_heads, n_kv_heads, head_dim;
};

// A family's keys for the whole shape, with tie_word_embeddings between the positions and the vocabulary.
struct AudioLmDecoderKeys {
  Key n_layers, hidden_size, intermediate_size, n_heads, n_kv_heads, head_dim, hidden_act, rms_norm_eps, rope_theta,
      max_position_embeddings, tie_word_embeddings, vocab_size;
  constexpr AudioLmDecoderSizeKeys sizes() const {
    return {n_layers, hidden_size, intermediate_size, n_heads, n_kv_heads, head_dim};
  }
};

// The rows of the six sizes, all required, in their order.
inline std::array<KeyRead, 6> audio_lm_decoder_size_rows(const AudioLmDecoderSizeKeys& k, AudioLmDecoderSizes& hp) {
  return {{{k.n_layers, &hp.dec_n_layers},
           {k.hidden_size, &hp.hidden_size},
           {k.intermediate_size, &hp.intermediate_size},
           {k.n_heads, &hp.dec_n_heads},
           {k.n_kv_heads, &hp.n_kv_heads},
           {k.head_dim, &hp.head_dim}}};
}

// The rows of the whole shape: the sizes, hidden_act, rms_norm_eps, rope_theta and max_position_embeddings,
// all required; tie_word_embeddings, optional (the family's `tie_default` when absent), into `tie`, the
// family's own field since that default differs; vocab_size, required. A family that reads keys of its own
// between rope_theta and max_position_embeddings reads the first nine rows (kDecoderLayoutRows), its own, then
// the last three.
inline constexpr size_t kDecoderLayoutRows = 9;
inline std::array<KeyRead, 12> audio_lm_decoder_rows(const AudioLmDecoderKeys& k, uint8_t tie_default, uint8_t& tie,
                                                     AudioLmDecoderShape& hp) {
  const std::array<KeyRead, 6> sizes = audio_lm_decoder_size_rows(k.sizes(), hp);
  return {sizes[0],
          sizes[1],
          sizes[2],
          sizes[3],
          sizes[4],
          sizes[5],
          {k.hidden_act, &hp.dec_hidden_act},
          {k.rms_norm_eps, &hp.rms_norm_eps},
          {k.rope_theta, &hp.rope_theta},
          {k.max_position_embeddings, &hp.max_position_embeddings},
          KeyRead::optional(k.tie_word_embeddings, &tie, tie_default),
          {k.vocab_size, &hp.vocab_size}};
}

// The audio encoder's shape.
struct AudioLmEncoderShape {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, num_mel_bins = 0;
  int32_t max_source_positions = 0;
  std::string enc_activation;
};

// A family's keys for it.
struct AudioLmEncoderKeys {
  Key n_layers, d_model, n_heads, ffn_dim, num_mel_bins, max_source_positions, activation;
};

// The rows of the encoder's shape, all required, in the order of its fields. A family that reads keys of its own
// between them reads the rows around its own.
inline std::array<KeyRead, 7> audio_lm_encoder_rows(const AudioLmEncoderKeys& k, AudioLmEncoderShape& hp) {
  return {{{k.n_layers, &hp.enc_n_layers},
           {k.d_model, &hp.enc_d_model},
           {k.n_heads, &hp.enc_n_heads},
           {k.ffn_dim, &hp.enc_ffn_dim},
           {k.num_mel_bins, &hp.num_mel_bins},
           {k.max_source_positions, &hp.max_source_positions},
           {k.activation, &hp.enc_activation}}};
}

// The decoder's geometry from its dimensions.
inline AudioLmGeometry audio_lm_geometry(const AudioLmDecoderDims& hp) {
  return {hp.dec_n_heads,  hp.n_kv_heads, hp.head_dim,    hp.max_position_embeddings,
          hp.rms_norm_eps, hp.rope_theta, hp.hidden_size, hp.vocab_size};
}

// A text decoder's own tensors: the token embedding, the layers and the norm before the head.
template <class Layer>
struct AudioLmTextWeights {
  ggml_tensor* token_embd = nullptr;
  std::vector<Layer> dec;
  ggml_tensor* output_norm = nullptr;
};

// The text decoder's layers under `prefix` (audio_lm_bind_layers, `show_types` as there) and then its final norm
// [hidden], bound through `need` after the tensors before them: the first failing status.
template <class Layer>
transcribe_status audio_lm_bind_decoder_stack(TensorBinder& need, const char* prefix, const AudioLmDecoderDims& hp,
                                              const std::vector<ggml_type>& matrix, AudioLmTextWeights<Layer>& w,
                                              bool show_types = false) {
  if (transcribe_status st = audio_lm_bind_layers(need.weights, prefix, hp.dec_n_layers, audio_lm_geometry(hp),
                                                  hp.intermediate_size, matrix, need.family, w.dec, show_types);
      st != TRANSCRIBE_OK)
    return st;
  need(w.output_norm, causal_lm_names::kOutputNorm, {GGML_TYPE_F32}, {hp.hidden_size});
  return need.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// An audio encoder of that shape behind a stem of two convolutions: learned positions, the blocks and the norm
// after them.
struct AudioLmConvEncoderWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *pos_emb = nullptr;
  ggml_tensor *ln_post_w = nullptr, *ln_post_b = nullptr;
  std::vector<AudioLmEncoderBlock> enc;
};

// Binds such an encoder of shape `hp` through `need`, which nothing has failed yet, in file order: the stem, the
// positions [d_model, max_source_positions], the norm after the blocks (`norm_w` and `norm_b`, [d_model]), then
// the blocks. The first failure stays in need.ok (require_tensor logs it).
void audio_lm_bind_conv_encoder(TensorBinder& need, const AudioLmEncoderShape& hp, const std::vector<ggml_type>& matrix,
                                const char* norm_w, const char* norm_b, AudioLmConvEncoderWeights& w);

}  // namespace transcribe
