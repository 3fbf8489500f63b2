// Builds small GGUF model files at test time, so tests never need downloaded weights.
//
// The builder keeps the key-value pairs and tensors it is given and lays the file out with ggml's own
// gguf writer, so a file it writes is exactly what ggml produces. Broken files are made from a valid file
// with one defect each (GgufDefect), for the error paths of readers.
//
//   GgufBuilder b;
//   b.set_string("general.architecture", "parakeet").set_u32("stt.encoder.n_layer", 2);
//   b.add_tensor("enc.w", {8, 4}, GGML_TYPE_Q8_0, random_floats(32, /*seed=*/1));
//   b.write(dir / "tiny.gguf");
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace vory::testing {

// One defect per value; each leaves the rest of the file valid, so a reader's failure names one cause.
enum class GgufDefect {
  BadMagic,                // first four bytes are not "GGUF"
  UnsupportedVersion,      // version field one above what ggml reads
  HugeTensorCount,         // tensor count far beyond what the file can hold
  HugeKvCount,             // key-value count far beyond what the file can hold
  KeyLengthOverflow,       // first key's length runs past the end of the file (needs a key)
  BadKvType,               // first key's value type is not a GGUF type (needs a key)
  DuplicateKey,            // first key-value pair appears twice (needs a key)
  BadTensorType,           // first tensor's ggml type is not a ggml type (needs a tensor)
  NegativeDimension,       // first tensor's first dimension is -1 (needs a tensor)
  MisalignedTensorOffset,  // first tensor's data offset is one byte off (needs a tensor)
  TensorDataPastEnd,       // last tensor's last dimension grown so its data runs past the end of the file
  DuplicateTensorName,     // first tensor's description appears twice (needs a tensor)
  TruncatedHeader,         // file cut inside the fixed header
  TruncatedMetadata,       // file cut inside the key-value and tensor descriptions
  TruncatedTensorData,     // file cut inside the tensor data (needs a tensor with data)
};

// Text name of a defect, for SCOPED_TRACE and test names.
const char* to_string(GgufDefect defect);

// Every defect, in declaration order, for tables of cases.
const std::vector<GgufDefect>& all_gguf_defects();

class GgufBuilder {
 public:
  GgufBuilder();
  ~GgufBuilder();
  GgufBuilder(GgufBuilder&&) noexcept;
  GgufBuilder& operator=(GgufBuilder&&) noexcept;
  GgufBuilder(const GgufBuilder&) = delete;
  GgufBuilder& operator=(const GgufBuilder&) = delete;

  // Key-value pairs. Setting a key again replaces its value and type (it then moves to the end).
  // "general.alignment" must be a power-of-two u32; any other use of it throws std::invalid_argument.
  GgufBuilder& set_string(const std::string& key, std::string_view value);
  GgufBuilder& set_u8(const std::string& key, uint8_t value);
  GgufBuilder& set_i8(const std::string& key, int8_t value);
  GgufBuilder& set_u16(const std::string& key, uint16_t value);
  GgufBuilder& set_i16(const std::string& key, int16_t value);
  GgufBuilder& set_u32(const std::string& key, uint32_t value);
  GgufBuilder& set_i32(const std::string& key, int32_t value);
  GgufBuilder& set_u64(const std::string& key, uint64_t value);
  GgufBuilder& set_i64(const std::string& key, int64_t value);
  GgufBuilder& set_f32(const std::string& key, float value);
  GgufBuilder& set_f64(const std::string& key, double value);
  GgufBuilder& set_bool(const std::string& key, bool value);

  GgufBuilder& set_array_string(const std::string& key, const std::vector<std::string>& values);
  GgufBuilder& set_array_u8(const std::string& key, const std::vector<uint8_t>& values);
  GgufBuilder& set_array_i8(const std::string& key, const std::vector<int8_t>& values);
  GgufBuilder& set_array_u16(const std::string& key, const std::vector<uint16_t>& values);
  GgufBuilder& set_array_i16(const std::string& key, const std::vector<int16_t>& values);
  GgufBuilder& set_array_u32(const std::string& key, const std::vector<uint32_t>& values);
  GgufBuilder& set_array_i32(const std::string& key, const std::vector<int32_t>& values);
  GgufBuilder& set_array_u64(const std::string& key, const std::vector<uint64_t>& values);
  GgufBuilder& set_array_i64(const std::string& key, const std::vector<int64_t>& values);
  GgufBuilder& set_array_f32(const std::string& key, const std::vector<float>& values);
  GgufBuilder& set_array_f64(const std::string& key, const std::vector<double>& values);
  GgufBuilder& set_array_bool(const std::string& key, const std::vector<bool>& values);

  // Removes a key; false when it was not set.
  bool remove_key(const std::string& key);

  // Tensors. `shape` is in ggml order: shape[0] is the row length (ne[0]), at most 4 dimensions, each
  // at least 1. Names must be unique and shorter than GGML_MAX_NAME. Errors throw std::invalid_argument.
  //
  // From floats (shape's product of them, row-major in ggml's layout), converted to `type`: F32, F16,
  // BF16 and F64 directly; quantised types with ggml's quantiser (the row length must be a multiple of
  // the type's block size; types that need an importance matrix are refused).
  GgufBuilder& add_tensor(const std::string& name, const std::vector<int64_t>& shape, ggml_type type,
                          const std::vector<float>& values);
  // Integer tensors.
  GgufBuilder& add_tensor_i32(const std::string& name, const std::vector<int64_t>& shape,
                              const std::vector<int32_t>& values);
  // Raw data already in `type`'s layout; its size must be exactly what ggml expects for the shape.
  GgufBuilder& add_tensor_bytes(const std::string& name, const std::vector<int64_t>& shape, ggml_type type,
                                std::vector<uint8_t> data);

  size_t tensor_count() const;
  size_t kv_count() const;
  // What the file will hold, in order: the key names, and each tensor's name, shape (ggml order) and type.
  struct TensorShape {
    std::string name;
    std::vector<int64_t> shape;
    ggml_type type;
  };
  std::vector<std::string> key_names() const;
  std::vector<TensorShape> tensor_shapes() const;

  // The whole file as ggml writes it.
  std::vector<uint8_t> bytes() const;
  // The file with one defect (std::logic_error when the builder lacks what the defect needs).
  std::vector<uint8_t> bytes_with_defect(GgufDefect defect) const;

  // Writers; they throw std::runtime_error when the file cannot be written.
  void write(const std::filesystem::path& path) const;
  void write_with_defect(const std::filesystem::path& path, GgufDefect defect) const;
  // Only the first `keep_bytes` bytes of the valid file (all of it when it is shorter).
  void write_truncated(const std::filesystem::path& path, size_t keep_bytes) const;

 private:
  struct Tensor;
  GgufBuilder& add_checked(Tensor tensor);
  // Hands the file to `put` piece by piece, in order.
  void lay_out(const std::function<void(const uint8_t*, size_t)>& put) const;
  gguf_context* kv_;  // owned; holds only the key-value pairs
  std::vector<Tensor> tensors_;
};

// Deterministic pseudo-random floats, uniform in [-scale, scale]; the same seed gives the same values on
// every machine, so a test's model is reproducible.
std::vector<float> random_floats(size_t count, uint64_t seed, float scale = 1.0f);

// Writes bytes to a file; throws std::runtime_error on failure.
void write_file_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace vory::testing
