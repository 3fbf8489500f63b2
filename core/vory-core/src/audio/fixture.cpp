#include "audio/fixture.h"

#include <sndfile.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "vory/base/log.h"
#include "vory/base/thread.h"
#include <vory/base/ascii.h>

namespace vory::core {
namespace {

constexpr const char* kTarget = "vory_core::audio::fixture";

class RealClock final : public FixtureClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

AudioError no_device(std::string text) { return AudioError(AudioError::Kind::NoDevice, std::move(text)); }

// Bits of an integer sample format; 0 for float formats (used as they are) and for the others, which the
// reader converts to float itself.
int integer_bits(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
      return 32;
    default:
      return 0;
  }
}

void fixture_pace_feed(const LoadedChannel& ch, AudioSink& sink, bool loop, double speed, std::atomic<bool>& stop,
                       FixtureClock& clock) {
  const size_t chunk = std::max<size_t>(1, ch.sample_rate / 100);
  if (stop.load()) return;
  const auto start = clock.now();
  uint64_t delivered = 0;
  size_t position = 0;
  const size_t length = ch.samples.size();
  const std::span<const float> all(ch.samples);
  for (;;) {
    size_t end = 0;
    if (position < length) {
      end = std::min(position + chunk, length);
    } else if (loop && length > 0) {
      position = 0;
      end = std::min(chunk, length);
    } else {
      while (!stop.load()) clock.sleep_for(kFixtureIdlePoll);
      return;
    }
    sink(all.subspan(position, end - position), ch.sample_rate, 1);
    delivered += end - position;
    // The pace follows the total delivered since the start, so delays never add up.
    const double due_s = static_cast<double>(delivered) / static_cast<double>(ch.sample_rate) / speed;
    const auto due =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(due_s));
    const auto now = clock.now();
    if (due > now) clock.sleep_for(due - now);
    if (stop.load()) return;
    position = end;
  }
}

std::string shortest(double v) { return fmt::format("{}", v); }

}  // namespace

std::shared_ptr<FixtureClock> fixture_real_clock() {
  static const std::shared_ptr<FixtureClock> clock = std::make_shared<RealClock>();
  return clock;
}

FixtureFeed& FixtureFeed::operator=(FixtureFeed&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

FixtureFeed::~FixtureFeed() { stop(); }

void FixtureFeed::stop() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

LoadedChannel fixture_load_wav(const std::filesystem::path& path, bool pick, size_t channel) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw no_device(fmt::format("fixture {}: {}", path.string(), sf_strerror(nullptr)));
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{f};
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64) {
    throw no_device(fmt::format("fixture {}: not a WAV file", path.string()));
  }
  // A zero rate would make the feeder's block size and pace meaningless and the resampler endless.
  if (info.samplerate <= 0) {
    throw no_device(fmt::format("fixture {}: the file declares a sample rate of {}", path.string(), info.samplerate));
  }
  if (info.channels <= 0) throw no_device(fmt::format("fixture {}: the file declares no channels", path.string()));

  const size_t channels = static_cast<size_t>(info.channels);
  const size_t declared = static_cast<size_t>(info.frames) * channels;
  std::vector<float> raw;
  raw.reserve(declared);
  const int bits = integer_bits(info.format);
  constexpr sf_count_t kBlockFrames = 4096;
  if (bits > 0) {
    // The reader hands integers left-aligned in 32 bits, so dividing by 2^31 is value / 2^(bits-1).
    std::vector<int> block(static_cast<size_t>(kBlockFrames) * channels);
    for (;;) {
      const sf_count_t n = sf_read_int(f, block.data(), static_cast<sf_count_t>(block.size()));
      if (n <= 0) break;
      for (sf_count_t i = 0; i < n && raw.size() < declared; ++i)
        raw.push_back(static_cast<float>(block[i]) * 0x1p-31f);
    }
  } else {
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    std::vector<float> block(static_cast<size_t>(kBlockFrames) * channels);
    for (;;) {
      const sf_count_t n = sf_read_float(f, block.data(), static_cast<sf_count_t>(block.size()));
      if (n <= 0) break;
      for (sf_count_t i = 0; i < n && raw.size() < declared; ++i) raw.push_back(block[i]);
    }
  }

  LoadedChannel out;
  out.sample_rate = static_cast<uint32_t>(info.samplerate);
  out.samples.reserve((raw.size() + channels - 1) / channels);
  for (size_t at = 0; at < raw.size(); at += channels) {
    const size_t n = std::min(channels, raw.size() - at);
    if (pick && channel < n) {
      out.samples.push_back(raw[at + channel]);
    } else {
      float sum = 0.0f;
      for (size_t i = 0; i < n; ++i) sum += raw[at + i];
      out.samples.push_back(sum / static_cast<float>(n));
    }
  }
  return out;
}

FixtureFeed audio_fixture_thread(LoadedChannel channel, AudioSink sink, bool loop, double speed,
                                 std::shared_ptr<FixtureClock> clock) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread = vory::spawn_named("vory-fixture", [ch = std::move(channel), sink = std::move(sink), loop, speed,
                                                           flag, clock = std::move(clock)]() mutable {
    fixture_pace_feed(ch, sink, loop, speed, *flag, *clock);
    ch.samples = {};
    sink = nullptr;
  });
  return FixtureFeed(std::move(flag), std::move(thread));
}

FixtureSettings fixture_settings_from_env() {
  FixtureSettings s;
  const char* loop = std::getenv("VORY_AUDIO_FIXTURE_LOOP");
  s.loop = loop != nullptr && std::string_view(loop) == "1";
  if (const char* speed = std::getenv("VORY_AUDIO_FIXTURE_SPEED")) {
    const std::string_view text(speed);
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && ptr == text.data() + text.size() && v > 0.0 && std::isfinite(v)) s.speed = v;
  }
  return s;
}

FixtureSource audio_fixture_start(const std::string& spec, AudioSink mic_sink, AudioSink system_sink,
                                  std::shared_ptr<FixtureClock> clock) {
  return audio_fixture_start(spec, std::move(mic_sink), std::move(system_sink), fixture_settings_from_env(),
                             std::move(clock));
}

FixtureSource audio_fixture_start(const std::string& spec, AudioSink mic_sink, AudioSink system_sink,
                                  const FixtureSettings& settings, std::shared_ptr<FixtureClock> clock) {
  std::vector<std::string> pieces;
  std::string_view rest(spec);
  for (;;) {
    const size_t comma = rest.find(',');
    pieces.emplace_back(ascii_trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  LoadedChannel mic, system;
  if (pieces.size() == 1) {
    mic = fixture_load_wav(pieces[0], true, 0);
    system = fixture_load_wav(pieces[0], true, 1);
  } else if (pieces.size() == 2) {
    mic = fixture_load_wav(pieces[0], false, 0);
    system = fixture_load_wav(pieces[1], false, 0);
  } else {
    throw no_device("VORY_AUDIO_FIXTURE: one stereo WAV or mic.wav,system.wav");
  }
  vory::log::info(kTarget, "audio fixture: {} (loop {}, speed {}x)", spec, settings.loop ? "true" : "false",
                  shortest(settings.speed));
  FixtureFeed mic_feed =
      audio_fixture_thread(std::move(mic), std::move(mic_sink), settings.loop, settings.speed, clock);
  FixtureFeed system_feed =
      audio_fixture_thread(std::move(system), std::move(system_sink), settings.loop, settings.speed, clock);
  return FixtureSource{std::move(mic_feed), std::move(system_feed)};
}

}  // namespace vory::core
