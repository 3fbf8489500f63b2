// Batched greedy decoding on a real step graph: the next token of every row is (token + 1) mod 8,
// looked up from a one-hot table and chosen by argmax, so the expected outputs are known exactly.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "run_loops.h"
#include "test_support.h"

namespace transcribe::test {
namespace {

constexpr int32_t kVocab = 8;

struct StepRig {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t sched = nullptr;
  std::vector<ggml_context*> ctxs;
  std::vector<ggml_backend_buffer_t> bufs;
  std::vector<int32_t> capacities;  // one entry per build
  BatchedStepHolder holder;
  int32_t rows;

  explicit StepRig(int32_t n_rows) : rows(n_rows) {
    sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, true);
    holder.build = [this](int32_t capacity, BatchedStepGraph& g) {
      capacities.push_back(capacity);
      ggml_init_params ip{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
      ggml_context* in = ggml_init(ip);
      ggml_context* gc = ggml_init(ip);
      ctxs.push_back(in);
      ctxs.push_back(gc);
      ggml_tensor* table = ggml_new_tensor_2d(in, GGML_TYPE_F32, kVocab, kVocab);
      g.tokens = ggml_new_tensor_1d(in, GGML_TYPE_I32, rows);
      g.positions = ggml_new_tensor_1d(in, GGML_TYPE_I32, rows);
      g.slots = ggml_new_tensor_1d(in, GGML_TYPE_I64, rows);
      g.mask = ggml_new_tensor_2d(in, GGML_TYPE_F16, capacity, rows);
      ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(in, cpu);
      bufs.push_back(buf);
      std::vector<float> one_hot(kVocab * kVocab, 0.0f);
      for (int32_t t = 0; t < kVocab; ++t) one_hot[t * kVocab + (t + 1) % kVocab] = 1.0f;
      ggml_backend_tensor_set(table, one_hot.data(), 0, one_hot.size() * sizeof(float));
      g.argmax = ggml_argmax(gc, ggml_get_rows(gc, table, g.tokens));
      g.graph = ggml_new_graph(gc);
      ggml_build_forward_expand(g.graph, g.argmax);
      ggml_backend_sched_reset(sched);
      return TRANSCRIBE_OK;
    };
  }
  ~StepRig() {
    ggml_backend_sched_free(sched);
    for (auto* b : bufs) ggml_backend_buffer_free(b);
    for (auto* c : ctxs) ggml_free(c);
    ggml_backend_free(cpu);
  }
};

struct Outcome {
  int status;
  std::vector<std::vector<int32_t>> outputs;
  std::vector<uint8_t> outcomes;
  int32_t computations = -1;
};

Outcome decode(StepRig& rig, const std::vector<int32_t>& prompt, int32_t budget, int32_t cap,
               const std::vector<uint8_t>& active) {
  TinySession s;
  session_base_init(&s);
  Outcome o;
  o.outputs.resize(static_cast<size_t>(rig.rows));
  BatchedDecodeParams p;
  p.kv_capacity = 2;
  p.step_budget = budget;
  p.position_cap = cap;
  p.eos_id = 0;
  p.rows = rig.rows;
  p.active = active.data();
  p.outputs = &o.outputs;
  p.computations = &o.computations;
  p.outcomes = &o.outcomes;
  o.status = batched_greedy_decode(&s, rig.sched, rig.holder, prompt.data(), static_cast<int32_t>(prompt.size()), p);
  return o;
}

TEST(BatchedDecode, RunsToEndOfStreamGrowingTheCache) {
  StepRig rig(2);
  const Outcome o = decode(rig, {1, 2}, 100, 64, {1, 0});
  ASSERT_EQ(o.status, TRANSCRIBE_OK);
  EXPECT_EQ(o.outputs[0], (std::vector<int32_t>{3, 4, 5, 6, 7}));
  EXPECT_TRUE(o.outputs[1].empty());  // inactive: never decoded
  EXPECT_EQ(o.outcomes, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(o.computations, 2 + 5);                            // prompt positions, then inputs 3..7
  EXPECT_EQ(rig.capacities, (std::vector<int32_t>{2, 4, 8}));  // doubled as positions were needed
}

TEST(BatchedDecode, StepBudgetAndPositionCapStopWithOutcomeOne) {
  {
    StepRig rig(1);
    const Outcome o = decode(rig, {1, 2}, 3, 64, {1});
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.outputs[0], (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(o.outcomes, (std::vector<uint8_t>{1}));
  }
  {
    StepRig rig(1);
    const Outcome o = decode(rig, {1, 2}, 100, 4, {1});
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.outputs[0], (std::vector<int32_t>{3, 4, 5}));  // positions 2 and 3, then the cap
    EXPECT_EQ(o.outcomes, (std::vector<uint8_t>{1}));
    for (int32_t c : rig.capacities) EXPECT_LE(c, 4);
  }
}

TEST(BatchedDecode, PromptOverThePositionCapIsRefusedBeforeAnyStep) {
  StepRig rig(2);
  LogCapture log;
  const Outcome o = decode(rig, {1, 2, 3, 4, 5}, 100, 4, {1, 1});
  EXPECT_EQ(o.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(rig.capacities.empty());  // no graph was built, nothing written to a cache
  EXPECT_TRUE(o.outputs[0].empty());
  EXPECT_TRUE(log.contains_at(kLogError, "batched decode: prompt of 5 tokens exceeds the position cap of 4"));
  // A prompt exactly at the cap still runs.
  StepRig rig2(1);
  EXPECT_EQ(decode(rig2, {1, 2, 3, 4}, 100, 4, {1}).status, TRANSCRIBE_OK);
}

TEST(BatchedDecode, AbortStopsWithStatus13) {
  StepRig rig(1);
  TinySession s;
  session_base_init(&s);
  s.abort_callback = [](void*) -> bool { return true; };
  std::vector<std::vector<int32_t>> outputs(1);
  const uint8_t active = 1;
  BatchedDecodeParams p;
  p.kv_capacity = 2;
  p.step_budget = 10;
  p.position_cap = 16;
  p.eos_id = 0;
  p.rows = 1;
  p.active = &active;
  p.outputs = &outputs;
  const int32_t prompt[] = {1};
  EXPECT_EQ(batched_greedy_decode(&s, rig.sched, rig.holder, prompt, 1, p), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(s.aborted);
}

TEST(RunLoops, ChunkedDecodeSharesTimesAndStopsOnAbort) {
  TinySession s;
  session_base_init(&s);
  const float shared[6] = {0, 1, 2, 3, 4, 5};
  std::vector<int32_t> seen;
  const int st = session_run_chunked(&s, 3, shared, 2, 900, 31, [&](int32_t i, const float* data) {
    seen.push_back(static_cast<int32_t>(data[0]));
    s.text = "u" + std::to_string(i);
    s.has_result = true;
    return i == 1 ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
  });
  EXPECT_EQ(st, TRANSCRIBE_OK);
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 2, 4}));
  ASSERT_EQ(s.batch_results.size(), 3u);
  EXPECT_EQ(s.batch_results[1].text, "u1");
  EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_EQ(s.batch_results[2].encoder_us, 300);
  EXPECT_EQ(s.batch_results[2].frontend_us, 10);  // 31 / 3 in integers
  EXPECT_EQ(session_run_chunked(&s, 0, shared, 2, 0, 0, nullptr), TRANSCRIBE_OK);

  TinySession a;
  session_base_init(&a);
  a.abort_callback = [](void*) -> bool { return true; };
  int calls = 0;
  EXPECT_EQ(session_run_chunked(&a, 2, shared, 1, 0, 0, [&](int32_t, const float*) { return ++calls, TRANSCRIBE_OK; }),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(a.aborted);
}

}  // namespace
}  // namespace transcribe::test
