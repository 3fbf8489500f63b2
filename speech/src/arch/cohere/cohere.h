// The encoder-decoder speech family "cohere_asr": a conformer encoder over log-mel features (subsampling
// 8), a projection to the decoder width and a transformer decoder whose output head is tied to the token
// embedding. The prompt is fixed apart from its language.
//
// Files: cohere.cpp (keys, checks, tensors, the load-time rewrites, the encoder graph, runs and the
// registry record); the graphs and runs it shares with canary are in encdec.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "encdec/encdec.h"
#include "backend.h"
#include "gguf.h"
#include "gguf_keys.h"
#include "mel.h"
#include "model.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kCohereArch;

namespace cohere {

inline constexpr const char* kFamily = "cohere";

// Cohere's names for the shared encoder-decoder's parts, which the other encoder-decoder families use too.
using CohereEncoderBlock = EncDecEncoderBlock;
using CohereKvCache = EncDecKvCache;
using CohereSession = EncDecSession;

struct CohereHParams : ConformerEncoderSizes, MelFrontendFields {
  uint8_t use_bias = 1;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_n_heads = 0, dec_inner = 0, max_seq_len = 0;
  std::string activation;
  int32_t vocab_size = 0;
  int32_t decoder_start_token_id = 0;
  int32_t bos_id = -1, eos_id = -1;
  uint8_t log_softmax = 1, tied_weights = 1;
  std::string fe_type;
  std::string pad_mode;
};

struct CohereWeights {
  PreEncodeWeights pre;
  std::vector<CohereEncoderBlock> enc;
  ggml_tensor *enc_dec_proj_w = nullptr, *enc_dec_proj_b = nullptr;
  EncDecDecoderWeights dec;
};

struct CohereModel : EncDecModel<CohereHParams, CohereWeights> {
  DerivedTensors fused;  // the Q bias folded into the position biases
  ~CohereModel() override;
};

transcribe_status cohere_read_hparams(const gguf_context* g, CohereHParams& hp);
transcribe_status cohere_bind_weights(ggml_context* weights, const CohereHParams& hp, CohereWeights& w);
// Adds each block's Q bias into its pos_bias_u and pos_bias_v and drops the Q bias.
transcribe_status cohere_fuse_pos_bias(CohereModel& m);
transcribe_status cohere_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);

// The fixed prompt for a language: 1 (logged when `quiet` is false) when a piece is not in the vocabulary.
transcribe_status cohere_prompt(const CohereModel& m, const std::string& language, bool quiet,
                                std::vector<int32_t>& out);

EncoderPass cohere_build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                       int32_t n_mel_frames, int32_t kv_request, bool flash, const char* backend_name);

transcribe_status cohere_init_context(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out);
transcribe_status cohere_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p);
transcribe_status cohere_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                   const transcribe_run_params& p);

}  // namespace cohere
}  // namespace transcribe
