#include "cards.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity/actions.h"
#include "calendar.h"
#include "meetings/links.h"
#include "net/api.h"
#include "naming.h"
#include "nudges.h"
#include "settings/permissions.h"
#include "runtime/runtime.h"
#include "runtime/runtime_status.h"
#include "store/store.h"
#include "task_activity/actions.h"
#include "text/text.h"
#include "vory/base/json_helpers.h"
#include "vory/base/log.h"
#include "text/timestamp.h"
#include <vory/base/ascii.h>

namespace vory::core {

namespace {

bool is_meeting_card_tier(std::string_view tier) {
  return tier == kTierStartingSoon || tier == kTierDetected || tier == kTierT15;
}

// A key as a JSON string. Keys are almost always printable ASCII, which JSON takes as it stands; any
// other key goes through the JSON library, which escapes it and replaces bytes that are not UTF-8.
void append_json_key(std::string& out, const std::string& key) {
  const bool plain = std::all_of(key.begin(), key.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += json_compact(nlohmann::json(key));
    return;
  }
  out += '"';
  out += key;
  out += '"';
}

void append_pair_map_json(std::string& out, const std::map<std::string, std::pair<std::uint32_t, std::uint64_t>>& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, v] : m) {
    if (!first) out += ',';
    first = false;
    append_json_key(out, key);
    fmt::format_to(std::back_inserter(out), ":[{},{}]", v.first, v.second);
  }
  out += '}';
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
  // Ordered and cut first: the key and the platform (a parse of the link) are made only for the few kept.
  std::vector<std::pair<std::int64_t, const Event*>> kept;
  for (const Event& e : events) {
    if (!e.conference_url || !calendar_event_accepted(e) || !e.start) continue;
    const std::optional<std::int64_t> start = parse_timestamp(*e.start);
    if (!start || *start + kUpcomingGraceMs < now_ms) continue;
    kept.emplace_back(*start, &e);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (kept.size() > kUpcomingMax) kept.resize(kUpcomingMax);
  std::vector<UpcomingEvent> out;
  out.reserve(kept.size());
  for (const auto& [start, e] : kept) {
    UpcomingEvent u;
    u.key = meeting_hint_key(*e);
    u.title = e->title.value_or(std::string(kNoTitle));
    u.start_ms = start;
    u.platform = e->platform ? e->platform : meeting_platform_from_url(*e->conference_url);
    out.push_back(std::move(u));
  }
  return out;
}

bool upcoming_equal(const std::vector<UpcomingEvent>& a, const std::vector<UpcomingEvent>& b) { return a == b; }

std::string card_state_json(const CardState& state) {
  std::string out =
      fmt::format(R"({{"installed_ms":{},"last_promo_ms":{},"backoff":)", state.installed_ms, state.last_promo_ms);
  append_pair_map_json(out, state.backoff);
  out += R"(,"nudge_ignores":)";
  append_pair_map_json(out, state.nudge_ignores);
  out += R"(,"fired":{)";
  bool first = true;
  for (const auto& [key, at] : state.fired) {
    if (!first) out += ',';
    first = false;
    append_json_key(out, key);
    fmt::format_to(std::back_inserter(out), ":{}", at);
  }
  out += "}}";
  return out;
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

std::optional<CardState> card_state_read(Store& store, std::int64_t now_ms) {
  std::optional<std::string> text;
  try {
    text = store_get_kv(store, kCardStateKey);
  } catch (const std::exception&) {
    log::warn_caught(kRuntimeLogTarget, "reading {}", kCardStateKey);
    return std::nullopt;
  }
  CardState state;
  if (text) {
    if (auto parsed = card_state_parse(*text)) state = std::move(*parsed);
  }
  if (state.installed_ms == 0) state.installed_ms = static_cast<std::uint64_t>(now_ms);
  return state;
}

CardState card_state_load(Store& store, std::int64_t now_ms) {
  return card_state_read(store, now_ms).value_or(CardState{static_cast<std::uint64_t>(now_ms), 0, {}, {}, {}});
}

void card_state_save(Store& store, const CardState& state) {
  store_put_kv(store, kCardStateKey, card_state_json(state));
}

// ---- the card part -------------------------------------------------------------------------------------

Cards::Cards(Setup setup, std::optional<CardState> state)
    : clock_(setup.clock), store_(std::move(setup.store)), status_(setup.status), calendar_(setup.calendar) {
  block_.stored_unread = !state;
  block_.state = state ? std::move(*state) : CardState{now_ms(), 0, {}, {}, {}};
}

namespace {

// The stored state with this run's answers over it: the run's entries win, the stored ones it never
// touched stay, and the installation time is the stored one.
void lay_over_stored(CardState& run, CardState stored) {
  for (auto& [id, entry] : run.backoff) stored.backoff[id] = entry;
  for (auto& [tier, entry] : run.nudge_ignores) stored.nudge_ignores[tier] = entry;
  for (auto& [key, at] : run.fired) stored.fired[key] = at;
  stored.last_promo_ms = std::max(stored.last_promo_ms, run.last_promo_ms);
  run = std::move(stored);
}

}  // namespace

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

void Cards::record_dismissal(std::string_view id, DismissMode mode) {
  const std::uint64_t now = now_ms();
  with_block([&](CardBlock& b) { cards_record_dismissal(b.cards, b.state, id, mode, now); });
}

std::optional<Card> Cards::claim(std::string_view id) {
  return with_block([&](CardBlock& b) -> std::optional<Card> {
    if (b.pressing.contains(id)) return std::nullopt;
    auto it = std::find_if(b.cards.begin(), b.cards.end(), [&](const Card& c) { return c.id == id; });
    if (it == b.cards.end()) return std::nullopt;
    b.pressing.emplace(id);
    return *it;
  });
}

void Cards::release(std::string_view id) {
  with_block([&](CardBlock& b) {
    if (auto it = b.pressing.find(id); it != b.pressing.end()) b.pressing.erase(it);
  });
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
  bool unread = false;
  with_block([&](CardBlock& b) {
    generation = ++b.refresh_generation;
    visible = cards_pick_visible(b.cards, b.state, busy, now);
    state_json = card_state_json(b.state);
    unread = b.stored_unread;
  });
  if (unread) {
    // Nothing is stored while the stored state still cannot be read; the next refresh tries again.
    std::optional<CardState> stored = card_state_read(*store_, static_cast<std::int64_t>(now));
    if (stored) {
      with_block([&](CardBlock& b) {
        if (b.stored_unread) lay_over_stored(b.state, std::move(*stored));
        b.stored_unread = false;
        state_json = card_state_json(b.state);
      });
      unread = false;
    }
  }
  if (!unread) {
    try {
      store_put_kv(*store_, kCardStateKey, state_json);
    } catch (const std::exception&) {
      // The state is written again by the next refresh; the cards themselves are not kept.
      log::warn_caught(kRuntimeLogTarget, "storing the card state");
    }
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

// ---- card actions ------------------------------------------------------------------------------------

namespace {

using Result = CardActionResult;

std::string unknown_action(std::string_view action) { return fmt::format("unknown action {}", action); }

// dismiss (remembered as `on_dismiss`), not_now and ignored take the card away; any other action is
// not one the card knows.
Result dismissal_answer(Cards& cards, const Card& card, std::string_view action, DismissMode on_dismiss) {
  if (action == "dismiss") {
    cards.dismiss(card.id, on_dismiss);
  } else if (action == "not_now") {
    cards.dismiss(card.id, DismissMode::not_now);
  } else if (action == "ignored") {
    cards.dismiss(card.id, DismissMode::ignored);
  } else {
    return Result::failure(unknown_action(action));
  }
  return Result::success();
}

std::string strip_trailing_questions(std::string_view text) {
  while (!text.empty() && text.back() == '?') text.remove_suffix(1);
  return std::string(text);
}

// Releases the press's claim on its card however the press ends.
class PressClaim {
 public:
  PressClaim(Cards& cards, std::string id) : cards_(cards), id_(std::move(id)) {}
  ~PressClaim() { cards_.release(id_); }
  PressClaim(const PressClaim&) = delete;
  PressClaim& operator=(const PressClaim&) = delete;

 private:
  Cards& cards_;
  std::string id_;
};

// A suggestion call: the reply, or the failure as the backend error's text (the conflict kind told apart).
struct SuggestionReply {
  std::optional<nlohmann::json> value;
  bool conflict = false;
  std::string error;
};

Task<SuggestionReply> post_suggestion(const Runtime& rt, ApiClient account, std::string path) {
  SuggestionReply reply;
  try {
    auto run =
        api_post_json(std::move(account), "POST", std::move(path), nlohmann::json::object(), rt.endpoints().chat_url);
    reply.value = co_await std::move(run);
  } catch (const ApiError& e) {
    reply.conflict = e.kind() == ApiError::Kind::Conflict;
    reply.error = e.display();
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  co_return reply;
}

Task<Result> task_route(std::shared_ptr<Runtime> rt, const Card& card, const std::string& action) {
  Cards& cards = rt->cards();
  if (action == "never" || action == "accept" || action == "undo") {
    auto run = task_suggestion_apply_action(rt, *card.suggestion_id, action);
    std::optional<std::string> failure = co_await std::move(run);
    if (failure) co_return Result::failure(std::move(*failure));
    co_return Result::success();
  }
  co_return dismissal_answer(cards, card, action,
                             card.tier == kTierNudgeDone ? DismissMode::dismiss : DismissMode::not_now);
}

Task<Result> check_route(std::shared_ptr<Runtime> rt, const Card& card, const std::string& action) {
  if (!card.id.starts_with(kCheckPrefix)) co_return Result::failure(std::string(kCardGone));
  const std::string item_id = card.id.substr(kCheckPrefix.size());
  if (action == "ignored") {
    rt->cards().dismiss(card.id, DismissMode::ignored);
    co_return Result::success();
  }
  if (action != "never" && action != "accept" && action != "not_now" && action != "dismiss")
    co_return Result::failure(unknown_action(action));
  auto run = activity_apply_action(rt, item_id, action == "dismiss" ? std::string("not_now") : action);
  ActivityAnswer answer = co_await std::move(run);
  if (std::string* failure = std::get_if<std::string>(&answer)) co_return Result::failure(std::move(*failure));
  rt->cards().dismiss(card.id, DismissMode::dismiss);
  co_return Result::success();
}

void never_ask_about(Store& store, const std::optional<std::string>& ext) {
  if (!ext || ext->empty()) return;
  std::vector<std::string> list = nudges_never_ext_pref(store);
  if (std::find(list.begin(), list.end(), *ext) != list.end()) return;
  list.push_back(*ext);
  try {
    store_put_kv(store, kNudgeNeverExtKey, nlohmann::json(list).dump());
  } catch (const std::exception& e) {
    log::warn(kNudgesLogTarget, "never list: {}", e.what());
  }
}

Task<Result> nudge_route(std::shared_ptr<Runtime> rt, const Card& card, const std::string& action) {
  Cards& cards = rt->cards();
  std::optional<ApiClient> account = rt->account().account_context();
  if (!account) co_return Result::failure(std::string(kSignInFirst));
  const std::optional<std::string> path = suggestion_path(card.nudge_id.value_or(""));

  if (action == "undo") {
    if (!path) co_return Result::failure("Couldn't undo (bad suggestion id).");
    auto run = post_suggestion(*rt, std::move(*account), *path + "/undo");
    SuggestionReply reply = co_await std::move(run);
    if (!reply.value) co_return Result::failure(fmt::format("Couldn't undo ({}).", reply.error));
    cards.dismiss(card.id, DismissMode::dismiss);
    co_return Result::success();
  }
  if (action == "accept") {
    if (!path) co_return Result::failure("Couldn't close it (bad suggestion id).");
    auto run = post_suggestion(*rt, std::move(*account), *path + "/accept");
    SuggestionReply reply = co_await std::move(run);
    if (reply.conflict) co_return Result::failure(std::string(kTaskChanged));
    if (!reply.value) co_return Result::failure(fmt::format("Couldn't close it ({}).", reply.error));
    cards.dismiss(card.id, DismissMode::dismiss);
    Card done = nudge_done_card(card, *reply.value, rt->clock().now_ms());
    std::string done_id = done.id;
    const MonoTime pushed = rt->clock().mono_now();
    cards.push(std::move(done));
    spawn_detached(rt->services().executor, cards_expire_at(rt, std::move(done_id), pushed));
    co_return Result::success();
  }
  if (action == "never") {
    never_ask_about(rt->store(), card.subject);
    nudges_record_feedback(*rt, card, action);
    cards.dismiss(card.id, DismissMode::dismiss);
    co_return Result::success();
  }
  if (action == "dismiss" && card.tier == kTierNudgeDone) {
    cards.dismiss(card.id, DismissMode::dismiss);
    co_return Result::success();
  }
  if (action == "dismiss" || action == "not_now" || action == "ignored") {
    nudges_record_feedback(*rt, card, action);
    cards.dismiss(card.id, action == "ignored" ? DismissMode::ignored : DismissMode::not_now);
    co_return Result::success();
  }
  co_return Result::failure(unknown_action(action));
}

Task<Result> general_route(std::shared_ptr<Runtime> rt, const Card& card, const std::string& action) {
  Cards& cards = rt->cards();
  if (action == "fix") {
    const std::optional<std::string_view> uri = permissions_settings_uri(card.subject.value_or("microphone"));
    co_return Result::success(uri ? std::optional<std::string>(*uri) : std::nullopt);
  }
  if (action == "join") {
    std::optional<std::string> link = card.link ? meeting_link_parse(*card.link) : std::nullopt;
    if (!link) co_return Result::failure(std::string(kCantOpenThisMeetingLink));
    cards.dismiss(card.id, DismissMode::dismiss);
    co_return Result::success(std::move(link));
  }
  if (action == "stop") {
    cards.record_dismissal(card.id, DismissMode::dismiss);
    auto run = rt->recorder().stop_recording(card.tier == kTierSilenceAsk ? StopReason::silence : StopReason::user);
    co_await std::move(run);
    cards.refresh();
    co_return Result::success();
  }
  if (action == "open") {
    std::optional<std::string> address;
    if (card.ref_id) address = fmt::format("{}/meetings/{}", rt->endpoints().web_url, form_encode(*card.ref_id));
    cards.dismiss(card.id, DismissMode::dismiss);
    co_return Result::success(std::move(address));
  }
  if (action == "record") {
    StartRequest request;
    if (card.subject) request.title = card.title;
    auto run = rt->recorder().start_recording(std::move(request));
    StartOutcome started = co_await std::move(run);
    if (!started.ok) co_return Result::failure(std::move(started.error));
    cards.dismiss(card.id, DismissMode::dismiss);
    co_return Result::success();
  }
  if (action == "resume") {
    rt->recorder().resume();
    cards.dismiss(card.id, DismissMode::dismiss);
    co_return Result::success();
  }
  if (action == "still_here") {
    const std::int64_t now = rt->clock().now_ms();
    rt->recorder().with_silence([&](SilenceBlock& s) {
      if (s.code == 3) {
        s.code = 1;
        s.last_voice_ms = now;
      } else if (s.code == 1) {
        s.last_voice_ms = now;
      }
    });
    cards.dismiss(card.id, DismissMode::dismiss);
    co_return Result::success();
  }
  co_return dismissal_answer(cards, card, action,
                             card.kind == CardKind::meeting ? DismissMode::dismiss : DismissMode::not_now);
}

Task<void> nudges_reply_task(ApiClient account, std::string chat_url, std::string path, std::string reason) {
  try {
    auto run = api_post_json(std::move(account), "POST", std::move(path), nlohmann::json{{"reason", std::move(reason)}},
                             std::move(chat_url));
    co_await std::move(run);
  } catch (const std::exception&) {
    // The answer is only a hint for the backend's choices; nothing is retried.
    log::warn_caught(kNudgesLogTarget, "sending the nudge feedback");
  }
}

}  // namespace

std::optional<std::string> suggestion_path(std::string_view suggestion_id) {
  if (suggestion_id.empty() || suggestion_id == "." || suggestion_id == "..") return std::nullopt;
  return fmt::format("{}/{}", kSuggestionsPath, percent_encode_segment(suggestion_id));
}

std::string nudges_closed_text(std::string_view title) {
  std::string_view rest = trim_unicode(title);
  while (!rest.empty() && rest.back() == '?') rest.remove_suffix(1);
  rest = trim_unicode(rest);
  if (rest.size() >= 6 && (rest.starts_with("Close ") || rest.starts_with("close ")))
    return fmt::format("{} closed.", rest.substr(6));
  return fmt::format("{}.", rest);
}

Card nudge_done_card(const Card& answered, const nlohmann::json& reply, std::int64_t now_ms) {
  Card done;
  done.id = fmt::format("{}{}", kNudgeDonePrefix, answered.nudge_id.value_or(""));
  done.kind = CardKind::nudge;
  done.tier = std::string(kTierNudgeDone);
  done.title = "Done";
  done.body = strip_trailing_questions(answered.title);
  card_set_secondary(done, "dismiss", "Close");
  card_set_primary(done, "undo", "Undo");
  std::optional<std::int64_t> until;
  if (reply.is_object()) {
    auto it = reply.find("undo_until");
    if (it != reply.end() && it->is_string()) until = parse_timestamp(it->get<std::string>());
  }
  done.undo_until_ms = until ? *until : now_ms + kUndoWindowMs;
  done.outcome = nudges_closed_text(answered.title);
  done.nudge_id = answered.nudge_id;
  done.task_id = answered.task_id;
  done.task_label = answered.task_label;
  done.file_name = answered.file_name;
  done.file_ext = answered.file_ext;
  return done;
}

void nudges_record_feedback(Runtime& runtime, const Card& card, std::string_view answer) {
  if (answer == "ignored" || !card.nudge_id) return;
  std::optional<ApiClient> account = runtime.account().account_context();
  if (!account) return;
  std::optional<std::string> path = suggestion_path(*card.nudge_id);
  if (!path) return;
  std::string reason = answer == "never" ? "never_for_type" : "not_now";
  spawn_detached(runtime.services().executor, nudges_reply_task(std::move(*account), runtime.endpoints().chat_url,
                                                                *path + "/dismiss", std::move(reason)));
}

Task<void> cards_expire_after(std::shared_ptr<Runtime> runtime, std::string id) {
  auto run = cards_expire_at(std::move(runtime), std::move(id), MonoTime{});
  co_await std::move(run);
}

Task<void> cards_expire_at(std::shared_ptr<Runtime> runtime, std::string id, MonoTime pushed) {
  // Counted from the push, not from when this task first runs.
  Clock& clock = runtime->clock();
  if (pushed == MonoTime{}) pushed = clock.mono_now();
  auto sleep = clock.async_sleep_until(pushed + kNudgeDoneLife);
  co_await std::move(sleep);
  runtime->cards().dismiss(id, DismissMode::dismiss);
}

Task<CardActionResult> cards_handle_action(std::shared_ptr<Runtime> runtime, std::string id, std::string action) {
  Cards& cards = runtime->cards();
  std::optional<Card> card = cards.claim(id);
  if (!card) co_return Result::failure(std::string(kCardGone));
  const PressClaim claim(cards, id);
  auto route = card->suggestion_id                              ? task_route
               : card->tier == kTierNudgeCheck                  ? check_route
               : card->nudge_id || card->tier == kTierNudgeDone ? nudge_route
                                                                : general_route;
  auto run = route(runtime, *card, action);
  CardActionResult result = co_await std::move(run);
  co_return result;
}

}  // namespace vory::core
