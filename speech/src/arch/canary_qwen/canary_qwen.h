// The speech-to-language-model family "canary_qwen": a conformer encoder over 128-bin log-mel features
// (subsampling 8), a linear projector into the width of a decoder-only language model, and that model
// (RMS-norm blocks with rotary positions, grouped-query attention, per-head Q/K norms, gated SiLU
// feed-forward, head tied to the token embedding) reading a fixed chat prompt whose audio placeholders
// are replaced by the projected frames.
//
// Files: canary_qwen_load.cpp (keys, checks, the chat prompt, tensors, load-time rewrites),
// canary_qwen_graph.cpp (encoder with projector, prefill, step and their batched forms),
// canary_qwen_run.cpp (sessions, the single and batched runs, the registry record).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "encdec/encdec.h"
#include "backend.h"
#include "audio_lm.h"
#include "audio_lm_hparams.h"
#include "causal_lm.h"
#include "gguf.h"
#include "graph_tensors.h"
#include "mel.h"
#include "model.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kCanaryQwenArch;

namespace canary_qwen {

inline constexpr const char* kFamily = "canary_qwen";
// Decoder positions every run keeps free for the output after the prompt.
constexpr int32_t kOutputReserve = 256;
constexpr int32_t kPromptAllowance = 32;  // held back for the chat prompt in the advertised figures

struct CanaryQwenHParams : ConformerEncoderSizes, AudioLmDecoderDims {
  int32_t output_dim = 0;
  int32_t audio_locator_id = -1;
  uint8_t tie_word_embeddings = 1;
  int32_t tokenizer_vocab = 0;
  int32_t bos_id = -1, eos_id = -1;
  int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  float pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode, normalize;
};

using CanaryQwenDecoderBlock = AudioLmQkNormLayer;

struct CanaryQwenWeights {
  PreEncodeWeights pre;
  std::vector<EncDecEncoderBlock> enc;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // [Hd, V], also the output head
  ggml_tensor* output_norm = nullptr;
  std::vector<CanaryQwenDecoderBlock> dec;
};

struct CanaryQwenModel : transcribe_model {
  Tokenizer tok;
  CanaryQwenHParams hp;
  CanaryQwenWeights w;
  ModelWeights weights;
  DerivedTensors folded;
  DerivedTensors conv_f32;
  DerivedTensors linear_f32;
  GateUpStorage gate_up;
  MelFrontend frontend;
  bool frontend_built = false;
  std::vector<int32_t> prefix, suffix;
  int32_t im_start_id = -1, im_end_id = -1, user_id = -1, assistant_id = -1;

  ~CanaryQwenModel() override;
  const Tokenizer* tokenizer() const override { return &tok; }
};

struct CanaryQwenSession : transcribe_session, AudioLmCaches {
  std::vector<float> mel, pos, inv_freq, audio;
  bool flash_encoder = false;
  bool flash_decoder = true;
  ~CanaryQwenSession() override;
};

// The blocks in the core's layout, and the attention sizes.
CausalLmLayer canary_qwen_layer(const CanaryQwenDecoderBlock& b);
CausalLmHParams canary_qwen_attn(const CanaryQwenHParams& hp);

// ---- loading (canary_qwen_load.cpp) ----
transcribe_status canary_qwen_read_hparams(const gguf_context* g, CanaryQwenHParams& hp);
transcribe_status canary_qwen_tokenize_prompt(CanaryQwenModel& m);
transcribe_status canary_qwen_bind_weights(ggml_context* weights, const CanaryQwenHParams& hp, CanaryQwenWeights& w);
transcribe_status canary_qwen_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);

// ---- graphs (canary_qwen_graph.cpp) ----
struct CanaryQwenEncoderGraph {
  ggml_tensor *mel_in = nullptr, *pos_emb_in = nullptr, *out = nullptr;
  std::vector<std::pair<std::string, std::pair<std::string, ggml_tensor*>>> dumps;  // (name, (stage, tensor))
  ggml_cgraph* graph = nullptr;
};

struct CanaryQwenPrefillGraph {
  ggml_tensor *input_ids = nullptr, *audio_in = nullptr, *positions = nullptr, *attn_mask = nullptr;
  ggml_tensor* logits = nullptr;
  std::vector<std::pair<std::string, std::pair<std::string, ggml_tensor*>>> dumps;
  ggml_cgraph* graph = nullptr;
  int32_t t_prompt = 0, t_audio = 0, prefix_len = 0, suffix_len = 0;
};

using CanaryQwenStepGraph = DecoderStepGraph;

struct CanaryQwenPrefillBatchGraph {
  ggml_tensor *tokens = nullptr, *audio = nullptr, *keep = nullptr, *positions = nullptr, *mask = nullptr;
  ggml_tensor *rows = nullptr, *last_row = nullptr;
  ggml_tensor *logits = nullptr, *argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t t = 0, t_audio = 0, n = 0;
};

CanaryQwenEncoderGraph canary_qwen_build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                                       const CanaryQwenHParams& hp, int32_t n_mel_frames,
                                                       int32_t kv_request, bool flash, const char* backend_name);
CanaryQwenPrefillGraph canary_qwen_build_prefill_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                                       const CanaryQwenHParams& hp, const KvCache& kv, int32_t t_prompt,
                                                       int32_t t_audio, int32_t prefix_len, int32_t suffix_len,
                                                       bool flash, bool last_only);
CanaryQwenStepGraph canary_qwen_build_step_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                                 const CanaryQwenHParams& hp, const KvCache& kv, int32_t max_n_kv,
                                                 bool flash);
CanaryQwenPrefillBatchGraph canary_qwen_build_prefill_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                                    const CanaryQwenHParams& hp, const KvCache& kv,
                                                                    int32_t t, int32_t t_audio, int32_t n, bool flash);
// The batched step's inputs as the core's batched decode reads them (next_tokens: the argmax of each sequence).
DecodeStepInputs canary_qwen_build_step_graph_batched(ggml_context* ctx, const CanaryQwenWeights& w,
                                                      const CanaryQwenHParams& hp, const KvCache& kv, int32_t n_kv,
                                                      int32_t n, bool flash);

// ---- sessions and runs (canary_qwen_run.cpp) ----
// Rows of d values for relative positions T - 1 down to -(T - 1): sin and cos interleaved.
void canary_qwen_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t t);
transcribe_status canary_qwen_init_context(transcribe_model* model, const transcribe_session_params* params,
                                           transcribe_session** out);
transcribe_status canary_qwen_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p);
transcribe_status canary_qwen_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                        const transcribe_run_params& p);

}  // namespace canary_qwen
}  // namespace transcribe
