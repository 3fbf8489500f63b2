// The text side of vocabulary biasing: preparing the caller's terms and aliases, the piece trie and classes,
// splitting a decoded sequence into words, and finding or judging spans of words that resemble a term.
#include <algorithm>
#include <cstring>

#include "core.h"
#include "parakeet_vocab.h"

namespace transcribe {
namespace parakeet {

namespace {

const char* const kEndings[] = {"s", "es", "ed", "d", "ing", "er", "ers"};
const std::string kMarker = "\xE2\x96\x81";

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

bool has_word_byte(const std::string& s) {
  for (char c : s) {
    if (is_word_byte(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool starts_with_marker(const std::string& piece) {
  return piece.size() >= kMarker.size() && piece.compare(0, kMarker.size(), kMarker) == 0;
}

bool is_angle_piece(const std::string& p) { return p.size() >= 2 && p.front() == '<' && p.back() == '>'; }

std::string decode_one(const Tokenizer& tok, int32_t id) { return tokenizer_decode(tok, &id, 1); }

bool key_with_ending(const std::string& key, const std::string& term_key) {
  if (key.size() <= term_key.size() || key.compare(0, term_key.size(), term_key) != 0) return false;
  const std::string rest = key.substr(term_key.size());
  for (const char* e : kEndings) {
    if (rest == e) return true;
  }
  return false;
}

bool has_separator(const std::string& s) { return s.find_first_of("./@:\\_") != std::string::npos; }

bool span_usable(const std::vector<VocabWord>& w, size_t first, size_t count) {
  for (size_t i = first; i < first + count; ++i) {
    if (w[i].end_token <= w[i].first_token) return false;
    if (i + 1 < first + count && w[i].end_token != w[i].next_token) return false;
    if (has_separator(w[i].text)) return false;
  }
  return true;
}

std::string span_key(const std::vector<VocabWord>& w, size_t first, size_t count) {
  std::string k;
  for (size_t i = first; i < first + count; ++i) k += vocab_compact_key(w[i].text);
  return k;
}

std::string span_text(const std::vector<VocabWord>& w, size_t first, size_t count) {
  std::string s;
  for (size_t i = first; i < first + count; ++i) {
    if (i > first) s += ' ';
    s += w[i].text;
  }
  return s;
}

// The exact spellings that never count as a candidate: the term itself, or the term with an ending.
bool spells_term(const std::vector<VocabWord>& w, size_t first, size_t count, const VocabTerm& t) {
  if (span_text(w, first, count) == t.text) return true;
  const std::string key = span_key(w, first, count);
  if (count == 1 && key == t.key) return true;
  return key_with_ending(key, t.key);
}

}  // namespace

std::string vocab_trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

std::string vocab_compact_key(const std::string& s) {
  std::string k;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z')
      k += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80)
      k += ch;
  }
  return k;
}

std::string vocab_sound_key(const std::string& key) {
  std::string out;
  auto put = [&](char c) {
    if (out.empty() || out.back() != c) out += c;
  };
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool first = i == 0;
    switch (c) {
      case 'a':
      case 'e':
      case 'i':
      case 'o':
      case 'u':
      case 'y':
        if (first) out += '*';
        break;
      case 'w':
        break;
      case 'h':
        if (first) out += 'h';
        break;
      case 'p':
        if (i + 1 < key.size() && key[i + 1] == 'h') {
          put('f');
          ++i;
        } else {
          put('p');
        }
        break;
      case 'b':
      case 'v':
        put('p');
        break;
      case 'c':
      case 'g':
      case 'q':
        put('k');
        break;
      case 'd':
        put('t');
        break;
      case 'x':
        put('k');
        put('s');
        break;
      case 'z':
        put('s');
        break;
      default:
        put(c);
        break;
    }
  }
  return out;
}

int32_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<int32_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int32_t>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      const int32_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool vocab_token_unwritable(const Tokenizer& tok, int32_t id) {
  return tokenizer_is_special(tok, id) || is_angle_piece(tokenizer_token_text(tok, id));
}

void vocab_trie_insert(std::vector<TrieNode>& trie, const std::vector<int32_t>& pieces, int32_t term) {
  if (trie.empty()) trie.emplace_back();
  size_t node = 0;
  for (int32_t p : pieces) {
    int32_t next = -1;
    for (const TrieEdge& e : trie[node].edges) {
      if (e.piece == p) {
        next = e.child;
        break;
      }
    }
    if (next < 0) {
      next = static_cast<int32_t>(trie.size());
      trie[node].edges.push_back({p, next});
      trie.emplace_back();
    }
    node = static_cast<size_t>(next);
  }
  trie[node].terminal = true;
  trie[node].term = term;
  // Children always sit after their parents, so one backward pass settles every height.
  for (size_t i = trie.size(); i-- > 0;) {
    int32_t h = 0;
    for (const TrieEdge& e : trie[i].edges) h = std::max(h, trie[static_cast<size_t>(e.child)].height + 1);
    trie[i].height = h;
  }
}

bool vocab_prepare_term(const Tokenizer& tok, const char* raw, Vocabulary& v) {
  const std::string text = vocab_trim(raw);
  if (text.empty()) return false;
  if (text.size() > static_cast<size_t>(kVocabMaxTermBytes)) {
    log_printf(kLogWarn, "parakeet vocabulary: skipping a term longer than %d bytes", kVocabMaxTermBytes);
    return false;
  }
  std::vector<int32_t> pieces;
  const transcribe_status st = tokenizer_encode_sentencepiece(tok, text, pieces, 0, -1, true);
  if (st != TRANSCRIBE_OK || pieces.empty()) {
    log_printf(kLogWarn, "parakeet vocabulary: could not encode \"%s\"; skipping it", text.c_str());
    return false;
  }
  for (int32_t p : pieces) {
    if (p < 0 || vocab_token_unwritable(tok, p)) {
      log_printf(kLogWarn, "parakeet vocabulary: \"%s\" has characters the model cannot write", text.c_str());
      return false;
    }
  }
  if (pieces.size() > static_cast<size_t>(kVocabMaxPieces)) {
    log_printf(kLogWarn, "parakeet vocabulary: \"%s\" is more than %d pieces; skipping it", text.c_str(),
               kVocabMaxPieces);
    return false;
  }
  std::string key = vocab_compact_key(text);
  if (key.empty()) return false;
  std::string sound = vocab_sound_key(key);
  v.terms.push_back({text, std::move(pieces), std::move(key), std::move(sound)});
  return true;
}

transcribe_status vocab_record_read(const void* ext, VocabRecord& out) {
  if (transcribe_status st = ext_params_check(ext, kTagPkvb, kPkvbSize); st != TRANSCRIBE_OK) return st;
  const auto* bytes = static_cast<const uint8_t*>(ext);
  std::memcpy(&out.boost, bytes + 16, sizeof out.boost);
  std::memcpy(&out.alias_texts, bytes + 24, sizeof out.alias_texts);
  std::memcpy(&out.alias_terms, bytes + 32, sizeof out.alias_terms);
  std::memcpy(&out.n_aliases, bytes + 40, sizeof out.n_aliases);
  if (out.n_aliases < 0) return TRANSCRIBE_ERR_INVALID_ARG;
  if (out.n_aliases > 0 && (out.alias_texts == nullptr || out.alias_terms == nullptr))
    return TRANSCRIBE_ERR_INVALID_ARG;
  return TRANSCRIBE_OK;
}

transcribe_status vocab_build(const Tokenizer& tok, const transcribe_run_params* params, Vocabulary& v) {
  v = Vocabulary{};
  VocabRecord rec;
  float boost = kVocabDefaultBoost;
  if (params != nullptr && params->ext != nullptr) {
    if (transcribe_status st = vocab_record_read(params->ext, rec); st != TRANSCRIBE_OK) return st;
    if (rec.boost >= 0.0f) boost = rec.boost;  // negative or NaN: the default
  }
  v.boost = boost;
  if (params == nullptr || params->vocabulary == nullptr || params->n_vocabulary <= 0 || boost <= 0.0f) {
    return TRANSCRIBE_OK;
  }
  const int32_t n = params->n_vocabulary;
  std::vector<int32_t> slot(static_cast<size_t>(n), -1);
  for (int32_t i = 0; i < n; ++i) {
    if (static_cast<int32_t>(v.terms.size()) >= kVocabMaxTerms) {
      log_printf(kLogWarn, "parakeet vocabulary: using the first %d terms", kVocabMaxTerms);
      break;
    }
    const char* term = params->vocabulary[i];
    if (term == nullptr) continue;
    if (vocab_prepare_term(tok, term, v)) slot[static_cast<size_t>(i)] = static_cast<int32_t>(v.terms.size()) - 1;
  }
  if (!v.terms.empty()) {
    v.trie.assign(1, TrieNode{});
    v.token_class.assign(tok.tokens.size(), kClassOther);
    for (size_t id = 0; id < tok.tokens.size(); ++id) {
      const int32_t i = static_cast<int32_t>(id);
      if (vocab_token_unwritable(tok, i)) continue;
      const std::string& p = tok.tokens[id];
      if (p.size() >= 3 && starts_with_marker(p))
        v.token_class[id] = kClassWordStart;
      else if (has_word_byte(p))
        v.token_class[id] = kClassWordPiece;
    }
    for (size_t i = 0; i < v.terms.size(); ++i) vocab_trie_insert(v.trie, v.terms[i].pieces, static_cast<int32_t>(i));
  }
  for (int32_t i = 0; i < rec.n_aliases; ++i) {
    if (static_cast<int32_t>(v.aliases.size()) >= kVocabMaxAliases) break;
    const int32_t t = rec.alias_terms[i];
    if (t < 0 || t >= n || slot[static_cast<size_t>(t)] < 0) continue;
    const char* text = rec.alias_texts[i];
    if (text == nullptr || strnlen(text, kVocabMaxTermBytes + 1) > static_cast<size_t>(kVocabMaxTermBytes)) continue;
    std::string key = vocab_compact_key(text);
    if (!key.empty()) v.aliases.push_back({std::move(key), slot[static_cast<size_t>(t)]});
  }
  return TRANSCRIBE_OK;
}

float vocab_match_score(const Vocabulary& v, int32_t term, const std::string& k) {
  const VocabTerm& t = v.terms[static_cast<size_t>(term)];
  for (const VocabAlias& a : v.aliases) {
    if (a.term == term && a.key == k) return 0.0f;
  }
  if (k == t.key) return 0.01f;
  const int32_t len = static_cast<int32_t>(t.key.size());
  const int32_t n = static_cast<int32_t>(k.size());
  if (len < 5 || 2 * n < len || n > 2 * len) return -1.0f;
  const int32_t d = edit_distance(k, t.key);
  const int32_t s = edit_distance(vocab_sound_key(k), t.sound);
  const int32_t sound_slack = t.sound.size() >= 5 ? 1 : 0;
  if (d > std::max(1, len / 3) && s > sound_slack) return -1.0f;
  return static_cast<float>(d) / static_cast<float>(len) + 0.5f * static_cast<float>(s);
}

std::vector<VocabWord> vocab_split_words(const Tokenizer& tok, const std::vector<TokenRecord>& records) {
  std::vector<VocabWord> words;
  bool open = false;
  VocabWord cur;
  auto close = [&](int32_t at) {
    if (!open) return;
    open = false;
    cur.next_token = at;
    if (cur.end_token >= cur.first_token + 3 &&
        decode_one(tok, records[static_cast<size_t>(cur.end_token - 2)].token) == "'" &&
        vocab_compact_key(decode_one(tok, records[static_cast<size_t>(cur.end_token - 1)].token)) == "s") {
      cur.end_token -= 2;
    }
    if (cur.end_token > cur.first_token) {
      std::vector<int32_t> ids;
      for (int32_t i = cur.first_token; i < cur.end_token; ++i) ids.push_back(records[static_cast<size_t>(i)].token);
      cur.text = vocab_trim(tokenizer_decode(tok, ids.data(), static_cast<int64_t>(ids.size())));
    }
    words.push_back(std::move(cur));
    cur = VocabWord{};
  };
  const int32_t n = static_cast<int32_t>(records.size());
  for (int32_t i = 0; i < n; ++i) {
    const int32_t id = records[static_cast<size_t>(i)].token;
    if (vocab_token_unwritable(tok, id)) {  // closes the open word and belongs to none
      close(i);
      continue;
    }
    const std::string& piece = tokenizer_token_text(tok, id);
    if (!open || (piece.size() >= 3 && starts_with_marker(piece))) {
      close(i);
      open = true;
      cur.first_token = cur.end_token = i;
    }
    if (has_word_byte(decode_one(tok, id))) cur.end_token = i + 1;
  }
  close(n);
  return words;
}

std::vector<VocabCandidate> vocab_find_candidates(const std::vector<VocabWord>& words, const Vocabulary& v) {
  std::vector<VocabCandidate> out;
  if (!v.active()) return out;
  for (size_t e = 0; e < words.size(); ++e) {
    for (size_t f = 1; f <= 4 && e + f <= words.size(); ++f) {
      if (!span_usable(words, e, f)) break;
      const std::string key = span_key(words, e, f);
      for (size_t t = 0; t < v.terms.size(); ++t) {
        const int32_t ti = static_cast<int32_t>(t);
        if (spells_term(words, e, f, v.terms[t])) continue;
        const float score = vocab_match_score(v, ti, key);
        if (score < 0.0f) continue;
        if (f > 1) {
          const float without_first = vocab_match_score(v, ti, span_key(words, e + 1, f - 1));
          const float without_last = vocab_match_score(v, ti, span_key(words, e, f - 1));
          if ((without_first >= 0.0f && score >= without_first) || (without_last >= 0.0f && score >= without_last))
            continue;
        }
        out.push_back({words[e].first_token, words[e + f - 1].end_token, ti, score});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const VocabCandidate& a, const VocabCandidate& b) { return a.score < b.score; });
  if (out.size() > static_cast<size_t>(kVocabMaxCandidates)) out.resize(static_cast<size_t>(kVocabMaxCandidates));
  return out;
}

int32_t vocab_check_span(const std::vector<VocabWord>& words, const Vocabulary& v, int32_t term) {
  if (term < 0 || static_cast<size_t>(term) >= v.terms.size()) return -1;
  if (words.empty()) return 0;
  const size_t n = words.size();
  if (!span_usable(words, 0, n)) return -1;
  const VocabTerm& t = v.terms[static_cast<size_t>(term)];
  if (span_text(words, 0, n) == t.text) return -1;
  const std::string key = span_key(words, 0, n);
  if (n == 1 && key == t.key) return -1;
  if (key_with_ending(key, t.key)) return -1;
  if (n > 1) {
    // A shorter run of the words that already spells the term. Parts longer than the term's key cannot, so
    // each start only grows while it fits; a long tail of words stays linear in the words.
    std::vector<std::string> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = vocab_compact_key(words[i].text);
    for (size_t a = 0; a < n; ++a) {
      std::string part;
      for (size_t len = 1; a + len <= n && len < n; ++len) {
        part += keys[a + len - 1];
        if (part.size() > t.key.size()) break;
        if (part == t.key) return -1;
      }
    }
  }
  const float score = vocab_match_score(v, term, key);
  if (score >= 0.0f) {
    if (n == 1) return 1;
    const float without_first = vocab_match_score(v, term, span_key(words, 1, n - 1));
    const float without_last = vocab_match_score(v, term, span_key(words, 0, n - 1));
    if ((without_first >= 0.0f && score >= without_first) || (without_last >= 0.0f && score >= without_last)) return -1;
    return 1;
  }
  return n == 1 ? 0 : -1;
}

}  // namespace parakeet
}  // namespace transcribe
