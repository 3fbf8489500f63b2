#pragma once
// The calculator engine over libqalculate. The library keeps one process-wide calculator, so every
// evaluation takes one lock; definitions are loaded once (calc_engine_load, best called at start-up off
// the main thread). The engine runs with approximate evaluation at 10 significant digits, no mixed-unit
// output, and with the random, date-and-time and currency features switched off: an evaluation has no
// random source, no clock and no exchange rates.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vory::calc {

inline constexpr std::chrono::milliseconds kEvaluateDeadline{150};

// The text the engine is given for an expression: the conversion words "in", "into" and "as" between a
// quantity and a unit at the end become the engine's "to".
std::string calc_engine_source(std::string_view expression);

// Loads the definitions once; later calls return at once (concurrent first calls wait for the one load).
void calc_engine_load();
bool calc_engine_loaded();

// One evaluation of `expression`: the engine's result text (trimmed), "approx. " in front when the
// engine marked it approximate; nothing on any engine error, an abort, or a run past the deadline. The
// deadline (kEvaluateDeadline from the call, once the definitions are loaded) covers the wait for the
// engine's lock, the evaluation and the printing.
std::optional<std::string> calc_evaluate(std::string_view expression);
std::optional<std::string> calc_evaluate_until(std::string_view expression,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace vory::calc
