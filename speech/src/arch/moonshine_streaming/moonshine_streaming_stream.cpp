// Streaming moonshine's stream: buffered audio is cut into encoder slices that see their full left context
// and right lookahead, each slice's cross keys and values are computed once and kept on the host, and the
// decoder re-reads every committed frame every few frames. The stable part of the transcript is the
// token prefix the last few decodes agree on.
#include <algorithm>
#include <cstring>

#include "core.h"
#include "dump.h"
#include "moonshine_streaming.h"
#include "stream.h"

namespace transcribe {
namespace moonshine_streaming {

namespace {

const MoonshineStreamingModel& model_of(const transcribe_session* s) {
  return *static_cast<const MoonshineStreamingModel*>(s->model);
}

bool has_weights(const transcribe_session* s) {
  return s != nullptr && s->model != nullptr && model_of(s).weights.backends.primary != nullptr;
}

int64_t samples_to_us(int64_t samples) { return samples * 1000000 / 16000; }

// The interval of an extension block (or its absence); the block was checked before.
int32_t interval_ms_of(const void* ext) {
  if (ext == nullptr) return kDefaultIntervalMs;
  transcribe_moonshine_streaming_stream_ext e{};
  std::memcpy(&e, ext, sizeof e);
  return e.decode_interval_ms == -1 ? kDefaultIntervalMs : e.decode_interval_ms;
}

transcribe_status check_ext(const void* ext) {
  if (ext == nullptr) return TRANSCRIBE_OK;
  if (transcribe_status st = ext_params_check(ext, kStreamTag, sizeof(transcribe_moonshine_streaming_stream_ext));
      st != TRANSCRIBE_OK)
    return st;
  transcribe_moonshine_streaming_stream_ext e{};
  std::memcpy(&e, ext, sizeof e);
  return e.decode_interval_ms < -1 ? TRANSCRIBE_ERR_INVALID_ARG : TRANSCRIBE_OK;
}

// Encodes the frames that audio up to frame `hi` adds to every encoder block, from each block's held
// frames and the new samples (with the convolutions' guard frames before them), adapts the new output
// frames [committed_frames, last) and appends their cross keys and values to the host buffers. Frames past
// `hi` are out of reach: at the stream's end they do not exist; otherwise `hi` leaves every block its right
// lookahead, so each frame a block computes is the one offline encoding gives and is computed once.
transcribe_status stream_flush(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, int32_t hi,
                               int32_t last) {
  const int32_t first = s->committed_frames;
  const size_t blocks = m.tensors.enc.size();
  if (hi < last || first >= last || s->enc_done.size() != blocks || s->enc_held.size() != blocks)
    return TRANSCRIBE_ERR_INVALID_ARG;
  std::vector<int32_t> done = s->enc_done;
  done.push_back(first);
  const EncoderSlicePlan plan = plan_encoder_slice(m.hparams, done, hi, last, s->guard_frames);
  const int64_t fs = s->frame_samples;
  const float* samples = nullptr;
  if (plan.ends[0] > plan.done[0]) {
    const int64_t from = plan.stem_from * fs;
    if (from < s->pcm_start) {
      log_printf(kLogError,
                 "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                 static_cast<long long>(from), static_cast<long long>(s->pcm_start));
      return TRANSCRIBE_ERR_GGUF;
    }
    if (static_cast<int64_t>(s->pcm.size()) < plan.ends[0] * fs - s->pcm_start) return TRANSCRIBE_ERR_INVALID_ARG;
    samples = s->pcm.data() + (from - s->pcm_start);
  }
  std::vector<float> frames;
  std::vector<std::vector<float>> fresh;
  if (transcribe_status st = encode_slice(s, m, plan, samples, s->enc_held, frames, fresh); st != TRANSCRIBE_OK)
    return st;
  const int32_t keep = last - first;
  const size_t d = static_cast<size_t>(m.hparams.enc_d_model);
  if (frames.size() != static_cast<size_t>(keep) * d) {
    log_printf(kLogError, "moonshine_streaming flush: slice T_enc mismatch (got %zu, expected %d)", frames.size() / d,
               keep);
    return TRANSCRIBE_ERR_GGUF;
  }
  std::vector<float> adapted;
  if (transcribe_status st = run_adapter(s, m, frames.data(), keep, first, false, adapted); st != TRANSCRIBE_OK)
    return st;
  if (adapted.size() != static_cast<size_t>(keep) * static_cast<size_t>(m.hparams.dec_d_model))
    return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = cross_kv_proj(s, m, adapted.data(), keep, s->xkv_k, s->xkv_v); st != TRANSCRIBE_OK)
    return st;
  // Only a slice that went through keeps its frames: a failed one leaves the blocks as they were. Each
  // block keeps what the next slice's queries read.
  const EncoderSlicePlan next = plan_encoder_slice(m.hparams, plan.ends, last, last, s->guard_frames);
  for (size_t l = 0; l < blocks; ++l) {
    std::vector<float>& held = s->enc_held[l];
    held.insert(held.end(), fresh[l].begin(), fresh[l].end());
    const size_t drop = held.size() - static_cast<size_t>(plan.ends[l] - next.keys_from[l]) * d;
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(drop));
    s->enc_done[l] = plan.ends[l];
  }
  s->committed_frames = last;
  return TRANSCRIBE_OK;
}

void stream_check_input_limit(MoonshineStreamingSession* s, const MoonshineStreamingModel& m) {
  if (s->input_capped || s->committed_frames < m.hparams.max_positions) return;
  s->input_capped = true;
  s->truncated = true;
  log_printf(kLogWarn,
             "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio is "
             "ignored and the transcript ends there. See transcribe_capabilities.max_audio_ms.",
             m.hparams.max_positions, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
  s->pcm_start += static_cast<int64_t>(s->pcm.size());
  std::vector<float>().swap(s->pcm);
}

std::vector<int32_t> token_ids(const transcribe_session* s) {
  std::vector<int32_t> ids;
  ids.reserve(s->tokens.size());
  for (const TokenEntry& t : s->tokens) ids.push_back(t.id);
  return ids;
}

// Whether a decode checks the previous decode's tokens in one pass: on the CPU backend, whose kernels the
// pass keeps alike for one token and many, with the fused attention the pass is built on, and not when the
// first step's taps are dumped.
bool drafts_decode(const MoonshineStreamingSession* s, const MoonshineStreamingModel& m, bool dump_first) {
  return s->use_draft && s->flash_decoder && effective_device_kind(m.weights.backends) == kDeviceCpu &&
         !(dump_first && dump_enabled());
}

transcribe_status stream_decode(MoonshineStreamingSession* s, const MoonshineStreamingModel& m, bool dump_first,
                                bool quiet) {
  if (s->committed_frames < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  // Successive decodes mostly agree on a long prefix, so the last transcript is the draft of this one.
  const std::vector<int32_t> draft = token_ids(s);
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->text.clear();
  s->raw_text.clear();
  s->has_result = false;
  if (transcribe_status st = ensure_kv_cache(s, m, s->committed_frames); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = cross_kv_commit(s, m, s->committed_frames, s->xkv_k, s->xkv_v); st != TRANSCRIBE_OK)
    return st;
  const transcribe_status st = drafts_decode(s, m, dump_first)
                                   ? decode_greedy_drafted(s, m, s->committed_frames, draft, quiet)
                                   : decode_greedy(s, m, s->committed_frames, dump_first, quiet);
  if (st != TRANSCRIBE_OK) return st;
  if (s->input_capped) s->truncated = true;
  s->decoded_frames = s->committed_frames;
  return TRANSCRIBE_OK;
}

void fill_stream_status(const MoonshineStreamingSession* s, transcribe_stream_update* u, int status) {
  stream_update_progress(s, u, s->has_result, status == TRANSCRIBE_OK);
}

void clear_stream(MoonshineStreamingSession* s) {
  std::vector<float>().swap(s->pcm);
  s->pcm_start = 0;
  const size_t layers = static_cast<size_t>(model_of(s).hparams.dec_n_layers);
  s->xkv_k.assign(layers, {});
  s->xkv_v.assign(layers, {});
  s->committed_frames = s->decoded_frames = 0;
  const size_t blocks = model_of(s).tensors.enc.size();
  s->enc_held.assign(blocks, {});
  s->enc_done.assign(blocks, 0);
  s->input_capped = false;
  s->hypotheses.clear();
}

}  // namespace

int32_t interval_frames_for(int32_t interval_ms, int32_t frame_samples) {
  const int64_t den = static_cast<int64_t>(std::max(1, frame_samples)) * 1000;
  const int64_t num = static_cast<int64_t>(std::max(0, interval_ms)) * 16000;
  const int64_t f = (num + den - 1) / den;
  return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(f, INT32_MAX)));
}

int32_t stream_stable_prefix(std::deque<std::vector<int32_t>>& hypotheses, int32_t depth,
                             const std::vector<int32_t>& tokens) {
  if (depth <= 1) return static_cast<int32_t>(tokens.size());
  hypotheses.push_back(tokens);
  while (hypotheses.size() > static_cast<size_t>(depth)) hypotheses.pop_front();
  if (hypotheses.size() < static_cast<size_t>(depth)) return 0;
  const std::vector<int32_t>& oldest = hypotheses.front();
  size_t n = oldest.size();
  for (const std::vector<int32_t>& h : hypotheses) {
    size_t k = 0;
    while (k < n && k < h.size() && h[k] == oldest[k]) ++k;
    n = k;
  }
  return static_cast<int32_t>(n);
}

bool moonshine_streaming_accepts_ext(const transcribe_model*, int32_t kind, uint32_t tag) {
  return kind == kExtStream && tag == kStreamTag;
}

transcribe_status moonshine_streaming_stream_validate(transcribe_session* s, const transcribe_run_params&,
                                                      const transcribe_stream_params& sp) {
  if (!has_weights(s)) return TRANSCRIBE_ERR_INVALID_ARG;
  return check_ext(sp.ext);
}

transcribe_status moonshine_streaming_stream_begin(transcribe_session* session, const transcribe_run_params& params,
                                                   const transcribe_stream_params& sp) {
  if (!has_weights(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = check_ext(sp.ext); st != TRANSCRIBE_OK) return st;
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  const MoonshineStreamingModel& m = model_of(s);
  const int32_t interval = interval_ms_of(sp.ext);
  dump_init_from_env();
  clear_stream(s);
  s->left_context = receptive_left(m.hparams);
  s->right_lookahead = receptive_right(m.hparams);
  s->guard_frames = kGuardFrames;
  s->frame_samples = 4 * m.hparams.frame_len;
  s->interval_frames = interval_frames_for(interval, s->frame_samples);
  s->agreement = sp.history == 0 ? 3 : static_cast<int32_t>(sp.history);
  // The core hands over its own full copy of the caller's record (defaults past the caller's size).
  s->run_params = params;
  s->kv.head = s->kv.used = 0;
  s->kv.cross_ready = false;
  s->frontend_us = s->encoder_us = s->decoder_us = 0;
  return TRANSCRIBE_OK;
}

transcribe_status moonshine_streaming_stream_feed(transcribe_session* session, const float* pcm, int32_t n,
                                                  transcribe_stream_update* u) {
  if (!has_weights(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  const MoonshineStreamingModel& m = model_of(s);
  s->stream_clock_us += samples_to_us(n);
  if (s->input_capped) {
    s->committed_us = s->stream_clock_us;
    stream_update_progress(s, u, false, true);
    return TRANSCRIBE_OK;
  }
  s->pcm.insert(s->pcm.end(), pcm, pcm + n);
  const int64_t available =
      (static_cast<int64_t>(s->pcm.size()) + s->pcm_start) / s->frame_samples - s->right_lookahead;
  const int32_t target = static_cast<int32_t>(std::min<int64_t>(m.hparams.max_positions, available));
  bool changed = false;
  if (s->committed_frames < target) {
    if (transcribe_status st = stream_flush(s, m, target + s->right_lookahead, target); st != TRANSCRIBE_OK) return st;
    stream_check_input_limit(s, m);
    s->committed_us = samples_to_us(static_cast<int64_t>(s->committed_frames) * s->frame_samples);
    // The next slice's samples start at the stem's guard frames before its first new frame.
    const int32_t stem_done = s->enc_done.empty() ? s->committed_frames : s->enc_done[0];
    const int64_t keep = static_cast<int64_t>(std::max(0, stem_done - s->guard_frames)) * s->frame_samples;
    if (s->pcm_start < keep && keep - s->pcm_start < static_cast<int64_t>(s->pcm.size())) {
      s->pcm.erase(s->pcm.begin(), s->pcm.begin() + static_cast<std::ptrdiff_t>(keep - s->pcm_start));
      s->pcm_start = keep;
    }
    if (s->decoded_frames < s->committed_frames && s->committed_frames - s->decoded_frames >= s->interval_frames) {
      const std::string before = s->text;
      if (transcribe_status st = stream_decode(s, m, false, true); st != TRANSCRIBE_OK) return st;
      const int32_t stable = stream_stable_prefix(s->hypotheses, s->agreement, token_ids(s));
      s->committed_tokens = std::max(s->committed_tokens, stable);
      if (s->text != before) {
        ++s->revision;
        changed = true;
      }
    }
  }
  stream_update_progress(s, u, changed, false);
  return TRANSCRIBE_OK;
}

transcribe_status moonshine_streaming_stream_finalize(transcribe_session* session, transcribe_stream_update* u) {
  if (!has_weights(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  const MoonshineStreamingModel& m = model_of(s);
  const auto nothing = [&] {
    s->committed_us = s->stream_clock_us;
    ++s->revision;
    stream_update_progress(s, u, false, true);
    return TRANSCRIBE_OK;
  };
  if (s->pcm.empty() && s->pcm_start == 0) return nothing();
  const int32_t frame_len = m.hparams.frame_len;
  const int64_t rem = static_cast<int64_t>(s->pcm.size()) % frame_len;
  if (rem != 0) s->pcm.resize(s->pcm.size() + static_cast<size_t>(frame_len - rem), 0.0f);
  const int64_t h64 = (static_cast<int64_t>(s->pcm.size()) + s->pcm_start) / s->frame_samples;
  const int32_t h = static_cast<int32_t>(std::min<int64_t>(h64, INT32_MAX));
  const int32_t target = std::min(m.hparams.max_positions, h);
  if (s->committed_frames < target) {
    if (transcribe_status st = stream_flush(s, m, std::min(target + s->right_lookahead, h), target);
        st != TRANSCRIBE_OK) {
      fill_stream_status(s, u, st);
      return st;
    }
  }
  if (m.hparams.max_positions < h) stream_check_input_limit(s, m);
  if (s->committed_frames == 0) return nothing();
  if (s->decoded_frames < s->committed_frames || !s->has_result) {
    if (transcribe_status st = stream_decode(s, m, true, false); st != TRANSCRIBE_OK) {
      fill_stream_status(s, u, st);
      return st;
    }
  } else if (s->truncated) {
    if (s->repeated) {
      log_printf(kLogWarn,
                 "moonshine_streaming stream: the final transcript stopped when the output began repeating before "
                 "end-of-stream; it may be incomplete.");
    } else if (!s->input_capped) {
      log_printf(kLogWarn,
                 "moonshine_streaming stream: the final transcript reached the generation budget before "
                 "end-of-stream; it may be incomplete.");
    }
  }
  s->committed_us = s->stream_clock_us;
  s->committed_tokens = static_cast<int32_t>(s->tokens.size());
  s->finalized_words = static_cast<int32_t>(s->words.size());
  s->finalized_segments = static_cast<int32_t>(s->segments.size());
  s->hypotheses.clear();
  ++s->revision;
  stream_update_progress(s, u, s->has_result, true);
  return TRANSCRIBE_OK;
}

void moonshine_streaming_stream_reset(transcribe_session* session) {
  if (session == nullptr || session->model == nullptr) return;
  clear_stream(static_cast<MoonshineStreamingSession*>(session));
}

}  // namespace moonshine_streaming

const ArchOps kMoonshineStreamingArch{
    .name = moonshine_streaming::kFamily,
    .load = moonshine_streaming::moonshine_streaming_load,
    .init_context = moonshine_streaming::moonshine_streaming_init_context,
    .run = moonshine_streaming::moonshine_streaming_run,
    .run_batch = moonshine_streaming::moonshine_streaming_run_batch,
    .stream_validate = moonshine_streaming::moonshine_streaming_stream_validate,
    .stream_begin = moonshine_streaming::moonshine_streaming_stream_begin,
    .stream_feed = moonshine_streaming::moonshine_streaming_stream_feed,
    .stream_finalize = moonshine_streaming::moonshine_streaming_stream_finalize,
    .stream_reset = moonshine_streaming::moonshine_streaming_stream_reset,
    .stream_rule = StreamRule::kCounters,
    .accepts_ext = moonshine_streaming::moonshine_streaming_accepts_ext,
};

}  // namespace transcribe

extern "C" void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext* e) {
  if (!transcribe::ext_record_init(e, transcribe::moonshine_streaming::kStreamTag)) return;
  e->decode_interval_ms = -1;
}
