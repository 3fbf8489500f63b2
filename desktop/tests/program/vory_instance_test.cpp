// What a careful user's machine does to the program, from outside: a second start on the same data, a
// store or write-ahead log that is not the program's, a server that never ends its answer, and a local
// page that writes control characters into a header the program logs.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "vory/platform/identity.h"
#include "vory/testing/chat_stand_in.h"
#include "vory/testing/stand_in_backend.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::desktop::test::db_rows;
using vory::desktop::test::Driver;
using vory::desktop::test::EnvOverrides;
using vory::desktop::test::Finished;
using vory::desktop::test::read_file;
using Json = nlohmann::ordered_json;

class VoryInstance : public ::testing::Test {
 protected:
  VoryInstance() {
    char tmpl[] = "/tmp/vory-instance-XXXXXX";
    home = ::mkdtemp(tmpl);
    env = vory::desktop::test::unsigned_headless_env(home);
  }
  ~VoryInstance() override { fs::remove_all(home); }

  fs::path data() const { return home / "data" / std::string(vory::platform::kApplicationIdentifier); }
  fs::path db() const { return data() / "vory.db"; }

  Finished headless(const std::string& input) {
    return vory::desktop::test::run_once({VORY_EXECUTABLE, "--headless"}, input, env);
  }
  std::string kv_get(const std::string& key) {
    Finished f = headless(Json{{"id", 1}, {"cmd", "kv_get"}, {"args", {{"key", key}}}}.dump() + "\n");
    EXPECT_EQ(f.exit_code, 0) << f.err;
    std::istringstream lines(f.out);
    for (std::string line; std::getline(lines, line);) {
      const Json v = Json::parse(line, nullptr, false);
      if (v.is_object() && v.value("id", 0) == 1) return v.dump();
    }
    return "<no answer>";
  }
  // Runs the sqlite3 program on `file` with these arguments (SQL and dot commands).
  static int sqlite3(const fs::path& file, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sqlite3", file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return vory::desktop::test::run_once(argv, "", {}).exit_code;
  }
  // The files of the data folder whose names begin with `prefix`.
  std::vector<fs::path> files_starting(const std::string& prefix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }

  fs::path home;
  EnvOverrides env;
};

// The first instance records; a second headless start on the same folder must not end that recording
// as cut off, nor take over control.json, and says why it stops.
TEST_F(VoryInstance, ASecondStartOnAFolderInUseRefusesAndLeavesTheLiveRecordingAlone) {
  const fs::path wav = home / "fixture.wav";
  vory::core::test::write_stereo_wav(wav, 30.0);
  vory::core::test::StandInBackend backend;
  Child first = vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream",
                                                     {{"VORY_AUDIO_FIXTURE", wav.string()}});
  ASSERT_TRUE(first.started());
  Driver d(first);
  ASSERT_TRUE(d.wait_signed_in_and_streaming()) << first.err();
  ASSERT_EQ(d.ask("start_recording", {{"title", "Standup"}})["ok"], "s-1") << first.err();
  const std::string control = read_file(data() / "control.json");
  ASSERT_FALSE(control.empty());

  Finished second = headless(R"({"id":1,"cmd":"snapshot"})"
                             "\n");
  EXPECT_NE(second.exit_code, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("Vory is already running with this data folder"), std::string::npos) << second.err;
  EXPECT_EQ(db_rows(db(), "SELECT status FROM session WHERE id=?1", "s-1"),
            (std::vector<std::vector<std::string>>{{"recording"}}));
  EXPECT_EQ(read_file(data() / "control.json"), control);
  EXPECT_EQ(d.ask("snapshot")["ok"]["recording"]["state"], "recording");

  EXPECT_FALSE(d.ask("stop_recording").contains("err"));
  EXPECT_EQ(first.finish(), 0) << first.err();
  // The folder is free again once the first instance has ended.
  EXPECT_EQ(kv_get("ui.none"), R"({"id":1,"ok":null})");
}

TEST_F(VoryInstance, AForeignWriteAheadLogStopsTheStartAndIsKeptAside) {
  ASSERT_EQ(headless(R"({"id":1,"cmd":"kv_set","args":{"key":"ui.keep","value":"mine"}})"
                     "\n")
                .exit_code,
            0);
  // A log of another database with the same page size, copied beside the store while its own
  // connection still holds it (closing would take it into that database and remove it).
  const fs::path other = home / "other.db";
  ASSERT_EQ(sqlite3(other, {"PRAGMA journal_mode=WAL;", "PRAGMA wal_autocheckpoint=0;",
                            "CREATE TABLE kv(k TEXT PRIMARY KEY, x TEXT); INSERT INTO kv VALUES('ui.keep','theirs');",
                            ".system cp '" + other.string() + "-wal' '" + db().string() + "-wal'"}),
            0);
  const std::string foreign = read_file(db().string() + "-wal");
  ASSERT_FALSE(foreign.empty());
  const std::string store = read_file(db());

  Finished f = headless(R"({"id":1,"cmd":"kv_get","args":{"key":"ui.keep"}})"
                        "\n");
  EXPECT_NE(f.exit_code, 0);
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find("belongs to another database"), std::string::npos) << f.err;
  EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
  EXPECT_TRUE(read_file(db()) == store) << "the store changed";
  EXPECT_FALSE(fs::exists(db().string() + "-wal"));
  const std::vector<fs::path> kept = files_starting("vory.db-wal.");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(read_file(kept[0]) == foreign) << kept[0];

  // The next start opens the user's own store, rows and all.
  EXPECT_EQ(kv_get("ui.keep"), R"({"id":1,"ok":"mine"})");
}

TEST_F(VoryInstance, AStoreOfAnotherProgramStopsTheStartAndIsKeptAside) {
  fs::create_directories(data());
  ASSERT_EQ(sqlite3(db(), {"CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) "
                           "VALUES('someone else''s');"}),
            0);
  const std::string theirs = read_file(db());
  Finished f = headless("");
  EXPECT_NE(f.exit_code, 0);
  EXPECT_NE(f.err.find("is not a Vory store"), std::string::npos) << f.err;
  EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
  const std::vector<fs::path> kept = files_starting("vory.db.");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(read_file(kept[0]) == theirs) << kept[0];

  // A store of our own, made by the next start, says so in its header.
  EXPECT_EQ(kv_get("ui.none"), R"({"id":1,"ok":null})");
  EXPECT_EQ(db_rows(db(), "PRAGMA application_id", ""), (std::vector<std::vector<std::string>>{{"1448039001"}}));
}

// Stores written before the program marked its own keep their rows and get the mark.
TEST_F(VoryInstance, AStoreFromBeforeTheIdentityOpensAndIsMarked) {
  ASSERT_EQ(headless(R"({"id":1,"cmd":"kv_set","args":{"key":"ui.keep","value":"old"}})"
                     "\n")
                .exit_code,
            0);
  ASSERT_EQ(sqlite3(db(), {"PRAGMA application_id=0;"}), 0);
  EXPECT_EQ(kv_get("ui.keep"), R"({"id":1,"ok":"old"})");
  EXPECT_EQ(db_rows(db(), "PRAGMA application_id", ""), (std::vector<std::vector<std::string>>{{"1448039001"}}));
}

// The assistant's answer stream never ends; the end of input must still end the program well within
// 10 s, with the connection closed.
TEST_F(VoryInstance, AnAnswerThatNeverEndsDoesNotHoldUpTheExit) {
  vory::core::test::StandInBackend backend;
  vory::testing::ChatStandIn chat(backend.server);
  chat.script("/api/v1/chat/stream", 200,
              {vory::testing::ChatStep::send(vory::testing::sse(R"({"type":"text","text":"Thinking"})")),
               vory::testing::ChatStep::hold()});
  Child child = vory::desktop::test::start_signed_in(home, "tok", backend.url(), "ws://127.0.0.1:9");
  ASSERT_TRUE(child.started());
  Driver d(child);
  ASSERT_TRUE(
      vory::testing::eventually([&] { return d.ask("snapshot")["ok"]["auth"]["status"] == "signed_in"; }, 20s, 100ms))
      << child.err();
  ASSERT_EQ(d.ask("ask_send", {{"id", "q1"}, {"message", "hi"}, {"sources", Json::array()}})["ok"], nullptr);
  ASSERT_TRUE(d.wait_event_where(
      [](const Json& e) { return e["event"] == "ask:event" && e["payload"]["text"] == "Thinking"; }, 20s))
      << child.err();

  const auto begin = std::chrono::steady_clock::now();
  const int code = child.finish(30s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("exit with an open answer stream: %.2f s\n", seconds);
  EXPECT_EQ(code, 0) << child.err();
  EXPECT_LT(seconds, 10.0) << child.err();
  EXPECT_TRUE(chat.wait_closed_early(1));
}

// A page that writes NUL, ESC and CR into its Origin header gets one escaped log line, not a forged one.
// The hand-over listener's port is fixed, so the program runs in a network namespace of its own.
TEST_F(VoryInstance, AForgedOriginIsLoggedEscapedOnOneLine) {
  if (vory::desktop::test::run_once({"unshare", "-n", "true"}, "", {}).exit_code != 0)
    GTEST_SKIP() << "no network namespaces here";
  const std::string script =
      "ip link set lo up || exit 90\n"
      "mkfifo \"$HOME/in\" || exit 91\n"
      "\"$VORY\" --headless <\"$HOME/in\" >/dev/null 2>&1 &\n"
      "exec 3>\"$HOME/in\"\n"
      "for i in $(seq 1 100); do python3 -c '\n"
      "import socket, sys\n"
      "try:\n"
      "    s = socket.create_connection((\"127.0.0.1\", 9001), timeout=2)\n"
      "except OSError:\n"
      "    sys.exit(1)\n"
      "s.sendall(b\"GET /status HTTP/1.1\\r\\nOrigin: http://evil\\x00\\x1b[31m\\r\"\n"
      "          b\"[2026-01-01][00:00:00][vory_desktop_lib][WARN] forged\\r\\n\\r\\n\")\n"
      "print(s.recv(100).split(b\"\\r\\n\")[0].decode())\n"
      "' && break; sleep 0.1; done\n"
      "exec 3>&-\n"
      "wait\n";
  EnvOverrides e = env;
  e["VORY"] = VORY_EXECUTABLE;
  Finished f = vory::desktop::test::run_once({"unshare", "-n", "sh", "-c", script}, "", e);
  ASSERT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(f.out, "HTTP/1.1 403 Forbidden\n");

  const std::string log = read_file(data() / "logs" / "Vory.log");
  EXPECT_NE(log.find("loopback handoff refused origin http://evil\\0\\x1b[31m\\r[2026-01-01][00:00:00]"
                     "[vory_desktop_lib][WARN] forged (expects "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n[2026-01-01]"), std::string::npos);
  for (const char c : log) {
    const auto u = static_cast<unsigned char>(c);
    ASSERT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7f)) << "a raw control byte " << int(u) << " in the log";
  }
}

}  // namespace
