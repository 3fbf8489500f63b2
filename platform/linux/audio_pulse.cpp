// PulseAudio behind the audio interfaces: the default source for the microphone and, for system audio,
// what the default sink plays for every program outside our own process tree. Every device and stream owns its own connection and threaded main loop,
// so two captures share nothing and callbacks run on that connection's own thread.

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/audio.h"

namespace vory::platform {
namespace {

using Kind = AudioDeviceError::Kind;

Kind kind_of(int pa_error) {
  switch (pa_error) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      return Kind::access_denied;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
      return Kind::device_not_available;
    case PA_ERR_NOTSUPPORTED:
      return Kind::config_not_supported;
    case PA_ERR_INVALID:
      return Kind::invalid_argument;
    case PA_ERR_VERSION:
    case PA_ERR_NOTIMPLEMENTED:
      return Kind::unsupported;
    default:
      return Kind::backend;
  }
}

AudioDeviceError pa_failure(const std::string& step, int pa_error) {
  return AudioDeviceError(kind_of(pa_error), step + ": " + pa_strerror(pa_error));
}

AudioDeviceError cancelled() { return AudioDeviceError(Kind::backend, "the start was cancelled"); }

// One connection to the server with its own main-loop thread. Every call into libpulse outside the loop's
// own callbacks must hold the loop lock (Lock below). While a stop token is watched, a stop requested on
// it ends every wait with an error, so a server that never answers cannot hold a start.
class Connection {
 public:
  explicit Connection(const std::string& app_name, std::stop_token stop = {}) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throw AudioDeviceError(Kind::backend, "pa_threaded_mainloop_new failed");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, app_name.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_PROCESS_ID, std::to_string(::getpid()).c_str());
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), app_name.c_str(), props);
    pa_proplist_free(props);
    if (!ctx_) {
      pa_threaded_mainloop_free(loop_);
      throw AudioDeviceError(Kind::backend, "pa_context_new failed");
    }
    pa_context_set_state_callback(ctx_, &Connection::on_state, this);
    // Never spawn a server of our own: a missing server is "no audio system", not something to start.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      const int err = pa_context_errno(ctx_);
      release();
      throw pa_failure("pa_context_connect", err);
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      release();
      throw AudioDeviceError(Kind::backend, "pa_threaded_mainloop_start failed");
    }
    watch(std::move(stop));
    try {
      Lock lock(*this);
      for (;;) {
        const pa_context_state_t st = pa_context_get_state(ctx_);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) throw pa_failure("pa_context_connect", pa_context_errno(ctx_));
        wait();
      }
    } catch (...) {
      unwatch();
      release();
      throw;
    }
  }
  ~Connection() {
    unwatch();
    release();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Lock {
   public:
    explicit Lock(Connection& c) : c_(&c) { pa_threaded_mainloop_lock(c_->loop_); }
    ~Lock() { unlock(); }
    void unlock() {
      if (c_) pa_threaded_mainloop_unlock(c_->loop_);
      c_ = nullptr;
    }

   private:
    Connection* c_;
  };

  pa_context* ctx() const { return ctx_; }
  // Under the held lock. Throws the cancellation once the watched token's stop is requested.
  void wait() {
    if (stop_.stop_requested()) throw cancelled();
    pa_threaded_mainloop_wait(loop_);
    if (stop_.stop_requested()) throw cancelled();
  }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  int error() const { return pa_context_errno(ctx_); }

  // Stops watching the token given at construction; not under the lock, which a running stop callback
  // may be waiting for.
  void unwatch() {
    wake_.reset();
    stop_ = {};
  }

  // Runs an operation to its end under the held lock.
  void finish(pa_operation* op, const char* step) {
    if (!op) throw pa_failure(step, error());
    try {
      while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) wait();
    } catch (...) {
      pa_operation_cancel(op);  // its callback, which points at the caller's frame, never runs now
      pa_operation_unref(op);
      throw;
    }
    pa_operation_unref(op);
  }

 private:
  static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

  // A stop wakes whatever waits on the loop, which then sees the stop. The waiter checks the token under
  // the lock this takes, so the wake-up cannot come between its check and its wait.
  void watch(std::stop_token stop) {
    if (!stop.stop_possible()) return;
    stop_ = std::move(stop);
    wake_.emplace(stop_, std::function<void()>([this] {
                    Lock lock(*this);
                    signal();
                  }));
  }

  void release() {
    if (loop_) pa_threaded_mainloop_stop(loop_);  // joins the loop thread
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::stop_token stop_;
  std::optional<std::stop_callback<std::function<void()>>> wake_;
};

struct ServerNames {
  std::string default_sink;
  std::string default_source;
};

ServerNames server_names(Connection& c) {
  struct Out {
    Connection* c;
    ServerNames names;
  } out{&c, {}};
  Connection::Lock lock(c);
  c.finish(pa_context_get_server_info(
               c.ctx(),
               [](pa_context*, const pa_server_info* info, void* p) {
                 auto* o = static_cast<Out*>(p);
                 if (info) {
                   if (info->default_sink_name) o->names.default_sink = info->default_sink_name;
                   if (info->default_source_name) o->names.default_source = info->default_source_name;
                 }
                 o->c->signal();
               },
               &out),
           "pa_context_get_server_info");
  return out.names;
}

struct SourceFacts {
  std::string description;
  pa_sample_spec spec{};
  bool is_monitor = false;
};

std::optional<SourceFacts> source_facts(Connection& c, const std::string& name) {
  struct Out {
    Connection* c;
    std::optional<SourceFacts> facts;
  } out{&c, std::nullopt};
  Connection::Lock lock(c);
  pa_operation* op = pa_context_get_source_info_by_name(
      c.ctx(), name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* p) {
        auto* o = static_cast<Out*>(p);
        if (eol == 0 && info) {
          SourceFacts f;
          if (info->description) f.description = info->description;
          f.spec = info->sample_spec;
          f.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
          o->facts = f;
        }
        o->c->signal();
      },
      &out);
  c.finish(op, "pa_context_get_source_info_by_name");
  return out.facts;
}

std::optional<uint32_t> sink_index(Connection& c, const std::string& name) {
  struct Out {
    Connection* c;
    std::optional<uint32_t> index;
  } out{&c, std::nullopt};
  Connection::Lock lock(c);
  pa_operation* op = pa_context_get_sink_info_by_name(
      c.ctx(), name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* p) {
        auto* o = static_cast<Out*>(p);
        if (eol == 0 && info) o->index = info->index;
        o->c->signal();
      },
      &out);
  c.finish(op, "pa_context_get_sink_info_by_name");
  return out.index;
}

// The format the stream asks for; the server converts anything else, so one of ours always fits.
SampleFormat declared_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::I32;
    default:
      return SampleFormat::I16;  // S16 and the 8-bit companded formats
  }
}

pa_sample_format_t pulse_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return PA_SAMPLE_INVALID;
  }
}

size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    default:
      return 8;
  }
}

// Creates a record stream on `source` and waits until it is connected (corked when asked).
pa_stream* connect_record(Connection& c, const std::string& source, const pa_sample_spec& spec, uint32_t fragment_bytes,
                          bool corked, const char* stream_name) {
  pa_stream* s = pa_stream_new(c.ctx(), stream_name, &spec, nullptr);
  if (!s) throw pa_failure("pa_stream_new", c.error());
  pa_stream_set_state_callback(
      s, [](pa_stream*, void* p) { static_cast<Connection*>(p)->signal(); }, &c);
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof attr);  // (uint32_t)-1: the server's default
  attr.fragsize = fragment_bytes;
  pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                           (corked ? PA_STREAM_START_CORKED : 0));
  if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) {
    const int err = c.error();
    pa_stream_unref(s);
    throw pa_failure("pa_stream_connect_record", err);
  }
  for (;;) {
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) {
      const int err = c.error();
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_unref(s);
      throw pa_failure("pa_stream_connect_record", err);
    }
    try {
      c.wait();
    } catch (...) {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
      throw;
    }
  }
  return s;
}

void disconnect(pa_stream* s) {
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_disconnect(s);
  pa_stream_unref(s);
}

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Connection> conn, const std::string& source, const InputConfig& config,
                   InputDataCallback data, StreamErrorCallback error)
      : conn_(std::move(conn)), config_(config), data_(std::move(data)), error_(std::move(error)) {
    pa_sample_spec spec{};
    spec.format = pulse_format(config.format);
    spec.rate = config.sample_rate;
    spec.channels = static_cast<uint8_t>(config.channels);
    if (spec.format == PA_SAMPLE_INVALID || !pa_sample_spec_valid(&spec)) {
      throw AudioDeviceError(Kind::config_not_supported, "the stream format is not supported");
    }
    // 10 ms fragments keep the capture latency close to one timeline tick.
    const uint32_t fragment = static_cast<uint32_t>(pa_usec_to_bytes(10'000, &spec));
    Connection::Lock lock(*conn_);
    stream_ = connect_record(*conn_, source, spec, fragment, true, "Vory microphone");
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
  }

  ~PulseInputStream() override {
    Connection::Lock lock(*conn_);
    disconnect(stream_);
  }

  void play() override {
    Connection::Lock lock(*conn_);
    conn_->finish(pa_stream_cork(
                      stream_, 0, [](pa_stream*, int, void* p) { static_cast<Connection*>(p)->signal(); }, conn_.get()),
                  "pa_stream_cork");
  }

 private:
  static void on_state(pa_stream* s, void* p) {
    auto* self = static_cast<PulseInputStream*>(p);
    self->conn_->signal();
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && !self->failed_) {
      self->failed_ = true;
      self->error_(pa_strerror(self->conn_->error()));
    }
  }

  static void on_read(pa_stream* s, size_t, void* p) {
    auto* self = static_cast<PulseInputStream*>(p);
    const size_t width = sample_bytes(self->config_.format);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data missing from the server's buffer) carries no samples; there is nothing to hand on.
      if (data) {
        const size_t samples = bytes / width;
        if (reinterpret_cast<uintptr_t>(data) % width != 0) {
          self->scratch_.resize(samples * width);
          std::memcpy(self->scratch_.data(), data, samples * width);
          data = self->scratch_.data();
        }
        self->data_(InputPacket{self->config_.format, data, samples});
      }
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<Connection> conn_;
  InputConfig config_;
  InputDataCallback data_;
  StreamErrorCallback error_;
  pa_stream* stream_ = nullptr;
  bool failed_ = false;
  std::vector<uint8_t> scratch_;
};

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<Connection> conn, std::string source, SourceFacts facts)
      : conn_(std::move(conn)), source_(std::move(source)), facts_(std::move(facts)) {}

  std::string name() override {
    if (facts_.description.empty()) throw AudioDeviceError(Kind::backend, "the source has no description");
    return facts_.description;
  }
  InputConfig default_input_config() override {
    if (!pa_sample_spec_valid(&facts_.spec)) throw AudioDeviceError(Kind::backend, "the source's format is invalid");
    InputConfig c;
    c.sample_rate = facts_.spec.rate;
    c.channels = facts_.spec.channels;
    c.format = declared_format(facts_.spec.format);
    return c;
  }
  std::unique_ptr<InputStream> build_input_stream(const InputConfig& config, InputDataCallback data,
                                                  StreamErrorCallback error) override {
    return std::make_unique<PulseInputStream>(conn_, source_, config, std::move(data), std::move(error));
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::string source_;
  SourceFacts facts_;
};

// Whether `pid` is `root` or one of its descendants, by the parent links in /proc. A process that is
// gone or unreadable counts as not ours.
bool in_process_tree(pid_t pid, pid_t root) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == root) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "pid (comm) state ppid ...": the name may hold anything, so the fields start after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) return false;
    pid = parent;
  }
  return pid == root;
}

// The other programs' playback on one sink, without our own process tree's. PulseAudio has no such
// mix of its own: every other program's sink input is recorded on a monitor stream of its own and the
// streams are added up here. The sink's whole monitor is recorded beside them only as the clock: each of
// its packets becomes one packet of the mix, of the same length, so the capture runs on while nothing
// plays and the mix never drifts from the sink's time.
class PulseLoopback final : public LoopbackStream {
 public:
  PulseLoopback(std::shared_ptr<Connection> conn, std::string sink, uint32_t sink_index)
      : conn_(std::move(conn)), sink_(std::move(sink)), sink_index_(sink_index), own_pid_(::getpid()) {
    spec_.format = PA_SAMPLE_FLOAT32NE;
    spec_.rate = kLoopbackSampleRate;
    spec_.channels = kLoopbackChannels;
    // 20 ms fragments, the same period a loopback client on other systems is woken with.
    fragment_ = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &spec_));
    Connection::Lock lock(*conn_);
    stream_ = connect_record(*conn_, sink_ + ".monitor", spec_, fragment_, false, "Vory system audio");
    pa_stream_set_read_callback(stream_, &PulseLoopback::on_event, this);
    pa_stream_set_state_callback(stream_, &PulseLoopback::on_state, this);
    // Told of every sink input that comes, goes or moves; then the ones already playing.
    pa_context_set_subscribe_callback(conn_->ctx(), &PulseLoopback::on_subscription, this);
    try {
      conn_->finish(pa_context_subscribe(
                        conn_->ctx(), PA_SUBSCRIPTION_MASK_SINK_INPUT,
                        [](pa_context*, int, void* p) { static_cast<Connection*>(p)->signal(); }, conn_.get()),
                    "pa_context_subscribe");
    } catch (...) {
      close_all();  // the callbacks set up so far point at this object, which is never finished
      throw;
    }
    pa_operation* op = pa_context_get_sink_input_info_list(conn_->ctx(), &PulseLoopback::on_sink_input, this);
    if (!op) {
      const int err = conn_->error();
      close_all();
      throw pa_failure("pa_context_get_sink_input_info_list", err);
    }
    ops_.push_back(op);
  }
  ~PulseLoopback() override {
    Connection::Lock lock(*conn_);
    close_all();
  }

  bool wait(std::chrono::milliseconds timeout) override {
    MutexUniqueLock lock(mu_);
    const bool woke = cv_.wait_for(lock.native(), timeout, [&] {
      mu_.assert_held();
      return pending_;
    });
    pending_ = false;
    return woke;
  }

  size_t next_packet_frames() override {
    Connection::Lock lock(*conn_);
    check_alive();
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) throw pa_failure("pa_stream_peek", conn_->error());
    peeked_ = bytes > 0;
    peek_bytes_ = bytes;
    return bytes / kFrameBytes;
  }

  size_t read_packet(std::vector<uint8_t>& out, bool& silent) override {
    Connection::Lock lock(*conn_);
    check_alive();
    if (!peeked_) {
      const void* data = nullptr;
      if (pa_stream_peek(stream_, &data, &peek_bytes_) < 0) throw pa_failure("pa_stream_peek", conn_->error());
      if (peek_bytes_ == 0) return 0;
    }
    peeked_ = false;
    const size_t frames = peek_bytes_ / kFrameBytes;
    if (pa_stream_drop(stream_) < 0) throw pa_failure("pa_stream_drop", conn_->error());
    reap();
    out.assign(frames * kFrameBytes, 0);
    auto* mix = reinterpret_cast<float*>(out.data());
    const size_t values = frames * kLoopbackChannels;
    silent = true;
    for (auto& [index, input] : inputs_) {
      const size_t n = std::min(values, input.samples.size());
      for (size_t i = 0; i < n; ++i) mix[i] += input.samples[i];
      input.samples.erase(input.samples.begin(), input.samples.begin() + static_cast<std::ptrdiff_t>(n));
      if (n > 0) silent = false;
    }
    return frames;
  }

  void stop() override {
    Connection::Lock lock(*conn_);
    close_all();
  }

  std::string description() const override { return "excluding pid " + std::to_string(own_pid_); }

 private:
  static constexpr size_t kFrameBytes = kLoopbackChannels * sizeof(float);
  // What one program's stream may hold ahead of the clock; a stream that runs further ahead (it cannot,
  // on one sink's time, for long) loses its oldest samples.
  static constexpr size_t kMaxQueued = kLoopbackSampleRate * kLoopbackChannels / 2;

  struct Input {
    pa_stream* stream = nullptr;
    std::vector<float> samples;
    bool ended = false;
  };

  void check_alive() {
    if (!stream_) throw AudioDeviceError(Kind::backend, "the stream was stopped");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) throw pa_failure("pa_stream", conn_->error());
  }

  void close_all() {
    pa_context_set_subscribe_callback(conn_->ctx(), nullptr, nullptr);
    stopped_ = true;
    // Their callbacks point at this object.
    for (pa_operation* op : ops_) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    ops_.clear();
    for (auto& [index, input] : inputs_) disconnect(input.stream);
    inputs_.clear();
    if (stream_) disconnect(stream_);
    stream_ = nullptr;
  }

  // Streams whose sink input went away or moved are closed here, outside their own callbacks.
  void reap() {
    for (auto it = inputs_.begin(); it != inputs_.end();) {
      if (it->second.ended) {
        disconnect(it->second.stream);
        it = inputs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // On the loop thread: a sink input appeared, changed (it may have moved to another sink) or went away.
  static void on_subscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* p) {
    auto* self = static_cast<PulseLoopback*>(p);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->forget(index);
      return;
    }
    std::erase_if(self->ops_, [](pa_operation* op) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(op);
      return true;
    });
    if (pa_operation* op = pa_context_get_sink_input_info(c, index, &PulseLoopback::on_sink_input, self))
      self->ops_.push_back(op);
  }

  static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* p) {
    auto* self = static_cast<PulseLoopback*>(p);
    if (eol != 0 || !info || self->stopped_) return;
    if (info->sink != self->sink_index_) {
      self->forget(info->index);
      return;
    }
    if (self->inputs_.contains(info->index) || self->ours(info)) return;
    self->follow(info->index);
  }

  bool ours(const pa_sink_input_info* info) const {
    const char* pid_text = info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!pid_text) return false;
    char* end = nullptr;
    const long pid = std::strtol(pid_text, &end, 10);
    if (end == pid_text || *end != '\0' || pid <= 0) return false;
    return in_process_tree(static_cast<pid_t>(pid), own_pid_);
  }

  void forget(uint32_t index) {
    if (auto it = inputs_.find(index); it != inputs_.end()) it->second.ended = true;
  }

  // Records one sink input on a monitor stream of its own, without waiting for it to connect: a stream
  // that fails only ends that program's share of the mix.
  void follow(uint32_t index) {
    pa_stream* s = pa_stream_new(conn_->ctx(), "Vory system audio (one program)", &spec_, nullptr);
    if (!s) return;
    if (pa_stream_set_monitor_stream(s, index) < 0) {
      pa_stream_unref(s);
      return;
    }
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);
    attr.fragsize = fragment_;
    Input& input = inputs_[index];
    input.stream = s;
    pa_stream_set_read_callback(s, &PulseLoopback::on_input_data, &input);
    pa_stream_set_state_callback(s, &PulseLoopback::on_input_state, &input);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, (sink_ + ".monitor").c_str(), &attr, flags) < 0) input.ended = true;
  }

  static void on_input_state(pa_stream* s, void* p) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) static_cast<Input*>(p)->ended = true;
  }

  static void on_input_data(pa_stream* s, size_t, void* p) {
    auto* input = static_cast<Input*>(p);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      const size_t values = bytes / sizeof(float);
      if (data) {
        const auto* f = static_cast<const float*>(data);
        input->samples.insert(input->samples.end(), f, f + values);
      } else {
        input->samples.insert(input->samples.end(), values, 0.0f);  // a hole: time without data
      }
      pa_stream_drop(s);
      if (input->samples.size() > kMaxQueued) {
        const size_t extra = input->samples.size() - kMaxQueued;
        input->samples.erase(input->samples.begin(), input->samples.begin() + static_cast<std::ptrdiff_t>(extra));
      }
    }
  }

  static void on_event(pa_stream*, size_t, void* p) { static_cast<PulseLoopback*>(p)->wake(); }
  static void on_state(pa_stream*, void* p) {
    auto* self = static_cast<PulseLoopback*>(p);
    self->conn_->signal();
    self->wake();
  }
  void wake() {
    {
      MutexLock lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  std::shared_ptr<Connection> conn_;
  std::string sink_;
  uint32_t sink_index_;
  pid_t own_pid_;
  pa_sample_spec spec_{};
  uint32_t fragment_ = 0;
  pa_stream* stream_ = nullptr;  // the whole monitor: the clock
  bool peeked_ = false;
  size_t peek_bytes_ = 0;
  bool stopped_ = false;
  // By sink input index; touched only under the loop lock (the loop's callbacks hold it too). A map, so
  // an Input stays where its stream's callbacks point until the stream is closed.
  std::map<uint32_t, Input> inputs_;
  std::vector<pa_operation*> ops_;  // the look-ups of sink inputs still under way
  Mutex mu_;
  std::condition_variable cv_;
  bool pending_ VORY_GUARDED_BY(mu_) = false;
};

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(std::string app) : app_(std::move(app)) {}

  std::unique_ptr<InputDevice> default_input_device() override {
    auto conn = std::make_shared<Connection>(app_);
    const ServerNames names = server_names(*conn);
    if (names.default_source.empty()) return nullptr;
    std::optional<SourceFacts> facts = source_facts(*conn, names.default_source);
    // With no real source the server falls back to a sink's monitor; recording that as the microphone
    // would put the other side on both channels, so it counts as no input device.
    if (!facts || facts->is_monitor) return nullptr;
    return std::make_unique<PulseInputDevice>(std::move(conn), names.default_source, std::move(*facts));
  }

  std::unique_ptr<LoopbackStream> start_loopback(std::stop_token stop) override {
    auto conn = std::make_shared<Connection>(app_, std::move(stop));
    const ServerNames names = server_names(*conn);
    if (names.default_sink.empty()) throw AudioDeviceError(Kind::device_not_available, "no default output device");
    const std::optional<uint32_t> index = sink_index(*conn, names.default_sink);
    if (!index) throw AudioDeviceError(Kind::device_not_available, "the default output device went away");
    auto stream = std::make_unique<PulseLoopback>(conn, names.default_sink, *index);
    conn->unwatch();  // started: from here the capture's own stop ends it
    return stream;
  }

 private:
  std::string app_;
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_audio_host(std::string application_name) {
  return std::make_unique<PulseHost>(std::move(application_name));
}

}  // namespace vory::platform
