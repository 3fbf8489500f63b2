#include "settings/prefs.h"

#include <gtest/gtest.h>

#include "store/store.h"
#include "vory/base/error.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

std::optional<Prefs> read(std::string_view text) {
  try {
    return prefs_from_json(text);
  } catch (const vory::Error&) {
    return std::nullopt;
  }
}

TEST(Prefs, DefaultsAreWrittenInDeclarationOrderOnOneLine) {
  EXPECT_EQ(
      prefs_save(prefs_default()),
      R"({"dictation_enabled":true,"dictation_key":"left_ctrl","handsfree_shortcut":"","dictation_cleanup":true,)"
      R"("dictation_language":"en","dictation_engine":"auto","meeting_languages":["en"],"clipboard_history":true,)"
      R"("folders":[],"watch_downloads":false,"ask_sees_screen":true,"ask_shortcut":"Control+Space",)"
      R"("capture_shortcut":"Control+Shift+S","meeting_snapshots":true,"silence_minutes":20,)"
      R"("keep_model_warm":true,"labs":[],"screen_activity":true,"screen_activity_summarise":false,)"
      R"("screen_activity_excluded":[]})");
}

TEST(Prefs, WriteThenReadGivesTheSameRecord) {
  Prefs p;
  p.dictation_enabled = false;
  p.handsfree_shortcut = "Alt+\"H\"\n";
  p.meeting_languages = {"de", "fr"};
  p.folders = {"/home/u/Documents", "/tmp/ü"};
  p.silence_minutes = 4294967295u;
  p.labs = {"x"};
  p.screen_activity_excluded = {"KeePassXC"};
  EXPECT_EQ(prefs_from_json(prefs_save(p)), p);
  EXPECT_EQ(prefs_to_json_value(p).dump(), prefs_save(p));
}

TEST(Prefs, ReaderCases) {
  Prefs five = prefs_default();
  five.silence_minutes = 5;
  Prefs german = prefs_default();
  german.meeting_languages = {"de"};
  Prefs positional = prefs_default();
  positional.dictation_enabled = false;
  positional.dictation_key = "right_alt";

  struct Case {
    const char* name;
    const char* text;
    std::optional<Prefs> expected;
  };
  const Case cases[] = {
      {"empty_object", "{}", prefs_default()},
      {"one_field", R"({"silence_minutes":5})", five},
      {"blank_around", " \t\r\n{\"silence_minutes\":5}\n ", five},
      {"alias", R"({"languages":["de"]})", german},
      {"alias_and_name", R"({"languages":["de"],"meeting_languages":["fr"]})", std::nullopt},
      {"duplicate", R"({"silence_minutes":5,"silence_minutes":6})", std::nullopt},
      {"unknown_nested_skipped", R"({"x":{"a":[1,{"b":null}]},"y":[null],"silence_minutes":5})", five},
      {"unknown_twice_skipped", R"({"x":1,"x":2,"silence_minutes":5})", five},
      {"nested_duplicate_key_skipped", R"({"x":{"silence_minutes":1,"silence_minutes":2},"silence_minutes":5})", five},
      {"null_bool", R"({"dictation_enabled":null})", std::nullopt},
      {"minus_one", R"({"silence_minutes":-1})", std::nullopt},
      {"fraction", R"({"silence_minutes":20.5})", std::nullopt},
      {"integral_float", R"({"silence_minutes":20.0})", std::nullopt},
      {"too_big", R"({"silence_minutes":4294967296})", std::nullopt},
      {"string_number", R"({"silence_minutes":"20"})", std::nullopt},
      {"list_of_numbers", R"({"folders":[1]})", std::nullopt},
      {"text_as_list", R"({"labs":"a"})", std::nullopt},
      {"trailing_text", R"({"silence_minutes":5} x)", std::nullopt},
      {"second_document", R"({} {})", std::nullopt},
      {"malformed", R"({"silence_minutes":)", std::nullopt},
      {"not_an_object", R"("prefs")", std::nullopt},
      {"positional", R"([false,"right_alt"])", positional},
      {"positional_wrong_type", R"([false,3])", std::nullopt},
      {"positional_too_long",
       "[true,\"a\",\"\",true,\"en\",\"auto\",[],true,[],false,true,\"a\",\"b\",true,20,true,[],"
       "true,false,[],1]",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.text), c.expected);
  }
  // An unknown member nested 100,000 deep is skipped like any other, without overflowing the stack; so
  // is a field given twice at that depth.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(read(R"({"silence_minutes":5,"x":)" + deep + "}"), five);
  EXPECT_EQ(read(R"({"silence_minutes":5,"x":)" + deep + R"(,"silence_minutes":6})"), std::nullopt);
  EXPECT_EQ(read(R"({"silence_minutes":)" + deep + "}"), std::nullopt);
}

TEST(Prefs, LoadGivesNothingForMissingOrBadDocumentsAndLeavesThemStored) {
  vory::testing::TempDir dir;
  auto store = Store::open(dir / "vory.db");
  EXPECT_EQ(load_prefs(*store), std::nullopt);

  const std::string bad = R"({"dictation_enabled":null})";
  store_put_kv(*store, "prefs", bad);
  EXPECT_EQ(load_prefs(*store), std::nullopt);
  EXPECT_EQ(store_get_kv(*store, "prefs"), bad);

  store_put_kv(*store, "prefs", R"({"silence_minutes":7})");
  ASSERT_TRUE(load_prefs(*store));
  EXPECT_EQ(load_prefs(*store)->silence_minutes, 7u);
}

}  // namespace
}  // namespace vory::core
