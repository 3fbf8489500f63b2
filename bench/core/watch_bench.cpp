// The folder watcher over inotify with its settling loop, on the real clock: 1,000 small text files
// written at once into a watched folder (a quarter of them in subfolders made during the burst). Target:
// the last FileChange within 2.5 s of the last write plus the time the loop spends extracting (measured
// here as the same 1,000 extractions done in a row), each file handed over once. Then the idle cost: the
// process's CPU time over 20 s with the watcher running and nothing changing, target below 0.1% of a
// core.
//
//   build/default/bench/core/vory_watch_bench [rounds]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "search/extract.h"
#include "vory/base/clock.h"
#include "vory/testing/temp_dir.h"
#include "watch/watch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vory::core;
using namespace std::chrono_literals;

double cpu_seconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  for (int round = 0; round < rounds; ++round) {
    vory::testing::TempDir dir("vory-watch-bench");
    const fs::path folder = dir.make_dir("docs");
    std::unique_ptr<FolderWatch> watch = watch_thread_run(
        {WatchedFolder{folder, "chosen"}}, vory::platform::make_fs_watcher, vory::SystemClock::instance());
    std::vector<fs::path> files;
    for (int i = 0; i < 1000; ++i) {
      const fs::path sub = i % 4 == 0 ? folder / ("sub" + std::to_string(i % 40)) : folder;
      files.push_back(sub / ("note-" + std::to_string(i) + ".md"));
    }
    const std::string body(2048, 'x');
    const auto t_first = Clock::now();
    for (std::size_t i = 0; i < files.size(); ++i) {
      fs::create_directories(files[i].parent_path());
      std::ofstream(files[i]) << "note " << i << "\n" << body << "\n";
    }
    const auto t_last_write = Clock::now();

    std::set<fs::path> seen;
    std::size_t changes = 0;
    Clock::time_point t_last_change = t_last_write;
    while (seen.size() < files.size()) {
      std::optional<FileChange> c = watch->changes().recv_blocking_for(10s);
      if (!c) break;
      ++changes;
      seen.insert(c->path);
      t_last_change = Clock::now();
    }
    // Anything arriving late would be a second hand-over.
    while (std::optional<FileChange> c = watch->changes().recv_blocking_for(3s)) ++changes;

    const auto t_extract = Clock::now();
    for (const fs::path& f : files) (void)extract_file_text(f);
    const double extraction = seconds(Clock::now() - t_extract);

    const double latency = seconds(t_last_change - t_last_write);
    std::printf(
        "round %d: burst written in %.3f s; %zu of %zu files handed over, %zu changes in all; last change "
        "%.3f s after the last write; extraction of all %.3f s; target %.3f s: %s\n",
        round, seconds(t_last_write - t_first), seen.size(), files.size(), changes, latency, extraction,
        2.5 + extraction, latency <= 2.5 + extraction && changes == files.size() ? "met" : "MISSED");

    if (round == 0) {
      const double cpu0 = cpu_seconds();
      const auto w0 = Clock::now();
      std::this_thread::sleep_for(20s);
      const double share = (cpu_seconds() - cpu0) / seconds(Clock::now() - w0);
      std::printf("idle: %.4f%% of a core over 20 s (target < 0.1%%)\n", share * 100.0);
    }
  }
  return 0;
}
