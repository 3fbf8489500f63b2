#pragma once
// A dictation as the local speech engine sees it: created when the user starts dictating, fed while the
// user speaks (and streamed to the engine thread when the installed model can stream), finished on the
// dictation worker's thread when the user stops.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine.h"

namespace vory::stt {

// What the dictation side knows of the clip's speech when it finishes.
enum class Presence : std::uint8_t { NoSpeech = 0, Speech = 1, Unchecked = 2 };

class DictationRequest {
 public:
  // Takes the next stream id and, when the installed model streams, opens a stream on the engine thread.
  explicit DictationRequest(std::shared_ptr<EngineHandle> handle);
  // An unfinished request with a stream releases it (engine_job_guard_drop).
  ~DictationRequest();
  DictationRequest(const DictationRequest&) = delete;
  DictationRequest& operator=(const DictationRequest&) = delete;

  // Appends the samples; a streaming request also sends a copy to the stream (a refusal is ignored: the
  // audio stays here for the final run).
  void push(std::span<const float> samples);

  const std::shared_ptr<PartialText>& partial_text() const { return partial_text_; }
  std::uint64_t stream_id() const { return stream_id_; }
  bool has_stream() const { return has_stream_; }
  bool finished() const { return finished_; }
  const std::vector<float>& samples() const { return samples_; }

 private:
  friend EngineOutcome engine_dictation_session(DictationRequest& request, Presence presence);
  friend void engine_job_guard_drop(DictationRequest& request);

  std::vector<float> samples_;
  std::shared_ptr<EngineHandle> handle_;
  std::shared_ptr<PartialText> partial_text_;
  std::uint64_t stream_id_ = 0;
  bool has_stream_ = false;
  bool finished_ = false;
};

// Finishes the request: the presence check, the model check, the trimming to the speech, the submission
// and the wait for the engine's answer (no time limit; a dropped reply reads Stopped).
EngineOutcome engine_dictation_session(DictationRequest& request, Presence presence);
// The release of an unfinished request: a stream it holds is released on the engine thread.
void engine_job_guard_drop(DictationRequest& request);

}  // namespace vory::stt
