// The cloud meeting stream: while an account is signed in, one WebSocket to the meeting service carries
// every session event of the recording runtime up as compact JSON text; the service can only ask to
// stop the recording ("STOP_RECORDING") or refuse the session token (close code 4001). Events that
// cannot be sent wait in a backlog of 500 across outages; the link retries every 3 seconds.
//
// The task writes no log lines: what happens is reported as link states.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vory/base/channel.h>

namespace vory {
class Clock;
}

namespace vory::core {

// The link states, with the status byte each is known by in transcript ingest.
enum class StreamLink : std::uint8_t {
  Down = 0,           // a connection attempt failed, or an open connection was lost
  Up = 1,             // a connection was just opened
  StopRequested = 2,  // the service asked to stop the recording
  Refused = 4,        // the service refused the session token; the stream stops
};

inline constexpr std::size_t kStreamBacklogTexts = 500;
inline constexpr std::chrono::seconds kStreamReconnectDelay{3};
inline constexpr std::chrono::seconds kStreamConnectTimeout{15};
// The closing handshake gets this long before the connection is simply dropped.
inline constexpr std::chrono::seconds kStreamCloseLimit{5};
inline constexpr std::uint16_t kStreamRefusedCloseCode = 4001;

// `stream_url` + "?session=" + the form-encoded token.
std::string stream_address(std::string_view stream_url, std::string_view token);

// Events that only make sense live (heartbeats, the announcement of a start that is being retried
// anyway) are dropped from the backlog when a connection is lost; everything else is kept.
enum class BacklogVerdict : std::uint8_t { Drop, Keep };
BacklogVerdict stream_message_type(std::string_view text);

// {"type":"STOP_RECORDING",…}
bool stream_is_stop_request(std::string_view text);

// Texts not sent yet, oldest first; at most 500: appending to a full backlog discards the oldest.
class StreamBacklog {
 public:
  void push_back(std::string text);
  // Puts back a text just taken from the front (its send failed).
  void push_front(std::string text);
  std::string pop_front();
  bool empty() const { return texts_.empty(); }
  std::size_t size() const { return texts_.size(); }
  const std::deque<std::string>& texts() const { return texts_; }
  // Removes every text that stream_message_type drops; the others keep their order.
  void filter_after_loss();

 private:
  std::deque<std::string> texts_;
};

enum class RecvTimeout : std::uint8_t { Elapsed, Closed };
// Waits out `delay` (one deadline) while moving every event that arrives into the backlog.
boost::asio::awaitable<RecvTimeout> stream_recv_timeout(Clock& clock, std::chrono::milliseconds delay,
                                                        Receiver<nlohmann::json>& events, StreamBacklog& backlog);

// The task body; ends when every event sender is gone, or (after a refusal) once they are.
boost::asio::awaitable<void> stream_run(Clock& clock, std::string address, Receiver<nlohmann::json> events,
                                        Sender<StreamLink> links);

// Creates the event channel, starts stream_run on a strand of `ex` and returns the event sender.
// Dropping every copy of the sender ends the stream.
Sender<nlohmann::json> stream_spawn(const boost::asio::any_io_executor& ex, Clock& clock, std::string_view stream_url,
                                    std::string_view token, Sender<StreamLink> links);

}  // namespace vory::core
