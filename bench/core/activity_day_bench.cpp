// Target: a simulated 8-hour day (200 saved files, 50 sent mails and 8 recorded meetings through the
// task-suggestion pass, against 100 tasks on the stand-in backend) adds under 256 KB to vory.db and asks
// for the task list at most once per 300 s; a pass 14 days later leaves only the last 14 days. Counters:
// rows, db_growth_kb, list_requests, list_request_limit (8 h / 300 s), rows_after_14_days.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "account/signin.h"
#include "vory/testing/stand_in_backend.h"
#include "store/store.h"
#include "task_activity/suggest.h"
#include "task_activity/tasks.h"
#include "vory/base/runtime.h"
#include "vory/platform/fake_credential_store.h"
#include "vory/testing/temp_dir.h"

namespace {

using namespace vory;
using namespace vory::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The pages the database holds, after the write-ahead log is folded in.
std::int64_t db_bytes(Store& store) {
  Store::Lock lock = store.lock();
  lock.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  auto pages = lock.db().query("PRAGMA page_count");
  pages.step();
  const std::int64_t n = pages.int64(0);
  auto size = lock.db().query("PRAGMA page_size");
  size.step();
  return n * size.int64(0);
}

std::int64_t row_count(Store& store) {
  Store::Lock lock = store.lock();
  auto q = lock.db().query("SELECT COUNT(*) FROM task_evidence");
  q.step();
  return q.int64(0);
}

void BM_SimulatedDay(benchmark::State& state) {
  for (auto _ : state) {
    vory::testing::TestHomes homes;
    vory::core::test::StandInBackend backend;
    nlohmann::json tasks = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) {
      tasks.push_back({{"id", fmt::format("t{}", i)},
                       {"status", "open"},
                       {"title", fmt::format("Send invoice {} to Client {}", 7000 + i, i)},
                       {"code", fmt::format("{}", 7000 + i)},
                       {"counterparty", fmt::format("Client{} Foods", i)}});
    }
    backend.set_tasks(tasks);
    ManualClock clock;
    AsyncRuntime async;
    RuntimeServices services;
    services.executor = async.executor();
    services.blocking_pool = async.blocking_executor();
    services.clock = &clock;
    services.credentials = std::make_shared<platform::fake::FakeCredentialStore>();
    services.builtin_endpoints =
        EndpointBuiltins{backend.url(), backend.url(), backend.server.ws_url() + "/stream", backend.url()};
    const fs::path data = homes.data_home() / "vory";
    std::shared_ptr<Runtime> rt = async.spawn(Runtime::open(data, "bench", std::move(services))).join();
    async.spawn(runtime_sign_in(rt, "tok", std::nullopt)).join();
    task_list_cache_clear();
    const std::int64_t before = db_bytes(rt->store());
    const std::size_t lists_before = backend.server.requests_to("/api/v1/tasks/").size();

    // 258 events over 8 hours: about one every 112 s, files, mails and meetings mixed.
    const Duration step = std::chrono::milliseconds(8 * 3'600'000 / 258);
    for (int i = 0; i < 258; ++i) {
      clock.advance(step);
      const int task = i % 100;
      EvidenceSource source;
      if (i % 32 == 31 && i / 32 < 8) {
        source = MeetingEvidence{fmt::format("Invoice {} review", 7000 + task)};
      } else if (i % 5 == 4) {
        source = MailEvidence{fmt::format("Invoice {}", 7000 + task), {"ann@client.test"}, {}};
      } else {
        source = FileEvidence{fmt::format("Invoice_{}_v{}.pdf", 7000 + task, i), "downloads", std::string(3000, 'x')};
      }
      async.spawn(task_suggest_pass(rt, std::move(source))).join();
    }
    const std::int64_t rows = row_count(rt->store());
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["db_growth_kb"] = static_cast<double>(db_bytes(rt->store()) - before) / 1024.0;
    state.counters["list_requests"] =
        static_cast<double>(backend.server.requests_to("/api/v1/tasks/").size() - lists_before);
    state.counters["list_request_limit"] = 8.0 * 3600 / 300 + 1;

    clock.advance(std::chrono::hours(24 * 14));
    async.spawn(task_suggest_pass(rt, MailEvidence{"Invoice 7001", {"x"}, {}})).join();
    state.counters["rows_after_14_days"] = static_cast<double>(row_count(rt->store()));
    rt.reset();
    async.shutdown();
  }
}
BENCHMARK(BM_SimulatedDay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
