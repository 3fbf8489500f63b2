// Names for the tensors of a graph: inputs the host fills by name after allocation, and intermediate values
// a debug dump may capture by name.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core.h"
#include "dump.h"
#include "ggml.h"

namespace transcribe {

// Names `t` (a NULL name keeps ggml's) and marks it as an input of its graph.
inline ggml_tensor* graph_input(ggml_tensor* t, const char* name) {
  if (name != nullptr) ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// A new input tensor of up to four dimensions.
inline ggml_tensor* graph_new_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1 = 1,
                                    int64_t ne2 = 1, int64_t ne3 = 1) {
  return graph_input(ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3), name);
}

// Names `t` and marks it for the dump.
inline ggml_tensor* graph_tap(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  dump_mark_output(t);
  return t;
}

// A graph of up to `nodes` nodes without gradients; NULL with "<label>: ggml_new_graph_custom failed" logged.
inline ggml_cgraph* graph_new(ggml_context* ctx, size_t nodes, const char* label) {
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
  if (graph == nullptr) log_printf(kLogError, "%s: ggml_new_graph_custom failed", label);
  return graph;
}

// The inputs of a one-token decoder step over `width` cache positions, made in this order: the token, its
// position, the cache row the step writes, and the self mask.
inline void graph_step_inputs(ggml_context* ctx, int64_t width, ggml_tensor*& token, ggml_tensor*& position,
                              ggml_tensor*& kv_idx, ggml_tensor*& mask) {
  token = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.input_id");
  position = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.position");
  kv_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
  mask = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, width, 1), "step.mask");
}

// The greedy choice over `logits` [vocab, rows], named `name`: an output of `graph`, expanded into it.
inline ggml_tensor* graph_argmax_output(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* logits, const char* name) {
  ggml_tensor* argmax = ggml_argmax(ctx, logits);
  ggml_set_name(argmax, name);
  ggml_set_output(argmax);
  ggml_build_forward_expand(graph, argmax);
  return argmax;
}

// A graph of up to `nodes` nodes with `outputs` expanded into it in their order, less the NULL ones (taps a
// build did not make); NULL as graph_new gives it.
inline ggml_cgraph* graph_of(ggml_context* ctx, size_t nodes, const char* label,
                             std::initializer_list<ggml_tensor*> outputs) {
  ggml_cgraph* graph = graph_new(ctx, nodes, label);
  if (graph == nullptr) return nullptr;
  for (ggml_tensor* t : outputs)
    if (t != nullptr) ggml_build_forward_expand(graph, t);
  return graph;
}

// A one-token decoder step graph over `max_n_kv` cache positions: the inputs graph_step_inputs makes, the
// logits and their greedy choice.
struct DecoderStepGraph {
  ggml_tensor *input_id = nullptr, *position = nullptr, *kv_idx = nullptr, *mask = nullptr;
  ggml_tensor *argmax = nullptr, *logits = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

}  // namespace transcribe
