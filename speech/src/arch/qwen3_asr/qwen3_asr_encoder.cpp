// qwen3_asr's audio encoder: chunks of log-mel frames, the convolutional subsampler (its own graph, many
// chunks at a time) and the transformer encoder over all audio tokens of an utterance or of a batch.
#include <cmath>
#include <cstring>

#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "graph_tensors.h"
#include "qwen3_asr.h"
#include "run_loops.h"

namespace transcribe {
namespace qwen3_asr {

namespace {

constexpr int kSiteSubsample = 2101;
constexpr int kSiteEncoder = 2102;
constexpr int32_t kConvGroup = 16;

ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  return b != nullptr ? ggml_add(ctx, x, b) : x;
}

ggml_tensor* lin(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return add_bias(ctx, ggml_mul_mat(ctx, w, x), b);
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return add_bias(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w), b);
}

// The encoder's tail: final layer norm and the two-layer projection.
ggml_tensor* encoder_tail(ggml_context* ctx, const QwenAsrWeights& w, ggml_tensor* x, ggml_tensor** ln_out) {
  x = tensor_set_name(norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.ln_post.out");
  if (ln_out != nullptr) *ln_out = x;
  x = ggml_gelu_erf(ctx, lin(ctx, x, w.proj1_w, w.proj1_b));
  return tensor_set_name(lin(ctx, x, w.proj2_w, w.proj2_b), "enc.proj.out");
}

}  // namespace

int32_t qwen3_asr_aftercnn_length(int32_t n) { return (((n + 1) / 2 + 1) / 2 + 1) / 2; }

QwenAsrChunkPlan qwen3_asr_chunk_plan(int32_t n_frames, const QwenAsrHParams& hp) {
  QwenAsrChunkPlan p;
  p.n_frames = n_frames;
  p.chunk_frames = 2 * hp.enc_n_window;
  if (n_frames <= 0 || hp.enc_n_window <= 0) return p;
  p.n_chunks = (n_frames + p.chunk_frames - 1) / p.chunk_frames;
  p.last_frames = n_frames - p.chunk_frames * (p.n_chunks - 1);
  p.per_chunk_aftercnn = qwen3_asr_aftercnn_length(p.chunk_frames);
  p.last_tokens = qwen3_asr_aftercnn_length(p.last_frames);
  p.padded_tokens = p.n_chunks * p.per_chunk_aftercnn;
  p.valid_tokens = p.per_chunk_aftercnn * (p.n_chunks - 1) + p.last_tokens;
  p.whole_tokens = qwen3_asr_aftercnn_length(n_frames);
  return p;
}

std::vector<float> qwen3_asr_sinusoid_table(int32_t channels, int32_t positions, double max_timescale) {
  std::vector<float> t(static_cast<size_t>(channels > 0 ? channels : 0) * (positions > 0 ? positions : 0), 0.0f);
  if (channels < 1 || positions < 1 || channels % 2 != 0) return t;
  const int32_t half = channels / 2;
  // A two-channel table has one frequency; its increment would divide by zero.
  const double inc = half > 1 ? std::log(max_timescale) / (half - 1) : 0.0;
  for (int32_t p = 0; p < positions; ++p) {
    for (int32_t j = 0; j < half; ++j) {
      const double a = p * std::exp(-j * inc);
      t[static_cast<size_t>(p) * channels + j] = static_cast<float>(std::sin(a));
      t[static_cast<size_t>(p) * channels + half + j] = static_cast<float>(std::cos(a));
    }
  }
  return t;
}

void qwen3_asr_fill_chunks(const float* features, int32_t mels, const QwenAsrChunkPlan& plan, float* chunks) {
  const size_t block = static_cast<size_t>(mels) * plan.chunk_frames;
  std::memset(chunks, 0, block * plan.n_chunks * sizeof(float));
  for (int32_t c = 0; c < plan.n_chunks; ++c) {
    const int32_t frames = c + 1 < plan.n_chunks ? plan.chunk_frames : plan.last_frames;
    for (int32_t m = 0; m < mels; ++m) {
      const float* src = features + static_cast<size_t>(m) * plan.n_frames + static_cast<size_t>(c) * plan.chunk_frames;
      std::memcpy(chunks + block * c + static_cast<size_t>(m) * plan.chunk_frames, src, frames * sizeof(float));
    }
  }
}

ggml_tensor* qwen3_asr_conv_stack(ggml_context* ctx, const QwenAsrWeights& w, int32_t hidden, int64_t expected_width,
                                  ggml_tensor* mel) {
  const int64_t k = mel->ne[3];
  ggml_tensor* all = nullptr;
  for (int64_t first = 0; first < k; first += kConvGroup) {
    const int64_t g = k - first < kConvGroup ? k - first : kConvGroup;
    ggml_tensor* x = ggml_view_4d(ctx, mel, mel->ne[0], mel->ne[1], mel->ne[2], g, mel->nb[1], mel->nb[2], mel->nb[3],
                                  static_cast<size_t>(first) * mel->nb[3]);
    for (int i = 0; i < 3; ++i) {
      x = ggml_conv_2d(ctx, w.conv_w[i], x, 2, 2, 1, 1, 1, 1);
      x = ggml_add(ctx, x, ggml_reshape_4d(ctx, w.conv_b[i], 1, 1, hidden, 1));
      x = ggml_gelu_erf(ctx, x);
    }
    if (x->ne[0] != expected_width) {
      log_printf(kLogError, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                 static_cast<long long>(x->ne[0]), static_cast<long long>(expected_width));
      return nullptr;
    }
    const int64_t wp = x->ne[0], mp = x->ne[1];
    // Token features list channel 0's frequencies, then channel 1's, ...
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [M', C, W', g]
    x = ggml_reshape_3d(ctx, x, mp * hidden, wp, g);
    x = ggml_mul_mat(ctx, w.conv_out, x);  // [d_model, W', g]
    all = all == nullptr ? x : ggml_concat(ctx, all, x, 2);
  }
  return all;
}

QwenAsrSubsampleGraph qwen3_asr_build_subsample_graph(ggml_context* ctx, const QwenAsrWeights& w,
                                                      const QwenAsrHParams& hp, int32_t n_chunks) {
  if (ctx == nullptr || n_chunks <= 0) {
    log_printf(kLogError, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx), n_chunks);
    return {};
  }
  QwenAsrSubsampleGraph g;
  g.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2 * hp.enc_n_window, hp.num_mel_bins, 1, n_chunks);
  ggml_set_name(g.mel_in, "enc.mel_in");
  ggml_set_input(g.mel_in);
  ggml_tensor* out =
      qwen3_asr_conv_stack(ctx, w, hp.enc_downsample_hidden, qwen3_asr_aftercnn_length(2 * hp.enc_n_window), g.mel_in);
  if (out == nullptr) return {};
  g.out = tensor_set_name(out, "enc.subsample.pass");
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, static_cast<size_t>((n_chunks + 15) / 16 * 48 + 64), "qwen3_asr subsample", {g.out});
  if (g.graph == nullptr) return {};
  return g;
}

ggml_tensor* qwen3_asr_encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const QwenAsrEncoderLayer& l,
                                     int32_t d_model, int32_t n_heads, bool flash) {
  const int64_t h = d_model / n_heads, t = x->ne[1], b = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(h));
  ggml_tensor* y = norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
  auto heads = [&](ggml_tensor* w, ggml_tensor* bias) {
    ggml_tensor* p = ggml_reshape_4d(ctx, lin(ctx, y, w, bias), h, n_heads, t, b);
    return ggml_cont(ctx, ggml_permute(ctx, p, 0, 2, 1, 3));  // [h, T, heads, B]
  };
  ggml_tensor* q = heads(l.q_w, l.q_b);
  ggml_tensor* k = heads(l.k_w, l.k_b);
  ggml_tensor* v = heads(l.v_w, l.v_b);
  ggml_tensor* attn = nullptr;
  if (flash) {
    attn = ggml_flash_attn_ext(ctx, q, ggml_cast(ctx, k, GGML_TYPE_F16), ggml_cast(ctx, v, GGML_TYPE_F16), mask, scale,
                               0.0f, 0.0f);  // [h, heads, T, B]
  } else {
    ggml_tensor* kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, scale, 0.0f);  // [T_k, T_q, heads, B]
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                    // [T, h, heads, B]
    attn = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, kq), 0, 2, 1, 3));       // [h, heads, T, B]
  }
  attn = ggml_reshape_3d(ctx, attn, d_model, t, b);
  x = ggml_add(ctx, x, lin(ctx, attn, l.out_w, l.out_b));
  y = norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
  y = lin(ctx, ggml_gelu_erf(ctx, lin(ctx, y, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b);
  return ggml_add(ctx, x, y);
}

QwenAsrEncoderGraph qwen3_asr_build_encoder_graph(ggml_context* ctx, const QwenAsrWeights& w, const QwenAsrHParams& hp,
                                                  const QwenAsrChunkPlan& plan, bool flash) {
  if (ctx == nullptr || plan.n_chunks <= 0) {
    log_printf(kLogError, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
               plan.n_chunks);
    return {};
  }
  const int64_t d = hp.enc_d_model, per = plan.per_chunk_aftercnn;
  QwenAsrEncoderGraph g;
  g.plan = plan;
  g.sub_in = tensor_set_name(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, per, plan.n_chunks), "enc.subsample.out");
  g.pos_in = tensor_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, per), "enc.pos_emb.in");
  ggml_set_input(g.sub_in);
  ggml_set_input(g.pos_in);
  ggml_tensor* x = ggml_cont(ctx, ggml_add(ctx, g.sub_in, g.pos_in));
  x = ggml_reshape_2d(ctx, x, d, plan.padded_tokens);
  if (plan.valid_tokens < plan.padded_tokens)
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, plan.valid_tokens, x->nb[1], 0));
  tensor_set_name(x, "enc.pos_add.out");
  g.dumps.push_back({"enc.subsample", g.sub_in});
  g.dumps.push_back({"enc.pos_add", x});
  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    x = qwen3_asr_encoder_block(ctx, x, nullptr, w.enc[static_cast<size_t>(i)], hp.enc_d_model, hp.enc_n_heads, flash);
    if (i == 0) {
      g.dumps.push_back({"enc.block.0", tensor_set_name(x, "enc.block.0.out")});
    } else if (i + 1 == hp.enc_n_layers) {
      ggml_format_name(x, "enc.block.%d.out", i);
      g.dumps.push_back({"enc.block.last", x});
    }
  }
  ggml_tensor* ln = nullptr;
  g.out = encoder_tail(ctx, w, x, &ln);
  g.dumps.push_back({"enc.ln_post", ln});
  g.dumps.push_back({"enc.proj", g.out});
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, 8192, "qwen3_asr encoder", {g.out});
  if (g.graph == nullptr) return {};
  for (auto& [label, t] : g.dumps) {
    dump_mark_output(t);
    ggml_build_forward_expand(g.graph, t);
  }
  return g;
}

QwenAsrBatchedEncoderGraph qwen3_asr_build_encoder_graph_batched(ggml_context* ctx, const QwenAsrWeights& w,
                                                                 const QwenAsrHParams& hp, int32_t chunks_max,
                                                                 int32_t n_batch, bool flash) {
  if (ctx == nullptr || chunks_max <= 0 || n_batch <= 0) {
    log_printf(kLogError, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)", chunks_max, n_batch);
    return {};
  }
  QwenAsrBatchedEncoderGraph g;
  g.n_batch = n_batch;
  g.chunks_max = chunks_max;
  g.per_chunk = qwen3_asr_aftercnn_length(2 * hp.enc_n_window);
  g.t = chunks_max * g.per_chunk;
  const int64_t d = hp.enc_d_model;
  g.sub_in = tensor_set_name(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, g.per_chunk, int64_t{n_batch} * chunks_max),
                             "enc.subsample.out");
  g.pos_in = tensor_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, g.per_chunk), "enc.pos_emb.in");
  g.mask_in = tensor_set_name(ggml_new_tensor_4d(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, g.t, g.t, 1, n_batch),
                              "enc.attn_mask.in");
  for (ggml_tensor* t : {g.sub_in, g.pos_in, g.mask_in}) ggml_set_input(t);
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_add(ctx, g.sub_in, g.pos_in)), d, g.t, n_batch);
  for (const QwenAsrEncoderLayer& l : w.enc)
    x = qwen3_asr_encoder_block(ctx, x, g.mask_in, l, hp.enc_d_model, hp.enc_n_heads, flash);
  g.out = encoder_tail(ctx, w, x, nullptr);
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, 8192, "qwen3_asr encoder(batched)", {g.out});
  if (g.graph == nullptr) return {};
  return g;
}

transcribe_status qwen3_asr_compute_ctx_reset(QwenAsrSession* s, size_t mib) {
  if (session_compute_ctx_reset(s, mib) == TRANSCRIBE_OK) return TRANSCRIBE_OK;
  return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "qwen3_asr run: ggml_init for compute_ctx failed");
}

transcribe_status qwen3_asr_graph_alloc(QwenAsrSession* s, const QwenAsrModel& m, ggml_cgraph* graph, const char* what,
                                        int site, int64_t extent) {
  return audio_lm_graph_alloc(s, m.weights.backends.backends, graph, kFamily, what, "qwen3_asr run", site, extent);
}

transcribe_status qwen3_asr_run_subsample(QwenAsrSession* s, const QwenAsrModel& m, const float* chunks,
                                          size_t in_stride, float* out, size_t out_stride, int32_t per_graph,
                                          int32_t first, int32_t end) {
  if (transcribe_status st = qwen3_asr_compute_ctx_reset(s, 16); st != TRANSCRIBE_OK) return st;
  QwenAsrSubsampleGraph g = qwen3_asr_build_subsample_graph(s->graph_ctx, m.w, m.hp, per_graph);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st =
          qwen3_asr_graph_alloc(s, m, g.graph, "qwen3_asr run: subsample graph allocation failed — out of memory.",
                                kSiteSubsample, per_graph);
      st != TRANSCRIBE_OK)
    return st;
  for (int32_t c = first; c < end; c += per_graph) {
    ggml_backend_tensor_set(g.mel_in, chunks + in_stride * c, 0, in_stride * per_graph * sizeof(float));
    const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS)
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "qwen3_asr run: subsample graph compute failed (%d)",
                              static_cast<int>(cs));
    ggml_backend_tensor_get(g.out, out + out_stride * c, 0, out_stride * per_graph * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

transcribe_status qwen3_asr_subsample_all(QwenAsrSession* s, const QwenAsrModel& m, const float* chunks,
                                          int32_t n_chunks, std::vector<float>& out) {
  const QwenAsrHParams& hp = m.hp;
  const size_t in_stride = static_cast<size_t>(2) * hp.enc_n_window * hp.num_mel_bins;
  const size_t out_stride = static_cast<size_t>(qwen3_asr_aftercnn_length(2 * hp.enc_n_window)) * hp.enc_d_model;
  out.assign(out_stride * n_chunks, 0.0f);
  const int32_t rest = n_chunks % kSubsampleGroup, whole = n_chunks - rest;
  if (whole > 0) {
    if (transcribe_status st =
            qwen3_asr_run_subsample(s, m, chunks, in_stride, out.data(), out_stride, kSubsampleGroup, 0, whole);
        st != TRANSCRIBE_OK)
      return st;
  }
  if (rest > 0) return qwen3_asr_run_subsample(s, m, chunks, in_stride, out.data(), out_stride, rest, whole, n_chunks);
  return TRANSCRIBE_OK;
}

transcribe_status qwen3_asr_encode(QwenAsrSession* s, const QwenAsrModel& m, const QwenAsrChunkPlan& plan,
                                   int32_t& t_enc) {
  const QwenAsrHParams& hp = m.hp;
  const int64_t t0 = now_us();
  std::vector<float> sub;
  {
    std::vector<float> chunks(static_cast<size_t>(hp.num_mel_bins) * plan.chunk_frames * plan.n_chunks);
    qwen3_asr_fill_chunks(s->mel.data(), hp.num_mel_bins, plan, chunks.data());
    if (transcribe_status st = qwen3_asr_subsample_all(s, m, chunks.data(), plan.n_chunks, sub); st != TRANSCRIBE_OK)
      return st;
  }
  const int64_t t1 = now_us();
  if (transcribe_status st = qwen3_asr_compute_ctx_reset(s, 16); st != TRANSCRIBE_OK) return st;
  QwenAsrEncoderGraph g = qwen3_asr_build_encoder_graph(s->graph_ctx, m.w, hp, plan, s->encoder_flash);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st =
          qwen3_asr_graph_alloc(s, m, g.graph, "qwen3_asr run: encoder graph allocation failed — out of memory.",
                                kSiteEncoder, plan.valid_tokens);
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(g.sub_in, sub.data(), 0, sub.size() * sizeof(float));
  const std::vector<float> pos = qwen3_asr_sinusoid_table(hp.enc_d_model, plan.per_chunk_aftercnn, 10000.0);
  ggml_backend_tensor_set(g.pos_in, pos.data(), 0, pos.size() * sizeof(float));
  const int64_t t2 = now_us();
  const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph);
  if (cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "qwen3_asr run: encoder graph compute failed (%d)",
                            static_cast<int>(cs));
  const int64_t t3 = now_us();
  s->encoder_us = (t1 - t0) + (t3 - t2);
  s->perf.enc_build = t2 - t1;
  s->perf.enc_compute = (t1 - t0) + (t3 - t2);
  for (const auto& [label, t] : g.dumps) dump_tensor(ggml_get_name(t), t, label.c_str());
  t_enc = static_cast<int32_t>(g.out->ne[1]);
  s->audio_embeddings.resize(static_cast<size_t>(hp.enc_output_dim) * t_enc);
  ggml_backend_tensor_get(g.out, s->audio_embeddings.data(), 0, s->audio_embeddings.size() * sizeof(float));
  s->perf.enc_d2h = now_us() - t3;
  s->perf.enc_d2h_floats = static_cast<int64_t>(s->audio_embeddings.size());
  return TRANSCRIBE_OK;
}

}  // namespace qwen3_asr
}  // namespace transcribe
