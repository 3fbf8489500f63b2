#include "calendar.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "meetings/links.h"
#include "vory/base/json_helpers.h"
#include "runtime/runtime.h"
#include "naming.h"
#include "text/text.h"
#include "text/timestamp.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {

namespace {

// Ordered: the providers are passed on as the backend wrote them.
using Json = nlohmann::ordered_json;

// Where a value sits in the document: object keys, and array indices written as "#<index>".
using Path = std::vector<std::string>;

// Builds the document as nlohmann's own DOM parser does and notes, for every object that gives a key
// twice, its path and the first repeated key: the DOM alone cannot tell, since it keeps one value.
class RepeatedKeySax final : public nlohmann::json_sax<Json> {
 public:
  explicit RepeatedKeySax(Json& root) : dom_(root, false) {}

  std::map<Path, std::string> repeated;
  std::string error;

  bool null() override { return enter_scalar() && dom_.null(); }
  bool boolean(bool v) override { return enter_scalar() && dom_.boolean(v); }
  bool number_integer(number_integer_t v) override { return enter_scalar() && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return enter_scalar() && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return enter_scalar() && dom_.number_float(v, s); }
  bool string(string_t& v) override { return enter_scalar() && dom_.string(v); }
  bool binary(binary_t& v) override { return enter_scalar() && dom_.binary(v); }

  bool start_object(std::size_t n) override {
    if (json::too_deep(static_cast<int>(frames_.size()))) throw Error(json::too_deep_text());
    push(true);
    return dom_.start_object(n);
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second && !repeated.contains(path())) repeated.emplace(path(), k);
    f.key = k;
    return dom_.key(k);
  }
  bool end_object() override {
    frames_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) override {
    if (json::too_deep(static_cast<int>(frames_.size()))) throw Error(json::too_deep_text());
    push(false);
    return dom_.start_array(n);
  }
  bool end_array() override {
    frames_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return dom_.parse_error(pos, token, ex);
  }

 private:
  struct Frame {
    bool object = false;
    std::string component;  // this container's place in its parent
    std::set<std::string> keys;
    std::string key;
    std::size_t next_index = 0;
  };

  std::string next_component() {
    if (frames_.empty()) return {};
    Frame& parent = frames_.back();
    if (parent.object) return parent.key;
    return fmt::format("#{}", parent.next_index++);
  }
  bool enter_scalar() {
    next_component();
    return true;
  }
  void push(bool object) {
    Frame f;
    f.object = object;
    f.component = next_component();
    frames_.push_back(std::move(f));
  }
  Path path() const {
    Path p;
    for (std::size_t i = 1; i < frames_.size(); ++i) p.push_back(frames_[i].component);
    return p;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<Frame> frames_;
};

// A text field: string or null (null and absent both give none).
bool read_text(const Json& obj, const char* key, std::optional<std::string>& out, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = fmt::format("field `{}`: expected a string or null, got {}", key, it->type_name());
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool read_flag(const Json& obj, const char* key, bool& out, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_boolean()) {
    error = fmt::format("field `{}`: expected a boolean, got {}", key, it->type_name());
    return false;
  }
  out = it->get<bool>();
  return true;
}

std::optional<std::string> non_blank_trimmed(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = trim_unicode(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<Event> calendar_event_from_json(const RawEvent& element, std::string& error) {
  const Json& obj = element.value;
  if (!obj.is_object()) {
    error = fmt::format("expected an event object, got {}", obj.type_name());
    return std::nullopt;
  }
  if (element.repeated_key) {
    error = fmt::format("field `{}` given twice", *element.repeated_key);
    return std::nullopt;
  }
  if (obj.contains("all_day") && obj.contains("allDay")) {
    error = "field `all_day` given twice (as `all_day` and `allDay`)";
    return std::nullopt;
  }
  Event e;
  if (!read_text(obj, "id", e.id, error) || !read_text(obj, "title", e.title, error) ||
      !read_text(obj, "start", e.start, error) || !read_text(obj, "end", e.end, error) ||
      !read_text(obj, "conference_url", e.conference_url, error) || !read_text(obj, "platform", e.platform, error) ||
      !read_text(obj, "conference_platform", e.conference_platform, error) ||
      !read_flag(obj, obj.contains("allDay") ? "allDay" : "all_day", e.all_day, error) ||
      !read_text(obj, "status", e.status, error) || !read_flag(obj, "declined", e.declined, error))
    return std::nullopt;
  if (auto it = obj.find("attendees"); it != obj.end()) {
    if (!it->is_array()) {
      error = fmt::format("field `attendees`: expected an array, got {}", it->type_name());
      return std::nullopt;
    }
    e.attendees.assign(it->begin(), it->end());
  }
  return e;
}

std::vector<Event> calendar_events_from_json(const std::vector<RawEvent>& elements) {
  std::vector<Event> out;
  out.reserve(elements.size());
  for (const RawEvent& element : elements) {
    std::string error;
    if (auto e = calendar_event_from_json(element, error)) {
      out.push_back(std::move(*e));
    } else {
      log::warn(kCalendarLogTarget, "calendar: dropped one event: {}", error);
    }
  }
  return out;
}

CalendarReply calendar_reply_parse(std::string_view body) {
  json::refuse_nul(body);
  Json doc;
  RepeatedKeySax sax(doc);
  if (!Json::sax_parse(body.begin(), body.end(), &sax, Json::input_format_t::json, true))
    throw Error(sax.error.empty() ? std::string("calendar reply is not JSON") : sax.error);

  const bool wrapped = doc.is_object() && doc.contains("data") && doc["data"].is_object();
  const Json& d = wrapped ? doc["data"] : doc;
  Path events_path;
  if (wrapped) events_path.push_back("data");
  events_path.push_back("events");

  CalendarReply reply;
  if (!d.is_object()) return reply;
  if (auto it = d.find("events"); it != d.end() && it->is_array()) {
    std::vector<RawEvent> raw;
    raw.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
      Path p = events_path;
      p.push_back(fmt::format("#{}", i));
      RawEvent r{(*it)[i], std::nullopt};
      if (auto rep = sax.repeated.find(p); rep != sax.repeated.end()) r.repeated_key = rep->second;
      raw.push_back(std::move(r));
    }
    reply.events = calendar_events_from_json(raw);
  }
  if (auto it = d.find("connected"); it != d.end() && it->is_boolean()) reply.connected = it->get<bool>();
  if (auto it = d.find("providers"); it != d.end() && it->is_array()) reply.providers.assign(it->begin(), it->end());
  return reply;
}

std::string meeting_hint_key(const Event& event) {
  // An empty id is no id: events without one would otherwise all share the key "".
  if (event.id && !event.id->empty()) return *event.id;
  return fmt::format("{}|{}", event.start.value_or(""), event.title.value_or(""));
}

std::vector<Attendee> calendar_attendees_from_json(const std::vector<Json>& values) {
  std::vector<Attendee> out;
  for (const Json& v : values) {
    if (!v.is_object()) continue;
    Attendee a;
    a.name = non_blank_trimmed(v, "name");
    if (!a.name) a.name = non_blank_trimmed(v, "displayName");
    a.email = non_blank_trimmed(v, "email");
    if (!a.name && !a.email) continue;
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<Event> calendar_find(const std::vector<Event>& events, const std::string& key) {
  for (const Event& e : events) {
    if (meeting_hint_key(e) == key) return e;
  }
  return std::nullopt;
}

bool calendar_event_accepted(const Event& event) {
  return !event.all_day && !event.declined && event.status != std::optional<std::string>("declined");
}

// ---- upcoming-meeting cards ----------------------------------------------------------------------------

namespace {

// The first character upper-cased by the full Unicode mapping (which may give more than one).
std::string upper_first(std::string_view text) {
  std::size_t pos = 0;
  if (text.empty() || !utf8::decode_at(text, pos)) return std::string(text);
  icu::UnicodeString first = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(pos)));
  first.toUpper(icu::Locale::getRoot());
  std::string out;
  first.toUTF8String(out);
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::optional<std::string> calendar_platform_words(std::string_view platform) {
  const std::string_view p = trim_unicode(platform);
  std::string w = ascii_lower(p);
  for (char& c : w) {
    if (c == ' ' || c == '-' || c == '.') c = '_';
  }
  if (w.empty() || w == "none" || w == "other" || w == "unknown") return std::nullopt;
  if (w == "meet" || w == "hangouts" || w == "google_meet" || w == "google_hangouts") return "Google Meet";
  if (w == "zoom" || w == "zoom_us") return "Zoom";
  if (w == "teams" || w == "msteams" || w == "ms_teams" || w == "microsoft_teams") return "Microsoft Teams";
  if (w == "webex" || w == "cisco_webex") return "Webex";
  if (p.find('_') != std::string_view::npos) {
    std::string spaced(p);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    return upper_first(spaced);
  }
  return meeting_platform_display_name(p);
}

std::optional<std::string> calendar_platform_name(const Event& event) {
  if (event.conference_url) {
    if (auto p = meeting_platform_from_url(*event.conference_url)) return meeting_platform_display_name(*p);
  }
  if (event.platform) return calendar_platform_words(*event.platform);
  return std::nullopt;
}

void calendar_card_pass(std::vector<Card>& cards, CardState& state, const std::optional<DetectionHint>& detected_ref,
                        const std::vector<Event>& events, std::int64_t now_ms) {
  struct Qualified {
    const Event* event;
    std::string key;
    std::int64_t start_ms;
  };
  std::vector<Qualified> qualified;
  for (const Event& e : events) {
    if (!e.start || !e.conference_url || !calendar_event_accepted(e)) continue;
    const std::optional<std::int64_t> start = parse_timestamp(*e.start);
    if (!start) continue;
    qualified.push_back({&e, meeting_hint_key(e), *start});
  }
  auto is_key = [&](const std::string& k) {
    return std::any_of(qualified.begin(), qualified.end(), [&](const Qualified& q) { return q.key == k; });
  };

  // Retire the meeting cards whose meeting is over or has left the calendar.
  std::erase_if(cards, [&](const Card& c) {
    if (c.kind != CardKind::meeting || !c.subject || c.tier == kTierDetected) return false;
    // Whole minutes to the start, truncated toward zero.
    const bool has_start = c.at_ms.has_value();
    const std::int64_t minutes = has_start ? (*c.at_ms - now_ms) / 60'000 : 0;
    if (c.tier == kTierStartingSoon) return has_start && minutes < -119;
    return (has_start && minutes < -1) || !is_key(*c.subject);
  });

  const std::uint64_t now_u = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  for (const Qualified& q : qualified) {
    const Event& e = *q.event;
    const std::int64_t lead = q.start_ms - now_ms;
    std::string_view tier;
    if (lead > kStartingSoonLeadMs && lead <= kT15LeadMs) {
      tier = kTierT15;
    } else if (lead > -kStartingSoonAfterMs && lead <= kStartingSoonLeadMs) {
      tier = kTierStartingSoon;
    } else {
      continue;
    }
    const std::string reminder = fmt::format("{}::{}", q.key, tier);
    if (state.fired.contains(reminder)) continue;
    state.fired[reminder] = now_u;

    const std::string title = e.title && !trim_unicode(*e.title).empty() ? *e.title : std::string(kNoTitle);
    const std::optional<std::string> platform = calendar_platform_name(e);

    // A meeting detection already shows: it takes the calendar's title and start.
    auto detected = std::find_if(cards.begin(), cards.end(), [&](const Card& c) {
      return c.kind == CardKind::meeting && c.tier == kTierDetected &&
             (c.subject == q.key || meeting_links_equal(c.link, e.conference_url));
    });
    if (detected != cards.end()) {
      detected->title = title;
      detected->at_ms = q.start_ms;
      detected->subject = q.key;
      detected->ref_id = e.id;
      if (!detected->app) {
        detected->app = platform;
        detected->body = platform ? fmt::format("Happening now on {}", *platform) : std::string("Happening now");
      }
      continue;
    }
    if (detected_ref && (detected_ref->event_key == q.key || meeting_links_equal(detected_ref->link, e.conference_url)))
      continue;

    std::string body;
    if (tier == kTierT15) {
      const std::string duration = calendar_event_duration_text(e);
      body = platform ? fmt::format("{} \u00b7 {}", *platform, duration) : duration;
    } else {
      body = platform ? fmt::format("Starting now on {}", *platform) : std::string("Starting now");
    }
    auto fill = [&](Card& c) {
      c.tier = std::string(tier);
      c.title = title;
      c.body = body;
      c.app = platform;
      c.at_ms = q.start_ms;
      c.link = e.conference_url;
      c.ref_id = e.id;
      c.subject = q.key;
      card_add_meeting_actions(c);
    };
    const std::string id = std::string(kMeetingCardPrefix) + q.key;
    auto existing = std::find_if(cards.begin(), cards.end(), [&](const Card& c) { return c.id == id; });
    if (existing != cards.end()) {
      Card copy = *existing;
      fill(copy);
      *existing = std::move(copy);
    } else {
      Card c;
      c.id = id;
      c.kind = CardKind::meeting;
      fill(c);
      cards_insert_dedup(cards, state, std::move(c), now_u);
    }
  }

  std::erase_if(state.fired, [&](const auto& entry) {
    const std::uint64_t age = entry.second > now_u ? 0 : now_u - entry.second;
    return age > kFiredKeepMs;
  });
}

// ---- the poll ---------------------------------------------------------------------------------------------

std::vector<Event> CalendarEvents::get() const {
  MutexLock lock(mutex_);
  return events_;
}

void CalendarEvents::set(std::vector<Event> events) {
  MutexLock lock(mutex_);
  events_ = std::move(events);
}

std::size_t CalendarEvents::size() const {
  MutexLock lock(mutex_);
  return events_.size();
}

Task<void> calendar_fetch(Runtime& runtime, ApiClient account) {
  HttpRequest request = api_request_builder(account, "GET", account.endpoints.api_url + std::string(kCalendarRoute));
  // The shared client bounds the request (10 s to connect, 60 s in all): a hung backend would otherwise
  // keep every later fetch from starting.
  HttpResponse response = api_check_response(co_await account.http->send(std::move(request)));
  CalendarReply reply;
  try {
    reply = calendar_reply_parse(response.text());
  } catch (const ApiError&) {
    throw;
  } catch (const Error& e) {
    throw ApiError::network(e.what());
  }
  const bool connected = reply.connected.value_or(!reply.events.empty());
  runtime.set_calendar_events(std::move(reply.events));
  runtime.update_status_if_changed([&](RuntimeStatus& s) {
    const bool changed =
        !s.calendar.connected || *s.calendar.connected != connected || s.calendar.providers != reply.providers;
    s.calendar.connected = connected;
    s.calendar.providers = std::move(reply.providers);
    return changed;
  });
}

void calendar_pass(Runtime& runtime) {
  const std::vector<Event> events = runtime.calendar_events();
  const std::int64_t now_ms = runtime.clock().now_ms();
  runtime.cards().with_block(
      [&](CardBlock& b) { calendar_card_pass(b.cards, b.state, b.detected_ref, events, now_ms); });
  runtime.cards().refresh();
}

namespace {

// The poll's fetch side, shared with the fetch task: at most one fetch runs at a time.
struct CalendarFetches {
  Mutex mutex;
  std::optional<MonoTime> last_fetch VORY_GUARDED_BY(mutex);
  bool running VORY_GUARDED_BY(mutex) = false;
};

// One fetch, then the card pass over what it brought. It runs beside the poll so that a backend that
// holds the request (up to the shared client's minute) does not hold up the passes every 30 s.
Task<void> calendar_fetch_then_pass(std::shared_ptr<Runtime> runtime, std::shared_ptr<CalendarFetches> fetches,
                                    ApiClient account) {
  Clock& clock = runtime->clock();
  std::optional<std::string> failure;
  try {
    co_await calendar_fetch(*runtime, std::move(account));
  } catch (const ApiError& e) {
    failure = e.display();
  } catch (const Error& e) {
    failure = e.what();
  }
  if (failure) log::warn(kRuntimeLogTarget, "calendar: {}", *failure);
  {
    MutexLock lock(fetches->mutex);
    fetches->last_fetch = failure ? clock.mono_now() - kCalendarFailureBackdate : clock.mono_now();
    fetches->running = false;
  }
  calendar_pass(*runtime);
}

}  // namespace

Task<void> calendar_poll(std::shared_ptr<Runtime> runtime) {
  Clock& clock = runtime->clock();
  auto fetches = std::make_shared<CalendarFetches>();
  for (;;) {
    bool fetch = false;
    {
      MutexLock lock(fetches->mutex);
      const MonoTime now = clock.mono_now();
      const std::optional<MonoTime> last = fetches->last_fetch;
      fetch = !fetches->running && (!last || (now >= *last && now - *last >= kCalendarFetchEvery));
    }
    std::optional<ApiClient> account;
    if (fetch) account = runtime->account().account_context();
    if (account) {
      {
        MutexLock lock(fetches->mutex);
        fetches->running = true;
      }
      // The fetch makes this wake-up's pass once it has its answer.
      spawn_detached(runtime->services().executor, calendar_fetch_then_pass(runtime, fetches, std::move(*account)));
    } else {
      calendar_pass(*runtime);
    }
    co_await clock.async_sleep_for(kCalendarPassEvery);
  }
}

}  // namespace vory::core
