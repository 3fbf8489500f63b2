#include "segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vory::stt {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Audio described as runs of (seconds, kind): silence, a steady tone, or "speech" (noise at -30 dB).
struct Run {
  double seconds;
  enum Kind { Silence, Tone, Loud } kind;
};

std::vector<float> make_audio(const std::vector<Run>& runs) {
  std::vector<float> out;
  std::uint32_t state = 12345;
  for (const Run& r : runs) {
    const auto n = static_cast<std::size_t>(r.seconds * 16000 + 0.5);
    for (std::size_t i = 0; i < n; ++i) {
      float v = 0.0f;
      if (r.kind == Run::Tone)
        v = 0.3f * static_cast<float>(std::sin(2 * kPi * 440 * static_cast<double>(out.size()) / 16000));
      if (r.kind == Run::Loud) {
        state = state * 1664525u + 1013904223u;
        // Uniform noise with variance 1e-3 (-30 dB).
        v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * std::sqrt(12e-3f);
      }
      out.push_back(v);
    }
  }
  return out;
}

// Feeds the audio in pushes of `step` samples, asking for chunks after each.
std::vector<AudioChunk> feed(Segmenter& s, const std::vector<float>& audio, std::size_t step = 1600) {
  std::vector<AudioChunk> chunks;
  for (std::size_t at = 0; at < audio.size(); at += step) {
    std::size_t n = std::min(step, audio.size() - at);
    s.push(std::span<const float>(audio.data() + at, n));
    while (auto c = s.next_chunk()) chunks.push_back(std::move(*c));
  }
  return chunks;
}

TEST(Segmenter, SteadyAudioIsCutHardEvery12SecondsWithOverlap) {
  for (Run::Kind kind : {Run::Tone, Run::Silence}) {
    SCOPED_TRACE(kind == Run::Tone ? "tone" : "silence");
    Segmenter s;
    auto audio = make_audio({{30, kind}});
    auto chunks = feed(s, audio);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].start, 0u);
    EXPECT_EQ(chunks[0].samples.size(), 192000u);
    EXPECT_EQ(chunks[0].lead_overlap, 0u);
    EXPECT_EQ(chunks[0].trail_overlap, 32000u);
    EXPECT_EQ(chunks[1].start, 160000u);
    EXPECT_EQ(chunks[1].samples.size(), 224000u);  // 160 000 .. 384 000
    EXPECT_EQ(chunks[1].lead_overlap, 32000u);
    EXPECT_EQ(chunks[1].trail_overlap, 32000u);
    // The chunk repeats exactly the samples the previous one ended with.
    EXPECT_TRUE(
        std::equal(chunks[1].samples.begin(), chunks[1].samples.begin() + 32000, chunks[0].samples.end() - 32000));
  }
}

TEST(Segmenter, EarlyPauseIsUsedOnlyOnce12SecondsAreBuffered) {
  Segmenter s;
  auto audio = make_audio({{1, Run::Silence}, {4, Run::Loud}, {8, Run::Silence}});
  std::size_t pushed = 0;
  std::optional<AudioChunk> chunk;
  for (; pushed < audio.size() && !chunk; pushed += 320) {
    s.push(std::span<const float>(audio.data() + pushed, 320));
    chunk = s.next_chunk();
  }
  ASSERT_TRUE(chunk);
  EXPECT_EQ(pushed, 192000u);                // nothing cut before 12 s were buffered
  EXPECT_EQ(chunk->samples.size(), 84800u);  // the candidate at 5.3 s
  EXPECT_EQ(chunk->trail_overlap, 0u);
}

TEST(Segmenter, PauseAfterSixSecondsCutsAtOnce) {
  Segmenter s;
  auto audio = make_audio({{1, Run::Silence}, {6, Run::Loud}, {2, Run::Silence}});
  std::size_t pushed = 0;
  std::optional<AudioChunk> chunk;
  for (; pushed < audio.size() && !chunk; pushed += 320) {
    s.push(std::span<const float>(audio.data() + pushed, 320));
    chunk = s.next_chunk();
  }
  ASSERT_TRUE(chunk);
  EXPECT_EQ(pushed, 121600u);                 // the window ending at 7.6 s
  EXPECT_EQ(chunk->samples.size(), 116800u);  // cut at 7.3 s
  EXPECT_EQ(chunk->lead_overlap, 0u);
  EXPECT_EQ(chunk->trail_overlap, 0u);
}

TEST(Segmenter, ShortPauseCountsOnlyLateInTheChunk) {
  // (Audio starts with silence: steady audio from the first window on is taken for the noise floor.)
  // 0.4 s pause 5 s after the start: no candidate; the same pause 9 s after it: a candidate 0.15 s in.
  Segmenter early;
  auto a = make_audio({{1, Run::Silence}, {4, Run::Loud}, {0.4, Run::Silence}, {7.6, Run::Loud}});
  auto chunks = feed(early, a);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].trail_overlap, 32000u);  // hard cut: the pause was not used

  Segmenter late;
  auto b = make_audio({{1, Run::Silence}, {8, Run::Loud}, {0.4, Run::Silence}, {3.6, Run::Loud}});
  chunks = feed(late, b);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].trail_overlap, 0u);
  EXPECT_EQ(chunks[0].samples.size(), 9 * 16000u + 2400u);
}

TEST(Segmenter, CandidatesDoNotDependOnHowAudioIsSplit) {
  auto audio = make_audio(
      {{1, Run::Silence}, {2, Run::Loud}, {1, Run::Silence}, {5, Run::Loud}, {1, Run::Silence}, {9, Run::Loud}});
  Segmenter a, b;
  auto x = feed(a, audio, 1600);
  auto y = feed(b, audio, 333);
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].start, y[i].start);
    EXPECT_EQ(x[i].samples.size(), y[i].samples.size());
  }
}

TEST(Segmenter, FinishGivesTheRestWhenLongEnoughAndResets) {
  Segmenter s;
  auto audio = make_audio({{12.2, Run::Tone}});
  auto chunks = feed(s, audio, 320);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(s.finish(), std::nullopt);  // 0.2 s after the cut
  EXPECT_EQ(s.end(), 0u);

  feed(s, make_audio({{0.5, Run::Tone}}), 320);
  auto last = s.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start, 0u);
  EXPECT_EQ(last->samples.size(), 8000u);
  EXPECT_EQ(last->trail_overlap, 0u);

  // After a hard cut the final chunk carries the overlap at its head.
  feed(s, make_audio({{12.5, Run::Tone}}), 320);
  last = s.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start, 160000u);
  EXPECT_EQ(last->lead_overlap, 32000u);
  EXPECT_EQ(last->samples.size(), 200000u - 160000u);
}

TEST(WindowLevel, DcAndQuietWindows) {
  std::vector<float> dc(320, 0.25f);
  EXPECT_NEAR(window_level_db(dc), -180.0f, 1e-3);
  std::vector<float> inf(320, 0.0f);
  inf[3] = INFINITY;
  EXPECT_EQ(window_level_db(inf), 0.0f);
}

}  // namespace
}  // namespace vory::stt
