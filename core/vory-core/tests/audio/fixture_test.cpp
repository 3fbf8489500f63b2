#include "audio/fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

namespace vory::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vory-fixture-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

fs::path write_wav(const fs::path& path, int rate, int channels, const std::vector<short>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  return path;
}

// Manual time: sleeping moves the clock at once and records how long was asked for.
class ManualClock final : public FixtureClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mu_);
      t_ += d;
    }
    std::this_thread::yield();
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point t_{};
};

struct Block {
  std::vector<float> samples;
  uint32_t rate;
  uint16_t channels;
  std::chrono::steady_clock::time_point at;
};

// Records blocks until `want` have arrived, then reports them.
struct Recorder {
  Recorder(std::shared_ptr<ManualClock> c, size_t n) : clock(std::move(c)), want(n) {}
  std::shared_ptr<ManualClock> clock;
  size_t want;
  std::mutex mu;
  std::vector<Block> blocks;
  std::promise<void> done;
  bool signalled = false;
  AudioSink sink() {
    return [this](std::span<const float> s, uint32_t rate, uint16_t ch) {
      std::lock_guard lock(mu);
      if (blocks.size() >= want) return;
      blocks.push_back({{s.begin(), s.end()}, rate, ch, clock->now()});
      if (blocks.size() == want && !signalled) {
        signalled = true;
        done.set_value();
      }
    };
  }
  std::vector<Block> wait() {
    EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    std::lock_guard lock(mu);
    return blocks;
  }
};

TEST(FixtureWav, StereoFilePicksEachChannel) {
  TempDir tmp;
  const auto wav = write_wav(tmp / "a.wav", 48000, 2, {-32768, 32767, 16384, -16384, 0, 1});
  const auto left = fixture_load_wav(wav, true, 0);
  const auto right = fixture_load_wav(wav, true, 1);
  EXPECT_EQ(left.sample_rate, 48000u);
  EXPECT_THAT(left.samples, testing::ElementsAre(-1.0f, 0.5f, 0.0f));
  EXPECT_THAT(right.samples, testing::ElementsAre(32767.0f / 32768.0f, -0.5f, 1.0f / 32768.0f));
  // Mixed to mono: (0.5, -0.5) becomes 0.
  const auto mono = fixture_load_wav(wav, false, 0);
  EXPECT_EQ(mono.samples[1], 0.0f);
}

TEST(FixtureWav, TruncatedFileKeepsWhatCameBeforeTheCut) {
  TempDir tmp;
  std::vector<short> samples(2000, 1000);
  const auto wav = write_wav(tmp / "t.wav", 16000, 1, samples);
  fs::resize_file(wav, fs::file_size(wav) - 1000);  // 500 samples gone
  const auto ch = fixture_load_wav(wav, true, 0);
  EXPECT_EQ(ch.samples.size(), 1500u);
}

TEST(FixtureWav, BadFilesAreRefusedWithTheirPath) {
  TempDir tmp;
  // A header that declares 0 Hz: refused before any pacing or resampling could divide by it.
  const fs::path zero = tmp / "zero.wav";
  {
    const unsigned char hdr[] = {'R', 'I', 'F', 'F', 40,  0,   0,   0,   'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                 16,  0,   0,   0,   1,   0,   1,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                                 2,   0,   16,  0,   'd', 'a', 't', 'a', 4,   0,   0,   0,   1,   0,   2,   0};
    std::ofstream(zero, std::ios::binary).write(reinterpret_cast<const char*>(hdr), sizeof hdr);
  }
  const fs::path text = tmp / "text.wav";
  std::ofstream(text) << "not audio";
  for (const fs::path& p : {zero, text, tmp / "missing.wav"}) {
    SCOPED_TRACE(p.string());
    try {
      fixture_load_wav(p, true, 0);
      ADD_FAILURE() << "loaded";
    } catch (const AudioError& e) {
      EXPECT_EQ(e.kind(), AudioError::Kind::NoDevice);
      EXPECT_THAT(e.what(), HasSubstr("no device: fixture " + p.string() + ": "));
    }
  }
}

TEST(FixtureSettings, LoopAndSpeedFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* loop;
    const char* speed;
    bool want_loop;
    double want_speed;
  };
  const Case cases[] = {
      {"unset", nullptr, nullptr, false, 1.0},     {"loop_one", "1", "2", true, 2.0},
      {"loop_word", "true", "0", false, 1.0},      {"loop_space", " 1", "-1", false, 1.0},
      {"speed_word", nullptr, "fast", false, 1.0}, {"speed_space", nullptr, " 2", false, 1.0},
      {"speed_nan", nullptr, "nan", false, 1.0},   {"speed_fraction", nullptr, "0.5", false, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loop)
      setenv("VORY_AUDIO_FIXTURE_LOOP", c.loop, 1);
    else
      unsetenv("VORY_AUDIO_FIXTURE_LOOP");
    if (c.speed)
      setenv("VORY_AUDIO_FIXTURE_SPEED", c.speed, 1);
    else
      unsetenv("VORY_AUDIO_FIXTURE_SPEED");
    const FixtureSettings s = fixture_settings_from_env();
    EXPECT_EQ(s.loop, c.want_loop);
    EXPECT_EQ(s.speed, c.want_speed);
  }
  unsetenv("VORY_AUDIO_FIXTURE_LOOP");
  unsetenv("VORY_AUDIO_FIXTURE_SPEED");
}

TEST(FixtureSource, OneStereoFileFeedsBothSinksInTenMillisecondBlocks) {
  TempDir tmp;
  std::vector<short> samples;
  for (int i = 0; i < 48000; ++i) {
    samples.push_back(8192);
    samples.push_back(-8192);
  }
  write_wav(tmp / "s.wav", 48000, 2, samples);
  auto clock = std::make_shared<ManualClock>();
  Recorder mic{clock, 100}, sys{clock, 100};
  {
    FixtureSource src = audio_fixture_start((tmp / "s.wav").string(), mic.sink(), sys.sink(), FixtureSettings{}, clock);
    const auto m = mic.wait();
    const auto s = sys.wait();
    ASSERT_EQ(m.size(), 100u);
    for (const Block& b : m) {
      EXPECT_EQ(b.samples.size(), 480u);
      EXPECT_EQ(b.rate, 48000u);
      EXPECT_EQ(b.channels, 1);
      EXPECT_EQ(b.samples.front(), 0.25f);
    }
    EXPECT_EQ(s.front().samples.front(), -0.25f);
  }  // both feeders are released here, idle at the end of their audio
}

TEST(FixtureSource, PaceFollowsRateAndSpeed) {
  TempDir tmp;
  write_wav(tmp / "m.wav", 16000, 1, std::vector<short>(16000, 100));
  auto clock = std::make_shared<ManualClock>();
  // Each feeder has its own start time; only the microphone's pace is looked at here.
  Recorder rec{clock, 20};
  auto feed = audio_fixture_thread(fixture_load_wav(tmp / "m.wav", true, 0), rec.sink(), false, 2.0, clock);
  const auto blocks = rec.wait();
  feed.stop();
  for (size_t i = 1; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].samples.size(), 160u);
    EXPECT_EQ(blocks[i].at - blocks[i - 1].at, 5ms) << "block " << i;
  }
}

TEST(FixtureSource, LoopingWrapsWithoutAPause) {
  auto clock = std::make_shared<ManualClock>();
  Recorder rec{clock, 7};
  LoadedChannel ch{std::vector<float>(1000, 0.1f), 48000};
  auto feed = audio_fixture_thread(ch, rec.sink(), true, 1.0, clock);
  const auto blocks = rec.wait();
  feed.stop();
  std::vector<size_t> sizes;
  for (const Block& b : blocks) sizes.push_back(b.samples.size());
  EXPECT_THAT(sizes, testing::ElementsAre(480, 480, 40, 480, 480, 40, 480));
}

TEST(FixtureSource, MoreThanTwoPathsAreRefused) {
  try {
    audio_fixture_start("a.wav,b.wav,c.wav", nullptr, nullptr, FixtureSettings{}, fixture_real_clock());
    ADD_FAILURE() << "started";
  } catch (const AudioError& e) {
    EXPECT_EQ(std::string(e.what()), "no device: VORY_AUDIO_FIXTURE: one stereo WAV or mic.wav,system.wav");
  }
  // A trailing comma makes an empty second path, which fails to load.
  EXPECT_THROW(audio_fixture_start("a.wav,", nullptr, nullptr, FixtureSettings{}, fixture_real_clock()), AudioError);
}

TEST(FixtureSource, TwoFilesAreEachMixedToMono) {
  TempDir tmp;
  write_wav(tmp / "mic.wav", 48000, 2, {16384, -16384, 16384, -16384});
  write_wav(tmp / "sys.wav", 48000, 1, {8192, 8192});
  auto clock = std::make_shared<ManualClock>();
  Recorder mic{clock, 1}, sys{clock, 1};
  FixtureSource src = audio_fixture_start((tmp / "mic.wav").string() + ", " + (tmp / "sys.wav").string(), mic.sink(),
                                          sys.sink(), FixtureSettings{}, clock);
  EXPECT_THAT(mic.wait()[0].samples, testing::ElementsAre(0.0f, 0.0f));
  EXPECT_THAT(sys.wait()[0].samples, testing::ElementsAre(0.25f, 0.25f));
}

}  // namespace
}  // namespace vory::core
