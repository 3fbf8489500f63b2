// The stored dictionary: seeding, reading damaged values, and the checked save.

#include "dictation/dictionary.h"

#include <gtest/gtest.h>

#include <string>

#include "store/store.h"
#include "vory/testing/sqlite_faults.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

class DictionaryTest : public ::testing::Test {
 protected:
  vory::testing::TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");
};

TEST_F(DictionaryTest, AFreshInstallationSeedsTheBuiltInEntries) {
  const std::vector<DictionaryEntry> got = dictionary_load(*store);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got.front(), (DictionaryEntry{"vorri", "Vory"}));
  EXPECT_EQ(store_get_kv(*store, kDictionaryKey).value_or(""), dictionary_stored_form(got));
  EXPECT_EQ(dictionary_stored_form({{"vorri", "Vory"}}), R"([{"from":"vorri","to":"Vory"}])");
}

TEST_F(DictionaryTest, UnreadableStoredValuesReadAsEmptyAndStayUntouched) {
  const char* damaged[] = {
      R"([{"from":"a","from":"b","to":"c"}])",  // repeated member
      R"([{"from":"a","to":"b"}] trailing)",    // text after the value
      R"([{"from":"a"}])",                      // missing member
      R"([["a"]])",                             // short pair
      R"({"from":"a","to":"b"})",               // not a list
  };
  for (const char* text : damaged) {
    store_put_kv(*store, kDictionaryKey, text);
    EXPECT_TRUE(dictionary_load(*store).empty()) << text;
    EXPECT_EQ(store_get_kv(*store, kDictionaryKey).value_or(""), text);
  }
  store_put_kv(*store, kDictionaryKey, R"([["a","b"],{"to":"d","from":"c","note":1}])");
  EXPECT_EQ(dictionary_load(*store), (std::vector<DictionaryEntry>{{"a", "b"}, {"c", "d"}}));
}

TEST_F(DictionaryTest, AFailedReadNeitherReseedsNorTouchesTheUsersList) {
  const std::string mine = dictionary_stored_form({{"kube", "Kubernetes"}});
  store_put_kv(*store, kDictionaryKey, mine);
  {
    vory::testing::RefusedColumnRead refused(store->lock().db().handle(), "kv", "v");
    EXPECT_TRUE(dictionary_load(*store).empty());
  }
  EXPECT_EQ(store_get_kv(*store, kDictionaryKey), mine);
  EXPECT_EQ(dictionary_load(*store), (std::vector<DictionaryEntry>{{"kube", "Kubernetes"}}));
  // A fresh store whose read fails is not seeded either: the key may be there.
  store_delete_kv(*store, kDictionaryKey);
  {
    vory::testing::RefusedColumnRead refused(store->lock().db().handle(), "kv", "v");
    EXPECT_TRUE(dictionary_load(*store).empty());
  }
  EXPECT_EQ(store_get_kv(*store, kDictionaryKey), std::nullopt);
}

TEST_F(DictionaryTest, SaveTrimsDedupesAndChecksLimits) {
  using Saved = std::vector<DictionaryEntry>;
  auto saved = dictionary_save(*store, {{"  Zed ex ", " ZedEx "}, {"zed EX", "other"}, {" ", "x"}});
  ASSERT_TRUE(std::holds_alternative<Saved>(saved));
  EXPECT_EQ(std::get<Saved>(saved), (Saved{{"Zed ex", "ZedEx"}}));
  const std::string before = store_get_kv(*store, kDictionaryKey).value();

  const std::string eighty(80, 'a');
  EXPECT_TRUE(std::holds_alternative<Saved>(dictionary_save(*store, {{eighty, "x"}})));
  auto too_long = dictionary_save(*store, {{"x", eighty + "\u00e9"}});
  EXPECT_EQ(std::get<std::string>(too_long), "Keep each word or phrase under 80 characters.");

  Saved many;
  for (int i = 0; i < 520; ++i) many.push_back({i < 30 ? std::string(" ") : "w" + std::to_string(i), "x"});
  EXPECT_TRUE(std::holds_alternative<Saved>(dictionary_save(*store, many)));  // 490 remain
  for (int i = 0; i < 30; ++i) many[i] = {"v" + std::to_string(i), "x"};
  auto over = dictionary_save(*store, many);
  EXPECT_EQ(std::get<std::string>(over), "The dictionary holds up to 500 entries.");
  (void)before;
}

}  // namespace
}  // namespace vory::core
