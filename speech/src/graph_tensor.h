// Graph tensors named for their role: inputs the caller fills before a compute, and taps a debug dump may
// write after it.
#pragma once

#include "dump.h"
#include "ggml.h"

namespace transcribe {

// Names `t`, marks it as a graph input and returns it.
inline ggml_tensor* graph_input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Names `t`, marks it for the dumps and returns it.
inline ggml_tensor* graph_tap(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  dump_mark_output(t);
  return t;
}

}  // namespace transcribe
