// Shared services the families call on: point-wise weight promotion, scheduler reservation with its
// once-per-size log line, backend thread counts, a session's kept worker threads, and the log sink before any
// callback is installed.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "backend.h"
#include "core.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "run_loops.h"
#include "session.h"
#include "test_support.h"
#include "weights.h"

namespace transcribe::test {
namespace {

TEST(WeightPromotion, F16PointwiseWeightsBecomeF32OnTheCpu) {
  BackendSet set;
  set.primary = ggml_backend_cpu_init();
  set.primary_kind = kDeviceCpu;
  set.backends.push_back(set.primary);

  ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* wctx = ggml_init(ip);
  ggml_tensor* a = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, 6, 4);
  ggml_tensor* b = ggml_new_tensor_3d(wctx, GGML_TYPE_F16, 1, 3, 5);
  ggml_set_name(a, "enc.blocks.0.conv.pointwise_conv1.weight");
  ggml_set_name(b, "enc.blocks.0.conv.pointwise_conv2.weight");
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, set.primary);
  std::vector<std::vector<float>> want;
  for (ggml_tensor* t : {a, b}) {
    const auto v = random_floats(static_cast<size_t>(ggml_nelements(t)), 5, 2.0f);
    std::vector<ggml_fp16_t> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    std::vector<float> back(v.size());
    for (size_t i = 0; i < v.size(); ++i) back[i] = ggml_fp16_to_fp32(h[i]);
    want.push_back(back);
  }

  ggml_tensor* slot_a = a;
  ggml_tensor* slot_b = b;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  {
    // Another primary kind, or nothing to promote: nothing happens.
    BackendSet gpu;
    gpu.primary = set.primary;  // not owned: the kind alone decides
    gpu.primary_kind = kDeviceVulkan;
    EXPECT_EQ(weights_promote_conv_pw_f32(gpu, {{&slot_a, a}}, "pk", &ctx, &buf), TRANSCRIBE_OK);
    gpu.primary = nullptr;
    EXPECT_EQ(weights_promote_conv_pw_f32(set, {}, "pk", &ctx, &buf), TRANSCRIBE_OK);
    EXPECT_EQ(slot_a, a);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(buf, nullptr);
  }
  LogCapture cap;
  ASSERT_EQ(weights_promote_conv_pw_f32(set, {{&slot_a, a}, {&slot_b, b}}, "pk", &ctx, &buf), TRANSCRIBE_OK);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(ggml_backend_buffer_get_usage(buf), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  EXPECT_TRUE(cap.contains_at(kLogInfo, "pk: promoted 2 conv pointwise weights from F16 → F32 for CPU backend"));
  int i = 0;
  for (auto [slot, old] : {std::pair{slot_a, a}, std::pair{slot_b, b}}) {
    ASSERT_NE(slot, old);
    EXPECT_EQ(slot->type, GGML_TYPE_F32);
    EXPECT_TRUE(ggml_are_same_shape(slot, old));
    EXPECT_EQ(ggml_n_dims(slot), ggml_n_dims(old));
    EXPECT_STREQ(ggml_get_name(slot), ggml_get_name(old));
    const std::vector<float> got = tensor_floats(slot);
    EXPECT_EQ(got, want[static_cast<size_t>(i)]);
    EXPECT_EQ(old->type, GGML_TYPE_F16);  // the loaded tensors stay where they are
    ++i;
  }
  teardown_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_buffer_free(wbuf);
  ggml_free(wctx);
}

struct SchedRig {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_context* ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  SchedRig() {
    ggml_init_params ip{64 * ggml_tensor_overhead() + 2 * ggml_graph_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    ggml_backend_t backends[] = {cpu};
    sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
  }
  ~SchedRig() {
    teardown_sched_free(&sched, &ctx);
    ggml_backend_free(cpu);
  }
  ggml_cgraph* graph(int64_t n) {
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
    ggml_set_input(a);
    ggml_tensor* out = ggml_mul_mat(ctx, a, ggml_scale(ctx, a, 2.0f));
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    return g;
  }
};

size_t count_with(const LogCapture& cap, const char* needle) {
  size_t n = 0;
  for (const auto& l : cap.lines()) n += l.level == kLogDebug && l.text.find(needle) != std::string::npos;
  return n;
}

TEST(SchedReserve, LogsEachBufferSizeOnce) {
  LogCapture cap;
  {
    SchedRig rig;
    ggml_cgraph* small = rig.graph(32);
    ASSERT_TRUE(sched_reserve_logged(rig.sched, small, "fam", 42, -1));
    ASSERT_TRUE(sched_reserve_logged(rig.sched, small, "fam", 43, -1));
    ASSERT_EQ(count_with(cap, "sched buffer"), 1u);
    EXPECT_EQ(cap.lines().back().text.rfind("fam@42: sched buffer CPU -> ", 0), 0u) << cap.lines().back().text;
    EXPECT_NE(cap.lines().back().text.find(" MB"), std::string::npos);
    EXPECT_EQ(cap.lines().back().text.find("extent"), std::string::npos);

    // A bigger graph changes the size: one more line, with the extent when one is given.
    ASSERT_TRUE(sched_reserve_logged(rig.sched, rig.graph(256), "fam", 44, 0));
    ASSERT_EQ(count_with(cap, "sched buffer"), 2u);
    EXPECT_EQ(cap.lines().back().text.rfind("fam@44: sched buffer CPU -> ", 0), 0u);
    EXPECT_NE(cap.lines().back().text.find(" MB (extent 0)"), std::string::npos) << cap.lines().back().text;

    ggml_backend_sched_t old = rig.sched;
    teardown_sched_free(&rig.sched, &rig.ctx);
    EXPECT_EQ(rig.sched, nullptr);
    EXPECT_EQ(rig.ctx, nullptr);
    (void)old;
  }
  // A new scheduler starts without remembered sizes, whatever address it gets.
  SchedRig again;
  ASSERT_TRUE(sched_reserve_logged(again.sched, again.graph(32), "fam", 45, 7));
  EXPECT_EQ(count_with(cap, "fam@45: sched buffer CPU"), 1u);
  EXPECT_NE(cap.lines().back().text.find("(extent 7)"), std::string::npos);
}

// Records how many threads the CPU backend used for a graph: a custom op runs on every thread.
void note_threads(ggml_tensor* /*dst*/, const ggml_tensor* /*a*/, int /*ith*/, int nth, void* user) {
  static_cast<std::atomic<int>*>(user)->store(nth);
}

TEST(BackendThreads, EveryCpuBackendOfTheSchedulerGetsTheCount) {
  ScopedEnv exact("TRANSCRIBE_EXACT_THREADS", "1");  // the counts asked, whatever else runs
  SchedRig rig;
  std::atomic<int> seen{0};
  ggml_tensor* a = ggml_new_tensor_1d(rig.ctx, GGML_TYPE_F32, 64);
  ggml_set_input(a);
  ggml_tensor* out = ggml_map_custom1(rig.ctx, a, note_threads, GGML_N_TASKS_MAX, &seen);
  ggml_cgraph* g = ggml_new_graph(rig.ctx);
  ggml_build_forward_expand(g, out);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(rig.sched, g));
  std::vector<float> zeros(64, 0.0f);
  ggml_backend_tensor_set(a, zeros.data(), 0, sizeof(float) * zeros.size());

  EXPECT_EQ(backend_set_threads(rig.sched, 3), 3);
  ASSERT_EQ(ggml_backend_sched_graph_compute(rig.sched, g), GGML_STATUS_SUCCESS);
  EXPECT_EQ(seen.load(), 3);

  const int32_t def = processor_count() < kDefaultMaxBackendThreads ? processor_count() : kDefaultMaxBackendThreads;
  EXPECT_EQ(backend_set_threads(rig.sched, 0), def);
  ASSERT_EQ(ggml_backend_sched_graph_compute(rig.sched, g), GGML_STATUS_SUCCESS);
  EXPECT_EQ(seen.load(), def);
  EXPECT_EQ(backend_set_threads(nullptr, 5), 5);  // no scheduler: the count alone
}

// The first task of a node that holds up the others: they wait for it at the barrier before the next node.
void slow_first_task(ggml_tensor* /*dst*/, const ggml_tensor* /*a*/, int ith, int /*nth*/, void* /*user*/) {
  if (ith == 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
}
void no_work(ggml_tensor* /*dst*/, const ggml_tensor* /*a*/, int /*ith*/, int /*nth*/, void* /*user*/) {}

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// Workers that reach a barrier early sleep once a short spin is over: spinning through a long wait takes the
// processor from the very thread they wait for whenever the machine has fewer free cores than workers.
TEST(BackendThreads, WorkersWaitingAtABarrierSleep) {
  ScopedEnv exact("TRANSCRIBE_EXACT_THREADS", "1");  // the counts asked, whatever else runs
  SchedRig rig;
  ggml_tensor* a = ggml_new_tensor_1d(rig.ctx, GGML_TYPE_F32, 64);
  ggml_set_input(a);
  ggml_tensor* slow = ggml_map_custom1(rig.ctx, a, slow_first_task, GGML_N_TASKS_MAX, nullptr);
  ggml_tensor* out = ggml_map_custom1(rig.ctx, slow, no_work, GGML_N_TASKS_MAX, nullptr);
  ggml_cgraph* g = ggml_new_graph(rig.ctx);
  ggml_build_forward_expand(g, out);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(rig.sched, g));
  std::vector<float> zeros(64, 0.0f);
  ggml_backend_tensor_set(a, zeros.data(), 0, sizeof(float) * zeros.size());
  backend_set_threads(rig.sched, 4);
  // The first computation of the process also fills ggml's tables.
  ASSERT_EQ(ggml_backend_sched_graph_compute(rig.sched, g), GGML_STATUS_SUCCESS);
  const double before = process_cpu_ms();
  ASSERT_EQ(ggml_backend_sched_graph_compute(rig.sched, g), GGML_STATUS_SUCCESS);
  // Three workers spinning through the 40 ms wait take 120 ms of processor time, on any machine with a core
  // for each; asleep, they take well under a millisecond.
  EXPECT_LT(process_cpu_ms() - before, 20.0);
}

// The kernel thread of each task of a graph, and the task count.
struct TaskThreads {
  std::array<std::atomic<long>, 8> tid{};
  std::atomic<int> nth{0};
};

void note_task_threads(ggml_tensor* /*dst*/, const ggml_tensor* /*a*/, int ith, int nth, void* user) {
  auto* t = static_cast<TaskThreads*>(user);
  t->nth.store(nth);
  if (ith < static_cast<int>(t->tid.size())) t->tid[static_cast<size_t>(ith)].store(syscall(SYS_gettid));
}

// A session's graphs run on the same worker threads from one computation to the next, whatever count a graph
// between them takes. Kernel thread ids tell threads apart: a new thread gets a fresh one, where a pthread
// handle is often the recycled address of the last joined thread.
TEST(BackendThreads, ASessionKeepsItsWorkerThreadsFromGraphToGraph) {
  ScopedEnv exact("TRANSCRIBE_EXACT_THREADS", "1");  // the counts asked, whatever else runs
  ggml_backend_t model_cpu = ggml_backend_cpu_init();
  ASSERT_NE(model_cpu, nullptr);
  {
    SessionCore core;
    core.n_threads = 3;
    ggml_init_params ip{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    ggml_set_input(a);
    TaskThreads seen;
    ggml_tensor* out = ggml_map_custom1(ctx, a, note_task_threads, GGML_N_TASKS_MAX, &seen);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ASSERT_EQ(session_sched_alloc(&core, {model_cpu}, 64, g, "pool", 0, 1), TRANSCRIBE_OK);
    ASSERT_NE(core.own_cpu, nullptr);
    EXPECT_NE(core.own_cpu, model_cpu);
    const std::vector<float> zeros(64, 0.0f);
    ggml_backend_tensor_set(a, zeros.data(), 0, sizeof(float) * zeros.size());
    auto compute = [&] {
      for (auto& t : seen.tid) t.store(0);
      EXPECT_EQ(ggml_backend_sched_graph_compute(core.sched, g), GGML_STATUS_SUCCESS);
      return std::vector<long>{seen.tid[1].load(), seen.tid[2].load()};
    };
    const std::vector<long> first = compute();
    EXPECT_EQ(seen.nth.load(), 3);
    EXPECT_NE(first[0], 0);
    EXPECT_NE(first[1], 0);
    EXPECT_EQ(compute(), first);
    backend_set_threads(core.sched, 1);
    compute();
    EXPECT_EQ(seen.nth.load(), 1);
    backend_set_threads(core.sched, core.n_threads);
    EXPECT_EQ(compute(), first);
    EXPECT_EQ(seen.nth.load(), 3);
    // A later allocation on the same session keeps the same threads.
    ASSERT_EQ(session_sched_alloc(&core, {model_cpu}, 64, g, "pool", 0, 1), TRANSCRIBE_OK);
    ggml_backend_tensor_set(a, zeros.data(), 0, sizeof(float) * zeros.size());
    EXPECT_EQ(compute(), first);
    core.release_run_state();
    ggml_free(ctx);
  }
  ggml_backend_free(model_cpu);
}

// The log sink starts as standard error. Another test of this program may already have installed a
// callback, so the check runs in a fresh copy of the program.
TEST(LoggingDeathTest, ErrorsGoToStandardErrorBeforeACallbackIsSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log_printf(kLogError, "probe: failed with %d", 42);
        ggml_log_bridge(GGML_LOG_LEVEL_WARN, "tensor library line\n", nullptr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "(^|\n)probe: failed with 42\ntensor library line\n$");
}

}  // namespace
}  // namespace transcribe::test
