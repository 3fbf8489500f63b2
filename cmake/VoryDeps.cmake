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
if(VORY_GGML_NATIVE)
  set(GGML_NATIVE ON CACHE BOOL "" FORCE)
else()
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  foreach(_isa AVX AVX2 FMA F16C BMI2)
    set(GGML_${_isa} ON CACHE BOOL "" FORCE)
  endforeach()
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
# ggml's thread pool meets at a barrier after every graph node, and its workers wait there by spinning: on
# a machine with more runnable threads than cores, one preempted worker keeps the others spinning through
# its whole time slice at every node. ggml-barrier-yield.patch makes them give the core away after a short
# spin. It is applied to a copy of the file in the build folder, so the unpacked release stays as it is; a
# release the patch does not fit stops the configuration.
set(_vory_cpu_c "${VORY_GGML_SOURCE}/src/ggml-cpu/ggml-cpu.c")
set(_vory_cpu_patch "${CMAKE_CURRENT_LIST_DIR}/ggml-barrier-yield.patch")
set(_vory_cpu_c_patched "${CMAKE_BINARY_DIR}/ggml-patched/ggml-cpu.c")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_vory_cpu_c}" "${_vory_cpu_patch}")
if(NOT EXISTS "${_vory_cpu_c_patched}" OR "${_vory_cpu_c}" IS_NEWER_THAN "${_vory_cpu_c_patched}" OR
   "${_vory_cpu_patch}" IS_NEWER_THAN "${_vory_cpu_c_patched}")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/ggml-patched")
  file(COPY_FILE "${_vory_cpu_c}" "${_vory_cpu_c_patched}.new")
  execute_process(COMMAND patch --quiet --forward --no-backup-if-mismatch -r - "${_vory_cpu_c_patched}.new"
                          "${_vory_cpu_patch}" RESULT_VARIABLE _vory_patch_rc OUTPUT_VARIABLE _vory_patch_out
                          ERROR_VARIABLE _vory_patch_out)
  if(NOT _vory_patch_rc EQUAL 0)
    file(REMOVE "${_vory_cpu_c_patched}.new")
    message(FATAL_ERROR "ggml-barrier-yield.patch does not apply to ${_vory_cpu_c}: ${_vory_patch_out}")
  endif()
  file(RENAME "${_vory_cpu_c_patched}.new" "${_vory_cpu_c_patched}")
endif()
get_target_property(_vory_cpu_sources ggml-cpu SOURCES)
list(TRANSFORM _vory_cpu_sources REPLACE "^(.*/)?ggml-cpu/ggml-cpu\\.c$" "${_vory_cpu_c_patched}")
if(NOT "${_vory_cpu_c_patched}" IN_LIST _vory_cpu_sources)
  message(FATAL_ERROR "ggml-cpu.c not found among the ggml-cpu target's sources")
endif()
set_target_properties(ggml-cpu PROPERTIES SOURCES "${_vory_cpu_sources}")
# ggml's kernels keep their accumulators in small arrays of vectors that only -O3's complete unrolling holds in
# registers; at the tree's -O2 the one-column products (every decoder step) run at about half speed.
foreach(_ggml_target ggml-base ggml-cpu)
  target_compile_options(${_ggml_target} PRIVATE -O3)
endforeach()
