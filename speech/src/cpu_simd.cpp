#include "cpu_simd.h"

#include "core.h"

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
  return yes;
#else
  return false;
#endif
}

bool cpu_has_avx512_vnni() {
#ifdef TRANSCRIBE_X86_SIMD
  static const bool yes =
      cpu_has_avx512f() && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  // Read on every call (kernels are chosen when a graph is built, not per value), so a test can take either
  // side in one process.
  return yes && !env_flag("TRANSCRIBE_NO_VNNI");
#else
  return false;
#endif
}

}  // namespace transcribe
