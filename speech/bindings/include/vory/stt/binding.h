#pragma once
// The program's only road to the speech library's C interface: owned handles released in a fixed order,
// the library's caller-owned records filled at their exact layouts, every non-zero status turned into a
// LibError with a readable message, results copied out into owned records, and the library's log lines
// forwarded into the program's logger.
//
// One rule the library itself does not keep across sessions: while a stream is open on any session of a
// model, no other run, language identification or voice-activity run may use that model. Every library
// call on a model's sessions holds the model's mutex, so library work on one model is serial.
//
// The binding never logs (apart from forwarding the library's own lines) and never retries.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vory/base/thread_annotations.h"

struct transcribe_model;
struct transcribe_session;
struct transcribe_vad_session;
struct transcribe_langid_session;

namespace vory::stt::lib {

// The version of the C interface these bindings were written for; the library's base version must match.
inline constexpr std::string_view kBindingVersion = "0.4.1";

using LibAbortFlag = std::shared_ptr<std::atomic<bool>>;

struct LibToken {
  std::int32_t id = 0;
  float p = 0.0f;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t segment = 0;
  std::int32_t word = 0;
  std::string text;
};

struct LibWord {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t segment = 0;
  std::int32_t first_token = 0;
  std::int32_t n_tokens = 0;
  std::string text;
};

struct LibSegment {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t first_word = 0;
  std::int32_t n_words = 0;
  std::int32_t first_token = 0;
  std::int32_t n_tokens = 0;
  std::int32_t speaker = 0;
  std::string text;
};

// A speaker turn of the result.
struct LibEntry {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t speaker = 0;
  float confidence = 0.0f;
};

// A copy of a session's result; texts are UTF-8 with invalid bytes replaced, a missing text empty.
struct Transcript {
  std::string text;
  std::string text2;                 // the plain text of every decoded piece
  std::optional<std::string> text3;  // the language the library reports; none when missing or empty
  std::uint8_t granularity = 0;      // timestamp granularity 0..4 the result carries
  std::vector<LibSegment> segments;
  std::vector<LibWord> words;
  std::vector<LibToken> tokens;
  std::vector<LibEntry> entries;
  std::array<float, 4> timings{};  // load, front end, encoder, decoder (ms)
};

class LibError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument,
    NotImplemented,
    ModelNotFound,
    ModelLoad,
    OutOfMemory,
    Backend,
    Unsupported,
    StructSize,
    InputTooLong,
    Aborted,
    Truncated,
    Repetition,
    UnsupportedRole,
    InputTooShort,
    VersionMismatch,
    InteriorNul,
    ModelBusy,
    Other,
  };

  LibError(Kind kind, std::string message);
  // An interior NUL byte at `position` of `bytes`.
  static LibError interior_nul(std::size_t position, std::string bytes);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Aborted, Truncated and Repetition of an offline run carry the partial result the session held.
  const std::optional<Transcript>& partial() const { return partial_; }
  void set_partial(Transcript t) { partial_ = std::move(t); }
  std::size_t nul_position() const { return nul_position_; }
  const std::string& nul_bytes() const { return nul_bytes_; }

  // The variant's fixed prefix with the message (lib_error_text).
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  Kind kind_;
  std::string message_;
  std::optional<Transcript> partial_;
  std::size_t nul_position_ = 0;
  std::string nul_bytes_;
  std::string text_;
};

std::string lib_error_text(const LibError& error);
// The error of a non-zero library status, with an optional context ("run", "load /path", ...).
LibError lib_status_error(int status, std::optional<std::string_view> context = std::nullopt);

// The base version of a version text: its leading run of digits and dots, trailing dots removed.
std::string lib_version_base(std::string_view text);
// None when the library's version text has the binding's base version, else the VersionMismatch.
std::optional<LibError> lib_version_compare(std::string_view library_text);

enum class BackendRequest : std::uint8_t { Auto, Cpu, CpuWithAccel, Metal, Vulkan, Cuda, Rocm };
// The library's number for a backend request.
std::int32_t backend_request_value(BackendRequest request);

struct LoadOptions {
  BackendRequest backend = BackendRequest::Auto;
  void* device = nullptr;  // a specific device's library handle, or none
  std::uint8_t flag = 0;
};

struct SessionOptions {
  std::int32_t n_threads = 0;  // 0 lets the library choose
  std::uint8_t mode = 0;
  std::int32_t third = 0;
};

using LibAlias = std::pair<std::uint64_t, std::string>;  // term index, written form

struct ParakeetBoost {
  std::optional<float> boost;
  std::vector<LibAlias> aliases;
};

struct WhisperRunOptions {
  std::optional<std::string> prompt;
  std::optional<std::uint8_t> flag44;
  std::array<std::optional<float>, 8> values;  // the eight values at 48..76; integers are stored exactly
};

using RunExtension = std::variant<std::monostate, ParakeetBoost, WhisperRunOptions>;

struct RunOptions {
  std::vector<std::string> vocabulary;
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  std::optional<std::string> prompt;
  std::optional<std::string> transcript_prefix;
  RunExtension extension;
  std::uint8_t task = 0;
  std::uint8_t timestamps = 1;
  std::uint8_t pnc = 0, itn = 0, diarize = 0;
  std::uint8_t extra_flag = 0;
  std::int32_t extra_value = -1;
};

struct ParakeetCacheAware {
  std::optional<std::int32_t> att_context_right;
};
struct ParakeetBuffered {
  std::optional<std::int32_t> left_ms, chunk_ms, right_ms;
};
struct MoonshineStreaming {
  std::optional<std::int32_t> value;
};
struct VoxtralRealtime {
  std::optional<std::int32_t> first, second;
};
using StreamExtension = std::variant<ParakeetCacheAware, ParakeetBuffered, MoonshineStreaming, VoxtralRealtime>;

struct StreamOptions {
  std::optional<StreamExtension> extension;
  std::uint8_t mode = 0;
  std::uint32_t agreement = 0;
};

struct StreamUpdate {
  std::uint8_t changed = 0;
  std::uint8_t final = 0;
  std::int32_t revision = 0;
  std::int64_t received_ms = 0;
  std::int64_t decoded_ms = 0;
  std::int64_t pending_ms = 0;
  std::uint8_t committed_changed = 0;
  std::uint8_t tentative_changed = 0;
};

// The stream's current text: the whole text, the committed part and the tentative tail.
struct StreamText {
  std::string text;
  std::string committed;
  std::string tentative;
};

struct LangIdScore {
  std::string code;
  std::string name;
  std::int32_t label = 0;
  float prob = 0.0f;
  float logit = 0.0f;
};

struct LangIdResult {
  std::vector<LangIdScore> scores;  // best first
  float allowed_mass = 0.0f;
};

struct VadParams {
  double threshold = 0.5;
  double neg_threshold = -1.0;
  std::int32_t min_speech_ms = 250;
  std::int32_t min_silence_ms = 100;
  std::int32_t speech_pad_ms = 30;
  std::int32_t max_speech_ms = 0;
};

struct VadResult {
  std::vector<float> probs;
  std::vector<std::pair<std::int64_t, std::int64_t>> segments;  // sample numbers [start, end)
  std::int64_t frame = 0;                                       // the header's frame size
};

namespace detail {
struct ModelCore {
  transcribe_model* handle = nullptr;
  vory::Mutex mutex;
  bool stream_active VORY_GUARDED_BY(mutex) = false;
  ~ModelCore();
};
}  // namespace detail

// A loaded model; copies share it, and every session holds a reference so a model outlives its sessions.
class LibModel {
 public:
  transcribe_model* handle() const { return core_->handle; }
  bool stream_active() const;
  long use_count() const { return core_.use_count(); }
  detail::ModelCore& core() const { return *core_; }

 private:
  friend LibModel model_load_file(const std::filesystem::path& path, const LoadOptions& options);
  friend class LibSession;
  friend class LibStream;
  friend class LibVadSession;
  friend class LibLangIdSession;
  explicit LibModel(std::shared_ptr<detail::ModelCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ModelCore> core_;
};

class LibSession {
 public:
  LibSession(LibSession&& other) noexcept;
  LibSession& operator=(LibSession&& other) noexcept;
  LibSession(const LibSession&) = delete;
  LibSession& operator=(const LibSession&) = delete;
  // transcribe_session_free, then the model reference, then the abort flag.
  ~LibSession();

  transcribe_session* handle() const { return handle_; }
  const LibModel& model() const { return model_; }
  const LibAbortFlag& abort_flag() const { return abort_; }

 private:
  friend LibSession lib_session_new(const LibModel& model, const SessionOptions& options);
  friend void lib_session_set_abort(LibSession& session, LibAbortFlag flag);
  LibSession(LibModel model, transcribe_session* handle) : model_(std::move(model)), handle_(handle) {}
  void release();

  LibAbortFlag abort_;  // destroyed last
  LibModel model_;
  transcribe_session* handle_ = nullptr;
};

// A guard over an open stream on a session; the session must outlive it. Its end resets the stream.
class LibStream {
 public:
  LibStream(LibStream&& other) noexcept;
  LibStream& operator=(LibStream&&) = delete;
  LibStream(const LibStream&) = delete;
  ~LibStream();

  bool owns_active() const { return owns_active_; }
  LibSession& session() const { return *session_; }

 private:
  friend LibStream lib_stream_begin(LibSession& session, const RunOptions& run, const StreamOptions& stream);
  friend StreamUpdate lib_stream_feed(LibStream& stream, std::span<const float> samples);
  friend StreamUpdate lib_stream_finalize(LibStream& stream);
  friend void lib_stream_release(LibStream& stream);
  explicit LibStream(LibSession& session) : session_(&session) {}

  LibSession* session_;
  bool owns_active_ = true;
  bool released_ = false;
};

namespace detail {
void role_session_free(transcribe_vad_session* handle);
void role_session_free(transcribe_langid_session* handle);

// A session of a one-purpose model (voice activity, language id): it holds the model while the handle lives
// and frees the handle first at its end.
template <class Handle>
class RoleSession {
 public:
  RoleSession(RoleSession&& other) noexcept
      : model_(std::move(other.model_)), handle_(std::exchange(other.handle_, nullptr)) {}
  RoleSession& operator=(RoleSession&&) = delete;
  RoleSession(const RoleSession&) = delete;
  ~RoleSession() {
    if (handle_ != nullptr) role_session_free(handle_);
  }
  const LibModel& model() const { return model_; }

 protected:
  RoleSession(LibModel model, Handle* handle) : model_(std::move(model)), handle_(handle) {}
  LibModel model_;
  Handle* handle_ = nullptr;
};
}  // namespace detail

class LibVadSession : public detail::RoleSession<transcribe_vad_session> {
 public:
  transcribe_vad_session* handle() const { return handle_; }

 private:
  friend  // `n_threads` 0 lets the library choose.
      LibVadSession
      lib_vad_session_new(const LibModel& model, std::int32_t n_threads);
  LibVadSession(LibModel model, transcribe_vad_session* handle) : RoleSession(std::move(model), handle) {}
};

class LibLangIdSession : public detail::RoleSession<transcribe_langid_session> {
 private:
  friend LibLangIdSession lib_langid_session_new(const LibModel& model, std::int32_t n_threads);
  friend LangIdResult lib_langid_run(LibLangIdSession& session, std::span<const float> samples,
                                     const std::optional<std::vector<std::string>>& allowed);
  LibLangIdSession(LibModel model, transcribe_langid_session* handle) : RoleSession(std::move(model), handle) {}
};

// Every operation below throws LibError.
LibModel model_load_file(const std::filesystem::path& path, const LoadOptions& options);
LibSession lib_session_new(const LibModel& model, const SessionOptions& options);
// The library polls the flag while it works and stops with "aborted" once it is set.
void lib_session_set_abort(LibSession& session, LibAbortFlag flag);
Transcript lib_run(LibSession& session, std::span<const float> samples, const RunOptions& options);
LibStream lib_stream_begin(LibSession& session, const RunOptions& run, const StreamOptions& stream);
StreamUpdate lib_stream_feed(LibStream& stream, std::span<const float> samples);
StreamUpdate lib_stream_finalize(LibStream& stream);
// Resets the stream on its session (also after finalize); idempotent; never fails.
void lib_stream_release(LibStream& stream);
StreamText lib_stream_text(const LibSession& session);
Transcript lib_read_transcript(const transcribe_session* session);

// `n_threads` 0 lets the library choose.
LibVadSession lib_vad_session_new(const LibModel& model, std::int32_t n_threads);
VadResult lib_vad_run(LibVadSession& session, std::span<const float> samples, const VadParams& params);
LibLangIdSession lib_langid_session_new(const LibModel& model, std::int32_t n_threads);
// `allowed` absent lets every label answer; present and empty is refused.
LangIdResult lib_langid_run(LibLangIdSession& session, std::span<const float> samples,
                            const std::optional<std::vector<std::string>>& allowed);

// The library's log callback: forwards a line to the program's logger under the target "transcribe".
void lib_log_bridge(int level, const char* message);
// Installs lib_log_bridge as the library's log callback; only the first call of the process does it.
void lib_install_log_bridge();

// Device information of a loaded model (the library's record, texts converted).
struct LibDeviceInfo {
  std::string name, description, kind;
  std::optional<std::string> device_id;
  std::uint64_t memory_total = 0, memory_free = 0;
  std::int32_t type = 4;  // 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator, 4 other
};
// LibError Backend "model has no resolved device" without one; the status error "device_get_info".
LibDeviceInfo lib_model_device_info(const LibModel& model);
std::string lib_model_backend_name(const LibModel& model);
// The model's streaming byte; the status error "capabilities" (for example a model without the
// speech-recognition role).
bool lib_model_streams(const LibModel& model);
// Whether the model's family takes this run extension (no extension: always). A record of another family
// makes every run fail, so a caller that holds one asks first.
bool lib_model_accepts_run_extension(const LibModel& model, const RunExtension& extension);

}  // namespace vory::stt::lib
