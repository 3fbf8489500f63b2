#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <thread>
#include <vector>

#include "daylog/views.h"
#include "screenlog/state.h"
#include "screenlog/text_rules.h"
#include "support.h"
#include "vory/base/error.h"
#include "vory/base/utf8.h"

namespace vory::core::screenlog_test {
namespace {

using FilesTest = ScreenlogTest;

TEST_F(FilesTest, EntriesAndBlocksAreWrittenInTheExactEncoding) {
  Entry full = entry(kNine, kNine + 65'000, "Mail", "Inbox \"team\"\t/ünï\x01", 65);
  full.url = "https://example.com/a/b";
  full.linger_s = 0.5;
  full.changes = 3;
  full.source = "ax,ocr";
  full.excerpt = "line one\nline two\\";
  full.items = {{"email", "Ann", "Hello", "Hi there", std::nullopt, std::nullopt},
                {"note", "", "S", "", "https://x.test/n", "yesterday"}};
  EXPECT_EQ(screenlog_entry_json(full),
            R"({"start_ms":1773133200000,"end_ms":1773133265000,"app":"Mail","bundle":"code",)"
            R"("title":"Inbox \"team\"\t/ünï\u0001","url":"https://example.com/a/b","dwell_s":65.0,"linger_s":0.5,)"
            R"("changes":3,"source":"ax,ocr","excerpt":"line one\nline two\\","items":[)"
            R"({"kind":"email","from":"Ann","subject":"Hello","snippet":"Hi there"},)"
            R"({"kind":"note","from":"","subject":"S","snippet":"","url":"https://x.test/n","at":"yesterday"}]})");
  EXPECT_EQ(screenlog_entry_json(entry(-5, 0, "", "", 0.1)),
            R"({"start_ms":-5,"end_ms":0,"app":"","bundle":"code","title":"","dwell_s":0.1,"linger_s":0.0,)"
            R"("changes":0,"source":"","excerpt":""})");

  Block b;
  b.from_ms = 1;
  b.to_ms = 2;
  b.engine = "extractive";
  b.narrative = "Code.";
  b.read = {"\"a\" in Code"};
  b.apps = {{"Code", 1234}};
  b.attention_ms = 1234;
  b.entries = 2;
  EXPECT_EQ(screenlog_block_json(b),
            R"({"from_ms":1,"to_ms":2,"engine":"extractive","narrative":"Code.","read":["\"a\" in Code"],)"
            R"("people":[],"orgs":[],"figures":[],"apps":[{"app":"Code","ms":1234}],"attention_ms":1234,"entries":2})");
  // What is written reads back as it was.
  EXPECT_EQ(screenlog_entry_from_json(screenlog_entry_json(full)), full);
  EXPECT_EQ(screenlog_block_from_json(screenlog_block_json(b)), b);
}

TEST_F(FilesTest, EntryLinesReadStrictlyAtTheTopAndLenientlyInsideItems) {
  const std::string base = R"("start_ms":10,"end_ms":20)";
  struct Row {
    std::string line;
    bool parses;
  };
  const Row rows[] = {
      {"{" + base + "}", true},
      {"  {" + base + R"(,"extra":{"deep":[1,2]}} )", true},
      {"{" + base + R"(,"start_ms":11})", false},  // a repeated key
      {R"({"end_ms":20})", false},
      {R"({"start_ms":1.7e12,"end_ms":20})", false},
      {R"({"start_ms":10.0,"end_ms":20})", false},
      {R"({"start_ms":9223372036854775808,"end_ms":20})", false},
      {"{" + base + R"(,"app":null})", false},
      {"{" + base + R"(,"url":null,"dwell_s":3,"linger_s":1.5})", true},
      {"{" + base + R"(,"changes":4294967295})", true},
      {"{" + base + R"(,"changes":4294967296})", false},
      {"{" + base + R"(,"changes":-1})", false},
      {"{" + base + R"(,"items":"none"})", true},
      {"{" + base + R"(,"items":[1,}})", false},  // the items value must still be JSON
      {"{" + base + "}{}", false},
      {"{" + base + "} x", false},
      {"", false},
      {"# Screen log", false},
      {"[1]", false},
  };
  for (const Row& r : rows) EXPECT_EQ(screenlog_entry_from_json(r.line).has_value(), r.parses) << r.line;

  const std::optional<Entry> e = screenlog_entry_from_json(
      "{" + base +
      R"(,"items":[{"from":"x"},{"kind":"email","subject_or_thread":"T"},)"
      R"({"kind":"note","subject":"a","subject_or_thread":"b"},{"kind":"note","snippet":"one","snippet":"two","at":null},)"
      R"({"kind":"message","from":3},"text"]})");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->items.size(), 2u);
  EXPECT_EQ(e->items[0].subject, "T");
  EXPECT_EQ(e->items[1].snippet, "two");  // inside an item the last value wins
  EXPECT_FALSE(e->items[1].at);
  EXPECT_NE(screenlog_entry_json(*e).find(R"("subject":"T")"), std::string::npos);
}

// The views' reader must take exactly the lines the strict reader takes, and keep the same fields.
void expect_readers_agree(const std::string& line) {
  if (!utf8::is_valid(line)) return;  // both file readers drop such a line before parsing
  const std::optional<Entry> strict = screenlog_entry_from_json(line);
  const std::optional<Entry> view = screenlog_view_entry_from_json(line);
  ASSERT_EQ(strict.has_value(), view.has_value()) << line;
  if (strict) {
    EXPECT_EQ(screenlog_view_fields(*strict), *view) << line;
  }
}

TEST_F(FilesTest, TheViewsReaderAcceptsExactlyTheLinesTheStrictReaderAccepts) {
  const std::string base = R"("start_ms":10,"end_ms":20)";
  const std::string lines[] = {
      "{" + base + "}",
      "\xEF\xBB\xBF{" + base + "}",  // a byte-order mark at the start
      "\xEF\xBB{" + base + "}",
      " \xEF\xBB\xBF{" + base + "}",
      "\t\r {" + base + "} \t",
      "\f{" + base + "}",
      "{" + base + ",}",
      "{," + base + "}",
      "{" + base + ",\"app\"}",
      "{" + base + ",\"app\":}",
      "{" + base + ",app:\"x\"}",
      "{}",
      "{" + base + "}}",
      "{" + base,
      R"("text")",
      "null",
      R"({"start\u005fms":10,"end_ms":20,"app":"\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\"})",
      R"({"start\u005fms":10,"start_ms":10,"end_ms":20})",  // the same key, written two ways
      "{" + base + R"(,"x":1,"x":2})",
      "{" + base + R"(,"x":1,"y":2})",
      "{" + base + R"(,"title":"\ud83d"})",
      "{" + base + R"(,"title":"\ude00\ud83d"})",
      "{" + base + R"(,"title":"\ud83d\u0041"})",
      "{" + base + R"(,"title":"\u00"})",
      "{" + base + R"(,"title":"\uD83D\uDE00\u0000 end"})",
      "{" + base + R"(,"title":"\x"})",
      "{" + base + ",\"title\":\"a\tb\"}",
      "{" + base + ",\"title\":\"a\x7f\xc3\xa9\"}",
      "{" + base + R"(,"title":"unterminated})",
      "{" + base + R"(,"title":"a\"})",
      "{" + base + R"(,"bundle":5})",
      "{" + base + R"(,"excerpt":["x"]})",
      "{" + base + R"(,"excerpt":"kept out","source":"ax","linger_s":2.5,"changes":3})",
      "{" + base + R"(,"source":null})",
      "{" + base + R"(,"url":null})",
      "{" + base + R"(,"url":"https://a.example/"})",
      "{" + base + R"(,"url":7})",
      R"({"start_ms":-0,"end_ms":-9223372036854775808})",
      R"({"start_ms":-9223372036854775809,"end_ms":20})",
      R"({"start_ms":9223372036854775807,"end_ms":20})",
      R"({"start_ms":9223372036854775808,"end_ms":20})",
      R"({"start_ms":1.7e12,"end_ms":20})",
      R"({"start_ms":10.0,"end_ms":20})",
      R"({"start_ms":010,"end_ms":20})",
      R"({"start_ms":+10,"end_ms":20})",
      R"({"start_ms":1 0,"end_ms":20})",
      "{" + base + R"(,"dwell_s":1e400})",
      "{" + base + R"(,"dwell_s":-1e400})",
      "{" + base + R"(,"dwell_s":1e-400})",
      "{" + base + R"(,"dwell_s":18446744073709551615})",
      "{" + base + R"(,"dwell_s":18446744073709551616})",
      "{" + base + R"(,"dwell_s":123456789012345678901234567890})",
      "{" + base + R"(,"dwell_s":-0.0})",
      "{" + base + R"(,"dwell_s":1.})",
      "{" + base + R"(,"dwell_s":.5})",
      "{" + base + R"(,"dwell_s":1e})",
      "{" + base + R"(,"dwell_s":1E+2})",
      "{" + base + R"(,"dwell_s":1e-2})",
      "{" + base + R"(,"dwell_s":-})",
      "{" + base + R"(,"dwell_s":"3"})",
      "{" + base + R"(,"linger_s":true})",
      "{" + base + R"(,"changes":4294967295})",
      "{" + base + R"(,"changes":4294967296})",
      "{" + base + R"(,"changes":-1})",
      "{" + base + R"(,"changes":1.0})",
      "{" + base + R"(,"z":tru})",
      "{" + base + R"(,"z":nulll})",
      "{" + base + R"(,"z":falsey})",
      "{" + base + R"(,"z":[true,false,null,-1.5e3,"s",{},[],{"a":{"b":[[]]}}]})",
      std::string("{") + base + "}" + std::string("\0\0\0\x05", 4),  // bytes after a NUL still count
      std::string("{") + base + "}" + std::string(1, '\0'),
      "{" + base + R"(,"z":[1,]})",
      "{" + base + R"(,"z":{"a":1,}})",
      "{" + base + R"(,"z":{"a" 1}})",
      "{" + base + R"(,"z":{1:2}})",
      "{" + base + R"(,"z":[1 2]})",
      "{" + base + R"(,"z":{"a":1,"a":2}})",  // nested repeats are not the top level's business
      "{" + base + ",\"z\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
      "{" + base + ",\"z\":" + std::string(5000, '[') + std::string(4999, ']') + "}",
      "{" + base + R"(,"items":"none"})",
      "{" + base + R"(,"items":null})",
      "{" + base + R"(,"items":[]})",
      "{" + base + R"(,"items":[1,}})",
      "{" + base + R"(,"items":[1,"x",null,[{"kind":"n"}],{"kind":"note"}]})",
      "{" + base + R"(,"items":[{"kind":"note","subject":"a","subject_or_thread":"b"}]})",
      "{" + base + R"(,"items":[{"kind":"note","subject":5,"subject_or_thread":"b"}]})",
      "{" + base + R"(,"items":[{"kind":"note","subject_or_thread":"b","subject_or_thread":"c"}]})",
      "{" + base + R"(,"items":[{"kind":"note","subject_or_thread":null}]})",
      "{" + base + R"(,"items":[{"kind":"note","subject":null}]})",
      "{" + base + R"(,"items":[{"kind":null}]})",
      "{" + base + R"(,"items":[{"kind":"a","kind":3}]})",
      "{" + base + R"(,"items":[{"kind":3,"kind":"a"}]})",
      "{" + base + R"(,"items":[{"kind":"note","from":"x","from":null}]})",
      "{" + base + R"(,"items":[{"kind":"note","snippet":"one","snippet":"two","at":null}]})",
      "{" + base + R"(,"items":[{"kind":"note","url":"u","url":null,"at":"t"}]})",
      "{" + base + R"(,"items":[{"kind":"note","url":null,"url":"u"}]})",
      "{" + base + R"(,"items":[{"kind":"note","url":{},"at":"t"}]})",
      "{" + base + R"(,"items":[{"kind":"note","at":[1]}]})",
      "{" + base + R"(,"items":[{"kind":"note","extra":{"deep":[1,{"x":2}]},"from":"f"}]})",
      "{" + base + R"(,"items":[{"kind":"note","from":"f",}]})",
      "{" + base + R"(,"items":[{"kind":"note"},]})",
      "{" + base + R"(,"items":[{"kind":"note"}})",
      "{" + base + R"(,"items":[{"kind":"note"}],"items":[]})",
  };
  for (const std::string& line : lines) expect_readers_agree(line);

  // Every cut, dropped, doubled or replaced byte of a full line.
  Entry full = entry(kNine, kNine + 5'000, "Mail");
  full.bundle = "com.apple.mail";
  full.title = "Re: \"Q3\" \\ plan \u00e9";
  full.url = "https://mail.example/#inbox";
  full.dwell_s = 4.25;
  full.linger_s = 1.5;
  full.changes = 2;
  full.source = "ax";
  full.excerpt = "Line one\nline\ttwo \x01";
  full.items = {{"email", "Anna", "Q3 plan", "See the numbers", "https://mail.example/1", "10:42"},
                {"message", "Theo", "", "", std::nullopt, std::nullopt}};
  const std::string good = screenlog_entry_json(full) + R"( )";
  ASSERT_TRUE(screenlog_view_entry_from_json(good));
  const std::string swaps = "\"\\,:{}[]0-.e nt\x01";
  for (std::size_t i = 0; i <= good.size(); ++i) {
    expect_readers_agree(good.substr(0, i));
    if (i == good.size()) break;
    std::string dropped = good;
    dropped.erase(i, 1);
    expect_readers_agree(dropped);
    std::string doubled = good;
    doubled.insert(i, 1, good[i]);
    expect_readers_agree(doubled);
    for (char c : swaps) {
      std::string swapped = good;
      swapped[i] = c;
      expect_readers_agree(swapped);
    }
  }
}

TEST_F(FilesTest, HandEditedFilesYieldTheirCompleteLinesInStartOrder) {
  const std::string a = screenlog_entry_json(entry(kNine + 2, kNine + 3, "A"));
  const std::string b = screenlog_entry_json(entry(kNine + 1, kNine + 2, "B"));
  const std::string c = screenlog_entry_json(entry(kNine + 1, kNine + 4, "C"));
  put(folder() / "2026-03-10.jsonl", "# Screen log\n\n" + a + "\r\n" + b + "\n" + c + "\n" + a.substr(0, 30));
  const std::vector<Entry> got = screenlog_read_items(data(), "2026-03-10");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].app, "B");  // equal starts keep the file order
  EXPECT_EQ(got[1].app, "C");
  EXPECT_EQ(got[2].app, "A");
  EXPECT_TRUE(screenlog_read_items(data(), "2026-03-11").empty());

  Block good;
  good.from_ms = 5;
  good.to_ms = 6;
  good.engine = "extractive";
  good.narrative = "The user opened their notes.";
  std::string bad = screenlog_block_json(good);
  bad.replace(bad.find(R"("figures":[])"), 12, R"("figures":[5])");
  put(folder() / "2026-03-10.narrative.jsonl",
      "# Narrative\n\n" + bad + "\n" + screenlog_block_json(good) + "\n{\"from");
  const std::vector<Block> blocks = screenlog_read_narrative(data(), "2026-03-10");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].narrative, "You opened your notes.");
}

TEST_F(FilesTest, DayTextsThatAreNoDatesAreRefused) {
  for (const char* day : {"2024-6-1", "2024-06-31", "word", "2024-06-011", ""}) {
    try {
      (void)screenlog_items_path(data(), day);
      ADD_FAILURE() << day;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("not a date: ") + day);
    }
    EXPECT_THROW((void)screenlog_narrative_path(data(), day), Error);
    EXPECT_TRUE(screenlog_read_items(data(), day).empty());
    EXPECT_TRUE(screenlog_read_narrative(data(), day).empty());
    EXPECT_THROW(screenlog_forget_day(data(), day, kNine), Error);
  }
  EXPECT_EQ(screenlog_items_path(data(), "2024-02-29"), data() / "screenlog" / "2024-02-29.jsonl");
}

TEST_F(FilesTest, EntriesGoToTheDayTheyStartedAndATornLastLineCostsOnlyItself) {
  const std::int64_t late = kNine + 15 * 60 * kMin - kMin;  // 23:59
  screenlog_append_entry(data(), entry(late, late + 5 * kMin));
  EXPECT_EQ(screenlog_read_items(data(), "2026-03-10").size(), 1u);
  EXPECT_FALSE(fs::exists(folder() / "2026-03-11.jsonl"));

  // A crash cut the last line off; the next append starts on a line of its own.
  const fs::path file = folder() / "2026-03-10.jsonl";
  std::ofstream(file, std::ios::app | std::ios::binary) << R"({"start_ms":17731)";
  screenlog_append_entry(data(), entry(kNine, kNine + kMin, "After"));
  const std::vector<Entry> got = screenlog_read_items(data(), "2026-03-10");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].app, "After");

  // A cut inside a character leaves bytes that are no UTF-8: that line goes, the day's other lines stay,
  // and so do the lines appended after it.
  const std::string cafe = screenlog_entry_json(entry(kNine + 2 * kMin, kNine + 3 * kMin, "Caf\xc3\xa9"));
  std::ofstream(file, std::ios::app | std::ios::binary) << cafe.substr(0, cafe.find("\xa9"));
  screenlog_append_entry(data(), entry(kNine + 4 * kMin, kNine + 5 * kMin, "Later"));
  const std::vector<Entry> kept = screenlog_read_items(data(), "2026-03-10");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1].app, "Later");
  Block b;
  b.from_ms = kNine;
  b.to_ms = kNine + kMin;
  b.engine = "extractive";
  put(folder() / "2026-03-10.narrative.jsonl", "\xff\n" + screenlog_block_json(b) + "\n");
  EXPECT_EQ(screenlog_read_narrative(data(), "2026-03-10").size(), 1u);
}

TEST_F(FilesTest, ForgettingADayKeepsOlderRecordsOfItOut) {
  const std::int64_t t = kNine + 60 * kMin;
  screenlog_append_entry(data(), entry(kNine, kNine + kMin));
  put(folder() / "2026-03-10.narrative.jsonl", "x\n");
  screenlog_forget_day(data(), "2026-03-10", t);
  EXPECT_FALSE(fs::exists(folder() / "2026-03-10.jsonl"));
  EXPECT_FALSE(fs::exists(folder() / "2026-03-10.narrative.jsonl"));

  screenlog_append_entry(data(), entry(t - 1, t + kMin, "Before"));
  EXPECT_FALSE(fs::exists(folder() / "2026-03-10.jsonl"));
  screenlog_append_entry(data(), entry(t, t + kMin, "At"));
  ASSERT_EQ(screenlog_read_items(data(), "2026-03-10").size(), 1u);
  // Another data folder is not affected.
  vory::testing::TempDir other;
  screenlog_append_entry(other.path(), entry(t - 1, t, "Elsewhere"));
  EXPECT_EQ(screenlog_read_items(other.path(), "2026-03-10").size(), 1u);

  Block b;
  b.engine = "extractive";
  ScreenlogFiles& files = screenlog_file_lock();
  for (auto [to, written] : {std::pair{t - 1, false}, std::pair{t, true}}) {
    b.from_ms = kNine;
    b.to_ms = to;
    std::lock_guard lock(files.mutex);
    screenlog_append_block_locked(files, data(), b);
    EXPECT_EQ(fs::exists(folder() / "2026-03-10.narrative.jsonl"), written);
  }
}

TEST_F(FilesTest, ForgettingAllRemovesEveryJsonlFileAndKeepsTheLock) {
  EXPECT_NO_THROW(screenlog_forget_all(data(), kNine));  // no folder: nothing to remove
  for (const char* name : {"2024-06-01.jsonl", "2024-06-01.narrative.jsonl", "x.jsonl", ".capture.lock", "notes.txt"})
    put(folder() / name, "x\n");
  screenlog_forget_all(data(), kNine);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".capture.lock", "notes.txt"}));
  // The clear mark keeps older entries of every day out.
  screenlog_append_entry(data(), entry(kNine - 1, kNine));
  EXPECT_TRUE(screenlog_read_items(data(), "2026-03-10").empty());

  // A folder that is there but cannot be listed is an error, not an empty log.
  vory::testing::TempDir other;
  put(other.path() / "screenlog", "not a folder");
  EXPECT_THROW(screenlog_forget_all(other.path(), kNine), Error);
}

}  // namespace
}  // namespace vory::core::screenlog_test

namespace vory::core::screenlog_test {
namespace {

TEST_F(FilesTest, TheDayLogsDeleteAndClearReachIntoTheScreenLog) {
  for (const char* name : {"2026-03-10.jsonl", "2026-03-10.narrative.jsonl", "2026-03-09.jsonl", ".capture.lock"})
    put(folder() / name, "x\n");
  daylog_delete_day(data(), "2026-03-10", kNine);
  EXPECT_FALSE(fs::exists(folder() / "2026-03-10.jsonl"));
  EXPECT_FALSE(fs::exists(folder() / "2026-03-10.narrative.jsonl"));
  EXPECT_TRUE(fs::exists(folder() / "2026-03-09.jsonl"));

  std::shared_ptr<ScreenLogShared> shared = screenlog_shared_init();
  shared->pending = entry(kNine, kNine + 1);
  daylog_clear_all(data(), kNine + 5);
  EXPECT_FALSE(shared->pending);
  EXPECT_EQ(shared->condensed_until_ms, kNine + 5);
  EXPECT_FALSE(fs::exists(folder() / "2026-03-09.jsonl"));
  EXPECT_TRUE(fs::exists(folder() / ".capture.lock"));
}

// Erasing is about the user's record: one file that cannot go (here a folder with content under a log's
// name, which no one can remove as a file) must not keep the others, and the erase still reports failure.
TEST_F(FilesTest, AFileThatCannotBeRemovedKeepsNoneOfTheOthers) {
  const fs::path days = data() / "daylog";
  const auto stuck = [&](const fs::path& p) { put(p / "inside", "x"); };
  const auto left = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };

  // Whatever order the folder lists them in, every removable file goes.
  for (const char* name : {"0-stuck.jsonl", "m-stuck.jsonl", "z-stuck.jsonl"}) stuck(folder() / name);
  for (const char* name : {"2026-03-09.jsonl", "2026-03-10.jsonl", "2026-03-10.narrative.jsonl"})
    put(folder() / name, "x\n");
  EXPECT_THROW(screenlog_forget_all(data(), kNine), Error);
  EXPECT_EQ(left(folder()), (std::vector<std::string>{"0-stuck.jsonl", "m-stuck.jsonl", "z-stuck.jsonl"}));

  // Clearing the day log: the screen log's failure keeps no day file.
  for (const char* name : {"2026-03-09.md", "2026-03-10.md", "2026-03-10.md.unreadable-42"}) put(days / name, "- a\n");
  put(folder() / "2026-03-09.jsonl", "x\n");
  EXPECT_THROW(daylog_clear_all(data(), kNine + 1), Error);
  EXPECT_TRUE(left(days).empty());
  EXPECT_FALSE(fs::exists(folder() / "2026-03-09.jsonl"));

  // Deleting one day: its screen-log file cannot go, its day file and the copy kept aside still do.
  fs::remove_all(folder());
  stuck(folder() / "2026-03-10.jsonl");
  put(folder() / "2026-03-10.narrative.jsonl", "x\n");
  for (const char* name : {"2026-03-10.md", "2026-03-10.md.unreadable-7"}) put(days / name, "- a\n");
  EXPECT_THROW(daylog_delete_day(data(), "2026-03-10", kNine + 2), Error);
  EXPECT_TRUE(left(days).empty());
  EXPECT_EQ(left(folder()), (std::vector<std::string>{"2026-03-10.jsonl"}));
}

// Collects what was sent, one write at a time, as a pipe would.
class RecordingInput final : public CaptureInput {
 public:
  explicit RecordingInput(std::string& out) : out_(out) {}
  bool write_all(std::string_view text) override {
    // Two halves with a pause between them: a second sender that is not held off shows up in between.
    out_.append(text.substr(0, text.size() / 2));
    std::this_thread::yield();
    out_.append(text.substr(text.size() / 2));
    return true;
  }

 private:
  std::string& out_;
};

TEST(ScreenLogShared, CommandsGoOutWholeOrNotAtAllAndTheStateIsMadeOnce) {
  ScreenLogShared shared;
  EXPECT_FALSE(screenlog_send_command(shared, {{"cmd", "quit"}}));  // no input yet

  std::string sent;
  shared.set_input(std::make_unique<RecordingInput>(sent));
  constexpr int kEach = 500;
  {
    std::vector<std::jthread> senders;
    for (const char* who : {"a", "b"})
      senders.emplace_back([&shared, who] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(screenlog_send_command(shared, {{"cmd", "condense"}, {"id", who}}));
      });
  }
  std::istringstream lines(sent);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n)
    ASSERT_TRUE(line == R"({"cmd":"condense","id":"a"})" || line == R"({"cmd":"condense","id":"b"})") << line;
  EXPECT_EQ(n, 2 * kEach);
  shared.set_input(nullptr);
  EXPECT_FALSE(screenlog_send_command(shared, {{"cmd", "quit"}}));

  std::vector<std::shared_ptr<ScreenLogShared>> made(8);
  {
    std::vector<std::jthread> threads;
    for (auto& m : made) threads.emplace_back([&m] { m = screenlog_shared_init(); });
  }
  for (const auto& m : made) EXPECT_EQ(m, made.front());
  EXPECT_EQ(screenlog_shared_if_created(), made.front());
}

}  // namespace
}  // namespace vory::core::screenlog_test
