#include "vory/shell/line_protocol.h"

#include <string>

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
    request.body = base64_decode_padded(it->get_ref<const std::string&>());
    if (!request.body) return reject(request.id, "\"body_base64\" is not Base64");
  }

  if (auto it = doc.find("args"); it != doc.end()) {
    request.args = std::move(*it);
  } else {
    request.args = Json::object();
  }
  return request;
}

std::optional<Bytes> base64_decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(bits));
  }
  return out;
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
