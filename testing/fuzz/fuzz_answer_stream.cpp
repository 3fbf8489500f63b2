// libFuzzer target over the answer stream's reader: bytes arrive in two pieces cut at any point, are
// decoded as UTF-8 and split into events. It must never throw or report, and must keep its bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ask/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vory::core;
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string raw;
  std::string text;
  for (const std::string_view piece : {bytes.substr(0, cut), bytes.substr(std::min(cut, bytes.size()))}) {
    raw.append(piece);
    ask_take_utf8(raw, text);
    // At most one unfinished character waits for its next bytes.
    if (raw.size() > 3) __builtin_trap();
    for (const nlohmann::json& frame : ask_split_events(text)) {
      (void)frame.dump();
      (void)ask_progress_label(frame);
      (void)ask_widget_view(frame);
      (void)ask_tool_run(frame);
      (void)ask_frames_have_artifact({frame});
    }
  }
  return 0;
}
