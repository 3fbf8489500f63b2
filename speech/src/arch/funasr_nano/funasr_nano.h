// The family "funasr_nano": a SAN-M encoder over low-frame-rate Kaldi filterbank features, a small transformer
// adaptor into the width of a decoder-only language model, and that model reading a chat prompt in which
// the adapted audio frames take the place of placeholder tokens, decoded greedily.
//
// Files: funasr_nano_load.cpp (keys, checks, tensors, load, session), funasr_nano_run.cpp (encoder and
// adaptor graphs, prompt, the run of one utterance), funasr_nano_batch.cpp (the batched run and the registry
// record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_lm.h"
#include "audio_lm_hparams.h"
#include "backend.h"
#include "causal_lm.h"
#include "kaldi_fbank.h"
#include "model.h"
#include "prompt.h"
#include "sanm.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kFunAsrNanoArch;

namespace funasr_nano {

inline constexpr const char* kFamily = "funasr_nano";
inline constexpr const char* kDefaultVariant = "fun-asr-nano-2512";
inline constexpr const char* kMultilingualVariant = "fun-asr-mlt-nano-2512";
inline constexpr int32_t kPromptAllowance = 48;
inline constexpr int32_t kReserve = 256;
inline constexpr int32_t kInitialKvPositions = 2048;
// Adapted frames per audio position with the low frame rate on.
inline constexpr int32_t kLowFrameRateGroup = 8;

struct FunAsrNanoHParams : SanmEncoderHparams, SanmLfrFrontend, AudioLmDecoderShape {
  int32_t ad_n_blocks = 0, ad_encoder_dim = 0, llm_dim = 0, pre_ffn_dim = 0, block_ffn_dim = 0, ad_n_heads = 0;
  int32_t ad_d_head = 0;
  float ad_eps = 0.0f;
  std::string ad_activation;
  int32_t downsample_rate = 0;
  uint8_t use_low_frame_rate = 1;
  uint8_t tie_word_embeddings = 1;
  int32_t bos_id = -1, eos_id = -1, tokenizer_vocab = 0;
  std::string fe_type;
  uint8_t apply_cmvn = 0;
};

using AdaptorBlockWeights = AudioLmKeyBiasBlock;

using FunAsrNanoDecoderLayer = AudioLmQkNormLayer;

struct FunAsrNanoWeights : AudioLmTextWeights<FunAsrNanoDecoderLayer> {
  SanmStackWeights encoder;
  ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr, *linear2_w = nullptr, *linear2_b = nullptr;
  std::vector<AdaptorBlockWeights> adaptor;
};

struct FunAsrNanoModel : transcribe_model {
  Tokenizer tok;
  FunAsrNanoHParams hp;
  FunAsrNanoWeights w;
  ModelWeights weights;
  GateUpStorage gate_up;
  std::optional<KaldiFbankFrontend> frontend;
  std::string chat_template;
  AudioLmChatIds chat;
  AudioLmDecoder dec;

  ~FunAsrNanoModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }
};

struct FunAsrNanoSession : transcribe_session, AudioLmCaches {
  std::vector<float> features;
  std::vector<float> position_table;
  std::vector<float> encoder_out;
  std::vector<float> adaptor_out;
  bool decoder_flash = true;
  // The last single run's step loop after the prefill (its wall time and step count): decoder_us holds both.
  int64_t steps_us = 0;
  int32_t steps = 0;
};

// ---- loading (funasr_nano_load.cpp) ----
transcribe_status funasr_nano_read_hparams(const gguf_context* g, FunAsrNanoHParams& hp);
transcribe_status funasr_nano_bind_weights(ggml_context* weights, const FunAsrNanoHParams& hp, FunAsrNanoWeights& w);
transcribe_status funasr_nano_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);
transcribe_status funasr_nano_init_context(transcribe_model* model, const transcribe_session_params* params,
                                           transcribe_session** out);

// ---- graphs, prompt, run (funasr_nano_run.cpp) ----
struct FunAsrNanoEncoderGraph {
  ggml_tensor* features = nullptr;  // [d_input, T_lfr]
  ggml_tensor* positions = nullptr;
  ggml_tensor* out = nullptr;  // [d_model, T_lfr]
  SanmStackTaps taps;
  ggml_cgraph* graph = nullptr;
};
FunAsrNanoEncoderGraph funasr_nano_build_encoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                       const FunAsrNanoHParams& hp, int32_t t_lfr);
struct FunAsrNanoAdaptorGraph {
  ggml_tensor* in = nullptr;
  ggml_tensor *linear1 = nullptr, *linear2 = nullptr, *block0 = nullptr;
  ggml_tensor* out = nullptr;  // [llm_dim, T]
  ggml_cgraph* graph = nullptr;
};
FunAsrNanoAdaptorGraph funasr_nano_build_adaptor_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                       const FunAsrNanoHParams& hp, int32_t t);
ggml_tensor* funasr_nano_adaptor_attention(ggml_context* ctx, ggml_tensor* h, const AdaptorBlockWeights& b,
                                           int32_t n_heads, int32_t d_head, int32_t llm_dim);
int32_t funasr_nano_audio_token_count(int32_t t_lfr, bool use_low_frame_rate);

bool funasr_nano_itn_enabled(const FunAsrNanoModel& m, const transcribe_run_params* p);
std::string funasr_nano_instruction_text(const std::string& vocabulary_block, const char* language, bool itn);
transcribe_status funasr_nano_hotword_block(const Tokenizer& t, const transcribe_run_params* p, int32_t budget,
                                            const char* owner, AssembledPrompt& out);
transcribe_status funasr_nano_encode_chat_text(const Tokenizer& t, const AudioLmChatIds& chat, const std::string& text,
                                               std::vector<int32_t>& out);
transcribe_status funasr_nano_build_prompt(const Tokenizer& t, const AudioLmChatIds& chat,
                                           const std::string& vocabulary_block, const char* language, bool itn,
                                           int32_t t_audio, std::vector<int32_t>& out, int32_t& prefix_len);
// Encoder and adaptor of one utterance's features (session's features, T_lfr); the adaptor rows in the
// session's adaptor_out. Adds the compute time to `encoder_us`.
transcribe_status funasr_nano_encode_features(FunAsrNanoSession* s, const FunAsrNanoModel& m,
                                              const std::vector<float>& features, int32_t t_lfr, bool dumps,
                                              int64_t& encoder_us);
transcribe_status funasr_nano_graph_alloc(FunAsrNanoSession* s, const FunAsrNanoModel& m, ggml_cgraph* graph,
                                          const char* what, int site, int64_t extent);
// The single prefill of a prompt of t_prompt ids with t_audio audio rows between prefix and suffix ids; arguments
// that cannot make one are logged and give a record without a graph.
AudioLmPrefillGraph funasr_nano_build_prefill_graph(ggml_context* ctx, const AudioLmDecoder& d, const KvCache& kv,
                                                    int32_t t_prompt, int32_t t_audio, int32_t prefix, int32_t suffix,
                                                    bool flash, bool last_row_only);
int32_t funasr_nano_budget(const FunAsrNanoModel& m, int32_t t_audio, int32_t ctx, int32_t prompt_len);
transcribe_status funasr_nano_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p);

// ---- batched run (funasr_nano_batch.cpp) ----
transcribe_status funasr_nano_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                        const transcribe_run_params& p);

}  // namespace funasr_nano
}  // namespace transcribe
