// The ECAPA-TDNN spoken-language identifier "ecapa_tdnn": log-mel features, a first convolution, three
// squeeze-excitation Res2Net blocks, multi-layer feature aggregation, attentive statistics pooling, an
// embedding and a two-layer classifier give one logit per language label.
//
// Convolutions never use a convolution operator: the first one is one matrix product over a host-built
// input in which every frame carries its reflected neighbours; the dilated Res2Net convolutions are sums of
// per-tap matrix products over shifted views of an index-gathered, reflection-padded input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf_keys.h"
#include "langid.h"
#include "mel.h"
#include "model.h"
#include "session.h"
#include "weights.h"

namespace transcribe {
namespace ecapa_tdnn {

inline constexpr const char* kFamily = "ecapa_tdnn";
inline constexpr int32_t kRes2Scale = 8;
inline constexpr int32_t kGraphNodes = 2048;
inline constexpr size_t kComputeCtxMiB = 4;

struct Hparams : MelFramingFields {
  std::string pad_mode;
  float log_clamp_min = 0.0f;
  float top_db = 0.0f;
  std::vector<int32_t> channels;      // 5: C, C, C, C, 3C
  std::vector<int32_t> kernel_sizes;  // 5
  std::vector<int32_t> dilations;     // 5
  int32_t res2net_scale = 0;
  int32_t se_channels = 0;
  int32_t attention_channels = 0;
  float asp_eps = 0.0f;
  int32_t embedding_dim = 0;
  int32_t classifier_hidden = 0;
  float classifier_leaky_slope = 0.0f;
  int32_t n_labels = 0;

  int32_t C() const { return channels[0]; }
  int32_t Cm() const { return channels[4]; }
  int32_t width() const { return channels[0] / kRes2Scale; }
  // Columns of the first layer's input: M x K0 rounded up to a multiple of 32.
  int32_t q0() const { return (num_mels * kernel_sizes[0] + 31) / 32 * 32; }
  // Reflection padding of stage i on each side.
  int32_t pad(int i) const {
    return (kernel_sizes[static_cast<size_t>(i)] - 1) * dilations[static_cast<size_t>(i)] / 2;
  }
};

// A weight, its bias and the folded batch normalisation after it.
struct ConvBn {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  ggml_tensor* bn_scale = nullptr;
  ggml_tensor* bn_shift = nullptr;
};

struct SeUnit {
  ggml_tensor* c1_weight = nullptr;
  ggml_tensor* c1_bias = nullptr;
  ggml_tensor* c2_weight = nullptr;
  ggml_tensor* c2_bias = nullptr;
};

struct Block {
  ConvBn tdnn1;
  ConvBn res2[kRes2Scale - 1];
  ConvBn tdnn2;
  SeUnit se;
};

struct Weights {
  ggml_tensor* mel_filterbank = nullptr;
  ConvBn blk0;                                // weight: the file's [M, C, K0]
  ggml_tensor* blk0_weight_im2col = nullptr;  // derived [Q0, C]
  Block blk[3];
  ggml_tensor* mfa_w[3] = {};
  ggml_tensor* mfa_bias = nullptr;
  ggml_tensor* mfa_bn_scale = nullptr;
  ggml_tensor* mfa_bn_shift = nullptr;
  ggml_tensor* asp_tdnn_x = nullptr;
  ggml_tensor* asp_tdnn_mean = nullptr;
  ggml_tensor* asp_tdnn_std = nullptr;
  ggml_tensor* asp_tdnn_bias = nullptr;
  ggml_tensor* asp_bn_scale = nullptr;
  ggml_tensor* asp_bn_shift = nullptr;
  ggml_tensor* asp_attn_weight = nullptr;
  ggml_tensor* asp_attn_bias = nullptr;
  ggml_tensor* fc_weight = nullptr;
  ggml_tensor* fc_bias = nullptr;
  ggml_tensor* cls_l1_weight = nullptr;
  ggml_tensor* cls_l1_bias = nullptr;
  ggml_tensor* cls_out_weight = nullptr;
  ggml_tensor* cls_out_bias = nullptr;
};

struct Model : transcribe_model {
  Hparams hp;
  LangidLabelTable labels;
  Weights w;
  ModelWeights weights;
  ggml_context* derived_ctx = nullptr;
  ggml_backend_buffer_t derived_buffer = nullptr;
  MelFrontend frontend;

  ~Model() override;
};

struct Session : transcribe_langid_session {
  std::vector<float> features;     // M rows of T
  std::vector<float> features_tm;  // T rows of M
  std::vector<float> im2col;       // T rows of Q0
  std::vector<int32_t> reflect_idx[3];
};

// The graph's named tensors.
struct Tensors {
  ggml_tensor* mel_im2col = nullptr;
  ggml_tensor* reflect_idx[3] = {};
  ggml_tensor* chunk_ids = nullptr;
  ggml_tensor* blk0_out = nullptr;
  ggml_tensor* blk1_tdnn1 = nullptr;
  ggml_tensor* blk1_res2 = nullptr;
  ggml_tensor* blk1_se = nullptr;
  ggml_tensor* blk_out[3] = {};
  ggml_tensor* mfa_out = nullptr;
  ggml_tensor* attn_logits = nullptr;  // only while dumping
  ggml_tensor* asp_out = nullptr;
  ggml_tensor* emb = nullptr;
  ggml_tensor* cls_hidden = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_cgraph* graph = nullptr;
};

transcribe_status ecapa_tdnn_read_hparams(const gguf_context* g, Hparams& hp);
transcribe_status ecapa_tdnn_read_i32_array(const gguf_context* g, Key key, size_t count, std::vector<int32_t>& out);
transcribe_status ecapa_tdnn_read_labels(const gguf_context* g, LangidLabelTable& table);
transcribe_status ecapa_tdnn_bind_tensors(ggml_context* weights, const Hparams& hp, Weights& w);
transcribe_status ecapa_bind_conv_bn(ggml_context* weights, const std::string& prefix,
                                     const std::vector<int64_t>& weight_shape,
                                     const std::vector<ggml_type>& weight_types, int64_t channels, ConvBn& out);
transcribe_status ecapa_bind_linear_bn(ggml_context* weights, const std::string& prefix, int64_t in,
                                       int64_t out_channels, ConvBn& out);
transcribe_status ecapa_bind_se(ggml_context* weights, const std::string& prefix, int64_t channels, int64_t bottleneck,
                                SeUnit& out);
transcribe_status ecapa_tdnn_load_tensor_data(const LoadContext& lc, const gguf_context* g, ggml_context* weights,
                                              const WeightStore& store);
transcribe_status ecapa_tdnn_derive_weights(Model& m);

transcribe_status ecapa_tdnn_load(LoadContext& ctx, const transcribe_model_params& params, transcribe_model** out);

// The language-identification operations.
const LangidLabelTable* ecapa_tdnn_labels(const transcribe_model* model);
transcribe_langid_session* ecapa_tdnn_session_new(transcribe_model* model);
transcribe_status ecapa_tdnn_run(transcribe_langid_session* session, const float* samples, int32_t n,
                                 std::vector<float>& logits);

transcribe_status ecapa_tdnn_compute(Session& s, const Model& m, const float* samples, int32_t n, Tensors& out);
void ecapa_tdnn_im2col_input(const Hparams& hp, const std::vector<float>& features_tm, int32_t T,
                             std::vector<float>& dst);
void reflect_index_fill(int32_t T, int32_t pad, std::vector<int32_t>& dst);
void ecapa_tdnn_build_graph(Tensors& out, ggml_context* ctx, const Model& m, int32_t T);
ggml_tensor* ecapa_tdnn_res2net(ggml_context* ctx, const Block& block, ggml_tensor* y, ggml_tensor* reflect_idx,
                                ggml_tensor* chunk_ids, int32_t kernel, int32_t dilation, int32_t T, int32_t width);
ggml_tensor* ecapa_tdnn_build_pooling(ggml_context* ctx, Tensors& out, const Hparams& hp, const Weights& w,
                                      ggml_tensor* x1, ggml_tensor* x2, ggml_tensor* x3, int32_t Cm);

}  // namespace ecapa_tdnn

extern const ArchOps kEcapaTdnnArch;

}  // namespace transcribe
