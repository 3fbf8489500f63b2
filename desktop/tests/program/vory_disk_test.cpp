// What a real machine does to a recording, from outside through the built program: the process killed
// with SIGKILL at a random moment, and a disk that fills up during a meeting. Signed in from the keyring,
// audio from the fixture file, the backend a stand-in on 127.0.0.1.
//
// VORY_KILL_TRIES (default 3) sets how many kills the loop makes and VORY_KILL_LONGEST_S (default 8) the
// longest recording before a kill; bench/audio/disk_faults runs it with 20 tries over more than a segment.
// VORY_UNDER_TEST names another build of the program to run in place of this one (to compare).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "audio/ogg_pages.h"
#include "recording/recording.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"
#include "vory/testing/stand_in_backend.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::desktop::test::db_rows;
using vory::desktop::test::Driver;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

fs::path program() {
  const char* other = std::getenv("VORY_UNDER_TEST");
  return other && *other ? fs::path(other) : fs::path(VORY_EXECUTABLE);
}

// The program itself among the processes the keyring script started.
pid_t program_pid(pid_t root) {
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::error_code ec;
    if (fs::read_symlink(fs::path("/proc") / std::to_string(p) / "exe", ec) == fs::canonical(program())) return p;
    for (pid_t c : vory::desktop::test::children_of(p)) todo.push_back(c);
  }
  return -1;
}

// Keeps reading the program's output for `span` (to the millisecond), so its pipe never fills.
void read_until(Child& child, Driver& driver, Clock::time_point until) {
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::optional<std::string> line = child.read_line(std::min<std::chrono::milliseconds>(left, 200ms));
    if (!line) continue;
    Json value = Json::parse(*line, nullptr, false);
    if (value.is_object() && value.contains("event")) driver.events.push_back(value);
  }
}

// A query of the program's database with one text parameter, every column as text.
using Query = std::function<std::vector<std::vector<std::string>>(const std::string& sql, const std::string& param)>;

Query local_db(const fs::path& db) {
  return [db](const std::string& sql, const std::string& param) { return db_rows(db, sql, param); };
}

// The database of a program in a mount namespace of its own, read there by the sqlite3 program (SQLite
// resolves the /proc/<pid>/root link to this namespace's folder). The parameter is quoted into the SQL.
Query namespaced_db(pid_t pid, const fs::path& db) {
  return [pid, db](const std::string& sql, const std::string& param) {
    std::string quoted = "'";
    for (char c : param) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    quoted += "'";
    std::string text = sql;
    if (const auto at = text.find("?1"); at != std::string::npos) text.replace(at, 2, quoted);
    // Outside the small disk, which may be full; /tmp is the same in both namespaces.
    const fs::path view = fs::path("/tmp") / ("vory-query-" + std::to_string(pid) + ".sql");
    vory::desktop::test::write_file(view, text + ";\n");
    const std::string cmd = "nsenter -t " + std::to_string(pid) + " -m -- sqlite3 -readonly -separator '|' '" +
                            db.string() + "' < '" + view.string() + "'";
    std::vector<std::vector<std::string>> rows;
    if (FILE* out = ::popen(cmd.c_str(), "r")) {
      char line[4096];
      while (std::fgets(line, sizeof line, out)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        std::vector<std::string> row;
        std::size_t from = 0;
        for (std::size_t bar; (bar = l.find('|', from)) != std::string::npos; from = bar + 1)
          row.push_back(l.substr(from, bar - from));
        row.push_back(l.substr(from));
        rows.push_back(std::move(row));
      }
      ::pclose(out);
    }
    fs::remove(view);
    return rows;
  };
}

std::string integrity(const Query& db) {
  std::string out;
  for (const auto& r : db("PRAGMA integrity_check", "")) out += r.at(0);
  return out;
}

struct Saved {
  std::int64_t duration_ms = 0;
  std::size_t segments = 0;
  bool files_sound = true;
};

// The segment rows of a session, and whether each file is a whole Ogg Opus stream of that length.
// `root` is where the program's files are seen from here (its mount namespace may differ).
Saved saved_audio(const Query& db, const std::string& session, const fs::path& root = "/") {
  Saved s;
  for (const auto& r : db("SELECT path,duration_ms,bytes FROM segment WHERE session_id=?1", session)) {
    const std::string bytes = vory::desktop::test::read_file(root / fs::path(r[0]).relative_path());
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    const vory::core::OggSummary summary = vory::core::ogg_summarise(data);
    std::vector<std::uint8_t> mended = data;
    const bool whole = summary.complete && vory::core::ogg_end_at_last_page(mended) && mended == data;
    if (!whole || std::to_string(data.size()) != r[2]) s.files_sound = false;
    s.duration_ms += std::stoll(r[1]);
    ++s.segments;
  }
  return s;
}

TEST(VoryDisk, AKillNineAtARandomMomentLosesAtMostTheLastSecond) {
  const long tries = env_number("VORY_KILL_TRIES", 3);
  const long longest_s = env_number("VORY_KILL_LONGEST_S", 8);
  const unsigned seed = static_cast<unsigned>(env_number("VORY_KILL_SEED", std::random_device{}()));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> when(1500, longest_s * 1000);
  RecordProperty("seed", static_cast<int>(seed));

  char tmpl[] = "/tmp/vory-kill-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path data = home / "data" / std::string(vory::platform::kApplicationIdentifier);
  const Query db = local_db(data / "vory.db");
  const fs::path wav = home / "fixture.wav";
  vory::core::test::write_stereo_wav(wav, 140.0);
  vory::core::test::StandInBackend backend;

  struct Kill {
    std::string session;
    std::int64_t recorded_ms;
    long probe;
  };
  std::optional<Kill> last;
  std::int64_t worst_ms = 0;
  for (long n = 0; n <= tries; ++n) {
    SCOPED_TRACE("start " + std::to_string(n) + ", seed " + std::to_string(seed));
    Child child =
        vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream",
                                             {{"VORY_AUDIO_FIXTURE", wav.string()}, {"VORY", program().string()}});
    ASSERT_TRUE(child.started());
    Driver driver(child);
    ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();

    if (last) {
      // The start recovered the session the kill cut off.
      EXPECT_EQ(integrity(db), "ok");
      const auto probe = db("SELECT v FROM kv WHERE k=?1", "ui.crash_probe");
      ASSERT_EQ(probe.size(), 1u) << "the answered write before the kill is kept";
      EXPECT_EQ(probe[0][0], std::to_string(last->probe));
      const auto status = db("SELECT status FROM session WHERE id=?1", last->session);
      ASSERT_EQ(status.size(), 1u);
      EXPECT_NE(status[0][0], "recording");
      const Saved saved = saved_audio(db, last->session);
      EXPECT_TRUE(saved.files_sound);
      // Frames lag the clock by the pump's 200 ms head start; what is lost beyond it is the crash's.
      const std::int64_t lost_ms = last->recorded_ms - 200 - saved.duration_ms;
      worst_ms = std::max(worst_ms, lost_ms);
      std::printf("kill %ld: recorded %lld ms, saved %lld ms in %zu segments, lost %lld ms\n", n,
                  static_cast<long long>(last->recorded_ms), static_cast<long long>(saved.duration_ms), saved.segments,
                  static_cast<long long>(lost_ms));
      EXPECT_LE(lost_ms, 1100) << "at most the last page (a second) is lost";
      EXPECT_GE(lost_ms, -200);
      // And the recovered audio goes to the backend like any other.
      EXPECT_TRUE(vory::testing::eventually(
          [&] {
            read_until(child, driver, Clock::now() + 200ms);
            return backend.stored_segments(last->session).size() == saved.segments;
          },
          30s, 100ms))
          << "uploaded " << backend.stored_segments(last->session).size() << " of " << saved.segments;
    }
    if (n == tries) break;

    Json started = driver.ask("start_recording", {{"title", "Crash " + std::to_string(n)}});
    ASSERT_TRUE(started["ok"].is_string()) << started.dump() << child.err();
    const auto t0 = Clock::now();
    const auto kill_at = t0 + std::chrono::milliseconds(when(rng));
    read_until(child, driver, kill_at - 300ms);
    const Json set = driver.ask("kv_set", {{"key", "ui.crash_probe"}, {"value", std::to_string(n)}});
    ASSERT_EQ(set["ok"], nullptr) << set.dump();
    read_until(child, driver, kill_at);
    const pid_t pid = program_pid(child.pid());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto t1 = Clock::now();
    last = Kill{started["ok"].get<std::string>(),
                std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count(), n};
    // Let the keyring script end on its own once the program is gone.
    std::string rest;
    child.finish_reading(rest, 10s);
  }
  std::printf("worst loss over %ld kills: %lld ms (seed %u)\n", tries, static_cast<long long>(worst_ms), seed);
  fs::remove_all(home);
}

// The program with its data folder on a 16 MB tmpfs of a mount namespace of its own. The test fills the
// disk by creating `<ctl>/fill<n>` and frees it again with `<ctl>/free<n>` (n = 1, 2, ...); the script
// answers with `<ctl>/filled<n>` and `<ctl>/freed<n>`.
fs::path small_disk_wrapper(const fs::path& ctl, const fs::path& data) {
  const fs::path inner = ctl / "inner.sh";
  vory::desktop::test::write_file(
      inner,
      "mount -t tmpfs -o size=16m vory-test \"$DISK\" || exit 93\n"
      "(\n"
      "  n=1\n"
      "  while :; do\n"
      "    while [ ! -e \"$CTL/fill$n\" ]; do kill -0 $$ 2>/dev/null || exit 0; sleep 0.05; done\n"
      "    dd if=/dev/zero of=\"$DISK/filler\" bs=64k 2>/dev/null\n"
      "    touch \"$CTL/filled$n\"\n"
      "    while [ ! -e \"$CTL/free$n\" ]; do kill -0 $$ 2>/dev/null || exit 0; sleep 0.05; done\n"
      "    rm -f \"$DISK/filler\"\n"
      "    touch \"$CTL/freed$n\"\n"
      "    n=$((n + 1))\n"
      "  done\n"
      ") &\n"
      "exec \"$REAL_VORY\" \"$@\"\n");
  const fs::path outer = ctl / "vory-on-a-small-disk";
  vory::desktop::test::write_file(
      outer, "#!/bin/sh\nexec unshare -m --propagation private sh \"" + inner.string() + "\" \"$@\"\n");
  fs::permissions(outer, fs::perms::owner_all);
  fs::create_directories(data);
  return outer;
}

bool wait_file(const fs::path& p, std::chrono::seconds limit) {
  return vory::testing::eventually([&] { return fs::exists(p); }, limit, 50ms);
}

std::size_t segment_files(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) n += e.path().extension() == ".opus";
  return n;
}

TEST(VoryDisk, AFullDiskDuringARecordingIsShownHeldAndSavedOnceSpaceIsBack) {
  if (::geteuid() != 0 || std::system("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs a mount namespace of its own";
  char tmpl[] = "/tmp/vory-full-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path data = home / "data" / std::string(vory::platform::kApplicationIdentifier);
  const fs::path ctl = home / "ctl";
  const fs::path wav = home / "fixture.wav";
  vory::core::test::write_stereo_wav(wav, 140.0);
  vory::core::test::StandInBackend backend;
  const fs::path wrapper = small_disk_wrapper(ctl, data);
  const std::string full(vory::core::kDiskFullNotSaving);

  Child child = vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream",
                                                     {{"VORY_AUDIO_FIXTURE", wav.string()},
                                                      {"VORY", wrapper.string()},
                                                      {"REAL_VORY", program().string()},
                                                      {"DISK", data.string()},
                                                      {"CTL", ctl.string()}});
  ASSERT_TRUE(child.started());
  Driver driver(child);
  ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();
  Json started = driver.ask("start_recording", {{"title", "Full disk"}});
  ASSERT_TRUE(started["ok"].is_string()) << started.dump() << child.err();
  const std::string session = started["ok"];
  // The program's files, seen through its own mount namespace.
  const fs::path root = fs::path("/proc") / std::to_string(program_pid(child.pid())) / "root";
  const fs::path folder = root / data.relative_path() / "sessions" / session;
  const Query db = namespaced_db(program_pid(child.pid()), data / "vory.db");
  const auto t0 = Clock::now();
  read_until(child, driver, t0 + 3s);

  // The disk fills: the pages hear of it with the next snapshot, and the status says so.
  vory::desktop::test::write_file(ctl / "fill1", "");
  ASSERT_TRUE(wait_file(ctl / "filled1", 20s));
  auto shows = [&](const std::optional<std::string>& error) {
    return [error](const Json& e) {
      if (e["event"] != "snapshot" || e["window"] != "strip") return false;
      const Json& err = e["payload"]["error"];
      return error ? err == *error : err.is_null();
    };
  };
  driver.events.clear();
  EXPECT_TRUE(driver.wait_event_where(shows(full), 5s)) << "no snapshot showed the full disk";
  read_until(child, driver, Clock::now() + 20s);
  Json snap = driver.ask("snapshot");
  EXPECT_EQ(snap["ok"]["recording"]["state"], "recording");
  EXPECT_EQ(snap["ok"]["error"], full);
  EXPECT_LE(segment_files(folder), 2u) << "no new file a second while the disk is full";

  // Space comes back: the notice goes, and the held audio reaches the disk.
  vory::desktop::test::write_file(ctl / "free1", "");
  ASSERT_TRUE(wait_file(ctl / "freed1", 10s));
  driver.events.clear();
  EXPECT_TRUE(driver.wait_event_where(shows(std::nullopt), 5s)) << "the notice stayed";
  read_until(child, driver, Clock::now() + 3s);
  const auto t1 = Clock::now();
  Json stopped = driver.ask("stop_recording");
  EXPECT_FALSE(stopped.contains("err")) << stopped.dump();
  const std::int64_t recorded_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count();
  const Saved saved = saved_audio(db, session, root);
  std::printf("full disk: recorded %lld ms, saved %lld ms in %zu segments, %zu segment files\n",
              static_cast<long long>(recorded_ms), static_cast<long long>(saved.duration_ms), saved.segments,
              segment_files(folder));
  EXPECT_TRUE(saved.files_sound);
  EXPECT_GE(saved.duration_ms, recorded_ms - 1500) << "the audio held while the disk was full is saved";
  EXPECT_EQ(integrity(db), "ok");
  EXPECT_NE(db("SELECT status FROM session WHERE id=?1", session).at(0).at(0), "recording");

  // A stop while the disk is full ends the recording all the same, says what was not saved, and ends the
  // session row once the store takes it.
  started = driver.ask("start_recording", {{"title", "Full at the stop"}});
  ASSERT_TRUE(started["ok"].is_string()) << started.dump() << child.err();
  const std::string second = started["ok"];
  read_until(child, driver, Clock::now() + 3s);
  vory::desktop::test::write_file(ctl / "fill2", "");
  ASSERT_TRUE(wait_file(ctl / "filled2", 20s));
  driver.events.clear();
  EXPECT_TRUE(driver.wait_event_where(shows(full), 5s));
  const Json kv = driver.ask("kv_set", {{"key", "ui.probe"}, {"value", "1"}});
  stopped = driver.ask("stop_recording");
  EXPECT_FALSE(stopped.contains("err")) << stopped.dump();
  snap = driver.ask("snapshot");
  EXPECT_EQ(snap["ok"]["recording"]["state"], "idle");
  EXPECT_EQ(snap["ok"]["error"], std::string(vory::core::kEndNotSaved));
  const auto row_at_stop = db("SELECT status FROM session WHERE id=?1", second);
  std::printf("stop on a full disk: kv_set answered %s, row %s, error %s\n", kv.dump().c_str(),
              row_at_stop.empty() ? "?" : row_at_stop[0][0].c_str(), snap["ok"]["error"].dump().c_str());
  vory::desktop::test::write_file(ctl / "free2", "");
  ASSERT_TRUE(wait_file(ctl / "freed2", 10s));
  EXPECT_TRUE(vory::testing::eventually(
      [&] {
        read_until(child, driver, Clock::now() + 200ms);
        return db("SELECT status FROM session WHERE id=?1", second).at(0).at(0) != "recording";
      },
      20s, 100ms))
      << "the session row was never ended";
  EXPECT_EQ(integrity(db), "ok");

  std::string rest;
  child.finish_reading(rest, 30s);
  fs::remove_all(home);
}

}  // namespace
