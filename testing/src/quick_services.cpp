#include "vory/testing/quick_services.h"

#include <iomanip>
#include <sstream>

namespace vory::testing {

QuickStandIns::QuickStandIns()
    : rates_{200, rates_body()},
      geocode_{200, geocode_body("Lisbon", "Portugal", 38.71667, -9.13333)},
      forecast_{200, forecast_body()} {
  server_.route("GET", "/v1/latest", [this](const HttpRequest&) {
    MutexLock lock(mutex_);
    return answer(rates_);
  });
  server_.route("GET", "/v1/search", [this](const HttpRequest&) {
    MutexLock lock(mutex_);
    return answer(geocode_);
  });
  server_.route("GET", "/v1/forecast", [this](const HttpRequest&) {
    MutexLock lock(mutex_);
    return answer(forecast_);
  });
}

HttpResponse QuickStandIns::answer(const Reply& reply) const { return HttpResponse::json(reply.status, reply.body); }

void QuickStandIns::set_rates(int status, std::string body) {
  MutexLock lock(mutex_);
  rates_ = {status, std::move(body)};
}

void QuickStandIns::set_geocode(int status, std::string body) {
  MutexLock lock(mutex_);
  geocode_ = {status, std::move(body)};
}

void QuickStandIns::set_forecast(int status, std::string body) {
  MutexLock lock(mutex_);
  forecast_ = {status, std::move(body)};
}

std::string QuickStandIns::rates_body(std::string date) {
  return R"({"amount":1.0,"base":"USD","date":")" + date +
         R"(","rates":{"EUR":0.92,"GBP":0.79,"INR":83.127,"JPY":150.5,"CHF":0.9}})";
}

std::string QuickStandIns::geocode_body(std::string name, std::string country, double latitude, double longitude) {
  std::ostringstream s;
  s << std::setprecision(10);
  s << R"({"results":[{"id":1,"name":")" << name << R"(","latitude":)" << latitude << R"(,"longitude":)" << longitude
    << R"(,"country":")" << country << R"("}]})";
  return s.str();
}

std::string QuickStandIns::forecast_body() {
  return R"({"current":{"temperature_2m":17.5,"weather_code":2,"wind_speed_10m":11.4},)"
         R"("daily":{"time":["2024-03-05","2024-03-06","2024-03-07","2024-03-08","2024-03-09"],)"
         R"("temperature_2m_max":[19.2,18.0,16.5,15.0,14.0],"temperature_2m_min":[11.0,10.4,9.5,8.0,7.0],)"
         R"("precipitation_probability_max":[10,60,null,5,0],"weather_code":[2,61,3,95,0]}})";
}

}  // namespace vory::testing
