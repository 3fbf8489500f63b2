// libFuzzer target over the meeting notes' HTML readers: the image sources found, the text rewritten
// at them, and the data URLs mapped back. Spans must lie within the text, in order, and a rewrite with
// the same bytes must give the text back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "meetings/notes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vory::core;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::vector<NotesSpan> spans = meeting_notes_image_sources(html);
  std::vector<NotesReplacement> same;
  std::vector<NotesReplacement> marked;
  std::size_t last = 0;
  for (const NotesSpan& s : spans) {
    if (s.begin < last || s.end < s.begin || s.end > html.size()) __builtin_trap();
    last = s.end;
    same.push_back({s, std::string(html.substr(s.begin, s.end - s.begin))});
    marked.push_back({s, "x"});
  }
  if (meeting_notes_rewrite(html, same) != html) __builtin_trap();
  (void)meeting_notes_rewrite(html, marked);
  (void)meeting_notes_map_back(html);
  (void)meeting_notes_from_text(html);
  return 0;
}
