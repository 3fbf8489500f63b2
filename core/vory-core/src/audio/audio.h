#pragma once
// Capture sources of a recording: the microphone and what other programs play (system audio). Both hand
// their blocks to an AudioSink on a thread of their own and fail with an AudioError.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "vory/base/error.h"
#include "vory/platform/audio.h"

namespace vory::core {

// Receives interleaved f32 samples (frame 0 channel 0, frame 0 channel 1, ...) with the block's rate and
// channel count, on the source's capture thread, one call at a time. It must return quickly: no I/O and
// no lock but its own. Never called again once its source has stopped.
using AudioSink = std::function<void(std::span<const float> samples, uint32_t sample_rate, uint16_t channels)>;
// A running stream's failure (the device went away), called once from the audio layer's own thread.
using AudioFailure = std::function<void(const std::string& error)>;
using CaptureCallback = AudioSink;

class AudioError : public vory::Error {
 public:
  enum class Kind : uint8_t { Unsupported = 0, PermissionDenied = 1, NoDevice = 2, Os = 3 };
  AudioError(Kind kind, std::string text);
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // without the kind's prefix

 private:
  Kind kind_;
  std::string text_;
};

// "unsupported: ", "permission denied: ", "no device: ", "os error: "
const char* audio_error_prefix(AudioError::Kind kind);

// A running microphone capture. Destroying it (or stop()) ends the capture and returns once the device
// stream has stopped, so no sink call happens afterwards.
class MicCapture {
 public:
  MicCapture(MicCapture&&) noexcept = default;
  MicCapture& operator=(MicCapture&&) noexcept;
  ~MicCapture();
  const std::string& device_name() const { return device_name_; }
  void stop();

 private:
  friend MicCapture mic_capture_start(std::shared_ptr<platform::AudioHost> host, AudioSink sink, AudioFailure failed);
  MicCapture(std::string name, std::jthread thread) : device_name_(std::move(name)), thread_(std::move(thread)) {}
  std::string device_name_;
  std::jthread thread_;  // vory-mic; its stop request is the stop signal
};

// Opens the default input device on a new `vory-mic` thread and waits until it runs or fails.
// Throws AudioError. A stream that fails later is logged, then `failed` hears of it.
MicCapture mic_capture_start(std::shared_ptr<platform::AudioHost> host, AudioSink sink, AudioFailure failed = {});

// How long a system-audio start waits for the system to activate the loopback stream.
inline constexpr std::chrono::seconds kSystemAudioStartTimeout{10};
// The capture thread looks at its stop flag at least this often.
inline constexpr std::chrono::milliseconds kSystemAudioWait{100};

class SystemAudioCapture {
 public:
  struct Shared;
  SystemAudioCapture(SystemAudioCapture&&) noexcept = default;
  SystemAudioCapture& operator=(SystemAudioCapture&&) noexcept;
  ~SystemAudioCapture();

 private:
  friend SystemAudioCapture system_audio_start(std::shared_ptr<platform::AudioHost>, AudioSink,
                                               std::chrono::milliseconds);
  friend void system_audio_stop(SystemAudioCapture&);
  SystemAudioCapture(std::shared_ptr<Shared> shared, std::jthread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;  // vory-system-audio; empty once joined or abandoned
};

// Starts loopback capture of other programs' playback (48 kHz stereo) on `vory-system-audio`, waiting at
// most `timeout` for its activation, which is then cancelled and its thread joined. Throws AudioError.
SystemAudioCapture system_audio_start(std::shared_ptr<platform::AudioHost> host, AudioSink sink,
                                      std::chrono::milliseconds timeout = kSystemAudioStartTimeout);

// Sets the stop flag and joins the thread; a second call does nothing.
void system_audio_stop(SystemAudioCapture& capture);

}  // namespace vory::core
