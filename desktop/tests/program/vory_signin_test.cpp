// Signing in from a token kept in the system keyring, end to end: a real Secret Service (gnome-keyring in
// a private D-Bus session), the built program driven through its JSON lines, and the backend stand-in.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "vory/platform/credential_store.h"
#include "vory/platform/identity.h"
#include "vory/testing/http_server.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::testing::HttpRequest;
using vory::testing::HttpResponse;
using vory::testing::HttpServer;

class VorySignIn : public ::testing::Test {
 protected:
  VorySignIn() {
    char tmpl[] = "/tmp/vory-signin-XXXXXX";
    home = ::mkdtemp(tmpl);
  }
  ~VorySignIn() override { fs::remove_all(home); }

  // The program inside its own D-Bus session with an unlocked keyring that holds `token`. After the
  // program ends, the script reports on standard error whether the keyring still holds a token.
  Child start(const std::string& token, const std::string& api) {
    return vory::desktop::test::start_signed_in(home, token, api, "ws://127.0.0.1:9");
  }

  // Asks for the snapshot until its sign-in state is `want` (or a bound passes); returns the last `auth`.
  static nlohmann::ordered_json auth_when(Child& child, const std::string& want) {
    nlohmann::ordered_json auth;
    int id = 0;
    vory::testing::eventually(
        [&] {
          ++id;
          child.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"snapshot"})");
          // Events may come between answers; only the answer to this request counts.
          for (;;) {
            std::optional<std::string> line = child.read_line(10s);
            if (!line) return true;  // the program stopped answering: looking again would not help
            auto value = nlohmann::ordered_json::parse(*line, nullptr, false);
            if (value.is_object() && value.contains("id") && value["id"] == id) {
              auth = value["ok"]["auth"];
              break;
            }
          }
          return auth.is_object() && auth["status"] == want;
        },
        20s, 50ms);
    return auth;
  }

  fs::path home;
};

TEST_F(VorySignIn, AStoredTokenSignsInAndARefusalSignsOutAndForgetsIt) {
  HttpServer server;
  bool refuse = false;
  std::vector<std::string> tokens_seen;
  std::mutex m;
  server.route("GET", "/api/v1/auth/session", [&](const HttpRequest& r) {
    std::lock_guard lock(m);
    tokens_seen.push_back(r.header("Authorization").value_or(""));
    if (refuse) return HttpResponse::json(401, R"({"detail":"expired"})");
    return HttpResponse::json(200,
                              R"({"data":{"plan":"pro","name":"Ann","id":7,"email":"ann@example.com","active":true}})");
  });

  {
    Child child = start("tok-e2e", server.base_url());
    ASSERT_TRUE(child.started());
    nlohmann::ordered_json auth = auth_when(child, "signed_in");
    EXPECT_EQ(
        auth.dump(),
        R"({"status":"signed_in","user":{"id":7,"email":"ann@example.com","name":"Ann","active":true,"plan":"pro"}})")
        << child.err();
    EXPECT_EQ(child.finish(), 0) << child.err();
    EXPECT_NE(child.err().find("keyring: token kept"), std::string::npos) << child.err();
    std::lock_guard lock(m);
    ASSERT_FALSE(tokens_seen.empty());
    EXPECT_EQ(tokens_seen.front(), "Bearer tok-e2e");
  }

  {
    std::lock_guard lock(m);
    refuse = true;
  }
  Child child = start("tok-expired", server.base_url());
  ASSERT_TRUE(child.started());
  nlohmann::ordered_json auth = auth_when(child, "signed_out");
  EXPECT_EQ(auth.dump(), R"({"status":"signed_out","user":null})") << child.err();
  EXPECT_EQ(child.finish(), 0) << child.err();
  EXPECT_NE(child.err().find("keyring: token gone"), std::string::npos) << child.err();
}

TEST_F(VorySignIn, AnUnreachableBackendLeavesTheSignInOffline) {
  // Port 9 (discard) has no listener here: every check fails at once as a network error.
  Child child = start("tok-e2e", "http://127.0.0.1:9");
  ASSERT_TRUE(child.started());
  nlohmann::ordered_json auth = auth_when(child, "offline");
  EXPECT_EQ(auth.dump(), R"({"status":"offline","user":null})") << child.err();
  EXPECT_EQ(child.finish(), 0) << child.err();
  // Offline keeps the token for the next try.
  EXPECT_NE(child.err().find("keyring: token kept"), std::string::npos) << child.err();
}

}  // namespace
