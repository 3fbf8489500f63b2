#include "quick/quick.h"

#include "calc/calc.h"
#include "quick/currency.h"
#include "quick/static_regex.h"
#include "quick/unicode.h"
#include "quick/weather.h"
#include "quick/zones.h"
#include "text/text.h"
#include "vory/base/runtime.h"

namespace vory::quick {
namespace {

using nlohmann::ordered_json;

struct Overloaded {
  ordered_json operator()(const CalcResult& r) const {
    ordered_json j;
    j["kind"] = "calc";
    j["input"] = r.input;
    j["result"] = r.result;
    if (r.value) j["value"] = *r.value;
    if (r.note) j["note"] = *r.note;
    return j;
  }
  ordered_json operator()(const CurrencyResult& r) const {
    ordered_json j;
    j["kind"] = "currency";
    j["input"] = r.input;
    j["amount"] = r.amount;
    j["from"] = r.from;
    j["to"] = r.to;
    j["value"] = r.value;
    j["result"] = r.result;
    j["source"] = r.source;
    return j;
  }
  ordered_json operator()(const WeatherResult& r) const {
    ordered_json j;
    j["kind"] = "weather";
    j["city"] = r.city;
    j["country"] = r.country;
    j["temp"] = r.temp;
    j["unit"] = r.unit;
    j["condition"] = r.condition;
    j["icon"] = r.icon;
    j["wind_kmh"] = r.wind_kmh;
    j["days"] = ordered_json::array();
    for (const WeatherDay& d : r.days) {
      ordered_json day;
      day["label"] = d.label;
      day["hi"] = d.hi;
      day["lo"] = d.lo;
      day["rain"] = d.rain ? ordered_json(*d.rain) : ordered_json(nullptr);
      day["condition"] = d.condition;
      day["icon"] = d.icon;
      j["days"].push_back(std::move(day));
    }
    j["focus"] = r.focus;
    j["rain_question"] = r.rain_question;
    j["source"] = r.source;
    return j;
  }
};

constexpr std::size_t kMinQuery = 3;
constexpr std::size_t kMaxQuery = 100;

template <class T>
std::optional<QuickResult> wrap(std::optional<T> r) {
  if (!r) return std::nullopt;
  return QuickResult(std::move(*r));
}

}  // namespace

ordered_json quick_result_json(const QuickResult& result) { return std::visit(Overloaded{}, result); }

boost::asio::awaitable<std::optional<QuickResult>> quick_answer(QuickServices services, std::string query) {
  static const StaticRegex kWeather(
      R"(^(?:(?:what'?s|what is|how'?s|show me)\s+(?:the\s+)?)?(?:weather|forecast|temperature)(?:\s+(?:in|at|for)\s+(?P<city>.+?))?(?:\s+(?P<day>today|tomorrow|now))?$)");
  static const StaticRegex kRain(
      R"(^(?:will it|is it going to|is it gonna|does it|is it)\s+(?:rain|raining|snow|snowing)(?:\s+(?P<d1>today|tomorrow))?(?:\s+(?:in|at)\s+(?P<city>.+?))?(?:\s+(?P<d2>today|tomorrow))?$)");
  static const StaticRegex kTimeIn(
      R"(^(?:what(?:'s| is) the\s+|what time is it\s+|current\s+)?(?:time\s+)?(?:in|at)\s+(?P<z>[a-z][a-z .'/_,-]{1,40})$)");
  static const StaticRegex kClock(
      R"(^(?P<h>\d{1,2})(?::(?P<m>\d{2}))?\s*(?P<ap>am|pm)?\s*(?P<from>[a-z][a-z ./_']{0,30}?)?\s+(?:in|to)\s+(?P<to>[a-z][a-z ./_']{1,30})$)");
  static const StaticRegex kCurrency(
      R"((?i)^\s*(?:(?P<s1>[$€£¥₹])\s*)?(?P<n>\d[\d,_]*(?:\.\d+)?\s?[km]?)\s*(?P<c1>[a-z]{3}|[$€£¥₹])?\s*(?:in|to|into|as|->|→)\s*(?P<c2>[a-z]{3}|[$€£¥₹])\s*$)");

  const std::string trimmed(core::trim_unicode(query));
  if (trimmed.size() < kMinQuery || trimmed.size() > kMaxQuery) co_return std::nullopt;
  std::string_view unquestioned = trimmed;
  while (!unquestioned.empty() && unquestioned.back() == '?') unquestioned.remove_suffix(1);
  const std::string lowered = lower_unicode(core::trim_unicode(unquestioned));

  // Weather, then rain or snow: a city that cleaning rejects sends the query on to the time step.
  bool weather_claimed = false;
  std::optional<std::string> city;
  std::string focus = "today";
  bool rain_question = false;
  if (auto m = kWeather.full(lowered)) {
    weather_claimed = true;
    if (m->named("day") == "tomorrow") focus = "tomorrow";
    if (auto raw = m->named("city")) {
      city = clean_place_text(*raw);
      if (!city) weather_claimed = false;
    }
  } else if (auto m = kRain.full(lowered)) {
    weather_claimed = true;
    rain_question = true;
    const auto day = m->named("d1") ? m->named("d1") : m->named("d2");
    if (day == "tomorrow") focus = "tomorrow";
    if (auto raw = m->named("city")) {
      city = clean_place_text(*raw);
      if (!city) weather_claimed = false;
    }
  }
  if (weather_claimed) {
    auto answering = weather_answer(services, std::move(city), focus, rain_question);
    co_return wrap(co_await std::move(answering));
  }

  if (auto m = kTimeIn.full(lowered)) {
    const bool begins = lowered.rfind("time", 0) == 0 || lowered.rfind("what", 0) == 0 ||
                        (lowered.size() >= 7 && lowered.rfind("current", 0) == 0);
    if (begins) {
      auto answer = time_in_place(*m->named("z"), services.clock->wall_now());
      if (!answer) co_return std::nullopt;
      co_return QuickResult(CalcResult{trimmed, std::move(answer->result), std::nullopt, std::move(answer->note)});
    }
  }

  if (auto m = kClock.full(lowered)) {
    ClockConversion c = convert_clock_time(*m->named("h"), m->named("m"), m->named("ap"), m->named("from"),
                                           *m->named("to"), services.clock->wall_now());
    if (c.kind == ClockConversion::Kind::NoAnswer) co_return std::nullopt;
    if (c.kind == ClockConversion::Kind::Answer)
      co_return QuickResult(CalcResult{trimmed, std::move(c.answer.result), std::nullopt, std::move(c.answer.note)});
  }

  if (trimmed.find_first_of("0123456789") == std::string::npos) co_return std::nullopt;

  if (auto m = kCurrency.full(trimmed)) {
    if (auto request = currency_request(m->named("s1"), *m->named("n"), m->named("c1"), *m->named("c2"), trimmed)) {
      auto answering = currency_answer(services, std::move(*request));
      co_return wrap(co_await std::move(answering));
    }
  }

  auto evaluate = [trimmed] { return calc::calc_answer(trimmed); };
  auto evaluating = run_blocking(services.blocking_pool, std::move(evaluate));
  std::optional<calc::CalcAnswer> answer = co_await std::move(evaluating);
  if (!answer) co_return std::nullopt;
  co_return QuickResult(
      CalcResult{std::move(answer->input), std::move(answer->result), answer->value, std::move(answer->note)});
}

}  // namespace vory::quick
