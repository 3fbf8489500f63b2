#include "vory/platform/fake_audio.h"

#include <cstring>

#include "vory/base/thread_annotations.h"

namespace vory::platform::fake {

struct FakeAudioHost::State {
  mutable Mutex mu;
  std::condition_variable_any cv;
  std::optional<FakeMic> mic VORY_GUARDED_BY(mu);
  // The playing stream's callbacks; `delivery` is held while one runs so a stream's destruction waits.
  // They change under both locks, so a delivery holding `delivery` alone may call them.
  Mutex delivery;
  InputDataCallback data VORY_GUARDED_BY(mu);
  StreamErrorCallback error VORY_GUARDED_BY(mu);
  bool playing VORY_GUARDED_BY(mu) = false;
  int open_streams VORY_GUARDED_BY(mu) = 0;

  std::optional<AudioDeviceError> loopback_error VORY_GUARDED_BY(mu);
  bool hold_activation VORY_GUARDED_BY(mu) = false;
  std::deque<FakeLoopbackPacket> packets VORY_GUARDED_BY(mu);
  std::optional<AudioDeviceError> stop_error VORY_GUARDED_BY(mu);
  bool stopped VORY_GUARDED_BY(mu) = false;
  int loopback_starts VORY_GUARDED_BY(mu) = 0;
  int cancelled_starts VORY_GUARDED_BY(mu) = 0;
};

namespace {

class FakeStream final : public InputStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeAudioHost::State> s) : s_(std::move(s)) {}
  ~FakeStream() override {
    MutexLock delivery(s_->delivery);
    MutexLock lock(s_->mu);
    s_->data = nullptr;
    s_->error = nullptr;
    s_->playing = false;
    --s_->open_streams;
  }
  void play() override {
    MutexLock lock(s_->mu);
    if (s_->mic && s_->mic->play_error) throw AudioDeviceError(AudioDeviceError::Kind::backend, *s_->mic->play_error);
    s_->playing = true;
  }

 private:
  std::shared_ptr<FakeAudioHost::State> s_;
};

class FakeDevice final : public InputDevice {
 public:
  FakeDevice(std::shared_ptr<FakeAudioHost::State> s, FakeMic mic) : s_(std::move(s)), mic_(std::move(mic)) {}
  std::string name() override {
    if (!mic_.name) throw AudioDeviceError(AudioDeviceError::Kind::backend, "name unavailable");
    return *mic_.name;
  }
  InputConfig default_input_config() override {
    if (!mic_.config) throw AudioDeviceError(AudioDeviceError::Kind::backend, "mix format unavailable");
    return *mic_.config;
  }
  std::unique_ptr<InputStream> build_input_stream(const InputConfig&, InputDataCallback data,
                                                  StreamErrorCallback error) override {
    if (mic_.build_error) throw *mic_.build_error;
    MutexLock delivery(s_->delivery);
    MutexLock lock(s_->mu);
    s_->data = std::move(data);
    s_->error = std::move(error);
    s_->playing = false;
    ++s_->open_streams;
    return std::make_unique<FakeStream>(s_);
  }

 private:
  std::shared_ptr<FakeAudioHost::State> s_;
  FakeMic mic_;
};

class FakeLoopback final : public LoopbackStream {
 public:
  explicit FakeLoopback(std::shared_ptr<FakeAudioHost::State> s) : s_(std::move(s)) {}
  bool wait(std::chrono::milliseconds timeout) override {
    MutexUniqueLock lock(s_->mu);
    return s_->cv.wait_for(lock.native(), timeout, [&] {
      s_->mu.assert_held();
      return !s_->packets.empty();
    });
  }
  size_t next_packet_frames() override {
    MutexLock lock(s_->mu);
    if (s_->packets.empty()) return 0;
    const FakeLoopbackPacket& p = s_->packets.front();
    if (p.size_error) {
      AudioDeviceError e = *p.size_error;
      s_->packets.pop_front();
      throw e;
    }
    return p.samples.size() / kLoopbackChannels;
  }
  size_t read_packet(std::vector<uint8_t>& bytes, bool& silent) override {
    MutexLock lock(s_->mu);
    if (s_->packets.empty()) return 0;
    FakeLoopbackPacket p = std::move(s_->packets.front());
    s_->packets.pop_front();
    if (p.read_error) throw *p.read_error;
    bytes.resize(p.samples.size() * sizeof(float));
    if (!p.samples.empty()) std::memcpy(bytes.data(), p.samples.data(), bytes.size());
    silent = p.silent;
    return p.samples.size() / kLoopbackChannels;
  }
  void stop() override {
    MutexLock lock(s_->mu);
    s_->stopped = true;
    s_->cv.notify_all();
    if (s_->stop_error) throw *s_->stop_error;
  }
  std::string description() const override { return "fake loopback"; }

 private:
  std::shared_ptr<FakeAudioHost::State> s_;
};

}  // namespace

FakeAudioHost::FakeAudioHost() : state_(std::make_shared<State>()) {}
FakeAudioHost::~FakeAudioHost() { hold_loopback_activation(false); }

void FakeAudioHost::set_mic(std::optional<FakeMic> mic) {
  MutexLock lock(state_->mu);
  state_->mic = std::move(mic);
}

bool FakeAudioHost::deliver(const InputPacket& packet) {
  MutexLock delivery(state_->delivery);
  InputDataCallback* cb = nullptr;
  {
    MutexLock lock(state_->mu);
    if (!state_->playing || !state_->data) return false;
    cb = &state_->data;
  }
  (*cb)(packet);
  return true;
}

bool FakeAudioHost::fail_stream(const std::string& error) {
  MutexLock delivery(state_->delivery);
  StreamErrorCallback cb;
  {
    MutexLock lock(state_->mu);
    if (!state_->error) return false;
    cb = state_->error;
    state_->playing = false;
  }
  cb(error);
  return true;
}

int FakeAudioHost::open_streams() const {
  MutexLock lock(state_->mu);
  return state_->open_streams;
}

void FakeAudioHost::set_loopback_error(std::optional<AudioDeviceError> error) {
  MutexLock lock(state_->mu);
  state_->loopback_error = std::move(error);
}

void FakeAudioHost::hold_loopback_activation(bool hold) {
  {
    MutexLock lock(state_->mu);
    state_->hold_activation = hold;
  }
  state_->cv.notify_all();
}

void FakeAudioHost::push_loopback(FakeLoopbackPacket packet) {
  {
    MutexLock lock(state_->mu);
    state_->packets.push_back(std::move(packet));
  }
  state_->cv.notify_all();
}

void FakeAudioHost::set_loopback_stop_error(std::optional<AudioDeviceError> error) {
  MutexLock lock(state_->mu);
  state_->stop_error = std::move(error);
}

bool FakeAudioHost::loopback_stopped() const {
  MutexLock lock(state_->mu);
  return state_->stopped;
}

bool FakeAudioHost::wait_loopback_stopped(std::chrono::milliseconds timeout) {
  MutexUniqueLock lock(state_->mu);
  return state_->cv.wait_for(lock.native(), timeout, [&] {
    state_->mu.assert_held();
    return state_->stopped;
  });
}

int FakeAudioHost::loopback_starts() const {
  MutexLock lock(state_->mu);
  return state_->loopback_starts;
}

std::unique_ptr<InputDevice> FakeAudioHost::default_input_device() {
  MutexLock lock(state_->mu);
  if (!state_->mic) return nullptr;
  return std::make_unique<FakeDevice>(state_, *state_->mic);
}

int FakeAudioHost::cancelled_loopback_starts() const {
  MutexLock lock(state_->mu);
  return state_->cancelled_starts;
}

std::unique_ptr<LoopbackStream> FakeAudioHost::start_loopback(std::stop_token stop) {
  MutexUniqueLock lock(state_->mu);
  ++state_->loopback_starts;
  if (!state_->cv.wait(lock.native(), stop, [&] {
        state_->mu.assert_held();
        return !state_->hold_activation;
      })) {
    ++state_->cancelled_starts;
    state_->cv.notify_all();
    throw AudioDeviceError(AudioDeviceError::Kind::backend, "the start was cancelled");
  }
  if (state_->loopback_error) throw *state_->loopback_error;
  state_->stopped = false;
  return std::make_unique<FakeLoopback>(state_);
}

}  // namespace vory::platform::fake
