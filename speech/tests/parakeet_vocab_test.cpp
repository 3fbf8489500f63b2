// Vocabulary biasing of the parakeet transducer heads: the text side (keys, terms, words, candidates, span
// judgement) as tables, and the rescoring and tree search on a tiny hand-built decoder whose joint makes the
// outcome known: the heard words "data view" and the term "Dataview" differ by about 3 in log-probability,
// so the term wins with a boost of 2.5 per piece and loses with 1.0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_vocab.h"
#include "parakeet_decoder_weights.h"
#include "test_support.h"

namespace transcribe::test {
namespace {

namespace pk = parakeet;

const std::string kM = "\xE2\x96\x81";  // the word marker

Tokenizer make_tok(const std::vector<std::string>& pieces) {
  Tokenizer t;
  SpecialIds ids;
  ids.unknown = 0;
  EXPECT_EQ(tokenizer_build_index(t, pieces, ids), TRANSCRIBE_OK);
  t.model = "unigram";
  t.kind = kTokenizerSentencepiece;
  return t;
}

std::vector<pk::TokenRecord> records_of(const std::vector<int32_t>& ids) {
  std::vector<pk::TokenRecord> r;
  for (size_t i = 0; i < ids.size(); ++i) r.push_back({ids[i], 0.9f, static_cast<int32_t>(i), 1});
  return r;
}

// A tokenizer of whole words, single letters and a few marks.
Tokenizer word_tok() {
  std::vector<std::string> p{"<unk>",         kM + "john",    "'",         "s", kM + "is", kM + "data", kM + "view",
                             kM + "dataview", kM + "routers", kM + "file", ".", "txt",     kM + "cat",  kM + "kat",
                             kM + "ca",       kM + "D"};
  for (char c = 'a'; c <= 'z'; ++c) p.push_back(kM + std::string(1, c));
  for (char c = 'a'; c <= 'z'; ++c) p.push_back(std::string(1, c));
  return make_tok(p);
}

int32_t id_of(const Tokenizer& t, const std::string& piece) { return tokenizer_token_id(t, piece); }

struct Pkvb {
  uint64_t size = 48;
  uint32_t tag = TRANSCRIBE_TAG('P', 'K', 'V', 'B'), reserved = 0;
  float boost = -1.0f;
  uint32_t pad = 0;
  const char* const* aliases = nullptr;
  const int32_t* alias_terms = nullptr;
  int32_t n_aliases = 0, pad2 = 0;
};
static_assert(sizeof(Pkvb) == 48, "record layout");

pk::Vocabulary build(const Tokenizer& tok, std::vector<const char*> terms, const Pkvb* rec = nullptr,
                     int* status = nullptr) {
  transcribe_run_params p = default_run_params();
  p.vocabulary = terms.data();
  p.n_vocabulary = static_cast<int32_t>(terms.size());
  p.ext = rec;
  pk::Vocabulary v;
  const int st = pk::vocab_build(tok, &p, v);
  if (status != nullptr) *status = st;
  return v;
}

// ---------------------------------------------------------------------------------------------------
// Text side

TEST(ParakeetVocabText, KeysAndDistances) {
  struct KeyCase {
    const char* text;
    const char* compact;
    const char* sound;
  };
  for (const KeyCase& c :
       {KeyCase{"Data View!", "dataview", "tp"}, KeyCase{"Phillips", "phillips", "flps"},
        KeyCase{"hochzeit", "hochzeit", "hkst"}, KeyCase{"Oxbow", "oxbow", "*ksp"}, KeyCase{"wobble", "wobble", "pl"},
        KeyCase{"Zoë 42",
                "zo\xC3\xAB"
                "42",
                "s\xC3\xAB"
                "42"},
        KeyCase{"buzz", "buzz", "ps"}, KeyCase{"", "", ""}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pk::vocab_compact_key(c.text), c.compact);
    EXPECT_EQ(pk::vocab_sound_key(c.compact), c.sound);
  }
  EXPECT_EQ(pk::edit_distance("kitten", "sitting"), 3);
  EXPECT_EQ(pk::edit_distance("", "abc"), 3);
  EXPECT_EQ(pk::edit_distance("same", "same"), 0);
  EXPECT_EQ(pk::vocab_trim(" \t a b \t"), "a b");
}

TEST(ParakeetVocabText, BoostRecordAndTermPreparation) {
  const Tokenizer tok = word_tok();
  struct BoostCase {
    bool record;
    float boost;
    float expect;
    size_t terms;
  };
  for (const BoostCase& c : {BoostCase{false, 0, 2.5f, 1}, BoostCase{true, -1.0f, 2.5f, 1},
                             BoostCase{true, 0.0f, 0.0f, 0}, BoostCase{true, 1.5f, 1.5f, 1}}) {
    Pkvb rec;
    rec.boost = c.boost;
    const pk::Vocabulary v = build(tok, {"cat"}, c.record ? &rec : nullptr);
    EXPECT_FLOAT_EQ(v.boost, c.expect);
    EXPECT_EQ(v.terms.size(), c.terms);
  }
  struct StatusCase {
    uint64_t size;
    uint32_t tag;
    int32_t n_aliases;
    int expect;
  };
  const uint32_t pkvb = TRANSCRIBE_TAG('P', 'K', 'V', 'B');
  for (const StatusCase& c :
       {StatusCase{15, pkvb, 0, TRANSCRIBE_ERR_STRUCT_SIZE},
        StatusCase{48, TRANSCRIBE_TAG('P', 'K', 'S', 'T'), 0, TRANSCRIBE_ERR_INVALID_ARG},
        StatusCase{40, pkvb, 0, TRANSCRIBE_ERR_STRUCT_SIZE}, StatusCase{48, pkvb, -1, TRANSCRIBE_ERR_INVALID_ARG},
        StatusCase{48, pkvb, 2, TRANSCRIBE_ERR_INVALID_ARG}}) {
    Pkvb rec;
    rec.size = c.size;
    rec.tag = c.tag;
    rec.n_aliases = c.n_aliases;
    int st = -1;
    build(tok, {"cat"}, &rec, &st);
    EXPECT_EQ(st, c.expect) << c.size << " " << c.n_aliases;
  }

  const std::string long_term(129, 'a');
  struct TermCase {
    std::string text;
    bool accepted;
    const char* warning;  // null: no warning at all
  };
  const std::vector<TermCase> cases{
      {"   ", false, nullptr},
      {long_term, false, "parakeet vocabulary: skipping a term longer than 128 bytes"},
      {"cat#", false, "parakeet vocabulary: \"cat#\" has characters the model cannot write"},
      {"abcdefghijkl", true, nullptr},  // 12 pieces
      {"abcdefghijklm", false, "parakeet vocabulary: \"abcdefghijklm\" is more than 12 pieces; skipping it"},
      {"  cat\t", true, nullptr},
  };
  for (const TermCase& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    const pk::Vocabulary v = build(tok, {c.text.c_str()});
    EXPECT_EQ(v.terms.size(), c.accepted ? 1u : 0u);
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.contains_at(kLogWarn, c.warning));
    } else {
      EXPECT_FALSE(log.contains("parakeet vocabulary"));
    }
  }
  const pk::Vocabulary cat = build(tok, {"  cat\t"});
  EXPECT_EQ(cat.terms[0].text, "cat");
  EXPECT_EQ(cat.terms[0].pieces, (std::vector<int32_t>{id_of(tok, kM + "cat")}));
  EXPECT_EQ(cat.token_class.size(), tok.tokens.size());
  EXPECT_EQ(cat.class_of(id_of(tok, kM + "cat")), pk::kClassWordStart);
  EXPECT_EQ(cat.class_of(id_of(tok, "txt")), pk::kClassWordPiece);
  EXPECT_EQ(cat.class_of(id_of(tok, ".")), pk::kClassOther);
  EXPECT_EQ(cat.class_of(0), pk::kClassOther);  // <unk>
  EXPECT_EQ(cat.class_of(100000), pk::kClassOther);
}

TEST(ParakeetVocabText, TermLimitAliasesAndTrie) {
  const Tokenizer tok = word_tok();
  std::vector<std::string> texts;
  for (int i = 0; i < 70; ++i)
    texts.push_back(std::string(1, static_cast<char>('a' + i / 26)) + static_cast<char>('a' + i % 26));
  std::vector<const char*> terms;
  for (const auto& t : texts) terms.push_back(t.c_str());
  const char* alias_texts[] = {"Kat!", "beyond", nullptr, "dd"};
  const int32_t alias_terms[] = {3, 66, 3, 70};
  Pkvb rec;
  rec.aliases = alias_texts;
  rec.alias_terms = alias_terms;
  rec.n_aliases = 4;
  LogCapture log;
  const pk::Vocabulary v = build(tok, terms, &rec);
  EXPECT_EQ(v.terms.size(), 64u);
  size_t warnings = 0;
  for (const auto& l : log.lines()) warnings += l.text == "parakeet vocabulary: using the first 64 terms";
  EXPECT_EQ(warnings, 1u);
  ASSERT_EQ(v.aliases.size(), 1u);  // term 66 was not accepted, a null text and an index out of range are skipped
  EXPECT_EQ(v.aliases[0].key, "kat");
  EXPECT_EQ(v.aliases[0].term, 3);
  EXPECT_EQ(v.trie[0].height, 2);

  // Two terms with the same pieces: the later one owns the terminal node.
  const pk::Vocabulary dup = build(tok, {"ab", " ab "});
  ASSERT_EQ(dup.trie.size(), 3u);
  EXPECT_TRUE(dup.trie[2].terminal);
  EXPECT_EQ(dup.trie[2].term, 1);
  EXPECT_EQ(dup.trie[1].height, 1);
}

TEST(ParakeetVocabText, WordsCandidatesAndSpanJudgement) {
  const Tokenizer tok = word_tok();
  auto ids = [&](std::vector<std::string> pieces) {
    std::vector<int32_t> r;
    for (const auto& p : pieces) r.push_back(id_of(tok, p));
    return r;
  };
  // A possessive is not part of the word; a span may end on it but not continue past it.
  const auto john = records_of(ids({kM + "john", "'", "s", kM + "is"}));
  const auto jw = pk::vocab_split_words(tok, john);
  ASSERT_EQ(jw.size(), 2u);
  EXPECT_EQ(jw[0].text, "john");
  EXPECT_EQ(jw[0].first_token, 0);
  EXPECT_EQ(jw[0].end_token, 1);
  EXPECT_EQ(jw[0].next_token, 3);
  EXPECT_EQ(jw[1].text, "is");

  pk::Vocabulary dv = build(tok, {"Dataview", "router"});
  const auto heard = records_of(ids({kM + "data", kM + "view", kM + "routers", kM + "dataview"}));
  const auto words = pk::vocab_split_words(tok, heard);
  const auto cands = pk::vocab_find_candidates(words, dv);
  ASSERT_EQ(cands.size(), 1u);  // "routers" (an ending) and "dataview" (the term itself) are no candidates
  EXPECT_EQ(cands[0].first_token, 0);
  EXPECT_EQ(cands[0].end_token, 2);
  EXPECT_EQ(cands[0].term, 0);
  EXPECT_FLOAT_EQ(cands[0].score, 0.01f);

  // A word holding a full stop blocks every span through it.
  const auto file = pk::vocab_split_words(tok, records_of(ids({kM + "data", ".", "txt", kM + "view"})));
  EXPECT_TRUE(pk::vocab_find_candidates(file, dv).empty());
  // Short term keys match only exactly or through an alias.
  const char* alias_texts[] = {"kat"};
  const int32_t alias_terms[] = {0};
  Pkvb rec;
  rec.aliases = alias_texts;
  rec.alias_terms = alias_terms;
  rec.n_aliases = 1;
  const pk::Vocabulary cat = build(tok, {"cat"}, &rec);
  const auto kat = pk::vocab_split_words(tok, records_of(ids({kM + "kat"})));
  ASSERT_EQ(pk::vocab_find_candidates(kat, cat).size(), 1u);
  EXPECT_FLOAT_EQ(pk::vocab_find_candidates(kat, cat)[0].score, 0.0f);
  EXPECT_TRUE(pk::vocab_find_candidates(kat, build(tok, {"cat"})).empty());

  struct SpanCase {
    std::vector<std::string> pieces;
    int32_t term;
    int32_t expect;
  };
  const std::vector<SpanCase> spans{
      {{kM + "data", kM + "view"}, 0, 1},              // two words that spell the term's key
      {{kM + "dataview"}, 0, -1},                      // the main path wrote the term already
      {{kM + "john"}, 0, 0},                           // one word unlike the term
      {{kM + "john", kM + "is"}, 0, -1},               // several words unlike it
      {{}, 0, 0},                                      // nothing
      {{kM + "data", kM + "view"}, 5, -1},             // no such term
      {{kM + "routers"}, 1, -1},                       // the term with an ending
      {{kM + "data", ".", "txt"}, 0, -1},              // a separator inside a word
      {{kM + "data", kM + "view", kM + "is"}, 0, -1},  // a shorter part spells the term
  };
  for (const SpanCase& c : spans) {
    const auto w = pk::vocab_split_words(tok, records_of(ids(c.pieces)));
    EXPECT_EQ(pk::vocab_check_span(w, dv, c.term), c.expect) << (c.pieces.empty() ? "" : c.pieces[0]);
  }
}

TEST(ParakeetVocabText, AppliedDecisionsRewriteTheRecords) {
  const Tokenizer tok = word_tok();
  pk::Vocabulary v = build(tok, {"ab", "c"});  // pieces {▁a, b} and {▁c}
  ASSERT_EQ(v.terms.size(), 2u);
  std::vector<pk::TokenRecord> rec{
      {1, 0.9f, 5, 1}, {2, 0.8f, 10, 1}, {3, 0.4f, 12, 1}, {4, 0.7f, 20, 3}, {5, 0.9f, 22, 1}};
  // Overlapping decisions: the larger margin wins, whatever the candidate order.
  std::vector<pk::RescoreDecision> d{{{1, 4, 1, 0.2f}, 0.5}, {{1, 4, 0, 0.1f}, 1.5}, {{3, 5, 1, 0.3f}, 1.0}};
  EXPECT_EQ(pk::vocab_apply_decisions(d, v, rec), 1);
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[1].token, v.terms[0].pieces[0]);
  EXPECT_EQ(rec[1].frame, 10);
  EXPECT_EQ(rec[1].duration, 1);
  EXPECT_EQ(rec[2].token, v.terms[0].pieces[1]);
  EXPECT_EQ(rec[2].frame, 20);
  EXPECT_EQ(rec[2].duration, 3);
  EXPECT_FLOAT_EQ(rec[1].confidence, 0.4f);
  EXPECT_FLOAT_EQ(rec[2].confidence, 0.4f);
  EXPECT_EQ(rec[3].token, 5);
  // Equal margins: the earlier candidate wins; a one-piece term takes the first frame and the last duration.
  std::vector<pk::TokenRecord> two{{1, 0.9f, 5, 1}, {2, 0.8f, 10, 2}, {3, 0.6f, 12, 4}};
  std::vector<pk::RescoreDecision> tie{{{1, 3, 1, 0.1f}, 1.0}, {{0, 2, 0, 0.2f}, 1.0}};
  EXPECT_EQ(pk::vocab_apply_decisions(tie, v, two), 1);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].token, v.terms[1].pieces[0]);
  EXPECT_EQ(two[1].frame, 10);
  EXPECT_EQ(two[1].duration, 4);
  EXPECT_FLOAT_EQ(two[1].confidence, 0.6f);
}

TEST(ParakeetVocabText, PrefixHashAndStreamTraceTrim) {
  const uint64_t h0 = pk::prefix_hash(0, 0);
  EXPECT_EQ(h0, 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(pk::prefix_hash(h0, 5), 0x5C4C569D291A39AEULL);
  EXPECT_NE(pk::prefix_hash(pk::prefix_hash(0, 0), 5), pk::prefix_hash(pk::prefix_hash(0, 5), 0));

  pk::Decoder dec;
  dec.joint.joint_h = 2;
  pk::Vocabulary v;
  pk::DecodeTrace trace;
  EXPECT_EQ(pk::stream_trace(dec, v, trace, {}), nullptr);  // no vocabulary, no trace
  v.boost = 2.5f;
  v.terms.push_back({"x", {1}, "x", "x"});
  trace.enc_proj.assign(6001 * 2, 0.0f);
  for (size_t i = 0; i < trace.enc_proj.size(); ++i) trace.enc_proj[i] = static_cast<float>(i / 2);
  std::vector<pk::TokenRecord> rec;
  for (int32_t i = 0; i < 60; ++i) rec.push_back({1, 1.0f, i * 100, 1});  // a token every 100 frames
  for (int32_t i = 0; i < 60; i += 8) trace.checkpoints.push_back({i, 1, {}});
  ASSERT_EQ(pk::stream_trace(dec, v, trace, rec), &trace);
  EXPECT_EQ(trace.enc_proj.size(), 3000u * 2);
  EXPECT_EQ(trace.first_frame, 3001);
  EXPECT_FLOAT_EQ(trace.enc_proj[0], 3001.0f);
  // The checkpoint before the first kept row stays: token 24 lies at frame 2400, token 32 at 3200.
  EXPECT_EQ(trace.checkpoints.front().token_index, 24);
}

// ---------------------------------------------------------------------------------------------------
// A hand-built decoder. Encoder rows are the token logits themselves (the joint's encoder projection is the
// identity into the first V hidden units). The predictor remembers the last token; the joint then lowers
// every token of that token's group by about 23 and raises the blank by 9.25, so a frame emits one token.

// Pieces: "Dataview" encodes to {▁Data, view}.
std::vector<std::string> dv_pieces() {
  return {"<unk>",    kM + "data", kM + "view", kM + "the", kM + "D", kM + "Da",
          kM + "Dat", kM + "Data", "vi",        "vie",      "view",   "'"};
}
constexpr int32_t kV = 13;  // 12 pieces and the blank
constexpr int32_t kBlank = 12;
int32_t group_of(int32_t id) {
  if (id == 1 || (id >= 4 && id <= 7)) return 1;
  if (id == 2 || (id >= 8 && id <= 10)) return 2;
  return 10 + id;
}

struct HandDecoder {
  DecoderWeights hw;
  pk::Decoder dec;

  // `noise` > 0: random weights of that scale instead of the designed ones (a decoder with no preference).
  explicit HandDecoder(bool tdt, float noise = 0.0f)
      : hw({.vocab = kV, .h = kV, .layers = 1, .enc = kV, .joint_hidden = 2 * kV, .joint_out = tdt ? kV + 2 : kV}) {
    const int64_t v = kV, h = kV, jh = 2 * kV, jn = tdt ? kV + 2 : kV;
    pk::Hparams hp;
    hp.head_kind = tdt ? pk::kHeadTdt : pk::kHeadRnnt;
    hp.d_model = kV;
    hp.pred_hidden = kV;
    hp.pred_layers = 1;
    hp.pred_vocab = kV;
    hp.joint_hidden = static_cast<int32_t>(jh);
    hp.joint_extra_outputs = tdt ? 2 : 0;
    hp.joint_activation = "relu";
    if (tdt) hp.tdt_durations = {0, 1};
    hp.max_symbols = 10;
    pk::Weights& w = hw.w;
    auto set = [](ggml_tensor* t, const std::vector<float>& x) {
      ggml_backend_tensor_set(t, x.data(), 0, ggml_nbytes(t));
    };
    std::vector<float> embed(static_cast<size_t>(v * h), 0.0f);
    for (int64_t x = 0; x < v - 1; ++x) embed[static_cast<size_t>(x * h + x)] = 1.0f;
    set(w.pred_embed, embed);
    std::vector<float> wx(static_cast<size_t>(4 * h * h), 0.0f), bias(static_cast<size_t>(4 * h), 0.0f);
    for (int64_t k = 0; k < h; ++k) {
      bias[static_cast<size_t>(k)] = 10.0f;                 // input gate open
      bias[static_cast<size_t>(h + k)] = -10.0f;            // forget the previous token
      wx[static_cast<size_t>((2 * h + k) * h + k)] = 3.0f;  // cell takes the token
      bias[static_cast<size_t>(3 * h + k)] = 10.0f;         // output gate open
    }
    set(w.lstm[0].wx, wx);
    set(w.lstm[0].wh, std::vector<float>(static_cast<size_t>(4 * h * h), 0.0f));
    set(w.lstm[0].bias, bias);
    std::vector<float> enc_w(static_cast<size_t>(jh * v), 0.0f);
    for (int64_t j = 0; j < v; ++j) enc_w[static_cast<size_t>(j * v + j)] = 1.0f;
    set(w.joint_enc_w, enc_w);
    set(w.joint_enc_b, std::vector<float>(static_cast<size_t>(jh), 0.0f));
    // Hidden unit v + j lights up when the last token shares token j's group (the blank: any token).
    std::vector<float> pred_w(static_cast<size_t>(jh * h), 0.0f);
    for (int64_t j = 0; j < v; ++j) {
      for (int64_t x = 0; x < v - 1; ++x) {
        const bool hit = j == kBlank || group_of(static_cast<int32_t>(j)) == group_of(static_cast<int32_t>(x));
        if (hit) pred_w[static_cast<size_t>((v + j) * h + x)] = 1.0f;
      }
    }
    set(w.joint_pred_w, pred_w);
    set(w.joint_pred_b, std::vector<float>(static_cast<size_t>(jh), 0.0f));
    std::vector<float> out_w(static_cast<size_t>(jn * jh), 0.0f), out_b(static_cast<size_t>(jn), 0.0f);
    const float lit = std::tanh(std::tanh(3.0f) / (1.0f + std::exp(-10.0f))) / (1.0f + std::exp(-10.0f));
    for (int64_t j = 0; j < v; ++j) {
      out_w[static_cast<size_t>(j * jh + j)] = 1.0f;
      out_w[static_cast<size_t>(j * jh + v + j)] = j == kBlank ? 9.25f / lit : -30.0f;
    }
    if (tdt) out_b[static_cast<size_t>(kV + 1)] = 10.0f;  // duration 1 always
    set(w.joint_out_w, out_w);
    set(w.joint_out_b, out_b);
    if (noise > 0.0f) {
      uint64_t seed = 40;
      for (ggml_tensor* t : {w.pred_embed, w.lstm[0].wx, w.lstm[0].wh, w.joint_pred_w, w.joint_out_w}) {
        set(t, vory::testing::random_floats(static_cast<size_t>(ggml_nelements(t)), seed++, noise));
      }
    }
    EXPECT_EQ(pk::decoder_bind_weights(hp, w, dec), TRANSCRIBE_OK);
  }
};

// "data" at frame 1 with "Data" 1.5 below it, "view" at frame 2 with the piece "view" 1.5 below, "the" at
// frame 4, blanks elsewhere.
std::vector<float> heard_rows() {
  std::vector<float> e(8 * kV, 0.0f);
  auto at = [&](int t, int id) -> float& { return e[static_cast<size_t>(t * kV + id)]; };
  for (int t : {0, 3, 5, 6, 7}) at(t, kBlank) = 10.0f;
  at(1, 1) = 10.0f;
  at(1, 7) = 8.5f;
  at(2, 2) = 10.0f;
  at(2, 10) = 8.5f;
  at(4, 3) = 10.0f;
  return e;
}

std::vector<std::pair<int32_t, int32_t>> tokens_frames(const std::vector<pk::TokenRecord>& r) {
  std::vector<std::pair<int32_t, int32_t>> v;
  for (const auto& x : r) v.emplace_back(x.token, x.frame);
  return v;
}

const std::vector<std::pair<int32_t, int32_t>> kGreedy{{1, 1}, {2, 2}, {3, 4}};
const std::vector<std::pair<int32_t, int32_t>> kTerm{{7, 1}, {10, 2}, {3, 4}};

TEST(ParakeetVocabDecode, RescoringReplacesHeardWordsOnlyWhenTheBoostCarriesTheTerm) {
  const Tokenizer tok = make_tok(dv_pieces());
  HandDecoder hd(true);
  const std::vector<float> enc = heard_rows();
  struct Case {
    float boost;
    const std::vector<std::pair<int32_t, int32_t>>* expect;
    const char* decision;
  };
  for (const Case& c : {Case{1.0f, &kGreedy, "-> keep"}, Case{2.5f, &kTerm, "-> replace"}}) {
    SCOPED_TRACE(c.boost);
    Pkvb rec;
    rec.boost = c.boost;
    const pk::Vocabulary v = build(tok, {"Dataview"}, &rec);
    ASSERT_EQ(v.terms.size(), 1u);
    ASSERT_EQ(v.terms[0].pieces, (std::vector<int32_t>{7, 10}));
    std::vector<pk::TokenRecord> out;
    pk::DecodeTrace trace;
    bool truncated = false;
    ASSERT_EQ(pk::decode_tdt(hd.dec, enc.data(), 8, kV, 1, out, &trace, &truncated), TRANSCRIBE_OK);
    ASSERT_EQ(tokens_frames(out), kGreedy);
    const float conf = std::min(out[0].confidence, out[1].confidence);
    LogCapture log;
    ASSERT_EQ(pk::vocab_rescore(hd.dec, tok, v, trace, 1, out), TRANSCRIBE_OK);
    EXPECT_EQ(tokens_frames(out), *c.expect);
    EXPECT_TRUE(log.contains_at(kLogDebug, "parakeet vocabulary: \"Dataview\" for \"data view\" frames 0-4"));
    EXPECT_TRUE(log.contains(c.decision));
    EXPECT_TRUE(log.contains_at(kLogInfo, "parakeet vocabulary: 1 candidates, 1 scored"));
    if (c.expect == &kTerm) {
      EXPECT_FLOAT_EQ(out[0].confidence, conf);
      EXPECT_EQ(out[1].duration, 1);
    }
  }
  // A trace that no longer reaches back to the window's start (a trimmed stream) skips the candidate.
  {
    const pk::Vocabulary v = build(tok, {"Dataview"});
    std::vector<pk::TokenRecord> out;
    pk::DecodeTrace trace;
    ASSERT_EQ(pk::decode_tdt(hd.dec, enc.data(), 8, kV, 1, out, &trace, nullptr), TRANSCRIBE_OK);
    trace.enc_proj.erase(trace.enc_proj.begin(), trace.enc_proj.begin() + 2 * hd.dec.joint.joint_h);
    trace.first_frame = 2;
    LogCapture log;
    ASSERT_EQ(pk::vocab_rescore(hd.dec, tok, v, trace, 1, out), TRANSCRIBE_OK);
    EXPECT_EQ(tokens_frames(out), kGreedy);
    EXPECT_TRUE(log.contains("parakeet vocabulary: 1 candidates, 0 scored, 0 replaced"));
  }
  // No boost, or no trace rows: the records stay as decoded and nothing is logged.
  pk::Vocabulary off = build(tok, {"Dataview"});
  off.boost = 0.0f;
  std::vector<pk::TokenRecord> out;
  pk::DecodeTrace trace;
  ASSERT_EQ(pk::decode_tdt(hd.dec, enc.data(), 8, kV, 1, out, &trace, nullptr), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(pk::vocab_rescore(hd.dec, tok, off, trace, 1, out), TRANSCRIBE_OK);
  EXPECT_EQ(pk::vocab_rescore(hd.dec, tok, build(tok, {"Dataview"}), pk::DecodeTrace{}, 1, out), TRANSCRIBE_OK);
  EXPECT_EQ(tokens_frames(out), kGreedy);
  EXPECT_TRUE(log.lines().empty());
}

TEST(ParakeetVocabDecode, TreeSearchFollowsTheTermBesideTheGreedyPath) {
  const Tokenizer tok = make_tok(dv_pieces());
  HandDecoder hd(false);
  const std::vector<float> enc = heard_rows();
  std::vector<pk::TokenRecord> greedy;
  ASSERT_EQ(pk::decode_rnnt(hd.dec, enc.data(), 8, kV, 1, greedy, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(tokens_frames(greedy), kGreedy);
  struct Case {
    float boost;
    const std::vector<std::pair<int32_t, int32_t>>* expect;
  };
  for (const Case& c : {Case{1.0f, &kGreedy}, Case{2.5f, &kTerm}}) {
    SCOPED_TRACE(c.boost);
    Pkvb rec;
    rec.boost = c.boost;
    const pk::Vocabulary v = build(tok, {"Dataview"}, &rec);
    std::vector<pk::TokenRecord> out;
    LogCapture log;
    ASSERT_EQ(pk::decode_tree(hd.dec, tok, enc.data(), 8, kV, 1, 0.6f * c.boost, c.boost, v, out, nullptr),
              TRANSCRIBE_OK);
    EXPECT_EQ(tokens_frames(out), *c.expect);
    for (const auto& r : out) EXPECT_EQ(r.duration, 1);
    EXPECT_EQ(log.contains("parakeet tree: \"Dataview\" beat greedy at frame 4"), c.expect == &kTerm);
    EXPECT_TRUE(log.contains_at(kLogDebug, "decoder (rnnt tree): 3 tokens, T_enc=8"));
    if (c.expect == &kGreedy) {
      // Without a replacement the main path is the greedy decode, confidences included.
      for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i].confidence, greedy[i].confidence);
    }
  }
  // No usable vocabulary: the greedy decoder answers, with its own report line.
  Pkvb zero;
  zero.boost = 0.0f;
  LogCapture log;
  std::vector<pk::TokenRecord> out;
  ASSERT_EQ(
      pk::decode_tree(hd.dec, tok, enc.data(), 8, kV, 1, 0.0f, 0.0f, build(tok, {"Dataview"}, &zero), out, nullptr),
      TRANSCRIBE_OK);
  EXPECT_EQ(tokens_frames(out), kGreedy);
  EXPECT_TRUE(log.contains("decoder (rnnt): "));
  EXPECT_FALSE(log.contains("rnnt tree"));
  // Arguments the search cannot take: no message, nothing appended.
  HandDecoder tdt(true);
  const pk::Vocabulary v = build(tok, {"Dataview"});
  out.clear();
  log.clear();
  EXPECT_EQ(pk::decode_tree(tdt.dec, tok, enc.data(), 8, kV, 1, 1.5f, 2.5f, v, out, nullptr),
            TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(pk::decode_tree(hd.dec, tok, enc.data(), 8, kV - 1, 1, 1.5f, 2.5f, v, out, nullptr),
            TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(ParakeetVocabDecode, TreeSearchTraceCheckpointsReplayTheMainPath) {
  const Tokenizer tok = make_tok(dv_pieces());
  HandDecoder hd(false);
  const std::vector<float> enc = heard_rows();
  const pk::Vocabulary v = build(tok, {"Dataview"});
  std::vector<pk::TokenRecord> out{{3, 1.0f, 0, 1}};  // an earlier record: indices continue after it
  pk::DecodeTrace trace;
  ASSERT_EQ(pk::decode_tree(hd.dec, tok, enc.data(), 8, kV, 1, 1.5f, 2.5f, v, out, &trace), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 4u);
  ASSERT_EQ(trace.checkpoints.size(), 1u);
  EXPECT_EQ(trace.checkpoints[0].token_index, 1);
  EXPECT_EQ(trace.checkpoints[0].prev_token, -1);
  EXPECT_EQ(trace.enc_proj.size(), static_cast<size_t>(8 * 2 * kV));
}

TEST(ParakeetVocabDecode, StepGraphsGiveTheSameNumbersOnAnyThreadCount) {
  HandDecoder hd(true);
  const std::vector<float> enc = heard_rows();
  std::vector<pk::TokenRecord> one, many;
  ASSERT_EQ(pk::decode_tdt(hd.dec, enc.data(), 8, kV, 1, one, nullptr, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(pk::decode_tdt(hd.dec, enc.data(), 8, kV, 4, many, nullptr, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(one.size(), many.size());
  for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(std::memcmp(&one[i], &many[i], sizeof one[i]), 0) << i;
  // The step graph itself: one thread and three threads compute the same bits.
  pk::PredictorStepGraph g1, g3;
  ASSERT_TRUE(pk::decoder_init_threads(g1, hd.dec.pred, 1));
  ASSERT_TRUE(pk::decoder_init_threads(g3, hd.dec.pred, 3));
  pk::LstmState s0, a, b;
  pk::lstm_state_init(s0, 1, kV);
  for (float& x : s0.h[0]) x = 0.37f;
  ASSERT_NE(pk::predictor_step(hd.dec.pred, g1, 2, s0, a), nullptr);
  ASSERT_NE(pk::predictor_step(hd.dec.pred, g3, 2, s0, b), nullptr);
  EXPECT_EQ(a.h, b.h);
  EXPECT_EQ(a.c, b.c);
  EXPECT_EQ(pk::decoder_step_threads(0), 1);
  EXPECT_GE(pk::decoder_step_threads(8), 1);
  EXPECT_LE(pk::decoder_step_threads(8), 2);
}

TEST(ParakeetVocabDecode, StreamsRescoreTheirRecordsAtFinalize) {
  const Tokenizer tok = make_tok(dv_pieces());
  const std::vector<float> enc = heard_rows();
  struct Case {
    float boost;
    const std::vector<std::pair<int32_t, int32_t>>* expect;
  };
  for (const Case& c : {Case{1.0f, &kGreedy}, Case{2.5f, &kTerm}}) {
    SCOPED_TRACE(c.boost);
    pk::Model m;
    m.tok = tok;
    HandDecoder hd(false);
    pk::Session s;
    s.n_threads = 1;
    Pkvb rec;
    rec.boost = c.boost;
    const char* terms[] = {"Dataview"};
    transcribe_run_params p = default_run_params();
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    p.ext = &rec;
    ASSERT_EQ(pk::stream_vocab_begin(&s, &m, &p), TRANSCRIBE_OK);
    ASSERT_EQ(s.stream_vocab->vocab.terms.size(), 1u);
    // Two chunks of four frames; the second continues from the first's predictor state and token.
    pk::LstmState state;
    int32_t last = -1;
    for (int32_t chunk = 0; chunk < 2; ++chunk) {
      ASSERT_EQ(
          pk::decode_rnnt_stream(hd.dec, enc.data() + chunk * 4 * kV, 4, kV, state, last, chunk * 4, 1, s.records,
                                 pk::stream_trace(hd.dec, s.stream_vocab->vocab, s.stream_vocab->trace, s.records)),
          TRANSCRIBE_OK);
    }
    ASSERT_EQ(tokens_frames(s.records), kGreedy);
    EXPECT_EQ(s.stream_vocab->trace.enc_proj.size(), static_cast<size_t>(8 * 2 * kV));
    bool changed = true;
    ASSERT_EQ(
        pk::stream_rescore_final(hd.dec, tok, s.stream_vocab->vocab, s.stream_vocab->trace, 1, s.records, changed),
        TRANSCRIBE_OK);
    EXPECT_EQ(tokens_frames(s.records), *c.expect);
    EXPECT_EQ(changed, c.expect == &kTerm);
    EXPECT_TRUE(s.stream_vocab->trace.enc_proj.empty());
  }
}

// A decoder without preferences keeps every term within reach: beams fill, paths merge, the prefix cache
// overflows and is cleared, and the search still returns a well-formed, repeatable main path.
TEST(ParakeetVocabDecode, TreeSearchStaysWellFormedWhenEveryTermIsInReach) {
  const Tokenizer tok = make_tok(dv_pieces());
  HandDecoder hd(false, 0.6f);
  constexpr int32_t kT = 150;
  const std::vector<float> enc = vory::testing::random_floats(static_cast<size_t>(kT * kV), 77, 1.0f);
  pk::Vocabulary v = build(tok, {"Dataview"});
  // Terms over every piece: single pieces, pairs and a long one, so most tokens start or continue a match.
  for (int32_t a = 1; a < kV - 1; ++a) {
    v.terms.push_back({"t" + std::to_string(a), {a}, "t", "t"});
    v.terms.push_back({"p" + std::to_string(a), {a, (a % 11) + 1}, "p", "p"});
  }
  v.terms.push_back({"long", {1, 2, 3, 4, 5, 6, 7, 8}, "long", "lnk"});
  for (size_t i = 1; i < v.terms.size(); ++i) pk::vocab_trie_insert(v.trie, v.terms[i].pieces, static_cast<int32_t>(i));
  std::vector<pk::TokenRecord> a, b;
  pk::DecodeTrace trace;
  LogCapture log;
  ASSERT_EQ(pk::decode_tree(hd.dec, tok, enc.data(), kT, kV, 1, 1.5f, 2.5f, v, a, &trace), TRANSCRIBE_OK);
  ASSERT_EQ(pk::decode_tree(hd.dec, tok, enc.data(), kT, kV, 1, 1.5f, 2.5f, v, b, nullptr), TRANSCRIBE_OK);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(tokens_frames(a), tokens_frames(b));
  int32_t prev = 0;
  for (const auto& r : a) {
    EXPECT_NE(r.token, kBlank);
    EXPECT_GE(r.frame, prev);
    EXPECT_LT(r.frame, kT);
    EXPECT_GE(r.confidence, 0.0f);
    EXPECT_LE(r.confidence, 1.0f);
    prev = r.frame;
  }
  // Checkpoints every 8 tokens of the final path, in order.
  for (size_t i = 0; i < trace.checkpoints.size(); ++i) {
    EXPECT_EQ(trace.checkpoints[i].token_index % 8, 0);
    EXPECT_LT(trace.checkpoints[i].token_index, static_cast<int32_t>(a.size()));
    if (i > 0) {
      EXPECT_GT(trace.checkpoints[i].token_index, trace.checkpoints[i - 1].token_index);
    }
  }
  EXPECT_EQ(trace.checkpoints.size(), (a.size() + 7) / 8);
  // More prefixes than the cache holds were created.
  bool big = false;
  for (const auto& l : log.lines()) {
    const auto at = l.text.find(" nodes");
    if (l.text.rfind("decoder (rnnt tree):", 0) == 0 && at != std::string::npos) {
      const auto start = l.text.rfind(' ', at - 1);
      big = big || std::stol(l.text.substr(start + 1, at - start - 1)) > 512;
    }
  }
  EXPECT_TRUE(big);
}

TEST(ParakeetVocabDecode, TermAcceptanceWaitsForTheStretchToSettle) {
  struct ReadyCase {
    int32_t ws_after, last_token, start, end;
    int32_t main_last, main_emit, main_ws;
    int32_t t;
    bool expect;
  };
  const std::vector<ReadyCase> cases{
      {0, 5, 1, 2, 3, 2, 2, 9, true},       // the last frame judges everything
      {1, 3, 1, 2, 3, 5, 5, 5, true},       // a word started after the term and the main path wrote the same token
      {1, 3, 1, 2, 3, 5, 1, 5, false},      // ... but the main path's last word start is not after the attempt began
      {1, 4, 1, 2, 3, 5, 5, 5, false},      // ... or its last token differs
      {0, 5, 1, 10, 3, 12, 12, 13, false},  // three frames after the term, the main path emitted at t - 1
      {0, 5, 1, 10, 3, 11, 11, 13, true},   // ... it emitted two frames back
      {0, 5, 1, 10, 3, 15, 15, 16, true},   // six frames after the term, whatever the main path did
  };
  for (const ReadyCase& c : cases) {
    pk::TermHypView h;
    h.ws_after = c.ws_after;
    h.last_token = c.last_token;
    h.start_frame = c.start;
    h.end_frame = c.end;
    EXPECT_EQ(pk::tree_term_ready(h, {c.main_last, c.main_emit, c.main_ws}, c.t, 10), c.expect)
        << c.ws_after << " " << c.end << " " << c.t;
  }

  const Tokenizer tok = make_tok(dv_pieces());
  const pk::Vocabulary v = build(tok, {"Dataview"});
  struct ScoreCase {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> main;  // token, frame
    int32_t branch, ws_after;
    bool apos_after;
    bool considered;
    double score;
  };
  const double full = 2.5, weak = 1.5;
  const std::vector<ScoreCase> scores{
      {"the heard words resemble the term", {{1, 1}, {2, 2}, {3, 4}}, 0, 1, false, true, -4.0 + 2 * full},
      {"without a word after it", {{1, 1}, {2, 2}, {3, 4}}, 0, 0, false, true, -4.0 + 2 * full},
      {"the main path wrote the term", {{7, 1}, {10, 2}, {3, 4}}, 0, 1, false, false, 0},
      {"one unlike word: the weak weight on the best path", {{3, 1}, {3, 4}}, 0, 1, false, true, -4.5 + 2 * weak},
      {"the tail begins inside a word", {{3, 0}, {10, 1}, {3, 4}}, 1, 1, false, false, 0},
      {"a possessive the term lacks", {{1, 1}, {2, 2}, {11, 2}, {3, 4}}, 0, 1, false, false, 0},
      {"a possessive the term has too", {{1, 1}, {2, 2}, {11, 2}, {3, 4}}, 0, 1, true, true, -4.0 + 2 * full},
  };
  for (const ScoreCase& c : scores) {
    SCOPED_TRACE(c.what);
    std::vector<pk::TokenRecord> main;
    for (const auto& [tk, f] : c.main) main.push_back({tk, 0.9f, f, 1});
    pk::TermHypView h;
    h.term = 0;
    h.pieces = 2;
    h.branch_count = c.branch;
    h.start_frame = 1;
    h.end_frame = 2;
    h.ws_after = c.ws_after;
    h.first_ws_after = c.ws_after > 0 ? 4 : -1;
    h.apos_after = c.apos_after;
    h.total = -4.0;
    h.best = -4.5;
    double score = 0.0;
    ASSERT_EQ(pk::tree_term_score(tok, v, h, main, 11, full, weak, score), c.considered);
    if (c.considered) {
      EXPECT_DOUBLE_EQ(score, c.score);
    }
  }
}

}  // namespace
}  // namespace transcribe::test
