// Cache-aware streaming internals: the per-layer caches and the position-projection memo that live on the
// model's backend for the whole session, the streaming encoder graph builder, the reusable chunk graph and
// the stream's own decoder graphs.
//
// A steady stream builds nothing per chunk: once the memo holds the steady chunk's position count, the
// cached chunk graphs are re-run with new mel frames and a refreshed mask. The caches are two sets of
// persistent tensors: a chunk reads one set and writes the next chunk's caches into the other, so nothing is
// copied back between chunks, and the two sets take turns, each with its graph. The decoder's predictor and
// joint graphs (with their CPU backend and thread pool) were made at the first chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "parakeet.h"

namespace transcribe {
namespace parakeet {

// Cache tensors handed to the streaming builder, one per block: the caches a chunk reads (`*_in`) and the
// ones it writes for the next chunk (`*_out`, the other buffer of each pair), so a chunk that fails leaves
// the caches it read as they were. Keys and values replace the channel cache when all four lists are full
// (and nothing is dumped).
struct StreamCaches {
  std::vector<ggml_tensor*> channel_in, channel_out;  // [d_model, T_cache] attention input of the last frames
  std::vector<ggml_tensor*> time_in, time_out;        // [d_model, k-1] left context of the convolution
  // Projected keys [d_model, T_cache + room] and values transposed [T_cache + room, d_model]: the cached
  // frames first, then room for a chunk's own frames.
  std::vector<ggml_tensor*> k_in, v_in, k_out, v_out;
  int32_t t_cache = 0;  // T_cache
  // The depthwise kernels widened to F32 with the channels innermost ([d_model, K]), as the direct
  // convolution reads them; without them each chunk widens and transposes the file's kernels.
  std::vector<ggml_tensor*> depthwise;
  std::vector<ggml_tensor*> pos_proj;  // [d_model / heads, P, heads] per block
  int32_t pos_len = -1;                // P of `pos_proj`
};

// One chunk of the streaming encoder: mel [chunk frames, mels] -> [d_model, T] new frames.
EncoderGraph build_stream_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                        int32_t n_mel_chunk_frames, int32_t drop_extra, StreamCaches& io,
                                        int32_t kv_type, const char* device_name, bool speaker_masks);

// Additive mask [K keys, Q rows]: a query sees its own chunk and up to left / (right + 1) chunks before it,
// never a cache slot that was not filled yet.
void stream_fill_attention_mask(std::vector<float>& out, int64_t q, int64_t k, int64_t t_cache, int64_t channel_len,
                                int32_t left, int32_t right);

// A chunk graph, what it was built for, and the scheduler that holds its allocation.
struct StreamGraphCache {
  ggml_context* ctx = nullptr;
  EncoderGraph g;
  StreamCaches io;
  int32_t mel_frames = -1, drop = -1, pos_len = -1, type_code = -1;
  bool speaker = false;
  bool valid = false;
};

struct CacheStreamRuntime {
  // Per-layer caches on the model's backend, in two sets: `last_*` are the caches the next chunk reads,
  // `next_*` the buffers it writes its caches into; the sets change places when a chunk is taken.
  ggml_context* cache_ctx = nullptr;
  ggml_backend_buffer_t cache_buffer = nullptr;
  std::vector<ggml_tensor*> last_channel, last_time, last_k, last_v;
  std::vector<ggml_tensor*> next_channel, next_time, next_k, next_v;
  int32_t kv_room = 0;    // frames a chunk may add to the key and value buffers
  bool channels = false;  // the channel caches (dumped streams) exist
  int32_t parity = 0;     // which set is `last_*`: the graph of each set is kept
  // StreamCaches::depthwise, made once from the file's kernels.
  ggml_context* depthwise_ctx = nullptr;
  ggml_backend_buffer_t depthwise_buffer = nullptr;
  std::vector<ggml_tensor*> depthwise;
  // Position projections for `memo_len` positions.
  ggml_context* memo_ctx = nullptr;
  ggml_backend_buffer_t memo_buffer = nullptr;
  std::vector<ggml_tensor*> memo;
  int32_t memo_len = -1;
  // The stream's own schedulers, one per cache set, so that offline runs and buffered windows on the same
  // session cannot invalidate the cached chunk graphs, and the two graphs of a steady stream stay allocated.
  ggml_backend_sched_t sched[2] = {nullptr, nullptr};
  StreamGraphCache graph[2];
  std::vector<float> pos_buf;
  int32_t n_threads = 0;  // the session's, for the memo's graph
  // The encoder weights as the stream graphs bind them: point-wise kernels in their stored half precision.
  Weights w;
  // Decoder graphs made at the first chunk and kept until the session goes.
  std::unique_ptr<PredictorStepGraph> pred;
  std::unique_ptr<JointGraph> joint;
  // The last predictor step: a chunk that starts where the previous one ended on a blank asks for the
  // same step again, so it is answered from here.
  bool pred_cached = false;
  int32_t pred_token = -1;
  LstmState pred_in, pred_out;
  int64_t pred_steps = 0, pred_reused = 0;
  // Graph builds and memo fills, for tests and benchmarks.
  int64_t graph_builds = 0;
  int64_t memo_fills = 0;

  CacheStreamRuntime() = default;
  CacheStreamRuntime(const CacheStreamRuntime&) = delete;
  CacheStreamRuntime& operator=(const CacheStreamRuntime&) = delete;
  ~CacheStreamRuntime();
};

void stream_graph_cache_reset(StreamGraphCache& c);
void stream_graph_cache_reset(CacheStreamRuntime& rt);

// A speaker's activity and the other speakers' over the first `n` encoder frames of one chunk; the chunk's
// frames past them count as the speaker's and as nobody else's.
struct ChunkSpeakerMasks {
  const float* speaker = nullptr;
  const float* background = nullptr;
  int32_t n = 0;
};

// Encodes and decodes one chunk of `a` mel frames ([mels][a]) of which the first `drop` pre-encoded frames are
// dropped, with the session's caches, and counts `consumed` mel frames as taken. With `masks` the chunk graph
// takes the speaker inputs. The caches move on only when the whole chunk succeeded.
transcribe_status stream_encode_chunk(Session* s, const Model* m, const std::vector<float>& mel, int32_t a,
                                      int32_t drop, int64_t consumed, const ChunkSpeakerMasks* masks);

// The input of a chunk from a mel matrix ([mels][frames], its first column the absolute frame `o0`): `cached`
// frames before absolute frame `t`, then `fresh` from it; frames before the start or past the end are 0.
std::vector<float> stream_chunk_input(const std::vector<float>& mel, int32_t mels, int32_t frames, int64_t o0,
                                      int64_t t, int32_t cached, int32_t fresh);

// Projects `rt.pos_buf` (the position table of `positions` rows) through every block's linear_pos into
// the memo; empties the graph cache first. TRANSCRIBE_OK,
// TRANSCRIBE_ERR_OUT_OF_MEMORY or TRANSCRIBE_ERR_BACKEND.
transcribe_status stream_fill_pos_cache(CacheStreamRuntime& rt, SessionCore* s, const Model* m, int32_t positions);

}  // namespace parakeet
}  // namespace transcribe
