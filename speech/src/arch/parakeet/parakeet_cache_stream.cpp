// Cache-aware streaming for chunked_limited models: each chunk of new mel frames is encoded once, with
// per-layer caches of the attention input and the convolution's left context carried between chunks.
// The caches live on the host between chunks and enter each chunk's graph as inputs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core.h"
#include "dump.h"
#include "parakeet.h"
#include "run_loops.h"

namespace transcribe {
namespace parakeet {

namespace {

constexpr uint32_t kTagPkst = TRANSCRIBE_TAG('P', 'K', 'S', 'T');
constexpr uint64_t kPkstSize = 24;
constexpr size_t kStreamCtxMiB = 16;

int32_t time_cache_frames(const Hparams& hp) {
  return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

void fill_stream_mask(std::vector<float>& out, int64_t q, int64_t k, int64_t t_cache, int64_t channel_len,
                      int32_t left, int32_t right) {
  out.assign(static_cast<size_t>(q * k), -std::numeric_limits<float>::infinity());
  const int64_t c = static_cast<int64_t>(right) + 1;
  const int64_t left_chunks = c > 0 ? left / c : 0;
  for (int64_t r = 0; r < q; ++r) {
    const int64_t i = k - q + r;
    const int64_t lo = std::max<int64_t>(c > 0 ? std::max<int64_t>(i / c - left_chunks, 0) * c : 0, t_cache - channel_len);
    const int64_t hi = c > 0 ? (i - i % c) + c : k;
    for (int64_t j = lo; j < std::min(hi, k); ++j) out[static_cast<size_t>(r * k + j)] = 0.0f;
  }
}

// One chunk: mel [mels][a] -> new encoder frames, caches updated on success.
int encode_chunk(Session* s, const Model* m, const std::vector<float>& mel, int32_t a, int32_t drop, int64_t consumed) {
  const Hparams& hp = m->hp;
  CacheStream& cs = s->cache_stream;
  const int32_t n = hp.n_layers;
  const int64_t d = hp.d_model;
  const int64_t tc = cs.t_cache;
  const int64_t tt = time_cache_frames(hp);
  if (session_compute_ctx_reset(s, kStreamCtxMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "parakeet stream: ggml_init compute_ctx failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_context* ctx = s->graph_ctx;
  // Graph.
  PreEncodeOptions opts;
  opts.b[0] = conv_direct_pw_enabled(m->backend_name.c_str()) ? 1 : 0;
  opts.b[1] = 1;
  opts.b[2] = env_flag_either("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true) ? 1 : 0;
  opts.b[3] = opts.b[2];
  opts.b[4] = 1;
  ggml_tensor* mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a, hp.num_mels, 1, 1);
  ggml_set_name(mel_in, "stream.mel.in");
  ggml_set_input(mel_in);
  ggml_tensor* x = conformer_pre_encode(ctx, m->w.pre, mel_in, opts, "stream.enc.pre_encode", "parakeet stream", nullptr);
  if (x == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
  if (drop > 0) {
    if (drop >= x->ne[1]) {
      log_printf(kLogError, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop,
                 static_cast<long long>(x->ne[1]));
      return TRANSCRIBE_ERR_GGUF;
    }
    x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], x->ne[1] - drop, x->ne[2], x->nb[1], x->nb[2],
                                    static_cast<size_t>(drop) * x->nb[1]));
  }
  const int64_t t = x->ne[1];
  const int64_t keys = tc + t;
  ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, tc + 2 * t - 1);
  ggml_set_name(pos, "stream.pos_emb.in");
  ggml_set_input(pos);
  ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, keys, t, 1, 1);
  ggml_set_name(mask, "stream.attn.chunked_mask.in");
  ggml_set_input(mask);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  ConformerLayerContext lc;
  lc.d_model = hp.d_model;
  lc.n_heads = hp.n_heads;
  lc.conv_kernel = hp.conv_kernel;
  lc.kv_cast_type = attention_type_code(s->kv_type);
  lc.att_context_left = -1;
  lc.att_context_right = -1;
  lc.att_style = 1;
  lc.att_mask = mask;
  lc.pw_as_matmul = opts.b[0] != 0;
  lc.dw_direct = opts.b[2] != 0;
  lc.conv_context_left = hp.conv_context_left;
  lc.conv_context_right = hp.conv_context_right;
  lc.conv_norm_type = hp.conv_norm_layer;
  lc.graph = graph;
  std::vector<ggml_tensor*> ch_in(static_cast<size_t>(n)), ch_out(static_cast<size_t>(n)), tm_in(static_cast<size_t>(n)),
      tm_out(static_cast<size_t>(n));
  for (int32_t il = 0; il < n; ++il) {
    const size_t i = static_cast<size_t>(il);
    ch_in[i] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, tc, 1);
    ggml_format_name(ch_in[i], "stream.cache_ch_in.%d", il);
    ggml_set_input(ch_in[i]);
    ch_out[i] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, tc, 1);
    ggml_format_name(ch_out[i], "stream.cache_ch_out.%d", il);
    ggml_set_output(ch_out[i]);
    if (tt > 0) {
      tm_in[i] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, tt, 1);
      ggml_format_name(tm_in[i], "stream.cache_tm_in.%d", il);
      ggml_set_input(tm_in[i]);
      tm_out[i] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, tt, 1);
      ggml_format_name(tm_out[i], "stream.cache_tm_out.%d", il);
      ggml_set_output(tm_out[i]);
    }
    lc.layer = il;
    lc.att_cache = ch_in[i];
    lc.att_cache_out = ch_out[i];
    lc.conv_cache = tm_in[i];
    lc.conv_cache_out = tm_out[i];
    const ConformerLayerWeights view = block_weights_view(ctx, m->w.blocks[i]);
    x = conformer_block(ctx, x, pos, view, lc, nullptr);
    if (x == nullptr) return TRANSCRIBE_ERR_GGUF;
  }
  ggml_set_name(x, "enc.final");
  ggml_set_output(x);
  ggml_build_forward_expand(graph, x);
  if (int st = ensure_sched(s, m, "parakeet stream"); st != TRANSCRIBE_OK) return st;
  ggml_backend_sched_reset(s->sched);
  if (!sched_reserve_logged(s->sched, graph, "parakeet stream", 0, a) || !ggml_backend_sched_alloc_graph(s->sched, graph)) {
    log_printf(kLogError, "parakeet stream: alloc_graph failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Inputs.
  ggml_backend_tensor_set(mel_in, mel.data(), 0, ggml_nbytes(mel_in));
  pos_table(d, pos->ne[1], static_cast<double>(keys - 1), s->pos);
  ggml_backend_tensor_set(pos, s->pos.data(), 0, s->pos.size() * sizeof(float));
  std::vector<float> mask_v;
  fill_stream_mask(mask_v, t, keys, tc, cs.channel_len, cs.left, cs.right);
  ggml_backend_tensor_set(mask, mask_v.data(), 0, mask_v.size() * sizeof(float));
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    ggml_backend_tensor_set(ch_in[i], cs.channel[i].data(), 0, ggml_nbytes(ch_in[i]));
    if (tm_in[i] != nullptr) ggml_backend_tensor_set(tm_in[i], cs.time[i].data(), 0, ggml_nbytes(tm_in[i]));
  }
  backend_set_threads(s->sched, s->n_threads);
  const int64_t t0 = now_us();
  const ggml_status cst = ggml_backend_sched_graph_compute(s->sched, graph);
  if (cst != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cst));
    return TRANSCRIBE_ERR_BACKEND;
  }
  s->encoder_us += now_us() - t0;
  s->enc.resize(static_cast<size_t>(t * d));
  ggml_backend_tensor_get(x, s->enc.data(), 0, s->enc.size() * sizeof(float));
  // Decode first: a failed decode leaves the caches as they were.
  const int64_t t_dec = now_us();
  if (int st = decode_rnnt_stream(m->decoder, s->enc.data(), static_cast<int32_t>(t), static_cast<int32_t>(d),
                                  s->stream_state_lstm, s->stream_last, s->decoded_frames, s->n_threads, s->records,
                                  nullptr);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->decoder_us += now_us() - t_dec;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    ggml_backend_tensor_get(ch_out[i], cs.channel[i].data(), 0, ggml_nbytes(ch_out[i]));
    if (tm_out[i] != nullptr) ggml_backend_tensor_get(tm_out[i], cs.time[i].data(), 0, ggml_nbytes(tm_out[i]));
  }
  cs.channel_len = std::min<int64_t>(cs.channel_len + t, tc);
  cs.chunks += 1;
  s->decoded_frames += t;
  cs.mel_consumed += consumed;
  return TRANSCRIBE_OK;
}

// Assembles a chunk's input from the mel of the pending audio: `cached` frames before `t`, then `fresh`.
std::vector<float> chunk_input(const std::vector<float>& mel, int32_t mels, int32_t frames, int64_t o0, int64_t t,
                               int32_t cached, int32_t fresh) {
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

}  // namespace

int resolve_att_context_right(const Model* m, const transcribe_stream_params* sp, int32_t& left, int32_t& right) {
  const Hparams& hp = m->hp;
  const void* ext = sp != nullptr ? sp->ext : nullptr;
  int32_t req = -1;
  if (ext != nullptr) {
    const uint64_t size = record_size(ext);
    if (size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    transcribe_ext_header h{};
    std::memcpy(&h, ext, sizeof h);
    if (h.tag != kTagPkst) return TRANSCRIBE_ERR_INVALID_ARG;
    if (size < kPkstSize) return TRANSCRIBE_ERR_STRUCT_SIZE;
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

int cache_stream_begin(Session* s, const Model* m, const transcribe_stream_params& sp) {
  const Hparams& hp = m->hp;
  CacheStream cs;
  if (int st = resolve_att_context_right(m, &sp, cs.left, cs.right); st != TRANSCRIBE_OK) return st;
  cs.t_cache = hp.att_context_left;
  const int32_t tt = time_cache_frames(hp);
  if (hp.n_layers < 1 || hp.d_model < 1 || cs.t_cache < 1 || tt < 1) {
    log_printf(kLogError, "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
               hp.n_layers, hp.d_model, static_cast<int>(cs.t_cache), tt);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const int32_t sf = hp.subsampling_factor;
  cs.pre_cache = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : sf + 1;
  cs.drop = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded
                                          : (cs.pre_cache > 0 ? (cs.pre_cache - 1) / std::max(sf, 1) + 1 : 0);
  cs.chunk = sf * (cs.right + 1);
  cs.first = (hp.sampling_frames_first > 0 ? hp.sampling_frames_first : sf) + sf * cs.right;
  cs.channel.assign(static_cast<size_t>(hp.n_layers), std::vector<float>(static_cast<size_t>(hp.d_model * cs.t_cache), 0.0f));
  cs.time.assign(static_cast<size_t>(hp.n_layers), std::vector<float>(static_cast<size_t>(hp.d_model) * static_cast<size_t>(tt), 0.0f));
  cs.first_pending = true;
  s->cache_stream = std::move(cs);
  s->buffered = false;
  return TRANSCRIBE_OK;
}

namespace {

// Encodes every chunk the pending audio allows (all that is left when `final`).
int cache_stream_run(Session* s, const Model* m, bool final_run) {
  const Hparams& hp = m->hp;
  CacheStream& cs = s->cache_stream;
  if (s->pending.empty()) return TRANSCRIBE_OK;
  const int64_t t_fe = now_us();
  int32_t mels = 0, frames = 0;
  std::vector<float> mel;
  if (int st = m->frontend.compute(s->pending.data(), static_cast<int64_t>(s->pending.size()), mel, mels, frames,
                                   s->n_threads);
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
      const std::vector<float> in = chunk_input(mel, mels, frames, o0, t, cached, last);
      if (int st = encode_chunk(s, m, in, cached + last, drop, last); st != TRANSCRIBE_OK) {
        // A tail too short to survive the dropped frames carries nothing new.
        if (st == TRANSCRIBE_ERR_GGUF && last < fresh) break;
        return st;
      }
      cs.first_pending = false;
      continue;
    }
    if (remaining < fresh + margin) break;
    const std::vector<float> in = chunk_input(mel, mels, frames, o0, t, cached, fresh);
    if (int st = encode_chunk(s, m, in, cached + fresh, drop, fresh); st != TRANSCRIBE_OK) return st;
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

int cache_stream_feed(Session* s, const Model* m) {
  const int st = cache_stream_run(s, m, false);
  s->committed_us = s->cache_stream.mel_consumed * m->hp.hop_length * 1000000 / std::max(m->hp.sample_rate, 1);
  return st;
}

int cache_stream_finalize(Session* s, const Model* m) { return cache_stream_run(s, m, true); }

}  // namespace parakeet
}  // namespace transcribe
