// Targets: an activity_feed page of 50 over 100,000 activity items, 100,000 evidence rows and 10,000
// ended sessions within 10 ms and within 1.5 times what the sqlite3 program takes for the same three
// SELECTs on the same file (reported as the counter sqlite3_cli_ms, measured in the same run);
// match_task of a 4 KB file text against 100 tasks within 2 ms, and of 1 MiB of blanks and "PO"/"INV"
// fragments within 200 ms; a resolved-check pass over 10,000 tasked decisions within 50 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/checks.h"
#include "activity/feed.h"
#include "text/pattern.h"
#include "store/store.h"
#include "task_activity/matching.h"
#include "vory/testing/temp_dir.h"

namespace {

using namespace vory::core;
namespace fs = std::filesystem;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'773'014'400'000;  // 2026-03-09 00:00 UTC, a Monday

struct FeedStore {
  vory::testing::TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");
  FeedStore() {
    Store::Lock lock = store->lock();
    auto& db = lock.db();
    db.exec("BEGIN");
    for (std::int64_t i = 0; i < 100'000; ++i) {
      auto q = db.query(
          "INSERT INTO activity_item(id, kind, at_ms, title, source_name, meeting_id, state) "
          "VALUES(?1,'decision',?2,?3,'Weekly sync',?4,'open')");
      // Thirty decisions per meeting, sharing its time.
      q.bind(1, fmt::format("fu:m{}:{}", i / 30, i % 30)).bind(2, kNow - (i / 30) * 60'000);
      q.bind(3, fmt::format("Decision {}", i)).bind(4, fmt::format("m{}", i / 30));
      q.run();
    }
    for (std::int64_t i = 0; i < 100'000; ++i) {
      auto q = db.query(
          "INSERT INTO task_evidence(task_id, task_title, kind, label, detail, at_ms, suggestion) "
          "VALUES(?1,'Task','mail','Invoice','Sent to Ann',?2,'note')");
      q.bind(1, fmt::format("t{}", i % 100)).bind(2, kNow - i * 17'000);
      q.run();
    }
    for (std::int64_t i = 0; i < 10'000; ++i) {
      auto q = db.query(
          "INSERT INTO session(id, title, platform, status, started_at_ms, ended_at_ms, dir) "
          "VALUES(?1,'Sync','Teams','ended',?2,?3,'d')");
      q.bind(1, fmt::format("s{}", i)).bind(2, kNow - i * 3'600'000 - 1'800'000).bind(3, kNow - i * 3'600'000);
      q.run();
    }
    db.exec("COMMIT");
  }
};

FeedStore& feed_store() {
  static FeedStore s;
  return s;
}

// The three SELECTs of one page, run by the sqlite3 program on the same file; the best of five runs.
double sqlite3_cli_ms(const fs::path& db) {
  const std::string sql = fmt::format(
      "SELECT id, kind, at_ms, title, detail, source_name, meeting_id, task_id, ref, origin, state, until_ms, "
      "resolved_ms, carded_ms FROM activity_item WHERE at_ms < {0} ORDER BY at_ms DESC, id DESC LIMIT 50; "
      "SELECT id, task_id, kind, label, detail, at_ms, suggestion, task_title, state, prior_status, resolved_ms "
      "FROM task_evidence WHERE at_ms < {0} ORDER BY at_ms DESC, id DESC LIMIT 50; "
      "SELECT id, title, platform, started_at_ms, ended_at_ms FROM session WHERE ended_at_ms IS NOT NULL AND status "
      "IN ('ended','finalized','abandoned') AND ended_at_ms < {0} ORDER BY ended_at_ms DESC LIMIT 50;",
      INT64_MAX);
  const std::string cmd = fmt::format("sqlite3 '{}' \"{}\" > /dev/null", db.string(), sql);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void BM_ActivityFeedPage(benchmark::State& state) {
  FeedStore& s = feed_store();
  std::size_t items = 0;
  for (auto _ : state) {
    std::vector<ActivityFeedItem> page = activity_feed(*s.store, 50, std::nullopt, kNow);
    items = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["sqlite3_cli_ms"] = sqlite3_cli_ms(s.dir / "vory.db");
}
BENCHMARK(BM_ActivityFeedPage)->Unit(benchmark::kMillisecond);

std::vector<BackendTask> hundred_tasks() {
  std::vector<BackendTask> tasks;
  for (int i = 0; i < 100; ++i) {
    tasks.push_back({{"id", fmt::format("t{}", i)},
                     {"status", "open"},
                     {"title", fmt::format("Send packing list {}", i)},
                     {"description", fmt::format("For order PO {} and the artwork proof", 4'500'000 + i)},
                     {"code", fmt::format("C-{}", 7000 + i)},
                     {"ref", fmt::format("AZ {}", 30'000 + i)},
                     {"counterparty", fmt::format("Client {} GmbH", i)}});
  }
  return tasks;
}

void BM_MatchTask4KB(benchmark::State& state) {
  const std::vector<BackendTask> tasks = hundred_tasks();
  std::string text = "Packing_List Client 42 final.pdf\n";
  std::mt19937 rng(7);
  const char* words[] = {"shipment", "carton", "the", "of", "invoice", "Client", "order", "INV-2024/117", "weight"};
  while (text.size() < 4096) {
    text += words[rng() % 9];
    text += ' ';
  }
  text.resize(4096);
  for (auto _ : state) benchmark::DoNotOptimize(match_task(text, tasks));
}
BENCHMARK(BM_MatchTask4KB)->Unit(benchmark::kMillisecond);

void BM_MatchTaskHostile1MiB(benchmark::State& state) {
  const std::vector<BackendTask> tasks = hundred_tasks();
  std::string text;
  std::mt19937 rng(3);
  const char* bits[] = {"PO", "INV", " ", "  ", "\t", "P.O.", "inv", "PO#", "INV-"};
  while (text.size() < (1u << 20)) text += bits[rng() % 9];
  for (auto _ : state) benchmark::DoNotOptimize(match_task(text, tasks));
  state.counters["match_limit"] = kPatternMatchLimit;
  state.counters["depth_limit"] = kPatternDepthLimit;
}
BENCHMARK(BM_MatchTaskHostile1MiB)->Unit(benchmark::kMillisecond);

void BM_ChecksPass10kDecisions(benchmark::State& state) {
  vory::testing::TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");
  {
    Store::Lock lock = store->lock();
    lock.db().exec("BEGIN");
    for (std::int64_t i = 0; i < 10'000; ++i) {
      auto q = lock.db().query(
          "INSERT INTO activity_item(id, kind, at_ms, title, source_name, meeting_id, state, task_id, resolved_ms) "
          "VALUES(?1,'decision',1,'Decide','Sync','m','tasked',?2,?3)");
      q.bind(1, fmt::format("fu:m:{}", i)).bind(2, fmt::format("t{}", i)).bind(3, kNow - (i % 3) * kDay);
      q.run();
    }
    lock.db().exec("COMMIT");
  }
  // Every task still open: each decision is weighed and becomes a candidate; three become checks.
  TaskIdSet ids;
  for (int i = 0; i < 10'000; ++i) ids.insert(fmt::format("t{}", i));
  for (auto _ : state) benchmark::DoNotOptimize(activity_checks_pass(*store, kNow, false, ids, 3600));
}
BENCHMARK(BM_ChecksPass10kDecisions)->Unit(benchmark::kMillisecond);

}  // namespace
