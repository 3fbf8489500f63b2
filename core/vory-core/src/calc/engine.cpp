#include "calc/engine.h"

#include <libqalculate/qalculate.h>

#include <atomic>
#include <mutex>

#include "quick/static_regex.h"
#include "text.h"

namespace vory::calc {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The library's calculator is one process-wide object (CALCULATOR): every use goes through this lock.
std::timed_mutex g_engine;
std::once_flag g_load_once;
std::atomic<bool> g_loaded{false};

// The engine here has no random source, no clock and no exchange rates. Switched-off items would be
// read as products of unit letters ("now" as n*o*w), so they stay known and an expression that uses
// one fails instead.
bool needs_missing_feature(const MathStructure& m) {
  switch (m.type()) {
    case STRUCT_FUNCTION:
      if (const MathFunction* f = m.function()) {
        const std::string& cat = f->category();
        if (cat.find("Date & Time") != std::string::npos || cat.find("Random") != std::string::npos) return true;
      }
      break;
    case STRUCT_VARIABLE:
      if (const Variable* v = m.variable()) {
        if (v->category().find("Date & Time") != std::string::npos || v->referenceName() == "uptime") return true;
      }
      break;
    case STRUCT_UNIT:
      if (const Unit* u = m.unit(); u != nullptr && u->isCurrency()) return true;
      break;
    default:
      break;
  }
  for (std::size_t i = 0; i < m.size(); ++i)
    if (needs_missing_feature(m[i])) return true;
  return false;
}

void load_definitions() {
  std::lock_guard lock(g_engine);
  if (CALCULATOR == nullptr) new Calculator();  // the library owns it for the life of the process
  CALCULATOR->loadGlobalDefinitions();
  CALCULATOR->setExchangeRatesWarningEnabled(false);
  CALCULATOR->setPrecision(10);
  g_loaded = true;
}

EvaluationOptions evaluation_options() {
  EvaluationOptions eo;
  eo.approximation = APPROXIMATION_APPROXIMATE;
  eo.mixed_units_conversion = MIXED_UNITS_CONVERSION_NONE;
  eo.parse_options.angle_unit = ANGLE_UNIT_DEGREES;
  return eo;
}

PrintOptions print_options() {
  PrintOptions po;
  po.number_fraction_format = FRACTION_DECIMAL;
  po.use_unicode_signs = false;
  po.interval_display = INTERVAL_DISPLAY_SIGNIFICANT_DIGITS;
  po.show_ending_zeroes = false;
  return po;
}

// The query's conversion words "in", "into" and "as" between a quantity and a unit at the end are the
// engine's "to": the engine would read "in" as the inch ("5 km in miles" would multiply by inches).
// "5 in to cm" keeps its inch: a conversion that already says "to" is left alone.
std::string conversion_words_to_operator(std::string_view expression) {
  static const quick::StaticRegex kConversion(
      R"((?i)^(.*[\p{L}\d)\]°'"])\s+(?:in|into|as)\s+(\p{L}[\p{L}\d_^/*. ]*?)\s*$)");
  static const quick::StaticRegex kHasTo(R"((?i)\bto\b)");
  const auto m = kConversion.find(expression);
  if (!m) return std::string(expression);
  const std::string_view quantity = *m->group(1);
  const std::string_view unit = *m->group(2);
  if (kHasTo.find(unit) || kHasTo.find(quantity)) return std::string(expression);
  if (quantity.find_first_of("0123456789") == std::string_view::npos) return std::string(expression);
  return std::string(quantity) + " to " + std::string(unit);
}

// Messages are per calculator; they are read (and so cleared) after every evaluation.
bool take_errors() {
  bool error = false;
  for (CalculatorMessage* msg = CALCULATOR->message(); msg != nullptr; msg = CALCULATOR->nextMessage()) {
    if (msg->type() == MESSAGE_ERROR) error = true;
    // An overflow leaves a huge power as the "result": that is no answer either.
    if (msg->message().find("overflow") != std::string::npos) error = true;
  }
  return error;
}

int remaining_ms(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(left.count());
}

}  // namespace

void calc_engine_load() { std::call_once(g_load_once, load_definitions); }

bool calc_engine_loaded() { return g_loaded.load(); }

std::optional<std::string> calc_evaluate(std::string_view expression) {
  calc_engine_load();
  return calc_evaluate_until(expression, SteadyClock::now() + kEvaluateDeadline);
}

std::optional<std::string> calc_evaluate_until(std::string_view expression, SteadyClock::time_point deadline) {
  calc_engine_load();
  const std::string source = conversion_words_to_operator(expression);
  std::unique_lock lock(g_engine, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return std::nullopt;
  int left = remaining_ms(deadline);
  if (left <= 0) return std::nullopt;
  take_errors();  // nothing of an earlier evaluation carries over

  const EvaluationOptions eo = evaluation_options();
  PrintOptions po = print_options();
  bool approximate = false;
  po.is_approximate = &approximate;

  // The engine polls the control's clock during evaluation and printing and gives up at the deadline.
  CALCULATOR->startControl(left);
  MathStructure parsed;
  MathStructure target;
  MathStructure result =
      CALCULATOR->calculate(CALCULATOR->unlocalizeExpression(source, eo.parse_options), eo, &parsed, &target);
  bool failed = CALCULATOR->aborted() || needs_missing_feature(parsed) || needs_missing_feature(target);
  std::string text;
  if (!failed) {
    // Formatted and printed under the same control (the calculator's own print would start another).
    result.format(po);
    text = result.print(po);
    failed = CALCULATOR->aborted();
  }
  CALCULATOR->stopControl();
  if (take_errors()) failed = true;
  // A function left unevaluated (a factorial too large to work out, say) is the engine giving up.
  if (!failed && result.containsType(STRUCT_FUNCTION, true, false, false) > 0) failed = true;
  if (failed || SteadyClock::now() >= deadline) return std::nullopt;

  const std::string_view trimmed = core::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  std::string out = approximate ? "approx. " : "";
  out.append(trimmed);
  return out;
}

}  // namespace vory::calc
