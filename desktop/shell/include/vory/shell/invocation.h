#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vory::shell {

// Insertion order is kept: replies built in a fixed member order reach the page in that order.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// What a page sends with a command: a JSON value (normally an object keyed by argument name) or, for
// the one command that streams media, a raw byte buffer.
class Payload {
 public:
  Payload() : value_(Json::object()) {}
  Payload(Json value) : value_(std::move(value)) {}   // NOLINT: a JSON value is the ordinary payload
  Payload(Bytes bytes) : value_(std::move(bytes)) {}  // NOLINT

  bool is_bytes() const { return std::holds_alternative<Bytes>(value_); }
  // Null when the payload is bytes.
  const Json* json() const { return std::get_if<Json>(&value_); }
  // Null when the payload is JSON.
  const Bytes* bytes() const { return std::get_if<Bytes>(&value_); }

 private:
  std::variant<Json, Bytes> value_;
};

// The answer to one invocation: a success value (any JSON value, null when there is nothing to say) or
// an error, which is a text the front end shows unchanged.
class Response {
 public:
  static Response ok(Json value = nullptr) { return Response{true, std::move(value)}; }
  static Response err(std::string text) { return Response{false, Json(std::move(text))}; }

  bool is_ok() const { return ok_; }
  // The success value, or the error text as a JSON string.
  const Json& value() const { return value_; }
  // The error text; empty for a success.
  std::string error_text() const { return ok_ ? std::string{} : value_.get<std::string>(); }

 private:
  Response(bool ok, Json value) : value_(std::move(value)), ok_(ok) {}

  Json value_;
  bool ok_;
};

// Where the shell's transport takes an answer. Called once, on whichever thread answers.
using ReplySink = std::function<void(Response)>;

// The reply channel of one invocation. Copies share one channel, which takes exactly one answer: later
// answers are refused (and logged), and a channel that is dropped without an answer answers an error
// of its own, so that the page never waits for a reply that cannot come.
class Reply {
 public:
  Reply(std::string command, ReplySink sink);

  // True when this was the answer; false when the channel had already been answered.
  bool answer(Response response) const;
  bool ok(Json value = nullptr) const { return answer(Response::ok(std::move(value))); }
  bool err(std::string text) const { return answer(Response::err(std::move(text))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One invocation of a named command from a page.
struct Invocation {
  std::string command;  // compared exactly: case matters, nothing is trimmed
  Payload payload;
  std::string window;  // label of the calling window
  Reply reply;
};

// The program's handler of its own commands. Runs on the main thread. Returns false, without touching
// the invocation, for a name it does not know; the shell then answers the invocation itself.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace vory::shell
