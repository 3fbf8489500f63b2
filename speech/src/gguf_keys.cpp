#include "gguf_keys.h"

#include <cstring>

#include "core.h"
#include "model.h"

namespace transcribe {
namespace {

int64_t find(const gguf_context* g, const char* key) { return g != nullptr ? gguf_find_key(g, key) : -1; }

bool has_type(const gguf_context* g, int64_t id, gguf_type t) { return id >= 0 && gguf_get_kv_type(g, id) == t; }

int required_fail(const char* label, const char* key) {
  log_printf(kLogError, "%s: required KV \"%s\" missing or wrong type", label, key);
  return TRANSCRIBE_ERR_GGUF;
}

int optional_fail(const char* label, const char* key) {
  log_printf(kLogError, "%s: optional KV \"%s\" has wrong type", label, key);
  return TRANSCRIBE_ERR_GGUF;
}

}  // namespace

int gguf_require_u32(const gguf_context* g, const char* key, const char* label, uint32_t& out) {
  const int64_t id = find(g, key);
  if (!has_type(g, id, GGUF_TYPE_UINT32)) return required_fail(label, key);
  out = gguf_get_val_u32(g, id);
  return TRANSCRIBE_OK;
}

int gguf_require_f32(const gguf_context* g, const char* key, const char* label, float& out) {
  const int64_t id = find(g, key);
  if (!has_type(g, id, GGUF_TYPE_FLOAT32)) return required_fail(label, key);
  out = gguf_get_val_f32(g, id);
  return TRANSCRIBE_OK;
}

int gguf_require_string(const gguf_context* g, const char* key, const char* label, std::string& out) {
  const int64_t id = find(g, key);
  if (!has_type(g, id, GGUF_TYPE_STRING)) return required_fail(label, key);
  const char* v = gguf_get_val_str(g, id);
  if (v == nullptr) return required_fail(label, key);
  out = v;
  return TRANSCRIBE_OK;
}

int gguf_optional_bool(const gguf_context* g, const char* key, const char* label, uint8_t def, uint8_t& out) {
  const int64_t id = find(g, key);
  if (id < 0) {
    out = def;
    return TRANSCRIBE_OK;
  }
  if (!has_type(g, id, GGUF_TYPE_BOOL)) return optional_fail(label, key);
  out = gguf_get_val_bool(g, id) ? 1 : 0;
  return TRANSCRIBE_OK;
}

int gguf_optional_i32(const gguf_context* g, const char* key, const char* label, int32_t def, int32_t& out) {
  const int64_t id = find(g, key);
  if (id < 0) {
    out = def;
    return TRANSCRIBE_OK;
  }
  if (!has_type(g, id, GGUF_TYPE_INT32)) return optional_fail(label, key);
  out = gguf_get_val_i32(g, id);
  return TRANSCRIBE_OK;
}

int gguf_optional_string(const gguf_context* g, const char* key, const char* label, const std::string& def,
                         std::string& out) {
  const int64_t id = find(g, key);
  if (id < 0) {
    out = def;
    return TRANSCRIBE_OK;
  }
  if (!has_type(g, id, GGUF_TYPE_STRING)) return optional_fail(label, key);
  const char* v = gguf_get_val_str(g, id);
  if (v == nullptr) return optional_fail(label, key);
  out = v;
  return TRANSCRIBE_OK;
}

int gguf_try_u32(const gguf_context* g, const char* key, uint32_t& out) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (!has_type(g, id, GGUF_TYPE_UINT32)) return kProbeWrongType;
  out = gguf_get_val_u32(g, id);
  return kProbeRead;
}

int gguf_try_int(const gguf_context* g, const char* key, int32_t& out) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (has_type(g, id, GGUF_TYPE_UINT32)) {
    const uint32_t v = gguf_get_val_u32(g, id);
    std::memcpy(&out, &v, sizeof v);
    return kProbeRead;
  }
  if (has_type(g, id, GGUF_TYPE_INT32)) {
    out = gguf_get_val_i32(g, id);
    return kProbeRead;
  }
  return kProbeWrongType;
}

int gguf_try_f32(const gguf_context* g, const char* key, float& out) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (!has_type(g, id, GGUF_TYPE_FLOAT32)) return kProbeWrongType;
  out = gguf_get_val_f32(g, id);
  return kProbeRead;
}

int gguf_try_string(const gguf_context* g, const char* key, std::string& out) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (!has_type(g, id, GGUF_TYPE_STRING)) return kProbeWrongType;
  const char* v = gguf_get_val_str(g, id);
  if (v == nullptr) return kProbeWrongType;
  out = v;
  return kProbeRead;
}

int gguf_read_string_array(const gguf_context* g, const char* key, std::vector<std::string>& out) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (!has_type(g, id, GGUF_TYPE_ARRAY) || gguf_get_arr_type(g, id) != GGUF_TYPE_STRING) return kProbeWrongType;
  const size_t n = gguf_get_arr_n(g, id);
  std::vector<std::string> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(g, id, i);
    if (s == nullptr) return kProbeWrongType;
    list.emplace_back(s);
  }
  out = std::move(list);
  return kProbeRead;
}

int gguf_try_number_array(const gguf_context* g, const char* key, gguf_type element, std::vector<float>* f32,
                          std::vector<int32_t>* i32) {
  const int64_t id = find(g, key);
  if (id < 0) return kProbeAbsent;
  if (!has_type(g, id, GGUF_TYPE_ARRAY) || gguf_get_arr_type(g, id) != element) return kProbeWrongType;
  const size_t n = gguf_get_arr_n(g, id);
  const void* data = n > 0 ? gguf_get_arr_data(g, id) : nullptr;
  if (n > 0 && data == nullptr) return kProbeWrongType;
  if (element == GGUF_TYPE_FLOAT32 && f32 != nullptr) {
    f32->assign(static_cast<const float*>(data), static_cast<const float*>(data) + n);
    return kProbeRead;
  }
  if (element == GGUF_TYPE_INT32 && i32 != nullptr) {
    i32->assign(static_cast<const int32_t*>(data), static_cast<const int32_t*>(data) + n);
    return kProbeRead;
  }
  return kProbeWrongType;
}

int gguf_read_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>& out) {
  return gguf_try_number_array(g, key, GGUF_TYPE_INT32, nullptr, &out);
}

int gguf_read_capabilities(const gguf_context* g, CapabilityBlock& caps) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  struct Flag {
    const char* key;
    uint8_t* field;
  };
  const Flag flags[] = {{"stt.capability.translate", &caps.translate},
                        {"stt.capability.lang_detect", &caps.lang_detect},
                        {"stt.capability.streaming", &caps.streaming}};
  for (const Flag& f : flags) {
    const int64_t id = gguf_find_key(g, f.key);
    if (id < 0) continue;
    if (gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) return TRANSCRIBE_ERR_GGUF;
    *f.field = gguf_get_val_bool(g, id) ? 1 : 0;
  }
  return TRANSCRIBE_OK;
}

int gguf_read_languages(const gguf_context* g, transcribe_model* model) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  std::vector<std::string> list;
  int r = gguf_read_string_array(g, "general.languages", list);
  if (r == kProbeWrongType) return TRANSCRIBE_ERR_GGUF;
  if (r == kProbeRead) model_set_languages(model, std::move(list));
  r = gguf_read_string_array(g, "stt.translation.target_languages", list);
  if (r == kProbeWrongType) return TRANSCRIBE_ERR_GGUF;
  if (r == kProbeRead) model_set_target_languages(model, std::move(list));
  r = gguf_read_string_array(g, "stt.translation.pairs", list);
  if (r == kProbeWrongType) return TRANSCRIBE_ERR_GGUF;
  if (r == kProbeRead) model_set_translation_pairs(model, std::move(list));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
