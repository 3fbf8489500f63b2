// One ECAPA-TDNN run: features on the host, then one graph from the first convolution to the logits.
#include <algorithm>
#include <cfloat>
#include <cstdio>

#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "ecapa_tdnn.h"
#include "graph_tensors.h"
#include "run_loops.h"

namespace transcribe::ecapa_tdnn {
namespace {

// Weight times input (F32 accumulation for F16 weights) plus the bias.
ggml_tensor* lin(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = mul_mat_f32prec(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Folded batch normalisation, per channel (the innermost dimension).
ggml_tensor* bn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
  return ggml_add(ctx, ggml_mul(ctx, x, scale), shift);
}

ggml_tensor* conv_bn_relu(ggml_context* ctx, const ConvBn& l, ggml_tensor* x) {
  return bn(ctx, ggml_relu(ctx, lin(ctx, l.weight, l.bias, x)), l.bn_scale, l.bn_shift);
}

// Per-channel mean over time of x [ch, T], as [ch, 1].
ggml_tensor* time_mean(ggml_context* ctx, ggml_tensor* x) {
  ggml_tensor* m = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)));  // [1, ch]
  return ggml_reshape_2d(ctx, m, x->ne[0], 1);
}

}  // namespace

void reflect_index_fill(int32_t T, int32_t pad, std::vector<int32_t>& dst) {
  dst.resize(static_cast<size_t>(T) + 2 * static_cast<size_t>(pad));
  size_t i = 0;
  for (int32_t p = pad; p >= 1; --p) dst[i++] = p;
  for (int32_t t = 0; t < T; ++t) dst[i++] = t;
  for (int32_t p = 0; p < pad; ++p) dst[i++] = T - 2 - p;
}

void ecapa_tdnn_im2col_input(const Hparams& hp, const std::vector<float>& features_tm, int32_t T,
                             std::vector<float>& dst) {
  const int32_t M = hp.num_mels;
  const int32_t K = hp.kernel_sizes[0];
  const int32_t D = hp.dilations[0];
  const int32_t P = hp.pad(0);
  const size_t Q0 = static_cast<size_t>(hp.q0());
  dst.assign(static_cast<size_t>(T) * Q0, 0.0f);
  for (int32_t t = 0; t < T; ++t) {
    for (int32_t j = 0; j < K; ++j) {
      int32_t h = t + j * D - P;
      if (h < 0) h = -h;
      if (h >= T) h = 2 * (T - 1) - h;
      std::copy_n(features_tm.begin() + static_cast<std::ptrdiff_t>(h) * M, M,
                  dst.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(t) * Q0 + static_cast<size_t>(j * M)));
    }
  }
}

ggml_tensor* ecapa_tdnn_res2net(ggml_context* ctx, const Block& block, ggml_tensor* y, ggml_tensor* reflect_idx,
                                ggml_tensor* chunk_ids, int32_t kernel, int32_t dilation, int32_t T, int32_t width) {
  ggml_tensor* cur = ggml_reshape_3d(ctx, y, width, kRes2Scale, T);  // chunk k: channels k*w .. k*w + w - 1
  ggml_tensor* prev = nullptr;
  for (int k = 1; k < kRes2Scale; ++k) {
    ggml_tensor* chunk = ggml_view_2d(ctx, cur, width, T, cur->nb[2], static_cast<size_t>(k) * cur->nb[1]);
    ggml_tensor* u = prev != nullptr ? ggml_add(ctx, chunk, prev) : ggml_cont(ctx, chunk);
    ggml_tensor* padded = ggml_get_rows(ctx, u, reflect_idx);  // [w, T + 2P]
    const ConvBn& l = block.res2[k - 1];
    ggml_tensor* acc = nullptr;
    for (int32_t j = 0; j < kernel; ++j) {
      ggml_tensor* tap =
          ggml_view_2d(ctx, l.weight, width, width, l.weight->nb[1], static_cast<size_t>(j) * l.weight->nb[2]);
      ggml_tensor* shifted =
          ggml_view_2d(ctx, padded, width, T, padded->nb[1], static_cast<size_t>(j) * dilation * padded->nb[1]);
      ggml_tensor* part = mul_mat_f32prec(ctx, tap, shifted);
      acc = acc == nullptr ? part : ggml_add(ctx, acc, part);
    }
    ggml_tensor* r = bn(ctx, ggml_relu(ctx, ggml_add(ctx, acc, l.bias)), l.bn_scale, l.bn_shift);  // [w, T]
    ggml_tensor* id = ggml_view_1d(ctx, chunk_ids, 1, static_cast<size_t>(k) * sizeof(int32_t));
    cur = ggml_set_rows(ctx, cur, ggml_reshape_3d(ctx, r, width, 1, T), id);
    prev = r;
  }
  return ggml_reshape_2d(ctx, cur, static_cast<int64_t>(width) * kRes2Scale, T);
}

ggml_tensor* ecapa_tdnn_build_pooling(ggml_context* ctx, Tensors& out, const Hparams& hp, const Weights& w,
                                      ggml_tensor* x1, ggml_tensor* x2, ggml_tensor* x3, int32_t Cm) {
  ggml_tensor* p1 = mul_mat_f32prec(ctx, w.mfa_w[0], x1);
  ggml_tensor* p2 = mul_mat_f32prec(ctx, w.mfa_w[1], x2);
  ggml_tensor* p3 = mul_mat_f32prec(ctx, w.mfa_w[2], x3);
  ggml_tensor* sum = ggml_add(ctx, ggml_add(ctx, ggml_add(ctx, p3, p1), p2), w.mfa_bias);
  ggml_tensor* g = graph_tap(bn(ctx, ggml_relu(ctx, sum), w.mfa_bn_scale, w.mfa_bn_shift), "enc.mfa.out");  // [Cm, T]
  out.mfa_out = g;

  ggml_tensor* mu = time_mean(ctx, g);  // [Cm, 1]
  ggml_tensor* d = ggml_sub(ctx, g, mu);
  ggml_tensor* sigma = ggml_sqrt(ctx, ggml_clamp(ctx, time_mean(ctx, ggml_sqr(ctx, d)), hp.asp_eps, FLT_MAX));
  ggml_tensor* context = ggml_add(
      ctx, ggml_add(ctx, mul_mat_f32prec(ctx, w.asp_tdnn_mean, mu), mul_mat_f32prec(ctx, w.asp_tdnn_std, sigma)),
      w.asp_tdnn_bias);  // [A, 1]
  ggml_tensor* a = ggml_add(ctx, mul_mat_f32prec(ctx, w.asp_tdnn_x, g), context);
  a = ggml_tanh(ctx, bn(ctx, ggml_relu(ctx, a), w.asp_bn_scale, w.asp_bn_shift));  // [A, T]
  // The attention bias is constant over time, so the softmax over time does not see it.
  ggml_tensor* logits = mul_mat_f32prec(ctx, w.asp_attn_weight, a);  // [Cm, T]
  if (dump_enabled()) out.attn_logits = graph_tap(ggml_add(ctx, logits, w.asp_attn_bias), "enc.asp.attn_logits");
  ggml_tensor* alpha = ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, logits)));  // [T, Cm]
  ggml_tensor* dt = ggml_cont(ctx, ggml_transpose(ctx, d));                              // [T, Cm]
  ggml_tensor* m1 = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, dt));                        // [1, Cm]
  ggml_tensor* m2 = ggml_sum_rows(ctx, ggml_mul(ctx, alpha, ggml_sqr(ctx, dt)));
  ggml_tensor* mean = ggml_add(ctx, ggml_reshape_1d(ctx, mu, Cm), ggml_reshape_1d(ctx, m1, Cm));
  ggml_tensor* var = ggml_sub(ctx, ggml_reshape_1d(ctx, m2, Cm), ggml_sqr(ctx, ggml_reshape_1d(ctx, m1, Cm)));
  ggml_tensor* dev = ggml_sqrt(ctx, ggml_clamp(ctx, var, hp.asp_eps, FLT_MAX));
  ggml_tensor* pooled = graph_tap(ggml_concat(ctx, mean, dev, 0), "enc.asp.out");  // [2 Cm]
  out.asp_out = pooled;
  return pooled;
}

void ecapa_tdnn_build_graph(Tensors& out, ggml_context* ctx, const Model& m, int32_t T) {
  const Hparams& hp = m.hp;
  const Weights& w = m.w;
  const bool dumping = dump_enabled();
  out = Tensors{};
  out.mel_im2col = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.q0(), T);
  ggml_set_name(out.mel_im2col, "fe.mel.im2col");
  ggml_set_input(out.mel_im2col);
  for (int b = 0; b < 3; ++b) {
    out.reflect_idx[b] = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T + 2 * hp.pad(b + 1));
    ggml_format_name(out.reflect_idx[b], "reflect.idx.%d", b);
    ggml_set_input(out.reflect_idx[b]);
  }
  out.chunk_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kRes2Scale);
  ggml_set_name(out.chunk_ids, "res2.chunk_ids");
  ggml_set_input(out.chunk_ids);

  ggml_tensor* x = lin(ctx, w.blk0_weight_im2col, w.blk0.bias, out.mel_im2col);
  x = graph_tap(bn(ctx, ggml_relu(ctx, x), w.blk0.bn_scale, w.blk0.bn_shift), "enc.blk.0.out");
  out.blk0_out = x;
  for (int b = 1; b <= 3; ++b) {
    const Block& blk = w.blk[b - 1];
    ggml_tensor* y = conv_bn_relu(ctx, blk.tdnn1, x);
    if (b == 1) {
      // The Res2Net part writes its chunks into this tensor in place; a dump needs its own copy.
      if (dumping) {
        out.blk1_tdnn1 = graph_tap(ggml_cont(ctx, y), "enc.blk.1.tdnn1.out");
      } else {
        out.blk1_tdnn1 = y;
        ggml_set_name(y, "enc.blk.1.tdnn1.out");
      }
    }
    y = ecapa_tdnn_res2net(ctx, blk, y, out.reflect_idx[b - 1], out.chunk_ids, hp.kernel_sizes[static_cast<size_t>(b)],
                           hp.dilations[static_cast<size_t>(b)], T, hp.width());
    if (b == 1) out.blk1_res2 = graph_tap(y, "enc.blk.1.res2.out");
    y = conv_bn_relu(ctx, blk.tdnn2, y);
    ggml_tensor* s = time_mean(ctx, y);
    s = ggml_relu(ctx, lin(ctx, blk.se.c1_weight, blk.se.c1_bias, s));
    s = ggml_sigmoid(ctx, lin(ctx, blk.se.c2_weight, blk.se.c2_bias, s));  // [C, 1]
    y = ggml_mul(ctx, y, s);
    if (b == 1) out.blk1_se = graph_tap(y, "enc.blk.1.se.out");
    x = ggml_add(ctx, y, x);
    char name[32];
    std::snprintf(name, sizeof name, "enc.blk.%d.out", b);
    out.blk_out[b - 1] = graph_tap(x, name);
  }
  ggml_tensor* pooled =
      ecapa_tdnn_build_pooling(ctx, out, hp, w, out.blk_out[0], out.blk_out[1], out.blk_out[2], hp.Cm());
  ggml_tensor* e = graph_tap(lin(ctx, w.fc_weight, w.fc_bias, pooled), "enc.emb");
  out.emb = e;
  const float slope = hp.classifier_leaky_slope;
  ggml_tensor* h = ggml_leaky_relu(ctx, lin(ctx, w.cls_l1_weight, w.cls_l1_bias, ggml_leaky_relu(ctx, e, slope, false)),
                                   slope, false);
  out.cls_hidden = graph_tap(h, "cls.hidden");
  out.logits = lin(ctx, w.cls_out_weight, w.cls_out_bias, h);
  ggml_set_name(out.logits, "cls.logits_raw");
  ggml_set_output(out.logits);

  out.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  ggml_build_forward_expand(out.graph, out.logits);
  if (dumping) {
    for (ggml_tensor* t : {out.blk1_tdnn1, out.attn_logits}) {
      if (t != nullptr) ggml_build_forward_expand(out.graph, t);
    }
  }
}

transcribe_status ecapa_tdnn_compute(Session& s, const Model& m, const float* samples, int32_t n, Tensors& out) {
  const Hparams& hp = m.hp;
  dump_init_from_env();
  const int32_t threads = s.n_threads > 0 ? s.n_threads : resolve_thread_count(8);
  const int64_t t0 = now_us();
  int32_t mels = 0;
  int32_t T = 0;
  if (transcribe_status st = m.frontend.compute(samples, n, s.features, mels, T, threads); st != TRANSCRIBE_OK)
    return st;
  s.features_tm.assign(static_cast<size_t>(mels) * static_cast<size_t>(T), 0.0f);
  for (int32_t b = 0; b < mels; ++b) {
    for (int32_t t = 0; t < T; ++t) {
      s.features_tm[static_cast<size_t>(t) * mels + b] = s.features[static_cast<size_t>(b) * T + t];
    }
  }
  s.frontend_us = now_us() - t0;
  if (session_poll_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  if (dump_enabled()) {
    const int64_t shape[2] = {T, mels};
    dump_host_f32("fe.mel", s.features_tm.data(), static_cast<int64_t>(s.features_tm.size()), shape, 2, "frontend");
  }
  for (int i = 0; i < 4; ++i) {
    if (hp.pad(i) >= T) {
      log_printf(kLogError, "%s run: T=%d is too short for reflect padding %d", kFamily, T, hp.pad(i));
      return TRANSCRIBE_ERR_AUDIO_TOO_SHORT;
    }
  }
  ecapa_tdnn_im2col_input(hp, s.features_tm, T, s.im2col);
  for (int b = 0; b < 3; ++b) reflect_index_fill(T, hp.pad(b + 1), s.reflect_idx[b]);

  if (session_compute_ctx_reset(&s, kComputeCtxMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s run: compute context allocation failed", kFamily);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ecapa_tdnn_build_graph(out, s.graph_ctx, m, T);
  if (s.sched == nullptr) {
    s.sched = backend_sched_new(m.weights.backends.backends, kGraphNodes);
    if (s.sched == nullptr) {
      log_printf(kLogError, "%s run: scheduler allocation failed", kFamily);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  backend_set_threads(s.sched, threads);
  ggml_backend_sched_reset(s.sched);
  if (!sched_reserve_logged(s.sched, out.graph, kFamily, 427, -1) ||
      !ggml_backend_sched_alloc_graph(s.sched, out.graph)) {
    log_printf(kLogError, "%s run: graph allocation failed", kFamily);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(out.mel_im2col, s.im2col.data(), 0, s.im2col.size() * sizeof(float));
  for (int b = 0; b < 3; ++b) {
    ggml_backend_tensor_set(out.reflect_idx[b], s.reflect_idx[b].data(), 0, s.reflect_idx[b].size() * sizeof(int32_t));
  }
  int32_t ids[kRes2Scale];
  for (int32_t k = 0; k < kRes2Scale; ++k) ids[k] = k;
  ggml_backend_tensor_set(out.chunk_ids, ids, 0, sizeof ids);
  const int64_t t1 = now_us();
  const ggml_status st = ggml_backend_sched_graph_compute(s.sched, out.graph);
  if (st != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "%s run: graph compute failed (%d)", kFamily, static_cast<int>(st));
    return TRANSCRIBE_ERR_BACKEND;
  }
  s.encoder_us = now_us() - t1;
  return TRANSCRIBE_OK;
}

transcribe_status ecapa_tdnn_run(transcribe_langid_session* session, const float* samples, int32_t n,
                                 std::vector<float>& logits) {
  auto& s = *static_cast<Session*>(session);
  const Model& m = *static_cast<const Model*>(s.model);
  if (session_poll_abort(&s)) return TRANSCRIBE_ERR_ABORTED;
  Tensors t;
  if (transcribe_status st = ecapa_tdnn_compute(s, m, samples, n, t); st != TRANSCRIBE_OK) return st;
  logits.assign(static_cast<size_t>(m.hp.n_labels), 0.0f);
  ggml_backend_tensor_get(t.logits, logits.data(), 0, logits.size() * sizeof(float));
  if (dump_enabled()) {
    const std::pair<const char*, ggml_tensor*> encoder[] = {{"enc.blk.0.out", t.blk0_out},
                                                            {"enc.blk.1.tdnn1.out", t.blk1_tdnn1},
                                                            {"enc.blk.1.res2.out", t.blk1_res2},
                                                            {"enc.blk.1.se.out", t.blk1_se},
                                                            {"enc.blk.1.out", t.blk_out[0]},
                                                            {"enc.blk.2.out", t.blk_out[1]},
                                                            {"enc.blk.3.out", t.blk_out[2]},
                                                            {"enc.mfa.out", t.mfa_out},
                                                            {"enc.asp.attn_logits", t.attn_logits},
                                                            {"enc.asp.out", t.asp_out},
                                                            {"enc.emb", t.emb}};
    for (const auto& [name, tensor] : encoder) dump_tensor(name, tensor, "encoder");
    dump_tensor("cls.hidden", t.cls_hidden, "classifier");
    dump_tensor("cls.logits_raw", t.logits, "classifier");
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::ecapa_tdnn
