// Typed readers of GGUF key-value pairs. They accept exactly the listed types: no conversions.
//
// Required readers log "required KV ... missing or wrong type" and return 4; optional readers store a
// default for an absent key; probe readers return 0 absent, 1 read, 2 another type, and never log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"

struct transcribe_model;

namespace transcribe {

struct CapabilityBlock;

// Walks the header of a GGUF file (magic, counts, key-value types and lengths, tensor descriptions)
// without trusting any count, and refuses what ggml's parser must not see: type values outside their
// enums, counts or lengths beyond the file, tensors whose byte size overflows or exceeds the file.
// False with a reason in `error`.
bool gguf_header_precheck(const char* path, std::string& error);

constexpr int kProbeAbsent = 0;
constexpr int kProbeRead = 1;
constexpr int kProbeWrongType = 2;

int gguf_require_u32(const gguf_context* g, const char* key, const char* label, uint32_t& out);
int gguf_require_f32(const gguf_context* g, const char* key, const char* label, float& out);
int gguf_require_string(const gguf_context* g, const char* key, const char* label, std::string& out);

int gguf_optional_bool(const gguf_context* g, const char* key, const char* label, uint8_t def, uint8_t& out);
int gguf_optional_i32(const gguf_context* g, const char* key, const char* label, int32_t def, int32_t& out);
int gguf_optional_string(const gguf_context* g, const char* key, const char* label, const std::string& def,
                         std::string& out);

int gguf_try_u32(const gguf_context* g, const char* key, uint32_t& out);
int gguf_try_int(const gguf_context* g, const char* key, int32_t& out);
int gguf_try_f32(const gguf_context* g, const char* key, float& out);
int gguf_try_string(const gguf_context* g, const char* key, std::string& out);
int gguf_read_string_array(const gguf_context* g, const char* key, std::vector<std::string>& out);
int gguf_read_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>& out);
// Numeric array of the given GGUF element type (GGUF_TYPE_FLOAT32 or GGUF_TYPE_INT32).
int gguf_try_number_array(const gguf_context* g, const char* key, gguf_type element, std::vector<float>* f32,
                          std::vector<int32_t>* i32);

// Shared keys: the three capability flags, and the language lists.
int gguf_read_capabilities(const gguf_context* g, CapabilityBlock& caps);
int gguf_read_languages(const gguf_context* g, transcribe_model* model);

}  // namespace transcribe
