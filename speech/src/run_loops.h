// Run-time routines the families share: thread counts, a parallel-for, padding masks, batch packing,
// the repetition guard and the machinery of batched runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "ggml-backend.h"
#include "session.h"

namespace transcribe {

// Most backend threads asked for by default.
constexpr int32_t kDefaultMaxBackendThreads = 8;

struct RepetitionParams {
  int32_t max_block;
  int32_t span_factor;
  int32_t min_span;
  int32_t max_span;
  int32_t min_repeats;
};
// Applied after each decoded token.
constexpr RepetitionParams kRepetitionRunning{128, 8, 64, 192, 4};
// Applied once to output that stopped at a length budget.
constexpr RepetitionParams kRepetitionBudgetStop{256, 3, 32, 768, 3};

int32_t processor_count();
int32_t resolve_thread_count(int32_t requested);
// n > 0: n, at most the processor count; else the processor count clamped to 1..8.
int32_t backend_thread_count(int32_t n);
int32_t backend_set_threads(ggml_backend_sched_t sched, int32_t n);
bool parallel_for(int32_t n, int32_t worker_limit, const std::function<bool(int32_t)>& fn);
// The library's one way to start threads of its own. Runs worker(0) ... worker(n - 1) at once, worker 0 on
// the calling thread, each other on a thread named "<name>:<index>" (cut to the 15 characters a Linux thread
// name holds), so a profile or a debugger tells them from ggml's and the program's. When a thread cannot be
// started, starting stops and the caller runs the indices left over after its own, so every index still runs
// once. Once every thread has been joined it rethrows the start failure, else the first worker failure in
// worker order.
void run_named_workers(const char* name, int32_t n, const std::function<void(int32_t)>& worker);

// The calling thread and a few helpers sharing the rows of small jobs that come one after another, such as
// a decoder's matrix-vector products of tens of microseconds each, too short for a thread pool's barrier.
// The caller takes rows too and waits only for the chunks a helper has already begun: a helper slow to wake
// (a busy machine) leaves its rows to the caller, so a job never costs much more than it does on one thread.
// Idle helpers spin for a few microseconds between jobs, then sleep until the next one.
class RowCrew {
 public:
  using RowFn = std::function<void(int64_t begin, int64_t end)>;
  // Runs body(crew) on the calling thread, with threads - 1 helpers (run_named_workers) serving its jobs
  // until body returns.
  static void run(const char* name, int32_t threads, const std::function<void(RowCrew&)>& body);
  // fn over [0, rows) in chunks of `grain` rows; returns once every row is done. Calling thread only.
  void for_rows(int64_t rows, int64_t grain, const RowFn& fn);
  int32_t threads() const { return threads_; }

 private:
  explicit RowCrew(int32_t threads) : threads_(threads) {}
  void serve();
  // Claims and runs chunks of the published job until none is left or another job replaced it.
  void take();
  // The job's generation in the high half, the next chunk to claim in the low half.
  std::atomic<uint64_t> ticket_{0};
  // The job itself, read by helpers before their claim and trusted only when the claim succeeds.
  std::atomic<const RowFn*> fn_{nullptr};
  std::atomic<int64_t> rows_{0}, grain_{1}, chunks_{0};
  std::atomic<int64_t> done_{0};
  std::atomic<uint32_t> bell_{0};
  std::atomic<bool> quit_{false};
  uint32_t generation_ = 0;
  int32_t threads_ = 1;
};

// fn over [0, rows) on `crew`, or all on the calling thread without one.
void crew_rows(RowCrew* crew, int64_t rows, int64_t grain, const RowCrew::RowFn& fn);

void mask_pad_fill_additive(float* out, const int32_t* lengths, int32_t width, int32_t rows);
void mask_pad_fill_multiplicative(float* out, const int32_t* lengths, int32_t width, int32_t rows);
void mask_pad_additive(ggml_tensor* t, const int32_t* lengths, int32_t width, int32_t rows);
void mask_pad_multiplicative(ggml_tensor* t, const int32_t* lengths, int32_t width, int32_t rows);
void batch_pack_rows(std::vector<float>& out, const std::vector<const float*>& feats,
                     const std::vector<int32_t>& frames, int32_t r, int32_t w);

// The index of the largest value, the first among equal maxima; 0 for fewer than two values.
int32_t argmax_f32(const float* v, int32_t n);

// Resets the session's scheduler, then reserves (reported as `label`@`site`) and allocates `graph` on it.
bool session_graph_alloc(SessionCore* s, ggml_cgraph* graph, const char* label, int site, int64_t extent);
bool session_graph_compute(SessionCore* s, ggml_cgraph* graph);
// Writes first, first + 1, ... into the I32 tensor `t` of `count` values.
void upload_positions(ggml_tensor* t, int32_t first, int32_t count);

bool repetition_guard_enabled();
int32_t repetition_find_block(const int32_t* tokens, int64_t count, const RepetitionParams& p);
int64_t repetition_count_tail(const int32_t* tokens, int64_t count, int32_t block);
// Running set on the list; trims and logs at `level` when a block repeats. True when trimmed.
bool repetition_trim(std::vector<int32_t>& tokens, const char* name, int level);
// Budget-stop set; trims and logs the warning. True when trimmed.
bool repetition_trim_budget_stop(std::vector<int32_t>& tokens, const char* name);

using UtteranceFn = std::function<transcribe_status(const float* pcm, int32_t n)>;
transcribe_status session_run_batch_sequential(transcribe_session* s, const float* const* pcm, const int32_t* n,
                                               int32_t count, const UtteranceFn& run_one);
using ChunkFn = std::function<transcribe_status(int32_t index, const float* data)>;
transcribe_status session_run_chunked(transcribe_session* s, int32_t count, const float* shared, int64_t stride,
                                      int64_t encoder_us, int64_t frontend_us, const ChunkFn& decode_one);

// Batched greedy decoding for encoder-decoder families: rows share a prompt and differ in their encoder
// input; the family builds the step graph for a given KV capacity.
struct BatchedStepGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* tokens = nullptr;     // int32 [rows]
  ggml_tensor* positions = nullptr;  // int32 [rows]
  ggml_tensor* slots = nullptr;      // int64 [rows]
  ggml_tensor* mask = nullptr;       // f16 [capacity, rows]
  ggml_tensor* argmax = nullptr;     // int32 [rows]
};
struct BatchedStepHolder {
  // (capacity, graph out) -> status; called again whenever the capacity grows.
  std::function<transcribe_status(int32_t capacity, BatchedStepGraph& out)> build;
};
struct BatchedDecodeParams {
  int32_t kv_capacity = 0;
  int32_t step_budget = 0;
  int32_t position_cap = 0;
  int32_t eos_id = -1;
  int32_t rows = 0;
  const uint8_t* active = nullptr;
  std::vector<std::vector<int32_t>>* outputs = nullptr;
  int32_t* computations = nullptr;
  std::vector<uint8_t>* outcomes = nullptr;
  // Optional per-row token budgets (0: none): a row stops, as capped, once its output holds that many.
  const int32_t* row_budgets = nullptr;
  // Opens the repetition guard's messages.
  const char* guard_label = "batched decode";
};
transcribe_status batched_greedy_decode(transcribe_session* s, ggml_backend_sched_t sched, BatchedStepHolder& holder,
                                        const int32_t* prompt, int32_t prompt_len, BatchedDecodeParams& p);

}  // namespace transcribe
