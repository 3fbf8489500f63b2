// The local control server: HTTP/1.1 on 127.0.0.1 at a port the system picks, for other programs on
// this machine that can read the data folder. The port and a token made at every start are written to
// `control.json`; every request must carry "Authorization: Bearer <token>". One request per connection,
// one JSON reply, then the connection is closed.
//
// Also the request reading both local servers share (this one and the hand-over listener): the whole
// request is read (the head, then the body by its Content-Length) within a byte limit and a time limit,
// so a request split over several TCP segments means what it means when it arrives whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

namespace vory {
class Clock;
}

namespace vory::core {

// ---------------------------------------------------------------------------------------------------
// Reading a request

enum class ReadEnd : std::uint8_t { Complete, PeerClosed, TimedOut, Failed, Full };

struct LocalReadLimits {
  std::size_t max_bytes;
  std::chrono::milliseconds wait;
  // true: `wait` is one deadline counted from the start of reading; false: each read waits that long.
  bool one_deadline;
};

struct LocalRead {
  std::string bytes;
  ReadEnd end = ReadEnd::Complete;
};

// Reads until the head and the declared body have arrived, the peer closes, a read fails or times out,
// or `max_bytes` are in.
boost::asio::awaitable<LocalRead> local_read_request(boost::asio::ip::tcp::socket& socket, Clock& clock,
                                                     LocalReadLimits limits);

// The body length a head declares: the first line whose lower-cased text begins with "content-length:"
// (the request line counts as a line); the rest, trimmed, an unsigned decimal with an optional "+".
// None, or a rest that does not read as such a number, gives 0.
std::size_t local_declared_length(std::string_view head);
// Whether `bytes` hold the blank line after the head and the whole declared body.
bool local_request_complete(std::string_view bytes);

struct LocalRequest {
  std::string request_line;
  std::string method;
  std::string target;  // as sent, query included
  std::vector<std::string> header_lines;
  std::string body;
  // The read stopped at its byte or time limit, so the body is not what the client sent.
  bool cut = false;
};
// Decodes the bytes as UTF-8 (invalid sequences replaced), splits at the first blank line, splits the
// head at LF (a CR at a line's end dropped); the first white-space-separated words of the request line
// are the method and the target.
LocalRequest local_parse_request(std::string_view bytes);

// The value of the first header line whose name, trimmed, equals `name` without regard to ASCII case;
// the value trimmed at both ends. Lines without a colon are passed over.
std::optional<std::string> local_header(const std::vector<std::string>& header_lines, std::string_view name);

// Writes the whole reply; an interrupted write is repeated, any other failure ends the writing.
boost::asio::awaitable<void> local_write_all(boost::asio::ip::tcp::socket& socket, std::string reply);

// ---------------------------------------------------------------------------------------------------
// What the server needs of the runtime

struct TextOutcome {
  bool ok = false;
  std::string text;  // the success text, or the failure message shown unchanged
};

class ControlRuntime {
 public:
  virtual ~ControlRuntime() = default;
  // The application data folder (where vory.db lives); control.json is written there.
  virtual std::filesystem::path data_dir() const = 0;
  // The monotonic instant at which the runtime began to open.
  virtual std::chrono::steady_clock::time_point start_instant() const = 0;
  // Starts a recording with only a title; the new session's id, or the failure message.
  virtual boost::asio::awaitable<TextOutcome> start_recording(std::optional<std::string> title) = 0;
  // Stops the running recording, if any, with the reason "user".
  virtual boost::asio::awaitable<void> stop_recording() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  // The card action: success with what to open (none: nothing), or the failure message.
  struct CardOutcome {
    bool ok = false;
    std::optional<std::string> open;
    std::string error;
  };
  virtual boost::asio::awaitable<CardOutcome> card_action(std::string id, std::string action) = 0;
  // Sets the snapshot worker's force flag under its lock; false when the runtime has no snapshot worker.
  virtual bool snapshots_set_force(bool on) = 0;
  // One consistent copy of the runtime status in its JSON form (the form the front end receives).
  virtual nlohmann::json status_json() const = 0;
};

// ---------------------------------------------------------------------------------------------------
// Payloads

// {"port":…,"token":…}
std::string control_info_json(std::uint16_t port, std::string_view token);
// Two random version-4 UUIDs, 32 lower-case hex digits each, joined; from the system's cryptographic
// random source (throws vory::Error when it fails).
std::string control_make_token();
// Writes control.json: mode 0600 in a folder of mode 0700, through a temporary file and a rename, so a
// reader never sees half a file and nobody else can read the token.
void control_write_info(const std::filesystem::path& data_dir, std::uint16_t port, std::string_view token);

// true, false or none: the member `on` when the body is an object holding a boolean there.
std::optional<bool> control_parse_on(const nlohmann::json& body);

// The status object: every object's keys in ascending byte order; `recording.elapsed_ms` brought up to
// `now_ms` while `running_since_ms` is set.
nlohmann::json control_status_object(nlohmann::json status, std::int64_t now_ms);

// {"pid":…,"uptime_seconds":…}; a non-finite uptime is written as null.
nlohmann::json control_vitals(std::int64_t pid, double uptime_seconds);

// Whether one header line names Authorization (any case, trimmed) with exactly "Bearer " + token.
bool control_authorized(const std::vector<std::string>& header_lines, std::string_view token);

// "HTTP/1.1 <status>" with the JSON body, Content-Type, Content-Length and Connection: close.
std::string control_reply(std::string_view status, const nlohmann::json& body);

// Byte and time limits of one control request.
inline constexpr std::size_t kControlRequestBytes = 8192;
inline constexpr std::chrono::seconds kControlReadWait{5};

// Serves one request already read: the token check and the routes. Never throws.
boost::asio::awaitable<std::string> control_respond(const LocalRequest& request, std::string token,
                                                    std::shared_ptr<ControlRuntime> runtime, Clock& clock);

// One accepted connection: read (within the limits), respond, write, close.
boost::asio::awaitable<void> control_handle_request(boost::asio::ip::tcp::socket socket, std::string token,
                                                    std::shared_ptr<ControlRuntime> runtime, Clock& clock);

struct ControlServerInfo {
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 at a free port, writes control.json, logs "control API on 127.0.0.1:<port>" and starts
// the accept loop as a detached task on `ex`. A failure is logged ("control API unavailable: …") and
// nothing is served; the rest of the program is unaffected. Returns the port when serving.
std::optional<ControlServerInfo> control_server_start(boost::asio::any_io_executor ex, Clock& clock,
                                                      std::shared_ptr<ControlRuntime> runtime);

}  // namespace vory::core
