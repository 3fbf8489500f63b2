// libFuzzer target over the screen log's line readers and the day view: the input is cut into a day
// file, the next day's file and a narrative file; every line goes through the entry and block readers
// (the views' reader agreeing with the strict one), and the day view over the three files never fails
// and always answers its nine keys.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "screenday/views.h"
#include "screenlog/screenlog.h"
#include "screenlog/text_rules.h"
#include "vory/base/utf8.h"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path dir = [] {
    setenv("TZ", "XST-3XDT-4,M3.1.0/4,M4.1.0/5", 1);
    tzset();
    char tmpl[] = "/tmp/vory-fuzz-screenday-XXXXXX";
    const fs::path d = ::mkdtemp(tmpl);
    fs::create_directories(d / "screenlog");
    return d;
  }();
  return dir;
}

void put(const std::string& name, const std::string& text) {
  std::ofstream(folder() / "screenlog" / name, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string day = in.ConsumeRandomLengthString(1 << 16);
  const std::string next = in.ConsumeRandomLengthString(1 << 16);
  const std::string narrative = in.ConsumeRemainingBytesAsString();
  for (const std::string* text : {&day, &next, &narrative}) {
    vory::core::screenlog_for_each_line(*text, [](std::string_view line) {
      // The views' reader takes exactly the lines the strict reader takes, with the same fields.
      if (vory::utf8::is_valid(line)) {
        const auto strict = vory::core::screenlog_entry_from_json(line);
        const auto view = vory::core::screenlog_view_entry_from_json(line);
        if (strict.has_value() != view.has_value()) __builtin_trap();
        if (strict && vory::core::screenlog_view_fields(*strict) != *view) __builtin_trap();
      }
      if (auto e = vory::core::screenlog_entry_from_json(line)) {
        // What was read writes back as a line that reads the same.
        if (vory::core::screenlog_entry_from_json(vory::core::screenlog_entry_json(*e)) != e) __builtin_trap();
      }
      if (auto b = vory::core::screenlog_block_from_json(line)) {
        if (vory::core::screenlog_block_from_json(vory::core::screenlog_block_json(*b)) != b) __builtin_trap();
      }
      return true;
    });
  }
  put("2026-04-04.jsonl", day);
  put("2026-04-05.jsonl", next);
  put("2026-04-04.narrative.jsonl", narrative);
  const vory::core::ViewJson answer = vory::core::screenlog_day_view(folder(), "2026-04-04");
  if (!answer.is_object() || answer.size() != 9) __builtin_trap();
  (void)vory::core::screenlog_trail_view(folder(), "2026-04-04", INT64_MIN, INT64_MAX);
  (void)vory::core::screenlog_narrative_view(folder(), "2026-04-04");
  return 0;
}
