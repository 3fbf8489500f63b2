#include "pretokenize.h"

#include "unicode.h"

namespace transcribe {
namespace {

using unicode::codepoint_flags;

struct Text {
  const std::vector<uint32_t>& cps;
  int64_t end;
  Ends ends;
  int64_t last = 0;

  bool in(int64_t p) const { return p >= 0 && p < end; }
  uint32_t cp(int64_t p) const { return in(p) ? cps[static_cast<size_t>(p)] : 0xFFFFFFFFu; }
  uint16_t flags(int64_t p) const { return in(p) ? codepoint_flags(cps[static_cast<size_t>(p)]) : 0; }
  bool letter(int64_t p) const { return (flags(p) & unicode::kLetter) != 0; }
  bool number(int64_t p) const { return (flags(p) & unicode::kNumber) != 0; }
  bool ws(int64_t p) const { return (flags(p) & unicode::kWhitespace) != 0; }
  bool mark(int64_t p) const { return (flags(p) & unicode::kMark) != 0; }
  bool other(int64_t p) const { return in(p) && !ws(p) && !letter(p) && !number(p); }
  bool linebreak(int64_t p) const { return cp(p) == 0x0A || cp(p) == 0x0D; }
  void emit(int64_t e) {
    if (e > last) {
      ends.push_back(e);
      last = e;
    }
  }
};

uint32_t fold(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Contractions 's 't 'm 'd 're 've 'll; returns the piece end or -1.
int64_t contraction(const Text& t, int64_t p, bool folding) {
  if (t.cp(p) != '\'' || !t.in(p + 1)) return -1;
  auto f = [&](uint32_t c) { return folding ? fold(c) : c; };
  const uint32_t c1 = f(t.cp(p + 1));
  if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return p + 2;
  if (t.in(p + 2)) {
    const uint32_t c2 = f(t.cp(p + 2));
    if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return p + 3;
  }
  return -1;
}

// White-space rule shared by qwen2, granite and tekken.
int64_t whitespace_rule(const Text& t, int64_t p) {
  int64_t n = 0;
  int64_t after_break = -1;
  while (t.ws(p + n)) {
    if (t.linebreak(p + n)) after_break = p + n + 1;
    ++n;
  }
  if (n == 0) return p + 1;
  if (after_break >= 0) return after_break;
  if (n >= 2 && t.in(p + n)) return p + n - 1;
  return p + n;
}

Ends split_qwen2_like(const std::vector<uint32_t>& cps, int64_t first, int64_t end, bool granite) {
  Text t{cps, end, {}, first};
  int64_t p = first;
  while (p < end) {
    int64_t e = contraction(t, p, true);
    if (e < 0 && !t.linebreak(p) && !t.number(p) && (t.letter(p) || t.letter(p + 1))) {
      e = p + 1;
      while (t.letter(e)) ++e;
    }
    if (e < 0 && t.number(p)) {
      e = p + 1;
      if (granite) {
        while (e < p + 3 && t.number(e)) ++e;
      }
    }
    if (e < 0) {
      const int64_t q = t.cp(p) == ' ' ? p + 1 : p;
      if (t.other(q)) {
        e = q + 1;
        while (t.other(e)) ++e;
        if (!granite) {
          while (t.linebreak(e)) ++e;
        }
      }
    }
    if (e < 0) e = whitespace_rule(t, p);
    t.emit(e);
    p = e;
  }
  return std::move(t.ends);
}

}  // namespace

Ends split_qwen2(const std::vector<uint32_t>& cps, int64_t first, int64_t end) {
  return split_qwen2_like(cps, first, end, false);
}

Ends split_granite(const std::vector<uint32_t>& cps, int64_t first, int64_t end) {
  return split_qwen2_like(cps, first, end, true);
}

Ends split_gpt2(const std::vector<uint32_t>& cps, int64_t first, int64_t end) {
  Text t{cps, end, {}, first};
  int64_t p = first;
  while (p < end) {
    int64_t e = contraction(t, p, false);
    if (e < 0) {
      const int64_t q = t.cp(p) == ' ' ? p + 1 : p;
      if (t.in(q)) {
        if (t.letter(q)) {
          e = q;
          while (t.letter(e)) ++e;
        } else if (t.number(q)) {
          e = q;
          while (t.number(e)) ++e;
        } else if (t.other(q)) {
          e = q;
          while (t.other(e)) ++e;
        }
      }
    }
    if (e < 0) {
      if (!t.ws(p)) {
        e = p + 1;
      } else {
        int64_t n = 0;
        while (t.ws(p + n)) ++n;
        if (!t.in(p + n))
          e = p + n;
        else
          e = p + 1;  // a run of one, or each but the last of a longer run
      }
    }
    t.emit(e);
    p = e;
  }
  return std::move(t.ends);
}

Ends split_tekken(const std::vector<uint32_t>& cps, int64_t first, int64_t end) {
  Text t{cps, end, {}, first};
  auto upper = [&](int64_t i) { return (t.letter(i) && !(t.cp(i) >= 'a' && t.cp(i) <= 'z')) || t.mark(i); };
  auto lower = [&](int64_t i) { return (t.letter(i) && !(t.cp(i) >= 'A' && t.cp(i) <= 'Z')) || t.mark(i); };
  auto can_lead = [&](int64_t i) { return t.in(i) && !t.linebreak(i) && !t.letter(i) && !t.number(i); };
  auto word_match = [&](int64_t s) -> int64_t {
    int64_t i = s;
    while (upper(i)) ++i;
    if (lower(i)) {
      while (lower(i)) ++i;
      return i;
    }
    for (int64_t k = i; k > s; --k) {
      if (lower(k - 1)) return k;
    }
    return -1;
  };
  auto not_wln = [&](int64_t i) { return t.in(i) && !t.ws(i) && !t.letter(i) && !t.number(i); };
  int64_t p = first;
  while (p < end) {
    int64_t e = -1;
    if (can_lead(p)) e = word_match(p + 1);
    if (e < 0) e = word_match(p);
    if (e < 0 && can_lead(p) && upper(p + 1)) {
      e = p + 1;
      while (upper(e)) ++e;
      while (lower(e)) ++e;
    }
    if (e < 0 && upper(p)) {
      e = p;
      while (upper(e)) ++e;
      while (lower(e)) ++e;
    }
    if (e < 0 && t.number(p)) e = p + 1;
    if (e < 0) {
      const int64_t q = (t.cp(p) == ' ' && not_wln(p + 1)) ? p + 1 : p;
      if (not_wln(q)) {
        e = q + 1;
        while (not_wln(e)) ++e;
        while (t.linebreak(e) || t.cp(e) == '/') ++e;
      }
    }
    if (e < 0) e = whitespace_rule(t, p);
    t.emit(e);
    p = e;
  }
  return std::move(t.ends);
}

namespace {

template <typename Split>
std::vector<std::string> pretokenize(const std::string& text, Split split, bool byte_level) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  const std::vector<uint32_t> cps = unicode::utf8_to_codepoints(text);
  const Ends ends = split(cps, 0, static_cast<int64_t>(cps.size()));
  int64_t start = 0;
  for (int64_t e : ends) {
    std::string utf8;
    for (int64_t i = start; i < e; ++i) utf8 += unicode::codepoint_to_utf8(cps[static_cast<size_t>(i)]);
    if (byte_level) {
      std::string spelled;
      for (unsigned char c : utf8) spelled += unicode::byte_to_unicode(c);
      pieces.push_back(std::move(spelled));
    } else {
      pieces.push_back(std::move(utf8));
    }
    start = e;
  }
  return pieces;
}

}  // namespace

std::vector<std::string> pretokenize_gpt2(const std::string& text) { return pretokenize(text, split_gpt2, true); }
std::vector<std::string> pretokenize_granite(const std::string& text) { return pretokenize(text, split_granite, true); }
std::vector<std::string> pretokenize_qwen2(const std::string& text) { return pretokenize(text, split_qwen2, true); }
std::vector<std::string> pretokenize_tekken(const std::string& text) { return pretokenize(text, split_tekken, true); }
std::vector<std::string> pretokenize_gpt2_raw(const std::string& text) { return pretokenize(text, split_gpt2, false); }

}  // namespace transcribe
