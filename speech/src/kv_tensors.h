// The four flat tensors of a decoder's cache (self-attention keys and values, cross-attention keys and
// values) in a context of their own, on one buffer of a backend.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "attention.h"
#include "backend.h"
#include "core.h"
#include "graph_tensors.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

struct KvTensors {
  ggml_tensor *self_k = nullptr, *self_v = nullptr, *cross_k = nullptr, *cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

// Makes the tensors, named in the order above, and zeroes their buffer. False with "<label>: ggml_init failed"
// or "<label>: buffer alloc failed" logged when ggml refuses; the record then holds nothing.
inline bool kv_tensors_alloc(KvTensors& c, ggml_backend_t backend, ggml_type type, int64_t self_n, int64_t cross_n,
                             const std::array<const char*, 4>& names, const char* label) {
  ggml_init_params ip{};
  ip.mem_size = 4 * ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  c.ctx = ggml_init(ip);
  if (c.ctx == nullptr) {
    log_printf(kLogError, "%s: ggml_init failed", label);
    c = KvTensors{};
    return false;
  }
  c.self_k = ggml_new_tensor_1d(c.ctx, type, self_n);
  c.self_v = ggml_new_tensor_1d(c.ctx, type, self_n);
  c.cross_k = ggml_new_tensor_1d(c.ctx, type, cross_n);
  c.cross_v = ggml_new_tensor_1d(c.ctx, type, cross_n);
  ggml_set_name(c.self_k, names[0]);
  ggml_set_name(c.self_v, names[1]);
  ggml_set_name(c.cross_k, names[2]);
  ggml_set_name(c.cross_v, names[3]);
  c.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, backend);
  if (c.buffer == nullptr) {
    log_printf(kLogError, "%s: buffer alloc failed", label);
    ggml_free(c.ctx);
    c = KvTensors{};
    return false;
  }
  ggml_backend_buffer_clear(c.buffer, 0);
  return true;
}

// A decoder step of `n_tokens` after `n_past` cached positions over `t_enc` encoder frames: false with
// "<label>: invalid arg (...)" or "<label>: n_kv=... exceeds n_ctx=..." logged when it cannot run.
inline bool kv_step_fits(const char* label, const ggml_context* ctx, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                         int32_t n_ctx) {
  if (ctx == nullptr || n_tokens <= 0 || t_enc <= 0) {
    log_printf(kLogError, "%s: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", label, static_cast<const void*>(ctx),
               n_tokens, t_enc);
    return false;
  }
  if (n_tokens + n_past > n_ctx) {
    log_printf(kLogError, "%s: n_kv=%d exceeds n_ctx=%d", label, n_tokens + n_past, n_ctx);
    return false;
  }
  return true;
}

// A step graph over a cache window of `max_n_kv` positions: false with "<label>: invalid arg (...)" or
// "<label>: max_n_kv=... exceeds kv_cache.n_ctx=..." logged when it cannot be built.
inline bool kv_step_window_fits(const char* label, const ggml_context* ctx, int32_t max_n_kv, int32_t t_enc,
                                int32_t n_ctx) {
  if (ctx == nullptr || max_n_kv <= 0 || t_enc <= 0) {
    log_printf(kLogError, "%s: invalid arg (max_n_kv=%d, T_enc=%d)", label, max_n_kv, t_enc);
    return false;
  }
  if (max_n_kv > n_ctx) {
    log_printf(kLogError, "%s: max_n_kv=%d exceeds kv_cache.n_ctx=%d", label, max_n_kv, n_ctx);
    return false;
  }
  return true;
}

// The inputs of a one-token step over a cache window of `width` positions: the token, its position, the
// cache row it writes and the window's F16 mask.
struct KvStepInputs {
  ggml_tensor *token_id = nullptr, *pos_id = nullptr, *kv_idx = nullptr, *mask = nullptr;
};

inline void kv_step_inputs(ggml_context* ctx, int32_t width, KvStepInputs& in) {
  in.token_id = graph_new_input(ctx, GGML_TYPE_I32, "step.token_id", 1);
  in.pos_id = graph_new_input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
  in.kv_idx = graph_new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  in.mask = graph_new_input(ctx, GGML_TYPE_F16, "step.mask", width, 1);
}

// The same for `n` sequences stepping together, each with its own self mask over `width` positions and its
// own cross mask over `t` encoder frames.
struct KvBatchedStepInputs {
  ggml_tensor *token_ids = nullptr, *pos_ids = nullptr, *kv_idx = nullptr, *self_mask = nullptr, *cross_mask = nullptr;
};

inline void kv_batched_step_inputs(ggml_context* ctx, int32_t width, int32_t t, int32_t n, KvBatchedStepInputs& in) {
  in.token_ids = graph_new_input(ctx, GGML_TYPE_I32, "step.token_ids", n);
  in.pos_ids = graph_new_input(ctx, GGML_TYPE_I32, "step.pos_ids", n);
  in.kv_idx = graph_new_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, n);
  in.self_mask = graph_new_input(ctx, GGML_TYPE_F16, "step.self_mask", width, 1, 1, n);
  in.cross_mask = graph_new_input(ctx, GGML_TYPE_F16, "step.cross_mask", t, 1, 1, n);
}

// The attention builders' view of a cache's tensors: `n_ctx` self positions and `cross_cap` cross positions
// for each of `n_batch` sequences, every layout flag at its default.
inline AttentionCache kv_attention_cache(const KvTensors& c, int32_t n_ctx, int32_t n_batch, int32_t cross_cap) {
  AttentionCache a;
  a.self_k = c.self_k;
  a.self_v = c.self_v;
  a.cross_k = c.cross_k;
  a.cross_v = c.cross_v;
  a.n_ctx = n_ctx;
  a.n_batch = n_batch;
  a.cross_cap = cross_cap;
  return a;
}

// Frees the buffer and the context and empties the record; an empty record is left as it is.
inline void kv_tensors_free(KvTensors& c) {
  teardown_buffer_free(c.buffer);
  if (c.ctx != nullptr) ggml_free(c.ctx);
  c = KvTensors{};
}

// Whether a batched step graph of `n` sequences over `width` positions and `t` encoder frames can be built:
// a context and at least one of each, and the flash path, the only one the batched attention has.
inline bool kv_batched_step_fits(const char* label, const ggml_context* ctx, int32_t width, int32_t t, int32_t n,
                                 bool flash) {
  if (ctx == nullptr || width < 1 || t < 1 || n < 1) return false;
  if (!flash) {
    log_printf(kLogError, "%s step(batched): requires flash path", label);
    return false;
  }
  return true;
}

// The inputs of a batched step graph `g` and its graph; false when no graph could be made. The cross mask is
// uploaded once per graph, not per step: as an output its memory is never handed to another node.
template <class Graph>
bool kv_batched_step_open(ggml_context* ctx, int32_t width, int32_t t, int32_t n, Graph& g) {
  kv_batched_step_inputs(ctx, width, t, n, g);
  ggml_set_output(g.cross_mask);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  return g.graph != nullptr;
}

// The self mask of a fixed-window step graph over `width` positions, the first `open` of them visible.
inline std::vector<ggml_fp16_t> kv_step_mask(int32_t width, int32_t open) {
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(width), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  for (int32_t i = 0; i < open && i < width; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
  return mask;
}

// One step's inputs of a step graph made by kv_step_inputs: `token` at position `pos`, written at cache row
// `pos`, and `mask` (kept across the steps) with `pos` opened.
inline void kv_step_upload(const KvStepInputs& in, int32_t token, int32_t pos, std::vector<ggml_fp16_t>& mask) {
  const int64_t row = pos;
  mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(in.token_id, &token, 0, sizeof(int32_t));
  ggml_backend_tensor_set(in.pos_id, &pos, 0, sizeof(int32_t));
  ggml_backend_tensor_set(in.kv_idx, &row, 0, sizeof(int64_t));
  ggml_backend_tensor_set(in.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

// The greedy token after a decoder pass of `rows` tokens: the graph's own argmax of its last row where it has
// one, else the first highest value of that row of `logits` [vocab, rows], read back.
inline int32_t kv_last_row_token(ggml_tensor* argmax, ggml_tensor* logits, int32_t rows) {
  int32_t token = 0;
  if (argmax != nullptr) {
    ggml_backend_tensor_get(argmax, &token, 0, sizeof(int32_t));
    return token;
  }
  std::vector<float> row(static_cast<size_t>(logits->ne[0]));
  ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>(rows - 1) * logits->nb[1],
                          row.size() * sizeof(float));
  return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// A fixed-window step graph over `width` cache positions whose output is the greedy token.
struct KvStepGraph : KvStepInputs {
  ggml_tensor* argmax = nullptr;
  int32_t width = 0;
  ggml_cgraph* graph = nullptr;
};

// The same for `n` sequences stepping together.
struct KvBatchedStepGraph : KvBatchedStepInputs {
  ggml_tensor* argmax = nullptr;
  int32_t width = 0, n = 0;
  ggml_cgraph* graph = nullptr;
};

}  // namespace transcribe
