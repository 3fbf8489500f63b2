// The family "moss": a whisper-style encoder over fixed padded chunks of log-mel features, an adaptor that
// merges groups of encoder frames into decoder embeddings, and a decoder-only language model whose prompt
// holds one placeholder per audio vector with decimal time markers between them and which writes the
// transcript with time and speaker tags.
//
// Files: moss_load.cpp (keys, checks, tensors, load, session), moss_encoder.cpp (chunks, encoder and
// adaptor graphs), moss_prompt.cpp (prompt, hot words, the transcript parser), moss_run.cpp (prefill in one
// graph or in chunks, the decode, the profile, the runs and the registry record).
#pragma once

#include <array>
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
#include "prompt.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {

extern const ArchOps kMossArch;

namespace moss {

inline constexpr const char* kFamily = "moss";
inline constexpr const char* kDefaultVariant = "moss-transcribe-diarize";
inline constexpr int32_t kReserve = 256;
inline constexpr int32_t kInitialKvPositions = 2048;
inline constexpr int32_t kProfileOps = 101;

struct MossHparams : AudioLmEncoderShape, AudioLmDecoderShape {
  int32_t adaptor_input_dim = 0, audio_merge_size = 0;
  uint8_t tie_word_embeddings = 1;
  int32_t audio_token_id = 0;
  float audio_tokens_per_second = 0.0f;
  int32_t time_marker_every_seconds = 0;
  uint8_t enable_time_marker = 1;
  std::vector<int32_t> prompt_prefix_tokens, prompt_suffix_tokens, digit_tokens;
  std::string prompt_instruction;
  std::vector<int32_t> instruction_head_tokens, instruction_tail_tokens;
  int32_t bos_id = -1, eos_id = -1, tokenizer_vocab = 0;
  AudioLmFrontendKeys fe;
};

using MossEncoderBlockWeights = AudioLmEncoderBlock;
using MossDecoderBlockWeights = AudioLmQkNormLayer;

struct MossWeights : AudioLmConvEncoderWeights, AudioLmTextWeights<MossDecoderBlockWeights> {
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct MossModel : AudioLmMelModel {
  MossHparams hp;
  MossWeights w;
  std::string chat_template;
};

using MossSession = AudioLmSession;

// Per ggml operation: microseconds and node counts of the nodes observed.
struct MossOpProfile {
  std::array<int64_t, kProfileOps> us{};
  std::array<int64_t, kProfileOps> nodes{};
  int64_t start = 0;
};

struct MossTurn {
  int64_t start = -1, end = -1;
  int32_t speaker = 0;
  std::string text;
};

// ---- loading (moss_load.cpp) ----
transcribe_status moss_read_hparams(const gguf_context* g, MossHparams& hp);
transcribe_status moss_bind_weights(ggml_context* weights, const MossHparams& hp, MossWeights& w);
bool moss_vocabulary_supported(const MossModel& m);
transcribe_status moss_load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out);
transcribe_status moss_init_context(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out);

// ---- encoder and adaptor (moss_encoder.cpp) ----
int32_t moss_chunk_samples(const MossHparams& hp);
int32_t moss_chunk_token_len(const MossHparams& hp, int64_t samples);
struct MossEncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor *pos_add = nullptr, *block0 = nullptr, *block_last = nullptr;
  ggml_cgraph* graph = nullptr;
};
MossEncoderGraph moss_build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& hp,
                                          int32_t frames, bool flash);
struct MossAdaptorGraph {
  ggml_tensor* in = nullptr;
  ggml_tensor* merged = nullptr;
  ggml_tensor* out = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t tokens = 0;
};
MossAdaptorGraph moss_build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& hp,
                                          int32_t frames);
transcribe_status moss_graph_alloc(MossSession* s, const MossModel& m, ggml_cgraph* graph, int site, int64_t extent);
// The audio vectors of one utterance (hidden floats per token) into `out`; adds to the two timers.
transcribe_status moss_encode_audio(MossSession* s, const MossModel& m, const float* pcm, int32_t n, bool dump,
                                    std::vector<float>& out, int32_t& t_enc, int64_t& mel_us, int64_t& encoder_us);

// ---- prompt and transcript (moss_prompt.cpp) ----
void moss_append_audio_block(const MossHparams& hp, int32_t t, std::vector<int32_t>& tokens,
                             std::vector<int32_t>& audio);
// [prefix][placeholders and markers][suffix, or the file's suffix when `suffix` is NULL].
void moss_build_prompt(const MossHparams& hp, int32_t t, const std::vector<int32_t>* suffix, std::vector<int32_t>& out,
                       std::vector<int32_t>& audio_positions);
transcribe_status moss_build_hotword_suffix(const MossModel& m, const transcribe_run_params* p, int32_t budget,
                                            std::vector<int32_t>& suffix, int32_t& hotword_tokens);
bool moss_parse_time_tag(const std::string& text, size_t pos, int64_t& ms, size_t& end);
bool moss_parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& end);
bool moss_parse_transcript(const std::string& text, int64_t duration_ms, std::vector<SegmentEntry>& segments,
                           std::vector<SpeakerTurnEntry>& turns, std::string& transcript);
std::string moss_trim_whitespace(const std::string& text);
int32_t moss_result_granularity(const transcribe_run_params* p);
// Fills text, raw text, segments, turns and the granularity of a result from decoded text.
void moss_store_utterance_result(UtteranceResult& r, const transcribe_run_params* p, const std::string& decoded,
                                 int64_t duration_ms);
void moss_store_result(transcribe_session* s, const transcribe_run_params* p, const std::string& decoded,
                       int64_t duration_ms);

// ---- decoder and runs (moss_run.cpp) ----
transcribe_status moss_prefill_chunked(MossSession* s, const MossModel& m, const std::vector<int32_t>& prompt,
                                       const std::vector<float>& rows, const std::vector<float>& keep, int32_t chunk,
                                       std::vector<float>& logits);
void moss_profile_report(const char* name, const MossOpProfile& table);
transcribe_status moss_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& p);
// The batched prefill of n prompts padded to t rows and the batched step over n_kv positions; both need flash
// attention and a batched cache of n sequences, else they log why and give no graph.
AudioLmBatchedPrefillGraph moss_build_prefill_batched_graph(ggml_context* ctx, const AudioLmDecoder& dec,
                                                            const KvCache& kv, int32_t t, int32_t n, bool use_flash);
DecodeStepInputs moss_build_step_batched_graph(ggml_context* ctx, const AudioLmDecoder& dec, const KvCache& kv,
                                               int32_t n_kv, int32_t n, bool use_flash);
transcribe_status moss_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                 const transcribe_run_params& p);

}  // namespace moss
}  // namespace transcribe
