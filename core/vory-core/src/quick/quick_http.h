#pragma once
// The road of the quick answers to outside services: their base addresses (settings, defaulting to the
// public services) and one GET through a client with a 5-second limit on the whole exchange and the
// quick answers' own User-Agent.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/api.h"

namespace vory::quick {

inline constexpr std::string_view kQuickUserAgent = "Vory-Desktop-QuickAnswers";

struct QuickEndpoints {
  std::string rates;     // VORY_RATES_URL
  std::string geocode;   // VORY_GEOCODE_URL
  std::string forecast;  // VORY_FORECAST_URL
};

// Read from the environment on each call; an unset or empty setting gives the public service.
QuickEndpoints quick_endpoints_from_env();

// A client for one answer's requests; nothing when it cannot be built.
std::shared_ptr<core::HttpClient> quick_http_client(const boost::asio::any_io_executor& blocking_pool);

// The body of a 2xx answer to a GET of `url`; nothing for any other status, a network failure or the
// time-out.
boost::asio::awaitable<std::optional<std::string>> quick_get(std::shared_ptr<core::HttpClient> client, std::string url);

}  // namespace vory::quick
