#include "calc/engine.h"

#include <libqalculate/qalculate.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <cctype>
#include <vector>
#include <unordered_set>
#include <mutex>

#include "quick/static_regex.h"
#include "text/text.h"
#include "vory/base/thread_annotations.h"

namespace vory::calc {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The library's calculator is one process-wide object (CALCULATOR): every use holds the engine. A flag
// under a plain mutex rather than a timed mutex: the sanitizers do not see a timed mutex's deadline lock.
class EngineLock {
 public:
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    MutexUniqueLock lock(mutex_);
    if (!free_.wait_until(lock.native(), deadline, [this] {
          mutex_.assert_held();
          return !busy_;
        }))
      return false;
    busy_ = true;
    return true;
  }
  void lock() {
    MutexUniqueLock lock(mutex_);
    while (busy_) free_.wait(lock.native());
    busy_ = true;
  }
  void unlock() {
    {
      MutexLock lock(mutex_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  Mutex mutex_;
  std::condition_variable free_;
  bool busy_ VORY_GUARDED_BY(mutex_) = false;
};
EngineLock g_engine;
std::once_flag g_load_once;
std::atomic<bool> g_loaded{false};

// The engine here has no random source, no clock and no exchange rates. Switched-off items would be
// read as products of unit letters ("now" as n*o*w), so they stay known: an expression that names one
// fails before evaluation, and a result that holds a date or a currency fails after it. (Asking the
// engine for the parsed structure instead costs about a fifth of an evaluation.)
// Written once by load_definitions, then only read.
std::unordered_set<std::string> g_missing_features;
std::unordered_set<std::string> g_currency_words;  // currency names of letters, lower-cased
std::vector<std::string> g_currency_signs;         // currency names with other characters ("$", "€")

bool is_missing_feature(const ExpressionItem& item) {
  const std::string& cat = item.category();
  return cat.find("Date & Time") != std::string::npos || cat.find("Random") != std::string::npos ||
         item.referenceName() == "uptime";
}

void collect_missing_features() {
  auto add = [](const ExpressionItem& item) {
    for (std::size_t i = 1; i <= item.countNames(); ++i) g_missing_features.insert(item.getName(i).name);
  };
  for (const MathFunction* f : CALCULATOR->functions)
    if (is_missing_feature(*f)) add(*f);
  for (const Variable* v : CALCULATOR->variables)
    if (is_missing_feature(*v)) add(*v);
  for (const Unit* u : CALCULATOR->units) {
    if (!u->isCurrency()) continue;
    for (std::size_t i = 1; i <= u->countNames(); ++i) {
      const std::string& name = u->getName(i).name;
      const bool word = std::all_of(name.begin(), name.end(),
                                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
      if (!word) {
        g_currency_signs.push_back(name);
        continue;
      }
      g_currency_words.insert(ascii_lower(name));
    }
  }
}

// A currency is named when the engine's own lookup of a word gives one ("cup" is the volume, "eur" the
// euro), or a currency sign appears.
bool names_currency(std::string_view token) {
  const std::string lower = ascii_lower(token);
  if (g_currency_words.count(lower) == 0) return false;
  const Unit* u = CALCULATOR->getActiveUnit(std::string(token));
  if (u == nullptr) u = CALCULATOR->getActiveUnit(lower);
  return u != nullptr && u->isCurrency();
}

bool names_missing_feature(std::string_view source) {
  std::size_t i = 0;
  while (i < source.size()) {
    const unsigned char c = static_cast<unsigned char>(source[i]);
    if (!(std::isalpha(c) || c == '_')) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < source.size() && (std::isalnum(static_cast<unsigned char>(source[i])) || source[i] == '_')) ++i;
    const std::string_view token = source.substr(start, i - start);
    if (g_missing_features.count(std::string(token)) > 0 || names_currency(token)) return true;
  }
  for (const std::string& sign : g_currency_signs)
    if (source.find(sign) != std::string_view::npos) return true;
  return false;
}

bool result_needs_missing_feature(const MathStructure& m) {
  if (m.type() == STRUCT_DATETIME) return true;
  if (m.type() == STRUCT_UNIT && m.unit() != nullptr && m.unit()->isCurrency()) return true;
  for (std::size_t i = 0; i < m.size(); ++i)
    if (result_needs_missing_feature(m[i])) return true;
  return false;
}

// The engine leaves a division by zero standing as zero to a negative power ("10/0" prints "1/0")
// and raises no error for it; it is still no result.
bool divides_by_zero(const MathStructure& m) {
  if (m.isPower() && m.size() == 2 && m[0].isZero() && m[1].representsNegative()) return true;
  for (std::size_t i = 0; i < m.size(); ++i)
    if (divides_by_zero(m[i])) return true;
  return false;
}

void load_definitions() {
  std::lock_guard lock(g_engine);
  if (CALCULATOR == nullptr) new Calculator();  // the library owns it for the life of the process
  CALCULATOR->loadGlobalDefinitions();
  CALCULATOR->setExchangeRatesWarningEnabled(false);
  CALCULATOR->setPrecision(10);
  collect_missing_features();
  g_loaded = true;
}

EvaluationOptions evaluation_options() {
  EvaluationOptions eo;
  eo.approximation = APPROXIMATION_APPROXIMATE;
  eo.mixed_units_conversion = MIXED_UNITS_CONVERSION_NONE;
  eo.parse_options.angle_unit = ANGLE_UNIT_DEGREES;
  // By default the engine reads a word it does not know as a product of unit letters and prefixes
  // ("paris" as p*a*r*i*s, "banana" as b*a*na*na) or as a free symbol, and "answers" ordinary search
  // text. Here a word must name a unit, prefixed unit, variable or function whole, or it is an error.
  eo.parse_options.limit_implicit_multiplication = true;
  eo.parse_options.unknowns_enabled = false;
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

}  // namespace

// The engine would read "in" as the inch ("5 km in miles" would multiply by inches). "5 in to cm" keeps
// its inch: a conversion that already says "to" is left alone.
std::string calc_engine_source(std::string_view expression) {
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

namespace {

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
  const std::string source = calc_engine_source(expression);
  if (names_missing_feature(source)) return std::nullopt;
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
  MathStructure result = CALCULATOR->calculate(source, eo);
  bool failed = CALCULATOR->aborted() || result_needs_missing_feature(result) || divides_by_zero(result);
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
  // So is an unknown left standing ("2 x" as 2x): nothing was worked out.
  if (!failed && result.containsUnknowns()) failed = true;
  if (failed || SteadyClock::now() >= deadline) return std::nullopt;

  const std::string_view trimmed = core::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  std::string out = approximate ? "approx. " : "";
  out.append(trimmed);
  return out;
}

}  // namespace vory::calc
