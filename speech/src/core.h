// Conventions every part of the library relies on: status texts, the one log function, the exception
// barrier around exported functions, caller-owned record reading and writing, environment switches.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "transcribe.h"

#if defined(__GNUC__)
#define TRANSCRIBE_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define TRANSCRIBE_PRINTF(fmt_index, first_arg)
#endif

namespace transcribe {

constexpr int kLogNone = 0;
constexpr int kLogInfo = 1;
constexpr int kLogWarn = 2;
constexpr int kLogError = 3;
constexpr int kLogDebug = 4;
constexpr int kLogCont = 5;

// A log line never exceeds this many bytes, terminator included; longer messages are cut.
constexpr size_t kLogLineBytes = 1024;

const char* status_name(int status);

void log_set_callback(transcribe_log_callback callback, void* user_data);
void log_printf(int level, const char* format, ...) TRANSCRIBE_PRINTF(2, 3);
void log_vprintf(int level, const char* format, va_list args);
// Logs at error level and gives `status`, for checks that fail with a message.
transcribe_status log_error_status(int status, const char* format, ...) TRANSCRIBE_PRINTF(2, 3);
// The same with TRANSCRIBE_ERR_GGUF, for a file's values that a loader refuses; a named function rather than a
// local wrapper, so the compiler still checks each message against its arguments.
transcribe_status log_gguf_error(const char* format, ...) TRANSCRIBE_PRINTF(1, 2);
// Hands an already formatted line to the sink (standard error, the callback, or nowhere).
void log_emit(int level, const char* text);
void ggml_log_bridge(int ggml_level, const char* text, void* user_data);
// True when the caller installed a callback (neither unset nor silenced).
bool log_has_callback();

bool env_flag(const char* name);
std::optional<std::string> env_value(const char* name);

transcribe_status ext_params_check(const void* ext, uint32_t tag, uint64_t min_size);

// Monotonic microseconds (ggml's clock).
int64_t now_us();

// Finite-sample rule for input audio: no value with all exponent bits set.
bool samples_finite(const float* samples, int64_t count);

// Reads a caller input record: defaults first, then the caller's bytes up to the smaller size.
// Returns 14 when the record is below its minimum. NULL keeps the defaults.
template <typename Record>
transcribe_status read_input_record(const void* caller, uint64_t min_size, Record& local) {
  if (caller == nullptr) return TRANSCRIBE_OK;
  uint64_t size = 0;
  std::memcpy(&size, caller, sizeof size);
  if (size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const size_t n = size < sizeof(Record) ? static_cast<size_t>(size) : sizeof(Record);
  std::memcpy(static_cast<void*>(&local), caller, n);
  return TRANSCRIBE_OK;
}

// Writes a full local record back over the caller's one, keeping the caller's struct_size and writing
// no byte past it.
template <typename Record>
void write_output_record(void* caller, Record& local, uint64_t caller_size) {
  std::memcpy(static_cast<void*>(&local), &caller_size, sizeof caller_size);
  const size_t n = caller_size < sizeof(Record) ? static_cast<size_t>(caller_size) : sizeof(Record);
  std::memcpy(caller, &local, n);
}

inline uint64_t record_size(const void* record) {
  uint64_t size = 0;
  std::memcpy(&size, record, sizeof size);
  return size;
}

// An invalid-argument error raised by helpers (the Unicode decoder among them); the barrier turns it
// into its status for caught errors.
struct InvalidArgument : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Exception barrier of an exported function returning a status.
template <typename Body>
transcribe_status api_guard(const char* name, Body&& body) noexcept {
  try {
    return body();
  } catch (const InvalidArgument& e) {
    // Malformed caller text (broken UTF-8 and the like) is the caller's fault, not the backend's.
    log_printf(kLogError, "%s: invalid argument: %s", name, e.what());
    return TRANSCRIBE_ERR_INVALID_ARG;
  } catch (const std::bad_alloc&) {
    log_printf(kLogError, "%s: out of memory", name);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    log_printf(kLogError, "%s: caught backend exception: %s", name, e.what());
    return TRANSCRIBE_ERR_BACKEND;
  } catch (...) {
    log_printf(kLogError, "%s: caught unknown backend exception", name);
    return TRANSCRIBE_ERR_BACKEND;
  }
}

// Barrier of an exported function returning a value (handle, count, text): `fallback` on failure.
template <typename T, typename Body>
T api_guard_value(const char* name, T fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    log_printf(kLogError, "%s: out of memory", name);
  } catch (const std::exception& e) {
    log_printf(kLogError, "%s: caught backend exception: %s", name, e.what());
  } catch (...) {
    log_printf(kLogError, "%s: caught unknown backend exception", name);
  }
  return fallback;
}

// Barrier of a free or reset function: failures are warnings and the call returns normally.
template <typename Body>
void api_guard_teardown(const char* name, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    log_printf(kLogWarn, "%s: caught backend exception during teardown: %s", name, e.what());
  } catch (...) {
    log_printf(kLogWarn, "%s: caught unknown backend exception during teardown", name);
  }
}

// Barrier of an exported session constructor: a session `init` made before it failed is freed with
// `free_session`, and the caller gets none.
template <typename Session, typename Init, typename Free>
transcribe_status api_guard_init(const char* name, Session** out, Init&& init, Free free_session) noexcept {
  if (out != nullptr) *out = nullptr;
  const transcribe_status st = api_guard(name, init);
  if (st != TRANSCRIBE_OK && out != nullptr && *out != nullptr) {
    free_session(*out);
    *out = nullptr;
  }
  return st;
}

// Barrier of an exported accessor that fills one caller output record. `present` false (no session where one
// is needed) or a NULL record is an invalid argument, a record below `min_size` too small; otherwise `fill`
// sets what there is on a zeroed local record, which goes back up to the caller's size under its struct_size.
template <typename Record, typename Fill>
transcribe_status output_record_accessor(const char* name, bool present, Record* out, uint64_t min_size,
                                         Fill&& fill) noexcept {
  return api_guard(name, [&]() -> transcribe_status {
    if (!present || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const uint64_t size = record_size(out);
    if (size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
    Record local;
    std::memset(static_cast<void*>(&local), 0, sizeof local);
    fill(local);
    write_output_record(out, local, size);
    return TRANSCRIBE_OK;
  });
}

// A caller's extension record zeroed, with its size and tag set, before the family sets its own defaults;
// false for NULL.
template <typename Ext>
bool ext_record_init(Ext* e, uint32_t tag) {
  if (e == nullptr) return false;
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  e->struct_size = sizeof *e;
  e->tag = tag;
  return true;
}

}  // namespace transcribe
