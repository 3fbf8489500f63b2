// Vocabulary biasing of the parakeet transducer heads: the caller's terms with their pieces and matching
// keys, the aliases, the piece trie and the per-piece classes (parakeet_vocab.cpp); the rescoring of a
// greedy decode from its trace (parakeet_rescore.cpp); and the vocabulary-biased tree search of RNN-T heads
// (parakeet_tree_search.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "parakeet.h"

namespace transcribe {
namespace parakeet {

inline constexpr int32_t kVocabMaxTerms = 64;
inline constexpr int32_t kVocabMaxAliases = 256;
inline constexpr int32_t kVocabMaxTermBytes = 128;
inline constexpr int32_t kVocabMaxPieces = 12;
inline constexpr int32_t kVocabMaxCandidates = 16;
inline constexpr float kVocabDefaultBoost = 2.5f;
// The run's vocabulary record (kTagPkvb) as the caller gave it: the boost at 16 (a negative or NaN boost asks
// for the default), the alias texts at 24, their terms at 32 and their count at 40.
struct VocabRecord {
  float boost = 0.0f;
  const char* const* alias_texts = nullptr;
  const int32_t* alias_terms = nullptr;
  int32_t n_aliases = 0;
};
// Refuses a record shorter than its header or than the record (struct size), of another tag, or whose alias
// count is negative or lacks its lists (invalid argument).
transcribe_status vocab_record_read(const void* ext, VocabRecord& out);

struct VocabTerm {
  std::string text;
  std::vector<int32_t> pieces;
  std::string key;    // compact key
  std::string sound;  // sound key of the compact key
};

struct VocabAlias {
  std::string key;
  int32_t term = -1;
};

struct TrieEdge {
  int32_t piece = 0;
  int32_t child = 0;
};

struct TrieNode {
  std::vector<TrieEdge> edges;
  bool terminal = false;
  int32_t term = -1;
  int32_t height = 0;  // most pieces on any path down to a terminal node
};

// Piece classes.
inline constexpr uint8_t kClassOther = 0, kClassWordStart = 1, kClassWordPiece = 2;

struct Vocabulary {
  float boost = 0.0f;
  std::vector<VocabTerm> terms;
  std::vector<VocabAlias> aliases;
  std::vector<TrieNode> trie;  // [0] is the root once a term was accepted
  std::vector<uint8_t> token_class;

  bool active() const { return boost > 0.0f && !terms.empty(); }
  uint8_t class_of(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_class.size() ? token_class[static_cast<size_t>(id)] : kClassOther;
  }
};

struct VocabWord {
  int32_t first_token = 0;
  int32_t end_token = 0;   // one past the last token holding a word byte (after the possessive rule)
  int32_t next_token = 0;  // where the word was closed
  std::string text;
};

struct VocabCandidate {
  int32_t first_token = 0;
  int32_t end_token = 0;
  int32_t term = 0;
  float score = 0.0f;  // lower is closer
};

// Text side.
std::string vocab_trim(const std::string& s);
std::string vocab_compact_key(const std::string& s);
std::string vocab_sound_key(const std::string& key);
int32_t edit_distance(const std::string& a, const std::string& b);
bool vocab_token_unwritable(const Tokenizer& tok, int32_t id);
void vocab_trie_insert(std::vector<TrieNode>& trie, const std::vector<int32_t>& pieces, int32_t term);
bool vocab_prepare_term(const Tokenizer& tok, const char* text, Vocabulary& v);
transcribe_status vocab_build(const Tokenizer& tok, const transcribe_run_params* params, Vocabulary& v);
float vocab_match_score(const Vocabulary& v, int32_t term, const std::string& key);
std::vector<VocabWord> vocab_split_words(const Tokenizer& tok, const std::vector<TokenRecord>& records);
std::vector<VocabCandidate> vocab_find_candidates(const std::vector<VocabWord>& words, const Vocabulary& v);
int32_t vocab_check_span(const std::vector<VocabWord>& words, const Vocabulary& v, int32_t term);

// Rescoring of a greedy decode.
struct RescoreDecision {
  VocabCandidate cand;
  double margin = 0.0;
};
// Applies the decisions that do not overlap a better one; returns how many were applied.
int32_t vocab_apply_decisions(std::vector<RescoreDecision> decisions, const Vocabulary& v,
                              std::vector<TokenRecord>& records);
transcribe_status vocab_rescore(const Decoder& dec, const Tokenizer& tok, const Vocabulary& v, const DecodeTrace& trace,
                                int32_t n_threads, std::vector<TokenRecord>& records);

// Tree search.
uint64_t prefix_hash(uint64_t p, int32_t token);

// What judging a completed term reads of its hypothesis and of the main path.
struct TermHypView {
  int32_t term = -1;
  int32_t pieces = 0;
  int32_t branch_count = 0;  // main-path tokens before the term attempt began
  int32_t start_frame = 0;
  int32_t end_frame = 0;  // frame of the term's last piece
  int32_t ws_after = 0;   // word starts emitted after the term
  int32_t first_ws_after = -1;
  int32_t last_token = -1;
  bool apos_after = false;
  double total = 0.0;
  double best = 0.0;
};
struct MainPathView {
  int32_t last_token = -1;
  int32_t last_emit_frame = -10;
  int32_t last_ws_frame = -10;
};
// Whether the stretch after the term has settled at frame t of T.
bool tree_term_ready(const TermHypView& h, const MainPathView& main, int32_t t, int32_t t_enc);
// The score the term competes with against the main path, judged on the main path's tokens (all of them,
// oldest first); false when the hypothesis is not considered.
bool tree_term_score(const Tokenizer& tok, const Vocabulary& v, const TermHypView& h,
                     const std::vector<TokenRecord>& main_tokens, int32_t apostrophe, double full, double weak,
                     double& score);
transcribe_status decode_tree(const Decoder& dec, const Tokenizer& tok, const float* enc, int32_t t, int32_t d,
                              int32_t n_threads, float w0, float w1, const Vocabulary& v, std::vector<TokenRecord>& out,
                              DecodeTrace* trace);

// Streams: the vocabulary a stream keeps from begin to finalize, with the trace its decoder appends to.
struct StreamVocab {
  Vocabulary vocab;
  DecodeTrace trace;
};
// At stream begin: rebuilds the session's vocabulary from the run parameters (nothing for a CTC head).
transcribe_status stream_vocab_begin(Session* s, const Model* m, const transcribe_run_params* params);
// Before each streaming decode call: the trace to hand it (trimmed to its last stretch), or null.
DecodeTrace* stream_vocab_trace(Session* s, const Model* m);
// At finalize, after the last chunk: rescores the session's records; `changed` says whether they changed.
transcribe_status stream_vocab_finalize(Session* s, const Model* m, bool& changed);

// The same on plain records: the trace trimmed to its last stretch, and the rescoring at finalize.
DecodeTrace* stream_trace(const Decoder& dec, const Vocabulary& v, DecodeTrace& trace,
                          const std::vector<TokenRecord>& records);
transcribe_status stream_rescore_final(const Decoder& dec, const Tokenizer& tok, const Vocabulary& v,
                                       DecodeTrace& trace, int32_t n_threads, std::vector<TokenRecord>& records,
                                       bool& changed);

}  // namespace parakeet
}  // namespace transcribe
