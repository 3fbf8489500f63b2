// Debug dumps of intermediate values to TRANSCRIBE_DUMP_DIR, for comparison with a reference. With
// dumping off every entry point costs one flag test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"

namespace transcribe {

bool dump_init_from_env();
bool dump_enabled();
inline bool dump_bisect_enabled() { return false; }
void dump_push_scope(const char* prefix);
void dump_pop_scope();
void dump_mark_output(ggml_tensor* t);
void dump_host_f32(const char* name, const float* values, int64_t count, const int64_t* shape, int32_t n_dims,
                   const char* stage);
void dump_tensor(const char* name, const ggml_tensor* t, const char* stage);

// Dumps one block's output under the names a reference dump gives it: "<prefix>.block.<i>.out" at stage
// "<stage>.block<i>.out" (e.g. "enc.block.3.out", "encoder.block3.out").
void dump_block_output(const char* prefix, const char* stage, size_t i, const ggml_tensor* t);

// Test hook: makes the next dump_init_from_env read the environment again.
void dump_reset_for_testing();

}  // namespace transcribe
