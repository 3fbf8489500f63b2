#include "ask/event.h"

#include <array>

namespace vory::core {

namespace {

struct Reason {
  std::string_view name;
  std::string_view message;
};

constexpr std::array<Reason, 11> kReasons = {{
    {"empty", "Type a question first."},
    {"not-signed-in", "Sign in to ask Vory."},
    {"unauthorized", "Your session expired, or the chat service isn't reachable. Sign in again."},
    {"timeout", "That took too long. Try again."},
    {"network-error", "Can't reach Vory. Check the connection."},
    {"server-error", "Vory couldn't answer that. Try again."},
    {"empty-answer", "No answer came back. Try asking another way."},
    {"attachment-too-large", "That file is over 20 MB, too large to attach."},
    {"attachment-failed", "Couldn't attach the file."},
    {"approval-gone", "That request has expired or was already handled. Ask again."},
    {"aborted", "Stopped."},
}};

nlohmann::ordered_json text_or_null(std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(std::move(*s)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view ask_error_kind_name(AskErrorKind kind) { return kReasons.at(static_cast<std::size_t>(kind)).name; }

std::string_view ask_error_kind_message(AskErrorKind kind) {
  return kReasons.at(static_cast<std::size_t>(kind)).message;
}

AskEvent AskEvent::error(std::string id, AskErrorKind reason) {
  AskEvent e;
  e.id = std::move(id);
  e.kind = "error";
  e.reason = reason;
  return e;
}

nlohmann::ordered_json ask_event_json(AskEvent event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = std::move(event.id);
  out["kind"] = std::move(event.kind);
  out["text"] = text_or_null(event.text);
  out["card"] = text_or_null(event.card);
  out["data"] = event.data ? std::move(*event.data) : nlohmann::ordered_json(nullptr);
  out["thread_id"] = text_or_null(event.thread_id);
  if (event.reason) {
    out["reason"] = std::string(ask_error_kind_name(*event.reason));
    out["message"] = std::string(ask_error_kind_message(*event.reason));
  } else {
    out["reason"] = nullptr;
    out["message"] = nullptr;
  }
  out["artifact"] = event.artifact;
  return out;
}

}  // namespace vory::core
