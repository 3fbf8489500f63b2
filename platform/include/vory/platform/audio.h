#pragma once
// Audio devices as the capture sources need them: the default input device with its mix format and an
// input stream that calls back with every packet, and a loopback stream of what other programs play.
//
// Implementations: platform/fake (scripted, for tests) and platform/linux (PulseAudio).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace vory::platform {

enum class SampleFormat : uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", "U8", ...
constexpr const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "unknown";
}

// A failure of the device layer. Callers map the kind; only `access_denied` means the system refused
// access (a blocked microphone, a sandbox without the audio permission).
class AudioDeviceError : public std::runtime_error {
 public:
  enum class Kind : uint8_t {
    access_denied,
    unsupported,           // the system or the device cannot do what was asked
    device_not_available,  // the device went away
    config_not_supported,
    invalid_argument,
    backend,  // any other failure of the audio system, with its own description
  };
  AudioDeviceError(Kind kind, std::string text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct InputConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// One packet of interleaved samples in the stream's declared format; `data` is suitably aligned.
struct InputPacket {
  SampleFormat format;
  const void* data;
  size_t samples;  // values, not frames
};

using InputDataCallback = std::function<void(const InputPacket& packet)>;
using StreamErrorCallback = std::function<void(const std::string& error)>;

// A built input stream. Destroying it stops delivery: when the destructor returns the layer's capture
// thread has ended and neither callback runs again.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual void play() = 0;  // throws AudioDeviceError
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::string name() = 0;                  // the friendly name; throws AudioDeviceError
  virtual InputConfig default_input_config() = 0;  // the shared mix format; throws AudioDeviceError
  // Callbacks run on the layer's own capture thread. Throws AudioDeviceError.
  virtual std::unique_ptr<InputStream> build_input_stream(const InputConfig& config, InputDataCallback data,
                                                          StreamErrorCallback error) = 0;
};

// What other programs play, as 48 kHz stereo f32, without this program's own playback where the system
// can tell it apart. Used by one thread at a time.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
  // Waits until packets may be ready or the time-out passes; true when woken by data.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // Frames in the next packet, 0 when none is ready. Throws AudioDeviceError.
  virtual size_t next_packet_frames() = 0;
  // Copies the next packet (frames x 2 f32 values) into `bytes`, resized to fit, and releases it.
  // Returns the frames read; `silent` is set when the system marked the packet silent. Throws.
  virtual size_t read_packet(std::vector<uint8_t>& bytes, bool& silent) = 0;
  virtual void stop() = 0;  // throws AudioDeviceError
  // What is left out of the capture, for the start-up log line ("excluding pid N").
  virtual std::string description() const = 0;
};

inline constexpr uint32_t kLoopbackSampleRate = 48000;
inline constexpr uint16_t kLoopbackChannels = 2;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The system's default capture device, or nullptr when there is none. Throws AudioDeviceError when
  // the audio system cannot be reached at all.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
  // Activates and starts loopback capture. May block while the system activates it; a stop requested on
  // `stop` ends that wait at once with an AudioDeviceError (backend). Throws AudioDeviceError; its text
  // starts with the step that failed.
  virtual std::unique_ptr<LoopbackStream> start_loopback(std::stop_token stop) = 0;
};

// PulseAudio (platform/linux). Each call connects anew, so two captures share nothing.
std::unique_ptr<AudioHost> make_pulse_audio_host(std::string application_name = "Vory");

}  // namespace vory::platform
