// The processors other programs leave free: the kernel's counters as text, the count from two looks, and
// the windows between looks.
#include "free_cpus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "run_loops.h"
#include "test_support.h"

namespace transcribe::test {
namespace {

constexpr const char* kStat =
    "cpu  400 0 100 2000 30 0 5 0 0 0\n"
    "cpu0 100 0 50 1000 10 0 2 0 0 0\n"
    "cpu1 300 0 50 1000 20 0 3 0 0 0\n"
    "intr 12345 0 0\n"
    "ctxt 999\n";

TEST(FreeCpus, ParsesTheProcessorLines) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::pair<int32_t, uint64_t>> want;  // processor, idle + iowait
  };
  const std::vector<Case> cases = {
      {"two processors", kStat, true, {{0, 1010}, {1, 1020}}},
      {"one offline between them",
       "cpu  1 2 3 4\ncpu0 1 0 1 50 5 0 0 0 0 0\ncpu3 1 0 1 70 0 0 0 0 0 0\nintr 1\n",
       true,
       {{0, 55}, {3, 70}}},
      {"a kernel without the I/O wait field", "cpu  1 1 1 9\ncpu0 1 1 1 9\nintr 0\n", true, {{0, 9}}},
      {"cut inside a processor line", std::string(kStat).substr(0, 60), false, {}},
      {"cut right after the processor lines", std::string(kStat).substr(0, std::string(kStat).find("intr")), false, {}},
      {"cut inside the line after them", std::string(kStat).substr(0, std::string(kStat).find("intr") + 4), false, {}},
      {"a processor line without its idle field", "cpu  1 1 1 1\ncpu0 1 1 1\nintr 0\n", false, {}},
      {"a processor line with letters", "cpu  1 1 1 1\ncpu0 1 x 1 1\nintr 0\n", false, {}},
      {"no processor lines", "intr 0\nctxt 1\n", false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<CpuIdle> got;
    EXPECT_EQ(parse_cpu_idle(c.text, got), c.ok) << c.name;
    if (!c.ok) continue;
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].cpu, c.want[i].first) << c.name;
      EXPECT_EQ(got[i].idle_ticks, c.want[i].second) << c.name;
    }
  }
}

// A look at `at_ms` with this process's CPU time `own_ms`, per online processor its idle ticks (10 ms each).
CpuSample look(int64_t at_ms, int64_t own_ms, std::vector<CpuIdle> idle, std::vector<int32_t> allowed) {
  CpuSample s;
  s.at_us = at_ms * 1000;
  s.own_us = own_ms * 1000;
  s.idle = std::move(idle);
  s.allowed = std::move(allowed);
  return s;
}

TEST(FreeCpus, CountsIdleTimeAndTheProcessOwnOverTheWindow) {
  struct Case {
    const char* name;
    CpuSample a, b;
    double want;
  };
  const std::vector<int32_t> four = {0, 1, 2, 3};
  const std::vector<Case> cases = {
      // 1 s: processors 0 and 1 idle throughout, 2 and 3 busy, one of them with this process.
      {"two idle, one ours", look(0, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, four),
       look(1000, 1000, {{0, 100}, {1, 100}, {2, 0}, {3, 0}}, four), 3.0},
      {"half of one idle", look(0, 0, {{0, 0}, {1, 0}}, {0, 1}), look(1000, 0, {{0, 50}, {1, 0}}, {0, 1}), 0.5},
      {"an idle processor outside the mask", look(0, 0, {{0, 0}, {1, 0}, {5, 0}}, {0, 1}),
       look(1000, 0, {{0, 0}, {1, 100}, {5, 100}}, {0, 1}), 1.0},
      {"a counter that went back counts free", look(0, 0, {{0, 500}, {1, 0}}, {0, 1}),
       look(1000, 0, {{0, 400}, {1, 0}}, {0, 1}), 1.0},
      {"a processor that came online counts free", look(0, 0, {{0, 0}}, {0, 1}),
       look(1000, 0, {{0, 0}, {1, 30}}, {0, 1}), 1.0},
      {"a processor that went offline is not there", look(0, 0, {{0, 0}, {1, 0}}, {0, 1}),
       look(1000, 2000, {{0, 100}}, {0, 1}), 1.0},
      {"idle past the window (tick rounding) is cut to it", look(0, 0, {{0, 0}}, {0}), look(1000, 0, {{0, 103}}, {0}),
       1.0},
      // 35 ms: an idle processor reads 3 or 4 ticks by the phase of its counter, a busy one 0.
      {"within a tick of a short window counts wholly idle", look(0, 0, {{0, 0}, {1, 0}, {2, 7}}, {0, 1, 2}),
       look(35, 0, {{0, 3}, {1, 0}, {2, 10}}, {0, 1, 2}), 2.0},
      {"two ticks short of a short window", look(0, 0, {{0, 0}}, {0}), look(35, 0, {{0, 2}}, {0}), 20.0 / 35.0},
      {"own time that went back", look(0, 500, {{0, 0}, {1, 0}}, {0, 1}), look(1000, 100, {{0, 50}, {1, 0}}, {0, 1}),
       0.5},
      {"no window", look(1000, 0, {{0, 0}, {1, 0}}, {0, 1}), look(1000, 0, {{0, 0}, {1, 0}}, {0, 1}), 2.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(free_cpus_between(c.a, c.b), c.want, 1e-9) << c.name;
}

TEST(FreeCpus, ThreadCountIsInOneToAsked) {
  struct Case {
    double free;
    int32_t asked, want;
  };
  const Case cases[] = {
      {4.0, 7, 4},  {3.6, 7, 4}, {3.4, 7, 3}, {0.0, 7, 1}, {0.4, 4, 1},
      {12.0, 7, 7}, {7.0, 8, 7}, {2.0, 1, 1}, {2.0, 0, 1}, {std::numeric_limits<double>::quiet_NaN(), 4, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(thread_count_for(c.free, c.asked), c.want) << c.free << " of " << c.asked;
}

// A machine of 7 processors, 3 of them kept busy by another program, with a manual clock: each look sees
// the idle time since the start and the process's CPU time as `own_cpus` processors' worth.
struct FakeMachine {
  int64_t now_us = 0;
  int32_t busy = 3;
  double own_cpus = 1.0;
  int64_t own_us = 0, last_us = 0;
  std::vector<double> idle_ticks = std::vector<double>(7, 0.0);
  int samples = 0;
  bool fail = false;

  void advance_ms(int64_t ms) {
    const auto dt = static_cast<double>(ms) * 1000.0;
    own_us += static_cast<int64_t>(own_cpus * dt);
    // The process runs on the free processors; what it leaves of them is idle.
    const double idle = std::max(0.0, static_cast<double>(7 - busy) - own_cpus) / static_cast<double>(7 - busy);
    for (int c = busy; c < 7; ++c) idle_ticks[static_cast<size_t>(c)] += idle * dt / 10000.0;
    now_us += ms * 1000;
  }
  FreeCpuGauge::Source source() {
    FreeCpuGauge::Source s;
    s.now_us = [this] { return now_us; };
    s.sample = [this](CpuSample& out) {
      ++samples;
      if (fail) return false;
      out.at_us = now_us;
      out.own_us = own_us;
      out.tick_us = 10000;
      out.allowed = {0, 1, 2, 3, 4, 5, 6};
      out.idle.clear();
      for (int32_t c = 0; c < 7; ++c)
        out.idle.push_back({c, static_cast<uint64_t>(idle_ticks[static_cast<size_t>(c)])});
      return true;
    };
    return s;
  }
};

TEST(FreeCpus, TheGaugeAnswersPerWindow) {
  FakeMachine m;
  FreeCpuGauge gauge(m.source());
  // No window open yet: the count asked, and a window starts.
  EXPECT_EQ(gauge.cut(7), 7);
  m.advance_ms(300);
  EXPECT_EQ(gauge.cut(7), 4);
  EXPECT_EQ(gauge.cut(2), 2);  // never above what was asked
  // Too soon after the last look: its answer again, without a look.
  const int before = m.samples;
  m.own_cpus = 4.0;
  m.advance_ms(10);
  EXPECT_EQ(gauge.cut(8), 4);
  EXPECT_EQ(m.samples, before);
  // The other program ends: the next window sees every processor free.
  m.busy = 0;
  m.advance_ms(400);
  EXPECT_EQ(gauge.cut(8), 7);
  // A window too old to tell about now gives the count asked; the next one answers again.
  m.busy = 3;
  m.own_cpus = 0.0;
  m.advance_ms(20000);
  EXPECT_EQ(gauge.cut(7), 7);
  m.advance_ms(300);
  EXPECT_EQ(gauge.cut(7), 4);
  // A look that fails gives the count asked and closes the window.
  m.fail = true;
  m.advance_ms(300);
  EXPECT_EQ(gauge.cut(6), 6);
  m.fail = false;
  m.advance_ms(300);
  EXPECT_EQ(gauge.cut(6), 6);
  m.advance_ms(300);
  EXPECT_EQ(gauge.cut(6), 4);
  // One thread is never cut, nor looked for.
  const int looks = m.samples;
  m.advance_ms(300);
  EXPECT_EQ(gauge.cut(1), 1);
  EXPECT_EQ(m.samples, looks);
}

TEST(FreeCpus, AModelLoadOpensTheFirstWindow) {
  FakeMachine m;
  FreeCpuGauge gauge(m.source());
  gauge.open();
  m.advance_ms(250);
  EXPECT_EQ(gauge.cut(7), 4);
  // A second load while the window is recent keeps it.
  m.advance_ms(100);
  gauge.open();
  m.advance_ms(150);
  EXPECT_EQ(gauge.cut(7), 4);
  EXPECT_EQ(m.samples, 3);
}

TEST(FreeCpus, TheSystemCountersGiveACountInOneToAsked) {
  CpuSample s;
  ASSERT_TRUE(system_cpu_source().sample(s));
  EXPECT_EQ(static_cast<int32_t>(s.allowed.size()), processor_count());
  EXPECT_FALSE(s.idle.empty());
  EXPECT_GT(s.own_us, 0);
  ScopedEnv measured("TRANSCRIBE_EXACT_THREADS", nullptr);
  const int32_t n = processor_count();
  for (int32_t asked = 1; asked <= n + 1; ++asked) {
    const int32_t got = backend_set_threads(nullptr, asked);
    EXPECT_GE(got, 1) << asked;
    EXPECT_LE(got, std::min(asked, n)) << asked;
  }
  ScopedEnv exact("TRANSCRIBE_EXACT_THREADS", "1");
  EXPECT_EQ(backend_set_threads(nullptr, n), n);
}

}  // namespace
}  // namespace transcribe::test
