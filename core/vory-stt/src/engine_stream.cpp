#include "engine_stream.h"

#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "segmenter.h"
#include "stitcher.h"
#include "stt_text.h"
#include "vory/base/thread.h"
#include "vory/base/utf8.h"

namespace vory::stt {

namespace {

void feed_batch(StreamGate& gate, SpeechStream& stream, std::vector<float>& batch) {
  gate.fed += batch.size();
  if (gate.error || batch.empty()) return;
  if (auto failure = stream.feed(batch)) gate.error = fmt::format("stream feed failed: {}", *failure);
}

// True when the text holds a letter or a digit (ASCII or any Unicode alphabetic or numeric character).
bool has_letter_or_digit(std::string_view text) { return !text_fold_alnum_lower(text).empty(); }

}  // namespace

void stream_gate_feed(StreamGate& gate, SpeechStream& stream, std::span<const float> samples) {
  std::vector<float> batch;
  for (float s : samples) {
    gate.window.push_back(s);
    if (gate.window.size() < kGateWindow) continue;
    const float level = window_level_db(gate.window);
    if (gate.floor_set && level >= gate.floor) {
      gate.floor += 0.06f;
    } else {
      gate.floor = std::max(level, -90.0f);
    }
    gate.floor_set = true;
    if (level <= std::max(gate.floor + 4.0f, -70.0f)) {
      gate.quiet_run += kGateWindow;
      if (gate.quiet_run <= kGateQuietFeed) {
        batch.insert(batch.end(), gate.window.begin(), gate.window.end());
      } else {
        gate.pre_roll.insert(gate.pre_roll.end(), gate.window.begin(), gate.window.end());
        while (gate.pre_roll.size() > kGatePreRoll) {
          gate.pre_roll.pop_front();
          ++gate.cut;
        }
      }
    } else {
      gate.heard = true;
      batch.insert(batch.end(), gate.pre_roll.begin(), gate.pre_roll.end());
      gate.pre_roll.clear();
      gate.quiet_run = 0;
      batch.insert(batch.end(), gate.window.begin(), gate.window.end());
      if (level > std::max(gate.floor + 12.0f, -55.0f)) gate.speech_marks.push_back(gate.fed + batch.size());
    }
    gate.window.clear();
  }
  feed_batch(gate, stream, batch);
}

StreamFinish stream_finish_checked(StreamGate& gate, SpeechStream& stream, const AbortFlag& abort,
                                   std::chrono::milliseconds limit, Clock& clock) {
  std::vector<float> last;
  if (gate.quiet_run > kGateQuietFeed) {
    gate.cut += gate.window.size();
  } else {
    last = std::move(gate.window);
  }
  gate.cut += gate.pre_roll.size();
  gate.pre_roll.clear();
  gate.window.clear();
  gate.fed += last.size();
  if (gate.cut > 0 && !gate.heard) {
    return {std::nullopt, fmt::format("the stream heard only quiet audio and {} ms was cut", gate.cut / 16)};
  }
  if (!last.empty()) {
    if (auto failure = stream.feed(last)) return {std::nullopt, fmt::format("stream feed failed: {}", *failure)};
  }

  std::optional<std::string> failure;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The watchdog only sleeps and then sets the abort flag, unless the finish came first.
    std::jthread watchdog = spawn_named("vory-stt-finish", [done, abort, limit, &clock](std::stop_token stop) {
      clock.sleep_for(limit, stop);
      if (!done->load()) abort->store(true);
    });
    failure = stream.finalize();
    done->store(true);
  } catch (const std::system_error& e) {
    // Without its watchdog the finish could run for ever: the stream's result is not used.
    return {std::nullopt, fmt::format("spawn vory-stt finish watchdog: {}", e.what())};
  }
  if (failure) {
    if (abort->load()) return {std::nullopt, fmt::format("the finish ran past {} ms", limit.count())};
    return {std::nullopt, *failure};
  }
  RunTranscript t = stream.result();
  if (trim_white_space(t.text).empty()) return {std::nullopt, "the stream produced no text"};
  if (t.granularity == 4 && !gate.speech_marks.empty()) {
    std::uint64_t end_ms = 0;
    for (const RunWord& w : t.words) {
      if (has_letter_or_digit(w.text)) end_ms = std::max(end_ms, w.end_ms);
    }
    if (end_ms >= 1) {
      const std::uint64_t after = end_ms * 16 + kTailMargin;
      std::uint64_t k = 0;
      for (std::uint64_t mark : gate.speech_marks) k += mark > after ? 1 : 0;
      if (k * kGateWindow >= kTailSpeech) {
        return {std::nullopt, fmt::format("the text ends at {} ms but {} ms of speech follows", end_ms, k * 20)};
      }
    }
  }
  return {std::move(t), {}};
}

}  // namespace vory::stt
