#pragma once
// The segmenter: cuts one continuous channel of 16 kHz mono audio into chunks of 3 to 12 seconds that
// the engine transcribes one by one, preferring the middle of a pause. A level gate over 20 ms windows
// with an adaptive noise floor finds the pauses; when none comes in time the chunk is cut hard at 12 s
// and the next chunk repeats its last 2 s, which the transcript stitcher reconciles.
//
// Positions are sample counts on the segmenter's own clock, which starts at 0 when it is created or
// finished. Not thread-safe: one owner per channel.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace vory::stt {

// Lengths in samples at 16 kHz.
inline constexpr std::uint64_t kSegWindow = 320;              // 20 ms level window
inline constexpr std::uint64_t kSegShortPause = 4800;         // 0.3 s: pause that cuts once 8 s have passed
inline constexpr std::uint64_t kSegPause = 9600;              // 0.6 s: pause that cuts before that
inline constexpr std::uint64_t kSegMinChunk = 48000;          // 3 s: no cut closer than this
inline constexpr std::uint64_t kSegPreferredChunk = 96000;    // 6 s: a pause after this cuts at once
inline constexpr std::uint64_t kSegShortPauseAfter = 128000;  // 8 s
inline constexpr std::uint64_t kSegMaxChunk = 192000;         // 12 s: hard cut
inline constexpr std::uint64_t kSegOverlap = 32000;           // 2 s repeated after a hard cut
inline constexpr std::uint64_t kSegMinFinal = 4800;           // 0.3 s: shortest final chunk

struct AudioChunk {
  std::vector<float> samples;       // from `start` to the cut
  std::uint64_t start = 0;          // position of the first sample
  std::uint64_t lead_overlap = 0;   // head samples the previous chunk also held (0 or 2 s)
  std::uint64_t trail_overlap = 0;  // tail samples the next chunk holds again (0 or 2 s)
};

class Segmenter {
 public:
  // Appends samples and looks for cut candidates.
  void push(std::span<const float> samples);
  // The next chunk if the rules allow a cut now; call until it gives nothing.
  std::optional<AudioChunk> next_chunk();
  // The audio after the last cut as a final chunk (when at least 0.3 s long); then back to the start.
  std::optional<AudioChunk> finish();

  // The position just after the last sample pushed.
  std::uint64_t end() const { return buffer_start_ + buffer_.size(); }

 private:
  void measure_window();
  AudioChunk cut(std::uint64_t at, std::uint64_t overlap);

  std::vector<float> buffer_;  // audio from buffer_start_ on
  std::vector<float> window_;  // the level window being filled
  bool floor_set_ = false;
  float floor_ = 0.0f;  // dB
  std::uint64_t processed_ = 0;
  std::uint64_t last_candidate_ = 0;
  std::uint64_t quiet_windows_ = 0;
  bool speech_seen_ = false;
  std::deque<std::uint64_t> candidates_;
  std::uint64_t buffer_start_ = 0;
  std::uint64_t chunk_start_ = 0;
  std::uint64_t carried_overlap_ = 0;
};

// The level of a window in dB: 10·log10 of its variance (at least 1e-18); 0 when not finite.
float window_level_db(std::span<const float> window);

}  // namespace vory::stt
