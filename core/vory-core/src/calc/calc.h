#pragma once
// The calculator of the quick answers: whether a typed query reads as arithmetic, its rewriting into an
// expression for the engine (percent forms, thousands groups, conversion words), one evaluation under
// the deadline, and the answer shaped from the engine's text. Also the small currency helpers the
// currency answers share.
//
// Everything here is synchronous; calc_answer may block its thread for up to about 150 ms per evaluation
// (a tip query evaluates twice), so callers run it on the blocking pool.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vory::calc {

struct CalcAnswer {
  std::string input;  // the query trimmed
  std::string result;
  std::optional<double> value;
  std::optional<std::string> note;
  bool operator==(const CalcAnswer&) const = default;
};

struct CalcExpression {
  std::string expression;
  std::optional<std::string> note;
};

std::optional<CalcAnswer> calc_answer(std::string_view query);
bool calc_is_math(std::string_view query);
bool has_math_word(std::string_view lowered);
bool find_operator(std::string_view query);
CalcExpression calc_expression(std::string_view trimmed_query);
std::string squash_text(std::string_view text);
// The result text as a plain number (commas removed), when it is one and finite.
std::optional<double> calc_numeric_value(std::string_view text);

std::optional<std::string> currency_code(std::string_view token);
std::optional<double> currency_rate_known(const std::map<std::string, double>& per_usd, std::string_view code);
std::string format_trimmed(double value, unsigned decimals);

}  // namespace vory::calc
