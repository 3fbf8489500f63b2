// The history rows of finished dictations.

#include "dictation/records.h"

#include <gtest/gtest.h>

#include "dictation/controller.h"
#include "store/history.h"
#include "store/store.h"
#include "vory/base/log.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

constexpr std::int64_t kNoon = 1'700'049'600'000;  // a mid-day instant, so the local day is stable

TEST(DictationHistory, StoresRowAndSearchRowAndKeepsSevenDays) {
  vory::testing::TempDir dir;
  auto store = Store::open(dir / "vory.db");
  DictationHistoryRow old{"raw", "old text", std::nullopt, "en", "local", "pasted", 10, 20, kNoon};
  dictation_store_history(*store, old);
  DictationHistoryRow edge = old;
  edge.cleaned = "edge text";
  edge.at_ms = kNoon + 1;
  dictation_store_history(*store, edge);
  DictationHistoryRow now{
      "r", "new text", std::string("gedit"), "en", "cloud", "copied", 1, 2, kNoon + 1 + kDictationRetentionMs};
  dictation_store_history(*store, now);

  const std::vector<DictationRow> rows = store_list_dictations(*store, 10);
  ASSERT_EQ(rows.size(), 2u);  // exactly seven days old stays
  EXPECT_EQ(rows[0].cleaned, "new text");
  EXPECT_EQ(rows[0].app, "gedit");
  EXPECT_EQ(rows[1].cleaned, "edge text");
  auto lock = store->lock();
  auto q = lock.db().query("SELECT ref, title FROM search_fts WHERE source='dictation' ORDER BY at_ms");
  std::vector<std::string> titles;
  while (q.step()) titles.push_back(q.text(1));
  EXPECT_EQ(titles, (std::vector<std::string>{"Dictation", "gedit"}));
}

TEST(DictationHistory, AFailedWriteIsLoggedAndLeavesTheDictationAlone) {
  vory::testing::TempDir dir;
  auto store = Store::open(dir / "vory.db");
  {
    auto lock = store->lock();
    lock.db().query("DROP TABLE dictation").run();
  }
  log::LogCapture logs;
  dictation_store_history(*store, {"raw", "text", std::nullopt, "en", "local", "pasted", 1, 2, kNoon});
  EXPECT_TRUE(logs.contains(log::Level::warn, kDictationLogTarget, "dictation history: storing the row: "));
}

}  // namespace
}  // namespace vory::core
