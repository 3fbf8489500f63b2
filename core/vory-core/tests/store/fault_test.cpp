// Every multi-row change runs with the file layer failing its N-th write, for every N the change reaches:
// afterwards the change is either fully there or not there at all, and a failure is reported.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/history.h"
#include "store/sessions.h"
#include "store/store.h"
#include "vory/base/error.h"
#include "vory/testing/faulty_vfs.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using vory::testing::FaultyVfs;

class FaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FaultyVfs::install(); }
  static void TearDownTestSuite() { FaultyVfs::uninstall(); }

  // Runs `change` on a store prepared by `prepare`, failing from write N on, for N = 1, 2, ... until a
  // run succeeds. After each run the store is reopened without faults and `state` read: it must equal
  // the state before (the change failed) or the state after a clean run (the change succeeded).
  void every_write_fails_in_turn(const std::function<void(Store&)>& prepare, const std::function<void(Store&)>& change,
                                 const std::function<std::string(Store&)>& state) {
    // The prepared database, copied for every run (closing the store folds its log into the file).
    vory::testing::TempDir template_dir;
    const std::filesystem::path prepared = template_dir / "vory.db";
    {
      auto store = Store::open(prepared);
      prepare(*store);
    }
    std::string before, after;
    {
      vory::testing::TempDir d;
      std::filesystem::copy_file(prepared, d / "vory.db");
      auto store = Store::open(d / "vory.db");
      before = state(*store);
      change(*store);
      after = state(*store);
    }
    ASSERT_NE(before, after);
    for (long n = 1; n < 500; ++n) {
      SCOPED_TRACE("failing from write " + std::to_string(n));
      vory::testing::TempDir d;
      std::filesystem::copy_file(prepared, d / "vory.db");
      bool failed = false;
      {
        auto store = Store::open(d / "vory.db");
        FaultyVfs::calls = 0;
        FaultyVfs::fail_from = n;
        try {
          change(*store);
        } catch (const vory::Error&) {
          failed = true;
        }
        FaultyVfs::fail_from = 0;
      }
      auto reopened = Store::open(d / "vory.db");
      const std::string now = state(*reopened);
      if (failed) {
        EXPECT_EQ(now, before);
      } else {
        EXPECT_EQ(now, after);
        return;  // this N is past the change's last write
      }
    }
    FAIL() << "the change never succeeded";
  }
};

std::string dump(Store& store, const char* sql) {
  auto lock = store.lock();
  auto q = lock.db().query(sql);
  std::string out;
  while (q.step()) {
    out += q.is_null(0) ? "NULL" : std::to_string(q.int64(0));
    out += ';';
  }
  return out;
}

TEST_F(FaultTest, TranscriptBatch) {
  std::vector<TranscriptLine> lines;
  for (int i = 1; i <= 300; ++i) lines.push_back({"s", i, "me", std::string(200, 'x'), i * 10, i * 10 + 5});
  every_write_fails_in_turn([](Store&) {}, [&](Store& s) { store_put_transcript_lines(s, lines); },
                            [](Store& s) { return dump(s, "SELECT COUNT(*) FROM transcript"); });
}

TEST_F(FaultTest, ImageClipWithPruning) {
  auto prepare = [](Store& s) {
    for (int i = 0; i < 200; ++i) {
      const std::string h = std::to_string(1000 + i);
      clips_add(s, {h + ".png", h + ".t.png", h, 10, 10}, std::nullopt, std::nullopt, i);
    }
  };
  every_write_fails_in_turn(
      prepare,
      [](Store& s) {
        clips_add(s, {"ff.png", "ff.t.png", "ff", 1, 1}, std::nullopt, std::nullopt, 999);
      },
      [](Store& s) {
        return dump(s, "SELECT COUNT(*) FROM clip") + dump(s, "SELECT MIN(id) FROM clip") +
               dump(s, "SELECT COUNT(*) FROM clip_meta") + dump(s, "SELECT COUNT(*) FROM search_fts");
      });
}

TEST_F(FaultTest, ClearDictations) {
  auto prepare = [](Store& s) {
    auto lock = s.lock();
    lock.db().exec(
        "INSERT INTO dictation(raw,cleaned,at_ms) VALUES('a','A',1),('b','B',2);"
        "INSERT INTO search_fts(source,ref,title,body,at_ms) "
        "VALUES('dictation','1','t','A',1),('dictation','2','t','B',2);");
  };
  every_write_fails_in_turn(
      prepare, [](Store& s) { store_clear_dictations(s); },
      [](Store& s) { return dump(s, "SELECT COUNT(*) FROM dictation") + dump(s, "SELECT COUNT(*) FROM search_fts"); });
}

}  // namespace
}  // namespace vory::core
