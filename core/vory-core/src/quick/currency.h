#pragma once
// Currency answers over rates per US dollar: held in memory and in "quick/rates-usd.json" of the data
// folder, fetched from the exchange-rate service at most every 12 hours, a stale file (under 4 days)
// used while the service cannot be reached.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quick/quick.h"

namespace vory::quick {

struct CurrencyRequest {
  double amount = 0;
  std::string from;
  std::string to;
  std::string input;
};

struct RatesFile {
  std::uint64_t fetched_at = 0;
  std::string date;
  std::map<std::string, double> per_usd;
  bool operator==(const RatesFile&) const = default;
};

// From the captures of the currency pattern; nothing when they do not form a conversion.
std::optional<CurrencyRequest> currency_request(std::optional<std::string_view> s1, std::string_view n,
                                                std::optional<std::string_view> c1, std::string_view c2,
                                                std::string input);

std::filesystem::path rates_file_path(const std::filesystem::path& data_dir);
std::string rates_file_text(const RatesFile& file);
// Nothing for a text that is not a rates file (torn, garbage, a member missing or of the wrong type).
std::optional<RatesFile> rates_file_parse(std::string_view text);
// The rates of a service reply, or nothing when it is not a usable one.
std::optional<RatesFile> rates_from_reply(std::string_view body, std::uint64_t fetched_at);

// "5 Mar" for "2024-03-05"; other texts unchanged.
std::string rates_date_label(std::string_view date);
std::optional<CurrencyResult> currency_convert(const CurrencyRequest& request,
                                               const std::map<std::string, double>& per_usd, std::string_view date);

boost::asio::awaitable<std::optional<CurrencyResult>> currency_answer(const QuickServices& services,
                                                                      CurrencyRequest request);

}  // namespace vory::quick
