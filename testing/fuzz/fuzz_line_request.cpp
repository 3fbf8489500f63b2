// libFuzzer target over the headless driver's line parser: any line is a request or a rejection, and
// the answer to it (the id echoed) can always be written.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "vory/shell/line_protocol.h"
#include "vory/shell/invocation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = vory::shell::parse_request_line(line);
  if (auto* request = std::get_if<vory::shell::LineRequest>(&parsed)) {
    (void)vory::shell::reply_line(request->id, vory::shell::Response::ok(request->args));
  } else {
    const auto& rejection = std::get<vory::shell::LineRejection>(parsed);
    (void)vory::shell::reply_line(rejection.id, vory::shell::Response::err(rejection.text));
  }
  return 0;
}
