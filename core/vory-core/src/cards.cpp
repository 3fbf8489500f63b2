#include "cards.h"

#include <array>

#include <nlohmann/json.hpp>

#include "vory/base/error.h"
#include "vory/base/json_helpers.h"

namespace vory::core {

namespace {

std::optional<std::uint64_t> read_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint32_t> read_u32(const nlohmann::json& v) {
  auto n = read_u64(v);
  if (!n || *n > 0xFFFF'FFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

bool read_pair_map(const nlohmann::json& v, std::map<std::string, std::pair<std::uint32_t, std::uint64_t>>& out) {
  if (!v.is_object()) return false;
  for (const auto& [key, pair] : v.items()) {
    if (!pair.is_array() || pair.size() != 2) return false;
    auto count = read_u32(pair[0]);
    auto at = read_u64(pair[1]);
    if (!count || !at) return false;
    out[key] = {*count, *at};
  }
  return true;
}

bool read_time_map(const nlohmann::json& v, std::map<std::string, std::uint64_t>& out) {
  if (!v.is_object()) return false;
  for (const auto& [key, at] : v.items()) {
    auto n = read_u64(at);
    if (!n) return false;
    out[key] = *n;
  }
  return true;
}

bool read_card_fields(const nlohmann::json& installed, const nlohmann::json& promo, const nlohmann::json& backoff,
                      const nlohmann::json& ignores, const nlohmann::json& fired, CardState& out) {
  auto i = read_u64(installed);
  auto p = read_u64(promo);
  if (!i || !p) return false;
  out.installed_ms = *i;
  out.last_promo_ms = *p;
  return read_pair_map(backoff, out.backoff) && read_pair_map(ignores, out.nudge_ignores) &&
         read_time_map(fired, out.fired);
}

nlohmann::json pair_map_json(const std::map<std::string, std::pair<std::uint32_t, std::uint64_t>>& map) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, pair] : map) out[key] = nlohmann::json::array({pair.first, pair.second});
  return out;
}

}  // namespace

std::optional<CardState> card_state_parse(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = json::parse_strict(text);
  } catch (const Error&) {
    return std::nullopt;
  }
  CardState state;
  if (doc.is_object()) {
    static constexpr std::array<const char*, 5> kFields = {"installed_ms", "last_promo_ms", "backoff", "nudge_ignores",
                                                           "fired"};
    for (const char* f : kFields) {
      if (!doc.contains(f)) return std::nullopt;
    }
    if (!read_card_fields(doc["installed_ms"], doc["last_promo_ms"], doc["backoff"], doc["nudge_ignores"], doc["fired"],
                          state))
      return std::nullopt;
    return state;
  }
  if (doc.is_array() && doc.size() == 5) {
    if (!read_card_fields(doc[0], doc[1], doc[2], doc[3], doc[4], state)) return std::nullopt;
    return state;
  }
  return std::nullopt;
}

std::string card_state_text(const CardState& state) {
  nlohmann::json doc = nlohmann::json::object();
  doc["installed_ms"] = state.installed_ms;
  doc["last_promo_ms"] = state.last_promo_ms;
  doc["backoff"] = pair_map_json(state.backoff);
  doc["nudge_ignores"] = pair_map_json(state.nudge_ignores);
  nlohmann::json fired = nlohmann::json::object();
  for (const auto& [key, at] : state.fired) fired[key] = at;
  doc["fired"] = std::move(fired);
  return json::dump_compact(doc);
}

CardState card_state_load(Store& store, std::int64_t now_ms) {
  CardState state;
  if (auto text = store_get_kv(store, kCardStateKey)) {
    if (auto parsed = card_state_parse(*text)) state = std::move(*parsed);
  }
  if (state.installed_ms == 0) state.installed_ms = static_cast<std::uint64_t>(now_ms);
  return state;
}

void card_state_save(Store& store, const CardState& state) {
  store_put_kv(store, kCardStateKey, card_state_text(state));
}

}  // namespace vory::core
