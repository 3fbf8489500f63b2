// Quick answers and site icons through the built program's headless driver, against local stand-ins.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "vory/platform/identity.h"
#include "vory/testing/https_site_server.h"
#include "vory/testing/quick_services.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using vory::desktop::test::Child;
using vory::desktop::test::Driver;
using vory::desktop::test::EnvOverrides;

std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class VoryQuick : public ::testing::Test {
 protected:
  VoryQuick() {
    char tmpl[] = "/tmp/vory-quick-XXXXXX";
    home = ::mkdtemp(tmpl);
    env = vory::desktop::test::unsigned_headless_env(home);
    env["VORY_RATES_URL"] = "http://127.0.0.1:9";
    env["VORY_GEOCODE_URL"] = "http://127.0.0.1:9";
    env["VORY_FORECAST_URL"] = "http://127.0.0.1:9";
  }
  ~VoryQuick() override { fs::remove_all(home); }

  fs::path data_dir() const { return home / "data" / std::string(vory::platform::kApplicationIdentifier); }
  ordered_json calc(Driver& d, const std::string& q) { return d.ask("calc", {{"q", q}}); }

  fs::path home;
  EnvOverrides env;
};

TEST_F(VoryQuick, CalculatorAnswersAndRefusals) {
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  Driver d(child);
  EXPECT_EQ(calc(d, "2+2").dump(), R"({"id":1,"ok":{"kind":"calc","input":"2+2","result":"4","value":4.0}})");
  const ordered_json tip = calc(d, "15% tip on 80")["ok"];
  EXPECT_EQ(tip["result"], "92");
  EXPECT_EQ(tip["note"], "Tip 12 on 80");
  const ordered_json miles = calc(d, "5 km in miles")["ok"];
  EXPECT_FALSE(miles.contains("value"));
  const std::string units = run_text("units -t '5 km' miles 2>/dev/null");
  if (!units.empty()) {
    // "≈ 3.106855961 mi": the number agrees with GNU units to its 6 digits.
    const std::string text = miles["result"].get<std::string>();
    const double ours = std::strtod(text.substr(text.find(' ') + 1).c_str(), nullptr);
    EXPECT_NEAR(ours, std::strtod(units.c_str(), nullptr), 5e-7) << text;
    EXPECT_NE(text.find(" mi"), std::string::npos) << text;
  }
  for (const char* q : {"1/0", "555-1234", "2024-05-01 + 1", "what's 2 x 3"}) EXPECT_EQ(calc(d, q)["ok"], nullptr) << q;
  EXPECT_EQ(calc(d, std::string(201, '1'))["ok"], nullptr);
  EXPECT_EQ(d.ask("local_apps").dump(), R"({"id":9,"err":"Installed apps aren't listed on this system yet."})");
  EXPECT_EQ(d.ask("local_app_icon", {{"path", "/bin/sh"}})["ok"], nullptr);
  EXPECT_EQ(d.ask("calc_paste", {{"text", "   "}})["err"], "Nothing to paste.");
  EXPECT_EQ(d.ask("calc_paste", {{"text", std::string(2001, 'a')}})["err"], "Nothing to paste.");
  // No display: nothing can be pasted and nothing copied, so the paste is no success.
  EXPECT_EQ(d.ask("calc_paste", {{"text", " 42 "}})["err"],
            "Couldn\u2019t reach the clipboard, so nothing was pasted.");
  EXPECT_EQ(child.finish(), 0) << child.err();
}

// Ordinary search texts that reach the calculator through a math word or an operator get no answer;
// real sums, functions and conversions still do.
TEST_F(VoryQuick, CalculatorAnswersOnlyWhatTheEngineEvaluated) {
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  Driver d(child);
  for (const char* q :
       {"2 in paris", "10 to london", "page 3 of the report", "2 as banana", "5 in tokyo", "25:00 to tokyo",
        "9:75 pm in ist", "invoice 42 to finance", "top 10 of the year", "room 101 + 2"})
    EXPECT_EQ(calc(d, q)["ok"], nullptr) << q;
  EXPECT_EQ(calc(d, "2+3*4")["ok"]["result"], "14");
  EXPECT_EQ(calc(d, "sqrt(16)")["ok"]["result"], "4");
  EXPECT_EQ(calc(d, "3 GiB to MB")["ok"]["result"], "3221.225472 MB");
  EXPECT_EQ(calc(d, "5 km in miles")["ok"]["kind"], "calc");
  EXPECT_EQ(child.finish(), 0) << child.err();
}

TEST_F(VoryQuick, TimeAnswersAgreeWithDate) {
  env["TZ"] = "UTC";
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  Driver d(child);
  for (const auto& [place, zone, offset] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"mumbai", "Asia/Kolkata", "UTC+5:30"}, {"tokyo", "Asia/Tokyo", "UTC+9"}, {"utc", "UTC", "UTC+0"}}) {
    const std::string before = run_text("TZ=" + zone + " date '+%-I:%M %p'");
    const ordered_json r = calc(d, "time in " + place)["ok"];
    const std::string after = run_text("TZ=" + zone + " date '+%-I:%M %p'");
    EXPECT_TRUE(r["result"] == before || r["result"] == after) << r.dump() << " vs " << before;
    const std::string note = r["note"].get<std::string>();
    EXPECT_EQ(note.substr(note.size() - offset.size()), offset) << note;
    EXPECT_EQ(note.find(run_text("TZ=" + zone + " date '+%a %-d %b'")) != std::string::npos ||
                  note.find(run_text("TZ=" + zone + " date -d '1 min' '+%a %-d %b'")) != std::string::npos,
              true)
        << note;
    EXPECT_FALSE(r.contains("value"));
  }
  EXPECT_EQ(child.finish(), 0) << child.err();
}

TEST_F(VoryQuick, CurrencyFromTheStandInWritesTheRatesFile) {
  vory::testing::QuickStandIns services;
  env["VORY_RATES_URL"] = services.base_url();
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  Driver d(child);
  const ordered_json r = calc(d, "100 usd in eur")["ok"];
  EXPECT_EQ(r.dump(), R"({"kind":"currency","input":"100 usd in eur","amount":100.0,"from":"USD","to":"EUR",)"
                      R"("value":92.0,"result":"92 EUR","source":"1 USD = 0.92 EUR · ECB, 5 Mar"})");
  const auto requests = services.server().requests_to("/v1/latest");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/latest?base=USD");
  EXPECT_EQ(requests[0].header("User-Agent"), "Vory-Desktop-QuickAnswers");
  EXPECT_TRUE(fs::exists(data_dir() / "quick" / "rates-usd.json"));
  EXPECT_EQ(child.finish(), 0) << child.err();

  // A later run with the service unreachable answers from the file.
  env["VORY_RATES_URL"] = "http://127.0.0.1:9";
  Child again({VORY_EXECUTABLE, "--headless"}, env);
  Driver d2(again);
  EXPECT_EQ(d2.ask("calc", {{"q", "100 usd in eur"}})["ok"]["result"], "92 EUR");
  EXPECT_EQ(again.finish(), 0) << again.err();
}

TEST_F(VoryQuick, WeatherAsksEachServiceOnceAndUsesTheSystemZone) {
  vory::testing::QuickStandIns services;
  env["VORY_GEOCODE_URL"] = services.base_url();
  env["VORY_FORECAST_URL"] = services.base_url();
  env["TZ"] = "Europe/Lisbon";
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  Driver d(child);
  EXPECT_EQ(calc(d, "weather")["ok"]["city"], "Lisbon");
  EXPECT_EQ(calc(d, "will it rain tomorrow")["ok"]["rain_question"], true);
  EXPECT_EQ(services.server().requests_to("/v1/search").size(), 1u);
  EXPECT_EQ(services.server().requests_to("/v1/search").at(0).query_param("name"), "Lisbon");
  EXPECT_EQ(services.server().requests_to("/v1/forecast").size(), 1u);
  EXPECT_EQ(child.finish(), 0) << child.err();
}

TEST_F(VoryQuick, FaviconFromTheHttpsStandIn) {
  vory::testing::HttpsSiteServer sites({"*.vorytest.com"});
  const std::string png("\x89PNG\r\n\x1a\nicon-bytes", 18);
  sites.route("www.vorytest.com", "/favicon.ico", [&](const vory::testing::SiteRequest&) {
    return vory::testing::SiteResponse::of(200, "image/png", png);
  });
  env["VORY_FAVICON_CONNECT_TO"] = "::127.0.0.1:" + std::to_string(sites.port());
  env["VORY_TLS_CA_FILE"] = sites.ca_file().string();
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  Driver d(child);
  const ordered_json url = d.ask("favicon", {{"domain", "www.vorytest.com"}})["ok"];
  ASSERT_TRUE(url.is_string()) << url.dump();
  EXPECT_EQ(url.get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  std::ifstream file(data_dir() / "favicons" / "www.vorytest.com");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), url.get<std::string>());
  EXPECT_EQ(d.ask("favicon", {{"domain", "printer.lan"}})["ok"], nullptr);
  EXPECT_EQ(sites.connections_accepted(), 1u);
  EXPECT_FALSE(fs::exists(data_dir() / "favicons" / "printer.lan"));
  EXPECT_EQ(child.finish(), 0) << child.err();
}

// Only a host and port an entry names is exempt from the private-peer refusal, and only on the
// address the entry names: a loopback peer reached through another entry's name is refused.
TEST_F(VoryQuick, FaviconExemptsOnlyTheNamedHostAndPort) {
  vory::testing::HttpsSiteServer sites({"*.vorytest.com"});
  const std::string png("\x89PNG\r\n\x1a\nicon-bytes", 18);
  for (const char* host : {"www.vorytest.com", "loop.vorytest.com"})
    sites.route(host, "/favicon.ico", [&](const vory::testing::SiteRequest&) {
      return vory::testing::SiteResponse::of(200, "image/png", png);
    });
  const std::string port = std::to_string(sites.port());
  env["VORY_FAVICON_CONNECT_TO"] =
      "www.vorytest.com:443:127.0.0.1:" + port + ",loop.vorytest.com:443:localhost:" + port;
  env["VORY_TLS_CA_FILE"] = sites.ca_file().string();
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  Driver d(child);
  EXPECT_TRUE(d.ask("favicon", {{"domain", "www.vorytest.com"}})["ok"].is_string());
  EXPECT_EQ(d.ask("favicon", {{"domain", "loop.vorytest.com"}})["ok"], nullptr);
  EXPECT_EQ(sites.connections_accepted(), 1u);
  EXPECT_FALSE(fs::exists(data_dir() / "favicons" / "loop.vorytest.com"));
  EXPECT_EQ(child.finish(), 0) << child.err();
}

}  // namespace
