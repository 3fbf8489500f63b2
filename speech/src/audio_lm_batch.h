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
// `prefix` prompt ids, or, where they sit between markers, vector t at prompt row (*at)[t] for each entry of
// `at`.
struct AudioLmBatchRow {
  bool active = false;
  const std::vector<int32_t>* prompt = nullptr;
  const std::vector<float>* audio = nullptr;
  int32_t prefix = 0;
  int32_t audio_tokens = 0;
  const std::vector<int32_t>* at = nullptr;
};

struct AudioLmBatchPhases {
  const char* family = "";                 // names the phases in the shared texts
  size_t prefill_mib = 32, step_mib = 16;  // the compute context of each phase's graph
  // When set, a compute context that cannot be made is logged with this format (%s: "prefill" or "step").
  const char* init_failed = nullptr;
  // The graphs of `dec` over the batched cache `kv`, each refused ("<family> prefill(batched): invalid arg",
  // "<family> step(batched): invalid arg") unless its extent and the sequences are positive, `flash` is on and
  // the cache holds every sequence and the extent.
  const AudioLmDecoder* dec = nullptr;
  const KvCache* kv = nullptr;
  bool flash = true;
  // Or the family's own graphs with its checks before them (no graph when a check refuses): the prefill over
  // `rows` prompt rows per sequence and the step over `n_kv` cache positions.
  std::function<AudioLmBatchedPrefillGraph(ggml_context* ctx, int32_t rows)> build_prefill = nullptr;
  std::function<DecodeStepInputs(ggml_context* ctx, int32_t n_kv)> build_step = nullptr;
  // Reserves the session's scheduler for a phase's graph (`extent`: its rows or positions).
  std::function<transcribe_status(ggml_cgraph* graph, bool step, int32_t extent)> alloc = nullptr;
  // Logged with ggml's status when the prefill fails; NULL: "<family> run_batch: prefill compute failed".
  const char* prefill_failed = nullptr;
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
transcribe_status audio_lm_batched_decode(transcribe_session* s, const std::vector<AudioLmBatchRow>& rows,
                                          const AudioLmBatchShape& shape, const AudioLmBatchPhases& f,
                                          AudioLmBatchDecoded& out);

// The rows of a batch of utterances `u` through `row(const Utterance&) -> AudioLmBatchRow`.
template <class Utterance, class Row>
std::vector<AudioLmBatchRow> audio_lm_batch_rows(const std::vector<Utterance>& u, Row&& row) {
  std::vector<AudioLmBatchRow> rows;
  rows.reserve(u.size());
  for (const Utterance& x : u) rows.push_back(row(x));
  return rows;
}

// The arguments of a family's batched run: a session of the family `ops` with its model, the sample pointers
// and lengths, and at least one utterance. A run refuses others with TRANSCRIBE_ERR_INVALID_ARG.
bool audio_lm_batch_args_ok(const transcribe_session* base, const float* const* pcm, const int32_t* n, int32_t count,
                            const ArchOps& ops);

// An utterance's text as its one segment, ending at `end_ms`.
void audio_lm_text_segment(UtteranceResult& r, int64_t end_ms);

// The longest prompt and audio of the active rows, and how many are active.
struct AudioLmBatchSpan {
  int32_t rows = 0, audio = 0, active = 0;
};
AudioLmBatchSpan audio_lm_batch_span(const std::vector<AudioLmBatchRow>& rows);

// The cache positions a batch of `need` positions takes: the power of two from 1024 that holds them (at most
// 2^30), so that batches of similar length reuse one cache.
int32_t audio_lm_batch_positions(int64_t need);

}  // namespace transcribe
