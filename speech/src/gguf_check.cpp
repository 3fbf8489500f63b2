// A walk over a GGUF file's header before ggml parses it. ggml's reader stores a value type straight
// into its enum before checking the range, and its size guard lets the byte count of a tensor with huge
// dimensions overflow; both are undefined behaviour on hostile files. This walk refuses such files
// first, and also any count or length that cannot fit in what remains of the file.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "ggml.h"
#include "gguf.h"
#include "gguf_keys.h"

namespace transcribe {

namespace {

class Reader {
 public:
  explicit Reader(FILE* f) : f_(f) {
    if (std::fseek(f_, 0, SEEK_END) == 0) {
      const long end = std::ftell(f_);
      size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    std::fseek(f_, 0, SEEK_SET);
  }
  uint64_t remaining() const { return size_ - pos_; }
  uint64_t size() const { return size_; }
  template <typename T>
  bool read(T& v) {
    if (remaining() < sizeof(T) || std::fread(&v, sizeof(T), 1, f_) != 1) return false;
    pos_ += sizeof(T);
    return true;
  }
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    if (std::fseek(f_, static_cast<long>(n), SEEK_CUR) != 0) return false;
    pos_ += n;
    return true;
  }

 private:
  FILE* f_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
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
      return 0;
  }
}

bool skip_string(Reader& r) {
  uint64_t n = 0;
  return r.read(n) && r.skip(n);
}

}  // namespace

bool gguf_header_precheck(const char* path, std::string& error) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), &std::fclose);
  if (!f) {
    error = "cannot open the file";
    return false;
  }
  Reader r(f.get());
  uint32_t magic = 0, version = 0;
  int64_t n_tensors = 0, n_kv = 0;
  if (!r.read(magic) || !r.read(version) || !r.read(n_tensors) || !r.read(n_kv)) {
    error = "truncated header";
    return false;
  }
  if (magic != 0x46554747u) {  // "GGUF"
    error = "bad magic";
    return false;
  }
  if (version < 2 || version > GGUF_VERSION) {
    error = "unsupported version " + std::to_string(version);
    return false;
  }
  // Each key-value pair takes at least 12 bytes (key length and type), each tensor description 28.
  if (n_kv < 0 || static_cast<uint64_t>(n_kv) > r.remaining() / 12) {
    error = "key-value count " + std::to_string(n_kv) + " does not fit the file";
    return false;
  }
  if (n_tensors < 0 || static_cast<uint64_t>(n_tensors) > r.remaining() / 28) {
    error = "tensor count " + std::to_string(n_tensors) + " does not fit the file";
    return false;
  }
  for (int64_t i = 0; i < n_kv; ++i) {
    int32_t type = -1;
    if (!skip_string(r) || !r.read(type)) {
      error = "truncated key-value pair " + std::to_string(i);
      return false;
    }
    bool array = false;
    uint64_t count = 1;
    if (type == GGUF_TYPE_ARRAY) {
      array = true;
      if (!r.read(type) || !r.read(count)) {
        error = "truncated array header in key-value pair " + std::to_string(i);
        return false;
      }
    }
    if (type < 0 || type >= GGUF_TYPE_COUNT || type == GGUF_TYPE_ARRAY) {
      error = "key-value pair " + std::to_string(i) + " has invalid type " + std::to_string(type);
      return false;
    }
    if (type == GGUF_TYPE_STRING) {
      if (array && count > r.remaining() / 8) {
        error = "string array of key-value pair " + std::to_string(i) + " does not fit the file";
        return false;
      }
      for (uint64_t j = 0; j < count; ++j) {
        if (!skip_string(r)) {
          error = "truncated string in key-value pair " + std::to_string(i);
          return false;
        }
      }
    } else {
      const uint64_t es = scalar_size(type);
      if (count > r.remaining() / es || !r.skip(count * es)) {
        error = "value of key-value pair " + std::to_string(i) + " does not fit the file";
        return false;
      }
    }
  }
  for (int64_t i = 0; i < n_tensors; ++i) {
    uint32_t n_dims = 0;
    if (!skip_string(r) || !r.read(n_dims)) {
      error = "truncated tensor description " + std::to_string(i);
      return false;
    }
    if (n_dims > GGML_MAX_DIMS) {
      error = "tensor " + std::to_string(i) + " has " + std::to_string(n_dims) + " dimensions";
      return false;
    }
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (uint32_t j = 0; j < n_dims; ++j) {
      if (!r.read(ne[j])) {
        error = "truncated tensor description " + std::to_string(i);
        return false;
      }
      if (ne[j] < 0) {
        error = "tensor " + std::to_string(i) + " has a negative dimension";
        return false;
      }
    }
    int32_t type = -1;
    uint64_t offset = 0;
    if (!r.read(type) || !r.read(offset)) {
      error = "truncated tensor description " + std::to_string(i);
      return false;
    }
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) == 0) {
      error = "tensor " + std::to_string(i) + " has invalid type " + std::to_string(type);
      return false;
    }
    // The data of every tensor lies inside the file, so its byte count cannot exceed the file size;
    // checking that with overflow-safe products keeps ggml's own size arithmetic in range.
    const int64_t blck = ggml_blck_size(static_cast<ggml_type>(type));
    uint64_t bytes = ggml_type_size(static_cast<ggml_type>(type));
    bool fits = true;
    for (int j = 0; j < GGML_MAX_DIMS && fits; ++j) {
      // Blocks of the first dimension, rounded up without the overflow of ne + blck - 1.
      const uint64_t factor = static_cast<uint64_t>(j == 0 ? ne[0] / blck + (ne[0] % blck != 0) : ne[j]);
      if (factor != 0 && bytes > r.size() / factor)
        fits = false;
      else
        bytes *= factor;
    }
    if (!fits || bytes > r.size()) {
      error = "tensor " + std::to_string(i) + " is larger than the file";
      return false;
    }
  }
  return true;
}

}  // namespace transcribe
