// The screen-day views the front end asks for: a day, a month of day rows, the trail of a stretch, the
// day's narrative as blocks and markdown, and the items seen over recent days. Each reads the day files
// afresh, writes nothing, and answers a JSON value; a date argument of the wrong length throws
// vory::Error with the answer text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "screenday/screenday.h"

namespace vory::core {

using ViewJson = nlohmann::ordered_json;

ViewJson screenlog_day_view(const std::filesystem::path& data_dir, std::string_view date);
ViewJson screenlog_month_view(const std::filesystem::path& data_dir, std::string_view from, std::string_view to);
ViewJson screenlog_trail_view(const std::filesystem::path& data_dir, std::string_view date, std::int64_t from_ms,
                              std::int64_t to_ms);
ViewJson screenlog_narrative_view(const std::filesystem::path& data_dir, std::string_view date);
// `enabled` is the user's screen-activity switch; `now_ms` the current time.
ViewJson screenlog_items_view(const std::filesystem::path& data_dir, bool enabled, std::optional<std::uint32_t> days,
                              std::int64_t now_ms);

// The day's pieces that are computed by the day view itself.
ViewJson screenday_day_json(const std::vector<Entry>& entries, const std::vector<Block>& blocks);
std::vector<std::string> screenday_owner_names(const std::vector<Entry>& entries, const std::vector<Block>& blocks);
std::string format_span_short(std::int64_t ms);
std::string format_span_min(std::int64_t ms);
std::string narrative_markdown(std::string_view date, const std::vector<Block>& blocks);
std::vector<TrailStep> screenday_trail_steps(const std::vector<Entry>& entries, std::int64_t from_ms,
                                             std::int64_t to_ms);

}  // namespace vory::core
