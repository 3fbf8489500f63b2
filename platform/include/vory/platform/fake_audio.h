#pragma once
// A scripted audio host for tests and runs without an audio system. The scripting side (what the
// default device looks like, feeding packets, failing a stream) is for tests only.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "vory/platform/audio.h"

namespace vory::platform::fake {

struct FakeMic {
  std::optional<std::string> name;    // nullopt: reading the name fails
  std::optional<InputConfig> config;  // nullopt: the configuration cannot be read
  std::optional<AudioDeviceError> build_error;
  std::optional<std::string> play_error;
};

struct FakeLoopbackPacket {
  std::vector<float> samples;  // frames x 2
  bool silent = false;
  std::optional<AudioDeviceError> size_error;  // thrown by next_packet_frames instead
  std::optional<AudioDeviceError> read_error;  // thrown by read_packet instead
};

class FakeAudioHost final : public AudioHost {
 public:
  FakeAudioHost();
  ~FakeAudioHost() override;

  // --- scripting ---
  void set_mic(std::optional<FakeMic> mic);
  // Calls the data callback of the playing input stream on the calling thread (standing in for the
  // layer's capture thread). False when no stream is playing.
  bool deliver(const InputPacket& packet);
  // Calls the error callback; the stream delivers nothing afterwards.
  bool fail_stream(const std::string& error);
  int open_streams() const;  // input streams built and not yet destroyed

  void set_loopback_error(std::optional<AudioDeviceError> error);
  // While held, start_loopback blocks (an activation that never completes) until its stop.
  void hold_loopback_activation(bool hold);
  void push_loopback(FakeLoopbackPacket packet);
  void set_loopback_stop_error(std::optional<AudioDeviceError> error);
  bool loopback_stopped() const;
  // Waits until a loopback stream has been stopped; false when the time-out passed first.
  bool wait_loopback_stopped(std::chrono::milliseconds timeout);
  int loopback_starts() const;
  // Starts whose wait ended with their stop.
  int cancelled_loopback_starts() const;

  // --- AudioHost ---
  std::unique_ptr<InputDevice> default_input_device() override;
  std::unique_ptr<LoopbackStream> start_loopback(std::stop_token stop) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vory::platform::fake
