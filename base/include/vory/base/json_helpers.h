#pragma once
// JSON helpers on nlohmann/json.
//
// Writing: build records with OrderedJson (keys keep their insertion order) and write them with
// dump_compact. 32-bit floats go through f32() so that 0.1f is written as 0.1.
//
// Reading backend JSON: JsonReader looks each field up under its camelCase and its snake_case name and
// gives defaults for missing or null fields; a field of the wrong type is an error (vory::Error).
//
// Reading files and requests that must be exact: parse_strict refuses duplicate keys at any depth and any
// text after the value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vory::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- writing -----------------------------------------------------------------------------------------

// Compact text (no blanks). Text that is not valid UTF-8 is written with each invalid part replaced by
// U+FFFD rather than failing the whole record.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// The shortest decimal text that reads back as the same 32-bit float ("0.1", "1.0", "1e20", "-2.5e-7");
// NaN and infinities give "null", as JSON has no such numbers.
std::string format_f32(float value);

// The shortest decimal text that reads back as the same double ("150", "0.92", "1e+21"), where
// nlohmann writes "150.0"; NaN and infinities give "null".
std::string format_f64(double value);

// A JSON number that nlohmann writes in the float's shortest 32-bit form: the double nearest to
// format_f32(value). NaN and infinities give null.
Json f32(float value);

// ---- names -------------------------------------------------------------------------------------------

// "session_id" -> "sessionId"; a name without '_' is returned unchanged.
std::string camel_case(std::string_view snake);
// "sessionId" -> "session_id"; a name without capitals is returned unchanged.
std::string snake_case(std::string_view camel);

// ---- tolerant reading ----------------------------------------------------------------------------------

// A read-only view of one JSON object. A value that is not an object reads as an object without fields.
// `name` may be given in either form; the field is looked up under the given name first, then under the
// other form. Missing and null fields give the default; a present field of another type throws
// vory::Error naming the field ("field `started_at`: expected an integer, got string").
// The viewed Json must outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(const Json& value);

  // The field, or nullptr when missing or null.
  const Json* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

  std::string str(std::string_view name, std::string_view def = {}) const;
  std::int64_t i64(std::string_view name, std::int64_t def = 0) const;
  double f64(std::string_view name, double def = 0.0) const;  // any JSON number
  bool boolean(std::string_view name, bool def = false) const;

  std::optional<std::string> opt_str(std::string_view name) const;
  std::optional<std::int64_t> opt_i64(std::string_view name) const;
  std::optional<double> opt_f64(std::string_view name) const;
  std::optional<bool> opt_bool(std::string_view name) const;

  // Arrays: missing or null give an empty list; an element of another type throws.
  std::vector<std::string> str_array(std::string_view name) const;
  std::vector<std::int64_t> i64_array(std::string_view name) const;
  // The array's elements (objects are typically wrapped in JsonReader by the caller).
  const Json& array(std::string_view name) const;  // an empty array when missing or null

  // A nested object; missing or null give a reader without fields.
  JsonReader object(std::string_view name) const;

  const Json& value() const { return *value_; }

 private:
  const Json* value_;
};

// ---- parsing -------------------------------------------------------------------------------------------

// Every reader here refuses a document nested deeper than this: nothing the program reads comes close,
// and the JSON library copies, compares and writes values by recursing once per level, so a deep enough
// document would overflow the stack wherever it is later copied or written.
inline constexpr std::size_t kMaxDepth = 512;

// Whether a reader's callback, told the depth of a value that opens an object or array, must refuse it.
inline bool too_deep(int depth) { return depth >= static_cast<int>(kMaxDepth); }

// The error text of a document nested too deeply.
std::string too_deep_text();

// nlohmann's reader takes a NUL byte for the end of its input, so "{}\0junk" would read as "{}"; every
// reader of this program's, also one that drives nlohmann's SAX parser itself, calls this first. Throws
// vory::Error ("invalid JSON: a NUL byte at offset 2").
void refuse_nul(std::string_view text);

// Ordinary parse; a syntax error throws vory::Error ("invalid JSON: ..."). Duplicate keys: the last wins.
Json parse(std::string_view text);
// The same, keeping object members in the order the text gives them (a repeated key keeps its first place).
OrderedJson parse_ordered(std::string_view text);
// The same, giving none instead of throwing.
std::optional<Json> try_parse(std::string_view text);
std::optional<OrderedJson> try_parse_ordered(std::string_view text);
// The same, giving a discarded value (is_discarded()) for a refused text, as nlohmann's own parse does
// when told not to throw: readers written against that parse keep their checks and gain these limits.
Json parse_or_discarded(std::string_view text);

// Strict parse: also refuses a key that repeats within one object, at any depth, and any non-blank text
// after the value, and nesting deeper than kMaxDepth. Throws vory::Error with a clear text, e.g. `duplicate key "id" at /items/0` or
// "invalid JSON: ... at byte 12".
Json parse_strict(std::string_view text);
OrderedJson parse_strict_ordered(std::string_view text);

}  // namespace vory::json
