#include "quick/quick_http.h"

#include <chrono>

#include "vory/base/env.h"
#include <vory/base/ascii.h>

namespace vory::quick {

QuickEndpoints quick_endpoints_from_env() {
  return QuickEndpoints{
      env_or_default("VORY_RATES_URL", std::nullopt, "https://api.frankfurter.app"),
      env_or_default("VORY_GEOCODE_URL", std::nullopt, "https://geocoding-api.open-meteo.com"),
      env_or_default("VORY_FORECAST_URL", std::nullopt, "https://api.open-meteo.com"),
  };
}

std::shared_ptr<core::HttpClient> quick_http_client(const boost::asio::any_io_executor& blocking_pool) {
  core::HttpClient::Options options;
  options.connect_timeout = std::chrono::seconds(5);
  options.request_timeout = std::chrono::seconds(5);
  // Rates and forecasts are a few kilobytes; anything near this is not the service.
  options.max_body_bytes = 1u << 20;
  options.max_redirects = 3;
  try {
    return std::make_shared<core::HttpClient>(blocking_pool, options);
  } catch (const std::exception&) {
    return nullptr;
  }
}

boost::asio::awaitable<std::optional<std::string>> quick_get(std::shared_ptr<core::HttpClient> client,
                                                             std::string url) {
  if (!client) co_return std::nullopt;
  core::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.emplace_back("User-Agent", std::string(kQuickUserAgent));
  request.timeout = std::chrono::seconds(5);
  try {
    auto sending = client->send(std::move(request));
    core::HttpResponse response = co_await std::move(sending);
    if (response.status < 200 || response.status > 299 || !response.body_complete) co_return std::nullopt;
    co_return std::move(response.body);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace vory::quick
