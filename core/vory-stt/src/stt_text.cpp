#include "stt_text.h"

#include "vory/base/utf8.h"

namespace vory::stt {

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t p = begin;
    auto c = utf8::decode_at(text, p);
    if (!c || !utf8::is_white_space(*c)) break;
    begin = p;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t p = end;
    auto c = utf8::decode_before(text, p);
    if (!c || !utf8::is_white_space(*c)) break;
    end = p;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    auto c = utf8::decode_at(text, pos);
    if (!c) {
      // An invalid byte is part of a word, not a separator.
      current += text[at];
      pos = at + 1;
      continue;
    }
    if (utf8::is_white_space(*c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(at, pos - at));
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace vory::stt
