#include "run_loops.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "backend.h"
#include "core.h"
#include "free_cpus.h"

namespace transcribe {

int32_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int32_t>(hw) : 1;
}

int32_t resolve_thread_count(int32_t requested) {
  const int32_t n = processor_count();
  return requested > 0 && requested < n ? requested : n;
}

int32_t backend_thread_count(int32_t n) {
  // A graph's workers meet at a barrier after every node, so a worker beyond the processors the process may
  // run on only waits for a turn on one of them: the count asked for is cut to them (the results are the same
  // on any count).
  if (n > 0) return std::min(n, processor_count());
  int32_t c = processor_count();
  if (c > kDefaultMaxBackendThreads) c = kDefaultMaxBackendThreads;
  return c < 1 ? 1 : c;
}

int32_t backend_set_threads(ggml_backend_sched_t sched, int32_t n) {
  // Every node ends at a barrier of all the graph's workers, so a worker on a processor another program
  // keeps busy holds each node up: the count is also cut to the processors left free, as measured.
  int32_t threads = backend_thread_count(n);
  if (!exact_threads()) threads = process_cpu_gauge().cut(threads);
  if (sched == nullptr) return threads;
  for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
    ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = ggml_backend_get_device(b);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) continue;
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn != nullptr) fn(b, threads);
  }
  return threads;
}

bool parallel_for(int32_t n, int32_t worker_limit, const std::function<bool(int32_t)>& fn) {
  if (n < 1) return true;
  if (worker_limit < 1) worker_limit = processor_count();
  int32_t workers = worker_limit < n ? worker_limit : n;
  if (workers < 1) workers = 1;
  std::atomic<int32_t> next{0};
  std::atomic<bool> all_true{true};
  run_named_workers("batch", workers, [&](int32_t) {
    for (;;) {
      const int32_t i = next.fetch_add(1);
      if (i >= n) return;
      if (!fn(i)) all_true = false;
    }
  });
  return all_true;
}

void run_named_workers(const char* name, int32_t n, const std::function<void(int32_t)>& worker) {
  if (n <= 1) {
    worker(0);
    return;
  }
  const auto count = static_cast<size_t>(n);
  std::vector<std::exception_ptr> errors(count);
  std::vector<std::thread> threads;
  threads.reserve(count - 1);
  auto run = [&](int32_t w) {
    try {
      worker(w);
    } catch (...) {
      errors[static_cast<size_t>(w)] = std::current_exception();
    }
  };
  std::exception_ptr start_error;
  int32_t started = 1;
  for (; started < n; ++started) {
    try {
      threads.emplace_back([&, w = started] {
        char text[16];
        std::snprintf(text, sizeof text, "%s:%d", name != nullptr ? name : "speech", static_cast<int>(w));
        (void)pthread_setname_np(pthread_self(), text);
        run(w);
      });
    } catch (...) {
      start_error = std::current_exception();
      break;
    }
  }
  run(0);
  for (int32_t w = started; w < n; ++w) run(w);
  for (std::thread& t : threads) t.join();
  if (start_error) std::rethrow_exception(start_error);
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

namespace {

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long an idle helper keeps looking for the next job before it sleeps: the gaps inside a decoder step
// (the gates, an argmax) are a few microseconds, the gaps between decodes are long.
constexpr auto kCrewSpin = std::chrono::microseconds(40);
// The chunk half of a ticket while its job is being written: past any job's chunk count, so nothing is claimed.
constexpr uint64_t kClosedChunk = 0xffffffffu;

}  // namespace

void RowCrew::run(const char* name, int32_t threads, const std::function<void(RowCrew&)>& body) {
  RowCrew crew(std::max(threads, 1));
  if (crew.threads_ == 1) {
    body(crew);
    return;
  }
  run_named_workers(name, crew.threads_, [&](int32_t w) {
    if (w > 0) {
      crew.serve();
      return;
    }
    // The helpers leave however body ends; a helper that never started runs after this and sees the quit.
    struct Quit {
      RowCrew& c;
      ~Quit() {
        c.quit_.store(true, std::memory_order_release);
        c.bell_.fetch_add(1, std::memory_order_release);
        c.bell_.notify_all();
      }
    } quit{crew};
    body(crew);
  });
}

void RowCrew::take() {
  uint64_t t = ticket_.load(std::memory_order_acquire);
  for (;;) {
    const RowFn* fn = fn_.load(std::memory_order_relaxed);
    const int64_t rows = rows_.load(std::memory_order_relaxed);
    const int64_t grain = grain_.load(std::memory_order_relaxed);
    const int64_t chunks = chunks_.load(std::memory_order_relaxed);
    const auto chunk = static_cast<int64_t>(t & 0xffffffffu);
    if (fn == nullptr || chunk >= chunks) return;
    // The fields above belong to this ticket's job only if the ticket is still the one read: the caller
    // closes it before it writes another job's, and a field read of that job orders this claim after the close.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    const int64_t begin = chunk * grain;
    (*fn)(begin, std::min(rows, begin + grain));
    done_.fetch_add(1, std::memory_order_acq_rel);
    t = ticket_.load(std::memory_order_acquire);
  }
}

void RowCrew::serve() {
  uint32_t seen = 0;
  while (!quit_.load(std::memory_order_acquire)) {
    const uint32_t bell = bell_.load(std::memory_order_acquire);
    if (bell != seen) {
      seen = bell;
      take();
      continue;
    }
    const auto until = std::chrono::steady_clock::now() + kCrewSpin;
    bool rung = false;
    while (!rung && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 64 && !rung; ++i) {
        spin_pause();
        rung = bell_.load(std::memory_order_acquire) != seen;
      }
    }
    if (!rung) bell_.wait(seen, std::memory_order_acquire);
  }
}

void RowCrew::for_rows(int64_t rows, int64_t grain, const RowFn& fn) {
  if (rows <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int64_t chunks = (rows + grain - 1) / grain;
  if (threads_ == 1 || chunks == 1 || chunks >= static_cast<int64_t>(kClosedChunk)) {
    fn(0, rows);
    return;
  }
  // Every chunk of the last job is done (for_rows waited for them), but a helper may still hold that job's
  // ticket, read when every chunk was claimed, and read the fields below once they are this job's: its claim
  // must fail. So the ticket moves to this job's generation, closed, before any field is written (the fences
  // pair with the one in take()), and opens once they all are.
  ++generation_;
  const uint64_t ticket = static_cast<uint64_t>(generation_) << 32;
  ticket_.store(ticket | kClosedChunk, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  fn_.store(&fn, std::memory_order_relaxed);
  rows_.store(rows, std::memory_order_relaxed);
  grain_.store(grain, std::memory_order_relaxed);
  chunks_.store(chunks, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  ticket_.store(ticket, std::memory_order_release);
  bell_.fetch_add(1, std::memory_order_release);
  bell_.notify_all();
  take();
  // Only chunks a helper has claimed are left, each a few microseconds of work unless its thread lost the
  // processor, so the wait spins briefly and then yields.
  for (int spins = 0; done_.load(std::memory_order_acquire) < chunks; ++spins) {
    if (spins < 4096) {
      spin_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

void crew_rows(RowCrew* crew, int64_t rows, int64_t grain, const RowCrew::RowFn& fn) {
  if (crew != nullptr) {
    crew->for_rows(rows, grain, fn);
  } else if (rows > 0) {
    fn(0, rows);
  }
}

namespace {
// -1e30 as the additive mask writes it (a large finite value, so a fully masked row stays finite).
float additive_hidden() {
  const uint32_t bits = 0xF149F2CAu;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
}  // namespace

void mask_pad_fill_additive(float* out, const int32_t* lengths, int32_t width, int32_t rows) {
  const float hidden = additive_hidden();
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < width; ++j) out[static_cast<size_t>(i) * width + j] = j < lengths[i] ? 0.0f : hidden;
  }
}

void mask_pad_fill_multiplicative(float* out, const int32_t* lengths, int32_t width, int32_t rows) {
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < width; ++j) out[static_cast<size_t>(i) * width + j] = j < lengths[i] ? 1.0f : 0.0f;
  }
}

void mask_pad_additive(ggml_tensor* t, const int32_t* lengths, int32_t width, int32_t rows) {
  if (t == nullptr) return;
  std::vector<float> v(static_cast<size_t>(width) * static_cast<size_t>(rows));
  mask_pad_fill_additive(v.data(), lengths, width, rows);
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

void mask_pad_multiplicative(ggml_tensor* t, const int32_t* lengths, int32_t width, int32_t rows) {
  if (t == nullptr) return;
  std::vector<float> v(static_cast<size_t>(width) * static_cast<size_t>(rows));
  mask_pad_fill_multiplicative(v.data(), lengths, width, rows);
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

void batch_pack_rows(std::vector<float>& out, const std::vector<const float*>& feats,
                     const std::vector<int32_t>& frames, int32_t r, int32_t w) {
  out.assign(feats.size() * static_cast<size_t>(r) * static_cast<size_t>(w), 0.0f);
  for (size_t i = 0; i < feats.size(); ++i) {
    const int32_t f = frames[i];
    for (int32_t j = 0; j < r; ++j) {
      std::memcpy(&out[(i * static_cast<size_t>(r) + static_cast<size_t>(j)) * static_cast<size_t>(w)],
                  feats[i] + static_cast<size_t>(j) * static_cast<size_t>(f), static_cast<size_t>(f) * sizeof(float));
    }
  }
}

int32_t argmax_f32(const float* v, int32_t n) {
  if (n < 2) return 0;
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

bool session_graph_alloc(SessionCore* s, ggml_cgraph* graph, const char* label, int site, int64_t extent) {
  ggml_backend_sched_reset(s->sched);
  return sched_reserve_logged(s->sched, graph, label, site, extent) && ggml_backend_sched_alloc_graph(s->sched, graph);
}

bool session_graph_compute(SessionCore* s, ggml_cgraph* graph) {
  return ggml_backend_sched_graph_compute(s->sched, graph) == GGML_STATUS_SUCCESS;
}

void upload_positions(ggml_tensor* t, int32_t first, int32_t count) {
  std::vector<int32_t> pos(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) pos[static_cast<size_t>(i)] = first + i;
  ggml_backend_tensor_set(t, pos.data(), 0, pos.size() * sizeof(int32_t));
}

bool repetition_guard_enabled() {
  static const bool on = !env_flag("TRANSCRIBE_NO_REPETITION_GUARD");
  return on;
}

int32_t repetition_find_block(const int32_t* tokens, int64_t count, const RepetitionParams& p) {
  for (int32_t i = 1; i <= p.max_block; ++i) {
    int64_t span = static_cast<int64_t>(p.span_factor) * i;
    if (span < p.min_span) span = p.min_span;
    if (span > p.max_span) span = p.max_span;
    int64_t repeats = (span + i - 1) / i;
    if (repeats < p.min_repeats) repeats = p.min_repeats;
    const int64_t need = i * repeats;
    if (count < need) continue;
    bool periodic = true;
    for (int64_t k = count - need + i; k < count && periodic; ++k) periodic = tokens[k] == tokens[k - i];
    if (periodic) return i;
  }
  return 0;
}

int64_t repetition_count_tail(const int32_t* tokens, int64_t count, int32_t block) {
  int64_t c = count;
  if (block <= 0) return c;
  while (c >= 2 * static_cast<int64_t>(block) &&
         std::memcmp(tokens + c - block, tokens + c - 2 * block, static_cast<size_t>(block) * sizeof(int32_t)) == 0) {
    c -= block;
  }
  return c;
}

bool repetition_trim(std::vector<int32_t>& tokens, const char* name, int level) {
  if (!repetition_guard_enabled()) return false;
  const int32_t b = repetition_find_block(tokens.data(), static_cast<int64_t>(tokens.size()), kRepetitionRunning);
  if (b == 0) return false;
  tokens.resize(static_cast<size_t>(repetition_count_tail(tokens.data(), static_cast<int64_t>(tokens.size()), b)));
  log_printf(level,
             "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens kept). "
             "The transcript may be incomplete.",
             name, b, static_cast<int>(tokens.size()));
  return true;
}

bool repetition_trim_budget_stop(std::vector<int32_t>& tokens, const char* name) {
  if (!repetition_guard_enabled()) return false;
  const int32_t b = repetition_find_block(tokens.data(), static_cast<int64_t>(tokens.size()), kRepetitionBudgetStop);
  if (b == 0) return false;
  const size_t before = tokens.size();
  tokens.resize(static_cast<size_t>(repetition_count_tail(tokens.data(), static_cast<int64_t>(tokens.size()), b)));
  log_printf(kLogWarn, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", name,
             static_cast<int>(before - tokens.size()), b);
  return true;
}

transcribe_status session_run_batch_sequential(transcribe_session* s, const float* const* pcm, const int32_t* n,
                                               int32_t count, const UtteranceFn& run_one) {
  if (count <= 0) {
    s->truncated = false;
    return TRANSCRIBE_OK;
  }
  bool any_cut = false;
  for (int32_t i = 0; i < count; ++i) {
    if (session_poll_abort(s)) {
      s->truncated = any_cut;
      return TRANSCRIBE_ERR_ABORTED;
    }
    session_result_reset(s);
    s->frontend_us = s->encoder_us = s->decoder_us = 0;
    s->truncated = s->repeated = false;
    const transcribe_status st = (pcm[i] != nullptr && n[i] > 0) ? run_one(pcm[i], n[i]) : TRANSCRIBE_ERR_INVALID_ARG;
    UtteranceResult r;
    if (st == TRANSCRIBE_OK || s->has_result)
      session_copy_result(s, r, st);
    else
      r.status = st;
    s->batch_results.push_back(std::move(r));
    if (st == TRANSCRIBE_ERR_TRUNCATED || st == TRANSCRIBE_ERR_REPETITION) any_cut = true;
    if (st == TRANSCRIBE_ERR_ABORTED) {
      s->truncated = any_cut;
      return TRANSCRIBE_ERR_ABORTED;
    }
  }
  s->truncated = any_cut;
  return TRANSCRIBE_OK;
}

transcribe_status session_run_chunked(transcribe_session* s, int32_t count, const float* shared, int64_t stride,
                                      int64_t encoder_us, int64_t frontend_us, const ChunkFn& decode_one) {
  if (count <= 0) return TRANSCRIBE_OK;
  const int64_t fe_share = frontend_us / count;
  const int64_t enc_share = encoder_us / count;
  for (int32_t i = 0; i < count; ++i) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    session_result_reset(s);
    const transcribe_status st = decode_one(i, shared + static_cast<int64_t>(i) * stride);
    UtteranceResult r;
    session_copy_result(s, r, st);
    r.frontend_us = fe_share;
    r.encoder_us = enc_share;
    s->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

namespace {

struct DecodeState {
  std::vector<ggml_fp16_t> mask;
  int32_t capacity = 0;
  int32_t rows = 0;
  int32_t used = 0;  // positions made visible so far

  void rebuild(int32_t cap) {
    capacity = cap;
    mask.assign(static_cast<size_t>(cap) * static_cast<size_t>(rows), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t c = 0; c < used && c < cap; ++c) mask[static_cast<size_t>(r) * cap + c] = ggml_fp32_to_fp16(0.0f);
    }
  }
  void open(int32_t column) {
    for (int32_t r = 0; r < rows; ++r) mask[static_cast<size_t>(r) * capacity + column] = ggml_fp32_to_fp16(0.0f);
    if (column + 1 > used) used = column + 1;
  }
};

transcribe_status grow(BatchedStepHolder& holder, BatchedStepGraph& g, DecodeState& st, BatchedDecodeParams& p,
                       int32_t need) {
  int32_t cap = st.capacity > 0 ? st.capacity : 1;
  while (cap < need) cap *= 2;
  if (cap > p.position_cap) cap = p.position_cap;
  st.rebuild(cap);
  p.kv_capacity = cap;
  const transcribe_status r = holder.build(cap, g);
  if (r == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
    log_printf(kLogError,
               "batched decode: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx "
               "or the batch size.");
  }
  return r;
}

transcribe_status step(ggml_backend_sched_t sched, BatchedStepGraph& g, DecodeState& st,
                       const std::vector<int32_t>& tokens, int32_t position, std::vector<int32_t>& argmax) {
  const int32_t rows = st.rows;
  std::vector<int32_t> pos(static_cast<size_t>(rows), position);
  std::vector<int64_t> slots(static_cast<size_t>(rows), position);
  ggml_backend_tensor_set(g.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.slots, slots.data(), 0, slots.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.mask, st.mask.data(), 0, st.mask.size() * sizeof(ggml_fp16_t));
  const ggml_status cs = ggml_backend_sched_graph_compute(sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "batched decode: step compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_BACKEND;
  }
  argmax.resize(static_cast<size_t>(rows));
  ggml_backend_tensor_get(g.argmax, argmax.data(), 0, argmax.size() * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status batched_greedy_decode(transcribe_session* s, ggml_backend_sched_t sched, BatchedStepHolder& holder,
                                        const int32_t* prompt, int32_t prompt_len, BatchedDecodeParams& p) {
  const int32_t rows = p.rows;
  // The cache holds at most position_cap positions: a prompt that does not fit is refused here rather
  // than written past the cache.
  if (prompt_len > p.position_cap) {
    log_printf(kLogError, "batched decode: prompt of %d tokens exceeds the position cap of %d", prompt_len,
               p.position_cap);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  BatchedStepGraph g;
  DecodeState st;
  st.rows = rows;
  if (transcribe_status r = holder.build(p.kv_capacity, g); r != TRANSCRIBE_OK) return r;
  st.rebuild(p.kv_capacity);
  std::vector<uint8_t> finished(static_cast<size_t>(rows), 0);
  std::vector<uint8_t> repeated(static_cast<size_t>(rows), 0);
  std::vector<uint8_t> capped(static_cast<size_t>(rows), 0);
  const auto cap_row = [&](int32_t r) {
    const int32_t budget = p.row_budgets != nullptr ? p.row_budgets[r] : 0;
    if (budget > 0 && static_cast<int64_t>((*p.outputs)[static_cast<size_t>(r)].size()) >= budget) {
      finished[static_cast<size_t>(r)] = 1;
      capped[static_cast<size_t>(r)] = 1;
    }
  };
  for (int32_t r = 0; r < rows; ++r) finished[static_cast<size_t>(r)] = p.active[r] ? 0 : 1;
  int32_t computations = 0;
  std::vector<int32_t> argmax;
  std::vector<int32_t> inputs(static_cast<size_t>(rows));
  for (int32_t o = 0; o < prompt_len; ++o) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (o + 1 > st.capacity) {
      if (transcribe_status r = grow(holder, g, st, p, o + 1); r != TRANSCRIBE_OK) return r;
    }
    std::fill(inputs.begin(), inputs.end(), prompt[o]);
    st.open(o);
    if (transcribe_status r = step(sched, g, st, inputs, o, argmax); r != TRANSCRIBE_OK) return r;
    ++computations;
  }
  for (int32_t r = 0; r < rows; ++r) {
    if (finished[static_cast<size_t>(r)] || argmax.empty()) continue;
    const int32_t tok = argmax[static_cast<size_t>(r)];
    if (tok == p.eos_id) {
      finished[static_cast<size_t>(r)] = 1;
    } else {
      (*p.outputs)[static_cast<size_t>(r)].push_back(tok);
      cap_row(r);
    }
  }
  int32_t position = prompt_len;
  for (int32_t stepno = 1; stepno < p.step_budget; ++stepno) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    bool all_done = true;
    for (uint8_t f : finished) all_done = all_done && f != 0;
    if (all_done || position + 1 > p.position_cap) break;
    if (position + 1 > st.capacity) {
      if (transcribe_status r = grow(holder, g, st, p, position + 1); r != TRANSCRIBE_OK) return r;
    }
    for (int32_t r = 0; r < rows; ++r) {
      const auto& out = (*p.outputs)[static_cast<size_t>(r)];
      inputs[static_cast<size_t>(r)] = finished[static_cast<size_t>(r)] || out.empty() ? p.eos_id : out.back();
    }
    st.open(position);
    if (transcribe_status r = step(sched, g, st, inputs, position, argmax); r != TRANSCRIBE_OK) return r;
    ++computations;
    for (int32_t r = 0; r < rows; ++r) {
      if (finished[static_cast<size_t>(r)]) continue;
      const int32_t tok = argmax[static_cast<size_t>(r)];
      if (tok == p.eos_id) {
        finished[static_cast<size_t>(r)] = 1;
        continue;
      }
      auto& out = (*p.outputs)[static_cast<size_t>(r)];
      out.push_back(tok);
      if (repetition_trim(out, p.guard_label, kLogWarn)) {
        finished[static_cast<size_t>(r)] = 1;
        repeated[static_cast<size_t>(r)] = 1;
      } else {
        cap_row(r);
      }
    }
    ++position;
  }
  if (p.computations != nullptr) *p.computations = computations;
  if (p.outcomes != nullptr) p.outcomes->assign(static_cast<size_t>(rows), 0);
  for (int32_t r = 0; r < rows; ++r) {
    if (!p.active[r]) continue;
    uint8_t outcome = repeated[static_cast<size_t>(r)]
                          ? 2
                          : (capped[static_cast<size_t>(r)] || !finished[static_cast<size_t>(r)] ? 1 : 0);
    if (outcome == 1) repetition_trim_budget_stop((*p.outputs)[static_cast<size_t>(r)], p.guard_label);
    if (p.outcomes != nullptr) (*p.outcomes)[static_cast<size_t>(r)] = outcome;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
