#include "core.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ggml.h"

namespace transcribe {
namespace {

enum class Sink { Unset, Callback, Silenced };

// Written once by the caller before other use (the binding does so exactly once); see the header.
Sink g_sink = Sink::Unset;
transcribe_log_callback g_callback = nullptr;
void* g_user_data = nullptr;

constexpr const char* kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};

}  // namespace

const char* status_name(int status) {
  constexpr int n = static_cast<int>(sizeof kStatusTexts / sizeof kStatusTexts[0]);
  if (status < 0 || status >= n) return "unknown status";
  return kStatusTexts[status];
}

void log_emit(int level, const char* text) {
  switch (g_sink) {
    case Sink::Unset:
      std::fprintf(stderr, "%s\n", text);
      return;
    case Sink::Silenced:
      return;
    case Sink::Callback:
      try {
        g_callback(level, text, g_user_data);
      } catch (...) {
        std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
      }
      return;
  }
}

bool log_has_callback() { return g_sink == Sink::Callback; }

void log_vprintf(int level, const char* format, va_list args) {
  char line[kLogLineBytes];
  std::vsnprintf(line, sizeof line, format, args);
  log_emit(level, line);
}

void log_printf(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(level, format, args);
  va_end(args);
}

transcribe_status log_error_status(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(kLogError, format, args);
  va_end(args);
  return static_cast<transcribe_status>(status);
}

transcribe_status log_gguf_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(kLogError, format, args);
  va_end(args);
  return TRANSCRIBE_ERR_GGUF;
}

void ggml_log_bridge(int ggml_level, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  char line[kLogLineBytes];
  std::snprintf(line, sizeof line, "%s", text);
  const size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
  int level = kLogInfo;
  switch (ggml_level) {
    case GGML_LOG_LEVEL_NONE:
      level = kLogNone;
      break;
    case GGML_LOG_LEVEL_DEBUG:
      level = kLogDebug;
      break;
    case GGML_LOG_LEVEL_WARN:
      level = kLogWarn;
      break;
    case GGML_LOG_LEVEL_ERROR:
      level = kLogError;
      break;
    case GGML_LOG_LEVEL_CONT:
      level = kLogCont;
      break;
    default:
      level = kLogInfo;
      break;
  }
  log_emit(level, line);
}

void log_set_callback(transcribe_log_callback callback, void* user_data) {
  g_user_data = user_data;
  g_callback = callback;
  g_sink = callback != nullptr ? Sink::Callback : Sink::Silenced;
  ggml_log_set(
      [](enum ggml_log_level level, const char* text, void* ud) { ggml_log_bridge(static_cast<int>(level), text, ud); },
      nullptr);
}

bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  return std::string(v);
}

transcribe_status ext_params_check(const void* ext, uint32_t tag, uint64_t min_size) {
  if (ext == nullptr) return TRANSCRIBE_OK;
  transcribe_ext_header header{};
  std::memcpy(&header.struct_size, ext, sizeof header.struct_size);
  if (header.struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  std::memcpy(&header, ext, sizeof header);
  if (header.tag != tag) return TRANSCRIBE_ERR_INVALID_ARG;
  if (header.struct_size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
  return TRANSCRIBE_OK;
}

int64_t now_us() { return ggml_time_us(); }

bool samples_finite(const float* samples, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], sizeof bits);
    if ((bits & 0x7F800000u) == 0x7F800000u) return false;
  }
  return true;
}

}  // namespace transcribe

using namespace transcribe;

namespace {
void zero_init(void* record, uint64_t size) {
  if (record == nullptr) return;
  std::memset(record, 0, static_cast<size_t>(size));
  std::memcpy(record, &size, sizeof size);
}
}  // namespace

extern "C" {

const char* transcribe_version(void) { return TRANSCRIBE_VERSION; }

const char* transcribe_status_name(transcribe_status status) { return status_name(status); }

void transcribe_log_set_callback(transcribe_log_callback callback, void* user_data) {
  log_set_callback(callback, user_data);
}

void transcribe_info32_init(void* record) { zero_init(record, 32); }
void transcribe_info64_init(void* record) { zero_init(record, 64); }
void transcribe_capabilities_init(void* record) { zero_init(record, 56); }
void transcribe_session_params_init(void* record) { zero_init(record, 24); }
void transcribe_segment_init(void* record) { zero_init(record, 48); }
void transcribe_langid_result_init(void* record) { zero_init(record, 16); }
void transcribe_langid_label_init(void* record) { zero_init(record, 40); }

void transcribe_run_params_init(void* record) {
  if (record == nullptr) return;
  zero_init(record, sizeof(transcribe_run_params));
  auto* p = static_cast<transcribe_run_params*>(record);
  p->timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
  p->speculative_tokens = -1;
}

void transcribe_vad_params_init(void* record) {
  if (record == nullptr) return;
  zero_init(record, sizeof(transcribe_vad_params));
  auto* p = static_cast<transcribe_vad_params*>(record);
  p->threshold = 0.5;
  p->neg_threshold = -1.0;
  p->min_speech_ms = 250;
  p->min_silence_ms = 100;
  p->speech_pad_ms = 30;
  p->max_speech_ms = 0;
}

}  // extern "C"
