// Targets: 100,000 transcript rows written through the row operations at 50,000 rows/s or more; opening a
// vory.db of 1,000 sessions, 60,000 segments and 1,000,000 transcript rows, with the schema scripts and
// the recovery of cut-off sessions, in under 200 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "store/sessions.h"
#include "store/store.h"
#include "vory/testing/temp_dir.h"

namespace {

using namespace vory::core;

constexpr int kRows = 100'000;

std::vector<TranscriptLine> make_lines(int n) {
  std::vector<TranscriptLine> lines;
  lines.reserve(n);
  for (int i = 0; i < n; ++i) {
    lines.push_back({"bench-session", i + 1, i % 2 ? "them" : "me",
                     "this is a transcript line of ordinary length, about ten words " + std::to_string(i), i * 1000LL,
                     i * 1000LL + 900});
  }
  return lines;
}

// Writes `rows` lines, `batch` to a transaction (1: each line on its own, as one autocommit statement).
void insert_lines(benchmark::State& state, int rows, std::size_t batch) {
  const std::vector<TranscriptLine> lines = make_lines(rows);
  for (auto _ : state) {
    state.PauseTiming();
    vory::testing::TempDir dir("vory-bench");
    auto store = Store::open(dir / "vory.db");
    state.ResumeTiming();
    for (std::size_t i = 0; i < lines.size(); i += batch) {
      const std::size_t n = std::min(batch, lines.size() - i);
      if (batch == 1) {
        store_put_transcript_line(*store, lines[i]);
      } else {
        store_put_transcript_lines(*store, std::span(lines).subspan(i, n));
      }
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
}

// The 100,000 rows of the target, in transactions of the given size.
void BM_TranscriptInsertBatched(benchmark::State& state) {
  insert_lines(state, kRows, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_TranscriptInsertBatched)
    ->Arg(10)
    ->Arg(20)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// For comparison: one commit per line, each waiting for the disk (fewer rows, as it is slow).
void BM_TranscriptInsertOneByOne(benchmark::State& state) { insert_lines(state, 2000, 1); }
BENCHMARK(BM_TranscriptInsertOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

constexpr int kSessions = 1000;
constexpr int kSegmentsPerSession = 60;
constexpr int kLinesPerSession = 1000;
constexpr int kCutOffSessions = 3;

// Builds the large database once for all iterations.
struct LargeStore {
  vory::testing::TempDir dir{"vory-bench-large"};
  std::filesystem::path path = dir / "vory.db";

  LargeStore() {
    auto store = Store::open(path);
    auto lock = store->lock();
    vory::core::sql::Transaction tx(lock.db());
    lock.db().exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < " +
                   std::to_string(kSessions - 1) +
                   ") INSERT INTO session(id,track_id,title,platform,meeting_url,status,started_at_ms,ended_at_ms,dir) "
                   "SELECT 'session-'||i, 'rec-'||i, 'Meeting '||i, 'Zoom', 'https://zoom.us/j/'||i, "
                   "CASE WHEN i % 7 = 0 THEN 'finalized' ELSE 'ended' END, 1700000000000+i*3600000, "
                   "1700000000000+i*3600000+3000000, '/data/sessions/session-'||i FROM n;");
    lock.db().exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < " +
                   std::to_string(kSessions * kSegmentsPerSession - 1) +
                   ") INSERT INTO segment(session_id,idx,path,sha256,bytes,start_ms,duration_ms,uploaded_at_ms) "
                   "SELECT 'session-'||(i/" +
                   std::to_string(kSegmentsPerSession) + "), i%" + std::to_string(kSegmentsPerSession) +
                   ", '/data/sessions/seg-'||i||'.opus', "
                   "'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', 480000, (i%60)*60000, 60000, "
                   "1700000000000 FROM n;");
    lock.db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < " +
        std::to_string(kSessions * kLinesPerSession - 1) +
        ") INSERT INTO transcript(session_id,seq,channel,text,start_ms,end_ms) "
        "SELECT 'session-'||(i/" +
        std::to_string(kLinesPerSession) + "), i%" + std::to_string(kLinesPerSession) +
        "+1, CASE WHEN i%2 THEN 'them' ELSE 'me' END, "
        "'this is a transcript line of ordinary length, about ten words '||i, (i%1000)*3000, (i%1000)*3000+2500 "
        "FROM n;");
    tx.commit();
  }

  void cut_off_some() {
    auto store = Store::open(path);
    for (int i = 0; i < kCutOffSessions; ++i) {
      store_set_session_status(*store, "session-" + std::to_string(i * 100 + 1), session_status::kRecording,
                               std::nullopt);
    }
  }
};

void BM_OpenLargeStore(benchmark::State& state) {
  static LargeStore large;
  std::size_t recovered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    large.cut_off_some();
    state.ResumeTiming();
    // What the runtime's opening does with the store: open and apply the scripts, then end every session
    // still recording or paused.
    auto store = Store::open(large.path);
    recovered = 0;
    for (const SessionRow& row : store_list_sessions(*store)) {
      if (row.status == session_status::kRecording || row.status == session_status::kPaused) {
        store_set_session_status(*store, row.id, session_status::kEnded, 1800000000000);
        ++recovered;
      }
    }
    benchmark::DoNotOptimize(store);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  if (recovered != kCutOffSessions) state.SkipWithError("recovery did not find the cut-off sessions");
}
BENCHMARK(BM_OpenLargeStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
