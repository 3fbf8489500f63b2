#pragma once
// Quick answers: one short typed question (arithmetic, a currency conversion, the weather, the time in a
// place or a clock time between places) to one QuickResult, or none. Every failure is no answer.
//
//   QuickServices services{data_dir, blocking_pool, &caches};
//   std::optional<QuickResult> r = co_await quick_answer(services, "15% tip on 80");
//   quick_result_json(*r)  // {"kind":"calc","input":"15% tip on 80","result":"92","value":92.0,"note":...}

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quick/quick_http.h"
#include "vory/base/clock.h"

namespace vory::quick {

struct CalcResult {
  std::string input;
  std::string result;
  std::optional<double> value;
  std::optional<std::string> note;
  bool operator==(const CalcResult&) const = default;
};

struct CurrencyResult {
  std::string input;
  double amount = 0;
  std::string from;
  std::string to;
  double value = 0;
  std::string result;
  std::string source;
  bool operator==(const CurrencyResult&) const = default;
};

struct WeatherDay {
  std::string label;
  std::int32_t hi = 0;
  std::int32_t lo = 0;
  std::optional<std::uint32_t> rain;
  std::string condition;
  std::string icon;
  bool operator==(const WeatherDay&) const = default;
};

struct WeatherResult {
  std::string city;
  std::string country;
  std::int32_t temp = 0;
  std::string unit = "\u00B0C";
  std::string condition;
  std::string icon;
  std::int32_t wind_kmh = 0;
  std::vector<WeatherDay> days;
  std::string focus = "today";
  bool rain_question = false;
  std::string source = "Open-Meteo";
  bool operator==(const WeatherResult&) const = default;
};

using QuickResult = std::variant<CalcResult, CurrencyResult, WeatherResult>;

// The record with "kind" first and the keys in their fixed order; optional keys left out when empty.
nlohmann::ordered_json quick_result_json(const QuickResult& result);

struct QuickCaches;

// What an answer may use besides the query.
struct QuickServices {
  std::filesystem::path data_dir;              // the rates file lives in its folder "quick"
  boost::asio::any_io_executor blocking_pool;  // the calculator and every request run here
  QuickCaches* caches = nullptr;               // never null; outlives the answer
  Clock* clock = &SystemClock::instance();
  QuickEndpoints endpoints = quick_endpoints_from_env();
};

inline constexpr std::size_t kCalcMaxQueryBytes = 200;

boost::asio::awaitable<std::optional<QuickResult>> quick_answer(QuickServices services, std::string query);

}  // namespace vory::quick
