#include "vory/shell/line_protocol.h"

#include <string>

#include "vory/base/base64.h"
#include "vory/base/error.h"
#include "vory/base/json_helpers.h"

namespace vory::shell {
namespace {

// Compact, and never throws on text that is not valid UTF-8 (a handler may pass bytes through).
std::string dump(const Json& value) { return vory::json::dump_compact(value); }

LineRejection reject(Json id, std::string_view why) {
  return LineRejection{std::move(id), "invalid request: " + std::string(why)};
}

}  // namespace

std::variant<LineRequest, LineRejection> parse_request_line(std::string_view line) {
  Json doc;
  try {
    // Strict: a request that names a key twice is ambiguous, so it is refused rather than guessed.
    doc = vory::json::parse_strict_ordered(line);
  } catch (const vory::Error& e) {
    return reject(nullptr, e.what());
  }
  if (!doc.is_object()) return reject(nullptr, "expected a JSON object");

  LineRequest request;
  if (auto it = doc.find("id"); it != doc.end()) request.id = *it;

  auto cmd = doc.find("cmd");
  if (cmd == doc.end()) return reject(request.id, "missing \"cmd\"");
  if (!cmd->is_string()) return reject(request.id, "\"cmd\" must be a string");
  request.command = cmd->get<std::string>();

  request.window = std::string(kDefaultWindow);
  if (auto it = doc.find("window"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return reject(request.id, "\"window\" must be a string");
    request.window = it->get<std::string>();
  }

  if (auto it = doc.find("body_base64"); it != doc.end()) {
    if (doc.contains("args")) return reject(request.id, "\"args\" and \"body_base64\" together");
    if (!it->is_string()) return reject(request.id, "\"body_base64\" must be a string");
    request.body = base64::decode_bytes(it->get_ref<const std::string&>());
    if (!request.body) return reject(request.id, "\"body_base64\" is not Base64");
  }

  if (auto it = doc.find("args"); it != doc.end()) {
    request.args = std::move(*it);
  } else {
    request.args = Json::object();
  }
  return request;
}

std::string reply_line(const Json& id, const Response& response) {
  std::string line = "{\"id\":";
  line += dump(id);
  line += response.is_ok() ? ",\"ok\":" : ",\"err\":";
  line += dump(response.value());
  line += '}';
  return line;
}

std::string event_line(const EmittedEvent& event) {
  std::string line = "{\"event\":";
  line += dump(Json(event.event));
  line += ",\"window\":";
  line += dump(Json(event.window));
  line += ",\"payload\":";
  line += dump(event.payload);
  line += '}';
  return line;
}

}  // namespace vory::shell
