// The stream hooks and buffered streaming: the offline encoder runs again over a sliding window of left
// context, chunk and look-ahead; only the chunk's frames are decoded, by the streaming RNN-T decoder that
// carries its state. Cache-aware streaming (chunked_limited models) is in parakeet_cache_stream.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core.h"
#include "dump.h"
#include "parakeet.h"
#include "parakeet_vocab.h"
#include "run_loops.h"
#include "stream.h"

namespace transcribe {
namespace parakeet {

namespace {

// Audio before the oldest sample a future window can reach is dropped once this much has piled up.
constexpr int64_t kTrimSlack = 16000;

int32_t menu_max(const std::vector<int32_t>& menu) {
  int32_t best = 0;
  for (int32_t v : menu) best = std::max(best, v);
  return best;
}

bool in_menu(const std::vector<int32_t>& menu, int32_t v) {
  return std::find(menu.begin(), menu.end(), v) != menu.end();
}

// The model a stream feeds, or null when the session has none that can compute features.
const Model* stream_model(const Session* s) {
  if (!session_loaded(s)) return nullptr;
  const auto* m = static_cast<const Model*>(s->model);
  return m->frontend_built ? m : nullptr;
}

// Both kinds of stream decode from a fresh predictor state and an empty transcript.
transcribe_status start_decoding(Session* s, const Model* m) {
  lstm_state_init(s->stream_state_lstm, static_cast<int32_t>(m->decoder.pred.layers.size()), m->decoder.pred.hidden);
  s->stream_last = -1;
  s->decoded_frames = 0;
  s->first_chunk = true;
  s->records.clear();
  s->stream_clock_us = 0;
  s->committed_us = 0;
  return TRANSCRIBE_OK;
}

// A feed that decoded tokens past `before` rebuilds the result as a new, wholly tentative revision; true
// when it did.
bool publish_new_records(Session* s, const Model* m, size_t before) {
  if (s->records.size() == before) return false;
  stream_rebuild_result(s, m);
  s->stable_segments = static_cast<int32_t>(s->tokens.size());
  s->finalized_words = 0;
  s->finalized_segments = 0;
  ++s->revision;
  return true;
}

// Drops received audio that no future window can reach: windows start at most the left context plus the
// held-back look-ahead before the cursor.
void trim_pending(Session* s) {
  const BufferedWindow& w = s->window;
  const int64_t keep_from = std::max<int64_t>(0, w.cursor - w.carry - w.ls);
  const int64_t drop = keep_from - s->pending_base;
  if (drop < kTrimSlack) return;
  s->pending.erase(s->pending.begin(), s->pending.begin() + drop);
  s->pending_base = keep_from;
}

transcribe_status buffered_encode(Session* s, const Model* m, int64_t a, bool final_window, int64_t padding) {
  const Hparams& hp = m->hp;
  BufferedWindow& bw = s->window;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  if (!m->frontend_built) {
    log_printf(kLogError, "parakeet buffered: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  if (bw.e <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  // Window arithmetic.
  const int64_t d = a + bw.carry;
  int64_t h;
  if (final_window) {
    h = d;
    bw.carry = 0;
  } else {
    h = bw.cs;
    bw.carry = d - bw.cs;
  }
  const int64_t over = d + bw.previous_part + bw.left_available - (bw.rs + bw.cs + bw.ls);
  bw.left_available = bw.previous_part + bw.left_available - std::max<int64_t>(over, 0);
  bw.previous_part = h + padding;
  const int64_t w_len = d + padding + bw.left_available;
  const int64_t start = bw.cursor + a + padding - w_len;
  std::vector<float> audio(static_cast<size_t>(std::max<int64_t>(w_len, 0)), 0.0f);
  const int64_t available_end = s->pending_base + static_cast<int64_t>(s->pending.size());
  for (int64_t i = 0; i < w_len; ++i) {
    const int64_t at = start + i;
    if (at >= s->pending_base && at < available_end)
      audio[static_cast<size_t>(i)] = s->pending[static_cast<size_t>(at - s->pending_base)];
  }
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "stream.chunk.%d.", bw.chunks);
  dump_push_scope(prefix);
  struct Pop {
    ~Pop() { dump_pop_scope(); }
  } pop;
  if (dump_enabled()) {
    const int64_t shape[1] = {w_len};
    dump_host_f32("audio_in", audio.data(), w_len, shape, 1, "buffered_streaming.audio_in");
  }
  const int64_t t_fe = now_us();
  int32_t mels = 0, frames = 0;
  if (transcribe_status st = m->frontend.compute(audio.data(), w_len, s->mel, mels, frames); st != TRANSCRIBE_OK) {
    log_printf(kLogError, "parakeet buffered: MelFrontend::compute failed (%s)", status_name(st));
    return st;
  }
  s->frontend_us += now_us() - t_fe;
  if (session_compute_ctx_reset(s, kComputeCtxMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "parakeet buffered: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const int64_t t_enc0 = now_us();
  const int32_t window_frames = static_cast<int32_t>(w_len / bw.e);
  const int32_t window[4] = {bw.left, bw.chunk, bw.right, window_frames};
  EncoderGraph g = build_encoder_graph(s->graph_ctx, m->w, hp, frames, attention_type_code(s->kv_type),
                                       m->backend_name.c_str(), window, 1, false, false, 0);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = sched_alloc(s, m, g.graph, "parakeet buffered", "parakeet buffered", frames);
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(g.mel_in, s->mel.data(), 0, ggml_nbytes(g.mel_in));
  const int64_t t_out = g.output->ne[1];
  if (g.pos_emb_in != nullptr) {
    const int64_t p = g.pos_emb_in->ne[1];
    pos_table(hp.d_model, p, static_cast<double>((p - 1) / 2), s->pos);
    ggml_backend_tensor_set(g.pos_emb_in, s->pos.data(), 0, s->pos.size() * sizeof(float));
  }
  if (g.conv_pad_mask_in != nullptr) {
    const int64_t n = ggml_nelements(g.conv_pad_mask_in);
    std::vector<float> mask(static_cast<size_t>(n), 0.0f);
    for (int64_t i = 0; i < std::min<int64_t>(n, window_frames); ++i) mask[static_cast<size_t>(i)] = 1.0f;
    ggml_backend_tensor_set(g.conv_pad_mask_in, mask.data(), 0, mask.size() * sizeof(float));
    if (dump_enabled()) {
      const int64_t shape[1] = {n};
      dump_host_f32("enc.conv.pad_mask", mask.data(), n, shape, 1, "encoder.conv.pad_mask");
    }
  }
  if (g.chunked_mask_in != nullptr) {
    // Each query sees its chunk, `left` frames before it and `right` after it, within the window's frames.
    const int64_t t = t_out;
    const int64_t valid = std::min<int64_t>(t, window_frames);
    const int64_t c = std::max(bw.chunk, 1);
    std::vector<float> mask(static_cast<size_t>(t * t), -std::numeric_limits<float>::infinity());
    for (int64_t j = 0; j < valid; ++j) {
      const int64_t s0 = j - j % c;
      const int64_t lo = std::max<int64_t>(s0 - bw.left, 0);
      const int64_t hi = std::min<int64_t>({s0 + c + bw.right - 1, t - 1, valid - 1});
      for (int64_t k = lo; k <= hi; ++k) mask[static_cast<size_t>(j * t + k)] = 0.0f;
    }
    ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  set_band_mask(g, hp);
  backend_set_threads(s->sched, s->n_threads);
  const ggml_status cst = ggml_backend_sched_graph_compute(s->sched, g.graph);
  if (cst != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cst));
    return TRANSCRIBE_ERR_BACKEND;
  }
  s->encoder_us += now_us() - t_enc0;
  if (dump_enabled()) {
    dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
    dump_encoder_taps(g, false);
  }
  const int32_t j_frames = static_cast<int32_t>(g.output->ne[1]);
  const int32_t k_width = static_cast<int32_t>(g.output->ne[0]);
  if (j_frames <= 0) {
    log_printf(kLogError, "parakeet buffered: encoder produced %d frames", j_frames);
    return TRANSCRIBE_ERR_GGUF;
  }
  s->enc.resize(static_cast<size_t>(j_frames) * static_cast<size_t>(k_width));
  ggml_backend_tensor_get(g.output, s->enc.data(), 0, s->enc.size() * sizeof(float));
  s->enc_out = g.output;
  if (dump_enabled()) {
    const int64_t shape[2] = {j_frames, k_width};
    dump_host_f32("enc.final", s->enc.data(), static_cast<int64_t>(s->enc.size()), shape, 2, "encoder.final");
  }
  const int64_t skip = bw.left_available / bw.e;
  if (skip < j_frames) {
    const int64_t candidates = j_frames - skip;
    const int64_t n = final_window ? candidates : std::min<int64_t>(candidates, bw.previous_part / bw.e);
    if (n >= 1) {
      const float* rows = s->enc.data() + static_cast<size_t>(skip) * static_cast<size_t>(k_width);
      if (dump_enabled()) {
        const int64_t shape[2] = {candidates, k_width};
        dump_host_f32("enc_out", rows, candidates * k_width, shape, 2, "buffered_streaming.enc_out");
      }
      const int64_t t_dec = now_us();
      if (transcribe_status st =
              decode_rnnt_stream(m->decoder, rows, static_cast<int32_t>(n), k_width, s->stream_state_lstm,
                                 s->stream_last, s->decoded_frames, s->n_threads, s->records, stream_vocab_trace(s, m));
          st != TRANSCRIBE_OK) {
        return st;
      }
      s->decoder_us += now_us() - t_dec;
      s->decoded_frames += n;
    }
  }
  bw.cursor += a;
  bw.chunks += 1;
  bw.first_done = true;
  trim_pending(s);
  return TRANSCRIBE_OK;
}

// Encodes every whole window the received audio completes; what it encoded counts as committed.
transcribe_status buffered_feed(Session* s, const Model* m) {
  BufferedWindow& w = s->window;
  bool encoded = false;
  while (true) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int64_t need = w.first_done ? w.cs : w.rs + w.cs;
    if (w.cursor + need > s->samples_received) break;
    if (transcribe_status st = buffered_encode(s, m, need, false, 0); st != TRANSCRIBE_OK) return st;
    encoded = true;
  }
  if (encoded) s->committed_us = (w.cursor - w.carry) * 1000000 / 16000;
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status resolve_buffered_window(const Model* m, const transcribe_stream_params* sp, int32_t& l, int32_t& c,
                                          int32_t& r) {
  const Hparams& hp = m->hp;
  int32_t frame_ms = hp.hop_length * hp.subsampling_factor * 1000 / std::max(hp.sample_rate, 1);
  if (frame_ms < 1) frame_ms = 1;
  const int32_t defaults[3] = {menu_max(hp.att_chunk_left_choices), menu_max(hp.att_chunk_chunk_choices),
                               menu_max(hp.att_chunk_right_choices)};
  int32_t req[3] = {-1, -1, -1};
  const void* ext = sp != nullptr ? sp->ext : nullptr;
  if (ext != nullptr) {
    if (transcribe_status st = ext_params_check(ext, kTagPkbs, kPkbsSize); st != TRANSCRIBE_OK) return st;
    std::memcpy(req, static_cast<const uint8_t*>(ext) + 16, sizeof req);
  }
  int32_t got[3];
  for (int i = 0; i < 3; ++i) {
    if (req[i] == -1) {
      got[i] = defaults[i];
    } else if (req[i] < -1 || req[i] % frame_ms != 0) {
      log_printf(kLogError,
                 "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to select "
                 "the model default; otherwise the value must be 0 or a positive exact multiple of the %d ms encoder "
                 "frame.",
                 req[0], req[1], req[2], frame_ms);
      return TRANSCRIBE_ERR_INVALID_ARG;
    } else {
      got[i] = req[i] / frame_ms;
    }
  }
  if (!in_menu(hp.att_chunk_left_choices, got[0]) || !in_menu(hp.att_chunk_chunk_choices, got[1]) ||
      !in_menu(hp.att_chunk_right_choices, got[2])) {
    std::string allowed = "L=";
    for (int32_t v : hp.att_chunk_left_choices) allowed += std::to_string(v) + ",";
    allowed += " C=";
    for (int32_t v : hp.att_chunk_chunk_choices) allowed += std::to_string(v) + ",";
    allowed += " R=";
    for (int32_t v : hp.att_chunk_right_choices) allowed += std::to_string(v) + ",";
    log_printf(kLogError,
               "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
               got[0], got[1], got[2], allowed.c_str());
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  if (got[1] < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  l = got[0];
  c = got[1];
  r = got[2];
  return TRANSCRIBE_OK;
}

void stream_rebuild_result(Session* s, const Model* m) {
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->text.clear();
  s->raw_text.clear();
  if (s->records.empty()) {
    s->has_result = false;
    s->timestamps = 0;
    return;
  }
  const Hparams& hp = m->hp;
  const double f = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
  const bool keep = s->stream_params.keep_special_tokens != 0;
  std::vector<int32_t> ids, all;
  const int64_t clock_ms = s->stream_clock_us / 1000;
  for (const TokenRecord& r : s->records) {
    all.push_back(r.token);
    if (!keep && is_hidden_token(m->tok, r.token)) continue;
    TokenEntry e;
    e.id = r.token;
    e.text = tokenizer_decode(m->tok, &r.token, 1);
    e.p = r.confidence;
    e.start_ms = std::llround(r.frame * f);
    e.end_ms = std::llround((static_cast<double>(r.frame) + r.duration) * f);
    if (s->buffered) {
      e.end_ms = std::min(e.end_ms, clock_ms);
      e.start_ms = std::min(e.start_ms, e.end_ms);
    }
    s->tokens.push_back(std::move(e));
    ids.push_back(r.token);
  }
  // Words as an offline result has them, so what reads a stream's words (the check for speech after the
  // text's end among them) sees the same shape of result.
  s->words = group_words(m->tok, s->tokens, ids);
  s->text = tokenizer_decode(m->tok, ids.data(), static_cast<int64_t>(ids.size()));
  normalize_spaces(s->text);
  s->raw_text = tokenizer_decode(m->tok, all.data(), static_cast<int64_t>(all.size()));
  s->has_result = true;
  s->timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params&,
                                  const transcribe_stream_params& sp) {
  if (!session_loaded(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  const auto* m = static_cast<const Model*>(session->model);
  int32_t l = 0, c = 0, r = 0;
  if (m->hp.att_context_style == kStyleChunkedLimited) return resolve_att_context_right(m, &sp, l, r);
  if (m->hp.att_context_style != kStyleChunkedLimitedWithRc) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  return resolve_buffered_window(m, &sp, l, c, r);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params& p,
                               const transcribe_stream_params& sp) {
  if (!session_loaded(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<Session*>(session);
  const auto* m = static_cast<const Model*>(s->model);
  dump_init_from_env();
  const int32_t style = m->hp.att_context_style;
  if (style != kStyleChunkedLimitedWithRc && style != kStyleChunkedLimited) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  // Multi-talker decoding needs the whole clip; a stream always decodes one speaker.
  if (p.diarize == TRANSCRIBE_CONTROL_ON && m->diarizer != nullptr)
    log_printf(kLogWarn,
               "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker "
               "(use transcribe_run for multitalker)");
  s->samples_received = 0;
  s->pending.clear();
  s->pending_base = 0;
  if (style == kStyleChunkedLimited) {
    s->stream_params = p;
    if (transcribe_status st = stream_vocab_begin(s, m, &s->stream_params); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = cache_stream_begin(s, m, sp); st != TRANSCRIBE_OK) return st;
    return start_decoding(s, m);
  }
  BufferedWindow w;
  if (transcribe_status st = resolve_buffered_window(m, &sp, w.left, w.chunk, w.right); st != TRANSCRIBE_OK) return st;
  w.e = static_cast<int64_t>(m->hp.hop_length) * m->hp.subsampling_factor;
  w.ls = w.e * w.left;
  w.cs = w.e * w.chunk;
  w.rs = w.e * w.right;
  s->window = w;
  s->buffered = true;
  s->stream_params = p;
  if (transcribe_status st = stream_vocab_begin(s, m, &s->stream_params); st != TRANSCRIBE_OK) return st;
  return start_decoding(s, m);
}

transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n, transcribe_stream_update* u) {
  auto* s = static_cast<Session*>(session);
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  s->pending.insert(s->pending.end(), pcm, pcm + n);
  s->samples_received += n;
  s->stream_clock_us = s->samples_received * 1000000 / 16000;
  const Model* m = stream_model(s);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const size_t before = s->records.size();
  if (!s->buffered) {
    if (transcribe_status st = cache_stream_feed(s, m); st != TRANSCRIBE_OK) return st;
  } else if (transcribe_status st = buffered_feed(s, m); st != TRANSCRIBE_OK) {
    return st;
  }
  stream_update_progress(s, u, publish_new_records(s, m, before), false);
  return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* u) {
  auto* s = static_cast<Session*>(session);
  const Model* m = stream_model(s);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  BufferedWindow& w = s->window;
  const size_t before = s->records.size();
  if (!s->buffered) {
    if (transcribe_status st = cache_stream_finalize(s, m); st != TRANSCRIBE_OK) return st;
  } else if (w.cursor < s->samples_received || w.carry > 0) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (transcribe_status st = buffered_encode(s, m, s->samples_received - w.cursor, true, w.rs); st != TRANSCRIBE_OK)
      return st;
  }
  // The vocabulary's rescoring looks at the whole stream, so it runs once the last chunk is in.
  bool rescored = false;
  if (transcribe_status st = stream_vocab_finalize(s, m, rescored); st != TRANSCRIBE_OK) return st;
  if (rescored || s->records.size() != before || !s->has_result) stream_rebuild_result(s, m);
  s->committed_us = s->stream_clock_us;
  s->stable_segments = static_cast<int32_t>(s->tokens.size());
  s->finalized_words = static_cast<int32_t>(s->words.size());
  s->finalized_segments = static_cast<int32_t>(s->segments.size());
  ++s->revision;
  stream_update_progress(s, u, s->has_result, true);
  return TRANSCRIBE_OK;
}

void stream_reset(transcribe_session* session) {
  auto* s = static_cast<Session*>(session);
  s->pending.clear();
  s->pending_base = 0;
  s->samples_received = 0;
}

}  // namespace parakeet
}  // namespace transcribe
