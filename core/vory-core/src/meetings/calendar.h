// The user's coming calendar events as the backend's calendar reply gives them, the key by which an
// event is found again, and the attendee reader.
//
// The runtime keeps the list (`calendar_events`) behind its own short lock; readers copy it whole and
// work on the copy, and no holder of that lock takes another one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/api.h"

#include "cards.h"
#include "vory/base/runtime.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

inline constexpr std::string_view kCalendarLogTarget = "vory_core::calendar";

// One calendar event. Texts are kept exactly as sent.
struct Event {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> start;  // RFC 3339, or "%Y-%m-%dT%H:%M:%S%.f" read as UTC
  std::optional<std::string> end;
  std::optional<std::string> conference_url;
  std::optional<std::string> platform;
  std::optional<std::string> conference_platform;
  bool all_day = false;
  std::optional<std::string> status;  // exactly "declined" excludes the event wherever events are filtered
  bool declined = false;
  std::vector<nlohmann::ordered_json> attendees;  // as sent; read with calendar_attendees_from_json
  bool operator==(const Event&) const = default;
};

struct Attendee {
  std::optional<std::string> name;
  std::optional<std::string> email;  // at least one of the two is present
  bool operator==(const Attendee&) const = default;
};

// One element of the reply's `events` array, with the first key the element's object gave twice (the
// parsed value keeps only one of them, so the reader has to be told).
struct RawEvent {
  nlohmann::ordered_json value;
  std::optional<std::string> repeated_key;
};

// The readable elements as events, in order; each unreadable one is dropped with one warning
// "calendar: dropped one event: …".
std::vector<Event> calendar_events_from_json(const std::vector<RawEvent>& elements);
// One element, or the reading error's text.
std::optional<Event> calendar_event_from_json(const RawEvent& element, std::string& error);

// The calendar reply read: the events (from `data` when that is an object, else from the top level),
// `connected` when the reply gives a boolean and `providers` as sent (members in the order written).
struct CalendarReply {
  std::vector<Event> events;
  std::optional<bool> connected;
  std::vector<nlohmann::ordered_json> providers;
};
// Throws vory::Error with the parser's message for a body that is not one JSON value (white space
// around it allowed).
CalendarReply calendar_reply_parse(std::string_view body);

// The event's id when present and not empty, else start + "|" + title (a missing part is empty).
std::string meeting_hint_key(const Event& event);

// Attendee pairs of an event's `attendees` values: `name` (else `displayName`) and `email`, each a text
// that is not blank, trimmed; values with neither, or that are not objects, are skipped.
std::vector<Attendee> calendar_attendees_from_json(const std::vector<nlohmann::ordered_json>& values);

// The first event whose key is `key`.
std::optional<Event> calendar_find(const std::vector<Event>& events, const std::string& key);

// Whether the event may stand for a meeting: not all-day, not declined (flag or exact status text).
bool calendar_event_accepted(const Event& event);

// ---- upcoming-meeting cards ----------------------------------------------------------------------------

inline constexpr std::string_view kCalendarRoute = "/api/v1/calendar/upcoming?window_hours=168&limit=50";
inline constexpr std::int64_t kT15LeadMs = 900'000;
inline constexpr std::int64_t kStartingSoonLeadMs = 60'000;
inline constexpr std::int64_t kStartingSoonAfterMs = 120'000;
inline constexpr std::uint64_t kFiredKeepMs = 86'400'000;

// The platform name of an upcoming card: the link's platform, else the backend's platform words.
std::optional<std::string> calendar_platform_name(const Event& event);
// The backend's platform text as a display name ("google_meet" → "Google Meet", "skype_for_business" →
// "Skype for business"); none for "", "none", "other", "unknown".
std::optional<std::string> calendar_platform_words(std::string_view platform);

// One card pass over a copy of the events: retires meeting cards whose meeting is over or gone, offers
// the "t-15" and "starting-soon" reminders once each (recorded in `fired`), gives a detected card the
// calendar's title and start, and prunes reminders older than a day. The caller holds the card lock.
void calendar_card_pass(std::vector<Card>& cards, CardState& state, const std::optional<DetectionHint>& detected_ref,
                        const std::vector<Event>& events, std::int64_t now_ms);

// The events of the last successful fetch, behind their own lock; each call takes it for a copy or one
// change only.
class Runtime;

class CalendarEvents {
 public:
  std::vector<Event> get() const;
  void set(std::vector<Event> events);
  std::size_t size() const;

 private:
  mutable Mutex mutex_;
  std::vector<Event> events_ VORY_GUARDED_BY(mutex_);
};

// ---- the poll ---------------------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kCalendarPassEvery{30};
inline constexpr std::chrono::seconds kCalendarFetchEvery{300};
// A failed fetch is dated this much earlier, so the next one falls due about a minute later.
inline constexpr std::chrono::seconds kCalendarFailureBackdate{240};

// One fetch of the backend calendar for the signed-in account: replaces the events and the `calendar`
// status on success; throws ApiError otherwise (a body that is not JSON is a network failure).
Task<void> calendar_fetch(Runtime& runtime, ApiClient account);
// One card pass over the events the runtime holds, then a refresh.
void calendar_pass(Runtime& runtime);
// The task: fetches when due (every 300 s, a minute after a failure, skipped while signed out) and
// makes a card pass every 30 s. Never returns.
Task<void> calendar_poll(std::shared_ptr<Runtime> runtime);

}  // namespace vory::core
