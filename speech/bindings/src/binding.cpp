#include "vory/stt/binding.h"

#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "transcribe.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::stt::lib {

namespace {

constexpr std::string_view kLogTarget = "transcribe";
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();

// Record layouts the binding relies on: the library's records must be exactly these sizes.
static_assert(sizeof(transcribe_model_params) == 32);
static_assert(sizeof(transcribe_session_params) == 24);
static_assert(sizeof(transcribe_run_params) == 104);
static_assert(sizeof(transcribe_stream_params) == 24);
static_assert(sizeof(transcribe_stream_update) == 48);
static_assert(sizeof(transcribe_token_info) == 48);
static_assert(sizeof(transcribe_word_info) == 48);
static_assert(sizeof(transcribe_segment_info) == 56);
static_assert(sizeof(transcribe_speaker_turn_info) == 32);
static_assert(sizeof(transcribe_timings) == 24);
static_assert(sizeof(transcribe_vad_params) == 40);
static_assert(sizeof(transcribe_vad_result) == 32);
static_assert(sizeof(transcribe_vad_segment_info) == 24);
static_assert(sizeof(transcribe_langid_params) == 24);
static_assert(sizeof(transcribe_langid_result) == 16);
static_assert(sizeof(transcribe_langid_label) == 40);
static_assert(sizeof(transcribe_device_info) == 64);
static_assert(sizeof(transcribe_capabilities) == 56);
static_assert(sizeof(transcribe_vad_session_params) == 16);

// A zeroed caller-owned record with its full size stored.
template <typename T>
T record() {
  static_assert(std::is_trivially_copyable_v<T>);
  T r;
  std::memset(&r, 0, sizeof r);
  r.struct_size = sizeof r;
  return r;
}

std::string owned_text(const char* text) { return text == nullptr ? std::string() : utf8::make_valid(text); }
std::string owned_text(const char* text, std::uint64_t len) {
  return text == nullptr ? std::string() : utf8::make_valid(std::string_view(text, static_cast<std::size_t>(len)));
}

void check_length(std::size_t n) {
  if (n > static_cast<std::size_t>(kI32Max)) {
    throw LibError(LibError::Kind::InvalidArgument, fmt::format("length {} exceeds i32::MAX", n));
  }
}

// A NUL-terminated copy; a NUL byte inside is refused.
std::string c_copy(std::string_view text) {
  if (auto pos = text.find('\0'); pos != std::string_view::npos) throw LibError::interior_nul(pos, std::string(text));
  return std::string(text);
}

// The PKVB vocabulary-boost block.
struct Pkvb {
  std::uint64_t struct_size = 48;
  std::uint32_t tag = TRANSCRIBE_TAG('P', 'K', 'V', 'B');
  std::uint32_t reserved = 0;
  float boost = -1.0f;
  std::uint32_t pad = 0;
  const char* const* alias_texts = nullptr;
  const std::int32_t* alias_terms = nullptr;
  std::int32_t n_aliases = 0;
  std::int32_t pad2 = 0;
};
static_assert(sizeof(Pkvb) == 48);

// The WHRN whisper run block with its defaults.
struct Whrn {
  std::uint64_t struct_size = 80;
  std::uint32_t tag = TRANSCRIBE_TAG('W', 'H', 'R', 'N');
  std::uint32_t reserved = 0;
  const char* prompt = nullptr;
  const std::int32_t* prompt_tokens = nullptr;
  std::int32_t n_prompt_tokens = 0;
  std::int32_t pad0 = 0;
  std::int32_t value40 = 0;
  std::uint8_t flag44 = 0;
  std::uint8_t pad1[3] = {0, 0, 0};
  std::int32_t v48 = 223;
  std::int32_t v52 = 0;
  float v56 = 0.2f;
  float v60 = 2.4f;
  float v64 = -1.0f;
  float v68 = 0.6f;
  std::int32_t v72 = 0;
  float v76 = 1.0f;
};
static_assert(sizeof(Whrn) == 80);

struct StreamBlock24 {
  std::uint64_t struct_size = 24;
  std::uint32_t tag = 0;
  std::uint32_t reserved = 0;
  std::int32_t a = -1;
  std::int32_t b = -1;
};
static_assert(sizeof(StreamBlock24) == 24);

struct Pkbs {
  std::uint64_t struct_size = 32;
  std::uint32_t tag = TRANSCRIBE_TAG('P', 'K', 'B', 'S');
  std::uint32_t reserved = 0;
  std::int32_t left = -1, chunk = -1, right = -1, pad = 0;
};
static_assert(sizeof(Pkbs) == 32);

// The run record with everything it points to; lives for one call.
struct RunRecord {
  transcribe_run_params params = record<transcribe_run_params>();
  std::optional<std::string> language, target_language, prompt, prefix;
  std::vector<std::string> terms;
  std::vector<const char*> term_ptrs;
  std::vector<std::string> alias_texts;
  std::vector<const char*> alias_ptrs;
  std::vector<std::int32_t> alias_terms;
  std::optional<std::string> whisper_prompt;
  Pkvb pkvb;
  Whrn whrn;
};

std::int32_t clamp_i32(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kI32Max) ? static_cast<std::int32_t>(kI32Max) : static_cast<std::int32_t>(v);
}

// Fills `r` from the options. Conversion order: language, target language, the extension's strings,
// the terms, prompt, prefix, then the vocabulary count check.
void lib_run_params(const RunOptions& o, RunRecord& r) {
  if (o.language) r.language = c_copy(*o.language);
  if (o.target_language) r.target_language = c_copy(*o.target_language);
  const void* ext = nullptr;
  if (const auto* boost = std::get_if<ParakeetBoost>(&o.extension)) {
    for (const auto& [term, text] : boost->aliases) {
      r.alias_texts.push_back(c_copy(text));
      r.alias_terms.push_back(clamp_i32(term));
    }
    if (boost->boost) r.pkvb.boost = *boost->boost;
    if (!r.alias_texts.empty()) {
      for (const auto& t : r.alias_texts) r.alias_ptrs.push_back(t.c_str());
      r.pkvb.alias_texts = r.alias_ptrs.data();
      r.pkvb.alias_terms = r.alias_terms.data();
      r.pkvb.n_aliases = clamp_i32(r.alias_texts.size());
    }
    ext = &r.pkvb;
  } else if (const auto* wh = std::get_if<WhisperRunOptions>(&o.extension)) {
    if (wh->prompt) {
      r.whisper_prompt = c_copy(*wh->prompt);
      r.whrn.prompt = r.whisper_prompt->c_str();
    }
    if (wh->flag44) r.whrn.flag44 = *wh->flag44;
    const auto& v = wh->values;
    if (v[0]) r.whrn.v48 = static_cast<std::int32_t>(*v[0]);
    if (v[1]) r.whrn.v52 = static_cast<std::int32_t>(*v[1]);
    if (v[2]) r.whrn.v56 = *v[2];
    if (v[3]) r.whrn.v60 = *v[3];
    if (v[4]) r.whrn.v64 = *v[4];
    if (v[5]) r.whrn.v68 = *v[5];
    if (v[6]) r.whrn.v72 = static_cast<std::int32_t>(*v[6]);
    if (v[7]) r.whrn.v76 = *v[7];
    ext = &r.whrn;
  }
  for (const auto& t : o.vocabulary) r.terms.push_back(c_copy(t));
  if (o.prompt) r.prompt = c_copy(*o.prompt);
  if (o.transcript_prefix) r.prefix = c_copy(*o.transcript_prefix);
  check_length(r.terms.size());

  auto& p = r.params;
  p.task = o.task;
  p.timestamps = o.timestamps;
  p.pnc = o.pnc;
  p.itn = o.itn;
  p.diarize = o.diarize;
  p.language = r.language ? r.language->c_str() : nullptr;
  p.target_language = r.target_language ? r.target_language->c_str() : nullptr;
  p.keep_special_tokens = o.extra_flag;
  p.ext = ext;
  p.speculative_tokens = o.extra_value;
  if (!r.terms.empty()) {
    for (const auto& t : r.terms) r.term_ptrs.push_back(t.c_str());
    p.vocabulary = r.term_ptrs.data();
  }
  p.n_vocabulary = static_cast<std::int32_t>(r.terms.size());
  p.prompt = r.prompt ? r.prompt->c_str() : nullptr;
  p.transcript_prefix = r.prefix ? r.prefix->c_str() : nullptr;
}

bool lib_abort_poll(void* user_data) {
  return user_data != nullptr && static_cast<std::atomic<bool>*>(user_data)->load();
}

StreamUpdate update_of(const transcribe_stream_update& u) {
  return StreamUpdate{u.changed,      u.final,      u.revision,          u.audio_ms,
                      u.committed_ms, u.pending_ms, u.committed_changed, u.tentative_changed};
}

// The process-wide outcome of the version check, decided at the first load.
const std::optional<LibError>& version_outcome() {
  static const std::optional<LibError> outcome = [] {
    const char* v = transcribe_version();
    return lib_version_compare(v == nullptr ? "" : v);
  }();
  return outcome;
}

std::string_view prefix_of(LibError::Kind kind) {
  switch (kind) {
    case LibError::Kind::InvalidArgument:
      return "invalid argument: ";
    case LibError::Kind::NotImplemented:
      return "not implemented by this model: ";
    case LibError::Kind::ModelNotFound:
      return "model file not found: ";
    case LibError::Kind::ModelLoad:
      return "model load failed: ";
    case LibError::Kind::OutOfMemory:
      return "out of memory: ";
    case LibError::Kind::Backend:
      return "backend error: ";
    case LibError::Kind::Unsupported:
      return "unsupported request: ";
    case LibError::Kind::StructSize:
      return "ABI struct-size mismatch: ";
    case LibError::Kind::InputTooLong:
      return "input too long: ";
    case LibError::Kind::Aborted:
      return "operation aborted: ";
    case LibError::Kind::Truncated:
      return "output truncated before end-of-stream: ";
    case LibError::Kind::Repetition:
      return "output began repeating before end-of-stream: ";
    case LibError::Kind::UnsupportedRole:
      return "unsupported role: ";
    case LibError::Kind::InputTooShort:
      return "input too short: ";
    case LibError::Kind::VersionMismatch:
      return "native library version mismatch: ";
    case LibError::Kind::InteriorNul:
      return "string contains an interior NUL byte: ";
    case LibError::Kind::ModelBusy:
      return "model busy: ";
    case LibError::Kind::Other:
      return "";
  }
  return "";
}

// A role session's handle from the library's `init` with `n_threads` (0 lets the library choose); `what` names a
// refusal.
template <typename Params, typename Handle>
Handle* role_session_handle(const LibModel& model, std::int32_t n_threads,
                            transcribe_status (*init)(transcribe_model*, const Params*, Handle**), const char* what) {
  auto p = record<Params>();
  p.n_threads = n_threads;
  Handle* handle = nullptr;
  const transcribe_status st = init(model.handle(), &p, &handle);
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, what);
  return handle;
}

}  // namespace

// ---- errors ----

LibError::LibError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
  text_ = std::string(prefix_of(kind_)) + message_;
}

LibError LibError::interior_nul(std::size_t position, std::string bytes) {
  LibError e(Kind::InteriorNul, fmt::format("nul byte found in provided data at position: {}", position));
  e.nul_position_ = position;
  e.nul_bytes_ = std::move(bytes);
  return e;
}

std::string lib_error_text(const LibError& error) { return error.text(); }

LibError lib_status_error(int status, std::optional<std::string_view> context) {
  const char* name = transcribe_status_name(static_cast<transcribe_status>(status));
  std::string message;
  if (name == nullptr || *name == '\0') {
    message = fmt::format("status {}", status);
  } else if (context) {
    message = fmt::format("{}: {} (status {})", *context, name, status);
  } else {
    message = fmt::format("{} (status {})", name, status);
  }
  using K = LibError::Kind;
  // The kind of each library status by its number; other numbers are Other.
  static constexpr K kKinds[] = {
      K::Other,            // 0 ok
      K::InvalidArgument,  // 1
      K::NotImplemented,   // 2
      K::ModelNotFound,    // 3
      K::ModelLoad,        // 4
      K::ModelLoad,        // 5
      K::ModelLoad,        // 6
      K::OutOfMemory,      // 7
      K::Backend,          // 8
      K::InvalidArgument,  // 9 sample rate mismatch
      K::Unsupported,      // 10
      K::Unsupported,      // 11
      K::Unsupported,      // 12
      K::Aborted,          // 13
      K::StructSize,       // 14
      K::Unsupported,      // 15
      K::Unsupported,      // 16
      K::InputTooLong,     // 17
      K::Truncated,        // 18
      K::Repetition,       // 19
      K::UnsupportedRole,  // 20
      K::InputTooShort,    // 21
  };
  const K kind = status >= 0 && status < static_cast<int>(std::size(kKinds)) ? kKinds[status] : K::Other;
  return LibError(kind, std::move(message));
}

std::string lib_version_base(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  std::string base(text.substr(0, n));
  while (!base.empty() && base.back() == '.') base.pop_back();
  return base;
}

std::optional<LibError> lib_version_compare(std::string_view library_text) {
  const std::string own = lib_version_base(kBindingVersion);
  if (lib_version_base(library_text) == own) return std::nullopt;
  return LibError(LibError::Kind::VersionMismatch,
                  fmt::format("loaded transcribe library is {}, but these bindings were generated for {} (base "
                              "versions must match pre-1.0)",
                              library_text, own));
}

std::int32_t backend_request_value(BackendRequest request) {
  switch (request) {
    case BackendRequest::Auto:
      return TRANSCRIBE_BACKEND_AUTO;
    case BackendRequest::Cpu:
      return TRANSCRIBE_BACKEND_CPU;
    case BackendRequest::CpuWithAccel:
      return TRANSCRIBE_BACKEND_CPU_ACCEL;
    case BackendRequest::Metal:
      return TRANSCRIBE_BACKEND_METAL;
    case BackendRequest::Vulkan:
      return TRANSCRIBE_BACKEND_VULKAN;
    case BackendRequest::Cuda:
      return TRANSCRIBE_BACKEND_CUDA;
    case BackendRequest::Rocm:
      return TRANSCRIBE_BACKEND_ROCM;
  }
  return TRANSCRIBE_BACKEND_AUTO;
}

// ---- handles ----

detail::ModelCore::~ModelCore() {
  if (handle != nullptr) transcribe_model_free(handle);
}

bool LibModel::stream_active() const {
  vory::MutexLock lock(core_->mutex);
  return core_->stream_active;
}

LibSession::LibSession(LibSession&& other) noexcept
    : abort_(std::move(other.abort_)),
      model_(std::move(other.model_)),
      handle_(std::exchange(other.handle_, nullptr)) {}

LibSession& LibSession::operator=(LibSession&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    model_ = std::move(other.model_);
    abort_ = std::move(other.abort_);
  }
  return *this;
}

void LibSession::release() {
  if (handle_ != nullptr) transcribe_session_free(handle_);
  handle_ = nullptr;
  model_.core_.reset();
  abort_.reset();
}

LibSession::~LibSession() { release(); }

LibStream::LibStream(LibStream&& other) noexcept
    : session_(other.session_), owns_active_(other.owns_active_), released_(other.released_) {
  other.released_ = true;
  other.owns_active_ = false;
}

LibStream::~LibStream() { lib_stream_release(*this); }

void detail::role_session_free(transcribe_vad_session* handle) { transcribe_vad_session_free(handle); }
void detail::role_session_free(transcribe_langid_session* handle) { transcribe_langid_session_free(handle); }

// ---- models and sessions ----

LibModel model_load_file(const std::filesystem::path& path, const LoadOptions& options) {
  if (const auto& mismatch = version_outcome()) throw *mismatch;
  const std::string& bytes = path.native();
  if (!utf8::is_valid(bytes)) {
    throw LibError(LibError::Kind::InvalidArgument, fmt::format("non-UTF-8 path: {}", utf8::make_valid(bytes)));
  }
  const std::string c_path = c_copy(bytes);
  auto params = record<transcribe_model_params>();
  params.backend = backend_request_value(options.backend);
  params.device = options.device;
  params.no_mmap = options.flag;
  transcribe_model* handle = nullptr;
  const transcribe_status st = transcribe_model_load_file(c_path.c_str(), &params, &handle);
  if (st != TRANSCRIBE_OK) {
    if (handle != nullptr) transcribe_model_free(handle);
    throw lib_status_error(st, fmt::format("load {}", bytes));
  }
  auto core = std::make_shared<detail::ModelCore>();
  core->handle = handle;
  return LibModel(std::move(core));
}

LibSession lib_session_new(const LibModel& model, const SessionOptions& options) {
  auto params = record<transcribe_session_params>();
  params.n_threads = options.n_threads;
  params.kv_type = options.mode;
  params.n_ctx = options.third;
  transcribe_session* handle = nullptr;
  const transcribe_status st = transcribe_session_init(model.handle(), &params, &handle);
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, "session init");
  return LibSession(model, handle);
}

void lib_session_set_abort(LibSession& session, LibAbortFlag flag) {
  LibAbortFlag old = std::move(session.abort_);
  session.abort_ = std::move(flag);
  transcribe_session_set_abort(session.handle_, session.abort_ ? &lib_abort_poll : nullptr,
                               session.abort_ ? static_cast<void*>(session.abort_.get()) : nullptr);
  // `old` goes only now, after the library stopped pointing at it.
}

Transcript lib_read_transcript(const transcribe_session* s) {
  Transcript t;
  t.text = owned_text(transcribe_result_text(s));
  t.text2 = owned_text(transcribe_result_raw_text(s));
  std::string lang = owned_text(transcribe_result_language(s));
  if (!lang.empty()) t.text3 = std::move(lang);
  const std::int32_t code = transcribe_result_timestamps(s);
  t.granularity = code >= 0 && code <= 4 ? static_cast<std::uint8_t>(code) : 0;

  const std::int32_t n_segments = transcribe_result_segment_count(s);
  for (std::int32_t i = 0; i < n_segments; ++i) {
    auto r = record<transcribe_segment_info>();
    if (transcribe_result_segment(s, i, &r) != TRANSCRIBE_OK) r = record<transcribe_segment_info>();
    t.segments.push_back(
        {r.start_ms, r.end_ms, r.first_word, r.n_words, r.first_token, r.n_tokens, r.speaker, owned_text(r.text)});
  }
  const std::int32_t n_words = transcribe_result_word_count(s);
  for (std::int32_t i = 0; i < n_words; ++i) {
    auto r = record<transcribe_word_info>();
    if (transcribe_result_word(s, i, &r) != TRANSCRIBE_OK) r = record<transcribe_word_info>();
    t.words.push_back({r.start_ms, r.end_ms, r.segment, r.first_token, r.n_tokens, owned_text(r.text)});
  }
  const std::int32_t n_tokens = transcribe_result_token_count(s);
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    auto r = record<transcribe_token_info>();
    if (transcribe_result_token(s, i, &r) != TRANSCRIBE_OK) r = record<transcribe_token_info>();
    t.tokens.push_back({r.id, r.p, r.start_ms, r.end_ms, r.segment, r.word, owned_text(r.text)});
  }
  const std::int32_t n_entries = transcribe_result_speaker_turn_count(s);
  for (std::int32_t i = 0; i < n_entries; ++i) {
    auto r = record<transcribe_speaker_turn_info>();
    if (transcribe_result_speaker_turn(s, i, &r) != TRANSCRIBE_OK) r = record<transcribe_speaker_turn_info>();
    t.entries.push_back({r.start_ms, r.end_ms, r.speaker, r.confidence});
  }
  auto timings = record<transcribe_timings>();
  if (transcribe_result_timings(s, &timings) == TRANSCRIBE_OK) {
    t.timings = {timings.load_ms, timings.frontend_ms, timings.encoder_ms, timings.decoder_ms};
  }
  return t;
}

Transcript lib_run(LibSession& session, std::span<const float> samples, const RunOptions& options) {
  RunRecord rec;
  lib_run_params(options, rec);
  check_length(samples.size());
  detail::ModelCore& core = session.model().core();
  transcribe_status st;
  {
    vory::MutexLock lock(core.mutex);
    if (core.stream_active) {
      throw LibError(LibError::Kind::ModelBusy, "a stream is active on this model; finish or drop it before run()");
    }
    st = transcribe_run(session.handle(), samples.data(), static_cast<std::int32_t>(samples.size()), &rec.params);
  }
  if (st == TRANSCRIBE_ERR_ABORTED || st == TRANSCRIBE_ERR_TRUNCATED || st == TRANSCRIBE_ERR_REPETITION) {
    LibError e = lib_status_error(st, "run");
    e.set_partial(lib_read_transcript(session.handle()));
    throw e;
  }
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, "run");
  return lib_read_transcript(session.handle());
}

LibStream lib_stream_begin(LibSession& session, const RunOptions& run, const StreamOptions& stream) {
  RunRecord rec;
  lib_run_params(run, rec);
  auto sp = record<transcribe_stream_params>();
  Pkbs pkbs;
  StreamBlock24 block;
  if (stream.extension) {
    if (const auto* ca = std::get_if<ParakeetCacheAware>(&*stream.extension)) {
      block.tag = TRANSCRIBE_TAG('P', 'K', 'S', 'T');
      block.a = ca->att_context_right.value_or(-1);
      block.b = 0;
      sp.ext = &block;
    } else if (const auto* bs = std::get_if<ParakeetBuffered>(&*stream.extension)) {
      pkbs.left = bs->left_ms.value_or(-1);
      pkbs.chunk = bs->chunk_ms.value_or(-1);
      pkbs.right = bs->right_ms.value_or(-1);
      sp.ext = &pkbs;
    } else if (const auto* ms = std::get_if<MoonshineStreaming>(&*stream.extension)) {
      block.tag = TRANSCRIBE_TAG('M', 'S', 'S', 'T');
      block.a = ms->value.value_or(-1);
      block.b = 0;
      sp.ext = &block;
    } else if (const auto* vx = std::get_if<VoxtralRealtime>(&*stream.extension)) {
      block.tag = TRANSCRIBE_TAG('V', 'R', 'S', 'T');
      block.a = vx->first.value_or(-1);
      block.b = vx->second.value_or(-1);
      sp.ext = &block;
    }
  }
  sp.mode = stream.mode;
  sp.history = stream.agreement;
  detail::ModelCore& core = session.model().core();
  vory::MutexLock lock(core.mutex);
  if (core.stream_active) throw LibError(LibError::Kind::ModelBusy, "a stream is already active on this model");
  const transcribe_status st = transcribe_stream_begin(session.handle(), &rec.params, &sp);
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, "stream begin");
  core.stream_active = true;
  return LibStream(session);
}

StreamUpdate lib_stream_feed(LibStream& stream, std::span<const float> samples) {
  check_length(samples.size());
  detail::ModelCore& core = stream.session_->model().core();
  auto u = record<transcribe_stream_update>();
  transcribe_status st;
  bool gave_up;
  {
    vory::MutexLock lock(core.mutex);
    st = transcribe_stream_feed(stream.session_->handle(), samples.data(), static_cast<std::int32_t>(samples.size()),
                                &u);
    gave_up = transcribe_stream_state(stream.session_->handle()) == TRANSCRIBE_STREAM_FAILED;
    if (gave_up && stream.owns_active_) core.stream_active = false;
  }
  if (gave_up) stream.owns_active_ = false;
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, "stream feed");
  return update_of(u);
}

StreamUpdate lib_stream_finalize(LibStream& stream) {
  detail::ModelCore& core = stream.session_->model().core();
  auto u = record<transcribe_stream_update>();
  transcribe_status st;
  {
    vory::MutexLock lock(core.mutex);
    st = transcribe_stream_finalize(stream.session_->handle(), &u);
    if (stream.owns_active_) core.stream_active = false;
  }
  stream.owns_active_ = false;
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, "stream finalize");
  return update_of(u);
}

void lib_stream_release(LibStream& stream) {
  if (stream.released_) return;
  stream.released_ = true;
  detail::ModelCore& core = stream.session_->model().core();
  {
    vory::MutexLock lock(core.mutex);
    transcribe_stream_reset(stream.session_->handle());
    if (stream.owns_active_) core.stream_active = false;
  }
  stream.owns_active_ = false;
}

StreamText lib_stream_text(const LibSession& session) {
  auto snap = record<transcribe_stream_snapshot>();
  StreamText out;
  if (transcribe_stream_text(session.handle(), &snap) != TRANSCRIBE_OK) return out;
  out.text = owned_text(snap.text, snap.text_len);
  out.committed = owned_text(snap.committed, snap.committed_len);
  out.tentative = owned_text(snap.tentative, snap.tentative_len);
  return out;
}

// ---- voice activity and language identification ----

LibVadSession lib_vad_session_new(const LibModel& model, std::int32_t n_threads) {
  return LibVadSession(model, role_session_handle(model, n_threads, transcribe_vad_session_init, "vad session init"));
}

VadResult lib_vad_run(LibVadSession& session, std::span<const float> samples, const VadParams& params) {
  check_length(samples.size());
  auto p = record<transcribe_vad_params>();
  p.threshold = params.threshold;
  p.neg_threshold = params.neg_threshold;
  p.min_speech_ms = params.min_speech_ms;
  p.min_silence_ms = params.min_silence_ms;
  p.speech_pad_ms = params.speech_pad_ms;
  p.max_speech_ms = params.max_speech_ms;
  detail::ModelCore& core = session.model().core();
  vory::MutexLock lock(core.mutex);
  if (core.stream_active) {
    throw LibError(LibError::Kind::ModelBusy, "a stream is active on this model; finish or drop it before vad run()");
  }
  transcribe_status st =
      transcribe_vad_run(session.handle(), samples.data(), static_cast<std::int32_t>(samples.size()), &p);
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, "vad run");
  auto info = record<transcribe_vad_result>();
  st = transcribe_vad_result_info(session.handle(), &info);
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, "vad result");
  VadResult out;
  out.frame = info.reserved1;
  const float* probs = transcribe_vad_probs(session.handle());
  if (probs != nullptr && info.n_probs > 0) out.probs.assign(probs, probs + info.n_probs);
  for (std::int32_t i = 0; i < info.n_segments; ++i) {
    auto seg = record<transcribe_vad_segment_info>();
    if (transcribe_vad_segment(session.handle(), i, &seg) != TRANSCRIBE_OK) seg = record<transcribe_vad_segment_info>();
    out.segments.emplace_back(seg.start, seg.end);
  }
  return out;
}

LibLangIdSession lib_langid_session_new(const LibModel& model, std::int32_t n_threads) {
  return LibLangIdSession(model,
                          role_session_handle(model, n_threads, transcribe_langid_session_init, "langid session init"));
}

LangIdResult lib_langid_run(LibLangIdSession& session, std::span<const float> samples,
                            const std::optional<std::vector<std::string>>& allowed) {
  check_length(samples.size());
  if (allowed && allowed->empty()) {
    throw LibError(LibError::Kind::InvalidArgument, "allowed is empty; pass None for every label");
  }
  std::vector<std::string> codes;
  std::vector<const char*> ptrs;
  if (allowed) {
    for (const auto& c : *allowed) codes.push_back(c_copy(c));
    if (codes.size() > static_cast<std::size_t>(kI32Max)) {
      throw LibError(LibError::Kind::InvalidArgument, "allowed list too long");
    }
    for (const auto& c : codes) ptrs.push_back(c.c_str());
  }
  auto p = record<transcribe_langid_params>();
  p.allowed = allowed ? ptrs.data() : nullptr;
  p.n_allowed = static_cast<std::int32_t>(ptrs.size());
  detail::ModelCore& core = session.model().core();
  vory::MutexLock lock(core.mutex);
  if (core.stream_active) {
    throw LibError(LibError::Kind::ModelBusy,
                   "a stream is active on this model; finish or drop it before langid run()");
  }
  transcribe_status st =
      transcribe_langid_run(session.handle_, samples.data(), static_cast<std::int32_t>(samples.size()), &p);
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, "langid run");
  auto info = record<transcribe_langid_result>();
  st = transcribe_langid_result_info(session.handle_, &info);
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, "langid result");
  LangIdResult out;
  out.allowed_mass = info.allowed_mass;
  const auto count = static_cast<std::int64_t>(info.n_results);
  for (std::int64_t i = 0; i < count && i <= kI32Max; ++i) {
    auto lab = record<transcribe_langid_label>();
    if (transcribe_langid_label_info(session.handle_, static_cast<std::int32_t>(i), &lab) != TRANSCRIBE_OK) {
      lab = record<transcribe_langid_label>();
    }
    out.scores.push_back({owned_text(lab.code), owned_text(lab.name), lab.label, lab.prob, lab.logit});
  }
  return out;
}

// ---- logs and devices ----

void lib_log_bridge(int level, const char* message) {
  if (message == nullptr) return;
  std::string text = utf8::make_valid(message);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  log::Level to;
  switch (level) {
    case 1:
      to = log::Level::info;
      break;
    case 2:
      to = log::Level::warn;
      break;
    case 3:
      to = log::Level::error;
      break;
    case 4:
      to = log::Level::debug;
      break;
    case 5:
      to = log::Level::info;
      break;
    default:
      return;
  }
  if (log::enabled(to)) log::write(to, kLogTarget, text);
}

void lib_install_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    transcribe_log_set_callback([](int level, const char* text, void*) { lib_log_bridge(level, text); }, nullptr);
  });
}

LibDeviceInfo lib_model_device_info(const LibModel& model) {
  transcribe_device dev = transcribe_model_device(model.handle());
  if (dev == nullptr) throw LibError(LibError::Kind::Backend, "model has no resolved device");
  auto info = record<transcribe_device_info>();
  const transcribe_status st = transcribe_device_get_info(dev, &info);
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, "device_get_info");
  LibDeviceInfo out;
  out.name = owned_text(info.name);
  out.description = owned_text(info.description);
  out.kind = owned_text(info.kind);
  std::string id = owned_text(info.device_id);
  if (!id.empty()) out.device_id = std::move(id);
  out.memory_total = info.memory_total;
  out.memory_free = info.memory_free;
  out.type = info.type >= 0 && info.type <= 3 ? info.type : 4;
  return out;
}

std::string lib_model_backend_name(const LibModel& model) {
  return owned_text(transcribe_model_backend_name(model.handle()));
}

bool lib_model_streams(const LibModel& model) {
  auto caps = record<transcribe_capabilities>();
  const transcribe_status st = transcribe_model_capabilities(model.handle(), &caps);
  if (st != TRANSCRIBE_OK) throw lib_status_error(st, "capabilities");
  return caps.streaming != 0;
}

bool lib_model_accepts_run_extension(const LibModel& model, const RunExtension& extension) {
  std::uint32_t tag = 0;
  if (std::holds_alternative<ParakeetBoost>(extension))
    tag = Pkvb{}.tag;
  else if (std::holds_alternative<WhisperRunOptions>(extension))
    tag = Whrn{}.tag;
  else
    return true;
  return transcribe_model_accepts_ext(model.handle(), 0, tag) != 0;
}

}  // namespace vory::stt::lib
