// The FastConformer recogniser family "parakeet": a convolutional subsampling front (8x in time), a stack
// of conformer blocks and one of three heads (TDT, RNN-T or CTC). Optional parts switched on by keys: a
// language-prompt MLP, speaker kernels and a small voice-activity head that cuts long audio.
//
// Files: parakeet_hparams.cpp (keys and tensor binding), parakeet_encoder.cpp (encoder and VAD-head
// graphs), parakeet_decoder.cpp (decoder weights, predictor/joint graphs, greedy CTC/RNN-T/TDT, sequence
// scoring, token confidence), parakeet_longform.cpp (segmentation), parakeet.cpp (load, sessions, runs,
// results, registry record).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"
#include "conformer.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf_keys.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "tokenizer.h"
#include "weights.h"

namespace transcribe {
class RowCrew;
namespace sortformer {
struct DiarizerParams;
}
namespace parakeet {

inline constexpr const char* kFamily = "parakeet";
inline constexpr const char* kDefaultVariant = "tdt-0.6b-v2";
inline constexpr int32_t kEncoderGraphNodes = 8192;
inline constexpr int32_t kVadGraphNodes = 1024;
inline constexpr size_t kComputeCtxMiB = 4;
// The subsampling of a long clip runs in pieces of this many output frames: its first convolution holds
// 256 channels at half the clip's rate, the largest buffer of the whole encoder (about 200 MB per minute),
// where each piece needs only its own share.
inline constexpr int32_t kPreEncodePiece = 256;
// Mel frames of context each side of a piece: an output frame of the three stride-2 convolutions sees 15
// (symmetric) or 14 (causal) mel frames around it. A multiple of the subsampling factor, so each piece's
// frames fall on the clip's own grid and every kept frame is computed from the same inputs.
inline constexpr int32_t kPreEncodeOverlap = 16;
// Blocked local attention runs over this many query frames per pass: the scores and key windows of one pass
// take about 110 KB per frame at the 0.6B shape, so a whole 10-minute clip at once would need 840 MB, where a
// minute (750 frames) still fits in one pass.
inline constexpr int32_t kAttentionPassFrames = 1024;
// Passes per layer at most, over all sequences of a batch: each pass adds about 19 nodes per layer, and the
// graph (kEncoderGraphNodes) and its context (kComputeCtxMiB) must hold them. Longer clips get longer passes.
inline constexpr int32_t kAttentionMaxPasses = 8;
// Local attention over at most this many frames attends over all keys with a band mask instead of windows
// of keys per block: the flash kernel skips the key tiles outside the band, so the work stays that of the
// windows, without copying them. The mask and the position scores grow with the square of the frames
// (about 100 MB of both at this length and the 0.6B shape), so longer clips window their keys.
inline constexpr int32_t kBandMaxFrames = 1024;

inline constexpr size_t kVadComputeCtxMiB = 1;

enum HeadKind : int32_t { kHeadTdt = 0, kHeadRnnt = 1, kHeadCtc = 2 };
enum AttContextStyle : int32_t { kStyleRegular = 0, kStyleChunkedLimited = 1, kStyleChunkedLimitedWithRc = 2 };

// The FastConformer encoder's sizes are the shared conformer record: the recogniser's and the speaker
// diarizer's (stand-alone or embedded in a recogniser's file) are the same encoder, read from each family's own
// keys.
struct Hparams : ConformerEncoderSizes, MelFrontendFields {
  int32_t head_kind = kHeadTdt;
  uint8_t use_bias = 0;
  uint8_t xscaling = 0;
  int32_t att_context_left = -1;
  int32_t att_context_right = -1;
  std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
  std::vector<int32_t> att_chunk_left_choices;
  std::vector<int32_t> att_chunk_chunk_choices;
  std::vector<int32_t> att_chunk_right_choices;
  int32_t att_context_style = kStyleRegular;
  int32_t conv_context_left = -1;
  int32_t conv_context_right = -1;
  int32_t conv_norm_layer = 0;  // 0 batch_norm, 1 layer_norm
  int32_t pre_encode_cache_size = 0;
  int32_t drop_extra_pre_encoded = 0;
  int32_t sampling_frames_first = 0;
  int32_t pred_hidden = 0;
  int32_t pred_layers = 0;
  int32_t pred_vocab = 0;
  int32_t joint_hidden = 0;
  int32_t joint_extra_outputs = 0;
  std::string joint_activation;
  std::vector<int32_t> tdt_durations;
  int32_t max_symbols = 10;
  uint8_t symbol_budget_global = 0;
  uint8_t length_masking_on = 0;
  uint8_t length_masking_transformers = 0;
  uint8_t vad_head = 0;
  int32_t vad_hidden = 0;
  int32_t vad_context_kernel = 0;
  float vad_speech_threshold = 0.5f;
  float vad_min_speech_seconds = 0.1f;
  float vad_min_gap_seconds = 0.1f;
  float max_segment_seconds = 30.0f;
  float min_segment_seconds = 1.0f;
  float min_pause_seconds = 0.2f;
  float scan_block_seconds = 120.0f;
  std::string frontend_type;
  int32_t ctc_vocab = 0;
  uint8_t prompt_enabled = 0;
  int32_t num_prompts = 0;
  int32_t prompt_hidden = 0;
  std::string prompt_field;
  std::string prompt_activation;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  int32_t prompt_auto_id = -1;
  uint8_t speaker_kernel = 0;
  std::string spk_kernel_type;
  std::vector<int32_t> spk_kernel_layers;
  uint8_t add_bg_spk_kernel = 0;
};

using BlockWeights = ConformerBlockTensors;

struct LstmLayerWeights {
  ggml_tensor* wx = nullptr;
  ggml_tensor* wh = nullptr;
  ggml_tensor* bias = nullptr;
};

struct SpeakerKernel {
  int32_t layer = 0;
  ggml_tensor* w0 = nullptr;
  ggml_tensor* b0 = nullptr;
  ggml_tensor* w3 = nullptr;
  ggml_tensor* b3 = nullptr;
  uint8_t has_bg = 0;
  ggml_tensor* bg_w0 = nullptr;
  ggml_tensor* bg_b0 = nullptr;
  ggml_tensor* bg_w3 = nullptr;
  ggml_tensor* bg_b3 = nullptr;
};

struct Weights {
  PreEncodeWeights pre;  // conv.0, conv.2, conv.3, conv.5, conv.6, out
  std::vector<BlockWeights> blocks;
  ggml_tensor* pred_embed = nullptr;
  std::vector<LstmLayerWeights> lstm;
  ggml_tensor* joint_enc_w = nullptr;
  ggml_tensor* joint_enc_b = nullptr;
  ggml_tensor* joint_pred_w = nullptr;
  ggml_tensor* joint_pred_b = nullptr;
  ggml_tensor* joint_out_w = nullptr;
  ggml_tensor* joint_out_b = nullptr;
  ggml_tensor* ctc_w = nullptr;
  ggml_tensor* ctc_b = nullptr;
  ggml_tensor* prompt_w0 = nullptr;
  ggml_tensor* prompt_b0 = nullptr;
  ggml_tensor* prompt_w2 = nullptr;
  ggml_tensor* prompt_b2 = nullptr;
  std::vector<SpeakerKernel> speaker_kernels;
  ggml_tensor* vad_proj_w = nullptr;
  ggml_tensor* vad_proj_b = nullptr;
  ggml_tensor* vad_ctx_w = nullptr;
  ggml_tensor* vad_ctx_b = nullptr;
  ggml_tensor* vad_out_w = nullptr;
  ggml_tensor* vad_out_b = nullptr;
};

transcribe_status read_hparams(const gguf_context* g, Hparams& hp);
transcribe_status bind_tensors(ggml_context* weights, Hparams& hp, Weights& w);
// Symbolic extents of the conformer block tensors, resolved against the encoder's hyper-parameters (the
// diarizer embedded in a parakeet file binds its blocks by the same extents).
using BlockExtent = ConformerExtent;
int64_t block_extent(BlockExtent x, const Hparams& hp);
// The types a tensor of each kind may have in the file: F32; F32 or F16; any matrix type.
const std::vector<ggml_type>& block_types(ConformerTypes t);
// Mel bands after the three stride-2 stages of the subsampling front.
int64_t pre_encode_bands(const Hparams& hp);
// Binds the subsampling front and the conformer blocks of `w` in the files' order, each tensor named with
// `prefix` and found by `lookup` (null: refused, logged by the lookup); TRANSCRIBE_ERR_GGUF at the first
// refusal.
using EncoderTensorLookup = std::function<ggml_tensor*(const std::string& name, const std::vector<ggml_type>& types,
                                                       const std::vector<int64_t>& ne)>;
transcribe_status bind_encoder_tensors(const Hparams& hp, Weights& w, const std::string& prefix,
                                       const EncoderTensorLookup& lookup);

// ---------------------------------------------------------------------------------------------------
// Decoder

struct TokenRecord {
  int32_t token = 0;
  float confidence = 0.0f;
  int32_t frame = 0;
  int32_t duration = 0;
};
static_assert(sizeof(TokenRecord) == 16, "decoder record layout");

struct LstmState {
  std::vector<std::vector<float>> h;
  std::vector<std::vector<float>> c;
};
void lstm_state_init(LstmState& s, int32_t layers, int32_t hidden);

struct PredictorCheckpoint {
  int32_t token_index = 0;
  int32_t prev_token = -1;
  LstmState state;
};

struct DecodeTrace {
  std::vector<float> enc_proj;
  int64_t first_frame = 0;
  std::vector<PredictorCheckpoint> checkpoints;
};

// A matrix the host step reads row by row in the file's own type: where the model holds it in host memory, or
// from a copy of its rows.
struct HostRows {
  ggml_type type = GGML_TYPE_COUNT;
  const uint8_t* rows = nullptr;
  std::vector<uint8_t> raw;
};

struct PredictorWeights {
  int32_t hidden = 0;
  int32_t vocab = 0;
  std::vector<float> embedding;  // vocab rows of hidden
  struct Layer {
    std::vector<float> bias;
    // The model's tensors, which predictor_graph_weights widens into wx_t, wh_t and bias_t.
    const ggml_tensor* wx_src = nullptr;
    const ggml_tensor* wh_src = nullptr;
    const ggml_tensor* bias_src = nullptr;
    ggml_tensor* wx_t = nullptr;
    ggml_tensor* wh_t = nullptr;
    ggml_tensor* bias_t = nullptr;
    // The one-column step reads the matrices in the file's own type from the model's rows (wx_rows, wh_rows).
    ggml_type step_type = GGML_TYPE_COUNT;
    HostRows wx_rows, wh_rows;
  };
  std::vector<Layer> layers;
  // Every layer has a step_type: predictor_step computes on the host instead of through the step graph,
  // with the widest kernel this CPU runs or (tests) a narrower one.
  bool host_step = false;
  enum class StepKernel : uint8_t { kWidest, kAvx2, kPlain };
  StepKernel step_kernel = StepKernel::kWidest;
  // wx_t, wh_t and bias_t live in `buffer`, which predictor_graph_weights fills on first use: a decode whose
  // steps all run on the host never reads them (26 MB of F32 for a 2x640 predictor).
  ggml_context* ctx = nullptr;
  ggml_backend_t backend = nullptr;
  mutable ggml_backend_buffer_t buffer = nullptr;
  mutable std::mutex graph_mu;
  bool ready = false;
};

struct JointWeights {
  int32_t d_enc = 0;
  int32_t pred_hidden = 0;
  int32_t joint_h = 0;
  int32_t joint_n = 0;
  std::string activation;
  // The one-frame joint step computes on the host from these (the predictor projection and the output
  // layer) when host_step is set; the graphs (windows of frames, the encoder projection) read the F32 copies.
  // A greedy decode projects the encoder frames it visits on the host from enc_rows when they are bound.
  HostRows pred_rows, out_rows, enc_rows;
  bool host_step = false;
  std::vector<float> enc_b_h, pred_b_h, out_b_h;  // host staging
  // The biases, in `buffer` from the start (the host steps read them there).
  ggml_tensor* enc_b = nullptr;
  ggml_tensor* pred_b = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_t backend = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  // The matrices' F32 copies, in `matrix_buffer`, which joint_graph_weights fills from the model's matrices
  // (the *_src) on first use: a greedy decode whose steps run on the host never reads them.
  const ggml_tensor* enc_src = nullptr;
  const ggml_tensor* pred_src = nullptr;
  const ggml_tensor* out_src = nullptr;
  ggml_tensor* enc_w = nullptr;
  ggml_tensor* pred_w = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_context* matrix_ctx = nullptr;
  mutable ggml_backend_buffer_t matrix_buffer = nullptr;
  mutable std::mutex graph_mu;
  bool ready = false;
};

// Make the F32 copies the graphs read (the predictor's LSTM matrices; the joint's matrices) if not yet made;
// false (logged) when they cannot be. Safe to call from several threads at once.
bool predictor_graph_weights(const PredictorWeights& pw);
bool joint_graph_weights(const JointWeights& jw);

struct Decoder {
  int32_t head_kind = kHeadTdt;
  PredictorWeights pred;
  JointWeights joint;
  int32_t n_classes = 0;
  int32_t ctc_blank = 0;
  int32_t d_enc = 0;
  std::vector<float> ctc_w;  // n_classes rows of d_enc
  std::vector<float> ctc_b;
  std::vector<int32_t> durations;
  int32_t max_symbols = 0;
  bool global_budget = false;
  int32_t blank_id = 0;

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();
};

// Per-call predictor graph with its own CPU backend and thread pool.
// The inputs and outputs of one step of the predictor's LSTM stack over `n` columns (hypotheses); the
// greedy decoder steps one column, the tree search a batch, and both must give the same numbers.
struct LstmStepTensors {
  ggml_tensor* x = nullptr;
  std::vector<ggml_tensor*> h_in, c_in, h_out, c_out;
};
// False when the predictor's graph weights cannot be made (predictor_graph_weights).
bool build_lstm_step(ggml_context* ctx, const PredictorWeights& pw, int32_t n, LstmStepTensors& out);

struct PredictorStepGraph : LstmStepTensors {
  // Helpers sharing the host step's rows while a decode runs (borrowed; none: the calling thread alone).
  RowCrew* crew = nullptr;
  std::vector<float> z;  // the host step's gate rows
  // The host step's first layer reads the previous token's embedding, so its input rows (Wx x + b) are the
  // same each time that token comes back: they are kept per token, up to token_rows_cap floats, for the
  // weights and kernel they were made with. A kept row and a new one hold the same bits.
  std::vector<float> token_rows;
  std::vector<int32_t> token_row_at;  // per token: its offset in token_rows / (4 hidden), or -1
  const PredictorWeights* token_rows_of = nullptr;
  uint8_t token_rows_kernel = 0;
  size_t token_rows_cap = size_t{4} << 20;  // 16 MiB: a 1025-token, 640-unit head's every row
  std::vector<float> fresh_rows;            // rows past the cap, made for one step
  ggml_backend_t backend = nullptr;
  void* threadpool = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t hidden = 0;
  int32_t layers = 0;
  bool ready = false;
  ~PredictorStepGraph();
};

// Joint over W frames at once (W = 1 for the step graph).
struct JointGraph {
  ggml_context* ctx = nullptr;
  ggml_tensor* g = nullptr;
  ggml_tensor* e = nullptr;
  ggml_tensor* out = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_backend_t backend = nullptr;  // borrowed
  RowCrew* crew = nullptr;           // borrowed, as PredictorStepGraph's
  int32_t width = 1;
  bool ready = false;
  // The host step's predictor projection (pred_w g + pred_b) of the predictor output it was made from: blank
  // steps feed the same output again and cost only the output layer.
  std::vector<float> held_g, held_p, act;
  bool held = false;
  ~JointGraph();
};

transcribe_status decoder_bind_weights(const Hparams& hp, const Weights& w, Decoder& dec);
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);
bool decoder_init_threads(PredictorStepGraph& g, const PredictorWeights& pw, int32_t n_threads);
// Threads for the per-step predictor and joint graphs: these graphs are a few small matrix-vector products,
// and more threads than this only add synchronisation (the results do not depend on the count).
int32_t decoder_step_threads(int32_t requested);
// Threads (the caller's included) that share the rows of a greedy decode's host steps: the step reads a few
// MB of weights, which two cores stream faster than one; more only wait on each other.
int32_t decoder_crew_threads(int32_t requested);
// The encoder projection on a transient CPU backend of its own with `n_threads` threads: one large matrix
// product that does use them.
bool enc_project_threads(const JointWeights& jw, const float* enc, int32_t t, int32_t d, int32_t n_threads,
                         std::vector<float>& out);
bool joint_graph_build(JointGraph& g, const JointWeights& jw, ggml_backend_t backend, int32_t width);
bool enc_project(const JointWeights& jw, ggml_backend_t backend, const float* enc, int32_t t, int32_t d,
                 std::vector<float>& out);
// Runs one predictor step; the top layer's h of `out`, or null on failure.
const float* predictor_step(const PredictorWeights& pw, PredictorStepGraph& g, int32_t prev_token, const LstmState& in,
                            LstmState& out);
bool joint_step(const JointWeights& jw, JointGraph& g, const float* enc_proj_row, const float* pred_out,
                std::vector<float>& row);

double log_add(double a, double b);
struct LogSumExp {
  double lse;
  double max;
};
LogSumExp log_sum_exp_f32(const float* v, int64_t n);
float token_confidence(const float* logits, int32_t n, std::vector<float>& scratch);

// What the greedy transducer loops need from the network; the ggml-backed implementation is internal to
// the decoder, tests drive the loops with scripted rows.
struct TransducerSteps {
  virtual ~TransducerSteps() = default;
  // The predictor output after feeding `token` (-1: none) from `in`; fills `out`. False on failure.
  virtual bool predict(int32_t token, const LstmState& in, LstmState& out) = 0;
  // The joint row (V token logits, then the duration logits) of frame t and the predictor output of `s`.
  virtual bool joint(int32_t t, const LstmState& s, std::vector<float>& row) = 0;
};

struct GreedyConfig {
  int32_t t_enc = 0;
  int32_t vocab = 0;  // token logits including the blank
  int32_t blank = 0;
  int32_t max_symbols = 0;
  bool global_budget = false;
  std::vector<int32_t> durations;  // TDT only
  int32_t layers = 1;
  int32_t hidden = 1;
  int64_t frame_offset = 0;
  // Continuing a stream: the carried predictor state and last token (-1 and zeros for a fresh decode).
  const LstmState* init_state = nullptr;
  int32_t init_last = -1;
};

struct GreedyOutcome {
  int32_t iterations = 0;
  bool truncated = false;  // a global symbol budget ran out before the last frame
  LstmState state;         // RNN-T: the state to continue from, and the last token
  int32_t last = -1;
};

transcribe_status greedy_rnnt_loop(TransducerSteps& steps, const GreedyConfig& cfg, std::vector<TokenRecord>& out,
                                   DecodeTrace* trace, GreedyOutcome& outcome, const char* label);
transcribe_status greedy_tdt_loop(TransducerSteps& steps, const GreedyConfig& cfg, std::vector<TokenRecord>& out,
                                  DecodeTrace* trace, GreedyOutcome& outcome);
// Collapses per-frame argmax classes of log-probability rows; appends records.
void ctc_greedy_collapse(const float* logprobs, int32_t t_enc, int32_t n_classes, int32_t blank,
                         std::vector<TokenRecord>& out);

transcribe_status decode_ctc(const Decoder& dec, const float* enc, int32_t t_enc, int32_t d, int32_t n_threads,
                             std::vector<TokenRecord>& out);
transcribe_status decode_rnnt(const Decoder& dec, const float* enc, int32_t t_enc, int32_t d, int32_t n_threads,
                              std::vector<TokenRecord>& out, DecodeTrace* trace);
transcribe_status decode_tdt(const Decoder& dec, const float* enc, int32_t t_enc, int32_t d, int32_t n_threads,
                             std::vector<TokenRecord>& out, DecodeTrace* trace, bool* truncated);
// The loop settings every greedy decode of `dec` over `t_enc` frames shares.
GreedyConfig greedy_config(const Decoder& dec, int32_t t_enc);
// The graphs a decode steps through: one predictor column and one joint frame; false (logged) on failure.
bool build_step_graphs(const Decoder& dec, int32_t threads, PredictorStepGraph& pg, JointGraph& jg);
// Runs `loop` with the step graphs' host steps shared by decoder_crew_threads(threads) threads.
void with_step_crew(int32_t threads, PredictorStepGraph& pg, JointGraph& jg, const std::function<void()>& loop);
// What every streamed RNN-T chunk checks first: the chunk's shape and that the head is RNN-T.
transcribe_status rnnt_stream_check(const Decoder& dec, const float* enc, int32_t t, int32_t d);
// A carried predictor state that does not fit the model starts afresh, forgetting its last token.
void rnnt_stream_fit_state(const Decoder& dec, LstmState& state, int32_t& last);
// One chunk of a stream; the carried state and last token advance only on success.
transcribe_status decode_rnnt_stream(const Decoder& dec, const float* enc, int32_t t, int32_t d, LstmState& state,
                                     int32_t& last, int64_t frame_offset, int32_t n_threads,
                                     std::vector<TokenRecord>& out, DecodeTrace* trace);

// Transducer sequence scoring over a window of frames.
struct SequenceScorer {
  virtual ~SequenceScorer() = default;
  // Predictor step from `in` with `token`, then the joint over every window frame: W rows into `rows`.
  virtual bool step(int32_t token, const LstmState& in, LstmState& out, std::vector<float>& rows) = 0;
};
struct SequenceScoreConfig {
  int32_t head_kind = kHeadRnnt;
  int32_t vocab = 0;
  int32_t blank = 0;
  int32_t row_width = 0;
  int32_t window = 0;
  std::vector<int32_t> durations;
};
bool sequence_logprob(SequenceScorer& scorer, const SequenceScoreConfig& cfg, const LstmState& prefix_state,
                      int32_t prefix_token, const std::vector<int32_t>& tokens, int32_t final_token, double threshold,
                      double& score, int64_t* evaluations);

// ---------------------------------------------------------------------------------------------------
// Encoder graphs

// Every block's attn.linear_pos times the whole-clip position table of `frames` encoder frames ([d, 2 frames - 1]
// per block, offsets +(frames - 1) down to -(frames - 1)), as the offline CPU graph's own products compute them.
// Row r of a table is the sinusoid of offset centre - r and each product's column is summed on its own, so the
// middle 2T - 1 columns are a shorter clip's projection bit for bit.
struct PosProjections {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<ggml_tensor*> layers;
  int64_t frames = 0;
  ggml_type q8_widen = GGML_TYPE_COUNT;  // the widening the products took, which decides their values

  PosProjections() = default;
  PosProjections(const PosProjections&) = delete;
  PosProjections& operator=(const PosProjections&) = delete;
  ~PosProjections();
};

// The projections of the longest clip a loaded model has run, kept across its requests: they depend only on
// the weights and the frame count, and are about 8 % of a short clip's encoder. Sessions share it; a run holds
// the projections it reads (a longer clip's run may replace them meanwhile). At most kPosCacheBytes: enough
// for dictation's short clips, while a meeting's clip, whose run is long enough not to miss the projections,
// adds nothing to the process's peak memory.
class PosProjectionCache {
 public:
  static constexpr size_t kPosCacheBytes = size_t{32} << 20;

  // The held projections when they cover `frames` with `q8_widen`'s values, else null.
  std::shared_ptr<const PosProjections> find(int64_t frames, ggml_type q8_widen) const;
  // Keeps `p` unless what is held already covers as many frames.
  void keep(std::shared_ptr<const PosProjections> p);
  // Whether a clip of `frames` frames with `layers` blocks of width `d` fits the bound.
  static bool fits(int64_t frames, int64_t layers, int64_t d);
  // The frames the held projections cover, 0 when none are held.
  int64_t frames() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const PosProjections> held_;
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pre_encoded_in = nullptr;  // in place of mel_in when the subsampling ran beforehand
  ggml_tensor* pos_emb_in = nullptr;
  ggml_tensor* chunked_mask_in = nullptr;
  ggml_tensor* band_mask_in = nullptr;  // [T, T]: 0 inside each query's local context, -infinity outside
  int32_t block_size = 0;
  int32_t left_frames = 0;
  int32_t span = 0;
  uint8_t full_attention = 0;
  bool chunked = false;
  ggml_tensor* conv_pad_mask_in = nullptr;
  ggml_tensor* attn_pad_mask_in = nullptr;
  ggml_tensor* prompt_one_hot_in = nullptr;
  PreEncodeMasks pre_encode_masks;
  ggml_tensor* spk_mask_in = nullptr;
  ggml_tensor* bg_mask_in = nullptr;
  ggml_tensor* mt_keep_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* pre_encoded = nullptr;
  ggml_tensor* block0_after_ff1 = nullptr;
  ggml_tensor* block0_after_attn = nullptr;
  ggml_tensor* block0_after_conv = nullptr;
  ggml_tensor* block0_after_ff2 = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_layer_out = nullptr;
  ggml_tensor* last_layer_out = nullptr;
  int32_t mid_layer = 0;
  int32_t last_layer = 0;
  ggml_tensor* final = nullptr;
  std::vector<ggml_tensor*> layer_outputs;
  ggml_tensor* prompted = nullptr;
  std::vector<std::pair<std::string, ggml_tensor*>> named_taps;
  ggml_cgraph* graph = nullptr;
  // With a position cache: the projections the graph reads (held while it runs: a held set, or one it wrote
  // but cannot keep), or those it fills, which the caller keeps in the cache once the graph has run.
  std::shared_ptr<const PosProjections> pos_read;
  std::shared_ptr<PosProjections> pos_fill;
};

struct VadGraph {
  ggml_tensor* mel_in = nullptr;
  PreEncodeMasks pre_encode_masks;
  ggml_tensor* pre_encoded = nullptr;
  ggml_tensor* proj = nullptr;
  ggml_tensor* ctx = nullptr;
  ggml_tensor* prob = nullptr;
  ggml_cgraph* graph = nullptr;
};

// With dumping on: the graph's inputs once they are uploaded ("enc.mel.in", "enc.pos_emb",
// "enc.attn.chunked_mask"), and its taps after the compute (the subsampling, block 0's stages, the middle and
// last block, "enc.final" unless the run masks lengths, "enc.prompted").
void dump_encoder_inputs(const EncoderGraph& g);
void dump_encoder_taps(const EncoderGraph& g, bool length_masked);

// Per-graph reshapes of the point-wise and depth-wise kernels to the block builder's 2-D layout.
inline ConformerLayerWeights block_weights_view(ggml_context* ctx, const BlockWeights& b) {
  return conformer_block_view(ctx, b);
}

// `pre_encoded_frames` above 0: the graph starts from the subsampling's output ("enc.pre_encoded.in",
// [d, frames, batch]) instead of the mel features, for a caller that ran the subsampling in pieces.
// Blocked attention covers at least `attention_pass_frames` query frames per pass (0: one pass); local
// attention over up to `band_max_frames` frames takes a band mask instead (band_mask_in).
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                 int32_t kv_type, const char* device_name, const int32_t* window, int32_t batch,
                                 bool want_pad_masks, bool speaker, int32_t kept_frames, int32_t pre_encoded_frames = 0,
                                 int32_t attention_pass_frames = kAttentionPassFrames,
                                 int32_t band_max_frames = kBandMaxFrames, PosProjectionCache* pos_cache = nullptr);
// The subsampling alone over [n_mel_frames, num_mels] features (no masks, batch 1): "mel.in" to the
// pre-encoded [d, T'] output, which the caller reads back.
struct PreEncodeGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* output = nullptr;
  ggml_cgraph* graph = nullptr;
};
PreEncodeGraph build_pre_encode_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                      const char* device_name);
VadGraph build_vad_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                         const char* device_name);

// Host fillers of the encoder inputs.
// Rows of sin/cos of (centre - row) at the model's frequencies.
void fill_pos_emb(const EncoderGraph& g, const Hparams& hp, int64_t positions, std::vector<float>& out);
void fill_attention_mask(const EncoderGraph& g, const Hparams& hp, int32_t t_enc, int32_t batch,
                         const std::vector<int32_t>& valid, std::vector<float>& out);
// Fills band_mask_in, when the graph has one: row i is 0 from i - att_context_left to i + att_context_right.
void set_band_mask(const EncoderGraph& g, const Hparams& hp);
struct StageLengths {
  int32_t l[4];
};
StageLengths subsampled_lengths(const Hparams& hp, int64_t n_samples, int32_t n_mel_frames);

// ---------------------------------------------------------------------------------------------------
// Long-form segmentation

struct LongformConfig {
  int32_t sample_rate = 0;
  double frame_seconds = 0.0;
  float speech_threshold = 0.5f;
  double min_speech_seconds = 0.0;
  double min_gap_seconds = 0.0;
  double max_segment_seconds = 0.0;
  double min_segment_seconds = 0.0;
  double min_pause_seconds = 0.0;
  double scan_block_seconds = 0.0;
  double short_seconds = 0.1;
  double tail_seconds = 0.5;
  int32_t min_block_samples = 320;
};

struct Interval {
  double start;
  double end;
};
struct Segment {
  int64_t first;
  int64_t count;
};

LongformConfig longform_config(const Hparams& hp);
bool fits_one_segment(int64_t n, const LongformConfig& cfg);
void scan_blocks(int64_t n, const LongformConfig& cfg, std::vector<int64_t>& blocks);
std::vector<Interval> speech_intervals(const float* probs, int64_t n, const LongformConfig& cfg);
std::vector<Interval> find_pauses(std::vector<Interval> speech, double duration, const LongformConfig& cfg);
using ScanFn = transcribe_status (*)(void* user, int64_t first, int64_t count, std::vector<Interval>& out);
transcribe_status longform_segments(int64_t n, const LongformConfig& cfg, ScanFn scan, void* user,
                                    std::vector<Segment>& out);
// The reason a segmenter configuration could not make progress, or empty when it can.
std::string longform_progress_problem(const LongformConfig& cfg);

// ---------------------------------------------------------------------------------------------------
// Model and session

struct Model : transcribe_model {
  Tokenizer tok;
  Hparams hp;
  Weights w;
  ModelWeights weights;
  ggml_context* folded_ctx = nullptr;
  ggml_backend_buffer_t folded_buffer = nullptr;
  MelFrontend frontend;
  bool frontend_built = false;
  Decoder decoder;
  // The embedded speaker diarizer, when the file carries one: its parameter block (tensors in weights.ctx),
  // its folded batch norm and its own front end.
  std::unique_ptr<sortformer::DiarizerParams> diarizer;
  ggml_context* diarizer_ctx = nullptr;
  ggml_backend_buffer_t diarizer_buffer = nullptr;
  MelFrontend diarizer_mel;
  bool diarizer_mel_built = false;
  // Whole-clip position projections for the offline CPU graph, kept across requests.
  mutable PosProjectionCache pos_cache;

  Model();
  ~Model() override;
  const Tokenizer* tokenizer() const override { return &tok; }
};

// Buffered-stream window state; positions are absolute sample indices since stream begin.
struct BufferedWindow {
  int32_t left = 0, chunk = 0, right = 0;  // encoder frames
  int64_t e = 0;                           // samples per encoder frame
  int64_t ls = 0, cs = 0, rs = 0;
  int64_t cursor = 0;
  int64_t left_available = 0;
  int64_t previous_part = 0;
  int64_t carry = 0;
  bool first_done = false;
  int32_t chunks = 0;
};

struct CacheStreamRuntime;  // parakeet_cache_stream.h

// Cache-aware stream state: geometry in mel frames; the caches, memo and graphs live in the runtime, which
// stays with the session across streams.
struct CacheStream {
  int32_t left = 0, right = 0;
  int64_t t_cache = 0;
  int32_t pre_cache = 0, drop = 0, chunk = 0, first = 0;
  std::shared_ptr<CacheStreamRuntime> rt;
  int64_t channel_len = 0;
  int64_t mel_consumed = 0;
  bool first_pending = true;
  int32_t chunks = 0;
};

struct StreamVocab;  // parakeet_vocab.h

struct Session : transcribe_session {
  ggml_tensor* enc_out = nullptr;
  std::vector<float> mel;
  std::vector<float> pos;
  std::vector<float> enc;
  std::vector<TokenRecord> records;
  bool first_chunk = true;

  // Streams.
  std::shared_ptr<StreamVocab> stream_vocab;  // the stream's vocabulary and decode trace
  std::vector<float> pending;                 // received samples from `pending_base` on
  int64_t pending_base = 0;                   // absolute index of pending[0]; older audio is no longer needed
  int64_t samples_received = 0;
  transcribe_run_params stream_params{};
  LstmState stream_state_lstm;
  int32_t stream_last = -1;
  int64_t decoded_frames = 0;
  bool buffered = false;
  BufferedWindow window;
  CacheStream cache_stream;

  void reset() override { enc_out = nullptr; }
};

bool is_hidden_token(const Tokenizer& t, int32_t id);
void normalize_spaces(std::string& text);
// Groups result tokens into words: a word starts at the first token and at every piece that begins with
// the word marker; each token learns its word's index. `ids` are the tokens' ids.
std::vector<WordEntry> group_words(const Tokenizer& tok, std::vector<TokenEntry>& tokens,
                                   const std::vector<int32_t>& ids);
transcribe_status build_result(Session* s, const Model* m, const transcribe_run_params* params);
// What the multi-talker run hands the single pass for one speaker: per encoder frame, the speaker's activity
// and the other speakers'. Mode 0 masks the mel features of frames where the speaker is silent; any other mode
// feeds both to the encoder's speaker kernels, over the `keep` frames only when that list is not empty.
struct SpeakerSupervision {
  uint8_t mode = 1;
  float threshold = 0.5f;
  float floor = -16.6355f;  // written into mel cells that are exactly zero in mode 0
  std::vector<float> speaker;
  std::vector<float> background;
  std::vector<int32_t> keep;
};
transcribe_status transcribe_pass(Session* s, const Model* m, const float* pcm, int32_t n,
                                  const transcribe_run_params* params, const SpeakerSupervision* sup = nullptr);
// Diarizes the audio with the embedded diarizer, transcribes each active speaker and merges the results.
transcribe_status run_multitalker(Session* s, const Model* m, const float* pcm, int32_t n,
                                  const transcribe_run_params* params);

// The diarizer's verdict over a clip: p[f * speakers + k] is the probability that speaker k talks in frame f
// (`frame_ms` long; diarizer frame f and encoder frame f are the same moment), `active` the speakers above 0.5
// somewhere, ascending.
struct SpeakerActivity {
  std::vector<float> p;
  int32_t frames = 0, speakers = 0;
  double frame_ms = 0.0;
  std::vector<int32_t> active;
};

// One speaker's transcription: the result lists and texts of its run, taken over whole, on the clip's timeline.
struct SpeakerResult {
  int32_t speaker = 0;
  std::vector<TokenEntry> tokens;
  std::vector<WordEntry> words;
  std::vector<SegmentEntry> segments;
  std::string text;
  std::string raw_text;
};

struct MultitalkerTimes {
  int64_t frontend_us = 0, encoder_us = 0, decoder_us = 0;
};

// The two ways of transcribing the active speakers: one offline pass over the clip per speaker, or one
// cache-aware stream per speaker advanced only over the chunks where that speaker talks (or talked in the
// chunk before). `gather` feeds the activity to the speaker kernels; otherwise the mel frames where the speaker
// is silent are masked. Each appends a result per speaker that produced one.
transcribe_status multitalker_offline(Session* s, const Model* m, const float* pcm, int32_t n,
                                      const transcribe_run_params* params, const SpeakerActivity& act, bool gather,
                                      std::vector<SpeakerResult>& out, MultitalkerTimes& times);
transcribe_status multitalker_stream(Session* s, const Model* m, const float* pcm, int32_t n,
                                     const transcribe_run_params* params, const SpeakerActivity& act, bool gather,
                                     std::vector<SpeakerResult>& out, MultitalkerTimes& times);
// The streaming strategy needs cache-aware chunks and a decoder that can resume: a chunked_limited encoder
// with an RNN-T head.
bool multitalker_can_stream(const Model* m);
// Runs the subsampling (build_pre_encode_graph) piece by piece over the session's features (s->mel, [num_mels][frames])
// into `out` ([T'][d]); the result equals one pass over the whole clip, with a buffer that does not grow with it.
transcribe_status pre_encode_in_pieces(Session* s, const Model* m, int32_t frames, std::vector<float>& out,
                                       int32_t& out_frames);
transcribe_status run_longform(Session* s, const Model* m, const float* pcm, int32_t n,
                               const transcribe_run_params* params);
bool wants_longform(const Model* m, int64_t n);
int32_t prompt_id_for_language(const Hparams& hp, const char* language);

// The family's extension records, each a transcribe_ext_header with its tag and size: the run's vocabulary,
// the cache-aware stream's right context and the buffered stream's window.
inline constexpr uint32_t kTagPkvb = TRANSCRIBE_TAG('P', 'K', 'V', 'B');
inline constexpr uint64_t kPkvbSize = 48;
inline constexpr uint32_t kTagPkst = TRANSCRIBE_TAG('P', 'K', 'S', 'T');
inline constexpr uint64_t kPkstSize = 24;
inline constexpr uint32_t kTagPkbs = TRANSCRIBE_TAG('P', 'K', 'B', 'S');
inline constexpr uint64_t kPkbsSize = 32;

// Streams.
transcribe_status resolve_att_context_right(const Model* m, const transcribe_stream_params* sp, int32_t& left,
                                            int32_t& right);
transcribe_status cache_stream_begin(Session* s, const Model* m, const transcribe_stream_params& sp);
transcribe_status cache_stream_feed(Session* s, const Model* m);
transcribe_status cache_stream_finalize(Session* s, const Model* m);
transcribe_status resolve_buffered_window(const Model* m, const transcribe_stream_params* sp, int32_t& l, int32_t& c,
                                          int32_t& r);
void stream_rebuild_result(Session* s, const Model* m);
transcribe_status stream_validate(transcribe_session* s, const transcribe_run_params& p,
                                  const transcribe_stream_params& sp);
transcribe_status stream_begin(transcribe_session* s, const transcribe_run_params& p,
                               const transcribe_stream_params& sp);
transcribe_status stream_feed(transcribe_session* s, const float* pcm, int32_t n, transcribe_stream_update* u);
transcribe_status stream_finalize(transcribe_session* s, transcribe_stream_update* u);
void stream_reset(transcribe_session* s);
// The session's model exists and has a backend.
bool session_loaded(const transcribe_session* s);
// Session key-value setting (1 F32, 2 F16, else automatic) to the graph builders' attention type code.
int32_t attention_type_code(int32_t kv_type);
transcribe_status ensure_sched(Session* s, const Model* m, const char* label);
// The session's scheduler (ensure_sched with `label`) reset, reserved for `graph` over `extent` frames under
// `reserve_label`, and the graph allocated; out of memory when either fails.
transcribe_status sched_alloc(Session* s, const Model* m, ggml_cgraph* graph, const char* label,
                              const char* reserve_label, int64_t extent);
// The same reserved under the family's name; a failed allocation is logged with `label` in front.
transcribe_status sched_alloc_logged(Session* s, const Model* m, ggml_cgraph* graph, const char* label, int64_t extent);

}  // namespace parakeet

extern const ArchOps kParakeetArch;

}  // namespace transcribe
