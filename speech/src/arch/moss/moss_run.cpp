// moss's decoding: the prompt prefill in one graph or in chunks, the greedy decode with its budget, guard and
// abort polling, the node-by-node profile of TRANSCRIBE_PERF_DEBUG, the run of one utterance, the batched
// run and the registry record.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio_lm_batch.h"
#include "core.h"
#include "dump.h"
#include "moss.h"
#include "run_loops.h"

namespace transcribe {
namespace moss {

namespace {

constexpr int kSitePrefill = 2403;
constexpr int kSiteChunk = 2404;
constexpr int kSiteStep = 2405;
constexpr int kSiteBatchPrefill = 2411;
constexpr int kSiteBatchStep = 2412;

// The profile's table is indexed by operation code.
static_assert(GGML_OP_COUNT == kProfileOps, "the profile counts one slot per ggml operation");

bool profile_eval(ggml_tensor* node, bool ask, void* user) {
  auto* table = static_cast<MossOpProfile*>(user);
  if (ask) {
    table->start = now_us();
    return true;
  }
  const auto op = static_cast<size_t>(node->op);
  if (op < static_cast<size_t>(kProfileOps)) {
    table->us[op] += now_us() - table->start;
    table->nodes[op] += 1;
  }
  return true;
}

int32_t generation_budget(int32_t limit, int32_t prompt, int32_t t_enc) {
  return std::max(0, std::min(limit - prompt, std::max(kReserve, 2 * t_enc + 128)));
}

}  // namespace

void moss_profile_report(const char* name, const MossOpProfile& table) {
  int64_t total = 0;
  for (int64_t v : table.us) total += v;
  log_printf(kLogDebug, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", name, total / 1000.0);
  std::vector<int32_t> order(kProfileOps);
  for (int32_t i = 0; i < kProfileOps; ++i) order[static_cast<size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return table.us[static_cast<size_t>(a)] > table.us[static_cast<size_t>(b)];
  });
  for (int32_t op : order) {
    const int64_t us = table.us[static_cast<size_t>(op)];
    if (us < 1) break;
    log_printf(kLogDebug, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", ggml_op_name(static_cast<ggml_op>(op)),
               us / 1000.0, total >= 1 ? 100.0 * static_cast<double>(us) / static_cast<double>(total) : 0.0,
               static_cast<long long>(table.nodes[static_cast<size_t>(op)]));
  }
}

transcribe_status moss_prefill_chunked(MossSession* s, const MossModel& m, const std::vector<int32_t>& prompt,
                                       const std::vector<float>& rows, const std::vector<float>& keep, int32_t chunk,
                                       std::vector<float>& logits) {
  const auto T = static_cast<int32_t>(prompt.size());
  const int32_t chunks = (T + chunk - 1) / chunk;
  log_printf(kLogDebug, "moss prefill: %d tokens in %d chunks of %d", T, chunks, chunk);
  for (int32_t i = 0; i < chunks; ++i) {
    const int32_t start = i * chunk, L = std::min(T - start, chunk), n_kv = start + L;
    const bool last = i + 1 == chunks;
    if (session_compute_ctx_reset(s, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    AudioLmKeepPrefillGraph g =
        audio_lm_build_prefill_keep(s->graph_ctx, m.dec, s->kv, L, n_kv, start, s->decoder_flash, true, last);
    if (g.graph == nullptr || (last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF;
    if (transcribe_status st = moss_graph_alloc(s, m, g.graph, kSiteChunk, n_kv); st != TRANSCRIBE_OK) {
      if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY)
        log_printf(kLogError, "moss prefill: chunk %d/%d graph alloc failed", i + 1, chunks);
      return st;
    }
    audio_lm_upload_prefill_keep(g, m.hp.hidden_size, prompt, rows, keep, start, L, n_kv);
    if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS)
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "moss prefill: chunk %d/%d compute failed", i + 1, chunks);
    audio_lm_prefill_chunk_done(s->kv, n_kv, g.logits, last, logits);
  }
  return TRANSCRIBE_OK;
}

transcribe_status moss_run(transcribe_session* base, const float* pcm, int32_t n, const transcribe_run_params& p) {
  if (!audio_lm_run_args_ok(base, pcm, n, kMossArch)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<MossSession*>(base);
  const auto& m = *static_cast<const MossModel*>(s->model);
  const MossHparams& hp = m.hp;
  if (m.weights.backends.backends.empty() || !m.mel_built) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  const bool dumps = dump_enabled();
  const bool profiling = env_flag("TRANSCRIBE_PERF_DEBUG");
  MossOpProfile encode_profile, decode_profile;
  if (profiling) {
    if (s->sched == nullptr) {
      s->sched = session_sched_new(s, m.weights.backends.backends, 16384);
      if (s->sched == nullptr) return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_sched_set_eval_callback(s->sched, profile_eval, &encode_profile);
  }
  struct CallbackOff {
    MossSession* s;
    bool on;
    ~CallbackOff() {
      if (on && s->sched != nullptr) ggml_backend_sched_set_eval_callback(s->sched, nullptr, nullptr);
    }
  } callback_off{s, profiling};
  s->frontend_us = s->encoder_us = 0;
  int32_t t_enc = 0;
  if (transcribe_status st =
          moss_encode_audio(s, m, pcm, n, true, s->audio_embeddings, t_enc, s->frontend_us, s->encoder_us);
      st != TRANSCRIBE_OK)
    return st;
  const int64_t t_dec = now_us();
  if (profiling) ggml_backend_sched_set_eval_callback(s->sched, profile_eval, &decode_profile);
  std::vector<int32_t> prompt, audio_pos;
  moss_build_prompt(hp, t_enc, nullptr, prompt, audio_pos);
  const int32_t limit = audio_lm_n_ctx(s, hp.max_position_embeddings);
  if (!run_params_vocabulary(&p).empty()) {
    std::vector<int32_t> suffix;
    int32_t hot = 0;
    if (transcribe_status st =
            moss_build_hotword_suffix(m, &p, limit - static_cast<int32_t>(prompt.size()) - kReserve, suffix, hot);
        st != TRANSCRIBE_OK)
      return st;
    prompt.resize(prompt.size() - hp.prompt_suffix_tokens.size());
    prompt.insert(prompt.end(), suffix.begin(), suffix.end());
  }
  if (static_cast<int32_t>(audio_pos.size()) != t_enc)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "moss run: audio_positions(%zu) != T_enc(%d)", audio_pos.size(),
                            t_enc);
  const auto T = static_cast<int32_t>(prompt.size());
  if (limit < T + kReserve)
    return log_error_status(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                            "moss run: input too long — %d prompt + %d generation exceed the %d-token context.", T,
                            kReserve, limit);
  const int32_t B = generation_budget(limit, T, t_enc);
  const int32_t need = causal_lm_kv_capacity(T + B, limit);
  if (audio_lm_run_kv(s->kv, m.primary_backend, need, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, audio_lm_kv_type(s),
                      nullptr) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moss run: KV cache allocation failed (n_ctx=%d)", need);
  const int32_t chunk = causal_lm_prefill_chunk();
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size)), rows, keep;
  audio_lm_keep_rows(hp.hidden_size, T, s->audio_embeddings, audio_pos, rows, keep);
  const int64_t t_prefill = now_us();
  if (T > chunk) {
    if (dumps)
      log_printf(kLogWarn,
                 "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped (per-chunk "
                 "hidden states have no single-shot counterpart)",
                 T, chunk);
    if (transcribe_status st = moss_prefill_chunked(s, m, prompt, rows, keep, chunk, logits); st != TRANSCRIBE_OK)
      return st;
  } else {
    if (transcribe_status st = session_compute_ctx_reset(s, 16); st != TRANSCRIBE_OK) return st;
    AudioLmKeepPrefillGraph g =
        audio_lm_build_prefill_keep(s->graph_ctx, m.dec, s->kv, T, T, 0, s->decoder_flash, !dumps, true);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (transcribe_status st = moss_graph_alloc(s, m, g.graph, kSitePrefill, T); st != TRANSCRIBE_OK) return st;
    audio_lm_upload_prefill_keep(g, hp.hidden_size, prompt, rows, keep, 0, T, T);
    if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS)
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "moss run: prefill compute failed");
    s->kv.n_used = s->kv.n_extra = T;
    if (dumps) {
      for (const auto& [label, t] : g.dumps) dump_tensor(ggml_get_name(t), t, label.c_str());
      dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
    }
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  }
  const int64_t prefill_us = now_us() - t_prefill;
  std::vector<int32_t> tokens{argmax_f32(logits.data(), hp.vocab_size)};
  std::vector<double> step_ms;
  int64_t input_us = 0, read_us = 0;
  AudioLmDecodeSpec spec;
  spec.prompt_len = T;
  spec.n_kv = std::min(s->kv.capacity, audio_lm_batch_positions(int64_t{T} + B));
  spec.whole_view = true;
  spec.budget = B;
  spec.eos = hp.eos_id;
  spec.flash = s->decoder_flash;
  spec.abort_each_step = true;
  spec.run_label = "moss run";
  spec.step_failed = "moss step: graph compute failed";
  spec.truncated = "moss run: output truncated at %d tokens";
  spec.gen8_label = "dec.logits_raw.gen";
  spec.alloc = [&](ggml_cgraph* graph) { return moss_graph_alloc(s, m, graph, kSiteStep, spec.n_kv); };
  if (profiling)
    spec.on_step = [&](int64_t compute, int64_t in, int64_t out) {
      step_ms.push_back(compute / 1000.0);
      input_us += in;
      read_us += out;
    };
  AudioLmDecodeOutcome outcome;
  if (transcribe_status st = audio_lm_decode_greedy(s, m.dec, s->kv, spec, tokens, outcome); st != TRANSCRIBE_OK) {
    if (st == TRANSCRIBE_ERR_ABORTED) s->aborted = true;
    return st;
  }
  const std::string text = tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size()));
  s->decoder_us = now_us() - t_dec;
  if (profiling) {
    ggml_backend_sched_set_eval_callback(s->sched, nullptr, nullptr);
    log_printf(kLogDebug,
               "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
               "encoder_use_flash=%d)",
               s->frontend_us / 1000.0, s->encoder_us / 1000.0, s->decoder_us / 1000.0, s->decoder_flash ? 1 : 0,
               s->encoder_flash ? 1 : 0);
    log_printf(kLogDebug, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", prefill_us / 1000.0,
               outcome.steps, T, t_enc);
    if (!step_ms.empty()) {
      double sum = 0.0;
      for (double v : step_ms) sum += v;
      std::sort(step_ms.begin(), step_ms.end());
      const auto k = static_cast<int64_t>(step_ms.size());
      auto at = [&](double q) {
        return step_ms[static_cast<size_t>(std::min<int64_t>(k - 1, static_cast<int64_t>((k - 1) * q)))];
      };
      log_printf(kLogDebug,
                 "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms", sum,
                 sum / static_cast<double>(k), at(0.5), at(0.9), at(0.99), step_ms.back());
      log_printf(kLogDebug,
                 "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
                 input_us / 1000.0, input_us / 1000.0 / static_cast<double>(k), read_us / 1000.0,
                 read_us / 1000.0 / static_cast<double>(k));
    }
    moss_profile_report("ENCODE", encode_profile);
    moss_profile_report("DECODE", decode_profile);
  }
  moss_store_result(s, &p, text, int64_t{n} * 1000 / hp.fe.sample_rate);
  s->truncated = outcome.truncated;
  s->repeated = outcome.repeated;
  s->has_result = true;
  if (s->repeated) return TRANSCRIBE_ERR_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

AudioLmBatchedPrefillGraph moss_build_prefill_batched_graph(ggml_context* ctx, const AudioLmDecoder& dec,
                                                            const KvCache& kv, int32_t t, int32_t n, bool use_flash) {
  return audio_lm_build_prefill_batched_checked(ctx, dec, kv, t, n, use_flash,
                                                "moss prefill(batched): invalid arg (requires use_flash)",
                                                "moss prefill(batched): kv_cache mismatch");
}

DecodeStepInputs moss_build_step_batched_graph(ggml_context* ctx, const AudioLmDecoder& dec, const KvCache& kv,
                                               int32_t n_kv, int32_t n, bool use_flash) {
  return audio_lm_build_step_batched_checked(ctx, dec, kv, n_kv, n, use_flash,
                                             "moss step(batched): invalid arg (requires use_flash)");
}

transcribe_status moss_run_batch(transcribe_session* base, const float* const* pcm, const int32_t* n, int32_t count,
                                 const transcribe_run_params& p) {
  if (!audio_lm_batch_args_ok(base, pcm, n, count, kMossArch)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<MossSession*>(base);
  const auto& m = *static_cast<const MossModel*>(s->model);
  const MossHparams& hp = m.hp;
  if (m.weights.backends.backends.empty() || !m.mel_built) return TRANSCRIBE_ERR_INVALID_ARG;
  dump_init_from_env();
  if (!s->decoder_flash || dump_enabled() || count == 1) return session_run_serial(s, pcm, n, count, p);
  const int32_t limit = audio_lm_n_ctx(s, hp.max_position_embeddings);
  const auto prefix_n = static_cast<int32_t>(hp.prompt_prefix_tokens.size());
  const auto suffix_n = static_cast<int32_t>(hp.prompt_suffix_tokens.size());
  std::vector<int32_t> suffix;
  int32_t hot = 0;
  if (moss_build_hotword_suffix(m, &p, limit - prefix_n - suffix_n - kReserve, suffix, hot) != TRANSCRIBE_OK)
    return session_run_serial(s, pcm, n, count, p);
  const int32_t chunk = causal_lm_prefill_chunk();
  for (int32_t i = 0; i < count; ++i) {
    if (pcm[i] == nullptr || n[i] < 1) continue;
    std::vector<int32_t> prompt, pos;
    moss_build_prompt(hp, moss_chunk_token_len(hp, n[i]), &suffix, prompt, pos);
    const auto len = static_cast<int32_t>(prompt.size());
    // A serial run fits the hot words into this utterance's own room.
    const int32_t own = limit - (len - static_cast<int32_t>(suffix.size()) + suffix_n) - kReserve;
    if (std::max(own, 0) < hot) return session_run_serial(s, pcm, n, count, p);
    if (len > chunk) {
      log_printf(kLogDebug,
                 "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so prefill "
                 "can chunk",
                 i, prompt.size(), chunk);
      return session_run_serial(s, pcm, n, count, p);
    }
  }
  // The prompt's audio rows sit between time markers, at `positions`.
  struct Utterance : BatchUtterance {
    std::vector<int32_t> positions;
  };
  std::vector<Utterance> u(static_cast<size_t>(count));
  int64_t mel_us = 0, enc_us = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (session_poll_abort(s)) {
      s->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    Utterance& x = u[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n[i] < 1) continue;
    if (transcribe_status st = moss_encode_audio(s, m, pcm[i], n[i], false, x.audio, x.n_audio, mel_us, enc_us);
        st != TRANSCRIBE_OK) {
      x.status = st;
      continue;
    }
    moss_build_prompt(hp, x.n_audio, &suffix, x.prompt, x.positions);
    if (limit < static_cast<int32_t>(x.prompt.size()) + kReserve) {
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    x.status = TRANSCRIBE_OK;
    x.active = true;
  }
  // The audio rows sit between the prompt's time markers, not in one run after a prefix.
  const std::vector<AudioLmBatchRow> rows = audio_lm_batch_rows(
      u, [](const Utterance& x) { return AudioLmBatchRow{x.active, &x.prompt, &x.audio, 0, x.n_audio, &x.positions}; });
  const auto [w, t_max, active] = audio_lm_batch_span(rows);
  if (active == 0) {
    batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  const int32_t B = generation_budget(limit, w, t_max);
  const int32_t positions = std::min(limit, audio_lm_batch_positions(int64_t{w} + B));
  if (!audio_lm_batched_kv(s->kv_batched, s->batched_n, s->batched_len, m.primary_backend, count, positions,
                           hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, audio_lm_kv_type(s)))
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moss run_batch: batched KV allocation failed");
  const int64_t t_dec = now_us();
  const AudioLmBatchPhases phases{
      .family = kFamily,
      .build_prefill = [&](ggml_context* c, int32_t width) -> AudioLmBatchedPrefillGraph {
        if (s->kv_batched.n_seq != count || s->kv_batched.capacity < width) {
          log_printf(kLogError, "moss prefill(batched): kv_cache mismatch");
          return {};
        }
        return moss_build_prefill_batched_graph(c, m.dec, s->kv_batched, width, count, s->decoder_flash);
      },
      .build_step =
          [&](ggml_context* c, int32_t n_kv) {
            return moss_build_step_batched_graph(c, m.dec, s->kv_batched, n_kv, count, s->decoder_flash);
          },
      .alloc =
          [&](ggml_cgraph* graph, bool step, int32_t extent) {
            return moss_graph_alloc(s, m, graph, step ? kSiteBatchStep : kSiteBatchPrefill, extent);
          }};
  AudioLmBatchDecoded d;
  if (transcribe_status st = audio_lm_batched_decode(s, rows, {hp.hidden_size, w, positions, hp.eos_id, B}, phases, d);
      st != TRANSCRIBE_OK)
    return st;
  const int64_t dec_us = now_us() - t_dec;
  audio_lm_batch_results(s, u, d.outputs, d.outcomes, hp.eos_id, mel_us, enc_us, dec_us, active,
                         [&](UtteranceResult& r, size_t i, const std::vector<int32_t>& tokens) {
                           moss_store_utterance_result(
                               r, &p, tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size())),
                               int64_t{n[i]} * 1000 / hp.fe.sample_rate);
                         });
  return TRANSCRIBE_OK;
}

}  // namespace moss

const ArchOps kMossArch{
    .name = moss::kFamily,
    .load = moss::moss_load,
    .init_context = moss::moss_init_context,
    .run = moss::moss_run,
    .run_batch = moss::moss_run_batch,
};

}  // namespace transcribe
