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
# ggml's kernels keep their accumulators in small arrays of vectors that only -O3's complete unrolling holds in
# registers; at the tree's -O2 the one-column products (every decoder step) run at about half speed.
foreach(_ggml_target ggml-base ggml-cpu)
  target_compile_options(${_ggml_target} PRIVATE -O3)
endforeach()
