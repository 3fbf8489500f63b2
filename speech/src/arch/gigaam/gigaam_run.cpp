// GigaAM sessions: one utterance in one encoder pass or in overlapping windows, and batches through one
// padded pass when every utterance fits a window; the registry record.
#include <algorithm>
#include <cstring>

#include "conformer.h"
#include "batch_features.h"
#include "core.h"
#include "dump.h"
#include "gigaam.h"
#include "run_loops.h"

namespace transcribe {

namespace gigaam {

namespace {

transcribe_status compute_ctx_new(GigaamSession* s) {
  s->last_out = nullptr;
  if (session_compute_ctx_reset(s, kComputeCtxMiB) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "gigaam: compute context allocation failed — out of memory.");
  return TRANSCRIBE_OK;
}

transcribe_status sched_prepare(GigaamSession* s, const GigaamModel* m, ggml_cgraph* graph, int64_t extent) {
  const transcribe_status st =
      session_sched_alloc(s, m->weights.backends.backends, kGraphNodes, graph, kFamily, 265, extent);
  if (st == TRANSCRIBE_ERR_BACKEND) log_printf(kLogError, "gigaam: ggml_backend_sched_new failed");
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY)
    log_printf(kLogError, "gigaam: encoder graph allocation failed — out of memory.");
  return st;
}

void fill_positions(ggml_tensor* t) {
  if (t == nullptr) return;
  std::vector<int32_t> pos(static_cast<size_t>(t->ne[0]));
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(t, pos.data(), 0, pos.size() * sizeof(int32_t));
}

void dump_taps(const GigaamEncoderGraph& g) {
  char name[64];
  const struct {
    ggml_tensor* t;
    const char* name;
    const char* stage;
  } taps[] = {{g.subsample, "enc.subsample.out", "encoder.subsample"},
              {g.block0_after_attn, "enc.block.0.after_attn", "encoder.block.0"},
              {g.block0_after_conv, "enc.block.0.after_conv", "encoder.block.0"},
              {g.block0, "enc.block.0.out", "encoder.block.0"}};
  for (const auto& tap : taps) {
    if (tap.t != nullptr) dump_tensor(tap.name, tap.t, tap.stage);
  }
  if (g.block_mid != nullptr) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
    dump_tensor(name, g.block_mid, "encoder.block.mid");
  }
  if (g.block_last != nullptr) {
    std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
    dump_tensor(name, g.block_last, "encoder.block.last");
  }
  if (g.enc_out != nullptr) dump_tensor("enc.out", g.enc_out, "encoder.out");
}

// One encoder pass over `n_mel` band-major frames into frame-major rows.
transcribe_status encode_single(GigaamSession* s, const GigaamModel* m, const float* features, int32_t n_mel, bool dump,
                                std::vector<float>& rows, int32_t& frames, int32_t& width) {
  if (transcribe_status st = compute_ctx_new(s); st != TRANSCRIBE_OK) return st;
  GigaamEncoderGraph g =
      gigaam_build_encoder_graph(s->graph_ctx, m->w, m->hp, n_mel, m->backend_name.c_str(), 1, false);
  if (g.input == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = sched_prepare(s, m, g.graph, n_mel); st != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(g.input, features, 0, ggml_nbytes(g.input));
  if (dump) dump_tensor("enc.mel.in", g.input, "encoder.mel");
  fill_positions(g.positions);
  const int64_t t0 = now_us();
  if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "gigaam: graph_compute failed");
  s->encoder_us = now_us() - t0;
  if (dump) dump_taps(g);
  s->last_out = g.output;
  if (g.encoded == nullptr) return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: rnnt.encoded missing");
  width = static_cast<int32_t>(g.encoded->ne[0]);
  frames = static_cast<int32_t>(g.encoded->ne[1]);
  rows.resize(static_cast<size_t>(width) * static_cast<size_t>(frames));
  ggml_backend_tensor_get(g.encoded, rows.data(), 0, rows.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

bool session_ready(const transcribe_session* s) {
  return s != nullptr && s->model != nullptr &&
         !static_cast<const GigaamModel*>(s->model)->weights.backends.backends.empty();
}

// Every item's features in one padded encoder pass, then one decode per item.
transcribe_status encode_batch(GigaamSession* s, const GigaamModel* m, const std::vector<std::vector<float>>& feats,
                               const std::vector<int32_t>& mel_frames, int32_t h, int64_t frontend_us) {
  const auto count = static_cast<int32_t>(feats.size());
  bool pad = false;
  std::vector<const float*> ptrs;
  for (size_t i = 0; i < feats.size(); ++i) {
    pad = pad || mel_frames[i] != h;
    ptrs.push_back(feats[i].data());
  }
  batch_pack_rows(s->features, ptrs, mel_frames, m->hp.num_mels, h);
  if (transcribe_status st = compute_ctx_new(s); st != TRANSCRIBE_OK) return st;
  GigaamEncoderGraph g = gigaam_build_encoder_graph(s->graph_ctx, m->w, m->hp, h, m->backend_name.c_str(), count, pad);
  if (g.input == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = sched_prepare(s, m, g.graph, h); st != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(g.input, s->features.data(), 0, ggml_nbytes(g.input));
  if (g.encoded == nullptr || g.encoded->ne[0] <= 0 || g.encoded->ne[1] <= 0) return TRANSCRIBE_ERR_GGUF;
  const auto d = static_cast<int32_t>(g.encoded->ne[0]);
  const auto t = static_cast<int32_t>(g.encoded->ne[1]);
  std::vector<int32_t> lengths(static_cast<size_t>(count), t);
  if (pad) {
    std::vector<int32_t> s1(lengths.size()), s2(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i) {
      s1[i] = std::min<int32_t>((mel_frames[i] - 1) / 2 + 1, static_cast<int32_t>(g.mask_s1 ? g.mask_s1->ne[0] : 0));
      s2[i] = std::min<int32_t>((s1[i] - 1) / 2 + 1, t);
      lengths[i] = std::min(t, (mel_frames[i] - 1) / 4 + 1);
    }
    if (g.attn_mask != nullptr) mask_pad_additive(g.attn_mask, lengths.data(), t, count);
    if (g.conv_mask != nullptr) mask_pad_multiplicative(g.conv_mask, lengths.data(), t, count);
    if (g.mask_s1 != nullptr)
      mask_pad_multiplicative(g.mask_s1, s1.data(), static_cast<int32_t>(g.mask_s1->ne[0]), count);
    if (g.mask_s2 != nullptr) mask_pad_multiplicative(g.mask_s2, s2.data(), t, count);
  }
  fill_positions(g.positions);
  const int64_t t0 = now_us();
  if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "gigaam run_batch: graph_compute failed");
  const int64_t encoder_us = now_us() - t0;
  s->last_out = g.output;
  const int64_t stride = static_cast<int64_t>(t) * d;
  s->rows.resize(static_cast<size_t>(stride) * static_cast<size_t>(count));
  ggml_backend_tensor_get(g.encoded, s->rows.data(), 0, s->rows.size() * sizeof(float));
  return session_run_chunked(s, count, s->rows.data(), stride, encoder_us, frontend_us,
                             [&](int32_t i, const float* rows) {
                               s->decoder_us = 0;
                               return gigaam_decode_and_assemble(s, m, rows, lengths[static_cast<size_t>(i)], d, i);
                             });
}

void release_large(std::vector<float>& v) {
  if (v.capacity() > kKeepBufferFloats) std::vector<float>().swap(v);
}

}  // namespace

std::vector<int32_t> gigaam_window_bounds(int32_t n) {
  std::vector<int32_t> bounds;
  if (n <= kSinglePassFrames) return bounds;
  const int64_t count = (static_cast<int64_t>(n) + kWindowFrames - 1) / kWindowFrames;
  for (int64_t i = 0; i <= count; ++i) bounds.push_back(static_cast<int32_t>(i * n / count));
  return bounds;
}

void GigaamSession::reset() {
  last_out = nullptr;
  release_large(features);
  release_large(window);
  release_large(rows);
}

transcribe_status gigaam_init_context(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out) {
  return session_create<GigaamSession>(model, kGigaamArch, params, out);
}

transcribe_status gigaam_run(transcribe_session* session, const float* pcm, int32_t n,
                             const transcribe_run_params& /*params*/) {
  if (pcm == nullptr || n < 1 || !session_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<GigaamSession*>(session);
  const auto* m = static_cast<const GigaamModel*>(s->model);
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  const int64_t t_fe = now_us();
  int32_t n_frames = 0;
  if (transcribe_status st = gigaam_log_mel(m->frontend, pcm, n, s->features, n_frames, s->n_threads);
      st != TRANSCRIBE_OK) {
    if (st == TRANSCRIBE_ERR_INVALID_ARG)
      log_printf(kLogError, "gigaam run: audio of %d samples is shorter than one window (%d samples)", n,
                 m->frontend.win_length);
    return st;
  }
  s->frontend_us = now_us() - t_fe;
  const int32_t mels = m->hp.num_mels;
  if (dump_enabled()) {
    const int64_t shape[2] = {mels, n_frames};
    dump_host_f32("frontend.mel.out", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                  "frontend.mel");
  }
  if (n_frames < 1) return TRANSCRIBE_ERR_GGUF;
  const int32_t n_enc = (n_frames - 1) / kMelPerEncoderFrame + 1;
  const std::vector<int32_t> bounds = gigaam_window_bounds(n_enc);
  int32_t frames = 0, width = 0;
  if (bounds.empty()) {
    if (transcribe_status st = encode_single(s, m, s->features.data(), n_frames, true, s->rows, frames, width);
        st != TRANSCRIBE_OK)
      return st;
    if (m->hp.head_kind == kHeadRnnt && dump_enabled()) {
      const int64_t shape[2] = {frames, width};
      dump_host_f32("rnnt.encoded", s->rows.data(), static_cast<int64_t>(s->rows.size()), shape, 2,
                    "decoder.rnnt.encoded");
    }
    return gigaam_decode_and_assemble(s, m, s->rows.data(), frames, width, -1);
  }
  const int64_t t_win = now_us();
  std::vector<float> full;
  std::vector<float> part;
  for (size_t w = 0; w + 1 < bounds.size(); ++w) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t lo = bounds[w], hi = bounds[w + 1];
    const int32_t ctx_lo = std::max(lo - kContextFrames, 0);
    const int32_t ctx_hi = std::min(hi + kContextFrames, n_enc);
    const int32_t mel_start = kMelPerEncoderFrame * ctx_lo;
    const int32_t mel_len = ctx_hi == n_enc ? n_frames - mel_start : kMelPerEncoderFrame * (ctx_hi - ctx_lo);
    s->window.resize(static_cast<size_t>(mels) * static_cast<size_t>(mel_len));
    for (int32_t b = 0; b < mels; ++b) {
      std::memcpy(s->window.data() + static_cast<size_t>(b) * mel_len,
                  s->features.data() + static_cast<size_t>(b) * n_frames + mel_start,
                  static_cast<size_t>(mel_len) * sizeof(float));
    }
    if (transcribe_status st = encode_single(s, m, s->window.data(), mel_len, false, part, frames, width);
        st != TRANSCRIBE_OK)
      return st;
    if (frames != ctx_hi - ctx_lo)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "gigaam: window %d produced %d frames, expected %d",
                              static_cast<int>(w), frames, ctx_hi - ctx_lo);
    if (w == 0) full.assign(static_cast<size_t>(n_enc) * static_cast<size_t>(width), 0.0f);
    std::memcpy(full.data() + static_cast<size_t>(lo) * width, part.data() + static_cast<size_t>(lo - ctx_lo) * width,
                static_cast<size_t>(hi - lo) * width * sizeof(float));
  }
  s->encoder_us = now_us() - t_win;
  s->rows = std::move(full);
  return gigaam_decode_and_assemble(s, m, s->rows.data(), n_enc, width, -1);
}

transcribe_status gigaam_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n,
                                   int32_t count, const transcribe_run_params& params) {
  if (pcm == nullptr || n == nullptr || count < 1 || !session_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<GigaamSession*>(session);
  const auto* m = static_cast<const GigaamModel*>(s->model);
  dump_init_from_env();
  const BatchWorkers w = batch_workers(s->n_threads, count);
  return run_batch_of_features(
      s, pcm, n, count, params, w.workers,
      [&](int32_t i, std::vector<float>& feats) {
        int32_t frames = 0;
        return gigaam_log_mel(m->frontend, pcm[i], n[i], feats, frames, w.per_worker) == TRANSCRIBE_OK ? frames : 0;
      },
      [&](const BatchFeatures& b) -> std::optional<transcribe_status> {
        // Audio long enough for windowed encoding runs clip by clip.
        if (!gigaam_window_bounds((b.longest - 1) / kMelPerEncoderFrame + 1).empty()) return std::nullopt;
        return encode_batch(s, m, b.features, b.frames, b.longest, b.frontend_us);
      });
}

}  // namespace gigaam

const ArchOps kGigaamArch{
    .name = gigaam::kFamily,
    .load = gigaam::gigaam_load,
    .init_context = gigaam::gigaam_init_context,
    .run = gigaam::gigaam_run,
    .run_batch = gigaam::gigaam_run_batch,
};

}  // namespace transcribe
