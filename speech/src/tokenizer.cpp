#include "tokenizer.h"

#include <queue>

#include "core.h"
#include "gguf_keys.h"
#include "pretokenize.h"
#include "unicode.h"

namespace transcribe {
namespace {

const std::string kEmpty;
const std::string kWordMarker = "\xE2\x96\x81";  // U+2581

std::string merge_key(const std::string& left, const std::string& right) { return left + '\x1F' + right; }

void rebuild_piece_index(Tokenizer& t) {
  t.piece_index.clear();
  t.special_index.clear();
  t.piece_index.reserve(t.tokens.size() * 2);
  for (size_t i = 0; i < t.tokens.size(); ++i) t.piece_index.emplace(t.tokens[i], static_cast<int32_t>(i));
}

struct Symbol {
  size_t start;
  size_t len;
  int prev;
  int next;
};

struct Candidate {
  int left;
  int right;
  std::string text;
  int32_t rank;
  size_t len;
};

struct CandidateOrder {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.left > b.left;
  }
};

// Merges symbols of one piece by the given ranking; returns the surviving symbols in order.
template <typename Rank>
std::vector<std::string> merge_piece(const std::string& piece, std::vector<Symbol> syms, Rank rank) {
  std::priority_queue<Candidate, std::vector<Candidate>, CandidateOrder> queue;
  auto text_of = [&](const Symbol& s) { return piece.substr(s.start, s.len); };
  auto try_pair = [&](int l, int r) {
    if (l < 0 || r < 0) return;
    const std::string lt = text_of(syms[static_cast<size_t>(l)]);
    const std::string rt = text_of(syms[static_cast<size_t>(r)]);
    int32_t rk;
    if (!rank(lt, rt, rk)) return;
    queue.push(Candidate{l, r, lt + rt, rk, lt.size() + rt.size()});
  };
  for (size_t i = 1; i < syms.size(); ++i) try_pair(static_cast<int>(i - 1), static_cast<int>(i));
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    Symbol& l = syms[static_cast<size_t>(c.left)];
    Symbol& r = syms[static_cast<size_t>(c.right)];
    if (l.len == 0 || r.len == 0 || l.len + r.len != c.len || text_of(l) + text_of(r) != c.text) continue;
    l.len += r.len;
    r.len = 0;
    l.next = r.next;
    if (r.next >= 0) syms[static_cast<size_t>(r.next)].prev = c.left;
    try_pair(l.prev, c.left);
    try_pair(c.left, l.next);
  }
  std::vector<std::string> out;
  for (int i = syms.empty() ? -1 : 0; i >= 0; i = syms[static_cast<size_t>(i)].next) {
    if (syms[static_cast<size_t>(i)].len > 0) out.push_back(text_of(syms[static_cast<size_t>(i)]));
  }
  return out;
}

std::vector<Symbol> char_symbols(const std::string& piece) {
  std::vector<Symbol> syms;
  size_t pos = 0;
  while (pos < piece.size()) {
    size_t len = static_cast<size_t>(unicode::utf8_char_length(static_cast<unsigned char>(piece[pos])));
    if (pos + len > piece.size()) len = piece.size() - pos;
    const int idx = static_cast<int>(syms.size());
    syms.push_back(Symbol{pos, len, idx - 1, -1});
    if (idx > 0) syms[static_cast<size_t>(idx - 1)].next = idx;
    pos += len;
  }
  return syms;
}

std::vector<Symbol> byte_symbols(const std::string& piece) {
  std::vector<Symbol> syms;
  for (size_t i = 0; i < piece.size(); ++i) {
    const int idx = static_cast<int>(i);
    syms.push_back(Symbol{i, 1, idx - 1, idx + 1 < static_cast<int>(piece.size()) ? idx + 1 : -1});
  }
  return syms;
}

bool find_id(const std::unordered_map<std::string, int32_t>& index, const std::string& key, int32_t& id) {
  auto it = index.find(key);
  if (it == index.end()) return false;
  id = it->second;
  return true;
}

// Appends the id of a piece the vocabulary holds whole; false when it must be spelled out.
bool push_id(const std::unordered_map<std::string, int32_t>& index, const std::string& piece,
             std::vector<int32_t>& out) {
  int32_t id = 0;
  if (!find_id(index, piece, id)) return false;
  out.push_back(id);
  return true;
}

transcribe_status encode_byte_level(const Tokenizer& t, const std::string& piece, std::vector<int32_t>& out) {
  const auto merged =
      merge_piece(piece, char_symbols(piece), [&](const std::string& l, const std::string& r, int32_t& rk) {
        return find_id(t.merge_ranks, merge_key(l, r), rk);
      });
  for (const std::string& sym : merged) {
    if (push_id(t.piece_index, sym, out)) continue;
    size_t pos = 0;
    while (pos < sym.size()) {
      size_t len = static_cast<size_t>(unicode::utf8_char_length(static_cast<unsigned char>(sym[pos])));
      if (pos + len > sym.size()) len = sym.size() - pos;
      const std::string ch = sym.substr(pos, len);
      auto ci = t.piece_index.find(ch);
      if (ci == t.piece_index.end()) {
        log_printf(kLogError, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")", ch.c_str());
        return TRANSCRIBE_ERR_GGUF;
      }
      out.push_back(ci->second);
      pos += len;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status encode_raw_bytes(const Tokenizer& t, const std::string& text, std::vector<int32_t>& out) {
  if (text.empty()) return TRANSCRIBE_OK;
  if (!t.pre.empty() && t.pre != "gpt2") {
    log_printf(kLogError, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab", t.pre.c_str());
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  for (const std::string& piece : pretokenize_gpt2_raw(text)) {
    const auto merged = merge_piece(
        piece, byte_symbols(piece),
        [&](const std::string& l, const std::string& r, int32_t& rk) { return find_id(t.piece_index, l + r, rk); });
    for (const std::string& sym : merged) {
      if (push_id(t.piece_index, sym, out)) continue;
      for (unsigned char c : sym) {
        auto bi = t.piece_index.find(std::string(1, static_cast<char>(c)));
        if (bi == t.piece_index.end()) {
          log_printf(kLogError, "tokenizer.encode: byte 0x%02X not in vocab", c);
          return TRANSCRIBE_ERR_GGUF;
        }
        out.push_back(bi->second);
      }
    }
  }
  return TRANSCRIBE_OK;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

transcribe_status Tokenizer::load(const gguf_context* g) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (gguf_try_string(g, Key::TokenizerModel, model) != kProbeRead) return TRANSCRIBE_ERR_GGUF;
  if (model == "unigram" || model == "bpe")
    kind = kTokenizerSentencepiece;
  else if (model == "gpt2")
    kind = kTokenizerByteLevel;
  else if (model == "char")
    kind = kTokenizerRawBytes;
  else
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  pre.clear();
  const int pr = gguf_try_string(g, Key::TokenizerPre, pre);
  if (pr == kProbeAbsent)
    pre = "qwen2";
  else if (pr != kProbeRead)
    return TRANSCRIBE_ERR_GGUF;
  if (gguf_read_string_array(g, Key::TokenizerTokens, tokens) != kProbeRead || tokens.empty()) {
    return TRANSCRIBE_ERR_GGUF;
  }
  rebuild_piece_index(*this);
  int r = gguf_try_number_array(g, Key::TokenizerScores, GGUF_TYPE_FLOAT32, &scores, nullptr);
  if (r == kProbeAbsent)
    scores.clear();
  else if (r != kProbeRead || scores.size() != tokens.size())
    return TRANSCRIBE_ERR_GGUF;
  r = gguf_try_number_array(g, Key::TokenizerTokenType, GGUF_TYPE_INT32, nullptr, &token_type);
  if (r == kProbeAbsent)
    token_type.clear();
  else if (r != kProbeRead || token_type.size() != tokens.size())
    return TRANSCRIBE_ERR_GGUF;
  merge_ranks.clear();
  std::vector<std::string> merges;
  r = gguf_read_string_array(g, Key::TokenizerMerges, merges);
  if (r == kProbeWrongType) return TRANSCRIBE_ERR_GGUF;
  if (r == kProbeRead) {
    merge_ranks.reserve(merges.size() * 2);
    for (size_t i = 0; i < merges.size(); ++i) {
      const std::string& m = merges[i];
      const size_t sp = m.size() >= 2 ? m.find(' ', 1) : std::string::npos;
      if (sp == std::string::npos) {
        log_printf(kLogError, "tokenizer.load: merge %zu has no space separator: \"%s\"", i, m.c_str());
        return TRANSCRIBE_ERR_GGUF;
      }
      merge_ranks.emplace(merge_key(m.substr(0, sp), m.substr(sp + 1)), static_cast<int32_t>(i));
    }
  }
  const Key id_keys[] = {Key::TokenizerUnknownTokenId, Key::TokenizerBosTokenId, Key::TokenizerEosTokenId,
                         Key::TokenizerBlankTokenId};
  int32_t* id_fields[] = {&unknown_token_id, &bos_token_id, &eos_token_id, &blank_token_id};
  for (int i = 0; i < 4; ++i) {
    if (gguf_try_int(g, id_keys[i], *id_fields[i]) == kProbeWrongType) return TRANSCRIBE_ERR_GGUF;
  }
  return TRANSCRIBE_OK;
}

transcribe_status Tokenizer::encode(const std::string& text, std::vector<int32_t>& out) const {
  out.clear();
  if (kind == kTokenizerRawBytes) {
    if (tokens.empty()) return TRANSCRIBE_ERR_GGUF;
    return encode_raw_bytes(*this, text, out);
  }
  if (model != "gpt2") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  if (merge_ranks.empty()) {
    log_printf(kLogError,
               "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    return TRANSCRIBE_ERR_GGUF;
  }
  if (text.empty()) return TRANSCRIBE_OK;
  std::vector<std::string> pieces;
  if (pre == "gpt2")
    pieces = pretokenize_gpt2(text);
  else if (pre == "granite")
    pieces = pretokenize_granite(text);
  else if (pre == "tekken")
    pieces = pretokenize_tekken(text);
  else {
    if (!pre.empty() && pre != "qwen2") {
      log_printf(kLogWarn, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2", pre.c_str());
    }
    pieces = pretokenize_qwen2(text);
  }
  for (const std::string& piece : pieces) {
    if (transcribe_status st = encode_byte_level(*this, piece, out); st != TRANSCRIBE_OK) return st;
  }
  return TRANSCRIBE_OK;
}

transcribe_status tokenizer_build_index(Tokenizer& t, std::vector<std::string> pieces, const SpecialIds& ids) {
  if (pieces.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
  t.tokens = std::move(pieces);
  rebuild_piece_index(t);
  t.kind = kTokenizerRawBytes;
  t.model.clear();
  t.pre.clear();
  t.scores.clear();
  t.token_type.clear();
  t.merge_ranks.clear();
  t.unknown_token_id = ids.unknown;
  t.bos_token_id = ids.bos;
  t.eos_token_id = ids.eos;
  t.blank_token_id = ids.blank;
  return TRANSCRIBE_OK;
}

void tokenizer_add_special(Tokenizer& t, const std::string& piece, int32_t id) { t.special_index[piece] = id; }

transcribe_status tokenizer_encode_sentencepiece(const Tokenizer& t, const std::string& text, std::vector<int32_t>& out,
                                                 int32_t first_id, int32_t end_id, bool collapse_spaces) {
  out.clear();
  if (t.model != "unigram" && t.model != "bpe") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  const int32_t count = static_cast<int32_t>(t.tokens.size());
  const int32_t lo = first_id > 0 ? first_id : 0;
  const int32_t hi = (end_id < 0 || end_id > count) ? count : end_id;

  std::string norm;
  for (size_t i = 0; i < text.size();) {
    const unsigned char a = static_cast<unsigned char>(text[i]);
    if (a < 0x80) {
      norm += (a == 0x09 || a == 0x0A || a == 0x0D) ? ' ' : static_cast<char>(a);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    const size_t len = j - i;
    uint32_t cp = 0;
    bool valid = len >= 2;
    if (valid) {
      cp = len == 2 ? (a & 0x1Fu) : len == 3 ? (a & 0x0Fu) : (a & 0x07u);
      for (size_t k = i + 1; k < j; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3Fu);
    }
    if (valid && (cp == 0xA0 || cp == 0x3000))
      norm += ' ';
    else if (valid && cp == 0x2026)
      norm += "...";
    else if (valid && cp == 0xFB00)
      norm += "ff";
    else if (valid && cp == 0xFB01)
      norm += "fi";
    else if (valid && cp == 0xFB02)
      norm += "fl";
    else if (valid && cp == 0xFB03)
      norm += "ffi";
    else if (valid && cp == 0xFB04)
      norm += "ffl";
    else if (valid && cp >= 0xFF01 && cp <= 0xFF5E)
      norm += static_cast<char>(0x21 + (cp - 0xFF01));
    else
      norm.append(text, i, len);
    i = j;
  }
  if (collapse_spaces) {
    std::string c;
    bool pending = false;
    for (char ch : norm) {
      if (ch == ' ') {
        pending = !c.empty();
        continue;
      }
      if (pending) c += ' ';
      pending = false;
      c += ch;
    }
    norm = std::move(c);
  }
  if (norm.empty()) return TRANSCRIBE_OK;

  std::vector<std::string> entries{kWordMarker};
  for (size_t i = 0; i < norm.size();) {
    size_t j = i + 1;
    if (static_cast<unsigned char>(norm[i]) >= 0x80) {
      while (j < norm.size() && (static_cast<unsigned char>(norm[j]) & 0xC0) == 0x80) ++j;
    }
    entries.push_back(norm[i] == ' ' ? kWordMarker : norm.substr(i, j - i));
    i = j;
  }
  std::unordered_map<std::string, int32_t> lookup;
  int32_t unk = -1;
  for (int32_t id = lo; id < hi; ++id) {
    const std::string& piece = t.tokens[static_cast<size_t>(id)];
    const int32_t type = static_cast<size_t>(id) < t.token_type.size() ? t.token_type[static_cast<size_t>(id)] : 0;
    if (type == kTokenTypeUnknown || piece == "<unk>") {
      if (unk < 0) unk = id;
      continue;
    }
    if (type == kTokenTypeControl || piece.empty()) continue;
    lookup.emplace(piece, id);
  }
  if (unk < 0) unk = t.unknown_token_id;
  if (unk < 0) return TRANSCRIBE_ERR_GGUF;
  while (entries.size() > 1) {
    int32_t best = INT32_MAX;
    size_t at = 0;
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
      auto it = lookup.find(entries[i] + entries[i + 1]);
      if (it != lookup.end() && it->second < best) {
        best = it->second;
        at = i;
      }
    }
    if (best == INT32_MAX) break;
    entries[at] += entries[at + 1];
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  for (const std::string& e : entries) {
    auto it = lookup.find(e);
    if (it != lookup.end() && it->second != unk) {
      out.push_back(it->second);
    } else if (out.empty() || out.back() != unk) {
      out.push_back(unk);
    }
  }
  return TRANSCRIBE_OK;
}

std::string tokenizer_decode(const Tokenizer& t, const int32_t* ids, int64_t count) {
  std::string out;
  if (ids == nullptr || count <= 0) return out;
  const int64_t n = static_cast<int64_t>(t.tokens.size());
  for (int64_t i = 0; i < count; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || id >= n) continue;
    const std::string& piece = t.tokens[static_cast<size_t>(id)];
    if (t.kind == kTokenizerByteLevel) {
      size_t pos = 0;
      while (pos < piece.size()) {
        size_t len = static_cast<size_t>(unicode::utf8_char_length(static_cast<unsigned char>(piece[pos])));
        if (pos + len > piece.size()) len = piece.size() - pos;
        const std::string ch = piece.substr(pos, len);
        const int b = unicode::unicode_to_byte(ch);
        if (b >= 0)
          out += static_cast<char>(b);
        else
          out += ch;
        pos += len;
      }
    } else if (t.kind == kTokenizerRawBytes) {
      out += piece;
    } else {
      if (piece.empty()) continue;
      if (piece.size() == 6 && piece[0] == '<' && piece[1] == '0' && piece[2] == 'x' && piece[5] == '>' &&
          hex_value(piece[3]) >= 0 && hex_value(piece[4]) >= 0) {
        out += static_cast<char>(hex_value(piece[3]) * 16 + hex_value(piece[4]));
        continue;
      }
      for (size_t pos = 0; pos < piece.size();) {
        if (piece.compare(pos, kWordMarker.size(), kWordMarker) == 0) {
          out += ' ';
          pos += kWordMarker.size();
        } else {
          out += piece[pos++];
        }
      }
    }
  }
  return out;
}

int32_t tokenizer_token_id(const Tokenizer& t, const std::string& piece) {
  auto it = t.piece_index.find(piece);
  if (it != t.piece_index.end()) return it->second;
  auto sp = t.special_index.find(piece);
  if (sp != t.special_index.end()) return sp->second;
  return -1;
}

const std::string& tokenizer_token_text(const Tokenizer& t, int32_t id) {
  if (id < 0 || static_cast<size_t>(id) >= t.tokens.size()) return kEmpty;
  return t.tokens[static_cast<size_t>(id)];
}

bool tokenizer_is_control(const Tokenizer& t, int32_t id) {
  return id >= 0 && static_cast<size_t>(id) < t.token_type.size() &&
         t.token_type[static_cast<size_t>(id)] == kTokenTypeControl;
}

bool tokenizer_is_special(const Tokenizer& t, int32_t id) {
  if (id < 0) return false;
  if (static_cast<size_t>(id) < t.token_type.size()) {
    const int32_t type = t.token_type[static_cast<size_t>(id)];
    if (type == kTokenTypeControl || type == kTokenTypeUnknown) return true;
  }
  if (id == t.unknown_token_id) return true;
  return tokenizer_token_text(t, id) == "<unk>";
}

bool tokenizer_can_encode(const Tokenizer& t) {
  return (t.model == "gpt2" && !t.merge_ranks.empty()) || (t.kind == kTokenizerRawBytes && !t.tokens.empty());
}

}  // namespace transcribe
