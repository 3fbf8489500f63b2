// voxtral_realtime's stream: new audio becomes mel frames, whole audio tokens of them go through the
// embedder with its convolution caches and through the encoder against a key/value cache that keeps the
// sliding window, and the decoder advances one position per audio token once the audio covers its prompt.
// Memory stays bounded: the sample buffer keeps the unconsumed audio plus four frames, audio tokens are
// dropped once decoded or past the decoder's reach, the encoder cache is compacted to its window and the
// decoder cache is a ring.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "run_loops.h"
#include "voxtral_realtime.h"

namespace transcribe {
namespace voxtral_realtime {

namespace {

constexpr int kSiteStream = 1305;
constexpr int kSiteStreamStep = 1741;

const Model& model_of(const transcribe_session* s) { return *static_cast<const Model*>(s->model); }

bool has_backends(const transcribe_session* s) {
  return s != nullptr && s->model != nullptr && !model_of(s).storage.backends.backends.empty();
}

transcribe_voxtral_realtime_stream_ext read_ext(const void* ext) {
  transcribe_voxtral_realtime_stream_ext e{};
  transcribe_voxtral_realtime_stream_ext_init(&e);
  if (ext != nullptr) std::memcpy(&e, ext, sizeof e);
  return e;
}

bool delay_allowed(int32_t d) { return d == -1 || (d >= 1 && d <= 15) || d == 30; }

transcribe_status check(const transcribe_session* s, const transcribe_stream_params& sp) {
  if (!has_backends(s)) return TRANSCRIBE_ERR_INVALID_ARG;
  if (sp.ext == nullptr) return TRANSCRIBE_OK;
  if (transcribe_status st = ext_params_check(sp.ext, kStreamTag, sizeof(transcribe_voxtral_realtime_stream_ext));
      st != TRANSCRIBE_OK)
    return st;
  const transcribe_voxtral_realtime_stream_ext e = read_ext(sp.ext);
  if (!delay_allowed(e.num_delay_tokens) || e.step_interval_ms < -1) return TRANSCRIBE_ERR_INVALID_ARG;
  return TRANSCRIBE_OK;
}

// The stream writes no decoder position past max(prompt, cap) - 1, so a wider window would only hold memory.
int32_t decoder_ring_positions(const HParams& hp, int32_t prompt) {
  return std::min(hp.dec_sliding_window, std::max(hp.dec_max_position, prompt));
}

void clear_stream(Session* s) {
  std::vector<float>().swap(s->pcm);
  s->samples_at_last_step = 0;
  s->samples_received = 0;
  s->enc_kv_fill = s->enc_kv_dropped = s->enc_pos = 0;
  s->mel_consumed = 0;
  s->pcm_dropped = 0;
  s->embeds_first_row = 0;
  std::vector<float>().swap(s->stream_embeds);
  s->stream_tokens.clear();
  s->audio_tokens = s->dec_pos = s->last_token = 0;
  s->prefilled = s->ended = false;
  s->final_audio_tokens = -1;
  s->dump_logits_prompt.clear();
  s->dump_logits_gen8.clear();
}

transcribe_status stream_compute(
    Session* s, const Model& m, ggml_cgraph* graph, const std::function<void()>& set_inputs, int site = kSiteStream,
    const char* what = "voxtral_realtime: stream graph allocation failed — out of memory.") {
  if (transcribe_status st = voxtral_realtime_graph_alloc(s, m, graph, what, site, 0); st != TRANSCRIBE_OK) return st;
  set_inputs();
  if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, graph); cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral_realtime: stream graph compute failed (%d)",
                            static_cast<int>(cs));
  return TRANSCRIBE_OK;
}

template <class T>
void upload(ggml_tensor* t, const std::vector<T>& v) {
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

void shift_encoder_kv(Session* s, const Model& m, int32_t keep, int32_t fill) {
  const HParams& hp = m.hparams;
  const size_t row = static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim * ggml_element_size(s->enc_kv.k);
  const size_t cap = static_cast<size_t>(s->enc_kv.capacity);
  std::vector<uint8_t> buf(row * static_cast<size_t>(keep));
  for (int32_t l = 0; l < hp.enc_n_layers; ++l)
    for (ggml_tensor* t : {s->enc_kv.k, s->enc_kv.v}) {
      const size_t base = static_cast<size_t>(l) * cap * row;
      ggml_backend_tensor_get(t, buf.data(), base + static_cast<size_t>(fill - keep) * row, buf.size());
      ggml_backend_tensor_set(t, buf.data(), base, buf.size());
    }
}

void set_result_text(Session* s, const std::string& text, int64_t end_ms) {
  s->text = text;
  s->raw_text = text;
  s->has_result = true;
  s->segments.clear();
  SegmentEntry seg;
  seg.text = text;
  seg.end_ms = end_ms;
  s->segments.push_back(seg);
}

// Embeds E new mel frames (frame-major rows of `mel` from frame `first`) and runs them through the encoder.
transcribe_status encode_new_frames(Session* s, const Model& m, const std::vector<float>& mel, int32_t n_frames,
                                    int32_t first, int32_t E) {
  const HParams& hp = m.hparams;
  const size_t N = static_cast<size_t>(hp.num_mel_bins), D = static_cast<size_t>(hp.enc_d_model);
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  const int64_t t0 = now_us();
  std::vector<float> chunk(N * E);
  for (int32_t f = 0; f < E; ++f)
    for (size_t k = 0; k < N; ++k) chunk[static_cast<size_t>(f) * N + k] = mel[k * n_frames + first + f];
  std::vector<float> embedded(D * (E / 2));
  {
    if (transcribe_status st = voxtral_realtime_compute_ctx(s, 64); st != TRANSCRIBE_OK) return st;
    EmbedderChunkGraph g = voxtral_realtime_build_embedder_chunk(s->graph_ctx, m.weights, hp, E);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (transcribe_status st = stream_compute(s, m, g.graph,
                                              [&] {
                                                upload(g.mel_in, chunk);
                                                upload(g.conv0_cache, s->conv0_cache);
                                                upload(g.conv1_cache, s->conv1_cache);
                                              });
        st != TRANSCRIBE_OK)
      return st;
    ggml_backend_tensor_get(g.out, embedded.data(), 0, embedded.size() * sizeof(float));
    ggml_backend_tensor_get(g.conv1_next, s->conv1_cache.data(), 0, s->conv1_cache.size() * sizeof(float));
    std::copy(chunk.end() - static_cast<std::ptrdiff_t>(2 * N), chunk.end(), s->conv0_cache.begin());
    s->mel_consumed += E;
  }
  const int64_t t1 = now_us();
  s->t_conv += t1 - t0;
  const int32_t W = hp.enc_sliding_window,
                step = std::max(hp.proj_downsample, kEncoderChunk - kEncoderChunk % hp.proj_downsample);
  for (int32_t done = 0, total = E / 2; done < total;) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t n = std::min(total - done, step);
    if (s->enc_kv_fill + n > s->enc_kv.capacity) {
      const int32_t keep = std::min(W, s->enc_kv_fill);
      shift_encoder_kv(s, m, keep, s->enc_kv_fill);
      s->enc_kv_dropped += s->enc_kv_fill - keep;
      s->enc_kv_fill = keep;
    }
    const int32_t read_start = std::max(s->enc_kv_fill - W + 1, 0);
    const int32_t read_len = s->enc_kv_fill + n - read_start;
    if (transcribe_status st = voxtral_realtime_compute_ctx(s, 256); st != TRANSCRIBE_OK) return st;
    EncoderChunkGraph g = voxtral_realtime_build_encoder_chunk(s->graph_ctx, m.weights, hp, s->enc_kv, n,
                                                               s->enc_kv_fill, read_start, read_len, s->enc_flash);
    if (g.graph == nullptr || g.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF;
    const int64_t tc = now_us();
    if (transcribe_status st = stream_compute(
            s, m, g.graph,
            [&] {
              ggml_backend_tensor_set(g.embed_in, embedded.data() + static_cast<size_t>(done) * D, 0,
                                      static_cast<size_t>(n) * D * sizeof(float));
              std::vector<int32_t> pos(static_cast<size_t>(n));
              for (int32_t r = 0; r < n; ++r) pos[static_cast<size_t>(r)] = s->enc_pos + r;
              upload(g.positions, pos);
              std::vector<ggml_fp16_t> mask;
              voxtral_realtime_window_mask(mask, n, read_len, s->enc_pos, int64_t{read_start} + s->enc_kv_dropped, W);
              upload(g.mask, mask);
            });
        st != TRANSCRIBE_OK)
      return st;
    s->t_enc_compute += now_us() - tc;
    const size_t old = s->stream_embeds.size();
    s->stream_embeds.resize(old + static_cast<size_t>(g.n_tokens) * hp.dec_hidden_size);
    ggml_backend_tensor_get(g.proj_out, s->stream_embeds.data() + old, 0,
                            static_cast<size_t>(g.n_tokens) * hp.dec_hidden_size * sizeof(float));
    s->enc_kv_fill += n;
    s->enc_pos += n;
    s->audio_tokens += g.n_tokens;
    done += n;
  }
  s->t_enc += now_us() - t1;
  return TRANSCRIBE_OK;
}

const float* embed_row(const Session* s, const HParams& hp, int32_t token) {
  return s->stream_embeds.data() + static_cast<size_t>(token - s->embeds_first_row) * hp.dec_hidden_size;
}

transcribe_status decoder_prompt(Session* s, const Model& m, int32_t L) {
  const HParams& hp = m.hparams;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  ggml_backend_buffer_clear(s->dec_kv.buffer, 0);
  s->dec_kv.n_used = 0;
  if (transcribe_status st = voxtral_realtime_compute_ctx(s, 64); st != TRANSCRIBE_OK) return st;
  DecoderGraph g =
      voxtral_realtime_build_prefill(s->graph_ctx, m.weights, hp, s->dec_kv, s->ada_table, L, s->dec_flash, false);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
  const std::vector<int32_t> prompt = voxtral_realtime_prompt(m, s->delay_tokens);
  if (transcribe_status st = stream_compute(s, m, g.graph,
                                            [&] {
                                              upload(g.ids, prompt);
                                              ggml_backend_tensor_set(
                                                  g.audio, embed_row(s, hp, 0), 0,
                                                  static_cast<size_t>(L) * hp.dec_hidden_size * sizeof(float));
                                              std::vector<int32_t> pos(static_cast<size_t>(L));
                                              std::vector<ggml_fp16_t> mask;
                                              for (int32_t i = 0; i < L; ++i) pos[static_cast<size_t>(i)] = i;
                                              voxtral_realtime_window_mask(mask, L, L, 0, 0, L);
                                              upload(g.positions, pos);
                                              upload(g.mask, mask);
                                            });
      st != TRANSCRIBE_OK)
    return st;
  s->dec_kv.n_used = L;
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  if (dump_enabled()) s->dump_logits_prompt = logits;
  s->last_token = argmax_vector(logits);
  s->stream_tokens.push_back(s->last_token);
  s->dec_pos = L;
  s->prefilled = true;
  return TRANSCRIBE_OK;
}

void note_truncation(Session* s, int32_t cap, int32_t limit, int32_t stop) {
  if (cap < limit && !s->ended && s->dec_pos >= stop && !s->truncated) {
    s->truncated = true;
    log_printf(kLogWarn,
               "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
               "be incomplete.",
               cap);
  }
}

transcribe_status decoder_steps(Session* s, const Model& m, bool final, int32_t L) {
  const HParams& hp = m.hparams;
  const int32_t n_kv = s->dec_kv.capacity;
  const int32_t Wd = hp.dec_sliding_window > 0 ? std::min(hp.dec_sliding_window, n_kv) : n_kv;
  const int32_t cap = hp.dec_max_position;
  const int32_t limit =
      final && s->final_audio_tokens >= 0 ? std::min(s->final_audio_tokens, s->audio_tokens) : s->audio_tokens;
  const int32_t stop = std::min(cap, limit);
  if (s->ended || s->dec_pos >= stop) {
    note_truncation(s, cap, limit, stop);
    return TRANSCRIBE_OK;
  }
  // Until the ring wraps, every slot these steps touch lies below `stop`: the steps attend to that many slots
  // (rounded up, so the graph's shape changes once per 256 positions), not to the whole empty cache.
  constexpr int32_t kSpanStep = 256;
  const int32_t span =
      stop <= n_kv ? std::min(n_kv, static_cast<int32_t>((int64_t{stop} + kSpanStep - 1) / kSpanStep * kSpanStep))
                   : n_kv;
  if (transcribe_status st = voxtral_realtime_compute_ctx(s, 64); st != TRANSCRIBE_OK) return st;
  DecoderGraph g =
      voxtral_realtime_build_step(s->graph_ctx, m.weights, hp, s->dec_kv, s->ada_table, span, s->dec_flash);
  if (transcribe_status st = voxtral_realtime_graph_built(
          s, m, g.graph, g.argmax, "voxtral_realtime: stream step graph allocation failed — out of memory.",
          kSiteStreamStep, span);
      st != TRANSCRIBE_OK)
    return st;
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(span));
  const size_t E = static_cast<size_t>(hp.dec_hidden_size);
  while (!s->ended && s->dec_pos < stop) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t pos = s->dec_pos;
    const int64_t slot = pos % n_kv;
    std::fill(mask.begin(), mask.end(), closed);
    for (int32_t p = std::max(pos - Wd + 1, 0); p <= pos; ++p) mask[static_cast<size_t>(p % n_kv)] = open;
    ggml_backend_tensor_set(g.ids, &s->last_token, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, embed_row(s, hp, pos), 0, E * sizeof(float));
    ggml_backend_tensor_set(g.positions, &pos, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof(int64_t));
    upload(g.mask, mask);
    if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    if (dump_enabled() && pos == L + 7) {
      s->dump_logits_gen8.resize(static_cast<size_t>(hp.vocab_size));
      ggml_backend_tensor_get(g.logits, s->dump_logits_gen8.data(), 0, s->dump_logits_gen8.size() * sizeof(float));
    }
    ggml_backend_tensor_get(g.argmax, &s->last_token, 0, sizeof(int32_t));
    s->dec_pos += 1;
    s->dec_kv.n_used = std::min(n_kv, s->dec_pos + 1);
    if (s->last_token == hp.eos_id)
      s->ended = true;
    else
      s->stream_tokens.push_back(s->last_token);
  }
  note_truncation(s, cap, limit, stop);
  return TRANSCRIBE_OK;
}

void final_reports(const Session* s, const Model& m) {
  const HParams& hp = m.hparams;
  if (env_flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) {
    const double mel = s->t_mel / 1000.0, conv = s->t_conv / 1000.0, enc = s->t_enc / 1000.0;
    const double comp = s->t_enc_compute / 1000.0, dec = s->t_dec / 1000.0, sum = mel + conv + enc + dec;
    auto share = [&](double v) { return sum > 0.0 ? v * 100.0 / sum : 0.0; };
    log_printf(kLogDebug,
               "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
               "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
               mel, share(mel), conv, share(conv), enc, share(enc), comp, enc - comp, dec, share(dec), sum);
    const int32_t rate = std::max(hp.fe.sample_rate, 1);
    log_printf(kLogDebug,
               "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
               s->pcm.size(), static_cast<double>(s->pcm.size()) / rate,
               s->stream_embeds.size() / static_cast<size_t>(std::max(hp.dec_hidden_size, 1)), s->audio_tokens);
  }
  if (dump_enabled()) {
    const int64_t shape[2] = {hp.dec_hidden_size, s->audio_tokens};
    dump_host_f32("proj.out", s->stream_embeds.data(), static_cast<int64_t>(s->stream_embeds.size()), shape, 2, "proj");
    const int64_t v[1] = {hp.vocab_size};
    if (!s->dump_logits_prompt.empty())
      dump_host_f32("stream.logits_raw", s->dump_logits_prompt.data(), hp.vocab_size, v, 1, "stream");
    if (!s->dump_logits_gen8.empty())
      dump_host_f32("stream.logits_raw.gen8", s->dump_logits_gen8.data(), hp.vocab_size, v, 1, "stream");
  }
}

transcribe_status stream_step(Session* s, const Model& m, bool final, bool& changed) {
  changed = false;
  const HParams& hp = m.hparams;
  const int32_t L = s->delay_tokens + kLeftPadTokens + 1;
  const std::string before = s->text;
  if (!m.mel_built) return TRANSCRIBE_ERR_INVALID_ARG;
  if (s->pcm.empty() && !final) return TRANSCRIBE_OK;
  const int64_t T = voxtral_realtime_token_samples(hp), hop = hp.fe.hop_length, lead = kLeftPadTokens * T;
  const int64_t R = s->pcm_dropped + static_cast<int64_t>(s->pcm.size());
  const int32_t base = std::max(s->mel_consumed - 4, 0);
  const int64_t start = base * hop;
  const int64_t end = final ? (kLeftPadTokens + s->delay_tokens + 11) * T + (R + T - 1) / T * T : R + lead;
  if (end <= start) return TRANSCRIBE_OK;
  std::vector<float> window(static_cast<size_t>(end - start), 0.0f);
  const int64_t from = std::max(start, lead + s->pcm_dropped), to = std::min(end, lead + R);
  for (int64_t p = from; p < to; ++p)
    window[static_cast<size_t>(p - start)] = s->pcm[static_cast<size_t>(p - lead - s->pcm_dropped)];
  if (start > lead + s->pcm_dropped) {
    const int64_t drop = std::min<int64_t>(start - lead - s->pcm_dropped, static_cast<int64_t>(s->pcm.size()));
    s->pcm.erase(s->pcm.begin(), s->pcm.begin() + static_cast<std::ptrdiff_t>(drop));
    s->pcm_dropped += drop;
  }
  const int64_t tm = now_us();
  int32_t mels = 0, frames = 0;
  if (transcribe_status st = m.mel.compute(window.data(), static_cast<int64_t>(window.size()), s->mel_out, mels, frames,
                                           backend_thread_count(s->n_threads));
      st != TRANSCRIBE_OK)
    return st;
  s->t_mel += now_us() - tm;
  if (mels != hp.num_mel_bins) return TRANSCRIBE_ERR_GGUF;
  int64_t B = int64_t{base} + frames;
  if (!final && end >= hp.fe.win_length) B = std::min<int64_t>(B, (end - hp.fe.win_length) / hop + 1);
  if (!final && end < hp.fe.win_length) B = 0;
  if (B <= 4) return TRANSCRIBE_OK;
  if (final) s->final_audio_tokens = static_cast<int32_t>(((B - 2) / 2 + 1) / hp.proj_downsample);
  const int32_t group = 2 * hp.proj_downsample;
  const auto E = static_cast<int32_t>((B - s->mel_consumed) / group * group);
  if (E > 0) {
    if (transcribe_status st = encode_new_frames(s, m, s->mel_out, frames, s->mel_consumed - base, E);
        st != TRANSCRIBE_OK)
      return st;
  }
  const int64_t td = now_us();
  if (!s->prefilled && s->audio_tokens >= L) {
    if (transcribe_status st = decoder_prompt(s, m, L); st != TRANSCRIBE_OK) return st;
  }
  if (s->prefilled && !s->ended && s->dec_pos < s->audio_tokens) {
    if (transcribe_status st = decoder_steps(s, m, final, L); st != TRANSCRIBE_OK) return st;
  }
  s->t_dec += now_us() - td;
  // Once the decoder has ended, or stands at its position cap, no row is read again: the encoder goes on
  // making rows for as long as audio comes, and keeping them would grow without bound.
  const bool decoding_over = s->ended || (s->prefilled && s->dec_pos >= hp.dec_max_position);
  const int32_t consumed = decoding_over ? s->audio_tokens : std::min(s->dec_pos, s->audio_tokens);
  if (!dump_enabled() && consumed > s->embeds_first_row) {
    const size_t rows = static_cast<size_t>(consumed - s->embeds_first_row);
    s->stream_embeds.erase(s->stream_embeds.begin(),
                           s->stream_embeds.begin() + static_cast<std::ptrdiff_t>(rows * hp.dec_hidden_size));
    s->embeds_first_row += static_cast<int32_t>(rows);
  }
  if (final) final_reports(s, m);
  set_result_text(s, voxtral_realtime_tokens_to_text(m, s->stream_tokens), R * 1000 / std::max(hp.fe.sample_rate, 1));
  changed = final || s->text != before;
  return TRANSCRIBE_OK;
}

void fill_progress(const Session* s, transcribe_stream_update* u, bool changed, bool final) {
  if (u == nullptr) return;
  const int64_t ms = s->samples_received * 1000 / std::max(model_of(s).hparams.fe.sample_rate, 1);
  u->changed = changed ? 1 : 0;
  u->revision = s->revision;
  u->audio_ms = ms;
  u->committed_ms = final ? ms : 0;
  u->pending_ms = 0;
}

}  // namespace

bool voxtral_realtime_accepts_ext(const transcribe_model*, int32_t kind, uint32_t tag) {
  return kind == kExtStream && tag == kStreamTag;
}

transcribe_status voxtral_realtime_stream_validate(transcribe_session* s, const transcribe_run_params&,
                                                   const transcribe_stream_params& sp) {
  return check(s, sp);
}

transcribe_status voxtral_realtime_stream_begin(transcribe_session* base, const transcribe_run_params&,
                                                const transcribe_stream_params& sp) {
  if (transcribe_status st = check(base, sp); st != TRANSCRIBE_OK) return st;
  auto* s = static_cast<Session*>(base);
  const Model& m = model_of(s);
  const HParams& hp = m.hparams;
  const transcribe_voxtral_realtime_stream_ext e = read_ext(sp.ext);
  s->delay_tokens = e.num_delay_tokens == -1 ? hp.default_num_delay_tokens : e.num_delay_tokens;
  s->step_interval_ms = e.step_interval_ms < 0 ? kDefaultStepMs : e.step_interval_ms;
  clear_stream(s);
  s->conv0_cache.assign(static_cast<size_t>(2 * hp.num_mel_bins), 0.0f);
  s->conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
  s->t_mel = s->t_conv = s->t_enc = s->t_enc_compute = s->t_dec = 0;
  s->truncated = false;
  causal_lm_kv_free(s->enc_kv);
  if (!kv_init(s->enc_kv, m.primary_backend, static_cast<int32_t>(voxtral_realtime_encoder_cache_positions(hp)),
               hp.enc_head_dim, hp.enc_n_heads, hp.enc_n_layers, kKvTypeF32))
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
  ggml_backend_buffer_clear(s->enc_kv.buffer, 0);
  const int32_t ring = decoder_ring_positions(hp, s->delay_tokens + kLeftPadTokens + 1);
  if (s->dec_kv.k == nullptr || s->dec_kv.capacity < ring) {
    causal_lm_kv_free(s->dec_kv);
    if (!kv_init(s->dec_kv, m.primary_backend, ring, hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                 audio_lm_kv_type(s)))
      return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                              "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
  }
  ggml_backend_buffer_clear(s->dec_kv.buffer, 0);
  s->dec_kv.n_used = 0;
  if (transcribe_status st = voxtral_realtime_update_ada_scale(s, m, s->delay_tokens); st != TRANSCRIBE_OK) return st;
  dump_init_from_env();
  return TRANSCRIBE_OK;
}

transcribe_status voxtral_realtime_stream_feed(transcribe_session* base, const float* pcm, int32_t n,
                                               transcribe_stream_update* u) {
  if (!has_backends(base)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<Session*>(base);
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  const Model& m = model_of(s);
  if (n > 0 && pcm != nullptr) {
    s->pcm.insert(s->pcm.end(), pcm, pcm + n);
    s->samples_received += n;
  }
  const int64_t rate = std::max(m.hparams.fe.sample_rate, 1);
  const int64_t step = rate * s->step_interval_ms / 1000;
  bool changed = false;
  if (static_cast<int64_t>(s->pcm.size()) - s->samples_at_last_step >= step) {
    if (transcribe_status st = stream_step(s, m, false, changed); st != TRANSCRIBE_OK) return st;
    s->samples_at_last_step = static_cast<int64_t>(s->pcm.size());
  }
  fill_progress(s, u, changed, false);
  return TRANSCRIBE_OK;
}

transcribe_status voxtral_realtime_stream_finalize(transcribe_session* base, transcribe_stream_update* u) {
  if (!has_backends(base)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<Session*>(base);
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  bool changed = false;
  if (transcribe_status st = stream_step(s, model_of(s), true, changed); st != TRANSCRIBE_OK) return st;
  fill_progress(s, u, true, true);
  return TRANSCRIBE_OK;
}

void voxtral_realtime_stream_reset(transcribe_session* base) {
  if (base == nullptr || base->model == nullptr) return;
  auto* s = static_cast<Session*>(base);
  clear_stream(s);
  s->delay_tokens = -1;
  causal_lm_kv_free(s->enc_kv);
  std::vector<float>().swap(s->conv0_cache);
  std::vector<float>().swap(s->conv1_cache);
}

}  // namespace voxtral_realtime

const ArchOps kVoxtralRealtimeArch{
    .name = voxtral_realtime::kFamily,
    .load = voxtral_realtime::voxtral_realtime_load,
    .init_context = voxtral_realtime::voxtral_realtime_init_context,
    .run = voxtral_realtime::voxtral_realtime_run,
    .run_batch = voxtral_realtime::voxtral_realtime_run_batch,
    .stream_validate = voxtral_realtime::voxtral_realtime_stream_validate,
    .stream_begin = voxtral_realtime::voxtral_realtime_stream_begin,
    .stream_feed = voxtral_realtime::voxtral_realtime_stream_feed,
    .stream_finalize = voxtral_realtime::voxtral_realtime_stream_finalize,
    .stream_reset = voxtral_realtime::voxtral_realtime_stream_reset,
    .accepts_ext = voxtral_realtime::voxtral_realtime_accepts_ext,
};

}  // namespace transcribe

extern "C" void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* e) {
  if (!transcribe::ext_record_init(e, transcribe::voxtral_realtime::kStreamTag)) return;
  e->num_delay_tokens = -1;
  e->step_interval_ms = -1;
}
