#include "vory/testing/stand_in_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>

#include "net/live.h"
#include "net/api.h"
#include <vory/base/ascii.h>

namespace vory::core::test {

namespace th = vory::testing;
using namespace std::chrono_literals;

namespace {

bool is_token_char(char c) {
  if (c <= 32 || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

void skip_blanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

std::string token(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && is_token_char(s[i])) ++i;
  return std::string(s.substr(start, i - start));
}

// `type` then `; name=value` pairs, each value a token or a quoted string; nothing when malformed or a
// name repeats.
std::optional<std::pair<std::string, std::map<std::string, std::string>>> header_params(std::string_view s) {
  std::size_t i = 0;
  skip_blanks(s, i);
  std::string type = token(s, i);
  while (i < s.size() && s[i] == '/') {  // a media type: type/subtype
    ++i;
    type += "/" + token(s, i);
  }
  if (type.empty()) return std::nullopt;
  std::map<std::string, std::string> params;
  skip_blanks(s, i);
  while (i < s.size()) {
    if (s[i] != ';') return std::nullopt;
    ++i;
    skip_blanks(s, i);
    const std::string name = ascii_lower(token(s, i));
    if (name.empty() || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '"') break;
        if (s[i] == '\\' && ++i >= s.size()) return std::nullopt;
        if (s[i] == '\r' || s[i] == '\n') return std::nullopt;
        value += s[i];
      }
      ++i;
    } else {
      value = token(s, i);
      if (value.empty()) return std::nullopt;
    }
    if (!params.emplace(name, std::move(value)).second) return std::nullopt;
    skip_blanks(s, i);
  }
  return std::pair{ascii_lower(type), std::move(params)};
}

struct MultipartPart {
  th::Headers headers;
  std::string disposition;                    // the Content-Disposition type, lower case
  std::map<std::string, std::string> params;  // its parameters, names in lower case
  std::string body;
};

std::optional<std::vector<MultipartPart>> multipart_parts(std::string_view content_type, std::string_view body,
                                                          std::string& why) {
  const auto media = header_params(content_type);
  if (!media || media->first != "multipart/form-data") {
    why = "not multipart/form-data";
    return std::nullopt;
  }
  const auto b = media->second.find("boundary");
  if (b == media->second.end() || b->second.empty() || b->second.size() > 70) {
    why = "no boundary";
    return std::nullopt;
  }
  const std::string delimiter = "--" + b->second;
  if (!body.starts_with(delimiter)) {
    why = "the body does not open with the boundary";
    return std::nullopt;
  }
  std::vector<MultipartPart> parts;
  std::size_t i = delimiter.size();
  for (;;) {
    if (body.substr(i).starts_with("--")) {
      i += 2;
      if (i != body.size() && body.substr(i) != "\r\n") {
        why = "bytes after the closing boundary";
        return std::nullopt;
      }
      return parts;
    }
    if (!body.substr(i).starts_with("\r\n")) {
      why = "a boundary line that does not end";
      return std::nullopt;
    }
    i += 2;
    MultipartPart part;
    for (;;) {
      const std::size_t eol = body.find("\r\n", i);
      if (eol == std::string_view::npos) {
        why = "headers without their end";
        return std::nullopt;
      }
      const std::string_view line = body.substr(i, eol - i);
      i = eol + 2;
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      const std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
      if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char) ||
          line.find_first_of("\r\n") != std::string_view::npos) {
        why = "a malformed header line";
        return std::nullopt;
      }
      std::size_t v = colon + 1;
      skip_blanks(line, v);
      std::string_view value = line.substr(v);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      part.headers.emplace_back(std::string(name), std::string(value));
    }
    const std::optional<std::string> disposition = th::find_header(part.headers, "Content-Disposition");
    const auto parsed = disposition ? header_params(*disposition) : std::nullopt;
    if (!parsed) {
      why = "a part without a readable Content-Disposition";
      return std::nullopt;
    }
    part.disposition = parsed->first;
    part.params = parsed->second;
    const std::size_t end = body.find("\r\n" + delimiter, i);
    if (end == std::string_view::npos) {
      why = "a part without its closing boundary";
      return std::nullopt;
    }
    part.body = std::string(body.substr(i, end - i));
    parts.push_back(std::move(part));
    i = end + 2 + delimiter.size();
  }
}

}  // namespace

StandInBackend::StandInBackend() {
  server.route("GET", "/api/v1/auth/session", [this](const th::HttpRequest&) {
    if (refuse_user_) return th::HttpResponse::json(401, "{}");
    return th::HttpResponse::json(200, R"({"data":{"id":"u-1","email":"ada@example.com","name":"Ada"}})");
  });
  server.route("POST", "/api/v1/auth/logout", [](const th::HttpRequest&) { return th::HttpResponse::json(200, "{}"); });
  server.route("POST", "/api/v1/meetings/session/start", [this](const th::HttpRequest&) {
    std::lock_guard lock(m_);
    ++sessions_;
    if (!session_body_.empty()) return th::HttpResponse::json(session_status_, session_body_);
    return th::HttpResponse::json(200, json_compact(nlohmann::json{{"session_id", "s-" + std::to_string(sessions_)}}));
  });
  server.route("POST", std::string(kLiveTokenRoute), [this](const th::HttpRequest&) {
    return th::HttpResponse::json(
        200, json_compact(nlohmann::json{{"token", "live-tk"}, {"model", "m"}, {"ws_url", server.ws_url() + "/live"}}));
  });
  server.route("GET", "/api/v1/calendar/upcoming", [this](const th::HttpRequest&) {
    std::lock_guard lock(m_);
    return th::HttpResponse::json(200, calendar_body_);
  });
  server.route("*", "/api/v1/meetings/*", [this](const th::HttpRequest& r) { return audio(r); });
  server.route("POST", "/api/v1/chat/desktop/suggestions/*",
               [this](const th::HttpRequest& r) { return suggestion(r); });
  serve_meetings();
  server.route("*", "/api/v1/tasks/*", [this](const th::HttpRequest& r) { return tasks(r); });
  server.websocket("/stream", [this](th::WsConnection& c) {
    while (auto m = c.receive()) {
      std::lock_guard lock(m_);
      stream_.push_back(nlohmann::json::parse(m->data));
      cv_.notify_all();
    }
  });
  server.websocket("/live", [this](th::WsConnection& c) {
    if (!c.receive()) return;
    c.send_text(R"({"setupComplete":{}})");
    std::vector<std::string> lines;
    {
      std::lock_guard lock(m_);
      if (live_connections_ < live_script_.size()) lines = live_script_[live_connections_];
      ++live_connections_;
    }
    // The lines follow the first audio, as a real transcription would.
    while (auto m = c.receive()) {
      if (m->data.find("realtimeInput") == std::string::npos) continue;
      for (const std::string& text : lines) {
        c.send_text(json_compact(nlohmann::json{{"serverContent", {{"inputTranscription", {{"text", text}}}}}}));
      }
      lines.clear();
    }
  });
}

void StandInBackend::set_calendar(std::string body) {
  std::lock_guard lock(m_);
  calendar_body_ = std::move(body);
}

void StandInBackend::set_session_reply(int status, std::string body) {
  std::lock_guard lock(m_);
  session_status_ = status;
  session_body_ = std::move(body);
}

void StandInBackend::script_live(std::vector<std::vector<std::string>> lines) {
  std::lock_guard lock(m_);
  live_script_ = std::move(lines);
}

void StandInBackend::set_match_reply(int status, std::string body) {
  std::lock_guard lock(m_);
  match_reply_ = {status, std::move(body)};
}

void StandInBackend::set_accept_reply(int status, std::string body) {
  std::lock_guard lock(m_);
  accept_reply_ = {status, std::move(body)};
}

std::vector<nlohmann::json> StandInBackend::match_bodies() {
  std::vector<nlohmann::json> out;
  for (const auto& r : server.requests_to("/api/v1/chat/desktop/suggestions/match"))
    out.push_back(nlohmann::json::parse(r.body));
  return out;
}

th::HttpResponse StandInBackend::suggestion(const th::HttpRequest& r) {
  std::lock_guard lock(m_);
  const std::string rest = r.path.substr(std::string("/api/v1/chat/desktop/suggestions/").size());
  if (rest == "match") {
    ++matches_;
    if (match_reply_) return th::HttpResponse::json(match_reply_->first, match_reply_->second);
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    const std::string name = body.is_object() ? body.value("filename", "") : "";
    return th::HttpResponse::json(
        200, json_compact(nlohmann::json{
                 {"suggestion",
                  {{"id", "sg-" + std::to_string(matches_)}, {"title", "Close " + name + "?"}, {"kind", "file"}}}}));
  }
  if (rest.ends_with("/accept")) {
    if (accept_reply_) return th::HttpResponse::json(accept_reply_->first, accept_reply_->second);
    return th::HttpResponse::json(200, R"({"undo_until":null})");
  }
  if (rest.ends_with("/undo") || rest.ends_with("/dismiss")) return th::HttpResponse::json(200, "{}");
  return th::HttpResponse::json(404, "{}");
}

std::vector<nlohmann::json> StandInBackend::stream_events() {
  std::lock_guard lock(m_);
  return stream_;
}

std::vector<nlohmann::json> StandInBackend::stream_events_of(std::string_view type) {
  std::vector<nlohmann::json> out;
  for (auto& e : stream_events()) {
    if (e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

bool StandInBackend::wait_stream_event(std::string_view type, std::size_t count) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, 10s, [&] {
    std::size_t n = 0;
    for (const auto& e : stream_) n += e.value("type", "") == type;
    return n >= count;
  });
}

std::map<std::uint32_t, std::string> StandInBackend::stored_segments(const std::string& session_id) {
  std::lock_guard lock(m_);
  return held_[session_id];
}

bool StandInBackend::wait_finalized(const std::string& session_id) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, 20s, [&] { return finalized_.count(session_id) > 0; });
}

std::vector<nlohmann::json> StandInBackend::session_start_bodies() {
  std::vector<nlohmann::json> out;
  for (const auto& r : server.requests_to("/api/v1/meetings/session/start"))
    out.push_back(nlohmann::json::parse(r.body));
  return out;
}

void StandInBackend::set_narrative(std::string body) {
  std::lock_guard lock(m_);
  narrative_body_ = std::move(body);
}

std::vector<th::HttpRequest> StandInBackend::frame_posts(const std::string& session_id) {
  std::vector<th::HttpRequest> out;
  for (const th::HttpRequest& r : server.requests_to("/api/v1/meetings/" + session_id + "/frames"))
    if (r.method == "POST") out.push_back(r);
  return out;
}

th::HttpResponse StandInBackend::audio(const th::HttpRequest& r) {
  std::lock_guard lock(m_);
  const std::string rest = r.path.substr(std::string("/api/v1/meetings/").size());
  const std::string id = rest.substr(0, rest.find('/'));
  const std::string tail = rest.substr(id.size());
  if (r.method == "GET" && tail == "/audio") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [i, b] : held_[id]) list.push_back(i);
    return th::HttpResponse::json(200, json_compact(nlohmann::json{{"held", list}}));
  }
  if (r.method == "PUT" && tail.starts_with("/audio/")) {
    const auto idx = static_cast<std::uint32_t>(std::stoul(tail.substr(7)));
    if (held_[id].count(idx)) return th::HttpResponse::json(409, R"({"detail":"already held"})");
    held_[id][idx] = r.body;
    cv_.notify_all();
    return th::HttpResponse::json(200, R"({"ok":true})");
  }
  if (r.method == "POST" && tail == "/frames") return th::HttpResponse::json(200, "{}");
  if (r.method == "GET" && tail == "/narrative") {
    if (!narrative_body_) return th::HttpResponse::json(404, R"({"detail":"no narrative"})");
    return th::HttpResponse::json(200, *narrative_body_);
  }
  if (r.method == "POST" && tail == "/finalize") {
    finalized_.insert(id);
    cv_.notify_all();
    return th::HttpResponse::json(200, "{}");
  }
  return th::HttpResponse::json(405, "{}");
}

// ---- tasks ----

void StandInBackend::set_tasks(nlohmann::json tasks) {
  std::lock_guard lock(m_);
  tasks_ = std::move(tasks);
  tasks_reply_.reset();
}

void StandInBackend::set_tasks_reply(int status, std::string body) {
  std::lock_guard lock(m_);
  tasks_reply_ = {status, std::move(body)};
}

void StandInBackend::set_task_change_reply(int status, std::string body) {
  std::lock_guard lock(m_);
  task_change_reply_ = {status, std::move(body)};
}

void StandInBackend::set_task_create_reply(int status, std::string body) {
  std::lock_guard lock(m_);
  task_create_reply_ = {status, std::move(body)};
}

std::vector<StandInBackend::TaskCall> StandInBackend::task_calls() {
  std::lock_guard lock(m_);
  return task_calls_;
}

th::HttpResponse StandInBackend::tasks(const th::HttpRequest& r) {
  std::lock_guard lock(m_);
  if (r.path == "/api/v1/tasks/" && r.method == "GET") {
    if (tasks_reply_) return th::HttpResponse::json(tasks_reply_->first, tasks_reply_->second);
    return th::HttpResponse::json(200, nlohmann::json{{"tasks", tasks_}}.dump());
  }
  task_calls_.push_back(TaskCall{r.method, r.path, nlohmann::json::parse(r.body, nullptr, false)});
  if (r.path == "/api/v1/tasks/" && r.method == "POST") {
    ++tasks_created_;
    if (task_create_reply_) return th::HttpResponse::json(task_create_reply_->first, task_create_reply_->second);
    return th::HttpResponse::json(200, nlohmann::json{{"id", "t-new-" + std::to_string(tasks_created_)}}.dump());
  }
  if (r.method == "PATCH" || (r.method == "POST" && r.path.ends_with("/activity")))
    return th::HttpResponse::json(task_change_reply_.first, task_change_reply_.second);
  return th::HttpResponse::json(405, "{}");
}

// ---- meetings, folders, notes and files ----

void StandInBackend::serve_meetings() {
  server.route("GET", "/api/v1/intelligence/meetings", [this](const th::HttpRequest&) {
    std::lock_guard lock(m_);
    return th::HttpResponse::json(meetings_.first, meetings_.second);
  });
  server.route("*", "/api/v1/intelligence/meetings/*", [this](const th::HttpRequest& r) { return meeting(r); });
  server.route("GET", "/api/v1/folders/", [this](const th::HttpRequest&) {
    std::lock_guard lock(m_);
    return th::HttpResponse::json(folders_.first, folders_.second);
  });
  server.route("GET", "/api/v1/files/*", [this](const th::HttpRequest& r) {
    const std::string rest = r.path.substr(std::string("/api/v1/files/").size());
    const std::string id = rest.substr(0, rest.find('/'));
    std::lock_guard lock(m_);
    auto it = files_.find(id);
    if (it == files_.end() || rest.substr(id.size()) != "/content") return th::HttpResponse::json(404, "{}");
    return th::HttpResponse::text(200, it->second.second, it->second.first);
  });
  server.route("POST", "/api/v1/files/upload", [this](const th::HttpRequest& r) { return upload(r); });
}

th::HttpResponse StandInBackend::meeting(const th::HttpRequest& r) {
  const std::string rest = r.path.substr(std::string("/api/v1/intelligence/meetings/").size());
  const std::string id = rest.substr(0, rest.find('/'));
  const std::string tail = rest.substr(id.size());
  std::lock_guard lock(m_);
  if (r.method == "PATCH" && tail == "/notes") {
    const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("notes") || !body["notes"].is_string()) {
      return th::HttpResponse::json(422, R"({"detail":"notes"})");
    }
    notes_[id] = body["notes"].get<std::string>();
    return th::HttpResponse::json(200, R"({"ok":true})");
  }
  if (r.method != "GET" || !tail.empty()) return th::HttpResponse::json(405, "{}");
  auto it = meeting_replies_.find(id);
  if (it == meeting_replies_.end() || it->second.empty()) return th::HttpResponse::json(404, R"({"detail":"no"})");
  std::vector<std::int64_t>& gets = meeting_gets_[id];
  const std::size_t n = gets.size();
  gets.push_back(clock_.load()->now_ms());
  const auto& [status, body] = it->second[std::min(n, it->second.size() - 1)];
  return th::HttpResponse::json(status, body);
}

std::optional<StandInBackend::Upload> StandInBackend::read_upload(std::string_view content_type, std::string_view body,
                                                                  std::string& why) {
  const std::optional<std::vector<MultipartPart>> parts = multipart_parts(content_type, body, why);
  if (!parts) return std::nullopt;
  if (parts->size() != 1) {
    why = "one part expected";
    return std::nullopt;
  }
  const MultipartPart& part = parts->front();
  const auto name = part.params.find("name");
  const auto filename = part.params.find("filename");
  if (part.disposition != "form-data" || name == part.params.end() || name->second != "file") {
    why = "no form-data part named file";
    return std::nullopt;
  }
  if (filename == part.params.end()) {
    why = "no filename";
    return std::nullopt;
  }
  Upload u;
  u.name = filename->second;
  u.content_type = th::find_header(part.headers, "Content-Type").value_or("");
  u.bytes = part.body;
  u.headers = part.headers;
  return u;
}

th::HttpResponse StandInBackend::upload(const th::HttpRequest& r) {
  std::string why;
  std::optional<Upload> u = read_upload(r.header("Content-Type").value_or(""), r.body, why);
  if (!u) return th::HttpResponse::json(400, json_compact(nlohmann::json{{"detail", why}}));
  u->share_org = r.query_param("share") == "org";
  std::lock_guard lock(m_);
  u->file_id = "file-" + std::to_string(uploads_.size() + 1);
  files_[u->file_id] = {u->content_type, u->bytes};
  uploads_.push_back(*u);
  return th::HttpResponse::json(200, json_compact(nlohmann::json{{"file_id", u->file_id}}));
}

void StandInBackend::script_meeting(const std::string& id, std::vector<std::pair<int, std::string>> replies) {
  std::lock_guard lock(m_);
  meeting_replies_[id] = std::move(replies);
  meeting_gets_[id].clear();
}

void StandInBackend::set_meetings(int status, std::string body) {
  std::lock_guard lock(m_);
  meetings_ = {status, std::move(body)};
}

void StandInBackend::set_folders(int status, std::string body) {
  std::lock_guard lock(m_);
  folders_ = {status, std::move(body)};
}

std::vector<std::int64_t> StandInBackend::meeting_get_times(const std::string& id) {
  std::lock_guard lock(m_);
  return meeting_gets_[id];
}

std::map<std::string, std::string> StandInBackend::saved_notes() {
  std::lock_guard lock(m_);
  return notes_;
}

void StandInBackend::put_file(const std::string& id, std::string content_type, std::string bytes) {
  std::lock_guard lock(m_);
  files_[id] = {std::move(content_type), std::move(bytes)};
}

std::vector<StandInBackend::Upload> StandInBackend::uploads() {
  std::lock_guard lock(m_);
  return uploads_;
}

void write_stereo_wav(const std::filesystem::path& path, double seconds, bool syllables, double amplitude) {
  constexpr std::uint32_t kRate = 16'000;
  const auto frames = static_cast<std::uint32_t>(seconds * kRate);
  const std::uint32_t data_bytes = frames * 4;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(kRate);
  u32(kRate * 4);
  u16(4);
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  std::vector<std::int16_t> buf;
  buf.reserve(static_cast<std::size_t>(frames) * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double gain = syllables && (i / 320) % 2 == 0 ? 0.0 : 1.0;
    buf.push_back(static_cast<std::int16_t>(gain * amplitude * std::sin(2 * M_PI * 440 * t)));
    buf.push_back(static_cast<std::int16_t>(gain * amplitude * std::sin(2 * M_PI * 660 * t)));
  }
  out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 2));
}

}  // namespace vory::core::test
