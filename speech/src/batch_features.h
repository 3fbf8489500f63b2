// The front end of a batched run that pads its clips to the longest: every clip's features computed in
// parallel, then one batched pass when every clip has some, else the family's single run clip by clip.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core.h"
#include "run_loops.h"
#include "session.h"

namespace transcribe {

// The clips' features and frame counts; `longest` is 0 when a clip had none.
struct BatchFeatures {
  std::vector<std::vector<float>> features;
  std::vector<int32_t> frames;
  int32_t longest = 0;
  int64_t frontend_us = 0;
};

// How a batch of `count` clips shares the session's threads (up to the default count when it names none): the
// clips read at once, and the threads each one's front end may take.
struct BatchWorkers {
  int32_t workers = 1;
  int32_t per_worker = 1;
};

inline BatchWorkers batch_workers(int32_t n_threads, int32_t count) {
  const int32_t threads = n_threads > 0 ? n_threads : resolve_thread_count(kDefaultMaxBackendThreads);
  const int32_t workers = std::max(1, std::min(threads, count));
  return {workers, std::max(1, threads / workers)};
}

// `compute(i, features)` reads clip i and gives its frame count (below 1: it has none); an empty clip has none
// without being read.
template <class Compute>
BatchFeatures batch_features(const float* const* pcm, const int32_t* n, int32_t count, int32_t workers,
                             Compute&& compute) {
  BatchFeatures b;
  const int64_t t0 = now_us();
  b.features.resize(static_cast<size_t>(count));
  b.frames.assign(static_cast<size_t>(count), 0);
  const bool all_read = parallel_for(count, workers, [&](int32_t i) {
    const auto u = static_cast<size_t>(i);
    if (pcm[i] == nullptr || n[i] < 1) return false;
    b.frames[u] = compute(i, b.features[u]);
    return b.frames[u] >= 1;
  });
  b.frontend_us = now_us() - t0;
  if (all_read) b.longest = *std::max_element(b.frames.begin(), b.frames.end());
  return b;
}

// The batched run over those features: `batch(b)` runs the clips together, or gives std::nullopt for a batch
// it cannot take; then, as when a clip has no features, the single run takes the clips one at a time.
template <class Compute, class Batch>
transcribe_status run_batch_of_features(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                        const transcribe_run_params& params, int32_t workers, Compute&& compute,
                                        Batch&& batch) {
  BatchFeatures b = batch_features(pcm, n, count, workers, compute);
  if (b.longest > 0) {
    if (const std::optional<transcribe_status> st = batch(b)) return *st;
  }
  b.features.clear();
  return session_run_serial(s, pcm, n, count, params);
}

}  // namespace transcribe
