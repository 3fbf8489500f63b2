// The sensevoice family: a Kaldi filterbank with LFR and CMVN, four learned prefix rows ahead of a SAN-M
// encoder, and greedy CTC over a linear head.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "kaldi_fbank.h"
#include "model.h"
#include "sanm.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kSenseVoiceArch;

namespace sensevoice {

inline constexpr const char* kFamily = "sensevoice";
inline constexpr const char* kDefaultVariant = "sensevoice-small";
constexpr int32_t kPrefixRows = 16;
constexpr int32_t kPrefixFrames = 4;
constexpr int32_t kEventRow = 1;
constexpr int32_t kEmotionRow = 2;
constexpr int64_t kTrainedWindowMs = 30000;
constexpr size_t kComputeCtxMiB = 8;
constexpr int32_t kGraphNodes = 8192;

struct SenseVoiceHparams : SanmEncoderHparams, SanmLfrFrontend {
  int32_t vocab_size = 0;
  std::string frontend_type;
  int32_t lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0;
  int32_t withitn = 0, woitn = 0;
};

struct SenseVoiceWeights {
  ggml_tensor* cmvn_shift = nullptr;
  ggml_tensor* cmvn_scale = nullptr;
  ggml_tensor* embed = nullptr;  // [d_input, 16]
  SanmStackWeights stack;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
};

struct SenseVoiceModel : transcribe_model {
  Tokenizer tok;
  SenseVoiceHparams hp;
  SenseVoiceWeights w;
  ModelWeights weights;
  std::optional<KaldiFbankFrontend> frontend;

  const Tokenizer* tokenizer() const override { return &tok; }
};

struct SenseVoiceSession : transcribe_session {
  std::vector<float> features;
  std::vector<float> pos_table;
  std::vector<float> log_probs;
  std::vector<int32_t> ids;
};

struct SenseVoiceEncoderGraph {
  ggml_tensor* features = nullptr;
  ggml_tensor* lid_idx = nullptr;
  ggml_tensor* event_emo_idx = nullptr;
  ggml_tensor* textnorm_idx = nullptr;
  ggml_tensor* pe = nullptr;
  ggml_tensor* attn_mask = nullptr;
  ggml_tensor* conv_mask = nullptr;
  ggml_tensor* log_probs = nullptr;
  ggml_tensor* lid_emb = nullptr;
  ggml_tensor* event_emo_emb = nullptr;
  ggml_tensor* textnorm_emb = nullptr;
  ggml_tensor* with_prefix = nullptr;
  SanmStackTaps taps;
  ggml_tensor* logits_raw = nullptr;
  ggml_cgraph* graph = nullptr;
};

// ---- model (sensevoice_model.cpp) ----
transcribe_status sensevoice_read_hparams(const gguf_context* g, SenseVoiceHparams& hp);
transcribe_status build_sensevoice_weights(ggml_context* weights, const SenseVoiceHparams& hp, SenseVoiceWeights& w);
transcribe_status sensevoice_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);
transcribe_status sensevoice_init_context(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out);

// ---- run (sensevoice_run.cpp) ----
int32_t sensevoice_language_token(const SenseVoiceHparams& hp, const char* language);
SenseVoiceEncoderGraph sensevoice_build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w,
                                                      const SenseVoiceHparams& hp, int32_t n_lfr_frames,
                                                      int32_t n_batch, bool use_masks);
// Greedy CTC (blank 0) over `frames` rows of `vocab` log-probabilities into the session result.
transcribe_status sensevoice_decode_result(SenseVoiceSession* s, const SenseVoiceModel* m,
                                           const transcribe_run_params* params, const float* log_probs, int32_t frames,
                                           int32_t vocab, const char* language, int64_t n_samples);
transcribe_status sensevoice_run(transcribe_session* s, const float* pcm, int32_t n,
                                 const transcribe_run_params& params);
transcribe_status sensevoice_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                       const transcribe_run_params& params);

}  // namespace sensevoice
}  // namespace transcribe
