#include "dispatch/command_args.h"

namespace vory::desktop {
namespace {

// Long texts are cut in the type-error text: the reason names the value, it does not repeat it.
constexpr std::size_t kQuotedTextLimit = 64;

std::string quoted_text(const std::string& text) {
  if (text.size() <= kQuotedTextLimit) return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::size_t cut = kQuotedTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
  return Json(text.substr(0, cut)).dump(-1, ' ', false, Json::error_handler_t::replace) + "...";
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + quoted_text(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "nothing";
}

}  // namespace

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  std::string t = "command ";
  t.append(command).append(" expected a value for key ").append(key);
  t.append(" but the IPC call used a bytes payload");
  return t;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string t = "command ";
  t.append(command).append(" missing required key ").append(key);
  return t;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string t = "invalid args `";
  t.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return t;
}

std::string state_missing_text(std::string_view command, std::string_view key) {
  std::string t = "state `";
  t.append(key).append("` of command `").append(command).append("` was never registered");
  return t;
}

std::string invalid_type_reason(const Json& found, std::string_view expected) {
  std::string t = "invalid type: ";
  t.append(describe(found)).append(", expected ").append(expected);
  return t;
}

namespace args_detail {

const Json* find(const ArgSource& src, std::string_view key) {
  const Json* payload = src.payload.json();
  if (payload == nullptr) throw ArgError(bytes_payload_text(src.command, key));
  if (!payload->is_object()) return nullptr;
  auto it = payload->find(key);
  return it == payload->end() ? nullptr : &*it;
}

void fail_missing(const ArgSource& src, std::string_view key) {
  throw ArgError(invalid_args_text(key, src.command, missing_key_reason(src.command, key)));
}

void fail_type(const ArgSource& src, std::string_view key, const Json& found, std::string_view expected) {
  throw ArgError(invalid_args_text(key, src.command, invalid_type_reason(found, expected)));
}

std::string read_text(const ArgSource& src, std::string_view key, const Json& value) {
  if (!value.is_string()) fail_type(src, key, value, "a string");
  return value.get<std::string>();
}

std::int64_t read_i64(const ArgSource& src, std::string_view key, const Json& value, std::int64_t min, std::int64_t max,
                      std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (max >= 0 && v <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(v);
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= min && v <= max) return v;
  }
  fail_type(src, key, value, expected);
}

std::uint64_t read_u64(const ArgSource& src, std::string_view key, const Json& value, std::uint64_t max,
                       std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
  }
  fail_type(src, key, value, expected);
}

double read_number(const ArgSource& src, std::string_view key, const Json& value) {
  if (!value.is_number()) fail_type(src, key, value, "a number");
  return value.get<double>();
}

bool read_bool(const ArgSource& src, std::string_view key, const Json& value) {
  if (!value.is_boolean()) fail_type(src, key, value, "a boolean");
  return value.get<bool>();
}

std::vector<std::string> read_text_list(const ArgSource& src, std::string_view key, const Json& value) {
  if (!value.is_array()) fail_type(src, key, value, "a list of strings");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_string()) fail_type(src, key, item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace args_detail
}  // namespace vory::desktop
