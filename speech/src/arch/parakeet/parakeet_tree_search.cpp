// The vocabulary-biased search of RNN-T heads: the greedy path runs as the main path while a few alternative
// hypotheses follow the vocabulary's piece trie beside it; a hypothesis that has completed a term replaces
// the main path from its branch point once the words around the term have settled and it scores better.
// Predictor and joint evaluations are batched across hypotheses, and predictor results are shared through a
// cache keyed by a hash of the token prefix.
#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "core.h"
#include "parakeet_vocab.h"
#include "run_loops.h"

namespace transcribe {
namespace parakeet {

namespace {

constexpr double kMargin = 4.5;
constexpr double kFreeMargin = 5.0;
constexpr double kBlankAltFloor = -5.0;
constexpr double kFreeStartFloor = -8.0;
constexpr int32_t kMatchAge = 28;
constexpr size_t kWidth = 8;
constexpr size_t kMainStarts = 4;
constexpr int32_t kGrace = 2;
constexpr size_t kCacheCap = 512;
constexpr size_t kInitialSlots = 10;

using Output = std::shared_ptr<const std::vector<float>>;

struct Prediction {
  LstmState state;
  Output output;
};

struct EmissionNode {
  int32_t parent = -1;
  int32_t token = 0;
  float confidence = 0.0f;
  int32_t frame = 0;
  std::unique_ptr<PredictorCheckpoint> checkpoint;
};

// Fields a candidate hands to the hypothesis it becomes.
struct MatchFields {
  int32_t branch_count = 0;
  int32_t start_frame = 0;
  int32_t node = 0;
  int32_t matched = 0;
  int32_t term = -1;
  int32_t pieces = 0;
  int32_t end_frame = 0;
  int32_t after = 0;
  int32_t ws_after = 0;
  int32_t first_ws_after = -1;
  bool apos_after = false;
};

// Where a decoding path stands: the hash of its tokens, its last emission node and token, and the
// predictor state before and after that token.
struct PathFields {
  uint64_t hash = 0;
  int32_t last_node = -1;
  int32_t token_count = 0;
  int32_t last_token = -1;
  LstmState prev_state, cur_state;
};

struct Hyp : MatchFields, PathFields {
  double total = 0.0;
  double best = 0.0;
  int32_t grace = 0;
  Output output;

  bool complete() const { return term >= 0; }
  bool in_match() const { return node > 0; }
  bool free() const { return node == 0 && term < 0; }
};

// The path fields carry the parent's data when parent is -1.
struct Candidate : MatchFields, PathFields {
  int32_t parent = -1;
  int32_t token = 0;
  double total = 0.0;
  double best = 0.0;
  float confidence = 0.0f;
  int32_t target = 0;
};

struct MainPath : PathFields {
  double score = 0.0;
  Output output;
  int32_t last_emit_frame = -10;
  int32_t last_ws_frame = -10;
};

void hyp_merge(std::vector<Hyp>& list, Hyp h) {
  for (Hyp& e : list) {
    if (e.hash == h.hash && e.token_count == h.token_count && e.branch_count == h.branch_count && e.node == h.node &&
        e.term == h.term) {
      const double total = log_add(e.total, h.total);
      if (h.best > e.best) e = std::move(h);
      e.total = total;
      return;
    }
  }
  list.push_back(std::move(h));
}

// A graph over a batch of n hypotheses, with the context and the buffer it owns.
struct BatchGraph {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t n = 0;
  BatchGraph() = default;
  BatchGraph(const BatchGraph&) = delete;
  BatchGraph& operator=(const BatchGraph&) = delete;
  ~BatchGraph() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
  }
};

struct PredictorBatchGraph : BatchGraph, LstmStepTensors {
  ggml_tensor* y = nullptr;
};

struct JointBatchGraph : BatchGraph {
  ggml_tensor* g = nullptr;
  ggml_tensor* e = nullptr;
  ggml_tensor* logits = nullptr;
};

ggml_context* graph_ctx(size_t tensors) {
  ggml_init_params ip{};
  ip.mem_size = tensors * ggml_tensor_overhead() + ggml_graph_overhead();
  ip.no_alloc = true;
  return ggml_init(ip);
}

ggml_tensor* activation(ggml_context* ctx, ggml_tensor* x, const std::string& name) {
  if (name == "relu") return ggml_relu(ctx, x);
  if (name == "sigmoid") return ggml_sigmoid(ctx, x);
  return ggml_tanh(ctx, x);
}

bool predictor_graph_build(PredictorBatchGraph& g, const PredictorWeights& pw, const JointWeights& jw,
                           ggml_backend_t backend, int32_t n) {
  const size_t layers = pw.layers.size();
  g.n = n;
  g.ctx = graph_ctx(48 * layers + 16);
  if (g.ctx == nullptr) return false;
  if (!build_lstm_step(g.ctx, pw, n, g) || !joint_graph_weights(jw)) return false;
  g.y = ggml_add(g.ctx, ggml_mul_mat(g.ctx, jw.pred_w, g.h_out.back()), jw.pred_b);
  ggml_set_output(g.y);
  g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
  if (g.buffer == nullptr) return false;
  g.graph = ggml_new_graph(g.ctx);
  for (size_t l = 0; l < layers; ++l) {
    ggml_build_forward_expand(g.graph, g.h_out[l]);
    ggml_build_forward_expand(g.graph, g.c_out[l]);
  }
  ggml_build_forward_expand(g.graph, g.y);
  return true;
}

bool joint_batch_graph_build(JointBatchGraph& g, const JointWeights& jw, ggml_backend_t backend, int32_t n) {
  g.n = n;
  if (!joint_graph_weights(jw)) return false;
  g.ctx = graph_ctx(16);
  if (g.ctx == nullptr) return false;
  g.g = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, jw.joint_h, n);
  g.e = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, jw.joint_h);
  ggml_set_input(g.g);
  ggml_set_input(g.e);
  ggml_tensor* a = activation(g.ctx, ggml_add(g.ctx, g.g, g.e), jw.activation);
  g.logits = ggml_add(g.ctx, ggml_mul_mat(g.ctx, jw.out_w, a), jw.out_b);
  ggml_set_output(g.logits);
  g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
  if (g.buffer == nullptr) return false;
  g.graph = ggml_new_graph(g.ctx);
  ggml_build_forward_expand(g.graph, g.logits);
  return true;
}

class TreeSearch {
 public:
  TreeSearch(const Decoder& dec, const Tokenizer& tok, const Vocabulary& v, PredictorStepGraph& pg,
             const std::vector<float>& proj, float w0, float w1, bool with_trace)
      : dec_(dec), tok_(tok), v_(v), pg_(pg), proj_(proj), with_trace_(with_trace) {
    pgraphs_.resize(kInitialSlots);
    jgraphs_.resize(kInitialSlots);
    const float w1p = w1 > 0.0f ? w1 : w0;
    bonus_ = std::max(w0, w1p);
    full_ = w1p;
    weak_ = w0;
    v_count_ = dec.pred.vocab;
    blank_ = dec.blank_id;
    m_ = dec.max_symbols <= 0 ? 10 : dec.max_symbols;
    root_potential_ = v.trie[0].height * bonus_;
  }

  transcribe_status run(int32_t t_enc, std::vector<TokenRecord>& out, DecodeTrace* trace, int64_t t_start);

 private:
  bool predict_batch(const std::vector<std::pair<int32_t, const LstmState*>>& pairs, std::vector<Prediction>& res);
  bool joint_batch(const std::vector<const float*>& outputs, int32_t t, std::vector<float>& logits);
  bool advance(std::vector<Candidate>& cands, const std::vector<Hyp>* src, std::vector<std::vector<Hyp>>& beams,
               int32_t target, int32_t t);
  bool cached_step(int32_t token, const LstmState& state, uint64_t key, Prediction& out);
  void cache_make_room(size_t k) {
    if (cache_.size() + k > kCacheCap) cache_.clear();
  }
  double lp(const float* r, double z, int32_t x) const { return static_cast<double>(r[x]) - z; }
  double tree_bonus(const Hyp& h) const {
    if (h.complete()) return h.pieces * bonus_;
    if (h.in_match()) return (v_.trie[static_cast<size_t>(h.node)].height + h.matched) * bonus_;
    return root_potential_;
  }
  double cand_potential(const Candidate& c) const {
    if (c.term >= 0) return c.pieces * bonus_;
    return (v_.trie[static_cast<size_t>(c.node)].height + c.matched) * bonus_;
  }
  // Cuts `hyps` to the kWidth whose score with the bonus still in reach is highest.
  void keep_most_promising(std::vector<Hyp>& hyps) const {
    if (hyps.size() <= kWidth) return;
    std::sort(hyps.begin(), hyps.end(),
              [&](const Hyp& a, const Hyp& b) { return a.total + tree_bonus(a) > b.total + tree_bonus(b); });
    hyps.resize(kWidth);
  }
  void accept_terms(int32_t t, int32_t t_enc);
  float confidence(const float* r) { return token_confidence(r, v_count_, scratch_); }
  MainPathView main_view() const { return {main_.last_token, main_.last_emit_frame, main_.last_ws_frame}; }
  void sweep_checkpoints();

  const Decoder& dec_;
  const Tokenizer& tok_;
  const Vocabulary& v_;
  PredictorStepGraph& pg_;
  const std::vector<float>& proj_;
  bool with_trace_;
  double bonus_ = 0.0, full_ = 0.0, weak_ = 0.0, root_potential_ = 0.0;
  int32_t v_count_ = 0, blank_ = 0, m_ = 10;
  int32_t apostrophe_ = -1;
  std::vector<std::unique_ptr<PredictorBatchGraph>> pgraphs_;
  std::vector<std::unique_ptr<JointBatchGraph>> jgraphs_;
  std::unordered_map<uint64_t, Prediction> cache_;
  std::vector<EmissionNode> nodes_;
  std::vector<Hyp> carry_;
  MainPath main_;
  std::vector<float> scratch_, staging_;
  int64_t pred_evals_ = 0, pred_us_ = 0, joint_evals_ = 0, joint_us_ = 0, hits_ = 0, replaced_ = 0;

 public:
  void set_apostrophe(int32_t a) { apostrophe_ = a; }
  int64_t hits() const { return hits_; }
};

bool TreeSearch::predict_batch(const std::vector<std::pair<int32_t, const LstmState*>>& pairs,
                               std::vector<Prediction>& res) {
  const int32_t n = static_cast<int32_t>(pairs.size());
  if (pgraphs_.size() < static_cast<size_t>(n) + 1) pgraphs_.resize(static_cast<size_t>(n) + 1);
  auto& slot = pgraphs_[static_cast<size_t>(n)];
  if (!slot) {
    slot = std::make_unique<PredictorBatchGraph>();
    if (!predictor_graph_build(*slot, dec_.pred, dec_.joint, pg_.backend, n)) {
      slot.reset();
      return false;
    }
  }
  PredictorBatchGraph& g = *slot;
  const int64_t t0 = now_us();
  const size_t h = static_cast<size_t>(dec_.pred.hidden);
  const size_t layers = dec_.pred.layers.size();
  staging_.assign(h * static_cast<size_t>(n), 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t tok = pairs[static_cast<size_t>(i)].first;
    if (tok >= 0 && tok < dec_.pred.vocab) {
      std::copy_n(dec_.pred.embedding.data() + static_cast<size_t>(tok) * h, h,
                  staging_.data() + static_cast<size_t>(i) * h);
    }
  }
  ggml_backend_tensor_set(g.x, staging_.data(), 0, staging_.size() * sizeof(float));
  for (size_t l = 0; l < layers; ++l) {
    for (int32_t i = 0; i < n; ++i) {
      const LstmState& s = *pairs[static_cast<size_t>(i)].second;
      const size_t off = static_cast<size_t>(i) * h * sizeof(float);
      ggml_backend_tensor_set(g.h_in[l], s.h[l].data(), off, h * sizeof(float));
      ggml_backend_tensor_set(g.c_in[l], s.c[l].data(), off, h * sizeof(float));
    }
  }
  if (ggml_backend_graph_compute(pg_.backend, g.graph) != GGML_STATUS_SUCCESS) return false;
  const size_t jh = static_cast<size_t>(dec_.joint.joint_h);
  res.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    Prediction& p = res[static_cast<size_t>(i)];
    lstm_state_init(p.state, static_cast<int32_t>(layers), dec_.pred.hidden);
    const size_t off = static_cast<size_t>(i) * h * sizeof(float);
    for (size_t l = 0; l < layers; ++l) {
      ggml_backend_tensor_get(g.h_out[l], p.state.h[l].data(), off, h * sizeof(float));
      ggml_backend_tensor_get(g.c_out[l], p.state.c[l].data(), off, h * sizeof(float));
    }
    auto y = std::make_shared<std::vector<float>>(jh);
    ggml_backend_tensor_get(g.y, y->data(), static_cast<size_t>(i) * jh * sizeof(float), jh * sizeof(float));
    p.output = std::move(y);
  }
  pred_us_ += now_us() - t0;
  pred_evals_ += 1;
  return true;
}

bool TreeSearch::joint_batch(const std::vector<const float*>& outputs, int32_t t, std::vector<float>& logits) {
  const int32_t n = static_cast<int32_t>(outputs.size());
  if (jgraphs_.size() < static_cast<size_t>(n) + 1) jgraphs_.resize(static_cast<size_t>(n) + 1);
  auto& slot = jgraphs_[static_cast<size_t>(n)];
  if (!slot) {
    slot = std::make_unique<JointBatchGraph>();
    if (!joint_batch_graph_build(*slot, dec_.joint, pg_.backend, n)) {
      slot.reset();
      return false;
    }
  }
  JointBatchGraph& g = *slot;
  const int64_t t0 = now_us();
  const size_t jh = static_cast<size_t>(dec_.joint.joint_h);
  for (int32_t i = 0; i < n; ++i) {
    ggml_backend_tensor_set(g.g, outputs[static_cast<size_t>(i)], static_cast<size_t>(i) * jh * sizeof(float),
                            jh * sizeof(float));
  }
  ggml_backend_tensor_set(g.e, proj_.data() + static_cast<size_t>(t) * jh, 0, jh * sizeof(float));
  if (ggml_backend_graph_compute(pg_.backend, g.graph) != GGML_STATUS_SUCCESS) return false;
  const size_t jn = static_cast<size_t>(dec_.joint.joint_n);
  logits.resize(static_cast<size_t>(n) * jn);
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  joint_us_ += now_us() - t0;
  joint_evals_ += 1;
  return true;
}

bool TreeSearch::advance(std::vector<Candidate>& cands, const std::vector<Hyp>* src,
                         std::vector<std::vector<Hyp>>& beams, int32_t target, int32_t t) {
  if (cands.empty()) return true;
  cache_make_room(cands.size());
  std::vector<uint64_t> keys(cands.size());
  std::vector<int32_t> place(cands.size(), -1);
  std::vector<std::pair<int32_t, const LstmState*>> batch;
  for (size_t i = 0; i < cands.size(); ++i) {
    const Candidate& c = cands[i];
    const Hyp* p = c.parent >= 0 ? &(*src)[static_cast<size_t>(c.parent)] : nullptr;
    keys[i] = prefix_hash(p != nullptr ? p->hash : c.hash, c.token);
    if (cache_.count(keys[i]) != 0) {
      ++hits_;
    } else {
      place[i] = static_cast<int32_t>(batch.size());
      batch.emplace_back(c.token, p != nullptr ? &p->cur_state : &c.cur_state);
    }
  }
  std::vector<Prediction> results;
  if (!batch.empty()) {
    if (!predict_batch(batch, results)) return false;
    for (size_t i = 0; i < cands.size(); ++i) {
      if (place[i] >= 0) cache_[keys[i]] = results[static_cast<size_t>(place[i])];
    }
  }
  for (size_t i = 0; i < cands.size(); ++i) {
    Candidate& c = cands[i];
    const Hyp* p = c.parent >= 0 ? &(*src)[static_cast<size_t>(c.parent)] : nullptr;
    const int32_t p_last_node = p != nullptr ? p->last_node : c.last_node;
    const int32_t p_count = p != nullptr ? p->token_count : c.token_count;
    const int32_t p_last_token = p != nullptr ? p->last_token : c.last_token;
    const LstmState& p_prev = p != nullptr ? p->prev_state : c.prev_state;
    const LstmState& p_cur = p != nullptr ? p->cur_state : c.cur_state;
    EmissionNode node;
    node.parent = p_last_node;
    node.token = c.token;
    node.confidence = c.confidence;
    node.frame = t;
    if (with_trace_ && p_count % 8 == 0) {
      node.checkpoint = std::make_unique<PredictorCheckpoint>(PredictorCheckpoint{p_count, p_last_token, p_prev});
    }
    nodes_.push_back(std::move(node));
    auto it = cache_.find(keys[i]);
    const Prediction& pred = it != cache_.end() ? it->second : results[static_cast<size_t>(place[i])];
    Hyp h;
    static_cast<MatchFields&>(h) = static_cast<const MatchFields&>(c);
    h.total = c.total;
    h.best = c.best;
    h.hash = keys[i];
    h.last_node = static_cast<int32_t>(nodes_.size()) - 1;
    h.token_count = p_count + 1;
    h.last_token = c.token;
    h.grace = 0;
    h.prev_state = p_cur;
    h.cur_state = pred.state;
    h.output = pred.output;
    hyp_merge(beams[static_cast<size_t>(target >= 0 ? target : c.target)], std::move(h));
  }
  return true;
}

TermHypView view_of(const Hyp& h) {
  TermHypView v;
  v.term = h.term;
  v.pieces = h.pieces;
  v.branch_count = h.branch_count;
  v.start_frame = h.start_frame;
  v.end_frame = h.end_frame;
  v.ws_after = h.ws_after;
  v.first_ws_after = h.first_ws_after;
  v.last_token = h.last_token;
  v.apos_after = h.apos_after;
  v.total = h.total;
  v.best = h.best;
  return v;
}

void TreeSearch::accept_terms(int32_t t, int32_t t_enc) {
  const Hyp* best = nullptr;
  double s_best = main_.score;
  std::vector<bool> ready(carry_.size(), false);
  // The main path's tokens, oldest first, read once for every judged hypothesis.
  std::vector<TokenRecord> main_tokens;
  bool main_read = false;
  for (size_t hi = 0; hi < carry_.size(); ++hi) {
    const Hyp& h = carry_[hi];
    if (!h.complete() || !tree_term_ready(view_of(h), main_view(), t, t_enc)) continue;
    ready[hi] = true;
    if (!main_read) {
      for (int32_t n = main_.last_node; n >= 0; n = nodes_[static_cast<size_t>(n)].parent) {
        const EmissionNode& e = nodes_[static_cast<size_t>(n)];
        main_tokens.push_back({e.token, e.confidence, e.frame, 1});
      }
      std::reverse(main_tokens.begin(), main_tokens.end());
      main_read = true;
    }
    double score = 0.0;
    if (!tree_term_score(tok_, v_, view_of(h), main_tokens, apostrophe_, full_, weak_, score)) continue;
    if (score > s_best) {
      best = &h;
      s_best = score;
    }
  }
  if (best != nullptr) {
    const Hyp& h = *best;
    log_printf(kLogDebug, "parakeet tree: \"%s\" beat greedy at frame %d (score %.2f > %.2f)",
               v_.terms[static_cast<size_t>(h.term)].text.c_str(), t, s_best, main_.score);
    if (h.last_node >= 0)
      main_.last_emit_frame = std::max(main_.last_emit_frame, nodes_[static_cast<size_t>(h.last_node)].frame);
    main_.last_ws_frame = std::max(main_.last_ws_frame, h.first_ws_after >= 0 ? h.first_ws_after : h.start_frame);
    Hyp taken = h;
    main_.score = taken.best;
    static_cast<PathFields&>(main_) = std::move(static_cast<PathFields&>(taken));
    main_.output = std::move(taken.output);
    carry_.clear();
    ++replaced_;
    return;
  }
  std::vector<Hyp> kept;
  for (size_t hi = 0; hi < carry_.size(); ++hi) {
    Hyp& h = carry_[hi];
    if (!h.complete()) {
      if (t - h.start_frame > kMatchAge || h.total + tree_bonus(h) < main_.score - kMargin) continue;
    } else if (ready[hi] || h.total + h.pieces * bonus_ < main_.score - kMargin) {
      continue;
    }
    kept.push_back(std::move(h));
  }
  keep_most_promising(kept);
  carry_ = std::move(kept);
}

void TreeSearch::sweep_checkpoints() {
  std::vector<bool> live(nodes_.size(), false);
  auto mark = [&](int32_t n) {
    for (; n >= 0 && !live[static_cast<size_t>(n)]; n = nodes_[static_cast<size_t>(n)].parent)
      live[static_cast<size_t>(n)] = true;
  };
  mark(main_.last_node);
  for (const Hyp& h : carry_) mark(h.last_node);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!live[i]) nodes_[i].checkpoint.reset();
  }
}

transcribe_status TreeSearch::run(int32_t t_enc, std::vector<TokenRecord>& out, DecodeTrace* trace, int64_t t_start) {
  const int32_t layers = static_cast<int32_t>(dec_.pred.layers.size());
  const int32_t hidden = dec_.pred.hidden;
  const size_t jn = static_cast<size_t>(dec_.joint.joint_n);
  LstmState zero;
  lstm_state_init(zero, layers, hidden);
  {
    std::vector<Prediction> first;
    if (!predict_batch({{-1, &zero}}, first)) return TRANSCRIBE_ERR_BACKEND;
    main_.prev_state = zero;
    main_.cur_state = std::move(first[0].state);
    main_.output = std::move(first[0].output);
  }
  std::vector<std::vector<Hyp>> beams(static_cast<size_t>(m_) + 1);
  std::vector<Candidate> starts;
  std::vector<float> logits, rows;
  const TrieNode& root = v_.trie[0];
  for (int32_t t = 0; t < t_enc; ++t) {
    for (auto& b : beams) b.clear();
    beams[0] = std::move(carry_);
    carry_.clear();
    starts.clear();

    // The main path.
    for (int32_t k = 0; k <= m_;) {
      if (!joint_batch({main_.output->data()}, t, logits)) return TRANSCRIBE_ERR_BACKEND;
      const float* r = logits.data();
      const double z = log_sum_exp_f32(r, v_count_).lse;
      const int32_t a = argmax_f32(r, v_count_);
      const uint8_t c = v_.class_of(a);
      float conf = 0.0f;
      bool have_conf = false;
      auto row_conf = [&]() {
        if (!have_conf) {
          conf = confidence(r);
          have_conf = true;
        }
        return conf;
      };
      if (k < m_ && !(a != blank_ && c == kClassWordPiece)) {
        const bool after_blank = a == blank_;
        const float gap = after_blank ? 5.5f : 8.0f;
        const double floor = after_blank ? -5.5 : -8.0;
        for (const TrieEdge& e : root.edges) {
          const int32_t x = e.piece;
          if (x == blank_ || x >= v_count_) continue;
          if (r[x] < r[a] - gap) continue;
          const double lpx = lp(r, z, x);
          const TrieNode& child = v_.trie[static_cast<size_t>(e.child)];
          if (lpx < floor || lpx + (child.height + 1) * bonus_ < -kMargin) continue;
          Candidate s;
          s.parent = -1;
          s.token = x;
          s.total = s.best = main_.score + lpx;
          static_cast<PathFields&>(s) = static_cast<const PathFields&>(main_);
          s.branch_count = main_.token_count;
          s.start_frame = t;
          s.end_frame = t;
          s.target = k + 1;
          s.confidence = row_conf();
          if (child.terminal) {
            Candidate done = s;
            done.node = 0;
            done.matched = 0;
            done.term = child.term;
            done.pieces = 1;
            starts.push_back(std::move(done));
          }
          if (!child.edges.empty()) {
            s.node = e.child;
            s.matched = 1;
            s.term = -1;
            starts.push_back(std::move(s));
          }
        }
        if (a != blank_ && c == kClassWordStart && lp(r, z, blank_) >= kBlankAltFloor) {
          Hyp h;
          h.total = h.best = main_.score + lp(r, z, blank_);
          static_cast<PathFields&>(h) = static_cast<const PathFields&>(main_);
          h.output = main_.output;
          h.branch_count = main_.token_count;
          h.start_frame = t;
          h.grace = kGrace;
          hyp_merge(carry_, std::move(h));
        }
      }
      if (a == blank_ || k == m_) {
        main_.score += lp(r, z, blank_);
        break;
      }
      main_.score += lp(r, z, a);
      EmissionNode node;
      node.parent = main_.last_node;
      node.token = a;
      node.confidence = row_conf();
      node.frame = t;
      if (trace != nullptr && main_.token_count % 8 == 0) {
        node.checkpoint = std::make_unique<PredictorCheckpoint>(
            PredictorCheckpoint{main_.token_count, main_.last_token, main_.prev_state});
      }
      nodes_.push_back(std::move(node));
      const uint64_t key = prefix_hash(main_.hash, a);
      cache_make_room(1);
      auto it = cache_.find(key);
      if (it != cache_.end()) {
        ++hits_;
      } else {
        std::vector<Prediction> p;
        if (!predict_batch({{a, &main_.cur_state}}, p)) return TRANSCRIBE_ERR_BACKEND;
        it = cache_.insert_or_assign(key, std::move(p[0])).first;
      }
      main_.hash = key;
      main_.last_node = static_cast<int32_t>(nodes_.size()) - 1;
      main_.token_count += 1;
      main_.last_token = a;
      main_.prev_state = std::move(main_.cur_state);
      main_.cur_state = it->second.state;
      main_.output = it->second.output;
      main_.last_emit_frame = t;
      if (c == kClassWordStart) main_.last_ws_frame = t;
      k += 1;
    }

    // Terms started from the main path.
    {
      std::vector<Candidate> kept;
      for (Candidate& s : starts) {
        if (s.total + cand_potential(s) >= main_.score - kMargin) kept.push_back(std::move(s));
      }
      if (kept.size() > kMainStarts) {
        std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.total > b.total; });
        kept.resize(kMainStarts);
      }
      if (!advance(kept, nullptr, beams, -1, t)) return TRANSCRIBE_ERR_BACKEND;
    }

    // The beams.
    for (int32_t k = 0; k <= m_; ++k) {
      std::vector<Hyp>& beam = beams[static_cast<size_t>(k)];
      {
        std::vector<Hyp> kept;
        for (Hyp& h : beam) {
          if (t - h.start_frame > kMatchAge || h.total + tree_bonus(h) < main_.score - kMargin) continue;
          kept.push_back(std::move(h));
        }
        keep_most_promising(kept);
        beam = std::move(kept);
      }
      if (beam.empty()) continue;
      std::vector<const float*> outs;
      for (const Hyp& h : beam) outs.push_back(h.output->data());
      if (!joint_batch(outs, t, rows)) return TRANSCRIBE_ERR_BACKEND;
      std::vector<Candidate> expand;
      for (size_t i = 0; i < beam.size(); ++i) {
        const Hyp& h = beam[i];
        const float* r = rows.data() + i * jn;
        const double z = log_sum_exp_f32(r, v_count_).lse;
        const double lpb = lp(r, z, blank_);
        if (h.free()) {
          if (h.grace >= kGrace && h.total + lpb >= main_.score - kFreeMargin) {
            Hyp copy = h;
            copy.total += lpb;
            copy.best += lpb;
            copy.grace -= 1;
            hyp_merge(carry_, std::move(copy));
          }
        } else if (h.total + lpb + tree_bonus(h) >= main_.score - kMargin) {
          Hyp copy = h;
          copy.total += lpb;
          copy.best += lpb;
          hyp_merge(carry_, std::move(copy));
        }
        if (k == m_) continue;
        float conf = 0.0f;
        bool have_conf = false;
        auto make = [&](int32_t x, double lpx) {
          Candidate c;
          c.parent = static_cast<int32_t>(i);
          c.token = x;
          c.total = h.total + lpx;
          c.best = h.best + lpx;
          c.branch_count = h.branch_count;
          c.start_frame = h.start_frame;
          if (!have_conf) {
            conf = confidence(r);
            have_conf = true;
          }
          c.confidence = conf;
          return c;
        };
        if (h.free()) {
          for (const TrieEdge& e : root.edges) {
            const int32_t x = e.piece;
            if (x == blank_ || x >= v_count_) continue;
            const double lpx = lp(r, z, x);
            const TrieNode& child = v_.trie[static_cast<size_t>(e.child)];
            if (lpx < kFreeStartFloor || h.total + lpx + (child.height + 1) * bonus_ < main_.score - kMargin) continue;
            if (child.terminal) {
              Candidate c = make(x, lpx);
              c.term = child.term;
              c.pieces = 1;
              c.end_frame = t;
              expand.push_back(std::move(c));
            }
            if (!child.edges.empty()) {
              Candidate c = make(x, lpx);
              c.node = e.child;
              c.matched = 1;
              c.end_frame = t;
              expand.push_back(std::move(c));
            }
          }
        } else if (h.in_match()) {
          for (const TrieEdge& e : v_.trie[static_cast<size_t>(h.node)].edges) {
            const int32_t x = e.piece;
            if (x == blank_ || x >= v_count_) continue;
            const double lpx = lp(r, z, x);
            const TrieNode& child = v_.trie[static_cast<size_t>(e.child)];
            if (child.terminal && h.total + lpx + (h.matched + 1) * bonus_ >= main_.score - kMargin) {
              Candidate c = make(x, lpx);
              c.term = child.term;
              c.pieces = h.matched + 1;
              c.end_frame = t;
              expand.push_back(std::move(c));
            }
            if (!child.edges.empty() &&
                h.total + lpx + (h.matched + 1 + child.height) * bonus_ >= main_.score - kMargin) {
              Candidate c = make(x, lpx);
              c.node = e.child;
              c.matched = h.matched + 1;
              expand.push_back(std::move(c));
            }
          }
        } else {
          const int32_t a = argmax_f32(r, v_count_);
          if (a == blank_) continue;
          const uint8_t ca = v_.class_of(a);
          if (h.after == 0 && ca == kClassWordPiece) continue;
          const double lpa = lp(r, z, a);
          if (h.total + lpa + h.pieces * bonus_ < main_.score - kMargin) continue;
          Candidate c = make(a, lpa);
          c.term = h.term;
          c.pieces = h.pieces;
          c.end_frame = h.end_frame;
          c.after = h.after + 1;
          c.ws_after = h.ws_after + (ca == kClassWordStart ? 1 : 0);
          c.first_ws_after = (h.first_ws_after < 0 && ca == kClassWordStart) ? t : h.first_ws_after;
          c.apos_after = h.apos_after || (h.after == 0 && a == apostrophe_);
          expand.push_back(std::move(c));
        }
      }
      if (expand.size() > kWidth) {
        std::sort(expand.begin(), expand.end(), [&](const Candidate& a, const Candidate& b) {
          return a.total + cand_potential(a) > b.total + cand_potential(b);
        });
        expand.resize(kWidth);
      }
      if (!expand.empty() && !advance(expand, &beam, beams, k + 1, t)) return TRANSCRIBE_ERR_BACKEND;
    }

    accept_terms(t, t_enc);
    if (trace != nullptr && t % 64 == 63) sweep_checkpoints();
  }

  std::vector<int32_t> chain;
  for (int32_t n = main_.last_node; n >= 0; n = nodes_[static_cast<size_t>(n)].parent) chain.push_back(n);
  std::reverse(chain.begin(), chain.end());
  const int32_t base = static_cast<int32_t>(out.size());
  for (int32_t n : chain) {
    EmissionNode& e = nodes_[static_cast<size_t>(n)];
    if (trace != nullptr && e.checkpoint) {
      PredictorCheckpoint cp = std::move(*e.checkpoint);
      cp.token_index += base;
      trace->checkpoints.push_back(std::move(cp));
    }
    out.push_back({e.token, e.confidence, e.frame, 1});
  }
  log_printf(kLogDebug,
             "decoder (rnnt tree): %d tokens, T_enc=%d  %d joint (%.1f ms)  %d pred (%.1f ms)  %d cached  %d replaced  "
             "%zu nodes  total=%.1f ms",
             static_cast<int>(chain.size()), t_enc, static_cast<int>(joint_evals_),
             static_cast<double>(joint_us_) / 1000.0, static_cast<int>(pred_evals_),
             static_cast<double>(pred_us_) / 1000.0, static_cast<int>(hits_), static_cast<int>(replaced_),
             nodes_.size(), static_cast<double>(now_us() - t_start) / 1000.0);
  return TRANSCRIBE_OK;
}

}  // namespace

uint64_t prefix_hash(uint64_t p, int32_t token) {
  uint64_t y = p + static_cast<uint64_t>(static_cast<int64_t>(token) + 2) * 0x9E3779B97F4A7C15ULL;
  y ^= y >> 30;
  y *= 0xBF58476D1CE4E5B9ULL;
  y ^= y >> 27;
  y *= 0x94D049BB133111EBULL;
  y ^= y >> 31;
  return y;
}

bool tree_term_ready(const TermHypView& h, const MainPathView& main, int32_t t, int32_t t_enc) {
  if (t == t_enc - 1) return true;
  if (h.ws_after >= 1 && h.last_token == main.last_token && main.last_ws_frame > h.start_frame) return true;
  if (h.ws_after == 0 && t - h.end_frame >= 3 && t - main.last_emit_frame >= 2) return true;
  return t - h.end_frame >= 6;
}

bool tree_term_score(const Tokenizer& tok, const Vocabulary& v, const TermHypView& h,
                     const std::vector<TokenRecord>& main_tokens, int32_t apostrophe, double full, double weak,
                     double& score) {
  // The main path's tokens over the same stretch: everything after the hypothesis branched off.
  std::vector<TokenRecord> tail;
  if (static_cast<int32_t>(main_tokens.size()) > h.branch_count) {
    tail.assign(main_tokens.begin() + h.branch_count, main_tokens.end());
  }
  if (!tail.empty() && h.branch_count > 0 && v.class_of(tail.front().token) == kClassWordPiece) return false;
  std::vector<VocabWord> words = vocab_split_words(tok, tail);
  auto first_frame = [&](const VocabWord& w) { return tail[static_cast<size_t>(w.first_token)].frame; };
  // Drop the words the main path wrote after the term.
  if (h.ws_after >= 1) {
    for (int32_t k = 0; k < h.ws_after && !words.empty(); ++k) {
      const int32_t f = first_frame(words.back());
      if (f < h.first_ws_after - 1 || f <= h.start_frame) break;
      words.pop_back();
    }
  } else {
    while (!words.empty()) {
      const int32_t f = first_frame(words.back());
      if (f <= h.end_frame + 1 || f <= h.start_frame) break;
      words.pop_back();
    }
  }
  // A possessive the main path heard and the hypothesis did not.
  if (!words.empty() && apostrophe >= 0 && !h.apos_after) {
    const VocabWord& w = words.back();
    for (int32_t i = w.end_token; i < w.next_token; ++i) {
      if (tail[static_cast<size_t>(i)].token == apostrophe) return false;
    }
  }
  const int32_t c = vocab_check_span(words, v, h.term);
  if (c < 0) return false;
  score = c == 0 ? h.best + h.pieces * weak : h.total + h.pieces * full;
  return true;
}

transcribe_status decode_tree(const Decoder& dec, const Tokenizer& tok, const float* enc, int32_t t, int32_t d,
                              int32_t n_threads, float w0, float w1, const Vocabulary& v, std::vector<TokenRecord>& out,
                              DecodeTrace* trace) {
  if (enc == nullptr || t <= 0 || d <= 0 || d != dec.joint.d_enc || dec.head_kind != kHeadRnnt) {
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  if (!(v.boost > 0.0f) || v.terms.empty() || v.trie.size() <= 1) {
    return decode_rnnt(dec, enc, t, d, n_threads, out, trace);
  }
  const int64_t t_start = now_us();
  const int32_t threads = n_threads >= 1 ? n_threads : std::min(kDefaultMaxBackendThreads, resolve_thread_count(0));
  int32_t apostrophe = -1;
  for (size_t id = 0; id < tok.tokens.size(); ++id) {
    const int32_t i = static_cast<int32_t>(id);
    if (tokenizer_decode(tok, &i, 1) == "'") {
      apostrophe = i;
      break;
    }
  }
  PredictorStepGraph pg;
  if (!decoder_init_threads(pg, dec.pred, decoder_step_threads(threads))) {
    log_printf(kLogError, "parakeet decoder (tree): ggml decode graph build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  std::vector<float> proj;
  if (!enc_project_threads(dec.joint, enc, t, d, threads, proj)) {
    log_printf(kLogError, "parakeet decoder (tree): enc_proj graph failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  std::vector<TokenRecord> result = out;
  transcribe_status st = TRANSCRIBE_OK;
  {
    TreeSearch search(dec, tok, v, pg, proj, w0, w1, trace != nullptr);
    search.set_apostrophe(apostrophe);
    DecodeTrace local;
    st = search.run(t, result, trace != nullptr ? &local : nullptr, t_start);
    if (st == TRANSCRIBE_OK && trace != nullptr) {
      trace->checkpoints.insert(trace->checkpoints.end(), std::make_move_iterator(local.checkpoints.begin()),
                                std::make_move_iterator(local.checkpoints.end()));
      trace->enc_proj = std::move(proj);
      trace->first_frame = 0;
    }
  }
  if (st == TRANSCRIBE_OK) out = std::move(result);
  return st;
}

}  // namespace parakeet
}  // namespace transcribe
