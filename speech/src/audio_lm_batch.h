// The batched prefill and step phases that the audio-LM families run once their prompts are built: one prefill
// graph over every prompt padded to the longest, then one step graph for all sequences until each ends. What
// differs between the families (arena sizes, their checks and refusal texts, their scheduler reservation, how a
// prompt's audio rows are placed) comes in as a record of the family's phase functions, so each phase fails and
// reports as that family's always has.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "audio_lm.h"
#include "causal_lm.h"

namespace transcribe {

// One utterance of the batch: an inactive one takes no part. Its audio rows ([hidden, audio_tokens]) follow
// `prefix` prompt ids, or, where they sit between markers, vector t at prompt row (*at)[t].
struct AudioLmBatchRow {
  bool active = false;
  const std::vector<int32_t>* prompt = nullptr;
  const std::vector<float>* audio = nullptr;
  int32_t prefix = 0;
  int32_t audio_tokens = 0;
  const std::vector<int32_t>* at = nullptr;
};

struct AudioLmBatchPhases {
  size_t prefill_mib = 32, step_mib = 16;  // the compute context of each phase's graph
  // When set, a compute context that cannot be made is logged with this format (%s: "prefill" or "step").
  const char* init_failed = nullptr;
  // The family's graphs with its own checks before them (no graph when a check refuses): the prefill over
  // `rows` prompt rows per sequence and the step over `n_kv` cache positions.
  std::function<AudioLmBatchedPrefillGraph(ggml_context* ctx, int32_t rows)> build_prefill;
  std::function<DecodeStepInputs(ggml_context* ctx, int32_t n_kv)> build_step;
  // Reserves the session's scheduler for a phase's graph (`extent`: its rows or positions).
  std::function<int(ggml_cgraph* graph, bool step, int32_t extent)> alloc;
  const char* prefill_failed = "";  // "<family> run_batch: prefill compute failed", logged with ggml's status
};

struct AudioLmBatchShape {
  int32_t hidden = 0;  // the decoder's width
  int32_t rows = 0;    // prompt rows per sequence (the longest prompt)
  int32_t n_kv = 0;    // cache positions the step graph attends over
  int32_t eos = -1;
  int32_t budget = 0;  // most new tokens per sequence
};

// What the batched decode leaves: each active sequence's tokens and outcome, the step loop's figures and the
// prefill phase's time.
struct AudioLmBatchDecoded {
  std::vector<std::vector<int32_t>> outputs;
  std::vector<uint8_t> outcomes;
  DecodeStats stats;
  int64_t prefill_us = 0;
};

// The prefill and the batched greedy decode of `rows`. TRANSCRIBE_OK, or the first phase's failure: the
// context's TRANSCRIBE_ERR_OUT_OF_MEMORY, TRANSCRIBE_ERR_GGUF for a refused graph, the reservation's status,
// TRANSCRIBE_ERR_BACKEND for a failed prefill, or causal_lm_decode_batched's status.
int audio_lm_batched_decode(transcribe_session* s, const std::vector<AudioLmBatchRow>& rows,
                            const AudioLmBatchShape& shape, const AudioLmBatchPhases& f, AudioLmBatchDecoded& out);

// The rows of a batch of utterances `u` through `row(const Utterance&) -> AudioLmBatchRow`.
template <class Utterance, class Row>
std::vector<AudioLmBatchRow> audio_lm_batch_rows(const std::vector<Utterance>& u, Row&& row) {
  std::vector<AudioLmBatchRow> rows;
  rows.reserve(u.size());
  for (const Utterance& x : u) rows.push_back(row(x));
  return rows;
}

}  // namespace transcribe
