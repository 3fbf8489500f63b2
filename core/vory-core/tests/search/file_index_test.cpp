#include "search/file_index.h"

#include <gtest/gtest.h>

#include <fstream>

#include "search/search.h"
#include "vory/platform/fake_known_folders.h"
#include "vory/testing/temp_dir.h"
#include "watch/folders.h"

namespace vory::core {
namespace {

using vory::testing::TempDir;

void write(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class FileIndexTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path folder = dir.make_dir("docs");
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");

  struct Row {
    std::string name, folder;
    std::optional<std::int64_t> size, mtime;
    std::int64_t indexed;
  };
  std::optional<Row> row(const std::filesystem::path& p) {
    auto lock = store->lock();
    auto q = lock.db().query("SELECT name, folder, size, mtime_ms, indexed_ms FROM file_index WHERE path=?1");
    q.bind(1, p.string());
    if (!q.step()) return std::nullopt;
    return Row{q.text(0), q.text(1), q.opt_int64(2), q.opt_int64(3), q.int64(4)};
  }
  std::int64_t count(const std::string& sql) {
    auto lock = store->lock();
    auto q = lock.db().query(sql);
    EXPECT_TRUE(q.step());
    return q.int64(0);
  }
};

TEST_F(FileIndexTest, PutTwiceKeepsOneRowAndTheFirstFolder) {
  const auto p = folder / "notes.md";
  write(p, "first");
  file_index_put(*store, p, "chosen", std::string("first text"), 1000);
  write(p, "second version");
  file_index_put(*store, p, "downloads", std::string("second text"), 2000);
  std::optional<Row> r = row(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "notes.md");
  EXPECT_EQ(r->folder, "chosen");
  EXPECT_EQ(r->size, 14);
  EXPECT_EQ(r->indexed, 2000);
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE source='file'"), 1);
  std::vector<SearchHit> hits = search_query(*store, "second text");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].ref, p.string());
  EXPECT_EQ(hits[0].at_ms, *r->mtime);
}

TEST_F(FileIndexTest, NoTextNoMetadataAndOldTimes) {
  const auto p = folder / "old.txt";
  write(p, "x");
  // 1969-06-01, before the Unix epoch.
  std::filesystem::last_write_time(
      p, std::filesystem::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(-18'000'000)));
  file_index_put(*store, p, "chosen", std::nullopt, 5000);
  EXPECT_EQ(row(p)->mtime, std::nullopt);
  std::vector<SearchHit> hits = search_query(*store, "old.txt");  // found by its name
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].at_ms, 5000);
  EXPECT_EQ(hits[0].body, "");

  const auto gone = folder / "gone.txt";
  file_index_put(*store, gone, "chosen", std::nullopt, 6000);
  EXPECT_EQ(row(gone)->size, std::nullopt);
  EXPECT_FALSE(file_index_unchanged(*store, gone, 0, std::nullopt));  // NULL size never matches

  file_index_put(*store, "/", "chosen", std::nullopt, 7000);
  EXPECT_EQ(row("/")->name, "");
}

TEST_F(FileIndexTest, Unchanged) {
  const auto p = folder / "a.txt";
  write(p, "abc");
  EXPECT_FALSE(file_index_unchanged(*store, p, 3, std::nullopt));
  file_index_put(*store, p, "chosen", std::nullopt, 1);
  const std::optional<Row> r = row(p);
  EXPECT_TRUE(file_index_unchanged(*store, p, 3, r->mtime));
  EXPECT_FALSE(file_index_unchanged(*store, p, 4, r->mtime));
  EXPECT_FALSE(file_index_unchanged(*store, p, 3, *r->mtime + 1));
  EXPECT_FALSE(file_index_unchanged(*store, p, 3, std::nullopt));
}

TEST_F(FileIndexTest, PruneForgetsDeletedFilesAndRemovedFolders) {
  const std::filesystem::path other = dir.make_dir("other");
  const std::filesystem::path sibling = dir.make_dir("docs2");
  for (const auto& p : {folder / "keep.txt", folder / "deleted.txt", other / "elsewhere.txt", sibling / "s.txt"}) {
    write(p, "budget");
    file_index_put(*store, p, "chosen", std::string("budget"), 1);
  }
  std::filesystem::create_directory(folder / "now_a_dir.txt");
  file_index_put(*store, folder / "now_a_dir.txt", "chosen", std::nullopt, 1);
  std::filesystem::remove(folder / "deleted.txt");
  const std::vector<WatchedFolder> list = {{folder, "chosen"}};
  EXPECT_EQ(file_index_prune(*store, list), 4u);
  EXPECT_TRUE(row(folder / "keep.txt"));
  EXPECT_EQ(count("SELECT count(*) FROM file_index"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE source='file'"), 1);
  EXPECT_EQ(file_index_prune(*store, std::vector<WatchedFolder>{}), 1u);
  EXPECT_TRUE(search_query(*store, "budget").empty());
}

TEST_F(FileIndexTest, PruneAsksForTheFolderListOnlyAfterReadingTheRows) {
  // Asked first, a list without a folder just added would judge that folder's freshly indexed files
  // uncovered. A row written while the list is asked for is therefore one the prune has not read.
  const std::filesystem::path added = dir.make_dir("added");
  write(added / "late.txt", "budget");
  EXPECT_EQ(file_index_prune(*store,
                             [&] {
                               file_index_put(*store, added / "late.txt", "added", std::string("budget"), 1);
                               return std::vector<WatchedFolder>{};
                             }),
            0u);
  EXPECT_TRUE(row(added / "late.txt"));
}

TEST(FileNameSkipped, Names) {
  for (const char* name : {"~$Budget.xlsx", ".DS_Store", "Setup.CRDOWNLOAD", "video.mp4.part", "big.iso.partial",
                           "x.download", "cache.TMP", "paper.pdf.icloud", "", ".", ".."}) {
    EXPECT_TRUE(file_name_skipped(std::filesystem::path("/d") / name)) << name;
  }
  for (const char* name : {"a", "Notes.tmp.txt", "partial.txt", "~budget.xlsx", "ÉTÉ.TXT"}) {
    EXPECT_FALSE(file_name_skipped(std::filesystem::path("/d") / name)) << name;
  }
}

TEST(PathWithin, ComponentWise) {
  EXPECT_TRUE(path_within("/data", "/data/a.txt"));
  EXPECT_TRUE(path_within("/data/", "/data/a/b.txt"));
  EXPECT_TRUE(path_within("/data", "/data"));
  EXPECT_FALSE(path_within("/data", "/database/a.txt"));
  EXPECT_FALSE(path_within("/data/sub", "/data"));
}

TEST(WatchedFolders, DerivedFromPrefs) {
  TempDir dir;
  const auto a = dir.make_dir("a");
  const auto file = dir / "file.txt";
  write(file, "x");
  platform::fake::FakeKnownFolders known(dir.path());
  Prefs prefs;
  prefs.folders = {a.string(), (dir / "missing").string(), file.string(), a.string()};
  std::vector<WatchedFolder> list = watched_folders_from(prefs, known);
  ASSERT_EQ(list.size(), 2u);  // duplicates kept, missing and non-directories left out
  EXPECT_EQ(list[0].label, "chosen");
  prefs.watch_downloads = true;
  list = watched_folders_from(prefs, known);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].label, "downloads");
  EXPECT_EQ(list[0].path, known.downloads());
  EXPECT_FALSE(same_folder_list(list, watched_folders_from(Prefs{}, known)));
  EXPECT_TRUE(same_folder_list(list, watched_folders_from(prefs, known)));
}

}  // namespace
}  // namespace vory::core
