// The granite conformer encoder's sizes that the CTC and the non-autoregressive families both read, each under
// its own prefix.
#pragma once

#include <array>
#include <cstdint>

#include "gguf_keys.h"

namespace transcribe {

struct GraniteEncoderSizes {
  int32_t enc_n_layers = 0, enc_hidden = 0, enc_n_heads = 0, enc_head_dim = 0, enc_input_dim = 0;
  int32_t enc_output_dim = 0, conv_kernel_size = 0, conv_expansion = 0, context_size = 0, max_pos_emb = 0;
  int32_t self_cond_layer = 0;
};

// A family's keys for the encoder's depth and attention shape, which both families read first and in this order.
struct GraniteEncoderShapeKeys {
  Key n_layers, hidden, n_heads, head_dim;
};

// Those four as required rows (a row group for gguf_require_all).
inline std::array<RequiredKey, 4> granite_encoder_shape_rows(const GraniteEncoderShapeKeys& k,
                                                             GraniteEncoderSizes& hp) {
  return {{{k.n_layers, &hp.enc_n_layers},
           {k.hidden, &hp.enc_hidden},
           {k.n_heads, &hp.enc_n_heads},
           {k.head_dim, &hp.enc_head_dim}}};
}

}  // namespace transcribe
