// The PulseAudio layer against a real server (started by tests/start-pulse with a null sink and a
// microphone that hears it). Skipped, with the reason, where no server can run.

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "audio/audio.h"
#include "vory/base/log.h"
#include "ogg_reader.h"

namespace vory::core {
namespace {

using namespace std::chrono_literals;

std::string& pulse_problem() {
  static std::string problem = [] {
    int status = 0;
    const std::string out = test::run(std::string(VORY_START_PULSE) + " 2>&1", &status);
    return status == 0 ? std::string() : "no PulseAudio server: " + out;
  }();
  return problem;
}

// One frame of a tone: `left` Hz on the left channel, `right` Hz on the right, at half scale.
std::array<float, 2> tone_frame(size_t i, double left, double right) {
  const double t = static_cast<double>(i) / 48000;
  return {static_cast<float>(0.5 * std::sin(2 * M_PI * left * t)),
          static_cast<float>(0.5 * std::sin(2 * M_PI * right * t))};
}

// Plays `seconds` of a 440 Hz tone (left) and 1,000 Hz (right) into the test sink, from this process.
void play_tone(double seconds, double left = 440, double right = 1000) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
  int err = 0;
  pa_simple* s =
      pa_simple_new(nullptr, "vory-tests", PA_STREAM_PLAYBACK, "vory_test_sink", "tone", &spec, nullptr, nullptr, &err);
  ASSERT_NE(s, nullptr) << pa_strerror(err);
  std::vector<float> buf;
  const size_t frames = static_cast<size_t>(seconds * 48000);
  for (size_t i = 0; i < frames; ++i) {
    const auto f = tone_frame(i, left, right);
    buf.insert(buf.end(), f.begin(), f.end());
  }
  ASSERT_EQ(pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &err), 0) << pa_strerror(err);
  pa_simple_drain(s, &err);
  pa_simple_free(s);
}

// The same tone as raw f32 stereo in a file, for players in processes of their own.
std::string tone_file(double seconds, double left = 440, double right = 1000) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("vory-tone-" + std::to_string(::getpid()) + "-" + std::to_string(int(left)) + ".raw"))
                               .string();
  std::ofstream out(path, std::ios::binary);
  const size_t frames = static_cast<size_t>(seconds * 48000);
  for (size_t i = 0; i < frames; ++i) out.write(reinterpret_cast<const char*>(tone_frame(i, left, right).data()), 8);
  return path;
}

// The tone files of this process, once their players have them open.
void remove_tone_files() {
  for (const char* hz : {"440", "3000"})
    std::filesystem::remove(std::filesystem::temp_directory_path() /
                            ("vory-tone-" + std::to_string(::getpid()) + "-" + hz + ".raw"));
}

std::string pacat(const std::string& file) {
  return "pacat --playback --raw --format=float32le --rate=48000 --channels=2 -d vory_test_sink " + file;
}

// Played by a process outside this test's process tree: setsid -f leaves it to init.
void play_tone_elsewhere(double seconds) {
  int status = 0;
  test::run("setsid -f " + pacat(tone_file(seconds)) + " >/dev/null 2>&1", &status);
  ASSERT_EQ(status, 0);
}

// Collects what a capture delivers until enough loud samples have arrived.
struct Loudness {
  std::mutex mu;
  std::condition_variable cv;
  size_t loud = 0;
  uint32_t rate = 0;
  uint16_t channels = 0;
  AudioSink sink() {
    return [this](std::span<const float> s, uint32_t r, uint16_t c) {
      std::lock_guard lock(mu);
      rate = r;
      channels = c;
      for (float v : s) loud += std::fabs(v) > 0.05f;
      cv.notify_all();
    };
  }
  bool wait_for_loud(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return loud >= n; });
  }
  // The format last delivered, read under the lock: the capture is still delivering.
  std::pair<uint32_t, uint16_t> format() {
    std::lock_guard lock(mu);
    return {rate, channels};
  }
};

class Pulse : public testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_problem().empty()) GTEST_SKIP() << pulse_problem();
    host_ = platform::make_pulse_audio_host("vory-tests");
  }
  std::shared_ptr<platform::AudioHost> host_;
};

TEST_F(Pulse, MicrophoneHearsTheDefaultSource) {
  Loudness got;
  MicCapture cap = mic_capture_start(host_, got.sink());
  EXPECT_FALSE(cap.device_name().empty());
  std::thread player([] { play_tone(1.0); });
  const bool heard = got.wait_for_loud(20000);
  player.join();
  EXPECT_TRUE(heard);
  const auto [rate, channels] = got.format();
  EXPECT_GT(rate, 0u);
  EXPECT_EQ(channels, 2);
  cap.stop();
  const size_t after = got.loud;
  play_tone(0.2);
  EXPECT_EQ(got.loud, after) << "no sink call after the capture was released";
}

TEST_F(Pulse, SystemAudioRecordsTheDefaultSinkAt48kStereo) {
  Loudness got;
  SystemAudioCapture cap = system_audio_start(host_, got.sink());
  play_tone_elsewhere(1.0);
  EXPECT_TRUE(got.wait_for_loud(20000));
  remove_tone_files();
  const auto [rate, channels] = got.format();
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(channels, 2);
  system_audio_stop(cap);
}

// What this process and its children play (a web view's media, say) is not the other side of a
// meeting; what another program plays at the same time still is. Ours plays at 3 kHz, the other program
// at 440 Hz, so other tests playing into the shared server at the same time change nothing here.
TEST_F(Pulse, SystemAudioLeavesOutOurOwnProcessTree) {
  vory::log::LogCapture logs;
  std::mutex mu;
  std::vector<float> left;
  SystemAudioCapture cap = system_audio_start(host_, [&](std::span<const float> s, uint32_t, uint16_t c) {
    std::lock_guard lock(mu);
    for (size_t i = 0; i + 1 < s.size(); i += c) left.push_back(s[i]);
  });
  EXPECT_TRUE(logs.wait_for(
      vory::log::Level::info, "vory_core::audio::system_windows",
      "system_windows: process loopback started, 48000 Hz x 2 ch, excluding pid " + std::to_string(::getpid())));
  std::thread ours([] { play_tone(2.0, 3000, 3000); });
  std::thread child([] {
    int status = 0;
    test::run(pacat(tone_file(2.0, 3000, 3000)) + " 2>&1", &status);
    EXPECT_EQ(status, 0);
  });
  std::this_thread::sleep_for(300ms);
  play_tone_elsewhere(1.0);
  ours.join();
  child.join();
  remove_tone_files();
  std::this_thread::sleep_for(300ms);
  system_audio_stop(cap);

  // The mean power of one frequency in the recording (Goertzel).
  auto power = [&](double hz) {
    const double k = 2 * std::cos(2 * M_PI * hz / 48000);
    double s1 = 0, s2 = 0;
    for (float v : left) {
      const double s0 = v + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (static_cast<double>(left.size()) * static_cast<double>(left.size()));
  };
  ASSERT_GT(left.size(), 48000u);
  const double other = power(440), own = power(3000);
  EXPECT_GT(other, 5e-3) << "the other program's playback is missing or broken up";
  EXPECT_LT(own, other * 1e-3) << "our own playback was recorded";
}

TEST(PulseAbsent, NoServerIsAnErrorNotAHang) {
  // A server address where nothing listens: both starts fail with an os error at once.
  setenv("PULSE_SERVER", "unix:/nonexistent/vory-no-pulse", 1);
  std::shared_ptr<platform::AudioHost> host = platform::make_pulse_audio_host("vory-tests");
  try {
    MicCapture cap = mic_capture_start(host, [](std::span<const float>, uint32_t, uint16_t) {});
    ADD_FAILURE() << "started";
  } catch (const AudioError& e) {
    EXPECT_EQ(e.kind(), AudioError::Kind::Os) << e.what();
  }
  try {
    SystemAudioCapture cap = system_audio_start(host, [](std::span<const float>, uint32_t, uint16_t) {});
    ADD_FAILURE() << "started";
  } catch (const AudioError& e) {
    EXPECT_EQ(e.kind(), AudioError::Kind::Os) << e.what();
  }
  unsetenv("PULSE_SERVER");
}

TEST(PulseSilent, AServerThatNeverAnswersHoldsTheStartOnlyForItsTimeLimit) {
  // A socket that takes connections into its queue and never says a word: libpulse would wait for the
  // greeting for its own 30 s. The start's limit cancels that wait.
  char folder[] = "/tmp/vory-pulse-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/native";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  std::shared_ptr<platform::AudioHost> host = platform::make_pulse_audio_host("vory-tests");
  const auto began = std::chrono::steady_clock::now();
  try {
    SystemAudioCapture cap = system_audio_start(
        host, [](std::span<const float>, uint32_t, uint16_t) {}, 200ms);
    ADD_FAILURE() << "started";
  } catch (const AudioError& e) {
    EXPECT_EQ(std::string(e.what()), "os error: process loopback activation timed out");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  unsetenv("PULSE_SERVER");
  ::close(listener);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vory::core
