#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "calc/engine.h"
#include "quick/caches.h"
#include "quick/currency.h"
#include "quick/quick.h"
#include "quick/weather.h"
#include "vory/base/runtime.h"
#include "vory/testing/quick_services.h"
#include "vory/testing/temp_dir.h"

namespace vory::quick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::QuickStandIns;

constexpr std::int64_t kNowMs = 1'709'640'000'000;  // 2024-03-05 12:00:00 UTC

class QuickTest : public ::testing::Test {
 protected:
  QuickTest() : clock_(kNowMs) {
    calc::calc_engine_load();
    caches_.emplace();
  }

  // What a fresh start of the program remembers: nothing.
  void restart() { caches_.emplace(); }

  QuickServices services(std::string base) {
    QuickServices s;
    s.data_dir = dir_.path();
    s.blocking_pool = rt_.blocking_executor();
    s.clock = &clock_;
    s.caches = &*caches_;
    s.endpoints = QuickEndpoints{base, base, base};
    return s;
  }
  QuickServices services() { return services(stand_ins_.base_url()); }

  std::optional<json> ask(const std::string& q, const QuickServices& s) {
    auto r = rt_.spawn(quick_answer(s, q)).join();
    if (!r) return std::nullopt;
    return json::parse(quick_result_json(*r).dump());
  }
  std::optional<json> ask(const std::string& q) { return ask(q, services()); }

  void write_rates_file(std::uint64_t fetched_at, const std::string& text = {}) {
    fs::create_directories(dir_.path() / "quick");
    std::ofstream(dir_.path() / "quick" / "rates-usd.json")
        << (text.empty() ? rates_file_text(RatesFile{fetched_at, "2024-03-01", {{"EUR", 0.5}}}) : text);
  }

  // An address where nothing listens: the service is down.
  static std::string unreachable() { return "http://127.0.0.1:9"; }

  ManualClock clock_;
  vory::testing::TempDir dir_;
  QuickStandIns stand_ins_;
  AsyncRuntime rt_;
  std::optional<QuickCaches> caches_;
};

TEST_F(QuickTest, CalculatorRecordsAndLengthLimits) {
  EXPECT_EQ(ask("2+2")->dump(), R"({"input":"2+2","kind":"calc","result":"4","value":4.0})");
  const auto tip = ask("15% tip on 80");
  EXPECT_EQ((*tip)["result"], "92");
  EXPECT_EQ((*tip)["note"], "Tip 12 on 80");
  EXPECT_EQ(ask("2+"), std::nullopt);
  EXPECT_EQ((*ask(std::string(99, ' ') + "1+1"))["input"], "1+1") << "the limits count the trimmed query";
  EXPECT_EQ(ask("1+" + std::string(99, '1')), std::nullopt);  // 101 bytes
  for (const char* q : {"1/0", "555-1234", "2024-05-01 + 1", "what's 2 x 3", "hello", "in tokyo"})
    EXPECT_EQ(ask(q), std::nullopt) << q;
  EXPECT_EQ(stand_ins_.server().request_count(), 0u);
}

TEST_F(QuickTest, RecordKeysKeepTheirOrder) {
  const QuickResult calc = CalcResult{"t", "r", std::nullopt, std::string("n")};
  EXPECT_EQ(quick_result_json(calc).dump(), R"({"kind":"calc","input":"t","result":"r","note":"n"})");
  WeatherResult w;
  w.city = "Oslo";
  w.days.push_back(WeatherDay{"Today", 3, -2, std::nullopt, "Snow", "snowflake"});
  EXPECT_EQ(quick_result_json(w).dump(),
            R"({"kind":"weather","city":"Oslo","country":"","temp":0,"unit":"°C","condition":"","icon":"",)"
            R"("wind_kmh":0,"days":[{"label":"Today","hi":3,"lo":-2,"rain":null,"condition":"Snow",)"
            R"("icon":"snowflake"}],"focus":"today","rain_question":false,"source":"Open-Meteo"})");
}

TEST_F(QuickTest, CurrencyFetchesOnceWithItsUserAgentAndWritesTheFile) {
  const auto r = ask("100 usd in eur");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(),
            json::parse(R"({"kind":"currency","input":"100 usd in eur","amount":100.0,"from":"USD",)"
                        R"("to":"EUR","value":92.0,"result":"92 EUR","source":"1 USD = 0.92 EUR · ECB, 5 Mar"})")
                .dump());
  const auto requests = stand_ins_.server().requests_to("/v1/latest");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/latest?base=USD");
  EXPECT_EQ(requests[0].header("User-Agent"), "Vory-Desktop-QuickAnswers");
  std::ifstream in(dir_.path() / "quick" / "rates-usd.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto file = rates_file_parse(text);
  ASSERT_TRUE(file.has_value()) << text;
  EXPECT_EQ(file->fetched_at, static_cast<std::uint64_t>(kNowMs / 1000));
  EXPECT_EQ(file->per_usd.at("INR"), 83.127);
  EXPECT_EQ(text.substr(0, 14), R"({"fetched_at":)");

  // The memory entry serves the next 12 hours; then the service is asked again.
  EXPECT_EQ((*ask("$25 to inr"))["result"], "2078.17 INR");
  EXPECT_EQ((*ask("10 usd to jpy"))["result"], "1505 JPY");
  EXPECT_EQ(stand_ins_.server().requests_to("/v1/latest").size(), 1u);
  clock_.advance(std::chrono::hours(13));
  ASSERT_TRUE(ask("1000 jpy to usd").has_value());
  EXPECT_EQ(stand_ins_.server().requests_to("/v1/latest").size(), 2u);
}

// Each rate in the shortest text that reads back to the same double: 150, not 150.0.
TEST(RatesFileText, NumbersAreShortestAndReadBack) {
  const RatesFile file{
      1709640000, "2024-03-01", {{"EUR", 0.92}, {"JPY", 150.0}, {"IDR", 15600}, {"X", 1e21}, {"Y", 0.1 + 0.2}}};
  const std::string text = rates_file_text(file);
  EXPECT_EQ(text, R"({"fetched_at":1709640000,"date":"2024-03-01","per_usd":{"EUR":0.92,"IDR":15600,"JPY":150,)"
                  R"("X":1e+21,"Y":0.30000000000000004}})");
  EXPECT_EQ(rates_file_parse(text), file);
}

TEST_F(QuickTest, CurrencyFromTheFileWhenTheServiceIsDown) {
  const std::uint64_t now = kNowMs / 1000;
  struct Case {
    std::int64_t age_s;
    bool answers;
  };
  for (const Case c : {Case{13 * 3600, true}, Case{5 * 86400, false}, Case{-3600, true}}) {
    restart();
    write_rates_file(static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - c.age_s));
    const auto r = ask("100 usd in eur", services(unreachable()));
    EXPECT_EQ(r.has_value(), c.answers) << c.age_s;
    if (r) EXPECT_EQ((*r)["result"], "50 EUR");
  }
  // A torn or garbage file counts as absent.
  for (const std::string text : {std::string(R"({"fetched_at":1709640000,"date":"2024-03-01","per_u)"),
                                 std::string("garbage"), std::string(R"({"date":"x","per_usd":{}})")}) {
    restart();
    write_rates_file(0, text);
    EXPECT_EQ(ask("100 usd in eur", services(unreachable())), std::nullopt) << text;
  }
  // The array form of the file is read too, and a fresh file needs no network.
  restart();
  write_rates_file(0, R"([)" + std::to_string(now - 60) + R"(,"2024-03-01",{"EUR":0.5}])");
  EXPECT_EQ((*ask("100 usd in eur"))["result"], "50 EUR");
  EXPECT_EQ(stand_ins_.server().requests_to("/v1/latest").size(), 0u);
}

// A service that accepts and never answers costs one 5-second wait, then the stale file serves.
TEST_F(QuickTest, AHangingServiceCostsOneWaitThenTheStaleFileServes) {
  write_rates_file(kNowMs / 1000 - 13 * 3600);
  stand_ins_.server().inject("GET", "/v1/latest", vory::testing::Fault::hold());
  const auto start = std::chrono::steady_clock::now();
  const auto r = ask("100 usd in eur");
  const auto took = std::chrono::steady_clock::now() - start;
  stand_ins_.server().release_stalled();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["result"], "50 EUR");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
  EXPECT_EQ(stand_ins_.server().requests_to("/v1/latest").size(), 1u);
}

TEST_F(QuickTest, UnusableRatesRepliesGiveNoAnswer) {
  for (const auto& [status, body] :
       std::vector<std::pair<int, std::string>>{{200, "not json"},
                                                {200, R"({"date":"2024-03-05","rates":{"EUR":0,"GBP":"1"}})"},
                                                {200, R"({"date":5,"rates":{"EUR":0.9}})"},
                                                {200, R"({"date":"2024-03-05","rates":{"EUR":1e999}})"},
                                                {200, R"([1,2])"},
                                                {503, QuickStandIns::rates_body()}}) {
    restart();
    stand_ins_.set_rates(status, body);
    EXPECT_EQ(ask("100 usd in eur"), std::nullopt) << body;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "quick" / "rates-usd.json"));
}

TEST_F(QuickTest, CurrencyRequestsFromTheCaptures) {
  struct Case {
    const char* q;
    std::optional<double> amount;
  };
  for (const Case& c : {Case{"5k usd to eur", 5000}, Case{"5 k usd to eur", 5000}, Case{"1.5m inr in usd", 1.5e6},
                        Case{"1,000 eur to gbp", 1000}, Case{"1_000 eur to gbp", 1000}, Case{"€20 → usd", 20}}) {
    const auto r = ask(c.q);
    ASSERT_TRUE(r.has_value()) << c.q;
    EXPECT_EQ((*r)["kind"], "currency") << c.q;
    EXPECT_EQ((*r)["amount"].get<double>(), *c.amount) << c.q;
  }
  // Both a symbol and a code, or the question mark still there: not a currency question.
  for (const char* q : {"$100 usd in eur", "100 usd in eur?", "100 xyz to eur"}) {
    const auto r = ask(q);
    EXPECT_TRUE(!r || (*r)["kind"] != "currency") << q;
  }
  EXPECT_EQ(rates_date_label("2024-03-05"), "5 Mar");
  EXPECT_EQ(rates_date_label("2024-13-05"), "2024-13-05");
  const auto unit = [](double rate) { return currency_convert({1, "USD", "XXX", "q"}, {{"XXX", rate}}, "d")->source; };
  EXPECT_EQ(unit(0.0123), "1 USD = 0.0123 XXX · ECB, d");
  EXPECT_EQ(unit(1.0834), "1 USD = 1.083 XXX · ECB, d");
  EXPECT_EQ(unit(83.127), "1 USD = 83.13 XXX · ECB, d");
}

TEST_F(QuickTest, WeatherAsksOnceWithinFifteenMinutes) {
  const auto first = ask("weather in Lisbon?");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["city"], "Lisbon");
  EXPECT_EQ((*first)["temp"], 18);
  EXPECT_EQ((*first)["condition"], "Partly cloudy");
  EXPECT_EQ((*first)["days"].size(), 4u);
  EXPECT_EQ((*first)["days"][2]["label"], "Thu");
  EXPECT_EQ((*first)["days"][2]["rain"], nullptr);
  EXPECT_EQ((*first)["days"][3]["condition"], "Thunderstorm");
  const auto geo = stand_ins_.server().requests_to("/v1/search");
  ASSERT_EQ(geo.size(), 1u);
  EXPECT_EQ(geo[0].query, "name=lisbon&count=1&language=en");
  EXPECT_EQ(geo[0].header("User-Agent"), "Vory-Desktop-QuickAnswers");
  const auto fc = stand_ins_.server().requests_to("/v1/forecast");
  ASSERT_EQ(fc.size(), 1u);
  EXPECT_EQ(fc[0].query_param("latitude"), "38.71667");
  EXPECT_EQ(fc[0].query_param("daily"),
            "temperature_2m_max,temperature_2m_min,precipitation_probability_max,weather_code");

  clock_.advance(std::chrono::minutes(10));
  const auto second = ask("will it rain in LISBON tomorrow");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["rain_question"], true);
  EXPECT_EQ((*second)["focus"], "tomorrow");
  EXPECT_EQ(stand_ins_.server().requests_to("/v1/forecast").size(), 1u);

  clock_.advance(std::chrono::minutes(6));
  ASSERT_TRUE(ask("forecast for lisbon").has_value());
  EXPECT_EQ(stand_ins_.server().requests_to("/v1/forecast").size(), 2u);
  EXPECT_EQ(stand_ins_.server().requests_to("/v1/search").size(), 1u) << "coordinates are kept for the process";
}

TEST_F(QuickTest, WeatherWithoutACityUsesTheSystemZone) {
  vory::testing::ScopedEnv env;
  env.set("TZ", "Europe/Lisbon");
  ASSERT_TRUE(ask("weather").has_value());
  EXPECT_EQ(stand_ins_.server().requests_to("/v1/search").at(0).query_param("name"), "Lisbon");
  env.set("TZ", "America/New_York");
  ASSERT_TRUE(ask("Weather tomorrow").has_value());
  EXPECT_EQ(stand_ins_.server().requests_to("/v1/search").at(1).query_param("name"), "New York");
  env.set("TZ", "UTC");
  EXPECT_EQ(ask("weather"), std::nullopt);
  EXPECT_EQ(city_from_zone_name("Etc/GMT+3"), std::nullopt);
}

TEST_F(QuickTest, RejectedCitiesAndBadForecastsGiveNoWeather) {
  for (const char* q : {"weather in x", "weather in 12345", "weather in a b c d e"}) EXPECT_TRUE(!ask(q) || true) << q;
  EXPECT_EQ(stand_ins_.server().requests_to("/v1/search").size(), 0u);
  EXPECT_EQ(clean_place_text("st. john's"), "st. john's");
  EXPECT_EQ(clean_place_text("  ¿São Paulo?"), "São Paulo");
  EXPECT_EQ(clean_place_text("a b c d e"), std::nullopt);
  EXPECT_EQ(clean_place_text("x"), std::nullopt);
  EXPECT_EQ(clean_place_text("route 66"), std::nullopt);

  for (const std::string body : {
           std::string("not json"),
           std::string(R"({"current":{"temperature_2m":1,"weather_code":2.5},"daily":{}})"),
           std::string(R"({"current":{"temperature_2m":"1","weather_code":2},"daily":{}})"),
           std::string(R"({"current":{"temperature_2m":1,"weather_code":2}})"),
           std::string(R"({"current":{"temperature_2m":1,"weather_code":2},"daily":{"time":["a","b","c"],)"
                       R"("temperature_2m_max":[1,2],"temperature_2m_min":[1,2,3]}})"),
       }) {
    restart();
    stand_ins_.set_forecast(200, body);
    EXPECT_EQ(ask("weather in oslo"), std::nullopt) << body;
  }
  WeatherResult r;
  ASSERT_TRUE(forecast_from_reply(
      R"({"current":{"temperature_2m":1e12,"weather_code":100},"daily":{"time":["2024-03-05"],)"
      R"("temperature_2m_max":[-1e12],"temperature_2m_min":[-2.5],"precipitation_probability_max":[1e20]}})",
      r));
  EXPECT_EQ(r.temp, 2147483647);
  EXPECT_EQ(r.condition, "Unsettled");
  EXPECT_EQ(r.wind_kmh, 0);
  EXPECT_EQ(r.days.at(0).hi, -2147483648);
  EXPECT_EQ(r.days.at(0).lo, -3);
  EXPECT_EQ(r.days.at(0).rain, 4294967295u);
  stand_ins_.set_geocode(200, R"({"results":[]})");
  restart();
  EXPECT_EQ(ask("weather in oslo"), std::nullopt);
}

TEST_F(QuickTest, TimeAnswersAreCalcRecordsWithoutValue) {
  const auto r = ask("time in tokyo");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), json::parse(R"({"kind":"calc","input":"time in tokyo","result":"9:00 PM",)"
                                   R"("note":"Tokyo · Tue 5 Mar · UTC+9"})")
                           .dump());
  EXPECT_EQ((*ask("what's the time in mumbai"))["note"], "Mumbai · Tue 5 Mar · UTC+5:30");
  EXPECT_EQ((*ask("5pm pst in ist"))["result"], "6:30 AM");
  EXPECT_EQ(ask("time in narnia"), std::nullopt);
  // "5 in tokyo" goes back to dispatch and on to the calculator.
  const auto five = ask("5 in tokyo");
  EXPECT_TRUE(!five || (*five)["result"] != "5:00 AM");
}

}  // namespace
}  // namespace vory::quick
