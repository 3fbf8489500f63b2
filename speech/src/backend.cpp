#include "backend.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core.h"
#include "ggml.h"

namespace transcribe {
namespace {

struct NamedBit {
  const char* name;
  uint32_t bit;
};

constexpr NamedBit kEnvNames[] = {
    {"cpu", kBackendBitCpu},   {"metal", kBackendBitMetal}, {"vulkan", kBackendBitVulkan}, {"cuda", kBackendBitCuda},
    {"rocm", kBackendBitRocm}, {"other", kBackendBitOther}, {"all", kBackendBitsAll},
};

constexpr NamedBit kRegistryIds[] = {
    {"cpu", kBackendBitCpu},       {"blas", kBackendBitCpu},  {"zendnn", kBackendBitCpu}, {"metal", kBackendBitMetal},
    {"vulkan", kBackendBitVulkan}, {"cuda", kBackendBitCuda}, {"hip", kBackendBitRocm},
};

bool is_separator(char c) { return c == '\t' || c == ' ' || c == ','; }

// The device name of a Metal, fault-injection or log line; "?" when it has none.
const char* dev_name_or(ggml_backend_dev_t dev) {
  const char* n = dev != nullptr ? ggml_backend_dev_name(dev) : nullptr;
  return n != nullptr ? n : "?";
}

bool env_matches_device(const char* variable, const char* device_name) {
  const char* v = std::getenv(variable);
  if (v == nullptr || v[0] == '\0') return false;
  if (std::strcmp(v, "*") == 0) return true;
  return device_name != nullptr && std::strstr(device_name, v) != nullptr;
}

ggml_backend_t guarded_device_init(const char* label, ggml_backend_dev_t dev) {
  const char* name = dev_name_or(dev);
  try {
    if (env_matches_device("TRANSCRIBE_TEST_DEV_INIT_THROW", name)) {
      throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
    }
    return ggml_backend_dev_init(dev, nullptr);
  } catch (const std::exception& e) {
    log_printf(kLogWarn, "%s: device \"%s\" init threw: %s - skipping it", label, name, e.what());
  } catch (...) {
    log_printf(kLogWarn, "%s: device \"%s\" init threw an unknown exception - skipping it", label, name);
  }
  return nullptr;
}

// Candidates of a kind search: discrete GPUs in registry order, then integrated GPUs.
std::vector<ggml_backend_dev_t> gpu_candidates() {
  std::vector<ggml_backend_dev_t> out;
  for (auto wanted : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
    for (size_t i = 0; i < allowed_device_count(); ++i) {
      ggml_backend_dev_t d = allowed_device(i);
      if (ggml_backend_dev_type(d) == wanted) out.push_back(d);
    }
  }
  return out;
}

ggml_backend_t best_device(int wanted_kind, const char* label, int32_t& kind_out) {
  for (ggml_backend_dev_t dev : gpu_candidates()) {
    const DeviceKind kind = device_kind_of(dev);
    if (wanted_kind != kDeviceGpu && kind != wanted_kind) continue;
    ggml_backend_t backend = guarded_device_init(label, dev);
    if (backend == nullptr) continue;
    if (kind == kDeviceMetal && metal_lacks_simdgroup_mm(ggml_backend_dev_name(dev))) {
      if (wanted_kind == kDeviceGpu) {
        log_printf(kLogWarn, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", label,
                   dev_name_or(dev));
        teardown_backend_free(backend);
        continue;
      }
      log_printf(kLogWarn,
                 "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription "
                 "may be incorrect and very slow",
                 label, dev_name_or(dev));
    }
    log_printf(kLogInfo, "%s: using %s backend: %s", label, device_kind_name(kind), dev_name_or(dev));
    kind_out = kind;
    return backend;
  }
  return nullptr;
}

void collect_accelerators(const char* label, BackendSet& set) {
  for (size_t i = 0; i < allowed_device_count(); ++i) {
    ggml_backend_dev_t dev = allowed_device(i);
    if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    ggml_backend_t b = guarded_device_init(label, dev);
    if (b == nullptr) continue;
    log_printf(kLogInfo, "%s: using accel backend: %s", label, dev_name_or(dev));
    set.backends.push_back(b);
  }
}

ggml_backend_t init_cpu(const char* label) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (cpu == nullptr) log_printf(kLogError, "%s: failed to initialize CPU backend", label);
  return cpu;
}

void add_primary(BackendSet& set, ggml_backend_t b, int32_t kind) {
  set.primary = b;
  set.primary_kind = kind;
  set.backends.push_back(b);
}

// The scheduler's tail after a device primary: the accelerators, then the CPU; the CPU backend, or NULL
// when it cannot start.
ggml_backend_t accelerators_then_cpu(const char* label, BackendSet& set) {
  collect_accelerators(label, set);
  ggml_backend_t cpu = init_cpu(label);
  if (cpu != nullptr) set.backends.push_back(cpu);
  return cpu;
}

int requested_kind(int32_t request) {
  switch (request) {
    case TRANSCRIBE_BACKEND_CPU:
    case TRANSCRIBE_BACKEND_CPU_ACCEL:
      return kDeviceCpu;
    case TRANSCRIBE_BACKEND_METAL:
      return kDeviceMetal;
    case TRANSCRIBE_BACKEND_VULKAN:
      return kDeviceVulkan;
    case TRANSCRIBE_BACKEND_CUDA:
      return kDeviceCuda;
    case TRANSCRIBE_BACKEND_ROCM:
      return kDeviceRocm;
    default:
      return kDeviceUnknown;
  }
}

// Buffer sizes last logged per scheduler backend, under g_sizes_mutex. A comment, not an annotation: the
// library stands on its own, without the program's base and its annotated mutex.
std::mutex g_sizes_mutex;
std::map<ggml_backend_sched_t, std::vector<uint64_t>> g_sizes;

template <typename Fn>
void guarded_free(const char* fn_name, Fn&& fn) {
  try {
    fn();
    if (auto v = env_value("TRANSCRIBE_TEST_TEARDOWN_THROW")) {
      throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
    }
  } catch (const std::exception& e) {
    log_printf(kLogWarn, "%s threw during teardown (contained; resource may leak): %s", fn_name, e.what());
  } catch (...) {
    log_printf(kLogWarn, "%s threw an unknown exception during teardown (contained; resource may leak)", fn_name);
  }
}

}  // namespace

uint32_t backend_mask_parse(const char* text) {
  if (text == nullptr || text[0] == '\0') return kBackendBitsAll;
  uint32_t mask = 0;
  bool unknown = false;
  const char* p = text;
  while (*p != '\0') {
    while (*p != '\0' && is_separator(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && !is_separator(*p)) ++p;
    const size_t len = static_cast<size_t>(p - start);
    if (len == 0) continue;
    bool matched = false;
    for (const NamedBit& nb : kEnvNames) {
      if (std::strlen(nb.name) == len && strncasecmp(nb.name, start, len) == 0) {
        mask |= nb.bit;
        matched = true;
        break;
      }
    }
    if (!matched) unknown = true;
  }
  if (unknown) {
    char list[64];
    const uint32_t shown = mask | kBackendBitCpu;
    if (shown == kBackendBitsAll) {
      std::snprintf(list, sizeof list, "all");
    } else {
      list[0] = '\0';
      size_t used = 0;
      for (const NamedBit& nb : kEnvNames) {
        if (nb.bit == kBackendBitsAll || (shown & nb.bit) == 0) continue;
        const int w = std::snprintf(list + used, sizeof list - used, "%s%s", used == 0 ? "" : ",", nb.name);
        if (w > 0) used += static_cast<size_t>(w);
        if (used >= sizeof list) break;
      }
    }
    log_printf(kLogError,
               "TRANSCRIBE_BACKENDS='%s': unknown backend name(s) ignored; it now allows: %s (valid: cpu, metal, "
               "vulkan, cuda, rocm, other, all)",
               text, list);
  }
  return mask;
}

uint32_t backend_mask_from_env() {
  static const uint32_t mask = backend_mask_parse(std::getenv("TRANSCRIBE_BACKENDS"));
  return mask;
}

uint32_t allowed_backend_mask(uint32_t base) { return (base & backend_mask_from_env()) | kBackendBitCpu; }

uint32_t backend_identifier_bit(const char* identifier) {
  const char* id = identifier != nullptr ? identifier : "";
  for (const NamedBit& nb : kRegistryIds) {
    if (strcasecmp(nb.name, id) == 0) return nb.bit;
  }
  return kBackendBitOther;
}

bool backend_filter_allows(const char* identifier, uint32_t effective_mask) {
  const bool allowed = (backend_identifier_bit(identifier) & effective_mask) != 0;
  if (!allowed && log_has_callback()) {
    char line[160];
    std::snprintf(line, sizeof line, "backend '%s' not registered: excluded by allowed-backend mask",
                  identifier != nullptr ? identifier : "(null)");
    log_emit(kLogDebug, line);
  }
  return allowed;
}

bool backend_register_filter(const char* identifier) {
  return backend_filter_allows(identifier, allowed_backend_mask(kBackendBitsAll));
}

const char* backend_reg_identifier(ggml_backend_reg_t reg, char* buffer, size_t size) {
  const char* name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
  if (name == nullptr || size == 0) return nullptr;
  if (std::strcmp(name, "MTL") == 0 || strcasecmp(name, "Metal") == 0) name = "metal";
  if (strcasecmp(name, "ROCm") == 0 || strcasecmp(name, "HIP") == 0) name = "hip";
  size_t i = 0;
  for (; name[i] != '\0' && i + 1 < size; ++i) {
    const char c = name[i];
    buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  buffer[i] = '\0';
  return buffer;
}

namespace {
bool device_passes_filter(ggml_backend_dev_t dev) {
  char id[64];
  return backend_register_filter(backend_reg_identifier(ggml_backend_dev_backend_reg(dev), id, sizeof id));
}
}  // namespace

size_t allowed_device_count() {
  size_t n = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    if (device_passes_filter(ggml_backend_dev_get(i))) ++n;
  }
  return n;
}

ggml_backend_dev_t allowed_device(size_t index) {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t d = ggml_backend_dev_get(i);
    if (!device_passes_filter(d)) continue;
    if (index == 0) return d;
    --index;
  }
  return nullptr;
}

bool device_is_allowed_registered(ggml_backend_dev_t device) {
  if (device == nullptr) return false;
  for (size_t i = 0; i < allowed_device_count(); ++i) {
    if (allowed_device(i) == device) return true;
  }
  return false;
}

DeviceKind device_kind_of(ggml_backend_dev_t device) {
  if (device == nullptr) return kDeviceUnknown;
  const auto type = ggml_backend_dev_type(device);
  if (type == GGML_BACKEND_DEVICE_TYPE_CPU) return kDeviceCpu;
  if (type == GGML_BACKEND_DEVICE_TYPE_ACCEL) return kDeviceAccel;
  if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) return kDeviceUnknown;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
  const char* name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
  if (name == nullptr) return kDeviceGpu;
  struct Prefix {
    const char* text;
    DeviceKind kind;
  };
  constexpr Prefix prefixes[] = {{"MTL", kDeviceMetal}, {"Metal", kDeviceMetal}, {"Vulkan", kDeviceVulkan},
                                 {"CUDA", kDeviceCuda}, {"ROCm", kDeviceRocm},   {"SYCL", kDeviceSycl}};
  for (const Prefix& p : prefixes) {
    if (std::strncmp(name, p.text, std::strlen(p.text)) == 0) return p.kind;
  }
  return kDeviceGpu;
}

const char* device_kind_name(int kind) {
  constexpr const char* names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"};
  if (kind < 0 || kind > 8) return names[0];
  return names[kind];
}

bool metal_lacks_simdgroup_mm(const char* device_name) {
  return env_matches_device("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", device_name);
}

BackendSet::~BackendSet() { release(); }

void BackendSet::release() {
  for (auto it = backends.rbegin(); it != backends.rend(); ++it) teardown_backend_free(*it);
  backends.clear();
  primary = nullptr;
  primary_kind = 0;
}

transcribe_status backend_choose(int32_t request, ggml_backend_dev_t device, const char* label, BackendSet& set) {
  set.release();
  set.request = 0;
  if (request < 0 || request > 6) {
    log_printf(kLogError, "%s: invalid transcribe_backend_request value %d", label, request);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  set.request = request;

  if (device != nullptr) {
    if (!device_is_allowed_registered(device)) {
      log_printf(kLogError, "%s: device handle is not registered with this runtime", label);
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
      log_printf(kLogError, "%s: accelerator device %s cannot be a model primary", label, dev_name_or(device));
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const DeviceKind kind = device_kind_of(device);
    const int want = requested_kind(request);
    if (request != TRANSCRIBE_BACKEND_AUTO && kind != want) {
      log_printf(kLogError, "%s: selected %s device does not match requested %s backend", label, device_kind_name(kind),
                 device_kind_name(want));
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
    ggml_backend_t b = guarded_device_init(label, device);
    if (b == nullptr) {
      log_printf(kLogError, "%s: failed to initialize selected device %s", label, dev_name_or(device));
      return TRANSCRIBE_ERR_BACKEND;
    }
    log_printf(kLogInfo, "%s: using selected %s device: %s", label, device_kind_name(kind), dev_name_or(device));
    set.primary = b;
    set.primary_kind = kind;
    if (kind == kDeviceMetal && metal_lacks_simdgroup_mm(ggml_backend_dev_name(device))) {
      log_printf(kLogWarn,
                 "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription "
                 "may be incorrect and very slow",
                 label, dev_name_or(device));
    }
    if (kind == kDeviceCpu) {
      if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) collect_accelerators(label, set);
      set.backends.push_back(b);
      return TRANSCRIBE_OK;
    }
    set.backends.push_back(b);
    return accelerators_then_cpu(label, set) != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
  }

  if (request == TRANSCRIBE_BACKEND_AUTO) {
    int32_t kind = 0;
    ggml_backend_t gpu = best_device(kDeviceGpu, label, kind);
    if (gpu != nullptr) add_primary(set, gpu, kind);
    ggml_backend_t cpu = accelerators_then_cpu(label, set);
    if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
    if (set.primary == nullptr) {
      set.primary = cpu;
      set.primary_kind = kDeviceCpu;
    }
    return TRANSCRIBE_OK;
  }

  if (request == TRANSCRIBE_BACKEND_CPU || request == TRANSCRIBE_BACKEND_CPU_ACCEL) {
    ggml_backend_t cpu = init_cpu(label);
    if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
    log_printf(kLogInfo, "%s: using cpu backend (%s)", label,
               request == TRANSCRIBE_BACKEND_CPU ? "strict" : "with accel");
    set.primary = cpu;
    set.primary_kind = kDeviceCpu;
    if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) collect_accelerators(label, set);
    set.backends.push_back(cpu);
    return TRANSCRIBE_OK;
  }

  const int want = requested_kind(request);
  int32_t kind = 0;
  ggml_backend_t gpu = best_device(want, label, kind);
  if (gpu == nullptr) {
    log_printf(kLogError, "%s: %s backend requested but not available", label, device_kind_name(want));
    return TRANSCRIBE_ERR_BACKEND;
  }
  add_primary(set, gpu, kind);
  return accelerators_then_cpu(label, set) != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BACKEND;
}

namespace {
std::atomic<int32_t> g_compute_alloc_countdown{0};
}  // namespace

int32_t compute_alloc_fail_for_testing(int32_t nth) {
  return std::max(g_compute_alloc_countdown.exchange(nth > 0 ? nth : 0), 0);
}

bool compute_alloc_fault() {
  if (g_compute_alloc_countdown.load(std::memory_order_relaxed) <= 0) return false;
  return g_compute_alloc_countdown.fetch_sub(1) == 1;
}

bool sched_reserve_logged(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* label, int site, int64_t extent) {
  if (compute_alloc_fault() || !ggml_backend_sched_reserve(sched, graph)) return false;
  thread_local std::vector<std::pair<std::string, uint64_t>> scratch;
  scratch.clear();
  {
    std::lock_guard<std::mutex> lock(g_sizes_mutex);
    auto& sizes = g_sizes[sched];
    const int n = ggml_backend_sched_get_n_backends(sched);
    sizes.resize(static_cast<size_t>(n), UINT64_MAX);
    for (int i = 0; i < n; ++i) {
      ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
      const uint64_t size = ggml_backend_sched_get_buffer_size(sched, b);
      if (sizes[static_cast<size_t>(i)] != size) {
        sizes[static_cast<size_t>(i)] = size;
        scratch.emplace_back(ggml_backend_name(b), size);
      }
    }
  }
  for (const auto& [name, size] : scratch) {
    if (extent >= 0) {
      log_printf(kLogDebug, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", label, site, name.c_str(),
                 static_cast<double>(size) / 1e6, static_cast<long long>(extent));
    } else {
      log_printf(kLogDebug, "%s@%d: sched buffer %s -> %.1f MB", label, site, name.c_str(),
                 static_cast<double>(size) / 1e6);
    }
  }
  return true;
}

void teardown_sched_free(ggml_backend_sched_t* sched, ggml_context** ctx) {
  if (sched != nullptr && *sched != nullptr) {
    ggml_backend_sched_t s = *sched;
    guarded_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(s); });
    try {
      std::lock_guard<std::mutex> lock(g_sizes_mutex);
      g_sizes.erase(s);
    } catch (const std::exception& e) {
      // Only the size report loses its row; the scheduler itself is already freed.
      log_printf(kLogWarn, "ggml_backend_sched_free: forgetting its buffer sizes: %s", e.what());
    }
    *sched = nullptr;
  }
  if (ctx != nullptr && *ctx != nullptr) {
    ggml_free(*ctx);
    *ctx = nullptr;
  }
}

void teardown_backend_free(ggml_backend_t backend) {
  if (backend == nullptr) return;
  guarded_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void teardown_buffer_free(ggml_backend_buffer_t buffer) {
  if (buffer == nullptr) return;
  guarded_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void timer_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_time_init(); });
}

ggml_backend_sched_t backend_sched_new(std::vector<ggml_backend_t> backends, int nodes) {
  return ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), nodes, false, true);
}

}  // namespace transcribe
