#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "store/sessions.h"
#include "vory/base/log.h"

namespace vory::core {
namespace {

using Rows = std::map<std::string, std::vector<std::string>>;  // table -> its rows as text

// Every row of every table, read through a connection of its own.
Rows dump_database(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  Rows rows;
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  for (const std::string& t : tables) {
    const std::string sql = "SELECT * FROM \"" + t + "\"";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << t;
    auto& out = rows[t];
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* v = sqlite3_column_text(st, c);
        row += std::string(sqlite3_column_name(st, c)) + "=" + (v ? reinterpret_cast<const char*>(v) : "NULL") + ";";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

TEST(CrashRecovery, KilledRecordingIsEndedAtNextOpenAndNothingElseChanges) {
  test::RuntimeFixture f;
  ASSERT_NO_FATAL_FAILURE(test::kill_when_ready(VORY_RUNTIME_CRASH_CHILD, {f.data_dir().string()}));

  const Rows before = dump_database(f.data_dir() / "vory.db");
  ASSERT_EQ(before.at("session").size(), 3u);

  log::LogCapture capture;
  auto rt = f.open();
  const std::int64_t opened_at = f.clock.now_ms();
  EXPECT_TRUE(capture.contains(log::Level::warn, "vory_core::runtime",
                               "session live-1 was cut off; ending it and uploading what was saved"));
  EXPECT_TRUE(capture.contains(log::Level::warn, "vory_core::runtime",
                               "session live-2 was cut off; ending it and uploading what was saved"));

  for (const char* id : {"live-1", "live-2"}) {
    auto row = store_get_session(rt->store(), id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "ended");
    EXPECT_EQ(row->ended_at_ms, opened_at);
  }
  EXPECT_EQ(store_get_session(rt->store(), "done-1")->status, "finishing");

  Rows after = dump_database(f.data_dir() / "vory.db");
  // Put the two changes back: then the database must be exactly what the crash left.
  for (std::string& row : after.at("session")) {
    for (const char* id : {"live-1", "live-2"}) {
      if (row.find(std::string("id=") + id + ";") != 0) continue;
      const std::string ended = "status=ended;";
      const std::string was = std::string("status=") + (std::string(id) == "live-1" ? "recording;" : "paused;");
      row.replace(row.find(ended), ended.size(), was);
      const std::string at = "ended_at_ms=" + std::to_string(opened_at) + ";";
      row.replace(row.find(at), at.size(), "ended_at_ms=NULL;");
    }
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace vory::core
