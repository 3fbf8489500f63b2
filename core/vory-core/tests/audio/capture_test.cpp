#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "audio/audio.h"
#include "vory/platform/fake_audio.h"

namespace vory::core {
namespace {

using platform::AudioDeviceError;
using platform::InputConfig;
using platform::SampleFormat;
using platform::fake::FakeAudioHost;
using platform::fake::FakeMic;
using namespace std::chrono_literals;

struct Captured {
  std::mutex mu;
  std::vector<float> samples;
  uint32_t rate = 0;
  uint16_t channels = 0;
  int calls = 0;
  AudioSink sink() {
    return [this](std::span<const float> s, uint32_t r, uint16_t c) {
      std::lock_guard lock(mu);
      samples.assign(s.begin(), s.end());
      rate = r;
      channels = c;
      ++calls;
    };
  }
};

FakeMic mic(SampleFormat format, uint32_t rate = 48000, uint16_t channels = 2) {
  FakeMic m;
  m.name = "Desk Mic";
  m.config = InputConfig{rate, channels, format};
  return m;
}

TEST(MicCapture, ConvertsEachFormatToFloat) {
  auto host = std::make_shared<FakeAudioHost>();
  {
    host->set_mic(mic(SampleFormat::F32));
    Captured got;
    MicCapture cap = mic_capture_start(host, got.sink());
    EXPECT_EQ(cap.device_name(), "Desk Mic");
    const float data[] = {0.1f, -0.2f, 0.3f, -0.4f};
    ASSERT_TRUE(host->deliver({SampleFormat::F32, data, 4}));
    EXPECT_THAT(got.samples, testing::ElementsAre(0.1f, -0.2f, 0.3f, -0.4f));
    EXPECT_EQ(got.rate, 48000u);
    EXPECT_EQ(got.channels, 2);
  }
  {
    host->set_mic(mic(SampleFormat::I16, 44100, 1));
    Captured got;
    MicCapture cap = mic_capture_start(host, got.sink());
    const int16_t data[] = {-32768, 32767, 0};
    ASSERT_TRUE(host->deliver({SampleFormat::I16, data, 3}));
    EXPECT_THAT(got.samples, testing::ElementsAre(-1.0f, 0.999969482421875f, 0.0f));
    EXPECT_EQ(got.rate, 44100u);
    EXPECT_EQ(got.channels, 1);
  }
  {
    host->set_mic(mic(SampleFormat::I32));
    Captured got;
    MicCapture cap = mic_capture_start(host, got.sink());
    const int32_t data[] = {INT32_MIN, 1 << 30};
    ASSERT_TRUE(host->deliver({SampleFormat::I32, data, 2}));
    EXPECT_THAT(got.samples, testing::ElementsAre(-1.0f, 0.5f));
  }
}

TEST(MicCapture, StartFailuresCarryTheirKindAndText) {
  struct Case {
    const char* name;
    std::optional<FakeMic> mic;
    AudioError::Kind kind;
    const char* text;
  };
  FakeMic u8 = mic(SampleFormat::U8);
  FakeMic no_config = mic(SampleFormat::F32);
  no_config.config.reset();
  FakeMic denied = mic(SampleFormat::F32);
  denied.build_error =
      AudioDeviceError(AudioDeviceError::Kind::access_denied, "pa_stream_connect_record: Access denied");
  FakeMic busy = mic(SampleFormat::F32);
  busy.build_error =
      AudioDeviceError(AudioDeviceError::Kind::backend, "pa_stream_connect_record: Connection terminated");
  FakeMic no_play = mic(SampleFormat::F32);
  no_play.play_error = "cork failed";
  const Case cases[] = {
      {"no_device", std::nullopt, AudioError::Kind::NoDevice, "no device: no default input device"},
      {"eight_bit", u8, AudioError::Kind::Unsupported, "unsupported: mic sample format U8"},
      {"no_config", no_config, AudioError::Kind::Os, "os error: input config: mix format unavailable"},
      {"access_refused", denied, AudioError::Kind::PermissionDenied,
       "permission denied: pa_stream_connect_record: Access denied"},
      {"other_build_failure", busy, AudioError::Kind::Os,
       "os error: build input stream: pa_stream_connect_record: Connection terminated"},
      {"play_fails", no_play, AudioError::Kind::Os, "os error: start mic: cork failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeAudioHost>();
    host->set_mic(c.mic);
    Captured got;
    try {
      MicCapture cap = mic_capture_start(host, got.sink());
      ADD_FAILURE() << "started";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(host->open_streams(), 0);
  }
}

TEST(MicCapture, UnreadableNameStillCaptures) {
  auto host = std::make_shared<FakeAudioHost>();
  FakeMic m = mic(SampleFormat::F32);
  m.name.reset();
  host->set_mic(m);
  Captured got;
  MicCapture cap = mic_capture_start(host, got.sink());
  EXPECT_EQ(cap.device_name(), "microphone");
}

TEST(MicCapture, ReleaseStopsDeliveryEvenAfterAStreamError) {
  auto host = std::make_shared<FakeAudioHost>();
  host->set_mic(mic(SampleFormat::F32));
  Captured got;
  {
    MicCapture cap = mic_capture_start(host, got.sink());
    EXPECT_EQ(host->open_streams(), 1);
    EXPECT_TRUE(host->fail_stream("device unplugged"));
  }
  EXPECT_EQ(host->open_streams(), 0);
  const float data[] = {1, 2};
  EXPECT_FALSE(host->deliver({SampleFormat::F32, data, 2}));
  EXPECT_EQ(got.calls, 0);
}

TEST(SystemAudio, PacketsReachTheSinkAndSilenceIsZeros) {
  auto host = std::make_shared<FakeAudioHost>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<float>> blocks;
  SystemAudioCapture cap = system_audio_start(host, [&](std::span<const float> s, uint32_t rate, uint16_t ch) {
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(ch, 2);
    std::lock_guard lock(mu);
    blocks.emplace_back(s.begin(), s.end());
    cv.notify_all();
  });
  host->push_loopback({{0.5f, -0.5f, 0.25f, -0.25f}, false, {}, {}});
  host->push_loopback({std::vector<float>(960, 0.7f), true, {}, {}});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return blocks.size() == 2; }));
  }
  EXPECT_THAT(blocks[0], testing::ElementsAre(0.5f, -0.5f, 0.25f, -0.25f));
  EXPECT_EQ(blocks[1], std::vector<float>(960, 0.0f));
  system_audio_stop(cap);
  EXPECT_TRUE(host->loopback_stopped());
  system_audio_stop(cap);  // a second stop does nothing more
}

TEST(SystemAudio, ActivationFailuresMapToTheirKinds) {
  using K = AudioDeviceError::Kind;
  struct Case {
    const char* name;
    K kind;
    AudioError::Kind want;
  };
  const Case cases[] = {
      {"refused", K::access_denied, AudioError::Kind::PermissionDenied},
      {"too_old", K::unsupported, AudioError::Kind::Unsupported},
      {"server_gone", K::backend, AudioError::Kind::Os},
      {"no_sink", K::device_not_available, AudioError::Kind::Os},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeAudioHost>();
    host->set_loopback_error(AudioDeviceError(c.kind, "pa_context_connect: failed"));
    try {
      system_audio_start(host, [](std::span<const float>, uint32_t, uint16_t) {});
      ADD_FAILURE() << "started";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), c.want);
      EXPECT_EQ(e.text(), "pa_context_connect: failed");
    }
  }
}

TEST(SystemAudio, APacketErrorEndsCaptureAndStopReturnsAtOnce) {
  auto host = std::make_shared<FakeAudioHost>();
  SystemAudioCapture cap = system_audio_start(host, [](std::span<const float>, uint32_t, uint16_t) {});
  platform::fake::FakeLoopbackPacket bad;
  bad.read_error = AudioDeviceError(AudioDeviceError::Kind::backend, "stream died");
  host->push_loopback(bad);
  system_audio_stop(cap);
  EXPECT_TRUE(host->loopback_stopped());
}

TEST(SystemAudio, AnActivationThatNeverCompletesTimesOutAndIsCancelled) {
  auto host = std::make_shared<FakeAudioHost>();
  host->hold_loopback_activation(true);
  host->push_loopback({{0.1f, 0.1f}, false, {}, {}});
  std::atomic<int> calls{0};
  try {
    system_audio_start(
        host, [&](std::span<const float>, uint32_t, uint16_t) { ++calls; }, 50ms);
    ADD_FAILURE() << "started";
  } catch (const AudioError& e) {
    EXPECT_EQ(std::string(e.what()), "os error: process loopback activation timed out");
  }
  // The start returned only after the activation's wait had ended: nothing is left running that could
  // still open a stream or feed the sink once the system would have answered.
  EXPECT_EQ(host->cancelled_loopback_starts(), 1);
  host->hold_loopback_activation(false);
  EXPECT_EQ(host->loopback_starts(), 1);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace vory::core
