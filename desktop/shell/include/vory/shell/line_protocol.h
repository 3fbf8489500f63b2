#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vory/shell/headless.h"
#include "vory/shell/invocation.h"

// The line protocol of the headless shell. Every line is one compact JSON object.
//   in:  {"id":…, "cmd":"name", "args":{…}, "window":"strip"}   (args and window optional)
//        {"id":…, "cmd":"name", "body_base64":"…"}              raw bytes in place of args (standard
//                                                               Base64 with padding), for the command
//                                                               that takes a byte body
//   out: {"id":…,"ok":value} or {"id":…,"err":"text"}             one per request, id echoed
//        {"event":"name","window":"label","payload":value}        one per event delivery
// A line that is not a request is answered with an err under its id (null when it has none); blank lines
// are skipped.
namespace vory::shell {

inline constexpr std::string_view kDefaultWindow = "strip";

struct LineRequest {
  Json id;  // null when the line had none
  std::string command;
  Json args;                  // an empty object when the line had none
  std::optional<Bytes> body;  // the decoded "body_base64"; then there are no args
  std::string window;
};

// A line that is not a request; it is answered with `text` under `id` (null when none could be read).
struct LineRejection {
  Json id;
  std::string text;
};

std::variant<LineRequest, LineRejection> parse_request_line(std::string_view line);

std::string reply_line(const Json& id, const Response& response);
std::string event_line(const EmittedEvent& event);

}  // namespace vory::shell
