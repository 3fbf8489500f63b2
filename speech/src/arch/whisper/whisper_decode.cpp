// Host-side work on one row of decoder logits (timestamp rules, token choice, log-probabilities), the
// quality scores of a decoded window, the cutting of a window into timed segments, and the prompt pieces.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <zlib.h>

#include "core.h"
#include "prompt.h"
#include "whisper.h"

namespace transcribe {
namespace whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

bool finite_value(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7F800000u) != 0x7F800000u;
}

void forbid(float* logits, int64_t from, int64_t to, int32_t n_vocab) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, n_vocab);
  for (int64_t i = from; i < to; ++i) logits[i] = kNegInf;
}

// log(sum exp(l)) over the finite values, as (max, log-sum) in double precision; -inf when none.
double log_sum_exp(const float* v, int64_t n, float scale = 1.0f) {
  double m = -std::numeric_limits<double>::infinity();
  for (int64_t i = 0; i < n; ++i) {
    const float s = v[i] * scale;
    if (finite_value(s) && s > m) m = s;
  }
  if (!std::isfinite(m)) return m;
  double sum = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const float s = v[i] * scale;
    if (finite_value(s)) sum += std::exp(static_cast<double>(s) - m);
  }
  if (!(sum > 0.0)) return -std::numeric_limits<double>::infinity();
  return std::log(sum) + m;
}

}  // namespace

bool is_text_token(int32_t id, int32_t ts_begin, int32_t eot) {
  // Ids above the end-of-text id are special in every vocabulary; the real vocabularies put it at 50256
  // or 50257, where this is the same as "at most 50256".
  return id >= 0 && id <= kLastTextId && id < eot && id < ts_begin;
}

void apply_timestamp_rules(float* logits, const std::vector<int32_t>& tokens, bool want_timestamps,
                           int32_t notimestamps_id, int32_t ts_begin, int32_t n_vocab, int32_t eot,
                           int32_t max_initial_ts_index) {
  if (!want_timestamps) return;
  if (notimestamps_id >= 0 && notimestamps_id < n_vocab) logits[notimestamps_id] = kNegInf;
  auto is_ts = [&](int32_t t) { return t >= ts_begin && t < n_vocab; };
  const size_t n = tokens.size();
  const bool last_is_ts = n > 0 && is_ts(tokens[n - 1]);
  const bool penultimate_is_ts = n < 2 || is_ts(tokens[n - 2]);
  if (last_is_ts) {
    if (penultimate_is_ts) {
      if (ts_begin < n_vocab) forbid(logits, ts_begin, n_vocab, n_vocab);
    } else {
      forbid(logits, 0, eot, n_vocab);
    }
  }
  if (n == 0) {
    forbid(logits, 0, ts_begin, n_vocab);
    if (max_initial_ts_index >= 0) forbid(logits, int64_t(ts_begin) + max_initial_ts_index + 1, n_vocab, n_vocab);
  } else {
    for (size_t i = n; i-- > 0;) {
      if (!is_ts(tokens[i])) continue;
      const int32_t t = tokens[i];
      const int64_t bound = (last_is_ts && !penultimate_is_ts) ? t : int64_t(t) + 1;
      forbid(logits, ts_begin, bound, n_vocab);
      break;
    }
  }
  if (ts_begin > 0 && ts_begin < n_vocab) {
    const double ts_lse = log_sum_exp(logits + ts_begin, n_vocab - ts_begin);
    float text_max = kNegInf;
    for (int32_t i = 0; i < ts_begin && i < n_vocab; ++i) text_max = std::max(text_max, logits[i]);
    if (ts_lse > static_cast<double>(text_max)) forbid(logits, 0, ts_begin, n_vocab);
  }
}

int32_t pick_greedy(const float* logits, int32_t n_vocab, float* logprob, float* margin) {
  int32_t best = 0;
  float second = kNegInf;
  for (int32_t i = 1; i < n_vocab; ++i) {
    if (logits[i] > logits[best]) {
      second = logits[best];
      best = i;
    } else if (logits[i] > second) {
      second = logits[i];
    }
  }
  if (margin != nullptr) {
    *margin = finite_value(second) && finite_value(logits[best]) ? logits[best] - second
                                                                 : std::numeric_limits<float>::infinity();
  }
  if (logprob != nullptr) {
    const double lse = log_sum_exp(logits, n_vocab);
    *logprob = std::isfinite(lse) && finite_value(logits[best]) ? static_cast<float>(logits[best] - lse) : kNegInf;
  }
  return best;
}

double uniform_draw(std::mt19937& gen) {
  const uint64_t x1 = gen();
  const uint64_t x2 = gen();
  return static_cast<double>((x2 << 21) | (x1 >> 11)) * 0x1.0p-53;
}

int32_t sample_token(const float* logits, int32_t n_vocab, float temperature, std::mt19937& gen,
                     std::vector<double>* scratch) {
  if (temperature <= 0.0f) return pick_greedy(logits, n_vocab, nullptr);
  float m = kNegInf;
  bool any = false;
  for (int32_t i = 0; i < n_vocab; ++i) {
    if (finite_value(logits[i]) && (!any || logits[i] > m)) {
      m = logits[i];
      any = true;
    }
  }
  if (!any) return 0;
  std::vector<double> local;
  std::vector<double>& p = scratch != nullptr ? *scratch : local;
  if (p.size() < static_cast<size_t>(n_vocab)) p.resize(static_cast<size_t>(n_vocab));
  double sum = 0.0;
  for (int32_t i = 0; i < n_vocab; ++i) {
    p[static_cast<size_t>(i)] = finite_value(logits[i]) ? std::exp((double(logits[i]) - m) / temperature) : 0.0;
    sum += p[static_cast<size_t>(i)];
  }
  if (!(sum > 0.0)) return pick_greedy(logits, n_vocab, nullptr);
  const double target = uniform_draw(gen) * sum;
  double acc = 0.0;
  for (int32_t i = 0; i < n_vocab; ++i) {
    acc += p[static_cast<size_t>(i)];
    if (acc > target) return i;
  }
  return n_vocab - 1;
}

// Scored under the distribution the token was drawn from: the logits divided by the temperature.
float token_logprob(const float* logits, int32_t n_vocab, int32_t token, float temperature) {
  if (token < 0 || token >= n_vocab) return kNegInf;
  const float scale = temperature > 0.0f ? 1.0f / temperature : 1.0f;
  const double lse = log_sum_exp(logits, n_vocab, scale);
  const float s = logits[token] * scale;
  if (!std::isfinite(lse) || !finite_value(s)) return kNegInf;
  return static_cast<float>(static_cast<double>(s) - lse);
}

float compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab) {
  if (tokens.empty()) return 0.0f;
  const int b = n_vocab < 2 ? 1 : static_cast<int>(std::floor(std::log2(static_cast<double>(n_vocab)) / 8.0)) + 1;
  std::vector<unsigned char> raw(tokens.size() * static_cast<size_t>(b));
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto v = static_cast<uint32_t>(tokens[i]);
    for (int k = 0; k < b; ++k)
      raw[i * static_cast<size_t>(b) + static_cast<size_t>(k)] = static_cast<unsigned char>(v >> (8 * k));
  }
  uLongf out_len = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> out(out_len);
  if (compress2(out.data(), &out_len, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK || out_len == 0)
    return 0.0f;
  return static_cast<float>(static_cast<double>(raw.size()) / static_cast<double>(out_len));
}

// ---- segments ----

std::string trim(const std::string& s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string text_of_range(const std::vector<int32_t>& tokens, size_t start, size_t end, const Tokenizer& tok,
                          int32_t ts_begin, int32_t eot) {
  std::vector<int32_t> text;
  for (size_t i = start; i < end && i < tokens.size(); ++i) {
    if (is_text_token(tokens[i], ts_begin, eot)) text.push_back(tokens[i]);
  }
  if (text.empty()) return {};
  return trim(tokenizer_decode(tok, text.data(), static_cast<int64_t>(text.size())));
}

void split_segments(Split& out, const std::vector<int32_t>& tokens, const Tokenizer& tok, int64_t time_offset_ms,
                    int32_t window_frames, bool want_text, int32_t ts_begin, int32_t ts_end, int32_t eot) {
  out = Split{};
  out.seek_advance = window_frames;
  const auto is_ts = [&](int32_t t) { return t >= ts_begin && t < ts_end; };
  const size_t n = tokens.size();
  std::vector<size_t> cuts;
  for (size_t j = 0; j + 1 < n; ++j) {
    if (is_ts(tokens[j]) && is_ts(tokens[j + 1])) cuts.push_back(j + 1);
  }
  const bool single_ending = n >= 2 && !is_ts(tokens[n - 2]) && is_ts(tokens[n - 1]);
  if (cuts.empty()) {
    int64_t duration = window_frames / 2;
    for (size_t i = n; i-- > 0;) {
      if (is_ts(tokens[i]) && tokens[i] != ts_begin) {
        duration = tokens[i] - ts_begin;
        break;
      }
    }
    if (n >= 1) {
      if (want_text) {
        std::string text = text_of_range(tokens, 0, n, tok, ts_begin, eot);
        if (!text.empty()) {
          SegmentEntry seg;
          seg.text = std::move(text);
          seg.start_ms = time_offset_ms;
          seg.end_ms = time_offset_ms + duration * 20;
          out.segments.push_back(std::move(seg));
        }
      }
      out.token_slices.push_back(tokens);
    }
    return;
  }
  const size_t final_cut_before = cuts.back();
  if (single_ending)
    cuts.push_back(n);
  else
    cuts.back() += 1;
  size_t last = 0;
  for (size_t ci = 0; ci < cuts.size(); ++ci) {
    const size_t k = cuts[ci];
    const bool final_without_single = !single_ending && ci + 1 == cuts.size();
    if (last < k && is_ts(tokens[last])) {
      const size_t e = final_without_single ? final_cut_before - 1 : k - 1;
      if (e >= last && e < n && is_ts(tokens[e])) {
        if (want_text) {
          const int64_t start = time_offset_ms + int64_t(tokens[last] - ts_begin) * 20;
          const int64_t end = std::max(start, time_offset_ms + int64_t(tokens[e] - ts_begin) * 20);
          std::string text = text_of_range(tokens, last, k, tok, ts_begin, eot);
          if (!text.empty()) {
            SegmentEntry seg;
            seg.text = std::move(text);
            seg.start_ms = start;
            seg.end_ms = end;
            out.segments.push_back(std::move(seg));
          }
        }
        out.token_slices.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(last),
                                      tokens.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)));
      }
    }
    last = k;
  }
  if (single_ending) {
    out.seek_advance = window_frames;
  } else {
    const size_t k = cuts.back();
    if (k >= 2 && k - 2 < n && is_ts(tokens[k - 2])) out.seek_advance = (tokens[k - 2] - ts_begin) * 2;
  }
}

std::string timestamped_text(const Tokenizer& tok, const std::vector<int32_t>& tokens, int32_t ts_begin) {
  std::string out;
  std::vector<int32_t> pending;
  auto flush = [&] {
    if (!pending.empty()) out += tokenizer_decode(tok, pending.data(), static_cast<int64_t>(pending.size()));
    pending.clear();
  };
  for (int32_t t : tokens) {
    if (t < ts_begin) {
      pending.push_back(t);
      continue;
    }
    flush();
    char marker[24];
    std::snprintf(marker, sizeof marker, "<|%.2f|>", (t - ts_begin) * 0.02);
    out += marker;
  }
  flush();
  return out;
}

// ---- prompt pieces ----

transcribe_status glossary_prompt(const WhisperModel& m, const transcribe_run_params& p, int32_t budget,
                                  std::vector<int32_t>& out) {
  out.clear();
  std::string context = p.prompt != nullptr ? text_trim(p.prompt) : std::string();
  if (!context.empty()) context = " " + context;
  const std::vector<std::string> terms = run_params_vocabulary(&p);
  const PromptParts parts{" Glossary: ", ", ", ""};
  AssembledPrompt assembled;
  if (transcribe_status st = prompt_assemble(m.tok, terms, parts, context, budget, "whisper run", assembled);
      st != TRANSCRIBE_OK) {
    return st;
  }
  out = assembled.vocabulary_ids;
  out.insert(out.end(), assembled.context_ids.begin(), assembled.context_ids.end());
  for (int32_t id : out) {
    if (id >= m.eot()) {
      log_printf(kLogError, "whisper run: prompting text encodes to special token id %d", id);
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status prompt_tokens(const WhisperModel& m, const transcribe_run_params& p, int32_t startofprev,
                                const std::vector<int32_t>& initial, int32_t budget, std::vector<int32_t>& out) {
  out.clear();
  const bool generic = p.n_vocabulary > 0 || (p.prompt != nullptr && !text_trim(p.prompt).empty());
  if (generic) {
    if (startofprev < 0) {
      log_printf(kLogError, "whisper run: model has no <|startofprev|> token; prompting unavailable");
      return TRANSCRIBE_ERR_GGUF;
    }
    return glossary_prompt(m, p, budget, out);
  }
  const size_t keep = std::min(static_cast<size_t>(std::max(budget, 0)), initial.size());
  out.assign(initial.end() - static_cast<std::ptrdiff_t>(keep), initial.end());
  return TRANSCRIBE_OK;
}

transcribe_status prefix_tokens(const WhisperModel& m, const char* text, std::vector<int32_t>& out) {
  out.clear();
  if (text == nullptr) return TRANSCRIBE_OK;
  const std::string t = trim(text);
  if (t.empty()) return TRANSCRIBE_OK;
  if (transcribe_status st = prompt_encode_checked(m.tok, " " + t, out, "prefix"); st != TRANSCRIBE_OK) return st;
  for (int32_t id : out) {
    if (id >= m.eot()) {
      log_printf(kLogError, "whisper run: prefix encodes to special token id %d", id);
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace whisper
}  // namespace transcribe
