#include "quick/currency.h"

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calc/calc.h"
#include "quick/caches.h"
#include "quick/replace_file.h"
#include "vory/base/runtime.h"
#include "vory/base/thread_annotations.h"
#include "vory/base/json_helpers.h"
#include "text/text.h"

namespace vory::quick {
namespace {

using nlohmann::json;

constexpr std::int64_t kFreshSeconds = 43'200;   // 12 hours
constexpr std::int64_t kStaleSeconds = 345'600;  // 4 days
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 5> kWholeCurrencies = {"JPY", "KRW", "IDR", "HUF", "ISK"};

std::uint64_t unix_seconds(const Clock& clock) {
  const std::int64_t ms = clock.now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

bool clock_before_1970(const Clock& clock) { return clock.now_ms() < 0; }

std::optional<std::map<std::string, double>> per_usd_from(const json& j) {
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, double> out;
  for (const auto& [code, v] : j.items()) {
    if (!v.is_number()) return std::nullopt;
    out[code] = v.get<double>();
  }
  return out;
}

std::optional<double> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> parse_unsigned(std::string_view text) {
  unsigned v = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<CurrencyRequest> currency_request(std::optional<std::string_view> s1, std::string_view n,
                                                std::optional<std::string_view> c1, std::string_view c2,
                                                std::string input) {
  std::string amount;
  for (char c : core::trim_unicode(n))
    if (c != ',' && c != '_') amount.push_back(c);
  double multiplier = 1;
  if (!amount.empty() && (amount.back() == 'k' || amount.back() == 'K')) multiplier = 1'000;
  if (!amount.empty() && (amount.back() == 'm' || amount.back() == 'M')) multiplier = 1'000'000;
  if (multiplier != 1) {
    amount.pop_back();
    amount = std::string(core::trim_unicode(amount));
  }
  const std::optional<double> number = parse_decimal(amount);
  if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
  if (s1.has_value() == c1.has_value()) return std::nullopt;
  const std::optional<std::string> from = calc::currency_code(s1 ? *s1 : *c1);
  const std::optional<std::string> to = calc::currency_code(c2);
  if (!from || !to) return std::nullopt;
  return CurrencyRequest{*number * multiplier, *from, *to, std::move(input)};
}

std::filesystem::path rates_file_path(const std::filesystem::path& data_dir) {
  return data_dir / "quick" / "rates-usd.json";
}

std::string rates_file_text(const RatesFile& file) {
  // Written by hand for the rates: nlohmann gives a whole number as "150.0".
  std::string out = R"({"fetched_at":)" + std::to_string(file.fetched_at) + R"(,"date":)" +
                    vory::json::dump_compact(nlohmann::json(file.date)) + R"(,"per_usd":{)";
  bool first = true;
  for (const auto& [code, rate] : file.per_usd) {
    if (!std::exchange(first, false)) out += ',';
    out += vory::json::dump_compact(nlohmann::json(code));
    out += ':';
    out += vory::json::format_f64(rate);
  }
  out += "}}";
  return out;
}

std::optional<RatesFile> rates_file_parse(std::string_view text) {
  const json j = vory::json::parse_or_discarded(text);
  if (j.is_discarded()) return std::nullopt;
  const json *fetched = nullptr, *date = nullptr, *per_usd = nullptr;
  if (j.is_object()) {
    auto member = [&](const char* key) -> const json* {
      const auto it = j.find(key);
      return it == j.end() ? nullptr : &*it;
    };
    fetched = member("fetched_at");
    date = member("date");
    per_usd = member("per_usd");
  } else if (j.is_array() && j.size() == 3) {
    fetched = &j[0];
    date = &j[1];
    per_usd = &j[2];
  } else {
    return std::nullopt;
  }
  if (fetched == nullptr || date == nullptr || per_usd == nullptr) return std::nullopt;
  if (!fetched->is_number_unsigned() && !(fetched->is_number_integer() && fetched->get<std::int64_t>() >= 0))
    return std::nullopt;
  if (!date->is_string()) return std::nullopt;
  auto rates = per_usd_from(*per_usd);
  if (!rates) return std::nullopt;
  return RatesFile{fetched->get<std::uint64_t>(), date->get<std::string>(), std::move(*rates)};
}

std::optional<RatesFile> rates_from_reply(std::string_view body, std::uint64_t fetched_at) {
  const json j = vory::json::parse_or_discarded(body);
  if (!j.is_object()) return std::nullopt;
  const auto date = j.find("date");
  const auto rates = j.find("rates");
  if (date == j.end() || !date->is_string() || rates == j.end() || !rates->is_object()) return std::nullopt;
  RatesFile file{fetched_at, date->get<std::string>(), {}};
  for (const auto& [code, v] : rates->items()) {
    if (!v.is_number()) continue;
    const double rate = v.get<double>();
    // An overflowing number reads as infinity: no rate of any currency.
    if (rate > 0 && std::isfinite(rate)) file.per_usd[code] = rate;
  }
  if (file.per_usd.empty()) return std::nullopt;
  return file;
}

std::string rates_date_label(std::string_view date) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = date.find('-', start);
    parts.push_back(date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() >= 3) {
    const auto month = parse_unsigned(parts[1]);
    const auto day = parse_unsigned(parts[2]);
    if (month && *month >= 1 && *month <= 12 && day) return fmt::format("{} {}", *day, kMonths[*month - 1]);
  }
  return std::string(date);
}

std::optional<CurrencyResult> currency_convert(const CurrencyRequest& request,
                                               const std::map<std::string, double>& per_usd, std::string_view date) {
  const auto source = calc::currency_rate_known(per_usd, request.from);
  const auto target = calc::currency_rate_known(per_usd, request.to);
  if (!source || !target) return std::nullopt;
  const double value = request.amount / *source * *target;
  const double unit = *target / *source;
  unsigned decimals = 2;
  for (std::string_view c : kWholeCurrencies)
    if (request.to == c) decimals = 0;
  const unsigned unit_decimals = unit >= 10 ? 2 : unit >= 1 ? 3 : unit >= 0.1 ? 4 : 6;
  CurrencyResult r;
  r.input = request.input;
  r.amount = request.amount;
  r.from = request.from;
  r.to = request.to;
  r.value = value;
  r.result = fmt::format("{} {}", calc::format_trimmed(value, decimals), request.to);
  r.source = fmt::format("1 {} = {} {} \u00B7 ECB, {}", request.from, calc::format_trimmed(unit, unit_decimals),
                         request.to, rates_date_label(date));
  return r;
}

boost::asio::awaitable<std::optional<CurrencyResult>> currency_answer(const QuickServices& services,
                                                                      CurrencyRequest request) {
  const Clock& clock = *services.clock;
  QuickCaches& caches = *services.caches;
  const MonoTime mono = clock.mono_now();
  {
    MutexLock lock(caches.rates_mutex);
    if (caches.rates && mono - caches.rates->stored < std::chrono::seconds(kFreshSeconds)) {
      const QuickCaches::Rates copy = *caches.rates;
      co_return currency_convert(request, copy.per_usd, copy.date);
    }
  }

  const std::filesystem::path path = rates_file_path(services.data_dir);
  std::optional<RatesFile> file;
  std::int64_t age = 0;
  {
    auto read = [path] { return read_whole_file(path); };
    auto reading = run_blocking(services.blocking_pool, std::move(read));
    const std::optional<std::string> text = co_await std::move(reading);
    if (text) file = rates_file_parse(*text);
  }
  if (file) {
    const std::uint64_t now = unix_seconds(clock);
    age = (file->fetched_at > now || clock_before_1970(clock)) ? 0 : static_cast<std::int64_t>(now - file->fetched_at);
    if (age < kFreshSeconds) {
      {
        MutexLock lock(caches.rates_mutex);
        caches.rates = QuickCaches::Rates{mono - std::chrono::seconds(age), file->date, file->per_usd};
      }
      co_return currency_convert(request, file->per_usd, file->date);
    }
  }

  auto fetching =
      quick_get(quick_http_client(services.blocking_pool), services.endpoints.rates + "/v1/latest?base=USD");
  const std::optional<std::string> body = co_await std::move(fetching);
  if (body) {
    if (std::optional<RatesFile> fetched = rates_from_reply(*body, unix_seconds(clock))) {
      auto write = [path, text = rates_file_text(*fetched)] { replace_file(path, text); };
      auto writing = run_blocking(services.blocking_pool, std::move(write));
      co_await std::move(writing);
      {
        MutexLock lock(caches.rates_mutex);
        caches.rates = QuickCaches::Rates{clock.mono_now(), fetched->date, fetched->per_usd};
      }
      co_return currency_convert(request, fetched->per_usd, fetched->date);
    }
  }
  if (file && (age < kStaleSeconds || clock_before_1970(clock)))
    co_return currency_convert(request, file->per_usd, file->date);
  co_return std::nullopt;
}

}  // namespace vory::quick
