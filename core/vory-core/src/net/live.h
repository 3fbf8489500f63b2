// The live transcription client of one audio source of a recording: it takes the source's 16 kHz
// chunks, fetches a short-lived Live API credential from the backend, runs Live API sessions one after
// another and delivers interim and final lines and its on/off state to transcript ingest. It keeps
// going through backend and network failures (3 s after a failed session, 30 s after a failed token
// request) and ends only when the recording stops feeding it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <vory/base/channel.h>

#include "api.h"
#include "gemini_live.h"

namespace vory {
class Clock;
}

namespace vory::core {

// Room for about 25 s of 100 ms chunks while a session connects; the recorder drops chunks beyond.
inline constexpr std::size_t kLiveChunkQueue = 256;
inline constexpr std::chrono::seconds kLiveRetryAfterSession{3};
inline constexpr std::chrono::seconds kLiveRetryAfterToken{30};
inline constexpr std::string_view kLiveTokenRoute = "/api/v1/meetings/live-token";
inline constexpr std::string_view kLiveNotEnabled = "live transcription is not enabled on this server";
inline constexpr std::string_view kLiveDefaultHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kLiveDefaultPath =
    "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContentConstrained";

// The Live API address used when the backend names none: "wss://" + host + the service path.
std::string live_default_address(std::string_view host = kLiveDefaultHost);

struct LiveToken {
  std::string token;
  std::string model;
  std::optional<std::string> expires_at;
  std::optional<std::string> ws_url;
  bool operator==(const LiveToken&) const = default;
};
// Throws ApiError::Network "error decoding response body" for a reply that is no LiveToken.
LiveToken live_token_from_body(std::string_view body);

// The token, or the reason it could not be had (the ApiError's display text, or the 503 text).
boost::asio::awaitable<std::variant<LiveToken, std::string>> live_fetch_token(ApiClient client);

// The client task; `default_address` is used when the token names no address.
boost::asio::awaitable<void> gemini_live_session(Clock& clock, ApiClient client, LiveSource source,
                                                 Receiver<LiveChunk> chunks, Sender<LiveMessage> ingest,
                                                 std::string default_address);

// Creates the chunk channel (256), starts the client on a strand of `ex` and returns the chunk sender.
// Dropping every chunk sender ends the client.
BoundedSender<LiveChunk> live_start(const boost::asio::any_io_executor& ex, Clock& clock, ApiClient client,
                                    LiveSource source, Sender<LiveMessage> ingest,
                                    std::string default_address = live_default_address());

}  // namespace vory::core
