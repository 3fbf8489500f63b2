#include "store/history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "clips/clip_image.h"
#include "vory/base/error.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using vory::testing::TempDir;

std::string hash_of(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

ClipImage image(int n) {
  const std::string h = hash_of(n);
  return {h + ".png", h + ".t.png", h, 640, 480};
}

void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { clips_set_folder(clips); }
  void TearDown() override { clips_set_folder(std::nullopt); }

  TempDir dir;
  std::filesystem::path clips = dir.make_dir("clips");
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");

  std::int64_t count(const char* sql) {
    auto lock = store->lock();
    auto q = lock.db().query(sql);
    EXPECT_TRUE(q.step());
    return q.int64(0);
  }
  void exec(const std::string& sql) {
    auto lock = store->lock();
    lock.db().exec(sql);
  }
  void add_text_clip(std::int64_t at_ms, int pinned = 0) {
    exec("INSERT INTO clip(text,kind,pinned,at_ms) VALUES('t','text'," + std::to_string(pinned) + "," +
         std::to_string(at_ms) + ")");
  }
};

TEST_F(HistoryTest, SameImageTwiceInARowIsOneClipMovedToTheFront) {
  const std::int64_t first = clips_add(*store, image(1), std::string("Figma"), std::string("com.figma"), 100);
  const std::int64_t again = clips_add(*store, image(1), std::nullopt, std::nullopt, 200);
  EXPECT_EQ(first, again);
  const auto rows = clips_list(*store, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at_ms, 200);
  EXPECT_EQ(rows[0].text, "Image 640\u00D7480");
  EXPECT_EQ(rows[0].kind, "image");
  EXPECT_EQ(rows[0].app, "Figma");
  EXPECT_EQ(rows[0].width, 640);
  EXPECT_EQ(rows[0].height, 480);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_fts WHERE source='clip' AND title='Figma'"), 1);
}

TEST_F(HistoryTest, ImageAfterATextClipIsANewClip) {
  const std::int64_t a = clips_add(*store, image(1), std::nullopt, std::nullopt, 100);
  add_text_clip(150);
  const std::int64_t b = clips_add(*store, image(1), std::nullopt, std::nullopt, 200);
  EXPECT_NE(a, b);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip WHERE kind='image'"), 2);
  // Without an app the search title is "Clipboard".
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_fts WHERE source='clip' AND title='Clipboard'"), 2);
  EXPECT_EQ(clips_get_image(*store, b), std::make_pair(image(1).image, image(1).thumb));
  EXPECT_EQ(clips_get_image(*store, 9999), std::nullopt);
}

TEST_F(HistoryTest, PruningKeeps200UnpinnedAndEveryPinnedClip) {
  for (int i = 0; i < 5; ++i) add_text_clip(1, /*pinned=*/1);
  // Image 0 is the oldest; its files and those of image 1 are in the folder.
  for (int i = 0; i < 200; ++i) clips_add(*store, image(i), std::nullopt, std::nullopt, 1000 + i);
  for (int i : {0, 1}) {
    touch(clips / image(i).image);
    touch(clips / image(i).thumb);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip"), 205);

  clips_add(*store, image(500), std::nullopt, std::nullopt, 5000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip WHERE pinned=0"), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip WHERE pinned=1"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip_meta WHERE clip_id NOT IN (SELECT id FROM clip)"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip_meta"), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_fts WHERE source='clip'"), 200);
  EXPECT_FALSE(std::filesystem::exists(clips / image(0).image));
  EXPECT_FALSE(std::filesystem::exists(clips / image(0).thumb));
  EXPECT_TRUE(std::filesystem::exists(clips / image(1).image));  // still named by a clip
  EXPECT_TRUE(std::filesystem::exists(clips / image(1).thumb));
}

TEST_F(HistoryTest, PruningTakesTheSmallerIdFirstOnEqualTimes) {
  for (int i = 0; i < 201; ++i) add_text_clip(7);
  {
    auto lock = store->lock();
    clips_prune(lock);
  }
  EXPECT_EQ(count("SELECT MIN(id) FROM clip"), 2);
}

TEST_F(HistoryTest, CollectionRemovesUnnamedImagesAndPartFilesNotBeingWritten) {
  const std::int64_t id = clips_add(*store, image(1), std::nullopt, std::nullopt, 1);
  (void)id;
  const char* kept[] = {"notes.txt",
                        "x.png",
                        "0000000000000001.png",
                        "0000000000000001.t.png",
                        "busy.part",
                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.png" /* 65 digits */};
  // A ".part" just left by a killed run goes at once; so does one dated in the future.
  const char* removed[] = {"0a1b.png", "0A1B.t.png", "0a1b.part", "0a1b.t.part", "later.part"};
  for (const char* n : kept) touch(clips / n);
  for (const char* n : removed) touch(clips / n);
  std::filesystem::last_write_time(clips / "later.part",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  {
    const ClipPartWrite writing(clips / "busy.part");
    auto lock = store->lock();
    clips_gc_image_files(lock);
  }
  for (const char* n : kept) EXPECT_TRUE(std::filesystem::exists(clips / n)) << n;
  for (const char* n : removed) EXPECT_FALSE(std::filesystem::exists(clips / n)) << n;
  // Its write over, an unfinished file is collected like any other.
  {
    auto lock = store->lock();
    clips_gc_image_files(lock);
  }
  EXPECT_FALSE(std::filesystem::exists(clips / "busy.part"));
}

TEST_F(HistoryTest, CollectionWithoutAKnownFolderOnlyTouchesRows) {
  clips_set_folder(std::nullopt);
  EXPECT_EQ(clips_folder(), std::nullopt);
  exec("INSERT INTO clip_meta(clip_id,image,thumb,hash) VALUES(77,'a.png','a.t.png','a')");
  touch(clips / "0a1b.png");
  {
    auto lock = store->lock();
    clips_gc_image_files(lock);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM clip_meta"), 0);
}

TEST(ClipImageName, Cases) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"0a1b.png", true},
      {"0A1B.t.png", true},
      {"a.t.png", true},
      {"x.png", false},
      {".png", false},
      {".t.png", false},
      {"0a1b.PNG", false},
      {"0a1b.png.part", false},
      {"../0a1b.png", false},
      {"0a/1b.png", false},
      {"0a1b.jpg", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.png", true},  // 64 digits
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(clips_image_name_ok(c.name), c.ok) << c.name;
}

TEST_F(HistoryTest, ListOrderAndTheReadWindow) {
  add_text_clip(10);               // id 1
  add_text_clip(30);               // id 2
  add_text_clip(30);               // id 3
  add_text_clip(5, /*pinned=*/1);  // id 4
  std::vector<std::int64_t> ids;
  for (const ClipRow& r : clips_list(*store, 10)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(clips_list(*store, 2).size(), 2u);
  EXPECT_TRUE(store_read_clip(*store, 4)->pinned);
  EXPECT_EQ(store_read_clip(*store, 99), std::nullopt);
}

TEST_F(HistoryTest, ReadOfAPinnedClipBeyondTheWindowIsAbsent) {
  // 1201 pinned clips; the oldest is the 1201st in list order.
  {
    auto lock = store->lock();
    sql::Transaction tx(lock.db());
    for (int i = 0; i < 1201; ++i) {
      lock.db().query("INSERT INTO clip(text,kind,pinned,at_ms) VALUES('t','text',1,?1)").bind(1, 1000 + i).run();
    }
    tx.commit();
  }
  EXPECT_EQ(store_read_clip(*store, 1), std::nullopt);
  EXPECT_TRUE(store_read_clip(*store, 2));
}

TEST_F(HistoryTest, ImageRowWithoutThumbnailIsAnError) {
  exec("INSERT INTO clip_meta(clip_id,image) VALUES(5,'a.png')");
  EXPECT_THROW(clips_get_image(*store, 5), vory::Error);
}

TEST_F(HistoryTest, DictationsListAndClear) {
  exec(
      "INSERT INTO dictation(raw,cleaned,app,route,outcome,total_ms,at_ms) VALUES('um "
      "hi','Hi','Mail','local','pasted',900,10);"
      "INSERT INTO dictation(raw,cleaned,at_ms) VALUES('b','B',20);"
      "INSERT INTO search_fts(source,ref,title,body,at_ms) VALUES('dictation','1','Mail','Hi',10);"
      "INSERT INTO search_fts(source,ref,title,body,at_ms) VALUES('clip','1','x','y',10);");
  const auto rows = store_list_dictations(*store, 100);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].cleaned, "B");
  EXPECT_EQ(rows[1], (DictationRow{1, "um hi", "Hi", "Mail", std::nullopt, "local", "pasted", std::nullopt, 900, 10}));
  EXPECT_EQ(store_list_dictations(*store, 1).size(), 1u);

  store_clear_dictations(*store);
  EXPECT_TRUE(store_list_dictations(*store, 100).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_fts"), 1);  // the clip's row stays
}

TEST_F(HistoryTest, ClearIsAllOrNothing) {
  exec(
      "INSERT INTO dictation(raw,cleaned,at_ms) VALUES('b','B',20);"
      "CREATE TRIGGER no_clear BEFORE DELETE ON dictation BEGIN SELECT RAISE(ABORT, 'locked'); END;");
  EXPECT_THROW(store_clear_dictations(*store), vory::Error);
  EXPECT_EQ(store_list_dictations(*store, 10).size(), 1u);
}

}  // namespace
}  // namespace vory::core
