// Runs the built program as a child process, as an outside tool would.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vory/platform/identity.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Finished {
    int exit_code = -1;  // -1: killed or did not end
    std::string out;
    std::string err;
};

// A bound for a run that hangs, not a wait for anything: the program normally ends in milliseconds.
constexpr auto kRunLimit = std::chrono::seconds(60);

// `env_overrides` replaces variables of the test's environment; a variable mapped to nothing is removed.
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

Finished run_vory(const std::vector<std::string>& args, const std::string& input, const EnvOverrides& env_overrides) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argv_s{VORY_EXECUTABLE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (!env_overrides.count(entry.substr(0, entry.find('=')))) env_s.push_back(entry);
    }
    for (auto& [k, v] : env_overrides)
        if (v) env_s.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int spawned = posix_spawn(&pid, VORY_EXECUTABLE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Finished f;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << VORY_EXECUTABLE;
        return f;
    }
    // The input is small enough for the pipe: write it all, then end it.
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);

    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "vory did not end";
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? f.out : f.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
    return f;
}

class VoryHeadless : public ::testing::Test {
protected:
    VoryHeadless() {
        char tmpl[] = "/tmp/vory-headless-XXXXXX";
        home = ::mkdtemp(tmpl);
        env = {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               // The headless runs must not depend on a display; the run without --headless needs none.
               {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
               // No keyring to sign in from, and no backend but a closed local port.
               {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"VORY_API_URL", "http://127.0.0.1:9"},
               {"VORY_WEB_URL", "http://127.0.0.1:9"}, {"VORY_CHAT_API_URL", "http://127.0.0.1:9"},
               {"VORY_STREAM_URL", "ws://127.0.0.1:9"}, {"VORY_AUTH_URL", "http://127.0.0.1:9"}};
    }
    ~VoryHeadless() override { fs::remove_all(home); }

    fs::path home;
    EnvOverrides env;
};

TEST_F(VoryHeadless, AnUnknownCommandIsAnsweredByTheShell) {
    Finished f = run_vory({"--headless"}, "{\"id\":1,\"cmd\":\"nope\"}\n", env);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.out, "{\"id\":1,\"err\":\"Command nope not found\"}\n");
}

TEST_F(VoryHeadless, AnswersEveryLineInOrderAndKeepsStandardOutputForThem) {
    const std::string input =
        "{\"id\":\"a\",\"cmd\":\"open_link\",\"args\":{\"url\":\"mailto:x@example.com\"}}\n"
        "oops\n"
        "{\"id\":2,\"cmd\":\"open_link\",\"args\":{}}\n"
        "{\"id\":3}\n"
        "{\"id\":4,\"cmd\":\"open_link\",\"args\":{\"url\":\"https://example.com\"}}\n"
        "{\"id\":5,\"cmd\":\"tray_open_menubar_settings\"}\n"
        "{\"id\":6,\"cmd\":\"open_link\",\"window\":\"panel\"}\n"
        "{\"id\":7,\"cmd\":\"Open_link\"}\n";
    Finished f = run_vory({"--headless"}, input, env);
    EXPECT_EQ(f.exit_code, 0) << f.err;

    std::vector<std::string> lines;
    std::istringstream split(f.out);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 8u) << f.out;
    EXPECT_EQ(lines[0], R"({"id":"a","err":"Only web links open from here."})");
    EXPECT_EQ(lines[1].rfind(R"({"id":null,"err":"invalid request: )", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], R"({"id":2,"err":"invalid args `url` for command `open_link`: command open_link missing required key url"})");
    EXPECT_EQ(lines[3], R"({"id":3,"err":"invalid request: missing \"cmd\""})");
    EXPECT_EQ(lines[4], R"({"id":4,"err":"There is no desktop to open this with."})");
    EXPECT_EQ(lines[5], R"({"id":5,"err":"There is no desktop to open this with."})");
    EXPECT_EQ(lines[6], R"({"id":6,"err":"There is no window labelled panel."})");
    EXPECT_EQ(lines[7], R"({"id":7,"err":"Command Open_link not found"})");

    // The log goes to the data folder, not to standard output.
    fs::path log = home / "data" / std::string(vory::platform::kApplicationIdentifier) / "logs" / "Vory.log";
    std::ifstream file(log);
    ASSERT_TRUE(file) << log;
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("[vory_desktop_lib][INFO] Vory 5.3.2 starting headless"), std::string::npos)
        << text.str();
}

std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream split(out);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    return lines;
}

// One text answer of an SQL query against the file, opened read-only.
std::string query_text(const fs::path& db, const char* sql) {
    sqlite3* handle = nullptr;
    std::string text = "<cannot open>";
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        text = "<no row>";
        if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return text;
}

TEST_F(VoryHeadless, OpensTheStoreInTheDataFolder) {
    Finished f = run_vory({"--headless"}, "", env);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    const fs::path db = home / "data" / std::string(vory::platform::kApplicationIdentifier) / "vory.db";
    ASSERT_TRUE(fs::exists(db));
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
}

TEST_F(VoryHeadless, AStoreThatCannotBeOpenedEndsTheStart) {
    const fs::path dir = home / "data" / std::string(vory::platform::kApplicationIdentifier);
    fs::create_directories(dir);
    std::ofstream(dir / "vory.db") << "this is not a database, and it is long enough to have a header.....";
    Finished f = run_vory({"--headless"}, "{\"id\":1,\"cmd\":\"kv_get\",\"args\":{\"key\":\"ui.a\"}}\n", env);
    EXPECT_NE(f.exit_code, 0);
    EXPECT_EQ(f.out, "");
    EXPECT_NE(f.err.find("not a database"), std::string::npos) << f.err;
}

TEST_F(VoryHeadless, StoreCommandsAnswerThroughTheLines) {
    // The machine-wide policy file cannot be moved; a machine that has one answers another view.
    if (fs::exists("/etc/vory/policy.json")) GTEST_SKIP() << "this machine has a managed policy";
    const std::string input =
        R"({"id":1,"cmd":"kv_set","args":{"key":"ui.panel_mode","value":"wide"}})" "\n"
        R"({"id":2,"cmd":"kv_get","args":{"key":"ui.panel_mode"}})" "\n"
        R"({"id":3,"cmd":"kv_set","args":{"key":"prefs","value":"{}"}})" "\n"
        R"({"id":4,"cmd":"kv_get","args":{"key":"prefs"}})" "\n"
        R"({"id":5,"cmd":"prefs_get"})" "\n"
        R"({"id":6,"cmd":"permissions_status"})" "\n";
    Finished f = run_vory({"--headless"}, input, env);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    const std::vector<std::string> lines = lines_of(f.out);
    ASSERT_EQ(lines.size(), 7u) << f.out;
    EXPECT_EQ(lines[0], R"({"event":"kv:changed","window":"strip","payload":{"key":"ui.panel_mode"}})");
    EXPECT_EQ(lines[1], R"({"id":1,"ok":null})");
    EXPECT_EQ(lines[2], R"({"id":2,"ok":"wide"})");
    EXPECT_EQ(lines[3], R"({"id":3,"err":"That setting can't be saved here."})");
    EXPECT_EQ(lines[4], R"({"id":4,"ok":null})");
    EXPECT_EQ(lines[5],
              R"({"id":5,"ok":{"prefs":{"dictation_enabled":true,"dictation_key":"left_ctrl","handsfree_shortcut":"",)"
              R"("dictation_cleanup":true,"dictation_language":"en","dictation_engine":"auto",)"
              R"("meeting_languages":["en"],"clipboard_history":true,"folders":[],"watch_downloads":false,)"
              R"("ask_sees_screen":true,"ask_shortcut":"Control+Space","capture_shortcut":"Control+Shift+S",)"
              R"("meeting_snapshots":true,"silence_minutes":20,"keep_model_warm":true,"labs":[],)"
              R"("screen_activity":true,"screen_activity_summarise":false,"screen_activity_excluded":[]},)"
              R"("locks":{},"managed":false,"screen_context":false,"version":"5.3.2","os":"windows"}})");
    EXPECT_EQ(lines[6], R"({"id":6,"ok":{"microphone":"granted","accessibility":"granted","screen_recording":"granted"}})");
}

TEST_F(VoryHeadless, BackendCommandsNeedTheListAndASignIn) {
    const std::string input =
        R"({"id":1,"cmd":"api_request","args":{"method":"GET","base":"api","path":"/api/v1/calendar/upcoming"}})" "\n"
        R"({"id":2,"cmd":"api_request","args":{"method":"GET","base":"api","path":"http://evil.example/api/v1/x"}})" "\n"
        R"({"id":3,"cmd":"connect_app","args":{"app":"gmail"}})" "\n"
        R"({"id":4,"cmd":"handoff_status"})" "\n";
    Finished f = run_vory({"--headless"}, input, env);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    std::vector<std::string> lines = lines_of(f.out);
    std::sort(lines.begin(), lines.end());  // task answers come when they are ready
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"id":1,"err":"Sign in to Vory first."})",
                         R"({"id":2,"err":"That request isn't allowed."})",
                         R"({"id":3,"err":"Sign in to Vory first."})",
                         R"({"id":4,"ok":{"loopback":false}})",
                     }));
}

TEST_F(VoryHeadless, SnapshotAndSignInCommandsAnswerSignedOut) {
    const std::string input =
        R"({"id":1,"cmd":"snapshot"})" "\n"
        R"({"id":2,"cmd":"sign_out"})" "\n"
        R"({"id":3,"cmd":"sign_in"})" "\n";
    Finished f = run_vory({"--headless"}, input, env);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    std::vector<std::string> lines = lines_of(f.out);
    ASSERT_EQ(lines.size(), 3u) << f.out;
    std::sort(lines.begin(), lines.end());
    nlohmann::ordered_json snap = nlohmann::ordered_json::parse(lines[0]);
    ASSERT_EQ(snap["id"], 1);
    std::vector<std::string> keys;
    for (const auto& item : snap["ok"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "auth", "recording", "upload", "detected", "error", "card",
                                              "upcoming", "dictation", "slides", "shortcuts", "capture",
                                              "calendar"}));
    EXPECT_EQ(snap["ok"]["auth"]["status"], "signed_out");
    EXPECT_EQ(lines[1], R"({"id":2,"ok":null})");
    // Headless has no desktop to open the sign-in page in, and says so rather than pretending.
    EXPECT_EQ(lines[2], R"({"id":3,"err":"There is no desktop to open this with."})");
}

TEST_F(VoryHeadless, EndsAtOnceOnEmptyInput) {
    Finished f = run_vory({"--headless"}, "", env);
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.out, "");
}

TEST_F(VoryHeadless, WithoutADisplayTheProgramSaysSoAndFails) {
    Finished f = run_vory({}, "", env);
    EXPECT_NE(f.exit_code, 0);
    EXPECT_EQ(f.out, "");
    EXPECT_NE(f.err.find("--headless"), std::string::npos) << f.err;
    EXPECT_EQ(run_vory({"--bogus"}, "", env).exit_code, 2);
}

}  // namespace
