# Every dependency is a Debian package installed by scripts/setup, except ggml, which setup unpacks into
# .cache/ggml-src from its pinned source release.
include(${CMAKE_CURRENT_LIST_DIR}/VoryLibraries.cmake)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# spdlog must use the external fmt so that one fmt serves the whole tree.
if(TARGET spdlog::spdlog AND NOT TARGET vory_spdlog)
  add_library(vory_spdlog INTERFACE)
  target_link_libraries(vory_spdlog INTERFACE spdlog::spdlog fmt::fmt)
endif()

set(VORY_GGML_SOURCE "${CMAKE_SOURCE_DIR}/.cache/ggml-src/ggml" CACHE PATH "ggml source folder (unpacked by scripts/setup)")
if(NOT EXISTS "${VORY_GGML_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "ggml source not found at ${VORY_GGML_SOURCE}: run scripts/setup")
endif()
# Off gives ggml's AVX2 kernels instead of this machine's own (AVX-512 here), which valgrind cannot run.
option(VORY_GGML_NATIVE "compile ggml for the building machine's CPU" ON)
# With VORY_GGML_NATIVE off: ggml's AVX-512 kernels (F, CD, VL, DQ, BW) without VNNI or BF16, the instruction
# sets of an AVX-512 processor that lacks them, to time that processor's paths on one that has them (run with
# TRANSCRIBE_NO_VNNI=1 so that the library's own kernels take those paths too).
option(VORY_GGML_AVX512_NO_VNNI "with VORY_GGML_NATIVE off, compile ggml for AVX-512 without VNNI or BF16" OFF)
if(VORY_GGML_NATIVE)
  set(GGML_NATIVE ON CACHE BOOL "" FORCE)
else()
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  foreach(_isa AVX AVX2 FMA F16C BMI2)
    set(GGML_${_isa} ON CACHE BOOL "" FORCE)
  endforeach()
  if(VORY_GGML_AVX512_NO_VNNI)
    set(GGML_AVX512 ON CACHE BOOL "" FORCE)
    foreach(_isa AVX_VNNI AVX512_VNNI AVX512_BF16 AVX512_VBMI AMX_TILE AMX_INT8 AMX_BF16)
      set(GGML_${_isa} OFF CACHE BOOL "" FORCE)
    endforeach()
  endif()
endif()
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(GGML_CUDA OFF CACHE BOOL "" FORCE)
set(GGML_METAL OFF CACHE BOOL "" FORCE)
set(GGML_VULKAN OFF CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)  # tiled matrix kernels: faster batched Q8_0/F16 products, same results within tolerance
set(_vory_shared ${BUILD_SHARED_LIBS})
set(BUILD_SHARED_LIBS OFF)
add_subdirectory("${VORY_GGML_SOURCE}" "${CMAKE_BINARY_DIR}/_ggml" EXCLUDE_FROM_ALL SYSTEM)
set(BUILD_SHARED_LIBS ${_vory_shared})
# ggml's thread pool waits at every barrier of a graph (several per node) by spinning without end. With more
# compute threads than free cores (another program's load, or a count above the cores) a worker that lost its
# core keeps every other one spinning until the scheduler gives it back: one thread more than the free cores
# made a run three times slower and burn three times the CPU. The compiled copy of ggml-cpu.c waits a few tens
# of microseconds (the whole wait on an idle machine) and then sleeps on a futex that the last thread to arrive
# wakes. OpenMP's barrier (the other way ggml builds) spins for milliseconds before it sleeps unless its team
# outnumbers the processors, which other programs' load never makes it do.
set(_ggml_cpu_c "${VORY_GGML_SOURCE}/src/ggml-cpu/ggml-cpu.c")
file(READ "${_ggml_cpu_c}" _ggml_cpu_src)
function(vory_ggml_cpu_edit from to)
  string(FIND "${_ggml_cpu_src}" "${from}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "ggml-cpu.c no longer holds the barrier code this build changes:\n${from}")
  endif()
  string(REPLACE "${from}" "${to}" _edited "${_ggml_cpu_src}")
  set(_ggml_cpu_src "${_edited}" PARENT_SCOPE)
endfunction()
vory_ggml_cpu_edit([=[
    atomic_int GGML_CACHE_ALIGN n_barrier_passed;
]=] [=[
    atomic_int GGML_CACHE_ALIGN n_barrier_passed;
    atomic_int n_barrier_sleepers; // threads asleep in vory_barrier_wait
]=])
vory_ggml_cpu_edit([=[
        threadpool->n_barrier_passed = 0;
]=] [=[
        threadpool->n_barrier_passed = 0;
        threadpool->n_barrier_sleepers = 0;
]=])
vory_ggml_cpu_edit([=[
void ggml_barrier(struct ggml_threadpool * tp) {
]=] [=[
#ifndef GGML_USE_OPENMP
#include <linux/futex.h>
// Spins through a short wait (up to 100 microseconds, longer than most waits between two nodes on an idle
// machine), then sleeps until the barrier's generation moves on.
static void vory_barrier_wait(struct ggml_threadpool * tp, int n_passed) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (atomic_load_explicit(&tp->n_barrier_passed, memory_order_relaxed) != n_passed) return;
            ggml_thread_cpu_relax();
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > 100000L) break;
    }
    atomic_fetch_add_explicit(&tp->n_barrier_sleepers, 1, memory_order_seq_cst);
    while (atomic_load_explicit(&tp->n_barrier_passed, memory_order_seq_cst) == n_passed) {
        syscall(SYS_futex, (int *) &tp->n_barrier_passed, FUTEX_WAIT_PRIVATE, n_passed, NULL, NULL, 0);
    }
    atomic_fetch_sub_explicit(&tp->n_barrier_sleepers, 1, memory_order_relaxed);
}
#endif

void ggml_barrier(struct ggml_threadpool * tp) {
]=])
vory_ggml_cpu_edit([=[
        atomic_fetch_add_explicit(&tp->n_barrier_passed, 1, memory_order_seq_cst);
        return;
]=] [=[
        atomic_fetch_add_explicit(&tp->n_barrier_passed, 1, memory_order_seq_cst);
        if (atomic_load_explicit(&tp->n_barrier_sleepers, memory_order_seq_cst) > 0) {
            syscall(SYS_futex, (int *) &tp->n_barrier_passed, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
        }
        return;
]=])
vory_ggml_cpu_edit([=[
    while (atomic_load_explicit(&tp->n_barrier_passed, memory_order_relaxed) == n_passed) {
        ggml_thread_cpu_relax();
    }
]=] [=[
    vory_barrier_wait(tp, n_passed);
]=])
set(_ggml_cpu_copy "${CMAKE_BINARY_DIR}/_ggml_patched/ggml-cpu.c")
file(CONFIGURE OUTPUT "${_ggml_cpu_copy}" CONTENT "${_ggml_cpu_src}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_ggml_cpu_c}")
get_target_property(_ggml_cpu_sources ggml-cpu SOURCES)
list(FILTER _ggml_cpu_sources EXCLUDE REGEX "ggml-cpu/ggml-cpu\\.c$")
list(APPEND _ggml_cpu_sources "${_ggml_cpu_copy}")
set_property(TARGET ggml-cpu PROPERTY SOURCES ${_ggml_cpu_sources})
target_include_directories(ggml-cpu PRIVATE "${VORY_GGML_SOURCE}/src/ggml-cpu" "${VORY_GGML_SOURCE}/src")
# ggml's kernels keep their accumulators in small arrays of vectors that only -O3's complete unrolling holds in
# registers; at the tree's -O2 the one-column products (every decoder step) run at about half speed.
foreach(_ggml_target ggml-base ggml-cpu)
  target_compile_options(${_ggml_target} PRIVATE -O3)
endforeach()
