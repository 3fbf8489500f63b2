#include "quick/weather.h"

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "quick/caches.h"
#include "quick/unicode.h"
#include "quick/zones.h"
#include "text/text.h"
#include "vory/base/thread_annotations.h"
#include "vory/base/utf8.h"
#include "vory/base/json_helpers.h"
#include <vory/base/ascii.h>

namespace vory::quick {
namespace {

using nlohmann::json;

constexpr auto kForecastFresh = std::chrono::seconds(900);
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool is_place_char(char32_t c) {
  return is_letter(c) || c == ' ' || c == '\'' || c == ',' || c == '-' || c == '.' || c == '/' || c == '_';
}

bool is_letter_or_digit(char32_t c) { return is_letter(c) || is_digit(c); }

// Rounds half away from zero and saturates into T; NaN gives 0.
template <class T>
T round_saturate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

std::optional<std::int64_t> integer_code(const json& j) {
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

const json& array_member(const json& daily, const char* key) {
  static const json kEmpty = json::array();
  if (!daily.is_object()) return kEmpty;
  const auto it = daily.find(key);
  if (it == daily.end() || !it->is_array()) return kEmpty;
  return *it;
}

std::string weekday_label(const json& time) {
  if (!time.is_string()) return {};
  const std::string text = time.get<std::string>();
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return {};
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return {};
  const date::year_month_day ymd{date::year{std::stoi(text.substr(0, 4))},
                                 date::month{static_cast<unsigned>(std::stoi(text.substr(5, 2)))},
                                 date::day{static_cast<unsigned>(std::stoi(text.substr(8, 2)))}};
  if (!ymd.ok()) return {};
  return std::string(kWeekdays[date::weekday{date::sys_days{ymd}}.c_encoding()]);
}

std::string shortest(double v) { return json(v).dump(); }

std::string city_key(std::string_view city) { return lower_unicode(core::trim_unicode(city)); }

}  // namespace

std::optional<std::string> clean_place_text(std::string_view raw) {
  std::string_view text = core::trim_unicode(raw);
  // Leading and trailing characters that are neither letters nor digits go.
  for (;;) {
    std::size_t pos = 0;
    const auto c = utf8::decode_at(text, pos);
    if (text.empty() || (c && is_letter_or_digit(*c))) break;
    text.remove_prefix(c ? pos : 1);
  }
  for (;;) {
    std::size_t end = text.size();
    const auto c = utf8::decode_before(text, end);
    if (text.empty() || (c && is_letter_or_digit(*c))) break;
    text.remove_suffix(c ? text.size() - end : 1);
  }
  text = core::trim_unicode(text);
  if (text.size() < 2 || text.size() > 40) return std::nullopt;
  std::size_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::decode_at(text, pos);
    if (!c) return std::nullopt;
    if (utf8::is_white_space(*c)) {
      in_word = false;
      continue;
    }
    if (!is_place_char(*c)) return std::nullopt;
    if (!in_word) ++words;
    in_word = true;
  }
  if (words < 1 || words > 4) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> city_from_zone_name(std::optional<std::string> zone_name) {
  if (!zone_name || zone_name->empty()) return std::nullopt;
  const std::string& name = *zone_name;
  if (name == "UTC" || name == "GMT" || name == "Etc/UTC" || name.rfind("Etc/", 0) == 0) return std::nullopt;
  const std::size_t slash = name.rfind('/');
  std::string city = slash == std::string::npos ? name : name.substr(slash + 1);
  for (char& c : city)
    if (c == '_') c = ' ';
  if (city.empty()) return std::nullopt;
  return city;
}

WeatherCondition weather_condition(std::optional<std::int64_t> code) {
  if (!code) return {"Unsettled", "cloud"};
  switch (*code) {
    case 0:
      return {"Clear", "sun"};
    case 1:
      return {"Mostly clear", "sun"};
    case 2:
      return {"Partly cloudy", "cloud-sun"};
    case 3:
      return {"Overcast", "cloud"};
    case 45:
    case 48:
      return {"Fog", "cloud-fog"};
    case 51:
    case 53:
    case 55:
    case 56:
    case 57:
      return {"Drizzle", "cloud-drizzle"};
    case 61:
    case 63:
    case 65:
    case 66:
    case 67:
      return {"Rain", "cloud-rain"};
    case 71:
    case 73:
    case 75:
    case 77:
      return {"Snow", "snowflake"};
    case 80:
    case 81:
    case 82:
      return {"Showers", "cloud-rain"};
    case 85:
    case 86:
      return {"Snow showers", "snowflake"};
    case 95:
    case 96:
    case 99:
      return {"Thunderstorm", "cloud-lightning"};
    default:
      return {"Unsettled", "cloud"};
  }
}

std::optional<GeoResult> geocode_from_reply(std::string_view body) {
  const json j = vory::json::parse_or_discarded(body);
  if (!j.is_object()) return std::nullopt;
  const auto results = j.find("results");
  if (results == j.end() || !results->is_array() || results->empty()) return std::nullopt;
  const json& first = (*results)[0];
  if (!first.is_object()) return std::nullopt;
  const auto name = first.find("name");
  const auto lat = first.find("latitude");
  const auto lon = first.find("longitude");
  if (name == first.end() || !name->is_string() || lat == first.end() || !lat->is_number() || lon == first.end() ||
      !lon->is_number())
    return std::nullopt;
  GeoResult hit{name->get<std::string>(), {}, lat->get<double>(), lon->get<double>()};
  if (!std::isfinite(hit.latitude) || !std::isfinite(hit.longitude)) return std::nullopt;
  if (const auto country = first.find("country"); country != first.end() && country->is_string())
    hit.country = country->get<std::string>();
  return hit;
}

bool forecast_from_reply(std::string_view body, WeatherResult& record) {
  const json j = vory::json::parse_or_discarded(body);
  if (!j.is_object()) return false;
  const auto current = j.find("current");
  if (current == j.end() || !current->is_object()) return false;
  const auto temp = current->find("temperature_2m");
  if (temp == current->end() || !temp->is_number()) return false;
  record.temp = round_saturate<std::int32_t>(temp->get<double>());
  const auto code = current->find("weather_code");
  if (code == current->end()) return false;
  const std::optional<std::int64_t> current_code = integer_code(*code);
  if (!current_code) return false;
  const WeatherCondition now = weather_condition(current_code);
  record.condition = now.condition;
  record.icon = now.icon;
  const auto wind = current->find("wind_speed_10m");
  record.wind_kmh =
      (wind != current->end() && wind->is_number()) ? round_saturate<std::int32_t>(wind->get<double>()) : 0;

  const auto daily_it = j.find("daily");
  if (daily_it == j.end()) return false;
  const json& daily = *daily_it;
  const json& time = array_member(daily, "time");
  const json& hi = array_member(daily, "temperature_2m_max");
  const json& lo = array_member(daily, "temperature_2m_min");
  const json& rain = array_member(daily, "precipitation_probability_max");
  const json& codes = array_member(daily, "weather_code");
  record.days.clear();
  for (std::size_t i = 0; i < time.size() && i < 4; ++i) {
    WeatherDay day;
    day.label = i == 0 ? "Today" : i == 1 ? "Tomorrow" : weekday_label(time[i]);
    if (i >= hi.size() || !hi[i].is_number() || i >= lo.size() || !lo[i].is_number()) return false;
    day.hi = round_saturate<std::int32_t>(hi[i].get<double>());
    day.lo = round_saturate<std::int32_t>(lo[i].get<double>());
    if (i < rain.size() && rain[i].is_number()) day.rain = round_saturate<std::uint32_t>(rain[i].get<double>());
    const WeatherCondition c = weather_condition(i < codes.size() ? integer_code(codes[i]) : std::nullopt);
    day.condition = c.condition;
    day.icon = c.icon;
    record.days.push_back(std::move(day));
  }
  return true;
}

boost::asio::awaitable<std::optional<WeatherResult>> weather_answer(const QuickServices& services,
                                                                    std::optional<std::string> city, std::string focus,
                                                                    bool rain_question) {
  if (!city) city = city_from_zone_name(system_zone_name());
  if (!city) co_return std::nullopt;
  QuickCaches& caches = *services.caches;
  const std::string key = city_key(*city);
  const MonoTime now = services.clock->mono_now();
  {
    MutexLock lock(caches.forecast_mutex);
    const auto it = caches.forecast.find(key);
    if (it != caches.forecast.end() && now - it->second.fetched < kForecastFresh) {
      WeatherResult copy = it->second.record;
      copy.focus = focus;
      copy.rain_question = rain_question;
      co_return copy;
    }
  }
  const std::shared_ptr<core::HttpClient> client = quick_http_client(services.blocking_pool);
  if (!client) co_return std::nullopt;

  std::optional<GeoResult> hit;
  {
    MutexLock lock(caches.geo_mutex);
    if (const auto it = caches.geo.find(key); it != caches.geo.end()) hit = it->second;
  }
  if (!hit) {
    const std::string url =
        services.endpoints.geocode + "/v1/search?name=" + form_encode(*city) + "&count=1&language=en";
    auto fetching = quick_get(client, url);
    const std::optional<std::string> body = co_await std::move(fetching);
    if (!body) co_return std::nullopt;
    hit = geocode_from_reply(*body);
    if (!hit) co_return std::nullopt;
    MutexLock lock(caches.geo_mutex);
    caches.geo[key] = *hit;
  }

  const std::string url =
      services.endpoints.forecast + "/v1/forecast?latitude=" + form_encode(shortest(hit->latitude)) +
      "&longitude=" + form_encode(shortest(hit->longitude)) +
      "&current=" + form_encode("temperature_2m,weather_code,wind_speed_10m") +
      "&daily=" + form_encode("temperature_2m_max,temperature_2m_min,precipitation_probability_max,weather_code") +
      "&timezone=auto";
  auto fetching = quick_get(client, url);
  const std::optional<std::string> body = co_await std::move(fetching);
  if (!body) co_return std::nullopt;
  WeatherResult record;
  record.city = hit->name;
  record.country = hit->country;
  if (!forecast_from_reply(*body, record)) co_return std::nullopt;
  record.focus = focus;
  record.rain_question = rain_question;
  {
    MutexLock lock(caches.forecast_mutex);
    caches.forecast[key] = QuickCaches::Forecast{services.clock->mono_now(), record};
  }
  co_return record;
}

}  // namespace vory::quick
