#include "native.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vory/base/log.h"

namespace vory::stt {

namespace {

constexpr std::string_view kLog = "vory_stt::native";

using SteadyClock = std::chrono::steady_clock;

std::uint64_t whole_ms_since(SteadyClock::time_point start) {
  const auto d = SteadyClock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t clamp_ms(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

// The probe's stream: a session taken from the model, the stream on it, and the closing that readies a
// fresh session for the model's next request.
class NativeStream final : public SpeechStream {
 public:
  NativeStream(NativeModel& model, lib::LibSession session) : model_(model), session_(std::move(session)) {}
  ~NativeStream() override {
    stream_.reset();   // resets the stream and clears the model's stream mark
    session_.reset();  // the session and its abort flag
    model_.cached_session.reset();
    try {
      model_.cached_session.emplace(lib::lib_session_new(model_.model, model_.session_options));
    } catch (const lib::LibError&) {
      log::warn_caught(kLog, "vory-stt: renewing the cached session (the next run makes its own)");
    }
  }

  void open(const lib::RunOptions& run, const lib::StreamOptions& options) {
    stream_.emplace(lib::lib_stream_begin(*session_, run, options));
  }

  std::optional<std::string> feed(std::span<const float> samples) override {
    try {
      lib::lib_stream_feed(*stream_, samples);
      return std::nullopt;
    } catch (const lib::LibError& e) {
      return e.text();
    }
  }
  std::optional<std::string> finalize() override {
    try {
      lib::lib_stream_finalize(*stream_);
      return std::nullopt;
    } catch (const lib::LibError& e) {
      return e.text();
    }
  }
  std::string live_text() override {
    lib::StreamText t = lib::lib_stream_text(*session_);
    return t.committed + t.tentative;
  }
  RunTranscript result() override { return run_transcript_of(lib::lib_read_transcript(session_->handle())); }

 private:
  NativeModel& model_;
  std::optional<lib::LibSession> session_;
  std::optional<lib::LibStream> stream_;  // declared after the session: goes first
};

// Replaces the model's cached session by a fresh one; a failure leaves none.
void renew_cached_session(NativeModel& model) {
  model.cached_session.reset();
  try {
    model.cached_session.emplace(lib::lib_session_new(model.model, model.session_options));
  } catch (const lib::LibError&) {
    log::warn_caught(kLog, "vory-stt: renewing the cached session (the next run makes its own)");
  }
}

// The streaming probe: eight seconds of silence through a stream. Gives the failure text, if any.
std::optional<std::string> streaming_probe(NativeModel& model) {
  std::optional<lib::LibSession> session;
  try {
    session.emplace(native_session_take(model));
  } catch (const SttError& e) {
    renew_cached_session(model);
    return e.message();
  }
  lib::lib_session_set_abort(*session, make_abort_flag());
  std::optional<std::string> failure;
  try {
    lib::LibStream stream = lib::lib_stream_begin(*session, native_run_options(model, 3), lib::StreamOptions{});
    try {
      const std::vector<float> silence(128000, 0.0f);
      lib::lib_stream_feed(stream, silence);
      lib::lib_stream_finalize(stream);
    } catch (const lib::LibError& e) {
      failure = e.text();
    }
  } catch (const lib::LibError& e) {
    failure = stt_error_of(e).message();
  }
  session.reset();
  renew_cached_session(model);
  return failure;
}

std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

SttError stt_error_of(const lib::LibError& error) {
  return stt_error_from_binding(error.kind() == lib::LibError::Kind::Aborted, error.text());
}

RunTranscript run_transcript_of(const lib::Transcript& t) {
  RunTranscript out;
  out.text = t.text;
  for (const lib::LibWord& w : t.words) out.words.push_back({w.text, clamp_ms(w.start_ms), clamp_ms(w.end_ms)});
  out.language = t.text3;
  out.granularity = t.granularity;
  return out;
}

std::int32_t native_thread_count(RunUse use, std::int32_t processors, std::int32_t cores) {
  processors = std::max(processors, 1);
  cores = cores > 0 ? std::min(cores, processors) : processors;
  if (use == RunUse::Meeting) return std::clamp(cores - 1, 1, 8);
  return std::clamp(cores - 1, std::min(cores, 2), 4);
}

CpuCounts native_cpu_counts() {
  CpuCounts counts;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    counts.processors = static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    return counts;
  }
  counts.processors = std::max(1, CPU_COUNT(&set));
  // A core is a (package, core) pair of the processors' topology; any processor whose topology cannot be
  // read leaves the cores unknown.
  std::set<std::pair<long, long>> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    const std::string dir = fmt::format("/sys/devices/system/cpu/cpu{}/topology/", cpu);
    long package = -1, core = -1;
    std::ifstream(dir + "physical_package_id") >> package;
    std::ifstream(dir + "core_id") >> core;
    if (package < 0 || core < 0) return counts;
    cores.emplace(package, core);
  }
  counts.cores = static_cast<std::int32_t>(cores.size());
  return counts;
}

bool native_should_probe(bool advertises, std::int32_t device_type, const char* switch_value) {
  if (!advertises) return false;
  const std::string_view v = switch_value == nullptr ? std::string_view() : std::string_view(switch_value);
  const bool gpu = device_type == 1 || device_type == 2;
  if (gpu) return v != "0";
  return v == "1";
}

void NativeModel::set_vocabulary(std::vector<std::string> terms, std::vector<VocabularyAlias> new_aliases) {
  vocabulary = std::move(terms);
  aliases = std::move(new_aliases);
}

RunTranscript NativeModel::run(std::span<const float> samples, const AbortFlag& abort, RunUse use) {
  return run_transcript_of(native_run(*this, samples, abort, use));
}

std::unique_ptr<SpeechStream> NativeModel::begin_stream(const AbortFlag& abort) {
  if (!stream_options) throw SttError::native("unsupported request: this model does not stream");
  lib::LibSession session = native_session_take(*this);
  lib::lib_session_set_abort(session, abort);
  auto stream = std::make_unique<NativeStream>(*this, std::move(session));
  try {
    stream->open(native_run_options(*this, 3), *stream_options);
  } catch (const lib::LibError& e) {
    stream.reset();  // frees the session and readies a fresh one
    throw stt_error_of(e);
  }
  return stream;
}

lib::RunOptions native_run_options(const NativeModel& model, std::uint8_t timestamps) {
  lib::RunOptions o;
  o.vocabulary = model.vocabulary;
  o.timestamps = timestamps;
  if (!model.vocabulary.empty() && !model.aliases.empty()) {
    lib::ParakeetBoost boost;
    for (const auto& [term, text] : model.aliases) boost.aliases.emplace_back(term, text);
    // The aliases travel in the parakeet family's record; any other family refuses the whole run over it,
    // so there the terms go alone.
    lib::RunExtension extension(std::move(boost));
    if (lib::lib_model_accepts_run_extension(model.model, extension)) o.extension = std::move(extension);
  }
  return o;
}

lib::LibSession native_session_take(NativeModel& model, RunUse use) {
  const lib::SessionOptions& options = use == RunUse::Meeting ? model.meeting_session_options : model.session_options;
  if (options.n_threads != model.session_options.n_threads) {
    try {
      return lib::lib_session_new(model.model, options);
    } catch (const lib::LibError& e) {
      throw stt_error_of(e);
    }
  }
  if (model.cached_session) {
    lib::LibSession s = std::move(*model.cached_session);
    model.cached_session.reset();
    return s;
  }
  try {
    return lib::lib_session_new(model.model, model.session_options);
  } catch (const lib::LibError& e) {
    throw stt_error_of(e);
  }
}

lib::Transcript native_run(NativeModel& model, std::span<const float> samples, const AbortFlag& abort, RunUse use) {
  std::optional<lib::LibSession> session(native_session_take(model, use));
  lib::lib_session_set_abort(*session, abort);
  std::optional<lib::Transcript> result;
  std::optional<SttError> error;
  try {
    try {
      result = lib::lib_run(*session, samples, native_run_options(model, 3));
    } catch (const lib::LibError& e) {
      if (e.kind() != lib::LibError::Kind::Unsupported) throw;
      result = lib::lib_run(*session, samples, native_run_options(model, 1));
    }
  } catch (const lib::LibError& e) {
    error = stt_error_of(e);  // a partial transcript it carries is not used
  }
  session.reset();
  if (!model.cached_session) renew_cached_session(model);
  if (error) throw *error;
  return std::move(*result);
}

std::unique_ptr<NativeModel> native_load_model(const std::filesystem::path& path, ModelId id, bool force_cpu,
                                               std::int32_t threads) {
  const auto start = SteadyClock::now();
  std::unique_ptr<NativeModel> m;
  lib::LibDeviceInfo device;
  try {
    lib::LoadOptions options;
    options.backend = force_cpu ? lib::BackendRequest::Cpu : lib::BackendRequest::Auto;
    lib::LibModel model = lib::model_load_file(path, options);
    device = lib::lib_model_device_info(model);
    m = std::make_unique<NativeModel>(std::move(model), id);
  } catch (const lib::LibError& e) {
    throw stt_error_of(e);
  }
  m->load_ms = whole_ms_since(start);
  m->label = fmt::format("{} ({})", device.name, lib::lib_model_backend_name(m->model));
  m->session_options.n_threads = device.type == 1 || device.type == 2 ? 1 : 0;
  if (threads != 0) m->session_options.n_threads = threads;
  m->meeting_session_options = m->session_options;
  if (m->session_options.n_threads == 0) {
    const CpuCounts cpu = native_cpu_counts();
    m->session_options.n_threads = native_thread_count(RunUse::Dictation, cpu.processors, cpu.cores);
    m->meeting_session_options.n_threads = native_thread_count(RunUse::Meeting, cpu.processors, cpu.cores);
  }

  const auto warm_start = SteadyClock::now();
  const std::vector<float> silence(16000, 0.0f);
  native_run(*m, silence, make_abort_flag());

  bool advertises = false;
  try {
    advertises = lib::lib_model_streams(m->model);
  } catch (const lib::LibError&) {
    advertises = false;  // for example a model without the speech-recognition role
  }
  const std::optional<std::string> switch_value = env_value(kStreamingEnv);
  if (native_should_probe(advertises, device.type, switch_value ? switch_value->c_str() : nullptr)) {
    if (auto failure = streaming_probe(*m)) {
      log::warn(kLog, "vory-stt: {} advertises streaming but could not stream: {}", model_id_name(id), *failure);
    } else {
      m->stream_options = lib::StreamOptions{};
    }
  }
  m->prewarm_ms = whole_ms_since(warm_start);
  log::info(kLog, "vory-stt: loaded {} on {} in {} ms, prewarmed in {} ms, streams: {}", model_id_name(id), m->label,
            m->load_ms, m->prewarm_ms, m->stream_options.has_value());
  return m;
}

std::unique_ptr<NativeModel> native_gpu_guard(const std::filesystem::path& path, ModelId id, std::int32_t threads) {
  const std::filesystem::path marker = path.parent_path() / kGpuLoadMarker;
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) {
    log::warn(kLog, "vory-stt: the last GPU load did not finish (crash?); loading {} on the CPU", model_id_name(id));
    return native_load_model(path, id, true, threads);
  }
  { std::ofstream(marker, std::ios::binary | std::ios::trunc); }  // a failure to write it is ignored
  std::unique_ptr<NativeModel> result;
  std::optional<SttError> error;
  try {
    result = native_load_model(path, id, false, threads);
  } catch (const SttError& first) {
    log::warn(kLog, "vory-stt: loading {} on the default device failed ({}); retrying on the CPU", model_id_name(id),
              first.message());
    try {
      result = native_load_model(path, id, true, threads);
    } catch (const SttError& second) {
      error = second;
    }
  }
  std::filesystem::remove(marker, ec);
  if (error) throw *error;
  return result;
}

// ---- the voice-activity and language-identification models ----

namespace {

class NativeVad final : public VoiceActivity {
 public:
  NativeVad(lib::LibModel model, lib::LibVadSession session) : model_(std::move(model)), session_(std::move(session)) {}
  std::vector<SpeechSegment> segments(std::span<const float> samples) override {
    lib::VadParams p;
    p.threshold = 0.4;
    p.neg_threshold = -1.0;
    p.min_speech_ms = 160;
    p.min_silence_ms = 100;
    p.speech_pad_ms = 30;
    p.max_speech_ms = 0;
    try {
      lib::VadResult r = lib::lib_vad_run(session_, samples, p);
      std::vector<SpeechSegment> out;
      for (const auto& [a, b] : r.segments) out.push_back({a, b});
      return out;
    } catch (const lib::LibError& e) {
      throw stt_error_of(e);
    }
  }

 private:
  lib::LibModel model_;
  lib::LibVadSession session_;  // freed before the model reference goes
};

class NativeLangId final : public LanguageId {
 public:
  NativeLangId(lib::LibModel model, lib::LibLangIdSession session)
      : model_(std::move(model)), session_(std::move(session)) {}
  void warm_up(std::span<const float> samples) override { identify(samples, {}); }
  std::optional<LanguageGuess> identify(std::span<const float> samples,
                                        const std::vector<std::string>& allowed) override {
    std::optional<std::vector<std::string>> list;
    if (!allowed.empty()) list = allowed;
    try {
      lib::LangIdResult r = lib::lib_langid_run(session_, samples, list);
      if (r.scores.empty()) return std::nullopt;
      return LanguageGuess{r.scores.front().code, r.scores.front().prob};
    } catch (const lib::LibError& e) {
      throw stt_error_of(e);
    }
  }

 private:
  lib::LibModel model_;
  lib::LibLangIdSession session_;
};

}  // namespace

std::unique_ptr<VoiceActivity> NativeBackend::load_vad(const std::filesystem::path& path) {
  try {
    lib::LoadOptions o;
    o.backend = lib::BackendRequest::Cpu;
    lib::LibModel model = lib::model_load_file(path, o);
    // One thread: the network is small and recurrent, so more workers only add their hand-offs (60 s of
    // audio took four times as long on four threads as on one).
    lib::LibVadSession session = lib::lib_vad_session_new(model, 1);
    return std::make_unique<NativeVad>(std::move(model), std::move(session));
  } catch (const lib::LibError& e) {
    throw stt_error_of(e);
  }
}

std::unique_ptr<LanguageId> NativeBackend::load_langid(const std::filesystem::path& path, BackendRequest backend) {
  try {
    lib::LoadOptions o;
    o.backend = backend == BackendRequest::Cpu ? lib::BackendRequest::Cpu : lib::BackendRequest::Auto;
    lib::LibModel model = lib::model_load_file(path, o);
    lib::LibLangIdSession session = lib::lib_langid_session_new(model, threads_);
    return std::make_unique<NativeLangId>(std::move(model), std::move(session));
  } catch (const lib::LibError& e) {
    throw stt_error_of(e);
  }
}

std::unique_ptr<SpeechModel> NativeBackend::load_speech(const std::filesystem::path& path, ModelId id) {
  return native_gpu_guard(path, id, threads_);
}

}  // namespace vory::stt
