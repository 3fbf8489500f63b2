#include "free_cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>

#include "core.h"

namespace transcribe {

namespace {

bool read_number(std::string_view& s, uint64_t& out) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  size_t j = i;
  uint64_t v = 0;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[j] - '0');
    ++j;
  }
  if (j == i) return false;
  out = v;
  s.remove_prefix(j);
  return true;
}

// "cpuN user nice system idle [iowait ...]" into cpu N and idle + iowait; false for any other line.
bool parse_cpu_line(std::string_view line, CpuIdle& out) {
  line.remove_prefix(3);
  if (line.empty() || line[0] < '0' || line[0] > '9') return false;
  uint64_t cpu = 0;
  if (!read_number(line, cpu) || line.empty() || line[0] != ' ') return false;
  uint64_t f[5] = {};
  int got = 0;
  while (got < 5 && read_number(line, f[got])) ++got;
  if (got < 4 || cpu > INT32_MAX) return false;
  out.cpu = static_cast<int32_t>(cpu);
  out.idle_ticks = f[3] + (got > 4 ? f[4] : 0);
  return true;
}

int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool read_proc_stat(std::string& text, std::vector<CpuIdle>& out) {
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  // The processor lines come first; the interrupt counts after them can run to megabytes on a large machine.
  constexpr size_t kMostRead = 1 << 20;
  char buf[4096];
  bool whole = false;
  while (text.size() < kMostRead) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (parse_cpu_idle(text, out)) {
      whole = true;
      break;
    }
  }
  ::close(fd);
  return whole;
}

}  // namespace

bool parse_cpu_idle(std::string_view text, std::vector<CpuIdle>& out) {
  out.clear();
  bool any_cpu_line = false;
  for (;;) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.substr(0, 3) != "cpu") return any_cpu_line;
    any_cpu_line = true;
    CpuIdle c;
    if (parse_cpu_line(line, c)) {
      out.push_back(c);
    } else if (line.size() < 4 || line[3] != ' ') {
      return false;  // a processor line the kernel never writes: nothing of it can be trusted
    }
  }
}

double free_cpus_between(const CpuSample& a, const CpuSample& b) {
  const int64_t window = b.at_us - a.at_us;
  int32_t online = 0;
  int64_t idle_us = 0;
  for (const int32_t cpu : b.allowed) {
    const auto in = [cpu](const std::vector<CpuIdle>& v) {
      return std::find_if(v.begin(), v.end(), [cpu](const CpuIdle& c) { return c.cpu == cpu; });
    };
    const auto now = in(b.idle);
    if (now == b.idle.end()) continue;  // offline
    ++online;
    if (window <= 0) continue;
    const auto then = in(a.idle);
    if (then == a.idle.end() || now->idle_ticks < then->idle_ticks) {
      idle_us += window;
      continue;
    }
    // The counter moves in whole ticks (10 ms), so a short window reads an idle processor a tick low or high:
    // one within a tick of the window counts wholly idle, the only reading that does not change with the
    // phase of its ticks.
    const int64_t tick = std::max<int64_t>(b.tick_us, 1);
    const auto ticks =
        static_cast<int64_t>(std::min<uint64_t>(now->idle_ticks - then->idle_ticks, INT64_MAX / 4 / tick));
    idle_us += ticks * tick >= window - tick ? window : ticks * tick;
  }
  if (window <= 0) return online;
  const double own = static_cast<double>(std::max<int64_t>(b.own_us - a.own_us, 0));
  const double free = (static_cast<double>(idle_us) + own) / static_cast<double>(window);
  return std::clamp(free, 0.0, static_cast<double>(online));
}

int32_t thread_count_for(double free_cpus, int32_t asked) {
  if (asked < 1) return 1;
  if (!(free_cpus >= 1.0)) return 1;  // also NaN
  if (free_cpus >= static_cast<double>(asked)) return asked;
  return std::clamp(static_cast<int32_t>(std::floor(free_cpus + 0.5)), 1, asked);
}

bool FreeCpuGauge::take(CpuSample& s) { return source_.sample && source_.sample(s); }

void FreeCpuGauge::open() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ && source_.now_us() - start_.at_us <= kMaxWindowUs) return;
  answered_ = false;
  started_ = take(start_);
}

int32_t FreeCpuGauge::cut(int32_t asked) {
  if (asked <= 1) return 1;
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ && source_.now_us() - start_.at_us < kMinWindowUs)
    return answered_ ? thread_count_for(answer_, asked) : asked;
  CpuSample s;
  if (!take(s)) {
    started_ = answered_ = false;
    return asked;
  }
  const int64_t window = s.at_us - start_.at_us;
  const bool measured = started_ && window >= kMinWindowUs && window <= kMaxWindowUs;
  if (measured) answer_ = free_cpus_between(start_, s);
  start_ = std::move(s);
  started_ = true;
  answered_ = measured;
  return measured ? thread_count_for(answer_, asked) : asked;
}

FreeCpuGauge::Source system_cpu_source() {
  FreeCpuGauge::Source src;
  src.now_us = steady_us;
  src.sample = [](CpuSample& s) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    s.allowed.clear();
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) s.allowed.push_back(c);
    }
    thread_local std::string text;
    if (!read_proc_stat(text, s.idle)) return false;
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return false;
    s.own_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    const long hz = sysconf(_SC_CLK_TCK);
    s.tick_us = hz > 0 ? 1000000 / hz : 10000;
    s.at_us = steady_us();
    return true;
  };
  return src;
}

FreeCpuGauge& process_cpu_gauge() {
  static FreeCpuGauge gauge(system_cpu_source());
  return gauge;
}

bool exact_threads() { return env_flag("TRANSCRIBE_EXACT_THREADS"); }

}  // namespace transcribe
