// The offline family "voxtral": a whisper-style encoder over 30-second log-mel windows, a projector that
// joins groups of encoder frames into decoder embeddings, and a decoder-only language model that reads a chat
// prompt of control tokens with the audio in place of placeholder tokens and decodes greedily.
//
// Files: voxtral_load.cpp (keys, checks, tensors, load, session), voxtral_encoder.cpp (window geometry,
// encoder and projector graphs, the encode stage), voxtral_run.cpp (prompts, prefill in one graph or in
// chunks, the decode loop, the run), voxtral_batch.cpp (the batched run and the registry record).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_lm.h"
#include "audio_lm_hparams.h"
#include "backend.h"
#include "causal_lm.h"
#include "gguf.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kVoxtralArch;

namespace voxtral {

inline constexpr const char* kFamily = "voxtral";
inline constexpr int32_t kPrefixTokens = 3;
inline constexpr int32_t kReserve = 448;
inline constexpr int32_t kInitialKvPositions = 4096;

struct VoxtralHparams : AudioLmEncoderShape, AudioLmDecoderShape {
  int32_t enc_head_dim = 0;
  int32_t downsample_factor = 0, proj_input_dim = 0;
  std::string proj_hidden_act;
  uint8_t tie_word_embeddings = 0;
  int32_t audio_token_id = 0;
  int32_t bos_id = -1, eos_id = -1, tokenizer_vocab = 0;
  AudioLmFrontendKeys fe;
};

using VoxtralEncoderBlockWeights = AudioLmEncoderBlock;

using VoxtralDecoderBlockWeights = AudioLmDecoderLayer;

struct VoxtralWeights : AudioLmConvEncoderWeights, AudioLmTextWeights<VoxtralDecoderBlockWeights> {
  ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
  ggml_tensor* output = nullptr;
};

struct VoxtralControlIds {
  int32_t bos = -1, inst = -1, begin_audio = -1, inst_end = -1, transcribe = -1, eos = -1;
};

struct VoxtralModel : AudioLmMelModel {
  VoxtralHparams hp;
  VoxtralWeights w;
  VoxtralControlIds ids;
};

using VoxtralSession = AudioLmSession;

// Window geometry of a run.
struct VoxtralWindows {
  int32_t samples = 0;  // W
  int32_t frames = 0;   // F
  int32_t tokens = 0;   // per window
  int32_t count = 0;    // N
  int32_t audio = 0;    // A = N x tokens
};

// ---- loading (voxtral_load.cpp) ----
transcribe_status voxtral_read_hparams(const gguf_context* g, VoxtralHparams& hp);
transcribe_status voxtral_bind_weights(ggml_context* weights, const VoxtralHparams& hp, VoxtralWeights& w);
transcribe_status voxtral_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);
transcribe_status voxtral_init_context(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out);
int32_t voxtral_tokens_per_window(const VoxtralHparams& hp);

// ---- encoder (voxtral_encoder.cpp) ----
VoxtralWindows voxtral_windows(const VoxtralHparams& hp, int64_t n_samples);

struct VoxtralEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* out = nullptr;      // projector output [H, P / ds]
  ggml_tensor* enc_out = nullptr;  // after the final norm
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
};
VoxtralEncoderGraph voxtral_build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHparams& hp,
                                                int32_t frames, bool flash);
VoxtralEncoderGraph voxtral_build_batched_encoder_graph(ggml_context* ctx, const VoxtralWeights& w,
                                                        const VoxtralHparams& hp, int32_t frames, int32_t windows,
                                                        bool flash);
ggml_tensor* voxtral_batched_encoder_attention(ggml_context* ctx, ggml_tensor* x, const VoxtralEncoderBlockWeights& l,
                                               int32_t n_heads, int32_t d_model);
// The encode stage of a run: features and every window's embeddings into the session.
transcribe_status voxtral_encode(VoxtralSession* s, const VoxtralModel& m, const float* pcm, int32_t n,
                                 VoxtralWindows& win);
transcribe_status voxtral_graph_alloc(VoxtralSession* s, const VoxtralModel& m, ggml_cgraph* graph, const char* what,
                                      int site, int64_t extent);

// ---- prompt, prefill, decode (voxtral_run.cpp) ----
// The instruction of a run: empty for plain transcription.
std::string voxtral_instruction_text(const transcribe_run_params* p);
transcribe_status voxtral_build_transcribe_prompt(const VoxtralModel& m, const char* language, int32_t a,
                                                  std::vector<int32_t>& out, int32_t& prefix, int32_t& suffix);
transcribe_status voxtral_build_instruct_prompt(const VoxtralModel& m, const std::string& text, int32_t a,
                                                std::vector<int32_t>& out, int32_t& prefix, int32_t& suffix);
transcribe_status voxtral_prefill_chunked(VoxtralSession* s, const VoxtralModel& m, const std::vector<int32_t>& prompt,
                                          int32_t a, int32_t chunk, std::vector<float>& logits);
transcribe_status voxtral_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p);

// ---- batched run (voxtral_batch.cpp) ----
transcribe_status voxtral_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                    const transcribe_run_params& p);

}  // namespace voxtral
}  // namespace transcribe
