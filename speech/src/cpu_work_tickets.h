// Work of one custom graph node handed out in runs to whichever thread is free. On a loaded machine equal
// shares leave the others waiting at ggml's barrier for the one that was held up; a shared counter lets the
// threads that are running take the rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "ggml.h"

namespace transcribe {

struct WorkTickets {
  std::atomic<int64_t> next{0};
  std::atomic<int32_t> done{0};

  // The first unit of the next run of `n`; at or past the end when the work is all taken.
  int64_t take(int64_t n) { return next.fetch_add(n, std::memory_order_relaxed); }

  // Called by each of the node's `nth` threads once its last take is past the end. The last thread out sets
  // the tickets back for the node's next run: the others have taken their last ticket, and the graph's barrier
  // after the node publishes the reset.
  void leave(int nth) {
    if (done.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
      next.store(0, std::memory_order_relaxed);
      done.store(0, std::memory_order_relaxed);
    }
  }
};

// Tickets that live as long as the graph's context, which holds the node that uses them.
inline WorkTickets* work_tickets_in(ggml_context* ctx) {
  size_t space = sizeof(WorkTickets) + alignof(WorkTickets);
  void* room = ggml_new_buffer(ctx, space);
  return new (std::align(alignof(WorkTickets), sizeof(WorkTickets), room, space)) WorkTickets;
}

}  // namespace transcribe
