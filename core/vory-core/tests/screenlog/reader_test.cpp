#include "screenlog/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "screenlog/text_rules.h"
#include "support.h"

namespace vory::core::screenlog_test {
namespace {

using nlohmann::json;

class ReaderTest : public ScreenlogTest {
 protected:
  std::shared_ptr<ScreenLogShared> shared = std::make_shared<ScreenLogShared>();

  void feed(const json& line) { ASSERT_TRUE(screenlog_reader_line(data(), *shared, line.dump())); }
  static json line(std::int64_t start, std::int64_t end, std::string title = "main.cpp") {
    return {{"t", "entry"},     {"start_ms", start}, {"end_ms", end},   {"app", "Code"},
            {"bundle", "code"}, {"title", title},    {"dwell_s", 10.0}, {"source", "title"}};
  }
  std::vector<Entry> stored() const { return screenlog_read_items(data(), "2026-03-10"); }
  std::optional<Entry> pending() {
    std::lock_guard lock(shared->pending_mutex);
    return shared->pending;
  }
};

TEST_F(ReaderTest, NeighbouringStretchesOfOneWindowMergeWithinTheLimits) {
  feed(line(kNine, kNine + kMin));
  feed(line(kNine + 3 * kMin, kNine + 4 * kMin, " MAIN.cpp "));  // 2 min gap, same window
  EXPECT_TRUE(stored().empty());
  feed(line(kNine + 8 * kMin, kNine + 9 * kMin));  // 4 min gap: the first is written now
  ASSERT_EQ(stored().size(), 1u);
  Entry merged = stored()[0];
  EXPECT_EQ(merged.start_ms, kNine);
  EXPECT_EQ(merged.end_ms, kNine + 4 * kMin);
  EXPECT_EQ(merged.dwell_s, 20.0);
  EXPECT_EQ(merged.title, "main.cpp");
  feed(line(kNine + 10 * kMin, kNine + 19 * kMin));  // together more than 10 minutes
  EXPECT_EQ(stored().size(), 2u);
  // The line on disk is the writer's encoding of what was merged.
  EXPECT_EQ(slurp(folder() / "2026-03-10.jsonl").substr(0, screenlog_entry_json(merged).size() + 1),
            screenlog_entry_json(merged) + "\n");

  // Across midnight nothing merges, and the entry stays in the file of the day it started.
  const std::int64_t late = kNine + 15 * 60 * kMin - kMin;
  feed(line(late, late + 30'000));
  feed(line(late + 60'000, late + 90'000));
  EXPECT_EQ(stored().size(), 4u);
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->start_ms, late + 60'000);
}

TEST_F(ReaderTest, EntriesAreCleanedRedactedAndCut) {
  json l = line(kNine, kNine - 5);
  l["title"] = "card 4111 1111 1111 1111\tnow \"x\"";
  l["url"] = "AKIAABCDEFGHIJKLMNOPQR";
  std::string excerpt;
  while (excerpt.size() < 7000) excerpt += "ab ";
  l["excerpt"] = excerpt;
  l["dwell_s"] = -3;
  l["linger_s"] = 4;
  json items = json::array();
  items.push_back({{"kind", " Email"}, {"subject", "Hi"}, {"url", "https://a.test/x?y=1"}, {"at", " "}});
  items.push_back({{"kind", "task"}, {"subject", "dropped"}});
  items.push_back({{"kind", "note"}, {"from", "x"}});
  items.push_back({{"kind", "note"}, {"subject", "s"}, {"url", "https://a.test/" + std::string(190, 'p')}});
  items.push_back({{"kind", "note"}, {"subject", "t"}, {"url", "https://a.test/ok"}});
  l["items"] = items;
  feed(l);
  std::optional<Entry> e = pending();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->end_ms, kNine);
  EXPECT_EQ(e->title, "card [number redacted] now 'x'");
  EXPECT_EQ(e->url, "[key redacted]");
  EXPECT_EQ(e->excerpt.size(), 6000u);
  EXPECT_EQ(e->dwell_s, 0.0);
  EXPECT_EQ(e->linger_s, 0.0);
  ASSERT_EQ(e->items.size(), 3u);
  EXPECT_EQ(e->items[0].kind, "email");
  EXPECT_FALSE(e->items[0].url);
  EXPECT_FALSE(e->items[0].at);
  EXPECT_FALSE(e->items[1].url);
  EXPECT_EQ(e->items[2].url, "https://a.test/ok");
  EXPECT_EQ(screenlog_status_snapshot().last_entry_ms, kNine);

  json many = line(kNine + kMin, kNine + kMin);
  many["items"] = json::array();
  for (int i = 0; i < 41; ++i) many["items"].push_back({{"kind", "note"}, {"subject", std::to_string(i)}});
  feed(many);
  ASSERT_EQ(pending()->items.size(), 40u);
  EXPECT_EQ(pending()->items.front().subject, "1");
}

TEST_F(ReaderTest, RefusedAndUnparsedLinesStoreNothing) {
  {
    std::lock_guard lock(shared->excluded_mutex);
    shared->excluded = {" Slack "};
  }
  json slack = line(kNine, kNine + 1);
  slack["app"] = "slack";
  json secret = line(kNine, kNine + 1, "Docs - INCOGNITO");
  json bracket = line(kNine, kNine + 1, "Page (PRIVATE)");
  json zero = line(0, 5);
  json missing = line(kNine, kNine + 1);
  missing.erase("start_ms");
  json wrong_kind = line(kNine, kNine + 1);
  wrong_kind["t"] = "Entry";
  const std::uint64_t before = screenlog_status_snapshot().entries;
  for (const json& l : {slack, secret, bracket, zero, missing, wrong_kind}) feed(l);
  const std::vector<std::string> texts = {line(kNine, 1).dump() + line(kNine, 1).dump(), "   ",
                                          R"({"t":"entry","start_ms":5,"start_ms":6,"end_ms":7})", "[]"};
  for (const std::string& text : texts) EXPECT_TRUE(screenlog_reader_line(data(), *shared, text));
  EXPECT_FALSE(pending());
  EXPECT_EQ(screenlog_status_snapshot().entries, before);
}

TEST_F(ReaderTest, MergedSourcesExcerptsAndItems) {
  const struct {
    const char *a, *b, *merged;
  } rows[] = {{"title", "ax", "ax"},         {"ax", "ocr", "ax+ocr"}, {"", "title", "title"},
              {"ocr, ax+ocr", "", "ax+ocr"}, {"b,a", " a ,", "a,b"},  {"title,b", "title", "b"}};
  for (const auto& r : rows) {
    Entry p = entry(1, 2);
    p.source = r.a;
    Entry n = entry(2, 3);
    n.source = r.b;
    screenlog_merge_entries(p, n);
    EXPECT_EQ(p.source, r.merged) << r.a << " + " << r.b;
  }

  Entry p = entry(1, 2);
  p.excerpt = "One\r\ntwo";
  Entry n = entry(2, 3);
  n.excerpt = " one \n\nthree\n" + std::string(5990, 'z') + "\nfour";
  n.url = "https://n.test";
  n.changes = 2;
  p.changes = 4'294'967'295u;
  screenlog_merge_entries(p, n);
  EXPECT_EQ(p.excerpt, "One\r\ntwo\nthree");  // the long line would reach 6000 characters: merging stops
  EXPECT_EQ(p.url, "https://n.test");
  EXPECT_EQ(p.changes, 1u);

  std::vector<Item> items = {{"message", "Ann", "chat", "hello there", {}, {}}, {"email", "Bo", "Re", "x", {}, {}}};
  screenlog_merge_items(items, {{"Message ", "ann", "CHAT", "HELLO THERE", {}, {}},
                                {"message", "Ann", "chat", "another", {}, {}},
                                {"email", "bo", "re", "y", {}, {}}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].snippet, "HELLO THERE");  // same key: replaced in place
  EXPECT_EQ(items[1].snippet, "y");
  EXPECT_EQ(items[2].snippet, "another");
}

TEST_F(ReaderTest, GreetingsStatsAndRepliesReachTheirReaders) {
  auto rx = screenlog_status_channel().subscribe();
  feed({{"t", "hello"}, {"ax", true}, {"screen", 1}, {"model", "available"}});
  EXPECT_TRUE(shared->hello_seen.load());
  EXPECT_TRUE(shared->on_device_ready.load());
  EXPECT_TRUE(capture_layer_live().load());
  std::optional<BroadcastResult<ScreenLogStatus>> got = rx.try_recv();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(got->value->state, "running");
  EXPECT_TRUE(got->value->ax);
  EXPECT_FALSE(got->value->screen);
  feed({{"t", "hello"}, {"ax", true}, {"model", "available"}});
  feed({{"t", "stats"}, {"cpu", 3}, {"rss_mb", 41.5}});
  EXPECT_FALSE(rx.try_recv());  // nothing visible changed
  EXPECT_EQ(screenlog_status_snapshot().cpu, 3.0);
  EXPECT_EQ(screenlog_status_snapshot().rss_mb, 41.5);
  capture_layer_live().store(false);

  auto [tx, reply_rx] = unbounded_channel<CondenseReply>();
  {
    std::lock_guard lock(shared->waiters_mutex);
    shared->condense_waiters.emplace("id-1", std::move(tx));
  }
  feed({{"t", "condensed"}, {"id", "nobody"}, {"ok", true}});
  feed({{"t", "condensed"}, {"id", "id-1"}, {"ok", true}, {"narrative", "N"}, {"people", {"Ann", 3}}});
  feed({{"t", "condensed"}, {"id", "id-1"}, {"ok", false}});
  std::optional<CondenseReply> r = reply_rx.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->narrative, "N");
  EXPECT_EQ(r->people, std::vector<std::string>{"Ann"});
  EXPECT_FALSE(reply_rx.try_recv());
  EXPECT_TRUE(shared->condense_waiters.empty());
  EXPECT_FALSE(screenlog_reader_line(data(), *shared, R"({"t":"bye"})"));
}

TEST_F(ReaderTest, ThePipeReaderSkipsHugeLinesAndStopsOnlyWhereItMust) {
  const auto run = [&](const std::string& input) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&, w = fds[1]] {
      platform::Fd out(w);
      out.write_all(input);
    });
    screenlog_reader(data(), shared, platform::Fd(fds[0]));
    writer.join();
  };
  const std::string huge = R"({"t":"entry","start_ms":1,"excerpt":")" + std::string(kCaptureLineLimit, 'x') + "\"}";
  run(huge + "\n" + line(kNine, kNine + 1).dump() + "\r\n" + line(kNine + 9 * kMin, kNine + 9 * kMin).dump());
  ASSERT_TRUE(pending());  // the last line needed no line feed
  EXPECT_EQ(pending()->start_ms, kNine + 9 * kMin);
  EXPECT_EQ(stored().size(), 1u);

  run("{\"t\":\"bye\"}\n" + line(kNine + 20 * kMin, kNine + 20 * kMin).dump() + "\n");
  EXPECT_EQ(pending()->start_ms, kNine + 9 * kMin);
  run("\xff\xfe\n" + line(kNine + 21 * kMin, kNine + 21 * kMin).dump() + "\n");
  EXPECT_EQ(pending()->start_ms, kNine + 9 * kMin);
}

}  // namespace
}  // namespace vory::core::screenlog_test
