// Rescoring a greedy transducer decode against the caller's vocabulary: spans whose words resemble a term are
// scored by the decoder itself, as heard and as the term, over the same stretch of frames, from predictor
// states replayed out of the decode's checkpoints; the term replaces the heard tokens when it wins.
#include <algorithm>
#include <cmath>

#include "core.h"
#include "parakeet_vocab.h"
#include "run_loops.h"

namespace transcribe {
namespace parakeet {

namespace {

constexpr int32_t kMaxWindow = 96;

// The joint over a window of frames whose encoder rows are uploaded once.
class WindowScorer final : public SequenceScorer {
 public:
  WindowScorer(const Decoder& dec, PredictorStepGraph& pg, JointGraph& jg) : dec_(dec), pg_(pg), jg_(jg) {}
  bool step(int32_t token, const LstmState& in, LstmState& out, std::vector<float>& rows) override {
    const float* g = predictor_step(dec_.pred, pg_, token, in, out);
    if (g == nullptr) return false;
    const size_t n = static_cast<size_t>(dec_.joint.joint_n) * static_cast<size_t>(jg_.width);
    rows.resize(n);
    ggml_backend_tensor_set(jg_.g, g, 0, static_cast<size_t>(dec_.joint.pred_hidden) * sizeof(float));
    if (ggml_backend_graph_compute(jg_.backend, jg_.graph) != GGML_STATUS_SUCCESS) return false;
    ggml_backend_tensor_get(jg_.out, rows.data(), 0, n * sizeof(float));
    return true;
  }

 private:
  const Decoder& dec_;
  PredictorStepGraph& pg_;
  JointGraph& jg_;
};

struct PrefixState {
  LstmState state;
  int32_t prev = -1;
};

}  // namespace

int32_t vocab_apply_decisions(std::vector<RescoreDecision> decisions, const Vocabulary& v,
                              std::vector<TokenRecord>& records) {
  std::stable_sort(decisions.begin(), decisions.end(),
                   [](const RescoreDecision& a, const RescoreDecision& b) { return a.margin > b.margin; });
  std::vector<VocabCandidate> accepted;
  for (const RescoreDecision& d : decisions) {
    bool overlaps = false;
    for (const VocabCandidate& a : accepted) {
      if (d.cand.first_token < a.end_token && a.first_token < d.cand.end_token) overlaps = true;
    }
    if (!overlaps) accepted.push_back(d.cand);
  }
  if (accepted.empty()) return 0;
  std::sort(accepted.begin(), accepted.end(),
            [](const VocabCandidate& a, const VocabCandidate& b) { return a.first_token < b.first_token; });
  std::vector<TokenRecord> out;
  out.reserve(records.size());
  int32_t next = 0;
  for (const VocabCandidate& a : accepted) {
    for (; next < a.first_token; ++next) out.push_back(records[static_cast<size_t>(next)]);
    const std::vector<int32_t>& pieces = v.terms[static_cast<size_t>(a.term)].pieces;
    const int32_t n = static_cast<int32_t>(pieces.size());
    float conf = 1.0f;
    for (int32_t i = a.first_token; i < a.end_token; ++i)
      conf = std::min(conf, records[static_cast<size_t>(i)].confidence);
    const TokenRecord& first = records[static_cast<size_t>(a.first_token)];
    const TokenRecord& last = records[static_cast<size_t>(a.end_token - 1)];
    for (int32_t k = 0; k < n; ++k) {
      TokenRecord r;
      r.token = pieces[static_cast<size_t>(k)];
      r.confidence = conf;
      r.frame = first.frame + (n < 2 ? 0 : k * (last.frame - first.frame) / (n - 1));
      r.duration = k == n - 1 ? last.duration : 1;
      out.push_back(r);
    }
    next = a.end_token;
  }
  for (; next < static_cast<int32_t>(records.size()); ++next) out.push_back(records[static_cast<size_t>(next)]);
  records = std::move(out);
  return static_cast<int32_t>(accepted.size());
}

transcribe_status vocab_rescore(const Decoder& dec, const Tokenizer& tok, const Vocabulary& v, const DecodeTrace& trace,
                                int32_t n_threads, std::vector<TokenRecord>& records) {
  const int32_t jh = dec.joint.joint_h;
  if (v.boost <= 0.0f || v.terms.empty() || records.empty() || jh < 1 || trace.enc_proj.empty() ||
      trace.checkpoints.empty() || dec.head_kind == kHeadCtc) {
    return TRANSCRIBE_OK;
  }
  const int64_t t_start = now_us();
  const std::vector<VocabWord> words = vocab_split_words(tok, records);
  const std::vector<VocabCandidate> cands = vocab_find_candidates(words, v);
  if (cands.empty()) return TRANSCRIBE_OK;
  const int32_t threads = n_threads >= 1 ? n_threads : std::min(kDefaultMaxBackendThreads, resolve_thread_count(0));
  PredictorStepGraph pg;
  if (!decoder_init_threads(pg, dec.pred, decoder_step_threads(threads))) return TRANSCRIBE_ERR_BACKEND;

  // Prefix states, replayed from the nearest checkpoint at or before each start.
  const int32_t first_cp = trace.checkpoints.front().token_index;
  std::vector<int32_t> starts;
  for (const VocabCandidate& c : cands) {
    if (c.first_token >= first_cp) starts.push_back(c.first_token);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<PrefixState> prefix(starts.size());
  for (size_t si = 0; si < starts.size(); ++si) {
    const int32_t s = starts[si];
    auto it = std::upper_bound(trace.checkpoints.begin(), trace.checkpoints.end(), s,
                               [](int32_t x, const PredictorCheckpoint& c) { return x < c.token_index; });
    const PredictorCheckpoint& cp = *(it - 1);
    int32_t j = cp.token_index;
    int32_t u = cp.prev_token;
    LstmState state = cp.state, other;
    while (j < s) {
      if (predictor_step(dec.pred, pg, u, state, other) == nullptr) return TRANSCRIBE_ERR_BACKEND;
      std::swap(state, other);
      u = records[static_cast<size_t>(j)].token;
      ++j;
    }
    prefix[si] = {std::move(state), u};
  }
  const double replay_ms = static_cast<double>(now_us() - t_start) / 1000.0;

  const int64_t rows = static_cast<int64_t>(trace.enc_proj.size()) / jh;
  const int64_t f0 = trace.first_frame;
  const int64_t last_frame = f0 + rows - 1;
  const int32_t n_rec = static_cast<int32_t>(records.size());
  SequenceScoreConfig cfg;
  cfg.head_kind = dec.head_kind;
  cfg.vocab = dec.pred.vocab;
  cfg.blank = dec.blank_id;
  cfg.row_width = dec.joint.joint_n;
  cfg.durations = dec.head_kind == kHeadTdt ? dec.durations : std::vector<int32_t>{};
  std::vector<RescoreDecision> decisions;
  int32_t scored = 0;
  int64_t columns = 0;
  for (const VocabCandidate& c : cands) {
    auto frame = [&](int32_t i) { return static_cast<int64_t>(records[static_cast<size_t>(i)].frame); };
    int64_t w_start = std::max<int64_t>(frame(c.first_token) - 4, 0);
    if (c.first_token > 0) w_start = std::max(w_start, frame(c.first_token - 1));
    int64_t w_end = frame(c.end_token - 1) + std::max(records[static_cast<size_t>(c.end_token - 1)].duration, 1) + 6;
    int32_t next_token = -1;
    if (c.end_token < n_rec && frame(c.end_token) <= w_end) {
      w_end = frame(c.end_token);
      next_token = records[static_cast<size_t>(c.end_token)].token;
    }
    w_end = std::min(w_end, last_frame);
    if (w_start < f0 || w_end < w_start || w_end - w_start + 1 > kMaxWindow) continue;
    const int32_t width = static_cast<int32_t>(w_end - w_start + 1);
    JointGraph jg;
    if (!joint_graph_build(jg, dec.joint, pg.backend, width)) return TRANSCRIBE_ERR_BACKEND;
    ggml_backend_tensor_set(jg.e, trace.enc_proj.data() + static_cast<size_t>(w_start - f0) * static_cast<size_t>(jh),
                            0, ggml_nbytes(jg.e));
    auto at = std::lower_bound(starts.begin(), starts.end(), c.first_token);
    if (at == starts.end() || *at != c.first_token) continue;
    const PrefixState& ps = prefix[static_cast<size_t>(at - starts.begin())];
    std::vector<int32_t> heard;
    for (int32_t i = c.first_token; i < c.end_token; ++i) heard.push_back(records[static_cast<size_t>(i)].token);
    cfg.window = width;
    WindowScorer scorer(dec, pg, jg);
    double k_score = 0.0, l_score = 0.0;
    int64_t cols = 0;
    if (!sequence_logprob(scorer, cfg, ps.state, ps.prev, heard, next_token, -1e30, k_score, &cols)) {
      return TRANSCRIBE_ERR_BACKEND;
    }
    const VocabTerm& term = v.terms[static_cast<size_t>(c.term)];
    const double j_bonus = static_cast<double>(term.pieces.size()) * static_cast<double>(v.boost);
    if (!sequence_logprob(scorer, cfg, ps.state, ps.prev, term.pieces, next_token, k_score - j_bonus, l_score, &cols)) {
      return TRANSCRIBE_ERR_BACKEND;
    }
    columns += cols;
    std::string heard_text;
    for (const VocabWord& w : words) {
      if (w.first_token >= c.first_token && w.first_token < c.end_token) {
        if (!heard_text.empty()) heard_text += ' ';
        heard_text += w.text;
      }
    }
    const double margin = j_bonus + l_score - k_score;
    log_printf(kLogDebug,
               "parakeet vocabulary: \"%s\" for \"%s\" frames %lld-%lld heard %.2f term %.2f boost %.2f -> %s",
               term.text.c_str(), heard_text.c_str(), static_cast<long long>(w_start), static_cast<long long>(w_end),
               k_score, l_score, j_bonus, margin >= 0.0 ? "replace" : "keep");
    if (margin >= 0.0) decisions.push_back({c, margin});
    ++scored;
  }
  const int32_t replaced = vocab_apply_decisions(std::move(decisions), v, records);
  log_printf(kLogInfo,
             "parakeet vocabulary: %d candidates, %d scored, %d replaced, %lld joint columns, %.1f ms (replay %.1f ms)",
             static_cast<int>(cands.size()), scored, replaced, static_cast<long long>(columns),
             static_cast<double>(now_us() - t_start) / 1000.0, replay_ms);
  return TRANSCRIBE_OK;
}

DecodeTrace* stream_trace(const Decoder& dec, const Vocabulary& v, DecodeTrace& trace,
                          const std::vector<TokenRecord>& records) {
  if (!v.active()) return nullptr;
  // A long stream keeps only the last stretch of its trace, so the trace does not grow without bound.
  constexpr int64_t kKeepAbove = 6000, kKeep = 3000;
  const int64_t jh = std::max<int64_t>(dec.joint.joint_h, 1);
  const int64_t n = static_cast<int64_t>(trace.enc_proj.size()) / jh;
  if (n > kKeepAbove) {
    const int64_t drop = n - kKeep;
    trace.enc_proj.erase(trace.enc_proj.begin(), trace.enc_proj.begin() + static_cast<std::ptrdiff_t>(drop * jh));
    trace.first_frame += drop;
    size_t front = 0;
    while (front + 1 < trace.checkpoints.size()) {
      const int32_t ti = trace.checkpoints[front + 1].token_index;
      if (ti < 0 || static_cast<size_t>(ti) >= records.size() ||
          records[static_cast<size_t>(ti)].frame >= trace.first_frame) {
        break;
      }
      ++front;
    }
    trace.checkpoints.erase(trace.checkpoints.begin(), trace.checkpoints.begin() + static_cast<std::ptrdiff_t>(front));
  }
  return &trace;
}

transcribe_status stream_rescore_final(const Decoder& dec, const Tokenizer& tok, const Vocabulary& v,
                                       DecodeTrace& trace, int32_t n_threads, std::vector<TokenRecord>& records,
                                       bool& changed) {
  changed = false;
  if (!v.active() || trace.enc_proj.empty()) return TRANSCRIBE_OK;
  std::vector<int32_t> before;
  for (const TokenRecord& r : records) before.push_back(r.token);
  const transcribe_status st = vocab_rescore(dec, tok, v, trace, n_threads, records);
  if (st != TRANSCRIBE_OK) return st;
  changed = records.size() != before.size();
  for (size_t i = 0; !changed && i < records.size(); ++i) changed = records[i].token != before[i];
  trace = DecodeTrace{};
  return TRANSCRIBE_OK;
}

transcribe_status stream_vocab_begin(Session* s, const Model* m, const transcribe_run_params* params) {
  s->stream_vocab = std::make_shared<StreamVocab>();
  if (m->decoder.head_kind == kHeadCtc) return TRANSCRIBE_OK;
  return vocab_build(m->tok, params, s->stream_vocab->vocab);
}

DecodeTrace* stream_vocab_trace(Session* s, const Model* m) {
  if (!s->stream_vocab) return nullptr;
  return stream_trace(m->decoder, s->stream_vocab->vocab, s->stream_vocab->trace, s->records);
}

transcribe_status stream_vocab_finalize(Session* s, const Model* m, bool& changed) {
  changed = false;
  if (!s->stream_vocab) return TRANSCRIBE_OK;
  return stream_rescore_final(m->decoder, m->tok, s->stream_vocab->vocab, s->stream_vocab->trace, s->n_threads,
                              s->records, changed);
}

}  // namespace parakeet
}  // namespace transcribe
