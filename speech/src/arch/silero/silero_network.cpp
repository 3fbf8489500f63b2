// The Silero network: hyper-parameters, tensor binding, the weights derived at load, the batched graph
// and the host recurrence.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "gguf_keys.h"
#include "names/silero_names.h"
#include "run_loops.h"
#include "silero_vad.h"

namespace transcribe::silero_vad {
namespace {

// The names of the tensor slots, in slot order.
constexpr const silero_names::TensorName (&kNames)[kTensorCount] = silero_names::kTensors;

// Binding order: the basis, then each stage's weight and bias, then the decoder.
constexpr int kBindOrder[kTensorCount] = {kStftBasis,     kConvWeight0,     kConvBias0,     kConvWeight0 + 1,
                                          kConvBias0 + 1, kConvWeight0 + 2, kConvBias0 + 2, kConvWeight0 + 3,
                                          kConvBias0 + 3, kLstmWeightIh,    kLstmWeightHh,  kLstmBiasIh,
                                          kLstmBiasHh,    kHeadWeight,      kHeadBias};

transcribe_status invalid(const char* reason) {
  log_printf(kLogError, "%s: invalid hparams: %s", kFamily, reason);
  return TRANSCRIBE_ERR_GGUF;
}

float sigmoid(float x) { return 1.0f / (1.0f + fast_expf(-x)); }

float tanh_fast(float x) {
  const float e = fast_expf(-2.0f * std::fabs(x));
  const float t = (1.0f - e) / (1.0f + e);
  return x > 0.0f ? t : (x < 0.0f ? -t : 0.0f);
}

void append_frames(std::vector<float>& dst, const ggml_tensor* t, int32_t graph_frames, int32_t n_frames) {
  const int64_t per_frame = ggml_nelements(t) / graph_frames;
  const size_t old = dst.size();
  dst.resize(old + static_cast<size_t>(per_frame * n_frames));
  ggml_backend_tensor_get(t, dst.data() + old, 0, static_cast<size_t>(per_frame * n_frames) * sizeof(float));
}

// Stage i's dense product. An output step reads at most three input steps, so where a step's row block
// of the unrolled matrix is mostly zero only its non-zero columns are multiplied (the zeros add
// nothing); the per-step results are joined in time order.
ggml_tensor* dense_stage(ggml_context* ctx, const Hparams& hp, int i, ggml_tensor* w, ggml_tensor* x) {
  const int64_t width = i == 0 ? hp.n_bins_padded : hp.encoder_channels[i];
  const int64_t cout = hp.encoder_channels[i + 1];
  const int64_t tin = hp.stage_steps[i];
  const int64_t tout = hp.stage_steps[i + 1];
  const int64_t s = hp.encoder_strides[i];
  bool full = true;
  for (int64_t t = 0; t < tout; ++t) full = full && t * s - 1 <= 0 && t * s + 1 >= tin - 1;
  if (full || tout > kMaxSplitSteps) return ggml_mul_mat(ctx, w, x);
  ggml_tensor* out = nullptr;
  for (int64_t t = 0; t < tout; ++t) {
    const int64_t lo = std::max<int64_t>(0, t * s - 1);
    const int64_t hi = std::min<int64_t>(tin - 1, t * s + 1);
    const int64_t cols = (hi - lo + 1) * width;
    const size_t col0 = static_cast<size_t>(lo * width) * sizeof(float);
    ggml_tensor* wt = ggml_view_2d(ctx, w, cols, cout, w->nb[1], static_cast<size_t>(t * cout) * w->nb[1] + col0);
    ggml_tensor* xt = ggml_view_2d(ctx, x, cols, x->ne[1], x->nb[1], col0);
    ggml_tensor* y = ggml_mul_mat(ctx, wt, xt);
    out = out == nullptr ? y : ggml_concat(ctx, out, y, 0);
  }
  return out;
}

}  // namespace

const char* tensor_name(int slot) { return slot >= 0 && slot < kTensorCount ? kNames[slot].gguf : nullptr; }
const char* tensor_bin_name(int slot) { return slot >= 0 && slot < kTensorCount ? kNames[slot].bin : nullptr; }

std::vector<int64_t> tensor_shape(int slot, const Hparams& hp) {
  const int64_t H4 = 4 * static_cast<int64_t>(hp.lstm_hidden);
  if (slot == kStftBasis) return {hp.n_fft, 2 * static_cast<int64_t>(hp.n_bins)};
  if (slot >= kConvWeight0 && slot < kConvWeight0 + 4) {
    const int i = slot - kConvWeight0;
    return {3, hp.encoder_channels[i], hp.encoder_channels[i + 1]};
  }
  if (slot >= kConvBias0 && slot < kConvBias0 + 4) return {hp.encoder_channels[slot - kConvBias0 + 1]};
  switch (slot) {
    case kLstmWeightIh:
      return {hp.encoder_channels[4], H4};
    case kLstmWeightHh:
      return {hp.lstm_hidden, H4};
    case kLstmBiasIh:
    case kLstmBiasHh:
      return {H4};
    case kHeadWeight:
      return {hp.lstm_hidden};
    default:
      return {1};
  }
}

// Cody-Waite range reduction with a degree-5 polynomial; the power of two goes straight into the
// exponent bits. Every step is a single-precision FMA so the result does not depend on the compiler.
float fast_expf(float x) {
  x = std::max(x, -87.0f);
  x = std::min(x, 88.0f);
  const float n = std::nearbyint(x * 1.442695f);
  float r = std::fma(-n, 0.693359375f, x);
  r = std::fma(n, 0.00021219444f, r);
  float p = std::fma(0.00019875691f, r, 0.0013981999f);
  p = std::fma(p, r, 0.008333452f);
  p = std::fma(p, r, 0.041665796f);
  p = std::fma(p, r, 0.16666666f);
  p = std::fma(p, r, 0.5f);
  const float y = std::fma(p * r, r, r) + 1.0f;
  const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return y * scale;
}

transcribe_status silero_vad_read_i32_array(const gguf_context* g, Key key, int32_t* dst, size_t count) {
  std::vector<int32_t> values;
  if (gguf_read_i32_array(g, key, values) != kProbeRead || values.size() != count) {
    log_printf(kLogError, "%s: KV \"%s\" missing or not an int32 array of %zu", kFamily, key_name(key), count);
    return TRANSCRIBE_ERR_GGUF;
  }
  std::copy(values.begin(), values.end(), dst);
  return TRANSCRIBE_OK;
}

transcribe_status silero_vad_read_hparams(const gguf_context* g, Hparams& hp) {
  if (transcribe_status st = gguf_require_all(g, kFamily,
                                              {{Key::FrontendSampleRate, &hp.sample_rate},
                                               {Key::FrontendNFft, &hp.n_fft},
                                               {Key::FrontendHopLength, &hp.hop_length},
                                               {Key::VadFrameSamples, &hp.frame_samples},
                                               {Key::SileroVadContextSamples, &hp.context_samples},
                                               {Key::SileroVadReflectPad, &hp.reflect_pad},
                                               {Key::SileroVadLstmHidden, &hp.lstm_hidden}});
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (transcribe_status st = silero_vad_read_i32_array(g, Key::SileroVadEncoderChannels, hp.encoder_channels, 5);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = silero_vad_read_i32_array(g, Key::SileroVadEncoderStrides, hp.encoder_strides, 4);
      st != TRANSCRIBE_OK)
    return st;
  return silero_vad_check_hparams(hp);
}

transcribe_status silero_vad_check_hparams(Hparams& hp) {
  if (hp.sample_rate != 16000) {
    log_printf(kLogError, "%s: invalid hparams: %s must be 16000", kFamily, key_name(Key::FrontendSampleRate));
    return TRANSCRIBE_ERR_GGUF;
  }
  if (hp.n_fft <= 0 || hp.n_fft > 4096 || hp.n_fft % 2 != 0 || hp.hop_length <= 0 || hp.hop_length > hp.n_fft) {
    return invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
  }
  if (hp.frame_samples <= 0 || hp.frame_samples > 16000 || hp.context_samples < 0 ||
      hp.context_samples > hp.frame_samples) {
    return invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
  }
  hp.n_bins = hp.n_fft / 2 + 1;
  hp.n_bins_padded = (hp.n_fft / 2 + 8) / 8 * 8;
  hp.input_samples = hp.frame_samples + hp.context_samples;
  if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.input_samples) {
    return invalid("reflect_pad must be in [0, context + frame)");
  }
  hp.padded_samples = hp.input_samples + hp.reflect_pad;
  if (hp.padded_samples < hp.n_fft) return invalid("padded frame shorter than n_fft");
  if (hp.lstm_hidden <= 0 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0) {
    return invalid("lstm_hidden must be a positive multiple of 8");
  }
  if (hp.encoder_channels[0] != hp.n_bins) return invalid("encoder_channels[0] must equal n_fft / 2 + 1");
  hp.stage_steps[0] = (hp.padded_samples - hp.n_fft) / hp.hop_length + 1;
  for (int i = 0; i < 4; ++i) {
    if (hp.encoder_channels[i + 1] < 1 || hp.encoder_channels[i + 1] > 4096 || hp.encoder_strides[i] <= 0) {
      return invalid("encoder channels and strides must be positive");
    }
    hp.stage_steps[i + 1] = (hp.stage_steps[i] - 1) / hp.encoder_strides[i] + 1;
    if (hp.stage_steps[i + 1] < 1) return invalid("encoder strides leave no time steps");
  }
  if (hp.stage_steps[4] != 1) return invalid("the encoder must end on a single time step");
  return TRANSCRIBE_OK;
}

transcribe_status silero_vad_bind_tensors(ggml_context* weights, const Hparams& hp, Weights& w) {
  for (int slot : kBindOrder) {
    ggml_tensor* t = require_tensor(weights, kNames[slot].gguf, {GGML_TYPE_F32}, tensor_shape(slot, hp), kFamily);
    if (t == nullptr) return TRANSCRIBE_ERR_GGUF;
    w.t[slot] = t;
  }
  return TRANSCRIBE_OK;
}

void tensor_read_f32(std::vector<float>& out, const ggml_tensor* t) {
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

transcribe_status silero_vad_derive_weights(Model& m) {
  const Hparams& hp = m.hp;
  Derived& d = m.d;
  const int64_t N = hp.n_fft;
  const int64_t B = hp.n_bins;
  const int64_t Bp = hp.n_bins_padded;
  const int64_t H = hp.lstm_hidden;

  ggml_init_params ip{};
  ip.mem_size = 11 * ggml_tensor_overhead();
  ip.no_alloc = true;
  d.ctx = ggml_init(ip);
  if (d.ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  d.stft_basis_padded = ggml_new_tensor_2d(d.ctx, GGML_TYPE_F32, N, 2 * Bp);
  ggml_set_name(d.stft_basis_padded, "frontend.stft_basis_padded");
  for (int i = 0; i < 4; ++i) {
    const int64_t width = i == 0 ? Bp : hp.encoder_channels[i];
    const int64_t out = static_cast<int64_t>(hp.encoder_channels[i + 1]) * hp.stage_steps[i + 1];
    d.enc_dense_weight[i] = ggml_new_tensor_2d(d.ctx, GGML_TYPE_F32, width * hp.stage_steps[i], out);
    d.enc_dense_bias[i] = ggml_new_tensor_1d(d.ctx, GGML_TYPE_F32, out);
    ggml_format_name(d.enc_dense_weight[i], "enc.%d.dense.weight", i);
    ggml_format_name(d.enc_dense_bias[i], "enc.%d.dense.bias", i);
  }
  d.lstm_bias_sum = ggml_new_tensor_1d(d.ctx, GGML_TYPE_F32, 4 * H);
  ggml_set_name(d.lstm_bias_sum, "lstm.bias_sum");
  d.buffer = ggml_backend_alloc_ctx_tensors(d.ctx, m.weights.backends.primary);
  if (d.buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_buffer_set_usage(d.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

  std::vector<float> src;
  std::vector<float> dst;
  tensor_read_f32(src, m.w.t[kStftBasis]);
  dst.assign(static_cast<size_t>(N * 2 * Bp), 0.0f);
  for (int64_t r = 0; r < B; ++r) {
    std::copy_n(src.begin() + r * N, N, dst.begin() + r * N);
    std::copy_n(src.begin() + (B + r) * N, N, dst.begin() + (Bp + r) * N);
  }
  ggml_backend_tensor_set(d.stft_basis_padded, dst.data(), 0, dst.size() * sizeof(float));

  std::vector<float> bias;
  for (int i = 0; i < 4; ++i) {
    const int64_t cin = hp.encoder_channels[i];
    const int64_t cout = hp.encoder_channels[i + 1];
    const int64_t tin = hp.stage_steps[i];
    const int64_t tout = hp.stage_steps[i + 1];
    const int64_t width = i == 0 ? Bp : cin;
    const int64_t s = hp.encoder_strides[i];
    const int64_t cols = width * tin;  // ne0: the input vector of one frame
    tensor_read_f32(src, m.w.t[kConvWeight0 + i]);
    dst.assign(static_cast<size_t>(cols * cout * tout), 0.0f);
    for (int64_t t = 0; t < tout; ++t) {
      for (int64_t j = 0; j < cout; ++j) {
        float* row = dst.data() + (t * cout + j) * cols;
        for (int64_t q = 0; q < 3; ++q) {
          const int64_t tau = t * s - 1 + q;
          if (tau < 0 || tau >= tin) continue;
          for (int64_t k = 0; k < cin; ++k) row[tau * width + k] = src[static_cast<size_t>(q + 3 * (k + cin * j))];
        }
      }
    }
    ggml_backend_tensor_set(d.enc_dense_weight[i], dst.data(), 0, dst.size() * sizeof(float));
    tensor_read_f32(bias, m.w.t[kConvBias0 + i]);
    dst.resize(static_cast<size_t>(cout * tout));
    for (int64_t t = 0; t < tout; ++t) std::copy_n(bias.begin(), cout, dst.begin() + t * cout);
    ggml_backend_tensor_set(d.enc_dense_bias[i], dst.data(), 0, dst.size() * sizeof(float));
  }

  tensor_read_f32(src, m.w.t[kLstmBiasIh]);
  tensor_read_f32(bias, m.w.t[kLstmBiasHh]);
  for (size_t i = 0; i < src.size(); ++i) src[i] += bias[i];
  ggml_backend_tensor_set(d.lstm_bias_sum, src.data(), 0, src.size() * sizeof(float));

  tensor_read_f32(src, m.w.t[kLstmWeightHh]);
  d.lstm_weight_hh_t.assign(static_cast<size_t>(H * 4 * H), 0.0f);
  for (int64_t g = 0; g < 4 * H; ++g) {
    for (int64_t k = 0; k < H; ++k)
      d.lstm_weight_hh_t[static_cast<size_t>(k * 4 * H + g)] = src[static_cast<size_t>(k + H * g)];
  }
  tensor_read_f32(d.head_weight_host, m.w.t[kHeadWeight]);
  tensor_read_f32(src, m.w.t[kHeadBias]);
  d.head_bias_value = src.at(0);
  return TRANSCRIBE_OK;
}

void silero_vad_frame_windows(Session& s, const Hparams& hp, const float* samples, int32_t n_frames, float* windows) {
  const int32_t X = hp.context_samples;
  const int32_t F = hp.frame_samples;
  const int32_t L = hp.input_samples;
  const int32_t N = hp.n_fft;
  const int32_t P = hp.hop_length;
  const int32_t T0 = hp.stage_steps[0];
  float* scratch = s.frame.data();
  for (int32_t f = 0; f < n_frames; ++f) {
    std::copy_n(s.context.data(), X, scratch);
    std::copy_n(samples + static_cast<size_t>(f) * F, F, scratch + X);
    for (int32_t j = 0; j < hp.reflect_pad; ++j) scratch[L + j] = scratch[L - 2 - j];
    float* out = windows + static_cast<size_t>(f) * T0 * N;
    for (int32_t w = 0; w < T0; ++w) std::copy_n(scratch + w * P, N, out + static_cast<size_t>(w) * N);
    std::copy_n(scratch + F, X, s.context.data());
  }
}

transcribe_status silero_vad_build_graph(Session& s, const Model& m, int32_t graph_frames) {
  const Hparams& hp = m.hp;
  const Derived& d = m.d;
  silero_vad_release_graph(s);
  if (s.graph_ctx != nullptr) {
    ggml_free(s.graph_ctx);
    s.graph_ctx = nullptr;
  }
  ggml_init_params ip{};
  ip.mem_size = kGraphNodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(kGraphNodes, false);
  ip.no_alloc = true;
  s.graph_ctx = ggml_init(ip);
  if (s.graph_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_context* ctx = s.graph_ctx;

  const int64_t Bp = hp.n_bins_padded;
  const int64_t T0 = hp.stage_steps[0];
  ggml_tensor* windows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, T0 * graph_frames);
  ggml_set_name(windows, "fe.windows");
  ggml_set_input(windows);
  ggml_tensor* spec = ggml_mul_mat(ctx, d.stft_basis_padded, windows);  // [2Bp, T0 n]
  // Square all of it once, then add the imaginary half onto the real half: fewer passes (and fewer
  // thread barriers) than squaring each half apart.
  ggml_tensor* sq = ggml_sqr(ctx, spec);
  ggml_tensor* re2 = ggml_view_2d(ctx, sq, Bp, sq->ne[1], sq->nb[1], 0);
  ggml_tensor* im2 = ggml_view_2d(ctx, sq, Bp, sq->ne[1], sq->nb[1], Bp * sizeof(float));
  ggml_tensor* mag = ggml_sqrt(ctx, ggml_add(ctx, re2, im2));
  ggml_set_name(mag, "fe.stft_mag");
  dump_mark_output(mag);
  ggml_tensor* x = ggml_reshape_2d(ctx, mag, Bp * T0, graph_frames);
  ggml_tensor* enc[4] = {};
  for (int i = 0; i < 4; ++i) {
    x = ggml_relu(ctx, ggml_add(ctx, dense_stage(ctx, hp, i, d.enc_dense_weight[i], x), d.enc_dense_bias[i]));
    ggml_format_name(x, "enc.%d.out", i);
    dump_mark_output(x);
    enc[i] = x;
  }
  ggml_tensor* gates = ggml_add(ctx, ggml_mul_mat(ctx, m.w.t[kLstmWeightIh], x), d.lstm_bias_sum);
  ggml_set_name(gates, "dec.gates_in");
  ggml_set_output(gates);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  ggml_build_forward_expand(graph, gates);
  if (dump_enabled()) {
    ggml_build_forward_expand(graph, mag);
    for (ggml_tensor* t : enc) ggml_build_forward_expand(graph, t);
  }

  if (s.sched == nullptr) {
    s.sched = backend_sched_new(m.weights.backends.backends, kGraphNodes);
    if (s.sched == nullptr) {
      log_printf(kLogError, "%s: scheduler allocation failed", kFamily);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  ggml_backend_sched_reset(s.sched);
  if (!sched_reserve_logged(s.sched, graph, kFamily, 109, -1)) {
    log_printf(kLogError, "%s: graph allocation failed (%d frames)", kFamily, graph_frames);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  s.graph = graph;
  s.in_windows = windows;
  s.stft_mag = mag;
  for (int i = 0; i < 4; ++i) s.enc_out[i] = enc[i];
  s.gates_out = gates;
  s.graph_frames = graph_frames;
  return TRANSCRIBE_OK;
}

transcribe_status silero_vad_compute_gates(Session& s, const Model& m, const float* windows, int32_t graph_frames,
                                           int32_t n_frames, float* gates) {
  if (s.graph == nullptr || s.graph_ctx == nullptr || s.graph_frames != graph_frames) {
    if (transcribe_status st = silero_vad_build_graph(s, m, graph_frames); st != TRANSCRIBE_OK) return st;
  }
  backend_set_threads(s.sched, graph_frames < kThreadedGraphFrames ? 1 : s.n_threads);
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, s.graph)) {
    log_printf(kLogError, "%s: graph allocation failed (%d frames)", kFamily, graph_frames);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(s.in_windows, windows, 0, ggml_nbytes(s.in_windows));
  const ggml_status st = ggml_backend_sched_graph_compute(s.sched, s.graph);
  if (st != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "%s: graph compute failed (%d)", kFamily, static_cast<int>(st));
    return TRANSCRIBE_ERR_BACKEND;
  }
  const size_t G = 4 * static_cast<size_t>(m.hp.lstm_hidden);
  ggml_backend_tensor_get(s.gates_out, gates, 0, G * static_cast<size_t>(n_frames) * sizeof(float));
  if (dump_enabled()) {
    const Hparams& hp = m.hp;
    const size_t T0 = static_cast<size_t>(hp.stage_steps[0]);
    const size_t Bp = static_cast<size_t>(hp.n_bins_padded);
    std::vector<float> all;
    tensor_read_f32(all, s.stft_mag);
    for (size_t col = 0; col < T0 * static_cast<size_t>(n_frames); ++col) {
      s.capture.mag.insert(s.capture.mag.end(), all.begin() + static_cast<std::ptrdiff_t>(col * Bp),
                           all.begin() + static_cast<std::ptrdiff_t>(col * Bp + static_cast<size_t>(hp.n_bins)));
    }
    for (int i = 0; i < 4; ++i) append_frames(s.capture.enc[i], s.enc_out[i], graph_frames, n_frames);
  }
  return TRANSCRIBE_OK;
}

namespace {

// One frame's gate products: the frame's input-side gates plus h times the transposed recurrent matrix,
// each gate summed over k in ascending order.
void gate_products(const float* in, const float* whh, const float* h, int32_t H, float* g) {
  constexpr int32_t kTile = 32;
  const int32_t G = 4 * H;
  for (int32_t t0 = 0; t0 < G; t0 += kTile) {
    float acc[kTile];
    std::copy_n(in + t0, kTile, acc);
    for (int32_t k = 0; k < H; ++k) {
      const float hk = h[k];
      const float* row = whh + static_cast<size_t>(k) * G + t0;
      for (int32_t j = 0; j < kTile; ++j) acc[j] += hk * row[j];
    }
    std::copy_n(acc, kTile, g + t0);
  }
}

// The head over the new h, in ascending k.
float head_sum(const float* h, const float* head, int32_t H) {
  float sum = 0.0f;
  for (int32_t k = 0; k < H; ++k) sum += std::max(h[k], 0.0f) * head[k];
  return sum;
}

// What both decodes work on: the hidden width and gate count, the host copies of the recurrent weights and
// the head, the session's gate scratch and LSTM state, and whether the frames are captured for a dump.
struct DecodeState {
  int32_t H;
  int32_t G;
  const float* whh;
  const float* head;
  float* g;
  float* h;
  float* c;
  bool capture;
};

DecodeState decode_state(Session& s, const Model& m) {
  const int32_t H = m.hp.lstm_hidden;
  return {H,
          4 * H,
          m.d.lstm_weight_hh_t.data(),
          m.d.head_weight_host.data(),
          s.gate_scratch.data(),
          s.h.data(),
          s.c.data(),
          dump_enabled()};
}

void capture_frame(Session& s, const float* h, const float* c, int32_t H, float prob) {
  s.capture.h.insert(s.capture.h.end(), h, h + H);
  s.capture.c.insert(s.capture.c.end(), c, c + H);
  s.capture.probs.push_back(prob);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SILERO_VAD_AVX2 1

// The same recipe as fast_expf, eight lanes at a time: every step is the same single-precision
// operation (this file is built without floating-point contraction), so each lane gives the scalar bits.
__attribute__((target("avx2,fma"))) inline __m256 fast_expf8(__m256 x) {
  x = _mm256_max_ps(_mm256_set1_ps(-87.0f), x);
  x = _mm256_min_ps(_mm256_set1_ps(88.0f), x);
  const __m256 n =
      _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.442695f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 neg_n = _mm256_xor_ps(n, _mm256_set1_ps(-0.0f));
  __m256 r = _mm256_fmadd_ps(neg_n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(0.00021219444f), r);
  __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(0.00019875691f), r, _mm256_set1_ps(0.0013981999f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.008333452f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.041665796f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.16666666f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.0f));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(bits));
}

__attribute__((target("avx2,fma"))) inline __m256 sigmoid8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(one, _mm256_add_ps(one, fast_expf8(_mm256_xor_ps(x, _mm256_set1_ps(-0.0f)))));
}

__attribute__((target("avx2,fma"))) inline __m256 tanh8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 e = fast_expf8(_mm256_mul_ps(_mm256_set1_ps(-2.0f), _mm256_andnot_ps(sign, x)));
  const __m256 t = _mm256_div_ps(_mm256_sub_ps(one, e), _mm256_add_ps(one, e));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 neg = _mm256_blendv_ps(zero, _mm256_xor_ps(t, sign), _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
  return _mm256_blendv_ps(neg, t, _mm256_cmp_ps(x, zero, _CMP_GT_OQ));
}

// The decode with the gate products and the cell update eight lanes wide; the order of every sum is
// the portable one, so the results are bit for bit the same.
__attribute__((target("avx2,fma"))) void decode_avx2(Session& s, const Model& m, const float* gates, int32_t n_frames,
                                                     float* probs) {
  constexpr int32_t kLanes = 8;
  constexpr int32_t kRegs = 8;  // 64 gates per pass
  const auto [H, G, whh, head, g, h, c, capture] = decode_state(s, m);
  for (int32_t f = 0; f < n_frames; ++f) {
    const float* in = gates + static_cast<size_t>(f) * G;
    int32_t t0 = 0;
    for (; t0 + kLanes * kRegs <= G; t0 += kLanes * kRegs) {
      __m256 acc[kRegs];
      for (int32_t r = 0; r < kRegs; ++r) acc[r] = _mm256_loadu_ps(in + t0 + r * kLanes);
      for (int32_t k = 0; k < H; ++k) {
        const __m256 hk = _mm256_set1_ps(h[k]);
        const float* row = whh + static_cast<size_t>(k) * G + t0;
        for (int32_t r = 0; r < kRegs; ++r) {
          acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(hk, _mm256_loadu_ps(row + r * kLanes)));
        }
      }
      for (int32_t r = 0; r < kRegs; ++r) _mm256_storeu_ps(g + t0 + r * kLanes, acc[r]);
    }
    for (; t0 < G; t0 += kLanes) {
      __m256 acc = _mm256_loadu_ps(in + t0);
      for (int32_t k = 0; k < H; ++k) {
        acc = _mm256_add_ps(
            acc, _mm256_mul_ps(_mm256_set1_ps(h[k]), _mm256_loadu_ps(whh + static_cast<size_t>(k) * G + t0)));
      }
      _mm256_storeu_ps(g + t0, acc);
    }
    for (int32_t k = 0; k < H; k += kLanes) {
      const __m256 ig = sigmoid8(_mm256_loadu_ps(g + k));
      const __m256 fg = sigmoid8(_mm256_loadu_ps(g + H + k));
      const __m256 cg = tanh8(_mm256_loadu_ps(g + 2 * H + k));
      const __m256 og = sigmoid8(_mm256_loadu_ps(g + 3 * H + k));
      const __m256 ck = _mm256_add_ps(_mm256_mul_ps(fg, _mm256_loadu_ps(c + k)), _mm256_mul_ps(ig, cg));
      _mm256_storeu_ps(c + k, ck);
      _mm256_storeu_ps(h + k, _mm256_mul_ps(og, tanh8(ck)));
    }
    probs[f] = sigmoid(head_sum(h, head, H) + m.d.head_bias_value);
    if (capture) capture_frame(s, h, c, H, probs[f]);
  }
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

}  // namespace

void silero_vad_decode_portable(Session& s, const Model& m, const float* gates, int32_t n_frames, float* probs) {
  const auto [H, G, whh, head, g, h, c, capture] = decode_state(s, m);
  for (int32_t f = 0; f < n_frames; ++f) {
    gate_products(gates + static_cast<size_t>(f) * G, whh, h, H, g);
    for (int32_t k = 0; k < H; ++k) {
      const float ig = sigmoid(g[k]);
      const float fg = sigmoid(g[H + k]);
      const float cg = tanh_fast(g[2 * H + k]);
      const float og = sigmoid(g[3 * H + k]);
      c[k] = fg * c[k] + ig * cg;
      h[k] = og * tanh_fast(c[k]);
    }
    probs[f] = sigmoid(head_sum(h, head, H) + m.d.head_bias_value);
    if (capture) capture_frame(s, h, c, H, probs[f]);
  }
}

void silero_vad_decode(Session& s, const Model& m, const float* gates, int32_t n_frames, float* probs) {
#ifdef SILERO_VAD_AVX2
  if (have_avx2()) {
    decode_avx2(s, m, gates, n_frames, probs);
    return;
  }
#endif
  silero_vad_decode_portable(s, m, gates, n_frames, probs);
}

}  // namespace transcribe::silero_vad
