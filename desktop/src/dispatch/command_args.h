#pragma once

// Reading the arguments of a front-end command from its payload.
//
// A handler's parameters are described, in order, by the descriptors below; the reader takes each by
// key, and the first failure stops the command with the answer text it gives:
//
//   arg::text("key")          std::string               a JSON string
//   arg::integer("id")        std::int64_t              a JSON integer in range; fractions are type errors
//   arg::integer<T>("size")   T                         the same, within T's range
//   arg::number("height")     double                    any JSON number
//   arg::boolean("on")        bool                      a JSON boolean
//   arg::text_list("ids")     std::vector<std::string>  a JSON array of strings
//   arg::json("prefs")        Json                      any JSON value
//   arg::optional(arg::text("title")) and so on: std::optional<...>; absent when the key is missing, the
//                             value is null, or the payload is not a JSON object
//   arg::state<Core>("core")  Core&                     the shell's managed object of that type
//   arg::raw_payload()        const shell::Payload&     the payload as it came, bytes included

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vory/shell/invocation.h"
#include "vory/shell/shell.h"

namespace vory::desktop {

using Json = shell::Json;

enum class ArgKind { Text, Integer, Number, Boolean, TextList, Json, State, RawPayload };

// What a row declares about one parameter (the table test walks these).
struct ArgInfo {
  std::string_view key;  // empty for the raw payload
  ArgKind kind;
  bool optional;
};

// A failed argument read; what() is the whole answer text.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer texts of argument reading.
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string state_missing_text(std::string_view command, std::string_view key);
// "invalid type: <what was found>, expected <what was expected>".
std::string invalid_type_reason(const Json& found, std::string_view expected);

// Where the arguments of one invocation come from.
struct ArgSource {
  std::string_view command;
  const shell::Payload& payload;
  const shell::Shell& shell;
};

namespace args_detail {

// The payload's value under `key`: null when the key is missing or the payload is not an object.
// Throws the bytes-payload text for a bytes payload.
const Json* find(const ArgSource& src, std::string_view key);
[[noreturn]] void fail_missing(const ArgSource& src, std::string_view key);
[[noreturn]] void fail_type(const ArgSource& src, std::string_view key, const Json& found, std::string_view expected);

std::string read_text(const ArgSource& src, std::string_view key, const Json& value);
std::int64_t read_i64(const ArgSource& src, std::string_view key, const Json& value, std::int64_t min, std::int64_t max,
                      std::string_view expected);
std::uint64_t read_u64(const ArgSource& src, std::string_view key, const Json& value, std::uint64_t max,
                       std::string_view expected);
double read_number(const ArgSource& src, std::string_view key, const Json& value);
bool read_bool(const ArgSource& src, std::string_view key, const Json& value);
std::vector<std::string> read_text_list(const ArgSource& src, std::string_view key, const Json& value);
inline Json read_json(const ArgSource&, std::string_view, const Json& value) { return value; }

template <class T>
std::string integer_expected() {
  std::string text = std::is_signed_v<T> ? "a signed " : "an unsigned ";
  text += std::to_string(std::numeric_limits<T>::digits + (std::is_signed_v<T> ? 1 : 0));
  text += "-bit integer";
  return text;
}

}  // namespace args_detail

// ---- keyed descriptors -------------------------------------------------------------------------------

// A keyed argument read by one function of args_detail.
template <class V, ArgKind K, V (*Reader)(const ArgSource&, std::string_view, const Json&)>
struct BasicArg {
  using value_type = V;
  static constexpr ArgKind kind = K;
  std::string_view key;
  value_type read(const ArgSource& s, const Json& v) const { return Reader(s, key, v); }
};

using TextArg = BasicArg<std::string, ArgKind::Text, &args_detail::read_text>;
using NumberArg = BasicArg<double, ArgKind::Number, &args_detail::read_number>;
using BooleanArg = BasicArg<bool, ArgKind::Boolean, &args_detail::read_bool>;
using TextListArg = BasicArg<std::vector<std::string>, ArgKind::TextList, &args_detail::read_text_list>;
using JsonArg = BasicArg<Json, ArgKind::Json, &args_detail::read_json>;

template <std::integral T>
struct IntegerArg {
  using value_type = T;
  static constexpr ArgKind kind = ArgKind::Integer;
  std::string_view key;
  value_type read(const ArgSource& s, const Json& v) const {
    static const std::string expected = args_detail::integer_expected<T>();
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(
          args_detail::read_i64(s, key, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected));
    } else {
      return static_cast<T>(args_detail::read_u64(s, key, v, std::numeric_limits<T>::max(), expected));
    }
  }
};

template <class A>
concept KeyedArg = requires(const A& a, const ArgSource& s, const Json& v) {
  typename A::value_type;
  { A::kind } -> std::convertible_to<ArgKind>;
  { a.key } -> std::convertible_to<std::string_view>;
  { a.read(s, v) } -> std::same_as<typename A::value_type>;
};

// A keyed argument that must be present.
template <KeyedArg A>
struct Required {
  using value_type = typename A::value_type;
  A arg;
  ArgInfo info() const { return {arg.key, A::kind, false}; }
  value_type fetch(const ArgSource& src) const {
    const Json* value = args_detail::find(src, arg.key);
    if (value == nullptr) args_detail::fail_missing(src, arg.key);
    return arg.read(src, *value);
  }
};

// A keyed argument that may be absent (missing key, null, or a payload that is not an object).
template <KeyedArg A>
struct Optional {
  using value_type = std::optional<typename A::value_type>;
  A arg;
  ArgInfo info() const { return {arg.key, A::kind, true}; }
  value_type fetch(const ArgSource& src) const {
    const Json* value = args_detail::find(src, arg.key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return arg.read(src, *value);
  }
};

// The shell's managed object of type T, handed to the handler by reference. The handler runs while the
// reader holds the object, so a task may keep using it until it answers.
template <class T>
struct StateParam {
  using value_type = std::shared_ptr<T>;
  std::string_view key;
  ArgInfo info() const { return {key, ArgKind::State, false}; }
  value_type fetch(const ArgSource& src) const {
    auto state = src.shell.template try_state<T>();
    if (!state) throw ArgError(state_missing_text(src.command, key));
    return state;
  }
};

// The payload as it came (for the command that takes raw bytes).
struct RawPayloadParam {
  using value_type = const shell::Payload*;
  ArgInfo info() const { return {{}, ArgKind::RawPayload, false}; }
  value_type fetch(const ArgSource& src) const { return &src.payload; }
};

template <class P>
concept Param = requires(const P& p, const ArgSource& s) {
  typename P::value_type;
  { p.info() } -> std::same_as<ArgInfo>;
  { p.fetch(s) } -> std::same_as<typename P::value_type>;
};

// ---- the words rows are written with -----------------------------------------------------------------

namespace arg {

inline Required<TextArg> text(std::string_view key) { return {{key}}; }
template <std::integral T = std::int64_t>
Required<IntegerArg<T>> integer(std::string_view key) {
  return {{key}};
}
inline Required<NumberArg> number(std::string_view key) { return {{key}}; }
inline Required<BooleanArg> boolean(std::string_view key) { return {{key}}; }
inline Required<TextListArg> text_list(std::string_view key) { return {{key}}; }
inline Required<JsonArg> json(std::string_view key) { return {{key}}; }
template <KeyedArg A>
Optional<A> optional(Required<A> required) {
  return {required.arg};
}
template <class T>
StateParam<T> state(std::string_view key) {
  return {key};
}
inline RawPayloadParam raw_payload() { return {}; }

}  // namespace arg

// What the handler receives for a parameter: the value, the managed object by reference, the payload
// by reference.
template <class P>
struct HandlerArg {
  using type = typename P::value_type;
  static type&& pass(type& v) { return std::move(v); }
};
template <class T>
struct HandlerArg<StateParam<T>> {
  using type = T&;
  static T& pass(std::shared_ptr<T>& v) { return *v; }
};
template <>
struct HandlerArg<RawPayloadParam> {
  using type = const shell::Payload&;
  static const shell::Payload& pass(const shell::Payload* v) { return *v; }
};

}  // namespace vory::desktop
