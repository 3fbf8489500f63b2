#pragma once
// The record of every assistant event and its failure reasons. A question answers only through these
// events, written as `ask:event` to the panel window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vory::core {

inline constexpr std::string_view kAskLogTarget = "vory_core::ask";
inline constexpr std::string_view kAskEventName = "ask:event";

// Why a run failed; the number is the code, the JSON carries the name.
enum class AskErrorKind : std::uint8_t {
  empty,
  not_signed_in,
  unauthorized,
  timeout,
  network_error,
  server_error,
  empty_answer,
  attachment_too_large,
  attachment_failed,
  approval_gone,
  aborted,
};
// "empty", "not-signed-in", ... "approval-gone", "aborted".
std::string_view ask_error_kind_name(AskErrorKind kind);
// The sentence the front end shows beside the reason.
std::string_view ask_error_kind_message(AskErrorKind kind);

struct AskEvent {
  std::string id;
  std::string kind;  // "text", "progress", "frame", "done", "error"
  std::optional<std::string> text;
  std::optional<std::string> card;
  std::optional<nlohmann::ordered_json> data;
  std::optional<std::string> thread_id;
  std::optional<AskErrorKind> reason;
  bool artifact = false;

  static AskEvent error(std::string id, AskErrorKind reason);
};

// {"id","kind","text","card","data","thread_id","reason","message","artifact"} in this order; every key
// is present, absent values are null and the message is the reason's sentence. Taken by value: the
// texts move into the record (a text event carries the whole answer so far).
nlohmann::ordered_json ask_event_json(AskEvent event);

// Delivers one event to the panel; thread-safe, never fails towards the caller.
using AskEmitter = std::function<void(AskEvent)>;

}  // namespace vory::core
