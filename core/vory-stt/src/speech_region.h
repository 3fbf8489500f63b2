#pragma once
// The cloud speech region: detected from the time zone and locale, or chosen by the user and stored in
// `speech_region.json` in the data folder; it picks the cloud speech address. Also the mapping from a
// language tag to one of the two on-device speech models.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "stt_error.h"

namespace vory::stt {

enum class SpeechRegion : std::uint8_t { Eu = 0, India = 1, Us = 2, Other = 3 };

// "eu", "india", "us", "other".
std::string_view speech_region_name(SpeechRegion region);
// "Europe", "India", "United States", "Elsewhere".
std::string_view speech_region_label(SpeechRegion region);

// Exactly one of the four names; anything else throws vory::Error naming the accepted names.
SpeechRegion stt_region_parse(std::string_view name);

// The file name inside the data folder.
inline constexpr std::string_view kSpeechRegionFile = "speech_region.json";
// The environment variable naming the EU-hosted cloud speech address.
inline constexpr std::string_view kEuSpeechUrlEnv = "VORY_EU_SPEECH_URL";

// The stored choice, read afresh; none when there is no data folder, no file, or anything but a JSON
// null or one of the four names in it. Never fails.
std::optional<SpeechRegion> speech_region_read(const std::optional<std::filesystem::path>& data_dir);

// Stores the choice (null for "auto") through a temporary file and a rename, so a crash never leaves a
// half-written file. Throws SttError (File).
void speech_region_write(const std::filesystem::path& data_dir, std::optional<SpeechRegion> region);

// Detection from an IANA time zone and a locale tag; never none.
SpeechRegion region_from_time_zone(std::optional<std::string_view> time_zone, std::optional<std::string_view> locale);

// VORY_EU_SPEECH_URL trimmed, without trailing "/"; none when unset or empty.
std::optional<std::string> region_eu_speech_url();

// The EU address for eu when there is one; otherwise the default address without trailing "/" (may be
// empty).
std::string region_speech_url(SpeechRegion region, std::string_view default_url);

// "en" → ParakeetUnifiedEn, a European-model language → ParakeetTdtV3, anything else none; only the
// part before the first "_" or "-" counts, compared without ASCII case.
std::optional<ModelId> speech_model_for_language(std::string_view tag);

}  // namespace vory::stt
