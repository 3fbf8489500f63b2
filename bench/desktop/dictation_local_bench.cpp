// Key-up to text on the local route, the whole way: a 5-second espeak-ng utterance played into the
// PulseAudio test sink, heard by the dictation microphone (the sink's monitor), streamed into the local
// speech engine over a generated parakeet model of the 0.6B shape (chunked attention; streaming is
// switched on, so the engine works while the key is held) on 4 threads, finished, cleaned and pasted into a focused
// `zenity --entry` on a real X server. Run it under xvfb-run with the test PulseAudio server
// (core/vory-core/tests/start-pulse):
//   xvfb-run -a build/default/bench/desktop/vory_dictation_local_bench
// DICTATION_BENCH_TINY=1 uses the tests' tiny model instead, to check the path quickly, and
// DICTATION_BENCH_COUNT sets the number of dictations (20) and DICTATION_BENCH_THREADS the engine's
// threads (4). Each dictation's figures go to standard error.
//
// Target: key-up to text median below 300 ms over 20 dictations, worst reported. Counters per dictation,
// median and worst: "keyup_to_text_ms" (the key going up to the paste's Ctrl+V sent), "engine_ms" (the
// session's own key-up-to-transcript figure, stored in the dictation row: speech check and the engine's
// last chunk), "finishing_ms" (from the transcript to the paste: clean-up, dictionary and the frontmost
// window) and "paste_ms" (the paste itself). At the end the entry is submitted and must show the text.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "dictation/controller.h"
#include "focused_entry.h"
#include "generated_engine.h"
#include "input/speech_provider.h"
#include "native.h"
#include "layers.h"
#include "core_fixture.h"
#include "transcribe.h"
#include "vory/platform/audio.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
constexpr double kSeconds = 5.0;

void quiet_log(int, const char*, void*) {}

double ms_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The program's inserter, timed: when the finished text reached it and when the paste returned.
class TimedInserter final : public core::DictationInserter {
 public:
  struct Paste {
    SteadyClock::time_point begin, end;
    std::string text;
  };
  explicit TimedInserter(std::shared_ptr<core::DictationInserter> inner) : inner_(std::move(inner)) {}

  core::DictationOutcome paste(const std::string& text) override {
    const auto begin = SteadyClock::now();
    const core::DictationOutcome out = inner_->paste(text);
    const auto end = SteadyClock::now();
    std::lock_guard lock(mutex_);
    pastes_.push_back({begin, end, text});
    cv_.notify_all();
    return out;
  }
  std::optional<std::string> frontmost_name() override { return inner_->frontmost_name(); }
  bool frontmost_is_self() override { return inner_->frontmost_is_self(); }

  // The paste with index `n`, once it has happened; none after `limit`.
  std::optional<Paste> wait(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return pastes_.size() > n; })) return std::nullopt;
    return pastes_[n];
  }

 private:
  std::shared_ptr<core::DictationInserter> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Paste> pastes_;  // guarded by mutex_
};

std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
void put_le(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// espeak-ng reading a paragraph, cut to exactly `kSeconds`; the path of the WAV file, or empty.
fs::path utterance(const fs::path& dir, std::string& error) {
  const fs::path spoken = dir / "espeak.wav";
  const std::string text =
      "We should ship the new release on Thursday after the review, then send the notes to the whole team "
      "and book a short meeting for the next steps.";
  if (std::system(("espeak-ng -w " + spoken.string() + " \"" + text + "\"").c_str()) != 0) {
    error = "espeak-ng failed";
    return {};
  }
  std::ifstream in(spoken, std::ios::binary);
  const std::string wav{std::istreambuf_iterator<char>(in), {}};
  std::uint32_t rate = 0, channels = 0, bits = 0;
  std::size_t data = 0, data_bytes = 0;
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::string id = wav.substr(at, 4);
    // espeak-ng writing to a file leaves the data chunk's size open; what follows the header is the data.
    std::size_t size = le(wav, at + 4, 4);
    if (id == "fmt " && at + 24 <= wav.size()) {
      channels = le(wav, at + 10, 2);
      rate = le(wav, at + 12, 4);
      bits = le(wav, at + 22, 2);
    } else if (id == "data") {
      data = at + 8;
      data_bytes = std::min(size, wav.size() - data);
      break;
    }
    at += 8 + size + (size & 1);
  }
  const std::size_t want = static_cast<std::size_t>(kSeconds * rate) * channels * (bits / 8);
  if (rate == 0 || bits != 16 || data_bytes < want) {
    error = "espeak-ng gave no 16-bit speech of " + std::to_string(kSeconds) + " s";
    return {};
  }
  std::string out = "RIFF";
  put_le(out, static_cast<std::uint32_t>(36 + want), 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  put_le(out, 1, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, rate * channels * 2, 4);
  put_le(out, channels * 2, 2);
  put_le(out, 16, 2);
  out += "data";
  put_le(out, static_cast<std::uint32_t>(want), 4);
  out.append(wav, data, want);
  const fs::path cut = dir / "utterance.wav";
  std::ofstream(cut, std::ios::binary) << out;
  return cut;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// The session's own key-up-to-transcript figure of dictation row `n` (from 1), once the session has
// stored it after the paste; none after a few seconds.
std::optional<double> stored_keyup_ms(Core& core, std::size_t n) {
  for (int i = 0; i < 500; ++i) {
    {
      auto lock = core.store().lock();
      auto q = lock.db().query("SELECT keyup_to_text_ms FROM dictation ORDER BY id LIMIT 1 OFFSET ?1");
      q.bind(1, static_cast<std::int64_t>(n - 1));
      if (q.step()) return static_cast<double>(q.int64(0));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void BM_LocalKeyUpToText(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display: run under xvfb-run");
    return;
  }
  if (std::system("pactl info >/dev/null 2>&1") != 0) {
    state.SkipWithError("no PulseAudio server: run core/vory-core/tests/start-pulse");
    return;
  }
  transcribe_log_set_callback(&quiet_log, nullptr);
  const bool tiny = std::getenv("DICTATION_BENCH_TINY") != nullptr;
  const char* threads_env = std::getenv("DICTATION_BENCH_THREADS");
  const int threads = threads_env != nullptr ? std::max(1, std::atoi(threads_env)) : static_cast<int>(state.range(0));
  const char* count_env = std::getenv("DICTATION_BENCH_COUNT");
  const int dictations = count_env != nullptr ? std::max(1, std::atoi(count_env)) : 20;
  // On a CPU the engine streams only when asked to.
  const stt::test::ScopedEnv streaming(std::string(stt::kStreamingEnv).c_str(), "1");
  stt::test::GeneratedEngine models(tiny ? stt::test::ParakeetShape{}
                                         : stt::test::parakeet_06b_shape(/*streaming=*/true, /*favour=*/true));
  std::shared_ptr<stt::EngineHandle> engine = models.engine(threads);

  std::string error;
  const fs::path wav = utterance(models.dir.path(), error);
  if (wav.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string play = "paplay --device=vory_test_sink " + wav.string();

  input::input_layers_install(input::x11_input_layers());
  shell::HeadlessShell shell(testing::test_config());
  testing::CoreFixture fixture;
  std::shared_ptr<Core> core = fixture.open(shell);
  auto inserter = std::make_shared<TimedInserter>(
      std::make_shared<DesktopInserter>(std::make_shared<input::PasteState>(), static_cast<std::uint32_t>(::getpid())));
  core::DictationOptions options;
  options.provider = std::make_shared<DesktopSpeechProvider>(engine, [] { return core::prefs_default(); });
  options.inserter = inserter;
  options.audio_host = platform::make_pulse_audio_host("Vory dictation bench");
  options.self_pid = static_cast<std::uint32_t>(::getpid());
  std::shared_ptr<core::DictationController> controller =
      core::DictationController::create(core->runtime_handle(), options);
  test::FocusedEntry entry(models.dir.path(), "VoryDictationBench");
  if (!entry.focused()) {
    state.SkipWithError("zenity's entry did not get the focus");
    return;
  }

  std::vector<double> keyup, engine_ms, finishing, paste;
  std::string first_text;
  std::size_t pastes = 0;
  for (auto _ : state) {
    // One dictation first opens the microphone and warms the engine; it is not counted.
    for (int i = 0; i <= dictations; ++i) {
      core::dictation_choose_route(*controller, core::DictationMode::Hold, true);
      if (std::system(play.c_str()) != 0) {
        state.SkipWithError("paplay failed");
        return;
      }
      const auto up = SteadyClock::now();
      controller->end_capture();
      const std::optional<TimedInserter::Paste> p = inserter->wait(pastes, std::chrono::seconds(60));
      if (!p) {
        const core::RuntimeStatus s = core->runtime().status();
        const std::string why =
            "no paste: outcome " + s.dictation.last_outcome.value_or("none") + ", error " + s.error.value_or("none");
        state.SkipWithError(why.c_str());
        return;
      }
      ++pastes;
      const std::optional<double> stored = stored_keyup_ms(*core, pastes);
      std::fprintf(stderr, "dictation %d: key-up to text %.1f ms, engine %.0f ms, paste %.1f ms, %zu bytes\n", i,
                   ms_between(up, p->end), stored.value_or(-1), ms_between(p->begin, p->end), p->text.size());
      if (i == 0) {
        first_text = p->text;
        continue;
      }
      keyup.push_back(ms_between(up, p->end));
      paste.push_back(ms_between(p->begin, p->end));
      engine_ms.push_back(stored.value_or(0));
      finishing.push_back(std::max(0.0, ms_between(up, p->begin) - stored.value_or(0)));
    }
  }
  // Each paste went into the entry: the first dictation's text is there.
  const std::string shown = entry.submit();
  if (first_text.empty() || shown.find(first_text) == std::string::npos) {
    state.SkipWithError(("the entry does not show the dictated text: " + shown.substr(0, 200)).c_str());
    return;
  }
  state.counters["threads"] = threads;
  state.counters["streaming"] = engine->shared().stream_capable.load() ? 1 : 0;
  state.counters["dictations"] = static_cast<double>(keyup.size());
  state.counters["keyup_to_text_ms"] = median(keyup);
  state.counters["keyup_to_text_worst_ms"] = worst(keyup);
  state.counters["engine_ms"] = median(engine_ms);
  state.counters["engine_worst_ms"] = worst(engine_ms);
  state.counters["finishing_ms"] = median(finishing);
  state.counters["paste_ms"] = median(paste);
  state.counters["paste_worst_ms"] = worst(paste);
  state.counters["target_median_ms"] = 300;
  input::input_layers_install({});
}
BENCHMARK(BM_LocalKeyUpToText)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vory::desktop

BENCHMARK_MAIN();
