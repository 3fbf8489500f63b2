// Opens the runtime on the data folder given as the only argument, leaves a recording in the database
// as a crash would (one session recording, one paused, one finishing, with a segment and a line), says
// "ready" on standard output and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "runtime/runtime.h"
#include "store/sessions.h"
#include "vory/base/runtime.h"

int main(int argc, char** argv) {
  using namespace vory::core;
  if (argc != 2) {
    std::cerr << "usage: vory_runtime_crash_child <data folder>\n";
    return 2;
  }
  vory::AsyncRuntime async;
  RuntimeServices services;
  services.executor = async.executor();
  services.blocking_pool = async.blocking_executor();
  services.credentials = vory::platform::make_memory_credential_store();
  auto open = async.spawn(Runtime::open(argv[1], "0.0.0-test", std::move(services)));
  std::shared_ptr<Runtime> rt = open.join();

  const std::pair<const char*, const char*> rows[] = {
      {"live-1", "recording"}, {"live-2", "paused"}, {"done-1", "finishing"}};
  std::int64_t started = 1'700'000'000'000;
  for (const auto& [id, status] : rows) {
    SessionRow row;
    row.id = id;
    row.title = std::string("Meeting ") + id;
    row.platform = "zoom";
    row.status = status;
    row.started_at_ms = started++;
    row.dir = (std::filesystem::path(argv[1]) / "sessions" / id).string();
    store_put_session(rt->store(), row);
  }
  store_put_segment(rt->store(), "live-1", SegmentInfo{0, "seg-00000.opus", "ab", 10, 0, 60000});
  store_put_transcript_line(rt->store(), TranscriptLine{"live-1", 0, "me", "hello", 0, 900});

  std::cout << "ready" << std::endl;
  for (;;) pause();
}
