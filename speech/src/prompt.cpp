#include "prompt.h"

#include <cstdio>

#include "core.h"
#include "tokenizer.h"

namespace transcribe {

transcribe_status prompt_reject_control_tokens(const Tokenizer& t, const std::string& text, const char* label) {
  const size_t n = text.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    const char open = text[i];
    if (open != '<' && open != '[') continue;
    const char close = open == '<' ? '>' : ']';
    const size_t j = text.find(close, i + 1);
    if (j == std::string::npos) continue;
    const size_t len = j - i + 1;
    if (len > kControlSpanMaxBytes) continue;
    const std::string span = text.substr(i, len);
    const int32_t id = tokenizer_token_id(t, span);
    if (id < 0) continue;
    const bool piped = len >= 4 && span[1] == '|' && span[len - 2] == '|';
    if (piped || tokenizer_is_control(t, id) || id == t.bos_token_id || id == t.eos_token_id) {
      log_printf(kLogError,
                 "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text",
                 label, span.c_str(), id);
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status prompt_encode_checked(const Tokenizer& t, const std::string& text, std::vector<int32_t>& out,
                                        const char* label) {
  if (transcribe_status st = prompt_reject_control_tokens(t, text, label); st != TRANSCRIBE_OK) return st;
  out.clear();
  if (text.empty()) return TRANSCRIBE_OK;
  return t.encode(text, out);
}

std::string prompt_join_terms(const PromptParts& parts, const std::vector<std::string>& terms, size_t k) {
  if (k == 0) return std::string();
  std::string s = parts.opening;
  for (size_t i = 0; i < k && i < terms.size(); ++i) {
    if (i > 0) s += parts.separator;
    s += terms[i];
  }
  s += parts.closing;
  return s;
}

transcribe_status prompt_encode_terms(const Tokenizer& t, const PromptParts& parts,
                                      const std::vector<std::string>& terms, size_t k, std::vector<int32_t>& out) {
  out.clear();
  if (k == 0) return TRANSCRIBE_OK;
  const std::string joined = prompt_join_terms(parts, terms, k);
  if (transcribe_status st = prompt_reject_control_tokens(t, joined, "vocabulary"); st != TRANSCRIBE_OK) return st;
  out.clear();
  if (joined.empty()) return TRANSCRIBE_OK;
  return t.encode(joined, out);
}

transcribe_status prompt_assemble(const Tokenizer& t, const std::vector<std::string>& terms, const PromptParts& parts,
                                  const std::string& context, int32_t budget, const char* label, AssembledPrompt& out) {
  out.vocabulary_ids.clear();
  out.context_ids.clear();
  out.terms_kept = 0;
  out.vocabulary_text.clear();
  if (transcribe_status st = prompt_encode_terms(t, parts, terms, terms.size(), out.vocabulary_ids);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = prompt_reject_control_tokens(t, context, "prompt"); st != TRANSCRIBE_OK) return st;
  out.context_ids.clear();
  if (!context.empty()) {
    if (transcribe_status st = t.encode(context, out.context_ids); st != TRANSCRIBE_OK) return st;
  }
  const size_t B = budget < 0 ? 0 : static_cast<size_t>(budget);
  const size_t V = out.vocabulary_ids.size();
  const size_t C = out.context_ids.size();
  size_t kept_terms = terms.size();
  if (V + C > B) {
    size_t keep = V < B ? B - V : 0;
    if (keep > C) keep = C;
    out.context_ids.erase(out.context_ids.begin(), out.context_ids.begin() + static_cast<std::ptrdiff_t>(C - keep));
    if (V > B) {
      size_t lo = 0;
      size_t hi = terms.size();
      std::vector<int32_t> scratch;
      while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        if (transcribe_status st = prompt_encode_terms(t, parts, terms, mid, scratch); st != TRANSCRIBE_OK) return st;
        if (scratch.size() > B)
          hi = mid;
        else
          lo = mid;
      }
      if (transcribe_status st = prompt_encode_terms(t, parts, terms, lo, out.vocabulary_ids); st != TRANSCRIBE_OK)
        return st;
      kept_terms = lo;
    }
    char vocab_part[96] = "";
    char ctx_part[96] = "";
    if (kept_terms < terms.size()) {
      std::snprintf(vocab_part, sizeof vocab_part, "dropped %zu of %zu vocabulary terms", terms.size() - kept_terms,
                    terms.size());
    }
    if (out.context_ids.size() < C) {
      std::snprintf(ctx_part, sizeof ctx_part, "kept the last %zu of %zu context tokens", out.context_ids.size(), C);
    }
    log_printf(kLogWarn, "%s: %s%s%s (prompt budget: %zu tokens)", label, vocab_part,
               (vocab_part[0] != '\0' && ctx_part[0] != '\0') ? "; " : "", ctx_part, B);
  }
  out.terms_kept = kept_terms;
  out.vocabulary_text = prompt_join_terms(parts, terms, kept_terms);
  return TRANSCRIBE_OK;
}

std::vector<std::string> run_params_vocabulary(const transcribe_run_params* p) {
  std::vector<std::string> out;
  if (p == nullptr || p->vocabulary == nullptr || p->n_vocabulary <= 0) return out;
  out.reserve(static_cast<size_t>(p->n_vocabulary));
  for (int32_t i = 0; i < p->n_vocabulary; ++i) {
    const char* term = p->vocabulary[i];
    if (term == nullptr || term[0] == '\0') continue;
    out.emplace_back(term);
  }
  return out;
}

std::string text_trim(const std::string& s) {
  auto ws = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  size_t b = 0;
  size_t e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace transcribe
