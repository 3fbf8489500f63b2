// The SAN-M encoder pieces: pre-norm transformer blocks whose self-attention adds an FSMN memory (a depthwise
// convolution over time of the value projection), the host sinusoid table, and the stack as the SAN-M
// families lay it out. The builders only add nodes to a graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf_keys.h"
#include "transcribe.h"

namespace transcribe {

struct SanmBlockWeights {
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* qkv_w = nullptr;  // [d_in, 3 d_model]: query, key, value
  ggml_tensor* qkv_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* fsmn_w = nullptr;  // [kernel, 1, d_model]
  ggml_tensor* norm_ffn_w = nullptr;
  ggml_tensor* norm_ffn_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct SanmAttentionParams {
  int32_t n_heads = 0;
  int32_t d_model = 0;
  int32_t kernel_size = 0;
  ggml_tensor* attn_pad_mask = nullptr;  // [T, 1, 1, B]: 0 real, -1e30 padding
  ggml_tensor* conv_pad_mask = nullptr;  // [1, T, B]: 1 real, 0 padding
  bool use_flash = false;
};

// The thirteen tensors "<prefix>.<suffix>" (suffixes of sanm_names.h) with their shapes and types; 0, or 4 at
// the first failure (require_tensor logs it under `owner`).
transcribe_status bind_sanm_block_weights(ggml_context* weights, const char* prefix, int32_t d_in, int32_t d_model,
                                          int32_t d_ff, int32_t kernel_size, const char* owner, SanmBlockWeights& out);

ggml_tensor* sanm_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
ggml_tensor* sanm_feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& b);
// Normalised x [d_in, T, B] -> [d_model, T, B].
ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& b, const SanmAttentionParams& p);
ggml_tensor* sanm_block_no_residual(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& b,
                                    const SanmAttentionParams& p);
ggml_tensor* sanm_block(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& b, const SanmAttentionParams& p);

// dim x length values, row j for position j + 1: sines then cosines; zeros for dim < 4 or no length.
void sinusoidal_position_table(std::vector<float>& out, int32_t dim, int32_t length);

// The weights of one stack: the first block (input width d_input), the encoders, after_norm, the tp
// encoders and tp_norm (the last two may be empty / absent).
struct SanmStackWeights {
  SanmBlockWeights first;
  std::vector<SanmBlockWeights> encoders;
  ggml_tensor* after_norm_w = nullptr;
  ggml_tensor* after_norm_b = nullptr;
  std::vector<SanmBlockWeights> tp_encoders;
  ggml_tensor* tp_norm_w = nullptr;
  ggml_tensor* tp_norm_b = nullptr;
};

// The stack of `n_blocks` blocks (the first on d_in inputs) and `tp_blocks` time-pooling blocks, in file order;
// 0, or 4 at the first failure (logged under `owner`).
transcribe_status bind_sanm_stack_weights(ggml_context* weights, int32_t n_blocks, int32_t tp_blocks, int32_t d_in,
                                          int32_t d_model, int32_t d_ff, int32_t kernel_size, const char* owner,
                                          SanmStackWeights& out);

// Named outputs of one stack (null where not built).
struct SanmStackTaps {
  ggml_tensor* embed = nullptr;
  ggml_tensor* first = nullptr;
  ggml_tensor* enc_first = nullptr;
  ggml_tensor* enc_mid = nullptr;
  ggml_tensor* enc_last = nullptr;
  ggml_tensor* after_norm = nullptr;
  ggml_tensor* tp_first = nullptr;
  ggml_tensor* tp_mid = nullptr;
  ggml_tensor* tp_last = nullptr;
  ggml_tensor* tp_norm = nullptr;
};

// x [d_input, T, B] scaled by sqrt(d_model) plus `pe` [d_input, T], then the blocks; the result [d_model, T, B]
// (tp_norm, or after_norm without one).
ggml_tensor* sanm_stack(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, const SanmStackWeights& w,
                        const SanmAttentionParams& p, SanmStackTaps* taps);

// The encoder sizes every SAN-M family reads, each under its own keys.
struct SanmEncoderHparams {
  int32_t n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, n_heads = 0, d_ff = 0, kernel_size = 0, sanm_shift = 0;
  std::string attention_type;
  uint8_t normalize_before = 1;
};

// A family's keys for those sizes; normalize_before may be missing (then 1).
struct SanmEncoderKeys {
  Key n_blocks, tp_blocks, d_model, d_input, n_heads, d_ff, kernel_size, sanm_shift, attention_type, normalize_before;
};

// Reads the sizes in the order of the record; the first failing status (logged under `label`).
transcribe_status sanm_read_encoder_hparams(const gguf_context* g, const char* label, const SanmEncoderKeys& keys,
                                            SanmEncoderHparams& hp);

// The front end the SAN-M families read: the framing, then the filterbank style, dither, the upscale and edge
// flags and the LFR stacking.
struct SanmLfrFrontend : MelFramingFields {
  std::string fbank_style;
  float dither = 0.0f;
  uint8_t upscale_samples = 1, snip_edges = 1;
  int32_t lfr_m = 0, lfr_n = 0;
};

// Reads that front end (its kind into the family's field `type`); the upscale and edge flags are optional
// (default 1). The first failing status, logged under `label`.
inline transcribe_status sanm_read_lfr_frontend(const gguf_context* g, const char* label, std::string& type,
                                                SanmLfrFrontend& hp) {
  if (transcribe_status st = gguf_require_frontend_framing(g, label, type, hp); st != TRANSCRIBE_OK) return st;
  return gguf_read_all(g, label,
                       {{Key::FrontendFbankStyle, &hp.fbank_style},
                        {Key::FrontendDither, &hp.dither},
                        KeyRead::optional(Key::FrontendUpscaleSamples, &hp.upscale_samples, 1),
                        KeyRead::optional(Key::FrontendSnipEdges, &hp.snip_edges, 1),
                        {Key::FrontendLfrM, &hp.lfr_m},
                        {Key::FrontendLfrN, &hp.lfr_n}});
}

// The checks a SAN-M stack needs of those sizes: at least two blocks, positive sizes, an odd kernel and heads
// that divide the width. TRANSCRIBE_ERR_GGUF at the first failure, logged under `label`.
transcribe_status sanm_check_encoder_hparams(const char* label, const SanmEncoderHparams& hp);

}  // namespace transcribe
