// The parakeet family record: loading, sessions, the offline single pass, long-form runs and results.
#include "parakeet.h"
#include "parakeet_vocab.h"

#include "arch/sortformer/sortformer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "core.h"
#include "names/sortformer_names.h"
#include "dump.h"
#include "gguf_keys.h"
#include "run_loops.h"

namespace transcribe {

namespace parakeet {

namespace {

// The diarizer's fold serves here too: the same blocks, the same formula.
transcribe_status fold_conv_batch_norm(Model& m) {
  ggml_backend_t target =
      m.weights.backends.backends.empty() ? m.weights.backends.primary : m.weights.backends.backends.back();
  return sortformer::sortformer_fold_conv_bn(m.w.blocks, m.hp.d_model, target, &m.folded_ctx, &m.folded_buffer);
}

// A diarizer inside the file: its keys and tensors are read under the file's prefix.
transcribe_status bind_embedded_diarizer(const LoadContext& lc, Model& m) {
  uint8_t embedded = 0;
  if (transcribe_status st = gguf_optional_bool(lc.gguf, Key::ParakeetDiarizerEmbedded, kFamily, 0, embedded);
      st != TRANSCRIBE_OK)
    return st;
  if (!embedded) return TRANSCRIBE_OK;
  std::string prefix;
  if (transcribe_status st = gguf_optional_string(lc.gguf, Key::ParakeetDiarizerTensorPrefix, kFamily,
                                                  sortformer_names::kEmbeddedPrefix, prefix);
      st != TRANSCRIBE_OK) {
    return st;
  }
  m.diarizer = std::make_unique<sortformer::DiarizerParams>();
  return sortformer::sortformer_prepare_embedded(lc.gguf, m.weights.ctx, prefix.c_str(), *m.diarizer);
}

transcribe_status finish_embedded_diarizer(Model& m) {
  if (m.diarizer == nullptr) return TRANSCRIBE_OK;
  ggml_backend_t target =
      m.weights.backends.backends.empty() ? m.weights.backends.primary : m.weights.backends.backends.back();
  if (transcribe_status st =
          sortformer::sortformer_finish_embedded(*m.diarizer, target, &m.diarizer_ctx, &m.diarizer_buffer);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const sortformer::SortformerHparams& d = m.diarizer->hp;
  MelFrontendConfig cfg = mel_frontend_framing(d.sample_rate, d.num_mels, d.n_fft, d.win_length, d.hop_length);
  cfg.pre_emphasis = d.pre_emphasis;
  cfg.normalize = d.normalize;
  cfg.pad_mode = "constant";
  if (transcribe_status st = mel_frontend_config_check(cfg, kFamily); st != TRANSCRIBE_OK) return st;
  mel_frontend_setup(m.diarizer_mel, cfg);
  m.diarizer_mel_built = true;
  m.features |= TRANSCRIBE_FEATURE_DIARIZATION;
  return TRANSCRIBE_OK;
}

transcribe_status load(LoadContext& lc, const transcribe_model_params& params, std::unique_ptr<Model>& out) {
  const int64_t t_start = now_us();
  if (lc.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  auto m = model_start_load<Model>(lc, kParakeetArch, kDefaultVariant);
  model_capability_defaults(m.get());
  m->caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  if (transcribe_status st = model_read_common(lc, *m, m->tok); st != TRANSCRIBE_OK) return st;
  Hparams& hp = m->hp;
  if (transcribe_status st = read_hparams(lc.gguf, hp); st != TRANSCRIBE_OK) return st;
  if (hp.vad_head) m->features |= 0x4;
  if ((hp.att_context_style == kStyleChunkedLimited && hp.att_context_left >= 0 && hp.att_context_right >= 0) ||
      (hp.att_context_style == kStyleChunkedLimitedWithRc && !hp.att_chunk_left_choices.empty() &&
       !hp.att_chunk_chunk_choices.empty() && !hp.att_chunk_right_choices.empty())) {
    m->caps.streaming = 1;
  }

  MelFrontendConfig cfg = mel_frontend_framing(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  cfg.pre_emphasis = hp.pre_emphasis;
  cfg.f_min = hp.f_min;
  cfg.f_max = hp.f_max;
  cfg.normalize = hp.normalize;
  cfg.pad_mode = "constant";
  cfg.window = "hann_symmetric";
  mel_frontend_setup(m->frontend, cfg);
  m->frontend_built = true;

  if (transcribe_status st = model_weights_load(lc, params, kFamily, *m, m->weights,
                                                [&] {
                                                  if (transcribe_status st = bind_tensors(m->weights.ctx, hp, m->w);
                                                      st != TRANSCRIBE_OK)
                                                    return st;
                                                  return bind_embedded_diarizer(lc, *m);
                                                });
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (hp.conv_norm_layer == 0) {
    if (transcribe_status st = fold_conv_batch_norm(*m); st != TRANSCRIBE_OK) return st;
  }
  if (transcribe_status st = finish_embedded_diarizer(*m); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = decoder_bind_weights(hp, m->w, m->decoder); st != TRANSCRIBE_OK) return st;
  if (hp.head_kind != kHeadCtc) m->features |= 0x80;  // vocabulary biasing
  m->load_us = now_us() - t_start;
  out = std::move(m);
  return TRANSCRIBE_OK;
}

}  // namespace

bool session_loaded(const transcribe_session* s) {
  if (s == nullptr || s->model == nullptr) return false;
  return static_cast<const Model*>(s->model)->weights.backends.primary != nullptr;
}

int32_t attention_type_code(int32_t kv_type) {
  if (kv_type == 1) return kKvCastNone;
  if (kv_type == 2) return kKvCastF16;
  return kKvCastAuto;
}

Model::Model() = default;

Model::~Model() {
  if (diarizer_buffer != nullptr) ggml_backend_buffer_free(diarizer_buffer);
  if (diarizer_ctx != nullptr) ggml_free(diarizer_ctx);
  mel_frontend_destroy(diarizer_mel);
  if (folded_buffer != nullptr) ggml_backend_buffer_free(folded_buffer);
  if (folded_ctx != nullptr) ggml_free(folded_ctx);
  mel_frontend_destroy(frontend);
}

// ---------------------------------------------------------------------------------------------------
// Results

bool is_hidden_token(const Tokenizer& t, int32_t id) {
  if (tokenizer_is_special(t, id)) return true;
  const std::string& p = tokenizer_token_text(t, id);
  if (p.size() < 7 || p.size() > 10 || p.front() != '<' || p.back() != '>') return false;
  const size_t dash = p.find('-');
  if (dash == std::string::npos) return false;
  const size_t lang = dash - 1;
  const size_t region = p.size() - 2 - dash;
  if (lang < 2 || lang > 3 || region < 2 || region > 4) return false;
  for (size_t i = 1; i < dash; ++i) {
    if (p[i] < 'a' || p[i] > 'z') return false;
  }
  for (size_t i = dash + 1; i + 1 < p.size(); ++i) {
    const char c = p[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

void normalize_spaces(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const size_t last = out.find_last_not_of(' ');
  text = out.substr(first, last - first + 1);
}

namespace {

void apply_granularity(transcribe_session* s, int32_t g) {
  if (g == TRANSCRIBE_TIMESTAMPS_NONE || g == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
    s->tokens.clear();
    s->words.clear();
    for (SegmentEntry& seg : s->segments) {
      if (g == TRANSCRIBE_TIMESTAMPS_NONE) seg.start_ms = seg.end_ms = 0;
      seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
    }
  } else if (g == TRANSCRIBE_TIMESTAMPS_WORD) {
    s->tokens.clear();
    for (WordEntry& w : s->words) w.first_token = w.n_tokens = 0;
    for (SegmentEntry& seg : s->segments) seg.first_token = seg.n_tokens = 0;
  }
}

int32_t resolve_granularity(const transcribe_model* m, const transcribe_run_params* p) {
  int32_t g = p != nullptr ? p->timestamps : TRANSCRIBE_TIMESTAMPS_AUTO;
  if (g == TRANSCRIBE_TIMESTAMPS_AUTO) g = m->caps.timestamps;
  return g;
}

}  // namespace

std::vector<WordEntry> group_words(const Tokenizer& tok, std::vector<TokenEntry>& tokens,
                                   const std::vector<int32_t>& ids) {
  std::vector<WordEntry> words;
  if (tokens.empty()) return words;
  int32_t open = -1;
  auto close = [&](int32_t end_index) {
    WordEntry w;
    w.start_ms = tokens[static_cast<size_t>(open)].start_ms;
    w.end_ms = tokens[static_cast<size_t>(end_index - 1)].end_ms;
    w.first_token = open;
    w.n_tokens = end_index - open;
    w.text = tokenizer_decode(tok, ids.data() + open, w.n_tokens);
    if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
    words.push_back(std::move(w));
  };
  for (int32_t i = 0; i < static_cast<int32_t>(tokens.size()); ++i) {
    const std::string& piece = tokenizer_token_text(tok, tokens[static_cast<size_t>(i)].id);
    const bool starts = i == 0 || (piece.size() >= 3 && static_cast<uint8_t>(piece[0]) == 0xE2 &&
                                   static_cast<uint8_t>(piece[1]) == 0x96 && static_cast<uint8_t>(piece[2]) == 0x81);
    if (starts) {
      if (open >= 0) close(i);
      open = i;
    }
    tokens[static_cast<size_t>(i)].word = static_cast<int32_t>(words.size());
  }
  close(static_cast<int32_t>(tokens.size()));
  return words;
}

transcribe_status build_result(Session* s, const Model* m, const transcribe_run_params* params) {
  const Hparams& hp = m->hp;
  const Tokenizer& tok = m->tok;
  const double f = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
  const bool keep_hidden = params != nullptr && params->keep_special_tokens != 0;
  std::vector<TokenEntry> tokens;
  std::vector<int32_t> ids;
  tokens.reserve(s->records.size());
  for (const TokenRecord& r : s->records) {
    if (!keep_hidden && is_hidden_token(tok, r.token)) continue;
    TokenEntry e;
    e.id = r.token;
    e.text = tokenizer_decode(tok, &r.token, 1);
    e.p = r.confidence;
    e.start_ms = std::llround(r.frame * f);
    e.end_ms = std::llround((static_cast<double>(r.frame) + r.duration) * f);
    tokens.push_back(std::move(e));
    ids.push_back(r.token);
  }
  if (tokens.empty()) return TRANSCRIBE_OK;
  std::vector<WordEntry> words = group_words(tok, tokens, ids);
  SegmentEntry seg;
  seg.start_ms = tokens.front().start_ms;
  seg.end_ms = tokens.back().end_ms;
  seg.n_words = static_cast<int32_t>(words.size());
  seg.n_tokens = static_cast<int32_t>(tokens.size());
  seg.text = tokenizer_decode(tok, ids.data(), static_cast<int64_t>(ids.size()));
  normalize_spaces(seg.text);
  std::vector<int32_t> all;
  all.reserve(s->records.size());
  for (const TokenRecord& r : s->records) all.push_back(r.token);
  s->text = seg.text;
  s->raw_text = tokenizer_decode(tok, all.data(), static_cast<int64_t>(all.size()));
  s->tokens = std::move(tokens);
  s->words = std::move(words);
  s->segments.push_back(std::move(seg));
  const int32_t g = resolve_granularity(m, params);
  apply_granularity(s, g);
  s->timestamps = g;
  s->has_result = true;
  return TRANSCRIBE_OK;
}

// ---------------------------------------------------------------------------------------------------
// Single pass

int32_t prompt_id_for_language(const Hparams& hp, const char* language) {
  if (!hp.prompt_enabled) return -1;
  if (language != nullptr && language[0] != '\0') {
    for (size_t i = 0; i < hp.prompt_locales.size(); ++i) {
      if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
    }
    return -1;
  }
  if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
  return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
}

transcribe_status ensure_sched(Session* s, const Model* m, const char* label) {
  if (session_ensure_sched(s, m->weights.backends, kEncoderGraphNodes) != TRANSCRIBE_OK) {
    log_printf(kLogError, "%s: ggml_backend_sched_new failed", label);
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

transcribe_status sched_alloc(Session* s, const Model* m, ggml_cgraph* graph, const char* label,
                              const char* reserve_label, int64_t extent) {
  if (transcribe_status st = ensure_sched(s, m, label); st != TRANSCRIBE_OK) return st;
  return session_graph_alloc(s, graph, reserve_label, 0, extent) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status sched_alloc_logged(Session* s, const Model* m, ggml_cgraph* graph, const char* label,
                                     int64_t extent) {
  const transcribe_status st = sched_alloc(s, m, graph, label, kFamily, extent);
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) log_printf(kLogError, "%s: ggml_backend_sched_alloc_graph failed", label);
  return st;
}

namespace {

// Sizes the scheduler's buffer for `graph` without placing it: the graphs that run after it and fit reuse
// the same pages.
transcribe_status sched_size_for(Session* s, const Model* m, ggml_cgraph* graph, int64_t extent) {
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = ensure_sched(s, m, "parakeet run"); st != TRANSCRIBE_OK) return st;
  ggml_backend_sched_reset(s->sched);
  if (!sched_reserve_logged(s->sched, graph, kFamily, 0, extent)) {
    log_printf(kLogError, "parakeet run: ggml_backend_sched_reserve failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// One row per utterance: 0 / 1 (or a large negative value, additive) over each row's valid length.
void set_masks(ggml_tensor* t, const int32_t* lengths, int32_t rows, bool additive) {
  if (t == nullptr) return;
  const int32_t width = static_cast<int32_t>(t->ne[0] == 1 ? t->ne[1] : t->ne[0]);
  assert(static_cast<int64_t>(width) * rows == ggml_nelements(t));
  if (static_cast<int64_t>(width) * rows != ggml_nelements(t)) {
    log_printf(kLogError, "parakeet: mask \"%s\" holds %lld values, not %d rows of %d", ggml_get_name(t),
               static_cast<long long>(ggml_nelements(t)), rows, width);
    return;
  }
  if (additive) {
    mask_pad_additive(t, lengths, width, rows);
  } else {
    mask_pad_multiplicative(t, lengths, width, rows);
  }
}

void set_mask(ggml_tensor* t, int32_t length, bool additive) { set_masks(t, &length, 1, additive); }

// The masks of a padded encoder pass: each utterance's valid length after every subsampling stage, and the
// extent its mel frames reach after stages 2 and 3. `valid` gets each utterance's valid encoder length.
void batch_fill_masks(const EncoderGraph& g, const std::vector<StageLengths>& lengths,
                      const std::vector<int32_t>& frames, int32_t t_enc, std::vector<int32_t>& valid) {
  const auto rows = static_cast<int32_t>(lengths.size());
  std::vector<int32_t> l1(lengths.size()), l2(lengths.size()), l3(lengths.size());
  std::vector<int32_t> e2(lengths.size()), e3(lengths.size());
  valid.assign(lengths.size(), t_enc);
  for (size_t i = 0; i < lengths.size(); ++i) {
    l1[i] = lengths[i].l[1];
    l2[i] = lengths[i].l[2];
    l3[i] = lengths[i].l[3];
    valid[i] = std::min(t_enc, lengths[i].l[3]);
    int32_t e = frames[i];
    e = (e - 1) / 2 + 1;
    e = (e - 1) / 2 + 1;
    e2[i] = e;
    e3[i] = (e - 1) / 2 + 1;
  }
  set_masks(g.attn_pad_mask_in, valid.data(), rows, true);
  set_masks(g.conv_pad_mask_in, valid.data(), rows, false);
  set_masks(g.pre_encode_masks.valid_s1, l1.data(), rows, false);
  set_masks(g.pre_encode_masks.valid_s2, l2.data(), rows, false);
  set_masks(g.pre_encode_masks.valid_s3, l3.data(), rows, false);
  set_masks(g.pre_encode_masks.extent_s2, e2.data(), rows, false);
  set_masks(g.pre_encode_masks.extent_s3, e3.data(), rows, false);
}

// The language prompt rows (one prompt for every utterance), the position table and the attention mask
// (one block per utterance) of an encoder pass over `valid.size()` utterances padded to `t_out` frames.
transcribe_status fill_encoder_inputs(Session* s, const EncoderGraph& g, const Hparams& hp,
                                      const transcribe_run_params* params, int32_t t_out,
                                      const std::vector<int32_t>& valid, const char* label) {
  const auto batch = static_cast<int32_t>(valid.size());
  if (g.prompt_one_hot_in != nullptr) {
    const char* lang = params != nullptr ? params->language : nullptr;
    const int32_t id = prompt_id_for_language(hp, lang);
    if (id < 0) {
      log_printf(kLogError, "%s: language %s%s%s not in prompt dictionary", label, lang != nullptr ? "\"" : "",
                 lang != nullptr ? lang : "<null>", lang != nullptr ? "\"" : "");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (id >= hp.num_prompts) {
      log_printf(kLogError, "%s: prompt_id %d out of range [0, %d)", label, id, hp.num_prompts);
      return TRANSCRIBE_ERR_GGUF;
    }
    std::vector<float> oh(static_cast<size_t>(ggml_nelements(g.prompt_one_hot_in)), 0.0f);
    for (int64_t r = 0; r < static_cast<int64_t>(t_out) * batch; ++r) {
      oh[static_cast<size_t>(r * hp.num_prompts + id)] = 1.0f;
    }
    ggml_backend_tensor_set(g.prompt_one_hot_in, oh.data(), 0, oh.size() * sizeof(float));
  }
  if (g.pos_emb_in != nullptr) {
    fill_pos_emb(g, hp, g.pos_emb_in->ne[1], s->pos);
    ggml_backend_tensor_set(g.pos_emb_in, s->pos.data(), 0, s->pos.size() * sizeof(float));
  }
  if (g.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    fill_attention_mask(g, hp, t_out, batch, valid, mask);
    ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  set_band_mask(g, hp);
  return TRANSCRIBE_OK;
}

// `utterance` of a batch (-1 for a single run) and `dump_name` (null: "dec.enc_out") name the dump of the rows.
transcribe_status decode_encoder_output(Session* s, const Model* m, const transcribe_run_params* params,
                                        const float* enc, int32_t t, int32_t d, int32_t utterance,
                                        const char* dump_name) {
  if (dump_enabled()) {
    std::string name = dump_name != nullptr ? dump_name : "dec.enc_out";
    if (utterance >= 0) name += ".b" + std::to_string(utterance);
    const int64_t shape[2] = {t, d};
    dump_host_f32(name.c_str(), enc, static_cast<int64_t>(t) * d, shape, 2,
                  dump_name != nullptr ? "decoder.enc_out_prompted" : "decoder.enc_out");
  }
  const Decoder& dec = m->decoder;
  // The vocabulary lives for this decode only.
  Vocabulary vocab;
  if (dec.head_kind != kHeadCtc) {
    if (transcribe_status st = vocab_build(m->tok, params, vocab); st != TRANSCRIBE_OK) return st;
  }
  const float b = vocab.boost;
  const bool tree = b > 0.0f && !vocab.terms.empty() && dec.head_kind == kHeadRnnt;
  DecodeTrace trace;
  DecodeTrace* keep = (b > 0.0f && !vocab.terms.empty() && !tree) ? &trace : nullptr;
  s->records.clear();
  const int64_t t0 = now_us();
  transcribe_status st = TRANSCRIBE_OK;
  bool truncated = false;
  if (dec.head_kind == kHeadTdt) {
    st = decode_tdt(dec, enc, t, d, s->n_threads, s->records, keep, &truncated);
  } else if (dec.head_kind == kHeadRnnt) {
    st = tree ? decode_tree(dec, m->tok, enc, t, d, s->n_threads, 0.6f * b, b, vocab, s->records, nullptr)
              : decode_rnnt(dec, enc, t, d, s->n_threads, s->records, keep);
  } else {
    st = decode_ctc(dec, enc, t, d, s->n_threads, s->records);
  }
  if (st == TRANSCRIBE_OK && keep != nullptr) st = vocab_rescore(dec, m->tok, vocab, trace, s->n_threads, s->records);
  if (st != TRANSCRIBE_OK) return st;
  s->decoder_us = now_us() - t0;
  build_result(s, m, params);
  if (truncated) {
    s->truncated = true;
    log_printf(kLogWarn, "parakeet decoder: symbol budget exhausted before the last frame; transcript truncated");
    return TRANSCRIBE_ERR_TRUNCATED;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status pre_encode_in_pieces(Session* s, const Model* m, int32_t frames, std::vector<float>& out,
                                       int32_t& out_frames) {
  const Hparams& hp = m->hp;
  const int64_t f = hp.subsampling_factor, d = hp.d_model, mels = hp.num_mels;
  out.clear();
  out_frames = 0;
  // Each piece's mel span, with its context each side.
  struct Span {
    int64_t j0, s0, e0;
  };
  std::vector<Span> spans;
  int64_t widest = 0;
  for (int64_t j0 = 0;; j0 += kPreEncodePiece) {
    const int64_t s0 = std::max<int64_t>(0, j0 * f - kPreEncodeOverlap);
    const int64_t e0 = std::min<int64_t>(frames, (j0 + kPreEncodePiece) * f + kPreEncodeOverlap);
    spans.push_back({j0, s0, e0});
    widest = std::max(widest, e0 - s0);
    if (e0 == frames) break;
  }
  // The scheduler's buffer is sized once for the widest piece: sized piece by piece, it would grow at the
  // first wider one, and that piece would fault in a fresh buffer while the old one is given back.
  if (transcribe_status st = ensure_sched(s, m, "parakeet run"); st != TRANSCRIBE_OK) return st;
  if (session_compute_ctx_reset(s, kComputeCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const PreEncodeGraph sizing =
      build_pre_encode_graph(s->graph_ctx, m->w, hp, static_cast<int32_t>(widest), m->backend_name.c_str());
  if (transcribe_status st = sched_size_for(s, m, sizing.graph, widest); st != TRANSCRIBE_OK) return st;
  std::vector<float> piece;
  for (const Span& sp : spans) {
    const int64_t j0 = sp.j0, s0 = sp.s0, e0 = sp.e0;
    const bool last = e0 == frames;
    const int64_t n = e0 - s0;
    piece.resize(static_cast<size_t>(n * mels));
    for (int64_t k = 0; k < mels; ++k) std::copy_n(s->mel.begin() + k * frames + s0, n, piece.begin() + k * n);
    if (session_compute_ctx_reset(s, kComputeCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const PreEncodeGraph g =
        build_pre_encode_graph(s->graph_ctx, m->w, hp, static_cast<int32_t>(n), m->backend_name.c_str());
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (transcribe_status st = sched_alloc_logged(s, m, g.graph, "parakeet run", n); st != TRANSCRIBE_OK) return st;
    ggml_backend_tensor_set(g.mel_in, piece.data(), 0, piece.size() * sizeof(float));
    backend_set_threads(s->sched, s->n_threads);
    if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS) {
      log_printf(kLogError, "parakeet run: ggml_backend_sched_graph_compute failed (subsampling)");
      return TRANSCRIBE_ERR_BACKEND;
    }
    const int64_t local = g.output->ne[1], first = j0 - s0 / f;
    const int64_t end = last ? local : std::min(local, first + kPreEncodePiece);
    if (end > first) {
      out.resize(static_cast<size_t>((out_frames + end - first) * d));
      ggml_backend_tensor_get(g.output, out.data() + out_frames * d, static_cast<size_t>(first * d) * sizeof(float),
                              static_cast<size_t>((end - first) * d) * sizeof(float));
      out_frames += static_cast<int32_t>(end - first);
    }
  }
  ggml_backend_sched_reset(s->sched);
  return TRANSCRIBE_OK;
}

namespace {

// Mode 0 of the supervision: cells of frames where the speaker is silent become 0, exact zeros the floor.
void mask_mel_by_speaker(std::vector<float>& mel, int32_t frames, const Hparams& hp, const SpeakerSupervision& sup) {
  const int32_t f = hp.subsampling_factor > 0 ? hp.subsampling_factor : 8;
  for (size_t i = 0; i < mel.size(); ++i) {
    const int32_t frame = static_cast<int32_t>(i % static_cast<size_t>(frames));
    const size_t e = static_cast<size_t>(frame / f);
    if (mel[i] == 0.0f) {
      mel[i] = sup.floor;
    } else if (!(e < sup.speaker.size() && sup.speaker[e] > sup.threshold)) {
      mel[i] = 0.0f;
    }
  }
}

// The activity placed right-aligned in a row of the subsampled length (`filler` before it), then gathered
// by the kept frames.
std::vector<float> speaker_row(const std::vector<float>& probs, int64_t length, float filler,
                               const std::vector<int32_t>& keep) {
  std::vector<float> row(static_cast<size_t>(length), filler);
  const int64_t n = static_cast<int64_t>(probs.size());
  for (int64_t i = 0; i < std::min(n, length); ++i) {
    row[static_cast<size_t>(length - 1 - i)] = probs[static_cast<size_t>(n - 1 - i)];
  }
  if (keep.empty()) return row;
  std::vector<float> gathered(keep.size(), filler);
  for (size_t k = 0; k < keep.size(); ++k) {
    if (keep[k] >= 0 && keep[k] < length) gathered[k] = row[static_cast<size_t>(keep[k])];
  }
  return gathered;
}

void fill_speaker_masks(const EncoderGraph& g, const SpeakerSupervision& sup, const std::vector<int32_t>& keep) {
  const int64_t length = g.pre_encoded->ne[1];
  const std::vector<float> spk = speaker_row(sup.speaker, length, 1.0f, keep);
  const std::vector<float> bg = speaker_row(sup.background, length, 0.0f, keep);
  ggml_backend_tensor_set(g.spk_mask_in, spk.data(), 0, spk.size() * sizeof(float));
  ggml_backend_tensor_set(g.bg_mask_in, bg.data(), 0, bg.size() * sizeof(float));
  if (g.mt_keep_in != nullptr) ggml_backend_tensor_set(g.mt_keep_in, keep.data(), 0, keep.size() * sizeof(int32_t));
}

}  // namespace

transcribe_status transcribe_pass(Session* s, const Model* m, const float* pcm, int32_t n,
                                  const transcribe_run_params* params, const SpeakerSupervision* sup) {
  const Hparams& hp = m->hp;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  if (!m->frontend_built) {
    log_printf(kLogError, "parakeet run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const int64_t t_fe = now_us();
  int32_t mels = 0, frames = 0;
  if (transcribe_status st = m->frontend.compute(pcm, n, s->mel, mels, frames); st != TRANSCRIBE_OK) {
    log_printf(kLogError, "parakeet run: MelFrontend::compute failed (%s)", status_name(st));
    return st;
  }
  s->frontend_us = now_us() - t_fe;
  if (sup != nullptr && sup->mode == 0) mask_mel_by_speaker(s->mel, frames, hp, *sup);
  const bool speaker = sup != nullptr && sup->mode != 0;
  const int64_t t_enc0 = now_us();
  // Masked (length-masking) runs keep the subsampling in the one graph, and so do dumped ones, whose
  // intermediate tensors are the reference; so do supervised ones, whose masks follow the subsampling.
  std::vector<float> pre;
  int32_t pre_frames = 0;
  if (!hp.length_masking_on && !dump_enabled() && sup == nullptr &&
      frames > (kPreEncodePiece * hp.subsampling_factor + kPreEncodeOverlap) * 3 / 2) {
    if (transcribe_status st = pre_encode_in_pieces(s, m, frames, pre, pre_frames); st != TRANSCRIBE_OK) return st;
  }
  if (session_compute_ctx_reset(s, kComputeCtxMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "parakeet run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const char* device = m->backend_name.c_str();
  std::vector<int32_t> keep = speaker ? sup->keep : std::vector<int32_t>{};
  // Dumped runs are the reference and compute everything themselves.
  PosProjectionCache* pos_cache = dump_enabled() ? nullptr : &m->pos_cache;
  EncoderGraph g = build_encoder_graph(s->graph_ctx, m->w, hp, frames, attention_type_code(s->kv_type), device, nullptr,
                                       1, hp.length_masking_on != 0, speaker, static_cast<int32_t>(keep.size()),
                                       pre_frames, kAttentionPassFrames, kBandMaxFrames, pos_cache);
  // Kept frames past the subsampled clip would gather rows that do not exist: the graph is built again
  // without them.
  if (g.pre_encoded != nullptr && !keep.empty() && keep.back() >= g.pre_encoded->ne[1]) {
    const int64_t limit = g.pre_encoded->ne[1];
    keep.erase(std::remove_if(keep.begin(), keep.end(), [&](int32_t k) { return k < 0 || k >= limit; }), keep.end());
    if (keep.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    if (session_compute_ctx_reset(s, kComputeCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    g = build_encoder_graph(s->graph_ctx, m->w, hp, frames, attention_type_code(s->kv_type), device, nullptr, 1,
                            hp.length_masking_on != 0, speaker, static_cast<int32_t>(keep.size()), pre_frames,
                            kAttentionPassFrames, kBandMaxFrames, pos_cache);
  }
  if ((g.mel_in == nullptr && g.pre_encoded_in == nullptr) || g.output == nullptr || g.graph == nullptr)
    return TRANSCRIBE_ERR_GGUF;
  if (speaker && (g.spk_mask_in == nullptr || g.bg_mask_in == nullptr)) {
    return log_error_status(TRANSCRIBE_ERR_INVALID_ARG,
                            "parakeet run: speaker supervision requested but model has no spk kernel");
  }
  if (transcribe_status st = sched_alloc_logged(s, m, g.graph, "parakeet run", frames); st != TRANSCRIBE_OK) return st;
  if (g.pre_encoded_in != nullptr) {
    ggml_backend_tensor_set(g.pre_encoded_in, pre.data(), 0, ggml_nbytes(g.pre_encoded_in));
  } else {
    ggml_backend_tensor_set(g.mel_in, s->mel.data(), 0, ggml_nbytes(g.mel_in));
  }
  const int64_t t_out = g.output->ne[1];
  int32_t valid = static_cast<int32_t>(t_out);
  if (hp.length_masking_on) {
    std::vector<int32_t> lengths;
    batch_fill_masks(g, {subsampled_lengths(hp, n, frames)}, {frames}, static_cast<int32_t>(t_out), lengths);
    valid = lengths[0];
  }
  if (transcribe_status st =
          fill_encoder_inputs(s, g, hp, params, static_cast<int32_t>(t_out), {valid}, "parakeet run");
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (speaker) fill_speaker_masks(g, *sup, keep);
  dump_encoder_inputs(g);
  backend_set_threads(s->sched, s->n_threads);
  const ggml_status cst = ggml_backend_sched_graph_compute(s->sched, g.graph);
  if (cst != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(cst));
    return TRANSCRIBE_ERR_BACKEND;
  }
  m->pos_cache.keep(std::move(g.pos_fill));
  s->encoder_us = now_us() - t_enc0;
  s->decoder_us = 0;
  dump_encoder_taps(g, hp.length_masking_on != 0);
  const int32_t d = static_cast<int32_t>(g.output->ne[0]);
  const int32_t t = static_cast<int32_t>(g.output->ne[1]);
  if (d <= 0 || t <= 0) {
    log_printf(kLogError, "parakeet run: encoder output has degenerate shape [%d, %d]", d, t);
    return TRANSCRIBE_ERR_GGUF;
  }
  s->enc.resize(static_cast<size_t>(d) * static_cast<size_t>(t));
  ggml_backend_tensor_get(g.output, s->enc.data(), 0, s->enc.size() * sizeof(float));
  s->enc_out = g.output;
  const int32_t frames_out = hp.length_masking_on ? valid : t;
  if (dump_enabled() && hp.length_masking_on) {
    const int64_t shape[2] = {frames_out, d};
    dump_host_f32("enc.final", s->enc.data(), static_cast<int64_t>(frames_out) * d, shape, 2, "encoder.final");
  } else if (dump_enabled() && g.prompted != nullptr) {
    dump_tensor("dec.enc_out", g.final, "decoder.enc_out");
  }
  return decode_encoder_output(s, m, params, s->enc.data(), frames_out, d, -1,
                               g.prompted != nullptr ? "dec.enc_out_prompted" : nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Long form

bool wants_longform(const Model* m, int64_t n) {
  if (!m->hp.vad_head) return false;
  return !fits_one_segment(n, longform_config(m->hp));
}

namespace {

// `block` numbers the dumps of this scan.
transcribe_status vad_scan(Session* s, const Model* m, const float* pcm, int64_t n, int32_t block,
                           std::vector<float>& probs) {
  const Hparams& hp = m->hp;
  int32_t mels = 0, frames = 0;
  std::vector<float> mel;
  if (transcribe_status st = m->frontend.compute(pcm, n, mel, mels, frames); st != TRANSCRIBE_OK) return st;
  ggml_init_params ip{};
  ip.mem_size = kVadComputeCtxMiB * 1048576u;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  struct CtxFree {
    ggml_context* c;
    ~CtxFree() { ggml_free(c); }
  } guard{ctx};
  VadGraph g = build_vad_graph(ctx, m->w, hp, frames, m->backend_name.c_str());
  if (g.graph == nullptr || g.prob == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = sched_alloc(s, m, g.graph, "parakeet vad", "parakeet vad", frames); st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
  const StageLengths L = subsampled_lengths(hp, n, frames);
  set_mask(g.pre_encode_masks.valid_s1, L.l[1], false);
  set_mask(g.pre_encode_masks.valid_s2, L.l[2], false);
  set_mask(g.pre_encode_masks.valid_s3, L.l[3], false);
  for (ggml_tensor* e : {g.pre_encode_masks.extent_s2, g.pre_encode_masks.extent_s3}) {
    if (e != nullptr) set_mask(e, static_cast<int32_t>(ggml_nelements(e)), false);
  }
  backend_set_threads(s->sched, s->n_threads);
  if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  const int64_t count = std::min<int64_t>(ggml_nelements(g.prob), L.l[3]);
  probs.resize(static_cast<size_t>(std::max<int64_t>(count, 0)));
  if (count > 0) ggml_backend_tensor_get(g.prob, probs.data(), 0, probs.size() * sizeof(float));
  if (dump_enabled()) {
    const std::string prefix = "vad.b" + std::to_string(block) + ".";
    const int64_t mel_shape[2] = {mels, frames};
    dump_host_f32((prefix + "mel").c_str(), mel.data(), static_cast<int64_t>(mel.size()), mel_shape, 2, "vad.mel");
    dump_tensor((prefix + "pre_encode").c_str(), g.pre_encoded, "vad.pre_encode");
    dump_tensor((prefix + "proj").c_str(), g.proj, "vad.proj");
    dump_tensor((prefix + "ctx").c_str(), g.ctx, "vad.ctx");
    if (count > 0) {
      const int64_t prob_shape[1] = {count};
      dump_host_f32((prefix + "prob").c_str(), probs.data(), count, prob_shape, 1, "vad.prob");
    }
  }
  ggml_backend_sched_reset(s->sched);
  return TRANSCRIBE_OK;
}

struct Scanner {
  Session* s;
  const Model* m;
  const float* pcm;
  LongformConfig cfg;
  int32_t blocks = 0;
  std::vector<float> all_probs;
};

transcribe_status scan_block(void* user, int64_t first, int64_t count, std::vector<Interval>& out) {
  auto* sc = static_cast<Scanner*>(user);
  out.clear();
  const double rate = sc->cfg.sample_rate;
  if (count < sc->cfg.min_block_samples) {
    out.push_back({0.0, static_cast<double>(count) / rate});
    return TRANSCRIBE_OK;
  }
  if (session_poll_abort(sc->s)) return TRANSCRIBE_ERR_ABORTED;
  const int32_t block = sc->blocks++;
  std::vector<float> probs;
  if (transcribe_status st = vad_scan(sc->s, sc->m, sc->pcm + first, count, block, probs); st != TRANSCRIBE_OK)
    return st;
  if (dump_enabled()) sc->all_probs.insert(sc->all_probs.end(), probs.begin(), probs.end());
  const double duration = static_cast<double>(count) / rate;
  for (Interval iv : speech_intervals(probs.data(), static_cast<int64_t>(probs.size()), sc->cfg)) {
    iv.end = std::min(iv.end, duration);
    out.push_back(iv);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_longform(Session* s, const Model* m, const float* pcm, int32_t n,
                               const transcribe_run_params* params) {
  dump_init_from_env();
  Scanner sc{s, m, pcm, longform_config(m->hp), 0, {}};
  const int64_t t0 = now_us();
  std::vector<Segment> segments;
  if (transcribe_status st = longform_segments(n, sc.cfg, &scan_block, &sc, segments); st != TRANSCRIBE_OK) return st;
  const int64_t scan_us = now_us() - t0;
  if (dump_enabled()) {
    if (!sc.all_probs.empty()) {
      const int64_t shape[1] = {static_cast<int64_t>(sc.all_probs.size())};
      dump_host_f32("vad.prob", sc.all_probs.data(), shape[0], shape, 1, "vad.prob");
    }
    if (!segments.empty()) {
      std::vector<float> rows;
      for (const Segment& seg : segments) {
        rows.push_back(static_cast<float>(seg.first));
        rows.push_back(static_cast<float>(seg.count));
      }
      const int64_t shape[2] = {static_cast<int64_t>(segments.size()), 2};
      dump_host_f32("longform.segments", rows.data(), static_cast<int64_t>(rows.size()), shape, 2, "longform.segments");
    }
  }
  log_printf(kLogDebug, "parakeet long-form: %d scan blocks, %zu segments", sc.blocks, segments.size());
  transcribe_run_params inner{};
  if (params != nullptr) inner = *params;
  inner.struct_size = sizeof inner;
  inner.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  std::vector<TokenEntry> tokens;
  std::vector<WordEntry> words;
  std::vector<SegmentEntry> segs;
  std::string text, raw;
  int64_t fe_us = 0, enc_us = scan_us, dec_us = 0;
  const double rate = m->hp.sample_rate;
  transcribe_status final_status = TRANSCRIBE_OK;
  for (size_t k = 0; k < segments.size(); ++k) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    session_result_reset(s);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "seg.%zu.", k);
    dump_push_scope(prefix);
    const Segment& seg = segments[k];
    transcribe_status st = transcribe_pass(s, m, pcm + seg.first, static_cast<int32_t>(seg.count), &inner);
    dump_pop_scope();
    if (st == TRANSCRIBE_ERR_TRUNCATED) {
      final_status = st;  // keep the partial segment, report it at the end
    } else if (st != TRANSCRIBE_OK) {
      return st;
    }
    const double so = static_cast<double>(seg.first) * 1000.0 / rate;
    const double eo = static_cast<double>(seg.first + seg.count) * 1000.0 / rate;
    auto shift = [&](int64_t t) { return std::llround(std::min(static_cast<double>(t) + so, eo)); };
    const int32_t a = static_cast<int32_t>(tokens.size());
    const int32_t w = static_cast<int32_t>(words.size());
    const int32_t sidx = static_cast<int32_t>(segs.size());
    // Each entry moves to the clip's time line and its indices past the entries kept so far.
    auto append = [&](const auto& from, auto& to, auto&& reindex) {
      for (auto e : from) {
        e.start_ms = shift(e.start_ms);
        e.end_ms = shift(e.end_ms);
        reindex(e);
        to.push_back(std::move(e));
      }
    };
    append(s->tokens, tokens, [&](TokenEntry& t) {
      t.segment = sidx;
      t.word += w;
    });
    append(s->words, words, [&](WordEntry& wd) {
      wd.segment = sidx;
      wd.first_token += a;
    });
    append(s->segments, segs, [&](SegmentEntry& sg) {
      sg.first_word += w;
      sg.first_token += a;
    });
    if (!s->text.empty()) text += (text.empty() ? "" : " ") + s->text;
    if (!s->raw_text.empty()) raw += (raw.empty() ? "" : " ") + s->raw_text;
    fe_us += s->frontend_us;
    enc_us += s->encoder_us;
    dec_us += s->decoder_us;
  }
  session_result_reset(s);
  s->tokens = std::move(tokens);
  s->words = std::move(words);
  s->segments = std::move(segs);
  s->text = std::move(text);
  s->raw_text = std::move(raw);
  s->frontend_us = fe_us;
  s->encoder_us = enc_us;
  s->decoder_us = dec_us;
  if (!s->segments.empty()) {
    const int32_t g = resolve_granularity(m, params);
    apply_granularity(s, g);
    s->timestamps = g;
    s->has_result = true;
  }
  if (final_status != TRANSCRIBE_OK) s->truncated = true;
  return final_status;
}

// ---------------------------------------------------------------------------------------------------
// Hooks

namespace {

transcribe_status hook_load(LoadContext& ctx, const transcribe_model_params& params, transcribe_model** out) {
  *out = nullptr;
  std::unique_ptr<Model> m;
  const transcribe_status st = load(ctx, params, m);
  if (st == TRANSCRIBE_OK) *out = m.release();
  return st;
}

transcribe_status hook_init_context(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out) {
  return session_create<Session>(model, kParakeetArch, params, out);
}

transcribe_status run_one(Session* s, const Model* m, const float* pcm, int32_t n, const transcribe_run_params* p) {
  if (wants_longform(m, n)) return run_longform(s, m, pcm, n, p);
  return transcribe_pass(s, m, pcm, n, p);
}

transcribe_status hook_run(transcribe_session* session, const float* pcm, int32_t n,
                           const transcribe_run_params& params) {
  if (session == nullptr || pcm == nullptr || n <= 0 || !session_loaded(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<Session*>(session);
  session_result_reset(s);
  const auto* m = static_cast<const Model*>(s->model);
  if (params.diarize == TRANSCRIBE_CONTROL_ON && m->diarizer != nullptr) return run_multitalker(s, m, pcm, n, &params);
  return run_one(s, m, pcm, n, &params);
}

// All utterances of a batch through one encoder graph, zero-padded to the longest and masked to their own
// lengths, then one decode per utterance.
transcribe_status run_batch_encode(Session* s, const Model* m, const std::vector<std::vector<float>>& mels,
                                   const std::vector<int32_t>& frames, const int32_t* n, int64_t frontend_us,
                                   const transcribe_run_params* params) {
  const Hparams& hp = m->hp;
  const auto count = static_cast<int32_t>(mels.size());
  const int32_t f_max = *std::max_element(frames.begin(), frames.end());
  bool pad = hp.length_masking_on != 0;
  std::vector<const float*> feats;
  for (size_t i = 0; i < mels.size(); ++i) {
    pad = pad || frames[i] < f_max;
    feats.push_back(mels[i].data());
  }
  batch_pack_rows(s->mel, feats, frames, hp.num_mels, f_max);
  if (session_compute_ctx_reset(s, kComputeCtxMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "parakeet run_batch: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const int64_t t_enc0 = now_us();
  EncoderGraph g = build_encoder_graph(s->graph_ctx, m->w, hp, f_max, attention_type_code(s->kv_type),
                                       m->backend_name.c_str(), nullptr, count, pad, false, 0);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = sched_alloc_logged(s, m, g.graph, "parakeet run_batch", f_max); st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(g.mel_in, s->mel.data(), 0, ggml_nbytes(g.mel_in));
  const auto d = static_cast<int32_t>(g.output->ne[0]);
  const auto t = static_cast<int32_t>(g.output->ne[1]);
  if (d <= 0 || t <= 0) return TRANSCRIBE_ERR_GGUF;
  std::vector<int32_t> valid(static_cast<size_t>(count), t);
  if (pad) {
    std::vector<StageLengths> lengths;
    for (int32_t i = 0; i < count; ++i) lengths.push_back(subsampled_lengths(hp, n[i], frames[static_cast<size_t>(i)]));
    batch_fill_masks(g, lengths, frames, t, valid);
  }
  if (transcribe_status st = fill_encoder_inputs(s, g, hp, params, t, valid, "parakeet run_batch"); st != TRANSCRIBE_OK)
    return st;
  backend_set_threads(s->sched, s->n_threads);
  const ggml_status cst = ggml_backend_sched_graph_compute(s->sched, g.graph);
  if (cst != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cst));
    return TRANSCRIBE_ERR_BACKEND;
  }
  const int64_t encoder_us = now_us() - t_enc0;
  const int64_t stride = static_cast<int64_t>(t) * d;
  s->enc.resize(static_cast<size_t>(stride) * static_cast<size_t>(count));
  ggml_backend_tensor_get(g.output, s->enc.data(), 0, s->enc.size() * sizeof(float));
  s->enc_out = g.output;
  if (dump_enabled() && g.prompted != nullptr) {
    std::vector<float> rows;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t v = valid[static_cast<size_t>(i)];
      rows.resize(static_cast<size_t>(v) * static_cast<size_t>(d));
      ggml_backend_tensor_get(g.final, rows.data(), static_cast<size_t>(i * stride) * sizeof(float),
                              rows.size() * sizeof(float));
      const std::string name = "dec.enc_out.b" + std::to_string(i);
      const int64_t shape[2] = {v, d};
      dump_host_f32(name.c_str(), rows.data(), static_cast<int64_t>(rows.size()), shape, 2, "decoder.enc_out");
    }
  }
  const char* dump_name = g.prompted != nullptr ? "dec.enc_out_prompted" : nullptr;
  const transcribe_status st =
      session_run_chunked(s, count, s->enc.data(), stride, encoder_us, frontend_us, [&](int32_t i, const float* rows) {
        s->decoder_us = 0;
        return decode_encoder_output(s, m, params, rows, valid[static_cast<size_t>(i)], d, i, dump_name);
      });
  s->truncated = false;
  for (const UtteranceResult& r : s->batch_results) {
    if (r.status == TRANSCRIBE_ERR_TRUNCATED || r.status == TRANSCRIBE_ERR_REPETITION) s->truncated = true;
  }
  return st;
}

transcribe_status hook_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n, int32_t count,
                                 const transcribe_run_params& params) {
  if (session == nullptr || pcm == nullptr || n == nullptr || count <= 0 || !session_loaded(session)) {
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  auto* s = static_cast<Session*>(session);
  const auto* m = static_cast<const Model*>(s->model);
  if (!m->frontend_built) return TRANSCRIBE_ERR_INVALID_ARG;
  if (params.diarize == TRANSCRIBE_CONTROL_ON && m->diarizer != nullptr)
    log_printf(kLogWarn,
               "parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances are decoded "
               "single-speaker (use transcribe_run for multitalker)");
  dump_init_from_env();
  const auto one_by_one = [&] {
    return session_run_batch_sequential(s, pcm, n, count,
                                        [&](const float* p, int32_t c) { return run_one(s, m, p, c, &params); });
  };
  // Long audio is cut into segments of its own, and an utterance that cannot be read reports its own
  // status: those batches run one utterance at a time.
  for (int32_t i = 0; i < count; ++i) {
    if (pcm[i] == nullptr || n[i] <= 0 || wants_longform(m, n[i])) return one_by_one();
  }
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  const int64_t t_fe = now_us();
  std::vector<std::vector<float>> mels(static_cast<size_t>(count));
  std::vector<int32_t> frames(static_cast<size_t>(count), 0);
  const bool all_read = parallel_for(count, backend_thread_count(s->n_threads), [&](int32_t i) {
    int32_t bands = 0;
    const auto u = static_cast<size_t>(i);
    return m->frontend.compute(pcm[i], n[i], mels[u], bands, frames[u], 1) == TRANSCRIBE_OK && bands == m->hp.num_mels;
  });
  if (!all_read) return one_by_one();
  return run_batch_encode(s, m, mels, frames, n, now_us() - t_fe, &params);
}

bool hook_accepts_ext(const transcribe_model* model, int32_t kind, uint32_t tag) {
  if (model == nullptr) return false;
  const auto* m = static_cast<const Model*>(model);
  if (kind == kExtRun) return tag == kTagPkvb && m->hp.head_kind != kHeadCtc;
  if (kind == kExtStream) {
    if (m->hp.att_context_style == kStyleChunkedLimited) return tag == kTagPkst;
    if (m->hp.att_context_style == kStyleChunkedLimitedWithRc) return tag == kTagPkbs;
  }
  return false;
}

}  // namespace

}  // namespace parakeet

const ArchOps kParakeetArch{
    .name = parakeet::kFamily,
    .load = parakeet::hook_load,
    .init_context = parakeet::hook_init_context,
    .run = parakeet::hook_run,
    .run_batch = parakeet::hook_run_batch,
    .stream_validate = parakeet::stream_validate,
    .stream_begin = parakeet::stream_begin,
    .stream_feed = parakeet::stream_feed,
    .stream_finalize = parakeet::stream_finalize,
    .stream_reset = parakeet::stream_reset,
    .stream_rule = StreamRule::kCounters,
    .accepts_ext = parakeet::hook_accepts_ext,
};

}  // namespace transcribe
