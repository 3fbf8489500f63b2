// Our side of the peer comparison (bench/peer/run drives it; see bench/README.md).
//
//   peer_bench write f16|q8_0|f32 OUT.gguf OUT.bin
//                                                one random model at the 0.6B TDT shape, twice from the same
//                                                weights: our GGUF and the peer's parakeet .bin (always F16,
//                                                "-" for none; the peer's own quantiser makes its Q8_0 file);
//                                                f32 stores the F16 model's values as F32, a reference
//                                                computed without half-precision products
//   peer_bench write f16|q8_0|f32 OUT.gguf OUT.bin margin
//                                                the same with margin weights: every greedy step's choice
//                                                leads its runner-up by a few logits (see margin_weights)
//   peer_bench run MODEL.gguf AUDIO.wav THREADS  one offline run; prints encoder, decode and whole-run ms,
//                                                the process's peak RSS and the token ids
//   peer_bench trace MODEL.gguf AUDIO.wav THREADS
//                                                the run's greedy decode step by step: frame, best and second
//                                                token score, their margin, the duration scores
//   peer_bench scores MODEL.gguf AUDIO.wav THREADS
//                                                per emitted token its id, frame, duration and log-probability
//                                                (log-softmax over the joint's token and duration scores, as
//                                                the peer's plog), for a numeric comparison with the peer
//   peer_bench nodes MODEL.gguf SECONDS THREADS  the encoder graph's time node by node, totalled by kind
//   peer_bench matmul f16|f16own|f16exact|f16tiled|q8_0|q8_0wide|q8_0int|f32 FRAMES THREADS
//                                                ggml's matrix-product rate at the encoder's shapes (f16own:
//                                                F16 through ggml's own kernels, not the tiled ones; f16exact:
//                                                F16 weights by exact F32 frames through the encoder's own
//                                                kernel, what its point-wise convolutions take; f16tiled:
//                                                the encoder's own product with f16's values; q8_0wide: Q8_0
//                                                weights through its own product that widens them to F16
//                                                tile by tile, with the widened weights' f16 values;
//                                                q8_0int: its integer Q8_0 product, with q8_0's values)
//
// The weights are rounded to F16 before either file is written, so the two files hold the same values
// (a Q8_0 GGUF quantises the rounded values, as the peer's quantiser does from its F16 file, to the same
// bytes; but the peer's quantiser also quantises the point-wise convolution kernels, which our file keeps
// in F16).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <time.h>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "arch/parakeet/parakeet.h"
#include "conformer.h"
#include "cpu_q8_product.h"
#include "mel.h"
#include "names/conformer_names.h"
#include "names/transducer_names.h"
#include "transcribe.h"
#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace {

constexpr int32_t kD = 1024, kLayers = 24, kHeads = 8, kFf = 4096, kKernel = 9, kChannels = 256, kMels = 128;
constexpr int32_t kTokens = 1024, kPred = 640, kPredLayers = 2;
constexpr int32_t kPeerFullAttention = 8192;
const std::vector<int32_t> kDurations{0, 1, 2, 3, 4};
// The joint's output layer is drawn this many times wider than its fan-in scale, so the greedy choice of
// most frames wins by more than the two implementations' rounding differences (the first and last frames
// still choose among near-equal tokens: `trace` prints the margins).
constexpr float kJointOutGain = 8.0f;

// Margin weights: the greedy choice of every step is fixed by the predictor alone and leads by a few logits,
// far more than F16 or Q8_0 rounding moves a score (hundredths; a few tenths at most for the peer's 8-bit
// activations), so equal token ids are a check that can fail; the encoder still adds to every score, which
// the log-probabilities compare. Each token of a cycle of kCycle ids has an embedding along a direction of its
// own; both LSTM layers pass it through (input and output gates open, forget gate shut, the cell fed by an
// identity), so the predictor's output lies along the last token's direction; the joint's predictor projection
// lifts that direction onto one hidden unit, whose output weight favours the next token of the cycle by
// kMarginLead. The blank's zero embedding favours nothing, so the first step takes the first token of the cycle
// through the output bias (half the lead), and the output bias favours duration 2 at every step. The random
// weights stay, scaled down, so the audio and the history still move every score a little.
constexpr int32_t kCycle = 64;
constexpr float kMarginLead = 7.0f;
int32_t cycle_token(int32_t k) { return 3 + 9 * (k % kCycle); }

void margin_weights(vory::testing::TensorValues& t) {
  namespace tn = transcribe::transducer_names;
  const int64_t h = kPred, hj = kPred, v = kTokens + 1;
  auto scale = [&](float f) {
    for (float& x : t.values) x *= f;
  };
  const std::string lstm = std::string(tn::kPredLstm) + ".";
  if (t.name == tn::kPredEmbedW) {
    scale(0.1f);
    for (int32_t k = 0; k < kCycle; ++k) t.values[static_cast<size_t>(cycle_token(k) * h + k)] += 3.0f;
  } else if (t.name.rfind(lstm, 0) == 0) {
    const std::string kind = t.name.substr(t.name.rfind('.') + 1);
    const bool first = t.name.compare(lstm.size(), 2, "0.") == 0;
    if (kind == tn::kLstmWx) {
      scale(0.05f);
      // Gate rows: input, forget, cell, output; the cell's rows take their own input dimension.
      for (int64_t j = 0; j < h; ++j) t.values[static_cast<size_t>((2 * h + j) * h + j)] += first ? 3.0f : 4.0f;
    } else if (kind == tn::kLstmWh) {
      scale(0.05f);
    } else {
      for (int64_t j = 0; j < h; ++j) {
        t.values[static_cast<size_t>(j)] = 6.0f;
        t.values[static_cast<size_t>(h + j)] = -6.0f;
        t.values[static_cast<size_t>(3 * h + j)] = 6.0f;
      }
    }
  } else if (t.name == tn::kJointPredW) {
    scale(0.05f);
    for (int64_t k = 0; k < kCycle; ++k) t.values[static_cast<size_t>(k * h + k)] += 10.0f;
  } else if (t.name == tn::kJointEncW) {
    scale(0.2f);
  } else if (t.name == tn::kJointOutW) {
    scale(0.5f);
    // The predictor's output along a direction is tanh(tanh(1)) = 0.76 of it, lifted tenfold.
    for (int32_t k = 0; k < kCycle; ++k)
      t.values[static_cast<size_t>(cycle_token(k + 1) * hj + k)] += kMarginLead / (10.0f * 0.76f);
  } else if (t.name == tn::kJointOutB) {
    t.values[static_cast<size_t>(cycle_token(0))] += kMarginLead / 2;
    t.values[static_cast<size_t>(v + 2)] += 5.0f;
  }
}

vory::testing::TinyParakeet shape(ggml_type matrix) {
  std::vector<std::string> pieces{"<unk>"};
  while (static_cast<int32_t>(pieces.size()) < kTokens)
    pieces.push_back("\xE2\x96\x81w" + std::to_string(pieces.size()));
  return {.head = "tdt",
          .d = kD,
          .heads = kHeads,
          .dff = kFf,
          .kernel = kKernel,
          .channels = kChannels,
          .mels = kMels,
          .layers = kLayers,
          .pred_h = kPred,
          .pred_layers = kPredLayers,
          .pred_v = kTokens + 1,
          .joint_h = kPred,
          .durations = kDurations,
          .use_bias = false,
          .pieces = std::move(pieces),
          .seed = 1000,
          .matrix_type = matrix};
}

// The peer's parakeet container: a magic, fifteen int32 hyper-parameters, the filterbank, the window, the
// durations, the vocabulary, then (n_dims, name length, type, dims innermost first, name, data) per tensor.
class PeerWriter {
 public:
  // An empty path writes nothing.
  explicit PeerWriter(const std::string& path) {
    if (path.empty()) return;
    out_.open(path, std::ios::binary);
    if (!out_) throw std::runtime_error("cannot write " + path);
  }
  void i32(int32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  void f32s(const float* v, size_t n) {
    out_.write(reinterpret_cast<const char*>(v), static_cast<std::streamsize>(n * 4));
  }
  void bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
  void tensor(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v, bool f16) {
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(f16 ? 1 : 0);
    for (int64_t e : ne) i32(static_cast<int32_t>(e));
    bytes(name);
    if (f16) {
      std::vector<ggml_fp16_t> h(v.size());
      ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
      out_.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size() * 2));
    } else {
      f32s(v.data(), v.size());
    }
  }
  void close() {
    if (!out_.is_open()) return;
    out_.close();
    if (!out_) throw std::runtime_error("write failed");
  }

 private:
  std::ofstream out_;
};

// Our tensor names to the peer's; the LSTM gates are reordered from (input, forget, cell, output) to the
// peer's (input, forget, output, cell).
std::string peer_name(const std::string& n) {
  static const std::vector<std::pair<std::string, std::string>> kPrefix{
      {"enc.pre_encode.", "encoder.pre_encode."},
      {std::string(transcribe::conformer_names::kBlocks) + ".", "encoder.layers."},
      {transcribe::transducer_names::kPredEmbedW, "decoder.prediction.embed.weight"},
      {"joint.out.", "joint.joint_net.2."},
  };
  static const std::vector<std::pair<std::string, std::string>> kPart{
      {".norm_ff1.", ".norm_feed_forward1."},
      {".norm_ff2.", ".norm_feed_forward2."},
      {".norm_attn.", ".norm_self_att."},
      {".ff1.", ".feed_forward1."},
      {".ff2.", ".feed_forward2."},
      {".attn.", ".self_attn."},
      {".conv.pointwise1.", ".conv.pointwise_conv1."},
      {".conv.pointwise2.", ".conv.pointwise_conv2."},
      {".conv.depthwise.", ".conv.depthwise_conv."},
      {".conv.bn.", ".conv.batch_norm."},
  };
  std::string out = n;
  for (const auto& [a, b] : kPrefix)
    if (out.rfind(a, 0) == 0) out = b + out.substr(a.size());
  for (const auto& [a, b] : kPart)
    if (size_t p = out.find(a); p != std::string::npos) out.replace(p, a.size(), b);
  if (const std::string lstm = std::string(transcribe::transducer_names::kPredLstm) + "."; out.rfind(lstm, 0) == 0) {
    const std::string layer = out.substr(lstm.size(), out.find('.', lstm.size()) - lstm.size());
    const std::string kind = out.substr(out.rfind('.') + 1);
    const std::string base = "decoder.prediction.dec_rnn.lstm.";
    if (kind == transcribe::transducer_names::kLstmWx) return base + "weight_ih_l" + layer;
    if (kind == transcribe::transducer_names::kLstmWh) return base + "weight_hh_l" + layer;
    return base + "bias_h_l" + layer;
  }
  return out;
}

std::vector<float> peer_gate_order(const std::vector<float>& v, int64_t row, int64_t hidden) {
  std::vector<float> out(v.size());
  const int64_t order[4] = {0, 1, 3, 2};
  for (int g = 0; g < 4; ++g)
    std::copy_n(v.begin() + order[g] * hidden * row, hidden * row, out.begin() + g * hidden * row);
  return out;
}

void round_to_f16(std::vector<float>& v) {
  std::vector<ggml_fp16_t> h(v.size());
  ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
  ggml_fp16_to_fp32_row(h.data(), v.data(), static_cast<int64_t>(v.size()));
}

int write_models(const std::string& type, const std::string& gguf_path, const std::string& bin_path, bool margin) {
  const ggml_type matrix = type == "q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
  // "f32": the F16 model's values (same draw, same rounding) stored as F32, a reference computed without
  // half-precision products.
  const bool store_f32 = type == "f32";
  const vory::testing::TinyParakeet s = shape(matrix);
  vory::testing::GgufBuilder b;
  vory::testing::parakeet_keys(b, s);
  b.set_bool("stt.parakeet.encoder.xscaling", false);
  // The peer attends over the whole clip up to kPeerFullAttention encoder frames (a local window only beyond).
  // A file without attention contexts runs here with the family's local window of 256 frames each way, a
  // different network from the first minute on; both contexts at that length make ours attend over the
  // whole clip too, for every clip the peer does.
  b.set_i32("stt.parakeet.encoder.att_context_left", kPeerFullAttention);
  b.set_i32("stt.parakeet.encoder.att_context_right", kPeerFullAttention);

  // The filterbank and window our front end computes go into the peer's file.
  transcribe::MelFrontendConfig cfg;
  cfg.num_mels = kMels;
  cfg.n_fft = 512;
  cfg.win_length = 400;
  cfg.hop_length = 160;
  cfg.pad_mode = "constant";
  cfg.window = "hann_symmetric";
  transcribe::MelFrontend fe;
  transcribe::mel_frontend_setup(fe, cfg);

  PeerWriter pw(bin_path == "-" ? std::string() : bin_path);
  pw.i32(0x67676d6c);
  for (int32_t v : {kTokens, 5000, kD, kHeads, kLayers, kMels, 1, 512, 8, kChannels, kKernel, kPred, kPredLayers,
                    static_cast<int32_t>(kDurations.size()), 10})
    pw.i32(v);
  pw.i32(fe.rows);
  pw.i32(fe.n_bins);
  pw.f32s(fe.filterbank.data(), fe.filterbank.size());
  const int32_t offset = (cfg.n_fft - cfg.win_length) / 2;
  std::vector<float> window(static_cast<size_t>(cfg.win_length));
  for (int32_t i = 0; i < cfg.win_length; ++i)
    window[static_cast<size_t>(i)] = static_cast<float>(fe.window[static_cast<size_t>(offset + i)]);
  pw.i32(cfg.win_length);
  pw.f32s(window.data(), window.size());
  for (int32_t d : kDurations) pw.i32(d);
  pw.i32(kTokens);
  for (int32_t i = 0; i < kTokens; ++i) {
    const std::string piece = i == 0 ? "<unk>" : "\xE2\x96\x81w" + std::to_string(i);
    pw.i32(static_cast<int32_t>(piece.size()));
    pw.bytes(piece);
  }

  vory::testing::parakeet_tensors(s, [&](vory::testing::TensorValues t) {
    if (margin)
      margin_weights(t);
    else if (t.name == transcribe::transducer_names::kJointOutW)
      for (float& x : t.values) x *= kJointOutGain;
    // The blank's embedding is the predictor's padding row, zero in a trained model; one implementation may
    // look it up where the other feeds zeros.
    if (t.name == transcribe::transducer_names::kPredEmbedW) std::fill(t.values.end() - kPred, t.values.end(), 0.0f);
    if (t.shape.size() >= 2) round_to_f16(t.values);
    const std::string name = peer_name(t.name);
    std::vector<int64_t> ne = t.shape;
    // The peer keeps the unit axis of the pre-encode biases and drops it from the block's convolutions.
    if (name.find("pre_encode.conv") != std::string::npos && name.find(".bias") != std::string::npos)
      ne = {1, 1, ne[0], 1};
    if (name.find("pointwise_conv") != std::string::npos) ne = {ne[1], ne[2]};
    if (name.find("depthwise_conv") != std::string::npos) ne = {ne[0], ne[2]};
    std::vector<float> peer_values = t.values;
    if (name.find("dec_rnn.lstm") != std::string::npos)
      peer_values = peer_gate_order(t.values, ne.size() == 2 ? ne[0] : 1, kPred);
    // The peer's converter keeps vectors, biases, norms and every convolution kernel but the point-wise
    // ones in F32.
    const bool f16 = ne.size() >= 2 && name.find("bias") == std::string::npos &&
                     name.find("norm") == std::string::npos &&
                     !(name.find("pre_encode.conv") != std::string::npos && ne.size() == 4) &&
                     name.find("depthwise_conv") == std::string::npos;
    pw.tensor(name, ne, peer_values, f16);
    if (name.find("batch_norm.running_var") != std::string::npos)
      pw.tensor(name.substr(0, name.rfind('.')) + ".num_batches_tracked", {1}, {0.0f}, false);
    b.add_tensor(t.name, t.shape, store_f32 && t.type == GGML_TYPE_F16 ? GGML_TYPE_F32 : t.type, t.values);
  });
  pw.close();
  b.write(gguf_path);
  transcribe::mel_frontend_destroy(fe);
  return 0;
}

std::vector<float> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) != 0) throw std::runtime_error("not a WAV file");
  size_t p = 12;
  int16_t channels = 0, bits = 0;
  while (p + 8 <= all.size()) {
    uint32_t size = 0;
    std::memcpy(&size, all.data() + p + 4, 4);
    if (std::memcmp(all.data() + p, "fmt ", 4) == 0) {
      std::memcpy(&channels, all.data() + p + 10, 2);
      std::memcpy(&bits, all.data() + p + 22, 2);
    } else if (std::memcmp(all.data() + p, "data", 4) == 0) {
      if (channels != 1 || bits != 16) throw std::runtime_error("want 16-bit mono");
      const size_t n = std::min<size_t>(size, all.size() - p - 8) / 2;
      std::vector<float> out(n);
      for (size_t i = 0; i < n; ++i) {
        int16_t v = 0;
        std::memcpy(&v, all.data() + p + 8 + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
      }
      return out;
    }
    p += 8 + size + (size & 1);
  }
  throw std::runtime_error("no data chunk");
}

int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stoll(line.substr(n + 1));
  return -1;
}

// Warnings and errors; every line when PEER_BENCH_VERBOSE is set (the scheduler's buffer sizes among them).
void quiet(int level, const char* text, void*) {
  static const bool verbose = std::getenv("PEER_BENCH_VERBOSE") != nullptr;
  if (verbose || level == 2 || level == 3) std::fprintf(stderr, "%s\n", text);
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The model at `path`, its log lines going to `quiet`; throws when it does not load.
transcribe_model* load_model(const std::string& path) {
  transcribe_log_set_callback(quiet, nullptr);
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), nullptr, &model) != 0) throw std::runtime_error("load failed");
  return model;
}

transcribe_session_params session_params(int32_t threads) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  return sp;
}

int run(const std::string& model_path, const std::string& wav, int32_t threads) {
  const std::vector<float> pcm = read_wav(wav);
  transcribe_model* model = load_model(model_path);
  const transcribe_session_params sp = session_params(threads);
  transcribe_session* sess = nullptr;
  if (transcribe_session_init(model, &sp, &sess) != 0) throw std::runtime_error("session failed");
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = process_cpu_seconds();
  if (transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0)
    throw std::runtime_error("run failed");
  const double total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu_ms = (process_cpu_seconds() - cpu0) * 1e3;
  transcribe_timings tm;
  std::memset(&tm, 0, sizeof tm);
  tm.struct_size = sizeof tm;
  transcribe_result_timings(sess, &tm);
  // The encoder's rate counts only its weight products (per layer two feed-forward modules of 2 d ff, four
  // attention projections of d^2, point-wise convolutions of 3 d^2; two operations per weight and frame): the work the matrix-product ceiling
  // measures. Attention scores, the position projection and the subsampling are left out, so the rate is a
  // floor of what the encoder achieves.
  const double frames = std::ceil(static_cast<double>(pcm.size()) / (160.0 * 8.0));
  const double weight_flops = 2.0 * frames * kLayers * (4.0 * kD * kFf + 7.0 * kD * kD);
  // cpu_ms, the run's CPU time over all threads, is the figure that holds up on a loaded machine at one thread.
  std::printf(
      "encoder_ms=%.0f decode_ms=%.0f frontend_ms=%.0f total_ms=%.0f cpu_ms=%.0f encoder_gflops=%.0f peak_rss_mib=%.0f "
      "tokens=",
      tm.encoder_ms, tm.decoder_ms, tm.frontend_ms, total_ms, cpu_ms,
      tm.encoder_ms > 0 ? weight_flops / (tm.encoder_ms * 1e-3) * 1e-9 : 0.0,
      static_cast<double>(status_kib("VmHWM")) / 1024.0);
  const int32_t n = transcribe_result_token_count(sess);
  for (int32_t i = 0; i < n; ++i) {
    transcribe_token_info ti;
    transcribe_segment_init(&ti);
    ti.struct_size = sizeof ti;
    transcribe_result_token(sess, i, &ti);
    std::printf("%s%d", i ? "," : "", ti.id);
  }
  std::printf("\n");
  transcribe_session_free(sess);
  transcribe_model_free(model);
  return 0;
}

// The greedy decode of one run again, step by step on the run's encoder output, printing per joint step the
// frame, the best and second token scores and the duration scores: how close each choice was.
class TracedSteps final : public transcribe::parakeet::TransducerSteps {
 public:
  // Per joint step: the frame, the best token (the blank included), its log-softmax over the joint's output
  // and the best duration's index.
  struct Step {
    int32_t t, best;
    double logp;
    int32_t duration;
  };
  TracedSteps(const transcribe::parakeet::Decoder& dec, transcribe::parakeet::PredictorStepGraph& pg,
              transcribe::parakeet::JointGraph& jg, const std::vector<float>& proj, bool print)
      : dec_(dec), pg_(pg), jg_(jg), proj_(proj), print_(print) {}
  const std::vector<Step>& steps() const { return steps_; }
  bool predict(int32_t token, const transcribe::parakeet::LstmState& in,
               transcribe::parakeet::LstmState& out) override {
    return transcribe::parakeet::predictor_step(dec_.pred, pg_, token, in, out) != nullptr;
  }
  bool joint(int32_t t, const transcribe::parakeet::LstmState& s, std::vector<float>& row) override {
    const float* e = proj_.data() + static_cast<size_t>(t) * static_cast<size_t>(dec_.joint.joint_h);
    if (!transcribe::parakeet::joint_step(dec_.joint, jg_, e, s.h.back().data(), row)) return false;
    const int32_t v = dec_.pred.vocab;
    int32_t best = 0, second = -1;
    for (int32_t i = 1; i < v; ++i)
      if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(best)]) best = i;
    for (int32_t i = 0; i < v; ++i)
      if (i != best && (second < 0 || row[static_cast<size_t>(i)] > row[static_cast<size_t>(second)])) second = i;
    // The peer's log-probability normalises over the joint's whole output, the duration scores included.
    double sum = 0.0;
    for (size_t i = 0; i < static_cast<size_t>(v) + dec_.durations.size(); ++i)
      sum += std::exp(static_cast<double>(row[i] - row[static_cast<size_t>(best)]));
    int32_t duration = 0;
    for (size_t i = 1; i < dec_.durations.size(); ++i)
      if (row[static_cast<size_t>(v) + i] > row[static_cast<size_t>(v) + static_cast<size_t>(duration)])
        duration = static_cast<int32_t>(i);
    steps_.push_back({t, best, -std::log(sum), duration});
    if (!print_) return true;
    std::printf("trace t=%d best=%d %.5f second=%d %.5f margin=%.5f dur=", t, best, row[static_cast<size_t>(best)],
                second, row[static_cast<size_t>(second)],
                row[static_cast<size_t>(best)] - row[static_cast<size_t>(second)]);
    for (size_t i = 0; i < dec_.durations.size(); ++i)
      std::printf("%s%.5f", i ? "," : "", row[static_cast<size_t>(v) + i]);
    std::printf("\n");
    return true;
  }

 private:
  const transcribe::parakeet::Decoder& dec_;
  transcribe::parakeet::PredictorStepGraph& pg_;
  transcribe::parakeet::JointGraph& jg_;
  const std::vector<float>& proj_;
  bool print_;
  std::vector<Step> steps_;
};

// `print`: every step's line (trace); else one line of the emitted tokens' ids, frames, durations and
// log-probabilities (scores).
int trace(const std::string& model_path, const std::string& wav, int32_t threads, bool print) {
  namespace pk = transcribe::parakeet;
  const std::vector<float> pcm = read_wav(wav);
  transcribe_model* model = load_model(model_path);
  transcribe_session_params sp = session_params(threads);
  // PEER_BENCH_KV=1 keeps attention's keys and values in F32 (2: F16; unset: the family's choice).
  if (const char* kv = std::getenv("PEER_BENCH_KV")) sp.kv_type = std::atoi(kv);
  transcribe_session* sess = nullptr;
  if (transcribe_session_init(model, &sp, &sess) != 0) throw std::runtime_error("session failed");
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  if (transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0)
    throw std::runtime_error("run failed");
  const auto* m = static_cast<const pk::Model*>(model);
  const auto* s = static_cast<const pk::Session*>(sess);
  const pk::Decoder& dec = m->decoder;
  const int32_t d = dec.joint.d_enc;
  const auto frames = static_cast<int32_t>(s->enc.size() / static_cast<size_t>(d));
  pk::PredictorStepGraph pg;
  pk::JointGraph jg;
  std::vector<float> proj;
  if (!pk::build_step_graphs(dec, threads, pg, jg) ||
      !pk::enc_project_threads(dec.joint, s->enc.data(), frames, d, threads, proj))
    throw std::runtime_error("decoder graphs failed");
  TracedSteps steps(dec, pg, jg, proj, print);
  pk::GreedyConfig cfg = pk::greedy_config(dec, frames);
  cfg.global_budget = dec.global_budget;
  cfg.durations = dec.durations;
  std::vector<pk::TokenRecord> out;
  pk::GreedyOutcome outcome;
  if (pk::greedy_tdt_loop(steps, cfg, out, nullptr, outcome) != 0) throw std::runtime_error("decode failed");
  if (print) {
    std::printf("frames=%d tokens=", frames);
    for (size_t i = 0; i < out.size(); ++i) std::printf("%s%d", i ? "," : "", out[i].token);
    std::printf("\n");
  } else {
    std::vector<TracedSteps::Step> emitted;
    for (const TracedSteps::Step& st : steps.steps())
      if (st.best != cfg.blank) emitted.push_back(st);
    auto list = [&](const char* key, auto field) {
      std::printf("%s%s=", key[0] == 't' ? "" : " ", key);
      for (size_t i = 0; i < emitted.size(); ++i) field(i ? "," : "", emitted[i]);
    };
    list("tokens", [](const char* sep, const TracedSteps::Step& st) { std::printf("%s%d", sep, st.best); });
    list("frames", [](const char* sep, const TracedSteps::Step& st) { std::printf("%s%d", sep, st.t); });
    list("durations", [&](const char* sep, const TracedSteps::Step& st) {
      std::printf("%s%d", sep, dec.durations[static_cast<size_t>(st.duration)]);
    });
    list("logp", [](const char* sep, const TracedSteps::Step& st) { std::printf("%s%.6f", sep, st.logp); });
    std::printf("\n");
  }
  transcribe_session_free(sess);
  transcribe_model_free(model);
  return 0;
}

// A short clip the way the engine's whole-clip requests run it: the model stays loaded and warm (one run
// first, not counted), each timed run takes a fresh session and frees it after. Medians over RUNS runs of
// the library's own front end, encoder and decoder timings, the whole transcribe_run, and the session's
// creation and release (which the engine does between requests).
int repeat(const std::string& model_path, const std::string& wav, int32_t threads, int32_t runs) {
  const std::vector<float> pcm = read_wav(wav);
  transcribe_model* model = load_model(model_path);
  const transcribe_session_params sp = session_params(threads);
  std::vector<double> frontend, encoder, decoder, whole, make, release;
  for (int32_t i = 0; i <= runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    transcribe_session* sess = nullptr;
    if (transcribe_session_init(model, &sp, &sess) != 0) throw std::runtime_error("session failed");
    const auto t1 = std::chrono::steady_clock::now();
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    if (transcribe_run(sess, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != 0)
      throw std::runtime_error("run failed");
    const auto t2 = std::chrono::steady_clock::now();
    transcribe_timings tm;
    std::memset(&tm, 0, sizeof tm);
    tm.struct_size = sizeof tm;
    transcribe_result_timings(sess, &tm);
    transcribe_session_free(sess);
    const auto t3 = std::chrono::steady_clock::now();
    if (i == 0) continue;
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    make.push_back(ms(t0, t1));
    whole.push_back(ms(t1, t2));
    release.push_back(ms(t2, t3));
    frontend.push_back(tm.frontend_ms);
    encoder.push_back(tm.encoder_ms);
    decoder.push_back(tm.decoder_ms);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf(
      "runs=%d session_new_ms=%.1f frontend_ms=%.1f encoder_ms=%.1f decode_ms=%.1f run_ms=%.1f session_free_ms=%.1f "
      "worst_run_ms=%.1f peak_rss_mib=%.0f\n",
      runs, median(make), median(frontend), median(encoder), median(decoder), median(whole), median(release),
      *std::max_element(whole.begin(), whole.end()), static_cast<double>(status_kib("VmHWM")) / 1024.0);
  transcribe_model_free(model);
  return 0;
}

// GFLOP/s of weight x activations at the encoder's matrix shapes (d x d, d x 4d, 4d x d, d x 2d) for
// FRAMES columns, the best of five after a warm-up.
int matmul(const std::string& type, int64_t frames, int32_t threads) {
  const bool wide = type == "q8_0wide";
  // "q8_0int": the own integer Q8_0 kernel (ggml's Q8_0 values, as "q8_0").
  const bool integer = type == "q8_0int";
  const bool tiled = type == "f16tiled";
  const ggml_type wt = type == "q8_0" || wide || integer ? GGML_TYPE_Q8_0
                       : type == "f32"                   ? GGML_TYPE_F32
                                                         : GGML_TYPE_F16;
  // "f16own": F16 weights through ggml's own blocked dot products instead of its tiled (llamafile) kernels.
  // The CPU backend keeps its own kernels when the F16 activations' rows are strided, so the activations
  // are cast into rows padded by 16 elements first; that is the one way to choose the kernel per product
  // without rebuilding ggml.
  const bool own_kernels = type == "f16own";
  // "f16exact": F16 weights by exact F32 frames through the encoder's own kernel (its point-wise convolutions;
  // ggml's way to the same values is "f32", the weights widened).
  const bool ours = type == "f16exact";
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  const std::vector<std::pair<int64_t, int64_t>> shapes{{kD, kD}, {kD, kFf}, {kFf, kD}, {kD, 2 * kD}};
  double flops = 0.0, seconds = 0.0, cpu_seconds = 0.0;
  for (const auto& [k, m] : shapes) {
    ggml_init_params ip{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, wt, k, m);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, frames);
    ggml_tensor* xin = x;
    if (own_kernels) {
      ggml_tensor* padded = ggml_cast(ctx, ggml_pad(ctx, x, 16, 0, 0, 0), GGML_TYPE_F16);
      xin = ggml_view_2d(ctx, padded, k, frames, padded->nb[1], 0);
    }
    ggml_tensor* y = ours      ? transcribe::cpu_f16_product(ctx, w, xin, nullptr)
                     : integer ? transcribe::cpu_q8_int_product(ctx, w, xin, nullptr)
                     : wide    ? transcribe::cpu_q8_f16_product(ctx, w, xin, nullptr)
                     : tiled   ? transcribe::cpu_f16_tiled_product(ctx, w, xin, nullptr)
                               : ggml_mul_mat(ctx, w, xin);
    if (y == nullptr) {
      std::fprintf(stderr, "matmul: the own %s kernel does not run on this processor\n",
                   wide || integer ? "Q8_0" : "F16");
      return 1;
    }
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::vector<float> vx = vory::testing::random_floats(static_cast<size_t>(k * frames), 7, 1.0f);
    std::vector<float> vw = vory::testing::random_floats(static_cast<size_t>(k * m), 8, 0.05f);
    std::vector<uint8_t> qw(ggml_nbytes(w));
    ggml_quantize_chunk(wt, vw.data(), qw.data(), 0, m, k, nullptr);
    ggml_backend_tensor_set(w, qw.data(), 0, qw.size());
    ggml_backend_tensor_set(x, vx.data(), 0, vx.size() * 4);
    ggml_backend_graph_compute(cpu, g);
    double best = 1e30, best_cpu = 1e30;
    for (int r = 0; r < 5; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = process_cpu_seconds();
      ggml_backend_graph_compute(cpu, g);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      best_cpu = std::min(best_cpu, process_cpu_seconds() - c0);
    }
    const double f = 2.0 * static_cast<double>(k) * static_cast<double>(m) * static_cast<double>(frames);
    if (std::getenv("PEER_BENCH_VERBOSE") != nullptr)
      std::fprintf(stderr, "  %lld x %lld: %.0f GFLOP/s\n", static_cast<long long>(k), static_cast<long long>(m),
                   f / best * 1e-9);
    flops += f;
    seconds += best;
    cpu_seconds += best_cpu;
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
  }
  // On one thread the CPU time is the compute's own, so its rate holds up on a loaded machine.
  std::printf("gflops=%.0f cpu_gflops=%.0f\n", flops / seconds * 1e-9, flops / cpu_seconds * 1e-9 / threads);
  ggml_backend_free(cpu);
  return 0;
}

// The encoder graph's compute buffer for FRAMES encoder frames (the subsampling already run, as long clips
// do), with attention (blocked or whole-clip) over PASS_FRAMES query frames per pass (0: one pass). Nothing is
// computed.
int buffer(const std::string& model_path, int32_t frames, int32_t pass_frames) {
  transcribe_log_set_callback(quiet, nullptr);
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(model_path.c_str(), nullptr, &model) != 0) throw std::runtime_error("load failed");
  const auto* m = static_cast<const transcribe::parakeet::Model*>(model);
  ggml_init_params ip{};
  ip.mem_size = transcribe::parakeet::kComputeCtxMiB << 20;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  const transcribe::parakeet::EncoderGraph g = transcribe::parakeet::build_encoder_graph(
      ctx, m->w, m->hp, frames * 8, transcribe::kKvCastAuto, "CPU", nullptr, 1, false, false, 0, frames, pass_frames);
  if (g.graph == nullptr) throw std::runtime_error("graph failed");
  std::vector<ggml_backend_t> backends = m->weights.backends.backends;
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()),
                                                      transcribe::parakeet::kEncoderGraphNodes, false, true);
  if (!ggml_backend_sched_reserve(sched, g.graph)) throw std::runtime_error("reserve failed");
  size_t bytes = 0;
  for (ggml_backend_t b : backends) bytes += ggml_backend_sched_get_buffer_size(sched, b);
  std::printf("compute_mb=%.1f nodes=%d\n", static_cast<double>(bytes) / 1e6, ggml_graph_n_nodes(g.graph));
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  transcribe_model_free(model);
  return 0;
}

// Where the encoder's time goes, node by node: the graph of SECONDS of audio (random mel frames) allocated
// once, computed whole (warm-up and the whole-graph time), then one node at a time on the same pool of
// THREADS, best of three per node. Each node's time includes its wait for the slowest thread, which is
// what the whole graph pays at its barrier. Prints the total by kind (op, or our kernel's stage label) and
// the slowest nodes. Attention in passes of PASS_FRAMES query frames (0: one pass), as `buffer` takes them.
int nodes(const std::string& model_path, int32_t seconds, int32_t threads, int32_t pass_frames) {
  namespace pk = transcribe::parakeet;
  transcribe_log_set_callback(quiet, nullptr);
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(model_path.c_str(), nullptr, &model) != 0) throw std::runtime_error("load failed");
  const auto* m = static_cast<const pk::Model*>(model);
  ggml_init_params ip{};
  ip.mem_size = pk::kComputeCtxMiB << 20;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  const int32_t mel_frames = seconds * 100;
  const pk::EncoderGraph g = pk::build_encoder_graph(ctx, m->w, m->hp, mel_frames, transcribe::kKvCastAuto, "CPU",
                                                     nullptr, 1, false, false, 0, 0, pass_frames, 0);
  if (g.graph == nullptr) throw std::runtime_error("graph failed");
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
  ggml_threadpool_t pool = ggml_threadpool_new(&tp);
  ggml_backend_cpu_set_threadpool(cpu, pool);
  std::vector<ggml_backend_t> backends{cpu};
  ggml_backend_sched_t sched = ggml_backend_sched_new(backends.data(), nullptr, 1, pk::kEncoderGraphNodes, false, true);
  if (!ggml_backend_sched_alloc_graph(sched, g.graph)) throw std::runtime_error("alloc failed");
  const std::vector<float> mel = vory::testing::random_floats(static_cast<size_t>(ggml_nelements(g.mel_in)), 3, 1.0f);
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
  std::vector<float> pos;
  pk::fill_pos_emb(g, m->hp, g.pos_emb_in->ne[1], pos);
  ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
  double whole = 1e30;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, g.graph);
    whole = std::min(whole, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const int n = ggml_graph_n_nodes(g.graph);
  std::vector<double> best(static_cast<size_t>(n), 1e30);
  // One single-node graph per node, in a context of their own.
  ggml_init_params gp{ggml_graph_overhead_custom(1, false) * static_cast<size_t>(n) + 1024, nullptr, true};
  ggml_context* gctx = ggml_init(gp);
  std::vector<ggml_cgraph*> single(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    single[static_cast<size_t>(i)] = ggml_new_graph_custom(gctx, 1, false);
    ggml_graph_add_node(single[static_cast<size_t>(i)], ggml_graph_node(g.graph, i));
  }
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < n; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      ggml_backend_graph_compute(cpu, single[static_cast<size_t>(i)]);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      best[static_cast<size_t>(i)] = std::min(best[static_cast<size_t>(i)], ms);
    }
  }
  // A node's kind: its op, with our kernels named by the stage label of their node (digits dropped).
  auto kind = [](const ggml_tensor* t) {
    std::string k = ggml_op_desc(t);
    std::string name = ggml_get_name(t);
    std::string stage;
    for (char ch : name)
      if (!(ch >= '0' && ch <= '9')) stage += ch;
    if (!stage.empty()) k += " " + stage;
    k += " " + std::string(ggml_type_name(t->type));
    return k;
  };
  std::map<std::string, std::pair<double, int>> by_kind;
  double sum = 0.0;
  int counted = 0;
  for (int i = 0; i < n; ++i) {
    const ggml_tensor* t = ggml_graph_node(g.graph, i);
    if (t->op == GGML_OP_NONE || t->op == GGML_OP_VIEW || t->op == GGML_OP_RESHAPE || t->op == GGML_OP_PERMUTE ||
        t->op == GGML_OP_TRANSPOSE)
      continue;
    auto& e = by_kind[kind(t)];
    e.first += best[static_cast<size_t>(i)];
    e.second += 1;
    sum += best[static_cast<size_t>(i)];
    ++counted;
  }
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [k, v] : by_kind) rows.emplace_back(v.first, k + " x" + std::to_string(v.second));
  std::sort(rows.rbegin(), rows.rend());
  std::printf("whole_ms=%.1f nodes_ms=%.1f nodes=%d computed=%d threads=%d\n", whole, sum, n, counted, threads);
  for (const auto& [ms, k] : rows) std::printf("  %9.2f ms %5.1f%%  %s\n", ms, 100.0 * ms / sum, k.c_str());
  ggml_free(gctx);
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
  ggml_threadpool_free(pool);
  ggml_free(ctx);
  transcribe_model_free(model);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if ((a.size() == 4 || (a.size() == 5 && a[4] == "margin")) && a[0] == "write")
      return write_models(a[1], a[2], a[3], a.size() == 5);
    if (a.size() == 4 && a[0] == "run") return run(a[1], a[2], std::stoi(a[3]));
    if (a.size() == 4 && (a[0] == "trace" || a[0] == "scores"))
      return trace(a[1], a[2], std::stoi(a[3]), a[0] == "trace");
    if (a.size() == 5 && a[0] == "repeat") return repeat(a[1], a[2], std::stoi(a[3]), std::max(1, std::stoi(a[4])));
    if (a.size() == 4 && a[0] == "matmul") return matmul(a[1], std::stoll(a[2]), std::stoi(a[3]));
    if ((a.size() == 4 || a.size() == 5) && a[0] == "nodes")
      return nodes(a[1], std::stoi(a[2]), std::stoi(a[3]), a.size() == 5 ? std::stoi(a[4]) : 0);
    if (a.size() == 4 && a[0] == "buffer") return buffer(a[1], std::stoi(a[2]), std::stoi(a[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "peer_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(
      stderr,
      "usage: peer_bench write f16|q8_0|f32 OUT.gguf OUT.bin [margin] | run|trace|scores MODEL.gguf AUDIO.wav "
      "THREADS | repeat "
      "MODEL.gguf AUDIO.wav THREADS RUNS | nodes MODEL.gguf SECONDS THREADS [PASS_FRAMES] | matmul "
      "f16|f16own|f16exact|f16tiled|q8_0|q8_0wide|q8_0int|f32 FRAMES THREADS | buffer MODEL.gguf FRAMES PASS_FRAMES\n");
  return 2;
}
