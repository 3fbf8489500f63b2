// The Silero voice-activity family "silero_vad": one speech probability per frame of 16 kHz audio.
//
// Per frame the last samples of the previous frame, the frame and a reflection pad form a short window;
// a matrix product with the stored Fourier basis gives magnitude spectra, four kernel-3 convolutions
// (unrolled at load into dense matrices) reduce them to one vector, and an LSTM with a linear head and a
// sigmoid gives the probability. Everything but the recurrence runs as one graph over up to 256 frames;
// the recurrence and the head run on the host, frame by frame.
#pragma once

#include <cstdint>
#include <vector>

#include "backend.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf_keys.h"
#include "model.h"
#include "session.h"
#include "weights.h"

namespace transcribe {

struct VadOps;

namespace silero_vad {

inline constexpr const char* kFamily = "silero_vad";
// Frames per graph; a batch below kMinGraphFrames is padded with silent frames.
inline constexpr int32_t kBatchFrames = 256;
inline constexpr int32_t kMinGraphFrames = 4;
// Graphs of fewer frames than this compute on one thread.
inline constexpr int32_t kThreadedGraphFrames = 16;
inline constexpr int32_t kGraphNodes = 128;
// Stages with more output steps than this take the whole unrolled product (bounds the graph's size).
inline constexpr int32_t kMaxSplitSteps = 4;

// Sizes read from the model file (sample_rate .. lstm_hidden) and derived from them.
struct Hparams {
  int32_t sample_rate = 16000;
  int32_t n_fft = 256;
  int32_t hop_length = 128;
  int32_t frame_samples = 512;
  int32_t context_samples = 64;
  int32_t reflect_pad = 64;
  int32_t encoder_channels[5] = {0, 0, 0, 0, 0};
  int32_t encoder_strides[4] = {0, 0, 0, 0};
  int32_t lstm_hidden = 128;
  int32_t n_bins = 0;                        // n_fft / 2 + 1
  int32_t n_bins_padded = 0;                 // n_bins rounded up to a multiple of 8
  int32_t input_samples = 0;                 // context + frame
  int32_t padded_samples = 0;                // input + reflection pad
  int32_t stage_steps[5] = {0, 0, 0, 0, 0};  // time steps at the encoder input and after each stage
};

// Slots of the bound tensors, in the order the weights record keeps them.
enum TensorSlot : int {
  kStftBasis = 0,
  kConvWeight0 = 1,  // .. kConvWeight0 + 3
  kConvBias0 = 5,    // .. kConvBias0 + 3
  kLstmWeightIh = 9,
  kLstmWeightHh = 10,
  kLstmBiasIh = 11,
  kLstmBiasHh = 12,
  kHeadWeight = 13,
  kHeadBias = 14,
  kTensorCount = 15,
};

// Name of a slot in a GGUF file and in a legacy .bin file.
const char* tensor_name(int slot);
const char* tensor_bin_name(int slot);
// Expected sizes of a slot, innermost first.
std::vector<int64_t> tensor_shape(int slot, const Hparams& hp);

struct Weights {
  ggml_tensor* t[kTensorCount] = {};
};

// Made once at load from the bound weights.
struct Derived {
  ggml_tensor* stft_basis_padded = nullptr;  // [N, 2 Bp]
  ggml_tensor* enc_dense_weight[4] = {};     // [W_i T_i, C_(i+1) T_(i+1)]
  ggml_tensor* enc_dense_bias[4] = {};       // [C_(i+1) T_(i+1)]
  ggml_tensor* lstm_bias_sum = nullptr;      // [4H]
  std::vector<float> lstm_weight_hh_t;       // H rows of 4H gate weights
  std::vector<float> head_weight_host;       // H
  float head_bias_value = 0.0f;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

struct Model : transcribe_model {
  Hparams hp;
  Weights w;
  Derived d;
  ModelWeights weights;

  ~Model() override;
};

struct Session : transcribe_vad_session {
  std::vector<float> h;
  std::vector<float> c;
  std::vector<float> context;
  std::vector<float> frame;         // padded_samples
  std::vector<float> windows;       // T0 * N per graph frame
  std::vector<float> gates_in;      // 4H per frame
  std::vector<float> gate_scratch;  // 4H

  // The compiled graph of the current batch size; it lives in the core's graph context.
  ggml_cgraph* graph = nullptr;
  ggml_tensor* in_windows = nullptr;
  ggml_tensor* stft_mag = nullptr;
  ggml_tensor* enc_out[4] = {};
  ggml_tensor* gates_out = nullptr;
  int32_t graph_frames = 0;

  // Host copies kept while tensor dumps are on, written at the next reset.
  struct Capture {
    std::vector<float> mag;
    std::vector<float> enc[4];
    std::vector<float> h;
    std::vector<float> c;
    std::vector<float> probs;
    int64_t frames = 0;
  } capture;

  // The core frees the scheduler and graph context after a run; the graph goes with them.
  void reset() override;
};

// The exponential of the recurrent decode: a fixed single-precision recipe, so every build and machine
// gives the same bits.
float fast_expf(float x);

transcribe_status silero_vad_read_hparams(const gguf_context* g, Hparams& hp);
transcribe_status silero_vad_read_i32_array(const gguf_context* g, Key key, int32_t* dst, size_t count);
// Fills the derived fields and checks every value; TRANSCRIBE_OK or TRANSCRIBE_ERR_GGUF (logged).
transcribe_status silero_vad_check_hparams(Hparams& hp);
transcribe_status silero_vad_bind_tensors(ggml_context* weights, const Hparams& hp, Weights& w);
transcribe_status silero_vad_derive_weights(Model& m);
void tensor_read_f32(std::vector<float>& out, const ggml_tensor* t);

void silero_vad_frame_windows(Session& s, const Hparams& hp, const float* samples, int32_t n_frames, float* windows);
transcribe_status silero_vad_build_graph(Session& s, const Model& m, int32_t graph_frames);
transcribe_status silero_vad_compute_gates(Session& s, const Model& m, const float* windows, int32_t graph_frames,
                                           int32_t n_frames, float* gates);
void silero_vad_decode(Session& s, const Model& m, const float* gates, int32_t n_frames, float* probs);
// The same decode without processor-specific code; silero_vad_decode gives its bits on every machine.
void silero_vad_decode_portable(Session& s, const Model& m, const float* gates, int32_t n_frames, float* probs);

transcribe_status silero_vad_load(LoadContext& ctx, const transcribe_model_params& params, transcribe_model** out);
transcribe_status silero_vad_load_bin(const char* path, const transcribe_model_params& params, transcribe_model** out);

// The voice-activity operations.
int32_t silero_vad_frame_samples(const transcribe_model* model);
transcribe_vad_session* silero_vad_session_new(transcribe_model* model);
void silero_vad_session_reset(transcribe_vad_session* session);
transcribe_status silero_vad_run(transcribe_vad_session* session, const float* samples, int32_t n_frames, float* probs);
void silero_vad_release_graph(Session& s);
void silero_vad_dump_state(Session& s);

}  // namespace silero_vad

// The family's registry record.
extern const ArchOps kSileroVadArch;

}  // namespace transcribe
