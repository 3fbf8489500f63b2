#include "speech_region.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "vory/base/ascii.h"
#include "vory/base/env.h"
#include "vory/base/error.h"
#include "vory/base/json_helpers.h"

namespace vory::stt {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kNeutralZones = {"UTC", "Etc/UTC"};
constexpr std::array<std::string_view, 2> kIndianZones = {"Asia/Kolkata", "Asia/Calcutta"};
constexpr std::array<std::string_view, 19> kEuropeOutsideRegion = {
    "Europe/Moscow",    "Europe/Kaliningrad", "Europe/Samara",    "Europe/Ulyanovsk", "Europe/Saratov",
    "Europe/Volgograd", "Europe/Kirov",       "Europe/Astrakhan", "Europe/Minsk",     "Europe/Istanbul",
    "Europe/Kyiv",      "Europe/Kiev",        "Europe/Chisinau",  "Europe/Belgrade",  "Europe/Sarajevo",
    "Europe/Skopje",    "Europe/Podgorica",   "Europe/Tirane",    "Europe/Simferopol"};
constexpr std::array<std::string_view, 3> kAtlanticInsideRegion = {"Atlantic/Canary", "Atlantic/Madeira",
                                                                   "Atlantic/Azores"};
constexpr std::array<std::string_view, 13> kUsZones = {"America/New_York",
                                                       "America/Chicago",
                                                       "America/Denver",
                                                       "America/Los_Angeles",
                                                       "America/Phoenix",
                                                       "America/Anchorage",
                                                       "America/Detroit",
                                                       "America/Boise",
                                                       "America/Juneau",
                                                       "America/Adak",
                                                       "America/Indiana/Indianapolis",
                                                       "America/Kentucky/Louisville",
                                                       "Pacific/Honolulu"};
// The 27 member states of the European Union, then Iceland, Liechtenstein, Norway, the United Kingdom
// and Switzerland.
constexpr std::array<std::string_view, 32> kEuropeanCountries = {
    "AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU", "IE", "IT", "LV",
    "LT", "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE", "IS", "LI", "NO", "GB", "CH"};
// Languages of the European speech model besides English.
constexpr std::array<std::string_view, 24> kEuropeanModelLanguages = {"bg", "hr", "cs", "da", "nl", "et", "fi", "fr",
                                                                      "de", "el", "hu", "it", "lv", "lt", "mt", "pl",
                                                                      "pt", "ro", "ru", "sk", "sl", "es", "sv", "uk"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view text) {
  return std::find(table.begin(), table.end(), text) != table.end();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

SpeechRegion region_from_locale(std::optional<std::string_view> locale) {
  if (!locale) return SpeechRegion::Other;
  std::string_view tag = *locale;
  tag = tag.substr(0, tag.find_first_of(".@"));
  auto sep = tag.find_first_of("_-");
  if (sep == std::string_view::npos) return SpeechRegion::Other;
  std::string_view rest = tag.substr(sep + 1);
  for (;;) {
    auto next = rest.find_first_of("_-");
    std::string_view part = rest.substr(0, next);
    if (part.size() == 2 && is_ascii_letter(part[0]) && is_ascii_letter(part[1])) {
      const std::string code{ascii_upper(part[0]), ascii_upper(part[1])};
      if (code == "IN") return SpeechRegion::India;
      if (code == "US") return SpeechRegion::Us;
      if (in(kEuropeanCountries, code)) return SpeechRegion::Eu;
      return SpeechRegion::Other;
    }
    if (next == std::string_view::npos) return SpeechRegion::Other;
    rest = rest.substr(next + 1);
  }
}

}  // namespace

std::string_view speech_region_name(SpeechRegion region) {
  switch (region) {
    case SpeechRegion::Eu:
      return "eu";
    case SpeechRegion::India:
      return "india";
    case SpeechRegion::Us:
      return "us";
    case SpeechRegion::Other:
      return "other";
  }
  return "other";
}

std::string_view speech_region_label(SpeechRegion region) {
  switch (region) {
    case SpeechRegion::Eu:
      return "Europe";
    case SpeechRegion::India:
      return "India";
    case SpeechRegion::Us:
      return "United States";
    case SpeechRegion::Other:
      return "Elsewhere";
  }
  return "Elsewhere";
}

SpeechRegion stt_region_parse(std::string_view name) {
  for (SpeechRegion r : {SpeechRegion::Eu, SpeechRegion::India, SpeechRegion::Us, SpeechRegion::Other}) {
    if (name == speech_region_name(r)) return r;
  }
  throw Error("unknown speech region (expected eu, india, us or other)");
}

std::optional<SpeechRegion> speech_region_read(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen((*data_dir / kSpeechRegionFile).c_str(), "rb"),
                                                    &std::fclose);
  if (!f) return std::nullopt;
  std::string text;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  if (std::ferror(f.get())) return std::nullopt;
  try {
    json::Json value = json::parse_strict(text);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return std::nullopt;
    return stt_region_parse(value.get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void speech_region_write(const fs::path& data_dir, std::optional<SpeechRegion> region) {
  const std::string text = region ? "\"" + std::string(speech_region_name(*region)) + "\"" : "null";
  const fs::path target = data_dir / kSpeechRegionFile;
  const fs::path tmp = data_dir / (std::string(kSpeechRegionFile) + ".tmp");
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) throw SttError::file(std::error_code(errno, std::generic_category()));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int write_errno = errno;
  if (std::fclose(f) != 0 || !written) {
    std::error_code ec(written ? errno : write_errno, std::generic_category());
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw SttError::file(ec);
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw SttError::file(ec);
  }
}

SpeechRegion region_from_time_zone(std::optional<std::string_view> time_zone, std::optional<std::string_view> locale) {
  if (time_zone) {
    const std::string_view tz = ascii_trim(*time_zone);
    if (!tz.empty() && !in(kNeutralZones, tz)) {
      if (in(kIndianZones, tz)) return SpeechRegion::India;
      if (tz.substr(0, 7) == "Europe/") return in(kEuropeOutsideRegion, tz) ? SpeechRegion::Other : SpeechRegion::Eu;
      if (in(kAtlanticInsideRegion, tz)) return SpeechRegion::Eu;
      if (tz.substr(0, 3) == "US/" || in(kUsZones, tz)) return SpeechRegion::Us;
      return SpeechRegion::Other;
    }
  }
  return region_from_locale(locale);
}

std::optional<std::string> region_eu_speech_url() {
  auto value = env_utf8(kEuSpeechUrlEnv);
  if (!value) return std::nullopt;
  std::string url = strip_trailing_slashes(ascii_trim(*value));
  if (url.empty()) return std::nullopt;
  return url;
}

std::string region_speech_url(SpeechRegion region, std::string_view default_url) {
  if (region == SpeechRegion::Eu) {
    if (auto eu = region_eu_speech_url()) return *eu;
  }
  return strip_trailing_slashes(default_url);
}

std::optional<ModelId> speech_model_for_language(std::string_view tag) {
  std::string_view base = tag.substr(0, tag.find_first_of("_-"));
  if (base.size() != 2) return std::nullopt;
  const std::string code{ascii_lower(base[0]), ascii_lower(base[1])};
  if (code == "en") return ModelId::ParakeetUnifiedEn;
  if (in(kEuropeanModelLanguages, code)) return ModelId::ParakeetTdtV3;
  return std::nullopt;
}

}  // namespace vory::stt
