#include "cards.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calendar.h"
#include "meetings/links.h"
#include "net/api.h"
#include "naming.h"
#include "runtime.h"
#include "timestamp.h"

namespace vory::core {

namespace {

bool is_meeting_card_tier(std::string_view tier) {
  return tier == kTierStartingSoon || tier == kTierDetected || tier == kTierT15;
}

std::string pair_map_json(const std::map<std::string, std::pair<std::uint32_t, std::uint64_t>>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, v] : m) {
    if (!first) out += ',';
    first = false;
    out += json_compact(nlohmann::json(key));
    out += fmt::format(":[{},{}]", v.first, v.second);
  }
  return out + "}";
}

}  // namespace

std::string_view card_kind_name(CardKind kind) {
  switch (kind) {
    case CardKind::meeting:
      return "meeting";
    case CardKind::system:
      return "system";
    case CardKind::nudge:
      return "nudge";
    case CardKind::tour:
      return "tour";
    case CardKind::whats_new:
      return "whats_new";
  }
  return "system";
}

bool cards_insert_dedup(std::vector<Card>& cards, const CardState& state, Card card, std::uint64_t now_ms) {
  for (const Card& c : cards) {
    if (c.id == card.id) return false;
  }
  if (auto it = state.backoff.find(card.id); it != state.backoff.end() && it->second.second > now_ms) return false;
  if (card.kind == CardKind::nudge) {
    if (auto it = state.nudge_ignores.find(card.tier); it != state.nudge_ignores.end() && it->second.second > now_ms)
      return false;
  }
  card.pushed_ms = now_ms;
  cards.push_back(std::move(card));
  return true;
}

std::optional<Card> cards_record_dismissal(std::vector<Card>& cards, CardState& state, std::string_view id,
                                           DismissMode mode, std::uint64_t now_ms) {
  auto it = std::find_if(cards.begin(), cards.end(), [&](const Card& c) { return c.id == id; });
  if (it == cards.end()) return std::nullopt;
  Card card = std::move(*it);
  cards.erase(it);
  switch (mode) {
    case DismissMode::dismiss:
      if (card.kind == CardKind::nudge) state.nudge_ignores.erase(card.tier);
      break;
    case DismissMode::not_now: {
      auto& entry = state.backoff[card.id];
      entry.first += 1;
      if (entry.first == 1) {
        entry.second = now_ms + kNotNowFirstMs;
      } else if (entry.first == 2) {
        entry.second = now_ms + kNotNowSecondMs;
      } else {
        entry.second = kForever;
      }
      break;
    }
    case DismissMode::ignored:
      if (card.kind == CardKind::nudge) {
        auto& entry = state.nudge_ignores[card.tier];
        entry.first += 1;
        if (entry.first >= kIgnoresBeforeBlock) {
          entry.first = 0;
          entry.second = now_ms + kIgnoredBlockMs;
        }
      }
      break;
  }
  return card;
}

void card_set_primary(Card& card, std::string action_id, std::string label) {
  card.primary = CardAction{std::move(action_id), std::move(label)};
}

void card_set_secondary(Card& card, std::string action_id, std::string label) {
  card.secondary = CardAction{std::move(action_id), std::move(label)};
}

void card_add_meeting_actions(Card& card) {
  card_set_primary(card, "record", "Start recording");
  if (card.tier == kTierDetected || !card.link) {
    card.secondary.reset();
  } else {
    card_set_secondary(card, "join", "Join now");
  }
}

void cards_retain_other_meetings(std::vector<Card>& cards, const std::optional<DetectionHint>& ref) {
  std::erase_if(cards, [&](const Card& c) {
    if (c.kind != CardKind::meeting) return false;
    if (c.tier == kTierDetected) return true;
    if ((c.tier != kTierT15 && c.tier != kTierStartingSoon) || !ref) return false;
    if (ref->event_key && c.subject && *ref->event_key == *c.subject) return true;
    return meeting_links_equal(ref->link, c.link);
  });
}

bool cards_same_detected_meeting(const DetectionHint& hint, const Card& card) {
  if (card.kind != CardKind::meeting || !is_meeting_card_tier(card.tier)) return false;
  if (card.id == std::string(kDetectedPrefix) + hint.key) return true;
  if (hint.event_key && card.subject && *hint.event_key == *card.subject) return true;
  return meeting_links_equal(hint.link, card.link);
}

std::string calendar_event_duration_text(const Event& event) {
  const std::optional<std::int64_t> start = event.start ? parse_timestamp(*event.start) : std::nullopt;
  const std::optional<std::int64_t> end = event.end ? parse_timestamp(*event.end) : std::nullopt;
  if (!start || !end || *start >= *end) return "Starting soon";
  const std::int64_t d = *end - *start;
  const std::int64_t m = d / 60'000;
  if (d < 3'600'000) return fmt::format("{} min", m);
  const std::int64_t h = d / 3'600'000;
  const std::int64_t r = m % 60;
  if (r == 0) return fmt::format("{} h", h);
  return fmt::format("{} h {} min", h, r);
}

std::optional<Card> cards_pick_visible(std::vector<Card>& cards, CardState& state, bool busy, std::uint64_t now_ms) {
  // Saturating: a stored time near the top of the range must not wrap round into "long ago".
  auto plus_day = [](std::uint64_t t) { return t > kForever - kPromoSpacingMs ? kForever : t + kPromoSpacingMs; };
  const bool promo_allowed = now_ms >= plus_day(state.installed_ms) && now_ms >= plus_day(state.last_promo_ms);
  Card* best = nullptr;
  auto better = [](const Card& a, const Card& b) {  // a beats b
    if (a.kind != b.kind) return a.kind < b.kind;
    const bool sa = a.tier == kSilenceAskId;
    const bool sb = b.tier == kSilenceAskId;
    if (sa != sb) return sa;
    return a.pushed_ms < b.pushed_ms;
  };
  for (Card& c : cards) {
    bool candidate = false;
    if (busy) {
      candidate = c.kind == CardKind::meeting;
    } else if (promo_allowed) {
      candidate = true;
    } else {
      candidate = c.kind == CardKind::meeting || c.kind == CardKind::system || c.kind == CardKind::nudge ||
                  c.pushed_ms == state.last_promo_ms;
    }
    if (candidate && (!best || better(c, *best))) best = &c;
  }
  if (!best) return std::nullopt;
  if ((best->kind == CardKind::tour || best->kind == CardKind::whats_new) && best->pushed_ms != state.last_promo_ms) {
    state.last_promo_ms = now_ms;
    best->pushed_ms = now_ms;
  }
  return *best;
}

std::vector<UpcomingEvent> cards_upcoming(const std::vector<Event>& events, std::int64_t now_ms) {
  std::vector<UpcomingEvent> out;
  for (const Event& e : events) {
    if (!e.conference_url || !calendar_event_accepted(e) || !e.start) continue;
    const std::optional<std::int64_t> start = parse_timestamp(*e.start);
    if (!start || *start + kUpcomingGraceMs < now_ms) continue;
    UpcomingEvent u;
    u.key = meeting_hint_key(e);
    u.title = e.title.value_or(std::string(kNoTitle));
    u.start_ms = *start;
    u.platform = e.platform ? e.platform : meeting_platform_from_url(*e.conference_url);
    out.push_back(std::move(u));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const UpcomingEvent& a, const UpcomingEvent& b) { return a.start_ms < b.start_ms; });
  if (out.size() > kUpcomingMax) out.resize(kUpcomingMax);
  return out;
}

bool upcoming_equal(const std::vector<UpcomingEvent>& a, const std::vector<UpcomingEvent>& b) { return a == b; }

std::string card_state_json(const CardState& state) {
  std::string out =
      fmt::format(R"({{"installed_ms":{},"last_promo_ms":{},"backoff":)", state.installed_ms, state.last_promo_ms);
  out += pair_map_json(state.backoff);
  out += R"(,"nudge_ignores":)";
  out += pair_map_json(state.nudge_ignores);
  out += R"(,"fired":{)";
  bool first = true;
  for (const auto& [key, at] : state.fired) {
    if (!first) out += ',';
    first = false;
    out += json_compact(nlohmann::json(key));
    out += fmt::format(":{}", at);
  }
  return out + "}}";
}

}  // namespace vory::core
