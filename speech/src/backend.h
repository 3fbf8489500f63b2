// Which ggml backends the library may use, and which it uses for one model.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "transcribe.h"

namespace transcribe {

// Allowed-backend bits of TRANSCRIBE_BACKENDS.
constexpr uint32_t kBackendBitCpu = 1;
constexpr uint32_t kBackendBitMetal = 2;
constexpr uint32_t kBackendBitVulkan = 4;
constexpr uint32_t kBackendBitCuda = 8;
constexpr uint32_t kBackendBitRocm = 16;
constexpr uint32_t kBackendBitOther = 0x80000000u;
constexpr uint32_t kBackendBitsAll = 0xFFFFFFFFu;

enum DeviceKind : int32_t {
  kDeviceUnknown = 0,
  kDeviceCpu = 1,
  kDeviceMetal = 2,
  kDeviceVulkan = 3,
  kDeviceCuda = 4,
  kDeviceRocm = 5,
  kDeviceSycl = 6,
  kDeviceAccel = 7,
  kDeviceGpu = 8,
};

// Parses a TRANSCRIBE_BACKENDS text (NULL or empty: all bits). Logs the unknown-name line.
uint32_t backend_mask_parse(const char* text);
// The mask of the environment, read once per process.
uint32_t backend_mask_from_env();
// base AND the environment mask, OR the CPU bit.
uint32_t allowed_backend_mask(uint32_t base);
// Bit of a registry identifier ("cpu", "cuda", ...), compared without case; unknown: kBackendBitOther.
uint32_t backend_identifier_bit(const char* identifier);
// Whether the registry may register the backend of this identifier, against the given effective mask.
bool backend_filter_allows(const char* identifier, uint32_t effective_mask);
// The registration filter: backend_filter_allows against the environment's effective mask.
bool backend_register_filter(const char* identifier);
// The registry identifier of a ggml backend registry ("CPU" -> "cpu", "MTL" -> "metal", "ROCm" -> "hip").
const char* backend_reg_identifier(ggml_backend_reg_t reg, char* buffer, size_t size);

// ggml registers every built-in backend itself; the library applies its registration filter where it
// enumerates them, so a device of an excluded backend is invisible to the library.
size_t allowed_device_count();
ggml_backend_dev_t allowed_device(size_t index);
bool device_is_allowed_registered(ggml_backend_dev_t device);

DeviceKind device_kind_of(ggml_backend_dev_t device);
const char* device_kind_name(int kind);

struct BackendSet {
  int32_t request = 0;
  ggml_backend_t primary = nullptr;
  int32_t primary_kind = 0;
  std::vector<ggml_backend_t> backends;  // scheduler order; owned

  BackendSet() = default;
  BackendSet(const BackendSet&) = delete;
  BackendSet& operator=(const BackendSet&) = delete;
  ~BackendSet();
  void release();  // frees every backend, CPU first, primary last
};

transcribe_status backend_choose(int32_t request, ggml_backend_dev_t device, const char* label, BackendSet& set);

bool sched_reserve_logged(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* label, int site, int64_t extent);

// Test scaffolding only: the `nth` compute allocation from now on (counted from 1; a session's compute
// context or a graph's scheduler reservation) fails as if memory had run out, once; 0 disarms. A real
// allocation failure cannot be provoked on demand, and every out-of-memory branch of a run should be reached.
// Returns how many allocations the earlier arming was still waiting for (0: it fired, or none was armed).
int32_t compute_alloc_fail_for_testing(int32_t nth);
// Whether the compute allocation being made now is the one armed to fail.
bool compute_alloc_fault();

void teardown_sched_free(ggml_backend_sched_t* sched, ggml_context** ctx);
void teardown_backend_free(ggml_backend_t backend);
void teardown_buffer_free(ggml_backend_buffer_t buffer);
void timer_init_once();

// True when the Metal matrix-multiply test marks the device as lacking simdgroup matrix multiply.
bool metal_lacks_simdgroup_mm(const char* device_name);

// A scheduler over `backends` in their order with the default buffer types, `nodes` graph nodes and offload
// on; NULL when ggml refuses. The caller owns it.
ggml_backend_sched_t backend_sched_new(std::vector<ggml_backend_t> backends, int nodes);

}  // namespace transcribe
