// Stand-ins for the outside services of the quick answers, on one HttpServer on 127.0.0.1: the
// exchange-rate service (GET /v1/latest), geocoding (GET /v1/search) and the forecast (GET /v1/forecast).
// Each answers a scriptable reply; the server records every request with its headers.
//
//   QuickStandIns s;
//   s.set_rates(200, R"({"date":"2024-03-05","rates":{"EUR":0.92}})");
//   ... VORY_RATES_URL = s.base_url() ...
//   s.server().requests_to("/v1/latest")
#pragma once

#include <mutex>
#include <string>

#include "vory/base/thread_annotations.h"
#include "vory/testing/http_server.h"

namespace vory::testing {

class QuickStandIns {
 public:
  QuickStandIns();
  QuickStandIns(const QuickStandIns&) = delete;
  QuickStandIns& operator=(const QuickStandIns&) = delete;

  std::string base_url() const { return server_.base_url(); }
  HttpServer& server() { return server_; }

  void set_rates(int status, std::string body);
  void set_geocode(int status, std::string body);
  void set_forecast(int status, std::string body);

  // A plausible reply of each service.
  static std::string rates_body(std::string date = "2024-03-05");
  static std::string geocode_body(std::string name, std::string country, double latitude, double longitude);
  static std::string forecast_body();

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };
  HttpResponse answer(const Reply& reply) const;

  mutable Mutex mutex_;
  Reply rates_ VORY_GUARDED_BY(mutex_);
  Reply geocode_ VORY_GUARDED_BY(mutex_);
  Reply forecast_ VORY_GUARDED_BY(mutex_);
  HttpServer server_;
};

}  // namespace vory::testing
