// granite_speech's prompt (instruction, keywords, role or plain layout), the run-parameter checks, the encoder and
// projector pass of one utterance, the single run, and the reading of [T:n] and speaker tags into the result.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>

#include "arch/granite/granite.h"
#include "arch/granite/granite_tensors.h"
#include "core.h"
#include "dump.h"
#include "prompt.h"
#include "run_loops.h"

namespace transcribe {
namespace granite {

namespace {

constexpr const char* kModel41 = "granite-speech-4.1-2b";
constexpr const char* kModel41Plus = "granite-speech-4.1-2b-plus";
constexpr const char* kWordTimestampsInstruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
constexpr const char* kSpeakerInstruction =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";
constexpr const char* kPrefixRefused =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
    "attribution)";
constexpr int kSitePrefill = 1217;
constexpr int kSiteStep = 1324;

bool has_prefix(const transcribe_run_params* p) {
  return p != nullptr && p->transcript_prefix != nullptr && p->transcript_prefix[0] != '\0';
}

transcribe_status append_encoded(const Tokenizer& t, const std::string& text, std::vector<int32_t>& out) {
  std::vector<int32_t> ids;
  if (transcribe_status st = t.encode(text, ids); st != TRANSCRIBE_OK) return st;
  out.insert(out.end(), ids.begin(), ids.end());
  return TRANSCRIBE_OK;
}

// The result parts either assembly writes, on the session or on one utterance of a batch.
struct ResultSlots {
  std::string& raw_text;
  std::string& text;
  std::vector<WordEntry>& words;
  std::vector<SegmentEntry>& segments;
  std::vector<SpeakerTurnEntry>& turns;
  int32_t& timestamps;
};

void assemble(const GraniteModel& m, const transcribe_run_params* p, const std::string& decoded, int64_t duration_ms,
              ResultSlots r) {
  r.raw_text = decoded;
  if (granite_word_timestamps_requested(m, p)) {
    r.text = granite_parse_word_timestamps(decoded, duration_ms, r.words, r.segments);
    if (!r.words.empty()) {
      r.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
      return;
    }
  }
  if (granite_diarize_requested(m, p) && granite_split_speaker_turns(decoded, r.segments, r.turns, r.text)) {
    r.timestamps = 0;
    return;
  }
  r.text = decoded;
  r.timestamps = 0;
  SegmentEntry seg;
  seg.text = decoded;
  seg.end_ms = duration_ms;
  r.segments.push_back(std::move(seg));
}

void set_f32(ggml_tensor* t, const float* v) {
  if (t != nullptr) ggml_backend_tensor_set(t, v, 0, ggml_nbytes(t));
}

void set_zero(ggml_tensor* t) {
  if (t == nullptr) return;
  const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  set_f32(t, zeros.data());
}

int64_t duration_of(const GraniteModel& m, int32_t n) {
  return m.hp.sample_rate < 1 ? 0 : static_cast<int64_t>(n) * 1000 / m.hp.sample_rate;
}

// Places one stage's graph (encoder, projector); "<label>: <stage> graph allocation failed — out of memory."
// when it does not fit.
transcribe_status stage_alloc(GraniteSession* s, const GraniteModel& m, ggml_cgraph* graph, int site, int64_t extent,
                              const char* label, const char* stage) {
  char oom[128];
  std::snprintf(oom, sizeof oom, "%s: %s graph allocation failed — out of memory.", label, stage);
  return granite_graph_alloc(s, m, graph, site, extent, oom);
}

// Computes one stage's graph and adds its time to `us`; "<label>: <stage> graph compute failed (<status>)".
transcribe_status stage_compute(GraniteSession* s, ggml_cgraph* graph, const char* label, const char* stage,
                                int64_t& us) {
  const int64_t t0 = now_us();
  if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, graph); cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "%s: %s graph compute failed (%d)", label, stage,
                            static_cast<int>(cs));
  us += now_us() - t0;
  return TRANSCRIBE_OK;
}

}  // namespace

bool granite_diarize_requested(const GraniteModel& m, const transcribe_run_params* p) {
  return p != nullptr && (m.features & kFeatureDiarize) != 0 && p->diarize == TRANSCRIBE_CONTROL_ON;
}

bool granite_word_timestamps_requested(const GraniteModel& m, const transcribe_run_params* p) {
  return p != nullptr && m.caps.timestamps == TRANSCRIBE_TIMESTAMPS_WORD && p->task == TRANSCRIBE_TASK_TRANSCRIBE &&
         p->timestamps == TRANSCRIBE_TIMESTAMPS_WORD;
}

const char* granite_language_name(const std::string& target) {
  static const struct {
    std::vector<const char*> codes;
    const char* name;
  } kNames[] = {{{"de", "ger", "deu", "german"}, "German"},
                {{"fr", "fra", "fre", "french"}, "French"},
                {{"es", "spa", "spanish"}, "Spanish"},
                {{"pt", "por", "portuguese"}, "Portuguese"},
                {{"ja", "jpn", "japanese"}, "Japanese"},
                {{"it", "ita", "italian"}, "Italian"},
                {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
                {{"en", "eng", "english"}, "English"}};
  std::string lower = target;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& row : kNames)
    for (const char* code : row.codes)
      if (lower == code) return row.name;
  return nullptr;
}

transcribe_status granite_validate_run(transcribe_session* base, const transcribe_run_params& p) {
  if (base == nullptr || base->model == nullptr || base->model->ops != &kGraniteArch) return TRANSCRIBE_OK;
  const auto& m = *static_cast<const GraniteModel*>(base->model);
  const bool speakers = granite_diarize_requested(m, &p);
  if (has_prefix(&p) && (p.timestamps == TRANSCRIBE_TIMESTAMPS_WORD || speakers))
    return log_error_status(TRANSCRIBE_ERR_INVALID_ARG, "%s", kPrefixRefused);
  if (speakers) {
    if (p.task != TRANSCRIBE_TASK_TRANSCRIBE) return TRANSCRIBE_ERR_INVALID_ARG;
    if (p.timestamps > TRANSCRIBE_TIMESTAMPS_AUTO) return TRANSCRIBE_ERR_TIMESTAMPS;
  }
  return TRANSCRIBE_OK;
}

transcribe_status granite_build_prompt(const GraniteModel& m, const transcribe_run_params* p, int32_t budget,
                                       std::vector<int32_t>& prefix, std::vector<int32_t>& suffix,
                                       int32_t* keyword_tokens) {
  prefix.clear();
  suffix.clear();
  const std::string& id = m.variant;
  std::string instruction = id == kModel41       ? "transcribe the speech with proper punctuation and capitalization."
                            : id == kModel41Plus ? " can you transcribe the speech into a written format?"
                                                 : "can you transcribe the speech into a written format?";
  bool plain = true;
  const bool translate = p != nullptr && p->task == TRANSCRIBE_TASK_TRANSLATE;
  if (p != nullptr) {
    if (translate) {
      if (p->target_language == nullptr || p->target_language[0] == '\0')
        return log_error_status(TRANSCRIBE_ERR_INVALID_ARG, "granite: translate task requires --target-language");
      const char* name = granite_language_name(p->target_language);
      if (name == nullptr)
        return log_error_status(TRANSCRIBE_ERR_INVALID_ARG, "granite: target_language '%s' is not advertised",
                                p->target_language);
      instruction = std::string("translate the speech to ") + name + ".";
      plain = false;
    } else if (granite_word_timestamps_requested(m, p)) {
      if (granite_diarize_requested(m, p))
        return log_error_status(
            TRANSCRIBE_ERR_INVALID_ARG,
            "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
      instruction = kWordTimestampsInstruction;
      plain = false;
    } else if (granite_diarize_requested(m, p)) {
      instruction = kSpeakerInstruction;
      plain = false;
    }
  }
  const std::vector<std::string> terms = run_params_vocabulary(p);
  if (!terms.empty()) {
    if (translate && id != kModel41) {
      log_printf(kLogWarn,
                 "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                 terms.size());
    } else if (!translate && !plain) {
      log_printf(kLogWarn,
                 "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                 "attribution); ignoring %zu term(s)",
                 terms.size());
    } else {
      AssembledPrompt a;
      const PromptParts parts{" Keywords: ", ", ", ""};
      if (transcribe_status st = prompt_assemble(m.tok, terms, parts, "", budget < 0 ? 0 : budget, kFamily, a);
          st != TRANSCRIBE_OK)
        return st;
      if (a.terms_kept > 0) {
        if (id == kModel41Plus && !translate) instruction = " Can you transcribe the speech into a written format?";
        instruction += a.vocabulary_text;
        if (keyword_tokens != nullptr)
          *keyword_tokens = static_cast<int32_t>(a.vocabulary_ids.size() + a.context_ids.size());
      }
    }
  }
  const bool roles = m.chat_template.size() >= 17 && m.chat_template.find("<|start_of_role|>") != std::string::npos &&
                     m.start_of_role_id >= 0 && m.end_of_role_id >= 0;
  if (roles) {
    const char* system = id == kModel41Plus
                             ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                               "Granite, developed by IBM. You are a helpful AI assistant"
                             : "You are a helpful assistant. Please ensure responses are professional, accurate, and "
                               "safe.";
    auto role = [&](std::vector<int32_t>& out, const char* name) {
      out.push_back(m.start_of_role_id);
      if (transcribe_status st = append_encoded(m.tok, name, out); st != TRANSCRIBE_OK) return st;
      out.push_back(m.end_of_role_id);
      return TRANSCRIBE_OK;
    };
    if (transcribe_status st = role(prefix, "system"); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = append_encoded(m.tok, system, prefix); st != TRANSCRIBE_OK) return st;
    prefix.push_back(m.end_of_text_id);
    if (transcribe_status st = append_encoded(m.tok, "\n", prefix); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = role(prefix, "user"); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = append_encoded(m.tok, instruction, suffix); st != TRANSCRIBE_OK) return st;
    suffix.push_back(m.end_of_text_id);
    if (transcribe_status st = append_encoded(m.tok, "\n", suffix); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = role(suffix, "assistant"); st != TRANSCRIBE_OK) return st;
    if (has_prefix(p)) {
      if (!plain) return log_error_status(TRANSCRIBE_ERR_INVALID_ARG, "%s", kPrefixRefused);
      std::vector<int32_t> ids;
      if (transcribe_status st = prompt_encode_checked(m.tok, p->transcript_prefix, ids, "prefix"); st != TRANSCRIBE_OK)
        return st;
      suffix.insert(suffix.end(), ids.begin(), ids.end());
    }
    return TRANSCRIBE_OK;
  }
  if (transcribe_status st = append_encoded(m.tok, "USER: ", prefix); st != TRANSCRIBE_OK)
    return log_error_status(st, "granite: tokenize(prefix) failed");
  if (transcribe_status st = append_encoded(m.tok, instruction + "\n ASSISTANT:", suffix); st != TRANSCRIBE_OK)
    return log_error_status(st, "granite: tokenize(suffix) failed");
  // The plain layout has no assistant turn to continue; the caller hears of it rather than losing it quietly.
  if (has_prefix(p))
    log_printf(kLogWarn,
               "granite: this model's prompt has no role markers, so the transcript prefix cannot be carried and is "
               "left out");
  return TRANSCRIBE_OK;
}

int32_t granite_output_budget(const GraniteModel& m, const transcribe_run_params* p, int32_t n_audio) {
  const double ms = m.decoder_budget.ms_per_token;
  if (n_audio <= 0) return 0;
  int32_t budget = 0;
  if (!(ms > 0.0)) {
    budget = n_audio;
  } else {
    const double x = static_cast<double>(n_audio) * ms / 1000.0 * 12.0;
    if (!(x > 0.0)) return 0;
    budget = x >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(x);
  }
  if (granite_word_timestamps_requested(m, p)) budget = budget > INT32_MAX / 3 ? INT32_MAX : budget * 3;
  return budget;
}

std::string granite_parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<WordEntry>& words,
                                          std::vector<SegmentEntry>& segments) {
  std::string pending;
  int64_t previous = -1, wraps = 0, last_ms = 0;
  auto flush = [&](int64_t end_ms) {
    const std::string t = granite_trimmed(pending);
    pending.clear();
    if (t.empty() || t == "_") return;
    WordEntry w;
    w.text = t;
    w.start_ms = last_ms;
    w.end_ms = end_ms;
    words.push_back(std::move(w));
  };
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (text[i] == '[' && n - i >= 3 && text[i + 1] == 'T' && text[i + 2] == ':') {
      size_t j = i + 3;
      while (j < n && granite_blank(text[j])) ++j;
      const size_t digits = j;
      int64_t v = 0;
      bool fits = true;
      while (j < n && text[j] >= '0' && text[j] <= '9') {
        v = v * 10 + (text[j] - '0');
        if (v > INT32_MAX) fits = false;
        if (!fits) v = INT32_MAX;  // keeps the arithmetic bounded; the tag is refused below
        ++j;
      }
      const bool any = j > digits;
      while (j < n && granite_blank(text[j])) ++j;
      // A number beyond 32 bits stays text, as an unreadable speaker tag does.
      if (any && fits && j < n && text[j] == ']') {
        if (previous >= 0 && v < previous) ++wraps;
        const int64_t ms = v * 10 + wraps * 10000;
        flush(ms);
        last_ms = ms;
        previous = v;
        i = j + 1;
        continue;
      }
    }
    pending.push_back(text[i++]);
  }
  flush(std::max(last_ms, duration_ms));
  std::string joined;
  for (const WordEntry& w : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined += w.text;
  }
  if (!words.empty()) {
    SegmentEntry seg;
    seg.text = joined;
    seg.start_ms = words.front().start_ms;
    seg.end_ms = words.back().end_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(words.size());
    segments.push_back(std::move(seg));
  }
  return joined;
}

void granite_assemble_result(const GraniteModel& m, const transcribe_run_params* p, const std::string& text,
                             int64_t duration_ms, transcribe_session* s) {
  assemble(m, p, text, duration_ms, {s->raw_text, s->text, s->words, s->segments, s->speaker_turns, s->timestamps});
}

void granite_assemble_batch_result(const GraniteModel& m, const transcribe_run_params* p, const std::string& text,
                                   int64_t duration_ms, UtteranceResult& r) {
  assemble(m, p, text, duration_ms, {r.raw_text, r.text, r.words, r.segments, r.speaker_turns, r.timestamps});
}

transcribe_status granite_graph_alloc(GraniteSession* s, const GraniteModel& m, ggml_cgraph* graph, int site,
                                      int64_t extent, const char* oom) {
  const transcribe_status st = session_sched_alloc(s, m.weights.backends.backends, 32768, graph, kFamily, site, extent);
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) log_printf(kLogError, "%s", oom);
  return st;
}

transcribe_status granite_run_encoder(GraniteSession* s, const GraniteModel& m, const std::vector<float>& features,
                                      int32_t frames, std::vector<float>& enc, int32_t& T_enc, int64_t& encoder_us,
                                      const char* label, int site) {
  const GraniteHParams& hp = m.hp;
  T_enc = 0;
  if (frames < 1) return TRANSCRIBE_ERR_GGUF;
  if (session_compute_ctx_reset(s, 32) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: compute context allocation failed — out of memory.",
                            label);
  GraniteEncoderGraph eg = build_granite_encoder_graph(s->graph_ctx, m.w, hp, frames);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  // The scheduler is made at a run's first allocation, the encoder's.
  if (transcribe_status st = stage_alloc(s, m, eg.graph, site, frames, label, "encoder"); st != TRANSCRIBE_OK) {
    if (st == TRANSCRIBE_ERR_BACKEND) log_printf(kLogError, "%s: ggml_backend_sched_new failed", label);
    return st;
  }
  const int32_t C = hp.context_size;
  set_f32(eg.mel_in, features.data());
  const std::vector<int32_t> rows = build_rel_pos_rows(C, hp.enc_max_pos_emb);
  ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
  std::vector<float> mask(static_cast<size_t>(C) * C * static_cast<size_t>(eg.n_blocks), 0.0f);
  if (eg.last_valid > 0 && eg.last_valid < C) {
    const std::vector<float> last = build_last_block_mask(C, eg.last_valid);
    std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
  }
  set_f32(eg.last_block_mask, mask.data());
  set_zero(eg.zero_pad);
  if (transcribe_status st = stage_compute(s, eg.graph, label, "encoder", encoder_us); st != TRANSCRIBE_OK) return st;
  if (dump_enabled()) {
    for (ggml_tensor* t : {eg.input_linear_out, eg.block0_out, eg.mid_out, eg.last_out, eg.out_dump})
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, "encoder");
  }
  enc.resize(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, enc.data(), 0, enc.size() * sizeof(float));
  T_enc = static_cast<int32_t>(eg.out->ne[1]);
  return TRANSCRIBE_OK;
}

transcribe_status granite_run_projector(GraniteSession* s, const GraniteModel& m, const std::vector<float>& enc,
                                        int32_t T_enc, std::vector<float>& audio, int32_t& n_audio, int64_t& encoder_us,
                                        const char* label, int site) {
  const GraniteHParams& hp = m.hp;
  n_audio = 0;
  // The projector gets a context of its own so the encoder's inputs stay readable for dumps until here.
  ggml_context* pctx = ggml_init({size_t{16} << 20, nullptr, true});
  if (pctx == nullptr)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "%s: projector compute context allocation failed — out of memory.", label);
  struct Free {
    ggml_context* c;
    ~Free() { ggml_free(c); }
  } guard{pctx};
  GraniteProjectorGraph pg = build_granite_projector_graph(pctx, m.w, hp, T_enc);
  if (pg.graph == nullptr || pg.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = stage_alloc(s, m, pg.graph, site, T_enc, label, "projector"); st != TRANSCRIBE_OK)
    return st;
  set_f32(pg.enc_in, enc.data());
  set_zero(pg.enc_pad);
  if (transcribe_status st = stage_compute(s, pg.graph, label, "projector", encoder_us); st != TRANSCRIBE_OK) return st;
  if (dump_enabled()) {
    if (pg.qformer_out != nullptr) dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
    if (pg.out_dump != nullptr) dump_tensor("proj.out", pg.out_dump, "projector");
  }
  n_audio = pg.n_audio;
  audio.resize(static_cast<size_t>(n_audio) * static_cast<size_t>(hp.hidden_size));
  ggml_backend_tensor_get(pg.out, audio.data(), 0, audio.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

transcribe_status granite_encode_one(GraniteSession* s, const GraniteModel& m, const std::vector<float>& features,
                                     int32_t frames, std::vector<float>& audio, int32_t& n_audio, int64_t& encoder_us,
                                     const char* label, GraniteEncodeSites sites) {
  n_audio = 0;
  std::vector<float> enc;
  int32_t T_enc = 0;
  if (transcribe_status st = granite_run_encoder(s, m, features, frames, enc, T_enc, encoder_us, label, sites.encoder);
      st != TRANSCRIBE_OK)
    return st;
  return granite_run_projector(s, m, enc, T_enc, audio, n_audio, encoder_us, label, sites.projector);
}

transcribe_status granite_encode(GraniteSession* s, const GraniteModel& m, const float* pcm, int32_t n,
                                 const char* label, int64_t& encoder_us) {
  const int64_t t_mel = now_us();
  int32_t frames = 0;
  if (transcribe_status st =
          granite_compute_stacked_mel(m.frontend, pcm, n, backend_thread_count(s->n_threads), s->features, frames);
      st != TRANSCRIBE_OK)
    return log_error_status(st, "%s: mel/stack failed (%s)", label, status_name(st));
  s->frontend_us = now_us() - t_mel;
  if (dump_enabled()) {
    const int64_t shape[2] = {frames, m.hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2, "encoder");
  }
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  return granite_encode_one(s, m, s->features, frames, s->audio, s->n_audio, encoder_us, label);
}

transcribe_status granite_run(transcribe_session* base, const float* pcm, int32_t n, const transcribe_run_params& p) {
  if (transcribe_status st = granite_run_ready<GraniteModel>(base, pcm, n, kGraniteArch, kFamily); st != TRANSCRIBE_OK)
    return st;
  auto* s = static_cast<GraniteSession*>(base);
  const auto& m = *static_cast<const GraniteModel*>(s->model);
  const GraniteHParams& hp = m.hp;
  s->encoder_us = 0;
  if (transcribe_status st = granite_encode(s, m, pcm, n, "granite run", s->encoder_us); st != TRANSCRIBE_OK) return st;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  const int32_t n_audio = s->n_audio;
  const int32_t n_ctx = audio_lm_n_ctx(s, hp.max_position_embeddings);
  std::vector<int32_t> prefix, suffix;
  if (transcribe_status st =
          granite_build_prompt(m, &p, n_ctx - n_audio - (kPromptAllowance + kOutputReserve), prefix, suffix, nullptr);
      st != TRANSCRIBE_OK)
    return st;
  std::vector<int32_t> ids = prefix;
  ids.resize(ids.size() + static_cast<size_t>(n_audio), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  const auto P = static_cast<int32_t>(ids.size());
  if (static_cast<int64_t>(P) + kOutputReserve > n_ctx)
    return log_error_status(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                            "granite run: input too long — %d audio + %d prompt tokens leave no room for output "
                            "within the %d-token context (need %d). Shorten the audio (see "
                            "transcribe_capabilities.max_audio_ms), split it into segments, or shorten the "
                            "transcript prefix.",
                            n_audio, P - n_audio, n_ctx, P + kOutputReserve);
  const int32_t budget =
      std::max(0, std::min(n_ctx - P, std::max(kOutputReserve, granite_output_budget(m, &p, n_audio))));
  const int32_t wanted = (std::min(n_ctx, P + budget) + 255) / 256 * 256;
  if (s->kv.k != nullptr && s->kv.capacity < wanted) causal_lm_kv_free(s->kv);
  if (s->kv.k == nullptr &&
      !kv_init(s->kv, m.primary_backend, wanted, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, audio_lm_kv_type(s)))
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d "
                            "layers) — out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                            wanted, hp.n_kv_heads, hp.head_dim, hp.dec_n_layers);
  if (s->kv.capacity < P)
    return log_error_status(TRANSCRIBE_ERR_AUDIO_TOO_LONG, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", P,
                            s->kv.capacity);

  if (session_compute_ctx_reset(s, 64) != TRANSCRIBE_OK)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "granite run: decoder compute context allocation failed — out of memory.");
  GranitePrefillGraph pg =
      build_granite_prefill_graph(s->graph_ctx, m.w, hp, s->kv, P, n_audio, static_cast<int32_t>(prefix.size()),
                                  static_cast<int32_t>(suffix.size()), s->flash_decoder);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = granite_graph_alloc(
          s, m, pg.graph, kSitePrefill, P, "granite run: decoder prefill graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  set_f32(pg.audio_features, s->audio.data());
  upload_positions(pg.positions, 0, P);
  {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(P) * P);
    causal_lm_prefill_mask(mask.data(), P, P, 0);
    ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  const int64_t t_dec = now_us();
  if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, pg.graph); cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "granite run: decoder prefill compute failed (%d)",
                            static_cast<int>(cs));
  s->decoder_us = now_us() - t_dec;
  s->kv.n_used = s->kv.n_extra = P;
  if (dump_enabled()) {
    // With one or two layers the three taps are fewer tensors; each is written once.
    dump_tensor(ggml_get_name(pg.block0_out), pg.block0_out, "decoder");
    if (pg.mid_out != pg.block0_out) dump_tensor(ggml_get_name(pg.mid_out), pg.mid_out, "decoder");
    if (pg.last_out != pg.mid_out) dump_tensor(ggml_get_name(pg.last_out), pg.last_out, "decoder");
    for (auto [name, t] : {std::pair{"dec.token_emb", pg.token_emb},
                           {"dec.audio_injected", pg.audio_injected},
                           {"dec.out_before_head", pg.out_before_head},
                           {"dec.logits_raw", pg.logits}})
      if (t != nullptr) dump_tensor(name, t, "decoder");
  }
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  int32_t t = argmax_f32(logits.data(), hp.vocab_size);

  const int32_t max_steps = std::min({budget, s->kv.capacity - P, n_ctx - P});
  const int32_t n_kv = s->kv.capacity;
  if (session_compute_ctx_reset(s, 32) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  GraniteStepGraph sg = build_granite_step_graph(s->graph_ctx, m.w, hp, s->kv, n_kv, s->flash_decoder);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = granite_graph_alloc(s, m, sg.graph, kSiteStep, n_kv,
                                                 "granite run: decode step graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK)
    return st;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  std::vector<int32_t> out;
  bool repeated = false;
  for (int32_t i = 0; i < max_steps; ++i) {
    if (t == hp.eos_id) break;
    out.push_back(t);
    if (repetition_trim(out, "granite run", kLogWarn)) {
      repeated = true;
      break;
    }
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t pos = P + i;
    // Positions a previous, longer run left in the cache stay masked.
    if (i == 0)
      for (int32_t j = 0; j <= pos; ++j) mask[static_cast<size_t>(j)] = open;
    else
      mask[static_cast<size_t>(pos)] = open;
    const int64_t row = pos;
    ggml_backend_tensor_set(sg.input_id, &t, 0, sizeof(int32_t));
    ggml_backend_tensor_set(sg.position, &pos, 0, sizeof(int32_t));
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof(int64_t));
    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, sg.graph); cs != GGML_STATUS_SUCCESS)
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "granite run: step compute failed (%d)", static_cast<int>(cs));
    ggml_backend_tensor_get(sg.argmax, &t, 0, sizeof(int32_t));
    s->kv.n_used = s->kv.n_extra = pos + 1;
  }
  s->truncated = s->repeated = false;
  if (repeated) {
    s->truncated = s->repeated = true;
  } else if (t != hp.eos_id) {
    s->truncated = true;
    log_printf(kLogWarn,
               "granite run: output truncated at %d tokens — decode reached the generation budget before "
               "end-of-stream; the transcript may be incomplete.",
               static_cast<int>(out.size()));
    repetition_trim_budget_stop(out, "granite run");
  }
  const std::string decoded = tokenizer_decode(m.tok, out.data(), static_cast<int64_t>(out.size()));
  std::string text = decoded;
  if (has_prefix(&p)) {
    size_t k = 0;
    while (k < text.size() && text[k] == ' ') ++k;
    text.erase(0, k);
  }
  s->has_result = true;
  granite_assemble_result(m, &p, text, duration_of(m, n), s);
  if (has_prefix(&p)) s->raw_text = std::string(p.transcript_prefix) + decoded;
  if (s->repeated) return TRANSCRIBE_ERR_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace granite
}  // namespace transcribe
