#include "vory/testing/gguf_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace vory::testing {

struct GgufBuilder::Tensor {
  std::string name;
  std::vector<int64_t> shape;
  ggml_type type;
  std::vector<uint8_t> data;
};

namespace {

struct GgufDeleter {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
struct GgmlDeleter {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;
using GgmlPtr = std::unique_ptr<ggml_context, GgmlDeleter>;

int64_t element_count(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

void check_shape(const std::string& name, const std::vector<int64_t>& shape) {
  if (shape.empty() || shape.size() > GGML_MAX_DIMS) {
    throw std::invalid_argument("tensor " + name + ": shape needs 1 to 4 dimensions");
  }
  for (int64_t d : shape) {
    if (d < 1) throw std::invalid_argument("tensor " + name + ": every dimension must be at least 1");
  }
}

size_t expected_bytes(ggml_type type, const std::vector<int64_t>& shape) {
  const int64_t rows = element_count(shape) / shape[0];
  return ggml_row_size(type, shape[0]) * static_cast<size_t>(rows);
}

void check_type(const std::string& name, ggml_type type) {
  if (type < 0 || type >= GGML_TYPE_COUNT || ggml_type_size(type) == 0) {
    throw std::invalid_argument("tensor " + name + ": not a usable ggml type");
  }
}

// Byte positions inside a valid file, found by walking what ggml wrote. Only used on our own output,
// so the walk trusts the data.
struct Layout {
  struct Kv {
    size_t begin, type_pos, end;
  };
  struct TensorInfo {
    size_t begin, ne0_pos, last_dim_pos, type_pos, offset_pos, end;
  };
  std::vector<Kv> kvs;
  std::vector<TensorInfo> tensors;
  size_t infos_end = 0;
  size_t data_begin = 0;
};

class Cursor {
 public:
  Cursor(const std::vector<uint8_t>& b, size_t pos) : b_(b), pos_(pos) {}
  template <typename T>
  T read() {
    T v;
    std::memcpy(&v, b_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  void skip(size_t n) { pos_ += n; }
  void skip_string() { skip(read<uint64_t>()); }
  size_t pos() const { return pos_; }

 private:
  const std::vector<uint8_t>& b_;
  size_t pos_;
};

size_t scalar_size(int32_t type) {
  switch (type) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_BOOL:
      return 1;
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16:
      return 2;
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_FLOAT32:
      return 4;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT64:
      return 8;
    default:
      throw std::logic_error("gguf layout: unexpected value type");
  }
}

void skip_value(Cursor& c, int32_t type) {
  if (type == GGUF_TYPE_STRING) {
    c.skip_string();
  } else {
    c.skip(scalar_size(type));
  }
}

Layout find_layout(const std::vector<uint8_t>& b, size_t alignment) {
  Layout l;
  Cursor c(b, 8);
  const auto n_tensors = c.read<int64_t>();
  const auto n_kv = c.read<int64_t>();
  for (int64_t i = 0; i < n_kv; ++i) {
    Layout::Kv kv{};
    kv.begin = c.pos();
    c.skip_string();
    kv.type_pos = c.pos();
    const auto type = c.read<int32_t>();
    if (type == GGUF_TYPE_ARRAY) {
      const auto elem = c.read<int32_t>();
      const auto n = c.read<uint64_t>();
      for (uint64_t k = 0; k < n; ++k) skip_value(c, elem);
    } else {
      skip_value(c, type);
    }
    kv.end = c.pos();
    l.kvs.push_back(kv);
  }
  for (int64_t i = 0; i < n_tensors; ++i) {
    Layout::TensorInfo t{};
    t.begin = c.pos();
    c.skip_string();
    const auto n_dims = c.read<uint32_t>();
    t.ne0_pos = c.pos();
    t.last_dim_pos = c.pos() + 8 * (n_dims - 1);
    c.skip(8 * n_dims);
    t.type_pos = c.pos();
    c.skip(4);
    t.offset_pos = c.pos();
    c.skip(8);
    t.end = c.pos();
    l.tensors.push_back(t);
  }
  l.infos_end = c.pos();
  l.data_begin = n_tensors > 0 ? GGML_PAD(l.infos_end, alignment) : l.infos_end;
  return l;
}

template <typename T>
void put(std::vector<uint8_t>& b, size_t pos, T v) {
  std::memcpy(b.data() + pos, &v, sizeof v);
}
template <typename T>
T get(const std::vector<uint8_t>& b, size_t pos) {
  T v;
  std::memcpy(&v, b.data() + pos, sizeof v);
  return v;
}

// Inserts a copy of bytes [begin, end) right after `end`, bumps the count at `count_pos`, and re-pads the
// data section so its tensors stay where the descriptions say.
std::vector<uint8_t> duplicate_entry(const std::vector<uint8_t>& b, const Layout& l, size_t alignment, size_t begin,
                                     size_t end, size_t count_pos) {
  std::vector<uint8_t> out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(end));
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(begin), b.begin() + static_cast<std::ptrdiff_t>(end));
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(end),
             b.begin() + static_cast<std::ptrdiff_t>(l.infos_end));
  put<int64_t>(out, count_pos, get<int64_t>(out, count_pos) + 1);
  if (!l.tensors.empty()) {
    out.resize(GGML_PAD(out.size(), alignment), 0);
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(l.data_begin), b.end());
  }
  return out;
}

// The bad type values below must stay past the last real type.
static_assert(GGUF_TYPE_COUNT <= 15);
static_assert(GGML_TYPE_COUNT <= 63);

void require(bool ok, GgufDefect defect, const char* what) {
  if (!ok) throw std::logic_error(std::string("gguf defect ") + to_string(defect) + " needs " + what);
}

}  // namespace

const char* to_string(GgufDefect defect) {
  switch (defect) {
    case GgufDefect::BadMagic:
      return "BadMagic";
    case GgufDefect::UnsupportedVersion:
      return "UnsupportedVersion";
    case GgufDefect::HugeTensorCount:
      return "HugeTensorCount";
    case GgufDefect::HugeKvCount:
      return "HugeKvCount";
    case GgufDefect::KeyLengthOverflow:
      return "KeyLengthOverflow";
    case GgufDefect::BadKvType:
      return "BadKvType";
    case GgufDefect::DuplicateKey:
      return "DuplicateKey";
    case GgufDefect::BadTensorType:
      return "BadTensorType";
    case GgufDefect::NegativeDimension:
      return "NegativeDimension";
    case GgufDefect::MisalignedTensorOffset:
      return "MisalignedTensorOffset";
    case GgufDefect::TensorDataPastEnd:
      return "TensorDataPastEnd";
    case GgufDefect::DuplicateTensorName:
      return "DuplicateTensorName";
    case GgufDefect::TruncatedHeader:
      return "TruncatedHeader";
    case GgufDefect::TruncatedMetadata:
      return "TruncatedMetadata";
    case GgufDefect::TruncatedTensorData:
      return "TruncatedTensorData";
  }
  return "unknown";
}

const std::vector<GgufDefect>& all_gguf_defects() {
  static const std::vector<GgufDefect> kAll = {
      GgufDefect::BadMagic,
      GgufDefect::UnsupportedVersion,
      GgufDefect::HugeTensorCount,
      GgufDefect::HugeKvCount,
      GgufDefect::KeyLengthOverflow,
      GgufDefect::BadKvType,
      GgufDefect::DuplicateKey,
      GgufDefect::BadTensorType,
      GgufDefect::NegativeDimension,
      GgufDefect::MisalignedTensorOffset,
      GgufDefect::TensorDataPastEnd,
      GgufDefect::DuplicateTensorName,
      GgufDefect::TruncatedHeader,
      GgufDefect::TruncatedMetadata,
      GgufDefect::TruncatedTensorData,
  };
  return kAll;
}

GgufBuilder::GgufBuilder() : kv_(gguf_init_empty()) {
  if (kv_ == nullptr) throw std::runtime_error("gguf_init_empty failed");
}

GgufBuilder::~GgufBuilder() {
  if (kv_ != nullptr) gguf_free(kv_);
}

GgufBuilder::GgufBuilder(GgufBuilder&& other) noexcept
    : kv_(std::exchange(other.kv_, nullptr)), tensors_(std::move(other.tensors_)) {}

GgufBuilder& GgufBuilder::operator=(GgufBuilder&& other) noexcept {
  if (this != &other) {
    if (kv_ != nullptr) gguf_free(kv_);
    kv_ = std::exchange(other.kv_, nullptr);
    tensors_ = std::move(other.tensors_);
  }
  return *this;
}

namespace {
// ggml aborts the process on a misused alignment key; a test should get an exception instead.
void check_not_alignment(const std::string& key) {
  if (key == GGUF_KEY_GENERAL_ALIGNMENT) {
    throw std::invalid_argument(GGUF_KEY_GENERAL_ALIGNMENT " must be a u32 power of two");
  }
}
}  // namespace

GgufBuilder& GgufBuilder::set_string(const std::string& key, std::string_view value) {
  check_not_alignment(key);
  gguf_set_val_str(kv_, key.c_str(), std::string(value).c_str());
  return *this;
}
GgufBuilder& GgufBuilder::set_u8(const std::string& key, uint8_t value) {
  check_not_alignment(key);
  gguf_set_val_u8(kv_, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_i8(const std::string& key, int8_t value) {
  check_not_alignment(key);
  gguf_set_val_i8(kv_, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_u16(const std::string& key, uint16_t value) {
  check_not_alignment(key);
  gguf_set_val_u16(kv_, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_i16(const std::string& key, int16_t value) {
  check_not_alignment(key);
  gguf_set_val_i16(kv_, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_u32(const std::string& key, uint32_t value) {
  if (key == GGUF_KEY_GENERAL_ALIGNMENT && (value == 0 || (value & (value - 1)) != 0)) {
    throw std::invalid_argument(GGUF_KEY_GENERAL_ALIGNMENT " must be a power of two");
  }
  gguf_set_val_u32(kv_, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_i32(const std::string& key, int32_t value) {
  check_not_alignment(key);
  gguf_set_val_i32(kv_, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_u64(const std::string& key, uint64_t value) {
  check_not_alignment(key);
  gguf_set_val_u64(kv_, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_i64(const std::string& key, int64_t value) {
  check_not_alignment(key);
  gguf_set_val_i64(kv_, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_f32(const std::string& key, float value) {
  check_not_alignment(key);
  gguf_set_val_f32(kv_, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_f64(const std::string& key, double value) {
  check_not_alignment(key);
  gguf_set_val_f64(kv_, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_bool(const std::string& key, bool value) {
  check_not_alignment(key);
  gguf_set_val_bool(kv_, key.c_str(), value);
  return *this;
}

GgufBuilder& GgufBuilder::set_array_string(const std::string& key, const std::vector<std::string>& values) {
  check_not_alignment(key);
  std::vector<const char*> ptrs;
  ptrs.reserve(values.size());
  for (const auto& v : values) ptrs.push_back(v.c_str());
  gguf_set_arr_str(kv_, key.c_str(), ptrs.data(), ptrs.size());
  return *this;
}

namespace {
template <typename T>
void set_array(gguf_context* ctx, const std::string& key, gguf_type type, const std::vector<T>& values) {
  check_not_alignment(key);
  gguf_set_arr_data(ctx, key.c_str(), type, values.data(), values.size());
}
}  // namespace

GgufBuilder& GgufBuilder::set_array_u8(const std::string& key, const std::vector<uint8_t>& v) {
  set_array(kv_, key, GGUF_TYPE_UINT8, v);
  return *this;
}
GgufBuilder& GgufBuilder::set_array_i8(const std::string& key, const std::vector<int8_t>& v) {
  set_array(kv_, key, GGUF_TYPE_INT8, v);
  return *this;
}
GgufBuilder& GgufBuilder::set_array_u16(const std::string& key, const std::vector<uint16_t>& v) {
  set_array(kv_, key, GGUF_TYPE_UINT16, v);
  return *this;
}
GgufBuilder& GgufBuilder::set_array_i16(const std::string& key, const std::vector<int16_t>& v) {
  set_array(kv_, key, GGUF_TYPE_INT16, v);
  return *this;
}
GgufBuilder& GgufBuilder::set_array_u32(const std::string& key, const std::vector<uint32_t>& v) {
  set_array(kv_, key, GGUF_TYPE_UINT32, v);
  return *this;
}
GgufBuilder& GgufBuilder::set_array_i32(const std::string& key, const std::vector<int32_t>& v) {
  set_array(kv_, key, GGUF_TYPE_INT32, v);
  return *this;
}
GgufBuilder& GgufBuilder::set_array_u64(const std::string& key, const std::vector<uint64_t>& v) {
  set_array(kv_, key, GGUF_TYPE_UINT64, v);
  return *this;
}
GgufBuilder& GgufBuilder::set_array_i64(const std::string& key, const std::vector<int64_t>& v) {
  set_array(kv_, key, GGUF_TYPE_INT64, v);
  return *this;
}
GgufBuilder& GgufBuilder::set_array_f32(const std::string& key, const std::vector<float>& v) {
  set_array(kv_, key, GGUF_TYPE_FLOAT32, v);
  return *this;
}
GgufBuilder& GgufBuilder::set_array_f64(const std::string& key, const std::vector<double>& v) {
  set_array(kv_, key, GGUF_TYPE_FLOAT64, v);
  return *this;
}
GgufBuilder& GgufBuilder::set_array_bool(const std::string& key, const std::vector<bool>& v) {
  // std::vector<bool> is packed; GGUF stores one byte per value.
  std::vector<int8_t> bytes(v.begin(), v.end());
  set_array(kv_, key, GGUF_TYPE_BOOL, bytes);
  return *this;
}

bool GgufBuilder::remove_key(const std::string& key) { return gguf_remove_key(kv_, key.c_str()) >= 0; }

GgufBuilder& GgufBuilder::add_checked(Tensor tensor) {
  if (tensor.name.empty() || tensor.name.size() >= GGML_MAX_NAME) {
    throw std::invalid_argument("tensor name must have 1 to " + std::to_string(GGML_MAX_NAME - 1) +
                                " bytes: " + tensor.name);
  }
  for (const auto& t : tensors_) {
    if (t.name == tensor.name) throw std::invalid_argument("duplicate tensor name: " + tensor.name);
  }
  if (tensor.data.size() != expected_bytes(tensor.type, tensor.shape)) {
    throw std::invalid_argument("tensor " + tensor.name + ": data has " + std::to_string(tensor.data.size()) +
                                " bytes, the shape needs " + std::to_string(expected_bytes(tensor.type, tensor.shape)));
  }
  tensors_.push_back(std::move(tensor));
  return *this;
}

GgufBuilder& GgufBuilder::add_tensor(const std::string& name, const std::vector<int64_t>& shape, ggml_type type,
                                     const std::vector<float>& values) {
  check_shape(name, shape);
  check_type(name, type);
  const int64_t n = element_count(shape);
  if (static_cast<int64_t>(values.size()) != n) {
    throw std::invalid_argument("tensor " + name + ": " + std::to_string(values.size()) + " values for a shape of " +
                                std::to_string(n) + " elements");
  }
  const int64_t row = shape[0];
  const int64_t rows = n / row;
  std::vector<uint8_t> data;
  switch (type) {
    case GGML_TYPE_F32:
      data.resize(values.size() * sizeof(float));
      std::memcpy(data.data(), values.data(), data.size());
      break;
    case GGML_TYPE_F16:
      data.resize(values.size() * sizeof(ggml_fp16_t));
      ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(data.data()), n);
      break;
    case GGML_TYPE_BF16:
      data.resize(values.size() * sizeof(ggml_bf16_t));
      ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(data.data()), n);
      break;
    case GGML_TYPE_F64: {
      std::vector<double> d(values.begin(), values.end());
      data.resize(d.size() * sizeof(double));
      std::memcpy(data.data(), d.data(), data.size());
      break;
    }
    default: {
      if (!ggml_is_quantized(type)) {
        throw std::invalid_argument("tensor " + name + ": integer type " + ggml_type_name(type) +
                                    " cannot be made from floats");
      }
      if (ggml_quantize_requires_imatrix(type)) {
        throw std::invalid_argument("tensor " + name + ": " + ggml_type_name(type) + " needs an importance matrix");
      }
      if (row % ggml_blck_size(type) != 0) {
        throw std::invalid_argument("tensor " + name + ": row length " + std::to_string(row) +
                                    " is not a multiple of the " + ggml_type_name(type) + " block size " +
                                    std::to_string(ggml_blck_size(type)));
      }
      data.resize(expected_bytes(type, shape));
      ggml_quantize_chunk(type, values.data(), data.data(), 0, rows, row, nullptr);
      break;
    }
  }
  return add_checked(Tensor{name, shape, type, std::move(data)});
}

GgufBuilder& GgufBuilder::add_tensor_i32(const std::string& name, const std::vector<int64_t>& shape,
                                         const std::vector<int32_t>& values) {
  check_shape(name, shape);
  std::vector<uint8_t> data(values.size() * sizeof(int32_t));
  std::memcpy(data.data(), values.data(), data.size());
  return add_checked(Tensor{name, shape, GGML_TYPE_I32, std::move(data)});
}

GgufBuilder& GgufBuilder::add_tensor_bytes(const std::string& name, const std::vector<int64_t>& shape, ggml_type type,
                                           std::vector<uint8_t> data) {
  check_shape(name, shape);
  check_type(name, type);
  if (shape[0] % ggml_blck_size(type) != 0) {
    throw std::invalid_argument("tensor " + name + ": row length is not a multiple of the block size");
  }
  return add_checked(Tensor{name, shape, type, std::move(data)});
}

size_t GgufBuilder::tensor_count() const { return tensors_.size(); }
size_t GgufBuilder::kv_count() const { return static_cast<size_t>(gguf_get_n_kv(kv_)); }

std::vector<std::string> GgufBuilder::key_names() const {
  std::vector<std::string> out;
  for (int64_t i = 0; i < gguf_get_n_kv(kv_); ++i) out.emplace_back(gguf_get_key(kv_, i));
  return out;
}

std::vector<GgufBuilder::TensorShape> GgufBuilder::tensor_shapes() const {
  std::vector<TensorShape> out;
  for (const Tensor& t : tensors_) out.push_back({t.name, t.shape, t.type});
  return out;
}

void GgufBuilder::lay_out(const std::function<void(const uint8_t*, size_t)>& put) const {
  // Re-reading the key-value-only file gives a context whose alignment follows "general.alignment";
  // ggml's writer lays tensors out by that context field, which setting the key alone does not change.
  std::vector<uint8_t> head(gguf_get_meta_size(kv_));
  gguf_get_meta_data(kv_, head.data());
  GgufPtr ctx(gguf_init_from_buffer(head.data(), head.size(), gguf_init_params{true, nullptr}));
  if (!ctx) throw std::runtime_error("gguf: could not re-read the key-value section");

  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * (tensors_.size() + 1);
  params.mem_buffer = nullptr;
  params.no_alloc = true;
  GgmlPtr tctx(ggml_init(params));
  if (!tctx) throw std::runtime_error("ggml_init failed");
  for (const auto& t : tensors_) {
    ggml_tensor* tensor = ggml_new_tensor(tctx.get(), t.type, static_cast<int>(t.shape.size()), t.shape.data());
    ggml_set_name(tensor, t.name.c_str());
    tensor->data = const_cast<uint8_t*>(t.data.data());
    gguf_add_tensor(ctx.get(), tensor);
  }

  const size_t meta = gguf_get_meta_size(ctx.get());
  const size_t alignment = gguf_get_alignment(ctx.get());
  std::vector<uint8_t> out(meta);
  gguf_get_meta_data(ctx.get(), out.data());
  put(out.data(), out.size());
  const std::vector<uint8_t> zeros(alignment, 0);
  size_t at = meta;
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const size_t begin = meta + gguf_get_tensor_offset(ctx.get(), static_cast<int64_t>(i));
    for (; at < begin; at += std::min(alignment, begin - at)) put(zeros.data(), std::min(alignment, begin - at));
    put(tensors_[i].data.data(), tensors_[i].data.size());
    at += tensors_[i].data.size();
    const size_t end = GGML_PAD(at, alignment);
    if (end > at) put(zeros.data(), end - at);
    at = end;
  }
}

// A large model is laid out straight into its file or one buffer of its final size: growing a buffer of
// gigabytes would hold it two or three times over.
std::vector<uint8_t> GgufBuilder::bytes() const {
  size_t size = 0;
  lay_out([&](const uint8_t*, size_t n) { size += n; });
  std::vector<uint8_t> out;
  out.reserve(size);
  lay_out([&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

std::vector<uint8_t> GgufBuilder::bytes_with_defect(GgufDefect defect) const {
  std::vector<uint8_t> b = bytes();
  const size_t alignment = [&] {
    const int64_t id = gguf_find_key(kv_, GGUF_KEY_GENERAL_ALIGNMENT);
    return id < 0 ? size_t{GGUF_DEFAULT_ALIGNMENT} : size_t{gguf_get_val_u32(kv_, id)};
  }();
  const Layout l = find_layout(b, alignment);
  const bool has_kv = !l.kvs.empty();
  const bool has_tensor = !l.tensors.empty();
  switch (defect) {
    case GgufDefect::BadMagic:
      std::memcpy(b.data(), "FUGG", 4);
      break;
    case GgufDefect::UnsupportedVersion:
      put<uint32_t>(b, 4, GGUF_VERSION + 1);
      break;
    case GgufDefect::HugeTensorCount:
      put<int64_t>(b, 8, std::numeric_limits<int64_t>::max());
      break;
    case GgufDefect::HugeKvCount:
      put<int64_t>(b, 16, std::numeric_limits<int64_t>::max());
      break;
    case GgufDefect::KeyLengthOverflow:
      require(has_kv, defect, "a key");
      put<uint64_t>(b, l.kvs[0].begin, std::numeric_limits<uint64_t>::max() / 2);
      break;
    case GgufDefect::BadKvType:
      require(has_kv, defect, "a key");
      // Past the last GGUF type but inside the enum's value range, so a reader that loads it into the
      // enum before checking stays defined behaviour.
      put<int32_t>(b, l.kvs[0].type_pos, 15);
      break;
    case GgufDefect::DuplicateKey:
      require(has_kv, defect, "a key");
      return duplicate_entry(b, l, alignment, l.kvs[0].begin, l.kvs[0].end, 16);
    case GgufDefect::BadTensorType:
      require(has_tensor, defect, "a tensor");
      put<int32_t>(b, l.tensors[0].type_pos, 63);  // past GGML_TYPE_COUNT, inside the enum's range
      break;
    case GgufDefect::NegativeDimension:
      require(has_tensor, defect, "a tensor");
      put<int64_t>(b, l.tensors[0].ne0_pos, -1);
      break;
    case GgufDefect::MisalignedTensorOffset:
      require(has_tensor, defect, "a tensor");
      put<uint64_t>(b, l.tensors[0].offset_pos, get<uint64_t>(b, l.tensors[0].offset_pos) + 1);
      break;
    case GgufDefect::TensorDataPastEnd: {
      require(has_tensor, defect, "a tensor");
      const size_t pos = l.tensors.back().last_dim_pos;
      put<int64_t>(b, pos, get<int64_t>(b, pos) * 1024);
      break;
    }
    case GgufDefect::DuplicateTensorName:
      require(has_tensor, defect, "a tensor");
      return duplicate_entry(b, l, alignment, l.tensors[0].begin, l.tensors[0].end, 8);
    case GgufDefect::TruncatedHeader:
      b.resize(12);
      break;
    case GgufDefect::TruncatedMetadata:
      require(l.infos_end > 24, defect, "a key or a tensor");
      b.resize(24 + (l.infos_end - 24) / 2);
      break;
    case GgufDefect::TruncatedTensorData:
      require(b.size() > l.data_begin, defect, "a tensor with data");
      b.resize(l.data_begin + (b.size() - l.data_begin) / 2);
      break;
  }
  return b;
}

namespace {

// Writes `path` afresh from the pieces `lay` hands over, in order; a failed open or write throws.
void write_file_pieces(const std::filesystem::path& path,
                       const std::function<void(const std::function<void(const uint8_t*, size_t)>&)>& lay) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot open " + path.string() + " for writing");
  lay([&](const uint8_t* p, size_t n) { f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n)); });
  f.close();
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void write_file_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  write_file_pieces(path, [&](const auto& put) { put(bytes.data(), bytes.size()); });
}

void GgufBuilder::write(const std::filesystem::path& path) const {
  write_file_pieces(path, [&](const auto& put) { lay_out(put); });
}

void GgufBuilder::write_with_defect(const std::filesystem::path& path, GgufDefect defect) const {
  write_file_bytes(path, bytes_with_defect(defect));
}

void GgufBuilder::write_truncated(const std::filesystem::path& path, size_t keep_bytes) const {
  std::vector<uint8_t> b = bytes();
  if (keep_bytes < b.size()) b.resize(keep_bytes);
  write_file_bytes(path, b);
}

std::vector<float> random_floats(size_t count, uint64_t seed, float scale) {
  // splitmix64: tiny, and its output does not depend on the standard library's distributions.
  std::vector<float> out(count);
  uint64_t state = seed;
  for (auto& v : out) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const double unit = static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);  // [0, 1)
    v = static_cast<float>((unit * 2.0 - 1.0) * scale);
  }
  return out;
}

}  // namespace vory::testing
