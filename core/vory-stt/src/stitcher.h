#pragma once
// The transcript stitcher: turns the transcripts of one channel's consecutive chunks into finished
// lines. It removes words heard twice where a hard cut made two chunks share 2 s of audio, groups words
// into lines at sentence ends and pauses, and holds back words that a later chunk may still settle.
// Chunks must be added strictly in order. Not thread-safe: one owner per channel.
//
// Times are integer milliseconds on the segmenter's clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_shared.h"
#include "screenday/day_text.h"
#include "segmenter.h"

namespace vory::stt {

struct TimedText {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const TimedText&) const = default;
};

// The figures of a chunk the stitcher reads (from the segmenter's AudioChunk).
struct ChunkFigures {
  std::uint64_t start = 0;  // samples
  std::uint64_t samples = 0;
  std::uint64_t lead_overlap = 0;
  std::uint64_t trail_overlap = 0;

  static ChunkFigures of(const AudioChunk& chunk) {
    return {chunk.start, chunk.samples.size(), chunk.lead_overlap, chunk.trail_overlap};
  }
};

class TranscriptStitcher {
 public:
  // The lines finished by this chunk, in order. A chunk that failed or held no speech comes with an
  // empty text and no words.
  std::vector<TimedText> add_chunk(const ChunkFigures& chunk, const std::vector<EngineWord>& words,
                                   std::string_view text);
  // Groups the pending words into lines and gives out the complete ones: those before `cutoff_ms`
  // (no cutoff: all times), or every line when `final` is set.
  std::vector<TimedText> flush(std::optional<std::int64_t> cutoff_ms, bool final);

  const std::vector<TimedText>& pending() const { return pending_; }
  const std::string& last_text() const { return last_text_; }

 private:
  std::vector<TimedText> pending_;
  std::string last_text_;
};

// Lower case, letters and digits only (every other character dropped): the screen day's own fold.
using core::text_fold_alnum_lower;
// The text split at Unicode white space, each piece folded; pieces that fold to nothing stay.
std::vector<std::string> fold_words(std::string_view text);
// The largest k in [2, min(12, |previous|, |next|)] with the last k of previous equal to the first k of
// next; 0 when there is none. A single repeated word never counts.
std::size_t overlap_word_count(const std::vector<std::string>& previous, const std::vector<std::string>& next);

}  // namespace vory::stt
