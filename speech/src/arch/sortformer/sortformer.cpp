// The sortformer family record: load, sessions, the inference graphs, stream inference over a whole mel
// buffer, the diarize run and the debug-only whole-utterance forward.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "arch/sortformer/sortformer.h"
#include "causal_lm.h"
#include "core.h"
#include "dump.h"
#include "run_loops.h"
#include "graph_tensors.h"

namespace transcribe {
namespace sortformer {

namespace {

constexpr size_t kChunkCtxMiB = 32;
constexpr size_t kOfflineCtxMiB = 16;

bool has_metal(const char* name) {
  return name != nullptr && (std::strstr(name, "Metal") != nullptr || std::strstr(name, "metal") != nullptr);
}

// The pre-encoder's switches: point-wise and depth-wise direct convolutions, nothing else.
PreEncodeOptions pre_encode_options(const char* backend_name) {
  PreEncodeOptions o;
  o.b[0] = conv_direct_pw_enabled(backend_name) ? 1 : 0;
  o.b[2] = env_flag_either("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true) ? 1 : 0;
  o.b[kPreEncodeDwDirect] =
      env_flag_either("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !has_metal(backend_name)) ? 1 : 0;
  return o;
}

ggml_tensor* affine(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = mul_mat_f32prec(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// The projection, the transformer and the sigmoid head over encoder frames [D, T] -> [S, T].
ggml_tensor* diar_head(ggml_context* ctx, const DiarizerParams& p, ggml_tensor* x, int32_t T,
                       ggml_tensor** proj_out = nullptr, ggml_tensor** tf_out = nullptr) {
  const SortformerHeadTensors& h = p.heads;
  ggml_tensor* y = affine(ctx, h.encoder_proj_w, h.encoder_proj_b, x);
  if (proj_out != nullptr) *proj_out = y;
  for (const SortformerBlockTensors& b : h.blocks) {
    y = sortformer_transformer_layer(ctx, b, y, p.hp.tf_d_model, p.hp.tf_n_heads, T);
  }
  if (tf_out != nullptr) *tf_out = y;
  y = ggml_relu(ctx, affine(ctx, h.fc1_w, h.fc1_b, ggml_relu(ctx, y)));
  return ggml_sigmoid(ctx, affine(ctx, h.single_spk_head_w, h.single_spk_head_b, y));
}

transcribe_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t n_threads,
                                const char* message) {
  backend_set_threads(sched, n_threads);
  if (ggml_backend_sched_graph_compute(sched, graph) != GGML_STATUS_SUCCESS) {
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "%s", message);
  }
  return TRANSCRIBE_OK;
}

transcribe_status reserve_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, int site, int64_t extent) {
  ggml_backend_sched_reset(sched);
  if (!sched_reserve_logged(sched, graph, kFamily, site, extent) || !ggml_backend_sched_alloc_graph(sched, graph)) {
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

transcribe_status replace_ctx(ggml_context*& ctx, size_t mib) {
  if (ctx != nullptr) ggml_free(ctx);
  ggml_init_params ip{};
  ip.mem_size = mib * 1024 * 1024;
  ip.no_alloc = true;
  ctx = ggml_init(ip);
  return ctx != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

struct DumpScope {
  explicit DumpScope(const char* name) { dump_push_scope(name); }
  ~DumpScope() { close(); }
  void close() {
    if (open) dump_pop_scope();
    open = false;
  }
  bool open = true;
  DumpScope(const DumpScope&) = delete;
  DumpScope& operator=(const DumpScope&) = delete;
};

}  // namespace

void sortformer_rel_pos_table(std::vector<float>& out, int32_t count, int32_t width) {
  pos_table(width, count, static_cast<double>((count - 1) / 2), out);
}

ggml_tensor* sortformer_transformer_layer(ggml_context* ctx, const SortformerBlockTensors& w, ggml_tensor* x,
                                          int32_t width, int32_t n_heads, int32_t T) {
  const int32_t hd = width / n_heads;
  const float qk_scale = 1.0f / std::sqrt(std::sqrt(static_cast<float>(hd)));
  // The CPU's tiled products want their shared axis in whole SIMD blocks and their left operand in rows of a
  // multiple of 4; a head of 24, or a column count like 374 on either side, would fall back to one short dot
  // product per output. Zeros padded onto both operands of a product add nothing to it; the keys' zero rows
  // give score columns that the soft-max is kept off by -infinity, and their zero weights meet the values'
  // zero columns. So the scores and the weighted values are those of the unpadded heads.
  constexpr int64_t kBlock = 16;
  auto padded = [&](int64_t n) { return (kBlock - n % kBlock) % kBlock; };
  const int64_t pad_hd = padded(hd), pad_t = padded(T);
  auto heads = [&](ggml_tensor* wt, ggml_tensor* bt, int64_t pad_rows) {
    ggml_tensor* t = ggml_scale(ctx, ggml_reshape_3d(ctx, affine(ctx, wt, bt, x), hd, n_heads, T), qk_scale);
    t = ggml_permute(ctx, t, 0, 2, 1, 3);  // [hd, T, H]
    return pad_hd > 0 || pad_rows > 0 ? ggml_pad(ctx, t, static_cast<int>(pad_hd), static_cast<int>(pad_rows), 0, 0)
                                      : ggml_cont(ctx, t);
  };
  ggml_tensor* q = heads(w.q_w, w.q_b, 0);
  ggml_tensor* k = heads(w.k_w, w.k_b, pad_t);  // [hd + pad, T + pad, H]
  ggml_tensor* v = ggml_reshape_3d(ctx, affine(ctx, w.v_w, w.v_b, x), hd, n_heads, T);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T, hd, H]
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);                       // [T_k + pad, T_q, H]
  if (pad_t > 0) {
    vt = ggml_pad(ctx, vt, static_cast<int>(pad_t), 0, 0, 0);
    // 0 over the real keys, -infinity over the padding: the log of a zero-padded row of ones.
    ggml_tensor* ones = ggml_fill(ctx, ggml_view_1d(ctx, scores, T, 0), 1.0f);
    scores = ggml_add(ctx, scores, ggml_log(ctx, ggml_pad(ctx, ones, static_cast<int>(pad_t), 0, 0, 0)));
  }
  ggml_tensor* probs = ggml_soft_max(ctx, scores);
  ggml_tensor* a = ggml_mul_mat(ctx, vt, probs);  // [hd, T_q, H]
  a = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, a, 0, 2, 1, 3)), width, T);
  ggml_tensor* y = layer_norm(ctx, ggml_add(ctx, affine(ctx, w.out_w, w.out_b, a), x), w.norm1_w, w.norm1_b);
  ggml_tensor* z = affine(ctx, w.ff_out_w, w.ff_out_b, ggml_relu(ctx, affine(ctx, w.ff_in_w, w.ff_in_b, y)));
  return layer_norm(ctx, ggml_add(ctx, z, y), w.norm2_w, w.norm2_b);
}

InferGraph sortformer_build_infer_graph(ggml_context* ctx, const DiarizerParams& p, const char* backend_name,
                                        int32_t M) {
  InferGraph g;
  const int32_t d = p.encoder.d_model;
  g.concat_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, M), "stream.concat.in");
  g.pos_emb_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, 2 * M - 1), "stream.pos_emb.in");
  ggml_tensor* x = ggml_scale(ctx, g.concat_in, std::sqrt(static_cast<float>(d)));
  const PreEncodeOptions opts = pre_encode_options(backend_name);
  ConformerLayerContext lc;
  lc.d_model = d;
  lc.n_heads = p.encoder.n_heads;
  lc.conv_kernel = p.encoder.conv_kernel;
  lc.kv_cast_type = kKvCastAuto;
  bool flash = true, flash_copy = true;
  causal_lm_flash_enabled(flash, flash_copy);
  lc.flash_attn = flash;
  lc.pw_as_matmul = opts.b[0] != 0;
  lc.dw_direct = opts.b[2] != 0;
  lc.name_prefix = "stream.enc.blocks";
  for (size_t il = 0; il < p.pre_encode.blocks.size(); ++il) {
    lc.layer = static_cast<int32_t>(il);
    const ConformerLayerWeights view = conformer_block_view(ctx, p.pre_encode.blocks[il]);
    x = conformer_block(ctx, x, g.pos_emb_in, view, lc);
    if (x == nullptr) return {};
  }
  g.probs = diar_head(ctx, p, x, M);
  ggml_set_name(g.probs, "stream.probs");
  ggml_set_output(g.probs);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) return {};
  ggml_build_forward_expand(g.graph, g.probs);
  return g;
}

transcribe_status sortformer_stream_infer(SortformerStreamState& st, const DiarizerParams& p, const char* backend_name,
                                          ggml_backend_sched_t sched, int32_t n_threads,
                                          const SortformerStreamConfig& cfg, const float* mel, int32_t n_mels,
                                          int32_t n_frames, SessionCore* session) {
  const int32_t f = p.encoder.subsampling_factor;
  if (f <= 0 || cfg.chunk_len <= 0 || sched == nullptr || mel == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status rc = sortformer_stream_config_check(cfg); rc != TRANSCRIBE_OK) return rc;
  const int32_t d = p.encoder.d_model;
  const int32_t S = p.hp.max_speakers;
  sortformer_stream_state_reset(st, d);
  const bool aligned = cfg.first_chunk_mel_frames > 0;
  if (aligned && (cfg.left_context != 0 || cfg.right_context != 0)) {
    return log_error_status(TRANSCRIBE_ERR_INVALID_ARG, "sortformer streaming: aligned chunks need lc = rc = 0");
  }
  if (n_frames < 1) return TRANSCRIBE_OK;
  const int64_t span = static_cast<int64_t>(f) * cfg.chunk_len;
  int64_t t = 0;
  for (int32_t k = 0;; ++k) {
    if (session != nullptr && session_poll_abort(session)) return TRANSCRIBE_ERR_ABORTED;
    int64_t start = 0, end = 0, chunk_end = 0;
    int32_t drop_left = 0, drop_right = 0, drop_front = 0;
    if (!aligned) {
      const int64_t lc_frames = std::min<int64_t>(t, static_cast<int64_t>(f) * cfg.left_context);
      chunk_end = std::min<int64_t>(n_frames, t + span);
      const int64_t rc_frames = std::min<int64_t>(n_frames - chunk_end, static_cast<int64_t>(f) * cfg.right_context);
      start = t - lc_frames;
      end = chunk_end + rc_frames;
      drop_left = static_cast<int32_t>((lc_frames + f / 2) / f);
      drop_right = static_cast<int32_t>((rc_frames + f - 1) / f);
    } else if (k == 0) {
      end = chunk_end = std::min<int64_t>(cfg.first_chunk_mel_frames, n_frames);
    } else {
      end = chunk_end = std::min<int64_t>(n_frames, t + span);
      start = std::max<int64_t>(0, t - cfg.mel_overlap_frames);
      drop_front = cfg.drop_frames;
    }
    const int64_t chunk_t0 = now_us();
    SortformerChunkTiming timing;
    if (replace_ctx(st.ctx, kChunkCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    {
      DumpScope scope("stream.chunk");
      const int32_t n = static_cast<int32_t>(end - start);
      ggml_tensor* mel_in = graph_input(ggml_new_tensor_4d(st.ctx, GGML_TYPE_F32, n, n_mels, 1, 1), "chunk.mel.in");
      ggml_tensor* pre = conformer_pre_encode(st.ctx, p.pre_encode.pre, mel_in, pre_encode_options(backend_name),
                                              "chunk.pre_encode", kFamily, nullptr);
      if (pre == nullptr) return TRANSCRIBE_ERR_GGUF;
      if (!ggml_is_contiguous(pre)) pre = ggml_cont(st.ctx, pre);
      ggml_set_output(pre);
      ggml_cgraph* pg = ggml_new_graph_custom(st.ctx, kGraphNodes, false);
      if (pg == nullptr) return TRANSCRIBE_ERR_GGUF;
      ggml_build_forward_expand(pg, pre);
      int32_t H = static_cast<int32_t>(pre->ne[1]);
      st.mel_chunk.resize(static_cast<size_t>(n) * n_mels);
      for (int32_t i = 0; i < n_mels; ++i) {
        std::memcpy(st.mel_chunk.data() + static_cast<size_t>(i) * n, mel + static_cast<size_t>(i) * n_frames + start,
                    static_cast<size_t>(n) * sizeof(float));
      }
      if (transcribe_status rc = reserve_graph(sched, pg, 832, n); rc != TRANSCRIBE_OK) return rc;
      ggml_backend_tensor_set(mel_in, st.mel_chunk.data(), 0, st.mel_chunk.size() * sizeof(float));
      if (transcribe_status rc = compute_graph(sched, pg, n_threads, "sortformer streaming: pre_encode compute failed");
          rc != TRANSCRIBE_OK) {
        return rc;
      }
      st.chunk_embs.resize(static_cast<size_t>(H) * d);
      ggml_backend_tensor_get(pre, st.chunk_embs.data(), 0, st.chunk_embs.size() * sizeof(float));
      bool contributes = true;
      if (drop_front > 0) {
        if (drop_front >= H) {
          contributes = false;
        } else {
          st.chunk_embs.erase(st.chunk_embs.begin(),
                              st.chunk_embs.begin() + static_cast<std::ptrdiff_t>(drop_front) * d);
          H -= drop_front;
        }
      }
      if (contributes) {
        const int32_t K = st.spkcache_frames, L = st.fifo_frames;
        const int32_t M = K + L + H;
        st.concat.clear();
        st.concat.insert(st.concat.end(), st.spkcache_embs.begin(), st.spkcache_embs.end());
        st.concat.insert(st.concat.end(), st.fifo_embs.begin(), st.fifo_embs.end());
        st.concat.insert(st.concat.end(), st.chunk_embs.begin(), st.chunk_embs.end());
        if (replace_ctx(st.ctx, kChunkCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        const InferGraph g = sortformer_build_infer_graph(st.ctx, p, backend_name, M);
        if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
        sortformer_rel_pos_table(st.pos_table, 2 * M - 1, d);
        if (transcribe_status rc = reserve_graph(sched, g.graph, 883, M); rc != TRANSCRIBE_OK) return rc;
        ggml_backend_tensor_set(g.concat_in, st.concat.data(), 0, st.concat.size() * sizeof(float));
        ggml_backend_tensor_set(g.pos_emb_in, st.pos_table.data(), 0, st.pos_table.size() * sizeof(float));
        const int64_t infer_t0 = now_us();
        if (transcribe_status rc =
                compute_graph(sched, g.graph, n_threads, "sortformer streaming: infer compute failed");
            rc != TRANSCRIBE_OK) {
          return rc;
        }
        timing.infer_us = now_us() - infer_t0;
        timing.columns = M;
        st.preds.resize(static_cast<size_t>(M) * S);
        ggml_backend_tensor_get(g.probs, st.preds.data(), 0, st.preds.size() * sizeof(float));
        // The cache update dumps its compression under names of its own.
        scope.close();
        sortformer_streaming_update(st, cfg, S, d, st.chunk_embs.data(), H, st.preds.data(), M, drop_left, drop_right);
      }
    }
    timing.total_us = now_us() - chunk_t0;
    st.chunk_times.push_back(timing);
    if (chunk_end >= n_frames) return TRANSCRIBE_OK;
    t = chunk_end;
  }
}

namespace {

transcribe_status ensure_sched(SortformerSession* s, const SortformerModel* m) {
  if (session_ensure_sched(s, m->weights.backends, kGraphNodes) != TRANSCRIBE_OK) {
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "sortformer: ggml_backend_sched_new failed");
  }
  return TRANSCRIBE_OK;
}

transcribe_status offline_forward(SortformerSession* s, const SortformerModel* m, int32_t n_frames) {
  if (session_compute_ctx_reset(s, kOfflineCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const DiarizerParams& p = m->params;
  parakeet::EncoderGraph g = parakeet::build_encoder_graph(s->graph_ctx, p.pre_encode, p.encoder, n_frames, kKvCastAuto,
                                                           m->backend_name.c_str(), nullptr, 1, false, false, 0);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  const int32_t T = static_cast<int32_t>(g.output->ne[1]);
  ggml_tensor* proj = nullptr;
  ggml_tensor* tf = nullptr;
  ggml_tensor* preds =
      diar_head(s->graph_ctx, p, ggml_reshape_2d(s->graph_ctx, g.output, p.encoder.d_model, T), T, &proj, &tf);
  for (ggml_tensor* t : {proj, tf, preds}) ggml_set_output(t);
  ggml_build_forward_expand(g.graph, preds);
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = reserve_graph(s->sched, g.graph, 703, n_frames); st != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(g.mel_in, s->mel.data(), 0, s->mel.size() * sizeof(float));
  dump_tensor("enc.mel.in", g.mel_in, "frontend");
  if (g.pos_emb_in != nullptr) {
    std::vector<float> table;
    sortformer_rel_pos_table(table, static_cast<int32_t>(g.pos_emb_in->ne[1]), p.encoder.d_model);
    ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
  }
  if (transcribe_status st =
          compute_graph(s->sched, g.graph, s->n_threads, "sortformer offline forward: graph_compute failed");
      st != TRANSCRIBE_OK) {
    return st;
  }
  dump_tensor("enc.fastconformer.out", g.output, "encoder");
  dump_tensor("enc.encoder_proj.out", proj, "encoder");
  dump_tensor("enc.transformer.out", tf, "encoder");
  dump_tensor("diar.preds_offline", preds, "encoder");
  return TRANSCRIBE_OK;
}

transcribe_status diarize(SortformerSession* s, const SortformerModel* m, int32_t n_mels, int32_t n_frames,
                          double frame_hop_ms, int32_t latency_mode, DiarizeResult& out) {
  SortformerStreamConfig cfg;
  sortformer_stream_config(cfg, m->params.hp, latency_mode);
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_OK) return st;
  const int64_t t0 = now_us();
  if (transcribe_status st = sortformer_stream_infer(s->stream, m->params, m->backend_name.c_str(), s->sched,
                                                     s->n_threads, cfg, s->mel.data(), n_mels, n_frames, s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->encoder_us = now_us() - t0;
  const int32_t f = m->params.encoder.subsampling_factor;
  const int32_t S = m->params.hp.max_speakers;
  const int32_t n_out = std::min((n_frames + f - 1) / f, s->stream.out_frames);
  const size_t count = static_cast<size_t>(n_out) * S;
  if (dump_enabled() && n_out > 0) {
    const int64_t shape[2] = {n_out, S};
    dump_host_f32("diar.probs", s->stream.out_preds.data(), static_cast<int64_t>(count), shape, 2, "diarize");
  }
  out.probs.assign(s->stream.out_preds.begin(), s->stream.out_preds.begin() + static_cast<std::ptrdiff_t>(count));
  out.n_frames = n_out;
  out.n_speakers = S;
  out.frame_hop_ms = frame_hop_ms;
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_diarize_session* session, const float* pcm, int32_t n, const DiarizeRunParams& params,
                      DiarizeResult& out) {
  auto* s = static_cast<SortformerSession*>(session);
  const auto* m = static_cast<const SortformerModel*>(s->model);
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  uint32_t latency_mode = 0;
  if (params.ext != nullptr)
    std::memcpy(&latency_mode, static_cast<const uint8_t*>(params.ext) + 16, sizeof latency_mode);
  dump_init_from_env();
  if (!m->mel_built) return TRANSCRIBE_ERR_INVALID_ARG;
  int32_t n_mels = m->params.hp.num_mels, n_frames = 0;
  s->mel.clear();
  if (n > 0) {
    const int64_t t0 = now_us();
    if (transcribe_status st = m->mel.compute(pcm, n, s->mel, n_mels, n_frames, s->n_threads); st != TRANSCRIBE_OK)
      return st;
    s->frontend_us = now_us() - t0;
  }
  const double frame_hop_ms = static_cast<double>(m->params.hp.frame_hop) * 1000.0 / m->params.hp.sample_rate;
  if (dump_enabled() && env_value("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP").has_value() && n_frames > 0) {
    if (transcribe_status st = offline_forward(s, m, n_frames); st != TRANSCRIBE_OK) return st;
  }
  return diarize(s, m, n_mels, n_frames, frame_hop_ms, static_cast<int32_t>(latency_mode), out);
}

int32_t max_speakers(const transcribe_model* model) {
  return model != nullptr ? static_cast<const SortformerModel*>(model)->params.hp.max_speakers : 0;
}

transcribe_diarize_session* session_new() { return new (std::nothrow) SortformerSession(); }

transcribe_status validate_ext(const DiarizeRunParams& params) {
  if (transcribe_status st = ext_params_check(params.ext, kTagSfdr, 24); st != TRANSCRIBE_OK) return st;
  if (params.ext == nullptr) return TRANSCRIBE_OK;
  uint32_t mode = 0;
  std::memcpy(&mode, static_cast<const uint8_t*>(params.ext) + 16, sizeof mode);
  return mode <= 3 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_INVALID_ARG;
}

bool accepts_ext(const transcribe_model* model, int32_t kind, uint32_t tag) {
  return model != nullptr && kind == kExtDiarize && tag == kTagSfdr;
}

transcribe_status load(LoadContext& lc, const transcribe_model_params& params, transcribe_model** out) {
  const int64_t t_start = now_us();
  if (lc.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  auto m = model_start_load<SortformerModel>(lc, kSortformerArch, kDefaultVariant);
  DiarizerParams& p = m->params;
  if (transcribe_status st = sortformer_read_hparams(lc.gguf, p.hp); st != TRANSCRIBE_OK) return st;
  sortformer_derive_encoder_config(p);
  MelFrontendConfig cfg =
      mel_frontend_framing(p.hp.sample_rate, p.hp.num_mels, p.hp.n_fft, p.hp.win_length, p.hp.hop_length);
  cfg.pre_emphasis = p.hp.pre_emphasis;
  cfg.f_min = 0.0f;
  cfg.f_max = 8000.0f;
  cfg.pad_mode = "constant";
  cfg.window = "hann_symmetric";
  cfg.normalize = p.hp.normalize;
  cfg.global_log_mel_max = 1.5f;
  cfg.ceil_frames = true;
  if (transcribe_status st = mel_frontend_config_check(cfg, kFamily); st != TRANSCRIBE_OK) return st;
  mel_frontend_setup(m->mel, cfg);
  m->mel_built = true;
  if (transcribe_status st = model_weights_load(lc, params, kFamily, *m, m->weights,
                                                [&] {
                                                  if (transcribe_status b = sortformer_bind_conformer_tensors(
                                                          m->weights.ctx, p.encoder, p.pre_encode, nullptr);
                                                      b != 0)
                                                    return b;
                                                  return sortformer_bind_head_tensors(m->weights.ctx, p.hp, p.heads,
                                                                                      nullptr);
                                                });
      st != TRANSCRIBE_OK) {
    return st;
  }
  ggml_backend_t target =
      m->weights.backends.backends.empty() ? m->weights.backends.primary : m->weights.backends.backends.back();
  if (sortformer_fold_conv_bn(p.pre_encode.blocks, p.encoder.d_model, target, &m->bn_ctx, &m->bn_buffer) !=
      TRANSCRIBE_OK) {
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  m->roles = TRANSCRIBE_ROLE_DIARIZE;
  m->features |= 0x8;
  return model_finish_load(std::move(m), t_start, out);
}

const DiarizeOps kDiarizeOps = {&max_speakers, &session_new, &validate_ext, &run};

}  // namespace

SortformerModel::~SortformerModel() {
  if (bn_buffer != nullptr) ggml_backend_buffer_free(bn_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  mel_frontend_destroy(mel);
}

SortformerSession::~SortformerSession() { sortformer_stream_state_destroy(stream); }

}  // namespace sortformer

const ArchOps kSortformerArch = {
    .name = sortformer::kFamily,
    .load = &sortformer::load,
    .accepts_ext = &sortformer::accepts_ext,
    .diarize_ops = &sortformer::kDiarizeOps,
};

}  // namespace transcribe
