// The local control server of a running program, reached the way a script on this machine reaches it:
// curl with the bearer token that the program wrote to control.json.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "vory/platform/identity.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;

struct CurlResult {
  int status = 0;
  std::string body;
};

// curl's own process, so the request is a stranger's, not the test's client library's.
CurlResult curl_get(std::uint16_t port, const std::string& path, const std::string& authorization) {
  std::string command = "curl -sS --max-time 10 -o - -w '\\n%{http_code}' ";
  if (!authorization.empty()) command += "-H 'Authorization: " + authorization + "' ";
  command += "http://127.0.0.1:" + std::to_string(port) + path;
  CurlResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return result;
  result.body = out.substr(0, nl);
  result.status = std::atoi(out.c_str() + nl + 1);
  return result;
}

TEST(VoryControl, CurlWithTheTokenFromControlJsonGetsTheVitals) {
  char tmpl[] = "/tmp/vory-control-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path data = home / "data" / std::string(vory::platform::kApplicationIdentifier);
  {
    Child child({VORY_EXECUTABLE, "--headless"},
                {{"HOME", home.string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"DISPLAY", ""},
                 {"WAYLAND_DISPLAY", ""},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
                 {"VORY_API_URL", "http://127.0.0.1:9"},
                 {"VORY_AUTH_URL", "http://127.0.0.1:9"},
                 {"VORY_WEB_URL", "http://127.0.0.1:9"},
                 {"VORY_STREAM_URL", "ws://127.0.0.1:9"},
                 {"VORY_UPDATE_FEED_URL", "https://127.0.0.1:9/desktop"}});
    ASSERT_TRUE(child.started());

    // The program writes the file once its server listens; a bound, not a wait for a timer.
    const fs::path info = data / "control.json";
    vory::testing::eventually([&] { return fs::exists(info); }, 10s, 25ms);
    ASSERT_TRUE(fs::exists(info)) << child.err();
    EXPECT_EQ(fs::status(info).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    std::ifstream file(info);
    std::stringstream text;
    text << file.rdbuf();
    const auto json = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(json.is_object()) << text.str();
    const auto port = json["port"].get<std::uint16_t>();
    const std::string token = json["token"].get<std::string>();
    ASSERT_FALSE(token.empty());

    const CurlResult ok = curl_get(port, "/vitals", "Bearer " + token);
    ASSERT_EQ(ok.status, 200) << ok.body;
    const auto vitals = nlohmann::json::parse(ok.body, nullptr, false);
    ASSERT_TRUE(vitals.is_object()) << ok.body;
    EXPECT_TRUE(vitals["pid"].is_number_integer()) << ok.body;
    EXPECT_GT(vitals["pid"].get<long>(), 0);
    EXPECT_TRUE(vitals["uptime_seconds"].is_number()) << ok.body;

    for (const std::string& wrong :
         {std::string(), "Bearer " + token + "x", "Bearer " + token.substr(1), "Basic " + token}) {
      const CurlResult refused = curl_get(port, "/vitals", wrong);
      EXPECT_EQ(refused.status, 401) << "Authorization: " << wrong;
      EXPECT_EQ(refused.body.find("pid"), std::string::npos) << refused.body;
    }
    EXPECT_EQ(child.finish(), 0) << child.err();
  }
  fs::remove_all(home);
}

}  // namespace
