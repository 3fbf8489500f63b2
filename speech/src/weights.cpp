#include "weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core.h"
#include "ggml-cpu.h"
#include "model.h"
#include "model.h"

namespace transcribe {
namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File open_read(const char* path) { return File(std::fopen(path, "rb"), &std::fclose); }

std::string sys_error(const char* step) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: error %lu", step, static_cast<unsigned long>(errno));
  return buf;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

struct MapStats {
  uint64_t mapped_count = 0;
  uint64_t mapped_bytes = 0;
  uint64_t converted = 0;
  uint64_t misaligned = 0;
};

// Tries to serve tensors straight from the mapped file. Returns a status; `reason` says why not all.
transcribe_status mapping_attempt(const LoadContext& lc, const gguf_context* g, ggml_context* weights,
                                  ggml_backend_dev_t dev, const char* label, WeightStore& store, MapStats& stats,
                                  const char*& reason) {
  std::string error;
  if (!weights_map_file(store, lc.path.c_str(), error)) {
    log_printf(kLogWarn, "%s: cannot memory-map %s (%s); copying weights instead", label, lc.path.c_str(),
               error.c_str());
    reason = "memory mapping failed";
    return TRANSCRIBE_OK;
  }
  const uint64_t size = store.view_size;
  const uint64_t base = gguf_get_data_offset(g);
  if (size < base) {
    weights_unmap(store);
    reason = "no tensor is stored as-is in the file";
    return TRANSCRIBE_OK;
  }
  std::vector<std::pair<ggml_tensor*, char*>> pairs;
  size_t largest = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    if (t->data != nullptr || t->buffer != nullptr || t->view_src != nullptr) continue;
    const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
    if (id < 0) continue;
    const size_t n = ggml_nbytes(t);
    if (gguf_get_tensor_type(g, id) != t->type || gguf_get_tensor_size(g, id) != n || !ggml_is_contiguous(t)) {
      ++stats.converted;
      continue;
    }
    const uint64_t o = gguf_get_tensor_offset(g, id);
    if (o <= size - base && n <= size - base - o) {
      pairs.emplace_back(t, static_cast<char*>(store.view) + base + o);
      if (n > largest) largest = n;
    }
  }
  if (pairs.empty()) {
    weights_unmap(store);
    reason = "no tensor is stored as-is in the file";
    return TRANSCRIBE_OK;
  }
  ggml_backend_buffer_t buf = ggml_backend_dev_buffer_from_host_ptr(dev, store.view, size, largest);
  if (buf == nullptr) {
    log_printf(kLogWarn, "%s: %s cannot wrap the memory-mapped file; copying weights instead", label,
               ggml_backend_dev_name(dev));
    weights_unmap(store);
    reason = "device could not wrap the mapping";
    return TRANSCRIBE_OK;
  }
  const size_t align = ggml_backend_buffer_get_alignment(buf);
  for (auto& [t, addr] : pairs) {
    if (align > 1 && reinterpret_cast<uintptr_t>(addr) % align != 0) {
      ++stats.misaligned;
      continue;
    }
    if (ggml_backend_buffer_get_alloc_size(buf, t) != ggml_nbytes(t)) {
      ++stats.converted;
      continue;
    }
    if (ggml_backend_tensor_alloc(buf, t, addr) != GGML_STATUS_SUCCESS) {
      log_printf(kLogError, "%s: %s rejected memory-mapped tensor \"%s\"", label, ggml_backend_dev_name(dev),
                 ggml_get_name(t));
      store.mapped = buf;
      return TRANSCRIBE_ERR_BACKEND;
    }
    ++stats.mapped_count;
    stats.mapped_bytes += ggml_nbytes(t);
  }
  if (stats.mapped_count > 0) {
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    store.mapped = buf;
    return TRANSCRIBE_OK;
  }
  teardown_buffer_free(buf);
  weights_unmap(store);
  reason = stats.misaligned > 0 ? "tensors misaligned in the file" : "no tensor is stored as-is in the file";
  return TRANSCRIBE_OK;
}

// Decoding streams every weight once per token; with 2 MiB pages the walk over hundreds of megabytes misses
// the address-translation cache far less often. Asked before the weights are written, so their pages are
// taken huge from the start; the kernel may refuse, which costs nothing.
void advise_huge_pages(ggml_backend_buffer_t buf) {
  if (buf == nullptr || !ggml_backend_buffer_is_host(buf) || env_flag("TRANSCRIBE_NO_HUGE_PAGES")) return;
  const auto base = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(buf));
  const uintptr_t end = base + ggml_backend_buffer_get_size(buf);
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t first = (base + kHuge - 1) / kHuge * kHuge;
  const uintptr_t last = end / kHuge * kHuge;
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

WeightStore::~WeightStore() { weights_free(*this); }

bool weights_map_file(WeightStore& store, const char* path, std::string& error) {
  weights_unmap(store);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = sys_error("open failed");
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = sys_error("fstat failed");
    ::close(fd);
    return false;
  }
  if (st.st_size <= 0) {
    error = "empty file";
    ::close(fd);
    return false;
  }
  void* view = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    error = sys_error("mmap failed");
    ::close(fd);
    return false;
  }
  ::close(fd);  // the mapping stays valid
  store.view = view;
  store.view_size = static_cast<uint64_t>(st.st_size);
  // Page the whole file in now rather than on first use during compute.
  (void)::madvise(view, static_cast<size_t>(st.st_size), MADV_WILLNEED);
  return true;
}

void weights_unmap(WeightStore& store) {
  if (store.view != nullptr) ::munmap(store.view, static_cast<size_t>(store.view_size));
  store.view = nullptr;
  store.view_size = 0;
}

void weights_free(WeightStore& store) {
  teardown_buffer_free(store.mapped);
  store.mapped = nullptr;
  teardown_buffer_free(store.copy);
  store.copy = nullptr;
  weights_unmap(store);
}

bool weights_buffer_owns(const WeightStore& store, const ggml_tensor* t) {
  return t != nullptr && store.mapped != nullptr && t->buffer == store.mapped;
}

void weights_populate(const WeightStore& store) {
  if (store.view == nullptr || store.view_size == 0) return;
#ifdef MADV_POPULATE_READ
  if (::madvise(store.view, static_cast<size_t>(store.view_size), MADV_POPULATE_READ) == 0) return;
#endif
  // Kernels before 5.14: one read per page.
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const auto* p = static_cast<const volatile unsigned char*>(store.view);
  unsigned char sink = 0;
  for (size_t off = 0; off < store.view_size; off += page) sink = static_cast<unsigned char>(sink ^ p[off]);
  (void)sink;
}

transcribe_status weights_alloc_buffers(ggml_context* weights, const BackendSet& set, const char* label,
                                        WeightStore& store) {
  ggml_tensor* first = nullptr;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    if (t->data == nullptr && t->view_src == nullptr) {
      first = t;
      break;
    }
  }
  if (first == nullptr) return TRANSCRIBE_OK;
  if (store.copy != nullptr || set.primary == nullptr) {
    log_printf(kLogError, "%s: weight storage already allocated or no primary backend", label);
    return TRANSCRIBE_ERR_BACKEND;
  }
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(weights, set.primary);
  if (buf == nullptr) {
    log_printf(kLogError, "%s: ggml_backend_alloc_ctx_tensors failed", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  advise_huge_pages(buf);
  store.copy = buf;
  return TRANSCRIBE_OK;
}

transcribe_status weights_alloc_mapped(const LoadContext& lc, const gguf_context* g, ggml_context* weights,
                                       const BackendSet& set, const transcribe_model_params* params, const char* label,
                                       WeightStore& store) {
  if (set.primary == nullptr || g == nullptr || weights == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  ggml_backend_dev_t dev = ggml_backend_get_device(set.primary);
  const char* reason = nullptr;
  MapStats stats;
  if ((params != nullptr && params->no_mmap != 0) || env_flag("TRANSCRIBE_NO_MMAP")) {
    reason = "memory mapping disabled";
  } else {
    bool can_wrap = false;
    if (dev != nullptr) {
      ggml_backend_dev_props props{};
      ggml_backend_dev_get_props(dev, &props);
      can_wrap = props.caps.buffer_from_host_ptr && props.caps.mmap_support;
      if (set.primary_kind == kDeviceMetal && metal_lacks_simdgroup_mm(ggml_backend_dev_name(dev))) can_wrap = false;
    }
    if (!can_wrap) {
      reason = "device keeps weights in its own memory";
    } else {
      const transcribe_status st = mapping_attempt(lc, g, weights, dev, label, store, stats, reason);
      if (st != TRANSCRIBE_OK) return st;
    }
  }
  if (transcribe_status st = weights_alloc_buffers(weights, set, label, store); st != TRANSCRIBE_OK) return st;

  uint64_t copied_bytes = 0;
  size_t copied = 0;
  if (store.copy != nullptr) {
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
      if (t->buffer == store.copy) {
        copied_bytes += ggml_nbytes(t);
        ++copied;
      }
    }
  }
  if (stats.mapped_count == 0) {
    log_printf(kLogInfo, "%s: weights copied: %.1f MiB in %s (%s)", label, mib(copied_bytes),
               store.copy != nullptr ? ggml_backend_buffer_name(store.copy) : "-",
               reason != nullptr ? reason : "no tensor is stored as-is in the file");
  } else if (copied == 0) {
    log_printf(kLogInfo, "%s: weights memory-mapped: %.1f MiB in %s", label, mib(stats.mapped_bytes),
               ggml_backend_buffer_name(store.mapped));
  } else {
    char detail[96];
    if (stats.converted > 0 && stats.misaligned > 0) {
      std::snprintf(detail, sizeof detail, "%zu converted at load, %zu misaligned in the file",
                    static_cast<size_t>(stats.converted), static_cast<size_t>(stats.misaligned));
    } else if (stats.converted == 0 && stats.misaligned > 0) {
      std::snprintf(detail, sizeof detail, "misaligned in the file");
    } else {
      std::snprintf(detail, sizeof detail, "converted at load");
    }
    log_printf(kLogInfo, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)", label,
               mib(stats.mapped_bytes), ggml_backend_buffer_name(store.mapped), copied, mib(copied_bytes), detail);
  }
  return TRANSCRIBE_OK;
}

transcribe_status weights_read_copy(const LoadContext& lc, const gguf_context* g, ggml_context* weights,
                                    const char* label, const WeightStore* store) {
  File f = open_read(lc.path.c_str());
  if (!f) {
    log_printf(kLogError, "%s: failed to reopen %s for tensor data", label, lc.path.c_str());
    return TRANSCRIBE_ERR_GGUF;
  }
  std::vector<char> staging;
  const uint64_t base = gguf_get_data_offset(g);
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    if (store != nullptr && store->mapped != nullptr && t->buffer == store->mapped) continue;
    if (t->view_src != nullptr) continue;
    const char* name = ggml_get_name(t);
    const int64_t id = gguf_find_tensor(g, name);
    if (id < 0) {
      log_printf(kLogError, "%s: tensor \"%s\" not in gguf data", label, name);
      return TRANSCRIBE_ERR_GGUF;
    }
    const size_t n = ggml_nbytes(t);
    const uint64_t offset = base + gguf_get_tensor_offset(g, id);
    if (offset > static_cast<uint64_t>(INT64_MAX) || fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
      log_printf(kLogError, "%s: seek failed for tensor \"%s\"", label, name);
      return TRANSCRIBE_ERR_GGUF;
    }
    if (t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer)) {
      if (std::fread(t->data, 1, n, f.get()) != n) {
        log_printf(kLogError, "%s: short read for tensor \"%s\" (%zu bytes)", label, name, n);
        return TRANSCRIBE_ERR_GGUF;
      }
      continue;
    }
    const size_t chunk = n < kWeightStagingBytes ? n : kWeightStagingBytes;
    if (staging.size() < chunk) staging.resize(chunk);
    for (size_t done = 0; done < n;) {
      const size_t k = (n - done) < chunk ? (n - done) : chunk;
      if (std::fread(staging.data(), 1, k, f.get()) != k) {
        log_printf(kLogError, "%s: short read for tensor \"%s\" (%zu bytes)", label, name, n);
        return TRANSCRIBE_ERR_GGUF;
      }
      ggml_backend_tensor_set(t, staging.data(), done, k);
      done += k;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status weights_load_tensors(const LoadContext& lc, const gguf_context* g, ggml_context* weights,
                                       const BackendSet& set, const transcribe_model_params* params, const char* label,
                                       WeightStore& store) {
  transcribe_status st = weights_alloc_mapped(lc, g, weights, set, params, label, store);
  if (st != TRANSCRIBE_OK) return st;
  return weights_read_copy(lc, g, weights, label, &store);
}

transcribe_status weights_promote_conv_pw_f32(const BackendSet& set,
                                              const std::vector<std::pair<ggml_tensor**, ggml_tensor*>>& list,
                                              const char* label, ggml_context** ctx_out,
                                              ggml_backend_buffer_t* buf_out) {
  if (set.primary_kind != kDeviceCpu || set.primary == nullptr || list.empty()) return TRANSCRIBE_OK;
  ggml_init_params ip{};
  ip.mem_size = list.size() * ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<ggml_tensor*> made;
  for (const auto& entry : list) {
    ggml_tensor* src = entry.second;
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(src), src->ne);
    if (t == nullptr) {
      ggml_free(ctx);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_set_name(t, ggml_get_name(src));
    made.push_back(t);
  }
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, set.primary);
  if (buf == nullptr) {
    log_printf(kLogError, "%s: conv_pw f32 promotion buffer alloc failed", label);
    ggml_free(ctx);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  // Straight from the mapped file into the new buffer where both are host memory, through the CPU backend's
  // vector conversion (the same values as ggml's scalar row conversion, several times faster): a model's
  // point-wise kernels are hundreds of megabytes, and two staging copies and a scalar loop made them most of
  // the load's CPU time.
  std::vector<ggml_fp16_t> raw;
  std::vector<float> values;
  for (size_t i = 0; i < list.size(); ++i) {
    ggml_tensor* src = list[i].second;
    const int64_t n = ggml_nelements(src);
    const ggml_fp16_t* from = nullptr;
    if (src->buffer != nullptr && ggml_backend_buffer_is_host(src->buffer) && ggml_is_contiguous(src)) {
      from = static_cast<const ggml_fp16_t*>(src->data);
    } else {
      raw.resize(static_cast<size_t>(n));
      ggml_backend_tensor_get(src, raw.data(), 0, ggml_nbytes(src));
      from = raw.data();
    }
    if (ggml_backend_buffer_is_host(buf)) {
      ggml_cpu_fp16_to_fp32(from, static_cast<float*>(made[i]->data), n);
    } else {
      values.resize(static_cast<size_t>(n));
      ggml_cpu_fp16_to_fp32(from, values.data(), n);
      ggml_backend_tensor_set(made[i], values.data(), 0, values.size() * sizeof(float));
    }
    *list[i].first = made[i];
  }
  *ctx_out = ctx;
  *buf_out = buf;
  log_printf(kLogInfo, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", label, list.size());
  return TRANSCRIBE_OK;
}

int weights_read_f32_file(const gguf_context* g, const char* path, const char* name, size_t expected, const char* label,
                          std::vector<float>& out) {
  out.clear();
  const int64_t id = gguf_find_tensor(g, name);
  if (id < 0) return kReadF32Absent;
  const int type = gguf_get_tensor_type(g, id);
  if (type != GGML_TYPE_F32) {
    log_printf(kLogError, "%s: tensor \"%s\" has type %d, expected F32 (%d)", label, name, type, GGML_TYPE_F32);
    return kReadF32WrongType;
  }
  const size_t size = gguf_get_tensor_size(g, id);
  if (size == 0 || size % sizeof(float) != 0) {
    log_printf(kLogError, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", label, name, size, sizeof(float));
    return kReadF32WrongSize;
  }
  if (expected != 0 && size / sizeof(float) != expected) {
    log_printf(kLogError, "%s: tensor \"%s\" has %zu elements, expected %zu", label, name, size / sizeof(float),
               expected);
    return kReadF32WrongSize;
  }
  File f = open_read(path);
  if (!f) {
    log_printf(kLogError, "%s: failed to open %s for tensor \"%s\"", label, path, name);
    return kReadF32Io;
  }
  const uint64_t offset = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id);
  if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    log_printf(kLogError, "%s: seek failed for tensor \"%s\"", label, name);
    return kReadF32Io;
  }
  out.resize(size / sizeof(float));
  const size_t got = std::fread(out.data(), 1, size, f.get());
  if (got != size) {
    log_printf(kLogError, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", label, name, got, size);
    out.clear();
    return kReadF32Io;
  }
  return kReadF32Ok;
}

const std::vector<ggml_type>& weights_matrix_types() {
  static const std::vector<ggml_type> types{GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                            GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                            GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
  return types;
}

ModelWeights::~ModelWeights() {
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  weights_free(store);
  backends.release();
}

transcribe_status model_weights_load(const LoadContext& lc, const transcribe_model_params& params, const char* label,
                                     transcribe_model& model, ModelWeights& w,
                                     const std::function<transcribe_status()>& bind) {
  return model_load_tensors(lc, params, label, model, &w.ctx, w.backends, bind, [&](const gguf_context* data) {
    return weights_load_tensors(lc, data, w.ctx, w.backends, &params, label, w.store);
  });
}

BatchNormFold::BatchNormFold(int64_t channels)
    : n_(static_cast<size_t>(channels)), w_(n_), b_(n_), mean_(n_), var_(n_), scale_(n_), shift_(n_) {}

void BatchNormFold::operator()(const ggml_tensor* w, const ggml_tensor* b, const ggml_tensor* mean,
                               const ggml_tensor* var, ggml_tensor* scale, ggml_tensor* shift) {
  ggml_backend_tensor_get(w, w_.data(), 0, n_ * sizeof(float));
  ggml_backend_tensor_get(b, b_.data(), 0, n_ * sizeof(float));
  ggml_backend_tensor_get(mean, mean_.data(), 0, n_ * sizeof(float));
  ggml_backend_tensor_get(var, var_.data(), 0, n_ * sizeof(float));
  for (size_t c = 0; c < n_; ++c) {
    scale_[c] = w_[c] / std::sqrt(var_[c] + 1e-5f);
    shift_[c] = b_[c] - mean_[c] * scale_[c];
  }
  ggml_backend_tensor_set(scale, scale_.data(), 0, n_ * sizeof(float));
  ggml_backend_tensor_set(shift, shift_.data(), 0, n_ * sizeof(float));
}

}  // namespace transcribe
