// The card list: the cards every part of the program offers, the one that is visible, the upcoming
// meetings refreshed with it, and the small rules meeting cards share.
//
// The functions here are the list's rules over plain values; the runtime's card part (Cards) holds the
// list, its dismissal memory (CardState) and the meeting detection last reported behind the card lock,
// calls them under that lock and publishes what the refresh picked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

struct Event;
class Store;
class CalendarEvents;
class Runtime;
struct RuntimeStatus;

// Priority class of a card, lower first. tour and whats_new are the promotional kinds.
enum class CardKind : std::uint8_t { meeting, system, nudge, tour, whats_new };
std::string_view card_kind_name(CardKind kind);

struct CardAction {
  std::string id;  // record, join, dismiss, not_now, never, accept, undo, open, stop, still_here, ...
  std::string label;
  bool operator==(const CardAction&) const = default;
};

struct Card {
  std::string id;
  CardKind kind = CardKind::meeting;
  std::string tier;
  std::string title;
  std::optional<std::string> body;
  std::optional<CardAction> secondary;
  std::optional<CardAction> primary;
  std::optional<std::int64_t> at_ms;
  // Written only when present.
  std::optional<std::string> app;
  std::optional<std::int64_t> started_ms;
  std::optional<std::string> task_id;
  std::optional<std::string> task_label;
  std::optional<std::string> file_name;
  std::optional<std::string> file_ext;
  std::optional<std::string> outcome;
  std::optional<std::int64_t> undo_until_ms;
  std::optional<std::uint32_t> decisions;
  std::optional<std::int64_t> deadline_ms;
  // Never written to JSON.
  std::optional<std::int64_t> suggestion_id;  // routes presses to the task suggestions
  std::optional<std::string> link;            // meeting link of a meeting card
  std::optional<std::string> ref_id;          // backend meeting id, or calendar event id
  std::optional<std::string> subject;         // meeting key, file extension or privacy pane
  std::optional<std::string> nudge_id;        // backend suggestion id
  std::uint64_t pushed_ms = 0;                // set when inserted
  bool operator==(const Card&) const = default;
};

// One entry of the upcoming meetings.
struct UpcomingEvent {
  std::string key;
  std::string title;
  std::int64_t start_ms = 0;
  std::optional<std::string> platform;
  bool operator==(const UpcomingEvent&) const = default;
};

// The meeting that detection last reported, as the card rules compare it.
struct DetectionHint {
  std::string key;  // a detected card's id is "detected::" + key
  std::string title;
  std::optional<std::string> event_key;
  std::optional<std::string> link;
  std::optional<std::string> platform;
  std::int64_t detected_at_ms = 0;
  bool operator==(const DetectionHint&) const = default;
};

// What the list remembers across runs, stored under kv `cards`.
struct CardState {
  std::uint64_t installed_ms = 0;
  std::uint64_t last_promo_ms = 0;
  std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> backoff;
  std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> nudge_ignores;
  std::map<std::string, std::uint64_t> fired;
  bool operator==(const CardState&) const = default;
};
inline constexpr std::string_view kCardStateKey = "cards";
// The five fields as an object (unknown keys ignored) or as an array in order; nothing for anything else.
std::optional<CardState> card_state_parse(std::string_view text);
// The stored state, else the default (absent or not valid); an installed_ms of 0 becomes now_ms. Nothing
// when the read itself failed: the stored value may be fine and must not be written over.
std::optional<CardState> card_state_read(Store& store, std::int64_t now_ms);
// card_state_read, with the default also for a failed read.
CardState card_state_load(Store& store, std::int64_t now_ms);
// Stores the state under kCardStateKey; the store's error is thrown.
void card_state_save(Store& store, const CardState& state);

// The card block the runtime keeps under the card lock.
struct CardBlock {
  std::vector<Card> cards;                    // insertion order
  std::optional<DetectionHint> detected_ref;  // the meeting detection last reported
  CardState state;
  // Taken by every refresh; the status keeps only a refresh newer than the one it shows.
  std::uint64_t refresh_generation = 0;
  // Cards whose button press is being carried out; a second press meanwhile finds no card.
  std::set<std::string, std::less<>> pressing;
  // The stored state could not be read at the opening: refreshes read it again and store nothing until
  // it reads, then lay this run's changes over it.
  bool stored_unread = false;
};

inline constexpr std::string_view kSilenceAskId = "silence-ask";
inline constexpr std::string_view kDetectedPrefix = "detected::";
inline constexpr std::string_view kMeetingCardPrefix = "meeting::";
inline constexpr std::string_view kTierDetected = "detected";
inline constexpr std::string_view kTierT15 = "t-15";
inline constexpr std::string_view kTierStartingSoon = "starting-soon";

// How an answer is remembered.
enum class DismissMode : std::uint8_t { dismiss = 0, not_now = 1, ignored = 2 };

inline constexpr std::uint64_t kForever = UINT64_MAX;
inline constexpr std::uint64_t kNotNowFirstMs = 259'200'000;     // 3 days
inline constexpr std::uint64_t kNotNowSecondMs = 1'209'600'000;  // 14 days
inline constexpr std::uint64_t kIgnoredBlockMs = 604'800'000;    // 7 days
inline constexpr std::uint32_t kIgnoresBeforeBlock = 3;
inline constexpr std::uint64_t kPromoSpacingMs = 86'400'000;
inline constexpr std::int64_t kUpcomingGraceMs = 900'000;  // an upcoming meeting may have begun this long ago
inline constexpr std::size_t kUpcomingMax = 5;

// Appends the card stamped with now, unless its id is present, blocked by not-now answers, or (a nudge)
// its tier is blocked by ignored nudges. The caller holds the card lock.
bool cards_insert_dedup(std::vector<Card>& cards, const CardState& state, Card card, std::uint64_t now_ms);
// Takes the first card with the id out and remembers the answer; none when there is no such card.
std::optional<Card> cards_record_dismissal(std::vector<Card>& cards, CardState& state, std::string_view id,
                                           DismissMode mode, std::uint64_t now_ms);

void card_set_primary(Card& card, std::string action_id, std::string label);
void card_set_secondary(Card& card, std::string action_id, std::string label);
// primary record "Start recording"; secondary join "Join now" unless the card is "detected" or has no
// link.
void card_add_meeting_actions(Card& card);
// At a recording start: drops every detected card and the upcoming cards of the detected meeting.
void cards_retain_other_meetings(std::vector<Card>& cards, const std::optional<DetectionHint>& detected_ref);
bool cards_same_detected_meeting(const DetectionHint& hint, const Card& card);
// "30 min", "1 h", "1 h 30 min", else "Starting soon".
std::string calendar_event_duration_text(const Event& event);

// The visible card of the list: the best candidate by kind, silence-ask first, then the oldest. A
// promotional card that newly goes on show gets now as its pushed_ms and as the state's last_promo_ms.
// `busy`: a recording runs or a confirmed meeting is detected.
std::optional<Card> cards_pick_visible(std::vector<Card>& cards, CardState& state, bool busy, std::uint64_t now_ms);
// At most five meetings with a link, not all-day or declined, begun at most 15 minutes ago, by start.
std::vector<UpcomingEvent> cards_upcoming(const std::vector<Event>& events, std::int64_t now_ms);
// Whether two upcoming lists show the same.
bool upcoming_equal(const std::vector<UpcomingEvent>& a, const std::vector<UpcomingEvent>& b);

// The stored form under kv `cards`: {"installed_ms":…,"last_promo_ms":…,"backoff":{id:[n,until]},
// "nudge_ignores":{tier:[n,until]},"fired":{key:ms}}, without blanks.
std::string card_state_json(const CardState& state);

// ---- the card part -------------------------------------------------------------------------------------

// The runtime's card part: the card block behind the card lock, the refresh that picks the visible card
// and the publication of it in the status. Each change takes the lock for itself only and refreshes after
// releasing it.
class Cards {
 public:
  struct Setup {
    Clock& clock;
    std::shared_ptr<Store> store;
    WatchSender<RuntimeStatus>& status;
    // The upcoming meetings are refreshed from it.
    const CalendarEvents& calendar;
  };
  // No state: the stored one could not be read (see CardBlock::stored_unread).
  Cards(Setup setup, std::optional<CardState> state);
  Cards(const Cards&) = delete;
  Cards& operator=(const Cards&) = delete;

  CardState state() const;
  // Runs f(CardBlock&) under the card lock. f must not take another lock or wait.
  template <typename F>
  auto with_block(F&& f) {
    MutexLock lock(mutex_);
    return std::forward<F>(f)(block_);
  }

  // Inserts the card (cards_insert_dedup with now) and always refreshes; answers whether it went in.
  bool push(Card card);
  // Removes the first card with the id; refreshes only when one was removed.
  void remove(std::string_view id);
  // Takes the card out remembering the answer; always refreshes.
  void dismiss(std::string_view id, DismissMode mode);
  // Picks the visible card, stores the card state under kv `cards` and publishes the card and the
  // upcoming meetings; the watchers are woken only when either changed.
  void refresh();
  // Takes the dismissal of the card without refreshing (the caller refreshes after its own work).
  void record_dismissal(std::string_view id, DismissMode mode);

  // A copy of the card for a button press, marking it as being pressed; none when no card has the id
  // or another press of it is under way. Every claim is released once.
  std::optional<Card> claim(std::string_view id);
  void release(std::string_view id);

 private:
  // Stores the card and the upcoming list when `generation` is newer than the one shown and either
  // changed; wakes the watchers only then.
  bool publish(std::uint64_t generation, std::optional<Card> card, std::vector<UpcomingEvent> upcoming);
  std::uint64_t now_ms() const;

  Clock& clock_;
  const std::shared_ptr<Store> store_;
  WatchSender<RuntimeStatus>& status_;
  const CalendarEvents& calendar_;
  mutable Mutex mutex_;
  CardBlock block_ VORY_GUARDED_BY(mutex_);
  // The refresh generation whose card and upcoming list the status shows; read and written only inside
  // status writes, so under the status watch's lock. A comment, not an annotation: that lock belongs to
  // the watch and is held inside send_modify's closure, where the analysis does not follow it.
  std::uint64_t shown_generation_ = 0;
};

// ---- card actions ------------------------------------------------------------------------------------

inline constexpr std::string_view kCardGone = "That card is gone.";
inline constexpr std::string_view kSignInFirst = "Sign in first.";
inline constexpr std::string_view kTaskChanged = "That task changed in the meantime.";
inline constexpr std::string_view kCantOpenThisMeetingLink = "Can't open this meeting link";
inline constexpr std::string_view kNotesReadyPrefix = "notes-ready::";
inline constexpr std::string_view kRecordingFinishedPrefix = "recording-finished::";
inline constexpr std::string_view kNudgePrefix = "nudge::";
inline constexpr std::string_view kNudgeDonePrefix = "nudge-done::";
inline constexpr std::string_view kCheckPrefix = "nudge::check::";
inline constexpr std::string_view kTierNudgeDone = "nudge-done";
inline constexpr std::string_view kTierNudgeCheck = "nudge:check";
inline constexpr std::string_view kTierSilenceAsk = "silence-ask";
inline constexpr std::string_view kSuggestionsPath = "/api/v1/chat/desktop/suggestions";
// The done card of an accepted nudge leaves the list this long after it went up.
inline constexpr std::chrono::seconds kNudgeDoneLife{30};
inline constexpr std::int64_t kUndoWindowMs = 30'000;

// The answer of a press: success with an optional address for the caller to open, or a sentence.
struct CardActionResult {
  bool ok = false;
  std::optional<std::string> open;
  std::string error;
  static CardActionResult success(std::optional<std::string> open = std::nullopt) {
    return CardActionResult{true, std::move(open), {}};
  }
  static CardActionResult failure(std::string error) { return CardActionResult{false, std::nullopt, std::move(error)}; }
};

// Carries out a button press on the card `id` (any texts, compared byte for byte) and answers it. A press
// on a card that another press is still carrying out answers "That card is gone.", so two presses at
// once end in one dismissal and at most one backend call.
Task<CardActionResult> cards_handle_action(std::shared_ptr<Runtime> runtime, std::string id, std::string action);

// The backend path of a suggestion: the suggestions path and the id as one percent-encoded segment; none
// for an empty id, "." or "..", which would name another route.
std::optional<std::string> suggestion_path(std::string_view suggestion_id);

// Tells the backend in the background how a nudge was answered: "never" as "never_for_type", "ignored"
// not at all, anything else as "not_now". Nothing when signed out or the card has no usable nudge id.
void nudges_record_feedback(Runtime& runtime, const Card& card, std::string_view answer);

// "Close the report?" gives "the report closed."; any other title loses its trailing "?" and gains ".".
std::string nudges_closed_text(std::string_view title);

// The card shown after the nudge `answered` was accepted; `reply` is the backend's answer, whose
// `undo_until` (when it is a readable time) ends the undo window, else now + 30 s.
Card nudge_done_card(const Card& answered, const nlohmann::json& reply, std::int64_t now_ms);

// Sleeps 30 s on the runtime's clock, then dismisses the card `id`.
Task<void> cards_expire_after(std::shared_ptr<Runtime> runtime, std::string id);
// The same, 30 s after the monotonic instant `pushed` (now when it is the epoch).
Task<void> cards_expire_at(std::shared_ptr<Runtime> runtime, std::string id, MonoTime pushed);

}  // namespace vory::core
