#include "audio/audio.h"

#include <cassert>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {
namespace {

using platform::AudioDeviceError;
using platform::SampleFormat;

constexpr const char* kMicTarget = "vory_core::audio::mic";
constexpr const char* kSystemTarget = "vory_core::audio::system_windows";

AudioError os_error(std::string text) { return AudioError(AudioError::Kind::Os, std::move(text)); }

// The conversion callback for the device's declared format. Integer formats convert into one buffer that
// the callback owns and reuses, so steady capture allocates nothing.
platform::InputDataCallback make_data_callback(SampleFormat format, uint32_t rate, uint16_t channels,
                                               std::shared_ptr<AudioSink> sink) {
  return [format, rate, channels, sink = std::move(sink),
          buffer = std::vector<float>()](const platform::InputPacket& packet) mutable {
    if (packet.format != format) {
      assert(!"host supplied incorrect sample type");
      vory::log::error(kMicTarget, "host supplied incorrect sample type");
      return;
    }
    switch (format) {
      case SampleFormat::F32:
        (*sink)(std::span<const float>(static_cast<const float*>(packet.data), packet.samples), rate, channels);
        return;
      case SampleFormat::I16: {
        const auto* in = static_cast<const int16_t*>(packet.data);
        buffer.clear();
        for (size_t i = 0; i < packet.samples; ++i) buffer.push_back(static_cast<float>(in[i]) * 0x1p-15f);
        break;
      }
      case SampleFormat::I32: {
        const auto* in = static_cast<const int32_t*>(packet.data);
        buffer.clear();
        for (size_t i = 0; i < packet.samples; ++i) buffer.push_back(static_cast<float>(in[i]) * 0x1p-31f);
        break;
      }
      default:
        return;  // refused before the stream was built
    }
    (*sink)(buffer, rate, channels);
  };
}

// Body of `vory-mic`. Reports exactly once through `ready` unless it ends abnormally before that.
void mic_stream_open(std::promise<std::string> ready, std::stop_token stop, std::shared_ptr<AudioSink> sink,
                     std::shared_ptr<platform::AudioHost> host, AudioFailure failed) {
  std::unique_ptr<platform::InputDevice> device;
  try {
    device = host->default_input_device();
  } catch (const AudioDeviceError& e) {
    const auto kind =
        e.kind() == AudioDeviceError::Kind::access_denied ? AudioError::Kind::PermissionDenied : AudioError::Kind::Os;
    ready.set_exception(std::make_exception_ptr(
        AudioError(kind, kind == AudioError::Kind::Os ? std::string("input device: ") + e.what() : e.what())));
    return;
  }
  if (!device) {
    ready.set_exception(std::make_exception_ptr(AudioError(AudioError::Kind::NoDevice, "no default input device")));
    return;
  }
  std::string name;
  try {
    name = device->name();
  } catch (const AudioDeviceError&) {
    name = "microphone";
  }
  platform::InputConfig config;
  try {
    config = device->default_input_config();
  } catch (const AudioDeviceError& e) {
    ready.set_exception(std::make_exception_ptr(os_error(std::string("input config: ") + e.what())));
    return;
  }
  if (config.format != SampleFormat::F32 && config.format != SampleFormat::I32 && config.format != SampleFormat::I16) {
    ready.set_exception(std::make_exception_ptr(
        AudioError(AudioError::Kind::Unsupported,
                   std::string("mic sample format ") + platform::sample_format_name(config.format))));
    return;
  }

  std::unique_ptr<platform::InputStream> stream;
  try {
    stream = device->build_input_stream(
        config, make_data_callback(config.format, config.sample_rate, config.channels, std::move(sink)),
        [failed = std::move(failed)](const std::string& error) {
          vory::log::warn(kMicTarget, "mic stream error: {}", error);
          if (failed) failed(error);
        });
  } catch (const AudioDeviceError& e) {
    // Only a refusal by the system is a permission problem; every other failure keeps its own text.
    if (e.kind() == AudioDeviceError::Kind::access_denied) {
      ready.set_exception(std::make_exception_ptr(AudioError(AudioError::Kind::PermissionDenied, e.what())));
    } else {
      ready.set_exception(std::make_exception_ptr(os_error(std::string("build input stream: ") + e.what())));
    }
    return;
  }
  try {
    stream->play();
  } catch (const AudioDeviceError& e) {
    stream.reset();
    ready.set_exception(std::make_exception_ptr(os_error(std::string("start mic: ") + e.what())));
    return;
  }
  ready.set_value(name);

  {
    // Guards nothing: a wait for the stop request needs a lock to wait under.
    Mutex mu;
    std::condition_variable_any cv;
    MutexUniqueLock lock(mu);
    cv.wait(lock.native(), stop, [] { return false; });
  }
  stream.reset();  // the layer's capture thread has ended when this returns
  device.reset();
}

}  // namespace

AudioError::AudioError(Kind kind, std::string text)
    : vory::Error(std::string(audio_error_prefix(kind)) + text), kind_(kind), text_(std::move(text)) {}

const char* audio_error_prefix(AudioError::Kind kind) {
  switch (kind) {
    case AudioError::Kind::Unsupported:
      return "unsupported: ";
    case AudioError::Kind::PermissionDenied:
      return "permission denied: ";
    case AudioError::Kind::NoDevice:
      return "no device: ";
    case AudioError::Kind::Os:
      return "os error: ";
  }
  return "os error: ";
}

// ---- microphone ----

MicCapture& MicCapture::operator=(MicCapture&& other) noexcept {
  if (this != &other) {
    stop();
    device_name_ = std::move(other.device_name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

MicCapture::~MicCapture() { stop(); }

void MicCapture::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

MicCapture mic_capture_start(std::shared_ptr<platform::AudioHost> host, AudioSink sink, AudioFailure failed) {
  std::promise<std::string> ready;
  std::future<std::string> reply = ready.get_future();
  auto shared_sink = std::make_shared<AudioSink>(std::move(sink));
  std::jthread thread;
  try {
    thread =
        vory::spawn_named("vory-mic", [ready = std::move(ready), sink = std::move(shared_sink), host = std::move(host),
                                       failed = std::move(failed)](std::stop_token stop) mutable {
          try {
            mic_stream_open(std::move(ready), std::move(stop), std::move(sink), std::move(host), std::move(failed));
          } catch (const std::exception& e) {
            // The starter hears "mic thread exited" from the abandoned promise.
            vory::log::error(kMicTarget, "mic thread failed: {}", e.what());
          }
        });
  } catch (const std::system_error& e) {
    throw os_error(std::string("spawn mic thread: ") + e.what());
  }
  try {
    std::string name = reply.get();
    return MicCapture(std::move(name), std::move(thread));
  } catch (const AudioError&) {
    thread.request_stop();
    thread.join();
    throw;
  } catch (const std::future_error&) {
    // The promise goes with the thread's body, so the thread is already on its way out.
    thread.join();
    throw os_error("mic thread exited");
  }
}

// ---- system audio ----

struct SystemAudioCapture::Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> panicked{false};
  // The ready channel: one slot, written once by the thread; `receiver_gone` once the starter gave up.
  Mutex mu;
  std::condition_variable cv;
  std::optional<std::variant<std::monostate, AudioError>> report VORY_GUARDED_BY(mu);
  bool sender_gone VORY_GUARDED_BY(mu) = false;
  bool receiver_gone VORY_GUARDED_BY(mu) = false;
};

namespace {

using Shared = SystemAudioCapture::Shared;

// False when the starter is no longer waiting.
bool send_report(Shared& s, std::variant<std::monostate, AudioError> report) {
  MutexLock lock(s.mu);
  if (s.receiver_gone) return false;
  s.report = std::move(report);
  s.cv.notify_all();
  return true;
}

AudioError activation_error(const AudioDeviceError& e) {
  using K = AudioDeviceError::Kind;
  switch (e.kind()) {
    case K::access_denied:
      return AudioError(AudioError::Kind::PermissionDenied, e.what());
    case K::unsupported:
    case K::config_not_supported:
    case K::invalid_argument:
      return AudioError(AudioError::Kind::Unsupported, e.what());
    default:
      return AudioError(AudioError::Kind::Os, e.what());
  }
}

void system_audio_capture_run(const std::shared_ptr<Shared>& s, AudioSink& sink, platform::AudioHost& host,
                              std::stop_token stop) {
  std::unique_ptr<platform::LoopbackStream> stream;
  try {
    stream = host.start_loopback(std::move(stop));
  } catch (const AudioDeviceError& e) {
    send_report(*s, activation_error(e));
    return;
  }
  if (!send_report(*s, std::monostate{})) {
    try {
      stream->stop();
    } catch (const AudioDeviceError& e) {
      vory::log::warn(kSystemTarget, "system_windows: IAudioClient::Stop failed: {}", e.what());
    }
    return;
  }
  vory::log::info(kSystemTarget, "system_windows: process loopback started, {} Hz x {} ch, {}",
                  platform::kLoopbackSampleRate, platform::kLoopbackChannels, stream->description());

  std::vector<uint8_t> bytes;
  std::vector<float> samples;
  while (!s->stop.load()) {
    if (stream->wait(kSystemAudioWait)) {
      bool failed = false;
      for (;;) {
        size_t frames = 0;
        try {
          frames = stream->next_packet_frames();
        } catch (const AudioDeviceError& e) {
          vory::log::warn(kSystemTarget, "system_windows: GetNextPacketSize failed: {}", e.what());
          failed = true;
          break;
        }
        if (frames == 0) break;
        bool silent = false;
        size_t read = 0;
        try {
          read = stream->read_packet(bytes, silent);
        } catch (const AudioDeviceError& e) {
          vory::log::warn(kSystemTarget, "system_windows: GetBuffer failed: {}", e.what());
          failed = true;
          break;
        }
        if (read == 0) break;
        const size_t values = read * platform::kLoopbackChannels;
        samples.resize(values);
        if (silent) {
          std::fill(samples.begin(), samples.end(), 0.0f);
        } else {
          std::memcpy(samples.data(), bytes.data(), values * sizeof(float));
        }
        sink(samples, platform::kLoopbackSampleRate, platform::kLoopbackChannels);
        if (s->stop.load()) break;
      }
      if (failed) break;
    }
  }
  try {
    stream->stop();
  } catch (const AudioDeviceError& e) {
    vory::log::warn(kSystemTarget, "system_windows: IAudioClient::Stop failed: {}", e.what());
  }
}

}  // namespace

SystemAudioCapture& SystemAudioCapture::operator=(SystemAudioCapture&& other) noexcept {
  if (this != &other) {
    system_audio_stop(*this);
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

SystemAudioCapture::~SystemAudioCapture() { system_audio_stop(*this); }

void system_audio_stop(SystemAudioCapture& c) {
  if (c.shared_) c.shared_->stop.store(true);
  if (!c.thread_.joinable()) return;
  c.thread_.request_stop();  // ends an activation still under way
  c.thread_.join();
  if (c.shared_->panicked.load()) vory::log::warn(kSystemTarget, "system_windows: capture thread panicked");
}

SystemAudioCapture system_audio_start(std::shared_ptr<platform::AudioHost> host, AudioSink sink,
                                      std::chrono::milliseconds timeout) {
  auto shared = std::make_shared<Shared>();
  std::jthread thread;
  try {
    thread = vory::spawn_named("vory-system-audio", [s = shared, sink = std::move(sink),
                                                     host = std::move(host)](std::stop_token stop) mutable {
      try {
        system_audio_capture_run(s, sink, *host, std::move(stop));
      } catch (const std::exception& e) {
        // Stands for a panic of the thread: the starter hears "exited", a joiner logs it.
        vory::log::error(kSystemTarget, "system audio thread failed: {}", e.what());
        s->panicked.store(true);
      }
      sink = nullptr;  // released before the starter can see the thread as ended
      MutexLock lock(s->mu);
      s->sender_gone = true;
      s->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    throw os_error(std::string("spawn capture thread: ") + e.what());
  }
  SystemAudioCapture capture(shared, std::move(thread));

  MutexUniqueLock lock(shared->mu);
  const bool answered = shared->cv.wait_for(lock.native(), timeout, [&] {
    shared->mu.assert_held();
    return shared->report.has_value() || shared->sender_gone;
  });
  if (!answered) {
    shared->receiver_gone = true;
    lock.unlock();
    // The stop cancels the activation's wait, so the join is short; an activation that completed meanwhile
    // finds nobody waiting and stops its stream.
    system_audio_stop(capture);
    throw os_error("process loopback activation timed out");
  }
  if (!shared->report) {
    lock.unlock();
    system_audio_stop(capture);
    throw os_error("capture thread exited during start");
  }
  std::variant<std::monostate, AudioError> report = std::move(*shared->report);
  lock.unlock();
  if (auto* err = std::get_if<AudioError>(&report)) {
    AudioError e = *err;
    system_audio_stop(capture);
    throw e;
  }
  return capture;
}

}  // namespace vory::core
