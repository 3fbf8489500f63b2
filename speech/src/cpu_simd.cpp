#include "cpu_simd.h"

#include "core.h"
#include "ggml-cpu.h"

#ifdef TRANSCRIBE_X86_SIMD
#include <cpuid.h>
#endif

namespace transcribe {

bool cpu_has_avx2_fma_f16c() {
#ifdef TRANSCRIBE_X86_SIMD
  static const bool yes = [] {
    __builtin_cpu_init();
    // F16C is read from the CPU's feature bits: not every compiler's builtin knows its name.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return yes;
#else
  return false;
#endif
}

bool cpu_has_avx512f() {
#ifdef TRANSCRIBE_X86_SIMD
  static const bool yes = cpu_has_avx2_fma_f16c() && __builtin_cpu_supports("avx512f");
  // Read on every call, as TRANSCRIBE_NO_VNNI below.
  return yes && !env_flag("TRANSCRIBE_AVX2_ONLY");
#else
  return false;
#endif
}

bool cpu_has_avx512_vnni() {
#ifdef TRANSCRIBE_X86_SIMD
  static const bool yes = __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  // Read on every call (kernels are chosen when a graph is built, not per value), so a test can take either
  // side in one process.
  return yes && cpu_has_avx512f() && !env_flag("TRANSCRIBE_NO_VNNI");
#else
  return false;
#endif
}

bool cpu_has_avx_vnni() {
#ifdef TRANSCRIBE_X86_SIMD
  static const bool yes = [] {
    // Read from the CPU's feature bits (leaf 7, sub-leaf 1), as F16C above.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return cpu_has_avx2_fma_f16c() && __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) != 0 && (eax & bit_AVXVNNI) != 0;
  }();
  return yes && !env_flag("TRANSCRIBE_NO_VNNI");
#else
  return false;
#endif
}

CpuKernelPath cpu_kernel_path() {
  if (cpu_has_avx512f()) return CpuKernelPath::Avx512;
  return cpu_has_avx2_fma_f16c() ? CpuKernelPath::Avx2 : CpuKernelPath::None;
}

CpuKernelPath ggml_kernel_path() {
  static const bool ggml_avx512 = ggml_cpu_has_avx512() != 0;
  static const bool ggml_avx2 = ggml_cpu_has_avx2() != 0 && ggml_cpu_has_fma() != 0 && ggml_cpu_has_f16c() != 0;
  const CpuKernelPath cpu = cpu_kernel_path();
  if (ggml_avx512) return cpu == CpuKernelPath::Avx512 ? cpu : CpuKernelPath::None;
  return ggml_avx2 && cpu != CpuKernelPath::None ? CpuKernelPath::Avx2 : CpuKernelPath::None;
}

}  // namespace transcribe
