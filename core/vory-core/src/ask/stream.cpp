#include "ask/stream.h"

#include <unicode/unistr.h>

#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"
#include "vory/base/json_helpers.h"

namespace vory::core {

namespace {

using nlohmann::json;

// The length a lead byte announces, 0 for a byte that cannot start a character.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether bytes[1..] may still continue the character that bytes[0] starts.
bool may_continue(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (i == 1) {
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) return false;
  }
  return true;
}

bool is_string(const json& v, std::string_view key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string();
}

std::string string_or(const json& v, std::string_view key, std::string fallback = {}) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool non_empty_string(const json& v, std::string_view key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

// The value was read by the strict reader already; its own dump needs no second check.
nlohmann::ordered_json ordered(const json& v) { return nlohmann::ordered_json::parse(v.dump()); }

AskEvent frame_event(const AskStreamState& state, std::string card, const json& data) {
  AskEvent e;
  e.id = state.id;
  e.kind = "frame";
  e.card = std::move(card);
  e.data = ordered(data);
  return e;
}

AskEvent text_event(const AskStreamState& state, std::string kind, std::string text) {
  AskEvent e;
  e.id = state.id;
  e.kind = std::move(kind);
  e.text = std::move(text);
  return e;
}

}  // namespace

void AskStreamState::send(AskEvent event) const {
  if (abort && abort->fired()) return;
  if (emit) emit(std::move(event));
}

void ask_take_utf8(std::string& raw, std::string& text) {
  std::size_t pos = 0;
  const std::string_view bytes = raw;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    // Runs of ASCII, the bulk of a stream, go over whole.
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    if (pos > start) {
      text.append(bytes.substr(start, pos - start));
      continue;
    }
    if (utf8::decode_at(bytes, pos)) {
      text.append(bytes.substr(start, pos - start));
      continue;
    }
    const std::size_t need = sequence_length(static_cast<unsigned char>(bytes[pos]));
    const std::string_view rest = bytes.substr(pos);
    if (need > 1 && rest.size() < need && may_continue(rest)) break;  // waits for its other bytes
    // This byte can never be part of a character: it stands as U+FFFD so later text still flows.
    utf8::append(text, U'\uFFFD');
    ++pos;
  }
  raw.erase(0, pos);
}

std::vector<json> ask_split_events(std::string& text) {
  std::vector<json> frames;
  if (text.find('\r') != std::string::npos) text = replace_all(std::move(text), "\r\n", "\n");
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find("\n\n", begin);
    if (end == std::string::npos) break;
    const std::string_view event(text.data() + begin, end - begin);
    std::size_t line_start = 0;
    while (line_start <= event.size()) {
      std::size_t line_end = event.find('\n', line_start);
      if (line_end == std::string_view::npos) line_end = event.size();
      std::string_view line = event.substr(line_start, line_end - line_start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = trim_unicode(line);
      if (line.size() >= 5 && line.starts_with("data:")) {
        const std::string_view payload = trim_unicode(line.substr(5));
        if (!payload.empty() && payload != "[DONE]") {
          json value = vory::json::parse_or_discarded(payload);
          if (!value.is_discarded()) frames.push_back(std::move(value));
        }
      }
      line_start = line_end + 1;
    }
    begin = end + 2;
  }
  text.erase(0, begin);
  return frames;
}

bool ask_frames_have_artifact(const std::vector<json>& frames) {
  for (const json& f : frames) {
    if (!f.is_object()) continue;
    const std::string type = string_or(f, "type");
    if (type.size() >= 8 && type.starts_with("artifact")) return true;
  }
  return false;
}

std::string ask_progress_label(const json& frame) {
  const std::string description = string_or(frame, "description");
  if (!is_blank(description)) return std::string(trim_unicode(description));
  const std::string name(trim_unicode(string_or(frame, "tool_name")));
  if (name.empty()) return "Working";
  const std::string spaced = replace_all(name, "_", " ");
  std::size_t pos = 0;
  if (!utf8::decode_at(spaced, pos)) return spaced;
  std::string first;
  icu::UnicodeString::fromUTF8(spaced.substr(0, pos)).toUpper().toUTF8String(first);
  return first + spaced.substr(pos);
}

void ask_append_answer(std::string& answer, std::string_view piece, bool after_tool) {
  if (after_tool && !is_blank(answer) && !answer.ends_with("\n\n") && !piece.starts_with("\n\n")) {
    answer += (answer.ends_with('\n') || piece.starts_with('\n')) ? "\n" : "\n\n";
  }
  answer.append(piece);
}

std::optional<json> ask_widget_view(const json& frame) {
  auto it = frame.find("view");
  if (it == frame.end() || !it->is_object() || !non_empty_string(*it, "kind")) return std::nullopt;
  return *it;
}

std::optional<json> ask_tool_run(const json& frame) {
  if (!non_empty_string(frame, "run_id")) return std::nullopt;
  auto actions = frame.find("actions");
  if (actions == frame.end() || !actions->is_array()) return std::nullopt;
  json calls = json::array();
  for (const json& a : *actions) {
    if (!a.is_object() || !non_empty_string(a, "tool_use_id")) continue;
    json call = json::object();
    call["app"] = string_or(a, "app");
    auto args = a.find("arguments");
    call["arguments"] = args != a.end() ? *args : json(nullptr);
    call["summary"] = string_or(a, "summary");
    call["tool_name"] = string_or(a, "tool_name");
    call["tool_use_id"] = a["tool_use_id"];
    calls.push_back(std::move(call));
  }
  if (calls.empty()) return std::nullopt;
  json run = json::object();
  run["actions"] = std::move(calls);
  run["run_id"] = frame["run_id"];
  run["thread_id"] = is_string(frame, "thread_id") ? frame["thread_id"] : json(nullptr);
  return run;
}

AskFrameFlags ask_parse_frame(const std::vector<json>& frames, AskStreamState& state) {
  AskFrameFlags flags;
  for (const json& f : frames) {
    if (!f.is_object() || !is_string(f, "type")) continue;
    const std::string& type = f["type"].get_ref<const std::string&>();
    if (type == "meta") {
      if (non_empty_string(f, "thread_id")) state.thread_slot = f["thread_id"].get<std::string>();
    } else if (type == "text") {
      if (!non_empty_string(f, "text")) continue;
      ask_append_answer(state.answer, f["text"].get_ref<const std::string&>(), state.after_tool);
      state.after_tool = false;
      state.send(text_event(state, "text", state.answer));
    } else if (type == "error") {
      flags.error_seen = true;
    } else if (type == "tool_call") {
      state.after_tool = true;
      state.send(text_event(state, "progress", ask_progress_label(f)));
    } else if (type == "tool_result") {
      state.after_tool = true;
      auto ok_it = f.find("ok");
      const bool ok = ok_it != f.end() && ok_it->is_boolean() ? ok_it->get<bool>() : true;
      const std::string tool = string_or(f, "tool_name");
      state.send(frame_event(state, "step", json{{"ok", ok}, {"tool_name", tool}}));
      if (ok) {
        if (auto view = ask_widget_view(f)) {
          state.send(frame_event(state, "widget", json{{"tool_name", tool}, {"view", *view}}));
          flags.card_shown = true;
        }
      }
      auto connect = f.find("connect");
      if (connect != f.end() && connect->is_object() && non_empty_string(*connect, "toolkit")) {
        state.send(frame_event(state, "connect", *connect));
        flags.card_shown = true;
      }
    } else if (type == "questionnaire") {
      auto q = f.find("questionnaire");
      if (q == f.end() || !q->is_object()) continue;
      auto questions = q->find("questions");
      if (questions == q->end() || !questions->is_array() || questions->empty()) continue;
      state.send(frame_event(state, "questionnaire", *q));
      flags.card_shown = true;
    } else if (type == "approval_required") {
      if (auto run = ask_tool_run(f)) {
        state.send(frame_event(state, "approval", *run));
        flags.card_shown = true;
      }
    }
  }
  return flags;
}

namespace {

void apply(AskStreamState& state) {
  std::vector<json> frames = ask_split_events(state.text);
  if (ask_frames_have_artifact(frames)) state.artifact = true;
  const AskFrameFlags flags = ask_parse_frame(frames, state);
  state.error_seen = state.error_seen || flags.error_seen;
  state.card_shown = state.card_shown || flags.card_shown;
}

}  // namespace

void ask_stream_feed(AskStreamState& state, std::string_view chunk) {
  if (state.overflowed) return;
  state.raw.append(chunk);
  ask_take_utf8(state.raw, state.text);
  apply(state);
  if (state.text.size() > kAskMaxEventBytes) {
    log::warn(kAskLogTarget, "[ask] a stream event over {} bytes ends the answer", kAskMaxEventBytes);
    state.raw.clear();
    state.text.clear();
    state.overflowed = true;
  }
}

void ask_stream_end(AskStreamState& state) {
  state.raw.clear();
  if (state.overflowed || is_blank(state.text)) {
    state.text.clear();
    return;
  }
  state.text += "\n\n";
  apply(state);
}

AskEvent ask_final_event(const AskStreamState& state) {
  if (state.error_seen && state.answer.empty() && !state.card_shown) {
    return AskEvent::error(state.id, AskErrorKind::server_error);
  }
  if (is_blank(state.answer) && !state.card_shown) return AskEvent::error(state.id, AskErrorKind::empty_answer);
  AskEvent done;
  done.id = state.id;
  done.kind = "done";
  done.text = state.answer;
  done.thread_id = state.thread_slot;
  done.artifact = state.artifact;
  return done;
}

Task<std::optional<AskErrorKind>> ask_stream_exchange(ApiClient account, std::string url, std::string body,
                                                      AskStreamState& state) {
  const bool approve = url.ends_with(kAskApprovePath);
  HttpRequest request = api_request_builder(account, "POST", std::move(url));
  request.headers.emplace_back("Accept", "text/event-stream");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAskStreamLimit);
  if (!state.abort) state.abort = std::make_shared<HttpAbort>();
  request.abort = state.abort;
  // The frames are applied on the transfer's thread as they arrive, so the first token reaches the
  // panel without a hop through the task's executor.
  // A failure applying a chunk (the panel's emitter, memory) stops the transfer, which then ends as
  // broken off, instead of unwinding through the HTTP library's C frames.
  request.on_body = [&state](std::string_view chunk) {
    if (state.abort->fired()) return false;
    try {
      ask_stream_feed(state, chunk);
    } catch (const std::exception&) {
      log::warn_caught(kAskLogTarget, "[ask] applying the answer stream");
      return false;
    }
    return !state.overflowed;
  };

  HttpResponse response;
  try {
    auto send = account.http->send(std::move(request));
    response = co_await std::move(send);
  } catch (const ApiError& e) {
    if (state.overflowed) co_return AskErrorKind::server_error;
    co_return e.is_timeout() ? AskErrorKind::timeout : AskErrorKind::network_error;
  }
  const std::uint16_t status = response.status;
  if (status == 401 || status == 403) {
    log::warn(kAskLogTarget, "[ask] rejected: HTTP {}", status);
    co_return AskErrorKind::unauthorized;
  }
  if (approve && (status == 404 || status == 409 || status == 410)) {
    log::info(kAskLogTarget, "[ask] approval gone: HTTP {}", status);
    co_return AskErrorKind::approval_gone;
  }
  if (status < 200 || status > 299) {
    log::warn(kAskLogTarget, "[ask] stream failed: HTTP {}", status);
    co_return AskErrorKind::server_error;
  }
  ask_stream_end(state);
  if (state.overflowed) co_return AskErrorKind::server_error;
  co_return std::nullopt;
}

}  // namespace vory::core
