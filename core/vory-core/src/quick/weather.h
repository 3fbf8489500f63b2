#pragma once
// Weather answers from the geocoding and forecast services (Open-Meteo's interfaces): coordinates cached
// for the process, forecasts for 15 minutes.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quick/quick.h"

namespace vory::quick {

struct GeoResult {
  std::string name;
  std::string country;
  double latitude = 0;
  double longitude = 0;
};

// A typed city, or nothing when it is not one (then the query is not a weather question).
std::optional<std::string> clean_place_text(std::string_view raw);
// The city of a question that names none: the system zone's last part ("America/New_York" gives
// "New York"); nothing for a fixed offset, UTC, GMT and the Etc/ zones.
std::optional<std::string> city_from_zone_name(std::optional<std::string> zone_name);

struct WeatherCondition {
  std::string_view condition;
  std::string_view icon;
};
WeatherCondition weather_condition(std::optional<std::int64_t> code);

std::optional<GeoResult> geocode_from_reply(std::string_view body);
// Fills the current values and the days of `record`; false when the body is not a usable forecast.
bool forecast_from_reply(std::string_view body, WeatherResult& record);

boost::asio::awaitable<std::optional<WeatherResult>> weather_answer(const QuickServices& services,
                                                                    std::optional<std::string> city, std::string focus,
                                                                    bool rain_question);

}  // namespace vory::quick
