// Tiny speech models for tests and benchmarks: a parakeet transducer (or CTC model) and an ECAPA-TDNN
// language identifier, each with deterministic random weights, plus the key-value pairs of a Silero
// voice-activity model. Every file a test writes of these families starts here, so the layout a loader
// expects is written down once.
//
//   TinyParakeet s;
//   s.head = "rnnt";
//   s.favour_token = true;  // every frame emits token 1
//   parakeet_builder(s).write(dir / "pk.gguf");
//
// Tests that edit a tensor before writing (drop it, change its shape or type) collect the tensors through
// parakeet_tensors() and add them to the builder themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"

namespace vory::testing {

// A tensor before it goes into a file: its values are floats, converted to `type` when added.
struct TensorValues {
  std::string name;
  std::vector<int64_t> shape;
  ggml_type type = GGML_TYPE_F32;
  std::vector<float> values;
};

int64_t element_count(const std::vector<int64_t>& shape);

// A filterbank of `mels` bands of equal width over `bins` spectrum bins ([bins, mels], band after band), and a
// periodic Hann window of n values: the front-end tensors of the tiny models.
std::vector<float> equal_band_filterbank(int64_t bins, int64_t mels);
std::vector<float> periodic_hann(int32_t n);
// The pieces of a tiny CTC vocabulary of `classes` entries: "<unk>", "▁the", "▁cat", "s", fillers "▁w<i>" and
// "<blank>" last.
std::vector<std::string> tiny_ctc_pieces(int32_t classes);
// `pieces` cut, or filled up with fillers "▁w<i>" (i the filler's id), to `vocab` entries.
std::vector<std::string> pieces_to_size(std::vector<std::string> pieces, int32_t vocab);
// GPT-2's printable spelling of a byte, the pieces of byte-level BPE vocabularies.
std::string gpt2_byte_piece(unsigned char b);

// Hands a model's tensors to `sink` with seeds counted up from `seed`. Random draws at the inverse square root
// of the fan-in keep activations finite at any size.
struct TensorWriter {
  const std::function<void(TensorValues)>& sink;
  uint64_t& seed;
  void random(const std::string& name, std::vector<int64_t> shape, ggml_type type, int64_t fan_in);
  void constant(const std::string& name, std::vector<int64_t> shape, float value, ggml_type type = GGML_TYPE_F32);
  // Random values of magnitude 0.1.
  void small(const std::string& name, std::vector<int64_t> shape);
  // A layer norm: weight 1, small bias.
  void norm(const std::string& prefix, int64_t d);
};

// The keys and tensors of a tiny model in one builder; `adjust`, when given, may change each tensor on its way,
// and a tensor whose name it clears is left out of the file.
GgufBuilder assemble_model(const std::function<void(GgufBuilder&)>& keys,
                           const std::function<void(const std::function<void(TensorValues)>&)>& tensors,
                           const std::function<void(TensorValues&)>& adjust);

// A 16 kHz mel front end as the tiny models' files describe it: its type, `mels` bands, the framing, the window
// and the normalisation, no dither, the pre-emphasis and the band from 0 to 8 kHz.
struct MelFrontendKeys {
  const char* type = "mel";
  int32_t mels = 0;
  int32_t n_fft = 400, win = 400, hop = 160;
  const char* window = "hann_periodic";
  const char* normalize = "per_feature";
  float pre_emphasis = 0.0f;
};
void mel_frontend_keys(GgufBuilder& b, const MelFrontendKeys& k);

// The 16 kHz Kaldi filter-bank front end with low-frame-rate stacking of the FunASR models, as their files describe
// it: `mels` bands from an `n_fft` transform of 25 ms Hamming windows every 10 ms in Kaldi's HTK style, the
// normalisation, no dither, with `kaldi_input` the int16 sample scale and Kaldi's edge snipping, and the stacking.
struct KaldiLfrFrontendKeys {
  int32_t mels = 0, n_fft = 400;
  const char* normalize = "none";
  bool kaldi_input = false;
  int32_t lfr_m = 0, lfr_n = 0;
};
void kaldi_lfr_frontend_keys(GgufBuilder& b, const KaldiLfrFrontendKeys& k);

// The sizes of a conformer encoder in the NeMo layout.
struct ConformerEncoderSizes {
  int32_t layers, d, heads, dff, kernel, subsampling;
};
// The encoder's sizes under `prefix`, the first of its keys in such a file.
void conformer_size_keys(GgufBuilder& b, const std::string& prefix, const ConformerEncoderSizes& e);
// The keys that open the file of a conformer model of `arch` with a CTC or transducer head: the architecture, a
// unigram vocabulary of `pieces`, the head kind and the encoder's sizes under "stt.<arch>.encoder.", in that order.
void conformer_model_keys(GgufBuilder& b, const std::string& arch, const std::vector<std::string>& pieces,
                          const std::string& head, const ConformerEncoderSizes& e);

// A tensor of random values (from `seed`, of deviation `scale`, plus `offset`) for a model whose matrices are
// stored as `matrix_type`. Beyond F32 the model is one of real size: a tensor of rank 2 or more, unless `plain`, is
// stored in that type (rank 2) or F16 with weights scaled by its fan-in, and one without an offset gets deviation
// 0.05.
TensorValues sized_random_tensor(const std::string& name, std::vector<int64_t> shape, uint64_t seed, float scale,
                                 float offset, ggml_type matrix_type, bool plain = false);

// A transducer head's predictor (an embedding of `vocab` rows, `layers` LSTM layers of width `h`) and the joint's
// projections of `enc` encoder features and of the predictor to `joint` units, in that order; `add(name, shape,
// scale)` makes each tensor. The joint's output layer is the caller's.
void transducer_predictor_tensors(const std::function<void(const std::string&, std::vector<int64_t>, float)>& add,
                                  int64_t h, int32_t layers, int64_t vocab, int64_t enc, int64_t joint);

// The shape and options of a parakeet model. The defaults make a one-layer TDT model small enough to load
// in a few milliseconds.
struct TinyParakeet {
  std::string head = "tdt";  // "tdt", "rnnt" or "ctc"
  int32_t d = 16, heads = 2, dff = 32, kernel = 3, channels = 4, mels = 16, layers = 1;
  int32_t pred_h = 8, pred_layers = 1, pred_v = 6, joint_h = 8;
  std::vector<int32_t> durations{0, 1, 2};  // of a TDT head
  std::string style = "regular";            // att_context_style
  int32_t left = -1, right = -1;            // att_context_left / right; -1 leaves the key out
  bool use_bias = true;
  std::string conv_norm = "batch_norm";
  bool favour_token = false;  // the head always picks token 1 (and duration index `favour_duration`)
  int32_t favour_duration = 1;
  int vad = 0;           // a voice-activity head: 1 always hears speech, -1 never
  bool prompt = false;   // a two-locale language prompt
  bool speaker = false;  // a layer-0 speaker kernel with a background kernel
  // An embedded sortformer diarizer (tensors under "sortformer."), one entry per speaker: 1 always active,
  // -1 never, 0 the network's own output. Empty: no diarizer.
  std::vector<int32_t> diarizer{};
  // The vocabulary's pieces; empty gives "<unk>", "▁the", "▁cat", "s", "<en-US>" and fillers up to pred_v.
  std::vector<std::string> pieces{};
  uint64_t seed = 100;  // of the first tensor; each next tensor takes the next seed
  // Of the matrices. Another type than F32 also scales every weight by its fan-in (variance 1/fan_in keeps
  // the activations of many random layers finite) and stores the convolution kernels in F16.
  ggml_type matrix_type = GGML_TYPE_F32;
};

// The key-value pairs of the model.
void parakeet_keys(GgufBuilder& b, const TinyParakeet& s);
// Every tensor of the model, in file order, handed to `sink` one at a time (so a large model is held in
// memory only once, by the builder it ends up in).
void parakeet_tensors(const TinyParakeet& s, const std::function<void(TensorValues)>& sink);
// Keys and tensors in one builder; `adjust`, when given, may change each tensor on its way in.
GgufBuilder parakeet_builder(const TinyParakeet& s, const std::function<void(TensorValues&)>& adjust = {});
// What a chunked_limited model needs besides the builder's keys to stream cache-aware: its context menu (the
// model's own pair), a causal convolution and the chunk geometry of the released streaming models (a first
// chunk of 1 + 8R mel frames, 9 cached mel frames, 2 pre-encoded frames dropped).
void parakeet_cache_aware_keys(GgufBuilder& b, const TinyParakeet& s);

// The geometry of an ECAPA-TDNN language identifier.
struct TinyEcapa {
  int32_t mels = 8;
  int32_t n_fft = 256;
  int32_t hop = 160;
  int32_t C = 32;
  std::vector<int32_t> kernels{5, 3, 3, 3, 1};
  std::vector<int32_t> dilations{1, 2, 3, 4, 1};
  int32_t se = 32;
  int32_t attention = 32;
  int32_t emb = 32;
  int32_t hidden = 32;
  std::vector<std::string> codes{"en", "de", "fr"};
  std::vector<std::string> names{};  // empty: "Language <code>"
  // Weights drawn at 1/sqrt(fan_in) instead of the small model's fixed scales, so that the activations of a
  // full-size network stay finite.
  bool scale_by_fan_in = false;
};

struct EcapaTensor {
  std::vector<int64_t> shape;
  std::vector<float> values;
  bool linear = false;  // may be stored quantised
};
using EcapaWeights = std::map<std::string, EcapaTensor>;

// Random weights of every tensor; tensor k (in network order) takes seed `seed + 1 + k`.
EcapaWeights ecapa_random_weights(const TinyEcapa& g, uint64_t seed);
// Keys and the given tensors; linear tensors in `linear_type`, the rest in F32.
GgufBuilder ecapa_builder(const TinyEcapa& g, const EcapaWeights& w, ggml_type linear_type = GGML_TYPE_F32);

// The geometry of a Silero voice-activity model; the default is small and passes every check.
struct TinySilero {
  int32_t n_fft = 16;
  int32_t hop = 8;
  int32_t frame = 32;
  int32_t context = 8;
  int32_t reflect = 8;
  std::vector<int32_t> channels{9, 8, 6, 6, 8};
  std::vector<int32_t> strides{1, 2, 2, 2};
  int32_t hidden = 16;
};

// The key-value pairs of a Silero model; its tensors' shapes come from the library's own tables.
void silero_keys(GgufBuilder& b, const TinySilero& g);

// The geometry in the speech library's Silero hyper-parameter record (which this toolkit does not include,
// hence the template); the library's check then fills the derived sizes.
template <class Hparams>
void silero_hparams(const TinySilero& g, Hparams& hp) {
  hp.n_fft = g.n_fft;
  hp.hop_length = g.hop;
  hp.frame_samples = g.frame;
  hp.context_samples = g.context;
  hp.reflect_pad = g.reflect;
  for (size_t i = 0; i < g.channels.size() && i < std::size(hp.encoder_channels); ++i)
    hp.encoder_channels[i] = g.channels[i];
  for (size_t i = 0; i < g.strides.size() && i < std::size(hp.encoder_strides); ++i)
    hp.encoder_strides[i] = g.strides[i];
  hp.lstm_hidden = g.hidden;
}

// A file of the tiny model `s`: the keys `keys` writes, then each tensor `tensors` yields that `keep` lets in
// (`keep` may change a tensor on its way in; without it every tensor goes in as it comes).
template <class Spec>
GgufBuilder keys_and_tensors(const Spec& s, void (*keys)(GgufBuilder&, const Spec&),
                             void (*tensors)(const Spec&, const std::function<void(TensorValues)>&),
                             const std::function<bool(TensorValues&)>& keep = {}) {
  GgufBuilder b;
  keys(b, s);
  tensors(s, [&](TensorValues t) {
    if (keep && !keep(t)) return;
    b.add_tensor(t.name, t.shape, t.type, t.values);
  });
  return b;
}

}  // namespace vory::testing
