// Weight storage: tensors of a family's no-alloc weight context get their memory from a read-only
// mapping of the model file where the device can work on host memory, and from one copy buffer
// otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe {

struct LoadContext;

// Largest piece moved through host memory at once when copying into a non-host buffer.
constexpr size_t kWeightStagingBytes = 16u * 1024u * 1024u;

struct WeightStore {
  void* view = nullptr;
  uint64_t view_size = 0;
  ggml_backend_buffer_t mapped = nullptr;
  ggml_backend_buffer_t copy = nullptr;

  WeightStore() = default;
  WeightStore(const WeightStore&) = delete;
  WeightStore& operator=(const WeightStore&) = delete;
  ~WeightStore();
};

// The types the families accept for a weight matrix.
const std::vector<ggml_type>& weights_matrix_types();

// The weights of one model: the no-alloc tensor context, the backends and the storage, released in that order.
struct ModelWeights {
  ggml_context* ctx = nullptr;
  BackendSet backends;
  WeightStore store;

  ModelWeights() = default;
  ModelWeights(const ModelWeights&) = delete;
  ModelWeights& operator=(const ModelWeights&) = delete;
  ~ModelWeights();
};

transcribe_status weights_load_tensors(const LoadContext& lc, const gguf_context* g, ggml_context* weights,
                                       const BackendSet& set, const transcribe_model_params* params, const char* label,
                                       WeightStore& store);
transcribe_status weights_alloc_mapped(const LoadContext& lc, const gguf_context* g, ggml_context* weights,
                                       const BackendSet& set, const transcribe_model_params* params, const char* label,
                                       WeightStore& store);
transcribe_status weights_read_copy(const LoadContext& lc, const gguf_context* g, ggml_context* weights,
                                    const char* label, const WeightStore* store);
transcribe_status weights_alloc_buffers(ggml_context* weights, const BackendSet& set, const char* label,
                                        WeightStore& store);
bool weights_map_file(WeightStore& store, const char* path, std::string& error);
void weights_unmap(WeightStore& store);
void weights_free(WeightStore& store);
bool weights_buffer_owns(const WeightStore& store, const ggml_tensor* t);
// Makes the whole mapping resident now, for a caller whose first use must not wait on page faults.
void weights_populate(const WeightStore& store);

// Replaces each F16 tensor in its slot by an F32 copy on the CPU primary; the new context and buffer go
// to the out-slots (the model frees them).
transcribe_status weights_promote_conv_pw_f32(const BackendSet& set,
                                              const std::vector<std::pair<ggml_tensor**, ggml_tensor*>>& list,
                                              const char* label, ggml_context** ctx_out,
                                              ggml_backend_buffer_t* buf_out);

// Result codes of weights_read_f32_file (not library statuses).
constexpr int kReadF32Ok = 0;
constexpr int kReadF32Absent = 1;
constexpr int kReadF32WrongType = 2;
constexpr int kReadF32WrongSize = 3;
constexpr int kReadF32Io = 4;
int weights_read_f32_file(const gguf_context* g, const char* path, const char* name, size_t expected, const char* label,
                          std::vector<float>& out);

// The common tail of a family's load: model_load_tensors with `bind` over `w.ctx`, then the tensor data from
// the file through weights_load_tensors.
transcribe_status model_weights_load(const LoadContext& lc, const transcribe_model_params& params, const char* label,
                                     transcribe_model& model, ModelWeights& w,
                                     const std::function<transcribe_status()>& bind);

// One row of a binding table: the tensor's slot, its name (or the part after a block's prefix), the types it
// may have and its shape.
struct TensorRow {
  ggml_tensor** slot;
  const char* name;
  const std::vector<ggml_type>* types;
  std::vector<int64_t> shape;
};

// A batch normalisation folded into the per-channel scale and shift a graph multiplies and adds:
// scale = w / sqrt(var + 1e-5) and shift = b - mean * scale, read from and written to backend tensors of
// `channels` floats.
class BatchNormFold {
 public:
  explicit BatchNormFold(int64_t channels);
  void operator()(const ggml_tensor* w, const ggml_tensor* b, const ggml_tensor* mean, const ggml_tensor* var,
                  ggml_tensor* scale, ggml_tensor* shift);

 private:
  size_t n_;
  std::vector<float> w_, b_, mean_, var_, scale_, shift_;
};

// Each block's bn_w, bn_b, bn_mean and bn_var folded into its bn_scale and bn_shift.
template <class Block>
void weights_fold_batch_norm(std::vector<Block>& blocks, int64_t channels) {
  BatchNormFold fold(channels);
  for (Block& b : blocks) fold(b.bn_w, b.bn_b, b.bn_mean, b.bn_var, b.bn_scale, b.bn_shift);
}

}  // namespace transcribe
