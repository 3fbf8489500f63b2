#pragma once
// What the quick answers keep in memory between questions: the exchange rates (fresh for 12 hours),
// the coordinates of each city asked about, and each city's forecast (fresh for 15 minutes). The
// running program owns one; each test its own.

#include <map>
#include <optional>
#include <string>

#include "quick/weather.h"
#include "vory/base/clock.h"
#include "vory/base/thread_annotations.h"

namespace vory::quick {

struct QuickCaches {
  struct Rates {
    MonoTime stored{};
    std::string date;
    std::map<std::string, double> per_usd;
  };
  struct Forecast {
    MonoTime fetched{};
    WeatherResult record;
  };

  Mutex rates_mutex;
  std::optional<Rates> rates VORY_GUARDED_BY(rates_mutex);
  Mutex geo_mutex;
  std::map<std::string, GeoResult> geo VORY_GUARDED_BY(geo_mutex);
  Mutex forecast_mutex;
  std::map<std::string, Forecast> forecast VORY_GUARDED_BY(forecast_mutex);
};

}  // namespace vory::quick
