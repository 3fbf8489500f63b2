// How many of the processors this process may run on other programs leave free, measured from the kernel's
// idle counters, so a graph's workers are not more than the free processors: every node ends at a barrier
// of all of them, and one worker that shares its processor with another program holds each node up.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace transcribe {

// One processor's line of /proc/stat: its number and its idle time (idle plus waiting for I/O) in clock ticks.
struct CpuIdle {
  int32_t cpu = 0;
  uint64_t idle_ticks = 0;
};

// The per-processor lines of /proc/stat-shaped text, in their order. False when the text ends before the
// line after them (a short read): the processors past the cut would look offline.
bool parse_cpu_idle(std::string_view text, std::vector<CpuIdle>& out);

// One look at the processors.
struct CpuSample {
  int64_t at_us = 0;   // steady clock
  int64_t own_us = 0;  // this process's CPU time, every thread
  int64_t tick_us = 10000;
  std::vector<CpuIdle> idle;     // online processors (only those with a line), any order
  std::vector<int32_t> allowed;  // the processors this process may run on
};

// The processors free for this process over the window from a to b: the idle time of those it may run on
// (at b) plus its own CPU time, over the window's length; at most the processors it may run on, at least 0.
// A processor missing from a (it came online) or whose counter went back is counted free, as it is without
// a measure.
double free_cpus_between(const CpuSample& a, const CpuSample& b);

// The thread count for `asked` when `free_cpus` are free: rounded to the nearest, in [1, asked].
int32_t thread_count_for(double free_cpus, int32_t asked);

// The windows between looks and their answer. Every look from any thread of the process shares one gauge.
class FreeCpuGauge {
 public:
  struct Source {
    std::function<int64_t()> now_us;
    std::function<bool(CpuSample&)> sample;
  };
  // A window shorter than this reuses the last answer: the counters move in ticks of 10 ms. A model load and
  // the front end of a 5 s clip take 25-35 ms before the encoder's graph, the one look of a whole run.
  static constexpr int64_t kMinWindowUs = 20000;
  // One older than this says little about now: it gives the count asked and a window starts.
  static constexpr int64_t kMaxWindowUs = 10000000;

  explicit FreeCpuGauge(Source source) : source_(std::move(source)) {}
  // Opens a window unless a recent one is open: a model load is long enough to measure.
  void open();
  // `asked` (at least 1) cut to the processors free since the last look, in [1, asked].
  int32_t cut(int32_t asked);

 private:
  bool take(CpuSample& s);
  Source source_;
  std::mutex mu_;
  CpuSample start_;
  bool started_ = false;
  double answer_ = 0.0;
  bool answered_ = false;
};

// The kernel's counters: /proc/stat, this process's CPU clock, its affinity mask.
FreeCpuGauge::Source system_cpu_source();

// The process's gauge; off (every count as asked) when TRANSCRIBE_EXACT_THREADS is set to other than "0".
FreeCpuGauge& process_cpu_gauge();
bool exact_threads();

}  // namespace transcribe
