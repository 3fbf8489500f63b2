// Targets: transcript ingest stores 50,000 final lines a second; a running recording (timeline pump,
// frame sink with the segment writer, live chunking) costs under 5% of one core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vory/testing/stand_in_backend.h"
#include "net/live.h"
#include "recording/recording.h"
#include "runtime/runtime.h"
#include "store/sessions.h"
#include "account/signin.h"
#include "vory/base/runtime.h"
#include "vory/platform/fake_credential_store.h"
#include "vory/testing/http_server.h"
#include "vory/testing/temp_dir.h"

namespace {

using namespace vory;
using namespace vory::core;
using namespace std::chrono_literals;
namespace th = vory::testing;

// A signed-in runtime with a recording running against a stand-in backend.
struct Recording {
  Recording() {
    server.route("GET", "/api/v1/auth/session",
                 [](const th::HttpRequest&) { return th::HttpResponse::json(200, R"({"data":{"id":"u"}})"); });
    server.route("POST", "/api/v1/meetings/session/start",
                 [](const th::HttpRequest&) { return th::HttpResponse::json(200, R"({"session_id":"bench"})"); });
    server.route("POST", "/api/v1/meetings/live-token",
                 [](const th::HttpRequest&) { return th::HttpResponse::json(503, "{}"); });
    server.route("*", "/api/v1/meetings/*",
                 [](const th::HttpRequest&) { return th::HttpResponse::json(200, R"({"held":[]})"); });
    server.websocket("/stream", [](th::WsConnection& c) {
      while (c.receive()) {}
    });
    vory::core::test::write_stereo_wav(homes.dir() / "tone.wav", 1.0);
    homes.env().set("VORY_AUDIO_FIXTURE", (homes.dir() / "tone.wav").string());
    RuntimeServices services;
    services.executor = async.executor();
    services.blocking_pool = async.blocking_executor();
    services.credentials = std::make_shared<platform::fake::FakeCredentialStore>();
    services.builtin_endpoints =
        EndpointBuiltins{server.base_url(), server.base_url(), server.ws_url() + "/stream", server.base_url()};
    rt = async.spawn(Runtime::open(homes.data_home() / "vory", "bench", std::move(services))).join();
    async.spawn(runtime_sign_in(rt, "tok", std::nullopt)).join();
    StartOutcome out =
        async.spawn(rt->recorder().start_recording(StartRequest{"Bench", std::nullopt, std::nullopt})).join();
    if (!out.ok) throw std::runtime_error(out.error);
  }
  ~Recording() {
    async.spawn(rt->recorder().stop_recording(StopReason::user)).join();
    rt.reset();
    async.shutdown();
    server.stop();
  }
  th::TestHomes homes;
  th::HttpServer server;
  AsyncRuntime async;
  std::shared_ptr<Runtime> rt;
};

// Final lines sent as fast as a producer can, timed until the last one is shown.
void BM_IngestFinalLines(benchmark::State& state) {
  Recording rec;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::int64_t base = 0;
  for (auto _ : state) {
    auto watcher = rec.rt->status_watcher();
    Sender<IngestMessage> in = rec.rt->ingest_sender();
    const std::string last = "last " + std::to_string(base);
    for (std::size_t i = 0; i + 1 < n; ++i) {
      in.send(FinalLine{"an ordinary line of a meeting transcript, some ten words long", i * 1000, i * 1000 + 900,
                        i % 2 ? LiveSource::System : LiveSource::Mic});
    }
    in.send(FinalLine{last, 0, 0, LiveSource::Mic});
    while (true) {
      const RuntimeStatus s = rec.rt->status();
      if (!s.recording.recent.empty() && s.recording.recent.back().text == last) break;
      watcher.changed_blocking_for(100ms);
    }
    base += static_cast<std::int64_t>(n);
  }
  // Every row is stored once the last line is shown: its group's rows were written first.
  {
    auto lock = rec.rt->store().lock();
    auto q = lock.db().query("SELECT COUNT(*) FROM transcript WHERE session_id='bench'");
    q.step();
    state.counters["rows"] = static_cast<double>(q.int64(0));
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IngestFinalLines)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One second of a recording's audio path per iteration: 10 ms capture blocks of 48 kHz stereo into both
// rings, 50 frames taken and levelled, each through the frame sink (Opus encoding into 60 s segment
// files, rows in vory.db, 16 kHz chunks to a live queue). CPU time per iteration over one second is the
// share of a core.
void BM_RecordingAudioPath(benchmark::State& state) {
  th::TempDir dir("vory-bench");
  auto store = Store::open(dir / "vory.db");
  auto slot = std::make_shared<SegmentSlot>();
  slot->writer = segments_open_encoder(dir / "sessions" / "bench", 0);
  auto [tx, rx] = unbounded_channel<IngestMessage>();
  auto [cloud_tx, cloud_rx] = bounded_channel<LiveChunk>(kLiveChunkQueue);
  auto [cloud_tx1, cloud_rx1] = bounded_channel<LiveChunk>(kLiveChunkQueue);
  TimelineFrameSink::Setup setup;
  setup.session_id = "bench";
  setup.segment_writer = slot;
  setup.store = store;
  setup.ingest = tx;
  setup.cloud[0] = cloud_tx;
  setup.cloud[1] = cloud_tx1;
  TimelineFrameSink sink(std::move(setup));
  Timeline timeline;
  std::array<std::vector<float>, 2> frames{std::vector<float>(kTimelineFrame), std::vector<float>(kTimelineFrame)};
  std::vector<float> block(480 * 2);
  double phase = 0;
  for (auto _ : state) {
    for (int tick = 0; tick < 100; ++tick) {
      for (std::size_t i = 0; i < 480; ++i, phase += 2 * M_PI * 440 / 48000) {
        block[2 * i] = block[2 * i + 1] = static_cast<float>(0.3 * std::sin(phase));
      }
      timeline_ring_push(timeline, 0, block, 48000, 2);
      timeline_ring_push(timeline, 1, block, 48000, 2);
      if (tick % 2 == 1) {
        const std::uint64_t pos = timeline_take_frame(timeline, frames);
        sink(pos, frames[0], frames[1]);
      }
    }
    while (cloud_rx.try_recv()) {}
    while (cloud_rx1.try_recv()) {}
  }
  state.counters["core_share_%"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecordingAudioPath)->Unit(benchmark::kMillisecond)->Iterations(300);  // 5 minutes of audio

}  // namespace
