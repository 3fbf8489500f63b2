#include "vory/base/env.h"

#include <cstdlib>

#include "vory/base/utf8.h"

namespace vory {
namespace {

bool is_trimmed(char32_t c) {
  switch (c) {
    case 0x200B:
    case 0x200C:
    case 0x200D:
    case 0x2060:
    case 0xFEFF:
      return true;
    default:
      return utf8::is_white_space(c);
  }
}

}  // namespace

std::string clean_config_value(std::string_view value) {
  std::size_t begin = 0;
  while (begin < value.size()) {
    std::size_t next = begin;
    auto c = utf8::decode_at(value, next);
    if (!c || !is_trimmed(*c)) break;
    begin = next;
  }
  std::size_t end = value.size();
  while (end > begin) {
    std::size_t prev = end;
    auto c = utf8::decode_before(value, prev);
    if (!c || !is_trimmed(*c) || prev < begin) break;
    end = prev;
  }
  while (end > begin && value[end - 1] == '/') --end;
  return std::string(value.substr(begin, end - begin));
}

std::optional<std::string> env_utf8(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!utf8::is_valid(value)) return std::nullopt;
  return value;
}

std::string env_or_default(std::string_view name, std::optional<std::string_view> builtin, std::string_view fallback) {
  if (auto value = env_utf8(name)) {
    std::string cleaned = clean_config_value(*value);
    if (!cleaned.empty()) return cleaned;
  }
  if (builtin) {
    std::string cleaned = clean_config_value(*builtin);
    if (!cleaned.empty()) return cleaned;
  }
  return clean_config_value(fallback);
}

}  // namespace vory
