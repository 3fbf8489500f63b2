// The attention encoder-decoder family "canary": a conformer encoder over 128-bin log-mel features
// (subsampling 8) and a transformer decoder that reads a prompt of special tokens (languages, task,
// punctuation) and writes the transcript or translation greedily.
//
// Files: canary_load.cpp (keys, checks, tensors, load), canary_run.cpp (prompts, languages, the encoder
// graph, sessions, runs and the registry record). The encoder, decoder graphs and runs are the ones the
// conformer encoder-decoder families share (encdec/encdec.h).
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

extern const ArchOps kCanaryArch;

namespace canary {

inline constexpr const char* kFamily = "canary";

// Indices into CanaryHparams::special, in the order the ids are held.
enum Special : int32_t {
  kStartOfTranscript,
  kStartOfContext,
  kEndOfText,
  kPad,
  kNoSpeech,
  kPnc,
  kNoPnc,
  kItn,
  kNoItn,
  kTimestamp,
  kNoTimestamp,
  kDiarize,
  kNoDiarize,
  kSpkChange,
  kAudioSeparator,
  kTranscribe,
  kTranslate,
  kSpecialCount
};

struct CanaryHparams : ConformerEncoderSizes, MelFrontendFields {
  uint8_t use_bias = 0;
  int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_d_ff = 0, max_position = 0, vocab_size = 0;
  std::string activation;
  uint8_t pre_ln = 1, learn_positional_encodings = 0, encoder_decoder_proj = 0;
  std::string prompt_format;
  uint8_t single_sp = 0;
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_offsets, lang_sizes;
  int32_t special[kSpecialCount];
  std::vector<std::string> languages;  // codes with a language token
  std::vector<int32_t> language_ids;
  std::vector<std::string> pairs;  // "src>tgt"
  int32_t eos_id = -1;
  // Front end.
  std::string fe_type, pad_mode;

  CanaryHparams() {
    for (int32_t& id : special) id = -1;
  }
};

struct CanaryWeights {
  PreEncodeWeights pre;
  std::vector<EncDecEncoderBlock> enc;
  ggml_tensor *enc_proj_w = nullptr, *enc_proj_b = nullptr;
  EncDecDecoderWeights dec;
};

struct CanaryModel : EncDecModel<CanaryHparams, CanaryWeights> {};

struct CanarySession : EncDecSession {};

// ---- loading (canary_load.cpp) ----
transcribe_status canary_read_hparams(const gguf_context* g, CanaryHparams& hp);
transcribe_status canary_bind_weights(ggml_context* weights, const CanaryHparams& hp, CanaryWeights& w);
transcribe_status canary_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);

// ---- prompts and languages (canary_run.cpp) ----
int32_t canary_language_id(const CanaryHparams& hp, const char* code);
bool canary_pair_advertised(const CanaryHparams& hp, const char* source, const char* target);
transcribe_status canary_encode_prefix(const CanaryModel& m, const char* prefix, const std::string& language,
                                       std::vector<int32_t>& out);
std::vector<int32_t> canary_build_prompt_v2(const CanaryModel& m, int32_t source, int32_t target, bool pnc,
                                            const std::vector<int32_t>& prefix);
std::vector<int32_t> canary_build_prompt_v1(const CanaryModel& m, int32_t source, int32_t target, bool translate,
                                            bool pnc);

// The encoder graph: mel.in [n_mel_frames, 128] -> enc.final [decoder width, T].
EncoderPass canary_build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHparams& hp,
                                       int32_t n_mel_frames, int32_t kv_request, bool flash, const char* backend_name);

transcribe_status canary_init_context(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out);
transcribe_status canary_validate_run(transcribe_session* s, const transcribe_run_params& p);
transcribe_status canary_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p);
transcribe_status canary_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                   const transcribe_run_params& p);

}  // namespace canary
}  // namespace transcribe
