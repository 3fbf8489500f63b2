#pragma once
// Live on-device transcription of one recording channel: 16-bit PCM at 16 kHz in, finished transcript
// lines on the recording's timeline out. The audio is cut into chunks at pauses, chunks with speech go to
// the engine as background work, and the answers are stitched into lines in chunk order. Feeding never
// waits for the engine: answers not back yet are collected on a later call.
//
// One owner thread per channel; no lock of its own.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine.h"
#include "segmenter.h"
#include "stitcher.h"

namespace vory::stt {

// How long finishing a channel waits, in all, for the answers of its last chunks.
inline constexpr std::chrono::seconds kLiveFinishWait{30};
// A gap in the audio longer than this (1 s) closes the epoch; a shorter one is filled with silence.
inline constexpr std::uint64_t kLiveMaxFilledGap = 16000;

class LiveLocal {
 public:
  // None unless the voice-activity model, the language identifier and the chosen speech model are all
  // present and verified. `them` names the system-audio channel ("them"), else the microphone ("me").
  static std::unique_ptr<LiveLocal> open(std::shared_ptr<EngineHandle> engine, bool them);

  // Takes samples from timeline position `position`; gives the lines finished so far.
  std::vector<TimedText> feed(std::uint64_t position, std::span<const std::int16_t> samples);
  // The end of the recording: the audio after the last cut becomes a final chunk, the chunks still
  // waiting are answered (for at most kLiveFinishWait on the engine's clock; later answers count as
  // failed), and every word still held is given out. The channel starts afresh afterwards.
  std::vector<TimedText> finish();

  const std::string& label() const { return label_; }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  struct Gap {};
  struct Pending {
    std::uint64_t number = 0;
    std::variant<ChunkFigures, Gap> chunk;  // the chunk's figures (its audio went to the engine)
    std::optional<EngineOutcome> result;
    std::optional<EngineReplyWait> wait;  // the engine's answer for a queued chunk
    std::uint64_t base = 0;
  };

  LiveLocal(std::shared_ptr<EngineHandle> engine, std::string label)
      : engine_(std::move(engine)), label_(std::move(label)) {}

  void submit(AudioChunk chunk);
  void collect();
  std::vector<TimedText> deliver();
  void close_epoch();

  std::shared_ptr<EngineHandle> engine_;
  std::string label_;
  bool started_ = false;
  std::uint64_t next_position_ = 0;
  Segmenter segmenter_;
  std::deque<Pending> pending_;
  TranscriptStitcher stitcher_;
  std::uint64_t base_ = 0;
  std::uint64_t next_chunk_number_ = 0;
};

}  // namespace vory::stt
