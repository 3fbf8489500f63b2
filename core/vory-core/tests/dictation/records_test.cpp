// The dictated-word totals and the history rows of finished dictations.

#include "dictation/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "history.h"
#include "store.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNoon = 1'700'049'600'000;  // a mid-day instant, so the local day is stable

TEST(DictatedWords, AddsPerDayKeepsAYearAndReplacesOnlyInvalidFiles) {
  vory::testing::TempDir dir;
  dictated_words_add(dir.path(), kNoon, 10);
  dictated_words_add(dir.path(), kNoon, 5);
  dictated_words_add(dir.path(), kNoon, 0);
  const std::string day = dictation_local_day(kNoon);
  EXPECT_EQ(read_file(dictated_words_path(dir.path())), "{\"" + day + "\":15}");

  for (int i = 1; i <= 366; ++i) dictated_words_add(dir.path(), kNoon + i * kDay, 1);
  auto days = dictated_words_read(dir.path());
  ASSERT_TRUE(days);
  EXPECT_EQ(days->size(), 366u);
  EXPECT_FALSE(days->contains(day));  // the earliest went

  std::ofstream(dictated_words_path(dir.path())) << "not json";
  dictated_words_add(dir.path(), kNoon, 3);
  EXPECT_EQ(read_file(dictated_words_path(dir.path())), "{\"" + day + "\":3}");
  EXPECT_FALSE(fs::exists(dir / "daylog/.dictated.json.tmp"));
}

TEST(DictatedWords, AFileThatCannotBeReadIsLeftAlone) {
  vory::testing::TempDir dir;
  fs::create_directories(dictated_words_path(dir.path()) / "inside");
  dictated_words_add(dir.path(), kNoon, 2);
  EXPECT_TRUE(fs::is_directory(dictated_words_path(dir.path()) / "inside"));
  fs::remove_all(dictated_words_path(dir.path()));
  if (::geteuid() == 0) return;  // root reads every file whatever its permissions
  dictated_words_add(dir.path(), kNoon, 4);
  const fs::path path = dictated_words_path(dir.path());
  const std::string before = read_file(path);
  fs::permissions(path, fs::perms::none);
  dictated_words_add(dir.path(), kNoon + kDay, 7);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(path), before);
}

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

}  // namespace
}  // namespace vory::core
