// Cache-aware streaming for chunked_limited models: each chunk of new mel frames is encoded once, with
// per-layer key/value caches and the convolution's left context carried between chunks on the model's
// backend. A steady stream re-runs one cached chunk graph; see parakeet_cache_stream.h.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core.h"
#include "dump.h"
#include "parakeet.h"
#include "parakeet_cache_stream.h"
#include "parakeet_vocab.h"
#include "run_loops.h"

namespace transcribe {
namespace parakeet {

namespace {

constexpr size_t kStreamCtxMiB = 16;

int32_t time_cache_frames(const Hparams& hp) {
  return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

int32_t decoder_threads(int32_t n) {
  if (n >= 1) return n;
  return std::min(kDefaultMaxBackendThreads, resolve_thread_count(0));
}

void free_ctx_buffer(ggml_context*& ctx, ggml_backend_buffer_t& buf) {
  if (buf != nullptr) ggml_backend_buffer_free(buf);
  if (ctx != nullptr) ggml_free(ctx);
  buf = nullptr;
  ctx = nullptr;
}

ggml_backend_t primary_backend(const Model* m) {
  return m->weights.backends.primary != nullptr
             ? m->weights.backends.primary
             : (m->weights.backends.backends.empty() ? nullptr : m->weights.backends.backends.front());
}

// Over the session's own CPU backend: the model's is shared by every session of the model, and two streams
// computing at once on it would share its work buffer.
transcribe_status ensure_runtime_sched(CacheStreamRuntime& rt, SessionCore* s, const Model* m, int k) {
  if (rt.sched[k] != nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_backend_t> b = m->weights.backends.backends;
  if (b.empty()) b.push_back(m->weights.backends.primary);
  rt.sched[k] = session_sched_new(s, std::move(b), kEncoderGraphNodes);
  if (rt.sched[k] == nullptr) {
    log_printf(kLogError, "parakeet stream: sched_new failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

// Encoder frames of a chunk of `a` mel frames of which `drop` pre-encoded frames are dropped: the causal
// subsampling halves three times.
int64_t chunk_frames(int64_t a, int64_t drop) {
  for (int k = 0; k < 3; ++k) a = a / 2 + 1;
  return a - drop;
}

void free_caches(CacheStreamRuntime& rt) {
  stream_graph_cache_reset(rt);
  free_ctx_buffer(rt.cache_ctx, rt.cache_buffer);
  for (auto* list : {&rt.last_channel, &rt.last_time, &rt.last_k, &rt.last_v, &rt.next_channel, &rt.next_time,
                     &rt.next_k, &rt.next_v}) {
    list->clear();
  }
  rt.parity = 0;
}

// The depthwise kernels [K, 1, d] (F16 or F32) as F32 [d, K]; none when a kernel has another type or shape.
void make_depthwise_kernels(CacheStreamRuntime& rt, const Model* m) {
  if (rt.depthwise_buffer != nullptr || rt.w.blocks.empty()) return;
  const size_t n = rt.w.blocks.size();
  ggml_init_params ip{};
  ip.mem_size = (n + 1) * ggml_tensor_overhead();
  ip.no_alloc = true;
  rt.depthwise_ctx = ggml_init(ip);
  if (rt.depthwise_ctx == nullptr) return;
  for (const BlockWeights& b : rt.w.blocks) {
    const ggml_tensor* w = b.depthwise_w;
    if (w == nullptr || (w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) || w->ne[1] != 1 || w->ne[3] != 1 ||
        !ggml_is_contiguous(w)) {
      break;
    }
    rt.depthwise.push_back(ggml_new_tensor_2d(rt.depthwise_ctx, GGML_TYPE_F32, w->ne[2], w->ne[0]));
  }
  ggml_backend_t backend = primary_backend(m);
  if (rt.depthwise.size() == n && backend != nullptr) {
    rt.depthwise_buffer = ggml_backend_alloc_ctx_tensors(rt.depthwise_ctx, backend);
  }
  if (rt.depthwise_buffer == nullptr) {
    free_ctx_buffer(rt.depthwise_ctx, rt.depthwise_buffer);
    rt.depthwise.clear();
    return;
  }
  std::vector<uint8_t> raw;
  std::vector<float> wide, kt;
  for (size_t il = 0; il < n; ++il) {
    const ggml_tensor* w = rt.w.blocks[il].depthwise_w;
    const int64_t k = w->ne[0], d = w->ne[2];
    raw.resize(ggml_nbytes(w));
    ggml_backend_tensor_get(w, raw.data(), 0, raw.size());
    wide.resize(static_cast<size_t>(k * d));
    if (w->type == GGML_TYPE_F16) {
      ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(raw.data()), wide.data(), k * d);
    } else {
      std::memcpy(wide.data(), raw.data(), wide.size() * sizeof(float));
    }
    kt.resize(wide.size());
    for (int64_t c = 0; c < d; ++c) {
      for (int64_t j = 0; j < k; ++j) kt[static_cast<size_t>(j * d + c)] = wide[static_cast<size_t>(c * k + j)];
    }
    ggml_backend_tensor_set(rt.depthwise[il], kt.data(), 0, kt.size() * sizeof(float));
  }
}

// Two sets of caches with room in the key and value buffers for the stream's largest chunk (its first or
// a steady one); the channel caches only while dumping, whose graphs read them instead of keys and values.
transcribe_status init_caches(Session* s, const Model* m) {
  CacheStream& cs = s->cache_stream;
  if (cs.rt == nullptr) cs.rt = std::make_shared<CacheStreamRuntime>();
  CacheStreamRuntime& rt = *cs.rt;
  const Hparams& hp = m->hp;
  const int32_t tt = time_cache_frames(hp);
  const int64_t room = std::max(chunk_frames(cs.first, 0), chunk_frames(cs.pre_cache + cs.chunk, cs.drop));
  const bool channels = dump_enabled();
  if (rt.cache_buffer != nullptr && rt.kv_room >= room && rt.channels == channels) return TRANSCRIBE_OK;
  free_caches(rt);
  if (hp.n_layers < 1 || hp.d_model < 1 || cs.t_cache < 1 || tt < 1 || room < 1) {
    log_printf(kLogError, "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
               hp.n_layers, hp.d_model, static_cast<int>(cs.t_cache), tt);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const size_t n = static_cast<size_t>(hp.n_layers);
  ggml_init_params ip{};
  ip.mem_size = (8 * n + 8) * ggml_tensor_overhead();
  ip.no_alloc = true;
  rt.cache_ctx = ggml_init(ip);
  if (rt.cache_ctx == nullptr) {
    log_printf(kLogError, "parakeet stream init_caches: ggml_init failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const int64_t d = hp.d_model, rows = cs.t_cache + room;
  const char* set_names[2] = {"last", "next"};
  std::vector<ggml_tensor*>* sets[2][4] = {{&rt.last_channel, &rt.last_time, &rt.last_k, &rt.last_v},
                                           {&rt.next_channel, &rt.next_time, &rt.next_k, &rt.next_v}};
  for (int k = 0; k < 2; ++k) {
    for (std::vector<ggml_tensor*>* list : sets[k]) list->assign(channels || list != sets[k][0] ? n : 0, nullptr);
    for (size_t il = 0; il < n; ++il) {
      const int il_i = static_cast<int>(il);
      ggml_tensor* made[4] = {channels ? ggml_new_tensor_2d(rt.cache_ctx, GGML_TYPE_F32, d, cs.t_cache) : nullptr,
                              ggml_new_tensor_2d(rt.cache_ctx, GGML_TYPE_F32, d, tt),
                              ggml_new_tensor_2d(rt.cache_ctx, GGML_TYPE_F32, d, rows),
                              ggml_new_tensor_2d(rt.cache_ctx, GGML_TYPE_F32, rows, d)};
      const char* kinds[4] = {"channel", "time", "k", "v_t"};
      for (int j = 0; j < 4; ++j) {
        if (j == 0 && !channels) continue;
        if (made[j] == nullptr) {
          free_caches(rt);
          return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        ggml_format_name(made[j], "stream.cache.%s_%s.%d", set_names[k], kinds[j], il_i);
        (*sets[k][j])[il] = made[j];
      }
    }
  }
  ggml_backend_t backend = primary_backend(m);
  rt.cache_buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(rt.cache_ctx, backend) : nullptr;
  if (rt.cache_buffer == nullptr) {
    log_printf(kLogError, "parakeet stream init_caches: backend buffer alloc failed");
    free_caches(rt);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  rt.kv_room = static_cast<int32_t>(room);
  rt.channels = channels;
  rt.w = m->w;
  make_depthwise_kernels(rt, m);
  // Every chunk reads every encoder weight; faulting the mapping in here keeps the first-touch faults (and
  // any reads of pages the page cache let go) out of the first chunk.
  weights_populate(m->weights.store);
  // The stream's decoder builds its step graphs on the first chunk, which would make the decoder's F32 graph
  // copies there (tens of milliseconds at the 0.6B shape); they are made now instead.
  const Decoder& dec = m->decoder;
  if (dec.pred.ready && dec.joint.ready && (!predictor_graph_weights(dec.pred) || !joint_graph_weights(dec.joint))) {
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Projects the position table once per position count, so chunk graphs need no position matrix.
transcribe_status stream_fill_pos_cache(CacheStreamRuntime& rt, SessionCore* s, const Model* m, int32_t positions) {
  const Hparams& hp = m->hp;
  const int64_t d = hp.d_model;
  const int64_t heads = hp.n_heads;
  if (rt.pos_buf.size() < static_cast<size_t>(d * positions)) {
    log_printf(kLogError, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)", rt.pos_buf.size(),
               hp.d_model, positions);
    return TRANSCRIBE_ERR_BACKEND;
  }
  stream_graph_cache_reset(rt);
  free_ctx_buffer(rt.memo_ctx, rt.memo_buffer);
  rt.memo.clear();
  rt.memo_len = -1;
  const size_t n = rt.w.blocks.size();
  ggml_init_params ip{};
  ip.mem_size = (n + 2) * ggml_tensor_overhead();
  ip.no_alloc = true;
  rt.memo_ctx = ggml_init(ip);
  if (rt.memo_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  for (size_t il = 0; il < n; ++il) {
    ggml_tensor* t = ggml_new_tensor_3d(rt.memo_ctx, GGML_TYPE_F32, d / heads, positions, heads);
    if (t == nullptr) {
      free_ctx_buffer(rt.memo_ctx, rt.memo_buffer);
      rt.memo.clear();
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_format_name(t, "stream.pos_proj.%d", static_cast<int>(il));
    rt.memo.push_back(t);
  }
  ggml_backend_t backend = primary_backend(m);
  rt.memo_buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(rt.memo_ctx, backend) : nullptr;
  if (rt.memo_buffer == nullptr) {
    free_ctx_buffer(rt.memo_ctx, rt.memo_buffer);
    rt.memo.clear();
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_init_params tp{};
  tp.mem_size = 4u << 20;
  tp.no_alloc = true;
  ggml_context* tmp = ggml_init(tp);
  if (tmp == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_tensor* in = ggml_new_tensor_2d(tmp, GGML_TYPE_F32, d, positions);
  ggml_set_name(in, "pos_proj.pos_emb.in");
  ggml_set_input(in);
  ggml_cgraph* graph = ggml_new_graph_custom(tmp, 512, false);
  for (size_t il = 0; il < n; ++il) {
    ggml_tensor* p = mul_mat_f32prec(tmp, rt.w.blocks[il].linear_pos_w, in);
    p = ggml_permute(tmp, ggml_reshape_3d(tmp, p, d / heads, heads, positions), 0, 2, 1, 3);
    ggml_build_forward_expand(graph, ggml_cpy(tmp, p, rt.memo[il]));
  }
  transcribe_status st = ensure_runtime_sched(rt, s, m, 0);
  if (st == TRANSCRIBE_OK) {
    ggml_backend_sched_t sched = rt.sched[0];
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) {
      st = TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } else {
      ggml_backend_tensor_set(in, rt.pos_buf.data(), 0, ggml_nbytes(in));
      backend_set_threads(sched, rt.n_threads);
      if (ggml_backend_sched_graph_compute(sched, graph) != GGML_STATUS_SUCCESS) st = TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_sched_reset(sched);
  }
  ggml_free(tmp);
  if (st == TRANSCRIBE_OK) {
    rt.memo_len = positions;
    ++rt.memo_fills;
  }
  return st;
}

namespace {

// The stream's decoder: predictor and joint graphs with their CPU backend and thread pool, made once.
class StreamSteps final : public TransducerSteps {
 public:
  StreamSteps(const Decoder& dec, CacheStreamRuntime& rt, const std::vector<float>& proj)
      : dec_(dec), rt_(rt), pg_(*rt.pred), jg_(*rt.joint), proj_(proj) {}
  bool predict(int32_t token, const LstmState& in, LstmState& out) override {
    if (rt_.pred_cached && token == rt_.pred_token && in.h == rt_.pred_in.h && in.c == rt_.pred_in.c) {
      out = rt_.pred_out;
      ++rt_.pred_reused;
      return true;
    }
    rt_.pred_cached = false;
    if (predictor_step(dec_.pred, pg_, token, in, out) == nullptr) return false;
    ++rt_.pred_steps;
    rt_.pred_token = token;
    rt_.pred_in = in;
    rt_.pred_out = out;
    rt_.pred_cached = true;
    return true;
  }
  bool joint(int32_t t, const LstmState& s, std::vector<float>& row) override {
    const float* e = proj_.data() + static_cast<size_t>(t) * static_cast<size_t>(dec_.joint.joint_h);
    return joint_step(dec_.joint, jg_, e, s.h.back().data(), row);
  }

 private:
  const Decoder& dec_;
  CacheStreamRuntime& rt_;
  PredictorStepGraph& pg_;
  JointGraph& jg_;
  const std::vector<float>& proj_;
};

transcribe_status decode_chunk(Session* s, const Model* m, CacheStreamRuntime& rt, const float* enc, int32_t t,
                               int32_t d, DecodeTrace* trace) {
  const Decoder& dec = m->decoder;
  if (transcribe_status st = rnnt_stream_check(dec, enc, t, d); st != TRANSCRIBE_OK) return st;
  if (rt.pred == nullptr || rt.joint == nullptr) {
    auto pg = std::make_unique<PredictorStepGraph>();
    auto jg = std::make_unique<JointGraph>();
    if (!build_step_graphs(dec, decoder_threads(s->n_threads), *pg, *jg)) return TRANSCRIBE_ERR_BACKEND;
    rt.pred = std::move(pg);
    rt.joint = std::move(jg);
  }
  LstmState& state = s->stream_state_lstm;
  rnnt_stream_fit_state(dec, state, s->stream_last);
  std::vector<float> proj;
  if (!enc_project(dec.joint, rt.pred->backend, enc, t, d, proj)) {
    log_printf(kLogError, "parakeet decoder (rnnt-stream): enc_proj graph failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  StreamSteps steps(dec, rt, proj);
  GreedyConfig cfg = greedy_config(dec, t);
  cfg.frame_offset = s->decoded_frames;
  cfg.init_state = &state;
  cfg.init_last = s->stream_last;
  GreedyOutcome outcome;
  transcribe_status st = TRANSCRIBE_OK;
  with_step_crew(decoder_threads(s->n_threads), *rt.pred, *rt.joint, [&] {
    st = greedy_rnnt_loop(steps, cfg, s->records, trace, outcome, "parakeet decoder (rnnt-stream)");
  });
  if (st != TRANSCRIBE_OK) return st;
  state = std::move(outcome.state);
  s->stream_last = outcome.last;
  if (trace != nullptr) trace->enc_proj.insert(trace->enc_proj.end(), proj.begin(), proj.end());
  return TRANSCRIBE_OK;
}

void dump_chunk(const char* what, int32_t chunk, const float* v, int64_t count, const int64_t* shape, int32_t dims,
                const char* stage) {
  char name[96];
  std::snprintf(name, sizeof name, "stream.chunk.%d.%s", chunk, what);
  dump_host_f32(name, v, count, shape, dims, stage);
}

// The channel and time caches of the first, middle and last layer as "stream.chunk.<chunk>.cache_<lc|lt>_<io>_<layer>".
void dump_caches(const char* io, int32_t chunk, const std::vector<ggml_tensor*>& channel,
                 const std::vector<ggml_tensor*>& time, const char* stage) {
  const int32_t n = static_cast<int32_t>(std::max(channel.size(), time.size()));
  if (n == 0) return;
  int32_t layers[3] = {0, n / 2, n - 1};
  for (int k = 0; k < 3; ++k) {
    if (k > 0 && (layers[k] == layers[k - 1] || (k == 2 && layers[k] == layers[0]))) continue;
    const auto il = static_cast<size_t>(layers[k]);
    char name[96];
    if (il < channel.size() && channel[il] != nullptr && ggml_nbytes(channel[il]) > 0) {
      std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lc_%s_%d", chunk, io, layers[k]);
      dump_tensor(name, channel[il], stage);
    }
    if (il < time.size() && time[il] != nullptr && ggml_nbytes(time[il]) > 0) {
      std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lt_%s_%d", chunk, io, layers[k]);
      dump_tensor(name, time[il], stage);
    }
  }
}

// Fills a mask input of the chunk's frames: the given values, then `filler` for the frames past them.
void fill_mask_row(ggml_tensor* in, const float* values, int32_t n, float filler) {
  std::vector<float> row(static_cast<size_t>(ggml_nelements(in)), filler);
  const size_t given = std::min(row.size(), static_cast<size_t>(std::max(n, 0)));
  if (values != nullptr) std::copy(values, values + given, row.begin());
  ggml_backend_tensor_set(in, row.data(), 0, row.size() * sizeof(float));
}

}  // namespace

// One chunk: mel [mels][a] -> new encoder frames, decoded; caches written back only when all went well.
transcribe_status stream_encode_chunk(Session* s, const Model* m, const std::vector<float>& mel, int32_t a,
                                      int32_t drop, int64_t consumed, const ChunkSpeakerMasks* masks) {
  const Hparams& hp = m->hp;
  CacheStream& cs = s->cache_stream;
  CacheStreamRuntime& rt = *cs.rt;
  const int k = rt.parity;
  StreamGraphCache& gc = rt.graph[k];
  const int64_t d = hp.d_model;
  const int64_t tc = cs.t_cache;
  const int32_t type = attention_type_code(s->kv_type);
  const bool dumping = dump_enabled();
  rt.n_threads = s->n_threads;
  if (dumping) {
    const int64_t shape[2] = {hp.num_mels, a};
    dump_chunk("mel_in", cs.chunks, mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "streaming.mel_in");
    dump_caches("in", cs.chunks, rt.last_channel, rt.last_time, "streaming.cache_in");
  }
  // The position count a chunk of `a` mel frames will have: the causal subsampling halves three times.
  const int64_t t_new = chunk_frames(a, drop);
  const int64_t positions = tc + 2 * t_new - 1;
  // Projecting the positions before the first graph of a new count spares that graph the projection and
  // the rebuild that would follow it; dumped streams keep the table in the graph.
  if (!dumping && t_new > 0 && positions != rt.memo_len) {
    pos_table(d, positions, static_cast<double>(tc + t_new - 1), rt.pos_buf);
    if (transcribe_status st = stream_fill_pos_cache(rt, s, m, static_cast<int32_t>(positions)); st != TRANSCRIBE_OK) {
      log_printf(kLogWarn, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                 status_name(st));
    }
  }
  const bool speaker = masks != nullptr;
  if (t_new > rt.kv_room) {
    log_printf(kLogError, "parakeet stream: a chunk of %lld frames exceeds the caches' room of %d",
               static_cast<long long>(t_new), rt.kv_room);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const bool reuse = !dumping && gc.valid && rt.sched[k] != nullptr && gc.mel_frames == a && gc.drop == drop &&
                     gc.pos_len == rt.memo_len && gc.type_code == type && gc.speaker == speaker;
  if (!reuse) {
    stream_graph_cache_reset(gc);
    ggml_init_params ip{};
    ip.mem_size = kStreamCtxMiB * 1048576u;
    ip.no_alloc = true;
    gc.ctx = ggml_init(ip);
    if (gc.ctx == nullptr) {
      log_printf(kLogError, "parakeet stream: ggml_init compute_ctx failed");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    gc.io = StreamCaches{};
    gc.io.channel_in = rt.last_channel;
    gc.io.channel_out = rt.next_channel;
    gc.io.time_in = rt.last_time;
    gc.io.time_out = rt.next_time;
    gc.io.k_in = rt.last_k;
    gc.io.k_out = rt.next_k;
    gc.io.v_in = rt.last_v;
    gc.io.v_out = rt.next_v;
    gc.io.t_cache = static_cast<int32_t>(tc);
    gc.io.depthwise = rt.depthwise;
    if (rt.memo_len > 0) {
      gc.io.pos_proj = rt.memo;
      gc.io.pos_len = rt.memo_len;
    }
    gc.g = build_stream_encoder_graph(gc.ctx, rt.w, hp, a, drop, gc.io, type, m->backend_name.c_str(), speaker);
    if (gc.g.mel_in == nullptr || gc.g.output == nullptr || gc.g.graph == nullptr) {
      stream_graph_cache_reset(gc);
      return TRANSCRIBE_ERR_GGUF;
    }
    if (transcribe_status st = ensure_runtime_sched(rt, s, m, k); st != TRANSCRIBE_OK) {
      stream_graph_cache_reset(gc);
      return st;
    }
    ggml_backend_sched_reset(rt.sched[k]);
    if (!sched_reserve_logged(rt.sched[k], gc.g.graph, "parakeet stream", 0, a) ||
        !ggml_backend_sched_alloc_graph(rt.sched[k], gc.g.graph)) {
      log_printf(kLogError, "parakeet stream: alloc_graph failed");
      stream_graph_cache_reset(gc);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    gc.mel_frames = a;
    gc.drop = drop;
    gc.pos_len = rt.memo_len;
    gc.type_code = type;
    gc.speaker = speaker;
    // A graph that still takes the position table is rebuilt once the memo holds its position count.
    gc.valid = !dumping && gc.g.pos_emb_in == nullptr;
    ++rt.graph_builds;
  }
  const EncoderGraph& g = gc.g;
  const int64_t t = g.output->ne[1];
  const int64_t keys = g.chunked_mask_in->ne[0];
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
  if (speaker && g.spk_mask_in != nullptr) fill_mask_row(g.spk_mask_in, masks->speaker, masks->n, 1.0f);
  if (speaker && g.bg_mask_in != nullptr) fill_mask_row(g.bg_mask_in, masks->background, masks->n, 0.0f);
  if (g.pos_emb_in != nullptr) {
    pos_table(d, g.pos_emb_in->ne[1], static_cast<double>(keys - 1), rt.pos_buf);
    ggml_backend_tensor_set(g.pos_emb_in, rt.pos_buf.data(), 0, ggml_nbytes(g.pos_emb_in));
  }
  std::vector<float> mask_v;
  stream_fill_attention_mask(mask_v, t, keys, tc, cs.channel_len, cs.left, cs.right);
  ggml_backend_tensor_set(g.chunked_mask_in, mask_v.data(), 0, mask_v.size() * sizeof(float));
  if (g.prompt_one_hot_in != nullptr) {
    const char* lang = s->stream_params.language;
    const int32_t id = prompt_id_for_language(hp, lang);
    if (id < 0) {
      log_printf(kLogError, "parakeet stream: language %s%s%s not in prompt dictionary", lang != nullptr ? "\"" : "",
                 lang != nullptr ? lang : "<null>", lang != nullptr ? "\"" : "");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (id >= hp.num_prompts) {
      log_printf(kLogError, "parakeet stream: prompt_id %d out of range [0, %d)", id, hp.num_prompts);
      return TRANSCRIBE_ERR_GGUF;
    }
    std::vector<float> oh(static_cast<size_t>(ggml_nelements(g.prompt_one_hot_in)), 0.0f);
    for (int64_t f = 0; f < t; ++f) oh[static_cast<size_t>(f * hp.num_prompts + id)] = 1.0f;
    ggml_backend_tensor_set(g.prompt_one_hot_in, oh.data(), 0, oh.size() * sizeof(float));
  }
  backend_set_threads(rt.sched[k], s->n_threads);
  const int64_t t0 = now_us();
  const ggml_status cst = ggml_backend_sched_graph_compute(rt.sched[k], g.graph);
  if (cst != GGML_STATUS_SUCCESS) {
    stream_graph_cache_reset(gc);
    log_printf(kLogError, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cst));
    return TRANSCRIBE_ERR_BACKEND;
  }
  s->encoder_us += now_us() - t0;
  const int64_t o = keys - tc;
  const int64_t width = g.output->ne[0];
  s->enc.resize(static_cast<size_t>(o * width));
  ggml_backend_tensor_get(g.output, s->enc.data(), 0, s->enc.size() * sizeof(float));
  if (dumping) {
    const int64_t shape[2] = {o == 1 ? width : o, width};
    dump_chunk("enc_out", cs.chunks, s->enc.data(), static_cast<int64_t>(s->enc.size()), shape, o == 1 ? 1 : 2,
               "streaming.enc_out");
    dump_caches("out", cs.chunks, gc.io.channel_out, gc.io.time_out, "streaming.cache_out");
  }
  // Decode before the caches move on: a failed decode leaves the stream as it was before this chunk.
  const int64_t t_dec = now_us();
  if (transcribe_status st = decode_chunk(s, m, rt, s->enc.data(), static_cast<int32_t>(o), static_cast<int32_t>(width),
                                          stream_vocab_trace(s, m));
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->decoder_us += now_us() - t_dec;
  // The chunk is taken: the caches it wrote are the ones the next chunk reads.
  for (auto [last, next] : {std::pair{&rt.last_channel, &rt.next_channel}, std::pair{&rt.last_time, &rt.next_time},
                            std::pair{&rt.last_k, &rt.next_k}, std::pair{&rt.last_v, &rt.next_v}}) {
    last->swap(*next);
  }
  rt.parity = 1 - k;
  cs.channel_len = std::min<int64_t>(cs.channel_len + o, tc);
  if (g.pos_emb_in != nullptr && g.pos_emb_in->ne[1] != rt.memo_len) {
    const int32_t positions = static_cast<int32_t>(g.pos_emb_in->ne[1]);
    if (transcribe_status st = stream_fill_pos_cache(rt, s, m, positions); st != TRANSCRIBE_OK) {
      log_printf(kLogWarn, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                 status_name(st));
    }
  }
  if (dumping) {
    const float len = static_cast<float>(cs.channel_len);
    const int64_t shape[1] = {1};
    dump_chunk("channel_len", cs.chunks, &len, 1, shape, 1, "streaming.channel_len");
  }
  cs.chunks += 1;
  s->decoded_frames += o;
  cs.mel_consumed += consumed;
  return TRANSCRIBE_OK;
}

// Assembles a chunk's input from the mel of the pending audio: `cached` frames before `t`, then `fresh`.
std::vector<float> stream_chunk_input(const std::vector<float>& mel, int32_t mels, int32_t frames, int64_t o0,
                                      int64_t t, int32_t cached, int32_t fresh) {
  const int32_t a = cached + fresh;
  std::vector<float> in(static_cast<size_t>(mels) * static_cast<size_t>(a), 0.0f);
  for (int32_t b = 0; b < mels; ++b) {
    for (int32_t col = 0; col < a; ++col) {
      const int64_t abs = t - cached + col;
      const int64_t src = abs - o0;
      if (abs < 0 || src < 0 || src >= frames) continue;
      in[static_cast<size_t>(b) * static_cast<size_t>(a) + static_cast<size_t>(col)] =
          mel[static_cast<size_t>(b) * static_cast<size_t>(frames) + static_cast<size_t>(src)];
    }
  }
  return in;
}

transcribe_status resolve_att_context_right(const Model* m, const transcribe_stream_params* sp, int32_t& left,
                                            int32_t& right) {
  const Hparams& hp = m->hp;
  const void* ext = sp != nullptr ? sp->ext : nullptr;
  int32_t req = -1;
  if (ext != nullptr) {
    if (transcribe_status st = ext_params_check(ext, kTagPkst, kPkstSize); st != TRANSCRIBE_OK) return st;
    std::memcpy(&req, static_cast<const uint8_t*>(ext) + 16, sizeof req);
  }
  if (req == -1) {
    left = hp.att_context_left;
    right = hp.att_context_right;
    return TRANSCRIBE_OK;
  }
  if (req < -1) {
    log_printf(kLogError,
               "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry from "
               "the model's training menu",
               req);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  for (const auto& pair : hp.att_context_size_choices) {
    if (pair.second == req) {
      left = pair.first;
      right = pair.second;
      return TRANSCRIBE_OK;
    }
  }
  std::string available;
  for (const auto& pair : hp.att_context_size_choices) available += std::to_string(pair.second) + " ";
  log_printf(kLogError, "parakeet: requested att_context_right=%d not in model's training menu; available: %s", req,
             available.c_str());
  return TRANSCRIBE_ERR_INVALID_ARG;
}

transcribe_status cache_stream_begin(Session* s, const Model* m, const transcribe_stream_params& sp) {
  const Hparams& hp = m->hp;
  CacheStream cs;
  if (transcribe_status st = resolve_att_context_right(m, &sp, cs.left, cs.right); st != TRANSCRIBE_OK) return st;
  cs.t_cache = hp.att_context_left;
  const int32_t sf = hp.subsampling_factor;
  cs.pre_cache = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : sf + 1;
  cs.drop = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded
                                          : (cs.pre_cache > 0 ? (cs.pre_cache - 1) / std::max(sf, 1) + 1 : 0);
  cs.chunk = sf * (cs.right + 1);
  cs.first = (hp.sampling_frames_first > 0 ? hp.sampling_frames_first : sf) + sf * cs.right;
  cs.first_pending = true;
  // Caches, memo and graphs outlive the stream; only the caches' contents start again.
  cs.rt = std::move(s->cache_stream.rt);
  s->cache_stream = std::move(cs);
  s->buffered = false;
  if (transcribe_status st = init_caches(s, m); st != TRANSCRIBE_OK) return st;
  ggml_backend_buffer_clear(s->cache_stream.rt->cache_buffer, 0);
  s->cache_stream.rt->pred_cached = false;
  return TRANSCRIBE_OK;
}

namespace {

// Encodes every chunk the pending audio allows (all that is left when `final`).
transcribe_status cache_stream_run(Session* s, const Model* m, bool final_run) {
  const Hparams& hp = m->hp;
  CacheStream& cs = s->cache_stream;
  if (s->pending.empty()) return TRANSCRIBE_OK;
  const int64_t t_fe = now_us();
  int32_t mels = 0, frames = 0;
  std::vector<float> mel;
  if (transcribe_status st = m->frontend.compute(s->pending.data(), static_cast<int64_t>(s->pending.size()), mel, mels,
                                                 frames, s->n_threads);
      st != TRANSCRIBE_OK) {
    // Too little audio for a frame is no error: nothing is ready yet.
    return st == TRANSCRIBE_ERR_INVALID_ARG ? TRANSCRIBE_OK : st;
  }
  s->frontend_us += now_us() - t_fe;
  const int64_t h = hp.hop_length;
  const int64_t o0 = s->pending_base / h;
  const int64_t margin = (hp.n_fft / 2 + h - 1) / h;
  while (true) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int64_t t = cs.mel_consumed;
    const int32_t fresh = cs.first_pending ? cs.first : cs.chunk;
    const int32_t cached = cs.first_pending ? 0 : cs.pre_cache;
    const int32_t drop = cs.first_pending ? 0 : cs.drop;
    const int64_t remaining = o0 + frames - t;
    if (final_run) {
      if (remaining <= 0) break;
      const int32_t last = static_cast<int32_t>(std::min<int64_t>(remaining, fresh));
      const std::vector<float> in = stream_chunk_input(mel, mels, frames, o0, t, cached, last);
      if (transcribe_status st = stream_encode_chunk(s, m, in, cached + last, drop, last, nullptr);
          st != TRANSCRIBE_OK) {
        // A tail too short to survive the dropped frames carries nothing new.
        if (st == TRANSCRIBE_ERR_GGUF && last < fresh) break;
        return st;
      }
      cs.first_pending = false;
      continue;
    }
    if (remaining < fresh + margin) break;
    const std::vector<float> in = stream_chunk_input(mel, mels, frames, o0, t, cached, fresh);
    if (transcribe_status st = stream_encode_chunk(s, m, in, cached + fresh, drop, fresh, nullptr); st != TRANSCRIBE_OK)
      return st;
    cs.first_pending = false;
  }
  // Drop audio older than the pre-encode cache and the STFT half window.
  const int64_t v = (cs.mel_consumed - cs.pre_cache) * h - hp.n_fft / 2;
  if (v > s->pending_base) {
    const int64_t k = (v - s->pending_base) / h * h;
    if (k > 0 && k <= static_cast<int64_t>(s->pending.size())) {
      s->pending.erase(s->pending.begin(), s->pending.begin() + k);
      s->pending_base += k;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status cache_stream_feed(Session* s, const Model* m) {
  const transcribe_status st = cache_stream_run(s, m, false);
  s->committed_us = s->cache_stream.mel_consumed * m->hp.hop_length * 1000000 / std::max(m->hp.sample_rate, 1);
  return st;
}

transcribe_status cache_stream_finalize(Session* s, const Model* m) { return cache_stream_run(s, m, true); }

void stream_graph_cache_reset(StreamGraphCache& c) {
  if (c.ctx != nullptr) ggml_free(c.ctx);
  c = StreamGraphCache{};
}

void stream_graph_cache_reset(CacheStreamRuntime& rt) {
  for (StreamGraphCache& c : rt.graph) stream_graph_cache_reset(c);
}

CacheStreamRuntime::~CacheStreamRuntime() {
  stream_graph_cache_reset(*this);
  for (ggml_backend_sched_t sched_k : sched) {
    if (sched_k != nullptr) ggml_backend_sched_free(sched_k);
  }
  free_ctx_buffer(memo_ctx, memo_buffer);
  free_ctx_buffer(cache_ctx, cache_buffer);
  free_ctx_buffer(depthwise_ctx, depthwise_buffer);
}

}  // namespace parakeet
}  // namespace transcribe
