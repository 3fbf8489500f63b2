#include "calc/calc.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "calc/engine.h"
#include "net/api.h"
#include "quick/static_regex.h"
#include "quick/unicode.h"
#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::calc {
namespace {

using quick::StaticRegex;

constexpr std::size_t kMaxQueryBytes = 100;
constexpr std::string_view kApprox = "approx. ";

constexpr std::array<std::string_view, 16> kMathWords = {"of",    "in",    "to",      "as",     "off",  "tip",
                                                         "mod",   "per",   "into",    "plus",   "sqrt", "minus",
                                                         "times", "cubed", "divided", "squared"};

constexpr std::array<std::string_view, 33> kCurrencyCodes = {
    "AUD", "BGN", "BRL", "CAD", "CHF", "CNY", "CZK", "DKK", "EUR", "GBP", "HKD",
    "HUF", "IDR", "ILS", "INR", "ISK", "JPY", "KRW", "MXN", "MYR", "NOK", "NZD",
    "PHP", "PLN", "RON", "SEK", "SGD", "THB", "TRY", "USD", "ZAR", "AED", "SAR"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip_approx(std::string_view text) {
  while (text.substr(0, kApprox.size()) == kApprox) text.remove_prefix(kApprox.size());
  return text;
}

}  // namespace

bool has_math_word(std::string_view lowered) {
  std::size_t pos = 0;
  std::size_t run_start = std::string_view::npos;
  auto run_is_word = [&](std::size_t end) {
    if (run_start == std::string_view::npos) return false;
    const std::string_view run = lowered.substr(run_start, end - run_start);
    for (std::string_view w : kMathWords)
      if (run == w) return true;
    return false;
  };
  while (pos < lowered.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = utf8::decode_at(lowered, pos);
    if (!c) ++pos;  // a stray byte separates runs
    const bool alpha = c && quick::is_alphabetic(*c);
    if (alpha) {
      if (run_start == std::string_view::npos) run_start = at;
    } else {
      if (run_is_word(at)) return true;
      run_start = std::string_view::npos;
    }
  }
  return run_is_word(lowered.size());
}

bool find_operator(std::string_view query) {
  static const StaticRegex kOperator(R"([\d)%]\s*[-+*/^×÷]\s*[\d(.])");
  for (const quick::RegexMatch& m : kOperator.find_all(query)) {
    const std::string_view text = *m.group(0);
    if (text.find('-') == std::string_view::npos || text.find(' ') != std::string_view::npos) return true;
    // A hyphen between two long digit runs reads as a phone number, a range or an identifier.
    std::size_t before = 0;
    for (std::size_t i = m.begin() + 1; i-- > 0 && is_ascii_digit(query[i]);) ++before;
    std::size_t after = 0;
    for (std::size_t i = m.end() - 1; i < query.size() && is_ascii_digit(query[i]); ++i) ++after;
    if (before < 3 && after < 3) return true;
  }
  return false;
}

bool calc_is_math(std::string_view query) {
  static const StaticRegex kIsoDate(R"(\b\d{4}-\d{1,2}-\d{1,2}\b)");
  static const StaticRegex kSlashDate(R"(\d+/\d+/\d+)");
  static const StaticRegex kFunctionCall(R"((?i)\b(sqrt|sin|cos|tan|ln|log|abs|round|floor|ceil)\s*\()");
  const std::string_view q = core::trim_unicode(query);
  if (q.empty() || q.size() > kMaxQueryBytes) return false;
  if (q.find_first_of("0123456789") == std::string_view::npos) return false;
  if (q.find('=') != std::string_view::npos || q.find("://") != std::string_view::npos ||
      q.find('@') != std::string_view::npos || q.find('\\') != std::string_view::npos)
    return false;
  if (kIsoDate.find(q) || kSlashDate.find(q)) return false;
  return has_math_word(quick::lower_unicode(q)) || kFunctionCall.find(q).has_value() || find_operator(q);
}

CalcExpression calc_expression(std::string_view trimmed_query) {
  static const StaticRegex kQuestionPrefix(R"((?i)^\s*(?:what(?:'s| is)\s+|calculate\s+|calc\s+))");
  static const StaticRegex kThousands(R"(\d{1,3}(?:,\d{2,3})+(?:\.\d+)?\b)");
  static const StaticRegex kPercentOff(R"((?i)^(\d+(?:\.\d+)?)\s*%\s*off\s+(\d+(?:\.\d+)?)$)");
  static const StaticRegex kPercentTip(R"((?i)^(\d+(?:\.\d+)?)\s*%\s*tip\s+(?:on|of)?\s*(\d+(?:\.\d+)?)$)");
  static const StaticRegex kPlusMinusPercent(R"((?i)^(.+?)\s*([+-])\s*(\d+(?:\.\d+)?)\s*%$)");

  std::string expr(trimmed_query);
  if (auto m = kQuestionPrefix.find(expr)) expr.erase(m->begin(), m->end() - m->begin());
  expr = core::replace_all(std::move(expr), "\u00D7", "*");
  expr = core::replace_all(std::move(expr), "\u00F7", "/");
  expr = core::replace_all(std::move(expr), "\u2013", "-");
  {
    std::string out;
    std::size_t last = 0;
    for (const quick::RegexMatch& m : kThousands.find_all(expr)) {
      out.append(expr, last, m.begin() - last);
      const std::string_view group = *m.group(0);
      for (char c : group)
        if (c != ',') out.push_back(c);
      last = m.end();
    }
    out.append(expr, last);
    expr = std::move(out);
  }

  CalcExpression result{expr, std::nullopt};
  if (auto m = kPercentOff.find(expr)) {
    const std::string p(*m->group(1)), a(*m->group(2));
    result.expression = fmt::format("{} * (1 - {} / 100)", a, p);
    result.note = fmt::format("{}% off {}", p, a);
  } else if (auto m = kPercentTip.find(expr)) {
    const std::string p(*m->group(1)), a(*m->group(2));
    if (auto tip = calc_evaluate(fmt::format("{} * {} / 100", a, p)))
      result.note = fmt::format("Tip {} on {}", strip_approx(*tip), a);
    result.expression = fmt::format("{} * (1 + {} / 100)", a, p);
  } else if (auto m = kPlusMinusPercent.find(expr)) {
    result.expression = fmt::format("({}) * (1 {} {} / 100)", *m->group(1), *m->group(2), *m->group(3));
  }
  return result;
}

std::string squash_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = utf8::decode_at(text, pos);
    if (!c) {
      out.push_back(text[pos++]);
      continue;
    }
    if (*c == ',' || utf8::is_white_space(*c)) continue;
    out.append(text.substr(at, pos - at));
  }
  return quick::lower_unicode(out);
}

std::optional<double> calc_numeric_value(std::string_view text) {
  std::string plain;
  for (char c : text)
    if (c != ',') plain.push_back(c);
  // Optional sign, digits, optional point and digits, optional exponent; nothing else.
  static const StaticRegex kDecimal(R"(^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$)");
  if (!kDecimal.full(plain)) return std::nullopt;
  const char* first = plain.data() + (plain[0] == '+' ? 1 : 0);
  double v = 0;
  const auto [end, ec] = std::from_chars(first, plain.data() + plain.size(), v);
  if (ec != std::errc() || end != plain.data() + plain.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<CalcAnswer> calc_answer(std::string_view query) {
  if (!calc_is_math(query)) return std::nullopt;
  const std::string trimmed(core::trim_unicode(query));
  const CalcExpression expr = calc_expression(trimmed);
  const std::optional<std::string> engine = calc_evaluate(expr.expression);
  if (!engine) return std::nullopt;
  const bool approximate = engine->substr(0, kApprox.size()) == kApprox;
  const std::string stripped(strip_approx(*engine));
  const std::string squashed = squash_text(stripped);
  if (squashed == squash_text(trimmed) || squashed == squash_text(expr.expression)) return std::nullopt;
  CalcAnswer answer;
  answer.input = trimmed;
  answer.result = approximate ? "\u2248 " + stripped : stripped;
  answer.value = calc_numeric_value(stripped);
  answer.note = expr.note;
  return answer;
}

std::optional<std::string> currency_code(std::string_view token) {
  const std::string_view t = core::trim_unicode(token);
  if (t == "$") return "USD";
  if (t == "\u00A3") return "GBP";
  if (t == "\u00A5") return "JPY";
  if (t == "\u20AC") return "EUR";
  if (t == "\u20B9") return "INR";
  if (t.size() != 3) return std::nullopt;
  std::string upper(t);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view code : kCurrencyCodes)
    if (upper == code) return upper;
  return std::nullopt;
}

std::optional<double> currency_rate_known(const std::map<std::string, double>& per_usd, std::string_view code) {
  if (code == "USD") return 1.0;
  const auto it = per_usd.find(std::string(code));
  if (it == per_usd.end() || !(it->second > 0)) return std::nullopt;
  return it->second;
}

std::string format_trimmed(double value, unsigned decimals) {
  // printf's fixed notation rounds the exact binary value, ties to even.
  std::string text = fmt::format("{:.{}f}", value, decimals);
  if (text.find('.') == std::string::npos) return text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace vory::calc
