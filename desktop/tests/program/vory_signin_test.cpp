// Signing in from a token kept in the system keyring, end to end: a real Secret Service (gnome-keyring in
// a private D-Bus session), the built program driven through its JSON lines, and the backend stand-in.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

  // The program, started with a sign-in link for `token`, inside its own D-Bus session with a real
  // gnome-keyring whose keyring is empty. `prompting`: the keyring was never unlocked, so storing the token
  // raises the keyring's password prompt on an Xvfb display, where nobody answers it. Otherwise the keyring
  // is unlocked, and after the program ends standard error says whether it holds exactly `token`.
  Child start_handed_over(const std::string& token, const std::string& api, bool prompting) {
    const std::string app(vory::platform::kApplicationIdentifier);
    const std::string where = "xdg:schema '" + app + ".Credential' service '" + app + "' account '" +
                              std::string(vory::platform::kSessionTokenAccount) + "'";
    std::string script = prompting ? "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || exit 90\n"
                                   : "printf keyring-pass | gnome-keyring-daemon --unlock --components=secrets "
                                     ">/dev/null 2>&1 || exit 90\n";
    // The program has no display of its own; the bound keeps a program that never ends from outliving the test.
    script += "DISPLAY= timeout -k 2 60 \"$VORY\" --headless \"deredodadoz://auth?token=$TOKEN\"\nrc=$?\n";
    if (!prompting)
      script += "[ \"$(secret-tool lookup " + where +
                ")\" = \"$TOKEN\" ] && echo 'keyring: token kept' >&2 || echo 'keyring: token not kept' >&2\n";
    script += "exit $rc\n";
    std::vector<std::string> argv = {"dbus-run-session", "--", "sh", "-c", script};
    if (prompting) argv.insert(argv.begin(), {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24"});
    vory::desktop::test::EnvOverrides env =
        vory::desktop::test::keyring_session_env(home, token, api, "ws://127.0.0.1:9");
    // The keyring's prompter shows on the display xvfb-run gives; the script keeps it from the program.
    env.erase("DISPLAY");
    return Child(argv, env);
  }

  // The files under the home (data, settings, logs and the keyring's own file) that hold `secret` as it
  // is, and the text of the program's log files.
  std::vector<std::string> files_holding(const std::string& secret, std::string& log) const {
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(home)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      if (text.find(secret) != std::string::npos) found.push_back(e.path().string());
      if (e.path().parent_path().filename() == "logs") log += text;
    }
    return found;
  }

  fs::path home;
};

TEST_F(VorySignIn, AStoredTokenSignsInAndARefusalSignsOutAndForgetsIt) {
  // Before the server: its handler uses these until it has stopped.
  bool refuse = false;
  std::vector<std::string> tokens_seen;
  std::mutex m;
  HttpServer server;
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

TEST_F(VorySignIn, AHandedOverTokenGoesToTheKeyringAndNowhereElseInTheClear) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool", "xvfb-run"})
    if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0)
      GTEST_SKIP() << tool << " is not installed";
  HttpServer server;
  server.route("GET", "/api/v1/auth/session", [](const HttpRequest&) {
    return HttpResponse::json(200, R"({"data":{"plan":"pro","name":"Ann","id":7,"email":"ann@example.com"}})");
  });
  const std::string token = "tok-handed-over-5f1c9e";

  for (const bool prompting : {false, true}) {
    SCOPED_TRACE(prompting ? "a keyring that prompts and is never answered" : "an unlocked keyring");
    fs::remove_all(home);
    Child child = start_handed_over(token, server.base_url(), prompting);
    ASSERT_TRUE(child.started());
    // A store that does not answer costs the sign-in nothing: the token is kept in memory for this run.
    EXPECT_EQ(auth_when(child, "signed_in")["status"], "signed_in") << child.err();
    // End of input: the program ends in order, whatever the keyring is still doing.
    const auto asked_to_end = std::chrono::steady_clock::now();
    EXPECT_EQ(child.finish(), 0) << child.err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked_to_end, 15s) << child.err();
    std::string log;
    EXPECT_EQ(files_holding(token, log), std::vector<std::string>{});
    EXPECT_EQ(child.err().find(token), std::string::npos) << child.err();
    if (prompting) {
      EXPECT_NE(log.find("keychain write failed"), std::string::npos) << log;
      EXPECT_NE(log.find("did not answer within"), std::string::npos) << log;
    } else {
      EXPECT_NE(child.err().find("keyring: token kept"), std::string::npos) << child.err();
    }
  }
}

}  // namespace
