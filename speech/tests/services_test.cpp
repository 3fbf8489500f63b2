// Shared services the families call on: point-wise weight promotion, scheduler reservation with its
// once-per-size log line, backend thread counts, and the log sink before any callback is installed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend.h"
#include "core.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "run_loops.h"
#include "test_support.h"
#include "weights.h"

namespace transcribe::test {
namespace {

using vory::testing::random_floats;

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
    EXPECT_EQ(weights_promote_conv_pw_f32(gpu, {{&slot_a, a}}, "pk", &ctx, &buf), 0);
    gpu.primary = nullptr;
    EXPECT_EQ(weights_promote_conv_pw_f32(set, {}, "pk", &ctx, &buf), 0);
    EXPECT_EQ(slot_a, a);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(buf, nullptr);
  }
  LogCapture cap;
  ASSERT_EQ(weights_promote_conv_pw_f32(set, {{&slot_a, a}, {&slot_b, b}}, "pk", &ctx, &buf), 0);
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
    std::vector<float> got(static_cast<size_t>(ggml_nelements(slot)));
    ggml_backend_tensor_get(slot, got.data(), 0, got.size() * sizeof(float));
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
