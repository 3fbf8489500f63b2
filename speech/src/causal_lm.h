// Shared machinery of decoder-only language models fed with audio embeddings: the key/value cache,
// the sizing of the cache and of prompt chunks, the causal mask of a prompt chunk, the graph of one
// transformer block (prompt, one-token step, prompt at given positions, and batched prompt and step),
// the flash-attention switch, the packing of gate and up projections into one weight, and the batched
// greedy decode loop. Families own the weights and sessions and build their graphs from these blocks.
//
// Usage, in a family's decoder:
//
//   KvCache kv;
//   if (!kv_init(kv, backend, causal_lm_kv_capacity(need, n_ctx), hp.head_dim, hp.n_kv_heads, n_layers, 1))
//     return TRANSCRIBE_ERR_OUT_OF_MEMORY;
//   // prompt in chunks of causal_lm_prefill_chunk() tokens: the first chunk may use
//   // causal_lm_block_prefill; later ones causal_lm_block_kv_view with a causal_lm_prefill_mask mask
//   for (int il = 0; il < n_layers; ++il)
//     x = causal_lm_block_kv_view(ctx, gf, x, layers[il], hp, kv, il, T, n_kv, mask, pos, rows, flash);
//   kv.n_used = n_past + T;
//
// Cache layout: with G = head_dim * n_kv_heads, layer l, sequence s and position p start at element
// ((l * n_seq + s) * capacity + p) * G; inside a position head_dim runs fastest, then the kv head.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {

struct SessionCore;

struct CausalLmHParams {
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;  // n_heads is a multiple of it
  int32_t head_dim = 0;
  int32_t n_ctx_train = 0;  // RoPE training context length
  float rms_eps = 1e-6f;
  float rope_freq_base = 10000.0f;
  float attn_scale = 0.0f;      // soft-max scale; 0 gives 1 / sqrt(head_dim)
  float residual_scale = 1.0f;  // multiplies the attention and feed-forward branches before their residual adds
};

// One block's weights. Matrices are stored [in, out] (ggml's ne0 = in).
struct CausalLmLayer {
  ggml_tensor* attn_norm = nullptr;  // [d_model]
  ggml_tensor* ffn_norm = nullptr;   // [d_model]
  ggml_tensor* wq = nullptr;         // [d_model, n_heads * head_dim]
  ggml_tensor* wk = nullptr;         // [d_model, n_kv_heads * head_dim]
  ggml_tensor* wv = nullptr;         // [d_model, n_kv_heads * head_dim]
  ggml_tensor* wo = nullptr;         // [n_heads * head_dim, d_model]
  ggml_tensor* qkv = nullptr;        // optional wq, wk, wv in one (pack_qkv); the blocks then use it
  ggml_tensor* q_norm = nullptr;     // optional [head_dim]
  ggml_tensor* k_norm = nullptr;     // optional [head_dim]
  ggml_tensor* gate_up = nullptr;    // [d_model, 2 * d_ff], gate rows first (pack_gate_up)
  ggml_tensor* gate = nullptr;       // [d_model, d_ff] with `up`: the two products apart, when gate_up is null
  ggml_tensor* up = nullptr;         // [d_model, d_ff]
  ggml_tensor* down = nullptr;       // [d_ff, d_model]
  ggml_tensor* ffn_scale = nullptr;  // optional [d_model], applied after the FFN norm
};

struct CausalLmBlockFlags {
  bool flash = false;
  bool last_only = false;  // keep only the last position of the prompt
  int32_t seq = 0;         // cache block to write
  int32_t n_seq = 1;
};

constexpr int32_t kKvTypeF32 = 0;
constexpr int32_t kKvTypeF16 = 1;

struct KvCache {
  ggml_tensor* k = nullptr;  // 1-D, head_dim * n_kv_heads * capacity * n_layers * n_seq elements
  ggml_tensor* v = nullptr;
  ggml_context* ctx = nullptr;  // headers only
  ggml_backend_buffer_t buffer = nullptr;
  int32_t capacity = 0;  // positions per sequence
  int32_t n_used = 0;    // positions written so far (growth copies this many)
  int32_t n_extra = 0;   // a second position counter of the family, carried over by growth
  int32_t n_seq = 0;

  KvCache() = default;
  KvCache(const KvCache&) = delete;
  KvCache& operator=(const KvCache&) = delete;
  ~KvCache();
};

// Allocate a cleared cache of `kv_type` (kKvTypeF32 or kKvTypeF16); any previous contents are freed.
bool kv_init(KvCache& kv, ggml_backend_t backend, int32_t capacity, int32_t head_dim, int32_t n_kv_heads,
             int32_t n_layers, int32_t kv_type);
// kv_init for a new session: out of memory, logged as "<family> init_context: KV cache allocation failed
// (n_ctx=<capacity>, <n_kv_heads> kv-heads x <head_dim> head-dim x <n_layers> layers) — out of memory.".
transcribe_status kv_init_for_session(KvCache& kv, ggml_backend_t backend, int32_t capacity, int32_t head_dim,
                                      int32_t n_kv_heads, int32_t n_layers, int32_t kv_type, const char* family);
// n_seq of 1 or less is kv_init.
bool kv_init_batched(KvCache& kv, ggml_backend_t backend, int32_t capacity, int32_t head_dim, int32_t n_kv_heads,
                     int32_t n_layers, int32_t kv_type, int32_t n_seq);
// True when the cache was replaced by a larger one holding its used positions; a failed growth keeps
// the old cache. Single-sequence caches only.
bool causal_lm_kv_grow(KvCache& kv, ggml_backend_t backend, int32_t new_capacity, int32_t head_dim, int32_t n_kv_heads,
                       int32_t n_layers);
void causal_lm_kv_free(KvCache& kv);
void causal_lm_kv_free_batched(KvCache& kv);

// Capacity for `need` positions: 1024, 2048 or 4096, then multiples of 4096; at most `maximum`.
int32_t causal_lm_kv_capacity(int32_t need, int32_t maximum);
// Prompt chunk length: TRANSCRIBE_PREFILL_CHUNK (1..32768) or 2048.
int32_t causal_lm_prefill_chunk();
// Causal mask of a prompt chunk at n_past: rows of max_n_kv F16 values, row i open on 0 .. n_past + i.
// False (logged) on a bad geometry, with nothing written.
bool causal_lm_prefill_mask(ggml_fp16_t* out, int32_t max_n_kv, int32_t t_chunk, int32_t n_past);
// TRANSCRIBE_NO_FLASH turns both switches off, then TRANSCRIBE_FORCE_FLASH turns both on.
void causal_lm_flash_enabled(bool& a, bool& b);

// Block graphs: x [d_model, T, B] -> [d_model, T, B] (or [d_model, 1, B] with last_only). Cache writes are
// expanded into `gf` before the attention that reads them. The mask is F16 with n_kv columns. NULL (logged)
// when the path is unsupported or the weights, mask or sizes do not fit the cache.
//
// Prompt written from position 0 of cache block (layer, flags.seq); mask [T, T] F16.
ggml_tensor* causal_lm_block_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                                     const CausalLmHParams& hp, const KvCache& kv, int32_t il, int32_t t,
                                     ggml_tensor* kq_mask, ggml_tensor* positions, const CausalLmBlockFlags& flags);
// One token: rows (I64 [1]) name the cache row written; attention over the first n_kv positions; mask [n_kv, 1].
ggml_tensor* causal_lm_block_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                                  const CausalLmHParams& hp, const KvCache& kv, int32_t il, int32_t n_kv,
                                  ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* rows, bool flash);
// T tokens written at rows (I64 [T]); attention over the first n_kv positions; mask [n_kv, T].
ggml_tensor* causal_lm_block_kv_view(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                                     const CausalLmHParams& hp, const KvCache& kv, int32_t il, int32_t t, int32_t n_kv,
                                     ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* rows, bool flash);
// Batched caches, flash attention only. x [d_model, T, n_seq]; positions I32 [T * n_seq] (sequence-major);
// rows I64 [T, n_seq]; mask [T, T, 1, n_seq] or [T, T].
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                                   const CausalLmHParams& hp, const KvCache& kv, int32_t il, int32_t t, int32_t n_seq,
                                   ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* rows, bool flash);
// x [d_model, 1, n_seq]; positions I32 [n_seq]; rows I64 [n_seq]; mask F16 [n_kv, n_seq] (one row per sequence).
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayer& w,
                                const CausalLmHParams& hp, const KvCache& kv, int32_t il, int32_t n_kv, int32_t n_seq,
                                ggml_tensor* kq_mask, ggml_tensor* positions, ggml_tensor* rows, bool flash);

// Gate and up projections of one layer, and the slot that receives the packed [hidden, 2 * intermediate].
struct GateUpEntry {
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor** slot = nullptr;
};
// What pack_gate_up leaves for the model to free (gate_up_storage_free).
struct GateUpStorage {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;  // only when some layer had to be copied
};
// Packs each entry; a packed tensor shares gate's storage when up directly follows gate in one buffer,
// else it is copied. Slots are written only on success. A shared tensor lives in the weights' buffer:
// free the storage no later than the weights.
transcribe_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                               const std::vector<GateUpEntry>& entries, GateUpStorage& out, const char* name);
void gate_up_storage_free(GateUpStorage& storage);

// Q, K and V projections of one layer, and the slot that receives them as one matrix, q rows first.
struct QkvEntry {
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor** slot = nullptr;
};
// Fills the slot of each entry whose three matrices lie back to back in one buffer with a tensor sharing their
// storage (one product and one quantised input per layer instead of three). The other slots stay empty and those
// layers keep three products: a copy would hold the projections twice. `out` receives the tensor headers only.
transcribe_status pack_qkv(const std::vector<QkvEntry>& entries, GateUpStorage& out, const char* name);

// The family's one-token batched step graph (block_step_batched per layer, then a greedy choice).
struct DecodeStepInputs {
  ggml_tensor* tokens = nullptr;       // I32 [n_seq]
  ggml_tensor* positions = nullptr;    // I32 [n_seq]
  ggml_tensor* rows = nullptr;         // I64 [n_seq]
  ggml_tensor* mask = nullptr;         // F16 [max_n_kv, n_seq]
  ggml_tensor* next_tokens = nullptr;  // I32 [n_seq], computed
  ggml_cgraph* graph = nullptr;
};

// Per sequence, after the prompt: its last token, the position the next token is written at, and
// whether it takes part.
struct DecodeBatchState {
  std::vector<int32_t> last_token;
  std::vector<int32_t> next_pos;
  std::vector<uint8_t> active;
};

struct DecodeStats {
  int32_t steps = 0;
  int64_t us = 0;
};

// Outcomes per sequence.
constexpr uint8_t kDecodeEnded = 0;      // inactive, or reached the end token (which is in its output)
constexpr uint8_t kDecodeCapped = 1;     // stopped at the token budget or the cache end (TRANSCRIBE_ERR_TRUNCATED)
constexpr uint8_t kDecodeRepeating = 2;  // stopped by the repetition guard (TRANSCRIBE_ERR_REPETITION)

// Greedy decoding of n_seq sequences in one graph per step. New tokens are appended to `outputs` (which
// normally start empty: the token budget and the repetition guard look at the whole list). TRANSCRIBE_OK;
// TRANSCRIBE_ERR_ABORTED when aborted; TRANSCRIBE_ERR_BACKEND when a step fails; TRANSCRIBE_ERR_AUDIO_TOO_LONG when an
// active sequence has no cache room left for its next token; TRANSCRIBE_ERR_INVALID_ARG on inconsistent arguments.
transcribe_status causal_lm_decode_batched(SessionCore* s, ggml_backend_sched_t sched, const DecodeStepInputs& in,
                                           int32_t n_seq, int32_t max_n_kv, int32_t end_token, int32_t max_new_tokens,
                                           const DecodeBatchState& state, std::vector<std::vector<int32_t>>& outputs,
                                           DecodeStats* stats, std::vector<uint8_t>& outcomes);

// Whether the single-sequence cache `kv` exists (keys and values) and holds `need` positions for a graph of
// `label`; else false, logged as "<label>: kv_cache not initialized" or "<label>: <what>=<need> exceeds
// kv_cache.n_ctx=<capacity>".
bool causal_lm_cache_holds(const KvCache& kv, const char* label, const char* what, int32_t need);

// The causal mask of a whole prompt of t rows: t x t F16 values, row i open on 0 .. i.
std::vector<ggml_fp16_t> causal_lm_square_mask(int32_t t);

}  // namespace transcribe
