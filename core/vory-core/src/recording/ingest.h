// Transcript ingest: the one task that turns what the live services of a recording report into stored
// transcript lines, session events and runtime state. It owns the receiving end of the runtime's ingest
// channel and handles every message completely, one at a time, in arrival order.
//
// Final lines are written to vory.db in groups: every message already waiting when the task wakes is
// handled in order, and the rows of that group go to the store in one transaction right after it (and
// before a stop the server asked for, so the stop's rendering of the transcript sees them); the group's
// lines then reach the status's recent lines in one write. One commit per line would cap ingest at a few
// thousand lines a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "net/gemini_live.h"
#include "net/stream.h"
#include "runtime/runtime_status.h"
#include "vory/base/channel.h"
#include "vory/base/runtime.h"

namespace vory::core {

class Runtime;
struct LineCounter;

// A final line that the stop of a recording hands over after it has taken the recording out of the
// runtime: the on-device transcription's last words. It carries the recording's own numbering and
// offset, since no current recording is left to read them from.
struct ClosingLine {
  FinalLine line;
  std::string session_id;
  std::string meeting_id;
  std::shared_ptr<LineCounter> counter;
  std::uint64_t offset_ms = 0;
};

// The kinds of message, as the live clients, the stream-status and upload-status forwarders send them:
//   PartialLine  interim text that may still change
//   FinalLine    a finished line, times in ms from the start of its live stream
//   LiveState    a live source connected (on) or ended (off, with a reason)
//   StreamLink   the meeting stream's status byte (0 down, 1 up, 2 stop asked, 4 session refused)
//   Vitals       the uploader's report after a pass
//   ClosingLine  a final line of a recording that is stopping
using IngestMessage = std::variant<PartialLine, FinalLine, LiveState, StreamLink, Vitals, ClosingLine>;

// Messages handled (and final rows written together) before the task looks at the channel again.
inline constexpr std::size_t kIngestBatch = 512;

// "me" / "them" and "You" / "Them".
std::string_view live_source_channel(LiveSource source);
std::string_view live_source_speaker(LiveSource source);

// The task; ends when every sender is gone and the channel is empty. Holds the runtime only while it
// handles messages, so the runtime can be released.
Task<void> transcript_ingest(std::weak_ptr<Runtime> runtime, Receiver<IngestMessage> messages);

}  // namespace vory::core
