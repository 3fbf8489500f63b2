// moss's audio encoder: fixed chunks of zero-padded audio through a whisper-style encoder, only the frames
// over real audio kept, then one adaptor graph that merges groups of frames into decoder embeddings.
#include <cstring>

#include "attention.h"
#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "graph_tensors.h"
#include "moss.h"
#include "run_loops.h"

namespace transcribe {
namespace moss {

namespace {

constexpr int kSiteEncoder = 2401;
constexpr int kSiteAdaptor = 2402;

}  // namespace

int32_t moss_chunk_samples(const MossHparams& hp) {
  return hp.fe.n_samples > 0 ? static_cast<int32_t>(hp.fe.n_samples) : hp.fe.sample_rate * 30;
}

int32_t moss_chunk_token_len(const MossHparams& hp, int64_t samples) {
  const int64_t per = int64_t{hp.fe.hop_length} * hp.audio_merge_size * 2;
  if (samples <= 0 || per <= 0) return 0;
  return static_cast<int32_t>((samples - 1) / per + 1);
}

MossEncoderGraph moss_build_encoder_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& hp,
                                          int32_t frames, bool flash) {
  if (ctx == nullptr || frames < 1 || frames % 2 != 0) {
    log_printf(kLogError, "moss encoder: invalid n_mel_frames=%d", frames);
    return {};
  }
  const int32_t t_enc = frames / 2;
  if (t_enc > hp.max_source_positions) {
    log_printf(kLogError, "moss encoder: T_enc=%d exceeds max_source_positions=%d", t_enc, hp.max_source_positions);
    return {};
  }
  MossEncoderGraph g;
  g.mel_in = tensor_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, frames, hp.num_mel_bins), "enc.mel.in");
  ggml_set_input(g.mel_in);
  ggml_tensor* x = ggml_gelu_erf(ctx, ggml_add(ctx, conv1d_im2col(ctx, w.conv0_w, g.mel_in, 1, 1, 1), w.conv0_b));
  x = ggml_cont(ctx, ggml_transpose(ctx, x));
  x = ggml_gelu_erf(ctx, ggml_add(ctx, conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1), w.conv1_b));  // [d, T_enc]
  ggml_tensor* pos = w.pos_emb;
  if (t_enc < hp.max_source_positions) pos = ggml_view_2d(ctx, pos, pos->ne[0], t_enc, pos->nb[1], 0);
  x = g.pos_add = graph_tap(ggml_add(ctx, x, pos), "enc.pos_add.out");
  const auto layers = static_cast<int32_t>(w.enc.size());
  for (int32_t i = 0; i < layers; ++i) {
    const MossEncoderBlockWeights& l = w.enc[static_cast<size_t>(i)];
    ggml_tensor* a = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
    x = ggml_add(ctx, x,
                 whisper_build_encoder_attention(ctx, a, {l.q_w, l.q_b, l.k_w, l.v_w, l.v_b, l.out_w, l.out_b},
                                                 hp.enc_n_heads, hp.enc_d_model, flash));
    ggml_tensor* f = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    f = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.fc1_w, f), l.fc1_b));
    x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, l.fc2_w, f), l.fc2_b));
    if (i == 0) {
      g.block0 = graph_tap(x, "enc.block.0.out");
    } else if (i + 1 == layers) {
      g.block_last = audio_lm_encoder_block_tap(x, i);
    }
  }
  g.out = graph_tap(layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.ln_post.out");
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, 8192, "moss encoder", {g.out, g.pos_add, g.block0, g.block_last});
  if (g.graph == nullptr) return {};
  return g;
}

MossAdaptorGraph moss_build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& hp,
                                          int32_t frames) {
  const int32_t merge = hp.audio_merge_size;
  if (ctx == nullptr || frames < 1 || merge < 1 || frames % merge != 0) {
    log_printf(kLogError, "moss adaptor: invalid T_trim=%d (merge=%d)", frames, merge);
    return {};
  }
  MossAdaptorGraph g;
  g.tokens = frames / merge;
  g.in = tensor_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, frames), "enc.merge.in");
  ggml_set_input(g.in);
  g.merged =
      graph_tap(ggml_cont(ctx, ggml_reshape_2d(ctx, g.in, int64_t{merge} * hp.enc_d_model, g.tokens)), "enc.merge.out");
  ggml_tensor* h = ggml_silu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w.fc1_w, g.merged), w.fc1_b));
  h = ggml_add(ctx, ggml_mul_mat(ctx, w.fc2_w, h), w.fc2_b);
  h = ggml_mul(ctx, ggml_norm(ctx, h, hp.rms_norm_eps), w.norm_out_w);
  if (w.norm_out_b != nullptr) h = ggml_add(ctx, h, w.norm_out_b);
  g.out = graph_tap(h, "enc.adaptor.out");
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, 2048, "moss adaptor", {g.out, g.merged});
  if (g.graph == nullptr) return {};
  return g;
}

transcribe_status moss_graph_alloc(MossSession* s, const MossModel& m, ggml_cgraph* graph, int site, int64_t extent) {
  return session_sched_alloc(s, m.weights.backends.backends, 16384, graph, kFamily, site, extent);
}

transcribe_status moss_encode_audio(MossSession* s, const MossModel& m, const float* pcm, int32_t n, bool dump,
                                    std::vector<float>& out, int32_t& t_enc, int64_t& mel_us, int64_t& encoder_us) {
  const MossHparams& hp = m.hp;
  const int32_t chunk = moss_chunk_samples(hp);
  dump = dump && dump_enabled();
  if (n < 1 || chunk < 1) return log_error_status(TRANSCRIBE_ERR_GGUF, "moss encode: bad T_trim_total=%d", 0);
  const size_t d = static_cast<size_t>(hp.enc_d_model);
  // The encoder reads at most 2 x max_source_positions frames of a chunk.
  const int64_t frames_read = 2 * int64_t{hp.max_source_positions};
  std::vector<float> kept, padded;
  int32_t total = 0;
  for (int64_t start = 0; start < n; start += chunk) {
    const auto real = static_cast<int32_t>(std::min<int64_t>(n - start, chunk));
    padded.resize(static_cast<size_t>(audio_lm_padded_samples(hp.fe, real, chunk, frames_read)));
    const int32_t tokens = moss_chunk_token_len(hp, real);
    if (tokens < 1)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "moss encode: degenerate token_len for chunk (real_len=%d)", real);
    std::fill(padded.begin(), padded.end(), 0.0f);
    std::memcpy(padded.data(), pcm + start, static_cast<size_t>(real) * sizeof(float));
    int64_t t0 = now_us();
    int32_t mels = 0, frames = 0;
    if (transcribe_status st = m.mel.compute(padded.data(), static_cast<int64_t>(padded.size()), s->mel, mels, frames,
                                             backend_thread_count(s->n_threads));
        st != TRANSCRIBE_OK)
      return log_error_status(st, "moss encode: mel compute failed (%s)", status_name(st));
    mel_us += now_us() - t0;
    if (mels != hp.num_mel_bins)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "moss encode: mel bins %d != %d", mels, hp.num_mel_bins);
    if (dump && start == 0) {
      const int64_t shape[2] = {mels, frames};
      dump_host_f32("enc.mel.in", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2, "frontend.mel.norm");
    }
    if (transcribe_status st = session_compute_ctx_reset(s, 16); st != TRANSCRIBE_OK) return st;
    MossEncoderGraph g = moss_build_encoder_graph(s->graph_ctx, m.w, hp, frames, s->encoder_flash);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (transcribe_status st = moss_graph_alloc(s, m, g.graph, kSiteEncoder, frames); st != TRANSCRIBE_OK) return st;
    ggml_backend_tensor_set(g.mel_in, s->mel.data(), 0, static_cast<size_t>(frames) * mels * sizeof(float));
    t0 = now_us();
    if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS)
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "moss encode: encoder graph compute failed");
    encoder_us += now_us() - t0;
    if (dump && start == 0) {
      dump_tensor("enc.pos_add.out", g.pos_add, "enc.pos_add");
      dump_tensor("enc.block.0.out", g.block0, "enc.block.0");
      if (g.block_last != nullptr) dump_tensor(ggml_get_name(g.block_last), g.block_last, "enc.block.last");
      dump_tensor("enc.ln_post.out", g.out, "enc.ln_post");
    }
    const auto t_whisper = static_cast<int32_t>(g.out->ne[1]);
    const int32_t keep = tokens * hp.audio_merge_size;
    if (keep > t_whisper)
      return log_error_status(TRANSCRIBE_ERR_GGUF, "moss encode: keep_cols=%d > T_whisper=%d", keep, t_whisper);
    const size_t at = kept.size();
    kept.resize(at + static_cast<size_t>(keep) * d);
    ggml_backend_tensor_get(g.out, kept.data() + at, 0, static_cast<size_t>(keep) * d * sizeof(float));
    total += keep;
  }
  if (total < 1 || total % hp.audio_merge_size != 0)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moss encode: bad T_trim_total=%d", total);
  if (transcribe_status st = session_compute_ctx_reset(s, 16); st != TRANSCRIBE_OK) return st;
  MossAdaptorGraph g = moss_build_adaptor_graph(s->graph_ctx, m.w, hp, total);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = moss_graph_alloc(s, m, g.graph, kSiteAdaptor, total); st != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(g.in, kept.data(), 0, kept.size() * sizeof(float));
  const int64_t t0 = now_us();
  if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "moss encode: adaptor graph compute failed");
  encoder_us += now_us() - t0;
  if (dump) {
    dump_tensor("enc.merge.out", g.merged, "enc.merge");
    dump_tensor("enc.adaptor.out", g.out, "enc.adaptor");
  }
  t_enc = g.tokens;
  out.resize(static_cast<size_t>(t_enc) * hp.hidden_size);
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

}  // namespace moss
}  // namespace transcribe
