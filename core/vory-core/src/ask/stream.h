#pragma once
// The chat service's answer stream: server-sent events whose data lines are JSON frames, applied to the
// state of one run (an ask or an approval continuation) and turned into `ask:event` records.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ask/event.h"
#include "net/api.h"
#include "vory/base/runtime.h"

namespace vory::core {

inline constexpr std::chrono::seconds kAskStreamLimit{120};
inline constexpr std::string_view kAskStreamPath = "/api/v1/chat/stream";
inline constexpr std::string_view kAskApprovePath = "/api/v1/chat/approve";
// An event that grows past this without its closing blank line ends the stream: the answer would
// otherwise miss what it carried.
inline constexpr std::size_t kAskMaxEventBytes = 16u << 20;

// Moves the longest decodable prefix of `raw` to the end of `text`. Bytes that can never form UTF-8
// become U+FFFD; at most the three bytes of an unfinished character stay in `raw`.
void ask_take_utf8(std::string& raw, std::string& text);

// Removes every complete event from `text` and returns the JSON values of its data lines, in order.
std::vector<nlohmann::json> ask_split_events(std::string& text);

// A frame's `type` is a string of at least 8 characters beginning with "artifact".
bool ask_frames_have_artifact(const std::vector<nlohmann::json>& frames);
std::string ask_progress_label(const nlohmann::json& frame);
void ask_append_answer(std::string& answer, std::string_view piece, bool after_tool);
std::optional<nlohmann::json> ask_widget_view(const nlohmann::json& frame);
// The ToolRun of an "approval_required" frame: actions, run_id, thread_id.
std::optional<nlohmann::json> ask_tool_run(const nlohmann::json& frame);

// The stream fields of a run.
struct AskStreamState {
  std::string id;
  AskEmitter emit;
  std::string raw;
  std::string text;
  std::string answer;
  std::optional<std::string> thread_slot;
  bool after_tool = false;
  bool error_seen = false;
  bool card_shown = false;
  bool artifact = false;
  bool overflowed = false;  // an event outgrew kAskMaxEventBytes; nothing more is read
  // Once fired (the run was aborted), nothing more is emitted.
  std::shared_ptr<HttpAbort> abort;

  void send(AskEvent event) const;
};

struct AskFrameFlags {
  bool error_seen = false;
  bool card_shown = false;
};
// Applies the frames in order: answer text, thread, tool progress and cards.
AskFrameFlags ask_parse_frame(const std::vector<nlohmann::json>& frames, AskStreamState& state);

// One chunk of the body: decoded, split, applied.
void ask_stream_feed(AskStreamState& state, std::string_view chunk);
// The end of the body: a last event without its blank line still counts.
void ask_stream_end(AskStreamState& state);
// The final event after the body ended: server-error, empty-answer or done.
AskEvent ask_final_event(const AskStreamState& state);

// One POST of `body` to `url` read as an event stream into `state` (120 s for the whole exchange).
// None when the body ended; else the failure that ended the exchange. An aborted task ends with
// operation_aborted and emits nothing more.
Task<std::optional<AskErrorKind>> ask_stream_exchange(ApiClient account, std::string url, std::string body,
                                                      AskStreamState& state);

}  // namespace vory::core
