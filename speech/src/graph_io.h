// Naming a graph's inputs and the intermediate results a dump writes, so a test or a reference comparison can
// find them by name.
#pragma once

#include "dump.h"
#include "ggml.h"

namespace transcribe {

// Names `t` (a NULL name keeps ggml's) and marks it as an input of its graph.
inline ggml_tensor* graph_input(ggml_tensor* t, const char* name) {
  if (name != nullptr) ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Names `t` and marks it for the dump.
inline ggml_tensor* graph_tap(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  dump_mark_output(t);
  return t;
}

}  // namespace transcribe
