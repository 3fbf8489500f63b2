// A store that has grown: builds vory.db and the day files at three sizes (1 % of a year, a year and three
// years of one heavy user's data) with the statements of the program's own writers, then times, through the
// built program's JSON lines, the commands a person waits on (median and max of 5, ms), a clipboard copy
// through the program's own writer, the file's size and the program's peak resident memory.
//
//   build/default/bench/desktop/vory_store_scale_bench [scales...]     (default: 0.01 1 3)
//
// A store written by an older build (no side tables) is what the program meets on an upgrade: the first
// start builds what it keeps beside the schema, and the figures are taken on the starts after it.

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "input/clip_store.h"
#include "screenlog/screenlog.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "vory/platform/identity.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using vory::desktop::test::Child;
using vory::desktop::test::Driver;

constexpr std::int64_t kDayMs = 86'400'000;
// Every store ends at the same instant, so the three sizes differ only in how far back they reach.
constexpr std::int64_t kEndMs = 1'798'761'600'000;  // 2027-01-01T00:00:00Z

const std::vector<std::string> kWords = {
    "meeting", "budget",   "review",  "launch", "design",  "notes",    "agenda",  "client",   "report", "draft",
    "invoice", "schedule", "roadmap", "sprint", "metrics", "feedback", "release", "contract", "hiring", "travel",
    "summary", "product",  "update",  "market", "revenue", "planning", "support", "account",  "policy", "service"};

struct Text {
  std::mt19937_64 rng{42};
  std::string words(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += kWords[rng() % kWords.size()];
      if (rng() % 7 == 0) out += fmt::format("{}", rng() % 10'000);
    }
    return out;
  }
};

std::string day_text(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The rows, written with the statements of the program's writers (clips and their search rows, dictations,
// the file index, sessions with segments and transcript lines, evidence and activity items).
void fill_store(const fs::path& db_path, double scale) {
  vory::core::sql::Database db = vory::core::sql::Database::open(db_path);
  for (std::string_view script : vory::core::kSchemaScripts) db.exec(script);
  Text text;
  const auto n = [&](double full) { return static_cast<std::int64_t>(full * scale + 0.5); };
  const std::int64_t span_ms = std::max<std::int64_t>(3, n(250)) * kDayMs;
  const auto when = [&](std::int64_t i, std::int64_t count) { return kEndMs - span_ms + span_ms * i / count; };
  vory::core::sql::Transaction tx(db);
  const std::vector<std::string> apps = {"firefox", "chrome", "Slack", "Editor", "Terminal"};
  const std::int64_t clips = n(30'000);
  for (std::int64_t i = 0; i < clips; ++i) {
    const bool big = i % 50 == 7;
    std::string body = big ? text.words(2'000 + text.rng() % 15'000) : text.words(4 + text.rng() % 30);
    if (i % 997 == 13) body += " quixotic";
    const std::string app = apps[i % apps.size()];
    const std::int64_t at = when(i, clips);
    db.query("INSERT INTO clip(text, app, bundle_id, kind, pinned, at_ms) VALUES(?1,?2,?3,'text',?4,?5)")
        .bind(1, body)
        .bind(2, app)
        .bind(3, "org." + app)
        .bind(4, static_cast<std::int64_t>(i % 100 == 3))
        .bind(5, at)
        .run();
    db.query("INSERT INTO search_fts(source, ref, title, body, at_ms) VALUES('clip', ?1, ?2, ?3, ?4)")
        .bind(1, std::to_string(db.last_insert_rowid()))
        .bind(2, app)
        .bind(3, body)
        .bind(4, at)
        .run();
  }
  const std::int64_t dictations = n(2'000);
  for (std::int64_t i = 0; i < dictations; ++i) {
    const std::string body = text.words(8 + text.rng() % 40);
    const std::int64_t at = kEndMs - 6 * kDayMs + 6 * kDayMs * i / std::max<std::int64_t>(1, dictations);
    db.query(
          "INSERT INTO dictation(raw, cleaned, app, lang, route, outcome, keyup_to_text_ms, total_ms, at_ms) "
          "VALUES(?1,?2,?3,'en','local','pasted',300,900,?4)")
        .bind(1, body)
        .bind(2, body)
        .bind(3, "Editor")
        .bind(4, at)
        .run();
    db.query("INSERT INTO search_fts(source, ref, title, body, at_ms) VALUES('dictation', ?1, ?2, ?3, ?4)")
        .bind(1, std::to_string(db.last_insert_rowid()))
        .bind(2, "Editor")
        .bind(3, body)
        .bind(4, at)
        .run();
  }
  const std::int64_t files = n(5'000);
  for (std::int64_t i = 0; i < files; ++i) {
    const std::string path = fmt::format("/home/user/Documents/folder{}/file-{}.txt", i % 40, i);
    const std::string name = fmt::format("file-{}.txt", i);
    const std::int64_t at = when(i, files);
    db.query(
          "INSERT INTO file_index(path, name, folder, size, mtime_ms, indexed_ms) VALUES(?1,?2,?3,?4,?5,?6)\n"
          "             ON CONFLICT(path) DO UPDATE SET name=excluded.name, size=excluded.size, "
          "mtime_ms=excluded.mtime_ms, indexed_ms=excluded.indexed_ms")
        .bind(1, path)
        .bind(2, name)
        .bind(3, "/home/user/Documents")
        .bind(4, std::int64_t{4096})
        .bind(5, at)
        .bind(6, at)
        .run();
    db.query("INSERT INTO search_fts(source, ref, title, body, at_ms) VALUES('file', ?1, ?2, ?3, ?4)")
        .bind(1, path)
        .bind(2, name)
        .bind(3, text.words(200 + text.rng() % 1'500))
        .bind(4, at)
        .run();
  }
  const std::int64_t meetings = n(600);
  for (std::int64_t m = 0; m < meetings; ++m) {
    const std::string id = fmt::format("s-{:06}", m);
    const std::int64_t at = when(m, meetings);
    db.query(
          "INSERT INTO session(id, track_id, title, platform, meeting_url, status, started_at_ms, ended_at_ms, dir) "
          "VALUES(?1,?1,?2,'zoom',NULL,'finalized',?3,?4,?5)")
        .bind(1, id)
        .bind(2, "Weekly " + kWords[m % kWords.size()] + " meeting")
        .bind(3, at)
        .bind(4, at + 2'700'000)
        .bind(5, "/home/user/.local/share/vory/sessions/" + id)
        .run();
    for (std::int64_t s = 0; s < 45; ++s) {
      db.query(
            "INSERT INTO segment(session_id, idx, path, sha256, bytes, start_ms, duration_ms, uploaded_at_ms) "
            "VALUES(?1,?2,?3,?4,480000,?5,60000,?6)")
          .bind(1, id)
          .bind(2, s)
          .bind(3, fmt::format("/home/user/.local/share/vory/sessions/{}/seg-{:05}.ogg", id, s))
          .bind(4, std::string(64, 'a'))
          .bind(5, s * 60'000)
          .bind(6, at + s * 60'000)
          .run();
    }
    for (std::int64_t seq = 0; seq < 357; ++seq) {
      db.query("INSERT INTO transcript(session_id, seq, channel, text, start_ms, end_ms) VALUES(?1,?2,?3,?4,?5,?6)")
          .bind(1, id)
          .bind(2, seq)
          .bind(3, seq % 2 ? "me" : "them")
          .bind(4, text.words(12))
          .bind(5, seq * 7'000)
          .bind(6, seq * 7'000 + 6'000)
          .run();
    }
  }
  const std::int64_t evidence = n(10'000);
  for (std::int64_t i = 0; i < evidence; ++i) {
    db.query(
          "INSERT INTO task_evidence(task_id, task_title, kind, label, detail, at_ms, suggestion, prior_status) "
          "VALUES(?1,?2,'file',?3,'Saved in Downloads',?4,NULL,NULL)")
        .bind(1, fmt::format("t-{}", i % 300))
        .bind(2, "Task " + kWords[i % kWords.size()])
        .bind(3, fmt::format("report-{}.pdf", i))
        .bind(4, when(i, evidence))
        .run();
  }
  const std::int64_t items = n(5'000);
  for (std::int64_t i = 0; i < items; ++i) {
    db.query(
          "INSERT OR IGNORE INTO activity_item(id, kind, at_ms, title, source_name, meeting_id, state) "
          "VALUES(?1,'decision',?2,?3,?4,?5,'open')")
        .bind(1, fmt::format("fu:s-{:06}:{}", i % std::max<std::int64_t>(1, meetings), i))
        .bind(2, when(i, items))
        .bind(3, text.words(6))
        .bind(4, "Weekly meeting")
        .bind(5, fmt::format("s-{:06}", i % std::max<std::int64_t>(1, meetings)))
        .run();
  }
  tx.commit();
}

// The day log's markdown days (screen stretches in browsers and other apps, and meetings) and the screen
// log's item files, through its own writer.
void fill_days(const fs::path& data, double scale) {
  const std::int64_t days = std::max<std::int64_t>(3, static_cast<std::int64_t>(250 * scale + 0.5));
  fs::create_directories(data / "daylog");
  Text text;
  const std::vector<std::string> apps = {"firefox", "chrome", "Slack", "Editor", "Terminal"};
  for (std::int64_t d = 0; d < days; ++d) {
    const std::int64_t start = kEndMs - (days - d) * kDayMs;
    const std::string day = day_text(start);
    std::string md = "# " + day + "\n\n";
    for (int h = 8; h < 18; ++h) {
      for (int q = 0; q < 60; q += 10) {
        md += fmt::format("- {:02}:{:02}\u2013{:02}:{:02} (10 min) {} \u2014 \"{}\"\n", h, q, q == 50 ? h + 1 : h,
                          q == 50 ? 0 : q + 10, apps[(h + q) % apps.size()], text.words(4));
      }
      if (h % 3 == 0) md += fmt::format("- {:02}:30 Meeting \u2014 \"Weekly {}\"\n", h, kWords[h]);
    }
    std::ofstream(data / "daylog" / (day + ".md"), std::ios::binary) << md;
    for (int i = 0; i < 120; ++i) {
      vory::core::Entry e;
      e.start_ms = start + 8 * 3'600'000 + i * 300'000;
      e.end_ms = e.start_ms + 240'000;
      e.app = apps[i % apps.size()];
      e.bundle = "org." + e.app;
      e.title = text.words(5);
      e.dwell_s = 240;
      e.source = "window";
      e.excerpt = text.words(30);
      vory::core::screenlog_append_entry(data, e);
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  std::string name;
  std::vector<double> ms;
};

void print_rows(double scale, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    fmt::print("scale {:>5} | {:<34} | median {:>9.2f} ms | max {:>9.2f} ms\n", scale, r.name, median(r.ms),
               *std::max_element(r.ms.begin(), r.ms.end()));
  }
}

long child_peak_kb() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_maxrss;
}

void run_scale(double scale) {
  char tmpl[] = "/tmp/vory-scale-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path data = home / "data" / std::string(vory::platform::kApplicationIdentifier);
  fs::create_directories(data);
  const auto built = Clock::now();
  fill_store(data / vory::core::kStoreFileName, scale);
  fill_days(data, scale);
  fmt::print("scale {:>5} | built in {:.1f} s\n", scale, std::chrono::duration<double>(Clock::now() - built).count());

  vory::desktop::test::EnvOverrides env = vory::desktop::test::unsigned_headless_env(home);
  env["TZ"] = "UTC0";
  {
    // The first start on a store from an older build does its one-time work; it is timed on its own.
    const auto t0 = Clock::now();
    Child child({VORY_EXECUTABLE, "--headless"}, env);
    Driver d(child);
    d.ask("kv_get", {{"key", "ui.onboarded"}}, std::chrono::seconds(600));
    fmt::print("scale {:>5} | first start to first answer {:.0f} ms\n", scale,
               std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // A build that indexes older search rows in the background has finished when it says so in the store.
    vory::core::sql::Database db = vory::core::sql::Database::open(data / vory::core::kStoreFileName);
    for (;;) {
      bool done = true;
      try {
        auto q = db.query("SELECT v FROM search_side WHERE k='below'");
        done = !q.step() || q.int64(0) == 0;
      } catch (const std::exception&) {
        // no such table: an older build, with nothing to wait for
      }
      if (done) break;
      d.ask("kv_get", {{"key", "ui.onboarded"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    fmt::print("scale {:>5} | first start's one-time work done after {:.0f} ms\n", scale,
               std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::vector<Row> rows;
  const char* rounds_text = std::getenv("VORY_BENCH_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 5;
  std::vector<std::int64_t> clip_ids;
  {
    vory::core::sql::Database db = vory::core::sql::Database::open(data / vory::core::kStoreFileName);
    auto q = db.query("SELECT id FROM clip ORDER BY at_ms DESC, id DESC LIMIT 200");
    while (q.step()) clip_ids.push_back(q.int64(0));
  }
  Json ids = Json::array();
  for (std::int64_t id : clip_ids) ids.push_back(id);
  const std::string from = day_text(kEndMs - 30 * kDayMs), to = day_text(kEndMs - kDayMs);
  const std::vector<std::pair<std::string, std::pair<std::string, Json>>> commands = {
      {"search \"meeting\"", {"search", {{"q", "meeting"}}}},
      {"search rare word", {"search", {{"q", "quixotic"}}}},
      {"search prefix", {"search", {{"q", "invo"}}}},
      {"search absent word", {"search", {{"q", "zzyzxq"}}}},
      {"search two characters", {"search", {{"q", "qz"}}}},
      {"clip_origins (200 ids)", {"clip_origins", {{"ids", ids}}}},
      {"clip_copy", {"clip_copy", {{"id", clip_ids.empty() ? 0 : clip_ids[5]}}}},
      {"history_clear_stats", {"history_clear_stats", Json::object()}},
      {"daylog_recent_apps", {"daylog_recent_apps", Json::object()}},
      {"daylog_saved (a month)", {"daylog_saved", {{"from", from}, {"to", to}}}},
      {"daylog_stretches (a month)", {"daylog_stretches", {{"from", from}, {"to", to}}}},
      {"search_activity", {"search_activity", {{"q", "budget"}}}},
      {"dictations", {"dictations", Json::object()}},
      {"activity_feed", {"activity_feed", Json::object()}},
      {"task_evidence", {"task_evidence", Json::object()}},
      {"kv_set", {"kv_set", {{"key", "ui.bench"}, {"value", "1"}}}},
  };
  {
    const auto t0 = Clock::now();
    Child child({VORY_EXECUTABLE, "--headless"}, env);
    Driver d(child);
    d.ask("kv_get", {{"key", "ui.onboarded"}}, std::chrono::seconds(600));
    rows.push_back({"start to first answer", {std::chrono::duration<double, std::milli>(Clock::now() - t0).count()}});
    // VORY_BENCH_ANSWERS=FILE writes each command's first answer, so two builds' answers can be compared;
    // VORY_BENCH_ROUNDS sets how many times each command runs (five by default).
    const char* answers_path = std::getenv("VORY_BENCH_ANSWERS");
    std::ofstream answers;
    if (answers_path != nullptr) answers.open(answers_path, std::ios::app);
    for (const auto& [label, call] : commands) {
      Row row{label, {}};
      for (int i = 0; i < rounds; ++i) {
        const auto t = Clock::now();
        Json answer = d.ask(call.first, call.second, std::chrono::seconds(600));
        row.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (i == 0 && answer.contains("err")) fmt::print("  {} answered: {}\n", label, answer["err"].dump());
        if (i == 0 && answers.is_open()) {
          answer.erase("id");
          answers << "scale " << scale << " | " << label << " | " << answer.dump() << "\n";
        }
      }
      rows.push_back(std::move(row));
    }
    Row del{"clip_delete", {}};
    for (int i = 0; i < rounds && 20 + i < static_cast<int>(clip_ids.size()); ++i) {
      const auto t = Clock::now();
      d.ask("clip_delete", {{"id", clip_ids[20 + i]}}, std::chrono::seconds(600));
      del.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    if (!del.ms.empty()) rows.push_back(std::move(del));
  }
  const long peak_kb = child_peak_kb();
  {
    // A clipboard copy through the program's own writer, with the history kept to its size. The generated
    // history holds far more unpinned clips than the program keeps; with VORY_BENCH_BULK_PRUNE=1 the first
    // copy prunes that backlog as the program meets it (an older build deletes every clip of it at once),
    // then the clips past the history's size are made pinned so that every timed copy prunes one clip.
    std::shared_ptr<vory::core::Store> store = vory::core::Store::open(data / vory::core::kStoreFileName);
    Text text;
    std::int64_t at = kEndMs;
    const auto copy = [&] {
      vory::input::ClipChange change;
      change.text = text.words(12);
      change.kind = vory::input::ClipKind::Text;
      change.at_ms = at += 1000;
      const auto t = Clock::now();
      vory::desktop::input_store_clip(change, *store);
      return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    if (const char* bulk = std::getenv("VORY_BENCH_BULK_PRUNE"); bulk != nullptr && std::string(bulk) == "1") {
      rows.push_back({"clip write, first (backlog prune)", {copy()}});
    }
    {
      auto lock = store->lock();
      lock.db()
          .query(
              "UPDATE clip SET pinned=1 WHERE pinned=0 AND id NOT IN (SELECT id FROM clip WHERE pinned=0 ORDER BY "
              "at_ms DESC, id DESC LIMIT 200)")
          .run();
    }
    Row next{"clip write (text, with prune)", {}};
    for (int i = 0; i < rounds; ++i) next.ms.push_back(copy());
    rows.push_back(std::move(next));
  }
  print_rows(scale, rows);
  fmt::print("scale {:>5} | vory.db {:.1f} MB | peak RSS of the program {:.0f} MB\n", scale,
             static_cast<double>(fs::file_size(data / vory::core::kStoreFileName)) / 1e6,
             static_cast<double>(peak_kb) / 1024.0);
  if (const char* keep = std::getenv("VORY_BENCH_KEEP"); keep != nullptr && std::string(keep) == "1") {
    fmt::print("scale {:>5} | kept in {}\n", scale, home.string());
  } else {
    fs::remove_all(home);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<double> scales;
  for (int i = 1; i < argc; ++i) scales.push_back(std::stod(argv[i]));
  if (scales.empty()) scales = {0.01, 1, 3};
  for (double s : scales) run_scale(s);
  return ::testing::Test::HasFailure() ? 1 : 0;
}
