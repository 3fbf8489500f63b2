#include "vory/base/json_helpers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "vory/base/error.h"

namespace vory::json {

// ---- writing -----------------------------------------------------------------------------------------

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string format_f64(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "null";
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

std::string format_f32(float value) {
  if (!std::isfinite(value)) return "null";
  // The shortest round-trip digits of the float, in scientific form: "d[.ddd]e±XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The value is 0.digits * 10^point.
  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  if (digits == "0") {
    out += "0.0";
  } else if (point >= length && point <= 13) {
    out += digits;  // 1234e7 -> 12340000000.0
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 13) {
    out += digits.substr(0, static_cast<std::size_t>(point));  // 1234e-2 -> 12.34
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";  // 1234e-6 -> 0.001234
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];  // 1e30, 1.234e33
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

Json f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  const std::string text = format_f32(value);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

// ---- names -------------------------------------------------------------------------------------------

std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper_next = false;
  for (char c : snake) {
    if (c == '_' && !out.empty()) {
      upper_next = true;
      continue;
    }
    if (upper_next && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper_next = false;
    out += c;
  }
  return out;
}

std::string snake_case(std::string_view camel) {
  std::string out;
  out.reserve(camel.size() + 4);
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// ---- tolerant reading ----------------------------------------------------------------------------------

namespace {

const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

const Json& empty_array() {
  static const Json kEmpty = Json::array();
  return kEmpty;
}

[[noreturn]] void wrong_type(std::string_view name, std::string_view expected, const Json& got) {
  throw Error(fmt::format("field `{}`: expected {}, got {}", name, expected, got.type_name()));
}

std::string as_str(std::string_view name, const Json& v) {
  if (!v.is_string()) wrong_type(name, "a string", v);
  return v.get<std::string>();
}

std::int64_t as_i64(std::string_view name, const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      throw Error(fmt::format("field `{}`: {} does not fit a 64-bit integer", name, u));
    }
    return static_cast<std::int64_t>(u);
  }
  wrong_type(name, "an integer", v);
}

double as_f64(std::string_view name, const Json& v) {
  if (!v.is_number()) wrong_type(name, "a number", v);
  return v.get<double>();
}

bool as_bool(std::string_view name, const Json& v) {
  if (!v.is_boolean()) wrong_type(name, "a boolean", v);
  return v.get<bool>();
}

}  // namespace

JsonReader::JsonReader(const Json& value) : value_(value.is_object() ? &value : &empty_object()) {}

const Json* JsonReader::find(std::string_view name) const {
  const auto lookup = [&](std::string_view key) -> const Json* {
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return nullptr;
    return &*it;
  };
  if (const Json* v = lookup(name)) return v;
  const bool has_underscore = name.find('_') != std::string_view::npos;
  const std::string other = has_underscore ? camel_case(name) : snake_case(name);
  if (other == name) return nullptr;
  return lookup(other);
}

std::string JsonReader::str(std::string_view name, std::string_view def) const {
  const Json* v = find(name);
  return v ? as_str(name, *v) : std::string(def);
}

std::int64_t JsonReader::i64(std::string_view name, std::int64_t def) const {
  const Json* v = find(name);
  return v ? as_i64(name, *v) : def;
}

double JsonReader::f64(std::string_view name, double def) const {
  const Json* v = find(name);
  return v ? as_f64(name, *v) : def;
}

bool JsonReader::boolean(std::string_view name, bool def) const {
  const Json* v = find(name);
  return v ? as_bool(name, *v) : def;
}

std::optional<std::string> JsonReader::opt_str(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return std::nullopt;
  return as_str(name, *v);
}

std::optional<std::int64_t> JsonReader::opt_i64(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return std::nullopt;
  return as_i64(name, *v);
}

std::optional<double> JsonReader::opt_f64(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return std::nullopt;
  return as_f64(name, *v);
}

std::optional<bool> JsonReader::opt_bool(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return std::nullopt;
  return as_bool(name, *v);
}

const Json& JsonReader::array(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return empty_array();
  if (!v->is_array()) wrong_type(name, "an array", *v);
  return *v;
}

std::vector<std::string> JsonReader::str_array(std::string_view name) const {
  std::vector<std::string> out;
  for (const Json& item : array(name)) out.push_back(as_str(name, item));
  return out;
}

std::vector<std::int64_t> JsonReader::i64_array(std::string_view name) const {
  std::vector<std::int64_t> out;
  for (const Json& item : array(name)) out.push_back(as_i64(name, item));
  return out;
}

JsonReader JsonReader::object(std::string_view name) const {
  const Json* v = find(name);
  if (!v) return JsonReader(empty_object());
  if (!v->is_object()) wrong_type(name, "an object", *v);
  return JsonReader(*v);
}

// ---- parsing -------------------------------------------------------------------------------------------

std::string too_deep_text() { return fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth); }

// No JSON text holds a raw NUL: refuse it wherever it stands.
void refuse_nul(std::string_view text) {
  if (const std::size_t at = text.find('\0'); at != std::string_view::npos) {
    throw Error(fmt::format("invalid JSON: a NUL byte at offset {}", at));
  }
}

namespace {

template <typename J>
J parse_as(std::string_view text) {
  refuse_nul(text);
  auto depth_check = [](int depth, typename J::parse_event_t event, J&) {
    if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) && too_deep(depth)) {
      throw Error(too_deep_text());
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), depth_check);
  } catch (const typename J::exception& e) {
    // A syntax error, and also a number past the range of a double ("1e999"), which the reader
    // reports as out of range rather than as a parse error.
    throw Error(fmt::format("invalid JSON: {}", e.what()));
  }
}

template <typename J>
std::optional<J> try_parse_as(std::string_view text) {
  try {
    return parse_as<J>(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

Json parse(std::string_view text) { return parse_as<Json>(text); }
OrderedJson parse_ordered(std::string_view text) { return parse_as<OrderedJson>(text); }

std::optional<Json> try_parse(std::string_view text) { return try_parse_as<Json>(text); }
std::optional<OrderedJson> try_parse_ordered(std::string_view text) { return try_parse_as<OrderedJson>(text); }

Json parse_or_discarded(std::string_view text) {
  std::optional<Json> value = try_parse(text);
  if (!value) return Json(Json::value_t::discarded);
  return std::move(*value);
}

namespace {

// Builds the document like nlohmann's own DOM builder, keeping per object the keys seen so far, and a
// JSON-pointer-like path for the error text.
template <typename J>
class StrictBuilder : public nlohmann::json_sax<J> {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit StrictBuilder(J& root) : root_(root) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return put(J(std::move(v))); }
  bool binary(binary_t& v) override { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (frames_.size() >= kMaxDepth) throw Error(too_deep_text());
    J* obj = put_container(J::object());
    frames_.push_back(Frame{obj, {}, {}, 0});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      throw Error(fmt::format("duplicate key \"{}\" at {}", k, path()));
    }
    f.key = k;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (frames_.size() >= kMaxDepth) throw Error(too_deep_text());
    J* arr = put_container(J::array());
    frames_.push_back(Frame{arr, {}, {}, 0});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw Error(fmt::format("invalid JSON: {}", e.what()));
  }

 private:
  struct Frame {
    J* value;
    std::set<string_t> keys;  // object keys seen so far
    string_t key;             // the current object key
    std::size_t index;        // the next array index
  };

  std::string path() const {
    std::string p;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      p += '/';
      p += f.value->is_object() ? f.key : std::to_string(f.index - 1);
    }
    return p.empty() ? "/" : p;
  }

  J* put_container(J v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.value->is_object()) return &((*f.value)[f.key] = std::move(v));
    ++f.index;
    f.value->push_back(std::move(v));
    return &f.value->back();
  }

  bool put(J v) {
    put_container(std::move(v));
    return true;
  }

  J& root_;
  std::vector<Frame> frames_;
};

template <typename J>
J parse_strict_as(std::string_view text) {
  refuse_nul(text);
  J root;
  StrictBuilder<J> builder(root);
  J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  return root;
}

}  // namespace

Json parse_strict(std::string_view text) { return parse_strict_as<Json>(text); }

OrderedJson parse_strict_ordered(std::string_view text) { return parse_strict_as<OrderedJson>(text); }

}  // namespace vory::json
