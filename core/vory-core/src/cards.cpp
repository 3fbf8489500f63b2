#include "cards.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calendar.h"
#include "meetings/links.h"
#include "net/api.h"
#include "naming.h"
#include "runtime_status.h"
#include "store.h"
#include "vory/base/json_helpers.h"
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

CardState card_state_load(Store& store, std::int64_t now_ms) {
  CardState state;
  if (auto text = store_get_kv(store, kCardStateKey)) {
    if (auto parsed = card_state_parse(*text)) state = std::move(*parsed);
  }
  if (state.installed_ms == 0) state.installed_ms = static_cast<std::uint64_t>(now_ms);
  return state;
}

void card_state_save(Store& store, const CardState& state) {
  store_put_kv(store, kCardStateKey, card_state_json(state));
}

// ---- the card part -------------------------------------------------------------------------------------

Cards::Cards(Setup setup, CardState state)
    : clock_(setup.clock), store_(std::move(setup.store)), status_(setup.status), calendar_(setup.calendar) {
  block_.state = std::move(state);
}

CardState Cards::state() const {
  MutexLock lock(mutex_);
  return block_.state;
}

std::uint64_t Cards::now_ms() const {
  const std::int64_t now = clock_.now_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

bool Cards::push(Card card) {
  const std::uint64_t now = now_ms();
  const bool inserted =
      with_block([&](CardBlock& b) { return cards_insert_dedup(b.cards, b.state, std::move(card), now); });
  refresh();
  return inserted;
}

void Cards::remove(std::string_view id) {
  const bool removed = with_block([&](CardBlock& b) {
    auto it = std::find_if(b.cards.begin(), b.cards.end(), [&](const Card& c) { return c.id == id; });
    if (it == b.cards.end()) return false;
    b.cards.erase(it);
    return true;
  });
  if (removed) refresh();
}

void Cards::dismiss(std::string_view id, DismissMode mode) {
  const std::uint64_t now = now_ms();
  with_block([&](CardBlock& b) { cards_record_dismissal(b.cards, b.state, id, mode, now); });
  refresh();
}

void Cards::refresh() {
  const std::uint64_t now = now_ms();
  bool busy = false;
  {
    const RuntimeStatus s = status_.borrow();
    busy = s.recording.state != "idle" || (s.detected && s.detected->confirmed);
  }
  std::optional<Card> visible;
  std::string state_json;
  std::uint64_t generation = 0;
  with_block([&](CardBlock& b) {
    generation = ++b.refresh_generation;
    visible = cards_pick_visible(b.cards, b.state, busy, now);
    state_json = card_state_json(b.state);
  });
  try {
    store_put_kv(*store_, kCardStateKey, state_json);
  } catch (const std::exception&) {
    // The state is written again by the next refresh; the cards themselves are not kept.
  }
  std::vector<UpcomingEvent> upcoming = cards_upcoming(calendar_.get(), static_cast<std::int64_t>(now));
  publish(generation, std::move(visible), std::move(upcoming));
}

bool Cards::publish(std::uint64_t generation, std::optional<Card> card, std::vector<UpcomingEvent> upcoming) {
  return status_.send_if_modified([&](RuntimeStatus& s) {
    // A refresh that computed from older state than the one shown must not replace it.
    if (generation <= shown_generation_) return false;
    shown_generation_ = generation;
    if (s.card == card && upcoming_equal(s.upcoming, upcoming)) return false;
    s.card = std::move(card);
    s.upcoming = std::move(upcoming);
    return true;
  });
}

}  // namespace vory::core
